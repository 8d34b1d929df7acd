// UCP message operations: messages (QE pieces) to UCP operations and back. Outgoing, the
// builders fill one record per piece (addresses with OTOA and the alphanumeric OADC, text
// with MT and NB, notification requests, validity, deferred delivery, XSER); incoming,
// the extra services field and the text of a record are applied to a new QE. Delivery
// notifications (53) with their texts and message management (54 to 58) build on these.
#pragma once
#include <ctime>

#include "smsc/ucpcodec.h"

struct QE;
struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct qepdu_t;

// MGP result of a builder that refuses an empty message (REJECT_EMPTY).
#define UCP_BUILD_EMPTY 11
// The text of the EC 04 reply to a record whose XSER or message cannot be taken.
#define UCP_INVALID_MESSAGE_TEXT "Invalid message rejected"

// SMSCOP values (MGP_KEY_SMSCOP) that choose a UCP operation.
#define UCP_SMSCOP_SEND2 2       // 52
#define UCP_SMSCOP_SEND3 3       // 01
#define UCP_SMSCOP_SEND4 4       // 03
#define UCP_SMSCOP_SEND5 5       // 30
#define UCP_SMSCOP_DELETE 6      // 56
#define UCP_SMSCOP_QUERY_RESP 12 // 57
#define UCP_SMSCOP_DELETE_RESP 13 // 58

// XSER element types.
#define UCP_XSER_UDH 0x01
#define UCP_XSER_DCS 0x02
#define UCP_XSER_BILLINGID 0x0C
#define UCP_XSER_MESSAGEMODE 0x0D
#define UCP_XSER_FIRST_EXTRA 0x0E
// The longest billing value; with MTBILLING 16 octets and four digits of piece numbers.
#define UCP_BILLINGID_MAX 20
#define UCP_BILLINGID_MTBILLING 16

// ---- Addresses and times --------------------------------------------------------------
// OTOA of a TON: "1139" international, "5039" alphanumeric, NULL for any other.
const char *ucp_ton2otoa(int ton);
// TON and NPI of an OTOA: none gives -1 and 0, "5039" 5 (NPI 0), "1139" 1 and 1, any
// other 0 and 0.
void ucp_otoa2ton(const vbuf_t *otoa, int *ton, int *npi);
// Decodes an alphanumeric OADC (two hexadecimal digits with the number N of semi-octets,
// then the packed septets) into ISO-8859-1 text in out (emptied first), 4N/7 characters.
// 0, or -1 when the text is not hexadecimal pairs or holds fewer octets than N announces.
int ucp_decode_alphanumeric(const char *oadc, int len, vbuf_t *out);
// Appends the alphanumeric OADC of an ISO-8859-1 address.
void ucp_encode_alphanumeric(const char *address, vbuf_t *out);
// A received VP or DDT (DDMMYYhhmm, local time) as seconds from now; CONNECTOR_VP_NOT_SET
// when it is not ten digits that make a time.
int ucp_parsevp(const vbuf_t *text, time_t now);
// Appends a time as DDMMYYhhmm, or DDMMYYhhmmss with seconds.
void ucp_appendtime(vbuf_t *out, time_t t, int seconds);

// Decodes hexadecimal pairs into out (emptied first); 0, or -1 when len is odd or a
// character is no hexadecimal digit.
int ucp_hex_decode(const char *hex, int len, vbuf_t *out);

// ---- XSER and message in --------------------------------------------------------------
// Applies the XSER text to qe: MSGCLASS, CHARCODE, MESSAGEMODE and XSER_EXTRA are cleared
// first; *xser_charcode (may be NULL) becomes 1 when a DCS set the character code. 0, or
// -1 when the text is not hexadecimal pairs, an element runs past the data or a user data
// header does not parse.
int ucp_xser_parse(connectorchild_t *cc, QE *qe, const char *xser, int len, int *xser_charcode);
// Applies XSER and the text (MT 2 as it is, otherwise hexadecimal) of a received record to
// qe. 0, or -1 when either cannot be taken or the text is empty under REJECT_EMPTY.
int ucp_parse_xser_and_msg(connectorchild_t *cc, QE *qe, ucp_op_t *op);

// ---- Building -------------------------------------------------------------------------
// Appends the XSER elements of a piece: 01 header, 02 DCS, 0C billing, 0D message mode,
// then the XSER_EXTRA elements, as hexadecimal.
void ucp_xser_append(connectorthread_t *ct, vbuf_t *vbuf, qepdu_t *qepdu);
// ADC, OADC (an empty source becomes "00"), with typeswitch the alphanumeric OADC for TON
// 5 (TON in *ton, may be NULL), with codeswitch AC.
void ucp_addaddressinfo(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op, int typeswitch,
                        int codeswitch, int *ton);
// MT and MSG of the piece (is5x: operations 50 to 59 send 8-bit and UCS-2 as MT 4 with NB).
// 0, or UCP_BUILD_EMPTY for an empty text under REJECT_EMPTY.
int ucp_addmessage(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op, int is5x);
// DD 1 and DDT for a message with DELTIME, unless the connector holds it (USEDELTIME).
void ucp_adddefdelivery(connectorthread_t *ct, QE *qe, ucp_op_t *op);
// VP from the message's validity, rounded up to whole minutes.
void ucp_addvp(connectorthread_t *ct, QE *qe, ucp_op_t *op);
// NADC for a DLRADDRESS URL: the dotted IPv4 host as four three-digit octets and the port
// (at most four digits). 0 with out filled, -1 (out empty) when the host is no IPv4
// address or the port has five digits.
int ucp_nadc_from_url(const char *address, vbuf_t *out);

// The builders; each fills op (O/R 'O' and OT set by the caller) and gives 0 or
// UCP_BUILD_EMPTY.
int ucp_op_call_input(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);
int ucp_op_call_input_supp(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);
int ucp_op_sms_msg_transfer(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);
int ucp_op_submit_short_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);
int ucp_op_delivery_short_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);

// The operation ucp_send chooses for a piece, and whether it is a message operation; -1
// for a query or modify, which UCP cannot carry to an SMSC.
int ucp_choose_operation(connectorthread_t *ct, QE *qe, int *ismsgop);

// ---- Delivery notifications (53) ------------------------------------------------------
struct pbuf_t;
struct mutex_t;

// DST to MGP status: 0 delivered (1), 1 in process (2), 2 failed (3), other unknown (11).
int ucp_statustomgp(int dst);
// MGP status to DST: 1 gives 0; 2, 8 and 10 give 1 (buffered); any other 2.
int ucp_statusfrommgp(int status);

// The placeholders of a notification template.
enum acision_key_t {
    ACISION_NONE = 0, // plain text
    ACISION_MOAD,     // the report's source address
    ACISION_MRAD,     // the report's destination address
    ACISION_MERR,     // the message error code, decimal
    ACISION_MERS,     // the text of that code
    ACISION_MSCTS,    // the message's time stamp id
    ACISION_MADD4,    // the done date, YYYY-MM-DD
    ACISION_MADT2,    // the done time, hh:mm:ss
};
enum acision_state_t { STATE_INIT, STATE_KEYWORD };

// A piece of literal text followed by one placeholder's value.
struct acision_msgpart_t {
    char *text; // owned, may be NULL
    acision_key_t key;
};
acision_msgpart_t *acision_msgpart_create(const char *text, acision_key_t key);
acision_msgpart_t *acision_msgpart_create2(const char *text, int len, acision_key_t key);
void acision_msgpart_free(void *part);
// True when the txtlen characters of txt are exactly kw.
int kwmatch(const char *txt, int txtlen, const char *kw);
// Parses a template ("@NAME" for a placeholder) into a new array of parts that frees
// them (pbuf_free). An unknown name is logged (WARNING) and stands for nothing.
pbuf_t *acision_parse_msg(const char *txt);
// Builds the four templates once per process from DLRMSG_DELIVERED, DLRMSG_BUFFERED,
// DLRMSG_DELETED and DLRMSG_FAILED of the current configuration (their defaults when
// empty); later calls do nothing. REQUIRES: the configuration lock not held.
void ucp_init_acision_messages(void);
struct dynconf3_t;
// The same from the configuration dc3 (connector creation, before its walk of sections).
void ucp_init_acision_messages2(dynconf3_t *dc3);
// Frees the templates (at exit); a later init builds them again.
void ucp_free_acision_messages(void);
// The template of an MGP status (borrowed), NULL when none applies.
const pbuf_t *ucp_get_acision_msg(int mgpstatus);

// Appends the notification text, as hexadecimal pairs, for the connector's style
// (ACISIONMODE: the templates, else the fixed sentence).
void ucp_format_dlr_amsg(connectorchild_t *cc, vbuf_t *vbuf, const char *sourceaddr,
                         const char *destaddr, const char *messageid, int mgpstatus, int merr,
                         time_t dscts);
// Builds the 53 for a report message to a client; 0.
int ucp_op_delivery_notification(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);

// ---- Sending and submissions ----------------------------------------------------------
// The send slot's result for a piece that no UCP operation can carry, or whose record
// could not be queued: the core fails it.
#define UCP_SEND_NOT_QUEUED 13
// A value of the message cannot travel in a UCP field: refused for good, like an empty text.
#define UCP_SEND_REFUSED 11

// Sets a negative result with EC ec on a reply, keeping an SM text that is there.
void ucp_reply_nak(ucp_op_t *reply, int ec);
// The DLR value of a notification request: NT&3 1 gives 16, 2 gives 8, 3 gives 1, 0 gives 0;
// NT&4 adds 2.
int ucp_dlr_of_nt(int nt);

// ---- Message management (54 to 58) ----------------------------------------------------
// The outgoing 56, 57 and 58: ADC, OADC and AC of the message; 57 and 58 with its text.
// 0, or UCP_BUILD_EMPTY.
int ucp_op_delete_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);
int ucp_op_response_inquiry_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);
int ucp_op_response_delete_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);

// One inquiry or delete of a client in progress. count is the number of holds: one per
// forwarded request still open and one of the handler while it forwards, so that answers
// arriving on any thread (the same one too) never find it freed; whoever drops the last
// hold sends the final 'A' and frees it, after releasing the lock. The answering instance
// is named by connector, slot and session too: nothing is written through an instance
// retired meanwhile or to a later client of it.
struct query_master_t {
    int trn;
    int operation;      // 55 or 56
    mutex_t *lock;
    int count;          // holds, see above
    int hits;           // forwarded inquiries that found a message, local ones included
    char *source, *dest;
    connectorchild_t *cc;
    connector_t *connector;
    int instance;
    uint32_t session;
};
// One forwarded request: hangs on its internal QE as proxydata (query_child_free).
struct query_child_t {
    vbuf_t messageid; // the id the client knows the message by
    query_master_t *master;
};
void query_child_free(void *child);

// Queues one answer text for the client as a 57 / 58 on the instance's connector.
void ucp_post_inquiry_response(connectorchild_t *cc, const char *source, const char *dest,
                               const char *messageid);
void ucp_post_delete_response(connectorchild_t *cc, const char *source, const char *dest,
                              const char *messageid, int status);
// The answer texts of both styles (acision: ACISIONMODE), into out (emptied first).
void ucp_inquiry_text(vbuf_t *out, int acision, const char *dest, const char *messageid);
void ucp_delete_text(vbuf_t *out, int acision, const char *dest, const char *messageid,
                     int status);
// The report function of a forwarded inquiry (status: the remote message's MGP status)
// and the answer function of a forwarded delete (status 0: deleted).
void handle_query_response(connectorchild_t *cc1, QE *qe, int status);
void handle_delete_response(connectorchild_t *cc1, QE *qe, int status);
