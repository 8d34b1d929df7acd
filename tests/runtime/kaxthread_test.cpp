#include "runtime/kaxthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "runtime/ll.h"
#include "support/testutil.h"

namespace {

using namespace std::chrono_literals;

int table_size()
{
    mutex_lock(kaxthread_tablelock);
    int n = pbuf_size(kaxthread_table);
    mutex_unlock(kaxthread_tablelock);
    return n;
}

struct Job {
    int result;
    std::atomic<bool> ran{false};
    std::atomic<kaxthread_t *> self{nullptr};
    std::atomic<pthread_t> handle{};
};

int run_job(void *ptr, kaxthread_t *self)
{
    Job *job = static_cast<Job *>(ptr);
    int result = job->result;
    job->self = self;
    job->handle = pthread_self();
    job->ran = true; // the job is not touched after this
    return result;
}

// A thread whose function returned 0 is left for its starter to join.
void join_kept(const Job &job)
{
    EXPECT_EQ(pthread_join(job.handle.load(), nullptr), 0);
}

// Cancelled threads are abandoned by the table; the test reaps them to see how they ended.
void expect_cancelled(pthread_t handle)
{
    void *ret = nullptr;
    EXPECT_EQ(pthread_join(handle, &ret), 0);
    EXPECT_EQ(ret, PTHREAD_CANCELED);
}

// Blocks in read() (a cancellation point) until cancelled or the pipe is closed; the
// guard's destructor runs when cancellation unwinds the thread.
struct Blocker {
    int fds[2];
    std::atomic<bool> started{false};
    std::atomic<bool> unwound{false};
    std::atomic<pthread_t> handle{};
};

int run_blocker(void *ptr, kaxthread_t *)
{
    Blocker *b = static_cast<Blocker *>(ptr);
    struct Guard {
        Blocker *b;
        ~Guard() { b->unwound = true; }
    } guard{b};
    b->handle = pthread_self();
    b->started = true;
    char c;
    while (read(b->fds[0], &c, 1) < 0) {
    }
    return 1;
}

class KaxthreadTest : public testing::Test {
protected:
    void SetUp() override
    {
        list_add_registrar(LISTTYPE_LL, ll_register);
        kaxthread_init();
    }
    void TearDown() override
    {
        if (kaxthread_table != nullptr)
            kaxthread_shutdown();
    }
};

} // namespace

TEST_F(KaxthreadTest, FinishedThreadsAreJoinedByTheNextCreate)
{
    Job joined{1}, kept{0}, last{1};
    ASSERT_EQ(kaxthread_create(run_job, &joined), 0);
    // Returning non-zero queues the record for joining.
    ASSERT_TRUE(wait_until([] { return list_size(kaxthread_tojoin) == 1; }));
    EXPECT_EQ(joined.self.load()->ptr, &joined);
    EXPECT_EQ(table_size(), 1);

    ASSERT_EQ(kaxthread_create(run_job, &kept), 0);
    EXPECT_EQ(list_size(kaxthread_tojoin), 0); // joined and freed on the way in
    EXPECT_EQ(table_size(), 1);
    ASSERT_TRUE(wait_until([&] { return kept.ran.load(); }));

    // Returning 0: never queued, the record stays in the table until shutdown.
    ASSERT_EQ(kaxthread_create(run_job, &last), 0);
    ASSERT_TRUE(wait_until([&] { return last.ran.load(); }));
    EXPECT_EQ(table_size(), 2);
    mutex_lock(kaxthread_tablelock);
    EXPECT_EQ(pbuf_find(kaxthread_table, pbuf_cmp_pointer, kept.self.load()), kept.self.load());
    mutex_unlock(kaxthread_tablelock);
    kaxthread_shutdown(); // joins `last`, frees the table with `kept`
    EXPECT_EQ(kaxthread_table, nullptr);
    EXPECT_EQ(kaxthread_tojoin, nullptr);
    join_kept(kept);
}

TEST_F(KaxthreadTest, ShutdownCancelsRunningThreads)
{
    Blocker b;
    ASSERT_EQ(pipe(b.fds), 0);
    ASSERT_EQ(kaxthread_create(run_blocker, &b), 0);
    ASSERT_TRUE(wait_until([&] { return b.started.load(); }));
    kaxthread_shutdown();
    expect_cancelled(b.handle.load());
    EXPECT_TRUE(b.unwound.load());
    close(b.fds[0]);
    close(b.fds[1]);
}

TEST_F(KaxthreadTest, CancelPthreadDropsItsRecord)
{
    Blocker b;
    Job other{0};
    ASSERT_EQ(pipe(b.fds), 0);
    ASSERT_EQ(kaxthread_create(run_blocker, &b), 0);
    ASSERT_EQ(kaxthread_create(run_job, &other), 0);
    ASSERT_TRUE(wait_until([&] { return b.started.load() && other.ran.load(); }));
    EXPECT_EQ(table_size(), 2);
    kaxthread_cancelpthread(b.handle.load());
    EXPECT_EQ(table_size(), 1);
    expect_cancelled(b.handle.load());
    EXPECT_TRUE(b.unwound.load());
    EXPECT_EQ(list_size(kaxthread_tojoin), 0); // a cancelled thread never queues itself
    kaxthread_shutdown();
    join_kept(other);
    close(b.fds[0]);
    close(b.fds[1]);
}

namespace {

// A worker in the shape the daemon's workers have: it waits on its work list and looks at
// its state word whenever it wakes; on a stop request it stores its final state.
struct Worker {
    mutex_t *lock = mutex_create();
    thread_state_t state = KAXTHREADSTATE_IDLE;
    list_t *work = list_create(LISTTYPE_LL, nullptr, nullptr);
    thread_state_t final_state = KAXTHREADSTATE_DEAD;
    ~Worker()
    {
        list_destroy(work);
        mutex_destroy(lock);
    }
};

int run_worker(void *ptr, kaxthread_t *)
{
    Worker *w = static_cast<Worker *>(ptr);
    for (;;) {
        list_timedwait(w->work, 1000);
        mutex_lock(w->lock);
        if (w->state & KAXTHREADSTATE_STOP) {
            w->state = w->final_state;
            mutex_unlock(w->lock);
            return 1;
        }
        mutex_unlock(w->lock);
    }
}

} // namespace

TEST_F(KaxthreadTest, StopOneWaitsForDeadWorker)
{
    Worker w;
    ASSERT_EQ(kaxthread_create(run_worker, &w), 0);
    EXPECT_EQ(thread_stopone(w.lock, &w.state, w.work), 0);
    EXPECT_EQ(w.state, KAXTHREADSTATE_DEAD);
    ASSERT_TRUE(wait_until([] { return list_size(kaxthread_tojoin) == 1; }));
    kaxthread_shutdown(); // joins the worker
}

// A worker that leaves the stop bit in its final state (0x44) is not seen as dead: the wait
// gives up after its 100 passes (about 10 s) and says so, and the caller must not free what
// the worker uses.
TEST_F(KaxthreadTest, StopOneReportsGivingUp)
{
    Worker w;
    w.final_state = static_cast<thread_state_t>(KAXTHREADSTATE_DEAD | KAXTHREADSTATE_STOP);
    ASSERT_EQ(kaxthread_create(run_worker, &w), 0);
    EXPECT_EQ(thread_stopone(w.lock, &w.state, w.work), -1);
    EXPECT_EQ(w.state, 0x44);
    ASSERT_TRUE(wait_until([] { return list_size(kaxthread_tojoin) == 1; }));
    kaxthread_shutdown();
}
