// CIMD2 frame codec, and the text variant SMSCI that differs from it only in framing: the
// operation record, the operation and parameter names, the per-operation encoders, the
// frame writer, the frame reader with its body parser, the PDU log line and the status
// maps between CIMD2 and MGP. One parameter table (cimd2_fields) says where each received
// parameter goes, what each encoder writes from and how the PDU log shows it.
// Knows nothing of sockets beyond the instance's connection handle, nor of logins, the send
// window or transaction numbers. Received checksums are not verified; every header byte,
// parameter number and body length from a peer is checked before use.
// The SMSCI prompt (">") is not the reader's: the connect step waits for it (WAITFOR), and
// the reader passes over anything before a frame's "<".
#pragma once
#include <cstdint>

#include "message/mgp.h"
#include "runtime/vbuftype.h"

struct connectorchild_t;
struct deadline_t;
struct qepdu_t;

// CIMD2 framing: STX "NN:NNN" TAB parameters checksum ETX.
#define CIMD2_STX 0x02
#define CIMD2_ETX 0x03
#define CIMD2_TAB 0x09
#define CIMD2_HEADER_LEN 7
// SMSCI framing: "<" operation ":" transaction TAB parameters CR LF.
#define SMSCI_START '<'
#define SMSCI_END '\r'
// operation (two digits), ":" and a transaction number of at most nine digits.
#define SMSCI_MAX_HEADER 12

// The longest body a frame may have. Real frames stay far below (a 140-byte user data in
// hexadecimal is 280 bytes); a peer that sends more without the end byte is cut off
// instead of filling memory. Equal to the driver's read buffer, so a body that is allowed
// never leaves it.
#define CIMD2_MAX_BODY 4096

// Operation codes; a response is its request's code plus 50.
enum cimd2_op_no_t : int32_t {
    CIMD2_OP_LOGIN = 1,
    CIMD2_OP_LOGOUT = 2,
    CIMD2_OP_SUBMIT_MESSAGE = 3,
    CIMD2_OP_ENQUIRE_MESSAGE_STATUS = 4,
    CIMD2_OP_DELIVERY_REQUEST = 5,
    CIMD2_OP_CANCEL_MESSAGE = 6,
    CIMD2_OP_SET = 8,
    CIMD2_OP_GET = 9,
    CIMD2_OP_DELIVER_MESSAGE = 20,
    CIMD2_OP_DELIVER_STATUS_REPORT = 23,
    CIMD2_OP_ALIVE = 40,
    CIMD2_OP_LOGIN_RESP = 51,
    CIMD2_OP_LOGOUT_RESP = 52,
    CIMD2_OP_SUBMIT_MESSAGE_RESP = 53,
    CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP = 54,
    CIMD2_OP_DELIVERY_REQUEST_RESP = 55,
    CIMD2_OP_CANCEL_MESSAGE_RESP = 56,
    CIMD2_OP_SET_RESP = 58,
    CIMD2_OP_GET_RESP = 59,
    CIMD2_OP_DELIVER_MESSAGE_RESP = 70,
    CIMD2_OP_DELIVER_STATUS_REPORT_RESPONSE = 73,
    CIMD2_OP_ALIVE_RESPONSE = 90,
    CIMD2_OP_GENERAL_ERROR_RESPONSE = 98,
    CIMD2_OP_NACK = 99,
};

// Parameter numbers (the keys of the option list for parameters without a member).
enum cimd2_field_no_t : int32_t {
    CIMD2_FIELD_USERIDENTITY = 10,
    CIMD2_FIELD_PASSWORD = 11,
    CIMD2_FIELD_DESTADDR = 21,
    CIMD2_FIELD_ORIGADDR = 23,
    CIMD2_FIELD_ORIGADDRALPHANUM = 27,
    CIMD2_FIELD_ORIGVISITEDMSCADDR = 28,
    CIMD2_FIELD_DCS = 30,
    CIMD2_FIELD_UDH = 32,
    CIMD2_FIELD_USERDATA = 33,
    CIMD2_FIELD_USERDATABINARY = 34,
    CIMD2_FIELD_TRANSPORTTYPE = 41,
    CIMD2_FIELD_MSGTYPE = 42,
    CIMD2_FIELD_MMS = 44,
    CIMD2_FIELD_OPERATIONTIMER = 45,
    CIMD2_FIELD_VPREL = 50,
    CIMD2_FIELD_VPABS = 51,
    CIMD2_FIELD_PROTOCOLID = 52,
    CIMD2_FIELD_DELTIMEREL = 53,
    CIMD2_FIELD_DELTIMEABS = 54,
    CIMD2_FIELD_REPLYPATH = 55,
    CIMD2_FIELD_STATUSREPORTREQ = 56,
    CIMD2_FIELD_CANCELENABLED = 58,
    CIMD2_FIELD_CANCELMODE = 59,
    CIMD2_FIELD_SCTS = 60,
    CIMD2_FIELD_STATUSCODE = 61,
    CIMD2_FIELD_STATUSERRORCODE = 62,
    CIMD2_FIELD_DISCHARGETIME = 63,
    CIMD2_FIELD_TARIFFCLASS = 64,
    CIMD2_FIELD_SERVICEDESCRIPTION = 65,
    CIMD2_FIELD_MESSAGECOUNT = 66,
    CIMD2_FIELD_PRIORITY = 67,
    CIMD2_FIELD_DLRMODE = 68,
    CIMD2_FIELD_GETPARAMETER = 500,
    CIMD2_FIELD_MCTIME = 501,
    CIMD2_FIELD_ERRORCODE = 900,
    CIMD2_FIELD_ERRORTEXT = 901,
};
// Parameter numbers are three decimal digits on the wire.
#define CIMD2_FIELD_MAX 999

struct cimd2_header_t {
    int32_t trn;
    cimd2_op_no_t operation;
};

// One operation. Absent integers: -1 for cancelmode, deltimerel, dlrmode, errorcode,
// protocolid, service_description, statuscode, statuserrorcode, tariff_class and vprel;
// 0 for dcs, messagecount, priority, replypath and status_report_req. Absent texts are
// empty. Received parameters without a member go to oh, keyed by number, as text; oh is
// printed in the PDU log and never encoded.
struct cimd2_op_t {
    cimd2_header_t header;
    mgp_oh_t oh;
    int32_t field_cancelmode, field_dcs, field_deltimerel, field_dlrmode, field_errorcode,
        field_messagecount, field_priority, field_protocolid, field_replypath,
        field_service_description, field_statuscode, field_statuserrorcode,
        field_status_report_req, field_tariff_class, field_vprel;
    vbuf_t field_deltimeabs, field_destaddr, field_dischargetime, field_errortext,
        field_origaddr, field_origaddr_alphanum, field_password, field_scts, field_udh,
        field_userdata, field_userdata_binary, field_useridentity, field_vpabs;
    vbuf_t data; // the raw body of a received frame, over the caller's buffer
};

// An outgoing request and the PDU it is built from (NULL for responses and for requests
// that carry no message).
struct cimd2_build_arg_t {
    cimd2_op_t op;
    qepdu_t *qepdu;
};

// Where a received parameter goes.
enum cimd2_store_t {
    CIMD2_STORE_HOLDER = 0, // oh, keyed by number
    CIMD2_STORE_INT,        // leading decimal number into the int member
    CIMD2_STORE_TEXT,       // the bytes into the text member
};

struct cimd2_field_t {
    int no;
    const char *name;
    cimd2_store_t store;        // where the reader puts it
    int32_t cimd2_op_t::*ival;  // integer member read into and written from, or NULL
    vbuf_t cimd2_op_t::*tval;   // text member read into and written from, or NULL
    int absent;                 // the value of an integer member that counts as absent
    int log_rank;               // place among the members the PDU log lists, 0 not listed
    int log_hex;                // logged in hexadecimal (binary bytes)
    int secret;                 // a password: its value never reaches a log
};

// In parameter number order; ends with an entry of number 0.
extern const cimd2_field_t cimd2_fields[];
// The entry of a parameter number, NULL for one without a name (borrowed).
const cimd2_field_t *cimd2_field(int no);

// Zeroes op, sets the absent markers, gives oh room for 4 options and lays data over the
// caller's buffer (it grows on the heap beyond it).
void cimd2_op_init(cimd2_op_t *op, void *databuf, int datasize);
// Frees the option list and the fourteen buffers; accepts NULL.
void cimd2_op_clear(cimd2_op_t *op);
// Clears the record that *p designates and nulls *p.
void cimd2_op_clear_ptr(cimd2_op_t **p);

// Names: cimd2_opname gives "UNKNOWN" for any other code, cimd2_fieldname NULL (borrowed).
const char *cimd2_opname(int operation);
const char *cimd2_fieldname(int field);

// Appenders of one parameter "NNN:value" TAB. They do not look into the value: a control
// byte in it breaks the frame, which cimd2_encode_pdu checks for them.
// Each returns 0, or -1 (nothing appended) for a number outside 0..999.
// A text parameter; nothing when bytes is NULL or len is 0.
int cimd2_add_field2(vbuf_t *out, int no, const void *bytes, int len);
// An integer parameter in plain decimal, always.
int cimd2_add_fieldint(vbuf_t *out, int no, int value);
// Bytes as upper-case hexadecimal text; nothing when bytes is NULL or len is 0.
int cimd2_add_hexfield(vbuf_t *out, int no, const void *bytes, int len);

// Appends one whole frame of op to out in the variant's framing (subprotocol: SMSCI when
// SUBPROTOCOL_SMSCI, else CIMD2), with the parameters the operation carries. 0, or -1 with
// out as it was when the frame cannot be written: the operation or transaction number
// does not fit the header (CIMD2: 0..99 and 0..999; SMSCI: 0..99 and not negative), or a
// value holds a control byte (below 0x20, or DEL), except a line feed or (CIMD2 only) a
// carriage return in USERDATA. Such a value is refused rather than sent: TAB would end the
// parameter, ETX (CR in SMSCI) the frame, STX would start a new one, and a peer drops a
// frame with NUL or another control byte as broken; no form of the frame carries them in a
// text parameter. The driver writes user data in the protocol's text form (cimd2text.h),
// which has none of them, and fails a message whose other values hold one with 11
// (invalid message).
int cimd2_encode_pdu(const cimd2_op_t *op, vbuf_t *out, int subprotocol);

// Reads one frame from cc's connection into an initialised op within the deadline, in the
// variant of cc's connector. 0; -1 on time-out or a frame that is dropped as malformed
// (the next read looks for the next frame start); -2 when the connection is gone or the
// body runs past CIMD2_MAX_BODY without its end byte (the caller closes the session).
int cimd2_read_operation(connectorchild_t *cc, cimd2_op_t *op, const deadline_t *deadline);
// Checks and decodes a header read from the wire (without STX or "<" and, for SMSCI,
// without its TAB); 0 or -1. cc may be NULL.
int cimd2_parse_header(connectorchild_t *cc, int subprotocol, const char *buf, int len,
                       cimd2_op_t *op);
// Parses a body (the bytes after the header up to, not including, ETX or CR) into op;
// 0 or -1. cc may be NULL.
int cimd2_parse_body(connectorchild_t *cc, int subprotocol, cimd2_op_t *op, const char *body,
                     int len);

// The three PDU log texts of op: command, header and parameters, the password masked.
// The out buffers are emptied first.
void cimd2_pdu_texts(const cimd2_op_t *op, vbuf_t *command, vbuf_t *header, vbuf_t *params);
// Writes the PDU log line (and table row) of op, read (received 1) or written (0).
void cimd2_pdudump(connectorchild_t *cc, const cimd2_op_t *op, int received);
// Appends a body to out with the value of every secret parameter replaced by "***", for
// the debug lines that print wire text.
void cimd2_mask_body(vbuf_t *out, const char *body, int len);

// Status maps: an MGP status to a CIMD2 status code (0 for one without), and back
// (MGP_STATUS_UNKNOWN for a code without).
int cimd2_statusfrommgp(int status);
int cimd2_statustomgp(int code);
