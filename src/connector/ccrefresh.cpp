// The refresh pause, the gentle close of all instances, the shutdown order and the
// administrative close, bounce and open of one connector.
#include "connector/ccrefresh.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "connector/ccconnect.h"
#include "connector/ccfailure.h"
#include "connector/ccretry.h"
#include "connector/cclimits.h"
#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "routing/connectorstate.h"
#include "routing/csm.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/xtime.h"

static const char *plural(int n)
{
    return n == 1 ? "" : "s";
}

// ---- The refresh pause ----------------------------------------------------------------

int connector_lockall(connectorchild_t *initiator, pbuf_t **children)
{
    static const char fn[] = "connector_lockall";
    xlog(XLOG_DEBUG, "%s: enter, pausing %d connectors\n", fn, connector_count());
    if (*children == nullptr)
        *children = pbuf_create(32, 32, PBUF_NOFREE);
    std::vector<connectorchild_t *> threads, readers;

    // Removed connectors too: their instances may still run until they notice.
    for (int i = 0; i < connector_count(); i++) {
        connector_t *connector = connector_getat(i);
        if (connector == nullptr)
            continue;
        pbuf_t *copy = connector_get_children(connector);
        CONNLOG(connector, XLOG_DEBUG2, "%s: %s pausing %d children\n", fn, connector->name,
                pbuf_size(copy));
        for (int j = 0; j < pbuf_size(copy); j++) {
            connectorchild_t *cc = static_cast<connectorchild_t *>(pbuf_getat(copy, j));
            pbuf_append(*children, cc);
            if (cc == initiator)
                continue;
            CCLOG(cc, XLOG_DEBUG2, "%s: %s current flags 0x%02x\n", fn, cc_name(cc),
                  cc_getflags(cc));
            mutex_lock(cc->refreshlock);
            CCLOG(cc, XLOG_DEBUG2, "%s: %s set refresh bit\n", fn, cc_name(cc));
            mutex_lock(cc->threadlock);
            // A stopped bit left from an earlier pause must not count for this one.
            cc->flags &= ~CC_FLAG_THREAD_PAUSED;
            cc->flags |= CC_FLAG_PAUSE_THREAD | CC_FLAG_REFRESH_GATE;
            mutex_unlock(cc->threadlock);
            threads.push_back(cc);

            mutex_lock(cc->readerlock);
            thread_state_t rstate = cc_getreaderstate(cc);
            if (rstate != KAXTHREADSTATE_NULL && rstate != KAXTHREADSTATE_DEAD) {
                CCLOG(cc, XLOG_DEBUG2, "%s: %s reader has state 0x%02x, pausing it\n", fn,
                      cc_name(cc), (int)rstate);
                mutex_lock(cc->threadlock);
                cc->flags &= ~CC_FLAG_READER_PAUSED;
                cc->flags |= CC_FLAG_PAUSE_READER;
                mutex_unlock(cc->threadlock);
                readers.push_back(cc);
            }
            mutex_unlock(cc->readerlock);
        }
        pbuf_free(copy);
    }

    int turns = connector_limits.refresh_pause_secs;
    for (int turn = 0; turn < turns; turn++) {
        xlog(XLOG_DEBUG, "%s: waited %d secs: waiting for %d connector threads (%d + %d) to pause\n",
             fn, turn * connector_limits.refresh_turn_msecs / 1000,
             (int)(threads.size() + readers.size()), (int)threads.size(), (int)readers.size());
        // Waiting for its connector lock counts as stopped: the thread holds nothing. So
        // does waiting at the refreshlock that this pass holds, on the way out of the pause
        // before: the thread cannot go on until this pass ends.
        std::erase_if(threads, [](connectorchild_t *cc) {
            return (cc_getflags(cc) & (CC_FLAG_THREAD_PAUSED | CC_FLAG_WAITS_CONNECTOR |
                                       CC_FLAG_THREAD_IN_REFRESH)) != 0;
        });
        std::erase_if(readers, [](connectorchild_t *cc) {
            return (cc_getflags(cc) & (CC_FLAG_READER_PAUSED | CC_FLAG_READER_IN_REFRESH)) != 0 ||
                   cc_getreaderstate(cc) == KAXTHREADSTATE_DEAD;
        });
        if (threads.empty() && readers.empty())
            break;
        xpause(connector_limits.refresh_turn_msecs);
    }

    int nthreads = (int)threads.size(), nreaders = (int)readers.size();
    xlog(XLOG_DEBUG, "%s: %d thread%s and %d reader%s still running\n", fn, nthreads,
         plural(nthreads), nreaders, plural(nreaders));
    int only_incoming = 1;
    for (connectorchild_t *cc : threads) {
        int incoming = cc->connector != nullptr && cc->connector->type == CONNECTOR_TYPE_IN;
        if (!incoming)
            only_incoming = 0;
        CCLOG(cc, incoming ? XLOG_INFO : XLOG_WARNING, "%s: %s still locked\n", fn, cc_name(cc));
    }
    for (connectorchild_t *cc : readers)
        CCLOG(cc, XLOG_INFO, "%s: %s reader still locked\n", fn, cc_name(cc));

    int paused = nthreads == 0 && nreaders == 0;
    // Incoming instances only wait for their peers; the rebuild can go on without them.
    if (!paused && only_incoming) {
        xlog(XLOG_DEBUG2, "%s: only incoming connectors remain, that's ok\n", fn);
        paused = 1;
    }
    xlog(XLOG_DEBUG, "%s: done, returning `%s'\n", fn, paused ? "yes" : "no");
    return paused;
}

void connector_unlockall(connectorchild_t *initiator, pbuf_t *children)
{
    static const char fn[] = "connector_unlockall";
    xlog(XLOG_DEBUG, "%s: enter, releasing %d connector instances\n", fn, pbuf_size(children));
    for (int i = 0; i < pbuf_size(children); i++) {
        connectorchild_t *cc = static_cast<connectorchild_t *>(pbuf_getat(children, i));
        if (cc == nullptr || cc == initiator)
            continue;
        mutex_lock(cc->threadlock);
        int flags = cc->flags;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s flags 0x%02x\n", fn, cc_name(cc), flags);
        // The gate bit says this pass holds the lock: an instance listed twice, or one the
        // pass never reached, is not unlocked again.
        if (flags & CC_FLAG_REFRESH_GATE) {
            cc->flags &= ~(CC_FLAG_REFRESH_GATE | CC_FLAG_PAUSE_THREAD | CC_FLAG_PAUSE_READER |
                           CC_FLAG_THREAD_PAUSED | CC_FLAG_READER_PAUSED);
            mutex_unlock(cc->refreshlock);
        }
        mutex_unlock(cc->threadlock);
    }
    xlog(XLOG_DEBUG2, "%s: done\n", fn);
}

int connector_checkrefresh(connectorchild_t *cc, int isreader)
{
    static const char fn[] = "connector_checkrefresh";
    if (cc == nullptr)
        return 0;
    int request = isreader ? CC_FLAG_PAUSE_READER : CC_FLAG_PAUSE_THREAD;
    int stopped = isreader ? CC_FLAG_READER_PAUSED : CC_FLAG_THREAD_PAUSED;
    int inside = isreader ? CC_FLAG_READER_IN_REFRESH : CC_FLAG_THREAD_IN_REFRESH;
    mutex_lock(cc->threadlock);
    int flags = cc->flags;
    if (!(flags & request)) {
        mutex_unlock(cc->threadlock);
        return 0;
    }
    cc->flags = (flags & ~request) | stopped | inside;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s flags 0x%02x -> bit 0x%02x was set (%s), hanging on the refreshlock\n",
          fn, cc_name(cc), flags, request, isreader ? "reader" : "writer");

    mutex_lock(cc->refreshlock);
    struct timeval now;
    get_timing_tv(&now);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s waiting for the opssent_lock at %p\n", fn, cc_name(cc),
          (void *)cc->opssent_lock);
    mutex_lock(cc->opssent_lock);
    // The peer could not answer while we stood still: a pause never makes an operation
    // expire.
    int opsentexpires = cc->connector != nullptr ? cc->connector->opsentexpires : 30;
    time_t limit = now.tv_sec + opsentexpires + 10;
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
        opsent_t *os = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
        if (os == nullptr || os->expires >= limit)
            continue;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s moving trn %d to expire at %ld\n", fn, cc_name(cc),
              os->trn, (long)limit);
        os->expires = limit;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s running again\n", fn, cc_name(cc));
    mutex_unlock(cc->opssent_lock);
    // Cleared before the lock goes: a pass that takes the lock next sees the thread running.
    cc_clearflags(cc, inside);
    mutex_unlock(cc->refreshlock);
    return 1;
}

// ---- Gentle close of all instances ----------------------------------------------------

static int is_outgoing(const connectorchild_t *cc)
{
    return cc->connector != nullptr && cc->connector->type == CONNECTOR_TYPE_OUT;
}

void connectorchild_closeall0(connectorchild_t *cc, void *arg)
{
    static const char fn[] = "connectorchild_closeall0";
    cc_close_t *close = static_cast<cc_close_t *>(arg);
    if (cc == close->initiator || cc->connector == nullptr)
        return;
    // The session of an outgoing proxy belongs to its incoming partner, which ends it.
    if (is_outgoing(cc) && connector_getmyproxycc(cc) != nullptr) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s not closing outgoing proxy with proxy state %d\n", fn,
              cc_name(cc), (int)cc->proxy_state);
        return;
    }
    // A static connector would connect again at once.
    connector_clearflags(cc->connector, CONNECTOR_FLAGS, CONNECTOR_FLAG_STATIC);
    if (is_outgoing(cc)) {
        csm_event_t event = close->terminate ? CSM_EVENT_TERMINATE : CSM_EVENT_NONE;
        if (csm_handle_event(cc->csm, event, nullptr) == 0)
            cc_bounce(cc);
    }
}

bool cc_ends_session_gently(connectorchild_t *cc)
{
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;
    if (connector == nullptr || connector->type != CONNECTOR_TYPE_IN || connector->conntype != 1)
        return false;
    // A relayed session waits for what its partners owe it where the driver counts that
    // (SMPP); one of another protocol is still cut.
    if (connector_proxyflags(connector) != -1 && connector->protocol != PROTOCOL_SMPP)
        return false;
    if (protocol_served_over_http(connector->protocol))
        return true;
    switch (connector->protocol) {
    case PROTOCOL_SMPP:
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
    case PROTOCOL_OIS:
    case PROTOCOL_MGP:
    case PROTOCOL_SMTP:
        return true;
    default:
        return false;
    }
}

void connectorchild_closeall1(connectorchild_t *cc, void *arg)
{
    static const char fn[] = "connectorchild_closeall1";
    cc_close_t *close = static_cast<cc_close_t *>(arg);
    if (cc == close->initiator || cc->connector == nullptr || cc->connector->type != close->type)
        return;
    if (is_outgoing(cc) && connector_getmyproxycc(cc) != nullptr) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s not closing outgoing proxy\n", fn, cc_name(cc));
        return;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: enter %s\n", fn, cc_name(cc));
    cc_clearflags(cc, CC_FLAG_BOUNCE);
    // Cut at once, a client's session loses the answers to what the gateway already
    // accepted, and the client sends those messages again: it ends as the client expects
    // instead. Not signalled yet at a stop either, which would cut it the same way: the
    // shutdown of the connectors ends the instance once its session is over.
    if (cc_ends_session_gently(cc)) {
        CCLOG(cc, XLOG_DEBUG, "%s: end the session of %s\n", fn, cc_name(cc));
        cc_setflags(cc, CC_FLAG_END_SESSION);
        cc_clearflags(cc, CC_FLAG_FRESH_CONNECTION);
        return;
    }
    if (close->terminate)
        cc_signalone(cc);
    else if (!(is_outgoing(cc) && csm_handle_event(cc->csm, CSM_EVENT_UNBIND, nullptr) != 0))
        cc_setflags(cc, CC_FLAG_ABORT);
    cc_clearflags(cc, CC_FLAG_FRESH_CONNECTION);
    CCLOG(cc, XLOG_DEBUG, "%s: abort %s\n", fn, cc_name(cc));
    if (close->terminate && cc_getstate(cc) == KAXTHREADSTATE_ERROR)
        cc_signalone(cc);
}

void connectorchild_closeall2(connectorchild_t *cc, void *arg)
{
    static const char fn[] = "connectorchild_closeall2";
    cc_close_t *close = static_cast<cc_close_t *>(arg);
    if (cc == close->initiator)
        return;
    mutex_lock(cc->threadlock);
    thread_state_t state = cc->threadstate;
    thread_state_t rstate = cc->readerthreadstate;
    int flags = cc->flags;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter state 0x%02x reader state 0x%02x flags 0x%02x\n", fn,
          cc_name(cc), (int)state, (int)rstate, flags);
    cc_clear_logouts(cc);
    // Stopped at its refresh point while its reader has no open pause request: it cannot
    // go idle before the pause ends, so it is not waited for.
    int paused = (flags & CC_FLAG_THREAD_PAUSED) &&
                 (!(flags & CC_FLAG_PAUSE_READER) || (flags & CC_FLAG_READER_PAUSED));
    if (connector_state_bound_or_connected(state) && !(flags & CC_FLAG_WAITS_CONNECTOR) &&
        !paused) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s not idle yet\n", fn, cc_name(cc));
        close->count++;
    }
}

// After the wait for the sessions of a refresh to end: one that is still open (a session
// ending takes far less than the wait) is cut, and the instance may take clients again.
static void end_session_done(connectorchild_t *cc, void *arg)
{
    cc_close_t *close = static_cast<cc_close_t *>(arg);
    if (cc == close->initiator || !(cc_getflags(cc) & CC_FLAG_END_SESSION))
        return;
    if (connector_state_bound_or_connected(cc_getstate(cc))) {
        CCLOG(cc, XLOG_INFO, "connector_gentlecloseall: %s session did not end in time, cut\n",
              cc_name(cc));
        cc_setflags(cc, CC_FLAG_ABORT);
    }
    cc_clearflags(cc, CC_FLAG_END_SESSION);
}

// Adds the sent operations of every instance but the initiator.
static void count_outstanding(connectorchild_t *cc, void *arg)
{
    cc_close_t *close = static_cast<cc_close_t *>(arg);
    if (cc != close->initiator)
        cc_count_outstanding(cc, &close->count);
}

void connector_gentlecloseall(int terminate, connectorchild_t *initiator)
{
    static const char fn[] = "connector_gentlecloseall";
    xlog(XLOG_DEBUG2, "%s: enter\n", fn);
    cc_close_t close = {0, terminate, 0, initiator};
    connector_foreach(connectorchild_closeall0, &close);

    // Answers to what was sent are still worth having before the sessions go.
    xpause(connector_limits.close_pause_msecs);
    for (int turn = 0; turn < connector_limits.closeall_drain_turns; turn++) {
        close.count = 0;
        connector_foreach(count_outstanding, &close);
        xlog(XLOG_DEBUG2, "%s: outstanding ops: %d\n", fn, close.count);
        if (close.count == 0)
            break;
        xpause(connector_limits.close_pause_msecs);
    }

    close.type = CONNECTOR_TYPE_OUT;
    connector_foreach(connectorchild_closeall1, &close);
    xpause(connector_limits.close_pause_msecs);
    close.type = CONNECTOR_TYPE_IN;
    connector_foreach(connectorchild_closeall1, &close);

    csm_event_t event = terminate ? CSM_EVENT_TERMINATE : CSM_EVENT_NONE;
    for (int i = 0; i < connector_count(); i++) {
        connector_t *connector = connector_getat(i);
        if (connector == nullptr ||
            (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED))
            continue;
        pbuf_t *children = connector_get_children(connector);
        for (int j = 0; j < pbuf_size(children); j++) {
            auto *cc = static_cast<connectorchild_t *>(pbuf_getat(children, j));
            // An outgoing proxy partner still sends what its master relayed, and is ended
            // by it (or by the shutdown after its master): told to terminate now, it would
            // leave the master's last messages unsent and their answers owed.
            bool partner = is_outgoing(cc) && connector_getmyproxycc(cc) != nullptr;
            cc_wakeup(cc, partner ? CSM_EVENT_NONE : event);
        }
        pbuf_free(children);
    }

    for (int turn = 0; turn < connector_limits.closeall_idle_turns; turn++) {
        close.count = 0;
        connector_foreach(connectorchild_closeall2, &close);
        xlog(XLOG_DEBUG, "%s: count=%d\n", fn, close.count);
        if (close.count == 0)
            break;
        xpause(connector_limits.close_pause_msecs);
    }
    // A refresh lets the instances take clients again; a stop ends them next.
    if (!terminate)
        connector_foreach(end_session_done, &close);
}

// ---- Shutdown -------------------------------------------------------------------------

void cc_countalive(connectorchild_t *cc, void *arg)
{
    static const char fn[] = "cc_countalive";
    cc_close_t *close = static_cast<cc_close_t *>(arg);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s state %d readerstate %d flags 0x%04x\n", fn, cc_name(cc),
          (int)cc_getstate(cc), (int)cc_getreaderstate(cc), cc_getflags(cc));
    mutex_lock(cc->readerlock);
    int ended = cc->readerthread != nullptr && cc_getreaderstate(cc) == KAXTHREADSTATE_DEAD;
    mutex_unlock(cc->readerlock);
    // cc_closereader takes readerlock itself.
    if (ended)
        cc_closereader(cc);

    thread_state_t state = cc_getstate(cc);
    thread_state_t rstate = cc_getreaderstate(cc);
    mutex_lock(cc->readerlock);
    int recorded = cc->readerthread != nullptr;
    mutex_unlock(cc->readerlock);
    int alive = 0;
    if (state != KAXTHREADSTATE_NULL && state != KAXTHREADSTATE_DEAD) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s is in state 0x%04x -> alive\n", fn, cc_name(cc),
              (int)state);
        alive = 1;
    } else if (rstate != KAXTHREADSTATE_NULL && rstate != KAXTHREADSTATE_DEAD) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s reader is in state 0x%04x -> alive\n", fn, cc_name(cc),
              (int)rstate);
        alive = 1;
    } else if (recorded) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s reader thread pointer not NULL -> alive\n", fn,
              cc_name(cc));
        alive = 1;
    }
    if (alive) {
        close->count++;
        cc_signalone(cc);
    }
}

static int fits_pass(connector_t *connector, int type, int isproxy)
{
    return connector->type == type && (connector_proxyflags(connector) != -1) == (isproxy != 0);
}

int connector_shutdownbytype(int type, int isproxy)
{
    static const char fn[] = "connector_shutdownbytype";
    xlog(XLOG_DEBUG, "%s: Closing threads of type %d\n", fn, type);
    // Removed connectors too: their instances may still run.
    std::vector<connector_t *> pass;
    for (int i = 0; i < connector_count(); i++) {
        connector_t *connector = connector_getat(i);
        if (connector == nullptr || connector->type != type)
            continue;
        if (!fits_pass(connector, type, isproxy)) {
            CONNLOG(connector, XLOG_DEBUG2, "%s: %s wantproxy %d proxies at %p, skipping\n", fn,
                    connector->name, isproxy, (void *)connector->settings->proxies);
            continue;
        }
        pass.push_back(connector);
    }
    for (connector_t *connector : pass) {
        mutex_lock(connector->childlock);
        for (int j = 0; j < pbuf_size(connector->children); j++)
            cc_signalone(static_cast<connectorchild_t *>(pbuf_getat(connector->children, j)));
        mutex_unlock(connector->childlock);
    }
    int signalled = pass.empty() ? 0 : 1;

    xpause(connector_limits.shutdown_turn_msecs);
    xlog(XLOG_DEBUG, "%s: Check if any threads remain...\n", fn);
    int turns = connector_limits.shutdown_turns;
    int left = 0;
    for (int turn = 0; turn < turns; turn++) {
        left = 0;
        for (connector_t *connector : pass) {
            cc_close_t close = {type, 1, 0, nullptr};
            mutex_lock(connector->childlock);
            for (int j = 0; j < pbuf_size(connector->children); j++) {
                connectorchild_t *cc =
                    static_cast<connectorchild_t *>(pbuf_getat(connector->children, j));
                if (cc != nullptr)
                    cc_countalive(cc, &close);
            }
            mutex_unlock(connector->childlock);
            if (close.count > 0) {
                xlog(turn == turns - 1 ? XLOG_INFO : XLOG_DEBUG,
                     "%s: Connector %s has %d threads still active\n", fn, connector->name,
                     close.count);
                left = close.count;
                break;
            }
        }
        if (left == 0) {
            xlog(XLOG_DEBUG, "%s: exit\n", fn);
            return signalled;
        }
        xpause(connector_limits.shutdown_turn_msecs);
    }
    xlog(XLOG_INFO, "%s: Leftover threads: %d or more\n", fn, left);
    xlog(XLOG_INFO, "%s: exit\n", fn);
    return signalled;
}

// ---- Threads that write the stores ----------------------------------------------------

namespace {
// Never destroyed: a detached thread may still end while the process exits.
std::mutex &threads_lock = *new std::mutex;
std::condition_variable &threads_ended = *new std::condition_variable;
int threads_running = 0;
} // namespace

void connector_thread_started(void)
{
    std::lock_guard<std::mutex> lock(threads_lock);
    threads_running++;
}

void connector_thread_ended(void)
{
    std::lock_guard<std::mutex> lock(threads_lock);
    if (--threads_running == 0)
        threads_ended.notify_all();
}

int connector_threads_running(void)
{
    std::lock_guard<std::mutex> lock(threads_lock);
    return threads_running;
}

// A thread that outlived the passes (an instance still saving a long queue, a route worker
// its instance gave up on) may still write a store: the stores close only after it ended,
// however long that takes.
static void connector_wait_threads(void)
{
    static const char fn[] = "connector_shutdown";
    auto period = std::chrono::milliseconds((int64_t)connector_limits.shutdown_turns *
                                            connector_limits.shutdown_turn_msecs);
    std::unique_lock<std::mutex> lock(threads_lock);
    while (threads_running > 0) {
        int left = threads_running;
        if (threads_ended.wait_for(lock, period, [] { return threads_running == 0; }))
            break;
        xlog(XLOG_INFO, "%s: waiting for %d connector thread%s to end\n", fn, left,
             plural(left));
    }
}

static int connector_shutdown_passes(void);

int connector_shutdown(void)
{
    int signalled = connector_shutdown_passes();
    connector_wait_threads();
    return signalled;
}

static int connector_shutdown_passes(void)
{
    static const char fn[] = "connector_shutdown";
    int n = connector_count();
    if (n == 0) {
        xlog(XLOG_DEBUG, "%s: No connectors defined.\n", fn);
        return 0;
    }
    xlog(XLOG_DEBUG, "%s: Shutting down %d connector%s\n", fn, n, plural(n));
    // Incoming proxies first: their outgoing partners' sessions are theirs to end.
    if (connector_shutdownbytype(CONNECTOR_TYPE_IN, 1)) {
        xlog(XLOG_DEBUG, "%s: pausing before closing outgoing...\n", fn);
        xpause(connector_limits.close_pause_msecs);
    }
    if (connector_shutdownbytype(CONNECTOR_TYPE_OUT, 0)) {
        xlog(XLOG_DEBUG, "%s: pausing before closing incoming...\n", fn);
        xpause(connector_limits.close_pause_msecs);
    }
    return connector_shutdownbytype(CONNECTOR_TYPE_IN, 0);
}

// ---- Administrative close, bounce and open --------------------------------------------

static int same_user(connectorchild_t *cc, const char *userName)
{
    mutex_lock(cc->userlock);
    int same = cc->username != nullptr && strcmp(cc->username, userName) == 0;
    mutex_unlock(cc->userlock);
    return same;
}

int connector_force_close(connector_t *connector, int mode, int instance, const char *userName)
{
    static const char fn[] = "connector_force_close";
    if (connector == nullptr)
        return 5;
    CONNLOG(connector, XLOG_DEBUG2, "%s: enter connector `%s' mode %d instance %d userName `%s'\n",
            fn, connector->name, mode, instance, userName != nullptr ? userName : "");
    int result = 0;
    switch (mode) {
    case 0:
        connector_clearflags(connector, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
        connector_wakeup(connector, CSM_EVENT_OK_TO_CONNECT);
        break;
    case 1:
        connector_setflags(connector, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
        // Nothing will leave through a closed connector: its queue goes to the alternatives.
        connector_reroute_queue(connector, 0);
        connector_wakeup(connector, CSM_EVENT_UNBIND);
        break;
    case 2: {
        // Forced close keeps the bounced instances from reconnecting at once. A connector
        // that was already closed stays closed: a bounce is no open.
        int was_closed =
            connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FORCED_CLOSE;
        connector_setflags(connector, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
        if (instance < 0) {
            int by_user = userName != nullptr && userName[0] != '\0';
            mutex_lock(connector->childlock);
            for (int j = 0; j < pbuf_size(connector->children); j++) {
                connectorchild_t *cc =
                    static_cast<connectorchild_t *>(pbuf_getat(connector->children, j));
                if (cc != nullptr && (!by_user || same_user(cc, userName)))
                    cc_bounce(cc);
            }
            mutex_unlock(connector->childlock);
        } else {
            connectorchild_t *cc = connector_getchild(connector, instance);
            if (cc == nullptr)
                result = 5;
            else
                cc_bounce(cc);
        }
        if (!was_closed)
            connector_clearflags(connector, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
        break;
    }
    default:
        return 5;
    }
    connectorstate_save(connector);
    return result;
}
