// UCP/EMI driver: the session on each instance (protocol slots, op 60 login on both sides,
// keep-alive 31, reading and dispatching records, sending through the instance's window,
// replies decided later) and the process-wide state (error-code maps, network tree). The
// driver starts no thread: the instance thread or the connector state machine calls the
// slots that ucp_func_setup fills. "UCP" runs over TCP, "UCPS" over TLS.
#pragma once
#include <cstdint>

#include "runtime/vbuftype.h"
#include "smsc/ucpcodec.h"

struct QE;
struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct deadline_t;
struct qepdu_t;

// The data of a reply sent once a message's outcome is known. Owned by the QE it hangs on
// (its proxydata, freed through proxydata_free = ucp_pd_free).
struct ucp_pd_t {
    int trn;
    int operation;
    vbuf_t destaddr;
    vbuf_t scts;
    connectorchild_t *cc; // the instance that answers; borrowed, NULL: the proxy partner
    // cc's connector and slot: a slot that holds another record means cc was retired (and
    // may be freed), and nothing is written through it.
    connector_t *connector;
    int instance;
    // cc's session when the request arrived: a reply for a session that has ended
    // meanwhile is dropped instead of reaching a later client of the instance.
    uint32_t session;
};

// A handler's answer to one incoming operation. The SMPP driver has a record of the same
// name and shape over its own PDU (smsc/smppin.h); no file includes both.
struct connectorresp_t {
    int delayed;      // non-zero: no reply now, it is sent when the outcome is known
    QE *qe;           // a new message for the connector core, or NULL; owned until handed on
    ucp_op_t *respop; // the reply record (TRN, OT and O/R 'R' set), the dispatcher's
};

// A new reply record for (trn, operation) with copies of both texts (NULL as empty); the
// caller's to free with ucp_pd_free, or the QE's once hung on it.
ucp_pd_t *ucp_pd_create(int trn, int operation, const char *destaddr, const char *scts);
// Names the instance that answers (cc, its connector, slot and current session).
void ucp_pd_setcc(ucp_pd_t *pd, connectorchild_t *cc);
// Frees the texts and the record; NULL is ignored. Typed for a QE's proxydata_free.
void ucp_pd_free(void *pd);

// At shutdown frees the global UCP error-code maps and the list of provider messages, and
// closes the SMSC timestamp store.
void ucp_cleanup(void);
// Frees the connector's three UCP error-code maps and clears them.
void ucp_cleanup_connector(connector_t *connector);

// Fills the connector's protocol slots with the UCP driver; 0.
int ucp_func_setup(connector_t *connector);
// The retry rule when no RETRYSCHEME line matches: a message the SMSC refused with an
// error that holds only for now (01 checksum, 04 not allowed at this moment, 104 queue
// full) is retried after a growing pause that holds the connector
// (connector/ccslowdown.h); other errors leave the message to fail.
void ucp_update_retries(connectorchild_t *cc, int level, int command, int status);
// Rebuilds the tree of UCP networks from the configured connectors.
void ucp_populate_network_tree(void);

// ---- Slots ----------------------------------------------------------------------------
// Login to an SMSC: op 60 with the password in hex, bound once its 'A' arrives; without a
// password bound at once. 0, or the send window's result.
int ucp_login(connectorthread_t *ct, QE *qe);
// Keep-alive: an op 31; the push result.
int ucp_op_mt_alert(connectorthread_t *ct);
// Reads one record by the deadline and processes it; the read's result (0 processed,
// -1 time-out or a body that does not parse, -2 connection gone or broken header).
int ucp_readop(connectorthread_t *ct, const deadline_t *deadline);
// The send slot: one message piece as a UCP operation; an MGP result code.
int ucp_send(connectorthread_t *ct, qepdu_t *qepdu);

// ---- Session --------------------------------------------------------------------------
// Encodes and sends one record: an operation gets a free TRN, a result keeps its own. A
// session thread view queues it in the window (ct_add_pending's result); a view of state
// NULL (a reply from another thread) writes it at once: 0, or -1 when the write failed.
// qepdu is taken (freed with the record); ismsgop marks a message operation.
int ucp_push_record(connectorthread_t *ct, ucp_op_t *op, qepdu_t *qepdu, int ismsgop);
// One record read: to operation or result handling. *id gets the id of a message created.
int ucp_process(connectorthread_t *ct, ucp_op_t *op, int64_t *id);
int ucp_process_resp(connectorthread_t *ct, ucp_op_t *op);
int ucp_process_op(connectorthread_t *ct, ucp_op_t *op, int64_t *id);

// ---- Delayed replies ------------------------------------------------------------------
// A QE's post_response: answers the request the QE's ucp_pd_t stands for.
void ucp_post_response(connectorchild_t *cc1, QE *qe, int status);
// Sends the result for qe's ucp_pd_t on cc ('A' for status 0, else 'N' with the proxied
// EC), then frees the ucp_pd_t and clears the QE's proxydata and post_response.
void ucp_post_response2(connectorchild_t *cc, QE *qe, int status);
// The completion of a relayed login: the op 60 result for trn; frees qe.
void ucp_post_login_response(connectorchild_t *cc, QE *qe, int trn);
// A bare 'A' for (trn, operation), sent through a temporary thread view.
void push_reply(connectorchild_t *cc, int trn, int operation);
