// The programs' own Tokyo Cabinet files: none is opened.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "store/tc.h"

void tc_close(TCHDB *) {}

int tc_init2(const char *, TCHDB **, int64_t, int)
{
    return 0;
}

int tc_remove(const char *)
{
    return 0;
}
