// STAND-IN: routing files and the keyword-session routing.
#include "routing/routelist.h"

int routelist_init(int)
{
    return 0;
}

void routelist_refresh(dynconf3_t *) {}

void routelist_shutdown(void) {}

// No routing file is loaded, so no list has a name.
const char *routelist_filename(const routelist_t *)
{
    return nullptr;
}

void routelist_apply_target(connectorchild_t *, QE *, routetarget_t *) {}

routelist_t *routelist_getglobal(void) { return nullptr; }

routelist_dispatch_t routelist_dispatch = {};

routelist_t *routelist_load(routelist_t *old, const char *filename)
{
    return routelist_dispatch.load != nullptr ? routelist_dispatch.load(old, filename) : old;
}

int routelist_loadall(void)
{
    return routelist_dispatch.loadall != nullptr ? routelist_dispatch.loadall() : 1;
}

connector_t *routelist_route(connectorchild_t *cc, routelist_t *routelist, QE *qe, int *error)
{
    if (routelist_dispatch.route != nullptr)
        return routelist_dispatch.route(cc, routelist, qe, error);
    return nullptr;
}
