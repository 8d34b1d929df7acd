// Worker threads. Every thread started after start-up goes through kaxthread_create, which
// records it in the thread table so that shutdown can cancel what still runs. A thread whose
// function returns non-zero queues itself for joining, and the next kaxthread_create (or
// shutdown) joins it, so finished threads do not pile up unjoined.
// Also: asking a worker to stop through its state word and waiting for it to report dead.
// Lock order: the creation lock (the to-join list's permanent lock) before the table lock.
#pragma once
#include <cstdint>
#include <pthread.h>
#include "runtime/listtype.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"

// State word of a worker (and of connector instances), guarded by the worker's own lock.
enum thread_state_t : int32_t {
    KAXTHREADSTATE_NULL = 0,
    KAXTHREADSTATE_CONNECTED = 1,
    KAXTHREADSTATE_IDLE = 2,
    KAXTHREADSTATE_ERROR = 3,
    KAXTHREADSTATE_DEAD = 4,
    KAXTHREADSTATE_BOUND = 8,
    KAXTHREADSTATE_LAST = 9,
    // Or-ed into the word to ask the worker to stop.
    KAXTHREADSTATE_STOP = 0x40,
};

struct kaxthread_t;

// The thread's function, called with its argument and the thread's own record. Non-zero:
// the thread is joined after it ends; 0: it is never joined and its record stays in the
// table until shutdown.
typedef int (*kaxthread_func_t)(void *ptr, kaxthread_t *self);

struct kaxthread_t {
    pthread_t *thread; // own allocation, filled in by the thread creation call
    void *ptr;
    kaxthread_func_t func;
};

// Module state, created by kaxthread_init and torn down by kaxthread_shutdown: the table of
// records (owning them), its lock, and the records of finished threads waiting to be joined.
extern pbuf_t *kaxthread_table;
extern mutex_t *kaxthread_tablelock;
extern list_t *kaxthread_tojoin;

void kaxthread_init(void);
// 0, or -1 when the thread was not created.
int kaxthread_create(kaxthread_func_t func, void *ptr);
// Visitor used at shutdown: cancels the record's thread when its handle is set.
void kaxthread_cancel(void *record, void *arg);
// Removes and frees every record of that thread, then cancels it.
void kaxthread_cancelpthread(pthread_t handle);
void kaxthread_shutdown(void);

// Sets KAXTHREADSTATE_STOP in *state under lock, then wakes the worker's work list.
void thread_signal_one(mutex_t *lock, thread_state_t *state, list_t *list);
// Waits (100 passes of 100 ms at most) until *state is exactly KAXTHREADSTATE_DEAD.
// 0 when it is; -1 when the wait gave up and the worker may still be running, so that the
// caller must not free what the worker uses.
int thread_wait_for_one(mutex_t *lock, thread_state_t *state);
// thread_signal_one, then thread_wait_for_one; its result.
int thread_stopone(mutex_t *lock, thread_state_t *state, list_t *list);
