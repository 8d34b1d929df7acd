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

}  // namespace
