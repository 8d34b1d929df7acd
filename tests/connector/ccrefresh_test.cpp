// The refresh pause, the gentle close of all instances, the shutdown order and the
// administrative close, bounce and open of a connector. Instance and reader threads are
// played by small test threads that call the refresh point, or, for a stuck instance, by
// no thread at all.
#include "connector/ccrefresh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccfailure.h"
#include "connector/cclimits.h"
#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/proxy.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/xtime.h"
#include "support/ccfixture.h"
#include "support/ccregistry.h"
#include "support/testutil.h"

namespace {

using namespace std::chrono_literals;

// A thread that plays an instance thread (isreader 0) or its reader (1): it calls the
// refresh point until told to stop, counting the pauses it went through.
struct Player {
    connectorchild_t *cc;
    int isreader;
    std::atomic<bool> run{true};
    std::atomic<int> pauses{0};
    std::atomic<long> passes{0};
    std::thread thread;

    Player(connectorchild_t *c, int reader) : cc(c), isreader(reader)
    {
        thread = std::thread([this] {
            while (run) {
                if (connector_checkrefresh(cc, isreader))
                    pauses++;
                passes++;
                std::this_thread::yield();
            }
        });
    }
    ~Player() { stop(); }
    void stop()
    {
        run = false;
        if (thread.joinable())
            thread.join();
    }
};

// A thread that plays an instance that ends its session (state to) once any of the
// given flag bits shows; first it runs before(), if given.
struct Ender {
    std::thread thread;
    std::atomic<bool> run{true};
    Ender(connectorchild_t *cc, int bits, thread_state_t to, std::function<void()> before = {})
    {
        thread = std::thread([this, cc, bits, to, before] {
            if (before)
                before();
            while (run && !(cc_getflags(cc) & bits))
                std::this_thread::yield();
            cc_setstate(cc, to);
        });
    }
    ~Ender()
    {
        run = false;
        thread.join();
    }
};

class RefreshTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_DEBUG2);
        connector_limits.refresh_pause_secs = 3;
        connector_limits.refresh_turn_msecs = 20;
        connector_limits.close_pause_msecs = 2;
        connector_limits.closeall_drain_turns = 200;
        connector_limits.closeall_idle_turns = 400;
        connector_limits.shutdown_turns = 4;
        connector_limits.shutdown_turn_msecs = 5;
        connector_failure_ops = {};
    }
    void TearDown() override
    {
        players_.clear();
        for (auto &c : conns_)
            c->conn->settings->proxies = nullptr;  // the test's own, not the connector's
        conns_.clear();
        reg_.reset();
        connector_limits_reset();
        connector_failure_ops = {};
    }

    // A registered connector with n instances, state IDLE.
    connector_t *add(const char *name, int type, int n = 1)
    {
        auto c = std::make_unique<TestConnector>(PROTOCOL_SMPP, name);
        c->conn->type = type;
        c->conn->instances = n;
        c->conn->opsentexpires = 30;
        for (int i = 1; i < n; i++)
            connector_createchild(c->conn);
        reg_->add(c->conn);
        conns_.push_back(std::move(c));
        return conns_.back()->conn;
    }
    Player *play(connectorchild_t *cc, int isreader = 0)
    {
        if (isreader)
            cc_setreaderstate(cc, KAXTHREADSTATE_CONNECTED);
        players_.push_back(std::make_unique<Player>(cc, isreader));
        return players_.back().get();
    }
    // No connectors and no players: a fresh start within a test.
    void reset()
    {
        logs_.restart();
        players_.clear();
        conns_.clear();
        reg_.reset();
        reg_.emplace();
    }
    std::string debug() const { return logs_.log("debug"); }
    std::string general() const { return logs_.log("general"); }

    TempLogServer logs_;
    std::optional<ConnectorRegistry> reg_{std::in_place};
    std::vector<std::unique_ptr<TestConnector>> conns_;
    std::vector<std::unique_ptr<Player>> players_;
};

connectorchild_t *child(connector_t *c, int no)
{
    return connector_getchild(c, no);
}

int lines_with(const std::vector<std::string> &lines, const std::string &what)
{
    int n = 0;
    for (const std::string &l : lines)
        n += contains(l, what) ? 1 : 0;
    return n;
}

// ---- The refresh pause ----------------------------------------------------------------

TEST_F(RefreshTest, CooperatingThreadsStandStillUntilReleased)
{
    connector_t *out = add("out", CONNECTOR_TYPE_OUT, 2);
    connector_t *in = add("in", CONNECTOR_TYPE_IN);
    Player *t0 = play(child(out, 0));
    Player *r0 = play(child(out, 0), 1);
    Player *t1 = play(child(out, 1));
    Player *tin = play(child(in, 0));
    connectorchild_t *initiator = child(in, 0);

    pbuf_t *children = nullptr;
    ASSERT_EQ(connector_lockall(nullptr, &children), 1) << debug();
    EXPECT_EQ(pbuf_size(children), 3);
    // Each one reached its refresh point (the stopped bit) and has not come back from it:
    // the pass still holds the gate.
    for (Player *p : {t0, t1, tin})
        EXPECT_NE(cc_getflags(p->cc) & CC_FLAG_THREAD_PAUSED, 0);
    EXPECT_NE(cc_getflags(r0->cc) & CC_FLAG_READER_PAUSED, 0);
    for (Player *p : {t0, r0, t1, tin})
        EXPECT_EQ(p->pauses.load(), 0);

    connector_unlockall(nullptr, children);
    pbuf_free(children);
    for (Player *p : {t0, r0, t1, tin}) {
        EXPECT_TRUE(wait_until([&] { return p->pauses.load() == 1; }));
        long seen = p->passes.load();
        EXPECT_TRUE(wait_until([&] { return p->passes.load() > seen + 10; }));
    }
    for (Player *p : {t0, t1, tin})
        EXPECT_EQ(cc_getflags(p->cc) &
                      (CC_FLAG_REFRESH_GATE | CC_FLAG_PAUSE_THREAD | CC_FLAG_PAUSE_READER |
                       CC_FLAG_THREAD_PAUSED | CC_FLAG_READER_PAUSED),
                  0);

    // The initiator is listed but never paused: it could not answer its request otherwise.
    players_.clear();
    children = nullptr;
    Player *others = play(child(out, 0));
    play(child(out, 1));
    ASSERT_EQ(connector_lockall(initiator, &children), 1);
    EXPECT_EQ(pbuf_size(children), 3);
    EXPECT_EQ(cc_getflags(initiator) & (CC_FLAG_REFRESH_GATE | CC_FLAG_PAUSE_THREAD), 0);
    EXPECT_EQ(connector_checkrefresh(initiator, 0), 0);
    connector_unlockall(initiator, children);
    pbuf_free(children);
    EXPECT_TRUE(wait_until([&] { return others->pauses.load() == 1; }));
}

// Pauses one right after the other, as reloads in a row take them: a thread still on its way
// out of one pause, waiting for the refreshlock that the next pass took first, stands
// still and counts as paused, so that every pass pauses everyone at once and nothing moves
// while it holds them.
TEST_F(RefreshTest, PassesInARowPauseThreadsStillLeavingThePassBefore)
{
    connector_limits.refresh_pause_secs = 200; // turns of 20 ms: time for a loaded machine
    connector_t *out = add("out", CONNECTOR_TYPE_OUT, 2);
    std::vector<Player *> players = {play(child(out, 0)), play(child(out, 0), 1),
                                     play(child(out, 1)), play(child(out, 1), 1)};
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE(round);
        pbuf_t *children = nullptr;
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(connector_lockall(nullptr, &children), 1) << debug();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        std::vector<long> passes;
        for (Player *p : players)
            passes.push_back(p->passes.load());
        for (int i = 0; i < 100; i++)
            std::this_thread::yield();
        for (size_t i = 0; i < players.size(); i++)
            EXPECT_EQ(players[i]->passes.load(), passes[i]) << i;
        connector_unlockall(nullptr, children);
        pbuf_free(children);
    }
    // One that stood still through passes in a row left its refresh point once for them.
    for (Player *p : players) {
        long seen = p->passes.load();
        EXPECT_TRUE(wait_until([&] { return p->passes.load() > seen + 10; }));
        EXPECT_GE(p->pauses.load(), 1);
        EXPECT_LE(p->pauses.load(), 30);
    }
}

TEST_F(RefreshTest, AStuckThreadFailsThePauseUnlessItIsIncoming)
{
    struct Case {
        int stuck_type;
        int result;
        bool warning;   // "still locked" at WARNING
        bool tolerated; // "only incoming connectors remain"
    } cases[] = {
        {CONNECTOR_TYPE_OUT, 0, true, false},
        {CONNECTOR_TYPE_IN, 1, false, true},
    };
    // The busy player must reach its pause point within the limit, also on a loaded
    // machine; the stuck one makes the test wait the whole limit, so keep it short.
    connector_limits.refresh_turn_msecs = 400;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stuck_type);
        reset();
        connector_t *busy = add("busy", CONNECTOR_TYPE_OUT);
        connector_t *stuck = add("stuck", c.stuck_type);
        Player *p = play(child(busy, 0));
        // A reader that never reaches its refresh point does not matter either way.
        cc_setreaderstate(child(stuck, 0), KAXTHREADSTATE_CONNECTED);

        log_capture();
        pbuf_t *children = nullptr;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(connector_lockall(nullptr, &children), c.result);
        auto took = std::chrono::steady_clock::now() - start;
        std::vector<std::string> warnings = captured_lines();
        // The whole (shortened) pause limit was waited for.
        EXPECT_GE(took, 40ms);
        EXPECT_EQ(lines_with(warnings, "connector_lockall: (stuck,0) still locked"),
                  c.warning ? 1 : 0);
        EXPECT_EQ(lines_with(warnings, "(busy,0) still locked"), 0);
        EXPECT_TRUE(contains(debug(), "connector_lockall: (stuck,0) still locked")) << debug();
        EXPECT_TRUE(contains(debug(), "connector_lockall: (stuck,0) reader still locked"));
        EXPECT_EQ(contains(debug(), "only incoming connectors remain, that's ok"), c.tolerated);
        EXPECT_TRUE(contains(debug(), std::string("connector_lockall: done, returning `") +
                                          (c.result ? "yes'" : "no'")));

        // Abandoned or not, the release lets everyone go, the stuck one included.
        connector_unlockall(nullptr, children);
        pbuf_free(children);
        EXPECT_TRUE(wait_until([&] { return p->pauses.load() == 1; }));
        EXPECT_EQ(cc_getflags(child(stuck, 0)) & (CC_FLAG_REFRESH_GATE | CC_FLAG_PAUSE_THREAD |
                                                  CC_FLAG_PAUSE_READER),
                  0);
        EXPECT_EQ(connector_checkrefresh(child(stuck, 0), 0), 0);
        mutex_t *gate = child(stuck, 0)->refreshlock;
        std::atomic<bool> got{false};
        std::thread taker([&] {
            mutex_lock(gate);
            got = true;
            mutex_unlock(gate);
        });
        if (!wait_until([&] { return got.load(); })) {
            ADD_FAILURE() << "the stuck instance's gate was not released";
            mutex_unlock(gate);
        }
        taker.join();
    }
}

TEST_F(RefreshTest, APauseGivesSentOperationsTheirFullTimeAgain)
{
    connector_t *out = add("out", CONNECTOR_TYPE_OUT);
    connectorchild_t *cc = child(out, 0);
    struct timeval now;
    get_timing_tv(&now);
    opsent_t *soon = static_cast<opsent_t *>(kax_calloc(1, sizeof(opsent_t)));
    soon->trn = 1;
    soon->created = now.tv_sec;
    soon->expires = now.tv_sec + 30;
    opsent_t *late = static_cast<opsent_t *>(kax_calloc(1, sizeof(opsent_t)));
    late->trn = 2;
    late->created = now.tv_sec;
    late->expires = now.tv_sec + 1000;
    pbuf_append(cc->opssent, soon);
    pbuf_append(cc->opssent, late);

    Player *p = play(cc);
    pbuf_t *children = nullptr;
    ASSERT_EQ(connector_lockall(nullptr, &children), 1);
    struct timeval resume;
    get_timing_tv(&resume);
    connector_unlockall(nullptr, children);
    pbuf_free(children);
    ASSERT_TRUE(wait_until([&] { return p->pauses.load() == 1; }));
    p->stop();

    EXPECT_GE(soon->expires, resume.tv_sec + 40);
    EXPECT_LE(soon->expires, resume.tv_sec + 40 + 10);  // slack for a loaded machine
    EXPECT_EQ(late->expires, now.tv_sec + 1000);
    EXPECT_TRUE(contains(debug(), "moving trn 1 to expire at")) << debug();
    EXPECT_FALSE(contains(debug(), "moving trn 2"));
    pbuf_clear(cc->opssent);
    opsent_free(soon);
    opsent_free(late);
}

// ---- Administrative close, bounce and open --------------------------------------------

TEST_F(RefreshTest, ForceCloseClosesBouncesAndOpens)
{
    connector_t *in = add("in", CONNECTOR_TYPE_IN, 3);
    const char *users[] = {"alice", "bob", "alice"};
    for (int i = 0; i < 3; i++)
        child(in, i)->username = xstrdup(users[i]);
    auto forced = [&] {
        return (connector_getflags(in, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FORCED_CLOSE) != 0;
    };
    auto bounced = [&] {
        std::string b;
        for (int i = 0; i < 3; i++) {
            b += (cc_getflags(child(in, i)) & CC_FLAG_BOUNCE) ? '1' : '0';
            cc_clearflags(child(in, i), CC_FLAG_BOUNCE);
        }
        return b;
    };

    struct Case {
        int mode, instance;
        const char *user;
        bool closed_before;
        int result;
        bool closed_after;
        const char *bounced;
        int reroutes;
        bool saved;
    } cases[] = {
        {1, -1, nullptr, false, 0, true, "000", 1, true},
        {0, -1, nullptr, true, 0, false, "000", 0, true},
        {2, -1, "alice", false, 0, false, "101", 0, true},
        {2, -1, nullptr, false, 0, false, "111", 0, true},
        {2, 1, nullptr, false, 0, false, "010", 0, true},
        {2, 7, nullptr, false, 5, false, "000", 0, true},
        // A bounce does not open a connector that an administrator closed.
        {2, -1, "bob", true, 0, true, "010", 0, true},
        {3, -1, nullptr, true, 5, true, "000", 0, false},
        {-1, -1, nullptr, false, 5, false, "000", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.instance) + " " +
                     (c.user ? c.user : "-"));
        logs_.restart();
        in->last_reroute = 0;
        if (c.closed_before)
            connector_setflags(in, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
        else
            connector_clearflags(in, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
        EXPECT_EQ(connector_force_close(in, c.mode, c.instance, c.user), c.result);
        EXPECT_EQ(forced(), c.closed_after);
        EXPECT_EQ(bounced(), c.bounced);
        EXPECT_EQ(in->last_reroute != 0, c.reroutes == 1);
        EXPECT_EQ(contains(debug(), "connectorstate_save: in "), c.saved) << debug();
    }
    EXPECT_EQ(connector_force_close(nullptr, 1, -1, nullptr), 5);
}

// ---- Gentle close of all instances ----------------------------------------------------

TEST_F(RefreshTest, GentleCloseWaitsForAnswersThenEndsSessionsButLeavesTheInitiator)
{
    for (int terminate : {0, 1}) {
        SCOPED_TRACE(terminate);
        reset();
        connector_t *out = add("out", CONNECTOR_TYPE_OUT);
        connector_t *in = add("in", CONNECTOR_TYPE_IN, 2);
        connector_setflags(out, CONNECTOR_FLAGS, CONNECTOR_FLAG_STATIC);
        connectorchild_t *o = child(out, 0), *initiator = child(in, 0), *i1 = child(in, 1);
        for (connectorchild_t *cc : {o, initiator, i1})
            cc_setstate(cc, KAXTHREADSTATE_BOUND);
        opsent_t *os = static_cast<opsent_t *>(kax_calloc(1, sizeof(opsent_t)));
        os->trn = 9;
        pbuf_append(o->opssent, os);
        int end_bit = terminate ? CC_FLAG_TERMINATE : CC_FLAG_ABORT;
        std::atomic<int> flags_at_answer{0};
        {
            // The outgoing peer answers a while after its session is bounced (its round
            // trip, long enough that a loaded machine still counts the op outstanding
            // first); then both sessions end when told to.
            Ender eo(o, end_bit, KAXTHREADSTATE_IDLE, [&] {
                while (!(cc_getflags(o) & CC_FLAG_BOUNCE))
                    std::this_thread::yield();
                std::this_thread::sleep_for(300ms);
                flags_at_answer = cc_getflags(o);
                mutex_lock(o->opssent_lock);
                pbuf_clear(o->opssent);
                mutex_unlock(o->opssent_lock);
                opsent_free(os);
            });
            // A client's session is not cut: it is told to end as its peer expects.
            Ender ei(i1, CC_FLAG_END_SESSION, KAXTHREADSTATE_IDLE);
            connector_gentlecloseall(terminate, initiator);
        }
        std::string log = debug();
        EXPECT_EQ(connector_getflags(out, CONNECTOR_FLAGS) & CONNECTOR_FLAG_STATIC, 0);
        EXPECT_NE(flags_at_answer.load() & CC_FLAG_BOUNCE, 0);
        // The session ends only after the outstanding answer came.
        size_t waiting = log.find("connector_gentlecloseall: outstanding ops: 1");
        size_t drained = log.find("connector_gentlecloseall: outstanding ops: 0");
        EXPECT_NE(waiting, std::string::npos) << log;
        EXPECT_NE(drained, std::string::npos);
        EXPECT_LT(waiting, drained);
        EXPECT_LT(drained, log.find("connectorchild_closeall1: enter (out,0)"));
        EXPECT_NE(cc_getflags(o) & end_bit, 0);
        EXPECT_EQ(cc_getflags(o) & CC_FLAG_BOUNCE, 0);
        EXPECT_EQ(cc_getflags(i1) & (CC_FLAG_BOUNCE | CC_FLAG_ABORT | CC_FLAG_TERMINATE), 0);
        // A refresh lets the instance take clients again once its session ended; at a stop
        // the shutdown ends the instance next.
        EXPECT_EQ((cc_getflags(i1) & CC_FLAG_END_SESSION) != 0, terminate == 1);
        // Outgoing sessions end first.
        EXPECT_LT(log.find("closeall1: enter (out,0)"), log.find("closeall1: enter (in,1)"));
        // The initiator stays bound, is never counted and never touched.
        EXPECT_EQ(cc_getstate(initiator), KAXTHREADSTATE_BOUND);
        EXPECT_EQ(cc_getflags(initiator) &
                      (CC_FLAG_BOUNCE | CC_FLAG_ABORT | CC_FLAG_TERMINATE | CC_FLAG_PAUSE_THREAD),
                  0);
        for (const char *step : {"closeall0: (in,0)", "closeall1: enter (in,0)",
                                 "closeall2: (in,0)", "cc_count_outstanding: (in,0)"})
            EXPECT_FALSE(contains(log, step)) << step;
        size_t last = log.rfind("connector_gentlecloseall: count=");
        ASSERT_NE(last, std::string::npos);
        EXPECT_EQ(log.compare(last, 34, "connector_gentlecloseall: count=0\n"), 0);
    }
}

TEST_F(RefreshTest, GentleCloseDoesNotWaitForInstancesPausedOrWaitingForTheirConnector)
{
    connector_t *out = add("out", CONNECTOR_TYPE_OUT, 3);
    for (int i = 0; i < 3; i++)
        cc_setstate(child(out, i), KAXTHREADSTATE_CONNECTED);
    cc_setflags(child(out, 0), CC_FLAG_WAITS_CONNECTOR);
    cc_setflags(child(out, 1), CC_FLAG_THREAD_PAUSED);
    // Paused itself, but its reader has not stopped yet: still busy.
    cc_setflags(child(out, 2), CC_FLAG_THREAD_PAUSED | CC_FLAG_PAUSE_READER);
    connector_limits.closeall_idle_turns = 3;
    connector_gentlecloseall(0, nullptr);
    std::string log = debug();
    EXPECT_FALSE(contains(log, "(out,0) not idle yet"));
    EXPECT_FALSE(contains(log, "(out,1) not idle yet"));
    EXPECT_TRUE(contains(log, "(out,2) not idle yet")) << log;
    EXPECT_TRUE(contains(log, "connector_gentlecloseall: count=1"));
}

// ---- Shutdown -------------------------------------------------------------------------

TEST_F(RefreshTest, ShutdownEndsEachDirectionInTurn)
{
    // Every instance ends here; a loaded machine may take long to run the enders.
    connector_limits.shutdown_turns = 2000;
    proxyconfig_t proxies = {};
    connector_t *proxy_in = add("pin", CONNECTOR_TYPE_IN);
    proxy_in->settings->proxies = &proxies;
    connector_t *out = add("out", CONNECTOR_TYPE_OUT, 2);
    connector_t *in = add("in", CONNECTOR_TYPE_IN);
    std::vector<std::unique_ptr<Ender>> enders;
    for (connector_t *c : {proxy_in, out, in})
        for (int i = 0; i < pbuf_size(c->children); i++)
            enders.push_back(
                std::make_unique<Ender>(child(c, i), CC_FLAG_TERMINATE, KAXTHREADSTATE_DEAD));

    EXPECT_EQ(connector_shutdown(), 1);
    enders.clear();
    std::string log = debug();
    size_t a = log.find("Closing threads of type 1");
    size_t b = log.find("pausing before closing outgoing...");
    size_t c = log.find("Closing threads of type 2");
    size_t d = log.find("pausing before closing incoming...");
    size_t e = log.find("Closing threads of type 1", a + 1);
    ASSERT_NE(e, std::string::npos) << log;
    EXPECT_TRUE(a < b && b < c && c < d && d < e) << log;
    EXPECT_TRUE(contains(log, "connector_shutdownbytype: in wantproxy 1 proxies at (nil), skipping"));
    for (connector_t *x : {proxy_in, out, in})
        for (int i = 0; i < pbuf_size(x->children); i++)
            EXPECT_EQ(cc_getstate(child(x, i)), KAXTHREADSTATE_DEAD);
    EXPECT_FALSE(contains(general(), "Leftover threads"));
}

TEST_F(RefreshTest, ShutdownWithOnlyOutgoingConnectorsReportsWhatDoesNotEnd)
{
    connector_t *a = add("a", CONNECTOR_TYPE_OUT);
    connector_t *b = add("b", CONNECTOR_TYPE_OUT);
    {
        Ender ends(child(a, 0), CC_FLAG_TERMINATE, KAXTHREADSTATE_DEAD);
        // b's instance never ends.
        EXPECT_EQ(connector_shutdown(), 0);
    }
    std::string log = debug();
    EXPECT_FALSE(contains(log, "pausing before closing outgoing...")) << log;
    EXPECT_TRUE(contains(log, "connector_shutdown: Shutting down 2 connectors"));
    EXPECT_EQ(cc_getstate(child(a, 0)), KAXTHREADSTATE_DEAD);
    EXPECT_EQ(cc_getstate(child(b, 0)), KAXTHREADSTATE_IDLE);
    // a's instance ended: the last turn's report names only b. (An early turn may still
    // count a, before its thread has seen the signal.)
    EXPECT_FALSE(contains(general(), "Connector a has")) << general();
    // Reported at INFO in the last turn, and as leftovers.
    EXPECT_TRUE(contains(general(), "connector_shutdownbytype: Connector b has 1 threads still active"))
        << general();
    EXPECT_TRUE(contains(general(), "connector_shutdownbytype: Leftover threads: 1 or more"));
}

// An instance seen ended while its thread goes on writing (as the thread does while it
// waits for its route worker, or a worker its instance gave up on): the stores close right
// after the shutdown, so it returns only once every counted thread has ended.
TEST_F(RefreshTest, ShutdownReturnsOnlyAfterEveryCountedThreadEnded)
{
    connector_t *out = add("out", CONNECTOR_TYPE_OUT);
    connectorchild_t *cc = child(out, 0);
    std::atomic<bool> ended{false};
    connector_thread_started();
    std::thread writer([&] {
        // Bounded, so that a shutdown that never signals fails the test instead of hanging it.
        wait_until([&] { return (cc_getflags(cc) & CC_FLAG_TERMINATE) != 0; }, 20s);
        cc_setstate(cc, KAXTHREADSTATE_DEAD);
        // Still writing well past the passes' bound of 4 turns of 5 ms.
        xpause(300);
        ended = true;
        connector_thread_ended();
    });
    connector_shutdown();
    EXPECT_TRUE(ended);
    EXPECT_EQ(connector_threads_running(), 0);
    writer.join();
}

TEST_F(RefreshTest, ShutdownWithoutConnectorsDoesNothing)
{
    EXPECT_EQ(connector_shutdown(), 0);
    EXPECT_TRUE(contains(debug(), "connector_shutdown: No connectors defined."));
}

}  // namespace
