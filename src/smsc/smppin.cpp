// SMPP messages received: the PDU's parameters become options of a new entry under the
// connector's incoming rules; delayed responses for proxied messages; hexadecimal ids.
#include "smsc/smppin.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "connector/ccaddress.h"
#include "connector/cccharset.h"
#include "connector/ccfailure.h"
#include "connector/ccplugin.h"
#include "connector/ccqueue.h"
#include "connector/ccreceive.h"
#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "connector/proxy.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "routing/throttle.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "message/udh.h"
#include "runtime/charset.h"
#include "runtime/vbufappend.h"
#include "smsc/smpppdu.h"

// Status codes this module answers with.
#define ESME_RINVMSGLEN 0x01
#define ESME_RSYSERR 0x08
#define ESME_RINVSRCADR 0x0A
#define ESME_RINVDSTADR 0x0B
#define ESME_RMSGQFUL 0x14
#define ESME_RINVESMCLASS 0x43
#define ESME_RINVSRCTON 0x48
#define ESME_RINVSRCNPI 0x49
#define ESME_RINVDSTTON 0x50
#define ESME_RINVDSTNPI 0x51
#define ESME_RINVSCHED 0x61
#define ESME_RINVEXPIRY 0x62
#define ESME_RINVUDH 0xC0

#define SMPP_ESM_UDHI 0x40
#define SMPP_ESM_REPLYPATH 0x80
#define SMPP_ESM_RECEIPT 0x3C

__extension__ typedef unsigned __int128 smpp_u128_t;

// A byte string of the PDU as text, without the NULs peers put at its end.
static std::string smpp_text(const vbuf_t *v)
{
    std::string s((const char *)vbuf_notnull(v), (size_t)vbuf_length(v));
    while (!s.empty() && s.back() == '\0')
        s.pop_back();
    return s;
}

// ---- Times ----------------------------------------------------------------------------

static int two_digits(const char *p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

int smpp_parsetime(connectorchild_t *cc, const char *text, int len, time_t now, int *secs)
{
    if (secs != nullptr)
        *secs = 0;
    if (text == nullptr)
        return -1;
    if (len < 0)
        len = (int)strlen(text);
    while (len > 0 && text[len - 1] == '\0')
        len--;
    if (len == 0)
        return -1;
    // YYMMDDhhmmss, a tenths digit, nn quarter hours, and R (relative), + or - (absolute).
    if (len != 16)
        return 1;
    for (int i = 0; i < 15; i++)
        if (text[i] < '0' || text[i] > '9')
            return 1;
    char p = text[15];
    if (p != 'R' && p != '+' && p != '-')
        return 1;
    int year = two_digits(text), month = two_digits(text + 2), day = two_digits(text + 4);
    int hour = two_digits(text + 6), min = two_digits(text + 8), sec = two_digits(text + 10);
    int nn = two_digits(text + 13);
    char type[2] = {p, 0};
    CCLOG(cc, XLOG_DEBUG2, "%s: got year %d month %d days %d hour %d min %d sec %d tz %d type `%s'\n",
          __func__, year, month, day, hour, min, sec, nn, type);
    if (p == 'R') {
        long long r = year * 32140800LL + month * 2678400LL + day * 86400LL + hour * 3600LL +
                      min * 60LL + sec;
        if (secs != nullptr)
            *secs = (int)r; // at most 99 "years" of 372 days: within an int
        return 0;
    }
    // A date that is no date is refused rather than rolled into another one.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59 ||
        nn > 48)
        return 1;
    struct tm tm = {};
    tm.tm_year = year < 70 ? year + 100 : year;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // The fields are the wall clock of the zone nn quarter hours from UTC; reading them as
    // UTC and taking the offset off gives the instant without depending on the local
    // daylight-saving rules of the day the text names.
    time_t instant = timegm(&tm) - (p == '-' ? -1 : 1) * (time_t)nn * 900;
    if (secs != nullptr)
        *secs = (int)(instant - now);
    return 0;
}

int smpp_parsevp(connectorchild_t *cc, const char *text, time_t now)
{
    int secs = 0;
    int rc = smpp_parsetime(cc, text, -1, now, &secs);
    return rc < 0 ? -1 : rc > 0 ? 0 : secs;
}

// ---- Message text ---------------------------------------------------------------------

int smpp_set_message(connectorthread_t *ct, QE *qe, const unsigned char *bytes, int length,
                     int udhi)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    int flags = connector_getflags(connector, CONNECTOR_FLAGS);
    if (bytes == nullptr || length < 0)
        length = 0;
    int udhlen = 0;
    bool cdma = (flags & CONNECTOR_FLAG_CDMA) == CONNECTOR_FLAG_CDMA;
    if (cdma) {
        qe_update_udh(qe, bytes, &udhlen, length, 1);
        CCLOG(cc, XLOG_DEBUG, "%s: %s cdma udhlen=%d\n", __func__, cc->nameno, udhlen);
    } else if (udhi) {
        qe_update_udh(qe, bytes, &udhlen, length, 0);
        CCLOG(cc, XLOG_DEBUG, "%s: %s udhlen=%d\n", __func__, cc->nameno, udhlen);
        // A header whose length byte runs past the message reports no length at all; it
        // is still a header the peer announced and that cannot be used, not text.
        if (qe->udh == nullptr)
            return ESME_RINVUDH;
    }
    if (udhlen > 0) {
        if (qe->udh == nullptr)
            return ESME_RINVUDH;
        qe_option_replace2(qe, MGP_KEY_ORIGINAL_UDH, (const char *)bytes, udhlen);
    }
    int len = connector_formatmessage_in(cc, qe, (const char *)bytes + udhlen, length - udhlen);
    if (len == 0 && (flags & CONNECTOR_FLAG_REJECT_EMPTY)) {
        const char *dest = qe_option_get(qe, MGP_KEY_DESTADDR);
        if (dest != nullptr && *dest)
            CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message to %s on the way in\n", __func__,
                  cc->nameno, dest);
        else
            CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message on the way in\n", __func__,
                  cc->nameno);
        return ESME_RINVMSGLEN;
    }
    return 0;
}

// ---- Addresses a client may send ------------------------------------------------------

// The longest address of a submit_sm or deliver_sm (21 octets with the NUL), and of a
// data_sm (65), which may carry addresses other than numbers.
#define SMPP_ADDR_MAX 20
#define SMPP_DATA_SM_ADDR_MAX 64
// An alphanumeric address fills at most the ten octets of a GSM address: 11 septets.
#define SMPP_ALPHA_SEPTETS_MAX 11

#define SMPP_TON_INTERNATIONAL 1
#define SMPP_TON_ALPHANUMERIC 5
#define SMPP_NPI_ISDN 1

// The type-of-number values SMPP defines (unknown to abbreviated).
static bool smpp_ton_defined(int ton) { return ton >= 0 && ton <= 6; }

// The numbering plans SMPP defines: unknown, ISDN, data, telex, land mobile, national,
// private, ERMES, Internet, WAP client id.
static bool smpp_npi_defined(int npi)
{
    switch (npi) {
    case 0: case 1: case 3: case 4: case 6: case 8: case 9: case 10: case 14: case 18:
        return true;
    default: return false;
    }
}

// A number: digits, after a '+' that applications put before international numbers.
static bool smpp_digits_only(const std::string &a)
{
    size_t i = !a.empty() && a[0] == '+' ? 1 : 0;
    if (i == a.size())
        return false;
    for (; i < a.size(); i++)
        if (a[i] < '0' || a[i] > '9')
            return false;
    return true;
}

// An alphanumeric address: printable characters of the GSM alphabet (read as Latin-1, as
// the address is written out), at most 11 septets (an extension character takes two).
static bool smpp_alphanumeric_ok(const std::string &a)
{
    int septets = 0;
    for (unsigned char c : a) {
        int g = c >= 0x20 && c != 0x7F ? iso88591_to_gsm[c] : -1;
        if (g < 0)
            return false;
        septets += g == 0x1B ? 2 : 1;
    }
    return septets <= SMPP_ALPHA_SEPTETS_MAX;
}

// One address with its TON and NPI: 0, or which of the three is wrong (1 the address, 2
// TON, 3 NPI). An empty address is the core's to judge (a source the connector fills in).
static int smpp_address_fault(const std::string &a, int ton, int npi, int maxlen)
{
    if (ton != -1 && !smpp_ton_defined(ton))
        return 2;
    if (npi != -1 && !smpp_npi_defined(npi))
        return 3;
    if (a.size() > (size_t)maxlen)
        return 1;
    if (a.empty())
        return 0;
    if (ton == SMPP_TON_ALPHANUMERIC)
        return smpp_alphanumeric_ok(a) ? 0 : 1;
    if ((ton == SMPP_TON_INTERNATIONAL || npi == SMPP_NPI_ISDN) && !smpp_digits_only(a))
        return 1;
    return 0;
}

// The addresses of a client's message against what SMPP allows: 0, or the status that
// names the first fault (source before destination).
static int smpp_check_addresses(connectorchild_t *cc, const smpp_op_t *op)
{
    int maxlen = op->header.command_id == SMPP_DATA_SM ? SMPP_DATA_SM_ADDR_MAX : SMPP_ADDR_MAX;
    std::string source = smpp_text(&op->sourceaddr), dest = smpp_text(&op->destaddr);
    static const int source_status[] = {0, ESME_RINVSRCADR, ESME_RINVSRCTON, ESME_RINVSRCNPI};
    static const int dest_status[] = {0, ESME_RINVDSTADR, ESME_RINVDSTTON, ESME_RINVDSTNPI};
    int fault = smpp_address_fault(source, op->sourceaddrton, op->sourceaddrnpi, maxlen);
    int status = source_status[fault];
    if (fault == 0) {
        fault = smpp_address_fault(dest, op->destaddrton, op->destaddrnpi, maxlen);
        status = dest_status[fault];
    }
    if (status != 0)
        CCLOG(cc, XLOG_INFO,
              "%s: %s refusing addresses (source %d bytes TON %d NPI %d, destination %d bytes "
              "TON %d NPI %d) with 0x%02x\n",
              __func__, cc->nameno, (int)source.size(), op->sourceaddrton, op->sourceaddrnpi,
              (int)dest.size(), op->destaddrton, op->destaddrnpi, (unsigned)status);
    return status;
}

// ---- Building the entry ---------------------------------------------------------------

static int smpp_dlr_value(int registered_delivery)
{
    static const int by_low_bits[4] = {0, 1, 8, 16};
    int v = by_low_bits[registered_delivery & 3];
    if (registered_delivery & 0x10)
        v |= 2;
    return v;
}

// The vendor TLVs of the PDU as SMPPOPTION values "tag:HEX".
static void smpp_add_custom_options(QE *qe, const smpp_op_t *op)
{
    for (int i = 0; i < mgp_oh_noptions(&op->oh); i++) {
        auto *o = mgp_oh_at(&op->oh, i);
        if (o == nullptr || mgp_option_isdeleted(o) || o->key < SMPP_TLV_VENDOR_FIRST ||
            o->key > SMPP_TLV_VENDOR_LAST)
            continue;
        vbuf_t text;
        vbuf_init0(&text);
        if (smpp_custom_tlv_text(&text, o->key, vbuf_notnull(&o->vbuf), vbuf_length(&o->vbuf)) == 0)
            qe_option_addvbuf(qe, MGP_KEY_SMPPOPTION, &text);
        vbuf_freeptr(&text);
    }
}

// The validity of the PDU: 0 with *vp set (CONNECTOR_VP_NOT_SET for none), or the status.
static int smpp_validity(connectorchild_t *cc, const smpp_op_t *op, time_t now, int *vp)
{
    *vp = CONNECTOR_VP_NOT_SET;
    std::string text = smpp_text(&op->validity_period);
    if (text.size() == 16) {
        int secs = 0;
        if (smpp_parsetime(cc, text.data(), (int)text.size(), now, &secs) != 0) {
            CCLOG(cc, XLOG_INFO, "%s: %s refusing validity period `%s'\n", __func__, cc->nameno,
                  text.c_str());
            return ESME_RINVEXPIRY;
        }
        *vp = secs;
        return 0;
    }
    if (op->qos_time_to_live != INT_MIN) {
        *vp = op->qos_time_to_live;
        return 0;
    }
    // A validity period of another length is no SMPP time; without qos_time_to_live to
    // take its place it would silently become the connector's default.
    if (!text.empty()) {
        CCLOG(cc, XLOG_INFO, "%s: %s refusing validity period `%s'\n", __func__, cc->nameno,
              text.c_str());
        return ESME_RINVEXPIRY;
    }
    return 0;
}

int smpp_handle_submit(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp,
                       connectorchild_t *pcc)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    uint32_t command = op->header.command_id;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter op 0x%02lx\n", __func__, cc->nameno,
          (unsigned long)command);
    resp->qe = nullptr;

    // A client's message carries addresses SMPP allows, or none of it is taken; what an
    // SMSC delivers on an outgoing bind is its own to judge.
    if (connector->type == CONNECTOR_TYPE_IN) {
        int status = smpp_check_addresses(cc, op);
        if (status != 0)
            return status;
    }

    if (connectors_totalqueuesizeexceeded(connector, ct))
        return ESME_RMSGQFUL;

    QE *qe = connector_createqe(cc);
    int forced_source = 0;
    std::string source = smpp_text(&op->sourceaddr), dest = smpp_text(&op->destaddr);
    int rc = connector_setaddresses(cc, qe, source.c_str(), dest.c_str(), &forced_source);
    if (rc != 0) {
        qe_free0(qe);
        return rc == MGP_RETCODE_INVALID_DEST     ? ESME_RINVDSTADR
               : rc == MGP_RETCODE_INVALID_SOURCE ? ESME_RINVSRCADR
                                                  : ESME_RSYSERR;
    }
    connector_setaddrton(connector, qe, 0, 0, forced_source ? -1 : op->sourceaddrton);
    connector_setaddrnpi(connector, qe, 0, 0, forced_source ? -1 : op->sourceaddrnpi);
    connector_setaddrton(connector, qe, 1, 0, op->destaddrton);
    connector_setaddrnpi(connector, qe, 1, 0, op->destaddrnpi);

    int forcedlen = 0;
    const char *forced = connector_foption_get2(connector, MGP_KEY_SERVICETYPEIN, &forcedlen);
    std::string service_type = smpp_text(&op->service_type);
    if (forced != nullptr && forcedlen > 0)
        qe_option_replace2(qe, MGP_KEY_SERVICETYPE, forced, forcedlen);
    else if (!service_type.empty())
        qe_option_replace2(qe, MGP_KEY_SERVICETYPE, service_type.data(), (int)service_type.size());

    if (op->data_coding >= 0)
        qe_parsedcs(qe, op->data_coding);

    // The dispatcher clears the mask already; clearing again costs nothing and keeps the
    // rule where the bits are read.
    int esm = op->esm_class > 0 ? op->esm_class & ~connector->esmclass_clearmask : 0;
    if (esm & SMPP_ESM_REPLYPATH)
        qe_option_addint(qe, MGP_KEY_REPLYPATH, 1);
    if ((esm & 3) != 0 && command != SMPP_DELIVER_SM)
        qe_option_addint(qe, MGP_KEY_MESSAGEMODE, esm & 3);

    if (op->source_sub_address.len > 0)
        qe_option_replace_vbuf(qe, MGP_KEY_SOURCESUBADDRESS, &op->source_sub_address);
    if (op->destport >= 0)
        qe_option_addint(qe, MGP_KEY_DESTPORT, op->destport);
    if (op->sourceport >= 0)
        qe_option_addint(qe, MGP_KEY_SOURCEPORT, op->sourceport);
    if (op->dest_sub_address.len > 0)
        qe_option_replace_vbuf(qe, MGP_KEY_DESTSUBADDRESS, &op->dest_sub_address);
    if (op->priority_flag > 0)
        qe_option_addint(qe, MGP_KEY_PRIORITY, 1);
    if (op->protocol_id > 0)
        qe_option_addint(qe, MGP_KEY_PROTOCOLID, op->protocol_id);
    if (op->registered_delivery > 0)
        qe_option_addint(qe, MGP_KEY_DLR, smpp_dlr_value(op->registered_delivery));

    time_t now = time(nullptr);
    std::string sched = smpp_text(&op->schedule_delivery_time);
    if (!sched.empty()) {
        int secs = 0;
        if (smpp_parsetime(cc, sched.data(), (int)sched.size(), now, &secs) != 0) {
            CCLOG(cc, XLOG_INFO, "%s: %s refusing schedule_delivery_time `%s'\n", __func__,
                  cc->nameno, sched.c_str());
            qe_free0(qe);
            return ESME_RINVSCHED;
        }
        if (secs > 0)
            qe_option_replacetime(qe, MGP_KEY_DELTIME, now + secs);
    }

    if (op->sar_total_segments >= 0)
        qe_option_addint(qe, MGP_KEY_CONCATSMSMAX, op->sar_total_segments);
    if (op->sar_segment_seqnum >= 0)
        qe_option_addint(qe, MGP_KEY_CONCATSMSSEQ, op->sar_segment_seqnum);
    if (op->sar_msg_ref_num >= 0)
        qe_option_addint(qe, MGP_KEY_CONCATSMSREF, op->sar_msg_ref_num);
    if (op->dest_addr_subunit > 0)
        qe_option_addint(qe, MGP_KEY_MSGCLASS, op->dest_addr_subunit - 1);
    int ussd = mgp_oh_getint(&op->oh, SMPP_TLV_USSD_SERVICE_OP, -1);
    if (ussd >= 0) {
        char buf[16];
        snprintf(buf, sizeof buf, "%d", ussd);
        qe_option_add(qe, MGP_KEY_SMPP_USSD_SERVICE_OP, buf);
    }
    if (op->its_session_info.len > 0)
        qe_option_replace_vbuf(qe, MGP_KEY_ITSSESSIONINFO, &op->its_session_info);
    if (op->billing_id.len > 1)
        qe_option_add2(qe, MGP_KEY_BILLINGID, (const char *)op->billing_id.ptr + 1,
                       (int)op->billing_id.len - 1);

    int vp = CONNECTOR_VP_NOT_SET;
    rc = smpp_validity(cc, op, now, &vp);
    if (rc != 0) {
        qe_free0(qe);
        return rc;
    }
    if (vp != CONNECTOR_VP_NOT_SET && pcc != nullptr)
        qe_option_replaceint(qe, MGP_KEY_VP, vp);
    else
        connector_checkvp(cc, qe, vp);

    int length = 0;
    const unsigned char *bytes = smpp_op_message(op, &length);
    rc = smpp_set_message(ct, qe, bytes, length, (esm & SMPP_ESM_UDHI) != 0);
    if (rc != 0) {
        qe_free0(qe);
        return rc;
    }
    // A client's text goes out whole in at most LONGMESSAGE parts, or is refused: a longer
    // one would be cut after it was accepted. What an SMSC delivers is not measured.
    int parts = connector->type == CONNECTOR_TYPE_IN ? connector_count_parts(connector, qe) : 1;
    if (parts == 0) {
        CCLOG(cc, XLOG_INFO,
              "%s: %s refusing a message of %d bytes: more than %d parts of %d characters\n",
              __func__, cc->nameno, length, connector->longmessage, connector->messagelength);
        qe_free0(qe);
        return ESME_RINVMSGLEN;
    }
    // Credits and the receive throttle count the parts the message goes out as: a long
    // message_payload or data_sm is as many messages as the parts it becomes.
    if (cc_check_credits_parts(cc, parts) != 0) {
        qe_free0(qe);
        return ESME_RSYSERR;
    }
    throttle_control_cc_parts(cc, parts);

    if (op->more_messages_to_send >= 0)
        qe_option_replaceint(qe, MGP_KEY_MMS, op->more_messages_to_send);
    if (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN)
        smpp_add_custom_options(qe, op);

    rc = connector_plugin(cc, 1, qe, nullptr);
    if (rc != 0) {
        qe_free0(qe);
        return rc < 0 ? ESME_RSYSERR : rc;
    }
    resp->qe = qe;
    return 0;
}

int smpp_receipt_refused(connectorthread_t *ct, const smpp_op_t *op)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    if (op->esm_class <= 0 || (op->esm_class & SMPP_ESM_RECEIPT) == 0 ||
        connector->type != CONNECTOR_TYPE_IN)
        return 0;
    if (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_ALLOW_INJECT_DLR)
        return 0;
    CCLOG(cc, XLOG_INFO, "%s: %s refusing a receipt from the application (esm_class 0x%02x)\n",
          __func__, cc->nameno, op->esm_class);
    return ESME_RINVESMCLASS;
}

// ---- Message ids ----------------------------------------------------------------------

int smpp_print_hexid_int(char *buf, long long id)
{
    return snprintf(buf, 32, "%llX", (unsigned long long)id);
}

int smpp_print_hexid(char *buf, QE *qe) { return smpp_print_hexid_int(buf, (long long)qe_id_i(qe)); }

static void smpp_set_message_id(int hexid, long long id, const char *idtext, smpp_op_t *respop)
{
    uint32_t request = respop->header.command_id & ~SMPP_GENERIC_NACK;
    vbuf_init(&respop->messageid);
    if (request == SMPP_DELIVER_SM)
        return;
    if (hexid) {
        char buf[32];
        int n = smpp_print_hexid_int(buf, id);
        vbuf_append2(&respop->messageid, buf, n);
    } else if (idtext != nullptr) {
        vbuf_append(&respop->messageid, idtext);
    }
}

void smpp_add_message_id(connectorthread_t *ct, long long id, const char *idtext,
                         smpp_op_t *respop)
{
    int hexid = connector_getflags(ct->cc->connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_HEXID;
    smpp_set_message_id(hexid, id, idtext, respop);
}

void smpp_hex_to_decimal(connectorthread_t *ct, vbuf_t *messageid)
{
    connectorchild_t *cc = ct->cc;
    std::string text = smpp_text(messageid);
    CCLOG(cc, XLOG_DEBUG, "%s: %s hex decoding `%s', with length %d\n", __func__, cc->nameno,
          text.c_str(), (int)text.size());
    if (text.empty())
        return;
    if (text.size() > 32) {
        CCLOG(cc, XLOG_WARNING, "%s: %s cannot hex decode `%s', it is too long\n", __func__,
              cc->nameno, text.c_str());
        return;
    }
    // Every length is one number: a short id read as hexadecimal but written back in
    // hexadecimal would never match the decimal id of its receipt.
    smpp_u128_t value = 0;
    for (char c : text) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) {
            CCLOG(cc, XLOG_WARNING, "%s: %s cannot hex decode `%s', it is not hexadecimal\n",
                  __func__, cc->nameno, text.c_str());
            return;
        }
        value = value * 16 + (unsigned)d;
    }
    char digits[48];
    int n = 0;
    do {
        digits[n++] = (char)('0' + (int)(value % 10));
        value /= 10;
    } while (value != 0);
    vbuf_init(messageid);
    while (n > 0)
        vbuf_appendbyte(messageid, digits[--n]);
    if (text.size() >= 16)
        CCLOG(cc, XLOG_DEBUG, "%s: %s decoded 128 bits into `%s'\n", __func__, cc->nameno,
              vbuf_notnull(messageid));
    else
        CCLOG(cc, XLOG_DEBUG, "%s: %s decoded into `%s'\n", __func__, cc->nameno,
              vbuf_notnull(messageid));
}

// ---- Delayed responses ----------------------------------------------------------------

smpp_pd_t *smpp_pd_create(connectorchild_t *cc, const smpp_op_t *op)
{
    auto *pd = (smpp_pd_t *)kax_calloc(1, sizeof(smpp_pd_t));
    pd->operation = (int)op->header.command_id;
    pd->trn = op->header.trn;
    pd->cc = cc;
    if (cc != nullptr) {
        pd->connector = cc->connector;
        pd->instance = cc->instance;
        pd->session = cc_session(cc);
    }
    return pd;
}

// Encodes the response and queues it for the writer of session on cc, the session its
// request came in: one writer writes every byte of a session, in order, so that no answer
// lands inside another that a full connection cut, and no thread waits on the socket
// holding the session's locks. A reply for an ended session is dropped. A program's own
// session, which has one thread and no writer loop, is written at once.
static int smpp_write_response(connectorchild_t *cc, uint32_t session, smpp_op_t *resp)
{
    vbuf_t out;
    vbuf_init0(&out);
    int rc = -1;
    if (smpp_op_encode(resp, &out, cc->interfaceversion) < 0) {
        vbuf_freeptr(&out);
        return -1;
    }
    if (cc_getstate(cc) == KAXTHREADSTATE_NULL) {
        // A program's own session (no instance state), whose one thread writes.
        mutex_lock(cc->trnlock);
        if (cc->session_generation == session)
            rc = fd_write_vbuf(cc->FD, &out) < 0 ? -1 : 0;
        mutex_unlock(cc->trnlock);
    } else {
        oppending_t *op = oppending_create();
        vbuf_appendbuf(&op->vbuf, &out);
        op->trn = resp->header.trn;
        op->operation = resp->header.command_id;
        op->flags |= OPPENDING_FLAG_ACTIVITY;
        rc = cc_add_reply_for_session(cc, session, op);
        if (rc != 0)
            CCLOG(cc, XLOG_INFO, "%s: %s session %u has ended, reply trn %d dropped\n", __func__,
                  cc->nameno, session, resp->header.trn);
    }
    if (rc == 0)
        smpp_pdudump(cc, &resp->header, resp, 0);
    vbuf_freeptr(&out);
    return rc;
}

void smpp_answer_receipt(void *arg, int rc)
{
    auto *pd = (smpp_pd_t *)arg;
    if (pd == nullptr)
        return;
    connectorchild_t *cc = pd->cc;
    // A slot that holds another record means this one was retired (and may be freed); an
    // ended session is not answered: its peer sends the receipt again. A report that could
    // not be saved is refused, as in a reader's batch, so that the peer sends it again.
    if (cc != nullptr && connector_getchild(pd->connector, pd->instance) == cc && !cc_isidle(cc)) {
        smpp_op_t resp;
        smpp_op_init(&resp, nullptr, 0);
        resp.header.command_id = (uint32_t)pd->operation | SMPP_GENERIC_NACK;
        resp.header.trn = pd->trn;
        resp.header.command_status = rc == 0 ? 0 : ESME_RMSGQFUL;
        CCLOG(cc, XLOG_DEBUG, "%s: %s receipt trn %d answered with 0x%x after its report\n", __func__,
              cc->nameno, pd->trn, (unsigned)resp.header.command_status);
        smpp_write_response(cc, pd->session, &resp);
        smpp_op_clear(&resp);
    }
    kax_free(pd);
}

void smpp_post_response(connectorchild_t *cc, QE *qe, int status)
{
    qe_rare_t *rare = qe != nullptr ? qe->rare : nullptr;
    if (rare == nullptr)
        return;
    auto *pd = (smpp_pd_t *)rare->proxydata;
    rare->post_response = nullptr;
    if (pd == nullptr)
        return;
    connectorchild_t *target = pd->cc;
    uint32_t session = pd->session;
    if (target != nullptr) {
        // A slot that holds another record means this one was retired (and may be freed).
        if (connector_getchild(pd->connector, pd->instance) != target) {
            xlog(XLOG_INFO, "%s: instance %d is gone, ignoring reply for qe %s\n", __func__,
                 pd->instance, qe_id_s(qe));
            target = nullptr;
            goto done;
        }
    } else {
        target = connector_getmyproxycc(cc);
        CCLOG(cc, XLOG_DEBUG, "%s: %s using default proxy cc `%s' instead\n", __func__,
              cc_name(cc), cc_name(target));
        if (target != nullptr)
            session = cc_session(target);
    }
    if (target == nullptr)
        goto done;
    if (pd->owed && target == pd->cc)
        proxy_paid(target, session);
    if (cc_isidle(target)) {
        CCLOG(target, XLOG_INFO, "%s: %s is idle, ignoring reply for qe %s\n", __func__,
              target->nameno, qe_id_s(qe));
        goto done;
    }
    {
        CCLOG(target, XLOG_DEBUG, "%s: %s qe %s operation 0x%02x trn %d status %d\n", __func__,
              target->nameno, qe_id_s(qe), (unsigned)pd->operation, pd->trn, status);
        smpp_op_t resp;
        smpp_op_init(&resp, nullptr, 0);
        resp.header.command_id = (uint32_t)pd->operation | SMPP_GENERIC_NACK;
        resp.header.trn = pd->trn;
        vbuf_t errmess;
        vbuf_init0(&errmess);
        resp.header.command_status =
            status == 0 ? 0 : connector_proxied_error(target, status, 0xFF, &errmess);
        if (resp.header.command_status == 0) {
            int hexid = connector_getflags(target->connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_HEXID;
            smpp_set_message_id(hexid, (long long)qe_id_i(qe), qe_id_s(qe), &resp);
        } else if ((uint32_t)pd->operation == SMPP_DATA_SM && vbuf_length(&errmess) > 0) {
            vbuf_appendbuf(&resp.additional_status_info_text, &errmess);
        }
        smpp_write_response(target, session, &resp);
        vbuf_freeptr(&errmess);
        smpp_op_clear(&resp);
    }
done:
    if (rare->proxydata_free != nullptr)
        rare->proxydata_free(pd);
    else
        kax_free(pd);
    rare->proxydata = nullptr;
    rare->proxydata_free = nullptr;
}
