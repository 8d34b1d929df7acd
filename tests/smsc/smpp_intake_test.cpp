// Pipelined intake on an SMPP session: requests written in one burst are read together, their
// messages saved as a batch and queued in arrival order, and every answer leaves in request
// order with the id of the message it answers.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccintake.h"
#include "connector/ccqueue.h"
#include "connector/ccreceive.h"
#include "connector/ccsettings.h"
#include "daemon/dynconf3.h"
#include "message/dlr.h"
#include "message/qe.h"
#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "routing/routelist.h"
#include "store/backend.h"
#include "store/ldb.h"
#include "store/qedb.h"
#include "support/ccqueuefixture.h"
#include "support/ccregistry.h"
#include "support/groupgate.h"
#include "support/smppfixture.h"
#include "support/testutil.h"

namespace {

connector_t *route_to_out(connectorchild_t *, routelist_t *, QE *, int *)
{
    return connector_getbyname("out");
}

std::atomic<int> saves_seen_queued; // saves that found a message of the burst queued already
connector_t *watched;
int save_watching_queue(connector_t *, QE *, vbuf_t *)
{
    if (connector_queuesize(watched, 0) > 0)
        saves_seen_queued++;
    return 0;
}
int save_fails(connector_t *, QE *, vbuf_t *) { return -1; }

std::string submit(uint32_t seq, const std::string &text = "hello")
{
    char len[3];
    snprintf(len, sizeof len, "%02X", (unsigned)text.size());
    std::string hex;
    for (unsigned char c : text) {
        char b[3];
        snprintf(b, sizeof b, "%02X", c);
        hex += b;
    }
    return pdu(SMPP_SUBMIT_SM, 0, seq,
               cstr("") + "0101" + cstr("4711") + "0101" + cstr("4670000") + "000000" + cstr("") +
                   cstr("") + "00000000" + len + hex);
}

// The message id of a submit_sm_resp body ("" when it carries none).
std::string message_id(const Got &g)
{
    return std::string(g.body.c_str());
}

class SmppIntake : public SmppSession {
protected:
    void SetUp() override
    {
        SmppSession::SetUp();
        test_seqno_open();
        registry_.add(t_.conn);
        registry_.add(out_.conn);
        routelist_dispatch.route = route_to_out;
        ASSERT_NO_FATAL_FAILURE(bind_server());
    }
    void TearDown() override
    {
        qe_db_backend_save = default_save_;
        registry_.empty_queues();
        routelist_dispatch = {};
        SmppSession::TearDown();
    }
    // Reads until n answers came (each read handles what has arrived); they are returned
    // in the order they were written.
    std::vector<Got> answers(size_t n)
    {
        std::vector<Got> out;
        for (int reads = 0; out.size() < n && reads < 50; reads++) {
            int rc = readop();
            EXPECT_TRUE(rc == 0 || rc == ZOV_READ_TIMEOUT) << rc;
            for (Got g = got(0); g.ok; g = got(0))
                out.push_back(g);
        }
        return out;
    }
    std::vector<std::string> queued_ids()
    {
        std::vector<std::string> ids;
        for (QE *qe : queued_entries(out_.conn))
            ids.push_back(qe_id_s(qe));
        return ids;
    }

    int (*const default_save_)(connector_t *, QE *, vbuf_t *) = qe_db_backend_save;
    TestConnector out_{PROTOCOL_SMPP, "out"};
    ConnectorRegistry registry_;
};

// Whole PDUs in one read, a PDU split across two reads, a header split across two reads:
// every submit is answered once, in order, with the id of the message queued for it, and
// the messages wait in their queue in arrival order.
TEST_F(SmppIntake, BurstIsAnsweredInOrderWithTheIdsOfItsQueuedMessages)
{
    const int n = 12;
    std::string burst;
    for (int i = 1; i <= n; i++)
        burst += submit((uint32_t)i, "text " + std::to_string(i));
    size_t pdulen = submit(1, "text 1").size();
    struct Case {
        const char *what;
        size_t cut; // first write ends here; 0: one write
    } cases[] = {
        {"one write", 0},
        {"a body split across reads", 4 * pdulen + 20},
        {"a header split across reads", 7 * pdulen + 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        saves_seen_queued = 0;
        watched = out_.conn;
        qe_db_backend_save = save_watching_queue;
        std::vector<Got> all;
        if (c.cut == 0) {
            send(burst);
            all = answers(n);
        } else {
            send(burst.substr(0, c.cut));
            all = answers(c.cut / pdulen);
            send(burst.substr(c.cut));
            std::vector<Got> rest = answers(n - all.size());
            all.insert(all.end(), rest.begin(), rest.end());
        }
        ASSERT_EQ(all.size(), (size_t)n);
        std::vector<std::string> ids = queued_ids();
        ASSERT_EQ(ids.size(), (size_t)n);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(all[i].h.command_id, SMPP_SUBMIT_SM_RESP);
            EXPECT_EQ(all[i].h.trn, i + 1);
            EXPECT_EQ(all[i].h.command_status, 0);
            EXPECT_EQ(message_id(all[i]), ids[i]) << "answer " << i + 1;
        }
        std::vector<QE *> queued = queued_entries(out_.conn);
        for (int i = 0; i < n; i++)
            EXPECT_STREQ(qe_option_get(queued[i], MGP_KEY_MESSAGE),
                         ("text " + std::to_string(i + 1)).c_str());
        if (c.cut == 0) { // read together, saved together: none queued before all were saved
            EXPECT_EQ(saves_seen_queued.load(), 0);
        }
        EXPECT_FALSE(got(100).ok) << "one answer too many";
        registry_.empty_queues();
    }
}

// A submit_sm that the network split into two segments 1.5 s apart is read whole and
// answered: the rest of a started PDU may take ten seconds, not one.
TEST_F(SmppIntake, APduSplitByTheNetworkIsReadWhole)
{
    std::string pdu = submit(1, "split in two");
    send(pdu.substr(0, 20));
    std::thread late([&] {
        // The gap is the network's delay, the very thing under test.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(write(peer_, pdu.data() + 20, pdu.size() - 20), (ssize_t)(pdu.size() - 20));
    });
    std::vector<Got> all = answers(1);
    late.join();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].h.command_id, SMPP_SUBMIT_SM_RESP);
    EXPECT_EQ(all[0].h.command_status, 0);
    std::vector<QE *> queued = queued_entries(out_.conn);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_STREQ(qe_option_get(queued[0], MGP_KEY_MESSAGE), "split in two");
}

// The reader does not wait for a sync while its peer has more to say: with the first
// batch's group write held, the reader reads on (each burst ends in the first bytes of the
// next request) and stages a second batch; nothing is answered before its group is
// durable; then all are answered in request order, and a group that fails refuses exactly
// its own requests (here the second batch's) while the others are accepted.
TEST_F(SmppIntake, ReadingGoesOnWhileABatchIsSyncedAndAFailedGroupRefusesItsOwn)
{
    GroupGate gate(true, 2);
    ASSERT_TRUE(gate.ok);
    auto read_once = [&] {
        deadline_t dl;
        deadline_init(5, &dl);
        return smpp_readop(ct_, &dl);
    };
    const std::string fourth = submit(4), seventh = submit(7);

    send(submit(1) + submit(2) + submit(3) + fourth.substr(0, 10));
    EXPECT_EQ(read_once(), 0);
    ASSERT_TRUE(gate.entered(1));
    send(fourth.substr(10) + submit(5) + submit(6) + seventh.substr(0, 10));
    EXPECT_EQ(read_once(), 0); // returns while the first group is held
    EXPECT_FALSE(got(100).ok) << "answered before its save was durable";
    EXPECT_EQ(connector_queuesize(out_.conn, 0), 0);
    gate.release();
    // The second group is being written: the seventh request goes into a third.
    ASSERT_TRUE(gate.entered(2));
    send(seventh.substr(10));
    EXPECT_EQ(read_once(), 0);
    EXPECT_EQ(connector_intake_drain(ct_), 0);
    std::vector<Got> res;
    for (Got g = got(1000); g.ok; g = got(200))
        res.push_back(g);
    ASSERT_EQ(res.size(), 7u);
    std::vector<std::string> ids = queued_ids();
    ASSERT_EQ(ids.size(), 4u);
    for (int i = 0; i < 7; i++) {
        bool refused = i >= 3 && i < 6;
        EXPECT_EQ(res[i].h.trn, i + 1);
        EXPECT_EQ(res[i].h.command_status, refused ? SMPP_ESME_RMSGQFUL : 0) << "answer " << i + 1;
        EXPECT_EQ(message_id(res[i]), refused ? "" : ids[i < 3 ? i : 3]) << "answer " << i + 1;
    }
    registry_.empty_queues();
}

// A submit read alone (a client that waits for each answer) gets its id from a counter
// write that is not synced on its own: a message that no store keeps is answered once the
// counter is synced, and one that the store keeps goes with its group, which carries the
// counter.
TEST_F(SmppIntake, AMessageReadAloneHasItsIdSyncedWithItsGroup)
{
    {
        CounterGate counter;
        ASSERT_TRUE(counter.ok);
        send(submit(9));
        std::vector<Got> res = answers(1);
        ASSERT_EQ(res.size(), 1u);
        EXPECT_EQ(res[0].h.command_status, 0);
        EXPECT_EQ(counter.syncs(), 1) << "answered before the counter was synced";
        registry_.empty_queues();
    }
    // The counter file cannot be synced and need not be; the second group fails.
    GroupGate gate(false, 2);
    CounterGate counter;
    ASSERT_TRUE(gate.ok && counter.ok);
    counter.fail(true);
    send(submit(1));
    std::vector<Got> res = answers(1);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].h.command_status, 0);
    EXPECT_EQ(queued_ids(), std::vector<std::string>{message_id(res[0])});
    EXPECT_EQ(counter.syncs(), 0) << "the counter was synced on its own";
    registry_.empty_queues();
    send(submit(2));
    res = answers(1);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].h.command_status, SMPP_ESME_RMSGQFUL);
    EXPECT_EQ(connector_queuesize(out_.conn, 0), 0);
    registry_.empty_queues();
}

// A failed save of the batch refuses each of its messages: queue full, no id, nothing
// queued. The session goes on and accepts the next message.
TEST_F(SmppIntake, FailedSaveRefusesEveryMessageOfTheBatch)
{
    qe_db_backend_save = save_fails;
    send(submit(1) + submit(2) + submit(3));
    std::vector<Got> res = answers(3);
    ASSERT_EQ(res.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(res[i].h.trn, i + 1);
        EXPECT_EQ(res[i].h.command_status, SMPP_ESME_RMSGQFUL);
        EXPECT_EQ(message_id(res[i]), "");
    }
    EXPECT_EQ(connector_queuesize(out_.conn, 0), 0);

    qe_db_backend_save = default_save_;
    send(submit(4));
    res = answers(1);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].h.command_status, 0);
    EXPECT_EQ(queued_ids(), std::vector<std::string>{message_id(res[0])});
}

// Answers to other requests keep their place: an enquire_link read between submits is
// answered after the submits before it and before those after it; a refused submit keeps
// its place among accepted ones.
TEST_F(SmppIntake, OtherAnswersKeepRequestOrder)
{
    std::string refused = pdu(SMPP_SUBMIT_SM, 0, 3,
                              cstr("") + "0101" + cstr("4711") + "0101" + cstr("4670000") +
                                  "000000" + cstr("99") + cstr("") + "0000000005" +
                                  "68656C6C6F"); // schedule_delivery_time that does not parse
    send(submit(1) + submit(2) + refused + pdu(SMPP_ENQUIRE_LINK, 0, 4, "") + submit(5));
    std::vector<Got> res = answers(5);
    ASSERT_EQ(res.size(), 5u);
    struct {
        uint32_t cmd;
        bool accepted;
    } want[] = {{SMPP_SUBMIT_SM_RESP, true},
                {SMPP_SUBMIT_SM_RESP, true},
                {SMPP_SUBMIT_SM_RESP, false},
                {SMPP_ENQUIRE_LINK_RESP, true},
                {SMPP_SUBMIT_SM_RESP, true}};
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(res[i].h.trn, i + 1);
        EXPECT_EQ(res[i].h.command_id, want[i].cmd);
        EXPECT_EQ(res[i].h.command_status == 0, want[i].accepted);
    }
    EXPECT_EQ(queued_ids(), (std::vector<std::string>{message_id(res[0]), message_id(res[1]),
                                                      message_id(res[4])}));
}

// A peer that writes a burst and goes: what was read is saved and queued all the same.
TEST_F(SmppIntake, BurstOfAPeerThatLeftIsQueued)
{
    send(submit(1) + submit(2) + submit(3));
    ASSERT_EQ(shutdown(peer_, SHUT_WR), 0);
    EXPECT_EQ(readop(), 0);
    EXPECT_EQ(readop(), ZOV_READ_GONE);
    EXPECT_EQ(connector_queuesize(out_.conn, 0), 3);
}

// Two sessions read bursts at once into one queue: each one's answers stay in its own
// request order and every answered message is queued once.
TEST_F(SmppIntake, ConcurrentSessionsKeepTheirOwnOrder)
{
    TestConnector second{PROTOCOL_SMPP, "smpp2"};
    second.conn->type = CONNECTOR_TYPE_IN;
    int peer2 = -1;
    connectorthread_t *ct2 = smpp_test_session(second.conn, second.cc, &peer2);
    ASSERT_NE(ct2, nullptr);
    int notify = 0;
    cc_setstate2(second.cc, KAXTHREADSTATE_BOUND, &notify);
    cc_setbindtype(second.cc, BINDTYPE_TRX);
    ct_update2(ct2, 1);

    const int rounds = 10, per = 20;
    auto run = [&](connectorthread_t *ct, int peer, std::vector<std::string> *ids) {
        uint32_t seq = 1;
        for (int r = 0; r < rounds; r++) {
            std::string burst;
            for (int i = 0; i < per; i++)
                burst += submit(seq + (uint32_t)i);
            ASSERT_EQ(write(peer, burst.data(), burst.size()), (ssize_t)burst.size());
            int answered = 0;
            for (int reads = 0; answered < per && reads < 50; reads++) {
                deadline_t dl;
                deadline_init(5, &dl);
                int rc = smpp_readop(ct, &dl);
                ASSERT_TRUE(rc == 0 || rc == ZOV_READ_TIMEOUT) << rc;
                for (Got g = read_pdu(peer, 0); g.ok; g = read_pdu(peer, 0)) {
                    ASSERT_EQ(g.h.trn, (int)seq) << "out of order";
                    ASSERT_EQ(g.h.command_status, 0);
                    ids->push_back(message_id(g));
                    seq++;
                    answered++;
                }
            }
            ASSERT_EQ(answered, per);
        }
    };
    std::vector<std::string> ids1, ids2;
    std::thread a(run, ct_, peer_, &ids1);
    std::thread b(run, ct2, peer2, &ids2);
    a.join();
    b.join();
    EXPECT_EQ(ids1.size() + ids2.size(), (size_t)(2 * rounds * per));
    std::vector<std::string> queued = queued_ids();
    std::sort(queued.begin(), queued.end());
    std::vector<std::string> answered = ids1;
    answered.insert(answered.end(), ids2.begin(), ids2.end());
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(queued, answered);
    connector_logout(second.cc);
    connectorthread_free(ct2);
    close(peer2);
}

// ---- Receipts read in a batch ------------------------------------------------------------

// A deliver_sm receipt from the handset 4670000 for the SMSC id kw.
std::string receipt(uint32_t seq, const std::string &kw)
{
    std::string text = "id:" + kw + " sub:001 dlvrd:001 submit date:2612121200 done date:2612121200 stat:DELIVRD err:000 text:";
    char len[3];
    snprintf(len, sizeof len, "%02X", (unsigned)text.size());
    std::string hex;
    for (unsigned char c : text) {
        char b[3];
        snprintf(b, sizeof b, "%02X", c);
        hex += b;
    }
    return pdu(SMPP_DELIVER_SM, 0, seq,
               cstr("") + "0101" + cstr("4670000") + "0101" + cstr("4711") + "040000" + cstr("") +
                   cstr("") + "00000000" + len + hex);
}

// The session reads receipts from its peer (an SMSC, here the bound peer allowed to send
// them) while the report engine holds the records of the messages they report on; the
// reports take the real receive path.
class SmppReceipts : public SmppIntake {
protected:
    void SetUp() override
    {
        SmppIntake::SetUp();
        saved_spool_ = spooldir;
        spooldir = xstrdup(spool_.c_str());
        dynconf3_init();
        write_file(std::filesystem::path(logs_.base()) / "server.cfg", "");
        dynconf3_t *conf = dynconf3_new();
        ASSERT_NE(conf, nullptr);
        dlr_refresh(conf);
        dynconf3_discard(conf);
        ASSERT_EQ(dlr_init(), 0);
        dlr_services.handle_received = connector_handle_received;
        t_.conn->flags2 |= CONNECTOR_FLAG2_ALLOW_INJECT_DLR;
    }
    void TearDown() override
    {
        dlr_services = dlr_services_t{};
        registry_.empty_queues();
        dlr_shutdown();
        dynconf3_destroy();
        kax_free(spooldir);
        spooldir = saved_spool_;
        SmppIntake::TearDown();
    }
    // The record of message id, sent through the session's connector and answered by the
    // SMSC with kw; its reports go to "out".
    void sent(const std::string &id, const std::string &kw)
    {
        QE *qe = qe_create();
        qe_option_add(qe, MGP_KEY_ID, id.c_str());
        qe_option_add(qe, MGP_KEY_DESTADDR, "4670000");
        qe_option_add(qe, MGP_KEY_SOURCEADDR, "4711");
        dlr_add(out_.cc, qe, 1);
        dlr_update(t_.cc, qe, kw.c_str());
        qe_free0(qe);
    }
    // The records the queued reports are for, in queue order.
    std::vector<std::string> reported()
    {
        std::vector<std::string> ids;
        for (QE *qe : queued_entries(out_.conn)) {
            const char *orig = qe_option_get(qe, MGP_KEY_ORIGID);
            ids.push_back(orig != nullptr ? orig : "?");
        }
        return ids;
    }

    TempDir spool_{"zovreceipts"};
    char *saved_spool_ = nullptr;
};

// Receipts read together: their reports are saved as one batch (none is queued before
// every save of the batch was made), queued in receipt order, and each receipt is answered
// after that, in order. A failed save refuses every receipt of its batch and queues
// nothing; the peer may send them again.
TEST_F(SmppReceipts, ABatchIsAnsweredOnceItsReportsAreSaved)
{
    const int n = 8;
    std::string burst;
    std::vector<std::string> want;
    for (int i = 1; i <= n; i++) {
        sent("100" + std::to_string(i), "K" + std::to_string(i));
        burst += receipt((uint32_t)i, "K" + std::to_string(i));
        want.push_back("100" + std::to_string(i));
    }
    saves_seen_queued = 0;
    watched = out_.conn;
    qe_db_backend_save = save_watching_queue;
    send(burst);
    std::vector<Got> res = answers(n);
    ASSERT_EQ(res.size(), (size_t)n);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(res[i].h.command_id, SMPP_DELIVER_SM_RESP);
        EXPECT_EQ(res[i].h.trn, i + 1);
        EXPECT_EQ(res[i].h.command_status, 0);
    }
    EXPECT_EQ(saves_seen_queued.load(), 0);
    EXPECT_EQ(reported(), want);
    registry_.empty_queues();

    sent("2001", "L1");
    sent("2002", "L2");
    qe_db_backend_save = save_fails;
    send(receipt(11, "L1") + submit(12) + receipt(13, "L2"));
    res = answers(3);
    ASSERT_EQ(res.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(res[i].h.trn, 11 + i);
        EXPECT_EQ(res[i].h.command_status, SMPP_ESME_RMSGQFUL);
    }
    EXPECT_EQ(connector_queuesize(out_.conn, 0), 0);
    EXPECT_FALSE(got(100).ok) << "one answer too many";
}

// Two sessions read bursts of receipts at once for records of one engine: every record is
// reported exactly once, each session's reports are queued in its receipt order, and every
// receipt is answered in order and accepted.
TEST_F(SmppReceipts, ConcurrentSessionsReportEachRecordOnce)
{
    TestConnector second{PROTOCOL_SMPP, "smpp2"};
    second.conn->type = CONNECTOR_TYPE_IN;
    second.conn->flags2 |= CONNECTOR_FLAG2_ALLOW_INJECT_DLR;
    // A second connection of the same SMSC: its receipts are for the first one's messages.
    second.conn->settings->dlr_connectors = pbuf_create(1, 1, nullptr);
    pbuf_append(second.conn->settings->dlr_connectors, xstrdup(t_.conn->name));
    dlr_services.reaches_same_smsc = connector_reaches_same_smsc;
    int peer2 = -1;
    connectorthread_t *ct2 = smpp_test_session(second.conn, second.cc, &peer2);
    ASSERT_NE(ct2, nullptr);
    int notify = 0;
    cc_setstate2(second.cc, KAXTHREADSTATE_BOUND, &notify);
    cc_setbindtype(second.cc, BINDTYPE_TRX);
    ct_update2(ct2, 1);

    const int rounds = 8, per = 25;
    for (int s = 0; s < 2; s++)
        for (int i = 0; i < rounds * per; i++)
            sent(std::to_string((s + 1) * 100000 + i),
                 std::to_string(s + 1) + "0" + std::to_string(i));
    auto run = [&](int s, connectorthread_t *ct, int peer) {
        uint32_t seq = 1;
        for (int r = 0; r < rounds; r++) {
            std::string burst;
            for (int i = 0; i < per; i++)
                burst += receipt(seq + (uint32_t)i,
                                 std::to_string(s + 1) + "0" + std::to_string(r * per + i));
            ASSERT_EQ(write(peer, burst.data(), burst.size()), (ssize_t)burst.size());
            int answered = 0;
            for (int reads = 0; answered < per && reads < 50; reads++) {
                deadline_t dl;
                deadline_init(5, &dl);
                int rc = smpp_readop(ct, &dl);
                ASSERT_TRUE(rc == 0 || rc == ZOV_READ_TIMEOUT) << rc;
                for (Got g = read_pdu(peer, 0); g.ok; g = read_pdu(peer, 0)) {
                    ASSERT_EQ(g.h.trn, (int)seq) << "out of order";
                    ASSERT_EQ(g.h.command_status, 0);
                    seq++;
                    answered++;
                }
            }
            ASSERT_EQ(answered, per);
        }
    };
    std::thread a(run, 0, ct_, peer_);
    std::thread b(run, 1, ct2, peer2);
    a.join();
    b.join();
    std::vector<std::string> mine[2];
    for (const std::string &id : reported())
        mine[id[0] == '1' ? 0 : 1].push_back(id);
    for (int s = 0; s < 2; s++) {
        SCOPED_TRACE(s);
        EXPECT_EQ(mine[s].size(), (size_t)(rounds * per));
        for (int i = 0; i < rounds * per && i < (int)mine[s].size(); i++)
            EXPECT_EQ(mine[s][i], std::to_string((s + 1) * 100000 + i));
    }
    connector_logout(second.cc);
    connectorthread_free(ct2);
    close(peer2);
}

} // namespace
