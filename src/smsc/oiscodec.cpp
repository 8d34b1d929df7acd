/*
 * Turns an operation record into the bytes of one frame and back. ois_op_init must run first,
 * since its markers tell the encoders and the log what is absent. Writing goes from ois_encode_pdu
 * through encode_body to one hand-written encoder for each body layout, while reading goes from
 * ois_read_operation through ois_parse_header and ois_parse_body, which walks a parameter table
 * row by row. The tables and the encoders describe the same layouts separately, so a change of
 * field order has to be made in both. Escaping and septet packing stand apart: neither the frame
 * writer nor the frame reader calls them, so callers apply them to sm_text themselves.
 */
#include "smsc/oiscodec.h"
#include "smsc/optexts.h"

#include <algorithm>
#include <cstring>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "runtime/checksum.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/vbufappend.h"
#include "smsc/gsmseptet.h"

// ---- Names --------------------------------------------------------------------------------

static const char *const op_names[] = {
    "SUBMITSM", "DELETESM", "REPLACESM", "DELETEALLSM", "STATUSREPORT", "ENQUIRESM",
    "CANCELSTATUSREPORT", "ALERTREQUEST", "ALERTSME", "DELIVERSM", "GETSUBINFO",
    "RETRIEVEREQUEST", nullptr, "LOGIN", "UPDATESM", "EXTSUBMITSM", "EXTSTATUSREPORT",
};
// Runs parallel to op_names: the entry at n names the response of operation n. The nullptr at 12
// keeps LOGIN_RESP at index 13.
static const char *const resp_names[] = {
    "SUBMITSM_RESP", "DELETESM_RESP", "REPLACESM_RESP", "DELETEALLSM_RESP",
    "STATUSREPORT_RESP", "ENQUIRESM_RESP", "CANCELSTATUSREPORT_RESP", "ALERTREQUEST_RESP",
    "ALERTSME_RESP", "DELIVERSM_RESP", "GETSUBINFO_RESP", "RETRIEVEREQUEST_RESP", nullptr,
    "LOGIN_RESP", "UPDATESM_RESP", "EXTSUBMITSM_RESP", "EXTSTATUSREPORT_RESP",
};
// Bounds the lookups in both tables though it is taken from op_names alone, so resp_names must
// keep the same number of entries.
static const int n_ops = (int)(sizeof op_names / sizeof op_names[0]);

// Requests are looked up directly and responses after taking off OIS_RESPONSE: 113 becomes
// resp_names[13], "LOGIN_RESP". The hole at 12 or 112 and the not yet computed -1 both end as
// "UNKNOWN", so the result can go straight into a format string.
const char *ois_opname(int zov_op)
{
    const char *name = nullptr;
    if (zov_op >= 0 && zov_op < n_ops)
        name = op_names[zov_op];
    else if (zov_op >= OIS_RESPONSE && zov_op < OIS_RESPONSE + n_ops)
        name = resp_names[zov_op - OIS_RESPONSE];
    return name != nullptr ? name : "UNKNOWN";
}

// Indexed by parameter number, so the order must follow ois_field_no_t: DCS is 6, SMTEXT 40,
// DESTADDRNPI 68. An entry inserted in the middle would rename every parameter after it.
static const char *const field_names[] = {
    nullptr, "ACCEPTTIME", "ADDITIONALINFO", "ASRREFNO", "AVAILABLEFLAG", "COMPLETIONTIME",
    "DCS", "DEFDELTIME", "DELFAILREASON", "DESTADDR", "DESTADDRLEN", "DUPMSGBEHAVIOR",
    "ENQUIRYTYPE2", "EXPIRYTIME", "INTERMEDIATETIME", "INVOKETIME", "LASTRESADDR",
    "LASTRESADDRLEN", "LASTRESPID", "MSISDN", "MSISDNLEN", "NOTIFICATIONADDR",
    "NOTIFICATIONADDRLEN", "NOTIFICATIONPID", "OPTIONALFIELDIND", "ORIGADDR", "ORIGADDRLEN",
    "PRIORITY", "PROTOCOLID", "RECEIVEREADYFLAG", "RESULT", "RETRIEVEORDER", "SMREFTYPE",
    "SMRESULTADDITIONALINFO", "SMRESULTDCS", "SMRESULTPID", "SMRESULTUD", "SMRESULTUDL",
    "SMSOURCE", "SMSTATUS", "SMTEXT", "SMTEXTSIZEO", "SMTEXTSIZEC", "SMEREFNO", "SMERESULT",
    "SMSCREFNO", "SRDESTADDR", "SRDESTADDRLEN", "SROPTIONALFIELDIND", "STATUSREPORTOVERRIDE",
    "STATUSREPORTREQ", "SUBLOGICALSMENUMBER", "SUBMISSIONOPTIONS", "UPDATEDFIELDLIST",
    "VPABS", "VPREL", "VPTYPE", "USERNAME", "PASSWORD", "IMSI", "MSCID", "MSCTONNPI", "SGSNID",
    "SGSNTONNPI", "SMLENGTH", "ORIGADDRTON", "ORIGADDRNPI", "DESTADDRTON", "DESTADDRNPI",
};

const char *ois_fieldname(int field)
{
    if (field <= 0 || field >= (int)(sizeof field_names / sizeof field_names[0]))
        return nullptr;
    return field_names[field];
}

// For log formats, where a null pointer must not reach %s. The length rows with key 0 come out as
// "<unknown>".
static const char *field_or_unknown(int field)
{
    const char *n = ois_fieldname(field);
    return n != nullptr ? n : "<unknown>";
}

// ---- The record -----------------------------------------------------------------------------

static vbuf_t ois_op_t::*const ois_text_members[] = {
    &ois_op_t::accept_time, &ois_op_t::invoke_time, &ois_op_t::msisdn,  &ois_op_t::orig_addr,
    &ois_op_t::username,    &ois_op_t::password,    &ois_op_t::sm_text};

void ois_op_init(ois_op_t *op, void *databuf, int datasize)
{
    op->header.result = 0;
    op->header.operation = 0;
    // Negative means not computed: ois_encode_pdu then derives it from operation and result.
    op->header.zov_op = -1;
    op->header.datalen = 0;
    op->header.trn = 0;
    op->additional_info = -1;
    op->dcs = 0;
    op->dest_addr_ton = op->dest_addr_npi = -1;
    op->dup_msg_behavior = 0;
    op->orig_addr_ton = op->orig_addr_npi = -1;
    op->optional_field_ind = -1;
    op->priority = -1;
    op->protocol_id = -1;
    op->result = -1;
    op->sm_text_size_c = -1;
    // The reference numbers are unsigned and have no room for a -1 marker, so 0 stands for absent
    // and the log leaves it out.
    op->smsc_ref_no = 0;
    op->sme_ref_no = 0;
    op->status_report_request = -1;
    op->sub_logical_sme_number = -1;
    op->submission_options = -1;
    op->vp_relative = 0;
    op->vp_ts = 0;
    op->vp_type = 0;
    mgp_oh_init_slots(&op->oh, 4);
    op_texts_init(op, ois_text_members, databuf, datasize);
}

void ois_op_clear(ois_op_t *op)
{
    if (op == nullptr)
        return;
    mgp_oh_destroy(&op->oh);
    op_texts_free(op, ois_text_members);
}

// ---- Parameter tables -----------------------------------------------------------------------

static const ois_param_t submit_params[] = {
    {OIS_FIELD_MSISDN, OIS_VT_ADDRESS, 0},
    {OIS_FIELD_DUPMSGBEHAVIOR, OIS_VT_INT, 1},
    {OIS_FIELD_SMEREFNO, OIS_VT_INT, 4},
    {OIS_FIELD_PRIORITY, OIS_VT_INT, 1},
    {OIS_FIELD_ORIGADDR, OIS_VT_ADDRESS, 0},
    {OIS_FIELD_VPTYPE, OIS_VT_VP, 0},
    {OIS_FIELD_DCS, OIS_VT_INT, 1},
    {OIS_FIELD_STATUSREPORTREQ, OIS_VT_INT, 1},
    {OIS_FIELD_PROTOCOLID, OIS_VT_INT, 1},
    {OIS_FIELD_SUBMISSIONOPTIONS, OIS_VT_INT, 1},
    {OIS_FIELD_SMTEXTSIZEC, OIS_VT_INT, 1},
    {0, OIS_VT_INT, 1},
    {OIS_FIELD_SMTEXT, OIS_VT_TEXT, -1},
    {OIS_FIELD_SUBLOGICALSMENUMBER, OIS_VT_INT, 2},
    {-1, 0, 0},
};

// Rows are in wire order and match encode_deliver. The key 0 row must stay directly before SMTEXT,
// because a text of size -1 takes its length from the last OIS_VT_INT row read.
static const ois_param_t deliver_params[] = {
    {OIS_FIELD_MSISDN, OIS_VT_ADDRESS, 0},
    {OIS_FIELD_SMSCREFNO, OIS_VT_INT, 4},
    {OIS_FIELD_ORIGADDR, OIS_VT_ADDRESS, 0},
    {OIS_FIELD_DCS, OIS_VT_INT, 1},
    {OIS_FIELD_PROTOCOLID, OIS_VT_INT, 1},
    {OIS_FIELD_ADDITIONALINFO, OIS_VT_INT, 1},
    {OIS_FIELD_SMTEXTSIZEC, OIS_VT_INT, 1},
    {0, OIS_VT_INT, 1},
    {OIS_FIELD_SMTEXT, OIS_VT_TEXT, -1},
    {OIS_FIELD_ACCEPTTIME, OIS_VT_TEXT, OIS_TIME_LEN},
    {OIS_FIELD_INVOKETIME, OIS_VT_TEXT, OIS_TIME_LEN},
    {-1, 0, 0},
};

// The key 0 row is the length byte of the user name. The password has no length byte, so exactly
// OIS_PASSWORD_LEN bytes are taken for it.
static const ois_param_t login_params[] = {
    {0, OIS_VT_INT, 1},
    {OIS_FIELD_USERNAME, OIS_VT_TEXT, -1},
    {OIS_FIELD_PASSWORD, OIS_VT_TEXT, OIS_PASSWORD_LEN},
    {-1, 0, 0},
};

// A single row, because a flat table cannot express that SMSCREFNO and ACCEPTTIME exist only after
// a RESULT of 0. The value type carries that condition in read_row.
static const ois_param_t submit_resp_params[] = {
    {OIS_FIELD_RESULT, OIS_VT_SUBMITRESULT, 0},
    {-1, 0, 0},
};

static const ois_param_t result_params[] = {
    {OIS_FIELD_RESULT, OIS_VT_INT, 1},
    {-1, 0, 0},
};

// A null table is no error: ois_parse_body then returns 0 and leaves the record's fields alone. An
// empty SUBMITSM_RESP therefore parses and keeps result at -1, while an empty LOGIN_RESP or
// EXTSUBMITSM_RESP gets a table and fails on its first row.
const ois_param_t *ois_params_for(int zov_op, int datalen)
{
    switch (zov_op) {
    case OIS_OP_SUBMITSM: return submit_params;
    case OIS_OP_DELIVERSM: return deliver_params;
    case OIS_OP_LOGIN: return login_params;
    case OIS_OP_SUBMITSM_RESP: return datalen > 0 ? submit_resp_params : nullptr;
    case OIS_OP_EXTSUBMITSM_RESP: return submit_resp_params;
    case OIS_OP_DELIVERSM_RESP: return datalen > 0 ? result_params : nullptr;
    case OIS_OP_LOGIN_RESP: return result_params;
    default: return nullptr; // EXTSUBMITSM included: its body is not read
    }
}

// ---- Writing --------------------------------------------------------------------------------

static void put_int(vbuf_t *out, uint32_t v, int size)
{
    // Four bytes bound size. The low byte goes first, so 0x1234 in two bytes is 34 12. An absent
    // -1 goes out as FF in each byte, and a one-byte field read back from that gives 255, not -1.
    unsigned char b[4];
    for (int i = 0; i < size; i++)
        b[i] = (unsigned char)(v >> (8 * i));
    vbuf_append2(out, b, size);
}

// -1 when the address does not fit its field.
static int put_address(vbuf_t *out, const vbuf_t *addr, int ton, int npi)
{
    int len = vbuf_length(addr);
    // Checked before anything is appended. The limit binds the writer only: a received address can
    // have up to 253 bytes, as its length byte allows.
    if (len > OIS_MAX_ADDR)
        return -1;
    // The length byte counts the type and plan bytes too. A five-digit address with ton 1 and npi
    // 1 starts 07 90 01. An absent ton or npi is written as 0, so the reader gets 0 back and not
    // -1.
    unsigned char b[3] = {(unsigned char)(len + 2),
                          (unsigned char)(ton >= 0 ? 0x80 | ((ton & 7) << 4) : 0),
                          (unsigned char)(npi >= 0 ? npi : 0)};
    vbuf_append2(out, b, 3);
    vbuf_append2(out, addr->ptr, len);
    return 0;
}

// A fixed time text: as it is, zeros behind a shorter one (an absent one is all zeros).
static int put_time(vbuf_t *out, const char *text, int len)
{
    if (len > OIS_TIME_LEN)
        return -1;
    vbuf_append2(out, text, len);
    // The fill is the digit '0', not a zero byte: a text of eight characters gets six of them, and
    // the field always takes OIS_TIME_LEN bytes.
    vbuf_memset(out, '0', OIS_TIME_LEN - len);
    return 0;
}

// SMTEXTSIZEC, the length byte and the text.
static int put_text(vbuf_t *out, const ois_op_t *op)
{
    // The two numbers differ once the text is packed: eight characters fill seven octets, so
    // SMTEXTSIZEC is 8 and the length byte 7. Without a count set by the caller the byte length
    // serves for both, while an explicit 0 is kept.
    int len = vbuf_length(&op->sm_text);
    int count = op->sm_text_size_c >= 0 ? op->sm_text_size_c : len;
    if (len > OIS_MAX_TEXT || count > OIS_MAX_TEXT)
        return -1;
    put_int(out, (uint32_t)count, 1);
    put_int(out, (uint32_t)len, 1);
    vbuf_append2(out, op->sm_text.ptr, len);
    return 0;
}

// SUBMITSM and EXTSUBMITSM share everything up to the text and differ only in the last field. The
// order must match submit_params. On -1 the buffer holds a partial body, which ois_encode_pdu
// throws away.
static int encode_submit(const ois_op_t *op, vbuf_t *b, bool ext)
{
    if (put_address(b, &op->msisdn, op->dest_addr_ton, op->dest_addr_npi) != 0)
        return -1;
    put_int(b, (uint32_t)op->dup_msg_behavior, 1);
    put_int(b, op->sme_ref_no, 4);
    put_int(b, (uint32_t)op->priority, 1);
    if (put_address(b, &op->orig_addr, op->orig_addr_ton, op->orig_addr_npi) != 0)
        return -1;
    put_int(b, (uint32_t)op->vp_type, 1);
    // The type decides what follows: 2 brings one byte, 1 brings a fixed time text, and any other
    // value brings nothing. The OIS_VT_VP case of read_row branches the same way.
    if (op->vp_type == 2) {
        put_int(b, (uint32_t)op->vp_relative, 1);
    } else if (op->vp_type == 1) {
        int len = 0;
        // VPABS has no member in the record, so it is taken from the option list, where store_text
        // also puts it. A missing option is written as all '0' characters.
        const char *abs = mgp_oh_get2(&op->oh, OIS_FIELD_VPABS, &len);
        if (put_time(b, abs, abs != nullptr ? len : 0) != 0)
            return -1;
    }
    put_int(b, (uint32_t)op->dcs, 1);
    put_int(b, (uint32_t)op->status_report_request, 1);
    put_int(b, (uint32_t)op->protocol_id, 1);
    put_int(b, (uint32_t)op->submission_options, 1);
    if (put_text(b, op) != 0)
        return -1;
    if (ext)
        put_int(b, (uint32_t)op->optional_field_ind, 4);
    else
        put_int(b, (uint32_t)op->sub_logical_sme_number, 2);
    return 0;
}

// Must write in the order of deliver_params. The times come from the members accept_time and
// invoke_time, which parsing does not fill, so a received DELIVERSM encoded again would carry only
// '0' characters there.
static int encode_deliver(const ois_op_t *op, vbuf_t *b)
{
    if (put_address(b, &op->msisdn, op->dest_addr_ton, op->dest_addr_npi) != 0)
        return -1;
    put_int(b, op->smsc_ref_no, 4);
    if (put_address(b, &op->orig_addr, op->orig_addr_ton, op->orig_addr_npi) != 0)
        return -1;
    put_int(b, (uint32_t)op->dcs, 1);
    put_int(b, (uint32_t)op->protocol_id, 1);
    put_int(b, (uint32_t)op->additional_info, 1);
    if (put_text(b, op) != 0)
        return -1;
    if (put_time(b, vbuf_notnull(&op->accept_time), vbuf_length(&op->accept_time)) != 0 ||
        put_time(b, vbuf_notnull(&op->invoke_time), vbuf_length(&op->invoke_time)) != 0)
        return -1;
    return 0;
}

// Operations without a case get an empty body and success, so a DELETESM goes out as a bare header
// with a body length of 0.
static int encode_body(const ois_op_t *op, vbuf_t *b)
{
    switch (op->header.zov_op) {
    case OIS_OP_SUBMITSM: return encode_submit(op, b, false);
    case OIS_OP_EXTSUBMITSM: return encode_submit(op, b, true);
    case OIS_OP_DELIVERSM: return encode_deliver(op, b);
    case OIS_OP_LOGIN: {
        int len = std::min(vbuf_length(&op->username), OIS_MAX_USERNAME);
        put_int(b, (uint32_t)len, 1);
        vbuf_append2(b, op->username.ptr, len);
        // Appended at the length it has, with no padding or cutting, while login_params reads
        // exactly OIS_PASSWORD_LEN bytes. The caller has to supply that many.
        vbuf_appendbuf(b, &op->password);
        return 0;
    }
    case OIS_OP_SUBMITSM_RESP:
    case OIS_OP_EXTSUBMITSM_RESP:
        put_int(b, (uint32_t)op->result, 1);
        // Only a result of 0 is followed by a reference and a time. An absent result of -1 is
        // written as the single byte FF.
        if (op->result == 0) {
            put_int(b, op->smsc_ref_no, 4);
            // The length is capped here, so put_time cannot fail and its return value is not
            // needed. A longer time is cut in this response, where encode_deliver refuses it.
            int len = std::min(vbuf_length(&op->accept_time), OIS_TIME_LEN);
            put_time(b, vbuf_notnull(&op->accept_time), len);
        }
        return 0;
    case OIS_OP_DELIVERSM_RESP: put_int(b, (uint32_t)op->result, 1); return 0;
    case OIS_OP_LOGIN_RESP:
        // An absent result leaves the body empty instead of sending FF.
        if (op->result >= 0)
            put_int(b, (uint32_t)op->result, 1);
        return 0;
    default: return 0;
    }
}

int ois_encode_pdu(ois_op_t *op, vbuf_t *out)
{
    vbuf_init(out);
    // The body layout follows zov_op, but the header bytes come from result and operation. A
    // caller that sets zov_op itself must set those two to match.
    if (op->header.zov_op < 0)
        op->header.zov_op = op->header.operation + OIS_RESPONSE * op->header.result;
    // The body is built first because its length stands in the header before it. This replaces
    // whatever op->data held, such as the body of a received frame.
    vbuf_init(&op->data);
    // The length field has two bytes, so 65535 is the most it can state. Nothing has been written
    // to out yet, which is why it is still empty on failure.
    if (encode_body(op, &op->data) != 0 || op->data.len > 0xFFFF) {
        vbuf_init(&op->data);
        return -1;
    }
    op->header.datalen = (uint16_t)op->data.len;
    put_int(out, op->header.trn, 4);
    put_int(out, op->header.result, 1);
    put_int(out, op->header.operation, 1);
    put_int(out, 0, 2);
    put_int(out, op->header.datalen, 2);
    vbuf_appendbuf(out, &op->data);
    return 0;
}

// ---- Reading --------------------------------------------------------------------------------

static uint32_t get_int(const unsigned char *p, int size)
{
    // Walks from the last byte down, so that the first one ends lowest: 34 12 gives 0x12, then
    // 0x1234. The caller must have checked that size bytes are there.
    uint32_t v = 0;
    for (int i = size - 1; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

// Needs OIS_HEADER_LEN readable bytes and skips the two reserved ones at 6 and 7. All fields are
// set even when -1 is returned, because ois_read_operation still needs datalen to get past the
// body. Operation 9 with flag 1 gives zov_op 109.
int ois_parse_header(const unsigned char *buf, ois_op_t *op)
{
    op->header.trn = get_int(buf, 4);
    op->header.result = buf[4];
    op->header.operation = buf[5];
    op->header.datalen = (uint16_t)get_int(buf + 8, 2);
    op->header.zov_op = op->header.operation + OIS_RESPONSE * op->header.result;
    return op->header.result <= 1 ? 0 : -1;
}

// Puts a number where the record keeps it. Keys without a case, such as SMEREFNO, DUPMSGBEHAVIOR
// and SUBLOGICALSMENUMBER, go to the option list and leave the members of those names at their
// defaults, so code handling a received operation must look in oh.
static void store_int(ois_op_t *op, int key, uint32_t v)
{
    int32_t s = (int32_t)v;
    switch (key) {
    case OIS_FIELD_ADDITIONALINFO: op->additional_info = s; break;
    case OIS_FIELD_DCS: op->dcs = s; break;
    case OIS_FIELD_PRIORITY: op->priority = s; break;
    case OIS_FIELD_PROTOCOLID: op->protocol_id = s; break;
    case OIS_FIELD_RESULT: op->result = s; break;
    case OIS_FIELD_SMTEXTSIZEC: op->sm_text_size_c = s; break;
    case OIS_FIELD_SMSCREFNO: op->smsc_ref_no = v; break;
    case OIS_FIELD_STATUSREPORTREQ: op->status_report_request = s; break;
    case OIS_FIELD_SUBMISSIONOPTIONS: op->submission_options = s; break;
    case OIS_FIELD_VPREL: op->vp_relative = s; break;
    case OIS_FIELD_VPTYPE: op->vp_type = s; break;
    case OIS_FIELD_ORIGADDRTON: op->orig_addr_ton = s; break;
    case OIS_FIELD_ORIGADDRNPI: op->orig_addr_npi = s; break;
    case OIS_FIELD_DESTADDRTON: op->dest_addr_ton = s; break;
    case OIS_FIELD_DESTADDRNPI: op->dest_addr_npi = s; break;
    case 0: break; // a length, used by the next row only
    default:
        // A four-byte value of 2^31 or more keeps its digits.
        if (v > 0x7FFFFFFFu)
            mgp_option_addint64(&op->oh, key, (int64_t)v);
        else
            mgp_option_addint(&op->oh, key, s);
        break;
    }
}

// Member texts are emptied before the append, so a second value replaces the first. ACCEPTTIME,
// INVOKETIME and VPABS land in the option list, not in accept_time or invoke_time.
static void store_text(ois_op_t *op, int key, const unsigned char *p, int len)
{
    vbuf_t *m = nullptr;
    switch (key) {
    case OIS_FIELD_MSISDN: m = &op->msisdn; break;
    case OIS_FIELD_ORIGADDR: m = &op->orig_addr; break;
    case OIS_FIELD_SMTEXT: m = &op->sm_text; break;
    case OIS_FIELD_USERNAME: m = &op->username; break;
    case OIS_FIELD_PASSWORD: m = &op->password; break;
    default: mgp_option_add2(&op->oh, key, (const char *)p, len); return;
    }
    vbuf_init(m);
    vbuf_append2(m, p, len);
}

// The parse position over a body.
struct body_reader_t {
    connectorchild_t *cc;
    // Advances together with left, and only after a successful read, so p + left stays at the end
    // of the body.
    const unsigned char *p;
    int left;
};

// The length is checked before any byte is touched; on failure neither the position nor *v
// changes. The size picks only the wording of the warning.
static bool read_int(body_reader_t *r, int key, int size, uint32_t *v)
{
    if (r->left < size) {
        if (size == 4)
            CCLOG_ANY(r->cc, XLOG_WARNING, "%s: Int4 field %d (%s) only finds %d bytes left.\n",
                      cc_logname(r->cc), key, field_or_unknown(key), r->left);
        else if (size == 2)
            CCLOG_ANY(r->cc, XLOG_WARNING, "%s: Short field %d (%s) only finds %d bytes left.\n",
                      cc_logname(r->cc), key, field_or_unknown(key), r->left);
        else
            CCLOG_ANY(r->cc, XLOG_WARNING, "%s: Int field %d (%s) only finds %d bytes left.\n",
                      cc_logname(r->cc), key, field_or_unknown(key), r->left);
        return false;
    }
    *v = get_int(r->p, size);
    r->p += size;
    r->left -= size;
    CCLOG_ANY(r->cc, XLOG_DEBUG2, "%s: int field %d (%s) = %u\n", cc_logname(r->cc), key,
              field_or_unknown(key), *v);
    return true;
}

// Hands out a pointer into the body without copying, good only as long as the body buffer is. A
// size of 0 succeeds even at the end of the body.
static bool read_text(body_reader_t *r, int key, int size, const unsigned char **p, int *len)
{
    if (r->left < size) {
        CCLOG_ANY(r->cc, XLOG_WARNING,
                  "%s: String field %d (%s) wants %d bytes, only %d bytes left.\n",
                  cc_logname(r->cc), key, field_or_unknown(key), size, r->left);
        return false;
    }
    *p = r->p;
    *len = size;
    r->p += size;
    r->left -= size;
    return true;
}

// Reads one row and stores what it finds at once, so a row of several parts that breaks off leaves
// its earlier parts in op. *last changes only for OIS_VT_INT rows.
static bool read_row(body_reader_t *r, ois_op_t *op, const ois_param_t *row, uint32_t *last)
{
    uint32_t v = 0;
    const unsigned char *p = nullptr;
    int len = 0;
    switch (row->valuetype) {
    case OIS_VT_INT:
        if (!read_int(r, row->key, row->size, &v))
            return false;
        store_int(op, row->key, v);
        *last = v;
        return true;
    case OIS_VT_TEXT: {
        // A length byte of 0 is an empty text: no value follows.
        int size = row->size >= 0 ? row->size : (int)*last;
        if (!read_text(r, row->key, size, &p, &len))
            return false;
        store_text(op, row->key, p, len);
        return true;
    }
    case OIS_VT_ADDRESS: {
        // Type and plan have separate keys for each address, and only these two addresses have
        // them. A table row with another address key fails the parse without a log line.
        bool dest = row->key == OIS_FIELD_MSISDN;
        if (!dest && row->key != OIS_FIELD_ORIGADDR)
            return false;
        uint32_t n = 0;
        if (!read_int(r, row->key, 1, &n))
            return false;
        // The length includes the type and plan bytes. Below 2 those would be missing and len - 2
        // would turn negative; exactly 2 is an empty address.
        if (n < 2) {
            CCLOG_ANY(r->cc, XLOG_WARNING, "%s: Address field %d (%s) has length %u.\n",
                      cc_logname(r->cc), row->key, field_or_unknown(row->key), n);
            return false;
        }
        if (!read_text(r, row->key, (int)n, &p, &len))
            return false;
        // Undoes put_address: 0x90 shifted is 9, and the mask drops the top bit to leave 1. Only
        // the low four bits of the plan are kept, so an npi above 15 does not survive a round
        // trip.
        store_int(op, dest ? OIS_FIELD_DESTADDRTON : OIS_FIELD_ORIGADDRTON, (p[0] >> 4) & 7);
        store_int(op, dest ? OIS_FIELD_DESTADDRNPI : OIS_FIELD_ORIGADDRNPI, p[1] & 0x0F);
        store_text(op, row->key, p + 2, len - 2);
        return true;
    }
    case OIS_VT_VP:
        if (!read_int(r, OIS_FIELD_VPTYPE, 1, &v))
            return false;
        store_int(op, OIS_FIELD_VPTYPE, v);
        if (v == 1) {
            if (!read_text(r, OIS_FIELD_VPABS, OIS_TIME_LEN, &p, &len))
                return false;
            store_text(op, OIS_FIELD_VPABS, p, len);
        } else if (v == 2) {
            if (!read_int(r, OIS_FIELD_VPREL, 1, &v))
                return false;
            store_int(op, OIS_FIELD_VPREL, v);
        }
        return true;
    case OIS_VT_SUBMITRESULT:
        if (!read_int(r, OIS_FIELD_RESULT, 1, &v))
            return false;
        store_int(op, OIS_FIELD_RESULT, v);
        // With any other result the row is complete. Bytes that still follow are left unread and
        // do not fail the parse.
        if (v == 0) {
            if (!read_int(r, OIS_FIELD_SMSCREFNO, 4, &v))
                return false;
            store_int(op, OIS_FIELD_SMSCREFNO, v);
            if (!read_text(r, OIS_FIELD_ACCEPTTIME, OIS_TIME_LEN, &p, &len))
                return false;
            store_text(op, OIS_FIELD_ACCEPTTIME, p, len);
        }
        return true;
    default: return false;
    }
}

// Stops at the first row that cannot be read. Fields stored before that stay in op, so after -1
// the record is partly filled and should not be taken as a whole operation.
int ois_parse_body(connectorchild_t *cc, ois_op_t *op, const unsigned char *body, int len)
{
    const ois_param_t *table = ois_params_for(op->header.zov_op, len);
    if (table == nullptr)
        return 0;
    CCLOG_ANY(cc, XLOG_DEBUG, "%s: %s enter operation %d\n", __func__, cc_logname(cc),
              op->header.zov_op);
    body_reader_t r = {cc, body, len};
    uint32_t last = 0;
    // Only a negative key ends the table. Testing for 0 would stop at the length row ahead of a
    // text.
    for (const ois_param_t *row = table; row->key >= 0; row++) {
        CCLOG_ANY(cc, XLOG_DEBUG2, "%s: %s row %d (%s) type %d size %d\n", __func__, cc_logname(cc),
                  row->key, field_or_unknown(row->key), row->valuetype, row->size);
        if (!read_row(&r, op, row, &last))
            return -1;
    }
    return 0;
}

// Seconds the body of a frame may take after its header.
#define OIS_BODY_SECS 10

// Reads the header under the caller's deadline, then the body under its own. The order matters:
// the body is taken off the connection before a bad header is reported, so a return of -1 leaves
// the stream at a frame boundary and the session can go on.
int ois_read_operation(connectorchild_t *cc, ois_op_t *op, const deadline_t *deadline)
{
    // Frames have no start byte to find again: a frame cut off at a deadline would leave the
    // reader in the middle of one, so a partial frame ends the session instead.
    unsigned char headbuf[OIS_HEADER_LEN + 8];
    vbuf_t head;
    vbuf_initbuf(&head, headbuf, sizeof headbuf);
    int rc = cc_interruptable_read(cc, &head, OIS_HEADER_LEN, deadline);
    if (rc != 0) {
        vbuf_freeptr(&head);
        // The read returns how many bytes are still missing. All ten missing means that no frame
        // had begun, and waiting again is fine; any other value is a partial header or a lost
        // connection.
        return rc == OIS_HEADER_LEN ? ZOV_READ_TIMEOUT : ZOV_READ_GONE;
    }
    unsigned char h[OIS_HEADER_LEN];
    memcpy(h, head.ptr, OIS_HEADER_LEN);
    vbuf_freeptr(&head);
    xpdudump("ois_read_header: pdu", h, OIS_HEADER_LEN);
    // Kept for later instead of returning now: the body of the rejected frame is still unread and
    // would be taken for the next header.
    int bad = ois_parse_header(h, op);
    CCLOG(cc, XLOG_DEBUG, "%s: %s len=%d operation=%d isresult=%d trn=%u\n", __func__,
          cc->nameno, op->header.datalen, op->header.operation, op->header.result, op->header.trn);
    vbuf_init(&op->data);
    if (op->header.datalen > 0) {
        // The body may trail its header by what the network takes: ten seconds.
        deadline_t body;
        deadline_init(OIS_BODY_SECS * 10, &body);
        // Read ahead: the frames a peer wrote behind this one are then in the connection's
        // buffer, where the reader finds them whole without waiting.
        rc = fd_read_until(cc->FD, &op->data, -1, op->header.datalen, &body);
        // Both the returned count and the stored length must match the header. A short body leaves
        // no known start for the next frame, so the result is the one that ends the session.
        if (rc != op->header.datalen || (int)op->data.len != rc) {
            CCLOG(cc, XLOG_WARNING, "%s: %s body of %d bytes did not come whole (%d), closing\n",
                  __func__, cc->nameno, op->header.datalen, rc);
            return ZOV_READ_GONE;
        }
    }
    if (bad) {
        CCLOG(cc, XLOG_WARNING, "%s: %s response flag %d, frame dropped\n", __func__, cc->nameno,
              op->header.result);
        return -1;
    }
    return ois_parse_body(cc, op, op->data.ptr, (int)op->data.len);
}

// ---- Escaping and packing -------------------------------------------------------------------

// The escape pair of c in pair; 1 when c goes as it is, else 2.
static int escape_byte(unsigned char c, unsigned char *pair)
{
    // The pair buffer needs room for two bytes even when one is used. A line feed, 10, becomes
    // "^J", since 10 + 64 is 'J'.
    if (c < 32) {
        pair[0] = '^';
        pair[1] = (unsigned char)(c + 64);
    } else if (c == '\\' || c == '^' || c == '`' || c == '~') {
        pair[0] = '\\';
        pair[1] = c;
    } else if (c == 127) {
        // Adding 64 to 127 would give 191, outside ASCII. '~' is free as a second byte here
        // because control bytes only produce 64 to 95.
        pair[0] = '^';
        pair[1] = '~';
    } else if (c >= 128 && c <= 159) {
        pair[0] = '~';
        pair[1] = (unsigned char)(c - 64);
    } else if (c >= 160 && c <= 254) {
        pair[0] = '`';
        pair[1] = (unsigned char)(c - 128);
    } else if (c == 255) {
        // Subtracting 128 from 255 would give 127, which is not printable. "~~" cannot clash with
        // the range 128 to 159, whose second bytes are 64 to 95.
        pair[0] = '~';
        pair[1] = '~';
    } else {
        pair[0] = c;
        return 1;
    }
    return 2;
}

int ois_encode_message(vbuf_t *out, const void *in, int len)
{
    const unsigned char *s = (const unsigned char *)in;
    if (len <= 0)
        return 0;
    int before = (int)out->len;
    // Each byte can double, so the worst case is reserved up front and the fast loop below needs
    // no checks.
    vbuf_ensure(out, (uint32_t)len * 2);
    // The extra byte is for the terminator. This branch is also taken when the reservation did not
    // give enough room, so the direct writes below never run past the buffer.
    if (out->maxlen != 0 || out->size < out->len + (uint32_t)len * 2 + 1) {
        // A capped buffer: byte by byte, so that the cap applies.
        unsigned char pair[2];
        for (int i = 0; i < len; i++)
            vbuf_append2(out, pair, escape_byte(s[i], pair));
        return (int)out->len - before;
    }
    unsigned char *w = out->ptr + out->len;
    for (int i = 0; i < len; i++)
        w += escape_byte(s[i], w);
    out->len = (uint32_t)(w - out->ptr);
    // The terminator lies outside len, so the next append overwrites it.
    out->ptr[out->len] = 0;
    return (int)out->len - before;
}

// Working in place is possible because each step takes one or two bytes and writes one, so o never
// overtakes i. Pairs that ois_encode_message would not produce are not rejected; their arithmetic
// simply wraps to a byte.
int ois_decode_message(unsigned char *bytes, int len)
{
    int o = 0;
    for (int i = 0; i < len; i++) {
        unsigned char c = bytes[i];
        bool escape = c == '\\' || c == '^' || c == '`' || c == '~';
        if (!escape || i + 1 >= len) {
            bytes[o++] = c;
            continue;
        }
        unsigned char x = bytes[++i];
        switch (c) {
        case '\\': bytes[o++] = x; break;
        case '^': bytes[o++] = x == '~' ? 127 : (unsigned char)(x - 64); break;
        case '`': bytes[o++] = (unsigned char)(x + 128); break;
        default: bytes[o++] = x == '~' ? 255 : (unsigned char)(x + 64); break;
        }
    }
    return o;
}

int ois_pack_text(const char *escaped, int count, vbuf_t *out)
{
    vbuf_init(out);
    // Room for the largest result and a terminator. Packing shrinks the text, eight characters to
    // seven octets, so 255 characters take 224.
    unsigned char *p = vbuf_ensuredptr(out, OIS_MAX_TEXT + 1);
    int n = gsm_encode2(escaped, p, count, 0);
    out->len = (uint32_t)n;
    p[n] = 0;
    return n;
}

int ois_unpack_text(const unsigned char *octets, int len, int count, vbuf_t *out)
{
    vbuf_init(out);
    // Keeps the unpacking inside the octets received: 7 octets hold 8 septets, 6 hold only 6. A
    // count beyond that is lowered without an error.
    count = std::min(count, len * 8 / 7);
    if (count <= 0)
        return 0;
    unsigned char *p = vbuf_ensuredptr(out, count + 1);
    gsm_decode2(octets, (char *)p, count, 0);
    // Unpacking comes first, as the escapes were applied to characters before packing. The result
    // can only get shorter, so the buffer sized for count is enough.
    int n = ois_decode_message(p, count);
    out->len = (uint32_t)n;
    p[n] = 0;
    return n;
}

// ---- PDU log --------------------------------------------------------------------------------

static void log_int(vbuf_t *params, int key, int64_t v)
{
    vbuf_appendbyte(params, ' ');
    vbuf_append(params, ois_fieldname(key));
    vbuf_appendbyte(params, ':');
    vbuf_appendint(params, v);
}

static void log_text(vbuf_t *params, int key, const vbuf_t *v, bool hex, bool secret)
{
    // Zero bytes at the end are dropped from the log only, so a zero-padded field reads cleanly
    // and an all-zero one is left out. A packed text that ends in zero octets shows shorter than
    // its length on the wire.
    int len = vbuf_length(v);
    while (len > 0 && v->ptr[len - 1] == 0)
        len--;
    if (len == 0)
        return;
    vbuf_appendbyte(params, ' ');
    vbuf_append(params, ois_fieldname(key));
    vbuf_appendbyte(params, ':');
    // Tested before hex so that the mask wins. It has a fixed width and does not give away the
    // password's length.
    if (secret)
        vbuf_append(params, "***");
    else if (hex)
        vbuf_appendhex2(params, v->ptr, len);
    else
        vbuf_append2(params, v->ptr, len);
}

static const int binary_params[] = {OIS_FIELD_SMTEXT, -1};

// Logs what the members hold, then the option list. Received values such as SMEREFNO or ACCEPTTIME
// appear only through that list; the members accept_time, invoke_time and vp_relative are not
// shown.
void ois_pdu_texts(const ois_op_t *op, vbuf_t *command, vbuf_t *header, vbuf_t *params)
{
    connector_pdutexts_begin(command, header, params, op->header.zov_op,
                             ois_opname(op->header.zov_op), "", op->header.trn);

    vbuf_append(params, "datalen:");
    vbuf_appendint(params, op->header.datalen);
    if (op->result >= 0)
        log_int(params, OIS_FIELD_RESULT, op->result);
    log_text(params, OIS_FIELD_USERNAME, &op->username, false, false);
    log_text(params, OIS_FIELD_PASSWORD, &op->password, false, true);
    // Kept apart from the later table so that type and plan come out directly before their
    // address.
    const struct {
        int key;
        int64_t value;
        bool shown;
    } before_addr[] = {
        {OIS_FIELD_DESTADDRTON, op->dest_addr_ton, op->dest_addr_ton >= 0},
        {OIS_FIELD_DESTADDRNPI, op->dest_addr_npi, op->dest_addr_npi >= 0},
    };
    for (const auto &f : before_addr)
        if (f.shown)
            log_int(params, f.key, f.value);
    log_text(params, OIS_FIELD_MSISDN, &op->msisdn, false, false);
    if (op->orig_addr_ton >= 0)
        log_int(params, OIS_FIELD_ORIGADDRTON, op->orig_addr_ton);
    if (op->orig_addr_npi >= 0)
        log_int(params, OIS_FIELD_ORIGADDRNPI, op->orig_addr_npi);
    log_text(params, OIS_FIELD_ORIGADDR, &op->orig_addr, false, false);
    // The shown test follows each field's absent marker: at least 0 where -1 means absent, above 0
    // where the default is 0. A dcs of 0 is therefore not logged, while a priority of 0 is. A new
    // field needs the test that fits its default in ois_op_init.
    const struct {
        int key;
        int64_t value;
        bool shown;
    } ints[] = {
        {OIS_FIELD_ADDITIONALINFO, op->additional_info, op->additional_info >= 0},
        {OIS_FIELD_DCS, op->dcs, op->dcs > 0},
        {OIS_FIELD_DUPMSGBEHAVIOR, op->dup_msg_behavior, op->dup_msg_behavior > 0},
        {OIS_FIELD_OPTIONALFIELDIND, op->optional_field_ind, op->optional_field_ind >= 0},
        {OIS_FIELD_PRIORITY, op->priority, op->priority >= 0},
        {OIS_FIELD_PROTOCOLID, op->protocol_id, op->protocol_id >= 0},
        {OIS_FIELD_SMSCREFNO, op->smsc_ref_no, op->smsc_ref_no > 0},
        {OIS_FIELD_SMEREFNO, op->sme_ref_no, op->sme_ref_no > 0},
        {OIS_FIELD_STATUSREPORTREQ, op->status_report_request, op->status_report_request >= 0},
        {OIS_FIELD_SUBLOGICALSMENUMBER, op->sub_logical_sme_number,
         op->sub_logical_sme_number >= 0},
        {OIS_FIELD_SUBMISSIONOPTIONS, op->submission_options, op->submission_options >= 0},
        {OIS_FIELD_VPTYPE, op->vp_type, op->vp_type > 0},
        {OIS_FIELD_SMTEXTSIZEC, op->sm_text_size_c, op->sm_text_size_c >= 0},
    };
    for (const auto &f : ints)
        if (f.shown)
            log_int(params, f.key, f.value);
    log_text(params, OIS_FIELD_SMTEXT, &op->sm_text, true, false);
    // No secret lands in the option list: USERNAME and PASSWORD have members.
    mgp_print(&op->oh, params, ois_fieldname, binary_params);
}

void ois_pdudump(connectorchild_t *cc, const ois_op_t *op, int received)
{
    if (cc == nullptr || op == nullptr)
        return;
    // Asked before the texts are built, so an instance without PDU logging does not pay for the
    // formatting.
    int targets = connector_logpdu(cc);
    if ((targets & 3) == 0)
        return;
    connector_pdutexts_t texts;
    ois_pdu_texts(op, &texts.command, &texts.header, &texts.params);
    connector_logpdu_texts(cc, targets, received, (int)op->header.trn, op->result, &texts, true);
}
