/*
 * Converts SMPP PDUs between wire bytes and smpp_op_t records, and logs them. The table
 * smpp_params ties each parameter's key to its width and place in the record, and parsing, TLV
 * writing, init, freeing and logging all follow it. Input arrives through smpp_read_operation, or
 * through smpp_read_available, smpp_frame and smpp_parse_operation for buffered reading; both ways
 * end in smpp_parse_data. For output an encoder lays out the body in op->data, and smpp_op_encode
 * puts the header before it. A record needs smpp_op_init before use and smpp_op_clear or
 * smpp_op_free afterwards.
 */
#include "smsc/smpppdu.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdarg>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector/cclimits.h"
#include "connector/ccrefresh.h"
#include "connector/ccstate.h"
#include "connector/connectorlog.h"
#include "runtime/checksum.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/scope.h"
#include "runtime/ssl.h"
#include "runtime/vbufappend.h"
#include "runtime/xstring.h"
#include "runtime/xtime.h"
#include "smsc/smpp.h"

// ---- Name tables ----------------------------------------------------------------------

struct smpp_name_t {
    uint32_t id;
    const char *name;
};

// A response has the id of its request with the top bit set: 0x00000004 becomes 0x80000004. The
// search is linear, so the order of rows does not matter.
static const smpp_name_t smpp_opnames[] = {
    {0x00000001, "BIND_RECEIVER"},     {0x80000000, "GENERIC_NACK"},
    {0x00000002, "BIND_TRANSMITTER"},  {0x80000001, "BIND_RECEIVER_RESP"},
    {0x00000003, "QUERY_SM"},          {0x80000002, "BIND_TRANSMITTER_RESP"},
    {0x00000004, "SUBMIT_SM"},         {0x80000003, "QUERY_SM_RESP"},
    {0x00000005, "DELIVER_SM"},        {0x80000004, "SUBMIT_SM_RESP"},
    {0x00000006, "UNBIND"},            {0x80000005, "DELIVER_SM_RESP"},
    {0x00000007, "REPLACE_SM"},        {0x80000006, "UNBIND_RESP"},
    {0x00000008, "CANCEL_SM"},         {0x80000007, "REPLACE_SM_RESP"},
    {0x00000009, "BIND_TRANSCEIVER"},  {0x80000008, "CANCEL_SM_RESP"},
    {0x0000000B, "OUTBIND"},           {0x80000009, "BIND_TRANSCEIVER_RESP"},
    {0x00000015, "ENQUIRE_LINK"},      {0x80000015, "ENQUIRE_LINK_RESP"},
    {0x00000021, "SUBMIT_MULTI"},      {0x80000021, "SUBMIT_MULTI_RESP"},
    {0x00000102, "ALERT_NOTIFICATION"}, {0x80000103, "DATA_SM_RESP"},
    {0x00000103, "DATA_SM"},
};

// Returns a static string, "UNKNOWN" for an id without a row, so the result can go straight into a
// format.
const char *smpp_opname(uint32_t id)
{
    for (const smpp_name_t &n : smpp_opnames)
        if (n.id == id)
            return n.name;
    return "UNKNOWN";
}

// ---- Parameter table ------------------------------------------------------------------

// Every SMPP parameter is described once, in smpp_params; parsing, the TLV writer, the
// record's life cycle (init, clear, dup), the name lookup and the PDU log all read it.

// A parameter without a member lives in the option list under its key.
#define SMPP_LIST (-1)

#define SMPP_PF_HEX 0x01     // logged in hexadecimal as a byte string or list entry
#define SMPP_PF_NOLOG 0x02   // member left out of the log
#define SMPP_PF_MESSAGE 0x04 // the message itself: logged last, unless hidden
#define SMPP_PF_NODUP 0x08   // smpp_op_dup leaves the member empty
#define SMPP_PF_CSTRING 0x10 // written as a C-Octet String: the value and exactly one NUL
#define SMPP_PF_CHOP 0x20    // trailing NULs removed after parsing
#define SMPP_PF_SECRET 0x40  // logged only as present: its value never reaches a log

// width: 0 a byte string kept as received; 1, 2 or 4 an integer of that many big-endian
// bytes (unsigned, signed for 4); a mandatory integer is one byte. member: the offset in
// smpp_op_t of an int (width above 0) or a vbuf_t (width 0), or SMPP_LIST. An int member
// starts at absent, is written as a TLV only above it, and is logged only above floor.
struct smpp_param_t {
    // A TLV's key is its tag, up to 0xFFFF; mandatory fields have keys from 0x10000 on, so the two
    // kinds cannot collide.
    int key;
    const char *name;
    int width;
    int member;
    int absent;
    int floor;
    int flags;
};

#define SMPP_INT(key, name, width, m, absent, floor, flags)                                    \
    {key, name, width, (int)offsetof(smpp_op_t, m), absent, floor, flags}
// Byte strings leave absent and floor at 0, because their length tells whether they are set.
#define SMPP_STR(key, name, m, flags) {key, name, 0, (int)offsetof(smpp_op_t, m), 0, 0, flags}
#define SMPP_OPT(key, name, width, flags) {key, name, width, SMPP_LIST, 0, 0, flags}

// Rows with a member come in the order of the PDU log: integers, byte strings, message.
static constexpr smpp_param_t smpp_params[] = {
    SMPP_INT(SMPP_ADDRTON, "ADDRTON", 1, addr_ton, -1, -1, 0),
    SMPP_INT(SMPP_ADDRNPI, "ADDRNPI", 1, addr_npi, -1, -1, 0),
    SMPP_INT(SMPP_DATACODING, "DATACODING", 1, data_coding, -1, -1, 0),
    SMPP_INT(SMPP_DESTADDRNPI, "DESTADDRNPI", 1, destaddrnpi, -1, -1, 0),
    SMPP_INT(SMPP_TLV_DEST_ADDR_SUBUNIT, "DESTADDRSUBUNIT", 1, dest_addr_subunit, 0, 0, 0),
    SMPP_INT(SMPP_DESTADDRTON, "DESTADDRTON", 1, destaddrton, -1, -1, 0),
    SMPP_INT(SMPP_TLV_DESTINATION_PORT, "DESTINATIONPORT", 2, destport, -1, -1, 0),
    SMPP_INT(SMPP_ESMCLASS, "ESMCLASS", 1, esm_class, -1, -1, 0),
    SMPP_INT(SMPP_INTERFACEVERSION, "INTERFACEVERSION", 1, interface_version, -1, -1, 0),
    SMPP_INT(SMPP_MESSAGESTATE, "MESSAGESTATE", 1, message_state, 0, 0, 0),
    SMPP_INT(SMPP_TLV_MESSAGE_STATE, "MESSAGESTATE2", 1, message_state2, 0, 0, 0),
    // "No more messages" (0) is sent but not worth a log entry.
    SMPP_INT(SMPP_TLV_MORE_MESSAGES_TO_SEND, "MOREMESSAGESTOSEND", 1, more_messages_to_send, -1,
             0, SMPP_PF_HEX),
    SMPP_INT(SMPP_PRIORITYFLAG, "PRIORITYFLAG", 1, priority_flag, 0, 0, 0),
    SMPP_INT(SMPP_PROTOCOLID, "PROTOCOLID", 1, protocol_id, 0, 0, 0),
    SMPP_INT(SMPP_TLV_QOS_TIME_TO_LIVE, "QOSTIMETOLIVE", 4, qos_time_to_live, INT_MIN, INT_MIN,
             0),
    SMPP_INT(SMPP_REGISTEREDDELIVERY, "REGISTEREDDELIVERY", 1, registered_delivery, -1, -1, 0),
    SMPP_INT(SMPP_REPLACEIFPRESENT, "REPLACEIFPRESENT", 1, replace_if_present, 0, 0, 0),
    SMPP_INT(SMPP_TLV_SAR_MSG_REF_NUM, "SARMSGREFNUM", 2, sar_msg_ref_num, -1, -1, 0),
    SMPP_INT(SMPP_TLV_SAR_SEGMENT_SEQNUM, "SARSEGMENTSEQNUM", 1, sar_segment_seqnum, -1, -1, 0),
    SMPP_INT(SMPP_TLV_SAR_TOTAL_SEGMENTS, "SARTOTALSEGMENTS", 1, sar_total_segments, -1, -1, 0),
    SMPP_INT(SMPP_TLV_SC_INTERFACE_VERSION, "SCINTERFACEVERSION", 1, sc_interface_version, 0, 0,
             0),
    SMPP_INT(SMPP_SMDEFAULTMSGID, "SMDEFAULTMSGID", 1, sm_default_msg_id, 0, 0, 0),
    SMPP_INT(SMPP_SMLENGTH, "SMLENGTH", 1, sm_length, -1, -1, SMPP_PF_NOLOG),
    SMPP_INT(SMPP_SOURCEADDRNPI, "SOURCEADDRNPI", 1, sourceaddrnpi, -1, -1, 0),
    SMPP_INT(SMPP_SOURCEADDRTON, "SOURCEADDRTON", 1, sourceaddrton, -1, -1, 0),
    SMPP_INT(SMPP_TLV_SOURCE_PORT, "SOURCEPORT", 2, sourceport, -1, -1, 0),
    SMPP_INT(SMPP_TLV_USER_MESSAGE_REFERENCE, "USERMESSAGEREFERENCE", 2, user_message_reference,
             -1, -1, SMPP_PF_HEX),

    SMPP_STR(SMPP_TLV_ADDITIONAL_STATUS_INFO_TEXT, "ADDITIONALSTATUSINFOTEXT",
             additional_status_info_text, SMPP_PF_HEX | SMPP_PF_CSTRING),
    SMPP_STR(SMPP_TLV_BILLING_IDENTIFICATION, "BILLINGIDENTIFIER", billing_id, SMPP_PF_HEX),
    SMPP_STR(SMPP_DESTADDR, "DESTADDR", destaddr, 0),
    SMPP_STR(SMPP_TLV_DEST_SUBADDRESS, "DESTSUBADDRESS", dest_sub_address, SMPP_PF_HEX),
    SMPP_STR(SMPP_TLV_ITS_SESSION_INFO, "ITSSESSIONINFO", its_session_info, SMPP_PF_HEX),
    SMPP_STR(SMPP_MESSAGEID, "MESSAGEID", messageid, 0),
    SMPP_STR(SMPP_TLV_NETWORK_ERROR_CODE, "NETWORKERRORCODE", network_error_code, SMPP_PF_HEX),
    SMPP_STR(SMPP_PASSWORD, "PASSWORD", password, SMPP_PF_SECRET),
    // Peers send it with and without its NUL; the record holds it without.
    SMPP_STR(SMPP_TLV_RECEIPTED_MESSAGE_ID, "RECEIPTEDMESSAGEID", receipted_message_id,
             SMPP_PF_CSTRING | SMPP_PF_CHOP),
    SMPP_STR(SMPP_SCHEDULEDELIVERYTIME, "SCHEDULEDELIVERYTIME", schedule_delivery_time, 0),
    SMPP_STR(SMPP_SERVICETYPE, "SERVICETYPE", service_type, 0),
    SMPP_STR(SMPP_TLV_SOURCE_SUBADDRESS, "SOURCESUBADDRESS", source_sub_address, SMPP_PF_HEX),
    SMPP_STR(SMPP_SOURCEADDR, "SOURCEADDR", sourceaddr, 0),
    // For display only: a queued copy of a record never needs it.
    SMPP_STR(SMPP_SOURCEADDR_READABLE, "SOURCEADDR_READABLE", sourceaddr_readable,
             SMPP_PF_NODUP),
    SMPP_STR(SMPP_SYSTEMID, "SYSTEMID", system_id, 0),
    SMPP_STR(SMPP_SYSTEMTYPE, "SYSTEMTYPE", system_type, 0),
    SMPP_STR(SMPP_VALIDITYPERIOD, "VALIDITYPERIOD", validity_period, 0),
    // Bind only: a queued copy of a record never needs it.
    SMPP_STR(SMPP_ADDRESSRANGE, "ADDRESSRANGE", address_range, SMPP_PF_NODUP),
    SMPP_STR(SMPP_TLV_MESSAGE_PAYLOAD, "MESSAGEPAYLOAD", message_payload,
             SMPP_PF_HEX | SMPP_PF_MESSAGE),
    SMPP_STR(SMPP_SHORTMESSAGE, "SHORTMESSAGE", shortmessage, SMPP_PF_HEX | SMPP_PF_MESSAGE),

    SMPP_OPT(SMPP_ESMEADDRTON, "ESMEADDRTON", 1, 0),
    SMPP_OPT(SMPP_ESMEADDRNPI, "ESMEADDRNPI", 1, 0),
    SMPP_OPT(SMPP_ESMEADDR, "ESMEADDR", 0, 0),
    SMPP_OPT(SMPP_NUMBEROFDESTS, "NUMBEROFDESTS", 1, 0),
    SMPP_OPT(SMPP_DESTFLAG, "DESTFLAG", 1, 0),
    SMPP_OPT(SMPP_NOUNSUCCESS, "NOUNSUCCESS", 1, 0),
    SMPP_OPT(SMPP_DLNAME, "DLNAME", 0, 0),
    SMPP_OPT(SMPP_FINALDATE, "FINALDATE", 0, 0),
    SMPP_OPT(SMPP_ERRORCODE, "ERRORCODE", 1, 0),
    SMPP_OPT(SMPP_TLV_DEST_NETWORK_TYPE, "DESTNETWORKTYPE", 0, SMPP_PF_HEX),
    SMPP_OPT(SMPP_TLV_DEST_BEARER_TYPE, "DESTBEARERTYPE", 0, 0),
    SMPP_OPT(SMPP_TLV_DEST_TELEMATICS_ID, "DESTTELEMATICSID", 0, 0),
    SMPP_OPT(SMPP_TLV_SOURCE_ADDR_SUBUNIT, "SOURCEADDRSUBUNIT", 0, 0),
    // Written from source_network_type by data_sm, kept as received otherwise.
    SMPP_OPT(SMPP_TLV_SOURCE_NETWORK_TYPE, "SOURCENETWORKTYPE", 0, SMPP_PF_HEX),
    SMPP_OPT(SMPP_TLV_SOURCE_BEARER_TYPE, "SOURCEBEARERTYPE", 0, 0),
    SMPP_OPT(SMPP_TLV_SOURCE_TELEMATICS_ID, "SOURCETELEMATICSID", 0, 0),
    SMPP_OPT(SMPP_TLV_PAYLOAD_TYPE, "PAYLOADTYPE", 1, 0),
    SMPP_OPT(SMPP_TLV_MS_MSG_WAIT_FACILITIES, "MSMSGWAITFACILITIES", 0, 0),
    SMPP_OPT(SMPP_TLV_PRIVACY_INDICATOR, "PRIVACYINDICATOR", 1, 0),
    SMPP_OPT(SMPP_TLV_USER_RESPONSE_CODE, "USERRESPONSECODE", 1, 0),
    SMPP_OPT(SMPP_TLV_LANGUAGE_INDICATOR, "LANGUAGEINDICATOR", 1, 0),
    SMPP_OPT(SMPP_TLV_CALLBACK_NUM_PRES_IND, "CALLBACKNUMPRESIND", 0, 0),
    SMPP_OPT(SMPP_TLV_CALLBACK_NUM_ATAG, "CALLBACKNUMATAG", 0, SMPP_PF_HEX),
    SMPP_OPT(SMPP_TLV_NUMBER_OF_MESSAGES, "NUMBEROFMESSAGES", 0, 0),
    SMPP_OPT(SMPP_TLV_CALLBACK_NUM, "CALLBACKNUM", 0, SMPP_PF_HEX),
    SMPP_OPT(SMPP_TLV_DPF_RESULT, "DPFRESULT", 0, 0),
    SMPP_OPT(SMPP_TLV_SET_DPF, "SETDPF", 1, 0),
    SMPP_OPT(SMPP_TLV_MS_AVAILABILITY_STATUS, "MSAVAILABILITYSTATUS", 0, 0),
    SMPP_OPT(SMPP_TLV_DELIVERY_FAILURE_REASON, "DELIVERYFAILUREREASON", 0, 0),
    SMPP_OPT(SMPP_TLV_USSD_SERVICE_OP, "USSDSERVICEOP", 1, 0),
    SMPP_OPT(SMPP_TLV_DISPLAY_TIME, "DISPLAYTIME", 0, 0),
    SMPP_OPT(SMPP_TLV_SMS_SIGNAL, "SMSSIGNAL", 0, 0),
    SMPP_OPT(SMPP_TLV_MS_VALIDITY, "MSVALIDITY", 0, 0),
    SMPP_OPT(SMPP_TLV_ALERT_ON_MESSAGE_DELIVERY, "ALERTONMESSAGEDELIVERY", 0, 0),
    SMPP_OPT(SMPP_TLV_ITS_REPLY_TYPE, "ITSREPLYTYPE", 0, 0),
};

#undef SMPP_INT
#undef SMPP_STR
#undef SMPP_OPT

static constexpr int SMPP_NPARAMS = (int)(sizeof(smpp_params) / sizeof(smpp_params[0]));

// A key twice would make lookups ambiguous; a member twice would be freed twice.
static constexpr bool smpp_params_distinct()
{
    // Compares each pair of rows at compile time. List rows share the member value SMPP_LIST, so
    // for them the key alone must differ.
    for (int i = 0; i < SMPP_NPARAMS; i++)
        for (int j = i + 1; j < SMPP_NPARAMS; j++)
            if (smpp_params[i].key == smpp_params[j].key ||
                (smpp_params[i].member != SMPP_LIST &&
                 smpp_params[i].member == smpp_params[j].member))
                return false;
    return true;
}
static_assert(smpp_params_distinct(), "each SMPP parameter key and member appears once");

// Linear search meant for constant evaluation, where smpp_tlv_rows uses it; lookups at run time go
// through smpp_param_find.
static constexpr int smpp_param_row(int key)
{
    for (int i = 0; i < SMPP_NPARAMS; i++)
        if (smpp_params[i].key == key)
            return i;
    return -1;
}

// Rows with a member come first, so that the record's life cycle and the log walk only
// those.
static constexpr int smpp_count_members()
{
    int n = 0;
    while (n < SMPP_NPARAMS && smpp_params[n].member != SMPP_LIST)
        n++;
    // A member row found after the first list row gives -1, which stops the build at the assertion
    // below. A new row with a member therefore belongs above the first SMPP_OPT row.
    for (int i = n; i < SMPP_NPARAMS; i++)
        if (smpp_params[i].member != SMPP_LIST)
            return -1;
    return n;
}
// The loop limit for walks over the members: rows below this index have one, rows from it on do
// not.
static constexpr int SMPP_NMEMBERS = smpp_count_members();
static_assert(SMPP_NMEMBERS > 0, "SMPP parameter rows with a member come before the others");

// Lookups by key run for every field of every PDU. Mandatory keys (0x10000 plus a small
// number) index an array directly; TLV tags and the rest are found by a binary search.
#define SMPP_MANDATORY_SPAN 0x40

// Slot n holds the row of key 0x10000 + n: key 0x10005 reads slot 5. Slots without a parameter
// hold -1.
static constexpr std::array<short, SMPP_MANDATORY_SPAN> smpp_mandatory_rows = [] {
    std::array<short, SMPP_MANDATORY_SPAN> a{};
    // Row 0 is a real row, so the zeros of the fresh array cannot stand for "none".
    for (short &r : a)
        r = -1;
    for (int i = 0; i < SMPP_NPARAMS; i++)
        if (smpp_params[i].key >= 0x10000 && smpp_params[i].key < 0x10000 + SMPP_MANDATORY_SPAN)
            a[smpp_params[i].key - 0x10000] = (short)i;
    return a;
}();

struct smpp_param_index_t {
    int key;
    int row;
};

// Sorted by key during compilation, because smpp_param_find searches it with std::lower_bound; the
// table itself keeps its log order.
static constexpr std::array<smpp_param_index_t, SMPP_NPARAMS> smpp_param_index = [] {
    std::array<smpp_param_index_t, SMPP_NPARAMS> a{};
    for (int i = 0; i < SMPP_NPARAMS; i++)
        a[i] = {smpp_params[i].key, i};
    std::sort(a.begin(), a.end(), [](const smpp_param_index_t &x, const smpp_param_index_t &y) {
        return x.key < y.key;
    });
    return a;
}();

// The row of a key (borrowed from the static table), NULL for a key without one.
static const smpp_param_t *smpp_param_find(int key)
{
    if (key >= 0x10000 && key < 0x10000 + SMPP_MANDATORY_SPAN) {
        int row = smpp_mandatory_rows[key - 0x10000];
        return row < 0 ? nullptr : &smpp_params[row];
    }
    auto it = std::lower_bound(
        smpp_param_index.begin(), smpp_param_index.end(), key,
        [](const smpp_param_index_t &e, int k) { return e.key < k; });
    // lower_bound gives the first key that is not smaller, which may be another key or the end, so
    // equality has to be tested.
    if (it == smpp_param_index.end() || it->key != key)
        return nullptr;
    return &smpp_params[it->row];
}

// Turns a row's offset into a pointer into the record. The row must pass smpp_is_int_member first:
// a list row has offset -1, and a byte string row points at a vbuf_t.
static int *smpp_member_int(smpp_op_t *op, const smpp_param_t *p)
{
    return (int *)((char *)op + p->member);
}

static int smpp_member_intvalue(const smpp_op_t *op, const smpp_param_t *p)
{
    return *(const int *)((const char *)op + p->member);
}

// The same for byte strings; the row must pass smpp_is_vbuf_member, or the pointer would land on
// something else.
static vbuf_t *smpp_member_vbuf(smpp_op_t *op, const smpp_param_t *p)
{
    return (vbuf_t *)((char *)op + p->member);
}

static const vbuf_t *smpp_member_cvbuf(const smpp_op_t *op, const smpp_param_t *p)
{
    return (const vbuf_t *)((const char *)op + p->member);
}

// Accepts NULL, so the result of smpp_param_find can be passed without a check; an unknown key is
// then no member.
static bool smpp_is_int_member(const smpp_param_t *p)
{
    return p != nullptr && p->member != SMPP_LIST && p->width > 0;
}

static bool smpp_is_vbuf_member(const smpp_param_t *p)
{
    return p != nullptr && p->member != SMPP_LIST && p->width == 0;
}

// NULL for a key without a row; smpp_pdudump2 makes up a name from the number in that case.
const char *smpp_fieldname(int key)
{
    const smpp_param_t *p = smpp_param_find(key);
    return p ? p->name : nullptr;
}

// Counts the rows with a flag at compile time, to size the array below.
static constexpr int smpp_count_flag(int flag)
{
    int n = 0;
    for (const smpp_param_t &p : smpp_params)
        if (p.flags & flag)
            n++;
    return n;
}

// Collects the keys that are logged in hexadecimal, in table order. The array has one slot more
// than there are such keys, for the closing -1.
static constexpr std::array<int, smpp_count_flag(SMPP_PF_HEX) + 1> smpp_binary_keys = [] {
    std::array<int, smpp_count_flag(SMPP_PF_HEX) + 1> a{};
    int n = 0;
    for (const smpp_param_t &p : smpp_params)
        if (p.flags & SMPP_PF_HEX)
            a[n++] = p.key;
    a[n] = -1;
    return a;
}();

// A view of the static array for other code: read up to the -1 and do not free it.
const int *const smpp_binaryfields = smpp_binary_keys.data();

static bool smpp_isbinary(int key)
{
    const smpp_param_t *p = smpp_param_find(key);
    return p != nullptr && (p->flags & SMPP_PF_HEX);
}

// Puts an integer into its member, or into the option list under its key when the parameter has no
// integer member.
static void smpp_store_int(smpp_op_t *op, int key, const smpp_param_t *p, int value)
{
    if (smpp_is_int_member(p))
        *smpp_member_int(op, p) = value;
    else
        mgp_option_addint(&op->oh, key, value); // key 0 is refused: nothing wants it
}

// Puts bytes into their member, or into the option list when there is none. Key 0 marks a field to
// be skipped in the parse tables, and its bytes are dropped.
static void smpp_store_bytes(smpp_op_t *op, int key, const smpp_param_t *p,
                             const unsigned char *v, int len)
{
    if (smpp_is_vbuf_member(p)) {
        vbuf_t *member = smpp_member_vbuf(op, p);
        // Reset before the copy, so that a parameter that comes twice does not end up as both
        // values joined.
        vbuf_init(member);
        vbuf_append2(member, v, len);
    } else if (key > 0) {
        // Added as plain text: the list's own add would read tag 199 as a "name=value"
        // custom option and drop or rewrite the peer's bytes.
        mgp_oh_add0(&op->oh, mgp_option_create_string(key, (const char *)v, len));
    }
}

// ---- Records --------------------------------------------------------------------------

void smpp_op_init(smpp_op_t *op, void *databuf, int datasize)
{
    if (op == nullptr)
        return;
    // Only the header is zeroed in bulk; the members need their own absent values, which for many
    // integers is not 0.
    memset(&op->header, 0, sizeof(op->header));
    op->parse_error = 0;
    mgp_oh_init(&op->oh, 4);
    // A buffer from the caller becomes the first storage of the body and must outlive the record.
    // Without one the body starts empty.
    if (databuf != nullptr && datasize > 0)
        vbuf_initbuf(&op->data, databuf, datasize);
    else
        vbuf_init0(&op->data);
    for (int i = 0; i < SMPP_NMEMBERS; i++) {
        const smpp_param_t &p = smpp_params[i];
        // The absent value lets the encoder tell "not set" from a real 0: sar_msg_ref_num starts
        // at -1, so a reference of 0 is still sent.
        if (smpp_is_int_member(&p))
            *smpp_member_int(op, &p) = p.absent;
        else if (smpp_is_vbuf_member(&p))
            vbuf_init0(smpp_member_vbuf(op, &p));
    }
    // The two members that no parameter is read into.
    op->error_code = 0;
    // smpp_op_encode_data writes this one from 0 upward, so -1 keeps the TLV out.
    op->source_network_type = -1;
}

// Releases what the record holds but not the record itself, which suits one on the stack. The
// header and the integers keep their values; run smpp_op_init before using the record again.
void smpp_op_clear(smpp_op_t *op)
{
    if (op == nullptr)
        return;
    mgp_oh_destroy(&op->oh);
    vbuf_freeptr(&op->data);
    vbuf_init0(&op->data);
    for (int i = 0; i < SMPP_NMEMBERS; i++) {
        const smpp_param_t &p = smpp_params[i];
        if (smpp_is_vbuf_member(&p)) {
            vbuf_freeptr(smpp_member_vbuf(op, &p));
            // Left as an empty vbuf, so that a later clear finds no pointer to free again.
            vbuf_init0(smpp_member_vbuf(op, &p));
        }
    }
}

// For records from the heap, such as those of smpp_op_dup. A record on the stack takes
// smpp_op_clear instead.
void smpp_op_free(smpp_op_t *op)
{
    if (op == nullptr)
        return;
    smpp_op_clear(op);
    kax_free(op);
}

// Copies the body and the byte strings into a new heap record with storage of its own, to be
// released with smpp_op_free. The header, the integers and the option list start as smpp_op_init
// leaves them.
smpp_op_t *smpp_op_dup(const smpp_op_t *op)
{
    if (op == nullptr)
        return nullptr;
    smpp_op_t *copy = (smpp_op_t *)kax_malloc(sizeof(smpp_op_t));
    smpp_op_init(copy, nullptr, 0);
    vbuf_appendbuf(&copy->data, &op->data);
    for (int i = 0; i < SMPP_NMEMBERS; i++) {
        const smpp_param_t &p = smpp_params[i];
        if (smpp_is_vbuf_member(&p) && !(p.flags & SMPP_PF_NODUP))
            vbuf_appendbuf(smpp_member_vbuf(copy, &p), smpp_member_cvbuf(op, &p));
    }
    return copy;
}

// ---- Header ---------------------------------------------------------------------------

static uint32_t smpp_get32(const unsigned char *p)
{
    // Big-endian, most significant byte first. The casts come before the shifts because a first
    // byte of 0x80, as in a response id, would not fit a signed int once shifted by 24.
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// The reverse of smpp_get32: the value 33 is written as 00 00 00 21.
static void smpp_put32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// Reads the four header numbers; buf must hold at least SMPP_HEADER_LEN bytes, which the callers
// see to. A command_length of 10 gives a datalen of -6, which seen as unsigned is 4294967290 and
// fails their range check.
void smpp_parse_header(const unsigned char *buf, smpp_header_t *header)
{
    if (buf == nullptr || header == nullptr)
        return;
    // Unsigned arithmetic: a command_length below 16 wraps to a huge datalen that the
    // range check catches.
    header->datalen = (int)(smpp_get32(buf) - SMPP_HEADER_LEN);
    header->command_id = smpp_get32(buf + 4);
    header->command_status = (int)smpp_get32(buf + 8);
    header->trn = (int)smpp_get32(buf + 12);
}

// length is the command_length of the whole PDU, its 16 header bytes included; header->datalen is
// not used here.
int smpp_build_header(vbuf_t *vbuf, const smpp_header_t *header, int length)
{
    if (vbuf == nullptr || header == nullptr)
        return -1;
    unsigned char b[SMPP_HEADER_LEN];
    smpp_put32(b, (uint32_t)length);
    smpp_put32(b + 4, header->command_id);
    smpp_put32(b + 8, (uint32_t)header->command_status);
    smpp_put32(b + 12, (uint32_t)header->trn);
    vbuf_append2(vbuf, b, SMPP_HEADER_LEN);
    return 0;
}

// Takes the length from the body itself: 5 bytes of body give a command_length of 21, an empty
// body gives 16 and the header alone.
int smpp_build_record(vbuf_t *vbuf, const smpp_header_t *header, const vbuf_t *body)
{
    int bodylen = vbuf_length(body);
    if (smpp_build_header(vbuf, header, SMPP_HEADER_LEN + bodylen) != 0)
        return -1;
    if (bodylen > 0)
        vbuf_appendbuf(vbuf, body);
    return 0;
}

// ---- Logging helper -------------------------------------------------------------------

static void smpp_log(connectorchild_t *cc, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Formats one line and sends it to the connector's log, or to the general log when there is no
// instance or connector. Text beyond 511 bytes is cut off.
static void smpp_log(connectorchild_t *cc, int level, const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    const char *inst = cc && cc->nameno ? cc->nameno : "-";
    if (cc != nullptr && cc->connector != nullptr)
        xlog_cb3(connectorchild_logcheck, cc, cc->connector->name, cc->connector->rotate_params,
                 XLOG_FAC_CONNECTOR | level, "%s: %s %s\n", "smpp", inst, line);
    else
        xlog(level, "%s: %s %s\n", "smpp", inst, line);
}

// ---- Parsing --------------------------------------------------------------------------

static const smpp_parse_param_t bind_sm_params[] = {
    {SMPP_SYSTEMID, 1}, {SMPP_PASSWORD, 1}, {SMPP_SYSTEMTYPE, 1},    {SMPP_INTERFACEVERSION, 2},
    {SMPP_ADDRTON, 2},  {SMPP_ADDRNPI, 2},  {SMPP_ADDRESSRANGE, 1}, {-1, 0}};
// In these tables value type 1 is a NUL-terminated string and 2 a single byte, in wire order. The
// row with key -1 ends the table, and its second number says whether TLVs may follow (1) or not
// (0).
static const smpp_parse_param_t bind_resp_params[] = {{SMPP_SYSTEMID, 1}, {-1, 1}};
// SMPP_SMLENGTH has to be the last field before the end row: smpp_get_field reads the message text
// along with it, and the TLVs start right after.
static const smpp_parse_param_t submit_sm_params[] = {
    {SMPP_SERVICETYPE, 1},       {SMPP_SOURCEADDRTON, 2},   {SMPP_SOURCEADDRNPI, 2},
    {SMPP_SOURCEADDR, 1},        {SMPP_DESTADDRTON, 2},     {SMPP_DESTADDRNPI, 2},
    {SMPP_DESTADDR, 1},          {SMPP_ESMCLASS, 2},        {SMPP_PROTOCOLID, 2},
    {SMPP_PRIORITYFLAG, 2},      {SMPP_SCHEDULEDELIVERYTIME, 1}, {SMPP_VALIDITYPERIOD, 1},
    {SMPP_REGISTEREDDELIVERY, 2}, {SMPP_REPLACEIFPRESENT, 2}, {SMPP_DATACODING, 2},
    {SMPP_SMDEFAULTMSGID, 2},    {SMPP_SMLENGTH, 2},        {-1, 1}};
// A deliver_sm's schedule, validity and default message id carry nothing.
static const smpp_parse_param_t deliver_sm_params[] = {
    {SMPP_SERVICETYPE, 1},        {SMPP_SOURCEADDRTON, 2},    {SMPP_SOURCEADDRNPI, 2},
    {SMPP_SOURCEADDR, 1},         {SMPP_DESTADDRTON, 2},      {SMPP_DESTADDRNPI, 2},
    {SMPP_DESTADDR, 1},           {SMPP_ESMCLASS, 2},         {SMPP_PROTOCOLID, 2},
    {SMPP_PRIORITYFLAG, 2},       {0, 1},                     {0, 1},
    {SMPP_REGISTEREDDELIVERY, 2}, {SMPP_REPLACEIFPRESENT, 2}, {SMPP_DATACODING, 2},
    {0, 2},                       {SMPP_SMLENGTH, 2},         {-1, 1}};
// There is no message length here; the text of a data_sm arrives as a message_payload TLV.
static const smpp_parse_param_t data_sm_params[] = {
    {SMPP_SERVICETYPE, 1}, {SMPP_SOURCEADDRTON, 2}, {SMPP_SOURCEADDRNPI, 2},
    {SMPP_SOURCEADDR, 1},  {SMPP_DESTADDRTON, 2},   {SMPP_DESTADDRNPI, 2},
    {SMPP_DESTADDR, 1},    {SMPP_ESMCLASS, 2},      {SMPP_REGISTEREDDELIVERY, 2},
    {SMPP_DATACODING, 2},  {-1, 1}};
static const smpp_parse_param_t deliver_data_resp_params[] = {{SMPP_MESSAGEID, 1}, {-1, 1}};
// Ends with 0, so bytes after the source address are ignored.
static const smpp_parse_param_t query_sm_params[] = {{SMPP_MESSAGEID, 1},
                                                     {SMPP_SOURCEADDRTON, 2},
                                                     {SMPP_SOURCEADDRNPI, 2},
                                                     {SMPP_SOURCEADDR, 1},
                                                     {-1, 0}};
// SMPP_FINALDATE and SMPP_ERRORCODE have no member, so their values are found in the record's
// option list after parsing.
static const smpp_parse_param_t query_resp_params[] = {
    {SMPP_MESSAGEID, 1}, {SMPP_FINALDATE, 1}, {SMPP_MESSAGESTATE, 2}, {SMPP_ERRORCODE, 2},
    {-1, 0}};
static const smpp_parse_param_t cancel_sm_params[] = {
    {SMPP_SERVICETYPE, 1}, {SMPP_MESSAGEID, 1},   {SMPP_SOURCEADDRTON, 2},
    {SMPP_SOURCEADDRNPI, 2}, {SMPP_SOURCEADDR, 1}, {SMPP_DESTADDRTON, 2},
    {SMPP_DESTADDRNPI, 2}, {SMPP_DESTADDR, 1},   {-1, 0}};
// The new text follows its length byte, as in submit_sm, but no TLVs are read after it.
static const smpp_parse_param_t replace_sm_params[] = {
    {SMPP_MESSAGEID, 1},           {SMPP_SOURCEADDRTON, 2},     {SMPP_SOURCEADDRNPI, 2},
    {SMPP_SOURCEADDR, 1},          {SMPP_SCHEDULEDELIVERYTIME, 1}, {SMPP_VALIDITYPERIOD, 1},
    {SMPP_REGISTEREDDELIVERY, 2},  {SMPP_SMDEFAULTMSGID, 2},    {SMPP_SMLENGTH, 2},
    {-1, 0}};

// Reads one mandatory field at *pp, with *left bytes remaining; -1 when it is not there.
static int smpp_get_field(smpp_op_t *op, const smpp_parse_param_t *row, const unsigned char **pp,
                          int *left)
{
    const unsigned char *p = *pp;
    const smpp_param_t *prm = smpp_param_find(row->key);
    if (row->valuetype == 1) {
        // The terminator is searched within the remaining bytes only. A string without one is a
        // cut PDU, not a string that ends with the body.
        const unsigned char *nul =
            *left > 0 ? (const unsigned char *)memchr(p, 0, (size_t)*left) : nullptr;
        if (nul == nullptr)
            return -1;
        int len = (int)(nul - p);
        // An empty string stores nothing and the member stays as it was, yet its NUL is still
        // consumed below: "abc" takes 4 bytes, an empty string 1.
        if (len > 0)
            smpp_store_bytes(op, row->key, prm, p, len);
        *pp = p + len + 1;
        *left -= len + 1;
        return 0;
    }
    if (*left < 1)
        return -1;
    int value = p[0];
    smpp_store_int(op, row->key, prm, value);
    *pp = p + 1;
    *left -= 1;
    // The message has no row of its own, since its size is known only here. A length of 20 with 12
    // bytes left refuses the PDU; a length of 0 leaves shortmessage empty.
    if (row->key == SMPP_SMLENGTH && value > 0) {
        if (value > *left)
            return -1;
        smpp_store_bytes(op, SMPP_SHORTMESSAGE, smpp_param_find(SMPP_SHORTMESSAGE), *pp, value);
        *pp += value;
        *left -= value;
    }
    return 0;
}

// Reads TLVs to the end of the body. A TLV that runs past the end (a cut header, a length
// past the end, a value shorter than its type) makes the PDU malformed (-1): taking what
// came before would, for one, accept a cut message_payload as an empty message.
static int smpp_get_optional_fields(smpp_op_t *op, const unsigned char *p, int left)
{
    while (left > 0) {
        // Two bytes of tag and two of length are needed before anything can be read, so up to
        // three stray bytes at the end also make the PDU malformed.
        if (left < 4) {
            op->parse_error = 0xC0;
            return -1;
        }
        // Both are big-endian: 04 24 00 05 is tag 0x0424 with 5 bytes of value, 9 bytes in total.
        int tag = (p[0] << 8) | p[1];
        int len = (p[2] << 8) | p[3];
        if (len > left - 4) {
            op->parse_error = 0xC0;
            return -1;
        }
        const unsigned char *v = p + 4;
        const smpp_param_t *prm = smpp_param_find(tag);
        // A tag without a row counts as a byte string, so unknown TLVs are kept in the option list
        // under their tag.
        int width = prm ? prm->width : 0;
        if (width > 0) {
            // Only a value shorter than its type is refused. A longer one is accepted: its first
            // bytes are used and the rest skipped, because the step below goes by the length on
            // the wire.
            if (len < width) {
                op->parse_error = 0xC2;
                return -1;
            }
            int value;
            if (width == 1)
                value = v[0];
            else if (width == 2)
                value = (v[0] << 8) | v[1];
            else
                value = (int)smpp_get32(v);
            smpp_store_int(op, tag, prm, value);
        } else {
            smpp_store_bytes(op, tag, prm, v, len);
        }
        p += 4 + len;
        left -= 4 + len;
    }
    // Runs after the last TLV, so it sees the final values: a receipted id sent as "123" plus NUL
    // is held as "123".
    for (int i = 0; i < SMPP_NMEMBERS; i++)
        if (smpp_params[i].flags & SMPP_PF_CHOP)
            vbuf_chop(smpp_member_vbuf(op, &smpp_params[i]), 0);
    return 0;
}

// Walks the command's table over the body. The loop stops on the end row, and row still points
// there when its value type is read for the TLV decision.
static int smpp_parse_fields(connectorchild_t *cc, smpp_op_t *op, const smpp_parse_param_t *table)
{
    const unsigned char *p = op->data.ptr;
    int left = (int)op->data.len;
    const smpp_parse_param_t *row = table;
    for (; row->key != -1; row++) {
        if (smpp_get_field(op, row, &p, &left) != 0) {
            op->parse_error = SMPP_ESME_RINVCMDLEN; // command_length cuts the PDU short
            return -1;
        }
    }
    // Without an instance TLVs are read; on a session of version 33 or lower the bytes after the
    // mandatory fields are ignored.
    bool tlvs = cc == nullptr || cc->interfaceversion > 33;
    if (row->valuetype == 1 && tlvs)
        return smpp_get_optional_fields(op, p, left);
    return 0;
}

// Chooses the table by command id, so op->header must be filled first. An empty body gives -1,
// which is why the readers skip this call when datalen is 0.
int smpp_parse_data(connectorchild_t *cc, smpp_op_t *op)
{
    if (op == nullptr || op->data.len == 0 || op->data.ptr == nullptr)
        return -1;
    const smpp_parse_param_t *table = nullptr;
    switch (op->header.command_id) {
    case SMPP_BIND_RECEIVER:
    case SMPP_BIND_TRANSMITTER:
    case SMPP_BIND_TRANSCEIVER:
        // A starting value for the bind; the field read from the PDU replaces it.
        op->interface_version = 0x33;
        table = bind_sm_params;
        break;
    case SMPP_BIND_RECEIVER_RESP:
    case SMPP_BIND_TRANSMITTER_RESP:
    case SMPP_BIND_TRANSCEIVER_RESP: table = bind_resp_params; break;
    case SMPP_SUBMIT_SM: table = submit_sm_params; break;
    case SMPP_DELIVER_SM: table = deliver_sm_params; break;
    case SMPP_DATA_SM: table = data_sm_params; break;
    case SMPP_DELIVER_SM_RESP:
    case SMPP_DATA_SM_RESP: table = deliver_data_resp_params; break;
    case SMPP_QUERY_SM: table = query_sm_params; break;
    case SMPP_QUERY_SM_RESP: table = query_resp_params; break;
    case SMPP_CANCEL_SM: table = cancel_sm_params; break;
    case SMPP_REPLACE_SM: table = replace_sm_params; break;
    // Only the message id is read, and whatever follows it is ignored instead of making the
    // response malformed.
    case SMPP_SUBMIT_SM_RESP: {
        static const smpp_parse_param_t row = {SMPP_MESSAGEID, 1};
        const unsigned char *p = op->data.ptr;
        int left = (int)op->data.len;
        return smpp_get_field(op, &row, &p, &left);
    }
    // Commands without a table are accepted with their body unread in op->data.
    default: return 0;
    }
    return smpp_parse_fields(cc, op, table);
}

// ---- Reading --------------------------------------------------------------------------

int smpp_read_operation(connectorchild_t *cc, smpp_op_t *op, const deadline_t *deadline)
{
    // Reads one whole PDU into op: 0 when done, ZOV_READ_TIMEOUT when none began in time,
    // ZOV_READ_GONE when the connection cannot go on, 2 for an impossible length, -1 when the body
    // does not parse.
    if (op == nullptr)
        return ZOV_READ_GONE;
    unsigned char hbuf[SMPP_HEADER_LEN + 8];
    vbuf_t hv;
    vbuf_initbuf(&hv, hbuf, sizeof(hbuf));
    int ret = cc_interruptable_read(cc, &hv, SMPP_HEADER_LEN, deadline);
    // A result equal to the full header length is taken as nothing read, so the caller may try
    // again. Other failures end the session, as header bytes already taken would be lost with
    // hbuf.
    if (ret != 0)
        return ret == SMPP_HEADER_LEN ? ZOV_READ_TIMEOUT : ZOV_READ_GONE;
    xpdudump("smpp header", hv.ptr, SMPP_HEADER_LEN);
    smpp_parse_header(hv.ptr, &op->header);
    smpp_header_t *h = &op->header;
    smpp_log(cc, XLOG_DEBUG, "len=%d command_id=%x command_status=%d trn=%d", h->datalen,
             h->command_id, h->command_status, h->trn);
    // The unsigned comparison covers both ends: a negative length turns into a huge number and
    // fails like one that is too large.
    if ((unsigned)h->datalen > SMPP_MAX_DATALEN) {
        smpp_log(cc, XLOG_ERROR, "invalid data length %d for op %x trn %d", h->datalen,
                 h->command_id, h->trn);
        // The body is not read, so the stream is no longer at the start of a PDU; the cleared
        // command id keeps the caller from acting on the header.
        h->command_id = 0;
        return 2;
    }
    if (h->datalen == 0)
        return 0;
    vbuf_init(&op->data);
    deadline_t body;
    // The body gets its own deadline, because the caller's is for the wait until a PDU begins and
    // may be nearly used up by now.
    deadline_init(10, &body);
    ret = cc_interruptable_read(cc, &op->data, h->datalen, &body);
    if (ret != 0) {
        smpp_log(cc, XLOG_ERROR, "read data failed for op %x (%s) trn %d ret %d", h->command_id,
                 smpp_opname(h->command_id), h->trn, ret);
        return ZOV_READ_GONE;
    }
    ret = smpp_parse_data(cc, op);
    if (ret != 0) {
        smpp_log(cc, XLOG_ERROR, "parse data failed for op %x (%s) trn %d ret %d", h->command_id,
                 smpp_opname(h->command_id), h->trn, ret);
        // The header, and parse_error where it was set, stay in op for the caller's answer.
        return -1;
    }
    return 0;
}

// One read of what the handle holds: its buffer first, then the connection without
// blocking. The byte count, ZOV_READ_TIMEOUT when nothing is there, ZOV_READ_GONE.
static int smpp_read_now(ZOVSocket *fb, unsigned char *out, int max)
{
    // With n at 100 and rinx at 60, 40 bytes still wait in the handle. They must be served before
    // the connection is read, or the stream would get out of order.
    int buffered = fb->n - fb->rinx;
    if (buffered > 0) {
        int k = std::min(buffered, max);
        memcpy(out, fb->rbuf + fb->rinx, (size_t)k);
        fb->rinx += k;
        // An emptied buffer starts over at its beginning.
        if (fb->rinx == fb->n)
            fb->n = fb->rinx = 0;
        return k;
    }
    for (;;) {
        // Cleared before the call, so that a failure that sets no errno is not judged by an old
        // EAGAIN or EINTR.
        errno = 0;
        int r;
        if (fb->ssl != nullptr) {
            // A TLS read on a blocking socket would wait for a whole record holding the
            // session's lock, which the writer needs too.
            int fl = fb->fd >= 0 ? fcntl(fb->fd, F_GETFL) : 0;
            if (fl < 0 || ((fl & O_NONBLOCK) == 0 && fcntl(fb->fd, F_SETFL, fl | O_NONBLOCK) < 0))
                return ZOV_READ_GONE;
            r = ssl_read(fb->ssl, out, max);
        } else {
            // MSG_DONTWAIT makes this one call non-blocking without changing the mode of the
            // socket.
            r = (int)recv(fb->fd, out, (size_t)max, MSG_DONTWAIT);
            if (r < 0 && errno == ENOTSOCK) {
                // Not a socket (a pipe): read only what poll says is there.
                int ready = io_poll(fb->fd, 0, 0, 0);
                if (ready < 0)
                    return ZOV_READ_GONE;
                if (ready == 0)
                    return ZOV_READ_TIMEOUT;
                r = (int)read(fb->fd, out, (size_t)max);
            }
        }
        if (r > 0)
            return r;
        // Zero bytes mean that the peer closed its side, which differs from having nothing to read
        // yet.
        if (r == 0)
            return ZOV_READ_GONE;
        if (errno == EINTR)
            continue;
        // Would-block errors are reported as a timeout, and smpp_read_available then waits; other
        // errors end the connection.
        return errno == EAGAIN || errno == EWOULDBLOCK ? ZOV_READ_TIMEOUT : ZOV_READ_GONE;
    }
}

// Appends up to max bytes to vbuf as soon as some are there, and returns their number. It does not
// wait for a full PDU: smpp_frame tells whether the buffer holds one.
int smpp_read_available(connectorchild_t *cc, vbuf_t *vbuf, int max, const deadline_t *deadline)
{
    if (max == 0)
        return 0;
    if (cc == nullptr || vbuf == nullptr || max < 0)
        return ZOV_READ_GONE;
    ZOVSocket *fb = fd_fb_get(cc->FD);
    if (fb == nullptr || !fb_isvalid(fb) || (fb->fd < 0 && fb->ssl == nullptr)) {
        // The cleanup below is not yet armed, so this path releases the handle itself.
        fd_fb_release(fb);
        return ZOV_READ_GONE;
    }
    // From here on each return gives the handle back.
    ZOV_CLEANUP(fd_release_ptr, &fb);
    vbuf_ensure(vbuf, (uint32_t)max);
    // One byte more than max is needed for the NUL written after the data: with 10 bytes held and
    // a max of 100 the size must reach 111.
    if (vbuf->size < vbuf->len + (uint32_t)max + 1)
        return ZOV_READ_GONE; // capped buffer: the bytes have nowhere to go
    // Worked on as a copy, since a refresh pause restarts it and the caller's deadline must stay
    // unchanged.
    deadline_t current = {};
    if (deadline != nullptr)
        current = *deadline;
    bool between = vbuf->len == 0; // no part of a PDU waits in the buffer
    for (;;) {
        // Read first: a batch of requests is usually there already, and a poll before each
        // read would cost a system call for nothing.
        int k = smpp_read_now(fb, vbuf->ptr + vbuf->len, max);
        if (k > 0) {
            vbuf->len += (uint32_t)k;
            // The NUL lies behind the counted bytes, so the next read overwrites it.
            vbuf->ptr[vbuf->len] = 0;
            return k;
        }
        if (k == ZOV_READ_GONE)
            return ZOV_READ_GONE;
        // One wait lasts at most a slice, so that the terminate bit and a refresh pause are
        // looked at that often.
        long slice_usecs = (long)connector_limits.read_slice_msecs * 1000;
        struct timeval left = {slice_usecs / 1000000, slice_usecs % 1000000};
        // Without a deadline there is one attempt and no waiting.
        if (deadline == nullptr || deadline_remains(&current, &left) < 0)
            return ZOV_READ_TIMEOUT;
        long usecs = (long)left.tv_sec * 1000000 + left.tv_usec;
        if (usecs > slice_usecs)
            usecs = slice_usecs;
        // Bytes that the TLS layer has already decrypted do not show up in a poll on the
        // descriptor. Polling then would wait although data is there.
        if (fb->ssl == nullptr || ssl_pending(fb->ssl) <= 0) {
            int ready = io_poll(fb->fd, 0, (int)(usecs / 1000000), (int)(usecs % 1000000));
            if (ready < 0)
                return ZOV_READ_GONE;
            // Data that has arrived is read before the flags below are looked at.
            if (ready > 0)
                continue;
        }
        // The terminate flag ends the wait even in the middle of a PDU, unlike the two session
        // flags after it.
        int flags = cc_getflags(cc);
        if (flags & CC_FLAG_TERMINATE)
            return ZOV_READ_TIMEOUT;
        // A session that is to end reads no more, what was read is answered; but a PDU
        // begun is read whole, lest the reader take it for a connection lost.
        if ((flags & (CC_FLAG_END_SESSION | CC_FLAG_USER_LOCKED)) && between)
            return ZOV_READ_TIMEOUT;
        // After a refresh pause the wait goes on with the time that was left before it, so the
        // pause does not count against the deadline.
        if (connector_checkrefresh(cc, 1) == 1)
            deadline_init_usecs(left.tv_sec, left.tv_usec, &current);
    }
}

// Tells whether buf begins with a complete PDU: its size, 0 when more bytes are needed, or -1 for
// an impossible length. With a command_length of 33, 20 bytes give 0 and 40 give 33, leaving 7 for
// the next PDU.
int smpp_frame(connectorchild_t *cc, const unsigned char *buf, int len, smpp_header_t *header)
{
    if (buf == nullptr || len < SMPP_HEADER_LEN)
        return 0;
    smpp_parse_header(buf, header);
    if ((unsigned)header->datalen > SMPP_MAX_DATALEN) {
        xpdudump("smpp header", buf, SMPP_HEADER_LEN);
        smpp_log(cc, XLOG_ERROR, "invalid data length %d for op %x trn %d", header->datalen,
                 header->command_id, header->trn);
        // The sequence number stays in the header, while the id is cleared so that no command is
        // taken from it.
        header->command_id = 0;
        return -1;
    }
    int whole = SMPP_HEADER_LEN + header->datalen;
    return len >= whole ? whole : 0;
}

// The counterpart of smpp_read_operation for a PDU already in memory. len must be exactly the
// PDU's size, as smpp_frame returns it.
int smpp_parse_operation(connectorchild_t *cc, smpp_op_t *op, const unsigned char *pdu, int len)
{
    if (op == nullptr || pdu == nullptr || len < SMPP_HEADER_LEN)
        return -1;
    xpdudump("smpp header", pdu, SMPP_HEADER_LEN);
    smpp_parse_header(pdu, &op->header);
    smpp_header_t *h = &op->header;
    smpp_log(cc, XLOG_DEBUG, "len=%d command_id=%x command_status=%d trn=%d", h->datalen,
             h->command_id, h->command_status, h->trn);
    // A length that disagrees with the header would make the parser read part of the next PDU or
    // miss part of this one.
    if (h->datalen != len - SMPP_HEADER_LEN)
        return -1;
    if (h->datalen == 0)
        return 0;
    vbuf_init(&op->data);
    // The body is copied, so the caller may reuse its buffer while the record lives.
    vbuf_append2(&op->data, pdu + SMPP_HEADER_LEN, h->datalen);
    if (smpp_parse_data(cc, op) != 0) {
        smpp_log(cc, XLOG_ERROR, "parse data failed for op %x (%s) trn %d", h->command_id,
                 smpp_opname(h->command_id), h->trn);
        return -1;
    }
    return 0;
}

// ---- Field writers --------------------------------------------------------------------

int smpp_add_field_byte(vbuf_t *vbuf, int value)
{
    // Keeps the low 8 bits: an integer still at -1 would go out as 0xFF, which is why the builders
    // set their byte fields.
    return vbuf_appendbyte(vbuf, value & 0xff);
}

// Writes a C-string field: the value and one NUL. A NULL or empty value gives the NUL alone, so
// the field keeps its place among the others; a negative len means that data is NUL-terminated.
int smpp_add_field_string(vbuf_t *vbuf, const void *data, int len)
{
    if (vbuf == nullptr)
        return -1;
    if (data != nullptr && len < 0)
        len = (int)strlen((const char *)data);
    if (data != nullptr && len > 0) {
        // A NUL inside would end the field early on the wire and let the rest of the value
        // be read as the following fields: the field ends at the first NUL.
        const void *nul = memchr(data, 0, (size_t)len);
        if (nul != nullptr) {
            xlog(XLOG_WARNING, "%s: value with a NUL byte ends at offset %d of %d\n",
                 "smpp_add_field_string", (int)((const char *)nul - (const char *)data), len);
            len = (int)((const char *)nul - (const char *)data);
        }
        if (len > 0)
            vbuf_append2(vbuf, data, len);
    }
    return vbuf_appendbyte(vbuf, 0);
}

// A NULL vbuf counts as an empty value, which the deliver_sm encoder uses for its unused time
// fields.
int smpp_add_field_vbuf(vbuf_t *vbuf, const vbuf_t *value)
{
    return smpp_add_field_string(vbuf, value ? value->ptr : nullptr, vbuf_length(value));
}

// Writes sm_length and then the text: 160 bytes of text are preceded by the byte 0xA0, and an
// empty message is a single 0.
int smpp_add_shortmessage(smpp_op_t *op)
{
    if (op == nullptr)
        return -1;
    int len = vbuf_length(&op->shortmessage);
    // sm_length is one byte: a longer text belongs in message_payload, never cut short.
    if (len > 255) {
        xlog(XLOG_ERROR, "%s: short message of %d bytes does not fit sm_length\n",
             "smpp_add_shortmessage", len);
        // Refused before anything is appended, so no length byte is left without its text.
        return -1;
    }
    smpp_add_field_byte(&op->data, len);
    if (len > 0)
        vbuf_appendbuf(&op->data, &op->shortmessage);
    return 0;
}

// Writes one TLV whose value is n elements of size bytes in host order. NULL data gives a value of
// zero bytes of that length; a total of 0 writes nothing and counts as success.
int smpp_encode_optional_field(vbuf_t *vbuf, int tag, const void *data, int n, int size)
{
    if (vbuf == nullptr || n < 0 || size < 0)
        return -1;
    long total = (long)n * size;
    if (total == 0)
        return 0;
    // The TLV's length field has two bytes, and only element sizes 1, 2 and 4 can be converted.
    if (total > 0xFFFF || (size != 1 && size != 2 && size != 4))
        return -1;
    unsigned char h[4] = {(unsigned char)(tag >> 8), (unsigned char)tag,
                          (unsigned char)(total >> 8), (unsigned char)total};
    vbuf_append2(vbuf, h, 4);
    if (data == nullptr)
        return vbuf_memset(vbuf, 0, (int)total) >= 0 ? 0 : -1;
    if (size == 1) {
        vbuf_append2(vbuf, data, (int)total);
        return 0;
    }
    for (int i = 0; i < n; i++) {
        unsigned char b[4];
        if (size == 2) {
            uint16_t v;
            // memcpy instead of a pointer cast, because data need not be aligned for the element
            // type.
            memcpy(&v, (const unsigned char *)data + i * 2, 2);
            b[0] = (unsigned char)(v >> 8);
            b[1] = (unsigned char)v;
        } else {
            uint32_t v;
            memcpy(&v, (const unsigned char *)data + i * 4, 4);
            smpp_put32(b, v);
        }
        vbuf_append2(vbuf, b, size);
    }
    return 0;
}

int smpp_encode_optional_byte(vbuf_t *vbuf, int tag, int value)
{
    unsigned char b = (unsigned char)value;
    return smpp_encode_optional_field(vbuf, tag, &b, 1, 1);
}

// Cut to 16 bits before it is written: 65537 goes out as 00 01.
int smpp_encode_optional_short(vbuf_t *vbuf, int tag, int value)
{
    uint16_t v = (uint16_t)value;
    return smpp_encode_optional_field(vbuf, tag, &v, 1, 2);
}

// The cast keeps the bit pattern, so a negative value comes back unchanged through smpp_get32 and
// its cast to int.
int smpp_encode_optional_int(vbuf_t *vbuf, int tag, int value)
{
    uint32_t v = (uint32_t)value;
    return smpp_encode_optional_field(vbuf, tag, &v, 1, 4);
}

// An empty value produces no TLV, so it cannot be told from an absent one at the receiver.
int smpp_encode_optional_vbuf(vbuf_t *vbuf, int tag, const vbuf_t *value)
{
    if (value == nullptr || value->len == 0)
        return 0;
    return smpp_encode_optional_field(vbuf, tag, value->ptr, (int)value->len, 1);
}

// message_payload wins whenever it holds bytes, otherwise the short message is returned, even if
// empty. The pointer belongs to the record and is valid only until that member changes or is
// freed.
const unsigned char *smpp_op_message(const smpp_op_t *op, int *len)
{
    if (op == nullptr) {
        if (len)
            *len = 0;
        return nullptr;
    }
    const vbuf_t *m = op->message_payload.len > 0 ? &op->message_payload : &op->shortmessage;
    if (len)
        *len = (int)m->len;
    return m->ptr;
}

// ---- Vendor TLVs as options ----------------------------------------------------------

// The tag named by text[0..len): a whole number in the vendor range, else -1.
static int smpp_custom_tag(const char *text, int len)
{
    // The limit of 30 leaves room for the NUL that strtol needs, since text itself is not
    // terminated at len.
    if (len <= 0 || len > 30)
        return -1;
    char name[32];
    memcpy(name, text, (size_t)len);
    name[len] = 0;
    // strtol alone would also accept leading spaces and a sign.
    if (!isdigit((unsigned char)name[0]))
        return -1;
    char *end = nullptr;
    // Base 0 takes decimal, 0x and octal forms: "5120" and "0x1400" name the same tag, and a
    // leading 0 means octal.
    long tag = strtol(name, &end, 0);
    if (end == nullptr || *end != 0 || tag < SMPP_TLV_VENDOR_FIRST || tag > SMPP_TLV_VENDOR_LAST)
        return -1;
    return (int)tag;
}

// Parses "tag:hex" and adds the bytes as an option under the tag. "0x1401:0102" gives tag 0x1401
// with the two bytes 01 02. Returns -1 and adds nothing for a missing colon, a tag outside the
// vendor range, or an odd or non-hexadecimal value.
int smpp_op_add_smppoption(smpp_op_t *op, const char *text, int len)
{
    if (op == nullptr || text == nullptr)
        return -1;
    if (len < 0)
        len = (int)strlen(text);
    const char *colon = (const char *)memchr(text, ':', (size_t)len);
    if (colon == nullptr)
        return -1;
    int tag = smpp_custom_tag(text, (int)(colon - text));
    const char *hex = colon + 1;
    int hexlen = len - (int)(hex - text);
    if (tag < 0 || hexlen % 2 != 0)
        return -1;
    // Checked digit by digit beforehand, so that a bad value is refused as a whole and not decoded
    // up to the fault.
    for (int i = 0; i < hexlen; i++)
        if (!isxdigit((unsigned char)hex[i]))
            return -1;
    std::string bytes((size_t)hexlen / 2 + 1, '\0');
    int n = hex_decode2(hex, bytes.data(), hexlen);
    if (n != hexlen / 2)
        return -1;
    xlog(XLOG_DEBUG2, "%s: Add custom field 0x%x (%d bytes): %.*s\n", "smpp_op_add_smppoption",
         tag, n, hexlen, hex);
    return mgp_option_add2(&op->oh, tag, bytes.data(), n) < 0 ? -1 : 0;
}

// Parses the binary form: one byte with the length of the tag's name, the name, and the rest as
// raw value. For a len of 10 and a name of 6 characters, 10 - 1 - 6 leaves 3 bytes of value.
int smpp_op_add_custom_option(smpp_op_t *op, const char *text, int len)
{
    if (op == nullptr || text == nullptr || len < 1)
        return -1;
    // Read as unsigned, since a byte of 128 or more could otherwise turn negative and slip past
    // the limits below.
    int namelen = (unsigned char)text[0];
    if (namelen > 30 || 1 + namelen > len)
        return -1;
    int tag = smpp_custom_tag(text + 1, namelen);
    if (tag < 0)
        return -1;
    const char *value = text + 1 + namelen;
    int vlen = len - 1 - namelen;
    xlog(XLOG_DEBUG2, "%s: Add custom field 0x%x (%d bytes)\n", "smpp_op_add_custom_option", tag,
         vlen);
    return mgp_option_add2(&op->oh, tag, value, vlen) < 0 ? -1 : 0;
}

// The reverse of smpp_op_add_smppoption: writes a received vendor TLV as text with a decimal tag,
// such as "5121:01". Tags outside the vendor range give -1 and leave vbuf unchanged.
int smpp_custom_tlv_text(vbuf_t *vbuf, int tag, const void *data, int len)
{
    if (vbuf == nullptr || tag < SMPP_TLV_VENDOR_FIRST || tag > SMPP_TLV_VENDOR_LAST || len < 0 ||
        (len > 0 && !data))
        return -1;
    vbuf_appendint(vbuf, tag);
    vbuf_appendbyte(vbuf, ':');
    if (len > 0)
        vbuf_appendhex2(vbuf, data, len);
    return 0;
}

// ---- Body writers ---------------------------------------------------------------------

// The members of the TLV part, in the order they go on the wire.
static constexpr int smpp_tlv_order[] = {
    SMPP_TLV_MESSAGE_PAYLOAD,      SMPP_TLV_USER_MESSAGE_REFERENCE, SMPP_TLV_SOURCE_PORT,
    SMPP_TLV_DESTINATION_PORT,     SMPP_TLV_SAR_MSG_REF_NUM,        SMPP_TLV_SAR_TOTAL_SEGMENTS,
    SMPP_TLV_SAR_SEGMENT_SEQNUM,   SMPP_TLV_DEST_ADDR_SUBUNIT,      SMPP_TLV_MORE_MESSAGES_TO_SEND,
    SMPP_TLV_SOURCE_SUBADDRESS,    SMPP_TLV_DEST_SUBADDRESS,        SMPP_TLV_ITS_SESSION_INFO,
    SMPP_TLV_MESSAGE_STATE,        SMPP_TLV_RECEIPTED_MESSAGE_ID,   SMPP_TLV_NETWORK_ERROR_CODE,
    SMPP_TLV_BILLING_IDENTIFICATION,
};

// Resolves the tags to table rows at compile time, so writing a PDU needs no lookups by key.
static constexpr auto smpp_tlv_rows = [] {
    std::array<int, sizeof(smpp_tlv_order) / sizeof(smpp_tlv_order[0])> a{};
    for (size_t i = 0; i < a.size(); i++)
        a[i] = smpp_param_row(smpp_tlv_order[i]);
    return a;
}();

// A tag listed without a row, or with a row that has no member, stops the build; smpp_encode_param
// would otherwise read outside the record.
static constexpr bool smpp_tlv_rows_are_members()
{
    for (int row : smpp_tlv_rows)
        if (row < 0 || smpp_params[row].member == SMPP_LIST)
            return false;
    return true;
}
static_assert(smpp_tlv_rows_are_members(), "the TLV part is written from members");

// Appends the TLV of one member when it holds a value: an integer above its absent value,
// a byte string that is not empty.
static int smpp_encode_param(vbuf_t *d, const smpp_op_t *op, const smpp_param_t *p)
{
    if (p->width > 0) {
        int v = smpp_member_intvalue(op, p);
        // The absent value differs by parameter: sar_msg_ref_num has -1, so 0 is sent, while
        // message_state2 has 0, so 0 is left out.
        if (v <= p->absent)
            return 0;
        if (p->width == 1)
            return smpp_encode_optional_byte(d, p->key, v);
        if (p->width == 2)
            return smpp_encode_optional_short(d, p->key, v);
        return smpp_encode_optional_int(d, p->key, v);
    }
    const vbuf_t *v = smpp_member_cvbuf(op, p);
    if (v->len == 0)
        return 0;
    if ((p->flags & SMPP_PF_CSTRING) == 0)
        return smpp_encode_optional_vbuf(d, p->key, v);
    // A C-Octet String: the value without the NULs it may already end with, then one.
    int n = (int)v->len;
    // A value of "abc" with two NULs behind it shrinks to 3 bytes and goes out with a length of 4.
    while (n > 0 && v->ptr[n - 1] == 0)
        n--;
    // The length field must hold the value and its NUL together.
    if (n + 1 > 0xFFFF)
        return -1;
    unsigned char h[4] = {(unsigned char)(p->key >> 8), (unsigned char)p->key,
                          (unsigned char)((n + 1) >> 8), (unsigned char)(n + 1)};
    vbuf_append2(d, h, 4);
    if (n > 0)
        vbuf_append2(d, v->ptr, n);
    vbuf_appendbyte(d, 0);
    return 0;
}

// Appends the TLV part to op->data: first the members in the order of smpp_tlv_order, then the
// option list. A TLV that fails does not stop the others, but the result is then -1.
int smpp_op_encode_optionals(smpp_op_t *op)
{
    if (op == nullptr)
        return -1;
    vbuf_t *d = &op->data;
    int rc = 0;
    for (int row : smpp_tlv_rows)
        rc |= smpp_encode_param(d, op, &smpp_params[row]);
    int n = mgp_oh_noptions(&op->oh);
    for (int i = 0; i < n; i++) {
        const mgp_option_t *o = mgp_oh_at(&op->oh, i);
        // Only TLV tags: mandatory fields that a parse put in the list are no TLVs.
        if (o == nullptr || (o->flags & MGP_OPTION_DELETED) || o->key <= 0 || o->key > 0xFFFF)
            continue;
        // The builder stores this value as an integer, so it is written from there; other options
        // are written only when they hold a byte string.
        if (o->key == SMPP_TLV_USSD_SERVICE_OP)
            rc |= smpp_encode_optional_byte(d, o->key, o->u.value);
        else if (o->valuetype == MGP_TYPE_STRING)
            rc |= smpp_encode_optional_vbuf(d, o->key, &o->vbuf);
    }
    return rc == 0 ? 0 : -1;
}

// Writes a bind body in the field order of bind_sm_params; a change in one has to be matched in
// the other.
int smpp_op_encode_bind(smpp_op_t *op)
{
    if (op == nullptr)
        return -1;
    vbuf_t *d = &op->data;
    // Like the other body writers, this starts by resetting op->data, so what a parse or an
    // earlier encoding left there is replaced.
    vbuf_init(d);
    smpp_add_field_vbuf(d, &op->system_id);
    smpp_add_field_vbuf(d, &op->password);
    smpp_add_field_vbuf(d, &op->system_type);
    smpp_add_field_byte(d, op->interface_version);
    smpp_add_field_byte(d, op->addr_ton);
    smpp_add_field_byte(d, op->addr_npi);
    smpp_add_field_vbuf(d, &op->address_range);
    return 0;
}

int smpp_op_encode_bind_resp(smpp_op_t *op)
{
    if (op == nullptr)
        return -1;
    vbuf_t *d = &op->data;
    vbuf_init(d);
    // An error response has no body, so the status in the header must be set before this call.
    if (op->header.command_status != 0)
        return 0;
    smpp_add_field_vbuf(d, &op->system_id);
    // The version is announced only from 0x34 on; below that the response has no TLV.
    if (op->sc_interface_version >= 0x34)
        smpp_encode_optional_byte(d, SMPP_TLV_SC_INTERFACE_VERSION, op->sc_interface_version);
    return 0;
}

// Type, number plan and address always go together in this order; the query and replace writers
// use the triple without a destination.
static void smpp_add_source_fields(smpp_op_t *op)
{
    vbuf_t *d = &op->data;
    smpp_add_field_byte(d, op->sourceaddrton);
    smpp_add_field_byte(d, op->sourceaddrnpi);
    smpp_add_field_vbuf(d, &op->sourceaddr);
}

static void smpp_add_address_fields(smpp_op_t *op)
{
    vbuf_t *d = &op->data;
    smpp_add_source_fields(op);
    smpp_add_field_byte(d, op->destaddrton);
    smpp_add_field_byte(d, op->destaddrnpi);
    smpp_add_field_vbuf(d, &op->destaddr);
}

// Writes both PDUs with the same layout; header.command_id must be set first, as it decides which
// fields deliver_sm leaves empty or zero.
int smpp_op_encode_submit_and_deliver(smpp_op_t *op, int interface_version)
{
    if (op == nullptr)
        return -1;
    vbuf_t *d = &op->data;
    vbuf_init(d);
    bool deliver = op->header.command_id == SMPP_DELIVER_SM;
    smpp_add_field_vbuf(d, &op->service_type);
    smpp_add_address_fields(op);
    smpp_add_field_byte(d, op->esm_class);
    smpp_add_field_byte(d, op->protocol_id);
    smpp_add_field_byte(d, op->priority_flag);
    // The fields are written empty for deliver_sm instead of left out, because the reader finds
    // fields by position.
    smpp_add_field_vbuf(d, deliver ? nullptr : &op->schedule_delivery_time);
    smpp_add_field_vbuf(d, deliver ? nullptr : &op->validity_period);
    smpp_add_field_byte(d, op->registered_delivery);
    smpp_add_field_byte(d, deliver ? 0 : op->replace_if_present);
    smpp_add_field_byte(d, op->data_coding);
    // The default message id is fixed at 0, whatever the record holds.
    smpp_add_field_byte(d, 0);
    // The text ends the mandatory part, so the TLVs have to be appended after it.
    if (smpp_add_shortmessage(op) != 0)
        return -1;
    if (interface_version > 33)
        return smpp_op_encode_optionals(op);
    return 0;
}

// The body has no short message, so text left in op->shortmessage is not sent; smpp_build_data
// puts it into message_payload.
int smpp_op_encode_data(smpp_op_t *op)
{
    if (op == nullptr)
        return -1;
    vbuf_t *d = &op->data;
    vbuf_init(d);
    smpp_add_field_vbuf(d, &op->service_type);
    smpp_add_address_fields(op);
    smpp_add_field_byte(d, op->esm_class);
    smpp_add_field_byte(d, op->registered_delivery);
    smpp_add_field_byte(d, op->data_coding);
    int rc = smpp_op_encode_optionals(op);
    // These two TLVs are not in smpp_tlv_order and are added here, after the option list.
    if (op->source_network_type >= 0)
        rc |= smpp_encode_optional_byte(d, SMPP_TLV_SOURCE_NETWORK_TYPE, op->source_network_type);
    if (op->qos_time_to_live >= 0)
        rc |= smpp_encode_optional_int(d, SMPP_TLV_QOS_TIME_TO_LIVE, op->qos_time_to_live);
    return rc == 0 ? 0 : -1;
}

// Writes the body of submit_sm, deliver_sm and data_sm responses. Success carries the message id,
// a lone NUL when it is empty; an error has an empty body, except for a data_sm response with a
// status text.
int smpp_op_encode_submit_and_data_response(smpp_op_t *op)
{
    if (op == nullptr)
        return -1;
    vbuf_t *d = &op->data;
    vbuf_init(d);
    if (op->header.command_status == 0) {
        smpp_add_field_vbuf(d, &op->messageid);
        return 0;
    }
    if (op->header.command_id == SMPP_DATA_SM_RESP && op->additional_status_info_text.len > 0) {
        // The message_id field leads the body even when empty: a reader takes the body's
        // first C-string as the message id, and the TLV only after it.
        smpp_add_field_vbuf(d, &op->messageid);
        return smpp_encode_param(d, op, smpp_param_find(SMPP_TLV_ADDITIONAL_STATUS_INFO_TEXT));
    }
    return 0;
}

// The message id and the source triple, in the order of query_sm_params; no destination is sent.
int smpp_op_encode_query(smpp_op_t *op)
{
    if (op == nullptr)
        return -1;
    vbuf_t *d = &op->data;
    vbuf_init(d);
    smpp_add_field_vbuf(d, &op->messageid);
    smpp_add_source_fields(op);
    return 0;
}

int smpp_op_encode_query_response(smpp_op_t *op)
{
    if (op == nullptr)
        return -1;
    vbuf_t *d = &op->data;
    vbuf_init(d);
    smpp_add_field_vbuf(d, &op->messageid);
    // The final date is sent empty and, after the state, the error code as 0. Both bytes are
    // needed to keep the layout that query_resp_params reads.
    smpp_add_field_string(d, nullptr, 0);
    smpp_add_field_byte(d, op->message_state);
    smpp_add_field_byte(d, 0);
    return 0;
}

// The message id stands between the service type and the two address triples, as cancel_sm_params
// expects.
int smpp_op_encode_cancel(smpp_op_t *op)
{
    if (op == nullptr)
        return -1;
    vbuf_t *d = &op->data;
    vbuf_init(d);
    smpp_add_field_vbuf(d, &op->service_type);
    smpp_add_field_vbuf(d, &op->messageid);
    smpp_add_address_fields(op);
    return 0;
}

int smpp_op_encode_replace(smpp_op_t *op)
{
    if (op == nullptr)
        return -1;
    vbuf_t *d = &op->data;
    vbuf_init(d);
    smpp_add_field_vbuf(d, &op->messageid);
    smpp_add_source_fields(op);
    smpp_add_field_vbuf(d, &op->schedule_delivery_time);
    smpp_add_field_vbuf(d, &op->validity_period);
    smpp_add_field_byte(d, op->registered_delivery);
    smpp_add_field_byte(d, 0);
    // No TLVs follow in this PDU, so a text above 255 bytes cannot move to message_payload and the
    // result is -1.
    return smpp_add_shortmessage(op);
}

// Encodes the body by command id and appends header and body to vbuf. When a writer fails it
// returns -1 before vbuf is touched, so earlier PDUs in that buffer stay whole.
int smpp_op_encode(smpp_op_t *op, vbuf_t *vbuf, int interface_version)
{
    if (op == nullptr || vbuf == nullptr)
        return -1;
    int rc = 0;
    switch (op->header.command_id) {
    case SMPP_BIND_RECEIVER:
    case SMPP_BIND_TRANSMITTER:
    case SMPP_BIND_TRANSCEIVER: rc = smpp_op_encode_bind(op); break;
    case SMPP_BIND_RECEIVER_RESP:
    case SMPP_BIND_TRANSMITTER_RESP:
    case SMPP_BIND_TRANSCEIVER_RESP: rc = smpp_op_encode_bind_resp(op); break;
    case SMPP_SUBMIT_SM:
    case SMPP_DELIVER_SM: rc = smpp_op_encode_submit_and_deliver(op, interface_version); break;
    case SMPP_DATA_SM: rc = smpp_op_encode_data(op); break;
    case SMPP_SUBMIT_SM_RESP:
    case SMPP_DELIVER_SM_RESP:
    case SMPP_DATA_SM_RESP: rc = smpp_op_encode_submit_and_data_response(op); break;
    case SMPP_QUERY_SM: rc = smpp_op_encode_query(op); break;
    case SMPP_QUERY_SM_RESP: rc = smpp_op_encode_query_response(op); break;
    case SMPP_CANCEL_SM: rc = smpp_op_encode_cancel(op); break;
    case SMPP_REPLACE_SM: rc = smpp_op_encode_replace(op); break;
    default: break; // no writer: the record's data goes out as it is
    }
    if (rc != 0)
        return -1;
    // Set from the finished body, so that code using the header afterwards sees the length that
    // was really sent.
    op->header.datalen = (int)op->data.len;
    return smpp_build_record(vbuf, &op->header, &op->data);
}

// ---- PDU log --------------------------------------------------------------------------

static void smpp_log_bytes(vbuf_t *out, const char *name, const vbuf_t *value, bool hex)
{
    // Appends " name:value" to the log line, the value as hexadecimal digits or as plain text.
    vbuf_appendbyte(out, ' ');
    vbuf_append(out, name);
    vbuf_appendbyte(out, ':');
    if (hex) {
        vbuf_appendhex2(out, value->ptr, (int)value->len);
    } else {
        vbuf_append2(out, value->ptr, (int)value->len);
        // Trailing NULs of a text value would end the line early where it is printed as a C
        // string.
        vbuf_chop(out, 0);
    }
}

// Writes one PDU to the log targets of the connector: the length, members in table order, options,
// and the message last. Bit 1 of qepdu_flags hides the message text.
void smpp_pdudump2(connectorchild_t *cc, const smpp_header_t *header, const smpp_op_t *op,
                   int incoming, int qepdu_flags)
{
    if (header == nullptr)
        return;
    // Bit 1 selects the log file and bit 2 the database. With neither, it returns before any of
    // the formatting work is done.
    int targets = connector_logpdu(cc);
    if ((targets & 3) == 0)
        return;
    char command[64];
    snprintf(command, sizeof(command), "0x%08x (%s)", header->command_id,
             smpp_opname(header->command_id));
    vbuf_t fields;
    vbuf_init0(&fields);
    vbuf_append(&fields, "datalen:");
    vbuf_appendint(&fields, header->datalen);
    if (op != nullptr) {
        for (int i = 0; i < SMPP_NMEMBERS; i++) {
            const smpp_param_t &p = smpp_params[i];
            if (p.flags & (SMPP_PF_NOLOG | SMPP_PF_MESSAGE))
                continue;
            if (p.width == 0) {
                const vbuf_t *v = smpp_member_cvbuf(op, &p);
                // A secret shows up only as ":***", which tells that it was sent without revealing
                // its value or length.
                if (v->len > 0 && (p.flags & SMPP_PF_SECRET)) {
                    vbuf_appendbyte(&fields, ' ');
                    vbuf_append(&fields, p.name);
                    vbuf_append(&fields, ":***");
                } else if (v->len > 0) {
                    smpp_log_bytes(&fields, p.name, v, (p.flags & SMPP_PF_HEX) != 0);
                }
                continue;
            }
            int v = smpp_member_intvalue(op, &p);
            // The floor can lie above the absent value: more_messages_to_send is sent from 0 on
            // but logged only from 1.
            if (v <= p.floor)
                continue;
            vbuf_appendbyte(&fields, ' ');
            vbuf_append(&fields, p.name);
            vbuf_appendbyte(&fields, ':');
            vbuf_appendint(&fields, v);
        }
        int n = mgp_oh_noptions(&op->oh);
        for (int i = 0; i < n; i++) {
            const mgp_option_t *o = mgp_oh_at(&op->oh, i);
            if (o == nullptr || (o->flags & MGP_OPTION_DELETED))
                continue;
            const char *name = smpp_fieldname(o->key);
            char unnamed[16];
            if (name == nullptr) {
                // A tag without a name is logged by its number, such as "?5121", and its value in
                // hexadecimal, since nothing is known about its content.
                snprintf(unnamed, sizeof(unnamed), "?%d", o->key);
                name = unnamed;
            }
            bool hex = name == unnamed || smpp_isbinary(o->key);
            smpp_log_bytes(&fields, name, &o->vbuf, hex);
        }
        if ((qepdu_flags & 1) == 0)
            for (int i = 0; i < SMPP_NMEMBERS; i++) {
                const smpp_param_t &p = smpp_params[i];
                if ((p.flags & SMPP_PF_MESSAGE) && smpp_member_cvbuf(op, &p)->len > 0)
                    smpp_log_bytes(&fields, p.name, smpp_member_cvbuf(op, &p),
                                   (p.flags & SMPP_PF_HEX) != 0);
            }
    }
    if (targets & 1) {
        char head[64];
        snprintf(head, sizeof(head), "status:%d trn:%d", header->command_status, header->trn);
        const char *name = cc && cc->connector ? cc->connector->name : nullptr;
        xlog_cb3(connectorchild_logcheck, cc, name,
                 cc && cc->connector ? cc->connector->rotate_params : nullptr,
                 XLOG_FAC_PDU | XLOG_INFO, "%s %s op:%s %s %s\n",
                 cc && cc->nameno ? cc->nameno : "-", incoming ? "Read" : "Write", command, head,
                 vbuf_notnull(&fields));
    }
    if (targets & 2)
        connector_logpdu_db(cc, incoming, header->trn, header->command_status, command,
                            vbuf_notnull(&fields));
    // Freed only here, because both targets use the same text.
    vbuf_freeptr(&fields);
}

// The short form passes 0 as flags, so the message text is part of the log entry.
void smpp_pdudump(connectorchild_t *cc, const smpp_header_t *header, const smpp_op_t *op,
                  int incoming)
{
    smpp_pdudump2(cc, header, op, incoming, 0);
}
