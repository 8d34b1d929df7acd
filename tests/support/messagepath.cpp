/*
 * Runs entries from "in" to the instances of "out" inside one process and counts how they end. The
 * constructor ties each instance to a LoopPeer by a socket pair; after that either the threads of
 * start drive the instances, or a test does so by hand with send_next, read and write_waiting. The
 * end of an entry reaches mp_on_response, which updates the records under lock_ and wakes
 * wait_finished. The threads use the connectors, so they are joined before anything is freed.
 */
#include "support/messagepath.h"
#include "support/testutil.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

#include "connector/ccqueue.h"
#include "connector/ccrefresh.h"
#include "connector/ccfetch.h"
#include "connector/ccsplit.h"
#include "connector/ccreceive.h"
#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/connectorinit.h"
#include "connector/connectorqe.h"
#include "message/qe.h"
#include "runtime/charset.h"
#include "runtime/io.h"
#include "runtime/listtype.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/tree.h"
#include "runtime/xtime.h"

namespace {

const int KEY_SOURCEADDR = 2;
const int KEY_DESTADDR = 8;
const int KEY_MESSAGE = 16;
const int KEY_CHARCODE = 28;
const int KEY_ROUTE = 38;
const int KEY_SMSCID = 64;
const int KEY_REASON = 103;

MessagePath *current;

} // namespace

void mp_on_response(connectorchild_t *cc, QE *qe, int status)
{
    MessagePath *mp = current;
    // The response that completes the entry comes first, with the peer's status.
    if (mp == nullptr || status < MGP_STATUS_DELIVERED || status > MGP_STATUS_UNKNOWN)
        return;
    std::lock_guard<std::mutex> hold(mp->lock_);
    mp->finished_++;
    // Added even when no records are kept: the entry has left the queue, so retries() can find its
    // tries only here.
    mp->finished_tries_ += qe->tries;
    if (mp->keep_) {
        // A second finish of the same id raises count to 2 and overwrites the rest, so a double
        // finish shows.
        mp_finish_t &f = mp->finishes_[qe_id_s(qe)];
        f.count++;
        f.status = status;
        f.reason = qe_option_getint(qe, KEY_REASON, 0);
        f.instance = cc != nullptr ? cc->instance : -1;
        f.tries = qe->tries;
        const char *id = qe_option_get(qe, KEY_SMSCID);
        f.smscid = id != nullptr ? id : "";
    }
    mp->changed_.notify_all();
}

// The instance side of a new socket pair, the far side served by a new peer.
static std::unique_ptr<LoopPeer> connect_peer(connectorchild_t *c, const LoopPeerScript &script)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        ADD_FAILURE() << "socketpair: " << strerror(errno);
        return nullptr;
    }
    fd_fb_create(c->FD, sv[0]);
    int notify = 0;
    cc_setstate2(c, KAXTHREADSTATE_CONNECTED, &notify);
    return std::make_unique<LoopPeer>(sv[1], std::vector<LoopPeerScript>{script});
}

MessagePath::MessagePath(int instances, int window, std::vector<LoopPeerScript> scripts)
{
    test_seqno_open();
    current = this;
    mgp_init_options();
    connector_init();

    out = connector_create("out");
    out->type = CONNECTOR_TYPE_OUT;
    out->first_trn = 1;
    out->opsmaxoutstanding = window;
    out->opsentexpires = 30;
    out->messagelength = 160;
    out->longmessage = 4;
    out->longmode = MGP_LONGMODE_TRUNCATE;
    out->supported_output_encodings = MGP_ENCODING_GSM_DEFAULT;
    out->instances = instances;
    lp = loopproto_setup(out);
    registry.add(in.connector);
    registry.add(out);
    for (int i = 0; i < instances; i++) {
        connectorchild_t *c = connector_createchild(out);
        cc.push_back(c);
        int notify = 0;
        cc_setstate2(c, KAXTHREADSTATE_CONNECTED, &notify);
        writers.push_back(connectorthread_create(c, CT_FLAG_WRITER));
        readers.push_back(connectorthread_create(c, CT_FLAG_READER));
        ct_update2(writers.back(), 1);
        ct_update(readers.back());
        LoopPeerScript script;
        // An empty list would make size() - 1 wrap around. With 2 scripts, instance 3 gets index
        // min(3, 1) = 1.
        if (!scripts.empty())
            script = scripts[std::min((size_t)i, scripts.size() - 1)];
        peers.push_back(connect_peer(c, script));
    }
}

MessagePath::~MessagePath()
{
    stop();
    peers.clear();
    registry.empty_queues();
    for (size_t i = 0; i < cc.size(); i++) {
        connectorthread_free(writers[i]);
        connectorthread_free(readers[i]);
    }
    loopproto_free(lp);
    connector_free(out);
    // Cleared last, so a callback made while the queues are emptied still finds the object.
    current = nullptr;
}

// Adds the tries of finished and queued entries: finished ones with 3 in all and a queued one with
// 2 give 5. An entry in a writer's hands or awaiting its response is in neither sum, so the total
// is steady only when the traffic is.
int MessagePath::retries()
{
    // Read inside the lists' walks: a writer may take an entry out at any moment.
    int queued = 0;
    connector_queuelock(out);
    tree_foreach(
        out->queues,
        [](void *list, void *arg) {
            list_foreach(
                static_cast<list_t *>(list),
                [](void *qe, void *n) { *static_cast<int *>(n) += static_cast<QE *>(qe)->tries; },
                arg);
        },
        &queued);
    connector_queueunlock(out);
    std::lock_guard<std::mutex> hold(lock_);
    return finished_tries_ + queued;
}

void MessagePath::reconnect(int i, const LoopPeerScript &script)
{
    // The new socket is set up before the assignment destroys the old peer. No thread is started:
    // a reader that left on ZOV_READ_GONE stays gone, so responses are then read by hand.
    peers[i] = connect_peer(cc[i], script);
    if (peers[i] != nullptr)
        peers[i]->keep_lines(keep_);
}

void MessagePath::keep_records(bool yes)
{
    // keep_ is set without lock_, so this call belongs before start, while no thread can run the
    // callback.
    keep_ = yes;
    lp->keep_messages = yes;
    for (auto &peer : peers)
        if (peer != nullptr)
            peer->keep_lines(yes);
}

void MessagePath::start()
{
    for (size_t i = 0; i < cc.size(); i++) {
        threads_.emplace_back([this, i] { write_loop((int)i); });
        threads_.emplace_back([this, i] { read_loop((int)i); });
    }
}

void MessagePath::stop()
{
    // Set before the wake-ups, so that a woken writer sees it; readers come round by their short
    // deadline. It is never reset, so one object serves one start. A second stop finds threads_
    // empty.
    stopping_ = true;
    for (connectorchild_t *c : cc)
        cc_wakeup(c, CSM_EVENT_ENTRY_IN_QUEUE);
    for (std::thread &t : threads_)
        t.join();
    threads_.clear();
}

QE *MessagePath::entry(const std::string &dest, const std::string &text)
{
    QE *qe = connector_createqe(in.cc);
    qe_option_add(qe, KEY_SOURCEADDR, "12345");
    qe_option_add(qe, KEY_DESTADDR, dest.c_str());
    // Passed with its length because byte 0 is a valid GSM character, '@'.
    qe_option_replace2(qe, KEY_MESSAGE, text.data(), (int)text.size());
    qe_option_replaceint(qe, KEY_CHARCODE, CHARCODE_GSM7);
    qe_option_add(qe, KEY_ROUTE, "out");
    // Without this callback the entry would never count towards wait_finished.
    qe_rare_get(qe)->dlr_post_response = mp_on_response;
    return qe;
}

int MessagePath::receive(QE *qe, qeid_t *id) { return connector_handle_received(in.cc, qe, id, nullptr); }

int MessagePath::read(int i)
{
    deadline_t deadline;
    // One tenth of a second, so that read_loop soon tests stopping_ again.
    deadline_init(1, &deadline);
    return out->func_readoperation(readers[i], &deadline);
}

int MessagePath::opssent(int i)
{
    mutex_lock(cc[i]->opssent_lock);
    int n = pbuf_size(cc[i]->opssent);
    mutex_unlock(cc[i]->opssent_lock);
    return n;
}

int MessagePath::waiting(int i)
{
    mutex_lock(cc[i]->pending_messages_lock);
    int n = pbuf_size(cc[i]->pending_messages);
    mutex_unlock(cc[i]->pending_messages_lock);
    return n;
}

void MessagePath::write_waiting(int i)
{
    // A window of 10 with 7 outstanding leaves room for 3. opssent takes and drops its own lock
    // before pending_messages_lock is taken.
    int room = writers[i]->opsmaxoutstanding - opssent(i);
    if (room <= 0)
        return;
    int close = 0, activity = 0;
    mutex_lock(cc[i]->pending_messages_lock);
    connector_send_pendings(writers[i], cc[i]->pending_messages, &close, &activity, room);
    mutex_unlock(cc[i]->pending_messages_lock);
}

// The writer fetches a new entry only when nothing waits for room, so that the window,
// not the fetch, sets the pace; it checks for room under the instance's condition, which
// every response signals, so that no wake-up is lost between the check and the wait.
void MessagePath::write_loop(int i)
{
    connectorthread_t *ct = writers[i];
    connectorchild_t *c = cc[i];
    while (!stopping_) {
        connector_checkrefresh(c, 0); // holds no lock here
        ct_update2(ct, 1);
        write_waiting(i);
        cc_condlock(c);
        if (waiting(i) > 0 || opssent(i) >= ct->opsmaxoutstanding) {
            // stop may have set the flag and signalled since the top of the loop; a wait begun now
            // could miss that signal.
            if (!stopping_)
                connector_waitfornext(c, nullptr);
            cc_condunlock(c);
            continue;
        }
        QE *qe = ct_getqeorwait(ct, FETCH_FLAG_WAIT | FETCH_FLAG_CONDLOCKED, nullptr);
        cc_condunlock(c);
        if (qe == nullptr)
            continue;
        connector_event_t event = CONNECTOR_EVENT_SEND;
        vbuf_t errortext;
        vbuf_init0(&errortext);
        int rc = connector_send(ct, qe, &event, &errortext);
        // A failed send leaves the entry to this loop, which hands it on with the event
        // connector_send may have changed and the error text, still allocated.
        if (rc != 0) {
            send_errors_++;
            connector_retry_or_terminate(c, qe, MGP_SMSCOP_NONE, event, 0, rc,
                                         vbuf_notnull(&errortext));
        }
        vbuf_freeptr(&errortext);
    }
}

// One turn of write_loop without the waiting. A failure is only returned: it is not counted in
// send_errors and connector_retry_or_terminate is not called.
int MessagePath::send_next(int i, std::string *id)
{
    connectorthread_t *ct = writers[i];
    ct_update2(ct, 1);
    QE *qe = ct_getqeorwait(ct, 0, nullptr);
    if (qe == nullptr)
        return -1;
    // Copied before the send, after which the entry may be gone.
    if (id != nullptr)
        *id = qe_id_s(qe);
    connector_event_t event = CONNECTOR_EVENT_SEND;
    vbuf_t errortext;
    vbuf_init0(&errortext);
    int rc = connector_send(ct, qe, &event, &errortext);
    vbuf_freeptr(&errortext);
    return rc;
}

void MessagePath::read_loop(int i)
{
    cc_setreaderstate(cc[i], KAXTHREADSTATE_CONNECTED);
    while (!stopping_) {
        connector_checkrefresh(cc[i], 1);
        ct_update(readers[i]);
        // A time-out only starts another turn; the loop ends on stop or a lost connection.
        if (read(i) == ZOV_READ_GONE)
            break;
    }
    cc_setreaderstate(cc[i], KAXTHREADSTATE_DEAD);
}

size_t MessagePath::finished()
{
    std::lock_guard<std::mutex> hold(lock_);
    return finished_;
}

// n counts from construction: with 5 finished, waiting for 3 more takes n = 8. The test runs
// before the first wait, so a number already reached returns at once.
bool MessagePath::wait_finished(size_t n, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, limit, [&] { return finished_ >= n; });
}

std::map<std::string, mp_finish_t> MessagePath::finishes()
{
    std::lock_guard<std::mutex> hold(lock_);
    return finishes_;
}
