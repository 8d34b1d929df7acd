// The waiters of a group commit, each asleep on a word of its own. The writer of a group
// wakes exactly the waiters that group decided, each with its result, and one waiter of a
// later group, who leads that one. It wakes them after letting go of the group's lock:
// a broadcast under the lock had every waiter wake only to queue on that lock, and every
// waiter of the later group wake to find it had nothing to do.
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "store/groupfail.h"

enum : uint32_t {
    GROUP_WAITING = 0,
    GROUP_SAVED,
    GROUP_FAILED,
    GROUP_LEAD, // the waiter's group is not written and nobody writes it: take it
};

struct group_waiter_t {
    uint64_t ticket;
    std::atomic<uint32_t> state{GROUP_WAITING};
    // Set by the writer once it is done with the word: the waiter's word (on its stack, as
    // a rule) must outlive the writer's wake, which comes after the state is stored.
    std::atomic<bool> released{false};
    explicit group_waiter_t(uint64_t t) : ticket(t) {}
};

using group_woken_t = std::vector<std::pair<group_waiter_t *, uint32_t>>;

struct group_waiters_t {
    std::vector<group_waiter_t *> waiting;

    // REQUIRES: the group's lock.
    void add(group_waiter_t *w) { waiting.push_back(w); }

    // Moves the waiters of tickets up to upto into *woken with their results, and one
    // waiter of a later ticket with GROUP_LEAD. REQUIRES: the group's lock, held since
    // the results were added to fails.
    void take(uint64_t upto, const group_fails_t &fails, group_woken_t *woken)
    {
        bool lead = false;
        size_t kept = 0;
        for (group_waiter_t *w : waiting) {
            if (w->ticket <= upto)
                woken->emplace_back(w, fails.failed(w->ticket) ? GROUP_FAILED : GROUP_SAVED);
            else if (!lead) {
                woken->emplace_back(w, GROUP_LEAD);
                lead = true;
            } else
                waiting[kept++] = w;
        }
        waiting.resize(kept);
    }
};

// Wakes what take() moved out; called without the group's lock. The waiter sees its state
// before the wake reaches it, but leaves only once the writer has released its word: a
// wake on a word its waiter had left would touch memory that is no longer the waiter's.
inline void group_wake(group_woken_t *woken)
{
    for (auto &[w, state] : *woken) {
        w->state.store(state, std::memory_order_release);
        w->state.notify_one();
        w->released.store(true, std::memory_order_release);
    }
    woken->clear();
}

// Blocks until a writer wakes w and lets go of it; returns its state (never GROUP_WAITING).
inline uint32_t group_wait(group_waiter_t *w)
{
    uint32_t s;
    while ((s = w->state.load(std::memory_order_acquire)) == GROUP_WAITING)
        w->state.wait(GROUP_WAITING, std::memory_order_acquire);
    // The writer is between its store and its release: a few instructions and one call.
    while (!w->released.load(std::memory_order_acquire))
        std::this_thread::yield();
    return s;
}
