#include "connector/cccurrent.h"

#include "connector/ccfetch.h"
#include "connector/ccqueue.h"
#include "connector/ccretry.h"
#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/connectorqe.h"
#include "connector/qepdu.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/xtime.h"

// The status and text a message gets when its instance cannot switch to its mail domain.
static const int DOMAIN_MISSING = 501;

static const char *nameno(const connectorchild_t *cc)
{
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "(none)";
}

// ---- The current-message slot ---------------------------------------------------------

QE *cc_swap_qe(connectorchild_t *cc, QE *qe)
{
    mutex_lock(cc->queuelock);
    QE *old = cc->qe;
    cc->qe = qe;
    cc->qe_sent = 0;
    mutex_unlock(cc->queuelock);
    return old;
}

void cc_lend_sent_qe(connectorchild_t *cc, QE *qe)
{
    mutex_lock(cc->queuelock);
    cc->qe = qe;
    cc->qe_sent = qe != nullptr;
    mutex_unlock(cc->queuelock);
}

void connector_clearcurrent(connectorchild_t *cc, QE *qe)
{
    if (cc == nullptr)
        return;
    mutex_lock(cc->queuelock);
    QE *current = cc->qe;
    if (current != nullptr && (qe == nullptr || qe == current)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s clear current qe `%s' at %p\n", __func__, nameno(cc),
              qe_id_s(current), (void *)current);
        cc->qe = nullptr;
        cc->qe_sent = 0;
    } else {
        current = nullptr;
    }
    mutex_unlock(cc->queuelock);
    if (qe == nullptr && current != nullptr)
        connector_retry_or_terminate(cc, current, MGP_SMSCOP_NONE, CONNECTOR_EVENT_SEND, 0, 0,
                                     nullptr);
}

void connector_putback_current(connectorchild_t *cc)
{
    if (cc == nullptr || cc->connector == nullptr || cc->connector->type != CONNECTOR_TYPE_OUT)
        return;
    mutex_lock(cc->threadlock);
    proxy_state_t proxy = cc->proxy_state;
    mutex_unlock(cc->threadlock);
    if (proxy != PROXY_FREE)
        return;
    mutex_lock(cc->queuelock);
    QE *unsent = cc->qe_sent ? nullptr : cc->qe;
    if (unsent != nullptr)
        cc->qe = nullptr;
    mutex_unlock(cc->queuelock);
    if (unsent == nullptr)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s qe `%s' at %p was never sent, it goes back\n", __func__,
          nameno(cc), qe_id_s(unsent), (void *)unsent);
    retryornotbusy(unsent, cc);
}

void connector_failcurrent(connectorchild_t *cc)
{
    if (cc == nullptr)
        return;
    mutex_lock(cc->queuelock);
    QE *current = cc->qe;
    cc->qe = nullptr;
    cc->qe_sent = 0;
    if (current != nullptr)
        CCLOG(cc, XLOG_DEBUG, "%s: %s fail current qe `%s' at %p\n", __func__, nameno(cc),
              qe_id_s(current), (void *)current);
    mutex_unlock(cc->queuelock);
    if (current != nullptr)
        connector_retry_or_terminate(cc, current, MGP_SMSCOP_NONE, CONNECTOR_EVENT_SEND, 0,
                                     DOMAIN_MISSING, "Domain Missing");
}

// ---- Emptying an instance's queue -----------------------------------------------------

void connector_clear_queue(connectorchild_t *cc)
{
    if (cc == nullptr || cc->connector == nullptr)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter queue size %d\n", __func__, nameno(cc),
          connectorchild_queuesize(cc));
    time_t secs = 0;
    int usecs = 0;
    xgettime2(&secs, &usecs);
    struct timeval now = {secs, usecs};
    QE *qe;
    domaininfo_t *domain = nullptr;
    while ((qe = connector_getqeorwait(cc, FETCH_FLAG_IGNOREHOLD, &domain, &now, nullptr,
                                       nullptr)) != nullptr) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s kill qe %s at %p\n", __func__, nameno(cc), qe_id_s(qe),
              (void *)qe);
        connector_queue_delete(cc, qe);
        qe_free(qe);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s done\n", __func__, nameno(cc));
}

// ---- Flush of outstanding operations --------------------------------------------------

static int same(void *element, const void *arg)
{
    return element == arg;
}

static int holds(pbuf_t *set, QE *qe)
{
    return pbuf_find(set, same, qe) != nullptr;
}

static void add_once(pbuf_t *set, QE *qe)
{
    if (!holds(set, qe))
        pbuf_append(set, qe);
}

// Messages that never leave the instance again: proxy traffic whose session is gone.
static int discarded(connectorchild_t *cc, QE *qe)
{
    return cc->proxy_state != PROXY_FREE || (qe->flags & QE_FLAG_PROXYBOUND);
}

static void flush_pending(connectorchild_t *cc, oppending_t *op, void *arg)
{
    cc_delete_pending_t *d = (cc_delete_pending_t *)arg;
    CCLOG(cc, XLOG_DEBUG, "%s: %s kill oppending for operation %ld trn %d qepdu at %p\n",
          "connector_ccops_flush", nameno(cc), (long)op->operation, op->trn,
          (void *)op->qepdu);
    QE *qe = op->qepdu != nullptr ? op->qepdu->qe : nullptr;
    if (qe != nullptr && discarded(cc, qe)) {
        // Freed once all its records are gone, however many PDUs it had.
        add_once(d->deleted, qe);
    } else if (qe != nullptr) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s restore qe %s npdus %d acked %d nacked %d\n",
              "connector_ccops_flush", nameno(cc), qe_id_s(qe),
              qe_option_getint(qe, MGP_KEY_PDUSEQMAX, 0), qe->npdusacked, qe->npdusnaked);
        if (holds(d->failed, qe)) {
            // already to be retried
        } else if (qe->npdusnaked > 0) {
            pbuf_remove2(d->busyones, qe, PBUF_NOFREE);
            pbuf_append(d->failed, qe);
        } else {
            add_once(d->busyones, qe);
        }
    }
    oppending_free(op); // with its PDU; the message is not the PDU's
}

// The window's records of the messages that no reader is answering go: a message with a
// written request may have reached the peer, so it counts an attempt and is retried.
// Records a reader is answering stay; that reader takes them out. REQUIRES: opssent_lock.
static void flush_opssent_locked(cc_delete_pending_t *d)
{
    connectorchild_t *cc = d->cc;
    connector_t *connector = cc->connector;
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
        opsent_t *os = (opsent_t *)pbuf_getat(cc->opssent, i);
        if (os == nullptr || os->answering)
            continue;
        QE *qe = os->qepdu != nullptr ? os->qepdu->qe : nullptr;
        if (qe != nullptr && !holds(d->deleted, qe)) {
            cc->holddelay.tv_sec = connector != nullptr ? connector->retrytime : 0;
            cc->holddelay.tv_usec = 0;
            pbuf_remove2(d->busyones, qe, PBUF_NOFREE);
            add_once(d->failed, qe);
        }
        if (connector != nullptr && connector->func_clear_trn != nullptr)
            connector->func_clear_trn(cc, os->trn);
        pbuf_clearat(cc->opssent, i);
        opsent_free(os);
    }
    pbuf_compress(cc->opssent);
}

// Whether the flush may hand qe on; when a reader is still answering one of its PDUs the
// reader does it instead: it retries the message (retry) or frees it. A message that a
// response or an expiry already decided belongs to whoever decided it. Either way the
// message leaves the current slot.
static int flush_decides(connectorchild_t *cc, QE *qe, int retry)
{
    connector_clearcurrent(cc, qe);
    qe_mutex_lock(qe);
    if (qe->flags & QE_FLAG_DECIDED) {
        qe_mutex_unlock(qe);
        return 0;
    }
    qe->flags |= QE_FLAG_DECIDED;
    int mine = 1;
    if (cc_answering_count(cc, qe) > 0) {
        if (retry)
            qe->flags |= QE_FLAG_RETRY_LATER;
        else
            qe->op_after_unlock = QE_OP_FREE;
        mine = 0;
    }
    // Not qe_unlock: an action set here is the reader's to run.
    qe_mutex_unlock(qe);
    return mine;
}

void connector_ccops_flush(connectorchild_t *cc)
{
    if (cc == nullptr)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter proxy state %d\n", __func__, nameno(cc),
          (int)cc->proxy_state);
    pbuf_t busyones, failed, deleted;
    pbuf_init(&busyones, 10, 10, PBUF_NOFREE);
    pbuf_init(&failed, 10, 10, PBUF_NOFREE);
    pbuf_init(&deleted, 10, 10, PBUF_NOFREE);
    cc_delete_pending_t d = {cc, &busyones, &failed, &deleted};

    cc_foreach_pending(cc, flush_pending, &d);

    CCLOG(cc, XLOG_DEBUG, "%s: %s waiting for the opssent_lock at %p\n", __func__, nameno(cc),
          (void *)cc->opssent_lock);
    mutex_lock(cc->opssent_lock);
    flush_opssent_locked(&d);
    mutex_unlock(cc->opssent_lock);

    for (int i = 0; i < pbuf_size(&failed); i++) {
        QE *qe = (QE *)pbuf_getat(&failed, i);
        if (!flush_decides(cc, qe, 1))
            continue;
        CCLOG(cc, XLOG_DEBUG, "%s: %s retry qe %s at %p\n", __func__, nameno(cc), qe_id_s(qe),
              (void *)qe);
        connector_retryqe(cc, qe);
    }
    for (int i = 0; i < pbuf_size(&busyones); i++) {
        QE *qe = (QE *)pbuf_getat(&busyones, i);
        if (!flush_decides(cc, qe, 1))
            continue;
        CCLOG(cc, XLOG_DEBUG, "%s: %s mark qe %s at %p as not busy\n", __func__, nameno(cc),
              qe_id_s(qe), (void *)qe);
        connector_addqe(cc->connector, qe);
    }
    for (int i = 0; i < pbuf_size(&deleted); i++) {
        QE *qe = (QE *)pbuf_getat(&deleted, i);
        if (!flush_decides(cc, qe, 0))
            continue;
        connector_queue_delete(cc, qe);
        qe_free(qe);
    }
    pbuf_destroy(&busyones);
    pbuf_destroy(&failed);
    pbuf_destroy(&deleted);

    if (cc->proxy_state != PROXY_FREE)
        connector_clear_queue(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s done\n", __func__, nameno(cc));
}
