/*
 * Exercises the mutex, condition, reader-writer lock, time arithmetic and deadline functions, with
 * real threads where blocking matters. Locks are probed with pthread try calls on their inner
 * members, which show whether a lock is held without blocking the test. The condition tests change
 * or check shared state around waits and signals, and bound their waiting so that a lost wakeup
 * shows as a failure and not as a hang. The time tests run tables of start values, offsets and
 * expected results, including the extremes of the integer types.
 */
#include "runtime/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "runtime/scope.h"

namespace {

// A 64-bit count of nanoseconds, so that two times can be subtracted and compared as plain
// numbers.
int64_t nsecs(const struct timespec &ts)
{
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

TEST(Mutex, NullIsIgnored)
{
    mutex_destroy(nullptr);
    mutex_lock(nullptr);
    mutex_unlock(nullptr);
    mutex_unlock_ptr(nullptr);
    kaxcond_free(nullptr);
    kaxcond_lock(nullptr);
    kaxcond_unlock(nullptr);
    kaxcond_unlock_ptr(nullptr);
    kaxcond_signal(nullptr);
    kaxcond_signal_locked(nullptr);
    kaxcond_broadcast_locked(nullptr);
    EXPECT_EQ(kaxcond_wait(nullptr, 0), 0);
    EXPECT_EQ(kaxcond_wait(nullptr, 1000), 0);
    EXPECT_EQ(zov_cond_locked_wait(nullptr, nullptr, 1000), 0);
    rwlock_free(nullptr);
    rwlock_readlock(nullptr);
    rwlock_writelock(nullptr);
    rwlock_unlock_reader(nullptr);
    rwlock_unlock_writer(nullptr);
    rwlock_unlock_reader_ptr(nullptr);
    rwlock_unlock_writer_ptr(nullptr);
    // The scoped release functions take the address of a pointer, so there are two null cases: no
    // address, as above, and an address that holds null, as here.
    mutex_t *m = nullptr;
    mutex_unlock_ptr(&m);
    deadline_init(10, nullptr);
    deadline_init_usecs(1, 0, nullptr);

    // Preset to values that differ from the expected answer, so the checks below prove that the
    // call wrote both fields. A null deadline counts as not yet passed, with one microsecond left.
    struct timeval tv = {5, 5};
    EXPECT_EQ(deadline_remains(nullptr, &tv), 0);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 1);
    EXPECT_EQ(deadline_remains(nullptr, nullptr), 0);
}

// An early release clears the pointer, so the release at the end of the scope does not
// unlock a second time: the lock taken again afterwards must still be held.
TEST(Mutex, ScopedReleaseUnlocksExactlyOnce)
{
    mutex_t *m = mutex_create();
    {
        mutex_t *locked = m;
        mutex_lock(locked);
        ZOV_CLEANUP(mutex_unlock_ptr, &locked);
        // Releases the mutex and sets locked to null. The explicit second call and the one at the
        // end of the scope then find null and do nothing, which leaves the lock taken through m in
        // place.
        mutex_unlock_ptr(&locked);
        EXPECT_EQ(locked, nullptr);
        mutex_unlock_ptr(&locked);
        mutex_lock(m);
    }
    // EBUSY shows that the mutex is still held after the scope ended; a second unlock would have
    // let this try succeed.
    EXPECT_EQ(pthread_mutex_trylock(&m->mutex), EBUSY);
    mutex_unlock(m);
    {
        mutex_t *locked = m;
        mutex_lock(locked);
        // Without an early release the pointer is still set at the end of the scope, so the
        // cleanup does unlock. The successful try below takes the mutex again, hence the unlock
        // after it.
        ZOV_CLEANUP(mutex_unlock_ptr, &locked);
    }
    EXPECT_EQ(pthread_mutex_trylock(&m->mutex), 0);
    mutex_unlock(m);
    mutex_destroy(m);

    kaxcond_t *c = kaxcond_create();
    {
        kaxcond_t *locked = c;
        kaxcond_lock(locked);
        ZOV_CLEANUP(kaxcond_unlock_ptr, &locked);
        kaxcond_unlock_ptr(&locked);
        kaxcond_lock(c);
    }
    EXPECT_EQ(pthread_mutex_trylock(&c->mutex), EBUSY);
    kaxcond_unlock(c);
    kaxcond_free(c);

    rwlock_t *rw = rwlock_create();
    {
        rwlock_t *locked = rw;
        rwlock_writelock(locked);
        ZOV_CLEANUP(rwlock_unlock_writer_ptr, &locked);
        rwlock_unlock_writer_ptr(&locked);
        rwlock_writelock(rw);
    }
    // Tried from another thread, so that the answer does not depend on how the lock treats the
    // thread that already holds it.
    std::thread([rw] { EXPECT_NE(pthread_rwlock_tryrdlock(&rw->lock), 0); }).join();
    rwlock_unlock_writer(rw);
    {
        rwlock_t *locked = rw;
        rwlock_readlock(locked);
        ZOV_CLEANUP(rwlock_unlock_reader_ptr, &locked);
    }
    // A write lock can be had only if no reader is left, so success proves that the cleanup
    // released the read lock. The same thread must give it back before the lock is freed.
    std::thread([rw] {
        EXPECT_EQ(pthread_rwlock_trywrlock(&rw->lock), 0);
        pthread_rwlock_unlock(&rw->lock);
    }).join();
    rwlock_free(rw);
}

// The critical section reads, yields and writes back, and marks itself occupied: without
// the lock the threads interleave there, which the flag sees and the count shows.
TEST(Mutex, SerialisesThreads)
{
    mutex_t *m = mutex_create();
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    auto work = [&] {
        for (int i = 0; i < 2000; i++) {
            mutex_lock(m);
            // exchange returns the old value, so a thread that finds 1 here has entered while
            // another was still inside.
            if (inside.exchange(1) != 0)
                overlaps++;
            // Two threads that both read 5 would both write 6 and lose one count; the yield makes
            // such an overlap likely if the lock fails.
            long seen = counter;
            std::this_thread::yield();
            counter = seen + 1;
            inside.store(0);
            mutex_unlock(m);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++)
        threads.emplace_back(work);
    // The test's own thread works too: 4 threads with 2000 rounds each give the 8000 expected
    // below.
    work();
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, 8000);
    mutex_destroy(m);
}

TEST(Rwlock, ReadersShareWritersExclude)
{
    rwlock_t *rw = rwlock_create();
    rwlock_readlock(rw);
    // The main thread keeps its read lock until the join, so once this thread has released its
    // own, the write attempt still finds one reader and gets EBUSY.
    std::thread([rw] {
        rwlock_readlock(rw);  // would block for ever if readers excluded each other
        rwlock_unlock_reader(rw);
        EXPECT_EQ(pthread_rwlock_trywrlock(&rw->lock), EBUSY);
    }).join();
    rwlock_unlock_reader(rw);
    rwlock_writelock(rw);
    std::thread([rw] { EXPECT_EQ(pthread_rwlock_tryrdlock(&rw->lock), EBUSY); }).join();
    rwlock_unlock_writer(rw);
    rwlock_free(rw);
}

// Waiters block on the condition until `go`; the test wakes them one way or another and
// waits for them with a deadline.
struct wait_state_t {
    kaxcond_t *cond = kaxcond_create();
    // The fields from here on are read and written only with the condition's mutex held.
    int ready = 0;
    int done = 0;
    bool go = false;
    std::vector<int> results;

    ~wait_state_t() { kaxcond_free(cond); }

    void waiter(int msecs)
    {
        kaxcond_lock(cond);
        ready++;
        // A broadcast, because the waiters and the test sleep on the same condition: a single
        // signal could wake another waiter and leave the test asleep.
        kaxcond_broadcast_locked(cond);
        // A wakeup alone proves nothing: another waiter's broadcast also ends the wait, so go is
        // checked again each time. Each wait's result is kept for the test to check.
        while (!go)
            results.push_back(kaxcond_wait(cond, msecs));
        done++;
        kaxcond_broadcast_locked(cond);
        kaxcond_unlock(cond);
    }

    // Caller holds the mutex.
    bool wait_for(const std::function<bool()> &pred, int tenths)
    {
        deadline_t deadline;
        // The limit is in tenths of a second: 50 is 5 seconds. Waiting in slices of 50
        // milliseconds makes the loop look at the deadline again even if no one signals. The last
        // check of the predicate decides, so a change seen just at the deadline still counts.
        deadline_init(tenths, &deadline);
        while (!pred() && deadline_remains(&deadline, nullptr) == 0)
            kaxcond_wait(cond, 50);
        return pred();
    }
};

TEST(Kaxcond, WakesWaitersWithoutTimeLimit)
{
    // Which call wakes the waiters: a signal made with the mutex released, or a signal or
    // broadcast made while holding it.
    enum how_t { SIGNAL, SIGNAL_LOCKED, BROADCAST_LOCKED };
    struct {
        how_t how;
        int waiters;
        int msecs;
    } cases[] = {
        {SIGNAL, 1, 0},
        {SIGNAL_LOCKED, 1, -1},
        {BROADCAST_LOCKED, 2, 0},
        // Long time limits must not overflow into a time in the past.
        {SIGNAL_LOCKED, 1, INT_MAX},
        {SIGNAL_LOCKED, 1, 999999},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "how " << c.how << " msecs " << c.msecs);
        wait_state_t st;
        std::vector<std::thread> threads;
        // The threads refer to st and c, which live for this round of the loop only, so they must
        // be joined before it ends.
        for (int i = 0; i < c.waiters; i++)
            threads.emplace_back([&st, &c] { st.waiter(c.msecs); });

        kaxcond_lock(st.cond);
        // Each waiter raises ready under the mutex and gives the mutex up only by waiting. Once
        // the count is reached and the mutex is held here, all of them are therefore in their
        // wait, and the wakeup below is really needed.
        EXPECT_TRUE(st.wait_for([&] { return st.ready == c.waiters; }, 50));
        st.go = true;
        if (c.how == SIGNAL_LOCKED)
            kaxcond_signal_locked(st.cond);
        else if (c.how == BROADCAST_LOCKED)
            kaxcond_broadcast_locked(st.cond);
        if (c.how == SIGNAL) {
            kaxcond_unlock(st.cond);
            kaxcond_signal(st.cond);
            // Taken again because wait_for and the reads of the results need the mutex.
            kaxcond_lock(st.cond);
        }
        bool all_done = st.wait_for([&] { return st.done == c.waiters; }, 50);
        EXPECT_TRUE(all_done);
        if (!all_done)
            kaxcond_broadcast_locked(st.cond);  // free them so that join returns
        // With no limit, or one too far off to be reached, no wait may report a timeout.
        for (int r : st.results)
            EXPECT_EQ(r, 0);
        kaxcond_unlock(st.cond);
        for (auto &t : threads)
            t.join();
    }
}

// Two threads hand a turn back and forth: each changes the turn without the mutex, as an
// enqueue changes its counters, and then signals the other's condition. The waiter checks
// the turn under the mutex, so a signal that came between its check and its wait would
// leave it waiting out the limit: no wait may time out.
TEST(Kaxcond, SignalAfterChangeLosesNoWakeup)
{
    const int rounds = 20000;
    std::atomic<int> turn{0};
    kaxcond_t *conds[2] = {kaxcond_create(), kaxcond_create()};
    std::atomic<int> timeouts{0};
    // Player 0 finds the turn already its own and starts; from then on each waits for the other.
    // After one timeout both stop waiting, so a failure ends the test soon and does not cost 10
    // seconds per round.
    auto player = [&](int me) {
        for (int i = 0; i < rounds; i++) {
            kaxcond_lock(conds[me]);
            while (turn.load() != me && timeouts.load() == 0)
                if (kaxcond_wait(conds[me], 10000) == ETIMEDOUT)
                    timeouts++;
            kaxcond_unlock(conds[me]);
            // The store must come before the signal: a waiter woken earlier would read the old
            // turn and go back to sleep with no further signal due.
            turn.store(1 - me);
            kaxcond_signal(conds[1 - me]);
        }
    };
    std::thread other(player, 1);
    player(0);
    other.join();
    EXPECT_EQ(timeouts.load(), 0);
    kaxcond_free(conds[0]);
    kaxcond_free(conds[1]);
}

TEST(Kaxcond, TimedWaitTimesOut)
{
    kaxcond_t *c = kaxcond_create();
    kaxcond_lock(c);
    auto t0 = std::chrono::steady_clock::now();
    // Nobody signals this condition, so only the limit of 80 milliseconds can end the wait. The
    // lower bound leaves 5 milliseconds for clock differences, the upper one is wide for a busy
    // machine.
    int rc = kaxcond_wait(c, 80);
    auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(rc, ETIMEDOUT);
    EXPECT_GE(elapsed, std::chrono::milliseconds(75));
    EXPECT_LT(elapsed, std::chrono::seconds(5));

    // A wait on a bare condition and mutex that is already due returns at once.
    EXPECT_EQ(zov_cond_locked_wait(&c->cond, &c->mutex, -5), ETIMEDOUT);
    kaxcond_unlock(c);
    kaxcond_free(c);
}

TEST(Timespec, AddCarriesAndNeverOverflows)
{
    const time_t tmax = std::numeric_limits<time_t>::max();
    const time_t tmin = std::numeric_limits<time_t>::min();
    // Nanoseconds must end up within 0 to 999999999 also when time is taken away: 5.5 s less
    // 600000 us is 4.9 s, thus {4, 900000000}. Sums beyond the range of time_t stop at its ends:
    // the latest time is {tmax, 999999999}, the earliest {tmin, 0}.
    struct {
        struct timespec start;
        long secs, usecs;
        struct timespec expect;
    } cases[] = {
        {{0, 900000000}, 0, 200000, {1, 100000000}},
        {{10, 999999999}, 0, 1, {11, 999}},
        {{5, 0}, 0, 2147483648L, {2152, 483648000}},  // usecs * 1000 beyond 32 bits
        {{5, 500000000}, 0, -600000, {4, 900000000}},
        {{5, 0}, -2, -1500000, {1, 500000000}},
        {{0, 0}, 0, LONG_MAX, {LONG_MAX / 1000000, (LONG_MAX % 1000000) * 1000}},
        {{0, 0}, INT_MAX / 1000, (INT_MAX % 1000) * 1000L, {2147483, 647000000}},
        {{100, 0}, LONG_MAX, 0, {tmax, 999999999}},
        {{-100, 0}, LONG_MIN, -1, {tmin, 0}},
    };
    for (const auto &c : cases) {
        struct timespec ts = c.start;
        timespec_add(&ts, c.secs, c.usecs);
        EXPECT_EQ(ts.tv_sec, c.expect.tv_sec) << c.start.tv_sec << " + " << c.secs << "s " << c.usecs << "us";
        EXPECT_EQ(ts.tv_nsec, c.expect.tv_nsec) << c.start.tv_sec << " + " << c.secs << "s " << c.usecs << "us";
    }
    // A null time is ignored.
    timespec_add(nullptr, 1, 1);
}

TEST(Timespec, DiffBorrowsIntoNormalisedNanoseconds)
{
    // The result is to minus from, with the sign carried by the seconds alone: from 3 s to 1.5 s
    // is -1.5 s, written as -2 s plus 500000000 ns.
    struct {
        struct timespec from, to, expect;
    } cases[] = {
        {{1, 900000000}, {3, 100000000}, {1, 200000000}},
        {{3, 0}, {1, 500000000}, {-2, 500000000}},
        {{7, 5}, {7, 5}, {0, 0}},
        {{7, 5}, {7, 4}, {-1, 999999999}},
    };
    for (const auto &c : cases) {
        struct timespec r;
        timespec_diff(&c.from, &c.to, &r);
        EXPECT_EQ(r.tv_sec, c.expect.tv_sec);
        EXPECT_EQ(r.tv_nsec, c.expect.tv_nsec);
    }
}

TEST(Deadline, InitAndRemains)
{
    // Timeouts are in tenths of a second: 25 is 2.5 s, so just after the start 2 s and slightly
    // under 500000 us remain. The result is 0 while time is left and -1 once the deadline has
    // passed.
    struct {
        int timeout;
        int result;
        long remain_secs;                  // whole seconds left, read at once
        long remain_usecs_min, remain_usecs_max;
    } cases[] = {
        {25, 0, 2, 400000, 500000},
        {1, 0, 0, 0, 100000},
        {0, -1, 0, 0, 1},  // a deadline of now has passed when read
        {-25, -1, -3, 500000, 500000},
        {INT_MAX, 0, 214748364, 600000, 700000},  // no overflow on a huge timeout
    };
    for (const auto &c : cases) {
        deadline_t d;
        struct timespec before;
        // Read before the deadline is made, so the distance can never come out shorter than the
        // timeout; the 50 milliseconds above it allow for a delay between the two clock readings.
        clock_gettime(CLOCK_MONOTONIC, &before);
        deadline_init(c.timeout, &d);
        int64_t ahead = nsecs(d.ts) - nsecs(before);
        EXPECT_GE(ahead, static_cast<int64_t>(c.timeout) * 100000000) << c.timeout;
        EXPECT_LT(ahead, static_cast<int64_t>(c.timeout) * 100000000 + 50000000) << c.timeout;

        struct timeval tv;
        // The result must be the same whether or not the caller asks for the time left.
        EXPECT_EQ(deadline_remains(&d, &tv), c.result) << c.timeout;
        EXPECT_EQ(deadline_remains(&d, nullptr), c.result) << c.timeout;
        // At -25 the time left is a little below -2.5 s, that is -3 s plus at most 500000 us. A
        // timeout of 0 has only its result checked.
        if (c.timeout < 0) {
            // Negative seconds with non-negative microseconds: 2.5 s and a little ago.
            EXPECT_EQ(tv.tv_sec, c.remain_secs) << c.timeout;
            EXPECT_LE(tv.tv_usec, c.remain_usecs_max);
        } else if (c.timeout > 0) {
            EXPECT_EQ(tv.tv_sec, c.remain_secs) << c.timeout;
            EXPECT_GE(tv.tv_usec, c.remain_usecs_min) << c.timeout;
            EXPECT_LE(tv.tv_usec, c.remain_usecs_max) << c.timeout;
        }
    }

    deadline_t d;
    // The microseconds may exceed a second: 1 s plus 2500000 us is 3.5 s, of which at least 3.4 s
    // must remain.
    deadline_init_usecs(1, 2500000, &d);
    struct timeval tv;
    EXPECT_EQ(deadline_remains(&d, &tv), 0);
    EXPECT_EQ(tv.tv_sec, 3);
    EXPECT_GE(tv.tv_usec, 400000);
    // LONG_MAX microseconds are about 9.22 million million seconds; an overflow on the way would
    // give a deadline in the past or a far smaller remainder.
    deadline_init_usecs(0, LONG_MAX, &d);
    EXPECT_EQ(deadline_remains(&d, &tv), 0);
    EXPECT_GT(tv.tv_sec, 9000000000000L);
}

}  // namespace
