/*
 * Lets tests hold, count and fail the store's group writes and the counter's syncs through fault
 * hooks. A GroupGate opens a LevelDB queue store in its own spool and can block the first group
 * write until release, while entered lets the test wait for writes to arrive. The state is global,
 * so two gates of one kind must not exist at once.
 */
#include "support/groupgate.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "runtime/seqno.h"
#include "store/ldb.h"
#include "store/qedb.h"

namespace {

// The store's fault hook is a plain function: the gate's state is the program's.
std::mutex gate_lock;
std::condition_variable gate_cv;
int gate_entered = 0;
bool gate_released = true;
int gate_fail = 0;

std::atomic<int> counter_syncs{0};
std::atomic<bool> counter_fails{false};

int gate_counter_sync(void)
{
    counter_syncs++;
    // The call is counted before the result is chosen, so syncs includes those made to fail.
    return counter_fails ? -1 : 0;
}

int gate_group_write(leveldb_t *)
{
    std::unique_lock<std::mutex> lk(gate_lock);
    // Writes are numbered from 1: with a fail of 2 the second returns -1, and with 0 none does.
    int n = ++gate_entered;
    gate_cv.notify_all();
    // Waiting gives up gate_lock, so later writes can still enter and be counted. After 20 seconds
    // the write goes on even without a release, so a test that forgets it does not hang.
    if (n == 1)
        gate_cv.wait_for(lk, std::chrono::seconds(20), [] { return gate_released; });
    return n == gate_fail ? -1 : 0;
}

} // namespace

GroupGate::GroupGate(bool hold_first, int fail) : saved_spool_(spooldir)
{
    {
        std::lock_guard<std::mutex> lk(gate_lock);
        gate_entered = 0;
        gate_released = !hold_first;
        gate_fail = fail;
    }
    spooldir = xstrdup(spool_.c_str());
    qe_db_setbackend(BACKEND_LEVELDB);
    ok = qe_db_init() == 0;
    // Installed after the store is open, so numbering starts with the test's own writes.
    ldb_group_write_fault = gate_group_write;
}

GroupGate::~GroupGate()
{
    // Comes first so that a write still held in the hook can finish before the store is shut down.
    release();
    ldb_group_write_fault = nullptr;
    qe_db_shutdown();
    qe_db_setbackend(BACKEND_TC);
    kax_free(spooldir);
    spooldir = saved_spool_;
}

bool GroupGate::entered(int n)
{
    std::unique_lock<std::mutex> lk(gate_lock);
    // Returns at once if n writes have already entered, and false after 20 seconds.
    return gate_cv.wait_for(lk, std::chrono::seconds(20), [n] { return gate_entered >= n; });
}

void GroupGate::release()
{
    std::lock_guard<std::mutex> lk(gate_lock);
    gate_released = true;
    gate_cv.notify_all();
}

int GroupGate::groups()
{
    std::lock_guard<std::mutex> lk(gate_lock);
    return gate_entered;
}

CounterGate::CounterGate()
{
    counter_syncs = 0;
    counter_fails = false;
    ok = test_seqno_reopen(spool_.c_str(), 1) == 0;
    seqno_sync_fault = gate_counter_sync;
}

CounterGate::~CounterGate()
{
    // The hook is removed before the counter is reopened, so that reopening is neither counted nor
    // made to fail.
    seqno_sync_fault = nullptr;
    counter_fails = false;
    EXPECT_EQ(test_seqno_reopen(nullptr, 0), 0);
}

void CounterGate::fail(bool on)
{
    counter_fails = on;
}

int CounterGate::syncs()
{
    return counter_syncs;
}
