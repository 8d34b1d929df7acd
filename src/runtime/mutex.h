// Locks and time limits: a plain mutex, a condition variable carrying its own mutex and a
// read-write lock (heap objects, NULL-safe calls, `_ptr` functions as scoped unlocks), and
// deadlines on the monotonic clock set in tenths of a second.
#pragma once
#include <pthread.h>
#include <sys/time.h>
#include <ctime>

// Not recursive: locking it twice from one thread deadlocks.
struct mutex_t {
    pthread_mutex_t mutex;
};

// Timed waits run on the monotonic clock: a wall clock stepped back must not stretch them.
struct kaxcond_t {
    pthread_cond_t cond;
    pthread_mutex_t mutex;
};

struct rwlock_t {
    pthread_rwlock_t lock;
};

// The moment, on the monotonic clock, at which the deadline passes.
struct deadline_t {
    struct timespec ts;
};

mutex_t *mutex_create(void);
void mutex_destroy(mutex_t *mutex);
void mutex_lock(mutex_t *mutex);
void mutex_unlock(mutex_t *mutex);
void mutex_unlock_ptr(mutex_t **p);

kaxcond_t *kaxcond_create(void);
void kaxcond_free(kaxcond_t *cond);
void kaxcond_lock(kaxcond_t *cond);
void kaxcond_unlock(kaxcond_t *cond);
void kaxcond_unlock_ptr(kaxcond_t **p);
// Wakes one waiter. What the waiter waits for must be changed before the call.
void kaxcond_signal(kaxcond_t *cond);
void kaxcond_signal_locked(kaxcond_t *cond);
void kaxcond_broadcast_locked(kaxcond_t *cond);
// Caller holds the mutex. msecs <= 0 waits until woken; 0 when woken, ETIMEDOUT on time-out.
int kaxcond_wait(kaxcond_t *cond, int msecs);
int zov_cond_locked_wait(pthread_cond_t *cond, pthread_mutex_t *mutex, int msecs);

rwlock_t *rwlock_create(void);
void rwlock_free(rwlock_t *lock);
void rwlock_readlock(rwlock_t *lock);
void rwlock_writelock(rwlock_t *lock);
void rwlock_unlock_reader(rwlock_t *lock);
void rwlock_unlock_writer(rwlock_t *lock);
void rwlock_unlock_reader_ptr(rwlock_t **p);
void rwlock_unlock_writer_ptr(rwlock_t **p);

// Adds secs seconds and usecs microseconds (either may be negative), normalising the
// nanoseconds into 0..999,999,999; the seconds saturate instead of overflowing.
void timespec_add(struct timespec *ts, long secs, long usecs);
// result = to - from, nanoseconds normalised into 0..999,999,999.
void timespec_diff(const struct timespec *from, const struct timespec *to, struct timespec *result);

// timeout in tenths of a second.
void deadline_init(int timeout, deadline_t *deadline);
void deadline_init_usecs(long secs, long usecs, deadline_t *deadline);
// -1 when the deadline has passed (or is exactly now), 0 while time remains; tvremain,
// when given, receives deadline - now. A NULL deadline never passes.
int deadline_remains(const deadline_t *deadline, struct timeval *tvremain);

// The global start lock: held by the daemon until start-up is complete; every instance
// thread takes and releases it before it does anything. NULL when no daemon holds it.
extern mutex_t *startlock;
