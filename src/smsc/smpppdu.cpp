#include "smsc/smpppdu.h"

#include <climits>
#include <cstdarg>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector/connector.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/vbufappend.h"
#include "runtime/xstring.h"
#include "runtime/xtime.h"

// ---- Name tables ----------------------------------------------------------------------

struct smpp_name_t {
    uint32_t id;
    const char *name;
};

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

const char *smpp_opname(uint32_t id)
{
    for (const smpp_name_t &n : smpp_opnames)
        if (n.id == id)
            return n.name;
    return "UNKNOWN";
}

static const smpp_name_t smpp_fieldnames[] = {
    {SMPP_SYSTEMID, "SYSTEMID"},
    {SMPP_PASSWORD, "PASSWORD"},
    {SMPP_SYSTEMTYPE, "SYSTEMTYPE"},
    {SMPP_INTERFACEVERSION, "INTERFACEVERSION"},
    {SMPP_ADDRTON, "ADDRTON"},
    {SMPP_SOURCEADDRTON, "SOURCEADDRTON"},
    {SMPP_DESTADDRTON, "DESTADDRTON"},
    {SMPP_ESMEADDRTON, "ESMEADDRTON"},
    {SMPP_ADDRNPI, "ADDRNPI"},
    {SMPP_SOURCEADDRNPI, "SOURCEADDRNPI"},
    {SMPP_DESTADDRNPI, "DESTADDRNPI"},
    {SMPP_ESMEADDRNPI, "ESMEADDRNPI"},
    {SMPP_ADDRESSRANGE, "ADDRESSRANGE"},
    {SMPP_SOURCEADDR, "SOURCEADDR"},
    {SMPP_DESTADDR, "DESTADDR"},
    {SMPP_ESMEADDR, "ESMEADDR"},
    {SMPP_SERVICETYPE, "SERVICETYPE"},
    {SMPP_ESMCLASS, "ESMCLASS"},
    {SMPP_PROTOCOLID, "PROTOCOLID"},
    {SMPP_PRIORITYFLAG, "PRIORITYFLAG"},
    {SMPP_SCHEDULEDELIVERYTIME, "SCHEDULEDELIVERYTIME"},
    {SMPP_VALIDITYPERIOD, "VALIDITYPERIOD"},
    {SMPP_REGISTEREDDELIVERY, "REGISTEREDDELIVERY"},
    {SMPP_REPLACEIFPRESENT, "REPLACEIFPRESENT"},
    {SMPP_DATACODING, "DATACODING"},
    {SMPP_SMDEFAULTMSGID, "SMDEFAULTMSGID"},
    {SMPP_SMLENGTH, "SMLENGTH"},
    {SMPP_SHORTMESSAGE, "SHORTMESSAGE"},
    {SMPP_MESSAGEID, "MESSAGEID"},
    {SMPP_NUMBEROFDESTS, "NUMBEROFDESTS"},
    {SMPP_DESTFLAG, "DESTFLAG"},
    {SMPP_NOUNSUCCESS, "NOUNSUCCESS"},
    {SMPP_DLNAME, "DLNAME"},
    {SMPP_MESSAGESTATE, "MESSAGESTATE"},
    {SMPP_FINALDATE, "FINALDATE"},
    {SMPP_ERRORCODE, "ERRORCODE"},
    {SMPP_SOURCEADDR_READABLE, "SOURCEADDR_READABLE"},
};

// TLV widths: 0 bytes as they came, else an integer of that many bytes.
struct smpp_tlv_t {
    int tag;
    const char *name;
    int width;
};

static const smpp_tlv_t smpp_tlvs[] = {
    {0x0005, "DESTADDRSUBUNIT", 1},
    {0x0006, "DESTNETWORKTYPE", 0},
    {0x0007, "DESTBEARERTYPE", 0},
    {0x0008, "DESTTELEMATICSID", 0},
    {0x000D, "SOURCEADDRSUBUNIT", 0},
    {0x000E, "SOURCENETWORKTYPE", 0},
    {0x000F, "SOURCEBEARERTYPE", 0},
    {0x0010, "SOURCETELEMATICSID", 0},
    {0x0017, "QOSTIMETOLIVE", 4},
    {0x0019, "PAYLOADTYPE", 1},
    {0x001D, "ADDITIONALSTATUSINFOTEXT", 0},
    {0x001E, "RECEIPTEDMESSAGEID", 0},
    {0x0030, "MSMSGWAITFACILITIES", 0},
    {0x0201, "PRIVACYINDICATOR", 1},
    {0x0202, "SOURCESUBADDRESS", 0},
    {0x0203, "DESTSUBADDRESS", 0},
    {0x0204, "USERMESSAGEREFERENCE", 2},
    {0x0205, "USERRESPONSECODE", 1},
    {0x020A, "SOURCEPORT", 2},
    {0x020B, "DESTINATIONPORT", 2},
    {0x020C, "SARMSGREFNUM", 2},
    {0x020D, "LANGUAGEINDICATOR", 1},
    {0x020E, "SARTOTALSEGMENTS", 1},
    {0x020F, "SARSEGMENTSEQNUM", 1},
    {0x0210, "SCINTERFACEVERSION", 1},
    {0x0302, "CALLBACKNUMPRESIND", 0},
    {0x0303, "CALLBACKNUMATAG", 0},
    {0x0304, "NUMBEROFMESSAGES", 0},
    {0x0381, "CALLBACKNUM", 0},
    {0x0420, "DPFRESULT", 0},
    {0x0421, "SETDPF", 1},
    {0x0422, "MSAVAILABILITYSTATUS", 0},
    {0x0423, "NETWORKERRORCODE", 0},
    {0x0424, "MESSAGEPAYLOAD", 0},
    {0x0425, "DELIVERYFAILUREREASON", 0},
    {0x0426, "MOREMESSAGESTOSEND", 1},
    {0x0427, "MESSAGESTATE2", 1},
    {0x0501, "USSDSERVICEOP", 1},
    {0x060B, "BILLINGIDENTIFIER", 0},
    {0x1201, "DISPLAYTIME", 0},
    {0x1203, "SMSSIGNAL", 0},
    {0x1204, "MSVALIDITY", 0},
    {0x130C, "ALERTONMESSAGEDELIVERY", 0},
    {0x1380, "ITSREPLYTYPE", 0},
    {0x1383, "ITSSESSIONINFO", 0},
};

static const smpp_tlv_t *smpp_tlv_find(int tag)
{
    for (const smpp_tlv_t &t : smpp_tlvs)
        if (t.tag == tag)
            return &t;
    return nullptr;
}

const char *smpp_fieldname(int key)
{
    for (const smpp_name_t &n : smpp_fieldnames)
        if ((int)n.id == key)
            return n.name;
    const smpp_tlv_t *t = smpp_tlv_find(key);
    return t ? t->name : nullptr;
}

const int smpp_binaryfields[] = {SMPP_SHORTMESSAGE, 0x0006, 0x000E, 0x0202, 0x0203,
                                 0x0204,            0x0423, 0x0424, 0x0426, 0x0381,
                                 0x0303,            0x1383, 0x060B, -1};

static bool smpp_isbinary(int key)
{
    for (const int *k = smpp_binaryfields; *k != -1; k++)
        if (*k == key)
            return true;
    return false;
}

// ---- Members by key -------------------------------------------------------------------

static int *smpp_int_member(smpp_op_t *op, int key)
{
    switch (key) {
    case SMPP_INTERFACEVERSION: return &op->interface_version;
    case SMPP_ADDRTON: return &op->addr_ton;
    case SMPP_SOURCEADDRTON: return &op->sourceaddrton;
    case SMPP_DESTADDRTON: return &op->destaddrton;
    case SMPP_ADDRNPI: return &op->addr_npi;
    case SMPP_SOURCEADDRNPI: return &op->sourceaddrnpi;
    case SMPP_DESTADDRNPI: return &op->destaddrnpi;
    case SMPP_ESMCLASS: return &op->esm_class;
    case SMPP_PROTOCOLID: return &op->protocol_id;
    case SMPP_PRIORITYFLAG: return &op->priority_flag;
    case SMPP_REGISTEREDDELIVERY: return &op->registered_delivery;
    case SMPP_REPLACEIFPRESENT: return &op->replace_if_present;
    case SMPP_DATACODING: return &op->data_coding;
    case SMPP_SMDEFAULTMSGID: return &op->sm_default_msg_id;
    case SMPP_SMLENGTH: return &op->sm_length;
    case SMPP_MESSAGESTATE: return &op->message_state;
    case 0x0005: return &op->dest_addr_subunit;
    case 0x0017: return &op->qos_time_to_live;
    case 0x0204: return &op->user_message_reference;
    case 0x020A: return &op->sourceport;
    case 0x020B: return &op->destport;
    case 0x020C: return &op->sar_msg_ref_num;
    case 0x020E: return &op->sar_total_segments;
    case 0x020F: return &op->sar_segment_seqnum;
    case 0x0210: return &op->sc_interface_version;
    case 0x0426: return &op->more_messages_to_send;
    case 0x0427: return &op->message_state2;
    default: return nullptr;
    }
}

static vbuf_t *smpp_str_member(smpp_op_t *op, int key)
{
    switch (key) {
    case SMPP_SYSTEMID: return &op->system_id;
    case SMPP_PASSWORD: return &op->password;
    case SMPP_SYSTEMTYPE: return &op->system_type;
    case SMPP_SOURCEADDR: return &op->sourceaddr;
    case SMPP_DESTADDR: return &op->destaddr;
    case SMPP_SERVICETYPE: return &op->service_type;
    case SMPP_SCHEDULEDELIVERYTIME: return &op->schedule_delivery_time;
    case SMPP_VALIDITYPERIOD: return &op->validity_period;
    case SMPP_SHORTMESSAGE: return &op->shortmessage;
    case SMPP_MESSAGEID: return &op->messageid;
    case SMPP_SOURCEADDR_READABLE: return &op->sourceaddr_readable;
    case 0x001D: return &op->additional_status_info_text;
    case 0x001E: return &op->receipted_message_id;
    case 0x0202: return &op->source_sub_address;
    case 0x0203: return &op->dest_sub_address;
    case 0x0423: return &op->network_error_code;
    case 0x0424: return &op->message_payload;
    case 0x060B: return &op->billing_id;
    case 0x1383: return &op->its_session_info;
    default: return nullptr;
    }
}

static void smpp_store_int(smpp_op_t *op, int key, int value)
{
    int *member = smpp_int_member(op, key);
    if (member != nullptr)
        *member = value;
    else
        mgp_option_addint(&op->oh, key, value); // key 0 is refused: nothing wants it
}

static void smpp_store_bytes(smpp_op_t *op, int key, const unsigned char *p, int len)
{
    vbuf_t *member = smpp_str_member(op, key);
    if (member != nullptr) {
        vbuf_init(member);
        vbuf_append2(member, p, len);
    } else if (key > 0) {
        // Added as plain text: the list's own add would read tag 199 as a "name=value"
        // custom option and drop or rewrite the peer's bytes.
        mgp_oh_add0(&op->oh, mgp_option_create_string(key, (const char *)p, len));
    }
}

// ---- Records --------------------------------------------------------------------------

// The byte strings of a record, in member order.
#define SMPP_STRINGS(X)                                                                        \
    X(address_range)                                                                           \
    X(billing_id) X(destaddr) X(dest_sub_address) X(its_session_info) X(messageid)            \
        X(message_payload) X(network_error_code) X(password) X(receipted_message_id)          \
            X(schedule_delivery_time) X(service_type) X(shortmessage)                          \
                X(additional_status_info_text) X(source_sub_address) X(sourceaddr)             \
                    X(sourceaddr_readable) X(system_id) X(system_type) X(validity_period)

void smpp_op_init(smpp_op_t *op, void *databuf, int datasize)
{
    if (op == nullptr)
        return;
    memset(&op->header, 0, sizeof(op->header));
    mgp_oh_init(&op->oh, 4);
    if (databuf != nullptr && datasize > 0)
        vbuf_initbuf(&op->data, databuf, datasize);
    else
        vbuf_init0(&op->data);
#define SMPP_INIT_STR(m) vbuf_init0(&op->m);
    SMPP_STRINGS(SMPP_INIT_STR)
#undef SMPP_INIT_STR
    op->addr_ton = op->addr_npi = op->data_coding = -1;
    op->dest_addr_subunit = 0;
    op->destaddrnpi = op->destaddrton = op->destport = -1;
    op->error_code = 0;
    op->esm_class = op->interface_version = -1;
    op->message_state = op->message_state2 = 0;
    op->more_messages_to_send = -1;
    op->priority_flag = op->protocol_id = 0;
    op->qos_time_to_live = INT_MIN;
    op->registered_delivery = -1;
    op->replace_if_present = 0;
    op->sar_msg_ref_num = op->sar_segment_seqnum = op->sar_total_segments = -1;
    op->sc_interface_version = op->sm_default_msg_id = 0;
    op->sm_length = op->sourceaddrnpi = op->sourceaddrton = -1;
    op->source_network_type = op->sourceport = op->user_message_reference = -1;
}

void smpp_op_clear(smpp_op_t *op)
{
    if (op == nullptr)
        return;
    mgp_oh_destroy(&op->oh);
    vbuf_freeptr(&op->data);
    vbuf_init0(&op->data);
#define SMPP_CLEAR_STR(m)                                                                      \
    vbuf_freeptr(&op->m);                                                                      \
    vbuf_init0(&op->m);
    SMPP_STRINGS(SMPP_CLEAR_STR)
#undef SMPP_CLEAR_STR
}

void smpp_op_free(smpp_op_t *op)
{
    if (op == nullptr)
        return;
    smpp_op_clear(op);
    kax_free(op);
}

smpp_op_t *smpp_op_dup(const smpp_op_t *op)
{
    if (op == nullptr)
        return nullptr;
    smpp_op_t *copy = (smpp_op_t *)kax_malloc(sizeof(smpp_op_t));
    smpp_op_init(copy, nullptr, 0);
    vbuf_appendbuf(&copy->data, &op->data);
#define SMPP_DUP_STR(m) vbuf_appendbuf(&copy->m, &op->m);
    SMPP_DUP_STR(additional_status_info_text)
    SMPP_DUP_STR(billing_id)
    SMPP_DUP_STR(destaddr)
    SMPP_DUP_STR(dest_sub_address)
    SMPP_DUP_STR(its_session_info)
    SMPP_DUP_STR(messageid)
    SMPP_DUP_STR(message_payload)
    SMPP_DUP_STR(network_error_code)
    SMPP_DUP_STR(password)
    SMPP_DUP_STR(receipted_message_id)
    SMPP_DUP_STR(schedule_delivery_time)
    SMPP_DUP_STR(service_type)
    SMPP_DUP_STR(shortmessage)
    SMPP_DUP_STR(source_sub_address)
    SMPP_DUP_STR(sourceaddr)
    SMPP_DUP_STR(system_id)
    SMPP_DUP_STR(system_type)
    SMPP_DUP_STR(validity_period)
#undef SMPP_DUP_STR
    return copy;
}

// ---- Header ---------------------------------------------------------------------------

static uint32_t smpp_get32(const unsigned char *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static void smpp_put32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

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
static const smpp_parse_param_t bind_resp_params[] = {{SMPP_SYSTEMID, 1}, {-1, 1}};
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
static const smpp_parse_param_t data_sm_params[] = {
    {SMPP_SERVICETYPE, 1}, {SMPP_SOURCEADDRTON, 2}, {SMPP_SOURCEADDRNPI, 2},
    {SMPP_SOURCEADDR, 1},  {SMPP_DESTADDRTON, 2},   {SMPP_DESTADDRNPI, 2},
    {SMPP_DESTADDR, 1},    {SMPP_ESMCLASS, 2},      {SMPP_REGISTEREDDELIVERY, 2},
    {SMPP_DATACODING, 2},  {-1, 1}};
static const smpp_parse_param_t deliver_data_resp_params[] = {{SMPP_MESSAGEID, 1}, {-1, 1}};
static const smpp_parse_param_t query_sm_params[] = {{SMPP_MESSAGEID, 1},
                                                     {SMPP_SOURCEADDRTON, 2},
                                                     {SMPP_SOURCEADDRNPI, 2},
                                                     {SMPP_SOURCEADDR, 1},
                                                     {-1, 0}};
static const smpp_parse_param_t query_resp_params[] = {
    {SMPP_MESSAGEID, 1}, {SMPP_FINALDATE, 1}, {SMPP_MESSAGESTATE, 2}, {SMPP_ERRORCODE, 2},
    {-1, 0}};
static const smpp_parse_param_t cancel_sm_params[] = {
    {SMPP_SERVICETYPE, 1}, {SMPP_MESSAGEID, 1},   {SMPP_SOURCEADDRTON, 2},
    {SMPP_SOURCEADDRNPI, 2}, {SMPP_SOURCEADDR, 1}, {SMPP_DESTADDRTON, 2},
    {SMPP_DESTADDRNPI, 2}, {SMPP_DESTADDR, 1},   {-1, 0}};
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
    if (row->valuetype == 1) {
        const unsigned char *nul =
            *left > 0 ? (const unsigned char *)memchr(p, 0, (size_t)*left) : nullptr;
        if (nul == nullptr)
            return -1;
        int len = (int)(nul - p);
        if (len > 0)
            smpp_store_bytes(op, row->key, p, len);
        *pp = p + len + 1;
        *left -= len + 1;
        return 0;
    }
    if (*left < 1)
        return -1;
    int value = p[0];
    smpp_store_int(op, row->key, value);
    *pp = p + 1;
    *left -= 1;
    if (row->key == SMPP_SMLENGTH && value > 0) {
        if (value > *left)
            return -1;
        smpp_store_bytes(op, SMPP_SHORTMESSAGE, *pp, value);
        *pp += value;
        *left -= value;
    }
    return 0;
}

// Reads TLVs until the bytes run out or one does not fit; what came before stays.
static void smpp_get_optional_fields(smpp_op_t *op, const unsigned char *p, int left)
{
    while (left >= 4) {
        int tag = (p[0] << 8) | p[1];
        int len = (p[2] << 8) | p[3];
        if (len + 4 > left)
            break;
        const unsigned char *v = p + 4;
        const smpp_tlv_t *t = smpp_tlv_find(tag);
        int width = t ? t->width : 0;
        if (width > 0) {
            if (len < width)
                break;
            int value;
            if (width == 1)
                value = v[0];
            else if (width == 2)
                value = (v[0] << 8) | v[1];
            else
                value = (int)smpp_get32(v);
            smpp_store_int(op, tag, value);
        } else {
            smpp_store_bytes(op, tag, v, len);
        }
        p += 4 + len;
        left -= 4 + len;
    }
    vbuf_chop(&op->receipted_message_id, 0);
}

static int smpp_parse_fields(connectorchild_t *cc, smpp_op_t *op, const smpp_parse_param_t *table)
{
    const unsigned char *p = op->data.ptr;
    int left = (int)op->data.len;
    const smpp_parse_param_t *row = table;
    for (; row->key != -1; row++)
        if (smpp_get_field(op, row, &p, &left) != 0)
            return -1;
    bool tlvs = cc == nullptr || cc->interface_version > 33;
    if (row->valuetype == 1 && tlvs)
        smpp_get_optional_fields(op, p, left);
    return 0;
}

int smpp_parse_data(connectorchild_t *cc, smpp_op_t *op)
{
    if (op == nullptr || op->data.len == 0 || op->data.ptr == nullptr)
        return -1;
    const smpp_parse_param_t *table = nullptr;
    switch (op->header.command_id) {
    case SMPP_BIND_RECEIVER:
    case SMPP_BIND_TRANSMITTER:
    case SMPP_BIND_TRANSCEIVER:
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
    case SMPP_SUBMIT_SM_RESP: {
        static const smpp_parse_param_t row = {SMPP_MESSAGEID, 1};
        const unsigned char *p = op->data.ptr;
        int left = (int)op->data.len;
        return smpp_get_field(op, &row, &p, &left);
    }
    default: return 0;
    }
    return smpp_parse_fields(cc, op, table);
}

// ---- Reading --------------------------------------------------------------------------

int smpp_read_operation(connectorchild_t *cc, smpp_op_t *op, const deadline_t *deadline)
{
    if (op == nullptr)
        return ZOV_READ_GONE;
    unsigned char hbuf[SMPP_HEADER_LEN + 8];
    vbuf_t hv;
    vbuf_initbuf(&hv, hbuf, sizeof(hbuf));
    int ret = cc_interruptable_read(cc, &hv, SMPP_HEADER_LEN, deadline);
    if (ret != 0)
        return ret == SMPP_HEADER_LEN ? ZOV_READ_TIMEOUT : ZOV_READ_GONE;
    xpdudump("smpp header", hv.ptr, SMPP_HEADER_LEN);
    smpp_parse_header(hv.ptr, &op->header);
    smpp_header_t *h = &op->header;
    smpp_log(cc, XLOG_DEBUG, "len=%d command_id=%x command_status=%d trn=%d", h->datalen,
             h->command_id, h->command_status, h->trn);
    if ((unsigned)h->datalen > SMPP_MAX_DATALEN) {
        smpp_log(cc, XLOG_ERROR, "invalid data length %d for op %x trn %d", h->datalen,
                 h->command_id, h->trn);
        h->command_id = 0;
        return 2;
    }
    if (h->datalen == 0)
        return 0;
    vbuf_init(&op->data);
    deadline_t body;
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
        return -1;
    }
    return 0;
}

// ---- Field writers --------------------------------------------------------------------

int smpp_add_field_byte(vbuf_t *vbuf, int value)
{
    return vbuf_appendbyte(vbuf, value & 0xff);
}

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

int smpp_add_field_vbuf(vbuf_t *vbuf, const vbuf_t *value)
{
    return smpp_add_field_string(vbuf, value ? value->ptr : nullptr, vbuf_length(value));
}

int smpp_add_shortmessage(smpp_op_t *op)
{
    if (op == nullptr)
        return -1;
    int len = vbuf_length(&op->shortmessage);
    // sm_length is one byte: a longer text belongs in message_payload, never cut short.
    if (len > 255) {
        xlog(XLOG_ERROR, "%s: short message of %d bytes does not fit sm_length\n",
             "smpp_add_shortmessage", len);
        return -1;
    }
    smpp_add_field_byte(&op->data, len);
    if (len > 0)
        vbuf_appendbuf(&op->data, &op->shortmessage);
    return 0;
}

int smpp_encode_optional_field(vbuf_t *vbuf, int tag, const void *data, int n, int size)
{
    if (vbuf == nullptr || n < 0 || size < 0)
        return -1;
    long total = (long)n * size;
    if (total == 0)
        return 0;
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

int smpp_encode_optional_short(vbuf_t *vbuf, int tag, int value)
{
    uint16_t v = (uint16_t)value;
    return smpp_encode_optional_field(vbuf, tag, &v, 1, 2);
}

int smpp_encode_optional_int(vbuf_t *vbuf, int tag, int value)
{
    uint32_t v = (uint32_t)value;
    return smpp_encode_optional_field(vbuf, tag, &v, 1, 4);
}

int smpp_encode_optional_vbuf(vbuf_t *vbuf, int tag, const vbuf_t *value)
{
    if (value == nullptr || value->len == 0)
        return 0;
    return smpp_encode_optional_field(vbuf, tag, value->ptr, (int)value->len, 1);
}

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
    if (len <= 0 || len > 30)
        return -1;
    char name[32];
    memcpy(name, text, (size_t)len);
    name[len] = 0;
    if (!isdigit((unsigned char)name[0]))
        return -1;
    char *end = nullptr;
    long tag = strtol(name, &end, 0);
    if (end == nullptr || *end != 0 || tag < 0x1400 || tag > 0xFFFF)
        return -1;
    return (int)tag;
}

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

int smpp_op_add_custom_option(smpp_op_t *op, const char *text, int len)
{
    if (op == nullptr || text == nullptr || len < 1)
        return -1;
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

int smpp_custom_tlv_text(vbuf_t *vbuf, int tag, const void *data, int len)
{
    if (vbuf == nullptr || tag < 0x1400 || tag > 0xFFFF || len < 0 || (len > 0 && !data))
        return -1;
    vbuf_appendint(vbuf, tag);
    vbuf_appendbyte(vbuf, ':');
    if (len > 0)
        vbuf_appendhex2(vbuf, data, len);
    return 0;
}

// ---- Body writers ---------------------------------------------------------------------

int smpp_op_encode_optionals(smpp_op_t *op)
{
    if (op == nullptr)
        return -1;
    vbuf_t *d = &op->data;
    int rc = 0;
    if (op->message_payload.len > 0)
        rc |= smpp_encode_optional_vbuf(d, 0x0424, &op->message_payload);
    if (op->user_message_reference >= 0)
        rc |= smpp_encode_optional_short(d, 0x0204, op->user_message_reference);
    if (op->sourceport >= 0)
        rc |= smpp_encode_optional_short(d, 0x020A, op->sourceport);
    if (op->destport >= 0)
        rc |= smpp_encode_optional_short(d, 0x020B, op->destport);
    if (op->sar_msg_ref_num >= 0)
        rc |= smpp_encode_optional_short(d, 0x020C, op->sar_msg_ref_num);
    if (op->sar_total_segments >= 0)
        rc |= smpp_encode_optional_byte(d, 0x020E, op->sar_total_segments);
    if (op->sar_segment_seqnum >= 0)
        rc |= smpp_encode_optional_byte(d, 0x020F, op->sar_segment_seqnum);
    if (op->dest_addr_subunit > 0)
        rc |= smpp_encode_optional_byte(d, 0x0005, op->dest_addr_subunit);
    if (op->more_messages_to_send >= 0)
        rc |= smpp_encode_optional_byte(d, 0x0426, op->more_messages_to_send);
    rc |= smpp_encode_optional_vbuf(d, 0x0202, &op->source_sub_address);
    rc |= smpp_encode_optional_vbuf(d, 0x0203, &op->dest_sub_address);
    rc |= smpp_encode_optional_vbuf(d, 0x1383, &op->its_session_info);
    if (op->message_state2 != 0)
        rc |= smpp_encode_optional_byte(d, 0x0427, op->message_state2);
    rc |= smpp_encode_optional_vbuf(d, 0x001E, &op->receipted_message_id);
    rc |= smpp_encode_optional_vbuf(d, 0x0423, &op->network_error_code);
    rc |= smpp_encode_optional_vbuf(d, 0x060B, &op->billing_id);
    int n = pbuf_size(&op->oh.options);
    for (int i = 0; i < n; i++) {
        const mgp_option_t *o = (const mgp_option_t *)pbuf_getat(&op->oh.options, i);
        // Only TLV tags: mandatory fields that a parse put in the list are no TLVs.
        if (o == nullptr || (o->flags & MGP_OPTION_DELETED) || o->key <= 0 || o->key > 0xFFFF)
            continue;
        if (o->key == 0x0501)
            rc |= smpp_encode_optional_byte(d, o->key, o->u.value);
        else if (o->valuetype == MGP_TYPE_STRING)
            rc |= smpp_encode_optional_vbuf(d, o->key, &o->vbuf);
    }
    return rc == 0 ? 0 : -1;
}

int smpp_op_encode_bind(smpp_op_t *op)
{
    if (op == nullptr)
        return -1;
    vbuf_t *d = &op->data;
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
    if (op->header.command_status != 0)
        return 0;
    smpp_add_field_vbuf(d, &op->system_id);
    if (op->sc_interface_version >= 0x34)
        smpp_encode_optional_byte(d, 0x0210, op->sc_interface_version);
    return 0;
}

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
    smpp_add_field_vbuf(d, deliver ? nullptr : &op->schedule_delivery_time);
    smpp_add_field_vbuf(d, deliver ? nullptr : &op->validity_period);
    smpp_add_field_byte(d, op->registered_delivery);
    smpp_add_field_byte(d, deliver ? 0 : op->replace_if_present);
    smpp_add_field_byte(d, op->data_coding);
    smpp_add_field_byte(d, 0);
    if (smpp_add_shortmessage(op) != 0)
        return -1;
    if (interface_version > 33)
        return smpp_op_encode_optionals(op);
    return 0;
}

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
    if (op->source_network_type >= 0)
        rc |= smpp_encode_optional_byte(d, 0x000E, op->source_network_type);
    if (op->qos_time_to_live >= 0)
        rc |= smpp_encode_optional_int(d, 0x0017, op->qos_time_to_live);
    return rc == 0 ? 0 : -1;
}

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
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_appendbuf(&text, &op->additional_status_info_text);
        vbuf_chop(&text, 0);
        vbuf_appendbyte(&text, 0);
        int rc = smpp_encode_optional_vbuf(d, 0x001D, &text);
        vbuf_freeptr(&text);
        return rc;
    }
    return 0;
}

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
    smpp_add_field_string(d, nullptr, 0);
    smpp_add_field_byte(d, op->message_state);
    smpp_add_field_byte(d, 0);
    return 0;
}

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
    return smpp_add_shortmessage(op);
}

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
    op->header.datalen = (int)op->data.len;
    return smpp_build_record(vbuf, &op->header, &op->data);
}

// ---- PDU log --------------------------------------------------------------------------

struct smpp_intlog_t {
    int key;
    size_t offset;
    int floor;
};

#define SMPP_IL(key, m, floor) {key, offsetof(smpp_op_t, m), floor}
static const smpp_intlog_t smpp_intlog[] = {
    SMPP_IL(SMPP_ADDRTON, addr_ton, -1),
    SMPP_IL(SMPP_ADDRNPI, addr_npi, -1),
    SMPP_IL(SMPP_DATACODING, data_coding, -1),
    SMPP_IL(SMPP_DESTADDRNPI, destaddrnpi, -1),
    SMPP_IL(0x0005, dest_addr_subunit, 0),
    SMPP_IL(SMPP_DESTADDRTON, destaddrton, -1),
    SMPP_IL(0x020B, destport, -1),
    SMPP_IL(SMPP_ESMCLASS, esm_class, -1),
    SMPP_IL(SMPP_INTERFACEVERSION, interface_version, -1),
    SMPP_IL(SMPP_MESSAGESTATE, message_state, 0),
    SMPP_IL(0x0427, message_state2, 0),
    SMPP_IL(0x0426, more_messages_to_send, 0),
    SMPP_IL(SMPP_PRIORITYFLAG, priority_flag, 0),
    SMPP_IL(SMPP_PROTOCOLID, protocol_id, 0),
    SMPP_IL(0x0017, qos_time_to_live, INT_MIN),
    SMPP_IL(SMPP_REGISTEREDDELIVERY, registered_delivery, -1),
    SMPP_IL(SMPP_REPLACEIFPRESENT, replace_if_present, 0),
    SMPP_IL(0x020C, sar_msg_ref_num, -1),
    SMPP_IL(0x020F, sar_segment_seqnum, -1),
    SMPP_IL(0x020E, sar_total_segments, -1),
    SMPP_IL(0x0210, sc_interface_version, 0),
    SMPP_IL(SMPP_SMDEFAULTMSGID, sm_default_msg_id, 0),
    SMPP_IL(SMPP_SOURCEADDRNPI, sourceaddrnpi, -1),
    SMPP_IL(SMPP_SOURCEADDRTON, sourceaddrton, -1),
    SMPP_IL(0x020A, sourceport, -1),
    SMPP_IL(0x0204, user_message_reference, -1),
};
#undef SMPP_IL

struct smpp_strlog_t {
    const char *name;
    size_t offset;
    bool hex;
};

#define SMPP_SL(name, m, hex) {name, offsetof(smpp_op_t, m), hex}
static const smpp_strlog_t smpp_strlog[] = {
    SMPP_SL("ADDITIONALSTATUSINFOTEXT", additional_status_info_text, true),
    SMPP_SL("BILLINGIDENTIFIER", billing_id, true),
    SMPP_SL("DESTADDR", destaddr, false),
    SMPP_SL("DESTSUBADDRESS", dest_sub_address, true),
    SMPP_SL("ITSSESSIONINFO", its_session_info, true),
    SMPP_SL("MESSAGEID", messageid, false),
    SMPP_SL("NETWORKERRORCODE", network_error_code, true),
    SMPP_SL("PASSWORD", password, false),
    SMPP_SL("RECEIPTEDMESSAGEID", receipted_message_id, false),
    SMPP_SL("SCHEDULEDELIVERYTIME", schedule_delivery_time, false),
    SMPP_SL("SERVICETYPE", service_type, false),
    SMPP_SL("SOURCESUBADDRESS", source_sub_address, true),
    SMPP_SL("SOURCEADDR", sourceaddr, false),
    SMPP_SL("SOURCEADDR_READABLE", sourceaddr_readable, false),
    SMPP_SL("SYSTEMID", system_id, false),
    SMPP_SL("SYSTEMTYPE", system_type, false),
    SMPP_SL("VALIDITYPERIOD", validity_period, false),
};
#undef SMPP_SL

static void smpp_log_bytes(vbuf_t *out, const char *name, const vbuf_t *value, bool hex)
{
    vbuf_appendbyte(out, ' ');
    vbuf_append(out, name);
    vbuf_appendbyte(out, ':');
    if (hex) {
        vbuf_appendhex2(out, value->ptr, (int)value->len);
    } else {
        vbuf_append2(out, value->ptr, (int)value->len);
        vbuf_chop(out, 0);
    }
}

void smpp_pdudump2(connectorchild_t *cc, const smpp_header_t *header, const smpp_op_t *op,
                   int incoming, int qepdu_flags)
{
    if (header == nullptr)
        return;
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
        for (const smpp_intlog_t &il : smpp_intlog) {
            int v = *(const int *)((const char *)op + il.offset);
            if (v <= il.floor)
                continue;
            vbuf_appendbyte(&fields, ' ');
            vbuf_append(&fields, smpp_fieldname(il.key));
            vbuf_appendbyte(&fields, ':');
            vbuf_appendint(&fields, v);
        }
        for (const smpp_strlog_t &sl : smpp_strlog) {
            const vbuf_t *v = (const vbuf_t *)((const char *)op + sl.offset);
            if (v->len > 0)
                smpp_log_bytes(&fields, sl.name, v, sl.hex);
        }
        int n = pbuf_size(&op->oh.options);
        for (int i = 0; i < n; i++) {
            const mgp_option_t *o = (const mgp_option_t *)pbuf_getat(&op->oh.options, i);
            if (o == nullptr || (o->flags & MGP_OPTION_DELETED))
                continue;
            const char *name = smpp_fieldname(o->key);
            char unnamed[16];
            if (name == nullptr) {
                snprintf(unnamed, sizeof(unnamed), "?%d", o->key);
                name = unnamed;
            }
            bool hex = name == unnamed || smpp_isbinary(o->key);
            smpp_log_bytes(&fields, name, &o->vbuf, hex);
        }
        if ((qepdu_flags & 1) == 0) {
            if (op->message_payload.len > 0)
                smpp_log_bytes(&fields, "MESSAGEPAYLOAD", &op->message_payload, true);
            if (op->shortmessage.len > 0)
                smpp_log_bytes(&fields, "SHORTMESSAGE", &op->shortmessage, true);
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
    vbuf_freeptr(&fields);
}

void smpp_pdudump(connectorchild_t *cc, const smpp_header_t *header, const smpp_op_t *op,
                  int incoming)
{
    smpp_pdudump2(cc, header, op, incoming, 0);
}
