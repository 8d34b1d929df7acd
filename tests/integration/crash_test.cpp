// A kill -9 of zovd loses no accepted message. A client submits a few thousand messages
// to an incoming connector while the SMSC behind the outgoing connector is down, so they
// queue in the message store; zovd is killed in the middle of the submission and
// started again, where a few more messages come in. The SMSC then comes up, zovd is killed
// once more while it drains, and a third start sends the rest. Every message the ESME saw
// accepted must reach the SMSC; a message may go twice only when it was in the SMSC's
// hands at a kill: the window of the outgoing connector's one instance, and the answered
// messages whose finishing the kill interrupted. The reader finishes what one read
// answered after one sync of the report store, and their window slots are free by then,
// so up to a window of them may be answered and not yet finished. Run for each client
// (a node SMPP ESME, HTTP /bin/send on parallel keep-alive connections, a UCP client
// writing its 51s together) and each file backend of the message store.
#include <signal.h>

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "connector/ccintake.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/powercut.h"
#include "support/testutil.h"
#include "support/zovdrelay.h"

namespace {

using namespace std::chrono_literals;

constexpr int kMessages = 3000;
constexpr int kLater = 200;
constexpr int kWindow = 10;

struct CrashCase {
    RelayIn in;
    const char *backend;
};

std::string case_name(const testing::TestParamInfo<CrashCase> &info)
{
    return std::string(relay_in_name(info.param.in)) + info.param.backend;
}

class Crash : public ZovdRelay, public testing::WithParamInterface<CrashCase> {
protected:
    Crash() : ZovdRelay(ZOVD_BIN, "zovdcrash", 0x7A000000) {}
};

// Reads the SMSC's lines until pred holds for what it got (false: none came for limit),
// counting each destination in got; *last is the last line read.
template <typename Pred>
bool collect(NodePeer &smsc, std::map<long, int> &got, Pred pred,
             std::chrono::milliseconds limit, std::string *last = nullptr)
{
    std::string scratch, &text = last != nullptr ? *last : scratch;
    while (!pred()) {
        if (!smsc.line(&text, limit))
            return false;
        if (text.rfind("submit_sm ", 0) != 0)
            continue;
        size_t at = text.find(" dst=");
        if (at != std::string::npos)
            got[std::stol(text.substr(at + 5))]++;
    }
    return true;
}

TEST_P(Crash, NoAcceptedMessageIsLostAcrossKillNine)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    int inport = free_port(), outport = free_port();
    ASSERT_GT(inport, 0);
    ASSERT_GT(outport, 0);
    const CrashCase &c = GetParam();
    config_relay(c.backend, inport, outport, kWindow, "", c.in);
    ASSERT_TRUE(start()) << logs();

    // Submission, with the SMSC down: zovd is killed when half the messages are accepted.
    std::set<int> accepted;
    std::map<int, std::string> ids;
    bool killed = false;
    kill_at_answer(kMessages / 2);
    ASSERT_TRUE(submit(inport, 0, kMessages, 0, &accepted, [&] {
        if (!killed && accepted.size() >= kMessages / 2) {
            kill9();
            killed = true;
        }
    }, &ids));
    ASSERT_TRUE(killed) << "only " << accepted.size() << " accepted\n" << logs();
    EXPECT_LT(accepted.size(), (size_t)kMessages) << "the kill came after the submission";

    // New messages after the restart take ids of their own: one that took the id of a
    // stored message would overwrite its record, and the next kill would lose it.
    ASSERT_TRUE(start()) << logs();
    size_t before = accepted.size();
    ASSERT_TRUE(submit(inport, kMessages, kLater, 0, &accepted, {}, &ids));
    ASSERT_EQ(accepted.size(), before + kLater) << logs();

    // Drain, killed again while the SMSC is taking the messages.
    NodePeer smsc;
    ASSERT_TRUE(smsc.start("smpp_smsc.js", {std::to_string(outport)}));
    ASSERT_EQ(smsc.expect("listening")["port"], std::to_string(outport));
    std::map<long, int> got;
    ASSERT_TRUE(collect(smsc, got, [&] { return got.size() >= accepted.size() / 3; }, 60s))
        << got.size() << " delivered\n" << logs();
    kill9();
    ASSERT_TRUE(start()) << logs();
    auto all_in = [&] {
        for (int i : accepted)
            if (got.count(kRelayFirstDst + i) == 0)
                return false;
        return true;
    };
    if (!collect(smsc, got, all_in, 60s)) {
        std::set<int> missing;
        for (int i : accepted)
            if (got.count(kRelayFirstDst + i) == 0)
                missing.insert(i);
        // Told once the daemon has stopped: a message still held is in its store then.
        kill(daemon_, SIGTERM);
        wait_exit(daemon_, 60s);
        daemon_ = -1;
        FAIL() << missing.size() << " accepted and never delivered:\n"
               << whereabouts(missing, ids) << logs();
    }

    // A clean stop closes the SMSC's session: every submit_sm is in by then.
    kill(daemon_, SIGTERM);
    EXPECT_EQ(wait_exit(daemon_, 60s), 0) << logs();
    daemon_ = -1;
    std::string last;
    EXPECT_TRUE(collect(smsc, got, [&] { return last == "close"; }, 20s, &last));
    int twice = 0;
    for (const auto &[dst, n] : got) {
        EXPECT_GE(dst, kRelayFirstDst);
        EXPECT_LT(dst, kRelayFirstDst + kMessages + kLater) << "a message no one submitted";
        twice += n - 1;
    }
    RecordProperty("accepted", (int)accepted.size());
    RecordProperty("delivered", (int)got.size());
    RecordProperty("twice", twice);
    std::printf("%s: %zu accepted, %zu delivered, %d delivered twice\n",
                case_name({c, 0}).c_str(),
                accepted.size(), got.size(), twice);
    // The SMSC's window, and the answered messages of the reader's batch and of those passed
    // to the syncer, whose removal was not yet durable; and one being written.
    EXPECT_LE(twice, (int)(INTAKE_PASSED_MAX + 2) * kWindow + 1)
        << "more duplicates than messages in the SMSC's hands or answered but not yet removed";
}

INSTANTIATE_TEST_SUITE_P(Cases, Crash,
                         testing::Values(CrashCase{RelayIn::Smpp, "LEVELDB"},
                                         CrashCase{RelayIn::Smpp, "TC"},
                                         CrashCase{RelayIn::Http, "LEVELDB"},
                                         CrashCase{RelayIn::Http, "TC"},
                                         CrashCase{RelayIn::Ucp, "LEVELDB"},
                                         CrashCase{RelayIn::Ucp, "TC"}),
                         case_name);

// A power cut loses every write no sync covered. With IDWINDOW=1 the message-id counter
// is written for each batch but synced only inside the store's own group write, which
// carries its limit: the cut, at a chosen sync of the submission, must leave neither an
// accepted message lost nor an id that the next start hands out again. The SMSC is down,
// so that the messages stay in the store.
struct PowerCutCase {
    const char *backend;
    int after; // the sync of the submission the power is cut after
};

class PowerCut : public ZovdRelay, public testing::WithParamInterface<PowerCutCase> {
protected:
    PowerCut() : ZovdRelay(ZOVD_BIN, "zovdcut", 0x7A100000) {}
};

TEST_P(PowerCut, NoAcceptedMessageIsLostAndNoIdIsGivenTwice)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    int inport = free_port(), outport = free_port();
    ASSERT_GT(inport, 0);
    ASSERT_GT(outport, 0);
    const PowerCutCase &c = GetParam();
    config_relay(c.backend, inport, outport, kWindow, "IDWINDOW=1\n");
    const std::string arm = (dir_ / "arm").string(), mark = (dir_ / "cut").string();
    ASSERT_TRUE(start(powercut_env((dir_ / "spool").string(), c.after, mark, arm))) << logs();

    // The syncs are counted from the first answer on, once the login's are behind.
    std::set<int> accepted;
    std::map<int, std::string> ids;
    bool armed = false;
    // A small window makes a group, and so a sync, of every few messages.
    ASSERT_TRUE(submit(inport, 0, kMessages, kWindow, &accepted, [&] {
        if (!armed)
            write_file(arm, "");
        armed = true;
    }, &ids));
    int code = 0;
    ASSERT_TRUE(wait_exited(daemon_, 60s, &code)) << "zovd outlived the submission\n" << logs();
    daemon_ = -1;
    EXPECT_EQ(code, -1) << logs();
    ASSERT_TRUE(std::filesystem::exists(mark)) << "the power was not cut\n" << logs();
    ASSERT_GT(accepted.size(), 0u) << logs();
    EXPECT_LT(accepted.size(), (size_t)kMessages) << "the cut came after the submission";

    ASSERT_TRUE(start()) << logs();
    std::set<std::string> before;
    for (const auto &[i, id] : ids)
        if (accepted.count(i) != 0)
            before.insert(id);
    std::set<int> later;
    std::map<int, std::string> later_ids;
    ASSERT_TRUE(submit(inport, kMessages, kLater, 0, &later, {}, &later_ids));
    ASSERT_EQ(later.size(), (size_t)kLater) << logs();
    for (const auto &[i, id] : later_ids)
        EXPECT_EQ(before.count(id), 0u) << "message " << i << " got the id " << id
                                        << " of an accepted message";
    accepted.insert(later.begin(), later.end());

    SmscSink smsc;
    ASSERT_TRUE(smsc.start(outport));
    if (!smsc.wait_all(accepted, 30s)) {
        std::set<int> missing = smsc.missing(accepted);
        kill(daemon_, SIGTERM);
        wait_exit(daemon_, 60s);
        daemon_ = -1;
        ids.insert(later_ids.begin(), later_ids.end());
        FAIL() << missing.size() << " accepted and never delivered:\n"
               << whereabouts(missing, ids) << logs();
    }
}

// LevelDB only: Tokyo Cabinet's hash file keeps its header in the mapped region, which
// reaches the disk on the kernel's schedule, ahead of the records appended past the map
// with pwrite; a cut between two syncs can leave a header that names a size the file does
// not have, and the engine then refuses the file. The kill -9 test covers that store.
INSTANTIATE_TEST_SUITE_P(Cases, PowerCut,
                         testing::Values(PowerCutCase{"LEVELDB", 3}, PowerCutCase{"LEVELDB", 40}),
                         [](const testing::TestParamInfo<PowerCutCase> &p) {
                             return std::string(p.param.backend) + "After" +
                                    std::to_string(p.param.after);
                         });

}  // namespace
