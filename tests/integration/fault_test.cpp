// Faults while zovd relays a steady load with its message store on disk: an npm smpp ESME
// submits with a window to an incoming SMPP connector and an npm smpp SMSC takes the
// messages from the outgoing one, while zovd --reload or zovd --refresh is issued again
// and again, or while the SMSC is killed and later started again. After each the queue
// drains, and every message the ESME saw accepted reached the SMSC. A message may reach it
// twice (one the SMSC took but whose answer was lost goes again); those are counted and
// printed, but a missing one fails. A refresh while no client is bound must leave the
// incoming connector taking clients. The message store is LevelDB; the crash test covers
// the other backend's recovery, and the paths here are the connectors', not the store's.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/zovdrelay.h"

namespace {

using namespace std::chrono_literals;

constexpr int kMessages = 2000;
constexpr int kEsmeWindow = 20;
constexpr int kWindow = 10;

// An SMSC that takes connections on a loopback port and reads what comes, answering nothing:
// a bind sent to it stays unanswered.
class SilentSmsc {
public:
    ~SilentSmsc() { close_all(); }

    bool listen(int port)
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons((uint16_t)port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return listener_ >= 0 && bind(listener_, (sockaddr *)&addr, sizeof addr) == 0 &&
               ::listen(listener_, 8) == 0;
    }

    // Accepts and reads until n bytes came over all connections; false when limit passed.
    bool wait_bytes(size_t n, std::chrono::milliseconds limit)
    {
        auto until = std::chrono::steady_clock::now() + limit;
        while (got_ < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
            for (int c : conns_)
                fds.push_back({c, POLLIN, 0});
            if (poll(fds.data(), fds.size(), (int)left.count()) <= 0)
                continue;
            if (fds[0].revents & POLLIN)
                conns_.push_back(accept(listener_, nullptr, nullptr));
            for (size_t i = 1; i < fds.size(); i++) {
                char buf[512];
                ssize_t r = (fds[i].revents & POLLIN) ? read(fds[i].fd, buf, sizeof buf) : 0;
                if (r > 0)
                    got_ += (size_t)r;
            }
        }
        return true;
    }

    void close_all()
    {
        for (int c : conns_)
            close(c);
        conns_.clear();
        if (listener_ >= 0)
            close(listener_);
        listener_ = -1;
    }

private:
    int listener_ = -1;
    std::vector<int> conns_;
    size_t got_ = 0;
};

class Fault : public ZovdRelay {
protected:
    Fault() : ZovdRelay(ZOVD_BIN, "zovdfault", 0x7D000000) {}

    void SetUp() override
    {
        ZovdRelay::SetUp();
        if (!node_installed())
            GTEST_SKIP() << "node is not installed";
        inport_ = free_port();
        outport_ = free_port();
        ASSERT_GT(inport_, 0);
        ASSERT_GT(outport_, 0);
        config_relay("LEVELDB", inport_, outport_, kWindow);
        ASSERT_TRUE(sink_.start(outport_));
        ASSERT_TRUE(start()) << logs();
    }

    void TearDown() override
    {
        if (control_ > 0)
            wait_exit(control_, 70s);
        ZovdRelay::TearDown();
    }

    // zovd with arg (--reload, --refresh), issued times times during the load: the first
    // once step messages were accepted, each next one once step more were accepted after
    // the last one ended. The load goes on until every one has ended.
    void control_under_load(const std::string &arg, int times, size_t step)
    {
        step_ = step;
        next_at_ = step;
        ASSERT_NO_FATAL_FAILURE(load(
            [&] {
                control_ended(0ms);
                if (control_ > 0 || controls_ == times || accepted_.size() < next_at_)
                    return;
                control_ = spawn({arg}, (dir_ / "control.out").string());
                controls_++;
            },
            [&] { return controls_ == times && control_ <= 0; }));
    }

    // Waits up to limit for the running zovd --reload or --refresh to end, which must
    // report success; whether none runs now.
    bool control_ended(std::chrono::milliseconds limit)
    {
        int code = -1;
        if (control_ <= 0)
            return true;
        if (!wait_exited(control_, limit, &code))
            return false;
        control_ = -1;
        next_at_ = accepted_.size() + step_;
        std::string out = read_file(dir_ / "control.out");
        EXPECT_EQ(code, 0) << out;
        EXPECT_TRUE(contains(out, "Server refreshed.")) << out;
        return true;
    }

    // The ESME submits until kMessages are accepted and done() holds, binding again
    // whenever its session ends (a refresh ends it); after_answer runs after every answer.
    void load(const std::function<void()> &after_answer, const std::function<bool()> &done)
    {
        for (int session = 0; accepted_.size() < (size_t)kMessages || !done(); session++) {
            ASSERT_LT(session, 100) << accepted_.size() << " accepted\n" << logs();
            int count = std::max(kMessages - (int)accepted_.size(), kEsmeWindow * 10);
            ASSERT_TRUE(submit(inport_, submitted_, count, kEsmeWindow, &accepted_,
                               after_answer, &ids_))
                << logs();
            submitted_ += count;
            // A refresh under way refuses the next bind until it is over.
            ASSERT_TRUE(control_ended(70s)) << logs();
        }
    }

    // Every accepted message reaches the SMSC; then a clean stop, after which the SMSC has
    // every line, and the count of messages it got more than once.
    void drain_and_count(const char *fault)
    {
        // The limit is between two arrivals: after a failed connect the connector waits
        // out its address's pause, which is longer than RETRYTIME.
        sink_.wait_all(accepted_, 120s);
        std::set<int> lost = sink_.missing(accepted_);
        kill(daemon_, SIGTERM);
        EXPECT_EQ(wait_exit(daemon_, 60s), 0) << logs();
        daemon_ = -1;
        // Told once the daemon has stopped: a message still held is in its store then.
        EXPECT_TRUE(lost.empty())
            << "accepted and never delivered:\n" << whereabouts(lost, ids_) << logs();
        EXPECT_TRUE(wait_until([&] { return !sink_.in_session(); }, 20s));
        int twice = 0;
        auto got = sink_.got();
        for (const auto &[dst, n] : got) {
            EXPECT_GE(dst, kRelayFirstDst);
            EXPECT_LT(dst, kRelayFirstDst + submitted_) << "a message no one submitted";
            twice += n - 1;
        }
        RecordProperty("accepted", (int)accepted_.size());
        RecordProperty("delivered", (int)got.size());
        RecordProperty("twice", twice);
        std::printf("%s: %zu accepted, %zu delivered, %d delivered more than once\n", fault,
                    accepted_.size(), got.size(), twice);
    }

    int inport_ = 0;
    int outport_ = 0;
    SmscSink sink_;
    std::set<int> accepted_;
    std::map<int, std::string> ids_; // of the accepted messages, as the ESME heard them
    int submitted_ = 0; // messages numbered so far
    pid_t control_ = -1; // the zovd --reload or --refresh under way
    int controls_ = 0;    // those issued so far
    size_t step_ = 0;
    size_t next_at_ = 0;  // accepted messages at which the next one is due
};

// A reload keeps the sessions: the ESME's one session carries the whole load.
TEST_F(Fault, ReloadsUnderLoadLoseNoAcceptedMessage)
{
    ASSERT_NO_FATAL_FAILURE(control_under_load("--reload", 4, kMessages / 6));
    drain_and_count("reloads");
}

// A refresh ends every session, the ESME's and the SMSC's, with messages in both windows.
TEST_F(Fault, RefreshesUnderLoadLoseNoAcceptedMessage)
{
    ASSERT_NO_FATAL_FAILURE(control_under_load("--refresh", 3, kMessages / 5));
    drain_and_count("refreshes");
}

// A refresh with no client bound ends no session, and the incoming connector goes on
// taking new ones.
TEST_F(Fault, RefreshWithoutAClientKeepsTheIncomingConnectorListening)
{
    control_ = spawn({"--refresh"}, (dir_ / "control.out").string());
    ASSERT_TRUE(control_ended(70s)) << logs();
    ASSERT_TRUE(submit(inport_, 0, 10, kEsmeWindow, &accepted_, {}, &ids_)) << logs();
    submitted_ = 10;
    EXPECT_EQ(accepted_.size(), 10u);
    drain_and_count("refresh without a client");
}

// A refresh closes the outgoing session while its bind is unanswered. The message that
// made the connector connect was never sent: it waits for the next session, and goes out
// once an SMSC answers.
TEST_F(Fault, RefreshDuringTheBindKeepsTheMessageThatOpenedTheSession)
{
    sink_.stop();
    SilentSmsc silent;
    ASSERT_TRUE(silent.listen(outport_));
    ASSERT_TRUE(submit(inport_, 0, 1, 1, &accepted_, {}, &ids_)) << logs();
    submitted_ = 1;
    ASSERT_EQ(accepted_.size(), 1u);
    // The bind PDU's header at least.
    ASSERT_TRUE(silent.wait_bytes(16, 30s)) << logs();
    control_ = spawn({"--refresh"}, (dir_ / "control.out").string());
    ASSERT_TRUE(control_ended(70s)) << logs();
    silent.close_all();
    ASSERT_TRUE(sink_.start(outport_));
    drain_and_count("refresh during the bind");
}

// The SMSC dies with messages in the window, messages queue while it is away, and the
// connector sends the rest once it is back.
TEST_F(Fault, SmscRestartUnderLoadLosesNoAcceptedMessage)
{
    bool killed = false, back = false;
    ASSERT_NO_FATAL_FAILURE(load(
        [&] {
            if (!killed && accepted_.size() >= kMessages / 3) {
                sink_.stop();
                killed = true;
            }
            if (killed && !back && accepted_.size() >= 2 * kMessages / 3) {
                back = true;
                EXPECT_TRUE(sink_.start(outport_));
            }
        },
        [] { return true; }));
    ASSERT_TRUE(back);
    drain_and_count("SMSC restart");
}

}  // namespace
