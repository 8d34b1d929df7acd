// Connector-state store (not built yet).
#include "routing/connectorstate.h"

int connectorstate_init(backend_t)
{
    return 0;
}

void connectorstate_shutdown(void) {}
