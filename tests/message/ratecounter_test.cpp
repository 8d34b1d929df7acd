/*
 * Drives the qstats_* per-minute counter with made-up clock values and checks the current count,
 * the start of the minute and the history of earlier minutes. Counting and qstats_check may close
 * a minute: its count moves to slot 0 and older ones move up. qstats_calc_average reads the same
 * fields without closing anything. Times are passed in by the caller, so no test has to wait, and
 * the fixture gives each test a fresh counter. The last test shares one counter between threads
 * and looks for lost counts.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <thread>
#include <vector>

#include "message/ratecounter.h"

namespace {

class RateCounter : public ::testing::Test {
protected:
    void SetUp() override
    {
        q = qstats_create();
        ASSERT_NE(q, nullptr);
    }
    void TearDown() override { qstats_free(q); }

    std::vector<int32_t> history() const { return {q->ntrans, q->ntrans + QSTATS_NMINUTES}; }

    qstats_t *q = nullptr;
};

// n 0 stands for qstats_check.
struct Event {
    int n;
    time_t now;
};

// Pads the given slots, newest minute first, with zeros to the full history length, so comparing
// whole histories also checks that the slots not named are empty.
static std::vector<int32_t> hist(std::initializer_list<int32_t> head)
{
    std::vector<int32_t> h(head);
    h.resize(QSTATS_NMINUTES, 0);
    return h;
}

TEST_F(RateCounter, RollsMinutesForward)
{
    struct Case {
        const char *name;
        std::vector<Event> events;
        int32_t cur;
        time_t start;
        // The shift is the elapsed seconds divided by 60: from 1061 to 1191 are 130 s, so 5 goes
        // to slot 0 and the older 3 moves from slot 0 to slot 2. Exactly 60 s still belongs to the
        // running minute.
        std::vector<int32_t> ntrans;
    } cases[] = {
        {"60 s later is the same minute", {{1, 1000}, {1, 1060}}, 2, 1000, hist({})},
        {"61 s later ends the minute", {{1, 1000}, {2, 1030}, {1, 1061}}, 1, 1061, hist({3})},
        {"130 s shifts by two", {{3, 1000}, {5, 1061}, {1, 1191}}, 1, 1191, hist({5, 0, 3})},
        {"check rolls without counting", {{4, 1000}, {0, 1100}}, 0, 1100, hist({4})},
        {"a clock stepping back stays in the minute", {{2, 1000}, {1, 900}}, 3, 1000, hist({})},
        {"14 idle minutes keep the oldest in the last slot",
         {{3, 1000}, {5, 1061}, {1, 1061 + 14 * 60}},
         1,
         1061 + 14 * 60,
         hist({5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3})},
        {"15 idle minutes drop all but the last active minute",
         {{3, 1000}, {5, 1061}, {1, 1061 + 15 * 60}},
         1,
         1061 + 15 * 60,
         hist({5})},
        {"hours idle", {{3, 1000}, {5, 1061}, {7, 1122}, {1, 1122 + 20 * 60 * 60}}, 1,
         1122 + 20 * 60 * 60, hist({7})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A counter keeps its start time, so reusing one would make the next case's 1000 look like
        // a clock stepping back.
        qstats_free(q);
        q = qstats_create();
        ASSERT_NE(q, nullptr);
        for (const Event &e : c.events) {
            if (e.n == 0)
                qstats_check(q, e.now);
            else
                qstats_inc2(q, e.n, e.now);
        }
        EXPECT_EQ(q->cur_ntrans, c.cur);
        EXPECT_EQ(q->starttime, c.start);
        EXPECT_EQ(history(), c.ntrans);
    }
}

TEST_F(RateCounter, OldestMinuteFallsOffTheHistory)
{
    // Minute m holds m + 1 transactions; 17 minutes, so the counts 1 and 2 must be gone.
    for (int m = 0; m < 17; m++)
        qstats_inc2(q, m + 1, 1000 + 61 * m);
    // The count of 17 is still in the current minute; this check closes it into slot 0, which
    // leaves 17 down to 3 in the history.
    qstats_check(q, 1000 + 61 * 17);
    std::vector<int32_t> want;
    for (int i = 0; i < QSTATS_NMINUTES; i++)
        want.push_back(17 - i);
    EXPECT_EQ(history(), want);
    EXPECT_EQ(q->cur_ntrans, 0);
}

TEST_F(RateCounter, AverageOverDurations)
{
    // The current minute's rate weighs 1 - w, the one before it (1 - w) * w and so on, while the
    // oldest minute of the span weighs a bare power of w, so that the weights add up to 1. For
    // five minutes slot 3 is the oldest: 60 there is one per second times w5^4, about 0.158.
    const double w5 = std::pow(10.0, -1.0 / 5), w15 = std::pow(10.0, -1.0 / 15);
    struct Case {
        const char *name;
        int32_t cur;
        std::vector<int32_t> ntrans;
        time_t now; // the minute started at 1000
        double avg1, avg5, avg15;
    } cases[] = {
        {"nothing counted", 0, hist({}), 1030, 0.0, 0.0, 0.0},
        {"30 in 10 seconds", 30, hist({}), 1010, 3.0, (1 - w5) * 3.0, (1 - w15) * 3.0},
        {"steady one per second", 60, hist({60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60}),
         1060, 1.0, 1.0, 1.0},
        {"oldest minute of five", 0, hist({0, 0, 0, 60}), 1030, 0.0, std::pow(w5, 4),
         (1 - w15) * std::pow(w15, 4)},
        {"oldest minute of fifteen", 0, hist({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 60}), 1030,
         0.0, 0.0, std::pow(w15, 14)},
        {"last slot feeds nothing", 0, hist({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6000}),
         1030, 0.0, 0.0, 0.0},
        {"now at the minute's start counts one second", 5, hist({}), 1000, 5.0, (1 - w5) * 5.0,
         (1 - w15) * 5.0},
        {"now before the minute's start", 5, hist({}), 990, 5.0, (1 - w5) * 5.0, (1 - w15) * 5.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        q->cur_ntrans = c.cur;
        std::copy(c.ntrans.begin(), c.ntrans.end(), q->ntrans);
        q->starttime = 1000;
        EXPECT_NEAR(qstats_calc_average(q, DURATION_1MIN, c.now), c.avg1, 1e-12);
        EXPECT_NEAR(qstats_calc_average(q, DURATION_5MIN, c.now), c.avg5, 1e-12);
        EXPECT_NEAR(qstats_calc_average(q, DURATION_15MIN, c.now), c.avg15, 1e-12);
    }
}

TEST_F(RateCounter, AverageDoesNotRollAndRejectsOddInput)
{
    qstats_inc2(q, 20, 1000);
    // 20 counts over the 1000 s since the minute began, not over 60; the two checks after it show
    // that the overdue minute was left open.
    EXPECT_DOUBLE_EQ(qstats_calc_average(q, DURATION_1MIN, 2000), 0.02);
    EXPECT_EQ(q->cur_ntrans, 20);
    EXPECT_EQ(q->starttime, 1000);

    // Any other duration would read outside the history.
    EXPECT_EQ(qstats_calc_average(q, static_cast<qstats_duration_t>(17), 1010), 0.0);
    EXPECT_EQ(qstats_calc_average(q, static_cast<qstats_duration_t>(0), 1010), 0.0);

    // 20 + INT32_MAX does not fit an int32_t: the count stops at the maximum, and one more leaves
    // it there.
    qstats_inc2(q, INT32_MAX, 1001);
    qstats_inc(q, 1002);
    EXPECT_EQ(q->cur_ntrans, INT32_MAX);

    qstats_inc(nullptr, 1000);
    qstats_inc2(nullptr, 3, 1000);
    qstats_check(nullptr, 1000);
    EXPECT_EQ(qstats_calc_average(nullptr, DURATION_5MIN, 1000), 0.0);
    qstats_free(nullptr);
}

TEST_F(RateCounter, ConcurrentCountsAreNotLost)
{
    // The threads' clocks run over ten minutes, too few to push a count off the history, so
    // every count must survive in the current minute or the history.
    const int nthreads = 6, per_thread = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < nthreads; t++) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < per_thread; i++) {
                // The remainder wraps at 600, so each thread's clock also jumps back, and the 13 s
                // offsets keep the threads apart.
                time_t now = 100000 + (i * 7 + t * 13) % 600;
                if (i % 3 == 0)
                    qstats_check(q, now);
                qstats_inc(q, now);
                if (i % 100 == 0)
                    (void)qstats_calc_average(q, DURATION_15MIN, now);
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    int64_t total = q->cur_ntrans;
    for (int32_t n : q->ntrans)
        total += n;
    EXPECT_EQ(total, int64_t(nthreads) * per_thread);
}

} // namespace
