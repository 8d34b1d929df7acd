// Thread table. A record is freed only by whoever removes it from the table (a joiner,
// kaxthread_cancelpthread or shutdown); a finishing worker queues its record for joining only
// while it is still in the table, checked under the table lock.
#include "runtime/kaxthread.h"

#include "runtime/dns.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/xtime.h"

pbuf_t *kaxthread_table = nullptr;
mutex_t *kaxthread_tablelock = nullptr;
list_t *kaxthread_tojoin = nullptr;

// Lives as long as the process: orders a finishing worker's queueing against the teardown of
// the module state at shutdown, which a cancelled or late worker may still be running into.
static pthread_mutex_t g_kaxthread_endlock = PTHREAD_MUTEX_INITIALIZER;

static constexpr int THREAD_WAIT_PASSES = 100;
static constexpr int THREAD_WAIT_MS = 100;

static void kaxthread_free(void *element)
{
    kaxthread_t *record = static_cast<kaxthread_t *>(element);
    if (record == nullptr)
        return;
    kax_free(record->thread);
    kax_free(record);
}

// The to-join list only lends its records; the table owns them.
static void kaxthread_tojoin_release(void *) {}

void kaxthread_init(void)
{
    xlog(XLOG_DEBUG, "%s: enter\n", "kaxthread_init");
    kaxthread_tojoin = list_create(LISTTYPE_LL, nullptr, kaxthread_tojoin_release);
    kaxthread_table = pbuf_create(256, 256, kaxthread_free);
    kaxthread_tablelock = mutex_create();
}

static int kaxthread_same_record(void *item, const void *arg)
{
    return item == arg;
}

// Caller holds the creation lock.
static void kaxthread_join(kaxthread_t *record)
{
    if (record == nullptr) {
        xlog(XLOG_ERROR, "kaxthread_join: thread is null\n");
        return;
    }
    xlog(XLOG_DEBUG2, "kaxthread_join: thread %p (%ld)\n", static_cast<void *>(record),
         static_cast<long>(*record->thread));
    // Taken off the to-join list already by the caller.
    int ret = pthread_join(*record->thread, nullptr);
    mutex_lock(kaxthread_tablelock);
    pbuf_remove(kaxthread_table, record);
    xlog(XLOG_DEBUG, "kaxthread_join: ret=%d %p %d remains\n", ret, static_cast<void *>(record),
         pbuf_size(kaxthread_table));
    mutex_unlock(kaxthread_tablelock);
}

// Caller holds the creation lock.
static void kaxthread_join_finished(void)
{
    kaxthread_t *record;
    while ((record = static_cast<kaxthread_t *>(list_extractfirst(kaxthread_tojoin))) != nullptr)
        kaxthread_join(record);
}

static void *kaxthread_worker(void *arg)
{
    kaxthread_t *record = static_cast<kaxthread_t *>(arg);
    // Do not start before the creator has entered the record in the table.
    list_lock(kaxthread_tojoin);
    list_unlock(kaxthread_tojoin);

    int rc = record->func(record->ptr, record);

    // From here on the record must reach the to-join list or stay put: no cancellation
    // halfway, with locks held.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    xlog(XLOG_DEBUG2, "%s: worker for thread %08lx is closing down\n", "kaxthread_worker",
         static_cast<unsigned long>(pthread_self()));
    dns_cleanup_thread();
    if (rc != 0) {
        pthread_mutex_lock(&g_kaxthread_endlock);
        if (kaxthread_table != nullptr) {
            mutex_lock(kaxthread_tablelock);
            // kaxthread_cancelpthread may have freed it already.
            if (pbuf_find(kaxthread_table, pbuf_cmp_pointer, record) != nullptr)
                list_insertx(kaxthread_tojoin, record);
            mutex_unlock(kaxthread_tablelock);
        }
        pthread_mutex_unlock(&g_kaxthread_endlock);
    }
    return nullptr;
}

// A thread started before the table exists: detached, and it frees its own record.
static void *kaxthread_worker_untracked(void *arg)
{
    kaxthread_t *record = static_cast<kaxthread_t *>(arg);
    record->func(record->ptr, record);
    kaxthread_free(record);
    return nullptr;
}

int kaxthread_create(kaxthread_func_t func, void *ptr)
{
    kaxthread_t *record = static_cast<kaxthread_t *>(kax_calloc(1, sizeof(kaxthread_t)));
    record->thread = static_cast<pthread_t *>(kax_calloc(1, sizeof(pthread_t)));
    record->ptr = ptr;
    record->func = func;

    if (kaxthread_tojoin == nullptr) {
        xlog(XLOG_CRITICAL, "kaxthread_create: tojoin is NULL\n");
        pthread_t handle;
        if (pthread_create(&handle, nullptr, kaxthread_worker_untracked, record) != 0) {
            xlog(XLOG_CRITICAL, "%s: Could not create thread! Has system limits been reached? (%d)\n",
                 "kaxthread_create", 0);
            kaxthread_free(record);
            return -1;
        }
        pthread_detach(handle);
        return 0;
    }

    list_lock(kaxthread_tojoin);
    kaxthread_join_finished();
    int rc = pthread_create(record->thread, nullptr, kaxthread_worker, record);
    if (rc != 0) {
        mutex_lock(kaxthread_tablelock);
        int count = pbuf_size(kaxthread_table);
        mutex_unlock(kaxthread_tablelock);
        xlog(XLOG_CRITICAL, "%s: Could not create thread! Has system limits been reached? (%d)\n",
             "kaxthread_create", count);
        kaxthread_free(record);
        list_unlock(kaxthread_tojoin);
        return -1;
    }
    mutex_lock(kaxthread_tablelock);
    pbuf_append(kaxthread_table, record);
    xlog(XLOG_DEBUG2, "%s: created thread %d: %p (%ld)\n", "kaxthread_create",
         pbuf_size(kaxthread_table), static_cast<void *>(record), static_cast<long>(*record->thread));
    mutex_unlock(kaxthread_tablelock);
    list_unlock(kaxthread_tojoin);
    return 0;
}

void kaxthread_cancel(void *element, void *)
{
    kaxthread_t *record = static_cast<kaxthread_t *>(element);
    if (record != nullptr && record->thread != nullptr && *record->thread != 0)
        pthread_cancel(*record->thread);
}

static int kaxthread_of_handle(void *element, void *arg)
{
    const kaxthread_t *record = static_cast<const kaxthread_t *>(element);
    return pthread_equal(*record->thread, *static_cast<const pthread_t *>(arg));
}

void kaxthread_cancelpthread(pthread_t handle)
{
    // The creation lock keeps joiners away from records that are about to go.
    list_lock(kaxthread_tojoin);
    mutex_lock(kaxthread_tablelock);
    bool finished = false;
    for (int i = 0; i < pbuf_size(kaxthread_table); i++) {
        void *record = pbuf_getat(kaxthread_table, i);
        if (record != nullptr && kaxthread_of_handle(record, &handle) &&
            list_extractbyfunc(kaxthread_tojoin, kaxthread_same_record, record) != nullptr)
            finished = true;
    }
    pbuf_removebyfunc(kaxthread_table, kaxthread_of_handle, &handle);
    mutex_unlock(kaxthread_tablelock);
    list_unlock(kaxthread_tojoin);
    // A thread that had already queued itself has ended: nobody will join it now, so let
    // its resources go instead of cancelling a thread that no longer runs.
    if (finished)
        pthread_detach(handle);
    else
        pthread_cancel(handle);
}

void kaxthread_shutdown(void)
{
    xlog(XLOG_DEBUG, "kaxthread_shutdown: enter\n");
    list_lock(kaxthread_tojoin);
    kaxthread_join_finished();
    mutex_lock(kaxthread_tablelock);
    pbuf_foreach(kaxthread_table, kaxthread_cancel, nullptr);
    mutex_unlock(kaxthread_tablelock);
    kaxthread_join_finished();
    list_unlock(kaxthread_tojoin);

    pthread_mutex_lock(&g_kaxthread_endlock);
    list_destroy(kaxthread_tojoin);
    kaxthread_tojoin = nullptr;
    pbuf_free(kaxthread_table);
    kaxthread_table = nullptr;
    mutex_destroy(kaxthread_tablelock);
    kaxthread_tablelock = nullptr;
    pthread_mutex_unlock(&g_kaxthread_endlock);
    xlog(XLOG_DEBUG, "kaxthread_shutdown: after\n");
}

void thread_signal_one(mutex_t *lock, thread_state_t *state, list_t *list)
{
    if (state != nullptr) {
        mutex_lock(lock);
        *state = static_cast<thread_state_t>(*state | KAXTHREADSTATE_STOP);
        mutex_unlock(lock);
    }
    list_wakeup(list);
}

int thread_wait_for_one(mutex_t *lock, thread_state_t *state)
{
    if (state == nullptr)
        return -1;
    int pass = 0;
    bool dead = false;
    for (; pass < THREAD_WAIT_PASSES; pass++) {
        xpause(THREAD_WAIT_MS);
        mutex_lock(lock);
        thread_state_t now = *state;
        mutex_unlock(lock);
        if (now == KAXTHREADSTATE_DEAD) {
            dead = true;
            break;
        }
        xlog(XLOG_DEBUG2, "%s: Still not dead (in state %d - 0x%02x), waiting a while\n",
             "thread_wait_for_one", static_cast<int>(now), static_cast<unsigned>(now));
    }
    xlog(XLOG_DEBUG2, "%s: exit after %d tries\n", "thread_wait_for_one", pass);
    return dead ? 0 : -1;
}

int thread_stopone(mutex_t *lock, thread_state_t *state, list_t *list)
{
    thread_signal_one(lock, state, list);
    return thread_wait_for_one(lock, state);
}
