// SMPP driver: the session (binds as client and as server, sequence numbers, enquire_link,
// unbind, generic_nack and the dispatcher of received PDUs) and the mapping of messages sent
// (submit_sm, deliver_sm, data_sm). The connector runtime calls it through the protocol
// slots that smpp_func_setup fills; the driver starts no threads and keeps no session record
// of its own: it works on the instance and the thread view of the connector core.
#pragma once
#include <cstdint>

#include "smsc/smpppdu.h"

struct QE;
struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct qepdu_t;
struct vbuf_t;

// Command statuses the driver answers with.
#define SMPP_ESME_ROK 0x00
#define SMPP_ESME_RINVMSGLEN 0x01
#define SMPP_ESME_RINVCMDLEN 0x02
#define SMPP_ESME_RINVCMDID 0x03
#define SMPP_ESME_RINVBNDSTS 0x04
#define SMPP_ESME_RALYBND 0x05
#define SMPP_ESME_RSYSERR 0x08
#define SMPP_ESME_RINVMSGID 0x0C
#define SMPP_ESME_RBINDFAIL 0x0D
#define SMPP_ESME_RINVPASWD 0x0E
#define SMPP_ESME_RMSGQFUL 0x14
#define SMPP_ESME_RINVSRCADR 0x0A
#define SMPP_ESME_RINVDSTADR 0x0B
#define SMPP_ESME_RSUBMITFAIL 0x45
#define SMPP_ESME_RINVEXPIRY 0x62
#define SMPP_ESME_RTHROTTLED 0x58
#define SMPP_ESME_RINVOPTPARSTREAM 0xC0
#define SMPP_ESME_RINVPARLEN 0xC2

// Results of the message builders (MGP result codes).
#define SMPP_BUILD_UNSUPPORTED 6
#define SMPP_BUILD_INVALID 11

// Longest short_message; a longer header plus text travels in message_payload.
#define SMPP_MAX_SHORTMESSAGE 254

// The input of one outgoing request.
struct smpp_build_arg_t {
    uint32_t command_id;
    const char *username; // binds
    const char *password; // binds
    qepdu_t *qepdu;       // messages; not owned
    smpp_op_t op;         // the record being built, on buf
    unsigned char buf[1024];
};
typedef int (*smpp_builder_t)(connectorthread_t *ct, smpp_build_arg_t *arg);

// Frees the connector's UCP-to-SMPP error map and clears it.
void smpp_cleanup_connector(connector_t *connector);

// The SMPP error code that the connector's UCP-to-SMPP map gives for a UCP error code rc,
// or defvalue when the map has none.
int smpp_ucp_to_smpp_error(connector_t *connector, int rc, int defvalue);
// The UCP error code that the SMPP-to-UCP error-code map gives for an SMPP error code rc,
// with its error text into errmess (when given), or defvalue when the map has none.
int smpp_to_ucp_error(connector_t *connector, int rc, int defvalue, vbuf_t *errmess);

// Fills the connector's protocol slots with the SMPP driver and makes its default
// UCP-to-SMPP map when it has none; 0.
int smpp_func_setup(connector_t *connector);
// Adds the rows of the map file filename to the connector's UCP-to-SMPP error map
// (UCP_TO_SMPP_MAP), over the built-in rows; a row of the file replaces a built-in row of
// the same UCP code. 0, or -1 when the file does not read.
int smpp_read_ucp_to_smpp_map(connector_t *connector, const char *filename);

// Interface versions: wire byte 0x34 <-> 34.
int smpp_version_from_wire(int byte);
int smpp_version_to_wire(int version);

// ---- Slots ----------------------------------------------------------------------------
int smpp_login(connectorthread_t *ct, QE *qe);
int smpp_logout(connectorthread_t *ct);
int smpp_keepalive(connectorthread_t *ct, void *arg);
int smpp_op_enquire_link(connectorthread_t *ct);
// Reads one PDU by the deadline and handles it: 0 handled, -1 nothing arrived (or a body
// that does not parse and gets no answer), -2 the connection is gone; a PDU whose length
// is out of range is answered with generic_nack and ends the session (-2), since the bytes
// after its header cannot be told apart from the next PDU.
int smpp_readop(connectorthread_t *ct, const deadline_t *deadline);
int smpp_send(connectorthread_t *ct, qepdu_t *qepdu);
void smpp_update_id(connectorchild_t *cc, connector_t *target, QE *qe);
void smpp_update_retries(connectorchild_t *cc, int level, int command, int status);

// ---- Session --------------------------------------------------------------------------
// The dispatcher of one received PDU; *id gets the id of a message created (or 0).
int smpp_process(connectorthread_t *ct, smpp_op_t *op, int64_t *id);
int smpp_op_bind(connectorthread_t *ct, uint32_t command_id, const char *username,
                 const char *password);
int smpp_op_unbind(connectorthread_t *ct);
// Runs builder (may be NULL) on arg, fills the header with the next sequence number and
// queues the PDU; a builder's nonzero result is returned and nothing is sent. arg->qepdu
// becomes the PDU's (freed with it) once queued.
int smpp_push_op(connectorthread_t *ct, uint32_t command_id, smpp_builder_t builder,
                 smpp_build_arg_t *arg);
// Frames header and body and queues them (a session thread view) or writes them at once (a
// view of state 0, made for a reply from another thread). Takes qepdu.
int smpp_push_record(connectorthread_t *ct, const smpp_header_t *header, const vbuf_t *body,
                     qepdu_t *qepdu);
// A response completed on another thread: queued for the writer of session (cc_session at
// the time of the request), dropped when that session has ended meanwhile, so that it never
// reaches a later client of the instance. 0, or -1 when dropped.
int smpp_push_reply_for_session(connectorchild_t *cc, uint32_t session,
                                const smpp_header_t *header, const vbuf_t *body);
void smpp_bind(connectorchild_t *cc, uint32_t command_id);
// A bind request or bind response of any of the three kinds.
bool smpp_is_bind(uint32_t id);
int smpp_can_receive(connectorthread_t *ct);
// The unbind_resp for an unbind of sequence number trn, written straight to the socket; the
// completion callback of a relayed unbind.
void smpp_post_unbind_response(connectorchild_t *cc, QE *qe, int trn);

// ---- Messages sent --------------------------------------------------------------------
int smpp_op_submit_and_deliver_sm(connectorthread_t *ct, qepdu_t *qepdu, uint32_t command);
int smpp_op_data_sm(connectorthread_t *ct, qepdu_t *qepdu);
int smpp_build_submit(connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_data(connectorthread_t *ct, smpp_build_arg_t *arg);
// Header and text of the piece into op: flags 1 data_sm (message_payload always), 2 the
// receipt text. The number of bytes placed.
int smpp_build_message(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu, int flags);
int smpp_get_esm_class(connectorthread_t *ct, qepdu_t *qepdu, uint32_t command);
int smpp_dlrvalue(connectorthread_t *ct, qepdu_t *qepdu);
int smpp_is_dlr(const QE *qe);
// Helpers shared with query, cancel and replace: addresses with the TON/NPI rules (receipts
// swapped), service_type, schedule_delivery_time and validity_period of the entry.
void smpp_add_addresses(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu);
void smpp_add_servicetype(connectorthread_t *ct, smpp_op_t *op, QE *qe);
void smpp_print_delivery_time(connectorthread_t *ct, smpp_op_t *op, QE *qe);
void smpp_print_validity_period(connectorthread_t *ct, smpp_op_t *op, QE *qe);
// Builds the piece with builder into a fresh record and queues it (smpp_push_op).
int smpp_push_op_qepdu(connectorthread_t *ct, uint32_t command, smpp_builder_t builder,
                       qepdu_t *qepdu);

// ---- Query, cancel and replace --------------------------------------------------------
// query_sm, cancel_sm, replace_sm for a message sent earlier: 0 when queued, else the
// builder's refusal or the send window's result.
int smpp_op_query_sm(connectorthread_t *ct, qepdu_t *qepdu);
int smpp_op_cancel_sm(connectorthread_t *ct, qepdu_t *qepdu);
int smpp_op_replace_sm(connectorthread_t *ct, qepdu_t *qepdu);
// query_sm, replace_sm, cancel_sm of a bound peer: the status to answer with; respop gets
// the response's fields. Each reaches only the logged-in user's messages.
int smpp_handle_query(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *respop);
int smpp_handle_replace(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *respop);
int smpp_handle_cancel(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *respop);
// The result a query_sm_resp gives to response matching: the MGP status of its
// message_state, or the command status of a refusal.
int smpp_query_resp_state(connectorthread_t *ct, smpp_op_t *op);
int smpp_build_query(connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_cancel(connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_replace(connectorthread_t *ct, smpp_build_arg_t *arg);
