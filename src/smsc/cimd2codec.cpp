/*
 * Turns CIMD2 and SMSCI frames into operation records and back, and renders records for the PDU
 * log. On the way in, cimd2_read_operation finds a frame start and hands header and body to their
 * parsers, which fill the record. On the way out, cimd2_encode_pdu walks the operation's list of
 * parameter numbers and writes from the record's members. Both directions and the log look
 * parameters up in cimd2_fields, so a change to one entry reaches all three. A record goes through
 * cimd2_op_init before use and cimd2_op_clear after it.
 */
#include "smsc/cimd2codec.h"
#include "smsc/optexts.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/vbufappend.h"

static bool is_smsci(int subprotocol)
{
    return subprotocol == SUBPROTOCOL_SMSCI;
}

// ---- The parameter table ----------------------------------------------------------------

#define P_HOLD(no, name) {no, name, CIMD2_STORE_HOLDER, nullptr, nullptr, 0, 0, 0, 0}
// The absent value has to match what cimd2_op_init stores in the member: the encoder and the PDU
// log compare against it to decide whether the integer was set.
#define P_INT(no, name, m, absent, rank) \
    {no, name, CIMD2_STORE_INT, &cimd2_op_t::m, nullptr, absent, rank, 0, 0}
#define P_TEXT(no, name, m, rank) \
    {no, name, CIMD2_STORE_TEXT, nullptr, &cimd2_op_t::m, 0, rank, 0, 0}

// Log ranks: the integers first, then the texts, in the order the PDU log lists them.
// ERRORCODE is shown in the header text instead; MESSAGECOUNT is read into the option list
// but written from its member, and the log lists it only from the option list.
const cimd2_field_t cimd2_fields[] = {
    P_TEXT(CIMD2_FIELD_USERIDENTITY, "USERIDENTITY", field_useridentity, 31),
    {CIMD2_FIELD_PASSWORD, "PASSWORD", CIMD2_STORE_TEXT, nullptr, &cimd2_op_t::field_password,
     0, 26, 0, 1},
    P_TEXT(CIMD2_FIELD_DESTADDR, "DESTADDR", field_destaddr, 21),
    P_TEXT(CIMD2_FIELD_ORIGADDR, "ORIGADDR", field_origaddr, 24),
    P_TEXT(CIMD2_FIELD_ORIGADDRALPHANUM, "ORIGADDRALPHANUM", field_origaddr_alphanum, 25),
    P_HOLD(CIMD2_FIELD_ORIGVISITEDMSCADDR, "ORIGVISITEDMSCADDR"),
    P_INT(CIMD2_FIELD_DCS, "DCS", field_dcs, 0, 2),
    P_TEXT(CIMD2_FIELD_UDH, "UDH", field_udh, 28),
    {CIMD2_FIELD_USERDATA, "USERDATA", CIMD2_STORE_TEXT, nullptr, &cimd2_op_t::field_userdata,
     0, 29, 1, 0},
    P_TEXT(CIMD2_FIELD_USERDATABINARY, "USERDATABINARY", field_userdata_binary, 30),
    P_HOLD(CIMD2_FIELD_TRANSPORTTYPE, "TRANSPORTTYPE"),
    P_HOLD(CIMD2_FIELD_MSGTYPE, "MSGTYPE"),
    P_HOLD(CIMD2_FIELD_MMS, "MMS"),
    P_HOLD(CIMD2_FIELD_OPERATIONTIMER, "OPERATIONTIMER"),
    P_INT(CIMD2_FIELD_VPREL, "VPREL", field_vprel, -1, 13),
    P_TEXT(CIMD2_FIELD_VPABS, "VPABS", field_vpabs, 32),
    P_INT(CIMD2_FIELD_PROTOCOLID, "PROTOCOLID", field_protocolid, -1, 6),
    P_INT(CIMD2_FIELD_DELTIMEREL, "DELTIMEREL", field_deltimerel, -1, 3),
    P_TEXT(CIMD2_FIELD_DELTIMEABS, "DELTIMEABS", field_deltimeabs, 20),
    P_INT(CIMD2_FIELD_REPLYPATH, "REPLYPATH", field_replypath, 0, 7),
    P_INT(CIMD2_FIELD_STATUSREPORTREQ, "STATUSREPORTREQ", field_status_report_req, 0, 11),
    P_HOLD(CIMD2_FIELD_CANCELENABLED, "CANCELENABLED"),
    P_INT(CIMD2_FIELD_CANCELMODE, "CANCELMODE", field_cancelmode, -1, 1),
    P_TEXT(CIMD2_FIELD_SCTS, "SCTS", field_scts, 27),
    P_INT(CIMD2_FIELD_STATUSCODE, "STATUSCODE", field_statuscode, -1, 9),
    P_INT(CIMD2_FIELD_STATUSERRORCODE, "STATUSERRORCODE", field_statuserrorcode, -1, 10),
    P_TEXT(CIMD2_FIELD_DISCHARGETIME, "DISCHARGETIME", field_dischargetime, 22),
    P_INT(CIMD2_FIELD_TARIFFCLASS, "TARIFFCLASS", field_tariff_class, -1, 12),
    P_INT(CIMD2_FIELD_SERVICEDESCRIPTION, "SERVICEDESCRIPTION", field_service_description, -1,
          8),
    {CIMD2_FIELD_MESSAGECOUNT, "MESSAGECOUNT", CIMD2_STORE_HOLDER,
    &cimd2_op_t::field_messagecount, nullptr, 0, 0, 0, 0},
    P_INT(CIMD2_FIELD_PRIORITY, "PRIORITY", field_priority, 0, 5),
    P_INT(CIMD2_FIELD_DLRMODE, "DLRMODE", field_dlrmode, -1, 4),
    P_HOLD(CIMD2_FIELD_GETPARAMETER, "GETPARAMETER"),
    P_HOLD(CIMD2_FIELD_MCTIME, "MCTIME"),
    P_INT(CIMD2_FIELD_ERRORCODE, "ERRORCODE", field_errorcode, -1, 0),
    P_TEXT(CIMD2_FIELD_ERRORTEXT, "ERRORTEXT", field_errortext, 23),
    {0, nullptr, CIMD2_STORE_HOLDER, nullptr, nullptr, 0, 0, 0, 0},
};

// Table index by parameter number, -1 for a number without a name.
static const std::array<int16_t, CIMD2_FIELD_MAX + 1> &field_index()
{
    // Built once, on the first call, and only read afterwards.
    static const std::array<int16_t, CIMD2_FIELD_MAX + 1> index = [] {
        std::array<int16_t, CIMD2_FIELD_MAX + 1> ix;
        // Zero is a real index (USERIDENTITY), so unused slots need -1 to be told apart from it.
        ix.fill(-1);
        // The table's number 0 entry ends the loop and is itself not indexed. Numbers are used as
        // indexes unchecked, so an entry above CIMD2_FIELD_MAX would write outside the array.
        for (int i = 0; cimd2_fields[i].no != 0; i++)
            ix[cimd2_fields[i].no] = (int16_t)i;
        return ix;
    }();
    return index;
}

// Number 33 finds index 8, the USERDATA entry; 22 finds -1 and gives NULL, as does 0. Callers may
// pass any int, including the -1 that cimd2_mask_body uses for "no number", because the range is
// checked before the array is touched.
const cimd2_field_t *cimd2_field(int no)
{
    if (no < 0 || no > CIMD2_FIELD_MAX)
        return nullptr;
    int i = field_index()[no];
    return i < 0 ? nullptr : &cimd2_fields[i];
}

const char *cimd2_fieldname(int field)
{
    const cimd2_field_t *f = cimd2_field(field);
    return f != nullptr ? f->name : nullptr;
}

// Gives a string for every int, so cimd2_pdu_texts can use the name of a received code that is not
// in the enum without a test.
const char *cimd2_opname(int operation)
{
    switch (operation) {
    case CIMD2_OP_LOGIN: return "LOGIN";
    case CIMD2_OP_LOGOUT: return "LOGOUT";
    case CIMD2_OP_SUBMIT_MESSAGE: return "SUBMIT_MESSAGE";
    case CIMD2_OP_ENQUIRE_MESSAGE_STATUS: return "ENQUIRE_MESSAGE_STATUS";
    case CIMD2_OP_DELIVERY_REQUEST: return "DELIVERY_REQUEST";
    case CIMD2_OP_CANCEL_MESSAGE: return "CANCEL_MESSAGE";
    case CIMD2_OP_SET: return "SET";
    case CIMD2_OP_GET: return "GET";
    case CIMD2_OP_DELIVER_MESSAGE: return "DELIVER_MESSAGE";
    case CIMD2_OP_DELIVER_STATUS_REPORT: return "DELIVER_STATUS_REPORT";
    case CIMD2_OP_ALIVE: return "ALIVE";
    case CIMD2_OP_LOGIN_RESP: return "LOGIN_RESP";
    case CIMD2_OP_LOGOUT_RESP: return "LOGOUT_RESP";
    case CIMD2_OP_SUBMIT_MESSAGE_RESP: return "SUBMIT_MESSAGE_RESP";
    case CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP: return "ENQUIRE_MESSAGE_STATUS_RESP";
    case CIMD2_OP_DELIVERY_REQUEST_RESP: return "DELIVERY_REQUEST_RESP";
    case CIMD2_OP_CANCEL_MESSAGE_RESP: return "CANCEL_MESSAGE_RESP";
    case CIMD2_OP_SET_RESP: return "SET_RESP";
    case CIMD2_OP_GET_RESP: return "GET_RESP";
    case CIMD2_OP_DELIVER_MESSAGE_RESP: return "DELIVER_MESSAGE_RESP";
    case CIMD2_OP_DELIVER_STATUS_REPORT_RESPONSE: return "DELIVER_STATUS_REPORT_RESPONSE";
    case CIMD2_OP_ALIVE_RESPONSE: return "ALIVE_RESPONSE";
    case CIMD2_OP_GENERAL_ERROR_RESPONSE: return "GENERAL_ERROR_RESPONSE";
    case CIMD2_OP_NACK: return "NACK";
    default: return "UNKNOWN";
    }
}

// ---- Record lifecycle -------------------------------------------------------------------

static vbuf_t cimd2_op_t::*const cimd2_text_members[] = {
    &cimd2_op_t::field_deltimeabs, &cimd2_op_t::field_destaddr,
    &cimd2_op_t::field_dischargetime, &cimd2_op_t::field_errortext,
    &cimd2_op_t::field_origaddr, &cimd2_op_t::field_origaddr_alphanum,
    &cimd2_op_t::field_password, &cimd2_op_t::field_scts, &cimd2_op_t::field_udh,
    &cimd2_op_t::field_userdata, &cimd2_op_t::field_userdata_binary,
    &cimd2_op_t::field_useridentity, &cimd2_op_t::field_vpabs};

void cimd2_op_init(cimd2_op_t *op, void *databuf, int datasize)
{
    op->header.trn = 0;
    // 0 is not a named operation: a record that nobody filled in logs as UNKNOWN.
    op->header.operation = (cimd2_op_no_t)0;
    mgp_oh_init_slots(&op->oh, 4);
    // These markers and the absent column of cimd2_fields must change together. If they differ, an
    // integer nobody set is encoded and logged as if it had been.
    op->field_dcs = op->field_messagecount = op->field_priority = op->field_replypath = 0;
    op->field_status_report_req = 0;
    op->field_cancelmode = op->field_deltimerel = op->field_dlrmode = op->field_errorcode = -1;
    op->field_protocolid = op->field_service_description = op->field_statuscode = -1;
    op->field_statuserrorcode = op->field_tariff_class = op->field_vprel = -1;
    // The member list used here also drives the release in cimd2_op_clear, so a new text member
    // must be added to it to be covered by both. As data lies over databuf, the caller's buffer
    // has to live as long as the record is in use.
    op_texts_init(op, cimd2_text_members, databuf, datasize);
}

void cimd2_op_clear(cimd2_op_t *op)
{
    if (op == nullptr)
        return;
    mgp_oh_destroy(&op->oh);
    op_texts_free(op, cimd2_text_members);
}

// Releases what the record holds, not the memory of the record itself, which stays with its owner.
// A NULL *p is fine because cimd2_op_clear accepts it.
void cimd2_op_clear_ptr(cimd2_op_t **p)
{
    if (p == nullptr)
        return;
    cimd2_op_clear(*p);
    *p = nullptr;
}

// ---- Encoding ---------------------------------------------------------------------------

static void put_number(vbuf_t *out, int no)
{
    // Leading zeros are kept, so 21 becomes "021:". The digits come out right only for 0 to 999,
    // which each caller checks first.
    char k[4] = {(char)('0' + no / 100), (char)('0' + no / 10 % 10), (char)('0' + no % 10), ':'};
    vbuf_append2(out, k, 4);
}

int cimd2_add_field2(vbuf_t *out, int no, const void *bytes, int len)
{
    if (no < 0 || no > CIMD2_FIELD_MAX)
        return -1;
    // An empty value is success, not an error: the parameter is left out and the result is 0, the
    // same as when it was written.
    if (bytes == nullptr || len <= 0)
        return 0;
    // The 5 extra bytes are three digits, the colon and the TAB.
    vbuf_ensure(out, (uint32_t)len + 5);
    put_number(out, no);
    vbuf_append2(out, bytes, len);
    vbuf_appendbyte(out, CIMD2_TAB);
    return 0;
}

// Writes whatever it is given, the absent marker -1 included; leaving out an unset integer is the
// caller's decision.
int cimd2_add_fieldint(vbuf_t *out, int no, int value)
{
    if (no < 0 || no > CIMD2_FIELD_MAX)
        return -1;
    put_number(out, no);
    vbuf_appendint(out, value);
    vbuf_appendbyte(out, CIMD2_TAB);
    return 0;
}

// Here len counts input bytes, and each becomes two characters. cimd2_encode_pdu does not use this
// function: it writes the text members as they stand, so a member that travels as hexadecimal must
// already hold hexadecimal text.
int cimd2_add_hexfield(vbuf_t *out, int no, const void *bytes, int len)
{
    if (no < 0 || no > CIMD2_FIELD_MAX)
        return -1;
    if (bytes == nullptr || len <= 0)
        return 0;
    put_number(out, no);
    vbuf_appendhex2(out, bytes, len);
    vbuf_appendbyte(out, CIMD2_TAB);
    return 0;
}

// What an operation writes: parameter numbers in wire order, ALWAYS for integers written
// even when absent. Texts are written when not empty, integers when not absent.
#define ALWAYS 0x10000
// Each list ends with 0, which is no parameter number. The ALWAYS flag lies above 999, so it can
// share an int with the number and be masked off again. Every number listed needs an entry in
// cimd2_fields, because the encoder uses the looked-up entry without a NULL test.
static const int enc_login[] = {10, 11, 0};
// DCS carries ALWAYS because its absent value 0 is also a value to send: without the flag a submit
// with DCS 0 would go out with no parameter 030.
static const int enc_submit[] = {21, 23, 27, 30 | ALWAYS, 32, 33, 34, 50, 51, 52,
                                 53, 54, 55, 56, 64, 65, 67, 0};
static const int enc_enquire[] = {21, 60, 0};
static const int enc_delivery_request[] = {68 | ALWAYS, 0};
static const int enc_cancel[] = {60, 21, 59, 0};
static const int enc_deliver[] = {21, 23, 27, 60, 32, 33, 34, 52, 30 | ALWAYS, 0};
// With ALWAYS the members for 61 and 62 are written as they are, even when they still hold the -1
// marker.
static const int enc_status_report[] = {21, 60, 61 | ALWAYS, 62 | ALWAYS, 63, 23, 27, 0};
static const int enc_error[] = {900, 901, 0};
static const int enc_submit_resp[] = {21, 60, 900, 901, 0};
static const int enc_enquire_resp[] = {21, 60, 61, 62, 63, 900, 901, 0};
static const int enc_delivery_request_resp[] = {66 | ALWAYS, 900, 901, 0};

static const int *enc_list(int operation)
{
    switch (operation) {
    case CIMD2_OP_LOGIN: return enc_login;
    case CIMD2_OP_SUBMIT_MESSAGE: return enc_submit;
    case CIMD2_OP_ENQUIRE_MESSAGE_STATUS: return enc_enquire;
    case CIMD2_OP_DELIVERY_REQUEST: return enc_delivery_request;
    case CIMD2_OP_CANCEL_MESSAGE: return enc_cancel;
    case CIMD2_OP_DELIVER_MESSAGE: return enc_deliver;
    case CIMD2_OP_DELIVER_STATUS_REPORT: return enc_status_report;
    // These responses carry only the error code and text. On success both are absent, so the frame
    // is a bare header and trailer.
    case CIMD2_OP_LOGIN_RESP:
    case CIMD2_OP_CANCEL_MESSAGE_RESP:
    case CIMD2_OP_DELIVER_MESSAGE_RESP:
    case CIMD2_OP_DELIVER_STATUS_REPORT_RESPONSE: return enc_error;
    case CIMD2_OP_SUBMIT_MESSAGE_RESP: return enc_submit_resp;
    case CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP: return enc_enquire_resp;
    case CIMD2_OP_DELIVERY_REQUEST_RESP: return enc_delivery_request_resp;
    default: return nullptr; // header and trailer only
    }
}

// A value the frame can carry: no control byte. TAB would end the parameter, ETX (CR in
// SMSCI) the frame, STX would start another, and a peer takes NUL and the rest as a broken
// frame and drops it. User data alone may hold line ends, which CIMD2 carries as they
// are; SMSCI's frame ends at CR.
static bool value_fits(const vbuf_t *v, int no, bool smsci)
{
    for (uint32_t i = 0; i < v->len; i++) {
        const unsigned char c = v->ptr[i];
        // Bytes from 0x80 up pass, since c is unsigned and compares as 128 or more.
        if (c >= 0x20 && c != 0x7F)
            continue;
        if (no == CIMD2_FIELD_USERDATA && (c == '\n' || (c == '\r' && !smsci)))
            continue;
        return false;
    }
    return true;
}

// Writes directly into out and rolls back on a bad value, so frames appended earlier survive a
// failure.
int cimd2_encode_pdu(const cimd2_op_t *op, vbuf_t *out, int subprotocol)
{
    const bool smsci = is_smsci(subprotocol);
    const int opno = op->header.operation;
    const int trn = op->header.trn;
    // The CIMD2 header has a fixed width and each digit is computed as one character: a
    // transaction number of 1000 would turn its first digit into '0' + 10, which is a colon. SMSCI
    // writes the number in plain decimal and needs no upper limit for that.
    if (opno < 0 || opno > 99 || trn < 0 || (!smsci && trn > 999))
        return -1;
    // Kept as an offset and not a pointer, because appending can move the buffer. It marks both
    // the rollback point and the first byte of the checksum.
    const uint32_t start = out->len;
    vbuf_ensure(out, 64);
    if (smsci) {
        vbuf_appendbyte(out, SMSCI_START);
        // No padding here: operation 3 with transaction 17 starts the frame as "<3:17".
        vbuf_appendint(out, opno);
        vbuf_appendbyte(out, ':');
        vbuf_appendint(out, trn);
    } else {
        char head[CIMD2_HEADER_LEN + 1] = {CIMD2_STX,
                                           (char)('0' + opno / 10),
                                           (char)('0' + opno % 10),
                                           ':',
                                           (char)('0' + trn / 100),
                                           (char)('0' + trn / 10 % 10),
                                           (char)('0' + trn % 10)};
        // Operation 3 with transaction 42 gives STX and "03:042", seven bytes. CIMD2_HEADER_LEN
        // fits the reader as well, but there it counts the TAB and not the STX.
        vbuf_append2(out, head, CIMD2_HEADER_LEN);
    }
    vbuf_appendbyte(out, CIMD2_TAB);
    for (const int *p = enc_list(opno); p != nullptr && *p != 0; p++) {
        const int no = *p & ~ALWAYS;
        const cimd2_field_t *f = cimd2_field(no);
        // An entry with neither member is skipped silently, so listing such a parameter in an enc_
        // list would write nothing.
        if (f->tval != nullptr) {
            const vbuf_t *v = &(op->*f->tval);
            if (v->len == 0)
                continue;
            if (!value_fits(v, no, smsci)) {
                // Cuts off the part of this frame already written and puts the zero byte back
                // after the earlier content.
                out->len = start;
                if (out->ptr != nullptr)
                    out->ptr[start] = 0;
                return -1;
            }
            cimd2_add_field2(out, no, v->ptr, (int)v->len);
        } else if (f->ival != nullptr) {
            int v = op->*f->ival;
            // A priority of 0 is left out of a submit, while a DCS of 0 is written as "030:0"
            // because of its flag.
            if ((*p & ALWAYS) != 0 || v != f->absent)
                cimd2_add_fieldint(out, no, v);
        }
    }
    if (smsci) {
        vbuf_append2(out, "\r\n", 2);
    } else {
        // The checksum is the low eight bits of the byte sum from STX through the last TAB. An
        // ALIVE with transaction 7 is STX, "40:007" and TAB: 2 + 52 + 48 + 58 + 48 + 48 + 55 + 9 =
        // 320, or 0x140, so "40" is sent before ETX.
        unsigned sum = 0;
        for (uint32_t i = start; i < out->len; i++)
            sum += out->ptr[i];
        static const char hx[] = "0123456789ABCDEF";
        char tail[3] = {hx[(sum >> 4) & 15], hx[sum & 15], CIMD2_ETX};
        vbuf_append2(out, tail, 3);
    }
    return 0;
}

// ---- Reading ----------------------------------------------------------------------------

static void hex_of(char *out, const char *buf, int len)
{
    static const char hx[] = "0123456789ABCDEF";
    // The output needs 2 * len + 1 characters; callers limit len to SMSCI_MAX_HEADER to fit their
    // arrays. The casts keep bytes from 0x80 up from becoming negative indexes.
    for (int i = 0; i < len; i++) {
        out[2 * i] = hx[(unsigned char)buf[i] >> 4];
        out[2 * i + 1] = hx[(unsigned char)buf[i] & 15];
    }
    out[2 * len] = 0;
}

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A run of 1 to maxdigits decimal digits at buf[*pos]; -1 when there is none or it is longer.
static int digits(const char *buf, int len, int *pos, int maxdigits)
{
    // On a run that is too long, *pos stays at the first digit in excess: "1234" with a limit of 3
    // gives -1 and *pos 3. Callers therefore look at *pos as well as the result. The largest limit
    // in use is nine digits, which fits an int.
    int v = 0, n = 0;
    while (*pos < len && is_digit(buf[*pos])) {
        if (++n > maxdigits)
            return -1;
        v = v * 10 + (buf[(*pos)++] - '0');
    }
    return n == 0 ? -1 : v;
}

int cimd2_parse_header(connectorchild_t *cc, int subprotocol, const char *buf, int len,
                       cimd2_op_t *op)
{
    // Both start as -1, so any form the branches below do not recognise ends up as a broken
    // header. The record is written only once both numbers are good.
    int opno = -1, trn = -1;
    int pos = 0;
    if (len < 2) {
        // too short for an operation code
    } else if (is_smsci(subprotocol)) {
        // The operation, then ":" and the transaction number, or nothing (transaction 0).
        opno = digits(buf, len, &pos, 2);
        // "40" alone means transaction 0, "53:17" means transaction 17, and "40:" is broken
        // because digits finds nothing after the colon.
        if (pos == len) {
            trn = 0;
        } else if (buf[pos] == ':') {
            pos++;
            trn = digits(buf, len, &pos, 9);
            if (pos != len)
                trn = -1; // anything after the number breaks the header
        }
    } else if (len == CIMD2_HEADER_LEN && buf[2] == ':' && buf[6] == CIMD2_TAB) {
        // A length of 2 keeps the scan off the colon. "3x:001" stops at position 1, so the
        // transaction number is not read and the header is refused.
        opno = digits(buf, 2, &pos, 2);
        if (pos == 2) {
            pos = 3;
            // The end is 6, just before the TAB, and all three digits must be there: "03:042"
            // gives operation 3 and transaction 42, while a blank among the digits leaves pos
            // short of 6.
            trn = digits(buf, 6, &pos, 3);
            if (pos != 6)
                trn = -1;
        }
    }
    if (opno < 0 || trn < 0) {
        char hex[2 * SMSCI_MAX_HEADER + 1];
        // The array holds SMSCI_MAX_HEADER bytes in hexadecimal, so a longer input is cut for the
        // log; the message still gives its full length.
        int shown = std::min(len, SMSCI_MAX_HEADER);
        hex_of(hex, buf, shown > 0 ? shown : 0);
        CCLOG_ANY(cc, XLOG_DEBUG, "%s: %s broken header (%d bytes): %s\n", __func__,
                  cc_logname(cc), len, hex);
        return -1;
    }
    // Any code from 0 to 99 gets through, named or not, so callers have to expect values outside
    // the enum.
    op->header.operation = (cimd2_op_no_t)opno;
    op->header.trn = trn;
    CCLOG_ANY(cc, XLOG_DEBUG, "%s: %s trn=%d operation=%d\n", __func__, cc_logname(cc), trn, opno);
    return 0;
}

// The leading decimal number of a value (an optional minus sign first), 0 when there is
// none; held to the range of the member instead of wrapping.
static int32_t leading_int(const char *s, int len)
{
    int i = 0;
    bool neg = len > 0 && s[0] == '-';
    if (neg)
        i++;
    // Capping after each digit keeps the 64-bit value from overflowing however long the input is.
    // The cap is one above INT32_MAX so that "-2147483648" comes out exact; "99999999999" is
    // brought down to 2147483647 by the final clamp.
    int64_t v = 0;
    for (; i < len && is_digit(s[i]); i++) {
        v = v * 10 + (s[i] - '0');
        if (v > (int64_t)INT32_MAX + 1)
            v = (int64_t)INT32_MAX + 1;
    }
    if (neg)
        v = -v;
    return (int32_t)std::clamp<int64_t>(v, INT32_MIN, INT32_MAX);
}

// Stores one received value: a parameter with a member replaces it, every other number goes
// to the option list.
static void cimd2_set_field(cimd2_op_t *op, int no, const char *s, int len)
{
    const cimd2_field_t *f = cimd2_field(no);
    if (f != nullptr && f->store == CIMD2_STORE_INT) {
        op->*f->ival = leading_int(s, len);
    } else if (f != nullptr && f->store == CIMD2_STORE_TEXT) {
        vbuf_t *v = &(op->*f->tval);
        // Without this reset a parameter that occurs twice would have its values joined; now the
        // last one wins.
        v->len = 0;
        vbuf_append2(v, s, len);
    } else {
        // Reached by numbers without a name, by named ones without a member, and by MESSAGECOUNT,
        // whose member serves only the encoder.
        mgp_option_add2(&op->oh, no, s, len);
    }
}

// A colon leads from key to value and a TAB back to the next key. A hexadecimal letter where a key
// is expected leads to the checksum state, which nothing leaves.
enum cimd2_parse_state_t { STATE_READ_KEY, STATE_READ_VALUE, STATE_READ_CHECKSUM };

// Letters only: the parser has already taken digits as part of a possible parameter number.
static bool is_hex_letter(char c)
{
    return (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Traced on "021:123" TAB "033:hi" TAB "4F": 21 gets "123", 33 gets "hi", the 4 counts as a key
// digit and the F switches to the checksum state. A checksum of two digits, such as "40", looks
// like an unfinished key and is dropped because no colon follows.
int cimd2_parse_body(connectorchild_t *cc, int subprotocol, cimd2_op_t *op, const char *body,
                     int len)
{
    if (len <= 2)
        return 0; // at most a checksum: no parameters
    cimd2_parse_state_t state = STATE_READ_KEY;
    int no = 0, keydigits = 0;
    int value = 0; // start of the current value in body
    int valuebytes = 0;
    int i = 0;
    const char *why = nullptr;
    // The increment runs before why is tested, so after an error i is one past the offending byte;
    // the log line below subtracts 1 for that reason.
    for (; i < len && why == nullptr; i++) {
        const char c = body[i];
        switch (state) {
        case STATE_READ_KEY:
            if (is_digit(c)) {
                // Parameter numbers have three digits: a longer run is not a number we
                // could hold, and a stray one is not a parameter.
                if (++keydigits > 3)
                    why = "parameter number longer than three digits";
                // The loop stops after a fourth digit, so the number cannot overflow.
                no = no * 10 + (c - '0');
            } else if (c == ':') {
                if (keydigits == 0)
                    why = "parameter without a number";
                state = STATE_READ_VALUE;
                value = i + 1;
            } else if (is_hex_letter(c)) {
                state = STATE_READ_CHECKSUM;
            } else {
                why = "unexpected byte in a parameter number";
            }
            break;
        case STATE_READ_VALUE: {
            // A value is everything up to its TAB, colons included: one search, not a
            // test per byte.
            const char *tab = (const char *)memchr(body + i, CIMD2_TAB, (size_t)(len - i));
            int stop = tab != nullptr ? (int)(tab - body) : len;
            valuebytes += stop - i;
            // Leaves i on the TAB, so the loop's own increment moves to the next key. With no TAB,
            // i becomes len and the loop ends with the value still open, to be handled below.
            i = stop;
            if (tab != nullptr) {
                cimd2_set_field(op, no, body + value, i - value);
                no = keydigits = 0;
                state = STATE_READ_KEY;
            }
            break;
        }
        case STATE_READ_CHECKSUM:
            break;
        }
    }
    // In CIMD2, a body that ends where a key could start must have contained at least one value
    // byte: "021:" and a TAB alone is refused. SMSCI accepts the same body.
    if (why == nullptr && state == STATE_READ_KEY && valuebytes == 0 && !is_smsci(subprotocol))
        why = "no value in the body";
    if (why == nullptr && state == STATE_READ_VALUE) {
        // The last value without its TAB still counts, unless it is empty.
        if (len - value > 0)
            cimd2_set_field(op, no, body + value, len - value);
        else
            why = "empty last value";
    }
    // Parameters stored before the error stay in op, so after -1 the record is only partly filled
    // and should not be used as an operation.
    if (why != nullptr) {
        // Tested first so that the masked copy is built only when it will be printed.
        if (connectorchild_logcheck(cc, XLOG_DEBUG)) {
            vbuf_t shown;
            vbuf_init0(&shown);
            // The body may hold a login's password, so the log gets the masked text and not the
            // raw bytes.
            cimd2_mask_body(&shown, body, len);
            CCLOG_ANY(cc, XLOG_DEBUG, "%s: %s parse error at %d: %s; body `%s'\n", __func__,
                      cc_logname(cc), i - 1, why, vbuf_notnull(&shown));
            vbuf_freeptr(&shown);
        }
        return -1;
    }
    return 0;
}

int cimd2_read_operation(connectorchild_t *cc, cimd2_op_t *op, const deadline_t *deadline)
{
    const int subprotocol = cc->connector != nullptr ? cc->connector->subprotocol : 0;
    const bool smsci = is_smsci(subprotocol);
    // Anything before the start byte is thrown away. This is also how reading gets back in step
    // after a dropped frame.
    int rc = fd_skip_until(cc->FD, smsci ? SMSCI_START : CIMD2_STX, deadline);
    if (rc < 0) {
        CCLOG_ANY(cc, XLOG_DEBUG2, "%s: %s fd_skip_until returned %d\n", __func__, cc_logname(cc),
                  rc);
        return rc;
    }
    // The header goes into this small local buffer, apart from op->data, which receives only the
    // body.
    char headbuf[SMSCI_MAX_HEADER + 1];
    vbuf_t head;
    vbuf_initbuf(&head, headbuf, sizeof(headbuf));
    if (smsci)
        rc = fd_read_until(cc->FD, &head, CIMD2_TAB, SMSCI_MAX_HEADER, deadline);
    else
        rc = fd_read_until(cc->FD, &head, -1, CIMD2_HEADER_LEN, deadline);
    if (rc < 0) {
        vbuf_freeptr(&head);
        return rc;
    }
    // Limits the dump to what the hex array holds.
    int hlen = std::min((int)head.len, SMSCI_MAX_HEADER);
    char hex[2 * SMSCI_MAX_HEADER + 1];
    hex_of(hex, (const char *)head.ptr, hlen);
    CCLOG_ANY(cc, XLOG_DEBUG2, "%s: %s header %s\n", __func__, cc_logname(cc), hex);
    rc = cimd2_parse_header(cc, subprotocol, (const char *)head.ptr, (int)head.len, op);
    vbuf_freeptr(&head);
    if (rc != 0)
        return -1; // dropped; the next read looks for the next frame start

    rc = fd_read_until(cc->FD, &op->data, smsci ? SMSCI_END : CIMD2_ETX, CIMD2_MAX_BODY,
                       deadline);
    // A reached limit and an expired deadline arrive as the same code, and the time left tells
    // them apart. With no deadline given the test does not apply and the code is returned
    // unchanged.
    if (rc == ZOV_READ_TIMEOUT && deadline != nullptr && deadline_remains(deadline, nullptr) == 0) {
        // Not the deadline: the body ran past the limit without its end byte. A peer that
        // does that cannot be resynchronised safely.
        CCLOG_ANY(cc, XLOG_WARNING, "%s: %s frame body longer than %d bytes, closing\n", __func__,
                  cc_logname(cc), CIMD2_MAX_BODY);
        return ZOV_READ_GONE;
    }
    if (rc < 0)
        return rc;
    return cimd2_parse_body(cc, subprotocol, op, (const char *)op->data.ptr, (int)op->data.len);
}

// Works on the raw text without the parser's state, so it can also show a body the parser has
// refused. "011:abc" and a TAB becomes "011:***" and a TAB; other parameters and the checksum are
// copied unchanged.
void cimd2_mask_body(vbuf_t *out, const char *body, int len)
{
    int i = 0;
    while (i < len) {
        // One parameter: up to and including its TAB (or the end).
        const char *tab = (const char *)memchr(body + i, CIMD2_TAB, (size_t)(len - i));
        int end = tab != nullptr ? (int)(tab - body) + 1 : len;
        // The search ends with this parameter, so a colon in a later one is not mistaken for its
        // own.
        const char *colon = (const char *)memchr(body + i, ':', (size_t)(end - i));
        int no = -1;
        if (colon != nullptr) {
            int pos = i;
            no = digits(body, (int)(colon - body), &pos, 3);
            if (pos != (int)(colon - body))
                no = -1;
        }
        const cimd2_field_t *f = cimd2_field(no);
        // A secret entry implies that a colon was found, since no stays -1 without one; that makes
        // the pointer arithmetic below valid.
        if (f != nullptr && f->secret) {
            vbuf_append2(out, body + i, (int)(colon - body) - i + 1);
            vbuf_append(out, "***");
            if (tab != nullptr)
                vbuf_appendbyte(out, CIMD2_TAB);
        } else {
            vbuf_append2(out, body + i, end - i);
        }
        i = end;
    }
}

// ---- PDU log ----------------------------------------------------------------------------

// Parameter numbers of the table in the PDU log's order.
static const std::array<int, 64> &log_order()
{
    static const std::array<int, 64> order = [] {
        // Unused slots stay 0, and cimd2_pdu_texts stops at the first of them. The 64 slots must
        // stay above the number of ranked entries to keep that end mark.
        std::array<int, 64> o{};
        int n = 0;
        for (int i = 0; cimd2_fields[i].no != 0; i++)
            if (cimd2_fields[i].log_rank > 0)
                o[n++] = cimd2_fields[i].no;
        // Only the first n slots are sorted, or the zeros would move to the front. The result
        // begins 59, 30, 53, for ranks 1, 2 and 3.
        std::sort(o.begin(), o.begin() + n, [](int a, int b) {
            return cimd2_field(a)->log_rank < cimd2_field(b)->log_rank;
        });
        return o;
    }();
    return order;
}

static const int binary_params[] = {CIMD2_FIELD_UDH, CIMD2_FIELD_USERDATA, -1};

void cimd2_pdu_texts(const cimd2_op_t *op, vbuf_t *command, vbuf_t *header, vbuf_t *params)
{
    connector_pdutexts_begin(command, header, params, op->header.operation,
                             cimd2_opname(op->header.operation), "", op->header.trn);
    // ERRORCODE has log rank 0, so the loop below does not list it a second time.
    if (op->field_errorcode != -1) {
        vbuf_append(header, " ERRORCODE:");
        vbuf_appendint(header, op->field_errorcode);
    }

    for (int no : log_order()) {
        if (no == 0)
            break;
        const cimd2_field_t *f = cimd2_field(no);
        if (f->ival != nullptr) {
            int v = op->*f->ival;
            // The log has no counterpart to ALWAYS: a DCS of 0 is sent in a submit but not listed
            // here.
            if (v == f->absent)
                continue;
            vbuf_appendbyte(params, ' ');
            vbuf_append(params, f->name);
            vbuf_appendbyte(params, ':');
            vbuf_appendint(params, v);
        } else if (f->tval != nullptr) {
            const vbuf_t *v = &(op->*f->tval);
            if (v->len == 0)
                continue;
            vbuf_appendbyte(params, ' ');
            vbuf_append(params, f->name);
            vbuf_appendbyte(params, ':');
            // Tested before log_hex, so that marking a secret field as binary would not print it
            // in hexadecimal.
            if (f->secret)
                vbuf_append(params, "***");
            else if (f->log_hex)
                vbuf_appendhex2(params, v->ptr, (int)v->len);
            else
                vbuf_appendbuf(params, v);
        }
    }
    // No secret parameter lands in the option list: each has a member of its own.
    mgp_print(&op->oh, params, cimd2_fieldname, binary_params);
    // Each entry starts with a blank, so the first one leaves a blank at the front. The length is
    // tested before the first byte is read, as there may be no entries.
    if (params->len > 0 && params->ptr[0] == ' ')
        vbuf_truncatehead(params, 1);
}

void cimd2_pdudump(connectorchild_t *cc, const cimd2_op_t *op, int received)
{
    int targets = connector_logpdu(cc);
    // Leaves before any text is built when neither of the two low bits is set.
    if ((targets & 3) == 0 || op == nullptr)
        return;
    connector_pdutexts_t texts;
    cimd2_pdu_texts(op, &texts.command, &texts.header, &texts.params);
    connector_logpdu_texts(cc, targets, received, op->header.trn, op->field_errorcode, &texts, false);
}

// ---- Status maps ------------------------------------------------------------------------

int cimd2_statusfrommgp(int status)
{
    // Not the exact inverse of cimd2_statustomgp: RELAYED goes out as 1 and comes back as
    // INPROCESS, and CANCELED goes out as 9 and comes back as DELETED.
    switch (status) {
    case MGP_STATUS_DELIVERED: return 4;
    case MGP_STATUS_INPROCESS:
    case MGP_STATUS_RELAYED: return 1;
    case MGP_STATUS_FAILED: return 3;
    case MGP_STATUS_DELETED: return 8;
    case MGP_STATUS_EXPIRED: return 2;
    case MGP_STATUS_CANCELED: return 9;
    default: return 0;
    }
}

int cimd2_statustomgp(int code)
{
    // Code 7 is accepted here although cimd2_statusfrommgp does not produce it. Codes not listed,
    // such as 5 and 6, become UNKNOWN.
    switch (code) {
    case 1: return MGP_STATUS_INPROCESS;
    case 2: return MGP_STATUS_EXPIRED;
    case 3: return MGP_STATUS_FAILED;
    case 4: return MGP_STATUS_DELIVERED;
    case 7: return MGP_STATUS_CANCELED;
    case 8:
    case 9: return MGP_STATUS_DELETED;
    default: return MGP_STATUS_UNKNOWN;
    }
}
