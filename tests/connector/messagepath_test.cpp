// The whole road of outgoing messages over the loop protocol: received, routed, queued,
// fetched, split, sent within the window, answered and finished, by instance threads.
#include "support/messagepath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "connector/cccurrent.h"
#include "connector/ccconnect.h"
#include "connector/cclimits.h"
#include "connector/ccqueue.h"
#include "connector/ccrefresh.h"
#include "connector/ccfetch.h"
#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "connector/qepdu.h"
#include "message/qe.h"
#include "message/udh.h"
#include "runtime/io.h"
#include "runtime/pbuf.h"
#include "support/loopproto.h"

namespace {

const int NACK_BUSY = 17;
const int NACK_NO_ROUTE = 20;

// Four instances with a window of 2 send 3000 messages received while they run, half of
// them long (two or three parts, so that parts wait for room in the window); each peer
// refuses some of its SENDs. Every message is finished exactly once, as
// delivered when all its parts were accepted and as failed with the peer's status when one
// was refused; no part is sent twice or left out, and nothing is left in a queue or window.
TEST(MessagePath, ManyInstancesFinishEveryMessageOnce)
{
    const int instances = 4;
    const int messages = 3000;
    std::vector<LoopPeerScript> scripts(instances);
    for (int i = 0; i < instances; i++) {
        // Every 11th SEND refused, from a different place on each instance.
        for (int n = 0; n < 2 * messages; n++)
            scripts[i].send_status.push_back(
                    (n + i) % 11 != 5 ? 0 : n % 2 != 0 ? NACK_BUSY : NACK_NO_ROUTE);
    }
    MessagePath mp(instances, 2, scripts);
    mp.start();

    std::map<std::string, int> ids; // id -> message number
    std::vector<int> parts(messages);
    size_t pdus = 0;
    for (int m = 0; m < messages; m++) {
        int len = m % 3 == 1 ? 200 : m % 6 == 2 ? 400 : 40 + m % 100;
        parts[m] = len <= 160 ? 1 : (len + 152) / 153;
        pdus += parts[m];
        std::string text(len, (char)('A' + m % 26));
        qeid_t id{};
        ASSERT_EQ(mp.receive(mp.entry("4917" + std::to_string(100000 + m), text), &id), 0);
        ASSERT_TRUE(ids.emplace(id.id_s, m).second) << "id given twice: " << id.id_s;
    }
    ASSERT_TRUE(mp.wait_finished(messages)) << mp.finished() << " of " << messages;
    mp.stop();

    // What each message should have come to, from what the peers read and answered.
    std::map<int, int> refused; // message -> the peer's status
    size_t sends = 0;
    std::map<int, int> sends_of;
    for (int i = 0; i < instances; i++) {
        int n = 0;
        for (const std::string &line : mp.peers[i]->lines()) {
            std::vector<std::string> f = loopproto_fields(line);
            ASSERT_EQ(f.size(), 4u) << line;
            ASSERT_EQ(f[0], "SEND") << line;
            int m = std::stoi(f[2].substr(4)) - 100000;
            ASSERT_TRUE(m >= 0 && m < messages) << line;
            int status = scripts[i].send_status[n++];
            if (status != 0)
                refused[m] = status;
            sends_of[m]++;
            sends++;
        }
    }
    EXPECT_EQ(sends, pdus);

    std::map<std::string, mp_finish_t> got = mp.finishes();
    EXPECT_EQ(got.size(), (size_t)messages);
    int failed = 0;
    for (const auto &[id, m] : ids) {
        SCOPED_TRACE("message " + std::to_string(m) + " id " + id);
        auto it = got.find(id);
        ASSERT_NE(it, got.end()) << "never finished";
        const mp_finish_t &f = it->second;
        EXPECT_EQ(f.count, 1);
        EXPECT_EQ(sends_of[m], parts[m]);
        auto r = refused.find(m);
        if (r == refused.end()) {
            EXPECT_EQ(f.status, MGP_STATUS_DELIVERED);
            EXPECT_EQ(f.smscid.rfind("S", 0), 0u) << f.smscid;
        } else {
            failed++;
            EXPECT_EQ(f.status, MGP_STATUS_FAILED);
            EXPECT_EQ(f.reason, r->second);
        }
    }
    EXPECT_GT(failed, 0);
    EXPECT_LT(failed, messages);
    EXPECT_EQ(mp.retries(), 0);
    EXPECT_EQ(mp.send_errors(), 0);
    EXPECT_EQ(connector_queuesize(mp.out, 0), 0);
    for (int i = 0; i < instances; i++) {
        EXPECT_EQ(mp.opssent(i), 0) << i;
        EXPECT_EQ(mp.waiting(i), 0) << i;
    }
}

// What the splitter handed to the send slot, before the loop protocol encodes it.
struct PduSeen {
    int seqno;
    size_t length;
    int concatref, concatmax, concatseq;
};
std::vector<PduSeen> pdus_seen;
connector_send_func_t loop_send;

int record_pdu(connectorthread_t *ct, qepdu_t *pdu)
{
    PduSeen s{pdu->seqno, (size_t)vbuf_length(&pdu->msg), -1, -1, -1};
    if (pdu->udh != nullptr) {
        s.concatref = pdu->udh->concatref;
        s.concatmax = pdu->udh->concatmax;
        s.concatseq = pdu->udh->concatseq;
    }
    pdus_seen.push_back(s);
    return loop_send(ct, pdu);
}

// One instance, driven by hand: a 161-character GSM text goes out as 153 + 8 characters
// with the concatenation header; a window of 1 holds the second part until the first is
// answered, and the entry is delivered once, after the second answer.
TEST(MessagePath, LongTextThroughWindowOfOne)
{
    MessagePath mp(1, 1);
    pdus_seen.clear();
    loop_send = mp.out->func_send;
    mp.out->func_send = record_pdu;

    std::string text(161, 'x');
    qeid_t id{};
    ASSERT_EQ(mp.receive(mp.entry("4917012345", text), &id), 0);
    EXPECT_EQ(connector_queuesize(mp.out, 0), 1);
    std::string sent;
    ASSERT_EQ(mp.send_next(0, &sent), 0);
    EXPECT_EQ(sent, id.id_s);

    ASSERT_EQ(pdus_seen.size(), 2u);
    EXPECT_EQ(pdus_seen[0].length, 153u);
    EXPECT_EQ(pdus_seen[1].length, 8u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(pdus_seen[i].seqno, i + 1);
        EXPECT_EQ(pdus_seen[i].concatmax, 2) << i;
        EXPECT_EQ(pdus_seen[i].concatseq, i + 1) << i;
    }
    EXPECT_EQ(pdus_seen[0].concatref, pdus_seen[1].concatref);
    EXPECT_GE(pdus_seen[0].concatref, 0);

    LoopPeer &peer = *mp.peers[0];
    ASSERT_TRUE(peer.wait_lines(1));
    EXPECT_EQ(peer.lines()[0], "SEND 1 4917012345 " + loopproto_hex(std::string(153, 'x')));
    EXPECT_EQ(mp.waiting(0), 1);
    mp.write_waiting(0); // the window is full: nothing goes
    EXPECT_EQ(mp.waiting(0), 1);

    // The reader's turn: reads until the peer's n-th answer has been handled.
    auto read_answers = [&](size_t n) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (loopproto_seen(mp.lp).responses.size() < n &&
               std::chrono::steady_clock::now() < limit)
            mp.read(0);
        return loopproto_seen(mp.lp).responses.size() == n;
    };
    ASSERT_TRUE(read_answers(1));
    EXPECT_EQ(mp.finished(), 0u);
    EXPECT_EQ(peer.lines().size(), 1u);
    mp.write_waiting(0);
    ASSERT_TRUE(peer.wait_lines(2));
    EXPECT_EQ(peer.lines()[1], "SEND 2 4917012345 " + loopproto_hex(std::string(8, 'x')));
    EXPECT_EQ(mp.waiting(0), 0);

    ASSERT_TRUE(read_answers(2));
    std::map<std::string, mp_finish_t> got = mp.finishes();
    ASSERT_EQ(got.size(), 1u);
    const mp_finish_t &f = got[id.id_s];
    EXPECT_EQ(f.count, 1);
    EXPECT_EQ(f.status, MGP_STATUS_DELIVERED);
    EXPECT_EQ(f.smscid, "S1");
    EXPECT_EQ(mp.opssent(0), 0);
    mp.out->func_send = loop_send;
}

// A peer that hangs up with three SENDs unanswered: the disconnect puts the three entries
// back for another try, and on the next connection each is sent once more and delivered
// once; nothing is lost and nothing goes twice.
TEST(MessagePath, APeerHangingUpWithThreeInFlightGetsEachSentAgainOnce)
{
    LoopPeerScript first;
    first.send_status = {LOOPPEER_SILENT, LOOPPEER_SILENT, LOOPPEER_SILENT};
    first.close_at = 4; // on the keep-alive that follows the three SENDs
    MessagePath mp(1, 3, {first});
    mp.out->retrytime = 0; // what went out may go again at once
    std::set<std::string> dests;
    for (int m = 0; m < 3; m++) {
        std::string dest = "491700000" + std::to_string(m);
        dests.insert(dest);
        qeid_t id{};
        ASSERT_EQ(mp.receive(mp.entry(dest, "text " + std::to_string(m)), &id), 0);
    }
    connectorthread_t *ct = mp.writers[0];
    for (int m = 0; m < 3; m++)
        ASSERT_EQ(mp.send_next(0), 0);
    ASSERT_TRUE(mp.peers[0]->wait_lines(3));
    EXPECT_EQ(mp.opssent(0), 3);
    ASSERT_EQ(mp.out->func_keepalive(ct), 0);
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mp.read(0) != ZOV_READ_GONE)
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the peer never hung up";

    connector_disconnect(mp.cc[0]);
    EXPECT_EQ(mp.opssent(0), 0);
    EXPECT_EQ(connector_queuesize(mp.out, 0), 3);
    EXPECT_EQ(mp.retries(), 3); // one try counted for each
    EXPECT_EQ(mp.finished(), 0u);

    mp.reconnect(0);
    mp.start();
    ASSERT_TRUE(mp.wait_finished(3)) << mp.finished();
    mp.stop();
    for (const auto &[id, f] : mp.finishes()) {
        EXPECT_EQ(f.count, 1) << id;
        EXPECT_EQ(f.status, MGP_STATUS_DELIVERED) << id;
        EXPECT_EQ(f.tries, 1) << id;
    }
    std::vector<std::string> again = mp.peers[0]->lines();
    ASSERT_EQ(again.size(), 3u);
    std::set<std::string> sent;
    for (const std::string &line : again) {
        std::istringstream words(line);
        std::string verb, trn, dest;
        words >> verb >> trn >> dest;
        EXPECT_EQ(verb, "SEND");
        sent.insert(dest);
    }
    EXPECT_EQ(sent, dests);
}

// The refresh pause taken again and again while four instances carry traffic: every
// instance and reader stops at its refresh point, nothing is written while all are
// paused, and every message is still delivered exactly once.
TEST(MessagePath, RefreshPausesUnderLoadLoseNothing)
{
    const int messages = 800;
    // Short turns, but as long a limit as a loaded machine may need to pause them all.
    connector_limits.refresh_turn_msecs = 50;
    connector_limits.refresh_pause_secs = 400;
    MessagePath mp(4, 2);
    mp.start();
    std::atomic<bool> done{false};
    std::atomic<int> pauses{0}, failed{0}, moved{0};
    std::thread pauser([&] {
        while (!done.load()) {
            pbuf_t *children = nullptr;
            // The receiving instance starts the pass, as an administrative command would.
            if (connector_lockall(mp.in.cc, &children) != 1)
                failed++;
            size_t before = loopproto_seen(mp.lp).sent.size();
            std::this_thread::yield();
            if (loopproto_seen(mp.lp).sent.size() != before)
                moved++;
            connector_unlockall(mp.in.cc, children);
            pbuf_free(children);
            pauses++;
            // Let traffic run between two pauses, as between two reloads.
            mp.wait_finished(std::min<size_t>(mp.finished() + 200, messages),
                             std::chrono::seconds(5));
        }
    });
    std::map<std::string, int> ids;
    for (int m = 0; m < messages; m++) {
        qeid_t id{};
        ASSERT_EQ(mp.receive(mp.entry("4917" + std::to_string(200000 + m), "hello"), &id), 0);
        ids.emplace(id.id_s, m);
    }
    // Pauses hold the road up; a loaded machine may need far longer than the road alone.
    bool all = mp.wait_finished(messages, std::chrono::seconds(120));
    done = true;
    pauser.join();
    mp.stop();
    connector_limits_reset();
    ASSERT_TRUE(all) << mp.finished() << " of " << messages;
    EXPECT_GT(pauses.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(moved.load(), 0);
    std::map<std::string, mp_finish_t> got = mp.finishes();
    EXPECT_EQ(got.size(), ids.size());
    for (const auto &[id, f] : got) {
        EXPECT_EQ(f.count, 1) << id;
        EXPECT_EQ(f.status, MGP_STATUS_DELIVERED) << id;
    }
}

} // namespace
