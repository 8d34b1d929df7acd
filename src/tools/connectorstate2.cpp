// The programs' own saved connector state: nothing is saved or loaded.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "routing/connectorstate.h"

int connectorstate_init(backend_t)
{
    return 0;
}

void connectorstate_load(connector_t *) {}

int connectorstate_save(connector_t *)
{
    return 0;
}

void connectorstate_shutdown(void) {}
