// OIS frame codec: the operation record, the operation and parameter names, the parameter
// tables that drive reading, the per-operation encoders, the escaping and septet packing
// of delivered texts, the frame reader and writer, and the PDU log line.
// A frame is a ten-byte little-endian header (transaction number 4, response flag 1,
// operation 1, two reserved bytes, body length 2) and a body whose layout the operation
// fixes. Knows nothing of sockets beyond the instance's connection handle, nor of logins,
// the send window or transaction numbers. Every length byte, count and body length from a
// peer is checked before use; a value that does not fit its field is refused by the
// writer, never cut.
#pragma once
#include <cstdint>
#include <ctime>

#include "message/mgp.h"
#include "runtime/vbuftype.h"

struct connectorchild_t;
struct deadline_t;

#define OIS_HEADER_LEN 10
// The response of operation n is n + OIS_RESPONSE in zov_op.
#define OIS_RESPONSE 100
// The longest address an address field carries.
#define OIS_MAX_ADDR 18
// Texts and their counts have one length byte.
#define OIS_MAX_TEXT 255
// A LOGIN carries at most this much of the user name (more is cut) and a fixed password.
#define OIS_MAX_USERNAME 16
#define OIS_PASSWORD_LEN 6
// ACCEPTTIME, INVOKETIME and VPABS: fixed texts.
#define OIS_TIME_LEN 14

enum ois_op_no_t : int32_t {
    OIS_OP_SUBMITSM = 0,
    OIS_OP_DELETESM = 1,
    OIS_OP_REPLACESM = 2,
    OIS_OP_DELETEALLSM = 3,
    OIS_OP_STATUSREPORT = 4,
    OIS_OP_ENQUIRESM = 5,
    OIS_OP_CANCELSTATUSREPORT = 6,
    OIS_OP_ALERTREQUEST = 7,
    OIS_OP_ALERTSME = 8,
    OIS_OP_DELIVERSM = 9,
    OIS_OP_GETSUBINFO = 10,
    OIS_OP_RETRIEVEREQUEST = 11,
    OIS_OP_LOGIN = 13,
    OIS_OP_UPDATESM = 14,
    OIS_OP_EXTSUBMITSM = 15,
    OIS_OP_EXTSTATUSREPORT = 16,
    OIS_OP_SUBMITSM_RESP = 100,
    OIS_OP_DELIVERSM_RESP = 109,
    OIS_OP_LOGIN_RESP = 113,
    OIS_OP_EXTSUBMITSM_RESP = 115,
};

// Parameter numbers (the keys of the option list for parameters without a member).
enum ois_field_no_t : int32_t {
    OIS_FIELD_ACCEPTTIME = 1,
    OIS_FIELD_ADDITIONALINFO = 2,
    OIS_FIELD_DCS = 6,
    OIS_FIELD_DESTADDR = 9,
    OIS_FIELD_DUPMSGBEHAVIOR = 11,
    OIS_FIELD_INVOKETIME = 15,
    OIS_FIELD_MSISDN = 19,
    OIS_FIELD_OPTIONALFIELDIND = 24,
    OIS_FIELD_ORIGADDR = 25,
    OIS_FIELD_PRIORITY = 27,
    OIS_FIELD_PROTOCOLID = 28,
    OIS_FIELD_RESULT = 30,
    OIS_FIELD_SMTEXT = 40,
    OIS_FIELD_SMTEXTSIZEC = 42,
    OIS_FIELD_SMEREFNO = 43,
    OIS_FIELD_SMSCREFNO = 45,
    OIS_FIELD_STATUSREPORTREQ = 50,
    OIS_FIELD_SUBLOGICALSMENUMBER = 51,
    OIS_FIELD_SUBMISSIONOPTIONS = 52,
    OIS_FIELD_VPABS = 54,
    OIS_FIELD_VPREL = 55,
    OIS_FIELD_VPTYPE = 56,
    OIS_FIELD_USERNAME = 57,
    OIS_FIELD_PASSWORD = 58,
    OIS_FIELD_ORIGADDRTON = 65,
    OIS_FIELD_ORIGADDRNPI = 66,
    OIS_FIELD_DESTADDRTON = 67,
    OIS_FIELD_DESTADDRNPI = 68,
};

struct ois_header_t {
    uint8_t result;    // response flag: 0 request, 1 response
    uint8_t operation;
    int32_t zov_op;    // operation + OIS_RESPONSE * result, -1 while not computed
    uint16_t datalen;  // body length
    uint32_t trn;
};

// One operation. Absent integers are -1, except dcs, dup_msg_behavior, smsc_ref_no,
// sme_ref_no, vp_relative and vp_type, which are 0 by default; absent texts are empty.
// Received parameters without a member go to oh keyed by number (SMEREFNO, ACCEPTTIME,
// INVOKETIME, VPABS, ...); oh is printed in the PDU log and never encoded.
struct ois_op_t {
    ois_header_t header;
    int32_t additional_info;
    int32_t dcs;
    int32_t dest_addr_ton, dest_addr_npi;
    int32_t dup_msg_behavior; // written only
    int32_t orig_addr_ton, orig_addr_npi;
    int32_t optional_field_ind; // written only
    int32_t priority;
    int32_t protocol_id;
    int32_t result;
    int32_t sm_text_size_c; // characters of the text
    uint32_t smsc_ref_no;
    uint32_t sme_ref_no; // written only
    int32_t status_report_request;
    int32_t sub_logical_sme_number; // written only
    int32_t submission_options;
    int32_t vp_relative;
    time_t vp_ts; // not on the wire
    int32_t vp_type;
    mgp_oh_t oh;
    vbuf_t accept_time; // written only
    vbuf_t data;        // the body; over the caller's buffer
    vbuf_t invoke_time; // written only
    vbuf_t msisdn;      // the destination
    vbuf_t orig_addr;
    vbuf_t username;
    vbuf_t password;
    vbuf_t sm_text;
};

// Value types of a parameter table row.
enum ois_valuetype_t : int32_t {
    OIS_VT_TEXT = 1,    // size bytes; -1: as many as the previous row's value
    OIS_VT_INT = 2,     // unsigned little-endian of size bytes (1, 2 or 4)
    OIS_VT_ADDRESS = 3, // length byte n (at least 2), type, plan, n - 2 bytes of address
    OIS_VT_VP = 4,      // VPTYPE, then VPABS (type 1) or VPREL (type 2)
    OIS_VT_SUBMITRESULT = 5, // RESULT, then SMSCREFNO and ACCEPTTIME when it is 0
};

// One row of a parameter table; key -1 ends a table. A row with key 0 reads a value that
// serves only as the length of the next text.
struct ois_param_t {
    int32_t key;
    int32_t valuetype;
    int32_t size;
};

// Zeroes op, sets the absent markers, gives oh room for 4 options and lays data over the
// caller's buffer (it grows on the heap beyond it).
void ois_op_init(ois_op_t *op, void *databuf, int datasize);
// Frees the option list and the eight text buffers; accepts NULL.
void ois_op_clear(ois_op_t *op);

// Names (borrowed): ois_opname of an operation with its response offset ("UNKNOWN" for any
// other number), ois_fieldname of a parameter (NULL for any other number).
const char *ois_opname(int zov_op);
const char *ois_fieldname(int field);

// The table that drives reading the body of zov_op, NULL when the body is not read.
// datalen: the body length (a SUBMITSM_RESP or DELIVERSM_RESP without a body has none).
const ois_param_t *ois_params_for(int zov_op, int datalen);

// Empties out and writes header and body of op (zov_op, or operation + 100 × response flag
// when zov_op is negative); the body is built in op->data and its length stored in
// header.datalen. 0, or -1 (out empty) when a value does not fit its field: an address
// longer than OIS_MAX_ADDR, a text or SMTEXTSIZEC above OIS_MAX_TEXT, a time text longer
// than OIS_TIME_LEN, or a body beyond 65535 bytes. The user name of a LOGIN is cut to
// OIS_MAX_USERNAME as the field has it.
int ois_encode_pdu(ois_op_t *op, vbuf_t *out);

// Parses a ten-byte header into op (zov_op computed). 0, or -1 for a response flag other
// than 0 and 1.
int ois_parse_header(const unsigned char *buf, ois_op_t *op);
// Parses a body of len bytes with the table of op's zov_op. 0, or -1 when a row cannot be
// read (logged at WARNING on cc, which may be NULL). Bytes after the last row are ignored.
int ois_parse_body(connectorchild_t *cc, ois_op_t *op, const unsigned char *body, int len);
// Reads one frame from cc's connection into an initialised op within the deadline: 0;
// -1 when nothing came in time, or for a header or body that does not parse (the whole
// frame has been read, so the next read starts at the next frame); -2 when the connection
// is gone or a frame came only in part (its body gets a second of its own), which leaves
// no way to find the next frame. The body's read reads ahead into the connection's buffer.
int ois_read_operation(connectorchild_t *cc, ois_op_t *op, const deadline_t *deadline);

// Appends the escaped form of len bytes to out: control bytes as caret and byte + 64,
// backslash, caret, backquote and tilde behind a backslash, 127 as "^~", 128-159 as tilde
// and byte - 64, 160-254 as backquote and byte - 128, 255 as "~~". Every byte written is
// printable ASCII (32 to 126), so it packs into septets unchanged. The bytes appended.
int ois_encode_message(vbuf_t *out, const void *in, int len);
// Undoes the escaping in place; the new length. An escape byte at the very end has
// nothing to apply to and stays as it is.
int ois_decode_message(unsigned char *bytes, int len);

// Packs escaped text of count characters into septets (no fill bits) into out, which is
// emptied first; the octets written. out receives at most OIS_MAX_TEXT octets: REQUIRES
// count <= OIS_MAX_TEXT.
int ois_pack_text(const char *escaped, int count, vbuf_t *out);
// Unpacks count septets from len octets (count is lowered to what the octets hold) and
// unescapes them into out (emptied first); the bytes stored.
int ois_unpack_text(const unsigned char *octets, int len, int count, vbuf_t *out);

// The three PDU log texts of op: command, header and parameters, the password masked.
// The out buffers are emptied first.
void ois_pdu_texts(const ois_op_t *op, vbuf_t *command, vbuf_t *header, vbuf_t *params);
// Writes the PDU log line (and table row) of op, read (received 1) or written (0), when
// PDU logging is on for the instance.
void ois_pdudump(connectorchild_t *cc, const ois_op_t *op, int received);
