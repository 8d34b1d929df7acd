// The instances of a connector: incoming ones take turns at the clients that the listener's
// waiting room (busyanswer.h) hands on with a whole login, or at the listener itself where
// no room runs, then hand the session to the protocol's server; outgoing ones connect
// when there is work (or always, for persistent instances of STATIC connectors) and
// disconnect when idle. connector_start_threads registers them after every reading.
#pragma once
#include "connector/connector.h"

// Starts the missing instance threads of an incoming connector, opening its listener
// first: 0; -1 for a connector that is not incoming or a thread that could not start; the
// listener's error code.
int connector_register_incoming(connector_t *connector);
// Starts the missing instance threads of an outgoing connector; 0, or -1 on failure.
int connector_register_outgoing(connector_t *connector);

// ---- Incoming ------------------------------------------------------------------------
// Whether the connector's clients must log in within its LOGINTIMEOUT.
bool login_deadline_applies(connector_t *connector);
// Thread function of an incoming instance (arg: the instance). 1.
int connector_work_incoming(void *cc, kaxthread_t *thread);
void ct_incoming_loop(connectorthread_t *ct);
// Takes the connector's lock for an accept turn: 1, or 0 when the instance is to end.
int cc_lock_connector(connectorchild_t *cc);
// One accept turn, entered with the connector's lock held: 1 when it released the lock.
int connector_check(connectorchild_t *cc);
// Waits up to timeout ms for a connection: 0 accepted, -1 none. *unlocked tells whether
// the connector's lock was released.
int cc_poll(connectorchild_t *cc, int timeout, int *unlocked);
// Accepts on the readable socket fd: 1 when a session begins (the connector's lock is then
// released), 0 when not, -1 when the TLS handshake of the accepted connection failed (the
// lock is released then too).
int connector_checknet(connectorchild_t *cc, int fd);
// 1 when the remote address of the new connection may connect; *level gets the level of
// the refusal's log line.
int cc_is_remote_address_ok(connectorchild_t *cc, int *level);
// Logs a refused connection in the PDU log, the connector log and the instance's log.
void cc_log_no_access(connectorchild_t *cc, int level, const char *remoteip,
                      const char *remoteport);
// The instance's line name: "/dev/" followed by the connector's MODEM.
void cc_set_line(connectorchild_t *cc);

// ---- Dispatch of an accepted session --------------------------------------------------
// Serves the accepted session with the connector's protocol until it ends. 0.
int protocol_server(connectorchild_t *cc);

// ---- Outgoing ------------------------------------------------------------------------
// Thread function of an outgoing instance (arg: the instance). 1.
int connector_work_outgoing(void *cc, kaxthread_t *thread);
void ct_outgoing_loop(connectorthread_t *ct);
// 1 when it acted (connected, waited, or ended the session through *dobreak).
int connector_connect_if_needed(connectorthread_t *ct, int isidle, int *dobreak);
// 1 when the idle instance should connect now; *qep (may be NULL) receives the message
// that made the decision (the caller's) and *domaininfop its mail domain.
int connector_should_connect_now(connectorthread_t *ct, QE **qep, domaininfo_t **domaininfop);
// 1 when it acted; *dobreak ends the session.
int connector_disconnect_if_needed(connectorthread_t *ct, int *dobreak);
int connector_should_disconnect(connectorthread_t *ct);
// 1 when a logout was handled (the disconnect follows its answer).
int connector_logout_outgoing(connectorthread_t *ct);
// 0 to go on, -1 when the current message has no domain and was failed.
int connector_usedomain(connectorthread_t *ct, domaininfo_t *domaininfo);
// 1 while the instance must keep pausing after failures (one second per call).
int connector_maxfailsleep(connectorthread_t *ct);
// Holds (hold non-zero) or releases the connector (cc's own when connector is NULL).
void connector_hold(connectorchild_t *cc, connector_t *connector, int hold);
