// The session's reader and writer over the loop protocol: the reader that finds the
// connection gone and the writer that takes the current message to send it never both own
// that message (a message both requeued and sent would be in the queue twice after the
// session's flush; under the address sanitizer a second free stops the test).
#include "routing/sessionloop.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "connector/cccurrent.h"
#include "connector/ccfailure.h"
#include "connector/ccstate.h"
#include "connector/connectorinit.h"
#include "connector/connectorqe.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/charset.h"
#include "runtime/io.h"
#include "runtime/kaxthread.h"
#include "runtime/mutex.h"
#include "support/ccqueuefixture.h"
#include "support/loopproto.h"

namespace {

// Both threads start their part of the race when go is set; either starts a little later
// by its delay.
std::atomic<bool> go;
std::atomic<int> reader_delay;
std::atomic<bool> reader_reading;
std::atomic<bool> reader_failing; // the reader chose the message to fail
std::atomic<bool> reader_done;
std::atomic<bool> writer_done;
thread_local bool on_reader = false;

void spin(int n)
{
    for (int i = 0; i < n; i++)
        std::atomic_signal_fence(std::memory_order_seq_cst); // kept by the compiler
}

// The reader's read: the connection is gone, once the race starts.
int read_gone(connectorthread_t *, const deadline_t *)
{
    reader_reading = true;
    while (!go.load())
        std::this_thread::yield();
    spin(reader_delay.load());
    return -2;
}

// The retry rule: every failure is retried. On the reader, which looks it up once it has
// chosen the message to fail and before it hands it on, it first holds the reader until
// the writer's pass is over (waking the writer should it wait for work): whatever the
// writer took, it took by then.
void retry_holding_reader(connectorchild_t *cc, int, int, int)
{
    if (on_reader) {
        reader_failing = true;
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!writer_done.load() && std::chrono::steady_clock::now() < limit) {
            cc_wakeup(cc, CSM_EVENT_ENTRY_IN_QUEUE);
            std::this_thread::yield();
        }
    }
    cc->retryflags = RETRYFLAG_RETRY;
}

std::atomic<int> finished;
void count_final(connectorchild_t *, QE *, int status)
{
    if (status != 0)
        finished++;
}

// A bound outgoing loop session, one message current; the reader finds the connection gone
// while the writer takes its pass, each on its own thread, again and again with one or the
// other starting a little later. After the session's flush the message is in the queue
// exactly once: taken by the reader, put back as it was; taken by the writer, written (or
// its write refused by the session gone idle) and retried once.
TEST(SessionRace, ReaderFailingAndWriterSendingNeverBothOwnTheMessage)
{
    ASSERT_EQ(mgp_init_options(), 0);
    LoopConnector lc;
    connector_t *conn = lc.connector;
    connectorchild_t *cc = lc.cc;
    connector_init();
    conn->type = CONNECTOR_TYPE_OUT;
    conn->messagelength = 160;
    conn->longmessage = 4;
    conn->longmode = MGP_LONGMODE_TRUNCATE;
    conn->supported_output_encodings = MGP_ENCODING_GSM_DEFAULT;
    conn->opsmaxoutstanding = 10;
    conn->opsmaxpending = 10;
    conn->func_readoperation = read_gone;
    conn->func_update_retries = retry_holding_reader;
    // Each round has a connection of its own.
    close(cc->FD->fd);
    fd_fb_create(cc->FD, -1);

    int doubled = 0;
    for (int round = 0; round < 200; round++) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd_fb_create(cc->FD, sv[0]);
        cc_clearflags(cc, CC_FLAG_ABORT | CC_FLAG_FAILED);
        int notify = 0;
        cc_setstate2(cc, KAXTHREADSTATE_BOUND, &notify);
        ct_update2(lc.ct, 3);
        QE *qe = qe_create();
        qe_option_add(qe, MGP_KEY_SOURCEADDR, "12345");
        qe_option_add(qe, MGP_KEY_DESTADDR, "4917012345");
        qe_option_add(qe, MGP_KEY_MESSAGE, "hello");
        qe_option_replaceint(qe, MGP_KEY_CHARCODE, CHARCODE_GSM7);
        qe_rare_get(qe)->dlr_post_response = count_final;
        ASSERT_EQ(cc_swap_qe(cc, qe), nullptr);
        go = false;
        writer_done = false;
        reader_reading = false;
        reader_failing = false;
        reader_done = false;

        std::thread reader([cc] {
            on_reader = true;
            pthread_t self = pthread_self();
            kaxthread_t record{&self, cc, connector_reader};
            connector_reader(cc, &record);
            reader_done = true;
        });
        // Either thread starts a little later, by turns.
        int delay = (round % 40 - 20) * 20;
        reader_delay = delay < 0 ? -delay : 0;
        std::thread writer([&lc, delay] {
            while (!go.load())
                std::this_thread::yield();
            spin(delay);
            int docontinue = 0;
            connector_queue_message(lc.ct, &docontinue);
            writer_done = true;
        });
        // Every other round the writer's pass stops in its view refresh, past its look at
        // the session's state, until the reader has chosen the message to fail: the
        // interleaving that gave the message to both.
        bool hold = round % 2 == 0;
        if (hold) {
            // Once the reader reads: it refreshes its own view before.
            auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!reader_reading.load() && std::chrono::steady_clock::now() < limit)
                std::this_thread::yield();
            mutex_lock(cc->opssent_lock);
        }
        go = true;
        if (hold) {
            auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!reader_failing.load() && !reader_done.load() &&
                   std::chrono::steady_clock::now() < limit)
                std::this_thread::yield();
            mutex_unlock(cc->opssent_lock);
        }
        writer.join();
        reader.join();

        connector_ccops_flush(cc); // the session's end
        std::vector<QE *> back = take_queued(conn);
        long copies = std::count(back.begin(), back.end(), qe);
        EXPECT_EQ(copies, 1) << "round " << round;
        EXPECT_EQ(finished.load(), 0);
        doubled += copies > 1;
        std::sort(back.begin(), back.end());
        back.erase(std::unique(back.begin(), back.end()), back.end());
        for (QE *q : back)
            qe_free(q);
        fd_fb_create(cc->FD, -1);
        close(sv[0]);
        close(sv[1]);
        if (doubled > 3)
            break; // shown; the rest would only repeat it
    }
    free_queued(conn);
}

} // namespace

namespace {

// A session is idle once a whole IDLETIMEOUT has passed since its last operation. Both
// clocks count whole seconds, so the second of the last operation does not count: a
// session that bound just before a second turned is not cut off a moment later.
TEST(SessionIdle, WholeTimeoutPassesBeforeASessionIsIdle)
{
    LoopConnector lc;
    lc.connector->type = CONNECTOR_TYPE_OUT;
    struct Case {
        int idletimeout;
        time_t lastop, now;
        bool idle;
    } cases[] = {{1, 100, 100, false}, {1, 100, 101, false}, {1, 100, 102, true},
                 {10, 100, 110, false}, {10, 100, 111, true}, {0, 100, 100000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "IDLETIMEOUT " << c.idletimeout << ", "
                                        << c.now - c.lastop << " s after the last operation");
        lc.connector->idletimeout = c.idletimeout;
        lc.cc->lastop = c.lastop;
        lc.ct->now.monotonic.tv_sec = c.now;
        EXPECT_EQ(connector_timedout(lc.ct) != 0, c.idle);
    }
}

} // namespace
