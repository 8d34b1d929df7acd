// A graceful stop of zovd under load ends within seconds and keeps every accepted message.
// An npm smpp ESME submits with a window to the incoming connector while the SMSC behind
// the outgoing one is down, or is up but never answers (a slow one at its worst), so that
// the queue grows; SIGTERM comes in the middle of the submission. The stop must end well
// within what a supervisor waits before its kill; the next start then drains to an npm
// smpp SMSC, and every message the ESME saw accepted must arrive. With PERSISTFILES 0 the
// stop itself writes the queue to the message store; with it on each message was written
// before its answer, and there a kill -9 in the middle of the stop loses nothing either,
// whichever client submitted (SMPP, HTTP on parallel keep-alive connections, UCP).
// Duplicates (messages the silent SMSC held at the stop) are counted, not failed.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/zovdrelay.h"

namespace {

using namespace std::chrono_literals;

constexpr int kMessages = 1000000; // more than any run submits: the load lasts to the stop
constexpr int kStopAt = 2000;      // accepted messages when SIGTERM comes
constexpr int kEsmeWindow = 50;
constexpr int kWindow = 10;
// What the stop may take, with room for a loaded machine with sanitizers; supervisors
// give 60 to 90 seconds.
constexpr auto kStopLimit = 30s;

struct StopCase {
    const char *backend;
    bool persist; // PERSISTFILES
    bool silent;  // the SMSC is up and never answers a submit, else it is down
    RelayIn in = RelayIn::Smpp;
};

std::string case_name(const testing::TestParamInfo<StopCase> &info)
{
    return std::string(info.param.backend) + (info.param.persist ? "Persist" : "NoPersist") +
           (info.param.silent ? "SilentSmsc" : "SmscDown") +
           (info.param.in != RelayIn::Smpp ? relay_in_name(info.param.in) : "");
}

class Stop : public ZovdRelay, public testing::WithParamInterface<StopCase> {
protected:
    Stop() : ZovdRelay(ZOVD_BIN, "zovdstop", 0x7B000000) {}

    void SetUp() override
    {
        ZovdRelay::SetUp();
        if (!node_installed())
            GTEST_SKIP() << "node is not installed";
        inport_ = free_port();
        outport_ = free_port();
        ASSERT_GT(inport_, 0);
        ASSERT_GT(outport_, 0);
        const StopCase &c = GetParam();
        config_relay(c.backend, inport_, outport_, kWindow,
                     c.persist ? "" : "PERSISTFILES=0\n", c.in);
        if (c.silent) {
            silent_ = std::make_unique<NodePeer>();
            ASSERT_EQ(silent_->listen("smpp_smsc.js", {std::to_string(outport_)}),
                      std::to_string(outport_));
            silent_->send("hold 1000000000");
            ASSERT_FALSE(silent_->expect("ok").empty());
        }
        ASSERT_TRUE(start()) << logs();
    }

    // Submits until kStopAt messages are accepted, then sends SIGTERM and goes on until
    // the daemon closes the session. The time the stop took, or -1s when it did not end
    // cleanly within the limit. then runs after the session ended, while the daemon
    // may still be stopping.
    std::chrono::milliseconds submit_and_stop(const std::function<void()> &then = {})
    {
        std::chrono::steady_clock::time_point stopped;
        bool signalled = false;
        EXPECT_TRUE(submit(inport_, 0, kMessages, kEsmeWindow, &accepted_, [&] {
            if (!signalled && accepted_.size() >= (size_t)kStopAt) {
                kill(daemon_, SIGTERM);
                stopped = std::chrono::steady_clock::now();
                signalled = true;
            }
        }));
        EXPECT_TRUE(signalled) << "only " << accepted_.size() << " accepted\n" << logs();
        if (!signalled)
            return -1ms;
        if (then)
            then();
        if (daemon_ < 0)
            return 0ms;
        int code = -1;
        bool ended = wait_exited(daemon_, kStopLimit, &code);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - stopped);
        if (!ended) {
            kill(daemon_, SIGKILL);
            wait_exited(daemon_, 20s);
        }
        daemon_ = -1;
        EXPECT_TRUE(ended) << "the stop took more than " << kStopLimit.count() << " s";
        EXPECT_EQ(code, 0) << read_file(dir_ / "daemon.out");
        return ended && code == 0 ? took : -1ms;
    }

    // Starts the daemon again with an SMSC that answers, and waits until every accepted
    // message came; then stops it.
    void drain_and_check()
    {
        silent_.reset();
        SmscSink smsc;
        ASSERT_TRUE(smsc.start(outport_));
        ASSERT_TRUE(start()) << logs();
        bool all = smsc.wait_all(accepted_, 60s);
        std::set<int> missing = smsc.missing(accepted_);
        std::string list;
        for (int i : missing)
            if (list.size() < 400)
                list += " " + std::to_string(i);
        EXPECT_TRUE(all && missing.empty())
            << missing.size() << " of " << accepted_.size()
            << " accepted messages never arrived:" << list << "\n"
            << logs();
        kill(daemon_, SIGTERM);
        EXPECT_EQ(wait_exit(daemon_, 60s), 0) << logs();
        daemon_ = -1;
        int twice = 0;
        for (const auto &[dst, n] : smsc.got())
            twice += n - 1;
        std::printf("%s: %zu accepted, %zu arrived, %d twice\n", case_name({GetParam(), 0}).c_str(),
                    accepted_.size(), smsc.got().size(), twice);
    }

    int inport_ = -1, outport_ = -1;
    std::unique_ptr<NodePeer> silent_;
    std::set<int> accepted_;
};

TEST_P(Stop, EndsInSecondsAndEveryAcceptedMessageArrivesAfterRestart)
{
    auto took = submit_and_stop();
    ASSERT_GE(took.count(), 0) << logs();
    std::printf("%s: %zu accepted, the stop took %lld ms\n", case_name({GetParam(), 0}).c_str(),
                accepted_.size(), (long long)took.count());
    drain_and_check();
}

INSTANTIATE_TEST_SUITE_P(Cases, Stop,
                         testing::Values(StopCase{"LEVELDB", false, false},
                                         StopCase{"LEVELDB", false, true},
                                         StopCase{"LEVELDB", true, false},
                                         StopCase{"LEVELDB", true, true},
                                         StopCase{"TC", false, false},
                                         StopCase{"TC", false, true},
                                         StopCase{"TC", true, false},
                                         StopCase{"TC", true, true}),
                         case_name);

// With every message written before its answer, a kill -9 that cuts the stop short (the
// incoming session is closed, the queue is being put away) loses none of them.
class StopKilled : public Stop {};

TEST_P(StopKilled, KillNineDuringTheStopLosesNoAcceptedMessage)
{
    bool during = false;
    submit_and_stop([&] {
        // The session is gone: the stop is under way.
        during = !wait_exited(daemon_, 0ms);
        if (during)
            kill9();
        else
            daemon_ = -1;
    });
    std::printf("%s: killed %s the stop\n", case_name({GetParam(), 0}).c_str(),
                during ? "during" : "after");
    drain_and_check();
}

INSTANTIATE_TEST_SUITE_P(Cases, StopKilled,
                         testing::Values(StopCase{"LEVELDB", true, false},
                                         StopCase{"TC", true, false},
                                         StopCase{"LEVELDB", true, false, RelayIn::Http},
                                         StopCase{"TC", true, false, RelayIn::Http},
                                         StopCase{"LEVELDB", true, false, RelayIn::Ucp},
                                         StopCase{"TC", true, false, RelayIn::Ucp}),
                         case_name);

} // namespace
