/*
 * Converts between the slash-separated text records of UCP and ucp_op_t, and renders records for
 * the PDU log. On input ucp_read_operation waits for STX, has ucp_parse_header check the fixed
 * header, then hands the rest to ucp_parse_data, which walks a per-operation list of field
 * numbers. On output ucp_op_encode walks a matching list, composes the fields in op->data and lets
 * ucp_op_build_record add header, checksum and framing. The table ucp_fields ties both directions
 * and the log together: it says where a field is stored, when it is written and at what place it
 * is logged. An op must go through ucp_op_init first, since the initial member values are what
 * marks a field as absent.
 */
#include "smsc/ucpcodec.h"
#include "smsc/optexts.h"

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/vbufappend.h"

// ---- The field table --------------------------------------------------------------------

#define F_HOLD(no, name, rank) {no, name, UCP_STORE_HOLDER, nullptr, nullptr, UCP_NEVER, 0, UCP_NEVER, rank, 0}
// The encode and log conditions are separate: LRQ is written when above 0 but logged from 0 up.
// Rank 0 keeps a field out of log_order, whatever its log condition says.
#define F_INT(no, name, m, enc, width, logw, rank) \
    {no, name, UCP_STORE_INT, &ucp_op_t::m, nullptr, enc, width, logw, rank, 0}
#define F_TEXT(no, name, m, rank) \
    {no, name, UCP_STORE_TEXT, nullptr, &ucp_op_t::m, UCP_NONEMPTY, 0, (rank) ? UCP_NONEMPTY : UCP_NEVER, rank, 0}
// Parsed into the holder, written from a member of its own.
#define F_HOLD_OUT_TEXT(no, name, m, rank) \
    {no, name, UCP_STORE_HOLDER, nullptr, &ucp_op_t::m, UCP_NONEMPTY, 0, (rank) ? UCP_NONEMPTY : UCP_NEVER, rank, 0}
// Parsing puts such a value in op->oh alone and leaves the member as it was, while encoding looks
// at the member alone. A parsed OPID is therefore not written back unless field_opid is set as
// well.
#define F_HOLD_OUT_INT(no, name, m, enc, width) \
    {no, name, UCP_STORE_HOLDER, &ucp_op_t::m, nullptr, enc, width, UCP_NEVER, 0, 0}

// Log ranks: the integers first, then the texts, in the order the PDU log lists them.
const ucp_field_t ucp_fields[UCP_FIELD_LAST + 1] = {
    {0, nullptr, UCP_STORE_HOLDER, nullptr, nullptr, UCP_NEVER, 0, UCP_NEVER, 0, 0},
    F_TEXT(UCP_FIELD_ADC, "ADC", field_adc, 11),
    F_TEXT(UCP_FIELD_OADC, "OADC", field_oadc, 20),
    F_TEXT(UCP_FIELD_AC, "AC", field_ac, 10),
    F_INT(UCP_FIELD_NRQ, "NRQ", field_nrq, UCP_POSITIVE, 0, UCP_POSITIVE, 7),
    F_TEXT(UCP_FIELD_NADC, "NADC", field_nadc, 18),
    F_INT(UCP_FIELD_NT, "NT", field_nt, UCP_POSITIVE, 0, UCP_POSITIVE, 6),
    F_TEXT(UCP_FIELD_NPID, "NPID", field_npid, 19),
    F_INT(UCP_FIELD_LRQ, "LRQ", field_lrq, UCP_POSITIVE, 0, UCP_NONNEG, 3),
    F_TEXT(UCP_FIELD_LRAD, "LRAD", field_lrad, 16),
    F_TEXT(UCP_FIELD_LPID, "LPID", field_lpid, 15),
    F_INT(UCP_FIELD_DD, "DD", field_dd, UCP_POSITIVE, 0, UCP_POSITIVE, 1),
    F_TEXT(UCP_FIELD_DDT, "DDT", field_ddt, 12),
    F_TEXT(UCP_FIELD_VP, "VP", field_vp, 26),
    F_TEXT(UCP_FIELD_RPID, "RPID", field_rpid, 23),
    F_TEXT(UCP_FIELD_SCTS, "SCTS", field_scts, 25),
    F_INT(UCP_FIELD_DST, "DST", field_dst, UCP_NONNEG, 0, UCP_NONNEG, 2),
    F_TEXT(UCP_FIELD_RSN, "RSN", field_rsn, 24),
    F_TEXT(UCP_FIELD_DSCTS, "DSCTS", field_dscts, 13),
    F_INT(UCP_FIELD_MT, "MT", field_mt, UCP_NONNEG, 0, UCP_POSITIVE, 5),
    // Read back into its member, so that what is written reads back the same.
    F_INT(UCP_FIELD_NB, "NB", field_nb, UCP_NONNEG, 4, UCP_NEVER, 0),
    // MSG is listed last by the PDU log, whatever its rank.
    F_TEXT(UCP_FIELD_MSG, "MSG", field_msg, 0),
    F_HOLD(UCP_FIELD_MMS, "MMS", 0),
    F_INT(UCP_FIELD_PR, "PR", field_pr, UCP_POSITIVE, 0, UCP_POSITIVE, 8),
    F_HOLD(UCP_FIELD_DCS, "DCS", 0),
    F_INT(UCP_FIELD_MCLS, "MCLS", field_mcls, UCP_NONNEG, 0, UCP_NONNEG, 4),
    F_HOLD_OUT_TEXT(UCP_FIELD_RPI, "RPI", field_rpi, 0),
    F_HOLD(UCP_FIELD_CPG, "CPG", 0),
    F_HOLD(UCP_FIELD_RPLY, "RPLY", 0),
    F_TEXT(UCP_FIELD_OTOA, "OTOA", field_otoa, 21),
    F_TEXT(UCP_FIELD_HPLMN, "HPLMN", field_hplmn, 14),
    F_TEXT(UCP_FIELD_XSER, "XSER", field_xser, 28),
    F_TEXT(UCP_FIELD_MVP, "MVP", field_mvp, 17),
    F_INT(UCP_FIELD_EC, "EC", field_ec, UCP_POSITIVE, 2, UCP_NEVER, 0),
    F_TEXT(UCP_FIELD_SM, "SM", field_sm, 0),
    F_HOLD_OUT_TEXT(UCP_FIELD_OTON, "OTON", field_oton, 0),
    F_HOLD_OUT_TEXT(UCP_FIELD_ONPI, "ONPI", field_onpi, 0),
    F_INT(UCP_FIELD_STYP, "STYP", field_styp, UCP_ALWAYS, 0, UCP_POSITIVE, 9),
    {UCP_FIELD_PWD, "PWD", UCP_STORE_TEXT, nullptr, &ucp_op_t::field_pwd, UCP_NONEMPTY, 0,
     UCP_NONEMPTY, 22, 1},
    {UCP_FIELD_NPWD, "NPWD", UCP_STORE_HOLDER, nullptr, nullptr, UCP_NEVER, 0, UCP_NEVER, 0, 1},
    F_HOLD_OUT_TEXT(UCP_FIELD_VERS, "VERS", field_vers, 27),
    F_HOLD(UCP_FIELD_LADC, "LADC", 0),
    F_HOLD(UCP_FIELD_LTON, "LTON", 0),
    F_HOLD(UCP_FIELD_LNPI, "LNPI", 0),
    F_HOLD_OUT_INT(UCP_FIELD_OPID, "OPID", field_opid, UCP_NONNEG, 2),
    F_HOLD(UCP_FIELD_RES1, "RES1", 0),
    F_HOLD(UCP_FIELD_RES2, "RES2", 0),
};

// Input lists: the entry at position i names the field that arrives at position i, and -1 ends the
// list. A 0 is a slot that must be present but whose content is not stored. Since
// ucp_check_operation compares the number of fields with the number of entries, dropping a 0 would
// make valid operations fail.
const int call_input_params[] = {1, 2, 3, 19, 21, -1};
const int call_input_supp_params[] = {1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11, 12, 19, 21, -1};
const int sms_msg_transfer_params[] = {1, 2, 3, 4, 0, 7, 11, 12, 13, 21, -1};
const int mt_alert_params[] = {1, 7, -1};
// 33 slots. NB has to stay at index 19, because ucp_check_operation finds it by position through
// UCP_5X_NB_INDEX.
const int op5x_params[] = {1,  2,  3,  4,  5,  6,  7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                           18, 19, 20, 21, 22, 23, 0, 25, 0, 0,  0,  29, 30, 31, 0,  0,  -1};
const int op60_params[] = {2, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, -1};
// A result is read with two lists in turn: its "A" or "N" first, then one such as this for the
// fields behind it.
const int submit_resp_params[] = {32, UCP_FIELD_ADC_SCTS, -1};
const int nak_params[] = {33, 34, -1};

// Output layouts: field numbers written from their members as the table says; 0 is an
// empty field, UCP_ENC_NPL0 the literal NPL "0" of operation 03.
#define UCP_ENC_NPL0 (-2)
// Each output list has as many slots as the input list of the same operation, for example 5 for
// operation 01 and 33 for the 5x group. A change to one side has to be made on the other, or a
// record written here would be refused by ucp_check_operation when read.
static const int enc_01[] = {1, 2, 3, 19, 21, -1};
static const int enc_03[] = {1, 2, 3, UCP_ENC_NPL0, 0, 0, 0, 0, 0, 0, 0, 0, 11, 12, 19, 21, -1};
static const int enc_30[] = {1, 2, 3, 4, 5, 7, 11, 12, 13, 21, -1};
static const int enc_31[] = {1, 7, -1};
static const int enc_5x[] = {1,  2,  3,  4, 5,  6,  7,  8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                             18, 19, 20, 21, 0, 23, 0, 25, 26, 0, 0,  29, 30, 31, 0, 0, -1};
// Here 41 and 42 have no member in the table, so encode_field leaves their slots empty just as it
// does for a 0.
static const int enc_60[] = {2, 35, 36, 37, 38, 0, 40, 41, 42, 0, 44, 0, -1};

static const int *enc_list(int operation)
{
    switch (operation) {
    case 1: return enc_01;
    case 3: return enc_03;
    case 30: return enc_30;
    case 31: return enc_31;
    case 60: return enc_60;
    default: break;
    }
    // 50 and 59 are read with the list of their neighbours: written the same way.
    if (operation >= 50 && operation <= 59)
        return enc_5x;
    // With no list ucp_op_encode still builds a record, with an empty data part.
    return nullptr;
}

// The null result for a number outside the table is relied on by ucp_pdu_texts, which then prints
// the bare number.
const char *ucp_fieldname(int field)
{
    if (field < 1 || field > UCP_FIELD_LAST)
        return nullptr;
    return ucp_fields[field].name;
}

// Having a name does not mean being parsed: 2, 61, 95, 96 and 99 are named but op_list has no
// fields for them. The result is never null, so it can go straight into a log text.
const char *ucp_opname(int operation)
{
    switch (operation) {
    case 1: return "CALL_INPUT";
    case 2: return "CALL_INPUT_MULTI";
    case 3: return "CALL_INPUT_SUPP";
    case 30: return "SMS_MSG_TRANSFER";
    case 31: return "MT_ALERT";
    case 51: return "SUBMIT_SHORT_MESSAGE";
    case 52: return "DELIVERY_SHORT_MESSAGE";
    case 53: return "DELIVERY_NOTIFICATION";
    case 54: return "MODIFY_SHORT_MESSAGE";
    case 55: return "INQUIRY_MESSAGE";
    case 56: return "DELETE_MESSAGE";
    case 57: return "RESPONSE_INQUIRY_MESSAGE";
    case 58: return "RESPONSE_DELETE_MESSAGE";
    case 60: return "SESSION_MANAGEMENT";
    case 61: return "PROVISIONING_ACTIONS";
    case 95: return "SUBSCRIBER_INFO";
    case 96: return "CHARGING_INFORMATION";
    case 99: return "PROTOCOL_VERSION";
    default: return "UNKNOWN";
    }
}

// ---- Record lifecycle -------------------------------------------------------------------

// The text fields of a record: each starts empty and is freed with the record.
static vbuf_t ucp_op_t::*const ucp_text_members[] = {
    &ucp_op_t::field_ac, &ucp_op_t::field_adc, &ucp_op_t::field_ddt, &ucp_op_t::field_dscts,
    &ucp_op_t::field_hplmn, &ucp_op_t::field_lpid, &ucp_op_t::field_lrad, &ucp_op_t::field_msg,
    &ucp_op_t::field_mvp, &ucp_op_t::field_nadc, &ucp_op_t::field_npid, &ucp_op_t::field_oadc,
    &ucp_op_t::field_onpi, &ucp_op_t::field_otoa, &ucp_op_t::field_oton, &ucp_op_t::field_pwd,
    &ucp_op_t::field_rpi, &ucp_op_t::field_rpid, &ucp_op_t::field_rsn, &ucp_op_t::field_scts,
    &ucp_op_t::field_sm, &ucp_op_t::field_vers, &ucp_op_t::field_vp, &ucp_op_t::field_xser,
};

void ucp_op_init(ucp_op_t *op, void *databuf, int datasize)
{
    memset(&op->header, 0, sizeof(op->header));
    mgp_oh_init(&op->oh, 8);
    op->a_or_n = 0;
    op->syntax_ec = 0;
    // Starting values decide what counts as absent. These start at 0, which the encoder leaves out
    // for all of them but STYP, whose UCP_ALWAYS writes the 0.
    op->field_dd = op->field_ec = op->field_nrq = op->field_pr = op->field_styp = 0;
    // These start at -1, since for most of them 0 is a value of its own: MT 0 would be written as
    // "0", MT -1 as an empty field. The MT check in ucp_check_operation also takes -1 as not
    // given.
    op->field_dst = op->field_lrq = op->field_mcls = op->field_mt = op->field_nb = -1;
    op->field_nt = op->field_opid = -1;
    op_texts_init(op, ucp_text_members, databuf, datasize);
}

void ucp_op_clear(ucp_op_t *op)
{
    if (op == nullptr)
        return;
    mgp_oh_destroy(&op->oh);
    op_texts_free(op, ucp_text_members);
}

// ---- Parsing ----------------------------------------------------------------------------

static int two_digits(const char *p)
{
    // Looks at exactly two bytes and needs no terminator. The result is 0 to 99, so -1 cannot be
    // confused with a number.
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9')
        return -1;
    return (p[0] - '0') * 10 + (p[1] - '0');
}

static void hex14(char *out, const char *buf)
{
    static const char hx[] = "0123456789ABCDEF";
    for (int i = 0; i < UCP_HEADER_LEN; i++) {
        // The cast keeps a byte of 0x80 or more from becoming a negative index where char is
        // signed.
        out[2 * i] = hx[(unsigned char)buf[i] >> 4];
        out[2 * i + 1] = hx[(unsigned char)buf[i] & 15];
    }
    out[2 * UCP_HEADER_LEN] = 0;
}

// Works on exactly UCP_HEADER_LEN bytes without a terminator. "01/00045/O/51/" gives trn 1,
// datalen 45, o_r 'O' and operation 51. op->header is filled after the last check, so a refused
// header leaves it untouched. At this point datalen holds the full LEN; ucp_parse_data later
// replaces it with the length of the fields.
int ucp_parse_header(connectorchild_t *cc, const char *buf, ucp_op_t *op)
{
    // Runs before the other checks, so that their messages can print the header as text; a header
    // with an unprintable byte is logged in hex instead.
    for (int i = 0; i < UCP_HEADER_LEN; i++) {
        unsigned char c = (unsigned char)buf[i];
        if (c < 0x20 || c > 0x7E) {
            char hex[2 * UCP_HEADER_LEN + 1];
            hex14(hex, buf);
            CCLOG_ANY(cc, XLOG_WARNING, "%s: %s corrupted UCP header at pos %d: %s\n", __func__,
                      cc_logname(cc), i, hex);
            return ZOV_READ_GONE;
        }
    }
    for (int pos : {2, 8, 10}) {
        if (buf[pos] != '/') {
            CCLOG_ANY(cc, XLOG_DEBUG, "%s: %s missing slash at pos %d: %.*s\n", __func__,
                      cc_logname(cc), pos, UCP_HEADER_LEN, buf);
            return ZOV_READ_GONE;
        }
    }
    // TRN, LEN and OT must be digits and LEN must leave room for the checksum and fit its
    // 16 bits: anything else would make the body read a wrong or wrapped number of bytes.
    int trn = two_digits(buf);
    int ot = two_digits(buf + 11);
    // Five digits reach at most 99999, so len cannot overflow while it is built; the range is
    // tested afterwards, before the cast to 16 bits.
    long len = 0;
    for (int i = 3; i < 8; i++) {
        if (buf[i] < '0' || buf[i] > '9')
            return ZOV_READ_GONE;
        len = len * 10 + (buf[i] - '0');
    }
    if (trn < 0 || ot < 0 || len < UCP_MIN_LEN || len > UCP_MAX_LEN) {
        CCLOG_ANY(cc, XLOG_DEBUG, "%s: %s bad TRN, LEN or OT: %.*s\n", __func__, cc_logname(cc),
                  UCP_HEADER_LEN, buf);
        return ZOV_READ_GONE;
    }
    // Only an operation or a result: any other character would be read as an operation
    // that no check looks at, and written back as something else.
    if (buf[9] != 'O' && buf[9] != 'R') {
        CCLOG_ANY(cc, XLOG_DEBUG, "%s: %s neither operation nor result: %.*s\n", __func__,
                  cc_logname(cc), UCP_HEADER_LEN, buf);
        return ZOV_READ_GONE;
    }
    op->header.trn = trn;
    op->header.datalen = (uint16_t)len;
    op->header.o_r = buf[9];
    op->header.operation = ot;
    CCLOG_ANY(cc, XLOG_DEBUG, "%s: %s trn=%d len=%d o_r=%c operation=%d\n", __func__,
              cc_logname(cc), trn, (int)len, op->header.o_r, ot);
    return 0;
}

// The unread part of the fields, from p up to but not including end. ucp_parse_data puts end
// before the checksum, so no field can run into it.
struct ucp_cursor_t {
    const char *p;
    const char *end;
};

// The next field: up to "/" (consumed), the end, or a NUL (not consumed). -1 when the
// cursor is already at the end.
static int ucp_getfield(ucp_cursor_t *c, const char **start, int *len)
{
    // A "/" closes a field rather than opening another: "a//" yields "a" and an empty field, and
    // the third call fails. A list longer than the record is noticed this way.
    if (c->p >= c->end)
        return -1;
    const char *s = c->p;
    const char *q = s;
    while (q < c->end && *q != '/' && *q != '\0')
        q++;
    *start = s;
    *len = (int)(q - s);
    // Staying on a NUL means that later calls return empty fields from the same spot. An operation
    // with such a byte parses but is then refused by ucp_check_operation.
    c->p = (q < c->end && *q == '/') ? q + 1 : q;
    return 0;
}

// A decimal field; -1 when it is too long to be a number we could hold.
static int parse_int(const char *s, int len, int *out)
{
    // The field sits inside the record with "/" behind it, so it is copied and terminated for
    // strtol. Up to 23 characters are accepted here. For an operation, non-digits and numbers
    // above nine digits are caught afterwards by ucp_check_operation; for a result, ucp_result_ok
    // has looked at EC beforehand.
    char tmp[24];
    if (len >= (int)sizeof(tmp))
        return -1;
    memcpy(tmp, s, (size_t)len);
    tmp[len] = 0;
    *out = (int)strtol(tmp, nullptr, 10);
    return 0;
}

// Needs len of at least 1, because the acknowledgement is read from s[0]; ucp_parse_fields skips
// empty fields before calling.
static int ucp_store_field(ucp_op_t *op, int no, const char *s, int len)
{
    if (no == UCP_FIELD_ACK) {
        op->a_or_n = s[0];
        return 0;
    }
    // One field with two values, split at the first colon: "0123:010203" puts "0123" in field_adc
    // and "010203" in field_scts. Without a colon both members stay as they are and the field
    // still counts as read.
    if (no == UCP_FIELD_ADC_SCTS) {
        const char *colon = (const char *)memchr(s, ':', (size_t)len);
        if (colon == nullptr)
            return 0;
        vbuf_append2(&op->field_adc, s, (int)(colon - s));
        vbuf_append2(&op->field_scts, colon + 1, (int)(s + len - colon - 1));
        return 0;
    }
    if (no < 1 || no > UCP_FIELD_LAST)
        return 0;
    const ucp_field_t &f = ucp_fields[no];
    switch (f.store) {
    case UCP_STORE_INT:
        return parse_int(s, len, &(op->*f.ival));
    case UCP_STORE_TEXT: {
        vbuf_t *v = &(op->*f.tval);
        // Emptied first, so that a field stored twice keeps the last text instead of both joined.
        v->len = 0;
        vbuf_append2(v, s, len);
        return 0;
    }
    case UCP_STORE_HOLDER:
        // Kept as raw text under its field number, the key by which ucp_pdu_texts finds the name
        // and the secret flag.
        mgp_option_add2(&op->oh, no, s, len);
        return 0;
    }
    return 0;
}

// Fails when the record has fewer fields than the list, but not when it has more: whatever is left
// stays at the cursor. ucp_parse_data uses this to read the fields of a result with a second call,
// and ucp_check_operation counts the fields of an operation itself.
static int ucp_parse_fields(ucp_cursor_t *c, ucp_op_t *op, const int *list)
{
    for (; *list != -1; list++) {
        const char *s;
        int len;
        if (ucp_getfield(c, &s, &len) != 0)
            return -1;
        // An empty field leaves its member at the value from ucp_op_init, which is how absent is
        // told from 0.
        if (*list == 0 || len == 0)
            continue;
        if (ucp_store_field(op, *list, s, len) != 0)
            return -1;
    }
    return 0;
}

// Bytes of 0x80 and above pass; held as signed char they would be negative and fail the 0x20 test.
// An empty value passes too.
bool ucp_value_ok(const char *s, int len)
{
    for (int i = 0; i < len; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == '/' || c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

// Whether the checksum after the data part (two hexadecimal digits, either case) is the
// sum of the header, rebuilt from its numbers, and the data part. The header's numbers
// were read from digits only, so the rebuilt header is the one that was sent.
static bool ucp_checksum_ok(const ucp_op_t *op, int len, const char *data, int end, int bodylen)
{
    if (end + 2 > bodylen)
        return false;
    // len has to be LEN as it was received, since header.datalen already holds the shorter field
    // length when this runs. The remainders keep each number within its width, so the text is
    // exactly the 14 characters that are summed.
    char head[48];
    snprintf(head, sizeof(head), "%02d/%05d/%c/%02d/", op->header.trn % 100, len % 100000,
             op->header.o_r, op->header.operation % 100);
    unsigned sum = 0;
    for (int i = 0; i < UCP_HEADER_LEN; i++)
        sum += (unsigned char)head[i];
    // STX and ETX are not part of the sum, and neither are the checksum digits. Only the low byte
    // counts: a sum of 0x3A7 matches "A7" or "a7".
    for (int i = 0; i < end; i++)
        sum += (unsigned char)data[i];
    unsigned got = 0;
    for (int i = 0; i < 2; i++) {
        char ch = data[end + i];
        int v = ch >= '0' && ch <= '9'   ? ch - '0'
                : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                                         : -1;
        if (v < 0)
            return false;
        got = got * 16 + (unsigned)v;
    }
    return got == (sum & 0xFF);
}

// Position of NB in the list of operations 50 to 59.
#define UCP_5X_NB_INDEX 19

// The fields of an operation against its list: exactly as many as the list has, none with
// a separator or control byte, numbers of digits only that fit an int, MT one of the
// types the operation knows, and NB (the bits of a transparent MSG) no more than MSG holds.
// 0, or UCP_EC_SYNTAX.
static int ucp_check_operation(const ucp_op_t *op, const int *list, const char *data, int end)
{
    // Goes through the raw text a second time, because parsing ignores surplus fields and strtol
    // stops quietly at a non-digit. It must run after ucp_parse_fields all the same, as the MT and
    // NB tests use field_mt and field_msg.
    int nlist = 0;
    while (list[nlist] != -1)
        nlist++;
    int n = 0;
    // Stays -1 when NB is missing or empty, which passes the comparison at the end. With an MSG of
    // 8 characters NB may be at most 32, and with an empty MSG at most 0.
    long nb = -1;
    // Moving past the "/" makes a closing slash end the last field without starting another:
    // "a/b/" counts 2 fields, "a/b//" counts 3.
    for (int at = 0; at < end; n++) {
        const char *slash = (const char *)memchr(data + at, '/', (size_t)(end - at));
        int stop = slash != nullptr ? (int)(slash - data) : end;
        const char *s = data + at;
        int len = stop - at;
        at = stop + 1;
        if (n >= nlist || !ucp_value_ok(s, len))
            return UCP_EC_SYNTAX;
        int no = list[n];
        bool number = no > 0 && no <= UCP_FIELD_LAST && ucp_fields[no].store == UCP_STORE_INT;
        // Taken by position, so NB is checked as a number however the table stores it.
        if (list == op5x_params && n == UCP_5X_NB_INDEX)
            number = true;
        if (!number || len == 0)
            continue;
        // Nine digits give at most 999999999, which fits a 32-bit int; ten might not.
        if (len > 9)
            return UCP_EC_SYNTAX;
        long v = 0;
        for (int i = 0; i < len; i++) {
            if (s[i] < '0' || s[i] > '9')
                return UCP_EC_SYNTAX;
            v = v * 10 + (s[i] - '0');
        }
        if (list == op5x_params && n == UCP_5X_NB_INDEX)
            nb = v;
    }
    // Surplus fields have already ended the loop, so this catches a record with too few.
    if (n != nlist)
        return UCP_EC_SYNTAX;
    int mt = op->field_mt;
    int ot = op->header.operation;
    if (mt != -1) {
        bool known = ot >= 50 && ot <= 59 ? (mt >= 2 && mt <= 4) : (mt == 2 || mt == 3);
        if (!known)
            return UCP_EC_SYNTAX;
    }
    // Each hexadecimal character of MSG carries four bits.
    if (nb > 4L * (long)vbuf_length(&op->field_msg))
        return UCP_EC_SYNTAX;
    return 0;
}

// Null is what makes ucp_parse_data answer with UCP_EC_UNSUPPORTED. An operation added here needs
// its counterpart in enc_list to be written as well.
static const int *op_list(int operation)
{
    switch (operation) {
    case 1: return call_input_params;
    case 3: return call_input_supp_params;
    case 30: return sms_msg_transfer_params;
    case 31: return mt_alert_params;
    case 60: return op60_params;
    default: break;
    }
    if (operation >= 50 && operation <= 59)
        return op5x_params;
    return nullptr;
}

// The data part of a result: its first field exactly "A" or "N", no control byte in any
// field, and EC (of a negative result) digits that fit an int. A byte the encoder cannot
// write back would make the answer differ from what was read.
static bool ucp_result_ok(const char *data, int end)
{
    // "A/" is the shortest data part that passes. Whether enough fields follow is found out later
    // by ucp_parse_fields.
    if (end < 2 || (data[0] != 'A' && data[0] != 'N') || data[1] != '/')
        return false;
    for (int i = 2; i < end; i++) {
        unsigned char c = (unsigned char)data[i];
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    if (data[0] == 'N') {
        int n = 0;
        // n is the number of digits already accepted, so a tenth character is refused. An empty EC
        // passes and leaves field_ec unchanged.
        for (int i = 2; i < end && data[i] != '/'; i++, n++)
            if (data[i] < '0' || data[i] > '9' || n >= 9)
                return false;
    }
    return true;
}

// Expects header.datalen to be the full LEN from ucp_parse_header and overwrites it, so it can run
// once per header. LEN covers the 14 header characters, the fields and two checksum digits; the
// body lacks the header but has ETX, hence LEN - 13. LEN 45 means a body of 32 bytes with 29 bytes
// of fields. On -1, a non-zero syntax_ec marks an operation that can still be answered.
int ucp_parse_data(connectorchild_t *cc, ucp_op_t *op, const char *data, int bodylen)
{
    int len = op->header.datalen; // LEN as the header gave it
    // The body is what LEN says, the fields, two checksum characters and ETX; one that
    // ends elsewhere (LEN that does not match the record) is no record at all.
    if (bodylen != len - 13 || bodylen < 3 || data[bodylen - 1] != UCP_ETX) {
        CCLOG_ANY(cc, XLOG_INFO, "%s: %s record of %d bytes does not match its length %d\n",
                  __func__, cc_logname(cc), bodylen, len);
        // syntax_ec is left alone here, so ucp_read_operation reports a failed read rather than an
        // operation to answer.
        op->header.datalen = 0;
        return -1;
    }
    int end = bodylen - 3;
    op->header.datalen = (uint16_t)end;
    // The level is asked first to spare the masked copy when nothing would be logged. The raw data
    // must not be printed directly, as an operation 60 carries passwords.
    if (connectorchild_logcheck(cc, XLOG_DEBUG)) {
        vbuf_t shown;
        vbuf_init0(&shown);
        ucp_mask_data(&shown, op->header.operation, op->header.o_r, data, end);
        CCLOG_ANY(cc, XLOG_DEBUG, "%s: %s operation=%d o_r=%c len %d body `%s'\n", __func__,
                  cc_logname(cc), op->header.operation, op->header.o_r, end, vbuf_notnull(&shown));
        vbuf_freeptr(&shown);
    }
    ucp_cursor_t c = {data, data + end};
    int operation = op->header.operation;
    if (op->header.o_r == 'R') {
        static const int ack[] = {UCP_FIELD_ACK, -1};
        if (!ucp_result_ok(data, end)) {
            CCLOG_ANY(cc, XLOG_INFO, "%s: %s result of operation %d trn %d refused\n", __func__,
                      cc_logname(cc), operation, op->header.trn);
            return -1;
        }
        // The cursor moves past the "A" or "N" here, and the lists below go on from the field
        // after it.
        if (ucp_parse_fields(&c, op, ack) != 0)
            return -1;
        if (op->a_or_n == 'A') {
            static const int adc_scts[] = {UCP_FIELD_ADC_SCTS, -1};
            static const int sm[] = {UCP_FIELD_SM, -1};
            if (operation == 1 || operation == 3)
                return ucp_parse_fields(&c, op, adc_scts);
            if (operation == 31 || operation == 60 || operation == 61)
                return ucp_parse_fields(&c, op, sm);
            if (operation == 51 || operation == 52)
                return ucp_parse_fields(&c, op, submit_resp_params);
            // For the remaining operations only the acknowledgement is kept; the other fields have
            // passed ucp_result_ok but are not stored.
            return 0;
        }
        // "N/02/text/" sets field_ec to 2 and field_sm to "text". EC and SM must both be there,
        // though either may be empty.
        return ucp_parse_fields(&c, op, nak_params);
    }
    // The tests below run in a fixed order and the first failure decides the error. The checksum
    // comes first, so a damaged record is reported as such even if its operation number looks
    // unsupported.
    const int *list = op_list(operation);
    // An operation is answered: with the error that says why it is not taken.
    if (!ucp_checksum_ok(op, len, data, end, bodylen))
        op->syntax_ec = UCP_EC_CHECKSUM;
    else if (list == nullptr)
        op->syntax_ec = UCP_EC_UNSUPPORTED;
    else if (ucp_parse_fields(&c, op, list) != 0)
        op->syntax_ec = UCP_EC_SYNTAX;
    else
        op->syntax_ec = ucp_check_operation(op, list, data, end);
    if (op->syntax_ec == 0)
        return 0;
    CCLOG_ANY(cc, XLOG_INFO, "%s: %s operation %d trn %d refused with error %02d\n", __func__,
              cc_logname(cc), operation, op->header.trn, op->syntax_ec);
    return -1;
}

// Returns 0 for a record that was taken and also for an operation that was refused but can be
// answered, so a caller has to look at syntax_ec before using the fields. Other values mean there
// is no usable record. op->data is used for the header and then for the body.
int ucp_read_operation(connectorchild_t *cc, ucp_op_t *op, const deadline_t *deadline)
{
    CCLOG_ANY(cc, XLOG_DEBUG2, "%s: %s enter\n", __func__, cc_logname(cc));
    // The caller's deadline limits this wait only.
    int rc = fd_skip_until(cc->FD, UCP_STX, deadline);
    if (rc < 0) {
        CCLOG_ANY(cc, XLOG_DEBUG2, "%s: %s Read failed (%d), errno %d\n", __func__, cc_logname(cc),
                  rc, errno);
        return rc;
    }
    // Once its STX is in, the rest of a record gets time of its own: a caller that only
    // takes what has arrived (deadline now) would otherwise drop the part read so far of
    // a record split over two segments, and the stream would lose the record.
    deadline_t rest;
    deadline_init(UCP_RECORD_TENTHS, &rest);
    deadline = &rest;
    op->data.len = 0;
    rc = fd_read_until(cc->FD, &op->data, -1, UCP_HEADER_LEN, deadline);
    if (rc < 0)
        return rc;
    // Fewer bytes than a header within the record's time counts as a timeout; the same holds for a
    // short body below.
    if (rc < UCP_HEADER_LEN || (int)op->data.len < UCP_HEADER_LEN)
        return ZOV_READ_TIMEOUT;
    char header[UCP_HEADER_LEN];
    memcpy(header, op->data.ptr, UCP_HEADER_LEN);
    CCLOG_ANY(cc, XLOG_DEBUG, "%s: %s <%.*s>\n", __func__, cc_logname(cc), UCP_HEADER_LEN, header);
    rc = ucp_parse_header(cc, header, op);
    if (rc != 0)
        return rc;
    // ucp_parse_header has refused any LEN below UCP_MIN_LEN, which keeps this count from going
    // negative.
    int want = (int)op->header.datalen - 13; // fields, checksum and ETX
    rc = fd_read_until(cc->FD, &op->data, -1, want, deadline);
    CCLOG_ANY(cc, XLOG_DEBUG2, "%s: %s fd_read_until max %d returned %d\n", __func__,
              cc_logname(cc), want, rc);
    if (rc < 0)
        return rc;
    // The buffer must now hold the body alone, without the header before it, because
    // ucp_parse_data takes its first byte as the start of the fields.
    if (rc != want || (int)op->data.len != want)
        return ZOV_READ_TIMEOUT;
    if (ucp_parse_data(cc, op, (const char *)op->data.ptr, (int)op->data.len) == 0)
        return 0;
    // A whole operation that cannot be taken is still read: its sender hears why.
    return op->syntax_ec != 0 ? 0 : -1;
}

// ---- Encoding ---------------------------------------------------------------------------

static void put_int(vbuf_t *d, int v, int width)
{
    // Width 0 writes the number as it is. The table asks for a fixed width for NB (4), EC (2) and
    // OPID (2).
    if (width > 0)
        vbuf_appendint0(d, v, width);
    else
        vbuf_appendint(d, v);
}

static void encode_field(const ucp_op_t *op, vbuf_t *d, int no)
{
    if (no == UCP_ENC_NPL0) {
        vbuf_appendbyte(d, '0');
    } else if (no > 0 && no <= UCP_FIELD_LAST) {
        const ucp_field_t &f = ucp_fields[no];
        if (f.tval != nullptr) {
            vbuf_appendbuf(d, &(op->*f.tval));
        } else if (f.ival != nullptr) {
            int v = op->*f.ival;
            // A value that fails its condition writes nothing: NT 0 becomes an empty field, while
            // DST 0 is written.
            if (f.encode_when == UCP_ALWAYS || (f.encode_when == UCP_POSITIVE && v > 0) ||
                (f.encode_when == UCP_NONNEG && v >= 0))
                put_int(d, v, f.encode_width);
        }
    }
    // Written even when the field is empty or unknown, since the receiver tells fields apart by
    // position alone.
    vbuf_appendbyte(d, '/');
}

// Returns the number of the first field that cannot be written, or 0 if there is none; field
// numbers start at 1, so the two cannot clash. Every text member is checked, including those the
// operation at hand would not write.
int ucp_op_badfield(const ucp_op_t *op)
{
    for (int no = 1; no <= UCP_FIELD_LAST; no++) {
        const ucp_field_t &f = ucp_fields[no];
        if (f.tval == nullptr)
            continue;
        const vbuf_t *v = &(op->*f.tval);
        if (!ucp_value_ok((const char *)v->ptr, (int)v->len))
            return no;
    }
    // Values kept in the holder are held to the same rule, apart from those marked deleted.
    int n = mgp_oh_noptions(&op->oh);
    for (int i = 0; i < n; i++) {
        const mgp_option_t *o = mgp_oh_at(&op->oh, i);
        if (o != nullptr && !mgp_option_isdeleted(o) &&
            !ucp_value_ok((const char *)o->vbuf.ptr, (int)o->vbuf.len))
            return o->key;
    }
    return 0;
}

// A text of a result, with the bytes no field may carry written as blanks.
static void append_result_text(vbuf_t *d, const vbuf_t *v)
{
    // Replacing byte for byte keeps the length: "a/b" goes out as "a b". A result can thus be sent
    // whatever its texts contain, where an operation with such a text is refused.
    for (uint32_t i = 0; i < v->len; i++) {
        unsigned char c = v->ptr[i];
        vbuf_appendbyte(d, ucp_value_ok((const char *)&c, 1) ? (char)c : ' ');
    }
}

// The fields are composed in op->data, which overwrites a body read into it earlier. header.o_r is
// set from is_response, and header.datalen by ucp_op_build_record. Returns 0 with the record in
// vbuf, or -1 with vbuf empty.
int ucp_op_encode(ucp_op_t *op, vbuf_t *vbuf, int is_response)
{
    if (!is_response && ucp_op_badfield(op) != 0) {
        // A "/" would shift every later field; STX or ETX would cut the record.
        vbuf->len = 0;
        return -1;
    }
    vbuf_t *d = &op->data;
    d->len = 0;
    if (d->ptr != nullptr)
        d->ptr[0] = 0;
    int ot = op->header.operation;
    op->header.o_r = is_response ? 'R' : 'O';
    if (is_response && op->a_or_n == 'A') {
        // The other operations have one more field before the last, left empty here. Operation 1
        // gives "A/adc:scts/" and operation 51 gives "A//adc:scts/", which submit_resp_params
        // reads back with an empty second field.
        bool one = ot < 30 || ot == 31 || (ot >= 60 && ot <= 69);
        vbuf_append(d, one ? "A/" : "A//");
        if (ot == 1 || ot == 3 || ot == 30 || ot == 51 || ot == 52) {
            append_result_text(d, &op->field_adc);
            // Written even when both sides are empty, because the parser ignores a field that has
            // no colon.
            vbuf_appendbyte(d, ':');
            append_result_text(d, &op->field_scts);
        }
        vbuf_appendbyte(d, '/');
    } else if (is_response) {
        // An undecided result goes out as negative: a NUL would break the record.
        vbuf_appendbyte(d, op->a_or_n != 0 ? op->a_or_n : 'N');
        vbuf_appendbyte(d, '/');
        // encode_field adds the "/" after EC itself, so none is appended here. An EC of 0 leaves
        // the field empty.
        encode_field(op, d, UCP_FIELD_EC);
        append_result_text(d, &op->field_sm);
        vbuf_appendbyte(d, '/');
    } else {
        const int *list = enc_list(ot);
        for (; list != nullptr && *list != -1; list++)
            encode_field(op, d, *list);
    }
    return ucp_op_build_record(&op->header, vbuf, d);
}

// vbuf is emptied before data is read, so the two must be different buffers. On failure vbuf stays
// empty and the header is unchanged.
int ucp_op_build_record(ucp_header_t *header, vbuf_t *vbuf, const vbuf_t *data)
{
    vbuf->len = 0;
    if (vbuf->ptr != nullptr)
        vbuf->ptr[0] = 0;
    int dlen = vbuf_length(data);
    if (dlen + UCP_MIN_LEN > UCP_MAX_LEN)
        return -1;
    // The header keeps the length of the fields alone, as it does after ucp_parse_data, while the
    // LEN written into the record is larger by UCP_MIN_LEN.
    header->datalen = (uint16_t)dlen;
    char head[UCP_HEADER_LEN];
    // Numbers above 99 are cut to their last two digits: trn 123 is sent as "23".
    int trn = header->trn % 100, ot = header->operation % 100, len = dlen + UCP_MIN_LEN;
    head[0] = (char)('0' + trn / 10), head[1] = (char)('0' + trn % 10), head[2] = '/';
    // Filled from the right, so unused places become zeros: 45 is written as "00045".
    for (int i = 7; i >= 3; i--, len /= 10)
        head[i] = (char)('0' + len % 10);
    head[8] = '/', head[9] = header->o_r, head[10] = '/';
    head[11] = (char)('0' + ot / 10), head[12] = (char)('0' + ot % 10), head[13] = '/';
    // The 4 extra bytes are STX, two checksum digits and ETX.
    vbuf_ensure(vbuf, (uint32_t)(dlen + UCP_HEADER_LEN + 4));
    vbuf_appendbyte(vbuf, UCP_STX);
    vbuf_append2(vbuf, head, UCP_HEADER_LEN);
    vbuf_append2(vbuf, data->ptr, dlen);
    // The sum starts at index 1 to leave out STX and has to be taken before the tail is appended,
    // to match what ucp_checksum_ok adds up.
    unsigned sum = 0;
    for (uint32_t i = 1; i < vbuf->len; i++)
        sum += vbuf->ptr[i];
    static const char hx[] = "0123456789ABCDEF";
    char tail[3] = {hx[(sum >> 4) & 15], hx[sum & 15], UCP_ETX};
    vbuf_append2(vbuf, tail, 3);
    return 0;
}

int ucp_build_record(connectorchild_t *cc, vbuf_t *vbuf, ucp_header_t *header,
                     const vbuf_t *data)
{
    int rc = ucp_op_build_record(header, vbuf, data);
    if (rc == 0 && connectorchild_logcheck(cc, XLOG_DEBUG)) {
        vbuf_t shown;
        vbuf_init0(&shown);
        // The logged text is put together from the finished record: the header from behind STX,
        // the masked fields, and the two checksum digits that stand before ETX.
        vbuf_append2(&shown, vbuf->ptr + 1, UCP_HEADER_LEN);
        ucp_mask_data(&shown, header->operation, header->o_r, (const char *)data->ptr,
                      vbuf_length(data));
        vbuf_append2(&shown, vbuf->ptr + vbuf->len - 3, 2);
        CCLOG_ANY(cc, XLOG_DEBUG, "%s: %s buf=<%s>\n", __func__, cc_logname(cc),
                  vbuf_notnull(&shown));
        vbuf_freeptr(&shown);
    }
    return rc;
}

void ucp_mask_data(vbuf_t *out, int operation, char o_r, const char *data, int len)
{
    // Other operations and all results are copied unmasked. The choice rests on the operation
    // number alone, so it also works on data that has not been parsed yet.
    if (operation != UCP_SESSION_MANAGEMENT || o_r == 'R') {
        vbuf_append2(out, data, len);
        return;
    }
    // PWD and NPWD are the fifth and sixth fields of an operation 60.
    int field = 0;
    int i = 0;
    while (i < len) {
        int j = i;
        while (j < len && data[j] != '/')
            j++;
        if ((field == 4 || field == 5) && j > i)
            vbuf_append(out, "***");
        else
            vbuf_append2(out, data + i, j - i);
        // A "/" is copied only where the data has one, so the number of fields in the log matches
        // the record.
        if (j < len)
            vbuf_appendbyte(out, '/');
        i = j + 1;
        field++;
    }
}

// ---- PDU log ----------------------------------------------------------------------------

static void log_text(vbuf_t *out, const char *name, const vbuf_t *v, bool hex, bool secret)
{
    vbuf_appendbyte(out, ' ');
    vbuf_append(out, name);
    vbuf_appendbyte(out, ':');
    // Tested before hex, as the hex form would give the value away just as well.
    if (secret)
        vbuf_append(out, "***");
    else if (hex)
        vbuf_appendhex2(out, v->ptr, (int)v->len);
    else
        vbuf_appendbuf(out, v);
}

static void log_int(vbuf_t *out, const char *name, int v)
{
    vbuf_appendbyte(out, ' ');
    vbuf_append(out, name);
    vbuf_appendbyte(out, ':');
    vbuf_appendint(out, v);
}

// Field numbers of the table in the PDU log's order.
static const std::array<int, UCP_FIELD_LAST + 1> &log_order()
{
    // Built and sorted on the first call and shared afterwards; the language makes this
    // initialisation safe between threads.
    static const std::array<int, UCP_FIELD_LAST + 1> order = [] {
        // Starts as all zeros. At most UCP_FIELD_LAST places get filled, so at least one 0 remains
        // to end the loop in ucp_pdu_texts.
        std::array<int, UCP_FIELD_LAST + 1> o{};
        int n = 0;
        for (int i = 1; i <= UCP_FIELD_LAST; i++)
            if (ucp_fields[i].log_rank > 0)
                o[n++] = i;
        // std::sort gives no fixed order to equal ranks, so a new table entry needs a rank of its
        // own.
        std::sort(o.begin(), o.begin() + n, [](int a, int b) {
            return ucp_fields[a].log_rank < ucp_fields[b].log_rank;
        });
        return o;
    }();
    return order;
}

void ucp_pdu_texts(const ucp_op_t *op, vbuf_t *optext, vbuf_t *trntext, vbuf_t *fields)
{
    connector_pdutexts_begin(optext, trntext, fields, op->header.operation,
                             ucp_opname(op->header.operation), op->header.o_r == 'R' ? "_RESP" : "",
                             op->header.trn);
    if (op->a_or_n == 'A')
        vbuf_append(trntext, " ACK:A");
    else if (op->a_or_n == 'N')
        vbuf_append(trntext, " NACK:N");

    vbuf_append(fields, "datalen:");
    vbuf_appendint(fields, op->header.datalen);
    // A negative result is described by EC and SM alone. SM has rank 0, so this is the one place
    // where it is logged, and in hex.
    if (op->a_or_n == 'N') {
        if (op->field_ec > 0)
            log_int(fields, "EC", op->field_ec);
        if (op->field_sm.len > 0)
            log_text(fields, "SM", &op->field_sm, true, false);
        return;
    }
    for (int no : log_order()) {
        if (no == 0)
            break;
        // Texts are listed when they have a rank and are not empty; log_when is consulted for
        // integers only.
        const ucp_field_t &f = ucp_fields[no];
        if (f.ival != nullptr) {
            int v = op->*f.ival;
            if ((f.log_when == UCP_POSITIVE && v > 0) || (f.log_when == UCP_NONNEG && v >= 0))
                log_int(fields, f.name, v);
        } else if (f.tval != nullptr && (op->*f.tval).len > 0) {
            log_text(fields, f.name, &(op->*f.tval), false, f.secret != 0);
        }
    }
    // Fields stored in the holder come after the ranked ones. VERS of a parsed record is listed
    // here, while a value in field_vers appears above at its rank.
    int n = mgp_oh_noptions(&op->oh);
    for (int i = 0; i < n; i++) {
        const mgp_option_t *o = mgp_oh_at(&op->oh, i);
        if (o == nullptr || mgp_option_isdeleted(o))
            continue;
        const char *name = ucp_fieldname(o->key);
        char unnamed[16];
        bool hex = false;
        if (name == nullptr) {
            // A key outside the table is shown by number, such as "?99", with its value in hex.
            snprintf(unnamed, sizeof(unnamed), "?%d", o->key);
            name = unnamed;
            hex = true;
        }
        // The range is tested before the table is indexed, because keys without a name also get
        // this far. It is what masks NPWD, which is kept only in the holder.
        bool secret = o->key >= 1 && o->key <= UCP_FIELD_LAST && ucp_fields[o->key].secret;
        log_text(fields, name, &o->vbuf, hex, secret);
    }
    // Rank 0 keeps MSG out of the loop over log_order, so it is not listed twice.
    if (op->field_msg.len > 0)
        log_text(fields, "MSG", &op->field_msg, false, false);
}

void ucp_pdudump(connectorchild_t *cc, const ucp_op_t *op, int incoming)
{
    int targets = connector_logpdu(cc);
    // Leaves before any text is built when neither of these two target bits is set.
    if ((targets & 3) == 0 || op == nullptr)
        return;
    connector_pdutexts_t texts;
    ucp_pdu_texts(op, &texts.command, &texts.header, &texts.params);
    // The result code is 0 for a positive result and field_ec otherwise. A parsed operation also
    // gives 0, since its lists contain no EC and ucp_op_init starts it at 0.
    connector_logpdu_texts(cc, targets, incoming, op->header.trn, op->a_or_n == 'A' ? 0 : op->field_ec,
                           &texts, true);
}
