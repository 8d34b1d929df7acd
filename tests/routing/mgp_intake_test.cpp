// An MGP session reading SENDMESSAGEs that a client wrote at once: the messages already
// read share one save, each is answered with the id of its queued message in request order,
// a request of another kind keeps its answer's place, and a failed save refuses exactly the
// messages whose saves it held. A batch's messages share one save too.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccqueue.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/mgpserver.h"
#include "store/qedb.h"
#include "support/ccqueuefixture.h"
#include "support/intakefixture.h"
#include "support/peerio.h"
#include "support/testutil.h"

namespace {

int no_setup(connector_t *)
{
    return 0;
}

// One answer as the client reads it: the operation and its "key:value" lines.
struct Answer {
    int op = -1;
    std::vector<std::pair<int, std::string>> lines;
    std::string get(int key) const
    {
        for (const auto &l : lines)
            if (l.first == key)
                return l.second;
        return "";
    }
    bool has(int key) const
    {
        for (const auto &l : lines)
            if (l.first == key)
                return true;
        return false;
    }
};

std::string frame(int op, const std::vector<std::pair<int, std::string>> &options)
{
    char head[16];
    snprintf(head, sizeof head, "\002%03d\n", op);
    std::string out = head;
    for (const auto &o : options) {
        char key[8];
        snprintf(key, sizeof key, "%03d:", o.first);
        out += key + o.second + "\n";
    }
    return out + "\003";
}

// A SENDMESSAGE with its text in hexadecimal, as the wire carries it.
std::string sendmessage(const std::string &text)
{
    std::string hex;
    for (unsigned char c : text) {
        char b[3];
        snprintf(b, sizeof b, "%02X", c);
        hex += b;
    }
    return frame(MGP_OP_SENDMESSAGE, {{MGP_KEY_DESTADDR, "46700001"}, {MGP_KEY_MESSAGE, hex}});
}

class MgpIntakeBase : public SessionIntakeTest {
protected:
    MgpIntakeBase() : SessionIntakeTest(PROTOCOL_MGP, "mgp1") {}
};

class MgpIntake : public SessionIntakeTest {
protected:
    MgpIntake() : SessionIntakeTest(PROTOCOL_MGP, "mgp1") {}
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(open_session(no_setup));
        t_.conn->type = CONNECTOR_TYPE_IN;
        // No users: the session is logged in from the start.
        int notify = 0;
        cc_setstate2(t_.cc, KAXTHREADSTATE_BOUND, &notify);
        peer_.fd = peer_fd_;
        // The server's own view, as the session dispatcher makes it: no writer thread.
        server_ct_ = connectorthread_create(t_.cc, 0);
        server_ = std::thread([this] { mgp_server(server_ct_); });
    }
    void TearDown() override
    {
        if (server_.joinable()) {
            peer_.send(frame(MGP_OP_LOGOFF, {}));
            server_.join();
        }
        connectorthread_free(server_ct_);
        close_session();
        if (peer_.fd >= 0)
            close(peer_.fd);
    }
    void send(const std::string &bytes) { ASSERT_TRUE(peer_.send(bytes)); }
    // The next n answers, in arrival order (fewer when they stop coming).
    std::vector<Answer> answers(size_t n)
    {
        std::vector<Answer> out;
        while (out.size() < n) {
            size_t stx = peer_.pending.find('\002');
            size_t etx = stx == std::string::npos ? stx : peer_.pending.find('\003', stx);
            if (etx == std::string::npos) {
                if (peer_.fill(20000) <= 0)
                    break;
                continue;
            }
            std::string body = peer_.pending.substr(stx + 1, etx - stx - 1);
            peer_.pending.erase(0, etx + 1);
            Answer a;
            a.op = std::stoi(body.substr(0, 3));
            for (size_t at = 4; at < body.size();) {
                size_t lf = body.find('\n', at);
                std::string line = body.substr(at, lf - at);
                a.lines.emplace_back(std::stoi(line.substr(0, 3)), line.substr(4));
                at = lf == std::string::npos ? body.size() : lf + 1;
            }
            out.push_back(a);
        }
        return out;
    }

    PeerIo peer_;
    connectorthread_t *server_ct_ = nullptr;
    std::thread server_;
};

// Six SENDMESSAGEs with a GETROUTELOG among them, written at once: every request is answered
// once, in request order; each message is answered with the id it was queued under, in
// arrival order; the messages before the other request share one save, and so do those after
// it. A failed save refuses each message of its batch and queues nothing; the session goes on
// and accepts the next one.
TEST_F(MgpIntake, MessagesOfOneWriteShareOneSaveAndAreAnsweredInOrder)
{
    intake_saves_seen_queued = 0;
    qe_db_backend_save = intake_save_watching_queue;
    std::string burst;
    for (int i = 1; i <= 7; i++)
        burst += i == 4 ? frame(MGP_OP_GETROUTELOG, {}) : sendmessage("text " + std::to_string(i));
    send(burst);
    std::vector<Answer> res = answers(7);
    ASSERT_EQ(res.size(), 7u);
    std::vector<QE *> queued = queued_entries(out_.conn);
    ASSERT_EQ(queued.size(), 6u);
    size_t k = 0;
    for (int i = 1; i <= 7; i++) {
        const Answer &a = res[i - 1];
        SCOPED_TRACE(i);
        if (i == 4) {
            EXPECT_EQ(a.op, MGP_OP_GETROUTELOG + MGP_OP_RESP);
            EXPECT_EQ(a.get(MGP_KEY_RETCODE), "6");
            continue;
        }
        EXPECT_EQ(a.op, MGP_OP_SENDMESSAGE + MGP_OP_RESP);
        // RETCODE first, then the id: the answer's lines as they were before.
        ASSERT_EQ(a.lines.size(), 2u);
        EXPECT_EQ(a.lines[0], std::make_pair(MGP_KEY_RETCODE, std::string("0")));
        EXPECT_EQ(a.lines[1].first, MGP_KEY_ID);
        EXPECT_EQ(a.lines[1].second, qe_id_s(queued[k]));
        EXPECT_STREQ(qe_option_get(queued[k], MGP_KEY_MESSAGE), ("text " + std::to_string(i)).c_str());
        k++;
    }
    // The GETROUTELOG settles the messages before it: only the three after it find messages
    // queued when they are saved.
    EXPECT_EQ(intake_saves_seen_queued.load(), 3);
    registry_.empty_queues();

    qe_db_backend_save = intake_save_fails;
    send(sendmessage("a") + sendmessage("b") + sendmessage("c"));
    res = answers(3);
    ASSERT_EQ(res.size(), 3u);
    for (const Answer &a : res) {
        EXPECT_EQ(a.op, MGP_OP_SENDMESSAGE + MGP_OP_RESP);
        EXPECT_NE(a.get(MGP_KEY_RETCODE), "0");
        EXPECT_NE(a.get(MGP_KEY_RETCODE), "");
        EXPECT_FALSE(a.has(MGP_KEY_ID));
    }
    EXPECT_EQ(connector_queuesize(out_.conn, 0), 0);

    qe_db_backend_save = default_save_;
    send(sendmessage("d"));
    res = answers(1);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].get(MGP_KEY_RETCODE), "0");
    EXPECT_EQ(connector_queuesize(out_.conn, 0), 1);
}

// A SENDMESSAGE read alone has its id synced with its message's group; a refusal names no
// id.
TEST_F(MgpIntake, AMessageReadAloneHasItsIdSyncedWithItsGroup)
{
    expect_alone_synced_with_group([&](int) {
        send(sendmessage("text"));
        std::vector<Answer> res = answers(1);
        if (res.size() != 1u)
            return false;
        bool accepted = res[0].get(MGP_KEY_RETCODE) == "0";
        EXPECT_EQ(res[0].has(MGP_KEY_ID), accepted);
        return accepted;
    });
}

// The messages of a batch are saved together and the batch is answered once they are; a
// failed save refuses the batch and queues none of it.
TEST_F(MgpIntake, BatchMessagesShareOneSave)
{
    intake_saves_seen_queued = 0;
    qe_db_backend_save = intake_save_watching_queue;
    auto batch = [this](int n) {
        std::string b = frame(MGP_OP_BEGINBATCH, {});
        for (int i = 0; i < n; i++)
            b += sendmessage("batch " + std::to_string(i));
        send(b + frame(MGP_OP_ENDBATCH, {}));
        std::vector<Answer> res = answers(2);
        EXPECT_EQ(res.size(), 2u);
        EXPECT_EQ(res.at(0).op, MGP_OP_BEGINBATCH + MGP_OP_RESP);
        EXPECT_EQ(res.at(1).op, MGP_OP_ENDBATCH + MGP_OP_RESP);
        return res.at(1).get(MGP_KEY_RETCODE);
    };
    EXPECT_EQ(batch(4), "0");
    EXPECT_EQ(connector_queuesize(out_.conn, 0), 4);
    EXPECT_EQ(intake_saves_seen_queued.load(), 0);
    registry_.empty_queues();

    qe_db_backend_save = intake_save_fails;
    std::string rc = batch(3);
    EXPECT_NE(rc, "0");
    EXPECT_NE(rc, "");
    EXPECT_EQ(connector_queuesize(out_.conn, 0), 0);
}

// A logon trickled in a byte at a time, the operation never ending: the session ends when
// its login time is up (here one second), not when the operation's own time would be.
TEST_F(MgpIntakeBase, ATrickledLogonEndsWithTheLoginTime)
{
    ASSERT_NO_FATAL_FAILURE(open_session(no_setup));
    ASSERT_NO_FATAL_FAILURE(load_users("u pw\n"));
    cc_login_deadline_start(t_.cc, 1);
    connectorthread_t *ct = connectorthread_create(t_.cc, 0);
    std::atomic<bool> ended{false};
    std::thread server([&] {
        mgp_server(ct);
        ended = true;
    });
    std::string logon = "\002001\n001:" + std::string(200, 'u');
    std::thread trickle([&] {
        for (size_t i = 0; i < logon.size() && !ended; i++) {
            if (write(peer_fd_, &logon[i], 1) != 1)
                break;
            // The attacker's pace, the very thing under test.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    EXPECT_TRUE(wait_until([&] { return ended.load(); }, std::chrono::seconds(15)))
        << "the trickled logon held its session";
    shutdown(peer_fd_, SHUT_RDWR); // ends a session that is still reading
    server.join();
    trickle.join();
    connectorthread_free(ct);
    close_session();
    close(peer_fd_);
}

} // namespace
