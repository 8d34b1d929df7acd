// The programs' own route lists: none applies.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "routing/routelist.h"

void routelist_apply_target(connectorchild_t *, QE *, routetarget_t *) {}

const char *routelist_filename(const routelist_t *)
{
    return nullptr;
}

routelist_t *routelist_getglobal(void)
{
    return nullptr;
}

routelist_t *routelist_load(routelist_t *, const char *)
{
    return nullptr;
}

int routelist_loadall(void)
{
    return 0;
}

connector_t *routelist_route(connectorchild_t *, routelist_t *, QE *, int *)
{
    return nullptr;
}
