// UCP operations built from message pieces: the address step with OTOA and the
// alphanumeric OADC, text with MT and NB, validity and deferred delivery, the notification
// request of a 51, and the choice of operation for a piece.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "connector/cccharset.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/qepdu.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/protocol.h"
#include "runtime/url.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "smsc/gsmseptet.h"
#include "smsc/ucpmsg.h"

// ---- Addresses and times --------------------------------------------------------------

const char *ucp_ton2otoa(int ton)
{
    // Other types get no OTOA text, so the caller has to test for null before appending.
    return ton == 1 ? "1139" : ton == 5 ? "5039" : nullptr;
}

// An absent or empty OTOA gives ton -1, which keeps "nothing said" apart from ton 0, the result
// for a text that is neither of the two known ones. The pair with ucp_ton2otoa is therefore exact
// only for 1 and 5.
void ucp_otoa2ton(const vbuf_t *otoa, int *ton, int *npi)
{
    *ton = -1;
    *npi = 0;
    if (otoa == nullptr || vbuf_length(otoa) == 0)
        return;
    if (vbuf_strcmp(otoa, "5039") == 0) {
        *ton = 5;
    } else if (vbuf_strcmp(otoa, "1139") == 0) {
        *ton = 1;
        *npi = 1;
    } else {
        *ton = 0;
    }
}

// The hex text holds a count octet followed by packed septets. The count is in semi-octets of four
// bits, so 13 stands for 52 bits and gives 4 * 13 / 7 = 7 characters, which need 7 octets after
// the count. The length test up front makes sure that the count octet exists before p[0] is read.
int ucp_decode_alphanumeric(const char *oadc, int len, vbuf_t *out)
{
    vbuf_init(out);
    vbuf_t octets;
    vbuf_init0(&octets);
    // The count is checked against the octets present: unpacking 4N/7 characters of a
    // count that the text does not back would read past it.
    if (len < 2 || ucp_hex_decode(oadc, len, &octets) != 0) {
        vbuf_freeptr(&octets);
        return -1;
    }
    const unsigned char *p = (const unsigned char *)vbuf_notnull(&octets);
    int semioctets = p[0];
    int chars = 4 * semioctets / 7;
    // The subtracted 1 is the count octet, which is in the buffer but holds no septets.
    if (gsm_septet_octets(chars, 0) > vbuf_length(&octets) - 1) {
        vbuf_freeptr(&octets);
        return -1;
    }
    // The count is one octet, so chars is at most 4 * 255 / 7 = 145, and the 148 bytes here hold
    // that with room to spare.
    char gsm[256 * 4 / 7 + 2];
    gsm_decode2(p + 1, gsm, chars, 0);
    conv_gsm_to_iso88591(gsm, chars, out, ' ');
    vbuf_freeptr(&octets);
    return 0;
}

void ucp_encode_alphanumeric(const char *address, vbuf_t *out)
{
    vbuf_t gsm;
    vbuf_init0(&gsm);
    conv_iso88591_to_gsm(address, (int)strlen(address), &gsm, ' ');
    encode_alphanumeric_address(vbuf_notnull(&gsm), out);
    vbuf_freeptr(&gsm);
}

// The text is day, month, year, hour and minute, two digits each, and the result is its distance
// from now in seconds. With now at 12:00 on 1 March 2024, 0103241230 gives 1800; a time already
// past gives a negative number.
int ucp_parsevp(const vbuf_t *text, time_t now)
{
    if (text == nullptr || vbuf_length(text) != 10)
        return CONNECTOR_VP_NOT_SET;
    const char *s = vbuf_notnull(text);
    // The pair arithmetic below subtracts '0' without looking, so every character has to be a
    // digit before it runs.
    for (int i = 0; i < 10; i++)
        if (s[i] < '0' || s[i] > '9')
            return CONNECTOR_VP_NOT_SET;
    auto two = [s](int at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
    // A date that is no date is refused rather than rolled into another one.
    if (two(0) < 1 || two(0) > 31 || two(2) < 1 || two(2) > 12 || two(6) > 23 || two(8) > 59)
        return CONNECTOR_VP_NOT_SET;
    time_t t = calc_parsetime2(s, PROTOCOL_UCP, now);
    if (t == 0)
        return CONNECTOR_VP_NOT_SET;
    // The difference is taken in 64 bits and checked before the cast, since a date some 68 years
    // away no longer fits an int.
    long long d = (long long)t - (long long)now;
    if (d <= (long long)INT_MIN || d > (long long)INT_MAX)
        return CONNECTOR_VP_NOT_SET;
    return (int)d;
}

// SCTS is written with seconds; the validity and deferred delivery times pass 0 and go without
// them.
void ucp_appendtime(vbuf_t *out, time_t t, int seconds)
{
    calc_prototime(out, t, PROTOCOL_UCP, nullptr, seconds ? CALC_PROTOTIME_SECONDS : 0);
}

// ---- Address, text, times -------------------------------------------------------------

void ucp_addaddressinfo(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op, int typeswitch,
                        int codeswitch, int *ton)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    QE *qe = qepdu->qe;
    vbuf_appendbuf(&op->field_adc, &qepdu->destaddr);
    // The placeholder is written into the piece itself, not just into the record, so whatever
    // reads qepdu->sourceaddr afterwards sees "00" too.
    if (vbuf_length(&qepdu->sourceaddr) == 0)
        vbuf_append(&qepdu->sourceaddr, "00");
    // Without typeswitch the type stays -1: the sender is copied as it stands, never packed as
    // alphanumeric, and the caller gets -1 through ton.
    int t = -1;
    if (typeswitch) {
        t = connector_getaddrton(connector, qe, 0, 1, vbuf_notnull(&qepdu->sourceaddr));
        CCLOG(cc, XLOG_DEBUG2, "%s: %s sourceaddrton=%d\n", __func__, cc->nameno, t);
    }
    if (t == 5) {
        ucp_encode_alphanumeric(vbuf_notnull(&qepdu->sourceaddr), &op->field_oadc);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s sourceaddr=%s\n", __func__, cc->nameno,
              vbuf_notnull(&qepdu->sourceaddr));
        CCLOG(cc, XLOG_DEBUG2, "%s: %s addr=%s\n", __func__, cc->nameno,
              vbuf_notnull(&op->field_oadc));
    } else {
        vbuf_appendbuf(&op->field_oadc, &qepdu->sourceaddr);
    }
    if (ton != nullptr)
        *ton = t;
    if (codeswitch) {
        int len = 0;
        // The message's own code wins over the connector's. An empty one counts as absent, so a
        // message cannot suppress the connector's code by carrying an empty value.
        const char *ac = qe_option_get2(qe, MGP_KEY_AUTHCODE, &len);
        if (ac == nullptr || len == 0)
            ac = connector_option_get2(connector, MGP_KEY_AUTHCODE, &len);
        if (ac != nullptr && len > 0)
            vbuf_append2(&op->field_ac, ac, len);
    }
}

// Chooses how the text travels. Binary and UCS2 pieces are MT 4 in the 5x operations, but
// elsewhere they share MT 3 with ordinary text; numeric text is MT 2.
int ucp_addmessage(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op, int is5x)
{
    connectorchild_t *cc = ct->cc;
    int charcode = qepdu->charcode;
    int mt = 3;
    if (charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2)
        mt = is5x ? 4 : 3;
    else if (charcode == CHARCODE_NUMERIC)
        mt = 2;
    // This operation's record gets no MT, yet mt still decides below whether its text goes as
    // digits or as hex.
    if (op->header.operation != UCP_SMS_MSG_TRANSFER)
        op->field_mt = mt;
    if (mt == 2)
        vbuf_appendbuf(&op->field_msg, &qepdu->msg);
    else
        vbuf_append_vbuf_hex(&op->field_msg, &qepdu->msg);
    // NB counts the bits of the raw piece, not of its hex form: 140 octets give 1120, while
    // field_msg holds 280 characters.
    if (mt == 4)
        op->field_nb = 8 * vbuf_length(&qepdu->msg);
    // The test comes after the fields are filled, so on this result op is partly built and must
    // not be sent.
    if (vbuf_length(&qepdu->msg) == 0 &&
        (connector_getflags(cc->connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_REJECT_EMPTY)) {
        CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message %s on the way out\n", __func__,
              cc->nameno, qe_id_s(qepdu->qe));
        return UCP_BUILD_EMPTY;
    }
    return 0;
}

// DD and DDT are set together or not at all. A connector with CONNECTOR_FLAG_USEDELTIME gets
// neither, even when the message has a delivery time.
void ucp_adddefdelivery(connectorthread_t *ct, QE *qe, ucp_op_t *op)
{
    if (connector_getflags(ct->cc->connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_USEDELTIME)
        return;
    if (qe_option_gettype(qe, MGP_KEY_DELTIME) < 0)
        return;
    time_t deltime = qe_option_gettime(qe, MGP_KEY_DELTIME, -1);
    if (deltime < 0)
        return;
    op->field_dd = 1;
    ucp_appendtime(&op->field_ddt, deltime, 0);
}

void ucp_addvp(connectorthread_t *ct, QE *qe, ucp_op_t *op)
{
    connectorchild_t *cc = ct->cc;
    int vp = connector_get_vp(cc->connector, qe);
    if (vp == CONNECTOR_VP_NOT_SET)
        return;
    // A validity of zero or less passes only when the instance has a proxy partner; otherwise the
    // field stays empty.
    if (vp > 0 || connector_getmyproxycc(cc) != nullptr) {
        // VP has no seconds, so a positive period is rounded up to whole minutes: 1 second gives 1
        // and 61 give 2, where plain division would make the first 0. A negative one is cut
        // towards zero, -90 giving -1. The sum is done in 64 bits because adding 59 could overflow
        // an int.
        long long minutes = vp > 0 ? ((long long)vp + 59) / 60 : (long long)vp / 60;
        ucp_appendtime(&op->field_vp, (time_t)(ct->now.wallclock.tv_sec + minutes * 60), 0);
    }
}

// Only a dotted IPv4 host with a port of at most four characters can be written as NADC; a host
// name or a longer port gives -1 and leaves out without text.
int ucp_nadc_from_url(const char *address, vbuf_t *out)
{
    vbuf_init(out);
    url_t *url = url_create(address);
    if (url == nullptr)
        return -1;
    int o[4] = {0, 0, 0, 0};
    char tail = 0;
    const char *host = vbuf_notnull(&url->host);
    int rc = -1;
    if (sscanf(host, "%3d.%3d.%3d.%3d%c", &o[0], &o[1], &o[2], &o[3], &tail) == 4 &&
        o[0] >= 0 && o[0] <= 255 && o[1] >= 0 && o[1] <= 255 && o[2] >= 0 && o[2] <= 255 &&
        o[3] >= 0 && o[3] <= 255 && strspn(host, "0123456789.") == strlen(host) &&
        vbuf_length(&url->port) <= 4) {
        char buf[32];
        snprintf(buf, sizeof buf, "%03d%03d%03d%03d%.4s", o[0], o[1], o[2], o[3],
                 vbuf_notnull(&url->port));
        vbuf_append(out, buf);
        rc = 0;
    }
    // host points into url, so the release has to wait until the text is built.
    url_free(url);
    return rc;
}

// ---- Builders -------------------------------------------------------------------------

int ucp_op_call_input(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
    ucp_addaddressinfo(ct, qepdu, op, 1, 1, nullptr);
    return ucp_addmessage(ct, qepdu, op, 0);
}

int ucp_op_call_input_supp(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
    // The 0 for typeswitch skips the sender type lookup, so unlike ucp_op_call_input this
    // operation sends an alphanumeric sender unpacked.
    ucp_addaddressinfo(ct, qepdu, op, 0, 1, nullptr);
    ucp_adddefdelivery(ct, qepdu->qe, op);
    return ucp_addmessage(ct, qepdu, op, 0);
}

int ucp_op_sms_msg_transfer(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
    ucp_addaddressinfo(ct, qepdu, op, 0, 1, nullptr);
    ucp_adddefdelivery(ct, qepdu->qe, op);
    ucp_addvp(ct, qepdu->qe, op);
    return ucp_addmessage(ct, qepdu, op, 0);
}

// NT of a report request: success only 1, failure only 2, all outcomes 3; 0 none.
static int ucp_nt_of(int dlr)
{
    // The order decides when several bits are set: 0x11 gives 1, not 3, because the narrower
    // request is tested first.
    if (dlr & 0x10)
        return 1;
    if (dlr & 0x08)
        return 2;
    if (dlr & 0x01)
        return 3;
    return 0;
}

int ucp_op_submit_short_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    QE *qe = qepdu->qe;
    int ton = -1, len = 0;
    ucp_addaddressinfo(ct, qepdu, op, 1, 1, &ton);
    int dlr = (int)qepdu->dlr;
    // NRQ follows any positive dlr, while NT below needs one of the three known bits.
    if (dlr > 0)
        op->field_nrq = 1;

    const char *dlraddress = qe_option_get2(qe, MGP_KEY_DLRADDRESS, &len);
    if (dlraddress != nullptr) {
        // The option comes as pointer and length, and the copy gives the URL parser a terminated
        // string.
        std::string address(dlraddress, (size_t)len);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s url `%s'\n", __func__, cc->nameno, address.c_str());
        if (ucp_nadc_from_url(address.c_str(), &op->field_nadc) == 0)
            CCLOG(cc, XLOG_DEBUG2, "%s: %s using new format %.*s\n", __func__, cc->nameno,
                  vbuf_length(&op->field_nadc), vbuf_notnull(&op->field_nadc));
        else
            // A port cut to four digits would send the notifications elsewhere.
            CCLOG(cc, XLOG_INFO, "%s: %s no NADC for DLRADDRESS `%s'\n", __func__, cc->nameno,
                  address.c_str());
    } else {
        // The connector's value is used only when the message has no DLRADDRESS at all, not when
        // that one fails to convert. It is copied unchanged, so it has to be configured in NADC
        // form already, not as a URL.
        const char *nadc = connector_option_get2(connector, MGP_KEY_DLRADDRESS, &len);
        if (nadc != nullptr)
            vbuf_append2(&op->field_nadc, nadc, len);
    }
    int nt = ucp_nt_of(dlr);
    if (nt > 0)
        op->field_nt = nt;

    const char *npid = qe_option_get2(qe, MGP_KEY_DLRPID, &len);
    if (npid != nullptr && len > 0) {
        // Short values are padded on the left to four digits, 539 becoming 0539; longer ones pass
        // uncut. The connector's value in the other branch is not padded.
        for (int i = len; i < 4; i++)
            vbuf_appendbyte(&op->field_npid, '0');
        vbuf_append2(&op->field_npid, npid, len);
    } else if ((npid = connector_option_get2(connector, MGP_KEY_DLRPID, &len)) != nullptr) {
        vbuf_append2(&op->field_npid, npid, len);
    }

    // The default of 1 means the last resort request is made unless the message turns it off with
    // a value below 1.
    if (qe_option_getint(qe, MGP_KEY_UCP_LRQ, 1) >= 1) {
        op->field_lrq = 1;
        qe_option_to_vbuf(qe, MGP_KEY_LRADDR, &op->field_lrad);
        qe_option_to_vbuf(qe, MGP_KEY_LRPID, &op->field_lpid);
    }
    ucp_adddefdelivery(ct, qe, op);
    ucp_addvp(ct, qe, op);
    const char *rpid = connector_getprotocolid_string(connector, qe, &len);
    if (rpid != nullptr)
        vbuf_append2(&op->field_rpid, rpid, len);
    // A refused text ends the build here, before the remaining fields are added.
    int rc = ucp_addmessage(ct, qepdu, op, 1);
    if (rc != 0)
        return rc;
    if (connector_getpriovalue(cc, qe, 0, 2) > 0)
        op->field_pr = 2;
    // The presence test keeps class 0, a real value, apart from a message that has no class.
    if (qe_option_gettype(qe, MGP_KEY_MSGCLASS) >= 0)
        op->field_mcls = qe_option_getint(qe, MGP_KEY_MSGCLASS, -1);
    qe_option_to_vbuf(qe, MGP_KEY_REPLYPATH, &op->field_rpi);
    // The home network address a submission came with goes on with it, as it is read.
    qe_option_to_vbuf(qe, MGP_KEY_HPLMNADDR, &op->field_hplmn);
    // The type comes from the address step, so 5039 is set exactly when OADC was packed as
    // alphanumeric and the receiver can tell how to read it.
    const char *otoa = ucp_ton2otoa(ton);
    if (otoa != nullptr)
        vbuf_append(&op->field_otoa, otoa);
    ucp_xser_append(ct, &op->field_xser, qepdu);
    return 0;
}

int ucp_op_delivery_short_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
    connectorchild_t *cc = ct->cc;
    QE *qe = qepdu->qe;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", __func__, cc->nameno);
    // Both switches are off: the sender goes as it stands and no authorisation code is added.
    ucp_addaddressinfo(ct, qepdu, op, 0, 0, nullptr);
    int pid = connector_getprotocolid(cc->connector, qe, -1);
    // Protocol id 0 is sent; only the -1 default leaves RPID empty.
    if (pid >= 0)
        vbuf_appendint(&op->field_rpid, pid);
    // The time stamp is the thread's current wall clock at building, not a time taken from the
    // message.
    ucp_appendtime(&op->field_scts, ct->now.wallclock.tv_sec, 1);
    int rc = ucp_addmessage(ct, qepdu, op, 1);
    if (rc != 0)
        return rc;
    if (qe_option_gettype(qe, MGP_KEY_MSGCLASS) >= 0)
        op->field_mcls = qe_option_getint(qe, MGP_KEY_MSGCLASS, -1);
    qe_option_to_vbuf(qe, MGP_KEY_REPLYPATH, &op->field_rpi);
    ucp_xser_append(ct, &op->field_xser, qepdu);
    return 0;
}

// ---- Choice ---------------------------------------------------------------------------

int ucp_choose_operation(connectorthread_t *ct, QE *qe, int *ismsgop)
{
    connector_t *connector = ct->cc->connector;
    int msgtype = qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
    // A receipt ignores the SMSCOP settings of message and connector, so a connector set to send
    // everything as, say, UCP_CALL_INPUT does not turn receipts into messages. Other types take
    // the message's setting first, then the connector's.
    int smscop = msgtype == MGP_MSGTYPE_DLR
                     ? 1
                     : qe_option_getint(qe, MGP_KEY_SMSCOP, (int)connector->smscop);
    *ismsgop = 0;
    // Answers and deletions are settled by the message type before smscop is looked at, and they
    // leave *ismsgop at 0.
    if (msgtype == MGP_MSGTYPE_QUERY_RESP)
        return UCP_RESPONSE_INQUIRY_MESSAGE;
    if (msgtype == MGP_MSGTYPE_DELETE_RESP)
        return UCP_RESPONSE_DELETE_MESSAGE;
    if (msgtype == MGP_MSGTYPE_DELETE)
        return UCP_DELETE_MESSAGE;
    // No UCP operation queries or modifies a message at an SMSC: such a request must fail,
    // not reach the subscriber as a message.
    if (msgtype == MGP_MSGTYPE_QUERY || msgtype == MGP_MSGTYPE_MODIFY)
        return -1;
    // Only the cases that carry a message text set *ismsgop; a value not listed falls to the
    // choice by type below.
    switch (smscop) {
    case UCP_SMSCOP_SEND3: *ismsgop = 1; return UCP_CALL_INPUT;
    case UCP_SMSCOP_SEND4: *ismsgop = 1; return UCP_CALL_INPUT_SUPP;
    case UCP_SMSCOP_SEND5: *ismsgop = 1; return UCP_SMS_MSG_TRANSFER;
    case UCP_SMSCOP_DELETE: return UCP_DELETE_MESSAGE;
    case UCP_SMSCOP_QUERY_RESP: return UCP_RESPONSE_INQUIRY_MESSAGE;
    case UCP_SMSCOP_DELETE_RESP: return UCP_RESPONSE_DELETE_MESSAGE;
    case UCP_SMSCOP_SEND2: *ismsgop = 1; return UCP_DELIVERY_SHORT_MESSAGE;
    default: break;
    }
    if (msgtype == MGP_MSGTYPE_DLR)
        return UCP_DELIVERY_NOTIFICATION;
    *ismsgop = 1;
    // An outgoing connector submits to an SMSC with a 51; any other type delivers with a 52.
    return connector->type == CONNECTOR_TYPE_OUT ? UCP_SUBMIT_SHORT_MESSAGE
                                                 : UCP_DELIVERY_SHORT_MESSAGE;
}
