// Pipelined intake: one wait for a read's staged saves, the answers in request order.
#include "connector/ccintake.h"

#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "connector/connectorqe.h"
#include "runtime/checksum.h"
#include "runtime/io.h"
#include "runtime/kaxthread.h"
#include "runtime/log.h"
#include "runtime/seqno.h"
#include "runtime/vbufappend.h"
#include "runtime/ssl.h"
#include "message/dlr.h"
#include "routing/routelog.h"
#include "store/dlrdb.h"
#include "store/qedb.h"

void connector_intake_hold(intake_t *in, intake_held_t *h)
{
    h->message = h->staged.qe != nullptr;
    in->held.push_back(std::move(*h));
    *h = intake_held_t{};
}

// The saves the batch holds end with the last one staged: waiting for it waits for all.
static qe_db_ticket_t intake_last_ticket(const std::vector<intake_held_t> &held)
{
    qe_db_ticket_t last = 0;
    for (const intake_held_t &h : held) {
        if (!h.reports.staged.empty())
            last = connector_received_batch_last(&h.reports);
        if (h.staged.qe != nullptr)
            last = h.staged.ticket;
    }
    return last;
}

// Settles held in order once its saves are decided and queues every answer as one record:
// the one wait below returns at once when the saves were made durable before.
static int intake_settle_held(connectorthread_t *ct, std::vector<intake_held_t> &held,
                              intake_answer_t answer, const char *dump, bool direct)
{
    if (held.empty())
        return 0;
    connectorchild_t *cc = ct->cc;
    // One wait for the batch; the waits below only read each one's outcome (its group may
    // have failed).
    qe_db_ticket_t last = intake_last_ticket(held);
    if (last != 0) {
        qe_db_save_wait(last);
    } else if (std::any_of(held.begin(), held.end(),
                           [](const intake_held_t &h) { return h.message; })) {
        // Messages whose saves were not staged (no store keeps them, or it saved them at
        // once): their answers still give their ids to the peer, and the counter that
        // reserved them is durable first (a failure is logged).
        seqno_sync();
    }
    oppending_t *pend = oppending_create();
    connector_wakeone_batch_begin();
    for (intake_held_t &h : held) {
        int reports = 0;
        if (!h.reports.staged.empty() || h.reports.failed != 0)
            reports = connector_received_batch_settle(&h.reports);
        int code = 0;
        if (h.staged.qe != nullptr) {
            // The message decides its answer: what it handed on itself was settled above.
            int saved = qe_db_save_wait(h.staged.ticket);
            code = connector_received_finish(&h.staged, saved);
            CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s of trn %d taken by the core with %d\n",
                  __func__, cc->nameno, h.qid.id_s, h.trn, code);
        } else if (reports != 0) {
            // What the request handed on is lost: the peer hears a refusal and sends it
            // again.
            code = reports;
            CCLOG(cc, XLOG_WARNING, "%s: %s trn %d refused, its report could not be saved\n",
                  __func__, cc->nameno, h.trn);
        }
        if ((h.message || code != 0) && answer != nullptr)
            answer(ct, &h, code, &pend->vbuf);
        else
            vbuf_appendbuf(&pend->vbuf, &h.record);
        vbuf_freeptr(&h.record);
    }
    connector_wakeone_batch_end();
    int trn = held.back().trn, operation = held.back().operation;
    bool logout = std::any_of(held.begin(), held.end(), [](const intake_held_t &h) { return h.logout; });
    held.clear();
    // The report records these answers count on are written before any leaves.
    dlr_db_flush();
    if (pend->vbuf.len == 0) {
        oppending_free(pend);
        return 0;
    }
    if (dump != nullptr)
        xpdudump(dump, pend->vbuf.ptr, (int)pend->vbuf.len);
    CCLOG(cc, XLOG_DEBUG, "%s: %s %d bytes of answers up to trn %d\n", __func__, cc->nameno,
          (int)pend->vbuf.len, trn);
    if (ct->state == KAXTHREADSTATE_NULL || direct) {
        if (logout)
            connector_logout_answered(cc);
        int rc = fd_write_vbuf(cc->FD, &pend->vbuf);
        oppending_free(pend);
        return rc < 0 ? rc : 0;
    }
    pend->trn = trn;
    pend->operation = (unsigned long)operation;
    pend->flags |= OPPENDING_FLAG_ACTIVITY | (logout ? OPPENDING_FLAG_LOGOUT_ANSWER : 0);
    return ct_add_pending(ct, pend);
}

// ---- Passed batches ----------------------------------------------------------------------

namespace {

// What the syncer makes durable for one passed batch.
struct intake_sync_t {
    qe_db_ticket_t last = 0; // the batch's last staged save, 0: none
    bool dlr = false;        // the reader owed a sync of report records
    bool done = false;       // under the syncer's lock
    std::condition_variable cv; // done was set
};

struct intake_syncer_t {
    std::mutex lock;
    std::condition_variable work;
    std::deque<std::shared_ptr<intake_sync_t>> jobs;
    std::thread *thread = nullptr;
};

// Made once and never destroyed: a process that exits leaves the thread waiting for work,
// which must not meet a destroyed lock or condition.
intake_syncer_t &intake_syncer()
{
    static intake_syncer_t &s = *new intake_syncer_t;
    return s;
}

// Leads the group write of each job in turn: while it syncs one, the readers stage the
// next. Every reader waits for its own jobs before it ends, so none is left when the stores
// close.
void intake_syncer_main()
{
    intake_syncer_t &s = intake_syncer();
    std::unique_lock<std::mutex> lk(s.lock);
    for (;;) {
        s.work.wait(lk, [&] { return !s.jobs.empty(); });
        std::shared_ptr<intake_sync_t> job = s.jobs.front();
        lk.unlock();
        // The answers give the batch's message ids to the peer: the counter that reserved
        // them is durable first. The stores' syncs carry it; a batch that saved nothing
        // syncs it alone (a failure is logged).
        if (!job->dlr && job->last == 0)
            seqno_sync();
        if (job->dlr)
            dlr_db_sync();
        if (job->last != 0)
            qe_db_save_wait(job->last);
        lk.lock();
        s.jobs.pop_front();
        job->done = true;
        job->cv.notify_one();
    }
}

void intake_syncer_queue(const std::shared_ptr<intake_sync_t> &job)
{
    intake_syncer_t &s = intake_syncer();
    std::lock_guard<std::mutex> lk(s.lock);
    if (s.thread == nullptr)
        s.thread = new std::thread(intake_syncer_main);
    s.jobs.push_back(job);
    s.work.notify_one();
}

struct intake_passed_t {
    connectorthread_t *ct = nullptr;
    std::vector<intake_held_t> held;
    intake_answer_t answer = nullptr;
    const char *dump = nullptr;
    bool direct = false;
    void *responses = nullptr; // connector_responses_take's
    std::shared_ptr<intake_sync_t> sync;
};

// The batches this reader passed, oldest first. A reader serves one thread view for its
// life and drains before it ends.
thread_local std::deque<intake_passed_t> intake_passed;

int first_failure(int rc, int next)
{
    return rc != 0 ? rc : next;
}

// Settles the oldest passed batch: with wait once it is durable, else only when it is
// already. 1 when there was none to settle (none, or not durable without wait), else 0
// or the failure of its answers' queueing.
int intake_settle_oldest(bool wait)
{
    if (intake_passed.empty())
        return 1;
    {
        intake_syncer_t &s = intake_syncer();
        std::unique_lock<std::mutex> lk(s.lock);
        intake_sync_t *sync = intake_passed.front().sync.get();
        if (!sync->done && !wait)
            return 1;
        sync->cv.wait(lk, [&] { return sync->done; });
    }
    intake_passed_t p = std::move(intake_passed.front());
    intake_passed.pop_front();
    connector_records_begin();
    connector_responses_finish(p.ct, p.responses);
    int rc = intake_settle_held(p.ct, p.held, p.answer, p.dump, p.direct);
    connector_records_end();
    return rc;
}

// Settles the passed batches that are durable now, oldest first.
int intake_settle_ready(void)
{
    int rc = 0;
    for (;;) {
        int k = intake_settle_oldest(false);
        if (k == 1)
            return rc;
        rc = first_failure(rc, k);
    }
}

// Whether the connection holds input that a read takes without waiting; with buffered,
// bytes that an earlier read left (a request not whole yet) count as well.
bool intake_input_waiting(connectorchild_t *cc, bool buffered)
{
    if (buffered && fd_unread(cc->FD, nullptr, 0) > 0)
        return true;
    ZOVSocket *fb = fd_fb_get(cc->FD);
    bool waiting = false;
    if (fb != nullptr && fb_isvalid(fb)) {
        if (fb->ssl != nullptr && ssl_pending(fb->ssl) > 0) {
            waiting = true;
        } else if (fb->fd >= 0) {
            struct pollfd pfd = {fb->fd, POLLIN, 0};
            waiting = poll(&pfd, 1, 0) > 0;
        }
    }
    fd_fb_release(fb);
    return waiting;
}

} // namespace

int connector_intake_drain(connectorthread_t *)
{
    int rc = 0;
    while (!intake_passed.empty())
        rc = first_failure(rc, intake_settle_oldest(true));
    return rc;
}

bool connector_intake_passed(void)
{
    return !intake_passed.empty();
}

int connector_intake_flush(connectorthread_t *ct, intake_t *in)
{
    // What was passed before is answered first.
    int rc = connector_intake_drain(ct);
    connector_records_begin();
    // Entries that responses of this read completed are finished first, once their report
    // records are durable.
    connector_responses_settle(ct);
    if (in != nullptr && !in->held.empty())
        rc = first_failure(rc, intake_settle_held(ct, in->held, in->answer, in->dump, in->direct));
    connector_records_end();
    return rc;
}

void connector_records_begin(void)
{
    routelog_batch_begin();
    dlr_db_batch_begin();
    qe_db_removals_begin();
}

void connector_records_end(void)
{
    dlr_db_batch_end();
    routelog_batch_end();
    // The stored copies go last: the report records their messages' ends changed are
    // written by then.
    qe_db_removals_end();
}

void connector_records_end_ptr(bool *begun)
{
    if (*begun)
        connector_records_end();
    *begun = false;
}

int connector_intake_pass(connectorthread_t *ct, intake_t *in, int buffered)
{
    // With nothing more to read now the peer waits for these answers: the reader leads the
    // sync itself, which costs no hand-over between threads.
    if (ct->state == KAXTHREADSTATE_NULL || (buffered <= 0 && !intake_input_waiting(ct->cc, true)))
        return connector_intake_flush(ct, in);
    void *responses = connector_responses_take();
    bool dlr = dlr_sync_take();
    if (in->held.empty() && responses == nullptr && !dlr)
        return intake_settle_ready();
    intake_passed_t p;
    p.ct = ct;
    p.held.swap(in->held);
    p.answer = in->answer;
    p.dump = in->dump;
    p.direct = in->direct;
    p.responses = responses;
    p.sync = std::make_shared<intake_sync_t>();
    p.sync->last = intake_last_ticket(p.held);
    p.sync->dlr = dlr;
    intake_syncer_queue(p.sync);
    intake_passed.push_back(std::move(p));
    int rc = intake_settle_ready();
    while (intake_passed.size() > INTAKE_PASSED_MAX)
        rc = first_failure(rc, intake_settle_oldest(true));
    return rc;
}

int connector_intake_before_read(connectorthread_t *ct)
{
    if (intake_passed.empty())
        return 0;
    int rc = intake_settle_ready();
    // Part of a request left over from the last read does not count: its rest may wait for
    // the answers of what came before it.
    if (intake_passed.empty() || intake_input_waiting(ct->cc, false))
        return rc;
    return first_failure(rc, connector_intake_drain(ct));
}
