// Connecting an instance to its peer (hosts of a URL, mail exchangers, a modem line, TLS,
// WAITFOR, login), ending a session, stopping the reader thread, the hold gate and the
// interruptible read of line protocols (declared in connector.h).
//
// An instance counts as in use (cc_register_instance) from the start of a connect until
// its disconnect. Failures on the way are handed to the failure path (ccfailure.h), which
// closes the session and may pause the instance.
#pragma once
#include <sys/time.h>

#include "connector/connector.h"

struct url_t;

// REFRESH_SLEEP of the applied configuration (seconds, 0 none): after a session of an
// incoming connector, or of an outgoing one bound to a source port, new connections wait
// that long so that the old sockets can close.
extern int refresh_sleep;

// Connects the instance from a thread other than its own: a view with flags 0 around
// connector_connect_ct. 0 or -1.
int connector_connect(connectorchild_t *cc);
// Connects to the connector's URL for the current entry; on failure the mail domain of
// the instance is released.
int connector_connect_ct(connectorthread_t *ct);
// Connects for qe: its own URL when it has one (then a failure is the message's), else the
// connector's.
int connector_connectqe(connectorthread_t *ct, QE *qe);
// Gives a delivery report its application's own URL as its target: for a report (message
// type 5) without a URL of its own whose DLRADDRESS is one http or https URL
// (url_create_web), qe->url becomes that URL. True when qe->url is such a URL (made now or
// before); false for any other entry, which goes where its connector (or its route)
// points. A message never chooses where the gateway connects with a connector's
// credentials: only its own report goes to a URL it gave, and without them.
bool connector_qe_report_url(connectorchild_t *cc, QE *qe);
// Connects to url (a failure is the message's) or, for NULL, to the connector's URL.
int connector_connecturl(connectorthread_t *ct, url_t *url);
// The connect sequence: line, TLS, WAITFOR, login. url_from_message makes a connect
// failure a message-level one. 0 connected (and logged in when the protocol logs in),
// -1 failed (already reported).
int connector_connect2(connectorthread_t *ct, url_t *url, QE *qe, int url_from_message);
// Makes the network or modem connection: the descriptor, with *host (borrowed: the URL's,
// the domain's or the instance's text) and portbuf filled; -1 after reporting the failure.
int ct_make_connection(connectorthread_t *ct, url_t *url, const char **host, vbuf_t *portbuf,
                       int url_from_message);
// One host of the URL walk (url_func_t; arg is the walk's state): 0 connected, -1 next.
int ct_make_connection_url(url_t *url, void *arg);
// Starts TLS on the new connection when the URL and the connector ask for it; 1 when the
// sequence may go on, 0 when the handshake failed (reported, connection closed). version
// receives the negotiated version text.
int cc_start_ssl(connectorchild_t *cc, url_t *url, const char *host, QE *qe, vbuf_t *version,
                 int url_from_message);
// Attaches fd (when >= 0) to the connection handle and starts a new session's numbering.
void cc_new_connection(connectorchild_t *cc, int fd);
// After a failed connect or a login: a login request or raw message that the message store
// queues internally leaves the instance (retried or finished).
void connector_clear_connect_qe(connectorchild_t *cc);

// Ends the session: whatever the state, the instance is idle and holds nothing afterwards.
// 0.
int connector_disconnect(connectorchild_t *cc);
// Stops the reader (waiting a few seconds for it), then disconnects. 0.
int connector_gentleclose(connectorchild_t *cc);
// Stops the instance's reader thread; cancels it when it does not end in time. Takes
// readerlock, dropping it while it waits.
void cc_closereader(connectorchild_t *cc);

// The hold gate, at monotonic time now (NULL: the failure path's clock): 1 while the
// connector is held, after a pause of at most a second; 0 when the instance may connect
// (an ERROR instance is set IDLE and its last failure forgotten).
int connector_blocked(connectorchild_t *cc, const struct timeval *now);

// Drop the sent operations marked as login (flag 1) or logout (flag 2); the number of sent
// operations left. Dropping a logout tells the state machine that the logout was answered.
int cc_clear_logins(connectorchild_t *cc);
int cc_clear_logouts(connectorchild_t *cc);
