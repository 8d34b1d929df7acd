// The programs' own connector groups and routing targets: there are none.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "routing/connectorgroup.h"

connector_t *connector_get_routing_target(const char *, QE *, int *)
{
    return nullptr;
}

void connectorgroup_foreach(connectorgroup_foreach_func_t, void *) {}
