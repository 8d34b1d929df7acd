// CIMD2 (and its text variant SMSCI) driver: the protocol slots of a connector, as client of
// an SMSC and as SMSC towards applications, and the handlers of the operations that carry
// business meaning. Frames are cimd2codec's; sockets, the send window, transaction numbers
// and routing are the connector core's. The driver starts no thread and keeps no state
// between calls: it runs on the instance's reader or writer thread or the state machine.
#pragma once
#include <cstdint>

#include "smsc/cimd2codec.h"

struct QE;
struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct deadline_t;
struct oppending_t;
struct qepdu_t;

// A response being built for a received operation, and the message taken in (or NULL),
// which the dispatch hands to the connector core.
struct cimd2resp_t {
    QE *qe;
    cimd2_op_t *respop;
};

// Fills the connector's protocol slots with the CIMD2 driver; 0.
int cimd2_func_setup(connector_t *connector);
// The status a NACK from the peer gives the packet it names: the packet was not read
// (checksum, packet number), so nothing was judged. No CIMD2 error code has this number.
#define CIMD2_STATUS_NACK 99
// The retry rule when no RETRYSCHEME line matches: a message refused only for now (a
// NACK, or error 4 connection to the message center lost, 5 no response from it, 9
// requested operation failed) is retried after a growing pause that holds the connector
// (connector/ccslowdown.h); other errors leave the message to fail.
void cimd2_update_retries(connectorchild_t *cc, int level, int command, int status);

// ---- Slots ----------------------------------------------------------------------------
// Queue LOGIN (USERNAME, PASSWORD), LOGOUT, ALIVE and DELIVERY_REQUEST mode 1; the
// queueing result (pollreceive: 0).
int cimd2_op_login(connectorthread_t *ct, QE *qe);
int cimd2_op_logout(connectorthread_t *ct);
int cimd2_op_keepalive(connectorthread_t *ct);
int cimd2_op_pollreceive(connectorthread_t *ct, void *arg);
// Builds and queues the request for one PDU. 0 or a negative queueing result, qepdu taken;
// 11 (qepdu still the caller's) when the message cannot be sent in a frame (empty under
// REJECT_EMPTY, a value holding a control byte, text with a character CIMD2 text cannot
// carry, a modify that CIMD2 has no operation for). User data goes in CIMD2's text form
// (cimd2text.h).
int cimd2_send(connectorthread_t *ct, qepdu_t *qepdu);
// Fills the request op for one PDU; 0, or a result code that is returned as is.
typedef int (*cimd2_builder_t)(connectorthread_t *ct, qepdu_t *qepdu, cimd2_op_t *op);
// Runs builder (may be NULL: op is filled already), gives op the next transaction number,
// writes its PDU log line and hands the encoded frame to cimd2_push_buf. 0 or a negative
// result with qepdu taken; 11 (qepdu still the caller's) when a value cannot be framed.
int cimd2_push_op(connectorthread_t *ct, cimd2_builder_t builder, cimd2_op_t *op,
                  qepdu_t *qepdu);
// The same for a response, which keeps its request's transaction number.
int cimd2_push_response(connectorthread_t *ct, cimd2_op_t *op);
// Writes the frame in pend at once when the thread view has no state, else queues it
// through the send window; pend and qepdu are taken. 0 or a negative result.
int cimd2_push_buf(connectorthread_t *ct, cimd2_op_t *op, oppending_t *pend, qepdu_t *qepdu);
// Reads a frame by the deadline and processes it, then every further whole frame already
// read, before reading again; the batch's responses go out before the return. 0; -1
// time-out or a dropped frame; -2 connection gone.
int cimd2_readop(connectorthread_t *ct, const deadline_t *deadline);
// Processes one received operation (answers it when it is a request); *id (may be NULL)
// gets the id of a message it accepted, else 0.
int cimd2_process(connectorthread_t *ct, cimd2_op_t *op, int64_t *id);

// Records an error in a response: the code every time, the text only while the response
// has none yet.
void cimd2_add_error(cimd2_op_t *resp, int code, const char *text);

// ---- Handlers (the received operation in op, the answer in resp) ------------------------
void cimd2_handle_submit(connectorthread_t *ct, cimd2_op_t *op, cimd2resp_t *resp, int deliver);
void cimd2_handle_enquire_message_status(connectorthread_t *ct, cimd2_op_t *op,
                                         cimd2resp_t *resp);
void cimd2_handle_enquire_message_status_resp(connectorchild_t *cc, cimd2_op_t *op);
void cimd2_handle_delivery_request(connectorchild_t *cc, cimd2_op_t *op, cimd2resp_t *resp);
void cimd2_handle_cancel_message(connectorthread_t *ct, cimd2_op_t *op, cimd2resp_t *resp);
// A status report from the SMSC. *waits: it waits in memory for its message's submit
// response, and its answer is queued by the report engine once its report went on.
void cimd2_handle_dlr(connectorchild_t *cc, cimd2_op_t *op, bool *waits = nullptr);
