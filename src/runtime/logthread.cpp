// The log thread: connector lines that readers hand over as compact records, formatted and
// written in the order they were handed over, off the threads that handle messages.
//
// Locks: g_writer orders every write of a record (the log thread's and any caller that
// drains itself); it is taken before logserver_lock and a destination's lock. g_qlock
// guards the ring and is held only to put a record in or take records out, never across
// a write or another lock.
#include <pthread.h>
#include <signal.h>
#include <ctime>

#include <atomic>
#include <string>
#include <utility>

#include "runtime/log.h"
#include "runtime/logqueue.h"
#include "runtime/vbufappend.h"
#include "runtime/vbuftype.h"

namespace {

struct logrec_t {
    int flag = 0;
    std::string name;
    bool has_own = false;
    rotate_params_t own{};
    time_t now = 0;
    log_record_format_t format = nullptr;
    std::string rec;
};

// The ring's size bounds what a slow disk lets pile up: past it a reader waits for room.
// Slots keep their strings' storage, so a busy log allocates nothing.
const size_t LOGRING_SLOTS = 4096;
const size_t LOGRING_BATCH = 64;

pthread_mutex_t g_qlock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_qcond = PTHREAD_COND_INITIALIZER;   // records to write, or stop
pthread_cond_t g_notfull = PTHREAD_COND_INITIALIZER; // room in the ring
pthread_mutex_t g_writer = PTHREAD_MUTEX_INITIALIZER;

// Under g_qlock.
logrec_t *g_ring;
size_t g_head;
size_t g_count;
bool g_sleeping;   // the log thread waits for records
int g_full_waiters; // readers waiting for room
bool g_stopping;
bool g_started;
pthread_t g_thread;
// g_count as a plain load sees it: lines written at once skip the writer lock while
// nothing is queued, which is always the case but for a moment when the mode changes.
std::atomic<size_t> g_pending{0};

// Under g_writer: the records being written, taken out of the ring in one go.
logrec_t g_batch[LOGRING_BATCH];

// mem: room for a usual line; a longer one grows onto the heap for the moment.
void logrec_write(logrec_t *r, char *mem, int memsize)
{
    vbuf_t line;
    vbuf_initbuf(&line, mem, memsize);
    r->format(r->rec.data(), r->rec.size(), &line);
    log_write_connector_line(r->flag, r->name.empty() ? nullptr : r->name.c_str(),
                             r->has_own ? &r->own : nullptr, (const char *)line.ptr, line.len,
                             r->now);
    vbuf_freeptr(&line);
}

// REQUIRES: g_writer. Writes every queued record, oldest first.
void logring_drain_locked(void)
{
    static char linemem[4096];
    for (;;) {
        pthread_mutex_lock(&g_qlock);
        size_t n = g_count < LOGRING_BATCH ? g_count : LOGRING_BATCH;
        for (size_t i = 0; i < n; i++) {
            logrec_t &slot = g_ring[(g_head + i) % LOGRING_SLOTS];
            logrec_t &b = g_batch[i];
            b.flag = slot.flag;
            b.name.swap(slot.name);
            b.has_own = slot.has_own;
            b.own = slot.own;
            b.now = slot.now;
            b.format = slot.format;
            b.rec.swap(slot.rec);
        }
        g_head = (g_head + n) % LOGRING_SLOTS;
        g_count -= n;
        g_pending.store(g_count, std::memory_order_release);
        if (n > 0 && g_full_waiters > 0)
            pthread_cond_broadcast(&g_notfull);
        pthread_mutex_unlock(&g_qlock);
        if (n == 0)
            break;
        for (size_t i = 0; i < n; i++)
            logrec_write(&g_batch[i], linemem, (int)sizeof linemem);
    }
}

// How long the log thread waits for a batch to gather after the first record: a wake-up
// per record would cost the readers more than the line itself. Lines wait in stdio buffers
// until the periodic flush anyway.
const long LOGTHREAD_LINGER_NSECS = 2000000;

void *logthread_main(void *)
{
    // Signals stay with the threads that handle them, as in every other thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        pthread_mutex_lock(&g_qlock);
        while (g_count == 0 && !g_stopping) {
            g_sleeping = true;
            pthread_cond_wait(&g_qcond, &g_qlock);
        }
        if (g_count < LOGRING_BATCH && !g_stopping) {
            struct timespec until;
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_nsec += LOGTHREAD_LINGER_NSECS;
            if (until.tv_nsec >= 1000000000) {
                until.tv_sec++;
                until.tv_nsec -= 1000000000;
            }
            g_sleeping = true;
            pthread_cond_timedwait(&g_qcond, &g_qlock, &until);
        }
        g_sleeping = false;
        bool stop = g_stopping && g_count == 0;
        pthread_mutex_unlock(&g_qlock);
        if (stop)
            return nullptr;
        pthread_mutex_lock(&g_writer);
        logring_drain_locked();
        pthread_mutex_unlock(&g_writer);
    }
}

// A child of fork has no log thread, whatever the parent started.
void logthread_atfork_child(void) { g_started = false; }

// REQUIRES: g_qlock. Starts the thread at the first record.
bool logthread_ensure_locked(void)
{
    if (g_started)
        return true;
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { pthread_atfork(nullptr, nullptr, logthread_atfork_child); });
    if (g_ring == nullptr)
        g_ring = new logrec_t[LOGRING_SLOTS];
    g_stopping = false;
    g_sleeping = false;
    if (pthread_create(&g_thread, nullptr, logthread_main, nullptr) != 0)
        return false;
    g_started = true;
    return true;
}

bool logring_pending(void) { return g_pending.load(std::memory_order_acquire) > 0; }

} // namespace

void logthread_drain(void)
{
    if (!logring_pending())
        return;
    pthread_mutex_lock(&g_writer);
    logring_drain_locked();
    pthread_mutex_unlock(&g_writer);
}

void logthread_stop(void)
{
    pthread_mutex_lock(&g_qlock);
    bool joinable = g_started;
    g_started = false;
    g_stopping = true;
    pthread_cond_signal(&g_qcond);
    pthread_cond_broadcast(&g_notfull);
    pthread_mutex_unlock(&g_qlock);
    if (joinable)
        pthread_join(g_thread, nullptr);
    // What a child of fork queued, or a thread that could not start, is written here.
    logthread_drain();
}

void xlogconnector_record(int flag, const char *name, const rotate_params_t *rotate_params,
                          time_t now, log_record_format_t format, const void *rec, size_t len)
{
    if (format == nullptr || rec == nullptr || !log_is_running())
        return;
    if (!log_writes_at_once()) {
        pthread_mutex_lock(&g_qlock);
        bool ready = logthread_ensure_locked();
        // A full ring holds the reader back until the log thread has taken a batch: a slow
        // disk slows the readers down rather than lose a line or let the queue grow.
        while (ready && g_count >= LOGRING_SLOTS && !g_stopping) {
            g_full_waiters++;
            pthread_cond_wait(&g_notfull, &g_qlock);
            g_full_waiters--;
        }
        if (ready && g_count < LOGRING_SLOTS) {
            logrec_t &slot = g_ring[(g_head + g_count) % LOGRING_SLOTS];
            slot.flag = flag;
            slot.name.assign(name != nullptr ? name : "");
            slot.has_own = rotate_params != nullptr;
            slot.own = rotate_params != nullptr ? *rotate_params : rotate_params_t{};
            slot.now = now;
            slot.format = format;
            slot.rec.assign((const char *)rec, len);
            g_count++;
            g_pending.store(g_count, std::memory_order_release);
            // Wake the thread when it sleeps with nothing to do, or when a batch is ready: a
            // busy thread finds the record itself.
            bool wake = g_sleeping && (g_count == 1 || g_count >= LOGRING_BATCH);
            if (wake)
                g_sleeping = false;
            pthread_mutex_unlock(&g_qlock);
            if (wake)
                pthread_cond_signal(&g_qcond);
            return;
        }
        pthread_mutex_unlock(&g_qlock);
    }
    // Written here and now: every line must be in its file when the call returns, or there
    // is no log thread (it could not start, or the log is stopping). What is queued goes
    // first, so that the order stays.
    bool queued = logring_pending();
    if (queued) {
        pthread_mutex_lock(&g_writer);
        logring_drain_locked();
    }
    char linemem[4096];
    vbuf_t line;
    vbuf_initbuf(&line, linemem, (int)sizeof linemem);
    format((const char *)rec, len, &line);
    log_write_connector_line(flag, name, rotate_params, (const char *)line.ptr, line.len, now);
    vbuf_freeptr(&line);
    if (queued)
        pthread_mutex_unlock(&g_writer);
}

void log_sync(void)
{
    logthread_drain();
    log_flush_files();
}
