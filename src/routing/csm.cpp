// STAND-IN: the connector state machine and its libevent engine.
#include "routing/csm.h"

csm_ops_t csm_ops = {};

int csm_handle_event(csm_t *csm, csm_event_t event, void *arg)
{
    if (csm == nullptr || csm_ops.handle_event == nullptr)
        return 0;
    return csm_ops.handle_event(csm, event, arg);
}

// No machine is made before the engine exists, so there is nothing to free.
void csm_free(csm_t *) {}

csm_t *csm_create(connectorchild_t *, kaxcond_t *)
{
    // STAND-IN: the connector state machine.
    return nullptr;
}

int csm_run(connectorthread_t *)
{
    // STAND-IN: the state machine's event loop; ends the instance at once.
    return 0;
}
