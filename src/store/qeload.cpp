#include "store/qeload.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "message/qe.h"

namespace {

// Records per chunk: enough that a hand-over between threads is rare against the work.
constexpr size_t CHUNK_RECORDS = 512;
// At most this many helpers: the walk and the queueing on one thread set the pace beyond.
constexpr unsigned MAX_HELPERS = 4;

struct record_t {
    size_t key, keylen, value, valuelen; // offsets into the chunk's bytes
};

// Records copied from the walk and, once a helper rebuilt them, their messages. Chunks are
// used again, so that their buffers are touched once per load, not once per chunk.
struct chunk_t {
    std::vector<char> bytes;
    std::vector<record_t> records;
    std::vector<QE *> qes;            // NULL: does not rebuild
    std::vector<const char *> names;  // into bytes
    bool rebuilt = false;
};

void rebuild(chunk_t *c)
{
    size_t n = c->records.size();
    c->qes.assign(n, nullptr);
    c->names.assign(n, nullptr);
    for (size_t i = 0; i < n; i++) {
        const record_t &r = c->records[i];
        c->qes[i] = qe_db_unpack_qe(c->bytes.data() + r.value, (int)r.valuelen, &c->names[i]);
    }
}

} // namespace

struct qe_loader_t {
    qe_load_func_t func;
    void *arg;
    int flags;
    qe_load_bad_func_t bad;
    void *badarg;
    int nbad = 0;

    std::mutex lock;
    std::condition_variable work;    // a chunk to rebuild, or the end
    std::condition_variable rebuilt; // a chunk was rebuilt, or a walk apart ended
    std::condition_variable room;    // a chunk was taken to be handed over
    std::deque<chunk_t *> todo;      // filled, for a helper to take; guarded by lock
    bool ending = false;             // guarded by lock
    std::deque<chunk_t *> inflight;  // filled, in the order of the walk; guarded by lock
    std::vector<chunk_t *> spare;    // handed over, to fill again; guarded by lock
    bool apart = false;              // the walk runs on a thread of its own
    bool walked = false;             // and has ended; guarded by lock
    chunk_t *filling = nullptr;      // walking thread
    std::vector<pthread_t> helpers;  // walking thread
    bool started = false;            // walking thread
};

namespace {

void *helper_main(void *arg)
{
    auto *l = static_cast<qe_loader_t *>(arg);
    std::unique_lock<std::mutex> lk(l->lock);
    for (;;) {
        l->work.wait(lk, [l] { return l->ending || !l->todo.empty(); });
        if (l->todo.empty())
            return nullptr; // ending, and nothing left
        chunk_t *c = l->todo.front();
        l->todo.pop_front();
        lk.unlock();
        rebuild(c);
        lk.lock();
        c->rebuilt = true;
        l->rebuilt.notify_all();
    }
}

// The helpers start with the first whole chunk: a small store is loaded without them.
// Without any (none could be made) the walking thread rebuilds the chunks itself.
void start_helpers(qe_loader_t *l)
{
    l->started = true;
    unsigned cores = std::thread::hardware_concurrency();
    unsigned n = std::clamp(cores > 1 ? cores - 1 : 1u, 1u, MAX_HELPERS);
    for (unsigned i = 0; i < n; i++) {
        pthread_t t;
        if (pthread_create(&t, nullptr, helper_main, l) != 0)
            break;
        l->helpers.push_back(t);
    }
}

// Hands the records of a rebuilt chunk over, in order, and keeps the chunk for reuse.
void hand_over(qe_loader_t *l, chunk_t *c)
{
    for (size_t i = 0; i < c->records.size(); i++) {
        const record_t &r = c->records[i];
        const char *key = c->bytes.data() + r.key;
        int keylen = (int)r.keylen;
        QE *qe = c->qes[i];
        if (!qe_db_key_usable(key, keylen) || qe == nullptr) {
            qe_free0(qe);
            l->nbad++;
            if (l->bad != nullptr)
                l->bad(key, keylen, l->badarg);
            continue;
        }
        qe_db_hand_over(qe, c->names[i], key, keylen, l->func, l->arg, l->flags);
    }
    c->bytes.clear();
    c->records.clear();
    c->qes.clear();
    c->names.clear();
    std::lock_guard<std::mutex> lk(l->lock);
    c->rebuilt = false;
    l->spare.push_back(c);
}

// Takes the front chunk out of flight once it is rebuilt. NULL when nothing is in flight,
// or when the front is not rebuilt yet and wait is false; with a walk apart, waits for
// chunks to come until that walk has ended.
chunk_t *take_front(qe_loader_t *l, bool wait)
{
    std::unique_lock<std::mutex> lk(l->lock);
    auto ready = [l] { return !l->inflight.empty() && l->inflight.front()->rebuilt; };
    if (wait)
        l->rebuilt.wait(lk, [l, &ready] {
            return ready() || (l->inflight.empty() && (!l->apart || l->walked));
        });
    if (!ready())
        return nullptr;
    chunk_t *c = l->inflight.front();
    l->inflight.pop_front();
    l->room.notify_one();
    return c;
}

// Hands over the chunks at the front that are rebuilt; with wait_for_front, waits for
// the first one when it is not yet.
void hand_over_front(qe_loader_t *l, bool wait_for_front)
{
    while (chunk_t *c = take_front(l, wait_for_front)) {
        hand_over(l, c);
        wait_for_front = false;
    }
}

void submit(qe_loader_t *l, chunk_t *c)
{
    l->filling = nullptr;
    if (!l->started)
        start_helpers(l);
    bool self = l->helpers.empty();
    {
        std::lock_guard<std::mutex> lk(l->lock);
        l->inflight.push_back(c);
        if (!self) {
            l->todo.push_back(c);
            l->work.notify_one();
        }
    }
    if (self) {
        rebuild(c);
        std::lock_guard<std::mutex> lk(l->lock);
        c->rebuilt = true;
        l->rebuilt.notify_all();
    }
    // Enough chunks in flight to keep every helper busy while the front one is handed
    // over; more would only hold memory.
    size_t most = 2 * l->helpers.size() + 1;
    std::unique_lock<std::mutex> lk(l->lock);
    if (l->apart) {
        l->room.wait(lk, [l, most] { return l->inflight.size() <= most; });
        return;
    }
    bool behind = l->inflight.size() > most;
    lk.unlock();
    hand_over_front(l, behind);
}

struct walk_run_t {
    qe_loader_t *loader;
    qe_loader_walk_func_t walk;
    void *arg;
};

void *walker_main(void *arg)
{
    auto *run = static_cast<walk_run_t *>(arg);
    qe_loader_t *l = run->loader;
    run->walk(l, run->arg);
    if (l->filling != nullptr && !l->filling->records.empty())
        submit(l, l->filling);
    std::lock_guard<std::mutex> lk(l->lock);
    l->walked = true;
    l->rebuilt.notify_all();
    return nullptr;
}

} // namespace

qe_loader_t *qe_loader_create(qe_load_func_t func, void *arg, int flags, qe_load_bad_func_t bad,
                              void *badarg)
{
    auto *l = new qe_loader_t;
    l->func = func;
    l->arg = arg;
    l->flags = flags;
    l->bad = bad;
    l->badarg = badarg;
    return l;
}

void qe_loader_add(qe_loader_t *l, const char *key, int keylen, const char *value, int len)
{
    if (l->filling == nullptr) {
        std::lock_guard<std::mutex> lk(l->lock);
        if (!l->spare.empty()) {
            l->filling = l->spare.back();
            l->spare.pop_back();
        } else {
            l->filling = new chunk_t;
        }
    }
    chunk_t *c = l->filling;
    size_t klen = key != nullptr && keylen > 0 ? (size_t)keylen : 0;
    size_t vlen = value != nullptr && len > 0 ? (size_t)len : 0;
    record_t r = {c->bytes.size(), klen, c->bytes.size() + klen, vlen};
    c->bytes.insert(c->bytes.end(), key, key + klen);
    c->bytes.insert(c->bytes.end(), value, value + vlen);
    c->records.push_back(r);
    if (c->records.size() >= CHUNK_RECORDS)
        submit(l, c);
}

void qe_loader_walk(qe_loader_t *l, qe_loader_walk_func_t walk, void *arg)
{
    walk_run_t run = {l, walk, arg};
    l->apart = true;
    l->walked = false;
    pthread_t t;
    if (pthread_create(&t, nullptr, walker_main, &run) != 0) {
        l->apart = false;
        walk(l, arg);
        return;
    }
    while (chunk_t *c = take_front(l, true))
        hand_over(l, c);
    pthread_join(t, nullptr);
    l->apart = false;
}

int qe_loader_finish(qe_loader_t *l)
{
    if (l->filling != nullptr && !l->filling->records.empty())
        submit(l, l->filling);
    while (chunk_t *c = take_front(l, true))
        hand_over(l, c);
    {
        std::lock_guard<std::mutex> lk(l->lock);
        l->ending = true;
        l->work.notify_all();
    }
    for (pthread_t t : l->helpers)
        pthread_join(t, nullptr);
    int nbad = l->nbad;
    if (l->filling != nullptr)
        l->spare.push_back(l->filling);
    for (chunk_t *c : l->spare)
        delete c;
    delete l;
    return nbad;
}
