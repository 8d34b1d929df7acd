// The current-message slot, the emptying of an instance's queue, and the flush of an
// instance's outstanding operations over the loop protocol: every message the instance
// held goes somewhere exactly once (the address sanitizer stops a second free or a use
// after free).
#include "connector/cccurrent.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "connector/ccqueue.h"
#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/connectorinit.h"
#include "connector/connectorqe.h"
#include "connector/qepdu.h"
#include "message/qe.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/xtime.h"
#include "support/ccqueuefixture.h"
#include "support/loopproto.h"

namespace {

const int KEY_INSTANCE = 91;
const int KEY_REASON = 103;
const int KEY_PDUSEQMAX = 133;

// Messages finished (their final status by id); a flush must finish none.
std::map<int64_t, int> finished;
std::map<int64_t, int> reasons;
void record_final(connectorchild_t *, QE *qe, int status)
{
    finished[qe_id_i(qe)] = status;
    reasons[qe_id_i(qe)] = qe_option_getint(qe, KEY_REASON, 0);
}

time_t wallclock()
{
    time_t secs = 0;
    int usecs = 0;
    xgettime2(&secs, &usecs);
    return secs;
}

// An outgoing loop connector with RETRYTIME 30 and one instance; the test writes for the
// instance and answers for the peer.
class Flush : public testing::Test {
protected:
    LoopConnector lc;
    connector_t *conn = lc.connector;
    connectorchild_t *cc = lc.cc;

    void SetUp() override
    {
        connector_init();
        conn->type = CONNECTOR_TYPE_OUT;
        conn->retrytime = 30;
        finished.clear();
        reasons.clear();
    }
    void TearDown() override { free_queued(conn); }

    void set_window(int n)
    {
        conn->opsmaxoutstanding = n;
        ct_update2(lc.ct, 1);
    }
    QE *message(int npdus)
    {
        QE *qe = queue_qe();
        qe_option_addint(qe, KEY_PDUSEQMAX, npdus);
        qe_rare_get(qe)->dlr_post_response = record_final;
        return qe;
    }
    // What connector_send does with the PDUs of a message: each through the send slot while
    // the message's lock is held; those beyond the window wait in the pending list.
    void send(QE *qe, int npdus)
    {
        qe_lock(qe);
        for (int i = 1; i <= npdus; i++)
            ASSERT_EQ(conn->func_send(lc.ct, loopproto_pdu("49" + std::to_string(i), "t", qe, i)),
                      0);
        qe_unlock(qe, lc.ct);
    }
    // The peer's answer, read by the instance.
    void answer(const std::string &line)
    {
        lc.send_peer(line + "\n");
        deadline_t deadline;
        deadline_init(100, &deadline);
        ASSERT_EQ(conn->func_readoperation(lc.ct, &deadline), 0);
    }
    int opssent()
    {
        mutex_lock(cc->opssent_lock);
        int n = pbuf_size(cc->opssent);
        mutex_unlock(cc->opssent_lock);
        return n;
    }
    int pending()
    {
        mutex_lock(cc->pending_messages_lock);
        int n = pbuf_size(cc->pending_messages);
        mutex_unlock(cc->pending_messages_lock);
        return n;
    }
    // Tries of each queued message by id.
    std::map<int64_t, int> queued_tries()
    {
        std::map<int64_t, int> out;
        for (QE *qe : queued_entries(conn))
            out[qe_id_i(qe)] += 100 + qe->tries; // 100 per copy: a duplicate shows
        for (auto &[id, v] : out)
            v -= 100;
        return out;
    }
};

// Part 1 answered, part 2 written and unanswered, part 3 still waiting for room: the
// message may have reached the peer, so it is retried once after RETRYTIME, never also put
// back as not busy, and it leaves the current slot.
TEST_F(Flush, PartlyWrittenMessageIsRetriedOnce)
{
    set_window(2);
    QE *qe = message(3);
    int64_t id = qe_id_i(qe);
    send(qe, 3);
    EXPECT_EQ(opssent(), 2);
    EXPECT_EQ(pending(), 1);
    answer("ACK 1 S1");
    EXPECT_EQ(qe->npdusacked, 1);
    cc->qe = qe;

    time_t before = wallclock();
    connector_ccops_flush(cc);
    EXPECT_EQ(opssent(), 0);
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(cc->qe, nullptr);
    EXPECT_EQ(queued_tries(), (std::map<int64_t, int>{{id, 1}}));
    EXPECT_GE(qe->holduntil.tv_sec, before + 30);
    EXPECT_TRUE(finished.empty());
    // The driver forgets the transaction number of the dropped request.
    loopproto_seen_t seen = loopproto_seen(lc.lp);
    ASSERT_EQ(seen.cleared.size(), 2u); // the answered one, then the dropped one
    EXPECT_EQ(seen.cleared[1].trn, 2);
}

// Where each message of a flush goes by what became of its operations.
TEST_F(Flush, EachMessageGoesBackOnceByWhatWasWritten)
{
    set_window(2);
    QE *written = message(1);   // in the window
    QE *refused = message(2);   // part 1 refused, part 2 waiting
    QE *waiting = message(1);   // never written
    send(written, 1);
    send(refused, 2);
    send(waiting, 1);
    answer("NACK 2 88");
    EXPECT_EQ(refused->npdusnaked, 1);
    EXPECT_EQ(opssent(), 1);
    EXPECT_EQ(pending(), 2);

    struct timeval held = waiting->holduntil;
    connector_ccops_flush(cc);
    EXPECT_EQ(queued_tries(), (std::map<int64_t, int>{{qe_id_i(written), 1},
                                                      {qe_id_i(refused), 1},
                                                      {qe_id_i(waiting), 0}}));
    EXPECT_EQ(waiting->holduntil.tv_sec, held.tv_sec); // as it was
    EXPECT_TRUE(finished.empty());
    EXPECT_EQ(opssent(), 0);
    EXPECT_EQ(pending(), 0);
}

// A message parked behind a full window when the session drops goes back exactly once at
// the session's end, whether the instance is no longer bound when its turn comes (never
// written: to the queue as it was) or its write fails (it may have reached the peer:
// retried).
TEST_F(Flush, ParkedMessageGoesBackOnceWhenTheSessionDrops)
{
    struct Case {
        const char *drop;
        bool peer_gone; // else the instance is idle
        int tries;
    };
    // The idle case first: the other one closes the connection for good.
    for (const Case &c : {Case{"instance idle", false, 0}, Case{"write fails", true, 1}}) {
        SCOPED_TRACE(c.drop);
        finished.clear();
        set_window(1);
        QE *sent = message(1);
        QE *parked = message(1);
        int64_t parked_id = qe_id_i(parked);
        int trn = cc->trn;
        send(sent, 1);
        send(parked, 1);
        EXPECT_EQ(pending(), 1);
        answer("ACK " + std::to_string(trn) + " S1"); // room in the window again

        if (c.peer_gone)
            close(std::exchange(lc.peer, -1));
        else
            cc_setidle(cc);
        // The instance thread's turn: what waits goes out.
        int close_after = 0, activity = 0;
        mutex_lock(cc->pending_messages_lock);
        connector_send_pendings(lc.ct, cc->pending_messages, &close_after, &activity, -1);
        mutex_unlock(cc->pending_messages_lock);
        EXPECT_EQ(close_after, c.peer_gone ? 1 : 0);

        connector_ccops_flush(cc);
        EXPECT_EQ(queued_tries(), (std::map<int64_t, int>{{parked_id, c.tries}}));
        EXPECT_EQ(finished.size(), 1u); // the answered one only
        EXPECT_EQ(opssent(), 0);
        EXPECT_EQ(pending(), 0);
        free_queued(conn);
        int notify = 0;
        cc_setstate2(cc, KAXTHREADSTATE_CONNECTED, &notify);
    }
}

// An instance in a proxy session discards its traffic: a message with a written part and
// two waiting ones is freed once (not retried for the written part), and the messages
// bound to the instance leave its queue, all without a report; others' stay.
TEST_F(Flush, ProxySessionDiscardsItsMessagesOnce)
{
    set_window(1);
    QE *proxied = message(3);
    send(proxied, 3);
    EXPECT_EQ(opssent(), 1);
    EXPECT_EQ(pending(), 2);
    cc->qe = proxied;
    QE *bound = message(1);
    qe_option_replaceint(bound, KEY_INSTANCE, cc->instance);
    connector_addqe(conn, bound);
    QE *other = message(1);
    int64_t other_id = qe_id_i(other);
    connector_addqe(conn, other);

    mutex_lock(cc->threadlock);
    cc->proxy_state = PROXY_CONNECTED;
    mutex_unlock(cc->threadlock);
    connector_ccops_flush(cc);
    mutex_lock(cc->threadlock);
    cc->proxy_state = PROXY_FREE;
    mutex_unlock(cc->threadlock);

    EXPECT_EQ(opssent(), 0);
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(cc->qe, nullptr);
    EXPECT_EQ(queued_tries(), (std::map<int64_t, int>{{other_id, 0}}));
    EXPECT_TRUE(finished.empty());
}

// The same for a message bound to a proxy partner on an instance that is not in a
// session: its several waiting PDUs free it once.
TEST_F(Flush, ProxyBoundMessageWithSeveralPendingPdusIsFreedOnce)
{
    set_window(1);
    QE *first = message(1);
    send(first, 1); // fills the window
    QE *bound = message(3);
    bound->flags |= QE_FLAG_PROXYBOUND;
    send(bound, 3);
    EXPECT_EQ(pending(), 3);

    connector_ccops_flush(cc);
    EXPECT_EQ(queued_tries(), (std::map<int64_t, int>{{qe_id_i(first), 1}}));
    EXPECT_TRUE(finished.empty());
    connector_ccops_flush(nullptr);
}

// The slot: a swap gives the previous message; clearing another message leaves it;
// clearing with NULL hands the current one to the failure decision (no retry rule:
// finished as failed); failing it gives 501 "Domain Missing".
TEST_F(Flush, CurrentMessageSlot)
{
    QE *current = message(1);
    QE *other = message(1);
    EXPECT_EQ(cc_swap_qe(cc, current), nullptr);
    connector_clearcurrent(cc, other);
    EXPECT_EQ(cc->qe, current);
    EXPECT_TRUE(finished.empty());
    qe_free0(other);

    int64_t id = qe_id_i(current);
    connector_clearcurrent(cc, nullptr);
    EXPECT_EQ(cc->qe, nullptr);
    EXPECT_EQ(finished[id], MGP_STATUS_FAILED);

    QE *domain = message(1);
    id = qe_id_i(domain);
    EXPECT_EQ(cc_swap_qe(cc, domain), nullptr);
    connector_failcurrent(cc);
    EXPECT_EQ(cc->qe, nullptr);
    EXPECT_EQ(finished[id], MGP_STATUS_FAILED);
    EXPECT_EQ(reasons[id], 501);
    connector_failcurrent(cc); // nothing current: nothing happens
    connector_clearcurrent(cc, nullptr);
}

// Emptying the instance's queue frees every message it could fetch, held ones too,
// without a report.
TEST_F(Flush, ClearQueueEmptiesWithoutReports)
{
    for (int i = 0; i < 3; i++) {
        QE *qe = message(1);
        qe->holduntil.tv_sec = wallclock() + 3600;
        connector_addqe(conn, qe);
    }
    connector_clear_queue(cc);
    EXPECT_TRUE(queued_entries(conn).empty());
    EXPECT_TRUE(finished.empty());
}

} // namespace
