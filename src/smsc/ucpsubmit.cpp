// UCP submissions taken in as the SMSC of a client (01, 03, 30, 51, 52 and the inquiry
// answer 57): a new QE with the client's time stamp (SCTS) as its id.
#include <cstring>
#include <string>

#include "connector/ccaddress.h"
#include "connector/cccharset.h"
#include "connector/ccplugin.h"
#include "connector/ccqueue.h"
#include "connector/ccreceive.h"
#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "plugin/pluginrequest.h"
#include "routing/throttle.h"
#include "runtime/log.h"
#include "runtime/xtime.h"
#include "smsc/ucp.h"
#include "smsc/ucpmsg.h"
#include "smsc/ucpops.h"
#include "store/scts.h"

// Sets only the two refusal fields. A refusal that also carries text needs reply->field_sm filled
// by the caller, as the invalid-message and plugin paths of ucp_handle_submit do.
void ucp_reply_nak(ucp_op_t *reply, int ec)
{
    reply->a_or_n = 'N';
    reply->field_ec = ec;
}

// Maps the notification type bits of a request to the value stored under MGP_KEY_DLR. For example,
// nt 3 gives 1, nt 7 gives 1 + 2 = 3, and nt 5 gives 16 + 2 = 18.
int ucp_dlr_of_nt(int nt)
{
    // The low two bits are looked up as a pair because their values do not add up: 1 gives 16 and
    // 2 gives 8, but both together give 1, not 24.
    static const int by_low_bits[4] = {0, 16, 8, 1};
    int dlr = by_low_bits[nt & 3];
    if (nt & 4)
        dlr += 2;
    return dlr;
}

// NADC of a dynamic report route: twelve digits of an IPv4 address and four of a port.
static bool dynamic_nadc(const vbuf_t *nadc, std::string *address)
{
    // The exact length is what keeps the fixed offsets used below, up to 12 + 4, inside the text.
    if (vbuf_length(nadc) != 16)
        return false;
    const char *s = vbuf_notnull(nadc);
    for (int i = 0; i < 16; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    // Going through an integer drops leading zeros, so the group "007" becomes "7" and the port
    // "0080" becomes "80". The digit check above keeps the subtraction within 0 to 9.
    auto num = [s](int at, int len) {
        int v = 0;
        for (int i = 0; i < len; i++)
            v = v * 10 + (s[at + i] - '0');
        return std::to_string(v);
    };
    *address = num(0, 3) + "." + num(3, 3) + "." + num(6, 3) + "." + num(9, 3) + ":" + num(12, 4);
    return true;
}

// An empty field deletes the option rather than leaving it alone, so a value the QE already
// carried cannot pass for one the client sent.
static void set_or_remove(QE *qe, int key, const vbuf_t *value)
{
    if (vbuf_length(value) > 0)
        qe_option_replace_vbuf(qe, key, value);
    else
        qe_option_delete(qe, key);
}

// Returns 0 on every path; the outcome is in resp. A refusal sets 'N' and an EC in the reply, and
// until the QE is handed to resp each refusal must free it here, along with scts once that is
// filled.
int ucp_handle_submit(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp, int trn,
                      int operation)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    ucp_op_t *reply = resp->respop;
    CCLOG(cc, XLOG_DEBUG, "%s: %s\n", __func__, cc->nameno);
    // Tested before the QE exists, so this refusal has nothing to release.
    if (connectors_totalqueuesizeexceeded(connector, ct)) {
        ucp_reply_nak(reply, 4);
        return 0;
    }

    QE *qe = connector_createqe(cc);
    int ton = -1, npi = 0;
    ucp_otoa2ton(&op->field_otoa, &ton, &npi);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s otoa=%s\n", __func__, cc->nameno, vbuf_notnull(&op->field_otoa));
    std::string source = vbuf_notnull(&op->field_oadc), dest = vbuf_notnull(&op->field_adc);
    // With TON 5 the OADC holds an encoded name, and the decoded text must replace it before the
    // addresses are set. An OADC that cannot be decoded refuses the whole submission.
    if (ton == 5 && !source.empty()) {
        vbuf_t decoded;
        vbuf_init0(&decoded);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s oadc=%s, len=%d\n", __func__, cc->nameno, source.c_str(),
              (int)source.size());
        if (ucp_decode_alphanumeric(source.data(), (int)source.size(), &decoded) != 0) {
            CCLOG(cc, XLOG_INFO, "%s: %s alphanumeric OADC `%s' does not hold what it announces\n",
                  __func__, cc->nameno, source.c_str());
            vbuf_freeptr(&decoded);
            qe_free0(qe);
            ucp_reply_nak(reply, 4);
            return 0;
        }
        source = vbuf_notnull(&decoded);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s decoded=%s\n", __func__, cc->nameno, source.c_str());
        vbuf_freeptr(&decoded);
    }
    int forced = 0;
    if (connector_setaddresses(cc, qe, source.c_str(), dest.c_str(), &forced) != 0) {
        qe_free0(qe);
        ucp_reply_nak(reply, 4);
        return 0;
    }
    // The client's TON and NPI describe the address it sent. When connector_setaddresses reports a
    // forced one, -1 is passed for both instead.
    connector_setaddrton(connector, qe, 0, 0, forced ? -1 : ton);
    connector_setaddrnpi(connector, qe, 0, 0, forced ? -1 : npi);

    // Read once, so that the time stamp, the validity period and the deferred delivery time all
    // start from the same moment.
    time_t now = xgetsecs2(__func__);
    time_t stamp = scts_db_for(&op->field_adc, now);
    vbuf_t scts;
    vbuf_init0(&scts);
    ucp_appendtime(&scts, stamp, 1);
    // The same scts text is the QE's id and goes into the reply or the pending record below, so
    // the client is told the id the message is stored under.
    qe_option_replace_vbuf(qe, MGP_KEY_MESSAGEIDIN, &scts);

    if (vbuf_length(&op->field_vp) == 0) {
        connector_checkvp(cc, qe, CONNECTOR_VP_NOT_SET);
    } else {
        // A period that parses to CONNECTOR_VP_NOT_SET is treated like a missing one. With a proxy
        // instance a parsed period is stored as it is, without passing through connector_checkvp.
        int vp = ucp_parsevp(&op->field_vp, now);
        if (vp != CONNECTOR_VP_NOT_SET && connector_getmyproxycc(cc) != nullptr)
            qe_option_replaceint(qe, MGP_KEY_VP, vp);
        else
            connector_checkvp(cc, qe, vp);
    }
    if (op->field_dd > 0) {
        int secs = ucp_parsevp(&op->field_ddt, now);
        // Only a time still ahead defers the message; for a DDT that is not, no delivery time is
        // set.
        if (secs != CONNECTOR_VP_NOT_SET && secs > 0)
            qe_option_replacetime(qe, MGP_KEY_DELTIME, now + secs);
    }
    if (op->field_lrq > 0) {
        set_or_remove(qe, MGP_KEY_LRADDR, &op->field_lrad);
        set_or_remove(qe, MGP_KEY_LRPID, &op->field_lpid);
    }
    set_or_remove(qe, MGP_KEY_PROTOCOLID, &op->field_rpid);
    set_or_remove(qe, MGP_KEY_HPLMNADDR, &op->field_hplmn);

    int nt = op->field_nt;
    // An NT of 0 takes the connector's default. If that is 0 too, no report value is set below,
    // even with NRQ 1.
    if (nt == 0)
        nt = connector->ucp_default_nt;
    if (op->field_nrq == 1 && nt > 0) {
        int dlr = ucp_dlr_of_nt(nt);
        xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG2 | XLOG_FAC_DLR,
                "%s: %s nt %d => dlrval %d\n", __func__, cc->nameno, nt, dlr);
        qe_option_replaceint(qe, MGP_KEY_DLR, dlr);
    }
    if (vbuf_length(&op->field_npid) > 0)
        qe_option_replace_vbuf(qe, MGP_KEY_DLRPID, &op->field_npid);
    if (vbuf_length(&op->field_nadc) > 0) {
        std::string address;
        const char *route = connector->dynamic_dlr_route;
        // The dynamic route needs all three: a configured route, NPID 0539 and a NADC of sixteen
        // digits. If one is lacking, the NADC is stored unchanged as the report address.
        if (route != nullptr && *route && vbuf_strcmp(&op->field_npid, "0539") == 0 &&
            dynamic_nadc(&op->field_nadc, &address)) {
            qe_option_replace(qe, MGP_KEY_DLRADDRESS, address.c_str());
            qe_option_replace(qe, MGP_KEY_ROUTEDLR, route);
        } else {
            qe_option_replace_vbuf(qe, MGP_KEY_DLRADDRESS, &op->field_nadc);
        }
    }
    if (op->field_pr > 1)
        qe_option_replaceint(qe, MGP_KEY_PRIORITY, 1);

    // Has to come before the parts are counted and the plugin is called, since both work on the
    // message this puts into the QE.
    if (ucp_parse_xser_and_msg(cc, qe, op) != 0) {
        qe_free0(qe);
        vbuf_freeptr(&scts);
        vbuf_init(&reply->field_sm);
        vbuf_append(&reply->field_sm, UCP_INVALID_MESSAGE_TEXT);
        ucp_reply_nak(reply, 4);
        return 0;
    }

    if (operation != UCP_RESPONSE_INQUIRY_MESSAGE) {
        // Credits and the receive throttle count the parts the text goes out as (at most
        // LONGMESSAGE, beyond which nothing more is sent).
        int parts = connector->type == CONNECTOR_TYPE_IN ? connector_count_parts(connector, qe)
                                                         : 1;
        if (parts == 0)
            parts = connector->longmessage;
        // Credits come before the throttle, so a message refused for credits is not counted there.
        if (cc_check_credits_parts(cc, parts) != 0) {
            qe_free0(qe);
            vbuf_freeptr(&scts);
            ucp_reply_nak(reply, 4);
            return 0;
        }
        throttle_control_cc_parts(cc, parts);
    }

    pluginresponse_t *presp = nullptr;
    int rc = connector_plugin(cc, 1, qe, &presp);
    if (rc != 0) {
        if (presp != nullptr && presp->errormessage != nullptr) {
            vbuf_init(&reply->field_sm);
            vbuf_append(&reply->field_sm, presp->errormessage);
        }
        pluginresponse_free_ptr(&presp);
        qe_free0(qe);
        vbuf_freeptr(&scts);
        // A negative plugin result becomes EC 4, while a positive one is itself the EC: -1 gives 4
        // and 7 gives 7.
        ucp_reply_nak(reply, rc < 0 ? 4 : rc);
        return 0;
    }
    pluginresponse_free_ptr(&presp);

    // The QE now belongs to resp. Nothing after this point may fail or free it.
    resp->qe = qe;
    if (connector_getmyproxycc(cc) != nullptr) {
        // With a proxy instance the answer waits: the record keeps the TRN, operation, recipient
        // and time stamp for ucp_post_response, and the QE's rare data carries it together with
        // its free function.
        ucp_pd_t *pd = ucp_pd_create(trn, operation, vbuf_notnull(&op->field_adc),
                                     vbuf_notnull(&scts));
        ucp_pd_setcc(pd, cc);
        qe_rare_t *rare = qe_rare_get(qe);
        rare->proxydata = pd;
        rare->proxydata_free = ucp_pd_free;
        rare->post_response = ucp_post_response;
        resp->delayed = 1;
    } else {
        // The dispatcher turns this into EC 04 when the core does not queue the message.
        reply->a_or_n = 'A';
        vbuf_init(&reply->field_adc);
        vbuf_appendbuf(&reply->field_adc, &op->field_adc);
        vbuf_init(&reply->field_scts);
        vbuf_appendbuf(&reply->field_scts, &scts);
    }
    vbuf_freeptr(&scts);
    return 0;
}
