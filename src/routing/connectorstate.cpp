// STAND-IN: the saved connector state in its store backend.
#include "routing/connectorstate.h"

int connectorstate_init(backend_t)
{
    return 0;
}

void connectorstate_shutdown(void) {}
