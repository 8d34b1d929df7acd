// Instances of a connector (connectorchild_t): their records and slots, the description
// handed to plug-ins (connectorinfo_t), the first proxy partner, and the thread views
// (connectorthread_t) that an instance's thread refreshes at each turn.
#include "connector/ccstate.h"
#include "connector/ccsettings.h"
#include "connector/ccuser.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "connector/errorfilter.h"
#include "connector/proxy.h"
#include "message/mgpkeys.h"
#include "message/ratecounter.h"
#include "plugin/plugin.h"
#include "routing/csm.h"
#include "store/accessuser.h"
#include "runtime/io.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/ssl.h"
#include "runtime/vbufappend.h"

// ---- Instance records -----------------------------------------------------------------

connectorchild_t *connectorchild_create(connector_t *connector, int instance)
{
    connectorchild_t *cc = (connectorchild_t *)kax_calloc(1, sizeof(connectorchild_t));
    cc->bindtype = -1;
    cc->instance = instance;
    cc->connector = connector;
    cc->FD = fd_create();
    // The lists are created with PBUF_NOFREE, so they hold their entries without owning them.
    // Whoever removes an entry has to free it, and connectorchild_destroy walks each list and
    // frees what is left before it frees the list itself.
    cc->opssent = pbuf_create(10, 10, PBUF_NOFREE);
    cc->pending_messages = pbuf_create(10, 10, PBUF_NOFREE);
    cc->pending_replies = pbuf_create(10, 10, PBUF_NOFREE);
    cc->opssent_lock = mutex_create();
    cc->pending_messages_lock = mutex_create();
    cc->pending_replies_lock = mutex_create();
    cc->replies_writelock = mutex_create();
    cc->queuelock = mutex_create();
    cc->readerlock = mutex_create();
    cc->refreshlock = mutex_create();
    cc->threadlock = mutex_create();
    cc->trnlock = mutex_create();
    cc->userlock = mutex_create();
    cc->proxyinfo = proxyinfo_create();
    cc->qstats = qstats_create();
    cc->cond = kaxcond_create();

    // The display name comes first so that every log line below can use it.
    vbuf_init0(&cc->namenobuf);
    // Connector "alpha" with instance 2 gives "(alpha,2)". nameno borrows the text of namenobuf,
    // so it must not be freed on its own and becomes invalid once the buffer is freed or changed.
    vbuf_append(&cc->namenobuf, "(");
    vbuf_append(&cc->namenobuf,
                connector != nullptr && connector->name != nullptr ? connector->name : "<unknown>");
    vbuf_append(&cc->namenobuf, ",");
    vbuf_appendint(&cc->namenobuf, instance);
    vbuf_append(&cc->namenobuf, ")");
    cc->nameno = vbuf_tostring(&cc->namenobuf);

    // Without a connector the instance is still usable as a record: it is named "<unknown>", and
    // the proxy flags, the transaction number and the error limit keep their initial values.
    if (connector != nullptr) {
        int proxyflags = connector_proxyflags(connector);
        // -1 stands for no setting and has to be excluded first: with every bit set, it would
        // otherwise pass the mask and turn on both flags.
        if (proxyflags != -1)
            cc->proxyinfo->flags |= proxyflags & (PROXY_FLAG_RAW | PROXY_FLAG_MULTI);
        mutex_lock(cc->trnlock);
        cc->trn = connector->first_trn;
        mutex_unlock(cc->trnlock);
        // Both values have to be positive for a limit to exist; when either is zero or negative,
        // error_limit stays NULL.
        if (connector->error_limit_interval > 0 && connector->error_limit_maxcount > 0) {
            xlog(XLOG_DEBUG2, "%s: %s error limit interval %d maxcount %d\n",
                 "connectorchild_create", cc->nameno, connector->error_limit_interval,
                 connector->error_limit_maxcount);
            cc->error_limit =
                error_filter_create(connector->error_limit_interval, connector->error_limit_maxcount);
        }
    }
    vbuf_init0(&cc->inaddr.name);
    vbuf_init0(&cc->remoteaddr.name);
    // Neither the reader nor the route worker is running yet, so both start as DEAD. The
    // instance's own thread state is not set here; connector_createchild moves it to IDLE.
    cc_setreaderstate(cc, KAXTHREADSTATE_DEAD);
    cc->routeworkerstate = KAXTHREADSTATE_DEAD;
    return cc;
}

// Puts a new instance into the lowest free slot and returns it, or NULL without a connector. The
// slot number becomes the instance number, which connector_getchild later uses as the index. With
// children {A, NULL, C} the new one is instance 1; with {A, B} the search ends at n and it becomes
// instance 2.
connectorchild_t *connector_createchild(connector_t *connector)
{
    if (connector == nullptr)
        return nullptr;
    // Held from the search to the store, so two threads creating instances at the same time cannot
    // pick the same slot.
    mutex_lock(connector->childlock);
    int slot = 0;
    int n = pbuf_size(connector->children);
    while (slot < n && pbuf_getat(connector->children, slot) != nullptr)
        slot++;
    xlog(XLOG_DEBUG2, "%s: %s Creating child %d\n", "connector_createchild", connector->name,
         slot);
    connectorchild_t *cc = connectorchild_create(connector, slot);
    // The first change from NULL to IDLE is no state change anybody is notified of.
    cc_setstate(cc, KAXTHREADSTATE_IDLE);
    pbuf_putat(connector->children, slot, cc);
    // Under childlock, where the instances' ends count it down and others read it.
    connector->current_instances++;
    mutex_unlock(connector->childlock);

    // Built after childlock is released, so the log_lock taken inside is not nested in it. The
    // instance can already be found through its slot by now, and connectorchild_getinfo returns
    // NULL for it until this assignment.
    cc->info = connectorinfo_create(cc);
    cc->lastlevel = -1;
    cc->lastcommand = MGP_SMSCOP_NONE;
    cc->lasterror = 0;
    return cc;
}

// Removes the entries naming cc from the partner's list.
static void proxy_unlink_partner(connectorchild_t *partner, connectorchild_t *cc)
{
    // The partner is NULL when its slot was already empty. An entry that names the instance itself
    // needs no work, because proxy_unlink has cleared that list before it calls this.
    if (partner == nullptr || partner == cc || partner->proxyinfo == nullptr)
        return;
    proxyinfo_t *info = partner->proxyinfo;
    mutex_lock(info->lock);
    // Entries are matched by connector and instance number, the same pair connector_getchild
    // resolves, and the walk goes on after a match so that duplicates go too. The compress
    // afterwards closes the gaps; connector_getmyproxycc looks at position 0 alone and would
    // report no partner if that position stayed empty.
    for (int i = pbuf_size(info->entries) - 1; i >= 0; i--) {
        proxyentryinfo_t *e = (proxyentryinfo_t *)pbuf_getat(info->entries, i);
        if (e != nullptr && e->connector == cc->connector && e->instance == cc->instance)
            pbuf_clearat(info->entries, i);
    }
    pbuf_compress(info->entries);
    mutex_unlock(info->lock);
}

// A destroyed instance leaves no partner pointing at it: every partner, not only the
// first, since the partners' connectors may outlive this one.
static void proxy_unlink(connectorchild_t *cc)
{
    proxyinfo_t *info = cc->proxyinfo;
    if (info == nullptr)
        return;
    pbuf_t partners;
    pbuf_init(&partners, 4, 4, PBUF_NOFREE);
    // Resolving an entry takes the childlock of the partner's connector while this lock is held,
    // as connector_getmyproxycc also does. The order is therefore proxy lock first, childlock
    // second; code that holds a childlock must not wait for a proxy lock.
    mutex_lock(info->lock);
    for (int i = 0; i < pbuf_size(info->entries); i++) {
        proxyentryinfo_t *e = (proxyentryinfo_t *)pbuf_getat(info->entries, i);
        if (e != nullptr)
            pbuf_append(&partners, connector_getchild(e->connector, e->instance));
    }
    pbuf_clear(info->entries);
    mutex_unlock(info->lock);
    // Partner locks are taken only after our own is released: a master's lock comes before
    // a slave's, and this instance may be either.
    for (int i = 0; i < pbuf_size(&partners); i++)
        proxy_unlink_partner((connectorchild_t *)pbuf_getat(&partners, i), cc);
    pbuf_destroy(&partners);
}

static void cc_close_handle(connectorchild_t *cc)
{
    if (cc->FD == nullptr)
        return;
    // The SSL state goes first, while the socket beneath it is still open, and its pointer is
    // cleared so that closing the socket finds no stale one.
    ZOVSocket *fb = static_cast<ZOVSocket *>(cc->FD);
    if (fb->ssl != nullptr) {
        ssl_destroy(fb->ssl);
        fb->ssl = nullptr;
    }
    xbclose(fb);
    fd_free_ptr(&cc->FD);
}

static void mutex_destroy_ptr(mutex_t **p)
{
    mutex_destroy(*p);
    *p = nullptr;
}

// Frees the instance and everything it owns. It neither empties the slot in connector->children
// nor lowers current_instances, so the caller must see to both, or connector_getchild would hand
// out freed memory. The lists are walked without their locks, which requires that no other thread
// still uses the instance.
void connectorchild_destroy(connectorchild_t *cc)
{
    if (cc == nullptr)
        return;
    cc_close_handle(cc);
    proxy_unlink(cc);
    http_plugin_info_free(cc);
    mutex_destroy_ptr(&cc->queuelock);
    mutex_destroy_ptr(&cc->readerlock);
    mutex_destroy_ptr(&cc->refreshlock);
    mutex_destroy_ptr(&cc->threadlock);
    mutex_destroy_ptr(&cc->userlock);
    for (int i = 0; i < pbuf_size(cc->pending_messages); i++)
        oppending_free((oppending_t *)pbuf_getat(cc->pending_messages, i));
    pbuf_free_ptr(&cc->pending_messages);
    for (int i = 0; i < pbuf_size(cc->pending_replies); i++)
        oppending_free((oppending_t *)pbuf_getat(cc->pending_replies, i));
    pbuf_free_ptr(&cc->pending_replies);
    mutex_destroy_ptr(&cc->pending_messages_lock);
    mutex_destroy_ptr(&cc->pending_replies_lock);
    mutex_destroy_ptr(&cc->replies_writelock);
    for (int i = 0; i < pbuf_size(cc->opssent); i++)
        opsent_free((opsent_t *)pbuf_getat(cc->opssent, i));
    pbuf_free_ptr(&cc->opssent);
    mutex_destroy_ptr(&cc->opssent_lock);
    connectorinfo_free(cc->info);
    cc->info = nullptr;
    proxyinfo_free(cc->proxyinfo);
    cc->proxyinfo = nullptr;
    error_filter_free(cc->error_limit);
    cc->error_limit = nullptr;
    qstats_free(cc->qstats);
    cc->qstats = nullptr;
    // The driver's own cleanup runs while trnlock, the connector pointer and the name still exist,
    // so it has to stay ahead of the lines that destroy them.
    if (cc->connector != nullptr && cc->connector->func_trninfo_free != nullptr)
        cc->connector->func_trninfo_free(cc);
    mutex_destroy_ptr(&cc->trnlock);
    kax_free(cc->wsinfo);
    cc->wsinfo = nullptr;
    kaxcond_free(cc->cond);
    cc->cond = nullptr;
    // A user still logged in when the instance goes leaves its texts behind.
    if (cc->au != nullptr)
        accessuser_release(cc, cc->au);
    cc->au = nullptr;
    kax_free(cc->username);
    kax_free(cc->remoteip);
    kax_free(cc->remoteport);
    kax_free(cc->systemid);
    vbuf_freeptr(&cc->namenobuf);
    cc->nameno = nullptr;
    vbuf_freeptr(&cc->inaddr.name);
    vbuf_freeptr(&cc->remoteaddr.name);
    csm_free(cc->csm);
    cc->csm = nullptr;
    kax_free(cc);
}

// ---- Slots ----------------------------------------------------------------------------

connectorchild_t *connector_getchild(connector_t *connector, int no)
{
    if (connector == nullptr)
        return nullptr;
    // The lock covers reading the slot, not the use of the result: nothing here keeps the instance
    // alive after the return, so the caller must know that it cannot be destroyed meanwhile.
    mutex_lock(connector->childlock);
    connectorchild_t *cc = (connectorchild_t *)pbuf_getat(connector->children, no);
    mutex_unlock(connector->childlock);
    return cc;
}

pbuf_t *connector_get_children(connector_t *connector)
{
    if (connector == nullptr)
        return nullptr;
    // The caller owns the returned list and frees it; PBUF_NOFREE leaves the instances themselves
    // alone. Empty slots are left out, so a position is not an instance number: {A, NULL, C} is
    // returned as {A, C}, with C at position 1 although it is instance 2.
    pbuf_t *copy = pbuf_create(4, 4, PBUF_NOFREE);
    mutex_lock(connector->childlock);
    for (int i = 0; i < pbuf_size(connector->children); i++) {
        void *cc = pbuf_getat(connector->children, i);
        if (cc != nullptr)
            pbuf_append(copy, cc);
    }
    mutex_unlock(connector->childlock);
    return copy;
}

connectorchild_t *connector_getdummychild(connector_t *connector)
{
    return connector != nullptr ? connector->dummychild : nullptr;
}

connectorinfo_t *connectorchild_getinfo(connectorchild_t *cc)
{
    return cc != nullptr ? cc->info : nullptr;
}

connectorchild_t *connector_getmyproxycc(connectorchild_t *cc)
{
    if (cc == nullptr || cc->proxyinfo == nullptr)
        return nullptr;
    proxyinfo_t *info = cc->proxyinfo;
    // The partner is looked up before the lock is released, so the entry cannot be removed between
    // reading and resolving it. The result is NULL when the list has no first entry or when that
    // partner's slot is empty.
    mutex_lock(info->lock);
    int n = pbuf_size(info->entries);
    connectorchild_t *partner = nullptr;
    proxyentryinfo_t *first = (proxyentryinfo_t *)pbuf_getat(info->entries, 0);
    if (first != nullptr)
        partner = connector_getchild(first->connector, first->instance);
    mutex_unlock(info->lock);
    xlog(XLOG_DEBUG2, "%s: %s first proxy partner of %d is %p %s\n", "connector_getmyproxycc",
         cc->nameno, n, (void *)partner, partner != nullptr ? partner->nameno : "none");
    return partner;
}

// ---- Description for plug-ins ---------------------------------------------------------

connectorinfo_t *connectorinfo_create(connectorchild_t *cc)
{
    if (cc == nullptr)
        return nullptr;
    connectorinfo_t *info = (connectorinfo_t *)kax_calloc(1, sizeof(connectorinfo_t));
    info->instance = cc->instance;
    vbuf_init0(&info->username);
    vbuf_init0(&info->password);
    connector_t *connector = cc->connector;
    if (connector != nullptr) {
        // The level is copied once, so a later change of the connector's level does not reach this
        // record by itself. Name and user name are copies as well, and connectorinfo_free releases
        // them.
        mutex_lock(connector->log_lock);
        info->loglevel = connector->loglevel;
        mutex_unlock(connector->log_lock);
        info->name = xstrdup(connector->name != nullptr ? connector->name : "");
        int len = 0;
        const char *text = connector_option_get2(connector, MGP_KEY_USERNAME, &len);
        if (text != nullptr)
            vbuf_append2(&info->username, text, len);
        // No PASSWORD: this record goes to every plug-in; a protocol driver that binds
        // reads the connector's own.
    }
    return info;
}

void connectorinfo_free(connectorinfo_t *info)
{
    if (info == nullptr)
        return;
    kax_free(info->name);
    vbuf_freeptr(&info->username);
    vbuf_freeptr(&info->password);
    kax_free(info);
}

int connectorinfo_logcheck(void *info, int level)
{
    connectorinfo_t *ci = (connectorinfo_t *)info;
    if (ci == nullptr)
        return 1;
    // The mask strips everything but the level from the argument, and the comparison is inclusive:
    // with loglevel 3, levels 2 and 3 give 1 and level 4 gives 0. Without a record the answer is
    // 1, so nothing is suppressed.
    return ci->loglevel < (level & XLOG_LEVEL_MASK) ? 0 : 1;
}

// ---- Thread views ---------------------------------------------------------------------

connectorthread_t *connectorthread_create(connectorchild_t *cc, int flags)
{
    connectorthread_t *ct = (connectorthread_t *)kax_calloc(1, sizeof(connectorthread_t));
    ct->flags = flags;
    ct->cc = cc;
    vbuf_init0(&ct->username);
    // Flags 0 fill in the clock values alone. State, limits and counts stay zero until the thread
    // calls ct_update, so they must not be relied on before that.
    ct_update2(ct, 0);
    return ct;
}

static int count_under(pbuf_t *array, mutex_t *lock)
{
    mutex_lock(lock);
    int n = pbuf_size(array);
    mutex_unlock(lock);
    return n;
}

void ct_update2(connectorthread_t *ct, int flags)
{
    if (ct == nullptr)
        return;
    // The times are refreshed on every call, whatever the flags and even without an instance. next
    // is one second ahead with the same microseconds, so no carry is needed: 100.250000 becomes
    // 101.250000.
    time_t secs;
    int usecs;
    xgettime2(&secs, &usecs);
    ct->now.wallclock.tv_sec = secs;
    ct->now.wallclock.tv_usec = usecs;
    ct->next.tv_sec = secs + 1;
    ct->next.tv_usec = usecs;
    get_timing_tv(&ct->now.monotonic);

    connectorchild_t *cc = ct->cc;
    if (cc == nullptr)
        return;
    connector_t *connector = cc->connector;
    // Bit 1 selects state, limits, flags and user name; bit 2 selects the queue counts.
    if (flags & 1) {
        mutex_lock(cc->threadlock);
        ct->state = cc->threadstate;
        ct->reader_state = cc->readerthreadstate;
        ct->cc_flags = cc->flags;
        ct->bindtype = (bindtype_t)cc->bindtype.load();
        ct->proxy_state = cc->proxy_state;
        // A window held by the instance replaces both connector limits: a ws of 10 allows 10
        // outstanding and 10 pending. With neither a window nor a connector, the view keeps its
        // previous limits.
        if (cc->wsinfo != nullptr) {
            ct->opsmaxoutstanding = cc->wsinfo->ws;
            ct->opsmaxpending = cc->wsinfo->ws;
        } else if (connector != nullptr) {
            ct->opsmaxoutstanding = connector->opsmaxoutstanding;
            ct->opsmaxpending = connector->opsmaxpending;
        }
        // The connector flags and the user name are fetched after the unlock, so they may be
        // slightly newer than the state copied above; the view is not one atomic snapshot.
        mutex_unlock(cc->threadlock);
        if (connector != nullptr)
            connector_get_all_flags(connector, ct->connector_flags);
        connector_get_username(cc, &ct->username);
    }
    if (flags & 2) {
        // Before the counts: a wake-up after this is one the counts may not show.
        ct->wakeups_seen = __atomic_load_n(&cc->wakeups, __ATOMIC_SEQ_CST);
        // Each count is taken under its own lock, one after the other, so no two of these locks
        // are held together. The three numbers may belong to different moments and can be out of
        // date as soon as they are stored.
        ct->opssent = count_under(cc->opssent, cc->opssent_lock);
        ct->pending_messages = count_under(cc->pending_messages, cc->pending_messages_lock);
        ct->pending_replies = count_under(cc->pending_replies, cc->pending_replies_lock);
    }
}

void ct_update(connectorthread_t *ct) { ct_update2(ct, 255); }

void connectorthread_free(connectorthread_t *ct)
{
    if (ct == nullptr)
        return;
    vbuf_freeptr(&ct->username);
    // The callback decides how protoinfo is released; without one, protoinfo is left alone. It is
    // called even when protoinfo is NULL, so it has to accept that. The instance in cc is borrowed
    // and outlives the view.
    if (ct->protoinfo_free != nullptr)
        ct->protoinfo_free(ct->protoinfo);
    kax_free(ct);
}

void connectorthread_free_ptr(connectorthread_t **p)
{
    if (p == nullptr)
        return;
    connectorthread_free(*p);
    *p = nullptr;
}
