// Per-user queues and enqueueing, queue sizes and limits.
#include "connector/ccqueue.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/connectorinit.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/notify.h"
#include "connector/proxy.h"
#include "daemon/confkeys.h"
#include "daemon/dynconf3.h"
#include "message/dlr.h"
#include "message/kwstore.h"
#include "message/mgpkeys.h"
#include "message/orphans.h"
#include "message/qe.h"
#include "routing/routelog.h"
#include "runtime/listtype.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/periodic.h"
#include "runtime/profiling.h"
#include "runtime/refobj.h"
#include "runtime/scope.h"
#include "runtime/tree.h"
#include "runtime/vbufappend.h"
#include "store/qedb.h"



// The report request value that the proxy check adds: no expiry report.
#define DLR_NO_EXPIRY_REPORT 0x20

static int persistfiles_setting(void)
{
    return (int)dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 1);
}

// ---- Lookup ---------------------------------------------------------------------------

// A queue does not own its entries: they leave it by extraction, and whoever destroys a
// list that still holds some (the shutdown flush) has taken them out first.
static void queue_entry_not_owned(void *) {}

list_t *connector_getqueue_for(connector_t *connector, int createit, const vbuf_t *key,
                               list_t **second)
{
    if (second != nullptr)
        *second = nullptr;
    vbuf_t blank;
    vbuf_init0(&blank);
    vbuf_append(&blank, " ");
    int was_empty = key == nullptr || vbuf_length(key) == 0;
    const vbuf_t *k = was_empty ? &blank : key;

    // A thread that holds queuelock already (a put-back during a search) must not relock it.
    int held = connector_queuelock_held(connector);
    if (!held)
        connector_queuelock(connector);
    list_t *list = static_cast<list_t *>(tree_getvalue(connector->queues, k));
    if (list == nullptr && createit) {
        list = list_create(LISTTYPE_AVL_KELTO, queuecompare, queue_entry_not_owned);
        CONNLOG(connector, XLOG_DEBUG2, "%s: %s creating new queue list at %p for user `%s'\n",
                __func__, connector->name, (void *)list, vbuf_notnull(k));
        tree_setvalue(connector->queues, k, list);
    }
    if (!createit && !was_empty && connector->type == CONNECTOR_TYPE_IN &&
        (second != nullptr || list == nullptr)) {
        list_t *shared = static_cast<list_t *>(tree_getvalue(connector->queues, &blank));
        if (list != nullptr)
            *second = shared;
        else
            list = shared;
    }
    if (!held)
        connector_queueunlock(connector);
    vbuf_freeptr(&blank);
    return list;
}

list_t *connector_getqueue(connectorchild_t *cc, QE *qe, int createit, list_t **second,
                           vbuf_t *keybuf)
{
    connector_t *connector = cc->connector;
    vbuf_t key;
    vbuf_init0(&key);
    if (connector->type == CONNECTOR_TYPE_IN) {
        if (qe == nullptr)
            connector_get_username(cc, &key);
        else if (qe_option_getint(qe, MGP_KEY_INSTANCE, -1) < 0)
            qe_option_append_vbuf(qe, MGP_KEY_XUSERNAME, &key);
    }
    list_t *list = connector_getqueue_for(connector, createit, &key, second);
    if (keybuf != nullptr) {
        vbuf_init(keybuf);
        if (vbuf_length(&key) > 0)
            vbuf_appendbuf(keybuf, &key);
        else
            vbuf_append(keybuf, " ");
    }
    vbuf_freeptr(&key);
    return list;
}

// ---- Enqueue --------------------------------------------------------------------------

int connector_add_to_list(connectorchild_t *cc, QE *qe, vbuf_t *savebuf, int saveit, int)
{
    connector_t *connector = cc->connector;
    list_t *list = connector_getqueue(cc, qe, 1, nullptr, nullptr);
    if (list == nullptr) {
        // Inserting into no list would drop the message while reporting it queued.
        CCLOG(cc, XLOG_ERROR, "%s: %s no queue for message %s\n", __func__, cc->nameno,
              qe_id_s(qe));
        qe_free2(qe, 0);
        return -1;
    }
    if (saveit && qe_rare(qe)->post_response == nullptr && !(qe->flags & QE_FLAG_NOSAVE)) {
        if (qe_db_save(connector, qe, savebuf) != 0) {
            CCLOG(cc, XLOG_ERROR, "%s: %s could not save message %s\n", __func__, cc->nameno,
                  qe_id_s(qe));
            qe_free2(qe, 0);
            return -1;
        }
    }
    time_t expire = qe_expire_at(qe);
    if (expire > 0) {
        mutex_lock(connector->expire_at_lock);
        if (expire < connector->expire_at) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s next expire changed from %ld to %ld\n", __func__,
                  cc->nameno, (long)connector->expire_at, (long)expire);
            connector->expire_at = expire;
        }
        mutex_unlock(connector->expire_at_lock);
    }
    profiling_start(&qe->profdata);
    notify_queue_size(cc);
    list_insert(list, qe);
    return 0;
}

// Messages bound to an instance, kept in Tokyo Cabinet, or queries live in memory queues
// whatever the store does.
static int memoryqueue_only(const QE *qe)
{
    int msgtype = qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
    return qe_option_getint(qe, MGP_KEY_INSTANCE, -1) >= 0 || (qe->flags & QE_FLAG_STORED_TC) ||
           msgtype == MGP_MSGTYPE_QUERY || msgtype == MGP_MSGTYPE_QUERY_RESP;
}

static void queue_entry_prepare(QE *qe)
{
    if (memoryqueue_only(qe))
        qe->flags |= QE_FLAG_MEMORYQUEUE;
    // A message enters a queue whole: merging and the PDU counts start again when it is sent.
    qe_setmerging(qe, 0);
    qe_option_replaceint(qe, MGP_KEY_PDUSEQMAX, 0);
    qe->npdusacked = 0;
    qe->npdusnaked = 0;
}

// Whose queue an enqueued message wakes an instance for: on an incoming connector the
// message's user; empty for the shared queue (an outgoing connector, a bound message).
static std::string wakeup_user(const connector_t *connector, const QE *qe, int instance)
{
    std::string user;
    if (connector->type == CONNECTOR_TYPE_IN && instance < 0) {
        int len = 0;
        const char *text = qe_option_get2(qe, MGP_KEY_XUSERNAME, &len);
        if (text != nullptr)
            user.assign(text, (size_t)len);
    }
    return user;
}

int connector_add_to_user(connector_t *connector, QE *qe, int saveit, int is_new)
{
    int instance = qe_option_getint(qe, MGP_KEY_INSTANCE, -1);
    queue_entry_prepare(qe);
    // Read before the message is queued, since from then on another thread may own it.
    std::string wake_user = wakeup_user(connector, qe, instance);

    char inline_buf[4096];
    vbuf_t savebuf;
    vbuf_initbuf(&savebuf, inline_buf, sizeof inline_buf);
    int result;
    if (qe_db_queue_internally() || (qe->flags & QE_FLAG_MEMORYQUEUE)) {
        connectorchild_t *cc = instance >= 0 ? connector_getchild(connector, instance) : nullptr;
        if (cc == nullptr)
            cc = connector->dummychild;
        if (connector_add_to_list(cc, qe, &savebuf, saveit, is_new) != 0) {
            result = -1;
        } else {
            // After the insertion, so that a woken instance finds the message.
            if (instance >= 0)
                cc_wakeup(cc, CSM_EVENT_ENTRY_IN_QUEUE);
            else
                connector_wakeone(connector, wake_user.c_str());
            result = 0;
        }
    } else {
        result = qe_db_save(connector, qe, &savebuf);
        qe_db_release(qe);
        if (result == 0)
            connector_wakeone(connector, wake_user.c_str());
    }
    vbuf_freeptr(&savebuf);
    return result;
}

int connector_addqe(connector_t *connector, QE *qe)
{
    if (qe == nullptr)
        return 0;
    return connector_add_to_user(connector, qe, persistfiles_setting(), 0);
}

// ---- Accepting a routed message -------------------------------------------------------

// 0 when the target instance may take a message addressed to it; else the message is
// freed and 11 returned. *dlrextra gets the report request bits to add.
static int connector_check_proxy_target(connectorchild_t *cc, connector_t *target, QE *qe,
                                        int *dlrextra)
{
    int instance = qe_option_getint(qe, MGP_KEY_INSTANCE, -1);
    if (instance < 0 || connector_getmyproxycc(cc) == nullptr)
        return 0;
    connectorchild_t *tcc = target != nullptr ? connector_getchild(target, instance) : nullptr;
    if (tcc != nullptr) {
        if (tcc->proxy_state == PROXY_FREE) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s target %s has state %d proxy state FREE\n", __func__,
                  cc->nameno, tcc->nameno, (int)cc_getstate(tcc));
            qe_free0(qe);
            return 11;
        }
        if (cc_getproxyflags(tcc) & (PROXY_FLAG_LOGGED_OUT | PROXY_FLAG_DISCONNECTING)) {
            qe_free0(qe);
            return 11;
        }
    }
    *dlrextra |= DLR_NO_EXPIRY_REPORT;
    return 0;
}

// The receive log, the route log and the copy of an accepted message.
static void addqe_log_and_copy(connectorchild_t *cc, connector_t *target, QE *qe, int flags,
                               int status)
{
    connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(flags, status));
    if (!(flags & ADDQE_FLAG_NOROUTELOG)) {
        int f3 = target != nullptr ? connector_getflags(target, CONNECTOR_FLAGS3) : 0;
        routelog_add(cc, qe, status, target != nullptr ? target->name : nullptr,
                     (f3 & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY) != 0,
                     (f3 & CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION) != 0);
    }
    connector_submit_copy(cc, qe);
}

static void addqe_kwstore(connectorchild_t *cc, connector_t *target, QE *qe)
{
    if (((connector_getflags(cc->connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_SAVE_SMSCIDS_IN) ||
         (connector_getflags(target, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_SAVE_SMSCIDS)) &&
        qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL) == MGP_MSGTYPE_NORMAL)
        kwstore_add(cc, qe, nullptr, nullptr, nullptr);
}

// Saves qe to target's store (the orphans' with no target); a failure is logged here.
static int save_before_logs(connectorchild_t *cc, connector_t *target, QE *qe)
{
    char inline_buf[4096];
    vbuf_t savebuf;
    vbuf_initbuf(&savebuf, inline_buf, sizeof inline_buf);
    int saved = qe_db_save(target, qe, &savebuf);
    vbuf_freeptr(&savebuf);
    if (saved != 0)
        CCLOG(cc, XLOG_ERROR, "%s: %s could not save message %s\n", __func__, cc->nameno,
              qe_id_s(qe));
    return saved;
}

static void log_save_failed(connectorchild_t *cc, QE *qe)
{
    CCLOG(cc, XLOG_ERROR, "%s: %s could not save message %s\n", "save_before_logs", cc->nameno,
          qe_id_s(qe));
}

// Stages the save of qe to target's store (the orphans' with no target); a failure to
// stage is logged here.
static int stage_before_logs(connectorchild_t *cc, connector_t *target, QE *qe,
                             qe_db_ticket_t *ticket)
{
    char inline_buf[4096];
    vbuf_t savebuf;
    vbuf_initbuf(&savebuf, inline_buf, sizeof inline_buf);
    int staged = qe_db_save_staged(target, qe, &savebuf, ticket);
    vbuf_freeptr(&savebuf);
    if (staged != 0)
        log_save_failed(cc, qe);
    return staged;
}

// Enqueueing into a store service. The report record comes before the save all the same:
// once saved, any sender may fetch and send the message, and a submit response that
// finds no record would leave its report unmatched. A failed save withdraws it.
static int addqe_into_service(connectorchild_t *cc, connector_t *target, QE *qe, int flags,
                              int status, int dlrextra)
{
    queue_entry_prepare(qe);
    if (qe->wants_dlr != 0)
        dlr_add(cc, qe, qe->wants_dlr | dlrextra);
    if (save_before_logs(cc, target, qe) != 0) {
        dlr_t *dlr = qe->wants_dlr != 0 ? dlr_extractbyqe(qe) : nullptr;
        if (dlr != nullptr) {
            dlr_remove(dlr); // goes at the release: held here
            dlr_release(dlr);
        }
        qe_free2(qe, 0);
        return 1;
    }
    if (!(flags & ADDQE_FLAG_NOLOG))
        addqe_log_and_copy(cc, target, qe, flags, status);
    addqe_kwstore(cc, target, qe);
    std::string wake_user = wakeup_user(target, qe, qe_option_getint(qe, MGP_KEY_INSTANCE, -1));
    qe_db_release(qe);
    connector_wakeone(target, wake_user.c_str());
    return 0;
}

// What follows the save of a message bound for a memory queue or the orphans.
static int addqe_after_save(connectorchild_t *cc, connector_t *target, QE *qe, int flags,
                            int status, int dlrextra, int persist)
{
    if (!(flags & ADDQE_FLAG_NOLOG))
        addqe_log_and_copy(cc, target, qe, flags, status);

    if (target == nullptr) {
        orphan_add(qe, persist);
        return 0;
    }
    if (qe->wants_dlr != 0)
        dlr_add(cc, qe, qe->wants_dlr | dlrextra);
    addqe_kwstore(cc, target, qe);
    return connector_add_to_user(target, qe, persist, 1) != 0 ? 1 : 0;
}

int connector_addqe_and_log(connectorchild_t *cc, connector_t *target, QE *qe, int flags,
                            qeid_t *qeid)
{
    addqe_staged_t staged;
    int rc = connector_addqe_staged(cc, target, qe, flags, qeid, &staged);
    if (rc != 0 || staged.qe == nullptr)
        return rc;
    return connector_addqe_finish(&staged, qe_db_save_wait(staged.ticket));
}

int connector_addqe_finish(addqe_staged_t *staged, int saved)
{
    if (staged == nullptr || staged->qe == nullptr)
        return 0;
    QE *qe = staged->qe;
    staged->qe = nullptr;
    if (saved != 0) {
        log_save_failed(staged->cc, qe);
        qe_free2(qe, 0);
        return 1;
    }
    return addqe_after_save(staged->cc, staged->target, qe, staged->flags, staged->status,
                            staged->dlrextra, 0);
}

int connector_addqe_staged(connectorchild_t *cc, connector_t *target, QE *qe, int flags,
                           qeid_t *qeid, addqe_staged_t *staged)
{
    *staged = addqe_staged_t{};
    if (qe == nullptr)
        return 0;
    int dlrextra = 0;
    if (connector_check_proxy_target(cc, target, qe, &dlrextra) != 0)
        return 11;

    int status = MGP_STATUS_QUEUED;
    if (target == nullptr) {
        if (dynconf3_get_long_value(nullptr, CONF_ORPHANSSIZE, 10000) == -1) {
            vbuf_t user;
            vbuf_init0(&user);
            connector_get_username(cc, &user);
            vbuf_t text;
            vbuf_init0(&text);
            vbuf_append(&text, "message received on connector `");
            vbuf_append(&text, cc->nameno);
            vbuf_append(&text, "' by user `");
            vbuf_appendbuf(&text, &user);
            vbuf_append(&text, "' with source '");
            vbuf_append(&text, qe_option_get(qe, MGP_KEY_SOURCEADDR));
            vbuf_append(&text, "' has no valid route and is therefore rejected");
            periodic_entry(cc, XLOG_DEBUG, &text);
            CCLOG(cc, XLOG_DEBUG,
                  "%s: %s message with source `%s' destination `%s' by username `%s' rejected, "
                  "no valid route found\n",
                  __func__, cc->nameno, qe_option_get(qe, MGP_KEY_SOURCEADDR),
                  qe_option_get(qe, MGP_KEY_DESTADDR), vbuf_notnull(&user));
            vbuf_freeptr(&text);
            vbuf_freeptr(&user);
            qe_free0(qe);
            return 20;
        }
        flags |= ADDQE_FLAG_ORPHANED;
        status = MGP_STATUS_ORPHANED;
    }

    if (qe_db_getid(qe) != 0) {
        qe_free0(qe);
        return 7;
    }
    if (qeid != nullptr) {
        snprintf(qeid->id_s, sizeof qeid->id_s, "%s", qe_id_s(qe));
        qeid->id = qe_id_i(qe);
    }
    if (qe->flags & QE_FLAG_PROXYBOUND)
        qe->flags |= QE_FLAG_NOSAVE;
    if (target != nullptr && cc->connector->func_update_id != nullptr)
        cc->connector->func_update_id(cc, target, qe);
    if (qe->wants_dlr != 0 && qe_option_get(qe, MGP_KEY_EXTRA_DESTADDR) != nullptr) {
        qe->wants_dlr = 0;
        qe_option_replaceint(qe, MGP_KEY_DLR, 0);
    }

    int persist = persistfiles_setting();
    int saves = qe_rare(qe)->post_response == nullptr && !(qe->flags & QE_FLAG_NOSAVE);
    // Kept by a store service, the message is queued by its save: that save is the
    // enqueue, and nothing may claim the message before it succeeded.
    if (target != nullptr && !qe_db_queue_internally() && !memoryqueue_only(qe))
        return addqe_into_service(cc, target, qe, flags, status, dlrextra);

    // A message bound for a memory queue or the orphans is saved before the logs, the
    // report record, the keyword store and the copy record it, so that a failed save
    // refuses a message that none of them claims; its insertion cannot fail after that.
    // The rest waits until the save is durable (connector_addqe_finish).
    if (persist && saves &&
        (target == nullptr || qe_db_queue_internally() || memoryqueue_only(qe))) {
        if (stage_before_logs(cc, target, qe, &staged->ticket) != 0) {
            qe_free2(qe, 0);
            return 1;
        }
        staged->cc = cc;
        staged->target = target;
        staged->qe = qe;
        staged->flags = flags;
        staged->status = status;
        staged->dlrextra = dlrextra;
        return 0;
    }
    return addqe_after_save(cc, target, qe, flags, status, dlrextra, persist);
}

void connector_submit_copy(connectorchild_t *cc, QE *qe)
{
    connector_t *connector = cc->connector;
    connector_settings_t *settings = nullptr;
    refobj_t *held = connector_settings_get(connector, &settings);
    ZOV_CLEANUP(refobj_release_ptr, &held);
    if (settings->copy_to == nullptr)
        return;
    connector_t *copy_to = connector_getbyname(settings->copy_to);
    if (copy_to == nullptr) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s cannot find connector %s\n", __func__, cc->nameno,
              settings->copy_to);
        return;
    }
    QE *copy = qe_duplicate(qe);
    if (copy == nullptr)
        return;
    if (qe_db_getid(copy) != 0) {
        qe_free0(copy);
        return;
    }
    qe_option_replace(copy, MGP_KEY_ORIGINAL_ID, qe_id_s(qe));
    qe_option_replaceint(copy, MGP_KEY_ORIGINAL_DLR, qe_option_getint(qe, MGP_KEY_DLR, 0));
    qe_option_delete(copy, MGP_KEY_DLR);
    CCLOG(cc, XLOG_DEBUG, "%s: %s copied message %s into message %s, routed to %s\n", __func__,
          cc->nameno, qe_id_s(qe), qe_id_s(copy), copy_to->name);
    connector_add_to_user(copy_to, copy, persistfiles_setting(), 1);
}

// ---- Queue sizes and limits -----------------------------------------------------------

static void queue_size_add(void *value, void *arg)
{
    *static_cast<int *>(arg) += list_size(static_cast<list_t *>(value));
}

static time_t monotonic_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

int connector_queuesize(connector_t *connector, int plus_db_size)
{
    if (connector == nullptr)
        return 0;
    int size = 0;
    int held = connector_queuelock_held(connector);
    if (!held)
        connector_queuelock(connector);
    tree_foreach(connector->queues, queue_size_add, &size);
    if (!held)
        connector_queueunlock(connector);
    if (!plus_db_size)
        return size;
    mutex_lock(connector->queuesizelock);
    time_t now = monotonic_seconds();
    if (connector->recount_at < now) {
        connector->queue_size = qe_db_queuesize(connector);
        connector->recount_at = now + 1;
    }
    int dbsize = connector->queue_size;
    mutex_unlock(connector->queuesizelock);
    if (dbsize > 0) {
        CONNLOG(connector, XLOG_DEBUG2,
                "%s: %s found %d entries in the internal queues and %d in the database\n",
                __func__, connector->name, size, dbsize);
        size += dbsize;
    }
    return size;
}

int connectors_totalqueuesize(void)
{
    int total = 0;
    for (int i = 0; i < connector_count(); i++) {
        connector_t *connector = connector_getat(i);
        if (connector == nullptr ||
            (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED))
            continue;
        total += connector_queuesize(connector, 1);
    }
    return total;
}

int connectorchild_queuesize(connectorchild_t *cc)
{
    list_t *second = nullptr;
    list_t *first = connector_getqueue(cc, nullptr, 0, &second, nullptr);
    int total = list_size(first) + list_size(second) + qe_db_queuesize_cc(cc);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s list at %p and %p => total size %d\n", __func__, cc->nameno,
          (void *)first, (void *)second, total);
    return total;
}

// The total is shared by all threads and counted at most once a second.
static int totalqueuesize_cached;
static time_t totalqueuesize_second = -1;

int connectors_totalqueuesizeexceeded(connector_t *connector, connectorthread_t *ct)
{
    int max = (int)dynconf3_get_long_value(nullptr, CONF_MAXTOTALQUEUESIZE, -1);
    int soft = (int)dynconf3_get_long_value(nullptr, CONF_MAXTOTALQUEUESIZE_SOFT, -1);
    if (max <= 0 && soft <= 0)
        return 0;
    int words[3];
    time_t now;
    if (ct != nullptr) {
        words[0] = ct->connector_flags[0];
        words[1] = ct->connector_flags[1];
        words[2] = ct->connector_flags[2];
        now = ct->now.monotonic.tv_sec;
    } else {
        connector_get_all_flags(connector, words);
        now = monotonic_seconds();
    }
    CONNLOG(connector, XLOG_DEBUG2, "%s: %s got flags 0x%02x%02x\n", __func__, connector->name,
            words[0] & 0xff, words[1] & 0xff);
    if (words[0] & CONNECTOR_FLAG_IGNOREMAXTOTALQUEUESIZE) {
        CONNLOG(connector, XLOG_DEBUG2, "%s: %s ignored\n", __func__, connector->name);
        return 0;
    }
    mutex_t *lock = connector_totalqueuesize_lock();
    mutex_lock(lock);
    if (now != totalqueuesize_second) {
        totalqueuesize_cached = connectors_totalqueuesize();
        totalqueuesize_second = now;
    }
    int total = totalqueuesize_cached;
    mutex_unlock(lock);
    CONNLOG(connector, XLOG_DEBUG2, "%s: %s got total %d\n", __func__, connector->name, total);
    if (max > 0 && total > max)
        return 1;
    if (soft > 0 && total > soft) {
        CONNLOG(connector, XLOG_DEBUG, "%s: %s Total size %d, sleeping 0.1 second\n", __func__,
                connector->name, total);
        usleep(100000);
    }
    CONNLOG(connector, XLOG_DEBUG2, "%s: %s done, return NO\n", __func__, connector->name);
    return 0;
}
