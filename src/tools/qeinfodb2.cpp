// The programs' own message status store: nothing is kept.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "store/qeinfodb.h"

int qeinfo_db_find(const char *, qeinfo_t *)
{
    return 0;
}

int qeinfo_db_init(void)
{
    return 0;
}

int qeinfo_db_set_status(const char *, int)
{
    return 0;
}

void qeinfo_db_shutdown(void) {}

void qeinfo_db_trim(int, time_t) {}

int qeinfo_db_update(QE *, int)
{
    return 0;
}
