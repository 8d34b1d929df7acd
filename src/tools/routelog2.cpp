// The programs' own route log: nothing is logged.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "routing/routelog.h"

void routelog_add(connectorchild_t *, QE *, int, const char *, int, int) {}

routelogentry_t *routelog_find(const char *)
{
    return nullptr;
}

void routelog_update(QE *, int, const char *, int, int) {}

void routelog_updatestatus(const char *, dlrinfo_t *) {}

void routelogentry_free(routelogentry_t *) {}

void routelogentry_free_ptr(routelogentry_t **) {}

void routelog_batch_begin(void) {}

void routelog_batch_end(void) {}
