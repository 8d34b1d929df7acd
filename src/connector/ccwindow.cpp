#include "connector/ccwindow.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "connector/ccconnect.h"
#include "connector/cccurrent.h"
#include "connector/ccfailure.h"
#include "connector/ccplugin.h"
#include "connector/ccsettings.h"
#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "connector/ccretry.h"
#include "connector/connectorqe.h"
#include "connector/qepdu.h"
#include "message/qe.h"
#include "routing/csm.h"
#include "routing/throttle.h"
#include "runtime/io.h"
#include "runtime/listtype.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/refobj.h"
#include "runtime/vbufappend.h"

// The MGP result "send failure".
static const int SEND_FAILURE = 13;

// ---- Records --------------------------------------------------------------------------

oppending_t *oppending_create(void)
{
    oppending_t *op = (oppending_t *)kax_calloc(1, sizeof(oppending_t));
    vbuf_initbuf(&op->vbuf, op->databuf, sizeof op->databuf);
    return op;
}

void oppending_free(oppending_t *op)
{
    if (op == nullptr)
        return;
    qepdu_free(op->qepdu);
    vbuf_freeptr(&op->vbuf);
    kax_free(op);
}

void opsent_free(opsent_t *os)
{
    if (os == nullptr)
        return;
    qepdu_free(os->qepdu);
    profiling_release(&os->profdata);
    kax_free(os);
}

// ---- Transaction numbers --------------------------------------------------------------

int cc_trninc(connectorchild_t *cc)
{
    if (cc == nullptr)
        return 0;
    connector_t *connector = cc->connector;
    mutex_lock(cc->trnlock);
    int trn = cc->trn;
    protocol_t protocol = connector != nullptr ? connector->protocol : PROTOCOL_NONE;
    if (protocol == PROTOCOL_CIMD2) {
        cc->trn = trn + 2;
        if (connector->subprotocol != SUBPROTOCOL_SMSCI)
            cc->trn %= 256;
    } else if (protocol == PROTOCOL_SMPP) {
        // Unsigned arithmetic: the step past INT_MAX must not overflow a signed int.
        unsigned next = (unsigned)trn + 1u;
        cc->trn = next > 2147483647u ? 1 : (int)next;
    } else {
        cc->trn = trn + 1;
    }
    mutex_unlock(cc->trnlock);
    return trn;
}

// ---- Automatic window -----------------------------------------------------------------

cc_windowsize_t *cc_windowsize_init(connectorchild_t *cc, int flags)
{
    mutex_lock(cc->threadlock);
    if (flags & 2) {
        if (cc->wsinfo == nullptr)
            cc->wsinfo = (cc_windowsize_t *)kax_calloc(1, sizeof(cc_windowsize_t));
        *cc->wsinfo = cc_windowsize_t{};
        cc->wsinfo->ws = 1;
        cc->wsinfo->delta = 1;
    } else {
        kax_free(cc->wsinfo);
        cc->wsinfo = nullptr;
    }
    cc_windowsize_t *ws = cc->wsinfo;
    if (!(flags & 1))
        mutex_unlock(cc->threadlock);
    return ws;
}

void cc_windowsize_update(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    if (!(ct->connector_flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_WINDOWSIZE_AUTO)) {
        // The fetch (another thread) may set up or drop the state meanwhile.
        mutex_lock(cc->threadlock);
        bool adaptive = cc->wsinfo != nullptr;
        mutex_unlock(cc->threadlock);
        if (adaptive)
            cc_windowsize_init(cc, 0);
        return;
    }
    mutex_lock(cc->threadlock);
    cc_windowsize_t *w = cc->wsinfo;
    if (w == nullptr) {
        w = cc->wsinfo = (cc_windowsize_t *)kax_calloc(1, sizeof(cc_windowsize_t));
        w->ws = 1;
        w->delta = 1;
    }
    time_t now = ct->now.monotonic.tv_sec;
    int now_msecs = (int)(ct->now.monotonic.tv_usec / 1000);
    if (w->start == 0) {
        w->start = now;
        w->start_msecs = now_msecs;
        w->nops = 0;
    }
    w->nops++;
    time_t elapsed = now - w->start;
    if (elapsed >= 10) {
        long tenths = ((long)elapsed * 1000 + now_msecs - w->start_msecs) / 100;
        // Scaled before dividing, so that rates below 10 per second do not read as 0.
        int rate = tenths > 0 ? (int)((long)w->nops * 10 / tenths) : 0;
        w->start = 0;
        int ws = w->ws < 1 ? 1 : (w->ws > 99 ? 99 : w->ws);
        w->mps[ws] = rate;
        if (ws <= 1) {
            w->delta = 1;
        } else {
            int prev = ws - w->delta;
            if (prev < 1)
                prev = 1;
            if (prev > 99)
                prev = 99;
            CCLOG(cc, XLOG_DEBUG, "%s: %s ws %d gave avg %d new ws %d gave avg %d\n", __func__,
                  cc->nameno, prev, w->mps[prev], ws, rate);
            if (rate < w->mps[prev])
                w->delta = -w->delta;
        }
        w->usage[ws]++;
        w->ws = ws + w->delta;
        if (w->ws > 99) {
            // At the cap the next step must go down again, or the size would stick at 99.
            w->ws = 99;
            w->delta = -1;
        }
        if (w->ws < 1)
            w->ws = 1;
        if (w->ws > w->wsmax) {
            w->wsmax = w->ws;
            CCLOG(cc, XLOG_INFO, "%s: %s new window size peak of %d\n", __func__, cc->nameno,
                  w->wsmax);
            for (int i = 1; i < w->wsmax; i++)
                CCLOG(cc, XLOG_DEBUG, "%s: %s used window size %d: %d times\n", __func__,
                      cc->nameno, i, w->usage[i]);
        }
    }
    mutex_unlock(cc->threadlock);
}

// ---- Queuing and writing --------------------------------------------------------------

void cc_add_pending(connectorchild_t *cc, oppending_t *op, csm_event_t event)
{
    if (op->flags & OPPENDING_FLAG_RESPONSE) {
        mutex_lock(cc->pending_messages_lock);
        pbuf_append(cc->pending_messages, op);
        mutex_unlock(cc->pending_messages_lock);
    } else {
        mutex_lock(cc->pending_replies_lock);
        pbuf_append(cc->pending_replies, op);
        mutex_unlock(cc->pending_replies_lock);
    }
    cc_wakeup(cc, event);
}

uint32_t cc_session(connectorchild_t *cc)
{
    mutex_lock(cc->trnlock);
    uint32_t session = cc->session_generation;
    mutex_unlock(cc->trnlock);
    return session;
}

int cc_add_reply_for_session(connectorchild_t *cc, uint32_t session, oppending_t *op)
{
    // trnlock is held across the append so that a new connection cannot start between the
    // check and the queueing.
    mutex_lock(cc->trnlock);
    if (cc->session_generation != session) {
        mutex_unlock(cc->trnlock);
        CCLOG(cc, XLOG_DEBUG, "%s: %s reply trn %d for ended session %u dropped\n", __func__,
              cc->nameno, op->trn, session);
        oppending_free(op);
        return -1;
    }
    mutex_lock(cc->pending_replies_lock);
    pbuf_append(cc->pending_replies, op);
    mutex_unlock(cc->pending_replies_lock);
    mutex_unlock(cc->trnlock);
    cc_wakeup(cc, CSM_EVENT_DATA_TO_SEND);
    return 0;
}

int ct_add_pending(connectorthread_t *ct, oppending_t *op)
{
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s pdu %s a reply, ct is reader? %s writer? %s\n", __func__,
          cc->nameno, (op->flags & OPPENDING_FLAG_RESPONSE) ? "wants" : "does not want",
          (ct->flags & CT_FLAG_READER) ? "yes" : "no", (ct->flags & CT_FLAG_WRITER) ? "yes" : "no");
    if (ct->flags & CT_FLAG_WRITER) {
        connector_send_replies(ct);
        return connector_send_pending(ct, op, 1);
    }
    cc_add_pending(cc, op, CSM_EVENT_DATA_TO_SEND);
    return 0;
}

// Takes the record out of the window unless it was answered meanwhile.
static void opssent_drop(connectorchild_t *cc, opsent_t *os)
{
    mutex_lock(cc->opssent_lock);
    int found = pbuf_remove2(cc->opssent, os, PBUF_NOFREE);
    mutex_unlock(cc->opssent_lock);
    if (found > 0)
        opsent_free(os);
}

static int carries_message(const oppending_t *op)
{
    return op->qepdu != nullptr && op->qepdu->qe != nullptr;
}

static bool reply_cut_pending(connectorchild_t *cc);

// Writes op as connector_send_pending does. With parked set, op comes from a pending list
// and no caller learns of its failure, so a message it carries must stay where the flush
// at the session's end finds it: an op that was not written is handed back in *parked
// (the caller puts it back), and the record of a failed write stays in the window (the
// bytes may have reached the peer; expiry or the flush retries the message once).
static int send_pending(connectorthread_t *ct, oppending_t *op, int checkwindow,
                        oppending_t **parked)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    thread_state_t state = cc_getstate(cc);
    if (cc->csm != nullptr)
        CCLOG(cc, XLOG_DEBUG2, "%s: %s ct->state 0x%02x\n", __func__, cc->nameno, state);
    else
        CCLOG(cc, XLOG_DEBUG2, "%s: %s ct->state 0x%02x reader_state 0x%02x\n", __func__,
              cc->nameno, state, cc_getreaderstate(cc));
    if (!connector_state_bound_or_connected(state)) {
        if (parked != nullptr && carries_message(op))
            *parked = op;
        else
            oppending_free(op);
        return -1;
    }
    // Once the peer's logout is answered nothing more goes out on the session: a message
    // waits for the next one (-2: the session is ending, the message is not at fault).
    if ((op->flags & OPPENDING_FLAG_MESSAGE) && __atomic_load_n(&cc->logout_answered, __ATOMIC_ACQUIRE)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s logout answered, message not written\n", __func__, cc->nameno);
        if (parked != nullptr) {
            *parked = op;
            return -1;
        }
        oppending_free(op);
        return -2;
    }
    // The rest of a reply that a full connection cut goes first: written now, op would land
    // inside that reply.
    if (reply_cut_pending(cc)) {
        if (parked != nullptr) {
            *parked = op;
            return -1;
        }
        cc_add_pending(cc, op, CSM_EVENT_DATA_TO_SEND);
        return 0;
    }
    int response = op->flags & OPPENDING_FLAG_RESPONSE;
    if (checkwindow && response && !(op->flags & OPPENDING_FLAG_LOGOUT)) {
        mutex_lock(cc->opssent_lock);
        int n = pbuf_size(cc->opssent);
        mutex_unlock(cc->opssent_lock);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s opssent size: %d, window size %d\n", __func__, cc->nameno,
              n, ct->opsmaxoutstanding);
        // A view that never took the window in would otherwise hold every request forever.
        int window = ct->opsmaxoutstanding < 1 ? 1 : ct->opsmaxoutstanding;
        if (n >= window) {
            cc_add_pending(cc, op, CSM_EVENT_WINDOW_IS_FULL);
            return 0;
        }
        // Requests already waiting go first, so that requests keep their order.
        mutex_lock(cc->pending_messages_lock);
        int waiting = pbuf_size(cc->pending_messages);
        if (waiting > 0)
            pbuf_append(cc->pending_messages, op);
        mutex_unlock(cc->pending_messages_lock);
        if (waiting > 0) {
            cc_wakeup(cc, CSM_EVENT_WINDOW_IS_FULL);
            return 0;
        }
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s writing %d bytes: operation=0x%02lx trn=%d flags=0x%02x\n",
          __func__, cc->nameno, vbuf_length(&op->vbuf), op->operation, op->trn, op->flags);
    const char *id = (op->flags & OPPENDING_FLAG_MESSAGE) && op->qepdu != nullptr
                             ? qe_id_s(op->qepdu->qe)
                             : "";
    if (op->flags & OPPENDING_FLAG_ACTIVITY)
        cc->lastop = ct->now.monotonic.tv_sec;

    // A message's frame may wait for the ones that follow it, unless a pause follows it.
    bool hold = ct->hold_writes && (op->flags & OPPENDING_FLAG_MESSAGE) && connector != nullptr &&
                connector->msgdelay <= 0;
    opsent_t *os = nullptr;
    if (response) {
        // Only the writer waits here, holding none of the instance's locks.
        if ((op->flags & OPPENDING_FLAG_MESSAGE) && connector != nullptr) {
            connector_settings_t *settings = nullptr;
            refobj_t *held = connector_settings_get(connector, &settings);
            if (settings->throttle != nullptr) {
                // Frames held back would wait out the throttle's pause.
                hold = false;
                connector_flush_held(ct);
            }
            throttle_control(settings->throttle, THROTTLETYPE_SEND, connector->name);
            refobj_release(held);
        }
        os = (opsent_t *)kax_calloc(1, sizeof(opsent_t));
        os->trn = op->trn;
        os->operation = op->operation;
        os->qepdu = op->qepdu;
        op->qepdu = nullptr; // the record owns it now
        os->created = ct->now.monotonic.tv_sec;
        os->expires = os->created + (connector != nullptr ? connector->opsentexpires : 30);
        if (op->flags & OPPENDING_FLAG_LOGIN)
            os->flags = OPSENT_FLAG_LOGIN;
        else if (op->flags & OPPENDING_FLAG_LOGOUT)
            os->flags = OPSENT_FLAG_LOGOUT;
        profiling_init(&os->profdata);
        profiling_start(&os->profdata);
        // In the window before the bytes go out: the response may come back before the
        // write returns.
        mutex_lock(cc->opssent_lock);
        pbuf_append(cc->opssent, os);
        ct->opssent = pbuf_size(cc->opssent);
        mutex_unlock(cc->opssent_lock);
    } else if (op->qepdu != nullptr) {
        if ((op->flags & OPPENDING_FLAG_DONE) && op->qepdu->qe != nullptr) {
            connector_clearcurrent(cc, op->qepdu->qe);
            op->qepdu->qe->op_after_unlock = QE_OP_FREE;
        }
        qepdu_free(op->qepdu);
        op->qepdu = nullptr;
    }

    if (op->flags & OPPENDING_FLAG_LOGOUT_ANSWER)
        connector_logout_answered(cc);
    errno = 0;
    int ret = 0;
    bool cut = false; // part of the PDU may be on the wire
    if (vbuf_length(&op->vbuf) > 0) {
        ZOVSocket *fb = fd_fb_get(cc->FD);
        if (fb == nullptr) {
            ret = -2;
        } else {
            int written = hold ? xbwrite_held(fb, vbuf_notnull(&op->vbuf), vbuf_length(&op->vbuf))
                               : xbwrite_vbuf(fb, &op->vbuf);
            if (written != vbuf_length(&op->vbuf)) {
                ret = -1;
                // A TLS write that fails does not say how much of it went out.
                cut = written > 0 || fb->ssl != nullptr;
            }
            fd_fb_release(fb);
        }
    }
    if (ret != 0) {
        int err = errno;
        CCLOG(cc, XLOG_WARNING, "%s: %s sending qe `%s' failed, ret %d, errno %d\n", __func__,
              cc->nameno, id, ret, err);
        if (os != nullptr && (parked == nullptr || os->qepdu == nullptr ||
                              os->qepdu->qe == nullptr))
            opssent_drop(cc, os);
        // After a cut PDU nothing written on this stream would be read as meant: the
        // connection ends, and its peer sends again what it saw unanswered.
        if (ret == -2 || cut || err == EPIPE || err == EBADF)
            ret = -2;
    } else if ((op->flags & OPPENDING_FLAG_MESSAGE) && connector != nullptr &&
               connector->msgdelay > 0) {
        usleep((useconds_t)connector->msgdelay * 1000);
    }
    oppending_free(op);
    return ret;
}

// Ends the session after a write failed. The writer closes it gently, which waits for the
// reader to end; a reader that wrote in the writer's place (the send turn) cannot wait for
// itself, and cuts the connection instead: its next read finds it cut and ends.
static void close_after_failed_write(connectorchild_t *cc)
{
    if (cc_on_readerthread(cc)) {
        cc_setflags(cc, CC_FLAG_ABORT);
        fd_abort(cc->FD);
        return;
    }
    connector_gentleclose(cc);
}

int connector_flush_held(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    ZOVSocket *fb = fd_fb_get(cc->FD);
    if (fb == nullptr)
        return 0;
    int rc = xbflush(fb);
    fd_fb_release(fb);
    if (rc != 0) {
        // The messages stay in the window: the session's end gives them back.
        CCLOG(cc, XLOG_WARNING, "%s: %s writing the held messages failed, errno %d\n", __func__,
              cc->nameno, errno);
        csm_handle_event(cc->csm, CSM_EVENT_READ_FATAL, nullptr);
        close_after_failed_write(cc);
    }
    return rc;
}

int connector_send_pending(connectorthread_t *ct, oppending_t *op, int checkwindow)
{
    return send_pending(ct, op, checkwindow, nullptr);
}

int connector_send_pendings(connectorthread_t *ct, pbuf_t *list, int *closeafter,
                            int *activity, int max)
{
    int written = 0;
    if (max == 0)
        max = 1;
    while (pbuf_size(list) > 0 && (max < 0 || written < max)) {
        oppending_t *op = (oppending_t *)pbuf_extractfirst(list);
        if (op == nullptr)
            continue;
        oppending_t *unsent = nullptr;
        int ret = send_pending(ct, op, 0, &unsent);
        if (unsent != nullptr)
            pbuf_insert(list, unsent); // first again, where it was
        if (ret == -2) {
            if (closeafter != nullptr)
                *closeafter = 1;
            csm_handle_event(ct->cc->csm, CSM_EVENT_READ_FATAL, nullptr);
            break;
        }
        if (ret < 0)
            break;
        if (activity != nullptr)
            *activity = 1;
        written++;
    }
    pbuf_compress(list);
    return pbuf_size(list);
}

// Readies a reply for writing as send_pending does before its write: the instance's
// activity time and a proxied entry done once it is written. REQUIRES: pending_replies_lock
// held, so that no entry of a reply is finished between.
void connector_logout_answered(connectorchild_t *cc)
{
    __atomic_store_n(&cc->logout_answered, 1, __ATOMIC_RELEASE);
}

static void reply_before_write(connectorthread_t *ct, oppending_t *op)
{
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s writing %d bytes: operation=0x%02lx trn=%d flags=0x%02x\n",
          "connector_send_pending", cc->nameno, vbuf_length(&op->vbuf), op->operation, op->trn,
          op->flags);
    if (op->flags & OPPENDING_FLAG_ACTIVITY)
        cc->lastop = ct->now.monotonic.tv_sec;
    if (op->qepdu != nullptr) {
        if ((op->flags & OPPENDING_FLAG_DONE) && op->qepdu->qe != nullptr) {
            connector_clearcurrent(cc, op->qepdu->qe);
            op->qepdu->qe->op_after_unlock = QE_OP_FREE;
        }
        qepdu_free(op->qepdu);
        op->qepdu = nullptr;
    }
}

// How long the writer waits at a time (tenths of a second) for a plain connection that
// takes no more bytes (its peer reads nothing); the session loop then goes round and comes
// back, so that the session still sees its time-outs and its end.
static const int REPLY_ROOM_TENTHS = 10;

// Puts ops[from..] back at the front of the pending replies, in order, for the next flush.
// REQUIRES: replies_writelock held.
static void replies_putback(connectorchild_t *cc, pbuf_t *ops, int from)
{
    mutex_lock(cc->pending_replies_lock);
    for (int i = pbuf_size(ops) - 1; i >= from; i--) {
        oppending_t *op = (oppending_t *)pbuf_getat(ops, i);
        // Taken again, it is no new activity of the session: a peer that reads nothing
        // still reaches its idle time-out.
        op->flags &= ~OPPENDING_FLAG_ACTIVITY;
        pbuf_insert(cc->pending_replies, op);
        pbuf_clearat(ops, i);
    }
    mutex_unlock(cc->pending_replies_lock);
}

// Writes the replies of ops from the first, as many as are ready in one write; a message
// the connector spaces by MSGDELAY ends a write and is followed by the pause. Every reply
// written leaves ops and is freed. A peer that reads nothing (its connection takes no more
// bytes) is waited for, a while at a time: what is not written goes back to the front of
// the pending replies, a reply cut by the write with only its rest, and nothing else is
// written on the connection before that rest (send_pending). A write that fails otherwise
// ends the connection (close-afterwards, and the state machine is told) and drops every
// reply not known to be written: the failed write may have cut a reply, and a TLS write that
// fails does not say how much of it went out, so nothing may follow on this stream, and a
// reply written again could answer its request a second time. A peer sends again what it
// never saw answered.
static void write_replies(connectorthread_t *ct, pbuf_t *ops, int *closeafter, int *activity)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    const int n = pbuf_size(ops);
    std::vector<struct iovec> iov((size_t)n);
    int done = 0; // replies written or dropped
    while (done < n) {
        int end = done;
        bool pause = false;
        while (end < n && !pause) {
            oppending_t *op = (oppending_t *)pbuf_getat(ops, end);
            iov[(size_t)end] = {vbuf_notnull(&op->vbuf), (size_t)vbuf_length(&op->vbuf)};
            if (op->flags & OPPENDING_FLAG_LOGOUT_ANSWER)
                connector_logout_answered(cc);
            pause = (op->flags & OPPENDING_FLAG_MESSAGE) && connector != nullptr &&
                    connector->msgdelay > 0;
            end++;
        }
        ZOVSocket *fb = fd_fb_get(cc->FD);
        // Only a plain socket says exactly how much went out, so only there may the rest
        // wait for a later write; a TLS connection has the whole write time-out.
        bool counted = fb != nullptr && fb->ssl == nullptr;
        errno = 0;
        int written = fb == nullptr ? -2
                      : counted     ? xbwritev_within(fb, &iov[(size_t)done], end - done,
                                                      REPLY_ROOM_TENTHS)
                                    : xbwritev(fb, &iov[(size_t)done], end - done);
        int err = errno;
        fd_fb_release(fb);
        long left = written > 0 ? written : 0;
        while (done < end && left >= (long)iov[(size_t)done].iov_len) {
            left -= (long)iov[(size_t)done].iov_len;
            oppending_t *op = (oppending_t *)pbuf_getat(ops, done);
            if (op->flags & OPPENDING_FLAG_CUT)
                __atomic_store_n(&cc->reply_cut, 0, __ATOMIC_RELEASE);
            oppending_free(op);
            pbuf_clearat(ops, done);
            done++;
            *activity = 1;
        }
        if (*activity)
            cc->lastop = ct->now.monotonic.tv_sec;
        if (done < end && counted && (err == EAGAIN || err == EWOULDBLOCK)) {
            // The peer stopped reading: the rest waits for it.
            oppending_t *op = (oppending_t *)pbuf_getat(ops, done);
            if (left > 0) {
                uint32_t rest = op->vbuf.len - (uint32_t)left;
                memmove(op->vbuf.ptr, op->vbuf.ptr + left, rest);
                vbuf_truncateat(&op->vbuf, op->vbuf.ptr + rest);
                *activity = 1;
            }
            // Cut or whole, the replies that wait go out before anything else: a record
            // written ahead of them would overtake answers to earlier requests (an unbind's
            // answer ahead of those of its submits), or land inside the rest of one.
            op->flags |= OPPENDING_FLAG_CUT;
            __atomic_store_n(&cc->reply_cut, 1, __ATOMIC_RELEASE);
            CCLOG(cc, XLOG_DEBUG, "%s: %s connection full at trn %d, %d replies wait\n",
                  __func__, cc->nameno, op->trn, n - done);
            replies_putback(cc, ops, done);
            break;
        }
        if (done < end) {
            oppending_t *op = (oppending_t *)pbuf_getat(ops, done);
            CCLOG(cc, XLOG_WARNING,
                  "%s: %s sending reply trn %d failed, ret %d, errno %d; %d replies dropped "
                  "with the connection\n",
                  __func__, cc->nameno, op->trn, written, err, n - done);
            for (int i = done; i < n; i++) {
                oppending_free((oppending_t *)pbuf_getat(ops, i));
                pbuf_clearat(ops, i);
            }
            __atomic_store_n(&cc->reply_cut, 0, __ATOMIC_RELEASE);
            *closeafter = 1;
            csm_handle_event(cc->csm, CSM_EVENT_READ_FATAL, nullptr);
            break;
        }
        if (pause)
            usleep((useconds_t)connector->msgdelay * 1000);
    }
    pbuf_compress(ops);
}

// Whether the first pending reply is the rest of one cut by a write.
static bool reply_cut_pending(connectorchild_t *cc)
{
    return __atomic_load_n(&cc->reply_cut, __ATOMIC_ACQUIRE) != 0;
}

void cc_forget_cut_reply(connectorchild_t *cc)
{
    if (!reply_cut_pending(cc))
        return;
    mutex_lock(cc->replies_writelock);
    mutex_lock(cc->pending_replies_lock);
    oppending_t *first = pbuf_size(cc->pending_replies) > 0
                             ? (oppending_t *)pbuf_getat(cc->pending_replies, 0)
                             : nullptr;
    if (first != nullptr && (first->flags & OPPENDING_FLAG_CUT))
        oppending_free((oppending_t *)pbuf_extractfirst(cc->pending_replies));
    __atomic_store_n(&cc->reply_cut, 0, __ATOMIC_RELEASE);
    mutex_unlock(cc->pending_replies_lock);
    mutex_unlock(cc->replies_writelock);
}

int connector_replies_unwritten(connectorchild_t *cc)
{
    mutex_lock(cc->replies_writelock);
    mutex_lock(cc->pending_replies_lock);
    int n = pbuf_size(cc->pending_replies);
    mutex_unlock(cc->pending_replies_lock);
    mutex_unlock(cc->replies_writelock);
    return n;
}

// Answers of about 256 requests (or of 2,000 short ones), or 256 queued records.
static const uint32_t REPLIES_UNWRITTEN_MAX_BYTES = 64 * 1024;
static const int REPLIES_UNWRITTEN_MAX_RECORDS = 256;

bool connector_replies_backlogged(connectorchild_t *cc)
{
    // Replies wait for room in a full connection: the writer takes them out of the queue
    // while it waits, a second at a time, and counted by the queue alone they would let the
    // reader in for another bound's worth every time.
    if (reply_cut_pending(cc))
        return true;
    mutex_lock(cc->pending_replies_lock);
    int n = pbuf_size(cc->pending_replies);
    uint32_t bytes = 0;
    for (int i = 0; i < n && bytes < REPLIES_UNWRITTEN_MAX_BYTES; i++) {
        const oppending_t *op = (const oppending_t *)pbuf_getat(cc->pending_replies, i);
        if (op != nullptr)
            bytes += vbuf_length(&op->vbuf);
    }
    mutex_unlock(cc->pending_replies_lock);
    return n >= REPLIES_UNWRITTEN_MAX_RECORDS || bytes >= REPLIES_UNWRITTEN_MAX_BYTES;
}

int connector_send_replies(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    int closeafter = 0;
    int activity = 0;
    // Replies go out in the order they were queued: a second flush waits for the first
    // one's write, while queuing (pending_replies_lock) never waits for a write.
    mutex_lock(cc->replies_writelock);
    pbuf_t ops;
    pbuf_init(&ops, 16, 16, PBUF_NOFREE);
    mutex_lock(cc->pending_replies_lock);
    ct->pending_replies = pbuf_size(cc->pending_replies);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s ct->pending_replies %d\n", __func__, cc->nameno,
          ct->pending_replies);
    if (ct->pending_replies > 0) {
        oppending_t *first = (oppending_t *)pbuf_getat(cc->pending_replies, 0);
        if (!connector_state_bound_or_connected(cc_getstate(cc)) ||
            (first != nullptr && (first->flags & OPPENDING_FLAG_RESPONSE))) {
            // Nothing is written for a session that is not up, and a request that enters
            // the window is written with its record: both as for any pending list.
            ct->pending_replies =
                connector_send_pendings(ct, cc->pending_replies, &closeafter, &activity, -1);
        } else {
            // Taken out up to a request that enters the window (never queued here by the
            // drivers), which the next flush writes.
            int i = 0;
            for (; i < pbuf_size(cc->pending_replies); i++) {
                oppending_t *op = (oppending_t *)pbuf_getat(cc->pending_replies, i);
                if (op == nullptr)
                    continue;
                if (op->flags & OPPENDING_FLAG_RESPONSE)
                    break;
                reply_before_write(ct, op);
                pbuf_append(&ops, op);
                pbuf_clearat(cc->pending_replies, i);
            }
            pbuf_compress(cc->pending_replies);
        }
    }
    mutex_unlock(cc->pending_replies_lock);
    if (pbuf_size(&ops) > 0) {
        // What was not written is back in the queue, or ended with the connection.
        write_replies(ct, &ops, &closeafter, &activity);
        mutex_lock(cc->pending_replies_lock);
        ct->pending_replies = pbuf_size(cc->pending_replies);
        mutex_unlock(cc->pending_replies_lock);
    }
    mutex_unlock(cc->replies_writelock);
    pbuf_destroy(&ops);
    // The state machine has been told already; the session itself ends here.
    if (closeafter)
        close_after_failed_write(ct->cc);
    return activity;
}

// ---- The window -----------------------------------------------------------------------

opsent_t *connector_queue_extractopsent(connectorchild_t *cc, int trn, int ok)
{
    opsent_t *first = nullptr;
    mutex_lock(cc->opssent_lock);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
        opsent_t *os = (opsent_t *)pbuf_getat(cc->opssent, i);
        if (os == nullptr || os->trn != trn || os->answering)
            continue;
        pbuf_clearat(cc->opssent, i);
        if (first == nullptr)
            first = os;
        else
            opsent_free(os);
    }
    pbuf_compress(cc->opssent);
    mutex_unlock(cc->opssent_lock);
    if (first != nullptr && ok && profiling_enabled) {
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, "roundtrip on operation ");
        vbuf_appendint(&text, (int64_t)first->operation);
        vbuf_append(&text, " with trn ");
        vbuf_appendint(&text, first->trn);
        if (first->qepdu != nullptr) {
            vbuf_append(&text, " for message ");
            vbuf_append(&text, qe_id_s(first->qepdu->qe));
        }
        vbuf_append(&text, " on ");
        vbuf_append(&text, cc->nameno);
        profiling_complete(&first->profdata, &text);
        vbuf_freeptr(&text);
    }
    return first;
}

static int pending_of_qe(void *element, void *arg)
{
    oppending_t *op = (oppending_t *)element;
    QE *qe = (QE *)arg;
    return op != nullptr && op->qepdu != nullptr && op->qepdu->qe == qe;
}

static void drop_pending_of_qe(connectorchild_t *cc, pbuf_t *list, mutex_t *lock, QE *qe)
{
    mutex_lock(lock);
    for (int i = 0; i < pbuf_size(list); i++) {
        oppending_t *op = (oppending_t *)pbuf_getat(list, i);
        if (!pending_of_qe(op, qe))
            continue;
        CCLOG(cc, XLOG_DEBUG, "%s: %s remove oppending for trn %d with qepdu at %p for qe `%s'\n",
              "cc_remove_qe_from_pending", cc->nameno, op->trn, (void *)op->qepdu, qe_id_s(qe));
        pbuf_clearat(list, i);
        oppending_free(op);
    }
    pbuf_compress(list);
    mutex_unlock(lock);
}

static void take_pending(pbuf_t *list, mutex_t *lock, pbuf_t *into)
{
    mutex_lock(lock);
    for (int i = 0; i < pbuf_size(list); i++)
        if (void *op = pbuf_getat(list, i))
            pbuf_append(into, op);
    pbuf_clear(list);
    mutex_unlock(lock);
}

void cc_foreach_pending(connectorchild_t *cc, cc_pending_func_t func, void *arg)
{
    pbuf_t taken;
    pbuf_init(&taken, 10, 10, PBUF_NOFREE);
    take_pending(cc->pending_messages, cc->pending_messages_lock, &taken);
    take_pending(cc->pending_replies, cc->pending_replies_lock, &taken);
    for (int i = 0; i < pbuf_size(&taken); i++)
        func(cc, (oppending_t *)pbuf_getat(&taken, i), arg);
    pbuf_destroy(&taken);
}

void cc_remove_qe_from_pending(connectorchild_t *cc, QE *qe)
{
    drop_pending_of_qe(cc, cc->pending_messages, cc->pending_messages_lock, qe);
    drop_pending_of_qe(cc, cc->pending_replies, cc->pending_replies_lock, qe);
}

// Drops the records of the window that match (1) or are kept (0), telling the driver to
// forget their transaction numbers. REQUIRES: cc->opssent_lock held.
static void drop_opssent_locked(connectorchild_t *cc, int (*drop)(opsent_t *os, void *arg),
                                void *arg)
{
    connector_t *connector = cc->connector;
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
        opsent_t *os = (opsent_t *)pbuf_getat(cc->opssent, i);
        if (os == nullptr || !drop(os, arg))
            continue;
        pbuf_clearat(cc->opssent, i);
        if (connector != nullptr && connector->func_clear_trn != nullptr)
            connector->func_clear_trn(cc, os->trn);
        opsent_free(os);
    }
    pbuf_compress(cc->opssent);
}

struct qe_records_t {
    QE *qe;
    int left; // records of the entry a reader is answering: they stay
};

static int is_record_of_qe(opsent_t *os, void *arg)
{
    qe_records_t *r = (qe_records_t *)arg;
    if (os->qepdu == nullptr || os->qepdu->qe != r->qe)
        return 0;
    if (os->answering) {
        r->left++;
        return 0;
    }
    return 1;
}

int cc_remove_qe_from_opssent(connectorchild_t *cc, QE *qe)
{
    qe_records_t records = {qe, 0};
    mutex_lock(cc->opssent_lock);
    drop_opssent_locked(cc, is_record_of_qe, &records);
    mutex_unlock(cc->opssent_lock);
    return records.left;
}

int connector_ccops_expired(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    time_t now = ct->now.monotonic.tv_sec;
    if (ct->last_expire_check == now)
        return 0;
    ct->last_expire_check = now;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", __func__, cc->nameno);

    pbuf_t expired;
    pbuf_init(&expired, 10, 10, PBUF_NOFREE);
    mutex_lock(cc->opssent_lock);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
        opsent_t *os = (opsent_t *)pbuf_getat(cc->opssent, i);
        // A record being answered is no longer waiting.
        if (os == nullptr || os->answering || os->expires >= now)
            continue;
        pbuf_clearat(cc->opssent, i);
        pbuf_append(&expired, os);
    }
    pbuf_compress(cc->opssent);
    mutex_unlock(cc->opssent_lock);

    pbuf_t deathrow;
    pbuf_init(&deathrow, 4, 4, PBUF_NOFREE);
    int n = pbuf_size(&expired);
    for (int i = 0; i < n; i++) {
        opsent_t *os = (opsent_t *)pbuf_getat(&expired, i);
        if (!(os->flags & OPSENT_FLAG_LOGOUT))
            CCLOG(cc, XLOG_INFO,
                  "%s: %s outstanding operation %d expired %ld seconds ago (no response "
                  "received), will disconnect\n",
                  __func__, cc->nameno, os->trn, (long)(now - os->expires));
        if (connector != nullptr && connector->func_clear_trn != nullptr)
            connector->func_clear_trn(cc, os->trn);
        QE *qe = os->qepdu != nullptr ? os->qepdu->qe : nullptr;
        if (qe != nullptr && pbuf_find(&deathrow, [](void *e, const void *a) -> int { return e == a; },
                                       qe) == nullptr) {
            pbuf_append(&deathrow, qe);
            cc_remove_qe_from_pending(cc, qe);
        }
        opsent_free(os);
    }
    pbuf_destroy(&expired);

    for (int i = 0; i < pbuf_size(&deathrow); i++) {
        QE *qe = (QE *)pbuf_getat(&deathrow, i);
        // Decided here unless a response finished it first; a reader that is answering
        // another PDU of it still holds it, and that reader hands it on instead.
        qe_lock(qe);
        int retry = !(qe->flags & QE_FLAG_DECIDED);
        qe->flags |= QE_FLAG_DECIDED;
        if (cc_remove_qe_from_opssent(cc, qe) > 0 && retry) {
            qe->flags |= QE_FLAG_RETRY_LATER;
            retry = 0;
        }
        qe_unlock(qe, ct);
        if (retry)
            connector_retryqe(cc, qe);
    }
    pbuf_destroy(&deathrow);
    return n;
}

// ---- Sending an entry -----------------------------------------------------------------

int cc_answering_count(connectorchild_t *cc, QE *qe)
{
    int n = 0;
    mutex_lock(cc->opssent_lock);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
        opsent_t *os = (opsent_t *)pbuf_getat(cc->opssent, i);
        if (os != nullptr && os->answering && os->qepdu != nullptr && os->qepdu->qe == qe)
            n++;
    }
    mutex_unlock(cc->opssent_lock);
    return n;
}

// A send that failed after some PDUs of the entry went to the window gives the entry back
// to its caller, which retries or finishes it: the entry's operations, waiting or written,
// leave the window here so that no later response, expiry or finishing reaches it.
// REQUIRES: the entry's lock held; released on return.
static void take_back_failed(connectorchild_t *cc, QE *qe)
{
    // The caller decides it: neither a response nor a deferred action may decide it too.
    qe->flags |= QE_FLAG_DECIDED;
    qe->op_after_unlock = QE_OP_NONE;
    // Waiting ones first: the writer may move one into the window meanwhile.
    cc_remove_qe_from_pending(cc, qe);
    int answering = cc_remove_qe_from_opssent(cc, qe);
    qe_mutex_unlock(qe);
    // A reader that had already taken up the answer of one of its PDUs still needs the
    // entry until it has taken that record out, which it does under the entry's lock. It
    // finds the entry decided and leaves it alone; we wait for it by polling, because it
    // is rare and the reader holds nothing that this thread holds.
    while (answering > 0) {
        usleep(1000);
        qe_mutex_lock(qe);
        answering = cc_answering_count(cc, qe);
        qe_mutex_unlock(qe);
    }
}

int connector_send(connectorthread_t *ct, QE *qe, connector_event_t *event, vbuf_t *errortext)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", __func__, cc->nameno);
    if (ct->hold_writes && connector != nullptr) {
        // A plug-in may take its time: the frames held back leave before it is asked.
        connector_settings_t *settings = nullptr;
        refobj_t *held = connector_settings_get(connector, &settings);
        bool plugins = pbuf_size(settings->plugins) > 0;
        refobj_release(held);
        if (plugins)
            connector_flush_held(ct);
    }
    int ret = connector_plugin_before_send(cc, qe, errortext);
    if (ret != 0) {
        if (event != nullptr)
            *event = CONNECTOR_EVENT_PLUGIN;
        return ret;
    }
    pbuf_t pdus;
    pbuf_init(&pdus, 4, 4, PBUF_NOFREE);
    ret = connector_split(cc, &pdus, qe, event);
    int handed = 0; // PDUs that left for the driver
    qe_lock(qe);
    // A new attempt: an earlier one that was retried left its outcome behind.
    qe->npdusacked = 0;
    qe->npdusnaked = 0;
    qe->flags &= ~(QE_FLAG_DECIDED | QE_FLAG_RETRY_LATER);
    for (int i = 0; ret == 0 && i < pbuf_size(&pdus); i++) {
        qepdu_t *pdu = (qepdu_t *)pbuf_getat(&pdus, i);
        CCLOG(cc, XLOG_DEBUG, "%s: %s sending pdu %d\n", __func__, cc->nameno, i + 1);
        int r = connector != nullptr && connector->func_send != nullptr
                        ? connector->func_send(ct, pdu)
                        : SEND_FAILURE;
        if (r <= 0)
            handed = i + 1; // taken, or lost with its operation in a failed write
        if (r < 0) {
            ret = SEND_FAILURE;
            // The session could not take the PDU: it ended under the send, or its
            // connection is gone. The entry is not at fault; the caller keeps it for the
            // next session.
            if (event != nullptr &&
                (r == -2 || !connector_state_bound_or_connected(cc_getstate(cc))))
                *event = CONNECTOR_EVENT_DISCONNECT;
        } else if (r > 0)
            ret = r;
    }
    if (ret != 0 && handed > 0)
        take_back_failed(cc, qe); // releases the entry's lock
    else
        qe_unlock(qe, ct);
    for (int i = handed; i < pbuf_size(&pdus); i++)
        qepdu_free((qepdu_t *)pbuf_getat(&pdus, i));
    pbuf_destroy(&pdus);
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit ret=0x%02x\n", __func__, cc->nameno, ret);
    return ret;
}

// ---- Closing --------------------------------------------------------------------------

static int is_login_or_logout(opsent_t *os, void *)
{
    return (os->flags & (OPSENT_FLAG_LOGIN | OPSENT_FLAG_LOGOUT)) != 0;
}

void cc_count_outstanding(connectorchild_t *cc, void *counter)
{
    // A paused instance cannot receive its responses until the pause ends; its operations
    // must not hold up the close.
    if (cc == nullptr || cc_is_paused(cc))
        return;
    // A session that closes has no use for the answer to its login or logout.
    mutex_lock(cc->opssent_lock);
    drop_opssent_locked(cc, is_login_or_logout, nullptr);
    int n = pbuf_size(cc->opssent);
    mutex_unlock(cc->opssent_lock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s %d operations still remaining\n", __func__, cc->nameno, n);
    if (counter != nullptr)
        *(int *)counter += n;
}

static int same_qe(void *element, const void *arg)
{
    return element == arg;
}

QE *connector_queue_extractqe(list_t *list, QE *qe)
{
    if (list == nullptr || qe == nullptr)
        return nullptr;
    return (QE *)list_extractbyfunc(list, same_qe, qe);
}

void cc_bounce(connectorchild_t *cc)
{
    if (cc == nullptr)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s signalling a bounce\n", __func__, cc->nameno);
    cc_setflags(cc, CC_FLAG_BOUNCE);
}

// ---- The send turn ----------------------------------------------------------------------

static std::atomic<void (*)(connectorthread_t *)> reader_turn{nullptr};
// The instance whose read runs on this thread, and whether a response of that read let the
// writer sleep on.
static thread_local connectorchild_t *turn_cc = nullptr;
static thread_local bool turn_owed = false;

void connector_set_reader_turn(void (*func)(connectorthread_t *ct))
{
    reader_turn.store(func, std::memory_order_release);
}

void cc_reader_turn_begin(connectorchild_t *cc)
{
    turn_cc = cc;
    turn_owed = false;
}

bool cc_reader_turn_claim(connectorchild_t *cc)
{
    if (cc == nullptr || cc != turn_cc || reader_turn.load(std::memory_order_acquire) == nullptr)
        return false;
    if (__atomic_load_n(&cc->sendturn, __ATOMIC_SEQ_CST) != SENDTURN_PARKED)
        return false;
    turn_owed = true;
    return true;
}

void cc_reader_turn_end(connectorthread_t *ct, bool ok)
{
    connectorchild_t *cc = turn_cc;
    bool owed = turn_owed;
    turn_cc = nullptr;
    turn_owed = false;
    if (!owed || cc == nullptr)
        return;
    void (*func)(connectorthread_t *) = reader_turn.load(std::memory_order_acquire);
    if (ok && func != nullptr && ct != nullptr && ct->cc == cc)
        func(ct);
    else
        cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE); // the writer looks at its window itself
}

// Whether the connection takes a window of messages without the write waiting: a reader
// that waited for a peer that reads nothing would read nothing meanwhile either, and a
// peer that waits for its own write to go out would wait for ever.
static bool turn_room(connectorchild_t *cc)
{
    ZOVSocket *fb = fd_fb_get(cc->FD);
    if (fb == nullptr)
        return false;
    int queued = 0;
    int size = 0;
    socklen_t len = sizeof size;
    bool room = fb->fd >= 0 && ioctl(fb->fd, SIOCOUTQ, &queued) == 0 &&
                getsockopt(fb->fd, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0 && queued < size / 2;
    fd_fb_release(fb);
    return room;
}

bool cc_reader_turn_take(connectorchild_t *cc)
{
    bool room = turn_room(cc);
    cc_condlock(cc);
    bool mine = __atomic_load_n(&cc->sendturn, __ATOMIC_SEQ_CST) == SENDTURN_PARKED;
    if (mine && room) {
        __atomic_store_n(&cc->sendturn, SENDTURN_READER, __ATOMIC_SEQ_CST);
    } else if (mine) {
        // The writer's own wait for the connection's room follows.
        __atomic_store_n(&cc->sendturn, SENDTURN_WRITER, __ATOMIC_SEQ_CST);
        kaxcond_broadcast_locked(cc->cond);
    }
    cc_condunlock(cc);
    return mine && room;
}

void cc_reader_turn_release(connectorchild_t *cc, bool full)
{
    cc_condlock(cc);
    // Full again with the writer asleep: the next response comes back to a reader.
    if (full && __atomic_load_n(&cc->sendturn, __ATOMIC_SEQ_CST) == SENDTURN_READER) {
        __atomic_store_n(&cc->sendturn, SENDTURN_PARKED, __ATOMIC_SEQ_CST);
    } else {
        __atomic_store_n(&cc->sendturn, SENDTURN_WRITER, __ATOMIC_SEQ_CST);
        kaxcond_broadcast_locked(cc->cond);
    }
    cc_condunlock(cc);
}

void cc_writer_turn_back(connectorchild_t *cc)
{
    while (__atomic_load_n(&cc->sendturn, __ATOMIC_SEQ_CST) >= SENDTURN_READER) {
        __atomic_store_n(&cc->sendturn, SENDTURN_WANTED, __ATOMIC_SEQ_CST);
        kaxcond_wait(cc->cond, 1000);
    }
    __atomic_store_n(&cc->sendturn, SENDTURN_WRITER, __ATOMIC_SEQ_CST);
}
