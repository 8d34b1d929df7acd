// Raw proxy pass-through (PROXYRAW): the PDUs of a client's session are relayed to a partner
// session header and body unchanged, requests renumbered on the partner side, and the
// responses mapped back to the session that sent the request.
#pragma once
#include <cstdint>

struct QE;
struct connectorchild_t;
struct connectorthread_t;
struct qepdu_t;
struct smpp_op_t;

// One PDU received on a raw proxy instance: 0 when handled, -1 when it could not be relayed
// (no partner, bad credentials), 13 when a local answer could not be written.
int smpp_process_raw(connectorthread_t *ct, smpp_op_t *op);
// Writes a raw QE on this instance: 1 when it did (qepdu taken), 0 when the QE is not raw or
// the instance is not a proxy instance (qepdu still the caller's), -1 when the write failed
// (qepdu taken and freed: the caller must not read it). maptrn 1 records the renumbering of
// a request.
int smpp_send_raw(connectorthread_t *ct, qepdu_t *qepdu, int maptrn);
// A login QE (the caller's) carrying a raw PDU: written without a renumbering entry; 1 when
// it was, 0 when the normal login applies, -1 when the write failed.
int smpp_login_raw(connectorthread_t *ct, QE *qe);
// The raw QE of op as received on ct (the caller's to free): header, body, the routing and
// logging options; a request also names ct's instance and session as its sender.
// The decoded fields of op that routing and logging read, as options of qe.
void smpp_unpack_raw(QE *qe, const smpp_op_t *op);
QE *smpp_build_raw_qe(connectorthread_t *ct, const smpp_op_t *op, int request);
// The gateway ends the session of the raw proxy client on ct (it reads no more from it): an
// unbind is relayed to its partners behind what it relayed before, and once they are gone
// the client's own unbind is queued behind their answers. Its answer is not waited for. 0.
int smpp_raw_end_session(connectorthread_t *ct);
// Answers the client cc's bind with sequence number trn: the status from the header in qe
// (the partner's answer), the command after cc's bind type. Takes qe.
void smpp_post_login_response(connectorchild_t *cc, QE *qe, int trn);
