/*
 * Takes queued messages off their queues when their validity runs out or their connector fails,
 * and gives a message whose attempt failed another try. Expiry and reroute both first move
 * messages into a non-owning array under queuelock, and finish or requeue them only once that lock
 * is released. A retry works on one message: it counts the attempt, sets the time before which it
 * is held, and picks a target through failover, redirect and reroute. Two values on the connector
 * save work: expire_at lets the expiry pass skip a connector with nothing due, and last_reroute
 * stops several failing instances from rerouting one queue in quick succession. Both passes turn
 * to the store last.
 */
#include "connector/ccretry.h"

#include "connector/cclimits.h"
#include "connector/ccfailure.h"
#include "connector/ccplugin.h"
#include "connector/ccqueue.h"
#include "connector/ccroute.h"
#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/connectorqe.h"
#include "connector/connectorqueue.h"
#include "message/mgpkeys.h"
#include "message/orphans.h"
#include "message/qe.h"
#include "plugin/pluginrequest.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/profiling.h"
#include "runtime/refobj.h"
#include "runtime/scope.h"
#include "runtime/tree.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "store/qedb.h"

// expire_at of a connector with nothing left to expire.
static const time_t EXPIRE_NEVER = 2147483647;

static const char *nameno(const connectorchild_t *cc)
{
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "(none)";
}

static int removed(connector_t *connector)
{
    return connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED;
}

// ---- Expiry ---------------------------------------------------------------------------

// list_extractall callback: takes the expired ones, and lowers next to the others' expiry.
static int take_if_expired(void *item, void *arg)
{
    expire_info_t *info = (expire_info_t *)arg;
    time_t at = qe_expire_at((QE *)item);
    // An expiry of 0 means the message has none. It must not reach the minimum below: next would
    // become 0, and each later pass would walk this connector's queues for nothing.
    if (at == 0)
        return 0;
    // The comparison is strict: with now at 1000, a message expiring at 999 is taken, while one
    // expiring at 1000 stays and lowers next to 1000, so the connector is due again at once.
    if (at < info->now)
        return 1;
    if (at < info->next)
        info->next = at;
    return 0;
}

// Runs once for each queue list of a connector. The lists share one info, so next ends as the
// minimum over all of them, not just the last one walked.
static void expire_list(void *element, void *arg)
{
    expire_info_t *info = (expire_info_t *)arg;
    pbuf_t *taken = list_extractall((list_t *)element, take_if_expired, info);
    if (taken != nullptr)
        pbuf_appendall(info->result, taken);
    pbuf_free(taken);
}

void connector_doexpire(QE *qe, connectorchild_t *cc)
{
    CCLOG(cc, XLOG_DEBUG2, "%s: %s id %s\n", __func__, nameno(cc), qe_id_s(qe));
    connector_terminateqe(cc, qe, CONNECTOR_EVENT_EXPIRE, 0, MGP_STATUS_EXPIRED, 0);
}

void connector_checkexpire(void)
{
    time_t now = 0;
    int msecs = 0;
    xgettime(&now, &msecs);
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    int total = 0;
    pbuf_t expired;
    // One array serves connector after connector. It does not own its messages because
    // connector_doexpire consumes them, and it is cleared after each connector so that none is
    // finished a second time.
    pbuf_init(&expired, 16, 16, PBUF_NOFREE);
    for (int i = 0; i < connector_count(); i++) {
        connector_t *connector = connector_getat(i);
        if (connector == nullptr || removed(connector))
            continue;
        mutex_lock(connector->expire_at_lock);
        time_t due = connector->expire_at;
        mutex_unlock(connector->expire_at_lock);
        // With expire_at at 1060 and now at 1000, the connector is passed over without taking
        // queuelock, so an idle pass does not hold up sending.
        if (now < due)
            continue;
        // Set up afresh for each connector: next starts at the far end and can only be lowered, so
        // one connector's earliest expiry never leaks into another's.
        expire_info_t info = {now, EXPIRE_NEVER, &expired, connector};
        connector_queuelock(connector);
        tree_foreach(connector->queues, expire_list, &info);
        connector_queueunlock(connector);
        mutex_lock(connector->expire_at_lock);
        connector->expire_at = info.next;
        mutex_unlock(connector->expire_at_lock);
        int n = pbuf_size(&expired);
        if (n == 0)
            continue;
        xlog(XLOG_DEBUG, "%s: %s found %d expired messages\n", __func__, connector->name, n);
        // Finished only now that queuelock is released: finishing takes other locks.
        connectorchild_t *dummy = connector_getdummychild(connector);
        for (int j = 0; j < n; j++)
            connector_doexpire((QE *)pbuf_getat(&expired, j), dummy);
        pbuf_clear(&expired);
        total += n;
    }
    pbuf_destroy(&expired);
    qe_db_expire();
    if (profiling_enabled && total > 0) {
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, "expiring ");
        vbuf_appendint(&text, total);
        vbuf_append(&text, total == 1 ? " message" : " messages");
        profiling_complete(&prof, &text);
        vbuf_freeptr(&text);
    }
    profiling_release(&prof);
}

// ---- Retry ----------------------------------------------------------------------------

int64_t connector_get_retry_offset(connector_t *connector)
{
    if (connector == nullptr)
        return 0;
    mutex_lock(connector->retry_offset_lock);
    // Raised and read under one lock, so two instances retrying at the same moment get different
    // offsets, for example 7 and 8.
    int64_t offset = ++connector->retry_offset;
    mutex_unlock(connector->retry_offset_lock);
    return offset;
}

// True when the message may not be tried again.
static int retry_gives_up(connector_t *connector, QE *qe)
{
    // tries does not yet include the attempt that just failed, hence the + 1: with qemaxtries 3, a
    // message with tries 1 goes on (2 < 3) and one with tries 2 ends (3 >= 3). A limit of 0, also
    // used when there is no connector, means no limit, but the other three conditions still apply.
    int maxtries = connector != nullptr ? connector->qemaxtries : 0;
    return (maxtries > 0 && qe->tries + 1 >= maxtries) ||
           qe_option_getint(qe, MGP_KEY_MESSAGEMODE, -1) == 2 ||
           qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL) == MGP_MSGTYPE_LOGIN ||
           (qe->flags & QE_FLAG_PROXYBOUND);
}

void connector_retryqe(connectorchild_t *cc, QE *qe)
{
    if (qe == nullptr)
        return;
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;
    struct timeval delay = cc != nullptr ? cc->holddelay : timeval{0, 0};
    pbuf_t *parts = qe_rare(qe)->parts;
    CCLOG(cc, XLOG_DEBUG,
          "%s: %s retry message `%s' at %p with %d parts attempt %d of %d, delay %ld.%06ld\n",
          __func__, nameno(cc), qe_id_s(qe), (void *)qe, pbuf_size(parts), qe->tries + 1,
          connector != nullptr ? connector->qemaxtries : 0, (long)delay.tv_sec,
          (long)delay.tv_usec);

    if (pbuf_size(parts) > 0) {
        // The joined message was made for sending only; its parts hold the stored copies.
        for (int i = 0; i < pbuf_size(parts); i++)
            connector_retryqe(cc, (QE *)pbuf_getat(parts, i));
        // The calls above consumed the parts, which may already be queued, finished or freed.
        // Emptying the list first leaves the joined message with no pointers to them when it is
        // freed.
        pbuf_clear(parts);
        qe_free2(qe, 0);
        return;
    }

    if (retry_gives_up(connector, qe)) {
        if (qe->rare != nullptr)
            qe->rare->post_response = nullptr;
        connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, 0, MGP_STATUS_FAILED, 0,
                               "maxtries reached");
        return;
    }

    connector_queue_delete(cc, qe);
    // Counted only after retry_gives_up, which adds the failed attempt itself, and before the
    // plug-ins run, so that they see the new count.
    qe->tries++;
    if (cc != nullptr)
        connector_plugin_result(cc, PLUGIN_FUNC_AFTER_SEND, qe, MGP_STATUS_EXPIRED, nullptr);
    struct timeval now;
    xgettime_hold(&now);
    // The earliest time of the next attempt: now 100.700000 plus a delay of 2.500000 gives
    // 103.200000. Without an instance the delay is zero.
    timeradd(&now, &delay, &qe->holduntil);

    if (connector == nullptr) {
        // Nowhere to queue it: kept, never lost.
        orphan_add(qe, 1);
        return;
    }
    connector_t *target = connector;
    // A failover name that matches no connector is passed over, and the message then stays with
    // the connector it failed on.
    if (connector->failover != nullptr && *connector->failover != '\0') {
        connector_t *failover = connector_getbyname(connector->failover);
        if (failover != nullptr) {
            connector_t *redirected = connector_follow_redirect(cc, failover, qe);
            target = redirected != nullptr ? redirected : failover;
            CCLOG(cc, XLOG_DEBUG, "%s: %s moving failed message to %s\n", __func__, nameno(cc),
                  target->name);
        }
    }
    // The flag is read from the target chosen so far, so after a failover it is the failover
    // connector's setting that counts. Flag 0 in the call leaves the instance's own default ROUTE
    // out of the decision, and when no route is found the target stands.
    if (connector_getflags(target, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REROUTE_ON_FAIL) {
        connector_t *routed = connector_xroute2(cc, qe, 0, nullptr);
        if (routed != nullptr)
            target = routed;
    }
    // Taken only once the target is final, because each connector counts its own retries.
    qe->retry_offset = connector_get_retry_offset(target);
    // Logged before the message is queued: connector_addqe takes it over, and a sending thread may
    // finish it right away.
    connector_routelog_update(target, qe, MGP_STATUS_QUEUED);
    connector_addqe(target, qe);
}

// ---- Failover and reroute -------------------------------------------------------------

connector_t *connector_failover_target(connector_t *connector)
{
    if (connector == nullptr)
        return nullptr;
    connector_t *candidate = nullptr;
    // Failing over to itself still passes through the REDIRECT below, so the result can be another
    // connector.
    if (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FAILOVER_ALL_TO_SELF) {
        candidate = connector;
    } else {
        if (connector->failover_all == nullptr || *connector->failover_all == '\0')
            return nullptr;
        candidate = connector_getbyname(connector->failover_all);
        if (candidate == nullptr) {
            xlog(XLOG_WARNING, "%s: connector %s has invalid failover_all connector `%s'\n",
                 __func__, connector->name, connector->failover_all);
            return nullptr;
        }
    }
    connector_settings_t *settings = nullptr;
    refobj_t *held = connector_settings_get(candidate, &settings);
    // Holds the settings until the function returns, because the redirect name used below belongs
    // to them.
    ZOV_CLEANUP(refobj_release_ptr, &held);
    // A REDIRECT that names no existing connector gives NULL rather than the candidate, and
    // connector_reroute_qe then routes each message by itself.
    if (settings->redirect != nullptr && *settings->redirect != '\0')
        return connector_getbyname(settings->redirect);
    return candidate;
}

int connector_reroute_qe(QE *qe, reroute_arg_t *arg)
{
    connector_t *failed = arg->origConnector;
    connector_t *failover = arg->failoverConnector;
    xlog(XLOG_DEBUG, "%s: reroute qe %s at %p with failover connector `%s'\n", __func__,
         qe_id_s(qe), (void *)qe, failover != nullptr ? failover->name : "none");
    connector_t *target = failover;
    if (failover != nullptr) {
        // When the target is the failed connector itself, the message simply returns to its
        // queues, and there is no other connector to come back from.
        if (failover != failed) {
            xlog(XLOG_DEBUG, "%s: moving message on failed connector %s to %s\n", __func__,
                 connector_name(failed), failover->name);
            // Remembered so that the message goes back once the failed connector works.
            qe_rare_t *rare = qe_rare_get(qe);
            // Created at the first move and kept for later ones: a message that leaves A and then
            // B carries A, B in that order. The array only borrows the connectors.
            if (rare->preferredroute == nullptr)
                rare->preferredroute = pbuf_create(2, 2, PBUF_NOFREE);
            pbuf_append(rare->preferredroute, failed);
        }
    } else {
        const char *from = qe_option_get(qe, MGP_KEY_CONNECTOR);
        connector_t *received = from != nullptr ? connector_getbyname(from) : nullptr;
        if (received == nullptr)
            return 0;
        // Flag 1 lets the receiving connector's default ROUTE count, just as when the message
        // first arrived.
        target = connector_route2(received, qe, 1);
        if (target == nullptr)
            return 0;
    }
    connector_addqe(target, qe);
    return 1;
}

static void take_all(void *element, void *arg)
{
    reroute_arg_t *x = (reroute_arg_t *)arg;
    list_t *list = (list_t *)element;
    if (list_size(list) == 0)
        return;
    pbuf_t *taken = list_extractall(list, nullptr, nullptr);
    if (taken != nullptr)
        pbuf_appendall(x->to_reroute, taken);
    pbuf_free(taken);
}

void connector_reroute_queue(connector_t *connector, int orphan_unknown)
{
    connector_reroute_queue_by(nullptr, connector, orphan_unknown);
}

void connector_reroute_queue_by(connectorchild_t *cc, connector_t *connector,
                                int orphan_unknown)
{
    if (connector == nullptr)
        return;
    struct timeval now;
    connector_failure_now(&now);
    mutex_lock(connector->reroutelock);
    int recent = connector->last_reroute != 0 &&
                 now.tv_sec - connector->last_reroute <= connector_limits.reroute_quiet_secs;
    // Tested and set under one lock, so of two instances failing together only one goes on. With a
    // quiet time of 30, say, and a stamp of 1000, a call at 1030 leaves and one at 1031 reroutes.
    // Leaving early does not move the stamp, so repeated failures cannot put off the next reroute
    // for ever.
    if (!recent)
        connector->last_reroute = now.tv_sec;
    mutex_unlock(connector->reroutelock);
    if (recent) {
        xlog(XLOG_DEBUG, "%s: %s leave early, we've recently rerouted\n", __func__,
             connector->name);
        return;
    }
    pbuf_t taken;
    pbuf_init(&taken, 16, 16, PBUF_NOFREE);
    reroute_arg_t arg = {orphan_unknown, connector, connector_failover_target(connector),
                         &taken};
    // The queues are emptied completely before anything is queued again. With failover to itself,
    // connector_addqe fills these same queues, and a walk still in progress could meet its own
    // messages.
    connector_queuelock(connector);
    tree_foreach(connector->queues, take_all, &arg);
    connector_queueunlock(connector);
    // Every message here was saved when it was accepted, and keeps that record until its
    // new one is written: the saves of the whole queue share one wait.
    qe_db_batch_begin();
    int i = 0;
    for (; i < pbuf_size(&taken); i++) {
        // Looked at before each message, so a stop waits for one message at most. The index keeps
        // its place, and the last loop puts back exactly those not yet handled.
        if (cc != nullptr && (cc_getflags(cc) & CC_FLAG_TERMINATE))
            break;
        QE *qe = (QE *)pbuf_getat(&taken, i);
        if (connector_reroute_qe(qe, &arg) == 0)
            orphan_add(qe, 1);
    }
    qe_db_batch_end();
    if (i < pbuf_size(&taken))
        xlog(XLOG_INFO, "%s: %s instance ends, %d messages stay queued\n", __func__,
             connector->name, pbuf_size(&taken) - i);
    for (; i < pbuf_size(&taken); i++)
        connector_add_to_user(connector, (QE *)pbuf_getat(&taken, i), 0, 0);
    pbuf_destroy(&taken);
    qe_db_reroute(&arg);
}
