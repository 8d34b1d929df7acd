// Instance states, flags and wake-ups.
#include "connector/ccstate.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "routing/csm.h"
#include "runtime/io.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"

namespace {

// A connector and the instances made on it, all freed at the end.
struct Conn {
    connector_t *c;
    explicit Conn(int type = CONNECTOR_TYPE_OUT)
    {
        c = connector_create("smsc1");
        c->type = type;
        // The configured number, which creates nothing by itself. Instances come from child(), and
        // one made beyond the second is surplus, which the early exit tests use.
        c->instances = 2;
    }
    ~Conn()
    {
        // The fake machines below are no machines to free.
        for (int i = 0; i < pbuf_size(c->children); i++)
            static_cast<connectorchild_t *>(pbuf_getat(c->children, i))->csm = nullptr;
        connector_free(c);
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    // Adds an instance to the connector, which owns it. Instances are numbered from 0 in the order
    // of the calls.
    connectorchild_t *child() { return connector_createchild(c); }
};

// The events the state machines are handed, and the answer they give.
std::vector<std::pair<csm_t *, csm_event_t>> machine_events;
// What record_event returns, so that a test can tell an answer passed on from a machine from a
// result the code made up itself.
int machine_answer;

// Takes the place of the state machine's handler and keeps machine and event in the order of the
// calls.
int record_event(csm_t *csm, csm_event_t event, void *)
{
    machine_events.emplace_back(csm, event);
    return machine_answer;
}

// Installs the recorder for the length of a scope and starts with an empty list. The hook and the
// list are global, so only one watch can be active at a time. Declared after a Conn it is
// destroyed first, and freeing the instances records nothing.
struct MachineWatch {
    explicit MachineWatch(int answer = 1)
    {
        machine_events.clear();
        machine_answer = answer;
        csm_ops.handle_event = record_event;
    }
    ~MachineWatch() { csm_ops.handle_event = nullptr; }
    MachineWatch(const MachineWatch &) = delete;
    MachineWatch &operator=(const MachineWatch &) = delete;
};

// Stand-ins for machines: only their addresses are used.
char machine_a, machine_b;
// These must never be dereferenced, as there is only a single char behind each.
csm_t *const MACHINE_A = reinterpret_cast<csm_t *>(&machine_a);
csm_t *const MACHINE_B = reinterpret_cast<csm_t *>(&machine_b);

}  // namespace

// A first step from NULL to IDLE is no news, while a return to IDLE from CONNECTED is. The notify
// result therefore depends on the pair of states and not on the new one alone.
TEST(CcState, ChangesNotifyExceptTheFirstIdle)
{
    Conn conn;
    // Created directly instead of through child(), so that its very first state can be seen; the
    // test therefore destroys it itself.
    connectorchild_t *cc = connectorchild_create(conn.c, 0);
    EXPECT_EQ(cc_getstate(cc), KAXTHREADSTATE_NULL);
    EXPECT_EQ(cc_getreaderstate(cc), KAXTHREADSTATE_DEAD);
    EXPECT_EQ(cc_getbindtype(cc), -1);

    // The steps build on each other: each starts in the state the one before it left.
    const struct {
        thread_state_t state;
        int notify;
    } steps[] = {
        {KAXTHREADSTATE_IDLE, 0},       // the instance comes to life
        {KAXTHREADSTATE_CONNECTED, 1},  //
        {KAXTHREADSTATE_CONNECTED, 0},  // no change
        {KAXTHREADSTATE_IDLE, 1},       // a disconnect is news
        {KAXTHREADSTATE_NULL, 1},       //
        {KAXTHREADSTATE_IDLE, 0},       // NULL to IDLE never is
    };
    for (const auto &s : steps) {
        // Neither 0 nor 1, so a call that leaves it unwritten fails.
        int notify = -1;
        cc_setstate2(cc, s.state, &notify);
        EXPECT_EQ(notify, s.notify) << "to state " << s.state;
        EXPECT_EQ(cc_getstate(cc), s.state);
    }
    connectorchild_destroy(cc);
}

// A bounce asks for the current session to end, so the request is done with once the state says
// there is no session. CONNECTED and BOUND keep it.
TEST(CcState, StatesThatEndASessionClearTheBounceBit)
{
    Conn conn;
    connectorchild_t *cc = conn.child();
    const struct {
        thread_state_t state;
        bool clears;
    } cases[] = {
        {KAXTHREADSTATE_IDLE, true},       {KAXTHREADSTATE_ERROR, true},
        {KAXTHREADSTATE_DEAD, true},       {KAXTHREADSTATE_CONNECTED, false},
        {KAXTHREADSTATE_BOUND, false},
    };
    for (const auto &c : cases) {
        // Sets the second bit as a control: only the bounce bit may go, the rest of the word must
        // survive.
        cc_setflags(cc, CC_FLAG_BOUNCE | CC_FLAG_ALL);
        cc_setstate(cc, c.state);
        EXPECT_EQ(cc_getflags(cc), c.clears ? CC_FLAG_ALL : CC_FLAG_BOUNCE | CC_FLAG_ALL)
            << "state " << c.state;
    }
}

// The result is 0 if the call ended a session and 1 if there was none to end. In the latter case
// the state stays what it was, ERROR and DEAD included.
TEST(CcState, SetIdleOnlyEndsAConnectedOrBoundSession)
{
    Conn conn;
    connectorchild_t *cc = conn.child();
    const struct {
        thread_state_t from;
        int result;
        thread_state_t after;
    } cases[] = {
        {KAXTHREADSTATE_CONNECTED, 0, KAXTHREADSTATE_IDLE},
        {KAXTHREADSTATE_BOUND, 0, KAXTHREADSTATE_IDLE},
        {KAXTHREADSTATE_IDLE, 1, KAXTHREADSTATE_IDLE},
        // A failure keeps its pause: the disconnect that follows must not undo it.
        {KAXTHREADSTATE_ERROR, 1, KAXTHREADSTATE_ERROR},
        {KAXTHREADSTATE_DEAD, 1, KAXTHREADSTATE_DEAD},
    };
    for (const auto &c : cases) {
        cc_setstate(cc, c.from);
        EXPECT_EQ(connector_isconnected(cc), c.result == 0 ? 1 : 0);
        // ERROR and DEAD count as idle as well, so this is the opposite of connector_isconnected
        // for each state in the table.
        EXPECT_EQ(cc_isidle(cc), c.result);
        EXPECT_EQ(cc_setidle(cc), c.result) << "from " << c.from;
        EXPECT_EQ(cc_getstate(cc), c.after);
    }
}

// Requests that end the session are passed to the machine at once, and its answer becomes the
// result. One call passes at most one event: TERMINATE together with BOUNCE gives only
// CSM_EVENT_TERMINATE. ABORT bypasses the machine and marks the descriptor instead.
TEST(CcFlags, SetFlagsTellsTheStateMachine)
{
    Conn conn;
    connectorchild_t *cc = conn.child();
    cc->csm = MACHINE_A;
    const struct {
        int bits;
        csm_event_t event;  // CSM_EVENT_NONE: none is passed
        bool aborts;
    } cases[] = {
        {CC_FLAG_TERMINATE | CC_FLAG_BOUNCE, CSM_EVENT_TERMINATE, false},
        {CC_FLAG_BOUNCE, CSM_EVENT_UNBIND, false},
        {CC_FLAG_USER_LOCKED, CSM_EVENT_UNBIND, false},
        {CC_FLAG_ABORT, CSM_EVENT_NONE, true},
        {CC_FLAG_ONE | CC_FLAG_PAUSE_THREAD, CSM_EVENT_NONE, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bits);
        fd_fb_create(cc->FD, -1);  // clears the aborted bit
        cc_clearflags(cc, ~0);
        // An answer of 7 shows that cc_setflags returns what the machine said; 0 remains for the
        // calls that passed no event.
        MachineWatch watch(7);
        EXPECT_EQ(cc_setflags(cc, c.bits), c.event == CSM_EVENT_NONE ? 0 : 7);
        EXPECT_EQ(cc_getflags(cc), c.bits);
        if (c.event == CSM_EVENT_NONE) {
            EXPECT_TRUE(machine_events.empty());
        } else {
            ASSERT_EQ(machine_events.size(), 1u);
            EXPECT_EQ(machine_events[0].first, MACHINE_A);
            EXPECT_EQ(machine_events[0].second, c.event);
        }
        EXPECT_EQ((cc->FD->flags & FD_FLAG_ABORTED) != 0, c.aborts);
    }
    // The result is the word as it was before clearing. The last case left ONE and PAUSE_THREAD,
    // so both are returned although only PAUSE_THREAD remains.
    EXPECT_EQ(cc_clearflags(cc, CC_FLAG_ONE), CC_FLAG_ONE | CC_FLAG_PAUSE_THREAD);
    EXPECT_EQ(cc_getflags(cc), CC_FLAG_PAUSE_THREAD);
}

TEST(CcFlags, PauseAndFailureBits)
{
    Conn conn;
    connectorchild_t *cc = conn.child();
    // testandclear reports THREAD_PAUSED and WAITS_CONNECTOR, the reader's variant reports
    // READER_PAUSED. A dead reader adds 1, so both reasons can show in one result. Waiting for the
    // connector is not a pause: cc_is_paused gives 0 for it.
    const struct {
        int flags;
        thread_state_t reader;
        int testandclear, reader_result, paused;
    } cases[] = {
        {0, KAXTHREADSTATE_IDLE, 0, 0, 0},
        {CC_FLAG_THREAD_PAUSED, KAXTHREADSTATE_IDLE, CC_FLAG_THREAD_PAUSED, 0, 1},
        {CC_FLAG_WAITS_CONNECTOR, KAXTHREADSTATE_IDLE, CC_FLAG_WAITS_CONNECTOR, 0, 0},
        {CC_FLAG_READER_PAUSED, KAXTHREADSTATE_IDLE, 0, CC_FLAG_READER_PAUSED, 1},
        // A reader that has ended counts as stopped.
        {0, KAXTHREADSTATE_DEAD, 0, 1, 0},
        {CC_FLAG_READER_PAUSED, KAXTHREADSTATE_DEAD, 0, CC_FLAG_READER_PAUSED | 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        cc_clearflags(cc, ~0);
        cc_setflags(cc, c.flags);
        cc_setreaderstate(cc, c.reader);
        EXPECT_EQ(cc_testandclear(cc), c.testandclear);
        EXPECT_EQ(cc_testandclear_reader(cc), c.reader_result);
        EXPECT_EQ(cc_is_paused(cc), c.paused);
        EXPECT_EQ(cc_getflags(cc), c.flags);  // none of the three changes anything
    }

    // A failure is taken once, from the view's copy; the instance loses the bit with it.
    connectorthread_t ct = {};
    // A view works on its own copy of the instance's flags, in cc_flags, and the checks below show
    // which of the two ct_isfailed goes by.
    ct.cc = cc;
    cc_clearflags(cc, ~0);
    cc_setflags(cc, CC_FLAG_FAILED | CC_FLAG_ALL);
    EXPECT_EQ(ct_isfailed(&ct), 0);  // the view has not seen it yet
    EXPECT_EQ(cc_getflags(cc), CC_FLAG_FAILED | CC_FLAG_ALL);
    ct.cc_flags = CC_FLAG_FAILED;
    EXPECT_EQ(ct_isfailed(&ct), 1);
    EXPECT_EQ(cc_getflags(cc), CC_FLAG_ALL);
    // The copy held only FAILED before the call. It now has ALL as well, so taking the failure
    // also brings the copy up to date with the instance.
    EXPECT_EQ(ct.cc_flags, CC_FLAG_ALL);
    EXPECT_EQ(ct_isfailed(&ct), 0);
}

// Setting 5 and clearing 1, shifted by the index, leaves 4, 8 and 0x10. The values differ per
// word, so a call that reached the wrong word would show.
TEST(ConnectorFlags, ThreeWordsByIndex)
{
    Conn conn;
    for (int index = 0; index < 3; index++) {
        connector_clearflags(conn.c, index, ~0);
        connector_setflags(conn.c, index, 0x5 << index);
        connector_clearflags(conn.c, index, 0x1 << index);
        EXPECT_EQ(connector_getflags(conn.c, index), 0x4 << index) << index;
    }
    int before[3];
    connector_get_all_flags(conn.c, before);
    // An index outside 0 to 2 is ignored when writing and reads as 0. The copies before and after
    // prove that no neighbouring word was touched.
    for (int index : {3, -1}) {
        connector_setflags(conn.c, index, ~0);
        connector_clearflags(conn.c, index, ~0);
        EXPECT_EQ(connector_getflags(conn.c, index), 0);
    }
    int after[3];
    connector_get_all_flags(conn.c, after);
    EXPECT_EQ(std::vector<int>(after, after + 3), std::vector<int>(before, before + 3));
    EXPECT_EQ(std::vector<int>(after, after + 3), (std::vector<int>{0x4, 0x8, 0x10}));

    // Starts with nonzero words, so that a word left unwritten for a null connector is noticed.
    int words[3] = {-1, -1, -1};
    connector_get_all_flags(nullptr, words);
    EXPECT_EQ(words[0], 0);
    // Callers read every word, not only the first.
    EXPECT_EQ(words[1], 0);
    EXPECT_EQ(words[2], 0);
    EXPECT_EQ(connector_getflags(nullptr, 0), 0);
}


// A reload clears the words and sets them again key by key; readers, who take no lock,
// must see the words before or after that, never the cleared ones between.
TEST(ConnectorFlags, ReadersNeverSeeAReloadHalfWay)
{
    Conn conn;
    // Each word has a bit set outside a rewrite, so a zero in any of them means a reader saw the
    // cleared state.
    const int kWords[3] = {CONNECTOR_FLAG_HOLD, CONNECTOR_FLAG2_DLR_SUPPORT, 0x10};
    for (int i = 0; i < 3; i++)
        connector_setflags(conn.c, i, kWords[i]);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&] {
            while (!done.load()) {
                int words[3];
                connector_get_all_flags(conn.c, words);
                if (words[0] != kWords[0] || words[1] != kWords[1] || words[2] != kWords[2])
                    torn++;
                // The call for a single word must keep the same promise as the one that copies all
                // three.
                if (connector_getflags(conn.c, CONNECTOR_FLAGS2) != kWords[1])
                    torn++;
                reads++;
            }
        });
    // Goes on until there have been 2000 rewrites and also 20000 reads. With rounds alone, a slow
    // start of the readers could let the test pass with hardly a read during a rewrite.
    for (int round = 0; round < 2000 || reads.load() < 20000; round++) {
        // The lock keeps writers apart from each other. Readers are held off by the two
        // connector_flags_rewrite calls, so every direct change of the words has to lie between
        // them, and the second call has to come before the unlock.
        mutex_lock(conn.c->flaglock);
        connector_flags_rewrite(conn.c, 1);
        conn.c->flags = 0;
        conn.c->flags2 = 0;
        conn.c->flags3 = 0;
        std::this_thread::yield(); // a reload reads its keys here
        conn.c->flags |= kWords[0];
        conn.c->flags2 |= kWords[1];
        conn.c->flags3 |= kWords[2];
        connector_flags_rewrite(conn.c, 0);
        mutex_unlock(conn.c->flaglock);
    }
    // The readers loop until this is set. They must be joined before torn is checked, and before
    // conn, which they read, goes out of scope.
    done = true;
    for (std::thread &r : readers)
        r.join();
    EXPECT_EQ(torn.load(), 0);
}
// A line passes up to and including the level set: with INFO, warnings pass and DEBUG does not.
// The facility bits only choose which of the two levels applies and do not take part in the
// comparison, so a DLR line at DEBUG2 passes while a connector line at DEBUG fails.
TEST(ConnectorFlags, LogLevelChecks)
{
    Conn conn;
    conn.c->loglevel = XLOG_INFO;
    conn.c->dlr_loglevel = XLOG_DEBUG2;
    const struct {
        int level, pass;
    } cases[] = {
        {XLOG_INFO, 1},
        {XLOG_DEBUG, 0},
        {XLOG_FAC_CONNECTOR | XLOG_WARNING, 1},
        {XLOG_FAC_CONNECTOR | XLOG_DEBUG, 0},
        // Delivery-report lines follow their own level.
        {XLOG_FAC_DLR | XLOG_DEBUG2, 1},
        {XLOG_FAC_DLR | 7, 0},
    };
    connectorchild_t *cc = conn.child();
    for (const auto &c : cases) {
        EXPECT_EQ(connector_logcheck(conn.c, c.level), c.pass) << c.level;
        EXPECT_EQ(connectorchild_logcheck(cc, c.level), c.pass) << c.level;
    }
    // Without a connector there is no level to hold a line back, so even DEBUG2 passes.
    EXPECT_EQ(connector_logcheck(nullptr, XLOG_DEBUG2), 1);
    EXPECT_EQ(connectorchild_logcheck(nullptr, XLOG_DEBUG2), 1);

    int dlr = 0;
    EXPECT_EQ(connector_get_loglevels(conn.c, &dlr), XLOG_INFO);
    EXPECT_EQ(dlr, XLOG_DEBUG2);
    EXPECT_EQ(connector_get_loglevels(nullptr, &dlr), 1);
}

// BOUNCE and USER_LOCKED end a session but not the instance, so they give 0. Removal is a flag of
// the connector, and an instance with no flag of its own has to end by it.
TEST(CcTerminate, ShouldTerminate)
{
    Conn conn;
    connectorchild_t *cc = conn.child();
    const struct {
        int flags, flags2, result;
    } cases[] = {
        {0, 0, 0},
        {CC_FLAG_BOUNCE | CC_FLAG_USER_LOCKED, 0, 0},
        {CC_FLAG_ABORT, 0, 1},
        {CC_FLAG_REFRESH_GATE, 0, 1},
        {CC_FLAG_TERMINATE, 0, 1},
        {0, CONNECTOR_FLAG2_REMOVED, 1},
    };
    for (const auto &c : cases) {
        cc_clearflags(cc, ~0);
        cc_setflags(cc, c.flags);
        connector_clearflags(conn.c, CONNECTOR_FLAGS2, ~0);
        connector_setflags(conn.c, CONNECTOR_FLAGS2, c.flags2);
        EXPECT_EQ(connector_shouldterminate(cc), c.result) << c.flags << " " << c.flags2;
    }
    EXPECT_EQ(connector_shouldterminate(nullptr), 0);
}

TEST(CcTerminate, ClosedSocketEndsAViewThatAsksForIt)
{
    Conn conn;
    connectorchild_t *cc = conn.child();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The instance gets one end of the pair; closing the other one below plays the peer that hangs
    // up.
    fd_fb_create(cc->FD, sv[0]);
    connectorthread_t ct = {};
    ct.cc = cc;
    // With 1 here the view counts a closed socket as a reason to end. Set to 0 further down, the
    // same closed socket no longer matters.
    ct.flags = 1;
    EXPECT_EQ(cc_socket_closed(cc), 0);
    EXPECT_EQ(ct_is_terminating(&ct), 0);
    close(sv[1]);
    // The session's reader is what finds the close: its read gives the connection gone.
    vbuf_t buf;
    vbuf_init0(&buf);
    deadline_t d;
    deadline_init(20, &d);
    EXPECT_EQ(cc_interruptable_read(cc, &buf, 4, &d), ZOV_READ_GONE);
    vbuf_freeptr(&buf);
    EXPECT_EQ(cc_socket_closed(cc), 1);
    EXPECT_EQ(ct_is_terminating(&ct), 1);
    ct.flags = 0;
    EXPECT_EQ(ct_is_terminating(&ct), 0);
    // An external program has no socket that could close.
    conn.c->protocol = PROTOCOL_EBE;
    // Still the same closed descriptor, so the answer changes through the protocol alone.
    EXPECT_EQ(cc_socket_closed(cc), 0);
    EXPECT_EQ(cc_socket_closed(nullptr), 1);
}

// First the check on an instance, which reads the live flags, then ct_early_exit, which goes by
// the values in a view. A request to terminate or a removed connector ends even a busy instance;
// being surplus ends it only when it has nothing to do.
TEST(CcTerminate, EarlyExit)
{
    Conn conn;  // two instances configured
    connectorchild_t *first = conn.child();
    conn.child();
    connectorchild_t *third = conn.child();
    // Numbers 0 and 1 are the two configured, so number 2 is the first surplus one.
    ASSERT_EQ(third->instance, 2);

    EXPECT_EQ(connector_early_exit(first, 1), 0);
    EXPECT_EQ(connector_early_exit(third, 0), 0);  // a busy surplus instance finishes
    EXPECT_EQ(connector_early_exit(third, 1), 1);
    cc_setflags(first, CC_FLAG_TERMINATE);
    EXPECT_EQ(connector_early_exit(first, 0), 1);
    cc_clearflags(first, ~0);
    connector_setflags(conn.c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);
    EXPECT_EQ(connector_early_exit(first, 0), 1);
    connector_clearflags(conn.c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);

    const time_t now = 1000;
    const int OUT = CONNECTOR_TYPE_OUT, IN = CONNECTOR_TYPE_IN;
    const thread_state_t UP = KAXTHREADSTATE_IDLE, GONE = KAXTHREADSTATE_DEAD;
    // A surplus instance ends when idle, or with nothing sent and more than five seconds since its
    // last operation: at 994 it goes, at 995 it stays. An outgoing instance that is not surplus
    // stays although idle. An incoming one ends when idle, unless operations are open and its
    // reader still lives to receive the answers.
    const struct {
        const char *what;
        int type;
        connectorchild_t *cc;
        int cc_flags, flags2, opssent;
        time_t lastop;
        thread_state_t reader;
        int isidle, result;
    } cases[] = {
        {"terminate", OUT, first, CC_FLAG_TERMINATE, 0, 1, now, UP, 0, 1},
        {"removed", OUT, first, 0, CONNECTOR_FLAG2_REMOVED, 1, now, UP, 0, 1},
        {"surplus, quiet", OUT, third, 0, 0, 0, now - 6, UP, 0, 1},
        {"surplus, recent", OUT, third, 0, 0, 0, now - 5, UP, 0, 0},
        {"surplus, busy", OUT, third, 0, 0, 1, now - 6, UP, 0, 0},
        {"surplus, busy, idle", OUT, third, 0, 0, 1, now - 6, UP, 1, 1},
        {"outgoing, idle", OUT, first, 0, 0, 0, now, GONE, 1, 0},
        {"incoming, no work", IN, first, 0, 0, 0, now, UP, 1, 1},
        {"incoming, busy", IN, first, 0, 0, 1, now, UP, 1, 0},
        {"incoming, busy, reader gone", IN, first, 0, 0, 1, now, GONE, 1, 1},
        {"incoming, not idle", IN, first, 0, 0, 0, now, GONE, 0, 0},
    };
    for (const auto &c : cases) {
        conn.c->type = c.type;
        c.cc->lastop = c.lastop;
        connectorthread_t ct = {};
        ct.cc = c.cc;
        // The flags are set in the view only, so the table also shows that the live flags of the
        // instance are not needed for the decision.
        ct.cc_flags = c.cc_flags;
        ct.connector_flags[CONNECTOR_FLAGS2] = c.flags2;
        ct.opssent = c.opssent;
        ct.reader_state = c.reader;
        ct.now.monotonic.tv_sec = now;
        EXPECT_EQ(ct_early_exit(&ct, c.isidle), c.result) << c.what;
    }
}

// One session is enough: BOUND wins over CONNECTED, and either wins over the rest. Without a
// session the instances must agree, so two idle ones give IDLE and two failed ones ERROR, but a
// mixture gives DEAD, as does having none. HOLD and FORCED_CLOSE change the number itself: two
// idle instances give 0x1004 when closed by force and 0x1012 when also on hold.
TEST(ConnectorState, AggregateOfTheInstances)
{
    const thread_state_t B = KAXTHREADSTATE_BOUND, C = KAXTHREADSTATE_CONNECTED,
                         I = KAXTHREADSTATE_IDLE, E = KAXTHREADSTATE_ERROR;
    const struct {
        std::vector<thread_state_t> states;
        int flags, flags2, result;
    } cases[] = {
        {{}, 0, 0, KAXTHREADSTATE_DEAD},
        {{B, E}, 0, 0, KAXTHREADSTATE_BOUND},
        {{E, C, I}, 0, 0, KAXTHREADSTATE_CONNECTED},
        {{I, I}, 0, 0, KAXTHREADSTATE_IDLE},
        {{E, E}, 0, 0, KAXTHREADSTATE_ERROR},
        {{I, E}, 0, 0, KAXTHREADSTATE_DEAD},
        {{B}, CONNECTOR_FLAG_HOLD, 0, 0x18},
        {{I, I}, CONNECTOR_FLAG_HOLD, CONNECTOR_FLAG2_FORCED_CLOSE, 0x1012},
        {{I, I}, 0, CONNECTOR_FLAG2_FORCED_CLOSE, 0x1004},
        {{E}, 0, CONNECTOR_FLAG2_FORCED_CLOSE, 0x1003},
    };
    for (const auto &c : cases) {
        // A new connector for each case, since instances stay in its list until it is freed.
        Conn conn;
        for (thread_state_t s : c.states)
            cc_setstate(conn.child(), s);
        connector_setflags(conn.c, CONNECTOR_FLAGS, c.flags);
        connector_setflags(conn.c, CONNECTOR_FLAGS2, c.flags2);
        EXPECT_EQ(connector_getstate(conn.c), c.result) << "case " << (&c - cases);
    }
    EXPECT_EQ(connector_getstate(nullptr), KAXTHREADSTATE_DEAD);
}

// Registering is remembered per instance, so a second call does not count twice and a single
// unregister brings the number to 0. The result of unregistering tells whether there was anything
// to undo.
TEST(ConnectorState, InstancesInUseCountEachSessionOnce)
{
    Conn conn;
    connectorchild_t *a = conn.child();
    connectorchild_t *b = conn.child();
    int inuse = -1, maxinuse = -1;

    cc_register_instance(a);
    cc_register_instance(a);
    connector_instances_inuse(conn.c, &inuse, &maxinuse);
    EXPECT_EQ(inuse, 1);
    EXPECT_EQ(maxinuse, 1);
    EXPECT_EQ(cc_unregister_instance(a), 1);
    connector_instances_inuse(conn.c, &inuse, nullptr);
    EXPECT_EQ(inuse, 0);
    EXPECT_EQ(cc_unregister_instance(a), 0);
    EXPECT_EQ(cc_unregister_instance(nullptr), 0);

    cc_register_instance(a);
    cc_register_instance(b);
    EXPECT_EQ(cc_unregister_instance(b), 1);
    connector_instances_inuse(conn.c, &inuse, &maxinuse);
    EXPECT_EQ(inuse, 1);
    // The maximum keeps the highest number seen: b has left, but both were in use together.
    EXPECT_EQ(maxinuse, 2);
    // Either output may be left out, and so may both.
    connector_instances_inuse(conn.c, nullptr, nullptr);
}

TEST(CcWakeup, EveryInstanceGetsTheEvent)
{
    Conn conn;
    connectorchild_t *a = conn.child();
    connectorchild_t *b = conn.child();
    a->csm = MACHINE_A;
    b->csm = MACHINE_B;
    MachineWatch watch;
    connector_wakeup(conn.c, CSM_EVENT_ENTRY_IN_QUEUE);
    // The events arrive in the order in which the instances were created.
    std::vector<std::pair<csm_t *, csm_event_t>> expected = {
        {MACHINE_A, CSM_EVENT_ENTRY_IN_QUEUE}, {MACHINE_B, CSM_EVENT_ENTRY_IN_QUEUE}};
    EXPECT_EQ(machine_events, expected);
}

TEST(CcWakeup, ThreadWithoutMachineIsSignalled)
{
    Conn conn;
    connectorchild_t *cc = conn.child();
    MachineWatch watch(0);
    // The lock is taken before the waker starts. Otherwise its signal could come before the wait
    // begins and be lost, and the wait would run into its timeout.
    kaxcond_lock(cc->cond);
    // The waker needs the condition's mutex, so its signal comes while this thread waits.
    std::thread waker([cc] { cc_wakeup(cc, CSM_EVENT_DATA_TO_SEND); });
    int rc = kaxcond_wait(cc->cond, 10000);
    // Released before the join, so that the waker cannot be left waiting for a mutex held by the
    // thread that waits for it.
    kaxcond_unlock(cc->cond);
    waker.join();
    EXPECT_EQ(rc, 0);
}

// An instance without a machine only gets the TERMINATE flag, to be seen by its own thread. One
// with a machine gets BOUNCE too, so that its session ends, but the machine is told just once,
// with the stronger event.
TEST(CcWakeup, SignalOneAsksTheInstanceToEnd)
{
    Conn conn;
    connectorchild_t *plain = conn.child();
    connectorchild_t *machine = conn.child();
    machine->csm = MACHINE_A;
    MachineWatch watch;

    cc_signalone(plain);
    EXPECT_EQ(cc_getflags(plain), CC_FLAG_TERMINATE);
    cc_signalone(machine);
    EXPECT_EQ(cc_getflags(machine), CC_FLAG_TERMINATE | CC_FLAG_BOUNCE);
    ASSERT_EQ(machine_events.size(), 1u);
    EXPECT_EQ(machine_events[0].second, CSM_EVENT_TERMINATE);

    // Gives the instance a descriptor without the aborted mark, so the mark checked below can only
    // come from cc_signalreader. That call adds ABORT to the TERMINATE already set.
    fd_fb_create(plain->FD, -1);
    cc_signalreader(plain);
    EXPECT_EQ(cc_getflags(plain), CC_FLAG_TERMINATE | CC_FLAG_ABORT);
    EXPECT_NE(plain->FD->flags & FD_FLAG_ABORTED, 0);
    cc_signalone(nullptr);
    cc_signalreader(nullptr);
}
