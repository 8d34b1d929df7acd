/*
 * Exercises a blocking resource pool and a reference-counted holder, with one thread and with
 * several. The pool tests pass in create and destroy callbacks that bump global counters, then
 * compare these with the pool's size, idle list and waiting queue as resources move. A step that
 * needs a blocked fetcher starts one on another thread and polls the waiting queue before going
 * on, so the next release or replacement finds it queued. The holder tests count freed payloads in
 * the same way, to show that a replaced payload lives until its last reader lets go.
 */
#include "runtime/pool.h"
#include "runtime/refobj.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/testutil.h"

namespace {

using namespace std::chrono_literals;

struct Res {
    int id;
    // Test-side ownership mark: a holder swaps it from 0 to 1, so a second simultaneous holder
    // finds it already 1. Atomic because the two would be on different threads.
    std::atomic<int> inuse{0};
    int signalled = 0;
};

std::atomic<int> g_created{0};
std::atomic<int> g_destroyed{0};

resource_t make_res(const void *)
{
    Res *r = new Res;
    r->id = ++g_created;
    return r;
}

void destroy_res(resource_t r)
{
    g_destroyed++;
    delete static_cast<Res *>(r);
}

void mark_signalled(void *r, void *)
{
    static_cast<Res *>(r)->signalled++;
}

// Reads the queue length under the pool's own lock, since fetchers on other threads change the
// queue while a test polls.
int waiters(pool_t *p)
{
    mutex_lock(p->lock);
    int n = pbuf_size(&p->waiting);
    mutex_unlock(p->lock);
    return n;
}

int idle(pool_t *p)
{
    mutex_lock(p->lock);
    int n = pbuf_size(&p->available);
    mutex_unlock(p->lock);
    return n;
}

// The future's destructor blocks until the task ends, so a test has to unblock the fetch before
// the future goes out of scope.
std::future<resource_t> fetch_async(pool_t *p)
{
    return std::async(std::launch::async, [p] { return pool_fetch(p); });
}

class PoolTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The counters are globals shared by the pool tests; zeroing them lets each test assert
        // absolute numbers.
        g_created = 0;
        g_destroyed = 0;
    }
    void TearDown() override { pools_shutdown(); }
};

} // namespace

TEST_F(PoolTest, WaitsForReleaseAndShrinksAfterResize)
{
    pool_t *p = pool_create("db", 2, make_res, nullptr, destroy_res);
    resource_t r1 = pool_fetch(p);
    resource_t r2 = pool_fetch(p);
    ASSERT_NE(r1, nullptr);
    ASSERT_NE(r2, nullptr);
    EXPECT_NE(r1, r2);
    EXPECT_EQ(g_created, 2);
    EXPECT_EQ(pool_size(p), 2);

    auto third = fetch_async(p);
    // Without this wait the release below could run before the fetcher is queued, and the fetch
    // would succeed without ever having blocked.
    ASSERT_TRUE(wait_until([&] { return waiters(p) == 1; }));
    EXPECT_EQ(third.wait_for(0ms), std::future_status::timeout);
    pool_release(p, r1);
    ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
    resource_t r3 = third.get();
    EXPECT_EQ(r3, r1);
    EXPECT_EQ(g_created, 2);
    EXPECT_EQ(waiters(p), 0);

    // Both resources are out, so the lower limit takes effect on return: r2 comes back with size 2
    // over limit 1 and is destroyed, then r3 comes back with size 1 and is kept.
    pool_resize(p, 1);
    pool_release(p, r2); // surplus: destroyed
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(pool_size(p), 1);
    pool_release(p, r3);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(idle(p), 1);
    EXPECT_EQ(pool_fetch(p), r3); // reused, not created
    pool_release(p, r3);
    EXPECT_EQ(g_created, 2);
}

TEST_F(PoolTest, ContentionNeverHandsOutTwice)
{
    // With 8 threads competing for 3 resources, at least 5 can be without one at any moment, so
    // the 2400 fetches keep running into the limit.
    const int kMax = 3, kThreads = 8, kRounds = 300;
    pool_t *p = pool_create("busy", kMax, make_res, nullptr, destroy_res);
    std::atomic<int> doubles{0}, nulls{0};
    std::vector<std::future<void>> workers;
    for (int t = 0; t < kThreads; t++) {
        workers.push_back(std::async(std::launch::async, [&] {
            for (int i = 0; i < kRounds; i++) {
                Res *r = static_cast<Res *>(pool_fetch(p));
                if (r == nullptr) {
                    nulls++;
                    continue;
                }
                int expect = 0;
                if (!r->inuse.compare_exchange_strong(expect, 1))
                    doubles++;
                // Gives other threads a chance to run while the resource is held, making a double
                // hand-out more likely to show.
                std::this_thread::yield();
                // Must be cleared before the release: afterwards another thread may already hold
                // the resource and have set the mark itself.
                r->inuse = 0;
                pool_release(p, r);
            }
        }));
    }
    for (auto &w : workers)
        ASSERT_EQ(w.wait_for(60s), std::future_status::ready) << "fetchers stuck";
    EXPECT_EQ(doubles, 0);
    EXPECT_EQ(nulls, 0);
    // An upper bound rather than equality, because scheduling may let the threads get by with
    // fewer than 3 resources. The checks below therefore compare with the number really created.
    EXPECT_LE(g_created, kMax);
    EXPECT_EQ(pool_size(p), g_created.load());
    EXPECT_EQ(idle(p), g_created.load()); // every resource came back
    EXPECT_EQ(waiters(p), 0);
    pools_remove("busy");
    EXPECT_EQ(g_destroyed, g_created.load());
}

TEST_F(PoolTest, SignalReachesIdleNowAndBusyOnReturn)
{
    pool_t *p = pool_create("sig", 2, make_res, nullptr, destroy_res);
    Res *r1 = static_cast<Res *>(pool_fetch(p));
    Res *r2 = static_cast<Res *>(pool_fetch(p));
    pool_release(p, r1);
    // One resource is idle and one is out, so the callback runs now for r1 and stays pending for
    // r2 until its release.
    pool_signal(p, mark_signalled, nullptr);
    EXPECT_EQ(r1->signalled, 1);
    EXPECT_EQ(r2->signalled, 0);

    // r1 is idle, but fetches wait until the busy one is back and signalled.
    auto next = fetch_async(p);
    ASSERT_TRUE(wait_until([&] { return waiters(p) == 1; }));
    EXPECT_EQ(next.wait_for(0ms), std::future_status::timeout);
    pool_release(p, r2);
    EXPECT_EQ(r2->signalled, 1);
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(next.get(), r2); // the last one returned
    // Still 1: completing the pending signal for r2 does not apply it to r1 a second time.
    EXPECT_EQ(r1->signalled, 1);
    pool_release(p, r2);
    EXPECT_EQ(r2->signalled, 1); // the signal is done

    // With every resource idle the signal is applied at once and nothing stays pending.
    pool_signal(p, mark_signalled, nullptr);
    EXPECT_EQ(r1->signalled, 2);
    EXPECT_EQ(r2->signalled, 2);
    resource_t r = pool_fetch(p);
    EXPECT_NE(r, nullptr);
    pool_release(p, r);
}

// A pool replaced under its name, or removed, while a resource is out and a fetcher waits:
// the fetcher gets NULL, the old pool stays usable for giving back, and is freed after that.
TEST_F(PoolTest, ReplacedPoolLivesUntilResourcesReturn)
{
    pool_t *old = pool_create("same", 2, make_res, nullptr, destroy_res);
    resource_t out = pool_fetch(old);
    resource_t got = pool_fetch(old);
    auto blocked = fetch_async(old);
    ASSERT_TRUE(wait_until([&] { return waiters(old) == 1; }));

    // Creating a pool under a name in use retires the old one: its waiter wakes with NULL, while
    // the two resources still out are left alone, hence no destruction yet.
    pool_t *fresh = pool_create("same", 1, make_res, nullptr, destroy_res);
    EXPECT_NE(fresh, old);
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(blocked.get(), nullptr);
    EXPECT_EQ(g_destroyed, 0);

    pool_release(old, out); // destroyed; the old pool still has `got` out
    EXPECT_EQ(g_destroyed, 1);
    // Kill destroys the resource instead of handing it back, and it counts as a return for the
    // retired pool. `old` must not be used after this line.
    pool_kill(old, got); // the last one: the old pool goes now
    EXPECT_EQ(g_destroyed, 2);

    resource_t r = pool_fetch(fresh);
    ASSERT_NE(r, nullptr);
    // The only resource is out, so removal destroys nothing yet; `fresh` stays valid for the one
    // release that follows.
    pools_remove("same");
    EXPECT_EQ(g_destroyed, 2);
    pool_release(fresh, r);
    EXPECT_EQ(g_destroyed, 3);
    EXPECT_EQ(g_created, 3);
}

TEST_F(PoolTest, ClearKillAndEmptyPools)
{
    pool_t *p = pool_create("clear", 3, make_res, nullptr, destroy_res);
    resource_t a = pool_fetch(p), b = pool_fetch(p), c = pool_fetch(p);
    pool_release(p, a);
    pool_release(p, b);
    // Destroys the idle a and b and drops the limit to 0. Size goes from 3 to 1 for c, which is
    // then destroyed on its return instead of becoming idle.
    pool_clear(p);
    EXPECT_EQ(g_destroyed, 2);
    EXPECT_EQ(pool_size(p), 1);
    // With a limit of 0 the fetch returns at once instead of waiting for c.
    EXPECT_EQ(pool_fetch(p), nullptr); // maxsize is 0 now
    pool_release(p, c);
    EXPECT_EQ(g_destroyed, 3);
    EXPECT_EQ(pool_size(p), 0);

    // Raising the limit makes the cleared pool usable again; d is the fourth resource created.
    pool_resize(p, 1);
    resource_t d = pool_fetch(p);
    pool_kill(p, d);
    EXPECT_EQ(g_destroyed, 4);
    EXPECT_EQ(pool_size(p), 0);

    // A limit of 0 from the start never reaches the create callback, so g_created stays at 4.
    pool_t *none = pool_create("none", 0, make_res, nullptr, destroy_res);
    EXPECT_EQ(pool_fetch(none), nullptr);
    EXPECT_EQ(g_created, 4);
    EXPECT_EQ(pool_fetch(nullptr), nullptr);
    EXPECT_EQ(pool_size(nullptr), 0);
    pool_release(nullptr, nullptr);
}

TEST_F(PoolTest, UnnamedPoolIsNamedByItsAddressBytes)
{
    pool_t *p = pool_create(nullptr, 1, make_res, nullptr, destroy_res);
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    std::string want;
    // Takes the lowest byte first, two hex digits each: an 8-byte address 0x1234 gives "34", "12"
    // and then six times "00".
    for (unsigned i = 0; i < sizeof(v); i++) { // memory order of a little-endian machine
        char hex[3];
        snprintf(hex, sizeof(hex), "%02X", static_cast<unsigned>((v >> (8 * i)) & 0xff));
        want += hex;
    }
    EXPECT_EQ(std::string(vbuf_notnull(&p->name)), want);
    pools_remove(want.c_str());
}

namespace {

// The marker is set on construction and zeroed just before deletion, so readers can check that the
// payload they hold has not been released.
struct Payload {
    int magic = 0x5eed;
};
std::atomic<int> g_payload_freed{0};
void free_payload(void *p)
{
    static_cast<Payload *>(p)->magic = 0;
    delete static_cast<Payload *>(p);
    g_payload_freed++;
}

} // namespace

TEST(RefobjTest, ReaderKeepsOldObjectWhileWriterReplacesIt)
{
    g_payload_freed = 0;
    Payload *first = new Payload;
    Payload *second = new Payload;
    refcounter_t *counter = refcounter_create(first, free_payload);

    void *pp = nullptr;
    // The returned reference is what must be released later; the payload itself comes back through
    // pp.
    refobj_t *held = refcounter_get(counter, &pp);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(pp, first);
    // The counter gives up its own reference to the first payload, but `held` still keeps that one
    // alive.
    refcounter_set(counter, second, free_payload);
    EXPECT_EQ(g_payload_freed, 0);
    EXPECT_EQ(first->magic, 0x5eed); // still valid for its reader

    refobj_t *now = refcounter_get(counter, &pp);
    EXPECT_EQ(pp, second);
    // This variant also nulls the caller's variable, unlike the plain release used for `now`.
    refobj_release_ptr(&held); // the last holder frees the replaced one
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(g_payload_freed, 1);
    refobj_release(now);
    EXPECT_EQ(g_payload_freed, 1); // the current one stays

    refcounter_set(counter, nullptr, nullptr); // unheld: freed at once
    EXPECT_EQ(g_payload_freed, 2);
    EXPECT_EQ(refcounter_get(counter, &pp), nullptr);
    EXPECT_EQ(pp, nullptr);
    // Gives the emptied counter a payload again, so that freeing the counter has a current object
    // to release as the third one.
    refcounter_set(counter, new Payload, free_payload);
    refcounter_free(counter);
    EXPECT_EQ(g_payload_freed, 3);
    refobj_release(nullptr);
    EXPECT_EQ(refcounter_get(nullptr, nullptr), nullptr);
}

TEST(RefobjTest, ConcurrentReadersAndWriter)
{
    g_payload_freed = 0;
    const int kSets = 500;
    refcounter_t *counter = refcounter_create(new Payload, free_payload);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<int> reads{0};
    std::vector<std::future<void>> readers;
    for (int t = 0; t < 4; t++) {
        readers.push_back(std::async(std::launch::async, [&] {
            while (!done) {
                void *pp = nullptr;
                refobj_t *obj = refcounter_get(counter, &pp);
                // Checked both before and after the yield, so a replacement that happens in
                // between must not free the payload under its reader.
                if (obj == nullptr || static_cast<Payload *>(pp)->magic != 0x5eed)
                    bad++;
                std::this_thread::yield();
                if (pp != nullptr && static_cast<Payload *>(pp)->magic != 0x5eed)
                    bad++;
                refobj_release(obj);
                reads++;
            }
        }));
    }
    // Replace while the readers are busy, until both sides have done enough rounds.
    int sets = 0;
    auto end = std::chrono::steady_clock::now() + 10s;
    // Runs until there are at least 500 replacements and 2000 reads over the four readers. The
    // 10-second cap ends a stalled run, and too few reads then fail the check below.
    while ((sets < kSets || reads < 4 * kSets) && std::chrono::steady_clock::now() < end) {
        refcounter_set(counter, new Payload, free_payload);
        sets++;
        std::this_thread::yield();
    }
    // The readers loop until this is set, so it has to come before waiting for them. Counting
    // frees must wait for them too, as a reader may be the last holder of a replaced payload.
    done = true;
    for (auto &r : readers)
        ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(bad, 0);
    EXPECT_GE(reads, 4 * kSets);
    // With the initial payload, sets + 1 were created: after 500 replacements 500 are freed, and
    // the current one goes with the counter.
    EXPECT_EQ(g_payload_freed, sets); // every replaced one, once
    refcounter_free(counter);
    EXPECT_EQ(g_payload_freed, sets + 1);
}
