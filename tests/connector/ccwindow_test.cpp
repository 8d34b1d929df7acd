// The send window: requests held by a full window, responses matched by transaction
// number, refused parts, expiry of unanswered requests, the race of expiry with a late
// response, transaction numbers and the adaptive window; over the loop protocol.
#include "connector/ccwindow.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connector/ccconnect.h"
#include "connector/ccfailure.h"
#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "connector/connectorqe.h"
#include "connector/connectorinit.h"
#include "connector/qepdu.h"
#include "message/qe.h"
#include "runtime/charset.h"
#include "runtime/io.h"
#include "runtime/listtype.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "support/ccqueuefixture.h"
#include "support/looppeer.h"
#include "support/loopproto.h"
#include "support/testutil.h"
#include "support/tlspeer.h"

namespace {

const int KEY_SMSCID = 64;
const int KEY_REASON = 103;
const int KEY_REASONTEXT = 170;
const int KEY_PDUSEQMAX = 133;

// What happened to the entries: the post-response calls (the response's status when the
// last PDU is answered, then the final status at finishing). Retried entries are found back
// in the connector's queue with a try counted.
struct Outcome {
    int status;
    std::string smscid;
    int reason;
};
std::mutex outcome_lock;
std::vector<Outcome> outcomes;

void record_outcome(connectorchild_t *, QE *qe, int status)
{
    std::lock_guard<std::mutex> hold(outcome_lock);
    const char *id = qe_option_get(qe, KEY_SMSCID);
    outcomes.push_back({status, id != nullptr ? id : "", qe_option_getint(qe, KEY_REASON, 0)});
}

// The loop protocol's send slot, with a pause after the n-th PDU in which the test lets
// the peer and a reader act while connector_send still holds the entry.
connector_send_func_t loop_send;
int pause_after;
int nsent;
std::function<void()> pause;

int send_with_pause(connectorthread_t *ct, qepdu_t *pdu)
{
    int r = loop_send(ct, pdu);
    if (++nsent == pause_after && pause)
        pause();
    return r;
}

class Window : public testing::Test {
protected:
    LoopConnector lc;
    connector_t *conn = lc.connector;
    connectorchild_t *cc = lc.cc;
    std::unique_ptr<LoopPeer> peer;

    void SetUp() override
    {
        outcomes.clear();
        lc.ct->now.monotonic.tv_sec = 100;
    }
    // A connected session over one end of a socket pair (the peer's end in sv[1]) whose send
    // buffer holds 64 KiB and whose writes wait 0.2 s; *fb: a hold on its handle.
    void connect_small_pair(int sv[2], ZOVSocket **fb)
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        cc_new_connection(cc, sv[0]);
        cc_setstate(cc, KAXTHREADSTATE_CONNECTED);
        *fb = fd_fb_get(cc->FD);
        ASSERT_NE(*fb, nullptr);
        int room = 65536;
        ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
        (*fb)->write_timeout = 2;
    }
    void TearDown() override
    {
        peer.reset();
        free_queued(conn);
        pause = nullptr;
    }
    void pause_after_pdu(int n, std::function<void()> what)
    {
        loop_send = conn->func_send;
        conn->func_send = send_with_pause;
        nsent = 0;
        pause_after = n;
        pause = std::move(what);
    }

    void start_peer(LoopPeerScript script)
    {
        peer = std::make_unique<LoopPeer>(std::exchange(lc.peer, -1),
                                          std::vector<LoopPeerScript>{std::move(script)});
    }
    // Keeps the test's clock, which ct_update2 would set to the real one.
    void set_window(int n)
    {
        conn->opsmaxoutstanding = n;
        struct timeval now = lc.ct->now.monotonic;
        ct_update2(lc.ct, 1);
        lc.ct->now.monotonic = now;
    }
    QE *entry(int npdus)
    {
        QE *qe = qe_create();
        qe_option_addint(qe, KEY_PDUSEQMAX, npdus);
        qe_rare_get(qe)->dlr_post_response = record_outcome;
        return qe;
    }
    // What connector_send does with the PDUs the splitter made: each through the send slot
    // while the entry's lock is held.
    void send_pdus(QE *qe, int npdus)
    {
        qe_lock(qe);
        for (int i = 1; i <= npdus; i++)
            ASSERT_EQ(conn->func_send(lc.ct, loopproto_pdu("49" + std::to_string(i), "t", qe, i)),
                      0);
        qe_unlock(qe, lc.ct);
    }
    int read(connectorthread_t *ct = nullptr)
    {
        deadline_t deadline;
        deadline_init(100, &deadline);
        return conn->func_readoperation(ct != nullptr ? ct : lc.ct, &deadline);
    }
    // Entries back in the queue with a try counted: retried.
    int retried()
    {
        int n = 0;
        for (QE *qe : queued_entries(conn))
            n += qe->tries > 0;
        return n;
    }
    int opssent()
    {
        mutex_lock(cc->opssent_lock);
        int n = pbuf_size(cc->opssent);
        mutex_unlock(cc->opssent_lock);
        return n;
    }
    // The instance thread's turn after a response: what waits goes out as far as the
    // window allows.
    void write_waiting()
    {
        int close = 0, activity = 0;
        mutex_lock(cc->pending_messages_lock);
        connector_send_pendings(lc.ct, cc->pending_messages, &close, &activity,
                                conn->opsmaxoutstanding - opssent());
        mutex_unlock(cc->pending_messages_lock);
    }
    // An SMPP-like connector of 160 GSM characters a part, at most 4 parts.
    void long_connector()
    {
        ASSERT_EQ(mgp_init_options(), 0);
        connector_init();
        conn->messagelength = 160;
        conn->longmessage = 4;
        conn->longmode = MGP_LONGMODE_TRUNCATE;
        conn->supported_output_encodings = MGP_ENCODING_GSM_DEFAULT;
    }
    // 200 characters from 12345 to 4917012345: two parts; 400: three.
    QE *long_entry(int length = 200)
    {
        QE *qe = qe_create();
        qe_option_add(qe, 2, "12345");
        qe_option_add(qe, 8, "4917012345");
        std::string text(length, 'a');
        qe_option_replace2(qe, 16, text.data(), (int)text.size());
        qe_option_replaceint(qe, 28, CHARCODE_GSM7);
        qe_rare_get(qe)->dlr_post_response = record_outcome;
        return qe;
    }
    std::vector<Outcome> seen()
    {
        std::lock_guard<std::mutex> hold(outcome_lock);
        return outcomes;
    }
};

// WINDOWSIZE 1: the second PDU waits until the first is answered; the entry is delivered
// once both are, with the SMSC id of its first PDU.
TEST_F(Window, WindowOneHoldsTheSecondPduUntilTheFirstAnswer)
{
    set_window(1);
    start_peer({});
    QE *qe = entry(2);
    send_pdus(qe, 2);
    ASSERT_TRUE(peer->wait_lines(1));
    EXPECT_EQ(peer->lines(), std::vector<std::string>{"SEND 1 491 74"});
    EXPECT_EQ(pbuf_size(cc->pending_messages), 1);
    EXPECT_EQ(opssent(), 1);

    ASSERT_EQ(read(), 0); // ACK 1
    EXPECT_TRUE(seen().empty());
    write_waiting();
    ASSERT_TRUE(peer->wait_lines(2));
    EXPECT_EQ(peer->lines()[1], "SEND 2 492 74");
    EXPECT_EQ(pbuf_size(cc->pending_messages), 0);

    ASSERT_EQ(read(), 0); // ACK 2
    std::vector<Outcome> got = seen();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, 0);
    EXPECT_EQ(got[1].status, MGP_STATUS_DELIVERED);
    EXPECT_EQ(got[1].smscid, "S1");
    EXPECT_EQ(opssent(), 0);
}

// A request behind waiting ones waits too, even when the window has room, so that order
// holds; a logout is written through a full window.
TEST_F(Window, WaitingRequestsKeepTheirOrder)
{
    set_window(1);
    LoopPeerScript silent;
    silent.send_status = {LOOPPEER_SILENT, LOOPPEER_SILENT, LOOPPEER_SILENT};
    start_peer(silent);
    QE *qe = entry(3);
    send_pdus(qe, 2); // the second waits
    set_window(5);
    ASSERT_EQ(conn->func_send(lc.ct, loopproto_pdu("493", "t", qe, 3)), 0);
    EXPECT_EQ(pbuf_size(cc->pending_messages), 2);

    oppending_t *bye = oppending_create();
    bye->flags = OPPENDING_FLAG_RESPONSE | OPPENDING_FLAG_LOGOUT;
    bye->trn = 9;
    vbuf_append(&bye->vbuf, "PING\n");
    set_window(1);
    EXPECT_EQ(ct_add_pending(lc.ct, bye), 0);
    ASSERT_TRUE(peer->wait_lines(2));
    EXPECT_EQ(peer->lines(), (std::vector<std::string>{"SEND 1 491 74", "PING"}));
    set_window(5);
    write_waiting();
    ASSERT_TRUE(peer->wait_lines(4));
    EXPECT_EQ(peer->lines()[2], "SEND 2 492 74");
    EXPECT_EQ(peer->lines()[3], "SEND 3 493 74");
    // The entry goes with its records: finishing takes them out of the window.
    connector_terminateqe2(cc, qe, CONNECTOR_EVENT_DELETE, 0, MGP_STATUS_DELETED, 0, nullptr);
    EXPECT_EQ(opssent(), 1); // the logout's
}

// Answers come back in any order and find their PDU by transaction number; a refused part
// fails the whole entry once all parts are answered, with the peer's status as reason; an
// unknown number changes nothing.
TEST_F(Window, ResponsesMatchedByTransactionNumber)
{
    set_window(5);
    QE *a = entry(2);
    QE *b = entry(1);
    send_pdus(a, 2); // trn 1, 2
    send_pdus(b, 1); // trn 3
    lc.send_peer("ACK 3 B1\nNACK 2 17\nACK 9 X\nACK 1 A1\n");

    ASSERT_EQ(read(), 0);
    std::vector<Outcome> got = seen();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].status, MGP_STATUS_DELIVERED);
    EXPECT_EQ(got[1].smscid, "B1");

    ASSERT_EQ(read(), 0); // NACK 2: a not yet answered in full
    ASSERT_EQ(read(), 0); // ACK 9: nobody's
    EXPECT_EQ(seen().size(), 2u);
    EXPECT_EQ(opssent(), 1);

    ASSERT_EQ(read(), 0); // ACK 1
    got = seen();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3].status, MGP_STATUS_FAILED);
    EXPECT_EQ(got[3].reason, 17);
    EXPECT_EQ(got[3].smscid, "A1");
    EXPECT_EQ(opssent(), 0);
    EXPECT_EQ(retried(), 0); // no retry rule asks for one
}

// OPSENTEXPIRES 30 from second 100: nothing at 130, both unanswered PDUs at 131, one retry
// of their entry; a response that arrives after that finds nothing.
TEST_F(Window, UnansweredPdusExpireAndTheEntryIsRetriedOnce)
{
    set_window(5);
    QE *qe = entry(2);
    send_pdus(qe, 2);
    QE *waiting = entry(1);
    set_window(2);
    send_pdus(waiting, 1); // waits for room; goes with its entry
    EXPECT_EQ(pbuf_size(cc->pending_messages), 1);

    lc.ct->now.monotonic.tv_sec = 130;
    EXPECT_EQ(connector_ccops_expired(lc.ct), 0);
    lc.ct->now.monotonic.tv_sec = 131;
    EXPECT_EQ(connector_ccops_expired(lc.ct), 2);
    EXPECT_EQ(connector_ccops_expired(lc.ct), 0); // once per second
    EXPECT_EQ(retried(), 1);
    EXPECT_EQ(opssent(), 0);
    EXPECT_EQ(pbuf_size(cc->pending_messages), 1);
    loopproto_seen_t lp = loopproto_seen(lc.lp);
    EXPECT_EQ(lp.cleared.size(), 2u);

    lc.send_peer("ACK 1 S1\n");
    ASSERT_EQ(read(), 0);
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(retried(), 1);
    qe_free(waiting);
}

// One PDU of a two-part entry expires while a reader answers the other: whichever takes
// the entry's lock first, the entry is retried exactly once and never finished (a second
// free would stop the test under the address sanitizer).
TEST_F(Window, ExpiryRacingAResponseDecidesTheEntryOnce)
{
    set_window(5);
    LoopPeerScript script;
    script.send_status = {LOOPPEER_SILENT, 0};
    start_peer(script);
    QE *qe = entry(2);
    send_pdus(qe, 2);

    connectorthread_t *reader = connectorthread_create(cc, CT_FLAG_READER);
    connectorthread_t *expirer = connectorthread_create(cc, CT_FLAG_WRITER);
    expirer->now.monotonic.tv_sec = 131;

    qe_lock(qe); // both sides wait for it
    std::thread r([&] { EXPECT_EQ(read(reader), 0); });
    auto answering = [&] {
        mutex_lock(cc->opssent_lock);
        bool yes = false;
        for (int i = 0; i < pbuf_size(cc->opssent); i++)
            yes = yes || ((opsent_t *)pbuf_getat(cc->opssent, i))->answering;
        mutex_unlock(cc->opssent_lock);
        return yes;
    };
    auto until = [](auto cond) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!cond() && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        return cond();
    };
    ASSERT_TRUE(until(answering));
    int expired = -1;
    std::thread e([&] { expired = connector_ccops_expired(expirer); });
    ASSERT_TRUE(until([&] { return opssent() == 1; })); // trn 1 taken out by expiry
    qe_unlock(qe, lc.ct);
    r.join();
    e.join();

    EXPECT_EQ(expired, 1);
    EXPECT_EQ(retried(), 1);
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(opssent(), 0);
    connectorthread_free(reader);
    connectorthread_free(expirer);
}

// A write that fails reports it without handing the PDU back: the operation freed it, and
// its record left the window.
TEST_F(Window, FailedWriteKeepsOneOwnerOfThePdu)
{
    set_window(5);
    close(std::exchange(lc.peer, -1));
    QE *qe = entry(1);
    qepdu_t *pdu = loopproto_pdu("491", "t", qe, 1);
    EXPECT_LT(conn->func_send(lc.ct, pdu), 0);
    EXPECT_EQ(opssent(), 0);
    qe_free(qe);
}

// connector_send splits the entry and hands every PDU to the send slot within the window:
// the second part of a 200-character text waits for the answer to the first, and the entry
// is delivered once both are answered.
TEST_F(Window, ConnectorSendSendsEveryPartThroughTheWindow)
{
    long_connector();
    set_window(1);
    start_peer({});
    QE *qe = long_entry();
    connector_event_t event = CONNECTOR_EVENT_SEND;
    vbuf_t errortext;
    vbuf_init0(&errortext);
    EXPECT_EQ(connector_send(lc.ct, qe, &event, &errortext), 0);
    ASSERT_TRUE(peer->wait_lines(1));
    EXPECT_EQ(peer->lines()[0].rfind("SEND 1 4917012345 ", 0), 0u);
    EXPECT_EQ(pbuf_size(cc->pending_messages), 1);

    ASSERT_EQ(read(), 0);
    write_waiting();
    ASSERT_TRUE(peer->wait_lines(2));
    EXPECT_EQ(peer->lines()[1].rfind("SEND 2 4917012345 ", 0), 0u);
    ASSERT_EQ(read(), 0);
    std::vector<Outcome> got = seen();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].status, MGP_STATUS_DELIVERED);
    EXPECT_EQ(got[1].smscid, "S1");
    vbuf_freeptr(&errortext);
}

// A write that fails in connector_send is a send failure; the PDU went with its operation
// and is not freed again, and the entry stays the caller's.
TEST_F(Window, ConnectorSendReportsAFailedWrite)
{
    long_connector();
    set_window(5);
    close(std::exchange(lc.peer, -1));
    QE *qe = long_entry();
    vbuf_t errortext;
    vbuf_init0(&errortext);
    EXPECT_EQ(connector_send(lc.ct, qe, nullptr, &errortext), 13);
    EXPECT_EQ(opssent(), 0);
    EXPECT_TRUE(seen().empty());
    qe_free(qe);
    vbuf_freeptr(&errortext);
}

// The peer goes away after the first of three parts was written: the send fails, and the
// part already in the window leaves it with the entry, which the caller alone then
// decides. Nothing that comes later (expiry) reaches it again; a use after free would stop
// the test under the address sanitizer.
TEST_F(Window, PeerGoneAfterTheFirstPartLeavesTheEntryToTheCaller)
{
    long_connector();
    set_window(5);
    LoopPeerScript script;
    script.close_at = 1;
    start_peer(script);
    pause_after_pdu(1, [&] { ASSERT_TRUE(peer->wait_ended(1)); });
    QE *qe = long_entry(400);
    vbuf_t errortext;
    vbuf_init0(&errortext);
    EXPECT_EQ(connector_send(lc.ct, qe, nullptr, &errortext), 13);
    EXPECT_EQ(nsent, 2); // the third part was never handed to the slot
    EXPECT_EQ(opssent(), 0);
    EXPECT_EQ(pbuf_size(cc->pending_messages), 0);

    // What the instance thread does with a failed send.
    connector_retry_or_terminate(cc, qe, MGP_SMSCOP_NONE, CONNECTOR_EVENT_SEND, 0, 13, nullptr);
    lc.ct->now.monotonic.tv_sec = 131;
    EXPECT_EQ(connector_ccops_expired(lc.ct), 0);
    std::vector<Outcome> got = seen();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, MGP_STATUS_FAILED);
    EXPECT_EQ(retried(), 0);
    vbuf_freeptr(&errortext);
}

// The same while a reader has already taken up the answer to the first part: the send
// hands the entry back only once the reader is done with it, and the reader leaves the
// decision to the caller.
TEST_F(Window, FailedSendWaitsForAReaderAnsweringAPart)
{
    long_connector();
    set_window(5);
    LoopPeerScript script;
    script.close_at = 2; // answers the first SEND, closes on the second
    start_peer(script);
    connectorthread_t *reader = connectorthread_create(cc, CT_FLAG_READER);
    std::thread r;
    auto answering = [&] {
        mutex_lock(cc->opssent_lock);
        bool yes = false;
        for (int i = 0; i < pbuf_size(cc->opssent); i++)
            yes = yes || ((opsent_t *)pbuf_getat(cc->opssent, i))->answering;
        mutex_unlock(cc->opssent_lock);
        return yes;
    };
    pause_after_pdu(2, [&] {
        ASSERT_TRUE(peer->wait_ended(1));
        r = std::thread([&] { EXPECT_EQ(read(reader), 0); }); // ACK 1: waits for the entry
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!answering() && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        ASSERT_TRUE(answering());
    });
    QE *qe = long_entry(400);
    vbuf_t errortext;
    vbuf_init0(&errortext);
    EXPECT_EQ(connector_send(lc.ct, qe, nullptr, &errortext), 13);
    EXPECT_EQ(opssent(), 0);
    EXPECT_TRUE(seen().empty()); // the reader did not decide it
    EXPECT_EQ(qe->npdusacked, 1);

    connector_retry_or_terminate(cc, qe, MGP_SMSCOP_NONE, CONNECTOR_EVENT_SEND, 0, 13, nullptr);
    r.join();
    std::vector<Outcome> got = seen();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, MGP_STATUS_FAILED);
    EXPECT_EQ(retried(), 0);
    connectorthread_free(reader);
    vbuf_freeptr(&errortext);
}

// An entry retried after its window expired is sent afresh: its answers decide it again.
TEST_F(Window, RetriedEntryIsDecidedByItsNextSend)
{
    long_connector();
    set_window(5);
    start_peer({});
    QE *qe = long_entry();
    vbuf_t errortext;
    vbuf_init0(&errortext);
    EXPECT_EQ(connector_send(lc.ct, qe, nullptr, &errortext), 0);
    lc.ct->now.monotonic.tv_sec = 131;
    EXPECT_EQ(connector_ccops_expired(lc.ct), 2);
    std::vector<QE *> back = take_queued(conn);
    ASSERT_EQ(back.size(), 1u);
    ASSERT_EQ(back[0], qe);
    EXPECT_EQ(qe->tries, 1);

    EXPECT_EQ(connector_send(lc.ct, qe, nullptr, &errortext), 0);
    ASSERT_TRUE(peer->wait_lines(4));
    // The late answers of the first attempt find nothing; those of the second decide it.
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(read(), 0);
    std::vector<Outcome> got = seen();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].status, MGP_STATUS_DELIVERED);
    vbuf_freeptr(&errortext);
}

void retry_every_failure(connectorchild_t *cc, int, int, int)
{
    cc->retryflags = RETRYFLAG_RETRY;
}

std::vector<std::string> option_texts(QE *qe, int key)
{
    struct Wanted {
        int key;
        std::vector<std::string> texts;
    } wanted{key, {}};
    qe_foreach_option(
        qe,
        [](mgp_option_t *o, void *arg) {
            Wanted *w = (Wanted *)arg;
            if (o->key == w->key)
                w->texts.emplace_back((const char *)o->vbuf.ptr, o->vbuf.len);
        },
        &wanted);
    return wanted.texts;
}

// A message that fails again and again, refused by the peer or before it reached it, is
// retried each time and carries the reason (and reason text) of its last failure only.
TEST_F(Window, EachFailureReplacesTheReason)
{
    long_connector();
    set_window(5);
    conn->func_update_retries = retry_every_failure;
    QE *qe = long_entry(10);
    vbuf_t errortext;
    vbuf_init0(&errortext);
    struct Failure {
        int status;
        const char *text; // NULL: refused by the peer, which gives no text
        std::vector<std::string> texts;
    };
    for (const Failure &f : {Failure{17, nullptr, {}}, Failure{30, "queue full", {"queue full"}},
                             Failure{31, "no credit", {"no credit"}}}) {
        SCOPED_TRACE(f.status);
        if (f.text == nullptr) {
            int trn = cc->trn;
            ASSERT_EQ(connector_send(lc.ct, qe, nullptr, &errortext), 0);
            lc.send_peer("NACK " + std::to_string(trn) + " " + std::to_string(f.status) + "\n");
            ASSERT_EQ(read(), 0);
        } else {
            connector_retry_or_terminate(cc, qe, MGP_SMSCOP_BEFORESEND, CONNECTOR_EVENT_SEND, 0,
                                         f.status, f.text);
        }
        std::vector<QE *> back = take_queued(conn);
        ASSERT_EQ(back, std::vector<QE *>{qe});
        EXPECT_EQ(option_texts(qe, KEY_REASON), std::vector<std::string>{std::to_string(f.status)});
        EXPECT_EQ(option_texts(qe, KEY_REASONTEXT), f.texts);
    }
    qe_free(qe);
    vbuf_freeptr(&errortext);
}

// Closing waits for the answers to the requests in the windows, not for those of logins
// and logouts, which go; a paused instance is not counted and keeps its window.
TEST(CloseCount, CountsOutstandingRequestsOfInstancesNotPaused)
{
    LoopConnector lc;
    const int kinds[] = {OPPENDING_FLAG_LOGIN, OPPENDING_FLAG_LOGOUT, OPPENDING_FLAG_MESSAGE,
                         OPPENDING_FLAG_MESSAGE};
    int trn = 1;
    for (int kind : kinds) {
        oppending_t *op = oppending_create();
        op->flags = OPPENDING_FLAG_RESPONSE | kind;
        op->trn = trn++;
        vbuf_append(&op->vbuf, "PING\n");
        ASSERT_EQ(connector_send_pending(lc.ct, op, 0), 0);
    }
    int counter = 5;
    cc_setflags(lc.cc, CC_FLAG_THREAD_PAUSED);
    cc_count_outstanding(lc.cc, &counter);
    EXPECT_EQ(counter, 5);
    EXPECT_EQ(pbuf_size(lc.cc->opssent), 4);

    cc_clearflags(lc.cc, CC_FLAG_THREAD_PAUSED);
    cc_count_outstanding(lc.cc, &counter);
    EXPECT_EQ(counter, 7);
    EXPECT_EQ(pbuf_size(lc.cc->opssent), 2);
    loopproto_seen_t lp = loopproto_seen(lc.lp);
    ASSERT_EQ(lp.cleared.size(), 2u);
    EXPECT_EQ(lp.cleared[0].trn, 1);
    EXPECT_EQ(lp.cleared[1].trn, 2);
}

// Pointer equality, not equal content: of two entries with the same id only the given one
// comes out, and only once.
TEST(ExtractQe, TakesOutExactlyThatEntry)
{
    list_t *list = list_create(LISTTYPE_LL, nullptr, nullptr);
    QE *a = qe_create();
    QE *b = qe_create();
    snprintf(b->id_s, sizeof b->id_s, "%s", a->id_s);
    list_insert(list, a);
    list_insert(list, b);
    EXPECT_EQ(connector_queue_extractqe(list, b), b);
    EXPECT_EQ(connector_queue_extractqe(list, b), nullptr);
    EXPECT_EQ(list_size(list), 1);
    EXPECT_EQ(list_extractfirst(list), a);
    EXPECT_EQ(connector_queue_extractqe(nullptr, a), nullptr);
    qe_free(a);
    qe_free(b);
    list_destroy(list);
}

// A bounce ends the session: the flag holds until the instance leaves it.
TEST(Bounce, EndsTheCurrentSession)
{
    LoopConnector lc;
    cc_bounce(lc.cc);
    EXPECT_TRUE(cc_getflags(lc.cc) & CC_FLAG_BOUNCE);
    cc_setstate(lc.cc, KAXTHREADSTATE_IDLE);
    EXPECT_FALSE(cc_getflags(lc.cc) & CC_FLAG_BOUNCE);
    cc_bounce(nullptr);
}

TEST(TransactionNumbers, StepByProtocol)
{
    struct Case {
        protocol_t protocol;
        subprotocol_t sub;
        int from;
        int first, second;
    };
    const Case cases[] = {
        {PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, 253, 253, 255},
        {PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, 255, 255, 1},
        {PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, 255, 255, 257},
        {PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT, INT_MAX, INT_MAX, 1},
        {PROTOCOL_UCP, SUBPROTOCOL_DEFAULT, 99, 99, 100},
    };
    LoopConnector lc;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.from);
        lc.connector->protocol = c.protocol;
        lc.connector->subprotocol = c.sub;
        lc.cc->trn = c.from;
        EXPECT_EQ(cc_trninc(lc.cc), c.first);
        EXPECT_EQ(cc_trninc(lc.cc), c.second);
    }
    EXPECT_EQ(cc_trninc(nullptr), 0);
}

// The adaptive window after one 10-second period of responses, by the monotonic clock of
// the thread view.
TEST(AdaptiveWindow, MovesByTheMeasuredRate)
{
    struct Case {
        const char *name;
        int ws, delta, prevrate; // state before; prevrate: rate measured at ws - delta
        int responses;
        int periods;
        int rate, ws_after; // rate measured at the last period's size
    };
    const Case cases[] = {
        {"first period", 1, 1, 0, 600, 1, 60, 2},
        {"slower than before turns back", 3, 1, 60, 400, 1, 40, 2},
        {"faster goes on", 3, 1, 30, 400, 1, 40, 4},
        {"below 10 per second is measured", 1, 1, 0, 50, 1, 5, 2},
        {"down again from the cap", 99, 1, 0, 100, 2, 10, 98},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoopConnector lc;
        connectorthread_t *ct = lc.ct;
        ct->connector_flags[CONNECTOR_FLAGS2] |= CONNECTOR_FLAG2_WINDOWSIZE_AUTO;
        cc_windowsize_t *w = cc_windowsize_init(lc.cc, 2);
        w->ws = c.ws;
        w->delta = c.delta;
        int prev = c.ws - c.delta;
        if (prev >= 1 && prev <= 99)
            w->mps[prev] = c.prevrate;
        time_t t = 1000;
        for (int p = 0; p < c.periods; p++) {
            ct->now.monotonic = {t, 0};
            for (int i = 1; i < c.responses; i++)
                cc_windowsize_update(ct);
            t += 10;
            ct->now.monotonic = {t, 0};
            cc_windowsize_update(ct);
            t += 1;
        }
        EXPECT_EQ(lc.cc->wsinfo->ws, c.ws_after);
        int measured = c.ws_after - lc.cc->wsinfo->delta;
        EXPECT_EQ(lc.cc->wsinfo->mps[measured], c.rate);
        ct_update2(ct, 1);
        EXPECT_EQ(ct->opsmaxoutstanding, c.ws_after);
    }

    // Without WINDOWSIZE auto the state goes.
    LoopConnector lc;
    cc_windowsize_init(lc.cc, 2);
    cc_windowsize_update(lc.ct);
    EXPECT_EQ(lc.cc->wsinfo, nullptr);
}

} // namespace

// A reply completed on another thread after its session ended must not reach the client of
// the instance's next session.
TEST_F(Window, ReplyForAnEndedSessionIsDropped)
{
    uint32_t first = cc_session(cc);
    auto reply = [](int trn) {
        oppending_t *op = oppending_create();
        op->trn = trn;
        vbuf_append(&op->vbuf, "PONG\n");
        return op;
    };
    EXPECT_EQ(cc_add_reply_for_session(cc, first, reply(1)), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    cc_new_connection(cc, sv[0]); // the next session begins
    EXPECT_NE(cc_session(cc), first);
    EXPECT_EQ(cc_add_reply_for_session(cc, first, reply(2)), -1);
    EXPECT_EQ(cc_add_reply_for_session(cc, cc_session(cc), reply(3)), 0);
    mutex_lock(cc->pending_replies_lock);
    ASSERT_EQ(pbuf_size(cc->pending_replies), 2);
    EXPECT_EQ(((oppending_t *)pbuf_getat(cc->pending_replies, 0))->trn, 1);
    EXPECT_EQ(((oppending_t *)pbuf_getat(cc->pending_replies, 1))->trn, 3);
    mutex_unlock(cc->pending_replies_lock);
    close(sv[1]);
}

// ---- Replies queued for the writer ----------------------------------------------------

namespace {

oppending_t *reply_op(int trn, const std::string &bytes)
{
    oppending_t *op = oppending_create();
    op->trn = trn;
    vbuf_append2(&op->vbuf, bytes.data(), (int)bytes.size());
    return op;
}

// Reads at fd until size bytes came or ten seconds passed.
std::string read_peer(int fd, size_t size)
{
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[4096];
    while (got.size() < size && std::chrono::steady_clock::now() < until) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = read(fd, buf, std::min(sizeof buf, size - got.size()));
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

std::vector<int> queued_trns(connectorchild_t *cc)
{
    std::vector<int> trns;
    mutex_lock(cc->pending_replies_lock);
    for (int i = 0; i < pbuf_size(cc->pending_replies); i++)
        trns.push_back(((oppending_t *)pbuf_getat(cc->pending_replies, i))->trn);
    mutex_unlock(cc->pending_replies_lock);
    return trns;
}

} // namespace

TEST_F(Window, ReadyRepliesGoOutWholeAndInOrder)
{
    std::string want;
    for (int i = 1; i <= 60; i++) {
        std::string line = "REPLY " + std::to_string(i) + " " + std::string((size_t)i * 5, 'r') + "\n";
        want += line;
        ASSERT_EQ(cc_add_reply_for_session(cc, cc_session(cc), reply_op(i, line)), 0);
    }
    EXPECT_EQ(connector_send_replies(lc.ct), 1);
    EXPECT_EQ(lc.ct->pending_replies, 0);
    EXPECT_TRUE(queued_trns(cc).empty());
    EXPECT_EQ(read_peer(lc.peer, want.size()), want);
    EXPECT_EQ(connector_send_replies(lc.ct), 0);
}

// While the writer waits for a peer that stopped reading, a reader still queues its reply
// at once; the reply follows the one being written, whole.
TEST_F(Window, APeerThatStopsReadingDoesNotHoldUpQueuing)
{
    ZOVSocket *fb = fd_fb_get(cc->FD);
    ASSERT_NE(fb, nullptr);
    int small = 4096;
    ASSERT_EQ(setsockopt(fb->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    fb->write_timeout = 300; // far longer than the test waits
    fd_fb_release(fb);
    std::string big(1 << 20, 'B');
    ASSERT_EQ(cc_add_reply_for_session(cc, cc_session(cc), reply_op(1, big)), 0);
    std::atomic<bool> flushed{false};
    std::thread writer([&] {
        connector_send_replies(lc.ct);
        flushed = true;
    });
    // The write has begun and cannot end: the peer holds what fitted and reads nothing.
    ASSERT_TRUE(wait_until([&] {
        int n = 0;
        ioctl(lc.peer, FIONREAD, &n);
        return n > 0;
    }));
    EXPECT_EQ(cc_add_reply_for_session(cc, cc_session(cc), reply_op(2, "after\n")), 0);
    EXPECT_FALSE(flushed);
    std::string got;
    std::thread reader([&] { got = read_peer(lc.peer, big.size() + 6); });
    writer.join();
    EXPECT_EQ(connector_send_replies(lc.ct), 1);
    reader.join();
    EXPECT_EQ(got.size(), big.size() + 6);
    EXPECT_TRUE(got == big + "after\n");
}

// Over TLS a write that fails at the time-out (the peer reads nothing) ends the connection,
// and no reply taken for it is queued again: the write does not say how much went out, so
// one written again could answer its request twice.
TEST_F(Window, AFailedTlsWriteOfRepliesQueuesNoneAgainAndEndsTheConnection)
{
    if (!openssl_installed())
        GTEST_SKIP() << "no openssl program";
    TempDir dir("replytls");
    TlsPeerSession tls;
    ASSERT_EQ(tls.start(dir.path()), "");
    const std::string big(1 << 20, 'B');
    cc_new_connection(cc, dup(SSL_get_fd((SSL *)tls.ours)));
    cc_setstate(cc, KAXTHREADSTATE_CONNECTED);
    ZOVSocket *fb = fd_fb_get(cc->FD);
    ASSERT_NE(fb, nullptr);
    // Room for a few TLS records, far from the big reply.
    int room = 65536;
    ASSERT_EQ(setsockopt(SSL_get_fd((SSL *)tls.ours), SOL_SOCKET, SO_SNDBUF, &room, sizeof room),
              0);
    fb->write_timeout = 2;
    fb->ssl = tls.ours;
    // Two small replies reach the peer; the big one after them cannot.
    ASSERT_EQ(cc_add_reply_for_session(cc, cc_session(cc), reply_op(1, "R1\n")), 0);
    ASSERT_EQ(cc_add_reply_for_session(cc, cc_session(cc), reply_op(2, "R2\n")), 0);
    ASSERT_EQ(cc_add_reply_for_session(cc, cc_session(cc), reply_op(3, big)), 0);
    ASSERT_EQ(cc_add_reply_for_session(cc, cc_session(cc), reply_op(4, "R4\n")), 0);
    connector_send_replies(lc.ct);
    EXPECT_TRUE(queued_trns(cc).empty());
    EXPECT_EQ(lc.ct->pending_replies, 0);
    ZOVSocket *after = fd_fb_get(cc->FD);
    EXPECT_EQ(after, nullptr) << "the connection goes on";
    fd_fb_release(after);
    SSL *peer = (SSL *)tls.peer_end();
    timeval tv = {10, 0};
    setsockopt(SSL_get_fd(peer), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    while (got.size() < 6) {
        int k = SSL_read(peer, buf, sizeof buf);
        ASSERT_GT(k, 0);
        got.append(buf, (size_t)k);
    }
    fb->ssl = nullptr; // the TLS fixture's own
    fd_fb_release(fb);
    EXPECT_EQ(got.substr(0, 6), "R1\nR2\n");
}

// On a plain connection a peer that reads nothing is waited for: the write takes what the
// socket has room for, the rest of the reply it cut and the replies after it go back to the
// front of the queue, nothing else is written in between, and once the
// peer reads, every reply arrives whole, in order, once.
TEST_F(Window, RepliesAPeerDoesNotReadWaitForItAndArriveWholeOnce)
{
    const std::string big(1 << 20, 'B');
    int sv[2] = {-1, -1};
    ZOVSocket *fb = nullptr;
    ASSERT_NO_FATAL_FAILURE(connect_small_pair(sv, &fb));
    ASSERT_EQ(cc_add_reply_for_session(cc, cc_session(cc), reply_op(1, "R1\n")), 0);
    ASSERT_EQ(cc_add_reply_for_session(cc, cc_session(cc), reply_op(2, "R2\n")), 0);
    ASSERT_EQ(cc_add_reply_for_session(cc, cc_session(cc), reply_op(3, big)), 0);
    ASSERT_EQ(cc_add_reply_for_session(cc, cc_session(cc), reply_op(4, "R4\n")), 0);
    connector_send_replies(lc.ct);
    EXPECT_EQ(queued_trns(cc), (std::vector<int>{3, 4}));
    EXPECT_EQ(lc.ct->pending_replies, 2);
    ZOVSocket *after = fd_fb_get(cc->FD);
    EXPECT_NE(after, nullptr) << "the connection was ended";
    fd_fb_release(after);
    // A request written now would land inside the cut reply: it waits behind it.
    oppending_t *request = oppending_create();
    request->trn = 5;
    vbuf_append2(&request->vbuf, "Q5\n", 3);
    EXPECT_EQ(connector_send_pending(lc.ct, request, 0), 0);
    EXPECT_EQ(queued_trns(cc), (std::vector<int>{3, 4, 5}));

    std::string got;
    std::thread reader([&] { got = read_peer(sv[1], big.size() + 12); });
    for (int i = 0; i < 100 && !queued_trns(cc).empty(); i++)
        connector_send_replies(lc.ct);
    reader.join();
    EXPECT_TRUE(queued_trns(cc).empty());
    EXPECT_TRUE(got == "R1\nR2\n" + big + "R4\nQ5\n")
            << got.size() << " bytes, ending "
            << got.substr(got.size() > 8 ? got.size() - 8 : 0);
    close(sv[1]);
    fd_fb_release(fb);
}

// A connection so full that not a byte of the replies goes out leaves them waiting whole:
// they still go before anything else, so that a later record (an unbind's answer, a
// request) never overtakes answers to earlier requests.
TEST_F(Window, RepliesLeftWholeByAFullConnectionStillGoFirst)
{
    int sv[2] = {-1, -1};
    ZOVSocket *fb = nullptr;
    ASSERT_NO_FATAL_FAILURE(connect_small_pair(sv, &fb));
    // Filled to the last byte by an earlier write.
    std::string filler;
    char block[4096];
    memset(block, 'F', sizeof block);
    for (;;) {
        ssize_t w = send(sv[0], block, sizeof block, MSG_DONTWAIT);
        if (w <= 0)
            break;
        filler.append(block, (size_t)w);
    }
    ASSERT_EQ(cc_add_reply_for_session(cc, cc_session(cc), reply_op(1, "R1\n")), 0);
    ASSERT_EQ(cc_add_reply_for_session(cc, cc_session(cc), reply_op(2, "R2\n")), 0);
    connector_send_replies(lc.ct);
    EXPECT_EQ(queued_trns(cc), (std::vector<int>{1, 2}));
    oppending_t *later = oppending_create();
    later->trn = 3;
    vbuf_append2(&later->vbuf, "Q3\n", 3);
    EXPECT_EQ(connector_send_pending(lc.ct, later, 0), 0);
    EXPECT_EQ(queued_trns(cc), (std::vector<int>{1, 2, 3}));

    std::string got;
    std::thread reader([&] { got = read_peer(sv[1], filler.size() + 9); });
    for (int i = 0; i < 100 && !queued_trns(cc).empty(); i++)
        connector_send_replies(lc.ct);
    reader.join();
    EXPECT_TRUE(got == filler + "R1\nR2\nQ3\n")
        << got.size() << " bytes, ending " << got.substr(got.size() > 9 ? got.size() - 9 : 0);
    close(sv[1]);
    fd_fb_release(fb);
}

// The reader stops at a bound of unwritten answers counted in bytes as well as records: one
// record may hold the answers of a whole batch, and a peer that never reads would otherwise
// have a few hundred such records read, saved and answered into memory.
TEST_F(Window, UnwrittenAnswersAreBoundedByTheirBytes)
{
    EXPECT_FALSE(connector_replies_backlogged(cc));
    ASSERT_EQ(cc_add_reply_for_session(cc, cc_session(cc), reply_op(1, std::string(32 * 1024, 'A'))), 0);
    EXPECT_FALSE(connector_replies_backlogged(cc));
    ASSERT_EQ(cc_add_reply_for_session(cc, cc_session(cc), reply_op(2, std::string(32 * 1024, 'B'))), 0);
    EXPECT_TRUE(connector_replies_backlogged(cc)) << "two batches' answers, 64 KiB";
    cc_forget_cut_reply(cc);
    mutex_lock(cc->pending_replies_lock);
    while (pbuf_size(cc->pending_replies) > 0)
        oppending_free((oppending_t *)pbuf_extractfirst(cc->pending_replies));
    mutex_unlock(cc->pending_replies_lock);
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(cc_add_reply_for_session(cc, cc_session(cc), reply_op(i, "R\n")), 0);
    EXPECT_TRUE(connector_replies_backlogged(cc)) << "256 short records";
}

// A reply the writer writes itself that a time-out cuts ends the connection: the next PDU
// would follow the cut one and be read as part of it.
TEST_F(Window, AWriteCutInsideAPduEndsTheConnection)
{
    ZOVSocket *fb = fd_fb_get(cc->FD);
    ASSERT_NE(fb, nullptr);
    int small = 4096;
    ASSERT_EQ(setsockopt(fb->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    fb->write_timeout = 2;
    fd_fb_release(fb);
    EXPECT_EQ(connector_send_pending(lc.ct, reply_op(1, std::string(1 << 20, 'B')), 0), -2);
}
