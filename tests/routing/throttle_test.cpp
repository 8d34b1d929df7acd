// Throughput throttles on a clock of the test's own, whose pause moves it on: the rate
// holds over hundreds of messages, speeds map to directions, an update keeps unchanged
// directions, sustained throttling is logged once, and a receiving session waits with
// no user lock held and stops waiting when it terminates.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccstate.h"
#include "connector/ccsettings.h"
#include "connector/connector.h"
#include "routing/throttle.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/xtime.h"
#include "store/accessuser.h"
#include "support/ccfixture.h"
#include "support/testutil.h"

namespace {

int64_t clock_us; // the test clock, microseconds since the epoch
int64_t paused_ms;
void (*on_pause)(int msecs);

void fake_now(struct timeval *tv)
{
    tv->tv_sec = (time_t)(clock_us / 1000000);
    tv->tv_usec = (suseconds_t)(clock_us % 1000000);
}

void fake_pause(int msecs)
{
    paused_ms += msecs;
    clock_us += (int64_t)msecs * 1000;
    if (on_pause != nullptr)
        on_pause(msecs);
}

struct ThrottleTest : ::testing::Test {
    void SetUp() override
    {
        clock_us = 1800000000LL * 1000000;
        paused_ms = 0;
        on_pause = nullptr;
        throttle_clock = {fake_now, fake_pause};
    }
    void TearDown() override { throttle_clock_reset(); }

    // Sends n messages through one direction; the go times in ms since the first call.
    static std::vector<int64_t> send(throttle_t *t, int type, int n)
    {
        std::vector<int64_t> go;
        int64_t start = clock_us;
        for (int i = 0; i < n; i++) {
            throttle_control(t, type, "c1");
            go.push_back((clock_us - start) / 1000);
        }
        return go;
    }
};

TEST_F(ThrottleTest, RateHoldsOverManyMessages)
{
    struct Case {
        int speed;
        int messages;
        int64_t last_ms; // when the last message goes
        int max;         // messages allowed per period
        int64_t period_ms;
    };
    const Case cases[] = {
        {1, 5, 4000, 1, 1000},     // the second waits a second after the first
        {0, 4, 6000, 1, 2000},     // one every two seconds
        {5, 10, 1000, 5, 1000},    // five at once, five a second later
        {50, 300, 5000, 50, 1000}, // a few hundred at 50/s
        {1999, 400, 0, 1999, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.speed);
        for (int type : {THROTTLETYPE_SEND, THROTTLETYPE_RECEIVE}) {
            throttle_t *t = type == THROTTLETYPE_SEND ? throttle_create(-1, c.speed)
                                                      : throttle_create(c.speed, -1);
            std::vector<int64_t> go = send(t, type, c.messages);
            EXPECT_EQ(go.back(), c.last_ms);
            // Never more than max messages within one period.
            for (size_t i = (size_t)c.max; i < go.size(); i++)
                ASSERT_GE(go[i] - go[i - (size_t)c.max], c.period_ms) << i;
            // The first max go at once.
            EXPECT_EQ(go[(size_t)std::min(c.max, c.messages) - 1], 0);
            // The other direction is not limited.
            int64_t before = clock_us;
            send(t, 1 - type, 50);
            EXPECT_EQ(clock_us, before);
            throttle_destroy(t);
        }
    }
}

TEST_F(ThrottleTest, SpeedsAndUpdates)
{
    EXPECT_EQ(throttle_create(-1, -1), nullptr);
    throttle_t *t = throttle_create(2500, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), -1);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), 1);
    EXPECT_EQ(throttle_getspeed(nullptr, THROTTLETYPE_SEND), -1);

    // setspeed replaces one direction, and only for a speed of 0 or more.
    EXPECT_EQ(throttle_setspeed(t, THROTTLETYPE_RECEIVE, 7), t);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), 7);
    throttle_setspeed(t, THROTTLETYPE_RECEIVE, -1);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), 7);
    throttle_t *made = throttle_setspeed(nullptr, THROTTLETYPE_SEND, 3);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(throttle_getspeed(made, THROTTLETYPE_SEND), 3);
    EXPECT_EQ(throttle_getspeed(made, THROTTLETYPE_RECEIVE), -1);
    throttle_destroy(made);

    // An unchanged direction keeps its slots: the message after one that just went waits.
    throttle_update(t, 1, -1);
    send(t, THROTTLETYPE_RECEIVE, 1);
    EXPECT_EQ(throttle_update(t, 1, -1), t);
    EXPECT_EQ(send(t, THROTTLETYPE_RECEIVE, 1).back(), 1000);
    // A changed one starts empty; 2500 removes the send direction.
    throttle_update(t, 2, 2500);
    EXPECT_EQ(send(t, THROTTLETYPE_RECEIVE, 2).back(), 0);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), -1);
    throttle_destroy(t);
    EXPECT_EQ(throttle_update(nullptr, -1, -1), nullptr);
}

// The wall clock stepped between messages (through the offset that every wall-clock
// reading carries) leaves the rate alone: the message after a full second's worth waits
// for its turn, no longer than a period after a step back and not less after a step
// forward. The throttle's own clock and a pause that only counts.
TEST_F(ThrottleTest, WallClockStepsLeaveTheRateAlone)
{
    throttle_clock_reset();
    throttle_clock.pause = [](int msecs) { paused_ms += msecs; };
    for (int step : {-45, -3600, 3600}) {
        for (int type : {THROTTLETYPE_SEND, THROTTLETYPE_RECEIVE}) {
            SCOPED_TRACE(step);
            SCOPED_TRACE(type);
            throttle_t *t = type == THROTTLETYPE_SEND ? throttle_create(-1, 200)
                                                      : throttle_create(200, -1);
            struct timeval first, after;
            get_timing_tv(&first);
            for (int i = 0; i < 200; i++)
                throttle_control(t, type, "c1");
            set_time_offset(step);
            int64_t before = paused_ms;
            throttle_control(t, type, "c1");
            get_timing_tv(&after);
            set_time_offset(0);
            int64_t waited_ms = paused_ms - before;
            int64_t elapsed_us = ((int64_t)after.tv_sec - first.tv_sec) * 1000000 +
                                 (after.tv_usec - first.tv_usec);
            EXPECT_LE(waited_ms, 1000);
            // It goes no earlier than a second after the first of the 200.
            EXPECT_GE(elapsed_us + waited_ms * 1000, 1000000) << waited_ms;
            throttle_destroy(t);
        }
    }
}

TEST_F(ThrottleTest, SustainedThrottlingIsLoggedOnceAndItsEnd)
{
    TempLogServer logs;
    logs.start(XLOG_INFO);
    log_capture();
    throttle_t *t = throttle_create(-1, 1);
    send(t, THROTTLETYPE_SEND, 16); // every message after the first waits: 15 seconds
    clock_us += 5 * 1000000LL;      // a pause, then a message that needs no delay
    send(t, THROTTLETYPE_SEND, 1);
    throttle_destroy(t);
    int warnings = 0;
    for (const std::string &l : captured_lines())
        warnings += contains(l, "connector:c1: sustained (>10 secs) throttling active (type=send)");
    EXPECT_EQ(warnings, 1);
    // Delayed from the second message (second 0) to the last (second 14): 15 seconds.
    EXPECT_TRUE(contains(logs.log("general"), "connector:c1: sustained throttling reset "
                                              "(type=send), active for 15 secs, 15 messages"))
        << logs.log("general");
}

struct ThrottleCcTest : ThrottleTest {
    TestConnector t{PROTOCOL_SMPP, "in1"};
    accessuser_t au{};
    void SetUp() override
    {
        ThrottleTest::SetUp();
        au.user = const_cast<char *>("alice");
        au.lock = mutex_create();
        au.throttle = throttle_create(1, -1);
        t.conn->settings->throttle = throttle_create(1, -1);
        t.cc->au = &au;
    }
    void TearDown() override
    {
        t.cc->au = nullptr;
        throttle_destroy(au.throttle);
        mutex_destroy(au.lock);
        ThrottleTest::TearDown();
    }
};

// Whether another thread can take the lock now, waiting a while for it. The probe
// threads are joined once the caller let go of its locks.
std::vector<std::thread> probes;
bool free_for_others(mutex_t *lock)
{
    auto taken = std::make_shared<std::promise<void>>();
    std::future<void> done = taken->get_future();
    probes.emplace_back([lock, taken] {
        mutex_lock(lock);
        mutex_unlock(lock);
        taken->set_value();
    });
    return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

ThrottleCcTest *current;
bool locks_free = true;

TEST_F(ThrottleCcTest, WaitsForUserAndConnectorWithoutHoldingTheUserLocks)
{
    current = this;
    throttle_control_cc(t.cc); // both slots taken
    on_pause = [](int) {
        locks_free = locks_free && free_for_others(current->t.cc->userlock) &&
                     free_for_others(current->au.lock);
    };
    int64_t start = clock_us;
    throttle_control_cc(t.cc);
    on_pause = nullptr;
    for (std::thread &p : probes)
        p.join();
    probes.clear();
    EXPECT_TRUE(locks_free);
    // The user's second waited one second; by then the connector's slot was free too.
    EXPECT_EQ((clock_us - start) / 1000, 1000);
}

TEST_F(ThrottleCcTest, TerminateCutsTheWaitShort)
{
    throttle_control_cc(t.cc);
    current = this;
    on_pause = [](int) { cc_setflags(current->t.cc, CC_FLAG_TERMINATE); };
    paused_ms = 0;
    throttle_control_cc(t.cc);
    on_pause = nullptr;
    EXPECT_GT(paused_ms, 0);
    EXPECT_LT(paused_ms, 500);
}

} // namespace
