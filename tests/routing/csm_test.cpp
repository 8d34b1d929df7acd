// The connector state machine: its event transitions and wake-ups, the engine's self-pipe,
// a logout the peer never answers, and an outgoing loop-protocol instance running on the
// machine against a LoopPeer listener over loopback TCP.
#include "routing/csm.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connector/cclimits.h"
#include "connector/ccstate.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/io.h"
#include "runtime/mutex.h"
#include "runtime/url.h"
#include "support/looppeer.h"
#include "support/loopproto.h"
#include "support/messagepath.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Bytes waiting in the machine's self-pipe, drained.
int drain_pipe(csm_t *csm)
{
    int n = 0;
    char buf[64];
    ssize_t got;
    while ((got = read(csm->selfpipe[0], buf, sizeof buf)) > 0)
        n += (int)got;
    return n;
}

struct Machine {
    kaxcond_t *cond = kaxcond_create();
    csm_t *csm = csm_create(cond);
    ~Machine()
    {
        csm_free(csm);
        kaxcond_free(cond);
    }
};

struct TransitionCase {
    const char *name;
    csm_state_t state;
    int flags;
    csm_event_t event;
    int status; // argument of GOT_BIND_RESPONSE; -1 for no argument
    csm_state_t want_state;
    int want_flags;
    bool want_wake;
};

// Every case starts with the engine running, so a wake-up shows as bytes in the pipe.
const int L = CSM_FLAG_RUN_EVENT_LOOP;

const TransitionCase transitions[] = {
    // bind
    {"outgoing connected", CSM_STATE_CONNECTING, L, CSM_EVENT_CONNECTED, -1,
     CSM_STATE_CONNECTED_OUT, L, false},
    {"login accepted", CSM_STATE_BIND_SENT, L, CSM_EVENT_GOT_BIND_RESPONSE, 0,
     CSM_STATE_SET_BOUND, L, true},
    {"login refused", CSM_STATE_BIND_SENT, L, CSM_EVENT_GOT_BIND_RESPONSE, 3,
     CSM_STATE_DISCONNECTED, L, true},
    {"client's login", CSM_STATE_CONNECTED_IN, L, CSM_EVENT_GOT_BIND_REQUEST, -1,
     CSM_STATE_BOUND, L, true},
    {"client's login to a proxy", CSM_STATE_CONNECTED_IN, L | CSM_FLAG_PROXY,
     CSM_EVENT_GOT_BIND_REQUEST, -1, CSM_STATE_PROXY_SLAVE_BIND, L | CSM_FLAG_PROXY, true},
    {"client may receive", CSM_STATE_CONNECTED_IN, L, CSM_EVENT_CAN_RECEIVE, -1,
     CSM_STATE_CONNECTED_IN, L | CSM_FLAG_ADD_SESSION, false},
    {"login answer sent", CSM_STATE_BOUND, L, CSM_EVENT_BIND_RESPONSE_SENT, -1, CSM_STATE_BOUND,
     L | CSM_FLAG_BIND_RESPONSE_SENT, true},
    {"login out of turn", CSM_STATE_ACTIVE, L, CSM_EVENT_GOT_BIND_REQUEST, -1, CSM_STATE_ACTIVE,
     L, false},
    // active
    {"message queued while idle", CSM_STATE_IDLE, L, CSM_EVENT_ENTRY_IN_QUEUE, -1,
     CSM_STATE_IDLE, L, true},
    {"data while idle", CSM_STATE_IDLE, L, CSM_EVENT_DATA_TO_SEND, -1, CSM_STATE_IDLE, L, true},
    {"data while active", CSM_STATE_ACTIVE, L, CSM_EVENT_DATA_TO_SEND, -1, CSM_STATE_SEND_PDUS,
     L, true},
    {"data while closing", CSM_STATE_CLOSING_OUT, L, CSM_EVENT_DATA_TO_SEND, -1,
     CSM_STATE_CLOSING_OUT, L, false},
    {"response while active", CSM_STATE_ACTIVE, L, CSM_EVENT_GOT_MSG_RESPONSE, -1,
     CSM_STATE_ACTIVE, L, true},
    // window full
    {"window fills while active", CSM_STATE_ACTIVE, L, CSM_EVENT_WINDOW_IS_FULL, -1,
     CSM_STATE_WINDOW_FULL, L, false},
    {"window fills while sending", CSM_STATE_SEND_PDUS, L, CSM_EVENT_WINDOW_IS_FULL, -1,
     CSM_STATE_WINDOW_FULL, L, false},
    {"response opens the window", CSM_STATE_WINDOW_FULL, L, CSM_EVENT_GOT_MSG_RESPONSE, -1,
     CSM_STATE_SEND_PDUS, L, true},
    // unbind
    {"logout asked", CSM_STATE_ACTIVE, L, CSM_EVENT_UNBIND, -1, CSM_STATE_ACTIVE,
     L | CSM_FLAG_UNBIND, true},
    {"logout written", CSM_STATE_CLOSING_OUT, L, CSM_EVENT_UNBIND_SENT, -1,
     CSM_STATE_UNBIND_SENT, L, false},
    {"logout answered", CSM_STATE_UNBIND_SENT, L, CSM_EVENT_GOT_UNBIND_RESPONSE, -1,
     CSM_STATE_DISCONNECTED, L, true},
    {"peer logs out", CSM_STATE_ACTIVE, L, CSM_EVENT_GOT_UNBIND_REQUEST, -1,
     CSM_STATE_DISCONNECTED, L, true},
    // disconnect
    {"connect fails", CSM_STATE_CONNECTING, L, CSM_EVENT_READ_FATAL, -1, CSM_STATE_FAILED, L,
     true},
    {"lost during login", CSM_STATE_BIND_SENT, L, CSM_EVENT_READ_FATAL, -1,
     CSM_STATE_DISCONNECTED, L, true},
    {"lost while active", CSM_STATE_ACTIVE, L, CSM_EVENT_READ_FATAL, -1, CSM_STATE_DISCONNECTED,
     L, true},
    {"proxy session lost", CSM_STATE_ACTIVE, L | CSM_FLAG_PROXY, CSM_EVENT_READ_FATAL, -1,
     CSM_STATE_STOP_PROXY, L | CSM_FLAG_PROXY, true},
    {"partners gone while idle", CSM_STATE_IDLE, L, CSM_EVENT_ALL_PROXIES_GONE, -1,
     CSM_STATE_IDLE, L, false},
    {"partners gone while listening", CSM_STATE_LISTENING, L, CSM_EVENT_ALL_PROXIES_GONE, -1,
     CSM_STATE_LISTENING, L, false},
    {"partners gone in a session", CSM_STATE_ACTIVE, L, CSM_EVENT_ALL_PROXIES_GONE, -1,
     CSM_STATE_ACTIVE, L | CSM_FLAG_ALL_PROXIES_GONE, false},
    // terminate
    {"terminate", CSM_STATE_ACTIVE, L, CSM_EVENT_TERMINATE, -1, CSM_STATE_ACTIVE,
     L | CSM_FLAG_TERMINATE, true},
};

TEST(CsmEvents, TransitionTable)
{
    Machine m;
    ASSERT_NE(m.csm, nullptr);
    for (const TransitionCase &c : transitions) {
        SCOPED_TRACE(c.name);
        m.csm->state = c.state;
        m.csm->flags = c.flags;
        drain_pipe(m.csm);
        int status = c.status;
        EXPECT_EQ(csm_handle_event(m.csm, c.event, c.status >= 0 ? &status : nullptr), 1);
        EXPECT_EQ(m.csm->state, c.want_state) << csm_statestr(m.csm->state);
        EXPECT_EQ(m.csm->flags, c.want_flags);
        EXPECT_EQ(drain_pipe(m.csm) > 0, c.want_wake);
    }
    EXPECT_EQ(csm_handle_event(nullptr, CSM_EVENT_TERMINATE, nullptr), 0);
}

TEST(CsmEvents, WakeUpWithoutTheEngineSignalsTheCondition)
{
    Machine m;
    m.csm->state = CSM_STATE_IDLE;
    bool woken = false;
    std::thread waiter([&] {
        kaxcond_lock(m.cond);
        woken = kaxcond_wait(m.cond, 10000) == 0;
        kaxcond_unlock(m.cond);
    });
    // Posted until the waiter has seen it: a signal before it waits would be missed.
    auto start = Clock::now();
    for (;;) {
        kaxcond_lock(m.cond);
        bool done = woken;
        kaxcond_unlock(m.cond);
        if (done || Clock::now() - start > std::chrono::seconds(5))
            break;
        csm_handle_event(m.csm, CSM_EVENT_ENTRY_IN_QUEUE, nullptr);
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_EQ(drain_pipe(m.csm), 0);
}

TEST(CsmEvents, BurstOfEventsBreaksTheLoopOnceAndEmptiesThePipe)
{
    Machine m;
    m.csm->state = CSM_STATE_ACTIVE;
    m.csm->flags = CSM_FLAG_RUN_EVENT_LOOP;
    for (int i = 0; i < 5; i++)
        csm_handle_event(m.csm, CSM_EVENT_GOT_MSG_RESPONSE, nullptr);
    struct timeval limit = {10, 0};
    event_base_loopexit(m.csm->event_base, &limit);
    auto start = Clock::now();
    EXPECT_EQ(event_base_loop(m.csm->event_base, 0), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(event_base_got_break(m.csm->event_base));
    EXPECT_EQ(drain_pipe(m.csm), 0);
}

TEST(CsmEvents, StateAndEventNames)
{
    EXPECT_STREQ(csm_statestr(CSM_STATE_WINDOW_FULL), "WINDOW_FULL");
    EXPECT_STREQ(csm_statestr(5), "unknown");
    EXPECT_STREQ(csm_eventstr(CSM_EVENT_NONE), "NONE");
    EXPECT_STREQ(csm_eventstr(CSM_EVENT_CAN_RECEIVE), "CAN_RECEIVE");
    EXPECT_STREQ(csm_eventstr(22), "unknown");
}

// ---- Passes over real connections ------------------------------------------------------

// Runs passes of the machine in its own thread until csm_run returns 0.
struct InstanceThread {
    csm_t *csm;
    connectorthread_t *ct;
    std::thread thread;
    bool ended = false;

    InstanceThread(csm_t *m, connectorthread_t *view) : csm(m), ct(view)
    {
        thread = std::thread([this] {
            while (csm_run(csm, ct) != 0) {
            }
            ended = true;
        });
    }
    // Terminates the machine and joins the thread.
    ~InstanceThread() { stop(); }
    void stop()
    {
        if (!thread.joinable())
            return;
        csm_handle_event(csm, CSM_EVENT_TERMINATE, nullptr);
        thread.join();
    }
};

template <typename F>
bool wait_for(F cond, milliseconds limit = milliseconds(10000))
{
    auto end = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

csm_state_t state_of(csm_t *csm)
{
    kaxcond_lock(csm->cond);
    csm_state_t s = csm->state;
    kaxcond_unlock(csm->cond);
    return s;
}

struct CsmPassTest : ::testing::Test {
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(mgp_init_options(), 0);
        connector_limits.connect_timeout_secs = 5;
    }
    void TearDown() override { connector_limits_reset(); }
};

// A logged-in session over a socket pair whose peer (the test) never answers the logout:
// the machine gives up after the logout wait and closes the session.
TEST_F(CsmPassTest, LogoutWithoutAnswerIsCutOff)
{
    connector_limits.csm_logout_secs = 1;
    LoopConnector lc("quiet");
    lc.connector->type = CONNECTOR_TYPE_OUT;
    lc.connector->instances = 1;
    int notify = 0;
    cc_setstate2(lc.cc, KAXTHREADSTATE_BOUND, &notify);
    lc.cc->csm = csm_create(lc.cc->cond);
    ASSERT_NE(lc.cc->csm, nullptr);
    csm_t *csm = lc.cc->csm;
    csm->state = CSM_STATE_ACTIVE;
    csm->flags = CSM_FLAG_RUN_EVENT_LOOP;
    connectorthread_t *ct = connectorthread_create(lc.cc, 0);

    auto start = Clock::now();
    {
        InstanceThread it(csm, ct);
        csm_handle_event(csm, CSM_EVENT_UNBIND, nullptr);
        // The peer reads the logout and stays silent.
        std::string got;
        pollfd pfd = {lc.peer, POLLIN, 0};
        while (got.find('\n') == std::string::npos && poll(&pfd, 1, 10000) > 0) {
            char buf[64];
            ssize_t n = read(lc.peer, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, (size_t)n);
        }
        EXPECT_EQ(got, "BYE\n");
        ASSERT_TRUE(wait_for([&] { return cc_getstate(lc.cc) == KAXTHREADSTATE_IDLE; }));
        auto took = Clock::now() - start;
        EXPECT_GE(took, milliseconds(900));
        EXPECT_LT(took, std::chrono::seconds(10));
        // The session is closed: the peer reads the end of the stream.
        char c;
        EXPECT_EQ(read(lc.peer, &c, 1), 0);
        EXPECT_EQ(csm->disconnect_after, 0);
    }
    connectorthread_free(ct);
}

// An incoming session whose connection the gateway aborts (a refresh closes every session
// so) closes at once, though its client stays silent; a reader state that a driver left
// behind (no thread reads beside the machine's) is cleared with the session, so that a
// refresh does not wait for a reader that does not exist.
TEST_F(CsmPassTest, AbortedIncomingSessionClosesAndLeavesNoReader)
{
    LoopConnector lc("aborted");
    lc.connector->type = CONNECTOR_TYPE_IN;
    lc.connector->instances = 1;
    int notify = 0;
    cc_setstate2(lc.cc, KAXTHREADSTATE_BOUND, &notify);
    cc_setreaderstate(lc.cc, KAXTHREADSTATE_IDLE); // as SMPP leaves it on an unbind answer
    lc.cc->csm = csm_create(lc.cc->cond);
    ASSERT_NE(lc.cc->csm, nullptr);
    csm_t *csm = lc.cc->csm;
    csm->state = CSM_STATE_ACTIVE;
    csm->flags = CSM_FLAG_RUN_EVENT_LOOP;
    connectorthread_t *ct = connectorthread_create(lc.cc, 0);
    {
        InstanceThread it(csm, ct);
        // The session is watched: the machine runs its event loop on the socket.
        ASSERT_TRUE(wait_for([&] {
            kaxcond_lock(csm->cond);
            bool watched = csm->read_event != nullptr;
            kaxcond_unlock(csm->cond);
            return watched;
        }));
        cc_setflags(lc.cc, CC_FLAG_ABORT);
        pollfd pfd = {lc.peer, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 10000), 1);
        char c;
        EXPECT_EQ(read(lc.peer, &c, 1), 0);
        EXPECT_TRUE(wait_for([&] { return cc_getstate(lc.cc) == KAXTHREADSTATE_IDLE; }));
        // Cleared once the session is closed, which the peer may see first.
        EXPECT_TRUE(wait_for([&] { return cc_getreaderstate(lc.cc) == KAXTHREADSTATE_DEAD; }));
    }
    EXPECT_EQ(state_of(csm), CSM_STATE_TERMINATED);
    connectorthread_free(ct);
}

// The read event outlives the view of the pass that made it: a later pass with a new view
// (the old one freed) reads through the new one. Under AddressSanitizer a read through the
// freed view fails the test.
TEST_F(CsmPassTest, ReadEventUsesTheViewOfTheCurrentPass)
{
    connector_limits.csm_turn_msecs = 50;
    LoopConnector lc("views");
    lc.connector->type = CONNECTOR_TYPE_OUT;
    lc.connector->instances = 1;
    int notify = 0;
    cc_setstate2(lc.cc, KAXTHREADSTATE_BOUND, &notify);
    lc.cc->csm = csm_create(lc.cc->cond);
    csm_t *csm = lc.cc->csm;
    csm->state = CSM_STATE_UNBIND_SENT; // a state that only runs the loop
    csm->flags = CSM_FLAG_RUN_EVENT_LOOP;
    connectorthread_t *first = connectorthread_create(lc.cc, 0);
    EXPECT_EQ(csm_run(csm, first), 1);
    ASSERT_NE(csm->read_event, nullptr);
    connectorthread_free(first);
    EXPECT_EQ(csm->ct, nullptr);

    lc.send_peer("PONG\n");
    connectorthread_t *second = connectorthread_create(lc.cc, 0);
    EXPECT_TRUE(wait_for([&] {
        csm_run(csm, second);
        return loopproto_seen(lc.lp).pongs == 1;
    }));
    connectorthread_free(second);
}

// An outgoing instance on the machine connects on demand to a LoopPeer listener, logs in,
// sends the routed messages within its window, and the peer's answers complete them; the
// end of the instance logs out. The passes' own turn is long, so that only the machine's
// wake-ups (not its time-outs) can move it on in time.
TEST_F(CsmPassTest, OutgoingInstanceSendsWithinTheWindow)
{
    connector_limits.csm_turn_msecs = 30000;
    LoopPeer peer({LoopPeerScript{}});
    MessagePath mp(0, 1); // a window of one fills at every message
    mp.out->instances = 1;
    mp.out->full_url = url_create(("127.0.0.1:" + std::to_string(peer.port())).c_str());
    ASSERT_NE(mp.out->full_url, nullptr);
    connectorchild_t *cc = connector_createchild(mp.out);
    cc->csm = csm_create(cc->cond);
    ASSERT_NE(cc->csm, nullptr);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    {
        InstanceThread it(cc->csm, ct);
        const int n = 5;
        for (int i = 0; i < n; i++)
            ASSERT_EQ(mp.receive(mp.entry("4912345" + std::to_string(i), "hello " +
                                                                            std::to_string(i)),
                                 nullptr),
                      0);
        ASSERT_TRUE(mp.wait_finished(n));
        for (const auto &[id, f] : mp.finishes()) {
            EXPECT_EQ(f.count, 1) << id;
            EXPECT_EQ(f.smscid.substr(0, 1), "S") << id;
        }
        std::vector<std::string> lines = peer.lines();
        ASSERT_EQ(lines.size(), (size_t)n + 1);
        EXPECT_EQ(lines[0], "LOGIN loop secret");
        for (int i = 1; i <= n; i++)
            EXPECT_EQ(lines[i].substr(0, 5), "SEND ") << lines[i];
        EXPECT_EQ(peer.sessions(), 1);
        // The last answer finished its message before the machine's pass saw it.
        EXPECT_TRUE(wait_for([&] { return state_of(cc->csm) == CSM_STATE_ACTIVE; }));
        EXPECT_EQ(cc_getstate(cc), KAXTHREADSTATE_BOUND);
        // The peer answers the logout at once: the end does not wait for the logout's
        // time limit (5 s), which a machine that stopped reading when told to end would.
        auto stopping = Clock::now();
        it.stop();
        EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(4));
        EXPECT_TRUE(it.ended);
    }
    EXPECT_EQ(state_of(cc->csm), CSM_STATE_TERMINATED);
    ASSERT_TRUE(peer.wait_ended(1));
    std::vector<std::string> lines = peer.lines();
    EXPECT_EQ(lines.back(), "BYE");
    connectorthread_free(ct);
}

} // namespace
