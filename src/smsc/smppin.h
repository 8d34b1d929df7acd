// SMPP messages received: a submit_sm, deliver_sm or data_sm that is not a receipt becomes a
// queue entry, with the response that carries its id (at once, or later when the message
// is proxied to a partner); and the conversion of hexadecimal ids in responses.
#pragma once
#include <cstdint>
#include <ctime>

struct QE;
struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct smpp_op_t;
struct vbuf_t;

// The data of a delayed response, owned by the entry until the response is written.
// connector, instance and session name the session the request came on: a response is
// written only while that instance still holds its slot and that session still runs, so
// that it never goes through a retired record or into a later connection.
struct smpp_pd_t {
    int operation;          // the request's command id
    int trn;                // its sequence number
    connectorchild_t *cc;   // the instance to answer on
    connector_t *connector; // cc's connector
    int instance;           // cc's slot
    uint32_t session;       // cc's session generation when the request came
    bool owed;              // counted by proxy_owe on cc: its answer pays it
};

// The record for a request read on cc (the caller's; kax_free). NULL cc: answer on the
// proxy partner that is current when the response is written.
smpp_pd_t *smpp_pd_create(connectorchild_t *cc, const smpp_op_t *op);

// The handler's result: the entry made, the response being prepared, and whether the
// response waits (proxied messages).
struct connectorresp_t {
    int delayed;
    QE *qe;
    smpp_op_t *respop;
};

// Builds the entry of a received message PDU: 0 with resp->qe set, or the command_status
// to answer with. pcc: the instance this connector proxies for, NULL when none.
int smpp_handle_submit(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp,
                       connectorchild_t *pcc);
// Header and text of a received message: 0, 1 (empty message refused) or 0xC0 (header
// unusable).
int smpp_set_message(connectorthread_t *ct, QE *qe, const unsigned char *bytes, int length,
                     int udhi);
// An SMPP time as seconds relative to now: -1 without text, 0 when it does not parse.
int smpp_parsevp(connectorchild_t *cc, const char *text, time_t now);
// The same with the outcome apart: -1 without text, 0 parsed (seconds in *secs), 1 a text
// that is not an SMPP time (a refusal, not "now").
int smpp_parsetime(connectorchild_t *cc, const char *text, int len, time_t now, int *secs);
// A receipt (esm_class with any of 0x3C) arriving on ct: 0 when it may be handled, else
// the status to refuse it with (ESME_RINVESMCLASS 0x43). Applications on an incoming
// connector inject receipts only where ALLOW_INJECT_DLR permits it; an SMSC's receipts on
// an outgoing connector are always taken.
int smpp_receipt_refused(connectorthread_t *ct, const smpp_op_t *op);
// Puts the message id into a response (none for deliver_sm_resp; hexadecimal with HEXID).
void smpp_add_message_id(connectorthread_t *ct, long long id, const char *idtext,
                         smpp_op_t *respop);
// The answer hook of a receipt whose report waited for its submit response (arg: its
// smpp_pd_t, freed here): rc 0 writes the success response on the request's session while
// that session runs; anything else writes nothing, and the peer sends the receipt again.
void smpp_answer_receipt(void *arg, int rc);
// Completion callback of a delayed response: writes it on the instance in the entry's
// smpp_pd_t with the final status.
void smpp_post_response(connectorchild_t *cc, QE *qe, int status);
// Rewrites a hexadecimal message id of a response in decimal (HEXID connectors), whatever
// its length (up to 32 digits), so that it matches receipts that carry decimal ids. Empty,
// too long or not hexadecimal: left unchanged (with a warning for the last two).
void smpp_hex_to_decimal(connectorthread_t *ct, vbuf_t *messageid);
// Upper-case hexadecimal of an id without leading zeros into a buffer of 32 bytes; the
// length.
int smpp_print_hexid(char *buf, QE *qe);
int smpp_print_hexid_int(char *buf, long long id);
