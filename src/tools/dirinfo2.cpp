// The programs' own spool directories: there are none.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "store/dirinfo.h"

void dirinfo_addchild(dirinfo_t *) {}

dirinfo_t *dirinfo_getfilename2(const char *, int, const char *, int, const char *, vbuf_t *, int)
{
    return nullptr;
}

int dirinfo_unlink(dirinfo_t *, const char *)
{
    return 0;
}
