#include "routing/connectorinstances.h"

int connector_register_incoming(connector_t *)
{
    // STAND-IN: the incoming instances and the shared listener.
    return 0;
}

int connector_register_outgoing(connector_t *)
{
    // STAND-IN: the outgoing instances and their connect policy.
    return 0;
}
