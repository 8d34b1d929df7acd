#include "routing/sessionloop.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>

#include "connector/ccintake.h"
#include "connector/ccconnect.h"
#include "connector/cccurrent.h"
#include "connector/ccfailure.h"
#include "connector/ccfetch.h"
#include "connector/ccreceive.h"
#include "connector/ccrefresh.h"
#include "connector/ccretry.h"
#include "connector/ccsettings.h"
#include "connector/ccsplit.h"
#include "connector/ccaddress.h"
#include "connector/connectorqueue.h"
#include "connector/qepdu.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "message/udh.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/ccwindow.h"
#include "connector/connectorqe.h"
#include "connector/proxy.h"
#include "message/ratecounter.h"
#include "routing/connectorinstances.h"
#include "runtime/io.h"
#include "runtime/kaxthread.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/scope.h"
#include "runtime/pbuf.h"
#include "runtime/refobj.h"
#include "runtime/tcp.h"
#include "runtime/vbuftype.h"
#include "runtime/xtime.h"
#include "smsc/gsm.h"
#include "smsc/modem.h"
#include "smsc/smppraw.h"
#include "store/accessuser.h"
#include "web/http.h"
#include "web/mms.h"
#include "web/smtp.h"
#include "plugin/dllserve.h"
#include "routing/routeworker.h"

// How long a session that was ended, its connection half closed, reads and drops what its
// peer still sends while waiting for the peer to close.
const int END_LINGER_MSECS = 2000;

// How long the end of a session (its user locked, a refresh, a stop) waits for the answers
// of what it accepted to be written before it closes all the same (a peer that reads
// nothing). The close passes of a refresh or a stop wait longer than this and
// END_LINGER_MSECS together for the instances to go idle (closeall_idle_turns).
const int END_ANSWERS_SECS = 10;

// Of the protocols served here only SMPP lets the server end a session with its logout
// (unbind): UCP and OIS have none, and CIMD2's logout is the client's alone.
bool server_logs_out(const connector_t *connector)
{
    return connector->protocol == PROTOCOL_SMPP && connector->func_logout != nullptr;
}

namespace {

int ct_is_bound(const connectorthread_t *ct)
{
    return ct->state == KAXTHREADSTATE_BOUND;
}

typedef int (*serve_loop_t)(connectorthread_t *ct);

// The loop of a protocol whose outgoing sessions run one of their own; NULL for the
// protocols that the session loop below serves.
serve_loop_t ct_own_loop(protocol_t protocol)
{
    switch (protocol) {
    case PROTOCOL_HTTP: return http_serve;
    case PROTOCOL_SMTP: return smtp_serve;
    case PROTOCOL_MM1:
    case PROTOCOL_EAIF:
    case PROTOCOL_MM7:
    case PROTOCOL_PAP:
    case PROTOCOL_CMGPAP: return mms_serve;
    case PROTOCOL_GSM: return gsm_serve;
    case PROTOCOL_EBE: return ebe_serve;
    case PROTOCOL_DLL: return dll_serve;
    case PROTOCOL_ROUTE: return router_serve;
    default: return nullptr;
    }
}

// Runs the protocol's own loop; 1 when it has one. A loop that could serve no session is a
// failed connect, and the instance waits out the pause that follows here, a second at a
// time as the session loop does: a loop that returns at once would otherwise be entered
// again at once, for ever.
int ct_serve_own_loop(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    serve_loop_t serve = ct_own_loop(cc->connector->protocol);
    if (serve == nullptr)
        return 0;
    if (connector_maxfailsleep(ct))
        return 1;
    if (serve(ct) < 0) {
        // Said once for a row of failures, not at every try.
        if (cc->failedconnects == 0)
            CCLOG(cc, XLOG_ERROR, "%s: %s protocol %d could not serve a session, retrying\n",
                  __func__, cc->nameno, (int)cc->connector->protocol);
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, ENOSYS);
    }
    return 1;
}

// True when the instance is to end or its connector was removed.
int ct_told_to_end(const connectorthread_t *ct)
{
    return (ct->cc_flags & CC_FLAG_TERMINATE) ||
           (ct->connector_flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_REMOVED);
}

// True when the instance's session has ended or is ending: no longer connected, its I/O
// aborted, or its connection closed or reset by the peer. The reader may still be taking
// the answers the peer sent before it went, so the socket itself is asked.
int ct_session_gone(connectorchild_t *cc)
{
    if (!connector_isconnected(cc) || (cc_getflags(cc) & CC_FLAG_ABORT))
        return 1;
    ZOVSocket *fb = fd_fb_get(cc->FD); // none once the handle was aborted
    if (fb == nullptr)
        return 1;
    int gone = tcp_connection_gone(fb->fd);
    fd_fb_release(fb);
    return gone;
}

// True when the incoming session that the writer serves is up and is to end: its user was
// locked, or a refresh or a stop ends it (CC_FLAG_END_SESSION).
static int ct_session_ending(const connectorthread_t *ct)
{
    return (ct->cc_flags & (CC_FLAG_USER_LOCKED | CC_FLAG_END_SESSION)) &&
           ct->cc->connector->type == CONNECTOR_TYPE_IN &&
           connector_state_bound_or_connected(ct->state);
}

// One turn of the writer at the end of its session, which the reader left without
// cutting the connection (it reads no more). The answers to what the session read go out
// first; then the protocol's logout where the server may send one; then the connection is
// half closed and the peer given a moment to close its side. A peer that is gone, or that
// reads nothing for END_ANSWERS_SECS, is not waited for. 1 when the session is over (set
// idle: the caller closes the connection), 0 for another turn.
static int ct_end_session(connectorthread_t *ct, time_t *since)
{
    connectorchild_t *cc = ct->cc;
    time_t now = ct->now.monotonic.tv_sec;
    if (*since == 0) {
        *since = now;
        CCLOG(cc, XLOG_DEBUG, "%s: %s session ends, flags 0x%02x\n", __func__, cc->nameno,
              ct->cc_flags);
    }
    int gone = ct_session_gone(cc);
    int late = now - *since >= END_ANSWERS_SECS;
    int relayed = 0;
    if (!gone && !late) {
        thread_state_t reader = cc_getreaderstate(cc);
        // The reader may still queue answers until it has ended.
        int reading = reader != KAXTHREADSTATE_DEAD && reader != KAXTHREADSTATE_NULL;
        relayed = reading ? 0 : ct_end_partners(ct);
        connector_send_replies(ct);
        if (reading || relayed > 0 || connector_replies_unwritten(cc) > 0) {
            xpause(20);
            return 0;
        }
    }
    if (!gone && !late && relayed == 0 && ct->state == KAXTHREADSTATE_BOUND &&
        server_logs_out(cc->connector)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s answers written, logging out\n", __func__, cc->nameno);
        cc->connector->func_logout(ct);
    }
    if (!gone)
        cc_linger(cc, END_LINGER_MSECS);
    CCLOG(cc, XLOG_DEBUG, "%s: %s session ended%s%s\n", __func__, cc->nameno,
          gone ? ", the peer had gone" : "", late ? ", answers left unwritten" : "");
    cc_setidle(cc);
    return 1;
}

} // namespace

int ct_end_partners(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    if (cc->connector->type != CONNECTOR_TYPE_IN || cc->proxyinfo == nullptr)
        return 0;
    int flags = cc_getproxyflags(cc);
    // Messages relayed as messages: answers that wait for the partners' outcomes are
    // counted (SMPP), and the session then ends as any other. Partners that are gone
    // answer nothing more: what they did not send was not answered either.
    if (!(flags & PROXY_FLAG_RAW) || cc->connector->protocol != PROTOCOL_SMPP)
        return proxy_owed(cc) > 0 && proxy_partner_count(cc) > 0 ? 1 : 0;
    if (!(flags & PROXY_FLAG_ENDING)) {
        // A client that never logged in has nothing relayed, and its partners no session.
        if (ct->state != KAXTHREADSTATE_BOUND || cc_getproxystate(cc) != PROXY_CONNECTED)
            return 0;
        CCLOG(cc, XLOG_DEBUG, "%s: %s logging the partners out\n", __func__, cc->nameno);
        smpp_raw_end_session(ct);
        return 1;
    }
    return proxy_partner_count(cc) > 0 ? 1 : -1;
}

namespace {

void qstats_tick(connectorchild_t *cc, time_t now, time_t *last)
{
    if (now == *last)
        return;
    *last = now;
    qstats_check(cc->connector->qstats, now);
    qstats_check(cc->qstats, now);
}

} // namespace

// Half closes the connection, so that the peer reads to the end of what was written, and
// reads and drops what the peer still sends until it closes its side, msecs pass or the
// connection fails.
void cc_linger(connectorchild_t *cc, int msecs)
{
    ZOVSocket *fb = fd_fb_get(cc->FD);
    if (fb == nullptr)
        return;
    if (fb->fd >= 0 && shutdown(fb->fd, SHUT_WR) == 0) {
        deadline_t deadline;
        deadline_init_usecs(msecs / 1000, (msecs % 1000) * 1000L, &deadline);
        struct timeval left;
        while (deadline_remains(&deadline, &left) >= 0) {
            int ready = io_poll(fb->fd, 0, (int)left.tv_sec, (int)left.tv_usec);
            if (ready < 0)
                break;
            if (ready == 0)
                continue;
            char buf[4096];
            ssize_t n = recv(fb->fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                break;
        }
    }
    fd_fb_release(fb);
}

int ct_checkrefresh(connectorthread_t *ct, int isreader)
{
    int paused = connector_checkrefresh(ct->cc, isreader);
    if (paused)
        ct_update(ct);
    return paused;
}

int connector_reader_has_failed(connectorthread_t *ct)
{
    if (!ct_isfailed(ct))
        return 0;
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s event=%d, status=%d\n", __func__, cc->nameno,
          (int)cc->failedevent, cc->failedstatus);
    QE *qe = cc->failedqe;
    int status = cc->failedstatus;
    cc->failedqe = nullptr;
    cc->failedstatus = 0;
    connector_update_and_fail(cc, qe, cc->failedlevel, cc->failedevent, cc->failedflags, status);
    return 1;
}

void connector_start_reader(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    if ((ct->cc_flags & CC_FLAG_ABORT) || !connector_state_bound_or_connected(ct->state))
        return;
    mutex_lock(cc->readerlock);
    if (cc_getreaderstate(cc) != KAXTHREADSTATE_DEAD || cc->readerthread != nullptr) {
        mutex_unlock(cc->readerlock);
        return;
    }
    cc_setreaderstate(cc, KAXTHREADSTATE_IDLE);
    connector_thread_started();
    if (kaxthread_create(connector_reader, cc) != 0) {
        connector_thread_ended();
        cc_setreaderstate(cc, KAXTHREADSTATE_DEAD);
        mutex_unlock(cc->readerlock);
        CCLOG(cc, XLOG_ERROR, "%s: %s could not start the reader\n", __func__, cc->nameno);
        return;
    }
    mutex_unlock(cc->readerlock);
    // Until the reader has recorded itself, cc_closereader would find no reader to stop and
    // a session ended at once would leave it running into the next one: wait (briefly) for
    // the record.
    for (int i = 0; i < 1000; i++) {
        mutex_lock(cc->readerlock);
        int recorded = cc->readerthread != nullptr || cc_getreaderstate(cc) == KAXTHREADSTATE_DEAD;
        mutex_unlock(cc->readerlock);
        if (recorded)
            break;
        xpause(1);
    }
    ct->reader_state = KAXTHREADSTATE_IDLE;
}

int connector_reader(void *arg, kaxthread_t *thread)
{
    // Last of all, also when the thread is cancelled.
    zov_scope_exit_t counted([] { connector_thread_ended(); });
    connectorchild_t *cc = (connectorchild_t *)arg;
    connector_t *connector = cc->connector;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter with readerthread %p\n", __func__, cc->nameno,
          (void *)thread);
    mutex_lock(cc->readerlock);
    cc->readerthread = thread;
    mutex_unlock(cc->readerlock);
    connectorthread_t *ct = connectorthread_create(cc, CT_FLAG_READER);
    cc_setreaderstate(cc, KAXTHREADSTATE_CONNECTED);
    int ending = 0; // the session ends as its peer expects: the writer closes it
    for (;;) {
        ct_update2(ct, 3);
        mutex_lock(cc->threadlock);
        cc->reader_alive_at = ct->now.monotonic.tv_sec;
        mutex_unlock(cc->threadlock);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Connector has state 0x%02x and reader state 0x%02x\n",
              __func__, cc->nameno, (int)ct->state, (int)ct->reader_state);
        // A connection that the peer closed is left to the read below, which reports it
        // as gone: stopping here in silence would leave the session bound, and the writer
        // would hand messages to a dead connection.
        if (!connector_state_bound_or_connected(ct->state) || ct_told_to_end(ct) ||
            ct->reader_state == KAXTHREADSTATE_IDLE)
            break;
        if (ct_checkrefresh(ct, 1))
            continue;
        if (ct->cc_flags & (CC_FLAG_USER_LOCKED | CC_FLAG_END_SESSION)) {
            // Its user was locked, or a refresh or a stop ends it: nothing more is read,
            // and what was read is answered (the batches passed to the syncer get their
            // answers queued below). The writer writes them, logs out and closes
            // (ct_end_session): cut here, the peer would send those messages again.
            CCLOG(cc, XLOG_DEBUG2, "%s: %s session ends, reading no more\n", __func__, cc->nameno);
            ending = 1;
            break;
        }
        if (cc->unbindreceived) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s unbind=%d pending replies=%d proxy state %d flags 0x%02x\n",
                  __func__, cc->nameno, cc->unbindreceived, ct->pending_replies,
                  (int)ct->proxy_state, cc_getproxyflags(cc));
            // Not the thread view's count: a reply that the writer took out of the queue
            // may still be on its way, and the idle session would cut its write off. The
            // batches passed to the syncer are answered first.
            connector_intake_drain(ct);
            if (connector_replies_unwritten(cc) == 0) {
                cc_setreaderstate(cc, KAXTHREADSTATE_IDLE);
                cc_setbindtype(cc, BINDTYPE_RX);
                cc_setidle(cc);
                cc->unbindreceived = 0;
                connector_logout(cc);
                break;
            }
            xpause(100);
            continue;
        }
        if (connector->func_readoperation == nullptr) {
            xpause(100);
            continue;
        }
        // A peer that does not read its answers is not read either until the writer got
        // them out; meanwhile the batches passed on are settled as they become durable. The
        // writer is kept at them: replies it could not write wake nobody by themselves.
        if (connector_replies_backlogged(cc)) {
            connector_intake_before_read(ct);
            cc_wakeup(cc, CSM_EVENT_DATA_TO_SEND);
            xpause(10);
            continue;
        }
        deadline_t deadline;
        deadline_init(10, &deadline);
        // An abort asked for before the read ended (a refresh closing every session, a
        // gentle close, the writer ending the session) makes the read find the handle
        // aborted: that is the gateway ending the session, not the connection lost, and
        // charging it as a failure would hold the connector for its RETRYTIME. Asked for
        // while the read ran, it is seen only afterwards: this thread sets the flag itself
        // only below, so a flag set by then came from another thread.
        int aborted = cc_getflags(cc) & CC_FLAG_ABORT;
        int rc = connector->func_readoperation(ct, &deadline);
        if (rc == -2 && !aborted)
            aborted = cc_getflags(cc) & CC_FLAG_ABORT;
        if (rc == 0) {
            connector_readok(cc);
        } else if (rc == -2) {
            cc_setflags(cc, CC_FLAG_ABORT);
            cc_setidle(cc);
            // The current message goes with the failure only when this thread takes it out
            // of the slot: the writer may have taken it to send it, and then it is the
            // writer's alone, retry decision included; the loss then only counts for the
            // instance (handed to the writer from here).
            QE *current = aborted ? nullptr : cc_swap_qe(cc, nullptr);
            if (current != nullptr)
                connector_update_and_fail(cc, current, 1, CONNECTOR_EVENT_SEND, 0, -2);
            else if (!aborted)
                connector_handle_failed(cc, CONNECTOR_EVENT_SEND, 0, -2);
            break;
        }
    }
    // Batches passed on are settled before the thread view goes: their messages are
    // queued, and their answers leave if the connection still takes them.
    connector_intake_drain(ct);
    if (!ending)
        fd_abort(cc->FD);
    else
        cc_wakeup(cc, CSM_EVENT_DATA_TO_SEND); // the writer goes on with the end
    connectorthread_free(ct);
    mutex_lock(cc->readerlock);
    cc->readerthread = nullptr;
    mutex_unlock(cc->readerlock);
    CCLOG(cc, XLOG_DEBUG, "%s: %s terminating, final states %d/%d flags 0x%02x\n", __func__,
          cc->nameno, (int)cc_getstate(cc), (int)KAXTHREADSTATE_DEAD, cc_getflags(cc));
    // A session that ends keeps its partners until they answered what it relayed.
    if (!ending)
        proxy_disconnect_me(cc);
    // Last: once the reader is seen dead, the instance may be freed under this thread.
    cc_setreaderstate(cc, KAXTHREADSTATE_DEAD);
    return 1;
}

// Whether at least secs seconds have surely passed since the second of lastop.
static bool idle_for(time_t now, time_t lastop, int secs)
{
    return now > lastop + secs;
}

int connector_timedout(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    time_t now = ct->now.monotonic.tv_sec;
    if (ct->cc_flags & CC_FLAG_ABORT) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s abort\n", __func__, cc->nameno);
        return 1;
    }
    if (ct->cc_flags & CC_FLAG_BOUNCE)
        return 1;
    if (ct->connector_flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_FORCED_CLOSE)
        return 1;
    if (connector->type == CONNECTOR_TYPE_IN && cc_login_expired(cc, now)) {
        CCLOG(cc, XLOG_INFO, "%s: %s client did not log in within %d seconds\n", __func__,
              cc->nameno, connector->logintimeout);
        return 1;
    }
    // lastop and now are whole seconds: a session is idle once a whole IDLETIMEOUT has
    // passed. Compared with >=, a session that bound just before a second turned was
    // closed within milliseconds under IDLETIMEOUT 1, with the message it bound for.
    if (connector->idletimeout > 0 && idle_for(now, cc->lastop, connector->idletimeout)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s timed out with idletimeout %d, has been %ld seconds\n",
              __func__, cc->nameno, connector->idletimeout, (long)(now - cc->lastop));
        return 1;
    }
    int expired = 0;
    mutex_lock(cc->userlock);
    if (cc->au != nullptr) {
        int secs = au_idletimeout(cc->au);
        if (secs > 0 && idle_for(now, cc->lastop, secs)) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s user `%s' timed out\n", __func__, cc->nameno,
                  cc->username != nullptr ? cc->username : "");
            expired = 1;
        }
    }
    mutex_unlock(cc->userlock);
    return expired;
}

int connector_checktimeout(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    if (!connector_state_bound_or_connected(ct->state) || !connector_timedout(ct))
        return 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s idle timeout\n", __func__, cc->nameno);
    if (cc->connector->func_logout != nullptr)
        cc->connector->func_logout(ct);
    connector_disconnect(cc);
    return 1;
}

void ct_keepalive(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    if (!ct_is_bound(ct) || (ct->cc_flags & CC_FLAG_ABORT) || ct_is_terminating(ct) ||
        connector->func_keepalive == nullptr)
        return;
    time_t now = ct->now.monotonic.tv_sec;
    if (connector->keepalive > 0 && now >= cc->lastop + connector->keepalive &&
        cc->instance < connector->persistent_instances) {
        connector->func_keepalive(ct);
        cc->lastop = now;
    }
}

int check_pollreceive(connectorthread_t *ct, int checkonly, void *arg)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    if (connector->func_pollreceive == nullptr || connector->pollreceive == 0)
        return 0;
    time_t now = ct->now.monotonic.tv_sec;
    if (now < cc->lastpollreceive + connector->pollreceive)
        return 0;
    if (checkonly)
        return 1;
    if (!ct_is_bound(ct))
        return 0;
    connector->func_pollreceive(ct, arg);
    cc->lastpollreceive = now;
    return 1;
}

void ct_update_for_outgoing(connectorthread_t *ct, int *dobreak, int *docontinue)
{
    *dobreak = 0;
    *docontinue = 0;
    ct_update(ct);
    if (ct_early_exit(ct, 1)) {
        *dobreak = 1;
        return;
    }
    if (connector_checktimeout(ct))
        ct_update(ct);
    if (connector_blocked(ct->cc, &ct->now.monotonic))
        *docontinue = 1;
}

void ct_update_for_incoming(connectorthread_t *ct, int *dobreak, int *docontinue)
{
    *dobreak = 0;
    *docontinue = 0;
    ct_update(ct);
    // Called between requests: a refresh or a stop (CC_FLAG_END_SESSION) ends the session
    // here, with every request read so far answered, rather than cut in the middle of one.
    if (ct_is_terminating(ct) || connector_timedout(ct) ||
        (ct->cc_flags & (CC_FLAG_USER_LOCKED | CC_FLAG_END_SESSION))) {
        *dobreak = 1;
        return;
    }
    if (connector_blocked(ct->cc, &ct->now.monotonic))
        *docontinue = 1;
}

int ct_send_qe(connectorthread_t *ct, QE *qe)
{
    connectorchild_t *cc = ct->cc;
    connector_event_t event = CONNECTOR_EVENT_SEND;
    vbuf_t errortext;
    vbuf_init0(&errortext);
    int rc = connector_send(ct, qe, &event, &errortext);
    if (rc != 0 && (event == CONNECTOR_EVENT_DISCONNECT || ct_session_gone(cc))) {
        // The session went while this thread held the message (a refresh closes it
        // between the fetch and the write, or the write found the connection closed): the
        // peer did not refuse it, so it goes back to wait for the next session, never
        // failed for a session it did not break.
        CCLOG(cc, XLOG_DEBUG, "%s: %s session gone, qe `%s' goes back\n", __func__, cc->nameno,
              qe_id_s(qe));
        retryornotbusy(qe, cc);
    } else if (rc != 0) {
        connector_retry_or_terminate(cc, qe, MGP_SMSCOP_BEFORESEND, event, 0, rc,
                                     vbuf_notnull(&errortext));
    } else {
        mutex_lock(cc->pending_messages_lock);
        int n = pbuf_size(cc->pending_messages);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s ct->pending_messages %d => %d\n", __func__, cc->nameno,
              ct->pending_messages, n);
        ct->pending_messages = n;
        mutex_unlock(cc->pending_messages_lock);
    }
    vbuf_freeptr(&errortext);
    return rc;
}

int connector_send_all_messages(connectorthread_t *ct, int *dobreak)
{
    connectorchild_t *cc = ct->cc;
    int window = ct->opsmaxoutstanding;
    mutex_lock(cc->opssent_lock);
    int sent = pbuf_size(cc->opssent);
    mutex_unlock(cc->opssent_lock);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter sent %d window size %d\n", __func__, cc->nameno, sent,
          window);
    if (sent >= window)
        return -1;
    int closeafter = 0;
    int activity = 0;
    mutex_lock(cc->pending_messages_lock);
    if (pbuf_size(cc->pending_messages) > 0)
        ct->pending_messages = connector_send_pendings(ct, cc->pending_messages, &closeafter,
                                                       &activity, window - sent);
    else
        ct->pending_messages = 0;
    mutex_unlock(cc->pending_messages_lock);
    if (closeafter && dobreak != nullptr)
        *dobreak = 1;
    return activity ? 1 : 0;
}

// Whether the instance may send a message now, on the view's state, flags and counts;
// *roomonly: it may not, and only because its window is full.
static int ct_may_send(connectorthread_t *ct, int proxyflags, int *roomonly)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    *roomonly = 0;
    if (ct->cc_flags & CC_FLAG_BOUNCE) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Shouldn't send anything, instance is bouncing.\n",
              __func__, cc->nameno);
        return 0;
    }
    if (ct->connector_flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_FORCED_CLOSE) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Shouldn't send anything, instance is forced closed.\n",
              __func__, cc->nameno);
        return 0;
    }
    bool full = false;
    if (!(proxyflags & 0x8) && ct->pending_messages + ct->opssent >= ct->opsmaxpending) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s maxpending reached (pending %d, sent %d, max %d)\n",
              __func__, cc->nameno, ct->pending_messages, ct->opssent, ct->opsmaxpending);
        full = true;
    }
    int bindtype = cc_getbindtype(cc);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s proxy state %d flags 0x%02x bound? %s bind type %d\n",
          __func__, cc->nameno, (int)ct->proxy_state, proxyflags, ct_is_bound(ct) ? "yes" : "no",
          bindtype);
    if (ct->proxy_state < PROXY_CONNECTED && !ct_is_bound(ct))
        return 0;
    if (ct->proxy_state == PROXY_CONNECTED && (proxyflags & 0x40)) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s waiting for login reply, not sending anything more now\n",
              __func__, cc->nameno);
        return 0;
    }
    if (ct->proxy_state != PROXY_CONNECTED) {
        int held = ct->connector_flags[CONNECTOR_FLAGS] & CONNECTOR_FLAG_HOLD;
        int rxonly = connector->type == CONNECTOR_TYPE_OUT ? bindtype == BINDTYPE_RX
                                                           : bindtype == BINDTYPE_TX;
        if (rxonly || held) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s not sending, bind type %d hold %d\n", __func__,
                  cc->nameno, bindtype, held ? 1 : 0);
            return 0;
        }
    }
    if (full) {
        *roomonly = 1;
        return 0;
    }
    return 1;
}

// Whether the connector holds its messages back for a while yet (connector->holduntil).
static bool ct_held_until(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    mutex_lock(connector->reroutelock);
    struct timeval holduntil = connector->holduntil;
    mutex_unlock(connector->reroutelock);
    if (tv_compare(&holduntil, &ct->now.monotonic) <= 0)
        return false;
    struct timeval left;
    tv_diff(&ct->now.monotonic, &holduntil, &left);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Connector on hold for %ld.%06ld more seconds\n", __func__,
          cc->nameno, (long)left.tv_sec, (long)left.tv_usec);
    return true;
}

// Whether a reader may send in this instance's place while it waits for room: a plain
// session whose sends never pause (a send throttle or MSGDELAY would hold the reader, and
// with it the responses, up) and need no switch of mail domain.
static bool reader_may_send(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    if (ct->proxy_state != PROXY_FREE || cc->csm != nullptr || connector->msgdelay > 0 ||
        (ct->connector_flags[CONNECTOR_FLAGS] & CONNECTOR_FLAG_MX))
        return false;
    // A message in the instance's slot goes before those of the queue, sent by the writer.
    mutex_lock(cc->queuelock);
    bool slot = cc->qe != nullptr;
    mutex_unlock(cc->queuelock);
    if (slot)
        return false;
    connector_settings_t *settings = nullptr;
    refobj_t *held = connector_settings_get(connector, &settings);
    bool throttled = settings != nullptr && settings->throttle != nullptr;
    refobj_release(held);
    return !throttled;
}

// The records that sends write (route log, report records) wait in one batch while
// messages follow each other, and are written before the writer waits for more: a write
// for each send was the writer's largest cost. Other threads see and change them
// meanwhile, and a write of theirs replaces a waiting one. The frames of the messages wait
// the same way, so that one system call sends many. At most this many sends share a batch.
static constexpr int SEND_RECORDS_MAX = 32;
static thread_local int send_records = 0; // sends in the thread's open batch; 0: none

static void send_records_end(connectorthread_t *ct)
{
    if (send_records > 0) {
        send_records = 0;
        connector_flush_held(ct);
        connector_records_end();
    }
}

// Sends qe within the thread's batch of records and frames.
static void send_in_batch(connectorthread_t *ct, QE *qe)
{
    if (send_records == 0)
        connector_records_begin();
    ct->hold_writes = 1;
    ct_send_qe(ct, qe);
    ct->hold_writes = 0;
    if (++send_records >= SEND_RECORDS_MAX)
        send_records_end(ct);
}

// The reader's turn (connector_set_reader_turn): the requests held back for the window,
// then queued messages, while the window takes them; the reader's view serves as the
// writer's meanwhile.
static void reader_send_turn(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    if (!cc_reader_turn_take(cc))
        return;
    int saved = ct->flags;
    ct->flags |= CT_FLAG_WRITER;
    ct_update2(ct, 3);
    int roomonly = 0;
    int dobreak = 0;
    connector_send_all_messages(ct, &dobreak);
    // A hold begun since the writer parked is the writer's to wait out.
    bool held = ct_held_until(ct);
    while (!dobreak && !held && ct_may_send(ct, cc_getproxyflags(cc), &roomonly)) {
        QE *qe = ct_getqeorwait(ct, 0, nullptr);
        if (qe == nullptr)
            break;
        send_in_batch(ct, qe);
    }
    send_records_end(ct);
    ct->flags = saved;
    cc_reader_turn_release(cc, roomonly != 0);
}

void connector_register_reader_turn(void)
{
    connector_set_reader_turn(reader_send_turn);
}

int connector_queue_message(connectorthread_t *ct, int *docontinue)
{
    connectorchild_t *cc = ct->cc;
    // The window is judged on fresh counts: see the wait below.
    int before = ct->state;
    ct_update2(ct, 3);
    // A session bound since the replies were sent had its bind's answer queued first: it
    // leaves before any message that the new state lets through.
    if (before != ct->state && ct_is_bound(ct))
        connector_send_replies(ct);
    int proxyflags = cc_getproxyflags(cc);
    int roomonly = 0;
    int cansend = ct_may_send(ct, proxyflags, &roomonly);
    // Taken out of the slot in one step: a reader failing the session may take it first,
    // and then it is the reader's alone.
    QE *qe = cansend ? cc_swap_qe(cc, nullptr) : nullptr;
    if (qe == nullptr) {
        if (ct_held_until(ct)) {
            cansend = 0;
            roomonly = 0;
        }
        domaininfo_t *domain = nullptr;
        if (send_records > 0) {
            // A message ready now keeps the batch open; else it is written before the wait.
            if (cansend)
                qe = ct_getqeorwait(ct, 0, &domain);
            if (qe == nullptr)
                send_records_end(ct);
        }
        if (qe == nullptr) {
            // A response that freed the window after the counts were read has signalled
            // already: waiting now would sleep until the time-out. Checked under the
            // condition, so that a later one finds this thread waiting.
            cc_condlock(cc);
            if (!cansend && __atomic_load_n(&cc->wakeups, __ATOMIC_SEQ_CST) != ct->wakeups_seen) {
                cc_condunlock(cc);
                return 0;
            }
            // A response frees a place in the window: only a writer that has requests held
            // back for it, or a close that waits for the last answer, needs it.
            int quiet = cansend && ct->pending_messages == 0 &&
                        !(proxyflags & PROXY_FLAG_DISCONNECTING);
            __atomic_store_n(&cc->respquiet, quiet, __ATOMIC_SEQ_CST);
            // Replies that the connection did not take yet: the next pass waits for room
            // to write them rather than here for a wake-up that its room never gives.
            int wait = ct->pending_replies > 0 ? 0 : FETCH_FLAG_WAIT;
            if (roomonly && wait && reader_may_send(ct))
                __atomic_store_n(&cc->sendturn, SENDTURN_PARKED, __ATOMIC_SEQ_CST);
            qe = ct_getqeorwait(ct,
                                (cansend ? wait : wait | FETCH_FLAG_ONLYWAIT) |
                                    FETCH_FLAG_CONDLOCKED,
                                &domain);
            __atomic_store_n(&cc->respquiet, 0, __ATOMIC_SEQ_CST);
            cc_writer_turn_back(cc);
            cc_condunlock(cc);
        }
    }
    if (qe == nullptr)
        return 0;
    // The view's copy of the flags, read under their lock above: a refresh changes the
    // connector's words while this thread sends.
    if (ct->connector_flags[CONNECTOR_FLAGS] & CONNECTOR_FLAG_MX) {
        // A session must first switch to the message's domain.
        if (connector_usedomain(ct, cc->domaininfo) != 0) {
            *docontinue = 1;
            return 0;
        }
    }
    send_in_batch(ct, qe);
    return 1;
}

int connector_handle_expired(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", __func__, cc->nameno);
    int n = connector_ccops_expired(ct);
    if (n <= 0)
        return 0;
    if (ct->proxy_state != PROXY_FREE)
        return 0;
    cc->nexpired += n;
    if (connector->opsmaxexpired <= 0 || cc->nexpired >= connector->opsmaxexpired) {
        if (!(ct->connector_flags[CONNECTOR_FLAGS3] & CONNECTOR_FLAG3_NO_DISCONNECT_ON_EXPIRE))
            connector_gentleclose(cc);
    }
    if (ct->cc_flags & CC_FLAG_FRESH_CONNECTION) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s failedconnects=%d\n", __func__, cc->nameno,
              cc->failedconnects);
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_SEND, 0, 2);
    }
    return 1;
}

int connector_sms_serve(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    if (connector->delayfirstmessage > 0) {
        mutex_lock(connector->reroutelock);
        tv_assign2(&connector->holduntil, cc->lastop + connector->delayfirstmessage, 0);
        mutex_unlock(connector->reroutelock);
    }
    if (ct_serve_own_loop(ct))
        return 0;
    time_t last_qstats = 0;
    int paired = 1;
    if (connector->type == CONNECTOR_TYPE_IN && connector_proxyflags(connector) != -1) {
        paired = connector_getproxyinstance(cc) != 0;
        if (paired)
            proxy_printslave(cc, __func__, "successfully connected to proxy instance");
    }
    time_t end_since = 0; // when the session began to end
    while (paired) {
        ct_update2(ct, 3);
        if (ct_is_terminating(ct) || (ct->cc_flags & CC_FLAG_ABORT))
            break;
        if (ct_session_ending(ct)) {
            if (ct_end_session(ct, &end_since))
                break;
            continue;
        }
        mutex_lock(cc->threadlock);
        time_t reader_alive_at = cc->reader_alive_at;
        mutex_unlock(cc->threadlock);
        if (reader_alive_at != 0)
            CCLOG(cc, XLOG_DEBUG2, "%s: %s reader alive %ld seconds ago, abortrequested=%d\n",
                  __func__, cc->nameno, (long)(ct->now.monotonic.tv_sec - reader_alive_at),
                  (ct->cc_flags & CC_FLAG_ABORT) ? 1 : 0);
        if (connector_reader_has_failed(ct))
            continue;
        qstats_tick(cc, ct->now.monotonic.tv_sec, &last_qstats);
        ct_checkrefresh(ct, 0);
        connector_start_reader(ct);
        int isidle = !connector_state_bound_or_connected(ct->state);
        if (ct_early_exit(ct, isidle))
            break;
        if (isidle && ct->reader_state != KAXTHREADSTATE_DEAD)
            break;
        int dobreak = 0;
        if (connector_disconnect_if_needed(ct, &dobreak)) {
            if (dobreak)
                break;
            continue;
        }
        if (connector_handle_expired(ct) || connector_maxfailsleep(ct))
            continue;
        if (connector_connect_if_needed(ct, isidle, &dobreak)) {
            if (dobreak)
                break;
            continue;
        }
        connector_send_replies(ct);
        int docontinue = 0;
        connector_queue_message(ct, &docontinue);
        if (docontinue)
            continue;
        connector_send_all_messages(ct, &dobreak);
        if (dobreak)
            break;
        // The state and the time for what follows; the counts of the lists are read again
        // at the top of the loop, before anything depends on them.
        ct_update2(ct, 1);
        if (ct->state == KAXTHREADSTATE_DEAD) {
            CCLOG(cc, XLOG_ERROR, "%s: %s thread died\n", __func__, cc->nameno);
            break;
        }
        check_pollreceive(ct, 0, nullptr);
        ct_keepalive(ct);
        CCLOG(cc, XLOG_DEBUG2,
              "%s: %s after keepalive, readerstate=%d flags=0x%02x proxy state %d flags 0x%02x\n",
              __func__, cc->nameno, (int)ct->reader_state, ct->cc_flags, (int)ct->proxy_state,
              cc_getproxyflags(cc));
    }
    send_records_end(ct);
    CCLOG(cc, XLOG_DEBUG, "%s: %s terminating with states %d/%d flags 0x%02x proxy_state %d\n",
          __func__, cc->nameno, (int)cc_getstate(cc), (int)cc_getreaderstate(cc), cc_getflags(cc),
          (int)cc->proxy_state);
    cc_closereader(cc);
    if (connector->type == CONNECTOR_TYPE_IN && connector->conntype == 2)
        modem_disconnect(cc, 1);
    else
        connector_disconnect(cc);
    proxy_disconnect_me(cc);
    cc_clearflags(cc, CC_FLAG_ABORT);
    cc->proxy_state = PROXY_FREE;
    connector_clearcurrent(cc, nullptr);
    return 0;
}

int connector_pre_split(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr,
                        pbuf_t *qes, connector_event_t *event)
{
    if (!(connector_getflags(cc->connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_PRE_SPLIT)) {
        pbuf_append(qes, qe);
        // Unsplit, the message is one entry: its sender still needs the credit for it.
        return access_checkcredit_for_pdus(cc, 1, nullptr);
    }
    pbuf_t *pdus = pbuf_create(4, 4, PBUF_NOFREE);
    int rc = connector_split(cc, pdus, qe, event);
    int n = pbuf_size(pdus);
    if (rc == 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s qe needs %d pdus\n", __func__, cc->nameno, n);
        for (int i = 0; i < n; i++) {
            qepdu_t *pdu = (qepdu_t *)pbuf_getat(pdus, i);
            QE *part = qe;
            if (i < n - 1) {
                part = qe_duplicate(qe);
                connector_setformattedaddresses(cc, part, sourceaddr, destaddr);
            }
            part->id_private = 0;
            part->id_s[0] = '\0';
            qe_option_replace_vbuf(part, MGP_KEY_MESSAGE, &pdu->msg);
            qe_option_replaceint(part, MGP_KEY_CHARCODE, pdu->charcode);
            udh_free(part->udh);
            part->udh = pdu->udh; // moved: the part owns it now
            pdu->udh = nullptr;
            CCLOG(cc, XLOG_DEBUG2, "%s: %s qe part %d gets %d bytes\n", __func__, cc->nameno,
                  i + 1, vbuf_length(&pdu->msg));
            pbuf_append(qes, part);
        }
        CCLOG(cc, XLOG_DEBUG2, "%s: %s request became %d qe's\n", __func__, cc->nameno, n);
        rc = access_checkcredit_for_pdus(cc, n, nullptr);
    }
    for (int i = 0; i < n; i++)
        qepdu_free((qepdu_t *)pbuf_getat(pdus, i));
    pbuf_free(pdus);
    return rc;
}
