/*
 * Exercises the store that hands out seconds per destination, so that two requests for the same
 * destination never get the same one. The fixture puts a fake clock behind scts_clock and opens a
 * fresh store for each test. Requests go through stamp, which passes its own time, while trimming
 * takes its time from the clock, so tests move the two independently. The store keeps state
 * between calls, which makes the order of steps within a test part of what is expected.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/avl/avlkelto.h"
#include "runtime/listtype.h"
#include "store/backend.h"
#include "store/scts.h"
#include "support/testutil.h"

namespace {

// Atomic because the concurrent test trims from a thread of its own, which calls fake_clock there.
std::atomic<time_t> fake_now{0};
std::atomic<int> clock_reads{0};

time_t fake_clock(void)
{
    clock_reads++;
    return fake_now.load();
}

const time_t T = 1800000000;

class SctsTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Registered before scts_db_init, so the list type is available when the store opens.
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        saved_clock_ = scts_clock;
        scts_clock = fake_clock;
        clock_reads = 0;
        scts_db_setbackend(BACKEND_TC);
        ASSERT_EQ(scts_db_init(), 0);
    }
    void TearDown() override
    {
        // Goes through the backend slots as the test left them, and must tolerate a store that the
        // trim test has already shut.
        scts_db_shutdown();
        scts_db_setbackend(BACKEND_TC);
        scts_clock = saved_clock_;
    }

    static time_t stamp(const std::string &dest, time_t now)
    {
        // Built with an explicit length, so a destination containing a NUL byte reaches the store
        // whole.
        vbuf_t *b = vbuf_createbuf2(dest.data(), (int)dest.size());
        time_t s = scts_db_for(b, now);
        vbuf_destroy(b);
        return s;
    }
    static void trim_at(time_t now)
    {
        fake_now = now;
        scts_db_trim();
    }

    time_t (*saved_clock_)(void) = nullptr;
};

TEST_F(SctsTest, OneDestinationNeverGetsASecondTwice)
{
    struct step {
        std::string dest;
        time_t now;
        time_t expected;
    };
    // All steps share one store. The result is the later of the given time and the last stamp plus
    // one: after T + 2, asking at T + 1 gives T + 3, but asking at T + 9 gives T + 9.
    const std::vector<step> steps = {
        {"31611", T, T},
        {"31611", T, T + 1},
        {"31611", T, T + 2},
        {"31622", T, T},      // another destination has its own seconds
        {"31611", T + 1, T + 3},  // stamps run ahead of the clock
        {"31611", T + 9, T + 9},  // once the clock passed them, the plain second
        {"31622", T, T + 1},
        // Destinations that differ only after a NUL byte are still two destinations.
        {std::string("1\0a", 3), T, T},
        {std::string("1\0b", 3), T, T},
        {std::string("1\0b", 3), T, T + 1},
        {std::string("1\0a", 3), T, T + 1},
    };
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stamp(steps[i].dest, steps[i].now), steps[i].expected);
    }
}

TEST_F(SctsTest, TrimForgetsStampsTwoSecondsOld)
{
    trim_at(T);
    EXPECT_EQ(clock_reads, 0);  // nothing stored: the clock is not read

    stamp("old", T);
    stamp("new", T + 1);
    // At T + 1 the stamp of "old" is one second old and stays; at T + 2 it is two seconds old and
    // goes.
    trim_at(T + 1);
    trim_at(T + 2);
    EXPECT_EQ(clock_reads, 2);
    EXPECT_EQ(stamp("old", T), T);          // forgotten at T + 2
    EXPECT_EQ(stamp("new", T), T + 2);      // T + 1 is still remembered
    trim_at(T + 100);
    EXPECT_EQ(stamp("new", T + 1), T + 1);

    // A shut store hands out the plain second and remembers nothing.
    scts_db_shutdown();
    EXPECT_EQ(stamp("new", T + 1), T + 1);
    EXPECT_EQ(stamp("new", T + 1), T + 1);
    trim_at(T + 100);
}

TEST_F(SctsTest, BothBackendsSelectTheMemoryStoreAndEmptySlotsAreNeutral)
{
    for (backend_t backend : {BACKEND_LEVELDB, BACKEND_TC}) {
        SCOPED_TRACE(backend);
        scts_db_shutdown();
        // Emptied first, so the check below proves that scts_db_setbackend filled the slot.
        scts_db_backend_for = nullptr;
        scts_db_setbackend(backend);
        EXPECT_EQ(scts_db_backend_init, &scts_tc_init);
        EXPECT_EQ(scts_db_backend_shutdown, &scts_tc_shutdown);
        EXPECT_EQ(scts_db_backend_for, &scts_tc_for);
        EXPECT_EQ(scts_db_backend_trim, &scts_tc_trim);
        EXPECT_EQ(scts_db_backend_clear, nullptr);
        ASSERT_EQ(scts_db_init(), 0);
        EXPECT_EQ(scts_db_init(), 0);  // a second open keeps what is stored
        EXPECT_EQ(stamp("1", T), T);
        // Had this reopening dropped the entry, the next stamp would be T again.
        EXPECT_EQ(scts_db_init(), 0);
        EXPECT_EQ(stamp("1", T), T + 1);
    }

    // The loop leaves T + 1 as the last stamp of "1". With the slots empty, requests yield 0 and
    // shutdown cannot reach the store, so T + 2 follows once the backend is back.
    scts_db_backend_init = nullptr;
    scts_db_backend_shutdown = nullptr;
    scts_db_backend_for = nullptr;
    scts_db_backend_trim = nullptr;
    EXPECT_EQ(scts_db_init(), 0);
    EXPECT_EQ(stamp("1", T), 0);
    trim_at(T + 100);
    scts_db_shutdown();
    scts_db_clear();
    EXPECT_EQ(clock_reads, 0);
    scts_db_setbackend(BACKEND_TC);
    EXPECT_EQ(stamp("1", T), T + 2);  // the empty slots touched nothing
}

TEST_F(SctsTest, ConcurrentCallersNeverShareAStamp)
{
    const int threads = 4, per_thread = 300;
    const std::string dests[2] = {"4670", "4680"};
    std::vector<std::vector<time_t>> got(threads * 2);
    std::atomic<bool> done{false};
    fake_now = T;
    // The main loop trims meanwhile; at T nothing given out is old enough to go.
    std::thread trimmer([&] {
        while (!done)
            scts_db_trim();
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            // Each worker appends only to its own two vectors, so got needs no lock.
            for (int i = 0; i < per_thread; i++)
                for (int d = 0; d < 2; d++)
                    got[t * 2 + d].push_back(stamp(dests[d], T));
        });
    for (std::thread &w : workers)
        w.join();
    done = true;
    trimmer.join();

    for (int d = 0; d < 2; d++) {
        SCOPED_TRACE(dests[d]);
        std::vector<time_t> all;
        for (int t = 0; t < threads; t++)
            all.insert(all.end(), got[t * 2 + d].begin(), got[t * 2 + d].end());
        std::sort(all.begin(), all.end());
        ASSERT_EQ(all.size(), (size_t)(threads * per_thread));
        // The 1200 sorted stamps must run from T to T + 1199, which exposes a skipped second as
        // well as a duplicate.
        for (size_t i = 0; i < all.size(); i++)
            ASSERT_EQ(all[i], T + (time_t)i);
    }
}

} // namespace
