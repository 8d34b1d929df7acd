// Connector state machines: an instance of a connector that runs on events (option CSM)
// has one; drivers, the connector core and the proxy layer post events to it.
#pragma once
#include "connector/connector.h"

struct csm_t;

// Hands the event to the machine. 0 for a NULL machine, else the machine's result:
// non-zero means the machine took the event. arg matters only for
// CSM_EVENT_GOT_BIND_RESPONSE (a pointer to the response's status).
int csm_handle_event(csm_t *csm, csm_event_t event, void *arg);
// Frees the machine; NULL is ignored.
void csm_free(csm_t *csm);

// What a machine does with an event. A test fills the table to see the events the core
// posts and to answer them; an empty slot takes nothing.
typedef int (*csm_handle_event_func_t)(csm_t *csm, csm_event_t event, void *arg);
struct csm_ops_t {
    csm_handle_event_func_t handle_event;
};
extern csm_ops_t csm_ops;

// A machine for the instance, woken through cond (the instance's condition); the caller's
// to free with csm_free.
csm_t *csm_create(connectorchild_t *cc, kaxcond_t *cond);
// Runs one turn of the instance's event loop: 0 when the instance is to end.
int csm_run(connectorthread_t *ct);
