// OIS driver: the protocol slots of a connector, as client of an SMSC (LOGIN, SUBMITSM,
// EXTSUBMITSM out; DELIVERSM in) and as SMSC towards applications (LOGIN, SUBMITSM and
// DELIVERSM in; DELIVERSM out). Frames are oiscodec's; sockets, the send window,
// transaction numbers, retries and routing are the connector core's. OIS carries no status
// reports, queries, deletes or modifications: a message of those kinds fails here and is
// never sent. The driver starts no thread and keeps no state between calls.
#pragma once
#include <cstdint>

#include "smsc/oiscodec.h"

struct QE;
struct connector_t;
struct connectorthread_t;
struct deadline_t;
struct qepdu_t;

// RESULT codes of the responses the driver sends.
#define OIS_RESULT_OK 0
#define OIS_RESULT_REFUSED 1       // login, credits, the core, or an operation not served
#define OIS_RESULT_PLUGIN 2        // a receive plug-in refused with a negative result
#define OIS_RESULT_NOT_QUEUED 3    // queue limit, address rewriting, a header that does not parse

// Fills the connector's protocol slots (login, send, readoperation) with the OIS driver; 0.
int ois_func_setup(connector_t *connector);

// ---- Slots ----------------------------------------------------------------------------
// Queues LOGIN with the connector's USERNAME and PASSWORD; without a user name the
// session is bound at once. The queueing result, or 0.
int ois_login(connectorthread_t *ct, QE *qe);
// Builds and queues the request for one PDU: 0 or a negative queueing result, qepdu taken;
// 11 (qepdu still the caller's) for an empty message, a text, count or address that does
// not fit its field, a query, delete or modification, or an SMSC operation other than 1
// (SUBMITSM, or DELIVERSM on an incoming connector) and 2 (EXTSUBMITSM).
int ois_send(connectorthread_t *ct, qepdu_t *qepdu);
// Reads a frame and processes it, then every further whole frame already read, before it
// reads again: the responses to received messages leave once their saves are durable, in
// request order (connector/ccintake.h). 0; -1 time-out or a frame that does not parse; -2
// connection gone.
int ois_readop(connectorthread_t *ct, const deadline_t *deadline);

// Queues LOGIN with user (len bytes) and the connector's PASSWORD cut or padded with blanks
// to six bytes.
int ois_op_login(connectorthread_t *ct, const char *user, int len);
// Encodes op (a request gets the next transaction number), writes its PDU log line and
// hands the frame on: straight to the connection when the thread view has no state, else
// through the send window with qepdu (may be NULL; taken on 0 or a negative result).
// message: op carries a message. 0, a negative write result, or 11 (nothing sent, qepdu
// still the caller's) when a value does not fit its field.
int ois_push_op(connectorthread_t *ct, ois_op_t *op, qepdu_t *qepdu, int message, int received);
// Processes one received operation (answers it when it is a request); *id (may be NULL)
// gets the id of a message it accepted, else 0. 0 or the answer's write result.
int ois_process(connectorthread_t *ct, ois_op_t *op, int64_t *id);
// Takes in the message of a received SUBMITSM or DELIVERSM: the RESULT to answer, with the
// new entry in *qe on OIS_RESULT_OK (else *qe is NULL and nothing is left to free).
int ois_handle_submit(connectorthread_t *ct, ois_op_t *op, QE **qe);
