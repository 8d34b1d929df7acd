// The submission of a decoded MMS to the queues: one entry per recipient, or one entry for
// all recipients where the connector allows it.
//
// The entry is handed over whatever happens: queued (the last recipient gets the entry
// itself, earlier ones copies), freed when a recipient's hand-off refuses it, or freed
// when nothing could be queued. A caller therefore never frees an entry that the core
// may already own.
#include <strings.h>

#include <cstring>
#include <ctime>

#include "connector/ccaddress.h"
#include "connector/ccplugin.h"
#include "connector/ccqueue.h"
#include "connector/ccreceive.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorqueue.h"
#include "message/dlr.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "routing/throttle.h"
#include "store/accessuser.h"
#include "store/credits.h"
#include "web/mms.h"
#include "web/mmssubmit.h"

void ccqe_init(ccqe_t *ccqe, connectorchild_t *cc, QE *qe, mms_t *mms, const char *sender)
{
    ccqe->cc = cc;
    ccqe->qe = qe;
    ccqe->mms = mms;
    pbuf_init(&ccqe->dests, 4, 4, address_free_element);
    ccqe->allok = 1;
    ccqe->destno = 0;
    ccqe->sourceaddr = sender != nullptr ? sender : "";
}

void ccqe_destroy(ccqe_t *ccqe)
{
    pbuf_destroy(&ccqe->dests);
}

void mms_fixdestaddr(ccqe_t *ccqe, const char *address)
{
    static const char fn[] = "mms_fixdestaddr";
    connectorchild_t *cc = ccqe->cc;
    if (address == nullptr)
        return;
    address_t *a = address_create();
    vbuf_append(&a->orig, address);
    const char *bare = address;
    if (strncasecmp(bare, "wappush=", 8) == 0) {
        a->msgtype = MGP_MSGTYPE_WAPPUSH;
        bare += 8;
    }
    int type = MGP_ADDRTYPE_NONE, len = 0;
    mms_getaddrtype(bare, &type, &len);
    a->addrtype = (mgp_addrtype_t)type;
    vbuf_append2(&a->formatted, bare, len);
    int rc = connector_formatdest(cc, &a->formatted,
                                  a->msgtype == -1 ? MGP_MSGTYPE_MMS : a->msgtype);
    if (rc != 0) {
        CCLOG(cc, XLOG_WARNING, "%s: %s destination `%s' refused (%d)\n", fn, cc->nameno, address,
              rc);
        ccqe->allok = 0;
        address_free(a);
        return;
    }
    pbuf_append(&ccqe->dests, a);
}

// The entry's addresses: the source and one recipient's formatted address. 0 or the
// connector's refusal.
static int mms_setaddresses(ccqe_t *ccqe, QE *qe, const address_t *a)
{
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    vbuf_append2(&source, ccqe->sourceaddr.data(), (int)ccqe->sourceaddr.size());
    vbuf_appendbuf(&dest, &a->formatted);
    int rc = connector_setformattedaddresses(ccqe->cc, qe, &source, &dest);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    return rc;
}

int mms_submitone(ccqe_t *ccqe)
{
    static const char fn[] = "mms_submitone";
    connectorchild_t *cc = ccqe->cc;
    int queued = 0;
    const int n = pbuf_size(&ccqe->dests);
    // The record's report fields are read before the entry that may carry it is handed on.
    const int status = ccqe->mms != nullptr ? ccqe->mms->status : -1;
    const std::string pushid =
        ccqe->mms != nullptr && ccqe->mms->pushid != nullptr ? ccqe->mms->pushid : "";
    for (int i = 0; i < n; i++) {
        const address_t *a = (const address_t *)pbuf_getat(&ccqe->dests, i);
        throttle_control_cc(cc);
        QE *qe = i == n - 1 ? ccqe->qe : qe_duplicate(ccqe->qe);
        ccqe->destno = n - i - 1;
        CCLOG(cc, XLOG_DEBUG, "%s: %s Inserting qe with address %.*s and type %d\n", fn,
              cc->nameno, vbuf_length(&a->formatted), vbuf_notnull(&a->formatted), a->addrtype);
        int rc = mms_setaddresses(ccqe, qe, a);
        if (rc == 0)
            rc = connector_plugin(cc, 1, qe, nullptr);
        if (rc != 0) {
            CCLOG(cc, XLOG_WARNING, "%s: %s recipient %s refused (%d)\n", fn, cc->nameno,
                  vbuf_notnull(&a->orig), rc);
            ccqe->allok = 0;
            qe_free0(qe);
            continue;
        }
        qe_option_replace(qe, MGP_KEY_MMSDESTADDR, vbuf_notnull(&a->orig));
        if (a->addrtype != MGP_ADDRTYPE_NONE)
            qe_option_replaceint(qe, MGP_KEY_DESTADDRTYPE, a->addrtype);
        if (a->msgtype != -1)
            qe_option_replaceint(qe, MGP_KEY_MSGTYPE, a->msgtype);
        int msgtype = qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
        CCLOG(cc, XLOG_DEBUG, "%s: %s Message has type %d\n", fn, cc->nameno, msgtype);
        if (msgtype == MGP_MSGTYPE_DLR) {
            // A result notification: a report for the push, never a queued message.
            dlrinfo_t info;
            dlrinfo_init(&info);
            info.cc = cc;
            info.received_at = time(nullptr);
            info.status = (mgp_status_t)status;
            vbuf_append(&info.keyword, pushid.c_str());
            int answer = 0;
            dlr_extract_and_send_answered(cc, ccqe->sourceaddr.c_str(), vbuf_notnull(&a->orig), &info,
                                          nullptr, &answer);
            dlrinfo_destroy(&info);
            qe_free0(qe);
            // Refused as a recipient that could not be queued, so that the peer sends the
            // notification again.
            if (answer != 0) {
                CCLOG(cc, XLOG_WARNING, "%s: %s report for push `%s' could not be saved\n", fn, cc->nameno,
                      pushid.c_str());
                ccqe->allok = 0;
            } else {
                queued++;
            }
        } else {
            rc = connector_handle_received(cc, qe, nullptr, nullptr);
            if (rc != 0) {
                CCLOG(cc, XLOG_WARNING, "%s: %s recipient %s not queued (%d)\n", fn, cc->nameno,
                      vbuf_notnull(&a->orig), rc);
                ccqe->allok = 0;
            } else {
                queued++;
            }
        }
        CCLOG(cc, XLOG_DEBUG, "%s: %s exit\n", fn, cc->nameno);
    }
    return queued;
}

int mms_submit_multi(ccqe_t *ccqe)
{
    static const char fn[] = "mms_submit_multi";
    connectorchild_t *cc = ccqe->cc;
    QE *qe = ccqe->qe;
    throttle_control_cc(cc);
    int rc = mms_setaddresses(ccqe, qe, (const address_t *)pbuf_getat(&ccqe->dests, 0));
    for (int i = 1; rc == 0 && i < pbuf_size(&ccqe->dests); i++)
        qe_option_addvbuf(qe, MGP_KEY_EXTRA_DESTADDR,
                          &((const address_t *)pbuf_getat(&ccqe->dests, i))->formatted);
    if (rc == 0)
        rc = connector_plugin(cc, 1, qe, nullptr);
    if (rc != 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s refused (%d)\n", fn, cc->nameno, rc);
        qe_free0(qe);
        ccqe->allok = 0;
        return 0;
    }
    ccqe->destno = 0;
    rc = connector_handle_received(cc, qe, nullptr, nullptr);
    if (rc != 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s not queued (%d)\n", fn, cc->nameno, rc);
        ccqe->allok = 0;
        return 0;
    }
    // The entry paid for its first recipient; every further one is a message of its own
    // for the bill, as it is when each gets an entry. Reserved ahead by mms_submit.
    if (pbuf_size(&ccqe->dests) > 1 && access_take_parts(cc, pbuf_size(&ccqe->dests) - 1) != 0)
        CCLOG(cc, XLOG_ERROR, "%s: %s the further recipients were not reserved\n", fn,
              cc->nameno);
    return 1;
}

int mms_submit(connectorchild_t *cc, QE *qe, mms_t *mms, const char *sender, int *refused)
{
    static const char fn[] = "mms_submit";
    if (qe == nullptr)
        return -1;
    if (cc == nullptr || mms == nullptr) {
        qe_free0(qe);
        return -1;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter from `%s'\n", fn, cc->nameno,
          sender != nullptr ? sender : "");
    ccqe_t ccqe;
    ccqe_init(&ccqe, cc, qe, mms, sender);
    int total = 0;
    for (const pbuf_t *list : {&mms->to, &mms->cc, &mms->bcc})
        for (int i = 0; i < pbuf_size(list); i++, total++)
            mms_fixdestaddr(&ccqe, (const char *)pbuf_getat(list, i));

    int queued = 0, taken = 0;
    const int n = pbuf_size(&ccqe.dests);
    connector_t *connector = cc->connector;
    if (n == 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s no recipient left\n", fn, cc->nameno);
    } else if (connectors_totalqueuesizeexceeded(connector, nullptr)) {
        CCLOG(cc, XLOG_INFO, "%s: %s total queue size exceeded\n", fn, cc->nameno);
    } else if (access_reserve_for_pdus(cc, n) != 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s no credit for %d messages\n", fn, cc->nameno, n);
    } else {
        qe = nullptr; // handed on: queued or freed below

        if (n > 1 && (connector_getflags(connector, CONNECTOR_FLAGS3) &
                      CONNECTOR_FLAG3_ALLOW_MULTIPLE_RECIPIENTS))
            taken = (queued = mms_submit_multi(&ccqe)) > 0 ? n : 0;
        else
            taken = queued = mms_submitone(&ccqe);
        access_reserve_release(cc); // what refused recipients did not take
    }
    if (qe != nullptr) { // nothing was handed on
        ccqe.allok = 0;
        qe_free0(qe);
    }
    ccqe_destroy(&ccqe);
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit, allok=%s\n", fn, cc->nameno, ccqe.allok ? "yes" : "no");
    if (queued > 0 && !ccqe.allok)
        CCLOG(cc, XLOG_INFO, "%s: %s %d of the recipients queued, the others refused\n", fn,
              cc->nameno, queued);
    if (refused != nullptr)
        *refused = total - taken;
    return queued > 0 ? 0 : -1;
}
