// Instance states, flags and wake-ups. Every access to an instance's states, flags or bind
// type holds its threadlock for the access alone; what follows from a change (aborting the
// connection, an event for the state machine, notifiers, logging) runs after the release.
#include "connector/ccstate.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "connector/ccpreauth.h"
#include "connector/ccwindow.h"
#include "connector/notify.h"
#include "routing/csm.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/seqcount.h"
#include "runtime/xtime.h"

// ---- Thread states ----------------------------------------------------------------------

bool cc_user_logged_in(connectorchild_t *cc)
{
    mutex_lock(cc->userlock);
    bool in = cc->au != nullptr;
    mutex_unlock(cc->userlock);
    return in;
}

thread_state_t cc_getstate(connectorchild_t *cc)
{
    return cc->threadstate.load();
}

thread_state_t cc_getreaderstate(connectorchild_t *cc)
{
    return cc->readerthreadstate.load();
}

const char *cc_logname(const connectorchild_t *cc)
{
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "-";
}

int cc_getbindtype(connectorchild_t *cc)
{
    return cc->bindtype.load();
}

void cc_setbindtype(connectorchild_t *cc, int bindtype)
{
    mutex_lock(cc->threadlock);
    cc->bindtype = bindtype;
    mutex_unlock(cc->threadlock);
}

int connector_state_bound_or_connected(thread_state_t state)
{
    return state == KAXTHREADSTATE_BOUND || state == KAXTHREADSTATE_CONNECTED ? 1 : 0;
}

// Stores the state, unless only_if_connected is set and the instance is neither connected
// nor bound; the test and the store are one step under the lock, so that a failure that
// sets ERROR meanwhile is not overwritten. 1 when stored; *old gets the previous state.
static int cc_storestate(connectorchild_t *cc, thread_state_t state, int only_if_connected,
                         thread_state_t *old)
{
    mutex_lock(cc->threadlock);
    *old = cc->threadstate;
    int store = !only_if_connected || connector_state_bound_or_connected(*old);
    if (store) {
        cc->threadstate = state;
        // A session that has ended has nothing left to bounce.
        if (state == KAXTHREADSTATE_IDLE || state == KAXTHREADSTATE_ERROR ||
            state == KAXTHREADSTATE_DEAD)
            cc->flags &= ~CC_FLAG_BOUNCE;
    }
    mutex_unlock(cc->threadlock);
    return store;
}

// The log line of a change and whether it is one that the notifiers hear of: the first
// NULL to IDLE is the creation of the instance, not news.
static int cc_statechanged(connectorchild_t *cc, const char *func, thread_state_t old,
                           thread_state_t state)
{
    if (old == state)
        return 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s state 0x%02x -> 0x%02x\n", func, cc->nameno, (int)old,
          (int)state);
    return old == KAXTHREADSTATE_NULL && state == KAXTHREADSTATE_IDLE ? 0 : 1;
}

void cc_setstate2(connectorchild_t *cc, thread_state_t state, int *notify)
{
    thread_state_t old;
    cc_storestate(cc, state, 0, &old);
    int changed = cc_statechanged(cc, __func__, old, state);
    if (notify != nullptr)
        *notify = changed;
}

void cc_setstate(connectorchild_t *cc, thread_state_t state)
{
    int notify = 0;
    cc_setstate2(cc, state, &notify);
    if (notify && cc->connector != nullptr)
        notify_state_change(cc, state);
    // An instance thread that ends with a wake-up for a message it did not fetch hands it on.
    if (state == KAXTHREADSTATE_DEAD) {
        int hops = cc_take_wakeup(cc);
        if (hops > 0)
            cc_pass_wakeup(cc, hops, nullptr);
    }
}

void cc_setreaderstate(connectorchild_t *cc, thread_state_t state)
{
    // Logged under the lock: once DEAD is seen, the instance may be freed, so the reader
    // must not touch it after the unlock.
    mutex_lock(cc->threadlock);
    thread_state_t old = cc->readerthreadstate;
    cc->readerthreadstate = state;
    CCLOG(cc, XLOG_DEBUG, "%s: %s reader state 0x%02x -> 0x%02x\n", __func__, cc->nameno,
          (int)old, (int)state);
    mutex_unlock(cc->threadlock);
}

int connector_isconnected(connectorchild_t *cc)
{
    return connector_state_bound_or_connected(cc_getstate(cc));
}

int cc_isidle(connectorchild_t *cc)
{
    return connector_isconnected(cc) ? 0 : 1;
}

int cc_setidle(connectorchild_t *cc)
{
    thread_state_t old;
    if (!cc_storestate(cc, KAXTHREADSTATE_IDLE, 1, &old))
        return 1;
    if (cc_statechanged(cc, __func__, old, KAXTHREADSTATE_IDLE) && cc->connector != nullptr)
        notify_state_change(cc, KAXTHREADSTATE_IDLE);
    return 0;
}

int ct_should_connect(connectorthread_t *ct)
{
    return ct->state == KAXTHREADSTATE_IDLE || ct->state == KAXTHREADSTATE_ERROR ? 1 : 0;
}

// ---- Login deadline ---------------------------------------------------------------------
// Set by the accepting thread, cleared by whichever thread logs the client in (the reader
// of an SMSC session), read by the writer: atomics, no lock.

void cc_login_deadline_start(connectorchild_t *cc, int secs)
{
    time_t deadline = 0;
    if (secs > 0) {
        struct timeval now;
        get_timing_tv(&now);
        deadline = now.tv_sec + secs;
    }
    __atomic_store_n(&cc->logindeadline, deadline, __ATOMIC_RELAXED);
}

void cc_login_done(connectorchild_t *cc)
{
    if (cc == nullptr)
        return;
    __atomic_store_n(&cc->logindeadline, (time_t)0, __ATOMIC_RELAXED);
    if (cc->connector == nullptr || !connector_nobody_logs_in(cc->connector))
        cc_preauth_leave(cc);
}

bool connector_nobody_logs_in(const connector_t *connector)
{
    return connector->xauth == 0 &&
           (connector->protocol == PROTOCOL_SMTP || connector->auh == nullptr);
}

int cc_login_expired(connectorchild_t *cc, time_t now)
{
    time_t deadline = __atomic_load_n(&cc->logindeadline, __ATOMIC_RELAXED);
    return deadline != 0 && now >= deadline;
}

int cc_login_remaining(connectorchild_t *cc, time_t now)
{
    time_t deadline = __atomic_load_n(&cc->logindeadline, __ATOMIC_RELAXED);
    if (deadline == 0)
        return -1;
    return now >= deadline ? 0 : (int)(deadline - now);
}

// ---- Flags ------------------------------------------------------------------------------

int cc_getflags(connectorchild_t *cc)
{
    return cc->flags.load();
}

int cc_setflags(connectorchild_t *cc, int bits)
{
    mutex_lock(cc->threadlock);
    int old = cc->flags;
    cc->flags |= bits;
    int now = cc->flags;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s 0x%02x | 0x%02x => 0x%02x\n", __func__, cc->nameno, old, bits,
          now);
    // A reader blocked on the connection must see the abort at once, not at its deadline.
    if (bits & CC_FLAG_ABORT)
        fd_abort(cc->FD);
    // Terminating ends the session too, so it wins over the plain unbind.
    csm_event_t event = CSM_EVENT_NONE;
    if (bits & CC_FLAG_TERMINATE)
        event = CSM_EVENT_TERMINATE;
    else if (bits & (CC_FLAG_BOUNCE | CC_FLAG_USER_LOCKED))
        event = CSM_EVENT_UNBIND;
    if (event == CSM_EVENT_NONE)
        return 0;
    return csm_handle_event(cc->csm, event, nullptr);
}

int cc_clearflags(connectorchild_t *cc, int bits)
{
    mutex_lock(cc->threadlock);
    int old = cc->flags;
    cc->flags &= ~bits;
    int now = cc->flags;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s 0x%02x & ~0x%02x => 0x%02x\n", __func__, cc->nameno, old,
          bits, now);
    return old;
}

int cc_testandclear(connectorchild_t *cc)
{
    return cc_getflags(cc) & (CC_FLAG_THREAD_PAUSED | CC_FLAG_WAITS_CONNECTOR);
}

int cc_testandclear_reader(connectorchild_t *cc)
{
    mutex_lock(cc->threadlock);
    int result = cc->flags & CC_FLAG_READER_PAUSED;
    // A reader that has ended can no longer stop at its refresh point: count it as there.
    if (cc->readerthreadstate == KAXTHREADSTATE_DEAD)
        result |= 1;
    mutex_unlock(cc->threadlock);
    return result;
}

int cc_is_paused(connectorchild_t *cc)
{
    return cc_getflags(cc) & (CC_FLAG_THREAD_PAUSED | CC_FLAG_READER_PAUSED) ? 1 : 0;
}

int ct_isfailed(connectorthread_t *ct)
{
    if (!(ct->cc_flags & CC_FLAG_FAILED))
        return 0;
    connectorchild_t *cc = ct->cc;
    mutex_lock(cc->threadlock);
    cc->flags &= ~CC_FLAG_FAILED;
    ct->cc_flags = cc->flags;
    mutex_unlock(cc->threadlock);
    return 1;
}

// The flag word of that index, NULL for another index.
static std::atomic<int> *connector_flagword(connector_t *connector, int index)
{
    switch (index) {
    case CONNECTOR_FLAGS:
        return &connector->flags;
    case CONNECTOR_FLAGS2:
        return &connector->flags2;
    case CONNECTOR_FLAGS3:
        return &connector->flags3;
    default:
        return nullptr;
    }
}

void connector_setflags(connector_t *connector, int index, int bits)
{
    if (connector == nullptr)
        return;
    std::atomic<int> *word = connector_flagword(connector, index);
    if (word == nullptr)
        return;
    mutex_lock(connector->flaglock);
    *word |= bits;
    mutex_unlock(connector->flaglock);
}

void connector_clearflags(connector_t *connector, int index, int bits)
{
    if (connector == nullptr)
        return;
    std::atomic<int> *word = connector_flagword(connector, index);
    if (word == nullptr)
        return;
    mutex_lock(connector->flaglock);
    *word &= ~bits;
    mutex_unlock(connector->flaglock);
}

int connector_getflags(connector_t *connector, int index)
{
    if (connector == nullptr || index < CONNECTOR_FLAGS || index > CONNECTOR_FLAGS3)
        return 0;
    int words[3];
    connector_get_all_flags(connector, words);
    return words[index];
}

void connector_flags_rewrite(connector_t *connector, int begin)
{
    if (begin)
        seqcount_write_begin(&connector->flags_seq);
    else
        seqcount_write_end(&connector->flags_seq);
}

void connector_get_all_flags(connector_t *connector, int words[3])
{
    if (connector == nullptr) {
        words[0] = words[1] = words[2] = 0;
        return;
    }
    unsigned seq = seqcount_read_begin(&connector->flags_seq);
    words[0] = connector->flags.load(std::memory_order_acquire);
    words[1] = connector->flags2.load(std::memory_order_acquire);
    words[2] = connector->flags3.load(std::memory_order_acquire);
    if (seqcount_read_valid(&connector->flags_seq, seq))
        return;
    mutex_lock(connector->flaglock);
    words[0] = connector->flags;
    words[1] = connector->flags2;
    words[2] = connector->flags3;
    mutex_unlock(connector->flaglock);
}

int connector_get_loglevels(connector_t *connector, int *dlr_level)
{
    if (connector == nullptr)
        return 1;
    mutex_lock(connector->log_lock);
    int level = connector->loglevel;
    if (dlr_level != nullptr)
        *dlr_level = connector->dlr_loglevel;
    mutex_unlock(connector->log_lock);
    return level;
}

int connector_logcheck(connector_t *connector, int level)
{
    if (connector == nullptr)
        return 1;
    // Read without log_lock: every log line of an instance passes here, and a reading of
    // the configuration may set the levels meanwhile (the level may be the old one).
    const int *slot =
        (level & 0xf0) == XLOG_FAC_DLR ? &connector->dlr_loglevel : &connector->loglevel;
    int own = __atomic_load_n(slot, __ATOMIC_RELAXED);
    return own >= (level & XLOG_LEVEL_MASK) ? 1 : 0;
}

int connector_logcheck_cb(void *connector, int level)
{
    return connector_logcheck(static_cast<connector_t *>(connector), level);
}

int connectorchild_logcheck(void *cc, int level)
{
    connectorchild_t *child = (connectorchild_t *)cc;
    return connector_logcheck(child ? child->connector : nullptr, level);
}

// ---- Termination and exit ---------------------------------------------------------------

int connector_getinstances(connector_t *connector)
{
    if (connector == nullptr)
        return 0;
    mutex_lock(connector->flaglock);
    int n = connector->instances;
    mutex_unlock(connector->flaglock);
    return n;
}

static int connector_isremoved(connector_t *connector)
{
    return connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED ? 1 : 0;
}

int connector_shouldterminate(connectorchild_t *cc)
{
    if (cc == nullptr)
        return 0;
    if (cc_getflags(cc) & (CC_FLAG_ABORT | CC_FLAG_REFRESH_GATE | CC_FLAG_TERMINATE))
        return 1;
    return connector_isremoved(cc->connector);
}

int cc_socket_closed(connectorchild_t *cc)
{
    if (cc == nullptr)
        return 1;
    // An external program talks through pipes, not a socket that a peer could close.
    if (cc->connector != nullptr && cc->connector->protocol == PROTOCOL_EBE)
        return 0;
    return fb_is_closed(cc->FD);
}

int ct_is_terminating(connectorthread_t *ct)
{
    if (ct->cc_flags & CC_FLAG_TERMINATE)
        return 1;
    if (ct->connector_flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_REMOVED)
        return 1;
    return (ct->flags & 1) && cc_socket_closed(ct->cc) ? 1 : 0;
}

int connector_early_exit(connectorchild_t *cc, int isidle)
{
    connector_t *connector = cc->connector;
    if ((cc_getflags(cc) & CC_FLAG_TERMINATE) || connector_isremoved(connector)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s terminating\n", __func__, cc->nameno);
        return 1;
    }
    int instances = connector_getinstances(connector);
    if (!isidle || cc->instance < instances)
        return 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s max %d instances, closing down\n", __func__, cc->nameno,
          instances);
    return 1;
}

int ct_early_exit(connectorthread_t *ct, int isidle)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    if (ct_is_terminating(ct))
        return 1;
    int instances = connector_getinstances(connector);
    int busy = ct->opssent > 0 || ct->pending_messages > 0 || ct->pending_replies > 0;
    // A surplus instance left over by a smaller INSTANCES ends once its work is done, even
    // while the peer keeps the session open.
    if (cc->instance >= instances && !busy && ct->now.monotonic.tv_sec - cc->lastop > 5) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s max %d instances, closing down an idle instance\n",
              __func__, cc->nameno, instances);
        return 1;
    }
    if (!isidle)
        return 0;
    if (cc->instance >= instances) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s max %d instances, closing down\n", __func__, cc->nameno,
              instances);
        return 1;
    }
    if (connector == nullptr || connector->type != CONNECTOR_TYPE_IN)
        return 0;
    return !busy || ct->reader_state == KAXTHREADSTATE_DEAD ? 1 : 0;
}

// ---- Aggregate state, instances in use --------------------------------------------------

// Counts the instance: one more in total and one more in its state.
static void connector_thread_getstate(connectorchild_t *cc, int *total,
                                      int counts[KAXTHREADSTATE_LAST + 1])
{
    thread_state_t state = cc_getstate(cc);
    (*total)++;
    if (state >= KAXTHREADSTATE_NULL && state <= KAXTHREADSTATE_LAST)
        counts[state]++;
}

int connector_getstate(connector_t *connector)
{
    if (connector == nullptr)
        return KAXTHREADSTATE_DEAD;
    int total = 0;
    int counts[KAXTHREADSTATE_LAST + 1] = {};
    mutex_lock(connector->childlock);
    for (int i = 0; i < pbuf_size(connector->children); i++) {
        auto *cc = static_cast<connectorchild_t *>(pbuf_getat(connector->children, i));
        if (cc != nullptr)
            connector_thread_getstate(cc, &total, counts);
    }
    mutex_unlock(connector->childlock);

    int state = KAXTHREADSTATE_DEAD;
    if (total == 0)
        state = KAXTHREADSTATE_DEAD;
    else if (counts[KAXTHREADSTATE_BOUND] > 0)
        state = KAXTHREADSTATE_BOUND;
    else if (counts[KAXTHREADSTATE_CONNECTED] > 0)
        state = KAXTHREADSTATE_CONNECTED;
    else if (counts[KAXTHREADSTATE_IDLE] == total)
        state = KAXTHREADSTATE_IDLE;
    else if (counts[KAXTHREADSTATE_ERROR] == total)
        state = KAXTHREADSTATE_ERROR;

    int words[3];
    connector_get_all_flags(connector, words);
    if (words[CONNECTOR_FLAGS] & CONNECTOR_FLAG_HOLD)
        state |= CONNECTOR_STATE_HOLD;
    if (words[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_FORCED_CLOSE) {
        // Idle instances of a closed connector will not connect: it is as good as dead.
        if (state == KAXTHREADSTATE_IDLE)
            state = KAXTHREADSTATE_DEAD;
        state |= CONNECTOR_STATE_FORCED_CLOSE;
    }
    return state;
}

void connector_registerinstance(connector_t *connector)
{
    mutex_lock(connector->registerlock);
    int inuse = ++connector->inuse;
    if (connector->maxinuse < inuse)
        connector->maxinuse = inuse;
    int maxinuse = connector->maxinuse;
    mutex_unlock(connector->registerlock);
    CONNLOG(connector, XLOG_DEBUG, "%s: %s now %d instances in use, maxinuse %d\n", __func__,
            connector->name, inuse, maxinuse);
}

void connector_unregisterinstance(connector_t *connector)
{
    mutex_lock(connector->registerlock);
    int inuse = --connector->inuse;
    mutex_unlock(connector->registerlock);
    CONNLOG(connector, XLOG_DEBUG, "%s: %s now %d instances in use\n", __func__, connector->name,
            inuse);
}

// sessionid changes under threadlock so that two threads cannot both count the instance
// in or out; the connector's count is changed after the release.
void cc_register_instance(connectorchild_t *cc)
{
    mutex_lock(cc->threadlock);
    int fresh = cc->sessionid <= 0;
    if (fresh)
        cc->sessionid = 1;
    mutex_unlock(cc->threadlock);
    if (fresh)
        connector_registerinstance(cc->connector);
}

int cc_unregister_instance(connectorchild_t *cc)
{
    if (cc == nullptr)
        return 0;
    cc_preauth_leave(cc);
    mutex_lock(cc->threadlock);
    int registered = cc->sessionid > 0;
    cc->sessionid = 0;
    mutex_unlock(cc->threadlock);
    if (!registered)
        return 0;
    connector_unregisterinstance(cc->connector);
    return 1;
}

void connector_instances_inuse(connector_t *connector, int *inuse, int *maxinuse)
{
    mutex_lock(connector->registerlock);
    if (inuse != nullptr)
        *inuse = connector->inuse;
    if (maxinuse != nullptr)
        *maxinuse = connector->maxinuse;
    mutex_unlock(connector->registerlock);
}

// ---- Wake-ups and signals ---------------------------------------------------------------

// What this thread holds, so that a wake-up asked for by the holder neither relocks the
// condition nor waits under a queuelock. Short stacks: locks of this kind nest at most a
// few deep.
struct deferred_wakeup_t {
    connector_t *connector;
    connectorchild_t *cc; // NULL: every instance of connector
    csm_event_t event;
};
static thread_local std::vector<connectorchild_t *> conds_held;
static thread_local std::vector<connector_t *> queuelocks_held;
static thread_local std::vector<deferred_wakeup_t> wakeups_deferred;

// Runs the wake-ups deferred by this thread once it holds neither kind of lock.
static void wakeups_run_deferred(void)
{
    if (!queuelocks_held.empty() || !conds_held.empty() || wakeups_deferred.empty())
        return;
    std::vector<deferred_wakeup_t> due;
    due.swap(wakeups_deferred);
    for (const deferred_wakeup_t &w : due) {
        if (w.cc != nullptr)
            cc_wakeup(w.cc, w.event);
        else
            connector_wakeup(w.connector, w.event);
    }
}

void cc_condlock(connectorchild_t *cc)
{
    kaxcond_lock(cc->cond);
    conds_held.push_back(cc);
}

void cc_condunlock(connectorchild_t *cc)
{
    auto it = std::find(conds_held.rbegin(), conds_held.rend(), cc);
    if (it != conds_held.rend())
        conds_held.erase(std::next(it).base());
    kaxcond_unlock(cc->cond);
    wakeups_run_deferred();
}

int cc_wakeups_deferred(void)
{
    return !wakeups_deferred.empty();
}

void connector_queuelock(connector_t *connector)
{
    mutex_lock(connector->queuelock);
    queuelocks_held.push_back(connector);
}

int connector_queuelock_held(connector_t *connector)
{
    return std::find(queuelocks_held.begin(), queuelocks_held.end(), connector) !=
           queuelocks_held.end();
}

void connector_queueunlock(connector_t *connector)
{
    auto it = std::find(queuelocks_held.rbegin(), queuelocks_held.rend(), connector);
    if (it != queuelocks_held.rend())
        queuelocks_held.erase(std::next(it).base());
    mutex_unlock(connector->queuelock);
    wakeups_run_deferred();
}

void (*cc_wakeup_observer)(connectorchild_t *cc, csm_event_t event);

void cc_wakeup(connectorchild_t *cc, csm_event_t event)
{
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", __func__, cc->nameno);
    __atomic_add_fetch(&cc->wakeups, 1, __ATOMIC_SEQ_CST);
    int own = std::find(conds_held.begin(), conds_held.end(), cc) != conds_held.end();
    // Another instance's condition is not taken while this thread holds one: two fetches
    // queueing onto each other's connector would each wait for the other's.
    if (!queuelocks_held.empty() || (!own && !conds_held.empty())) {
        wakeups_deferred.push_back({cc->connector, cc, event});
        return;
    }
    if (cc_wakeup_observer != nullptr)
        cc_wakeup_observer(cc, event);
    // A machine that took the event runs by itself; any other instance thread waits on
    // its condition for work.
    if (csm_handle_event(cc->csm, event, nullptr) != 0)
        return;
    // Waking a writer for each response that gives it no work cost a futex call on both
    // sides per message.
    if (event == CSM_EVENT_GOT_MSG_RESPONSE &&
        __atomic_load_n(&cc->msgwaiting, __ATOMIC_SEQ_CST) == 1 &&
        __atomic_load_n(&cc->respquiet, __ATOMIC_SEQ_CST) == 1)
        return;
    // A writer that waits for room alone sleeps on: the reader sends in its place.
    if (event == CSM_EVENT_GOT_MSG_RESPONSE && cc_reader_turn_claim(cc))
        return;
    if (own)
        kaxcond_signal_locked(cc->cond);
    else
        kaxcond_signal(cc->cond);
}

void connector_wakeup(connector_t *connector, csm_event_t event)
{
    CONNLOG(connector, XLOG_DEBUG2, "%s: %s enter\n", __func__, connector->name);
    if (!queuelocks_held.empty()) {
        wakeups_deferred.push_back({connector, nullptr, event});
        return;
    }
    // A copy, so that no connector lock is held while the instances wake.
    pbuf_t *children = connector_get_children(connector);
    for (int i = 0; i < pbuf_size(children); i++)
        cc_wakeup(static_cast<connectorchild_t *>(pbuf_getat(children, i)), event);
    pbuf_free(children);
}

// ---- One wake-up per message -------------------------------------------------------------
// An instance about to wait for a message sets msgwaiting under its condition and then
// reads the connector's enqueue count once more; an enqueue inserts, raises the count and
// then looks for a waiter. Both in sequentially consistent order, so either the instance
// sees the new count and fetches again instead of waiting, or the enqueue sees it waiting
// (and its signal, which needs the condition's mutex, comes once the wait has begun).

unsigned connector_enqueue_mark(connector_t *connector)
{
    return __atomic_load_n(&connector->enqueued, __ATOMIC_SEQ_CST);
}

int cc_waiting_for_message(connectorchild_t *cc)
{
    return __atomic_load_n(&cc->msgwaiting, __ATOMIC_SEQ_CST);
}

int cc_take_wakeup(connectorchild_t *cc)
{
    if (__atomic_load_n(&cc->wakehops, __ATOMIC_RELAXED) == 0)
        return 0;
    return __atomic_exchange_n(&cc->wakehops, 0, __ATOMIC_SEQ_CST);
}

static int cc_user_is(connectorchild_t *cc, const char *user)
{
    mutex_lock(cc->userlock);
    int same = cc->username != nullptr && strcmp(cc->username, user) == 0;
    mutex_unlock(cc->userlock);
    return same;
}

// Claims a waiting instance other than skip for user's queue (NULL: any), starting after
// the last one claimed so that the work spreads. *machines is set when the connector's
// instances are run by state machines: they wait elsewhere and get every wake-up.
static connectorchild_t *claim_waiter(connector_t *connector, const char *user,
                                      connectorchild_t *skip, int *machines)
{
    connectorchild_t *found = nullptr;
    *machines = 0;
    mutex_lock(connector->childlock);
    int n = pbuf_size(connector->children);
    unsigned start = __atomic_load_n(&connector->wakenext, __ATOMIC_RELAXED);
    for (int k = 0; k < n; k++) {
        int i = (int)((start + (unsigned)k) % (unsigned)n);
        auto *cc = static_cast<connectorchild_t *>(pbuf_getat(connector->children, i));
        if (cc == nullptr)
            continue;
        if (cc->csm != nullptr) {
            *machines = 1;
            break;
        }
        if (cc == skip || __atomic_load_n(&cc->msgwaiting, __ATOMIC_SEQ_CST) != 1)
            continue;
        if (user != nullptr && !cc_user_is(cc, user))
            continue;
        int waiting = 1;
        if (__atomic_compare_exchange_n(&cc->msgwaiting, &waiting, 0, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            found = cc;
            __atomic_store_n(&connector->wakenext, (unsigned)i + 1, __ATOMIC_RELAXED);
            break;
        }
    }
    mutex_unlock(connector->childlock);
    return found;
}

static void wake_for_message(connectorchild_t *cc, int hops)
{
    __atomic_store_n(&cc->wakehops, hops, __ATOMIC_SEQ_CST);
    cc_wakeup(cc, CSM_EVENT_ENTRY_IN_QUEUE);
}

namespace {
struct wakeone_batch_t {
    int depth = 0;
    std::vector<std::pair<connector_t *, std::string>> woken; // at once, in this batch
    std::vector<std::pair<connector_t *, std::string>> held;  // to run at the end
};
thread_local wakeone_batch_t wakeone_batch;
} // namespace

static void wakeone_now(connector_t *connector, const char *user);

void connector_wakeone(connector_t *connector, const char *user)
{
    wakeone_batch_t &b = wakeone_batch;
    if (b.depth > 0) {
        std::pair<connector_t *, std::string> key{connector, user != nullptr ? user : ""};
        if (std::find(b.woken.begin(), b.woken.end(), key) != b.woken.end()) {
            b.held.push_back(std::move(key));
            return;
        }
        b.woken.push_back(std::move(key));
    }
    wakeone_now(connector, user);
}

void connector_wakeone_batch_begin(void)
{
    wakeone_batch.depth++;
}

void connector_wakeone_batch_end(void)
{
    wakeone_batch_t &b = wakeone_batch;
    if (b.depth <= 0 || --b.depth > 0)
        return;
    std::vector<std::pair<connector_t *, std::string>> held;
    held.swap(b.held);
    b.woken.clear();
    // Each one as it would have run: the first finds the sender waiting again, if it is;
    // the rest find no one waiting, or another instance of the connector.
    for (const auto &h : held)
        wakeone_now(h.first, h.second.c_str());
}

static void wakeone_now(connector_t *connector, const char *user)
{
    __atomic_add_fetch(&connector->enqueued, 1, __ATOMIC_SEQ_CST);
    if (user != nullptr && (user[0] == '\0' || strcmp(user, " ") == 0))
        user = nullptr; // the shared queue
    int machines = 0;
    connectorchild_t *cc = claim_waiter(connector, user, nullptr, &machines);
    if (machines)
        connector_wakeup(connector, CSM_EVENT_ENTRY_IN_QUEUE);
    else if (cc != nullptr)
        wake_for_message(cc, 1);
}

void cc_pass_wakeup(connectorchild_t *cc, int hops, const char *user)
{
    connector_t *connector = cc->connector;
    if (connector == nullptr || hops <= 0)
        return;
    mutex_lock(connector->childlock);
    int n = pbuf_size(connector->children);
    mutex_unlock(connector->childlock);
    if (hops >= n)
        return;
    int machines = 0;
    connectorchild_t *next = claim_waiter(connector, user, cc, &machines);
    if (next != nullptr && !machines) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s passes the wake-up to %s\n", __func__, cc->nameno,
              next->nameno);
        wake_for_message(next, hops + 1);
    }
}

// The "Please terminate yourself" line, with both states read under one hold of the lock.
static void cc_log_terminate(connectorchild_t *cc, const char *func)
{
    mutex_lock(cc->threadlock);
    thread_state_t state = cc->threadstate;
    thread_state_t readerstate = cc->readerthreadstate;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Please terminate yourself, state 0x%02x readerstate 0x%02x\n",
          func, cc->nameno, (int)state, (int)readerstate);
}

void cc_signalone(connectorchild_t *cc)
{
    if (cc == nullptr)
        return;
    cc_log_terminate(cc, __func__);
    // The session of an outgoing proxy belongs to its partner, which ends it.
    if (cc->connector != nullptr && cc->connector->type == CONNECTOR_TYPE_OUT &&
        connector_getmyproxycc(cc) != nullptr) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s not closing outgoing proxy\n", __func__, cc->nameno);
        return;
    }
    // A state machine ends its session on the bounce bit; its event is still TERMINATE.
    cc_setflags(cc, CC_FLAG_TERMINATE | (cc->csm != nullptr ? CC_FLAG_BOUNCE : 0));
}

void cc_signalreader(connectorchild_t *cc)
{
    if (cc == nullptr)
        return;
    cc_log_terminate(cc, __func__);
    cc_setflags(cc, CC_FLAG_ABORT);
}
