// Thin NULL-safe wrappers over POSIX threads, and monotonic deadlines.
#include "runtime/mutex.h"

#include <cstdint>
#include <cstdio>
#include <limits>

#include "runtime/memory.h"

static constexpr int64_t NSEC_PER_SEC = 1000000000;

// Locks here guard short stretches of memory work taken by several threads at once: a
// waiter spins a little before it sleeps, which saves the two system calls of a sleep and
// a wake-up for most contended takes.
static void mutex_init_adaptive(pthread_mutex_t *mutex)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

mutex_t *mutex_create(void)
{
    mutex_t *mutex = static_cast<mutex_t *>(kax_calloc(1, sizeof(mutex_t)));
    if (mutex != nullptr)
        mutex_init_adaptive(&mutex->mutex);
    return mutex;
}

void mutex_destroy(mutex_t *mutex)
{
    if (mutex == nullptr)
        return;
    pthread_mutex_destroy(&mutex->mutex);
    kax_free(mutex);
}

void mutex_lock(mutex_t *mutex)
{
    if (mutex == nullptr)
        return;
    int rc = pthread_mutex_lock(&mutex->mutex);
    if (rc != 0)
        printf("mutex_lock: failed, rc = %d\n", rc);
}

void mutex_unlock(mutex_t *mutex)
{
    if (mutex != nullptr)
        pthread_mutex_unlock(&mutex->mutex);
}

void mutex_unlock_ptr(mutex_t **p)
{
    if (p == nullptr)
        return;
    mutex_unlock(*p);
    *p = nullptr;
}

kaxcond_t *kaxcond_create(void)
{
    kaxcond_t *cond = static_cast<kaxcond_t *>(kax_calloc(1, sizeof(kaxcond_t)));
    if (cond != nullptr) {
        pthread_cond_init(&cond->cond, nullptr);
        // As busy as any other lock: a message list's, taken by every reader that queues
        // a message and every sender that takes one.
        mutex_init_adaptive(&cond->mutex);
    }
    return cond;
}

void kaxcond_free(kaxcond_t *cond)
{
    if (cond == nullptr)
        return;
    pthread_cond_destroy(&cond->cond);
    pthread_mutex_destroy(&cond->mutex);
    kax_free(cond);
}

void kaxcond_lock(kaxcond_t *cond)
{
    if (cond != nullptr)
        pthread_mutex_lock(&cond->mutex);
}

void kaxcond_unlock(kaxcond_t *cond)
{
    if (cond != nullptr)
        pthread_mutex_unlock(&cond->mutex);
}

void kaxcond_unlock_ptr(kaxcond_t **p)
{
    if (p == nullptr)
        return;
    kaxcond_unlock(*p);
    *p = nullptr;
}

void kaxcond_signal(kaxcond_t *cond)
{
    if (cond == nullptr)
        return;
    // The mutex is taken and released before the signal, not held across it: a waiter
    // checks its condition under the mutex, so it has either seen what the caller changed
    // or is already waiting when the signal comes, and the thread woken does not at once
    // block on the mutex that this thread would still hold.
    pthread_mutex_lock(&cond->mutex);
    pthread_mutex_unlock(&cond->mutex);
    pthread_cond_signal(&cond->cond);
}

void kaxcond_signal_locked(kaxcond_t *cond)
{
    if (cond != nullptr)
        pthread_cond_signal(&cond->cond);
}

void kaxcond_broadcast_locked(kaxcond_t *cond)
{
    if (cond != nullptr)
        pthread_cond_broadcast(&cond->cond);
}

int kaxcond_wait(kaxcond_t *cond, int msecs)
{
    if (cond == nullptr)
        return 0;
    if (msecs <= 0)
        return pthread_cond_wait(&cond->cond, &cond->mutex);
    return zov_cond_locked_wait(&cond->cond, &cond->mutex, msecs);
}

int zov_cond_locked_wait(pthread_cond_t *cond, pthread_mutex_t *mutex, int msecs)
{
    if (cond == nullptr || mutex == nullptr)
        return 0;
    // On the monotonic clock whatever clock the condition was made with: a wall clock
    // stepped back would otherwise stretch the wait by the step.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds apart, so that no multiplication of msecs can overflow.
    timespec_add(&ts, msecs / 1000, static_cast<long>(msecs % 1000) * 1000);
    return pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &ts);
}

rwlock_t *rwlock_create(void)
{
    rwlock_t *lock = static_cast<rwlock_t *>(kax_calloc(1, sizeof(rwlock_t)));
    if (lock != nullptr)
        pthread_rwlock_init(&lock->lock, nullptr);
    return lock;
}

void rwlock_free(rwlock_t *lock)
{
    if (lock == nullptr)
        return;
    pthread_rwlock_destroy(&lock->lock);
    kax_free(lock);
}

void rwlock_readlock(rwlock_t *lock)
{
    if (lock != nullptr)
        pthread_rwlock_rdlock(&lock->lock);
}

void rwlock_writelock(rwlock_t *lock)
{
    if (lock != nullptr)
        pthread_rwlock_wrlock(&lock->lock);
}

void rwlock_unlock_reader(rwlock_t *lock)
{
    if (lock != nullptr)
        pthread_rwlock_unlock(&lock->lock);
}

void rwlock_unlock_writer(rwlock_t *lock)
{
    if (lock != nullptr)
        pthread_rwlock_unlock(&lock->lock);
}

void rwlock_unlock_reader_ptr(rwlock_t **p)
{
    if (p == nullptr)
        return;
    rwlock_unlock_reader(*p);
    *p = nullptr;
}

void rwlock_unlock_writer_ptr(rwlock_t **p)
{
    if (p == nullptr)
        return;
    rwlock_unlock_writer(*p);
    *p = nullptr;
}

// Floor division, so that the remainder is never negative.
static void split_nsec(int64_t nsec, int64_t *secs, int64_t *rest)
{
    *secs = nsec / NSEC_PER_SEC;
    *rest = nsec % NSEC_PER_SEC;
    if (*rest < 0) {
        *rest += NSEC_PER_SEC;
        (*secs)--;
    }
}

// ts->tv_sec + a + b + c, clamped to the range of time_t.
static void add_secs_saturating(struct timespec *ts, int64_t a, int64_t b, int64_t c)
{
    __int128 total = static_cast<__int128>(ts->tv_sec) + a + b + c;
    if (total > std::numeric_limits<time_t>::max()) {
        ts->tv_sec = std::numeric_limits<time_t>::max();
        ts->tv_nsec = NSEC_PER_SEC - 1;
    } else if (total < std::numeric_limits<time_t>::min()) {
        ts->tv_sec = std::numeric_limits<time_t>::min();
        ts->tv_nsec = 0;
    } else {
        ts->tv_sec = static_cast<time_t>(total);
    }
}

void timespec_add(struct timespec *ts, long secs, long usecs)
{
    if (ts == nullptr)
        return;
    // usecs is split before scaling to nanoseconds: no product can overflow.
    int64_t carry = usecs / 1000000;
    int64_t base_secs, base_nsec;
    split_nsec(ts->tv_nsec, &base_secs, &base_nsec);
    int64_t more_secs, nsec;
    split_nsec(base_nsec + static_cast<int64_t>(usecs % 1000000) * 1000, &more_secs, &nsec);
    ts->tv_nsec = static_cast<long>(nsec);
    add_secs_saturating(ts, secs, carry, base_secs + more_secs);
}

void timespec_diff(const struct timespec *from, const struct timespec *to, struct timespec *result)
{
    if (from == nullptr || to == nullptr || result == nullptr)
        return;
    int64_t carry, nsec;
    split_nsec(static_cast<int64_t>(to->tv_nsec) - from->tv_nsec, &carry, &nsec);
    result->tv_sec = to->tv_sec - from->tv_sec + carry;
    result->tv_nsec = static_cast<long>(nsec);
}

void deadline_init(int timeout, deadline_t *deadline)
{
    if (deadline == nullptr)
        return;
    deadline_init_usecs(timeout / 10, static_cast<long>(timeout % 10) * 100000, deadline);
}

void deadline_init_usecs(long secs, long usecs, deadline_t *deadline)
{
    if (deadline == nullptr)
        return;
    clock_gettime(CLOCK_MONOTONIC, &deadline->ts);
    timespec_add(&deadline->ts, secs, usecs);
}

int deadline_remains(const deadline_t *deadline, struct timeval *tvremain)
{
    if (deadline == nullptr) {
        if (tvremain != nullptr) {
            tvremain->tv_sec = 0;
            tvremain->tv_usec = 1;
        }
        return 0;
    }
    struct timespec now, diff;
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec_diff(&now, &deadline->ts, &diff);
    if (tvremain != nullptr) {
        tvremain->tv_sec = diff.tv_sec;
        tvremain->tv_usec = static_cast<suseconds_t>(diff.tv_nsec / 1000);
    }
    return diff.tv_sec < 0 || (diff.tv_sec == 0 && diff.tv_nsec == 0) ? -1 : 0;
}
mutex_t *startlock = nullptr;
