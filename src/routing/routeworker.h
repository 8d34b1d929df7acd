// The route worker of an instance whose plug-ins route before the message is accepted, and
// the loop of ROUTE connectors.
#pragma once

struct connectorthread_t;
struct kaxthread_t;

// Thread function of an instance's route worker (arg: the instance). 1.
int connector_routeworker(void *cc, kaxthread_t *thread);
// The loop of an outgoing ROUTE instance. 0.
int router_serve(connectorthread_t *ct);
