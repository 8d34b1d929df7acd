// The session of one instance: the writer's loop (connector_sms_serve) and the reader
// thread it starts per session, the time-out, keep-alive and poll rules, the send steps
// within the window, and the per-pass checks of protocols that run loops of their own.
// The state machine (csm.h) uses the time-out, keep-alive and send steps too.
#pragma once
#include "connector/connector.h"

struct kaxthread_t;

// Runs one session on the instance's working view, from bound or connected to its end
// (reader stopped, instance disconnected). 0.
int connector_sms_serve(connectorthread_t *ct);
// Thread function of the reader of a session (cc is the instance). 1.
int connector_reader(void *cc, kaxthread_t *thread);
// Starts the reader when the session is bound or connected and no reader runs.
void connector_start_reader(connectorthread_t *ct);
// 1 when the session must end: abort, unbind requested, forced close, IDLETIMEOUT or the
// logged-in user's own idle time-out.
int connector_timedout(connectorthread_t *ct);
// Sends a keep-alive on a persistent bound instance when KEEPALIVE has passed since lastop.
void ct_keepalive(connectorthread_t *ct);
// 1 when a receive poll is due (checkonly) or was done, else 0.
int check_pollreceive(connectorthread_t *ct, int checkonly, void *arg);
// Idle check of the other protocols: logs out and disconnects a timed-out session (1).
int connector_checktimeout(connectorthread_t *ct);
// Per-pass checks of the other protocols' serve loops: *dobreak ends the loop,
// *docontinue skips the rest of the pass.
void ct_update_for_outgoing(connectorthread_t *ct, int *dobreak, int *docontinue);
void ct_update_for_incoming(connectorthread_t *ct, int *dobreak, int *docontinue);
// Half closes cc's connection, so that the peer reads to the end of what was written, and
// reads and drops what it still sends until it closes its side, msecs pass or the
// connection fails: a connection closed with input unread is reset, and the peer may lose
// answers it had not read yet.
void cc_linger(connectorchild_t *cc, int msecs);
// How long cc_linger waits for the peer at the end of a session.
extern const int END_LINGER_MSECS;
// How long the end of an incoming session waits for its answers to be written.
extern const int END_ANSWERS_SECS;
// Whether the server may end a session of the connector's protocol with its logout.
bool server_logs_out(const connector_t *connector);
// The step of the end of an incoming session with proxy partners, once it reads no more.
// Relaying raw SMPP, the first call logs the partners out behind what was relayed (and
// the client's unbind is queued once they are gone): 1 while partners are left, -1 once
// they are gone and the client's unbind is queued. Relaying messages: 1
// while the partners owe answers. 0 for another session, one that never logged in, or
// nothing left to wait for (the session's own logout follows).
int ct_end_partners(connectorthread_t *ct);
// Writes pending messages into the window: -1 window full, else 1 when something was
// written. *dobreak set when the connection was found gone.
int connector_send_all_messages(connectorthread_t *ct, int *dobreak);
// Fetches (waiting at most a second) and hands one message to the driver: 1 when one was
// handed over.
int connector_queue_message(connectorthread_t *ct, int *docontinue);
// Lets the readers of sessions whose writer waits for room in its window send in its place
// (connector_set_reader_turn); called before instances start.
void connector_register_reader_turn(void);
// Hands qe (the caller's until now) to the driver; a failure goes to the retry path, or,
// when the session went under the send, qe goes back to its queue.
int ct_send_qe(connectorthread_t *ct, QE *qe);
// Expired operations: 1 when some were handled (the session may have been closed).
int connector_handle_expired(connectorthread_t *ct);
// The writer's (isreader 0) or reader's refresh point; refreshes the view after a pause.
int ct_checkrefresh(connectorthread_t *ct, int isreader);
// Applies a failure that the reader recorded for the writer; 1 when there was one.
int connector_reader_has_failed(connectorthread_t *ct);
// Splits a received message into one message per PDU when the connector has PRE_SPLIT
// (else qe alone), appending them to qes in order: all but the last are new copies (the
// caller's), the last is qe itself; none has an id. 0, the split's result code, or the
// credit check's for that many parts (one without PRE_SPLIT). REQUIRES: the caller holds qe.
int connector_pre_split(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr,
                        pbuf_t *qes, connector_event_t *event);
