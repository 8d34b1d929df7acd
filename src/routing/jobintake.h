// Job intake: a message handed over as a plain MGP option list (an MGP SENDMESSAGE, a
// frame of an MGP batch, a post to a library URL handler) becomes a queue entry received
// on the instance, or, for a delivery report (MSGTYPE 5), a report for a message sent
// earlier. The result is an MGP result code.
//
// Runs in the thread of the receiving instance.
#pragma once

struct QE;
struct addqe_staged_t;
struct connectorchild_t;
struct mgp_oh_t;
struct qeid_t;
struct vbuf_t;

// Turns job into a received entry and hands it to the connector core. job stays the
// caller's; its UDHI option is deleted. With hex set, MESSAGE is hexadecimal text (UDH
// and XSER_EXTRA always are). id (may be NULL) is cleared and receives the new id; reason
// (may be NULL) a refusal text of the connector core. On every refusal nothing is queued:
// 10 or 16 from the credit check, 11 for bad hexadecimal, an unreadable MMS, a bad
// XSER_EXTRA or an empty text under REJECT_EMPTY, 15 for a bad user data header, 8 or 9
// from the addresses, 8 for an MMS that cannot be submitted, 10 or the code of a refusing
// plug-in; otherwise the connector core's result.
int job_to_queue(connectorchild_t *cc, mgp_oh_t *job, qeid_t *id, int hex, vbuf_t *reason);
// job_to_queue whose queueing of a plain message stops at a staged save, so that a reader
// can stage the messages of one read and wait once: on 0 with staged->qe set the message is
// routed, its save staged, and the caller owes connector_received_finish (which also
// charges the user); otherwise (a refusal, an MMS, an injected report) the result is final
// and staged->qe is NULL.
int job_to_queue_staged(connectorchild_t *cc, mgp_oh_t *job, qeid_t *id, int hex,
                        vbuf_t *reason, addqe_staged_t *staged);
// Hands the report carried by qe (NETWORK_ERROR, MESSAGE_ERROR, MESSAGESTATE, ORIGID and
// the addresses) with bufferedstatus to the report engine; qe stays the caller's. Non-zero
// when a report was matched and produced (it may have waited for the submit response of
// its message). *answer: 0, or -1 when the report could not be saved and the client is to
// be refused, so that it sends the report again.
int inject_dlr(connectorchild_t *cc, QE *qe, int bufferedstatus, qeid_t *id, int *answer);
