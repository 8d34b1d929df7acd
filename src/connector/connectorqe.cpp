/*
 * Takes queue entries from the answers to their PDUs to their end: finished, retried, put back or
 * deleted. connector_handle_response matches an answer to its window record by trn, counts it on
 * the entry and, once the counts reach the entry's PDU total, passes the entry through
 * finish_response to connector_after_send, which ends it or hands it to
 * connector_retry_or_terminate. While a thread has a response batch open, decided entries wait in
 * a thread-local list, so that one dlr_sync serves them all. The window is guarded by
 * opssent_lock, the counting of answers by the entry's own lock. Termination frees the entry, so
 * callers must not touch it afterwards.
 */
#include "connector/connectorqe.h"

#include <string>
#include <utility>
#include <vector>

#include "connector/ccaddress.h"
#include "connector/ccadmin.h"
#include "connector/cccharset.h"
#include "connector/cccurrent.h"
#include "connector/ccdlr.h"
#include "connector/ccfailure.h"
#include "connector/ccmerge.h"
#include "connector/ccqueue.h"
#include "connector/ccreceive.h"
#include "connector/ccretry.h"
#include "connector/ccplugin.h"
#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "routing/routelog.h"
#include "store/credits.h"
#include "connector/ccwindow.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/qepdu.h"
#include "message/dlr.h"
#include "message/kwstore.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/ratecounter.h"
#include "plugin/pluginrequest.h"
#include "runtime/dns.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"

// The MGP result "not found".
static const int NOT_FOUND = 7;

// Several functions here accept a NULL cc, for entries ended without an instance; the log formats
// still need a string.
static const char *nameno(const connectorchild_t *cc)
{
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "(none)";
}

// word selects one of the connector's flag words. Without a connector the result is 0, so every
// option tested on it reads as off.
static int flags_of(connectorchild_t *cc, int word)
{
    return cc != nullptr && cc->connector != nullptr ? connector_getflags(cc->connector, word)
                                                      : 0;
}

// An entry carries the reason of its last failure only: one per failure would pile up
// over its retries, and readers of the option take the first.
static void set_reason(QE *qe, int status)
{
    qe_option_delete(qe, MGP_KEY_REASON);
    qe_option_addint(qe, MGP_KEY_REASON, status);
}

// ---- Responses ------------------------------------------------------------------------

// The record with trn, marked as being answered and left in the window (so that expiry
// knows its entry is in a reader's hands); a record without PDU is taken out. NULL: none.
static opsent_t *take_answered(connectorchild_t *cc, int trn)
{
    opsent_t *found = nullptr;
    mutex_lock(cc->opssent_lock);
    // Records already being answered are passed over, so a repeated answer with the same trn
    // cannot count one PDU twice.
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
        opsent_t *os = (opsent_t *)pbuf_getat(cc->opssent, i);
        if (os == nullptr || os->trn != trn || os->answering)
            continue;
        // The caller frees the record in either case, but one with a PDU is still listed and must
        // first be removed from the window with PBUF_NOFREE.
        found = os;
        if (os->qepdu != nullptr)
            os->answering = 1;
        else
            pbuf_clearat(cc->opssent, i);
        break;
    }
    // Closes the gap a cleared slot leaves, after the scan, so that no index shifts during the
    // loop.
    pbuf_compress(cc->opssent);
    mutex_unlock(cc->opssent_lock);
    return found;
}

// An entry a response completed, waiting for the sync of its report record.
struct response_finish_t {
    // Not freed with this record: connector_after_send ends the entry or queues it again.
    QE *qe;
    int op;
    int status;
    // Goes only to the post-response hooks; status is what connector_after_send works with.
    int respstatus;
    int flags;
    // Keeps a NULL text apart from an empty one. The text itself is copied because the caller's
    // buffer may be gone when the batch is settled.
    bool has_errortext;
    std::string errortext;
};

// The batch of the calling thread, while open.
static thread_local bool responses_open = false;
// Needs no lock, being per thread. Entries in it already carry QE_FLAG_DECIDED, so no further
// answer can finish them a second time.
static thread_local std::vector<response_finish_t> responses_waiting;

static void finish_response(connectorthread_t *ct, const response_finish_t &f)
{
    connectorchild_t *cc = ct->cc;
    QE *qe = f.qe;
    const qe_rare_t *rare = qe_rare(qe);
    // At most one hook runs, the report hook taking precedence. It has to run before
    // connector_after_send, which may free the entry.
    if (rare->dlr_post_response != nullptr)
        rare->dlr_post_response(cc, qe, f.respstatus);
    else if (rare->post_response != nullptr)
        rare->post_response(cc, qe, f.respstatus);
    connector_after_send(ct, qe, f.op, f.status, f.has_errortext ? f.errortext.c_str() : nullptr,
                         f.flags);
}

// From here to connector_responses_close, connector_handle_response only collects the entries it
// decides on this thread. Ten messages answered in one read then need one dlr_sync instead of ten.
void connector_responses_open(void)
{
    responses_open = true;
}

void connector_responses_settle(connectorthread_t *ct)
{
    if (responses_waiting.empty())
        return;
    // Should the sync fail, the entries are finished all the same: they were answered,
    // and sending them again would only duplicate them.
    dlr_sync();
    // Moved to a local list first, because finishing runs hooks and termination code; an entry
    // added to the waiting list meanwhile cannot disturb this loop.
    std::vector<response_finish_t> waiting;
    waiting.swap(responses_waiting);
    for (const response_finish_t &f : waiting)
        finish_response(ct, f);
}

// Detaches the batch as an opaque pointer the caller owns and must give to
// connector_responses_finish, which deletes it. Neither function calls dlr_sync, so the caller has
// to see to the sync between the two. The batch stays open for further answers.
void *connector_responses_take(void)
{
    if (responses_waiting.empty())
        return nullptr;
    auto *taken = new std::vector<response_finish_t>;
    taken->swap(responses_waiting);
    return taken;
}

// The pointer holds the whole batch, so this may run on another thread than the take. Every entry
// is finished under the instance of ct; NULL does nothing.
void connector_responses_finish(connectorthread_t *ct, void *taken)
{
    auto *waiting = static_cast<std::vector<response_finish_t> *>(taken);
    if (waiting == nullptr)
        return;
    for (const response_finish_t &f : *waiting)
        finish_response(ct, f);
    delete waiting;
}

void connector_responses_close(connectorthread_t *ct)
{
    // Without this the collected entries would be left behind: outside a batch
    // connector_handle_response finishes only the entry it has just decided.
    connector_responses_settle(ct);
    responses_open = false;
}

// Counts one answer on the entry its PDU belongs to. An answer that leaves PDUs open only updates
// the counts; the one that completes the total decides the entry. status 0 is an acceptance,
// anything else a refusal. Each way out wakes the instance with CONNECTOR's response event, also
// when no record was found.
void connector_handle_response(connectorthread_t *ct, int trn, int op, int status,
                               const char *smscid, int respstatus, const char *errortext,
                               int maybe_deleted)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    CCLOG(cc, XLOG_DEBUG,
          "%s: %s enter trn %d op %d status %d smscid %s errbuf `%s' proxy state %d\n",
          __func__, cc->nameno, trn, op, status, smscid != nullptr ? smscid : "(null)",
          errortext != nullptr ? errortext : "", (int)cc->proxy_state);
    // The driver's hook runs before the lookup and so sees every trn, including those the window
    // no longer holds.
    if (connector != nullptr && connector->func_clear_trn != nullptr)
        connector->func_clear_trn(cc, trn);

    opsent_t *os = take_answered(cc, trn);
    if (os == nullptr) {
        // maybe_deleted tells that the record may rightly be gone already; it silences the warning
        // and changes nothing else.
        if (!maybe_deleted)
            CCLOG(cc, XLOG_WARNING,
                  "%s: %s Could not find operation with trn %d, invalid trn or response "
                  "received too late\n",
                  __func__, cc->nameno, trn);
        cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
        return;
    }
    if (profiling_enabled) {
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, "roundtrip on operation ");
        vbuf_appendint(&text, (int64_t)os->operation);
        vbuf_append(&text, " with trn ");
        vbuf_appendint(&text, os->trn);
        if (os->qepdu != nullptr) {
            vbuf_append(&text, " for message ");
            vbuf_append(&text, qe_id_s(os->qepdu->qe));
        }
        vbuf_append(&text, " on ");
        vbuf_append(&text, cc->nameno);
        profiling_complete(&os->profdata, &text);
        vbuf_freeptr(&text);
    }
    qepdu_t *pdu = os->qepdu;
    QE *qe = pdu != nullptr ? pdu->qe : nullptr;
    if (qe == nullptr) {
        // A login, logout or keep-alive, or a PDU of no entry.
        if (pdu != nullptr) {
            // take_answered left this record listed because it has a PDU, so it must leave the
            // window before it is freed.
            mutex_lock(cc->opssent_lock);
            pbuf_remove2(cc->opssent, os, PBUF_NOFREE);
            mutex_unlock(cc->opssent_lock);
        }
        opsent_free(os);
        cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
        return;
    }
    if (os->created != 0)
        cc_windowsize_update(ct);

    // Answers to other PDUs of the same entry can arrive on other threads. Counts, flags and
    // options change under this lock, so exactly one of them sees the total reached.
    qe_lock(qe);
    int total = qe_option_getint(qe, MGP_KEY_PDUSEQMAX, 0);
    CCLOG(cc, XLOG_DEBUG,
          "%s: %s trn %d op %d status %d smscid %s => qe at %p with id `%s' acked %d naked %d "
          "total %d\n",
          __func__, cc->nameno, trn, op, status, smscid != nullptr ? smscid : "(null)",
          (void *)qe, qe_id_s(qe), qe->npdusacked, qe->npdusnaked, total);
    // Any answer, a refusal included, starts the count of expired PDUs again.
    cc->nexpired = 0;
    if (status != 0) {
        qe->npdusnaked++;
        // Only entries of several PDUs get a line per PDU; a single one is covered by the line
        // written when the entry ends or is retried.
        if (total > 1)
            connector_log_qepdu(cc, pdu, logdata_create2(0, status, errortext));
        set_reason(qe, status);
        qe_option_replace(qe, MGP_KEY_REASONTEXT,
                          errortext != nullptr && *errortext != '\0' ? errortext : nullptr);
        connector_routelog_update(cc->connector, qe, MGP_STATUS_FAILED);
    } else {
        qe->npdusacked++;
        // The id given for the first PDU stands for the whole message; ids given for later parts
        // are not stored here.
        if (pdu->seqno == 1) {
            const char *id = smscid;
            // Without receipts from the peer the entry's own id will do as a key. With DLR support
            // a missing id stays missing, since a receipt could not carry one made up here.
            if ((id == nullptr || *id == '\0') &&
                !(ct->connector_flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_DLR_SUPPORT))
                id = qe_id_s(qe);
            if (id != nullptr && *id != '\0') {
                qe_option_add(qe, MGP_KEY_SMSCID, id);
                // The record now stands under the SMSC's id, where the receipt will look.
                if (pdu->dlr != 0)
                    dlr_update(cc, qe, id);
                // The keyword store learns the SMSC's id, for clients that later ask
                // about or cancel the message by the id they know.
                if ((ct->connector_flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_SAVE_SMSCIDS) &&
                    qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL) ==
                        MGP_MSGTYPE_NORMAL)
                    kwstore_add(nullptr, qe, vbuf_nonempty_string(&pdu->sourceaddr),
                                vbuf_nonempty_string(&pdu->destaddr), id);
            }
        }
        if (total > 1)
            connector_log_qepdu(cc, pdu, logdata_create1(LOGDATA_OK, 0));
    }

    // Out of the window only now: until here expiry must know that this reader holds it.
    mutex_lock(cc->opssent_lock);
    // opssent_lock is taken inside the entry lock here, so code holding opssent_lock must not wait
    // for an entry lock, or the two could block each other. PBUF_NOFREE because the record is
    // still used below.
    pbuf_remove2(cc->opssent, os, PBUF_NOFREE);
    int others = 0; // other readers answering PDUs of this entry
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
        opsent_t *o = (opsent_t *)pbuf_getat(cc->opssent, i);
        if (o != nullptr && o->answering && o->qepdu != nullptr && o->qepdu->qe == qe)
            others++;
    }
    mutex_unlock(cc->opssent_lock);

    int finish = 0;
    int retry = 0;
    // The entry is to be queued again, but not while a reader still holds one of its PDUs. With
    // two readers, the first finds others 1 and leaves the flag set; the second finds 0, clears it
    // and does the retry.
    if (qe->flags & QE_FLAG_RETRY_LATER) {
        if (others == 0) {
            qe->flags &= ~QE_FLAG_RETRY_LATER;
            retry = 1;
        }
    } else if (!(qe->flags & QE_FLAG_DECIDED) && qe->npdusacked + qe->npdusnaked == total) {
        // With a total of 3, two acceptances and one refusal give 2 + 1 = 3 and decide the entry.
        // all_acked is then 0, so the whole message takes the failure path. The flag keeps it from
        // being decided again.
        qe->flags |= QE_FLAG_DECIDED;
        finish = 1;
    }
    int all_acked = qe->npdusnaked == 0;
    // os and pdu are not to be used from here on; the steps below work with the entry and the
    // values copied before.
    opsent_free(os);
    qe_unlock(qe, ct);
    cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);

    // Both ways may free the entry or pass it to another thread, so they run after its lock is
    // released.
    if (retry) {
        connector_retryqe(cc, qe);
    } else if (finish) {
        response_finish_t f = {qe, op, status, respstatus,
                               all_acked ? AFTERSEND_FLAG_ALL_ACKED : 0, errortext != nullptr,
                               errortext != nullptr ? errortext : ""};
        if (responses_open) {
            responses_waiting.push_back(std::move(f));
        } else {
            // The same order as for a batch: first the sync of the report record, then the
            // finishing, which can remove the entry for good.
            dlr_sync();
            finish_response(ct, f);
        }
    }
}

// ---- After the last PDU ---------------------------------------------------------------

int connector_after_send(connectorthread_t *ct, QE *qe, int op, int status,
                         const char *errortext, int flags)
{
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s operation %d status %d flags %d\n", __func__,
          nameno(cc), qe_id_s(qe), op, status, flags);
    int dlrsupport = flags_of(cc, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_DLR_SUPPORT;
    time_t now = ct != nullptr ? ct->now.wallclock.tv_sec : 0;
    // One refused PDU is enough to fail the message; only AFTERSEND_FLAG_ALL_ACKED changes this.
    mgp_status_t qstatus = MGP_STATUS_FAILED;
    if (flags & AFTERSEND_FLAG_ALL_ACKED) {
        // Where receipts will follow, acceptance means no more than relayed. Where none will, it
        // is the last news of the message and counts as delivered.
        qstatus = dlrsupport ? MGP_STATUS_RELAYED : MGP_STATUS_DELIVERED;
        if (qstatus == MGP_STATUS_DELIVERED && qe_rare(qe)->domaininfo != nullptr)
            dns_mailsent(qe_rare(qe)->domaininfo, now);
    }
    // Makes sure the plugin and the statistics find a PDU count of at least one when none was set.
    if (qe_option_getint(qe, MGP_KEY_PDUSEQMAX, 0) == 0)
        qe_option_addint(qe, MGP_KEY_PDUSEQMAX, 1);
    if (cc != nullptr)
        connector_plugin_result(cc, PLUGIN_FUNC_AFTER_SEND, qe, qstatus, errortext);
    // Read after the plugin call, so the option's value at that point counts. The statistics are
    // in PDUs, not messages, and include refused ones: a message in three parts adds 3.
    int npdus = qe_option_getint(qe, MGP_KEY_PDUSEQMAX, 1);
    if (cc != nullptr) {
        if (cc->connector != nullptr)
            qstats_inc2(cc->connector->qstats, npdus, now);
        qstats_inc2(cc->qstats, npdus, now);
    }
    if (qstatus != MGP_STATUS_DELIVERED && qstatus != MGP_STATUS_RELAYED) {
        // An entry sent to a service of its own (FAILED_FLAG_NOCOUNT) fails alone: its
        // failure says nothing about the connector's peer.
        connector_retry_or_terminate(cc, qe, (mgp_operation_t)op, CONNECTOR_EVENT_SEND,
                                     flags & FAILED_FLAG_NOCOUNT, status, errortext);
        return 0;
    }
    const char *scts = qe_option_get(qe, MGP_KEY_SCTS);
    const char *smscid = qe_option_get(qe, MGP_KEY_SMSCID);
    // The scts value stands in as the message id when the peer gave no id.
    if (scts != nullptr && *scts != '\0' && (smscid == nullptr || *smscid == '\0'))
        qe_option_add(qe, MGP_KEY_SMSCID, scts);
    // The key is the scts if there is one, else the SMSC's id, else the entry's own id. This has
    // to come before the termination below, which frees the entry.
    if (flags_of(cc, CONNECTOR_FLAGS) & CONNECTOR_FLAG_NODLR) {
        // The network sends no receipt here: the record is keyed all the same, so that a
        // report made later by the gateway or a query finds it.
        const char *key = scts != nullptr && *scts != '\0' ? scts : qe_option_get(qe, MGP_KEY_SMSCID);
        if (key == nullptr || *key == '\0')
            key = qe_id_s(qe);
        dlr_update(cc, qe, key);
    }
    connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, flags, qstatus, status, errortext);
    return 0;
}

// Settles a failed entry and then its instance: the retry rules for op and status decide whether
// the entry is ended as failed or queued again. Consumes qe; a NULL qe returns at once, without
// counting the failure.
void connector_retry_or_terminate(connectorchild_t *cc, QE *qe, mgp_operation_t op,
                                  connector_event_t event, int eventflags, int status,
                                  const char *errortext)
{
    if (qe == nullptr)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s qe `%s' at %p operation %d event %d status %d enter\n",
          __func__, nameno(cc), qe_id_s(qe), (void *)qe, (int)op, (int)event, status);
    // Stays 0 without a connector, which means no retry, so such an entry is ended.
    int retryflags = 0;
    if (cc != nullptr && cc->connector != nullptr) {
        connector_update_retries(cc, 1, (int)op, status);
        retryflags = cc->retryflags;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s operation %d event %d status %d -> flags %02x\n", __func__,
          nameno(cc), (int)op, (int)event, status, retryflags);
    // A status of 0 or below is not recorded and leaves an earlier reason in place.
    if (status > 0)
        set_reason(qe, status);
    if (errortext != nullptr && *errortext != '\0')
        qe_option_replace(qe, MGP_KEY_REASONTEXT, errortext);
    // An entry bound to a proxy session is ended even when the rules would allow a retry.
    if (!(retryflags & RETRYFLAG_RETRY) || (qe->flags & QE_FLAG_PROXYBOUND)) {
        connector_terminateqe2(cc, qe, event, 0, MGP_STATUS_FAILED, status, errortext);
    } else {
        connector_log_qe(cc, event, qe, logdata_create2(0, status, errortext));
        connector_retryqe(cc, qe);
    }
    // qe may be freed by now; the rest concerns the instance alone. A failure that counts against
    // the instance takes precedence over pausing its domain.
    if (cc == nullptr || cc->connector == nullptr)
        return;
    if (cc->retryflags & RETRYFLAG_COUNT)
        connector_handle_failed(cc, event, eventflags, status);
    else if ((cc->retryflags & RETRYFLAG_DOMAIN) && cc->domaininfo != nullptr)
        dns_pause(cc->domaininfo);
}

// ---- Failed connections ---------------------------------------------------------------

void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level,
                               connector_event_t event, int flags, int status)
{
    CCLOG(cc, XLOG_DEBUG, "%s: %s qe '%s' at %p level %d event 0x%02x flags %d status %d\n",
          __func__, nameno(cc), qe_id_s(qe), (void *)qe, level, (int)event, flags, status);
    // Must come first: retryornotbusy reads the cc->retryflags that this call brings up to date.
    connector_update_retries(cc, level, (int)event, status);
    if (qe != nullptr) {
        // The instance lets go of the entry before it is queued, as another instance may pick it
        // up from then on.
        connector_clearcurrent(cc, qe);
        retryornotbusy(qe, cc);
    }
    connector_handle_failed(cc, event, flags, status);
}

// Puts back an entry whose connection failed, either to wait its retry time or straight into the
// connector's queue. Without an instance or connector there is no queue to return it to, so it
// takes the retry path.
void retryornotbusy(QE *qe, connectorchild_t *cc)
{
    if (qe == nullptr)
        return;
    int cflags = flags_of(cc, CONNECTOR_FLAGS);
    int retryflags = cc != nullptr ? cc->retryflags : 0;
    CCLOG(cc, XLOG_DEBUG,
          "%s: %s enter qe `%s' at %p with flags 0x%04x connector->flags[0] 0x%08x retryflags "
          "0x%02x\n",
          __func__, nameno(cc), qe_id_s(qe), (void *)qe, qe->flags, cflags, retryflags);
    // Whatever the connection failed on belongs to the entry, not to the instance: a paused
    // mail domain, a partner session, its own URL. Trying it on the next connection as it
    // is would fail the same way, so it waits its retry time.
    if (((cflags & CONNECTOR_FLAG_MX) && (retryflags & 0x2)) || (qe->flags & QE_FLAG_PROXYBOUND) ||
        qe_rare(qe)->url != nullptr || cc == nullptr || cc->connector == nullptr)
        connector_retryqe(cc, qe);
    else
        connector_addqe(cc->connector, qe);
}

// ---- Deleting -------------------------------------------------------------------------

int connector_delete_qe(connectorchild_t *cc, const char *id)
{
    CCLOG(cc, XLOG_DEBUG, "%s: %s looking for qe %s\n", __func__, nameno(cc),
          id != nullptr ? id : "");
    if (id == nullptr || *id == '\0')
        return NOT_FOUND;
    int status = 0;
    connector_t *where = nullptr;
    // The entry may be queued on another connector than that of cc; where receives the one that
    // held it. Extracting takes it out of the queue, so it cannot be picked up for sending while
    // it is being ended.
    QE *qe = connector_queue_extractid_anywhere(id, nullptr, 1, &status, &where, nullptr);
    if (qe == nullptr)
        return NOT_FOUND;
    CCLOG(cc, XLOG_DEBUG, "%s: %s got qe %p for id %s on connector %s\n", __func__, nameno(cc),
          (void *)qe, id, connector_name(where));
    // Ended through the dummy child of the connector that held it, so that log, report and charge
    // follow that connector's settings and not those of the caller.
    connector_terminateqe2(connector_getdummychild(where), qe, CONNECTOR_EVENT_DELETE, 0,
                           MGP_STATUS_DELETED, 0, nullptr);
    return 0;
}

// Builds a delete request from a report record, with the record's keyword as the message id. The
// entry is only returned, neither queued nor sent; that is left to the caller, who owns it.
QE *connector_build_forward_delete_qe(connectorchild_t *cc, dlrinfo_t *info, int ton, int npi)
{
    connector_t *connector = cc->connector;
    QE *qe = connector_createqe(cc);
    qe_option_addint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_DELETE);
    const char *keyword = vbuf_notnull(&info->keyword);
    qe_option_add(qe, MGP_KEY_MESSAGEID, keyword);
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    vbuf_appendbuf(&dest, &info->destaddr);
    // Both negative means a request without a source address. One value of 0 or more is enough to
    // include the source, and then both ton and npi are set.
    if (ton < 0 && npi < 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s forwarding delete request for `%s', id `%s', keyword `%s'\n",
              __func__, nameno(cc), vbuf_notnull(&dest), qe_id_s(qe), keyword);
    } else {
        vbuf_appendbuf(&source, &info->sourceaddr);
        connector_setaddrton(connector, qe, 0, 0, ton);
        connector_setaddrnpi(connector, qe, 0, 0, npi);
        CCLOG(cc, XLOG_DEBUG, "%s: %s forwarding delete request for `%s' -> `%s', keyword `%s'\n",
              __func__, nameno(cc), vbuf_notnull(&source), vbuf_notnull(&dest), keyword);
    }
    connector_setformattedaddresses(cc, qe, &source, &dest);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    return qe;
}

// ---- Finishing ------------------------------------------------------------------------

void connector_routelog_update(connector_t *connector, QE *qe, int status)
{
    // Without a connector the flags are 0, so the route log update gets neither a connector name
    // nor the message body and option settings.
    int flags3 = connector != nullptr ? connector_getflags(connector, CONNECTOR_FLAGS3) : 0;
    routelog_update(qe, status, connector != nullptr ? connector->name : nullptr,
                    flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY,
                    flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION);
}

// Ends a single entry: route log, event log, report, queue, window, charge, and last the release
// of its memory. Everything that reads the entry must stay before qe_free. For a merged part the
// event log line, the report and the charge are left to the whole message. cc may be NULL.
static void connector_terminateqepart(connectorchild_t *cc, QE *qe, connector_event_t event,
                                      int eventflags, int status, int errcode,
                                      const char *errortext)
{
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;
    time_t now = 0;
    int msecs = 0;
    xgettime(&now, &msecs);
    // Set before the route log and the report are made from the entry, so that they can use it.
    qe_addendtime(qe);
    CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s status %d event 0x%04x rc %d after %ld seconds\n",
          __func__, nameno(cc), qe_id_s(qe), status, (int)event, errcode,
          (long)(now - qe_option_getint(qe, MGP_KEY_STARTSECS, (int32_t)now)));
    connector_routelog_update(connector, qe, status);
    int merged = eventflags & AFTERSEND_FLAG_MERGED_PART;
    int dlrdue = !merged && connector != nullptr && connector_generate_dlr(connector, qe, status);
    if (!merged && cc != nullptr) {
        logdata_t *data;
        connector_event_t written = event;
        if (status == MGP_STATUS_DELIVERED || status == MGP_STATUS_RELAYED) {
            data = logdata_create2(LOGDATA_OK, 0, errortext);
        } else if (status == MGP_STATUS_DELETED) {
            // The final status overrides the event passed in: an entry ended as deleted is logged
            // as DELETE whatever the caller was doing, and an expired one as EXPIRE.
            written = CONNECTOR_EVENT_DELETE;
            data = logdata_create1(LOGDATA_OK, 0);
            // A deletion is reported even where connector_generate_dlr found no report due.
            dlrdue = 1;
        } else if (status == MGP_STATUS_EXPIRED) {
            written = CONNECTOR_EVENT_EXPIRE;
            data = logdata_create1(LOGDATA_OK, 0);
        } else {
            data = logdata_create2(0, errcode, errortext);
        }
        connector_log_qe(cc, written, qe, data);
    }
    int msgtype = qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
    // Delete and modify requests and logins are operations of their own, not messages whose
    // delivery could be reported.
    if (dlrdue && msgtype != MGP_MSGTYPE_DELETE && msgtype != MGP_MSGTYPE_DELETE_RESP &&
        msgtype != MGP_MSGTYPE_MODIFY && msgtype != MGP_MSGTYPE_LOGIN) {
        dlr_send(cc, qe, status, errcode, errortext);
    }
    connector_queue_delete(cc, qe);
    // The window must not keep PDUs of an entry about to be freed, or a late answer or the expiry
    // would reach released memory.
    if (cc != nullptr)
        cc_remove_qe_from_opssent(cc, qe);
    if (qe_rare(qe)->dlr_post_response != nullptr)
        qe_rare(qe)->dlr_post_response(cc, qe, status);
    // A merged part was reserved at receive; its whole message settles the charge.
    if (!merged && cc != nullptr)
        access_chargemore(cc, qe);
    connector_clearcurrent(cc, qe);
    qe_free(qe);
}

// Ends an entry together with those it stands for. Messages merged into it are ended first; if it
// was joined from parts, each part is then ended in its place, otherwise the entry itself. The
// function calls itself for these, so they may have merged parts or parts of their own. Consumes
// qe; NULL does nothing.
void connector_terminateqe2(connectorchild_t *cc, QE *qe, connector_event_t event,
                            int eventflags, int status, int errcode, const char *errortext)
{
    if (qe == nullptr)
        return;
    pbuf_t *merged = qe_rare(qe)->merged_parts;
    pbuf_t *parts = qe_rare(qe)->parts;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter for qe at %p, id %s, %d parts in, %d parts out\n",
          __func__, nameno(cc), (void *)qe, qe_id_s(qe), pbuf_size(merged), pbuf_size(parts));
    // The merged-part flag replaces the caller's eventflags, which keeps these entries from being
    // logged, reported and charged besides the whole.
    for (int i = 0; i < pbuf_size(merged); i++) {
        QE *part = (QE *)pbuf_getat(merged, i);
        if (part != nullptr)
            connector_terminateqe2(cc, part, event, AFTERSEND_FLAG_MERGED_PART, status,
                                   errcode, errortext);
    }
    // The entries are freed by now; the list must not keep pointers to them.
    pbuf_clear(merged);
    if (pbuf_size(parts) == 0) {
        connector_terminateqepart(cc, qe, event, eventflags, status, errcode, errortext);
        return;
    }
    int charge_sent = flags_of(cc, CONNECTOR_FLAGS3) & CONNECTOR_FLAG3_CHARGE_SENT_PDUS;
    CCLOG(cc, XLOG_DEBUG,
          "%s: %s charge all sent pdus, regardless of status? %s - %d npdus %d nacked\n",
          __func__, nameno(cc), charge_sent ? "yes" : "no", qe->npdusacked, qe->npdusnaked);
    int nparts = pbuf_size(parts);
    int failed, ok;
    // With charge_sent the real answers count: 3 accepted and 1 refused give ok 3 and failed 1.
    // Otherwise errcode decides for all parts alike: with 4 parts, an error gives failed 4 and ok
    // 0, no error gives failed 0 and ok 4.
    if (charge_sent) {
        failed = qe->npdusnaked;
        ok = qe->npdusacked;
    } else if (errcode != 0) {
        failed = nparts;
        ok = 0;
    } else {
        failed = 0;
        ok = nparts;
    }
    QE *first = (QE *)pbuf_getat(parts, 0);
    if (first != nullptr) {
        // The first part carries the counts of the whole, since the joined entry is not charged
        // itself. They must be in place before the loop, which charges and frees the part.
        qe_option_addint(first, MGP_KEY_PDUSEQMAX, failed + ok);
        first->npdusacked = (uint8_t)ok;
        first->npdusnaked = (uint8_t)failed;
    }
    for (int i = 0; i < nparts; i++) {
        QE *part = (QE *)pbuf_getat(parts, i);
        // Unlike merged parts, these keep the caller's eventflags, so each gets its own log line,
        // report and charge.
        if (part != nullptr)
            connector_terminateqe2(cc, part, event, eventflags, status, errcode, errortext);
    }
    pbuf_clear(parts);
    // The joined entry was never stored: its parts hold the stored copies.
    if (cc != nullptr)
        cc_remove_qe_from_opssent(cc, qe);
    qe_free2(qe, 0);
}

void connector_terminateqe(connectorchild_t *cc, QE *qe, connector_event_t event,
                           int eventflags, int status, int errcode)
{
    connector_terminateqe2(cc, qe, event, eventflags, status, errcode, nullptr);
}

void connector_queue_delete(connectorchild_t *cc, QE *qe)
{
    connector_unmerge(cc, qe);
}

// ---- Entry lock -----------------------------------------------------------------------

void qe_lock(QE *qe)
{
    // Release it with qe_unlock rather than the bare mutex: an action left in op_after_unlock
    // while the lock is held is carried out only there.
    if (qe != nullptr)
        qe_mutex_lock(qe);
}

void qe_unlock(QE *qe, connectorthread_t *ct)
{
    if (qe == nullptr)
        return;
    // Taken and cleared under the lock, so that a deferred action runs exactly once; the
    // outcome of the PDUs is read there too, while no response can change it.
    qe_op_after_unlock_t action = qe->op_after_unlock;
    qe->op_after_unlock = QE_OP_NONE;
    int refused = qe->npdusnaked;
    // Stays 0 when nothing was refused, even if an earlier attempt left a reason on the entry.
    int reason = refused > 0 ? qe_option_getint(qe, MGP_KEY_REASON, 0) : 0;
    qe_mutex_unlock(qe);
    // Runs after the unlock because both actions may free the entry, and its mutex with it.
    switch (action) {
    case QE_OP_FREE:
        connector_queue_delete(ct != nullptr ? ct->cc : nullptr, qe);
        qe_free(qe);
        break;
    case QE_OP_AFTER_SEND:
        // The operation is not known here, hence 0. The status is the reason stored with the last
        // refusal, and one refused PDU withholds the all-acked flag.
        connector_after_send(ct, qe, 0, reason, nullptr,
                             refused == 0 ? AFTERSEND_FLAG_ALL_ACKED : 0);
        break;
    case QE_OP_NONE:
        break;
    }
}
