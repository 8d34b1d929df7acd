// UCP/EMI record codec: the record in memory, the reader that takes one framed record off
// a connection, the encoders with length and checksum, the operation and field name tables
// and the PDU log. One field table (ucp_fields) says where each field goes when parsed, how
// it is written and how the PDU log shows it. Knows nothing of messages, logins or TRNs.
// Incoming checksums are not verified; every length from a peer is checked before use.
#pragma once
#include <cstdint>

#include "message/mgp.h"
#include "runtime/vbuftype.h"

struct connectorchild_t;
struct deadline_t;

#define UCP_STX 0x02
#define UCP_ETX 0x03
// TRN/LEN/O/OT/ with its four slashes.
#define UCP_HEADER_LEN 14
// LEN counts the header and the two checksum characters: the least it can be.
#define UCP_MIN_LEN 16
// LEN is held in 16 bits.
#define UCP_MAX_LEN 65535

// The errors of an operation that is answered without being handled (its syntax_ec).
#define UCP_EC_CHECKSUM 1    // the checksum does not match the record
#define UCP_EC_SYNTAX 2      // fields missing or extra, a number or value that cannot be
#define UCP_EC_UNSUPPORTED 3 // an operation this system does not take

// Operation codes.
#define UCP_CALL_INPUT 1
#define UCP_CALL_INPUT_MULTI 2
#define UCP_CALL_INPUT_SUPP 3
#define UCP_SMS_MSG_TRANSFER 30
#define UCP_MT_ALERT 31
#define UCP_SUBMIT_SHORT_MESSAGE 51
#define UCP_DELIVERY_SHORT_MESSAGE 52
#define UCP_DELIVERY_NOTIFICATION 53
#define UCP_MODIFY_SHORT_MESSAGE 54
#define UCP_INQUIRY_MESSAGE 55
#define UCP_DELETE_MESSAGE 56
#define UCP_RESPONSE_INQUIRY_MESSAGE 57
#define UCP_RESPONSE_DELETE_MESSAGE 58
#define UCP_SESSION_MANAGEMENT 60
#define UCP_PROVISIONING_ACTIONS 61

// Field numbers (the keys of the option holder for fields without a member).
enum ucp_field_no_t {
    UCP_FIELD_ADC = 1, UCP_FIELD_OADC, UCP_FIELD_AC, UCP_FIELD_NRQ, UCP_FIELD_NADC,
    UCP_FIELD_NT, UCP_FIELD_NPID, UCP_FIELD_LRQ, UCP_FIELD_LRAD, UCP_FIELD_LPID,
    UCP_FIELD_DD, UCP_FIELD_DDT, UCP_FIELD_VP, UCP_FIELD_RPID, UCP_FIELD_SCTS,
    UCP_FIELD_DST, UCP_FIELD_RSN, UCP_FIELD_DSCTS, UCP_FIELD_MT, UCP_FIELD_NB,
    UCP_FIELD_MSG, UCP_FIELD_MMS, UCP_FIELD_PR, UCP_FIELD_DCS, UCP_FIELD_MCLS,
    UCP_FIELD_RPI, UCP_FIELD_CPG, UCP_FIELD_RPLY, UCP_FIELD_OTOA, UCP_FIELD_HPLMN,
    UCP_FIELD_XSER, UCP_FIELD_MVP, UCP_FIELD_EC, UCP_FIELD_SM, UCP_FIELD_OTON,
    UCP_FIELD_ONPI, UCP_FIELD_STYP, UCP_FIELD_PWD, UCP_FIELD_NPWD, UCP_FIELD_VERS,
    UCP_FIELD_LADC, UCP_FIELD_LTON, UCP_FIELD_LNPI, UCP_FIELD_OPID, UCP_FIELD_RES1,
    UCP_FIELD_RES2,
    UCP_FIELD_LAST = UCP_FIELD_RES2,
    // Parser-only keys: first character of a result into a_or_n; SM as AdC ":" SCTS.
    UCP_FIELD_ACK = 98,
    UCP_FIELD_ADC_SCTS = 99,
};

struct ucp_header_t {
    int trn;
    uint16_t datalen; // LEN while the header is read, then the data part's length
    char o_r;         // 'O' operation, 'R' result
    int operation;    // OT
};

// One record. Absent integers are -1 (dst, lrq, mcls, mt, nb, nt, opid) or 0 (dd, ec, nrq,
// pr, styp); absent texts are empty. Fields without a member go to oh by field number.
struct ucp_op_t {
    ucp_header_t header;
    mgp_oh_t oh;
    char a_or_n; // result: 'A', 'N', or 0 while undecided
    // An operation read whole that cannot be taken: UCP_EC_CHECKSUM, UCP_EC_SYNTAX or
    // UCP_EC_UNSUPPORTED, the error it is answered with; 0 for a sound record.
    int syntax_ec;
    int field_dd, field_dst, field_ec, field_lrq, field_mcls, field_mt, field_nb, field_nt,
        field_nrq, field_opid, field_pr, field_styp;
    vbuf_t field_ac, field_adc, field_ddt, field_dscts, field_hplmn, field_lpid, field_lrad,
        field_msg, field_mvp, field_nadc, field_npid, field_oadc, field_onpi, field_otoa,
        field_oton, field_pwd, field_rpi, field_rpid, field_rsn, field_scts, field_sm,
        field_vers, field_vp, field_xser;
    vbuf_t data; // encoded data part on output, received body on input
};

// Where a parsed field goes.
enum ucp_store_t {
    UCP_STORE_HOLDER = 0, // oh, keyed by field number
    UCP_STORE_INT,        // decimal into the int member
    UCP_STORE_TEXT,       // copied into the text member
};

// When a field is written or logged.
enum ucp_when_t {
    UCP_NEVER = 0,  // written empty / not logged
    UCP_ALWAYS,     // integer always written
    UCP_POSITIVE,   // integer > 0
    UCP_NONNEG,     // integer >= 0
    UCP_NONEMPTY,   // text written as is, logged when not empty
};

struct ucp_field_t {
    int no;
    const char *name;
    ucp_store_t store;           // where the parser puts it
    int ucp_op_t::*ival;         // integer member (parse and output), or NULL
    vbuf_t ucp_op_t::*tval;      // text member (parse and output), or NULL
    ucp_when_t encode_when;      // how the encoders write it from its member
    int encode_width;            // zero-padded width of an integer, 0 for plain decimal
    ucp_when_t log_when;         // whether the PDU log lists it from its member
    int log_rank;                // place in the PDU log's list of members, 0 not listed
    int secret;                  // a password: its value never reaches a log
};

// Indexed by field number, 1 to UCP_FIELD_LAST; entry 0 is unused.
extern const ucp_field_t ucp_fields[UCP_FIELD_LAST + 1];

// Parse lists: field numbers in wire order, 0 a position read and dropped, ending with -1.
extern const int call_input_params[];
extern const int call_input_supp_params[];
extern const int sms_msg_transfer_params[];
extern const int mt_alert_params[];
extern const int op5x_params[];
extern const int op60_params[];
extern const int submit_resp_params[];
extern const int nak_params[];

// Clears op, sets the absent markers and lays data over the caller's buffer (grows on the
// heap beyond it).
void ucp_op_init(ucp_op_t *op, void *databuf, int datasize);
// Releases the holder, the text fields and data; accepts NULL.
void ucp_op_clear(ucp_op_t *op);

// Names; ucp_opname gives "UNKNOWN" for any other code, ucp_fieldname NULL (borrowed).
const char *ucp_opname(int operation);
const char *ucp_fieldname(int field);

// The time the rest of a record may take once its STX was read, in tenths of a second.
#define UCP_RECORD_TENTHS 20

// Reads one record from cc's connection into an initialised op: its STX within deadline,
// the rest within UCP_RECORD_TENTHS of it. 0, the
// negative result of the read (-1 time-out or short header, -2 connection gone or broken
// header), or -1 when the body of a result does not fit its parse list. An operation that
// was read whole but cannot be taken gives 0 with op->syntax_ec set: it must be answered
// with that error, and its fields are not to be used.
int ucp_read_operation(connectorchild_t *cc, ucp_op_t *op, const deadline_t *deadline);
// Checks and decodes the 14 header characters; 0, or -2 for a broken header. cc may be NULL.
int ucp_parse_header(connectorchild_t *cc, const char *buf, ucp_op_t *op);
// Parses the body after the header (fields, checksum, ETX); 0 or -1. cc may be NULL.
// An operation ('O') must also carry its checksum, exactly the fields of its list, numbers
// that are numbers and no separator or control byte; one that does not gets -1 with
// op->syntax_ec set. Results are taken as far as they go.
int ucp_parse_data(connectorchild_t *cc, ucp_op_t *op, const char *data, int bodylen);
// Encodes op as a result (is_response non-zero) or as an operation into vbuf, framed.
// 0, or -1 (vbuf left empty) when the data part is too long for LEN or a field of an
// operation holds a byte that ucp_value_ok refuses. In a result such bytes are written as
// blanks: its texts echo what others sent, and the answer must still go out.
int ucp_op_encode(ucp_op_t *op, vbuf_t *vbuf, int is_response);
// Whether a field value can travel in a record: no "/" (it would end the field), no STX,
// ETX or other control byte.
bool ucp_value_ok(const char *s, int len);
// The number of the first field of op whose value ucp_value_ok refuses (the option holder
// included), or 0 when all can travel.
int ucp_op_badfield(const ucp_op_t *op);
// Frames an encoded data part: sets header->datalen, writes STX, header, data, checksum
// and ETX into vbuf (emptied first). -1 when the data part is too long for LEN, else 0.
int ucp_op_build_record(ucp_header_t *header, vbuf_t *vbuf, const vbuf_t *data);
// The same, then the record at DEBUG with the password masked.
int ucp_build_record(connectorchild_t *cc, vbuf_t *vbuf, ucp_header_t *header,
                     const vbuf_t *data);

// The three PDU log texts of one record (operation, transaction, fields), the password
// masked. Used by ucp_pdudump; out buffers are emptied first.
void ucp_pdu_texts(const ucp_op_t *op, vbuf_t *optext, vbuf_t *trntext, vbuf_t *fields);
// Writes the PDU log entry of a record read (incoming 1) or written (0).
void ucp_pdudump(connectorchild_t *cc, const ucp_op_t *op, int incoming);
// Appends the data part of a record to out with the passwords (PWD, NPWD) of an operation
// 60 masked; for the DEBUG lines that print wire text.
void ucp_mask_data(vbuf_t *out, int operation, char o_r, const char *data, int len);
