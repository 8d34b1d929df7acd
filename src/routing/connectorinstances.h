// The instances of a connector: incoming ones share the connector's listener, outgoing ones
// connect to its peer. connector_start_threads registers them after every reading.
#pragma once

struct connector_t;

// Starts the missing instance threads of an incoming connector (and its listener); 0, or -1
// when the connector could not be registered.
int connector_register_incoming(connector_t *connector);
// Starts the missing instance threads of an outgoing connector; 0, or -1 on failure.
int connector_register_outgoing(connector_t *connector);

struct connectorchild_t;
struct connectorthread_t;
struct QE;

// The accept turn of an incoming instance: takes the connector's lock; 1, or 0 when the
// instance is to terminate.
int cc_lock_connector(connectorchild_t *cc);
// Waits up to timeout milliseconds for a connection on the connector's listener: 0 when one
// was accepted (attached to the instance), else -1; *unlocked tells whether the connector's
// lock was released.
int cc_poll(connectorchild_t *cc, int timeout, int *unlocked);
// Sends a keep-alive when one is due.
void ct_keepalive(connectorthread_t *ct);
// 1 when the session must end for time-out, abort, unbind or forced close.
int connector_timedout(connectorthread_t *ct);
// Sends the pending messages within the window: -1 when the window is full, else whether
// anything was sent.
int connector_send_all_messages(connectorthread_t *ct, int *dobreak);
// Hands one message to the driver; a failure goes to the retry scheme. The message is no
// longer the caller's.
void ct_send_qe(connectorthread_t *ct, QE *qe);
