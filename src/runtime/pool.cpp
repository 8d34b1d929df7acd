// Resource pools. The pool lock is never held while a fetcher waits: each waiting fetcher
// has a pipe whose write end sits in `waiting`, and whoever frees a resource takes the oldest
// write end out, writes one byte and closes it, all under the lock. A waiter also polls every
// second, so a missed wake-up only costs time.
#include "runtime/pool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/profiling.h"
#include "runtime/tree.h"
#include "runtime/xtime.h"

static constexpr int POOL_WAIT_MS = 1000;

// The registry; its lock is taken before any pool's lock.
static std::mutex g_pools_lock;
static tree_t *g_pools = nullptr;

// A fetcher's wake-up pipe: rfd is its read end, holder the heap-held write end registered
// in `waiting` (both unset while the fetcher has no pipe).
struct pool_waiter_t {
    int rfd;
    int *holder;
};

static void pool_destroy_resource(pool_t *pool, resource_t resource)
{
    if (pool->destructor != nullptr)
        pool->destructor(resource);
    else
        kax_free(resource);
}

static void pool_close_holder(int *holder)
{
    close(*holder);
    kax_free(holder);
}

// Under the lock: wakes the oldest waiter.
static void pool_wake_one(pool_t *pool)
{
    int *holder = static_cast<int *>(pbuf_extractfirst(&pool->waiting));
    if (holder == nullptr)
        return;
    char byte = 1;
    while (write(*holder, &byte, 1) < 0 && errno == EINTR) {
    }
    pool_close_holder(holder);
}

// Under the lock: wakes every waiter (closing a write end wakes its reader as well).
static void pool_wake_all(pool_t *pool)
{
    while (pbuf_size(&pool->waiting) > 0)
        pool_close_holder(static_cast<int *>(pbuf_extractfirst(&pool->waiting)));
}

// Under the lock: a pending signal is done once every resource is idle. Resources that are
// destroyed while it is pending count out too, or the fetchers would wait for them forever.
static void pool_check_signal(pool_t *pool)
{
    if (pool->signal_func == nullptr || pbuf_size(&pool->available) < pool->size)
        return;
    xlog(XLOG_DEBUG2, "%s: last resource signalled\n", "pool_release");
    pool->signal_func = nullptr;
    pool->signal_arg = nullptr;
    pool_wake_one(pool);
}

// Under the lock: a retired pool that nobody uses any more may go.
static bool pool_drained(const pool_t *pool)
{
    return pool->retired && pool->size <= 0 && pool->fetchers == 0;
}

static void pool_free(pool_t *pool)
{
    mutex_destroy(pool->lock);
    for (int i = 0; i < pbuf_size(&pool->available); i++)
        pool_destroy_resource(pool, pbuf_getat(&pool->available, i));
    pbuf_destroy(&pool->available);
    pool_wake_all(pool);
    pbuf_destroy(&pool->waiting);
    vbuf_freeptr(&pool->name);
    kax_free(pool);
}

// Release function of the registry: a pool that is replaced, removed or shut down.
// Freeing it while resources are handed out or fetchers wait would leave them with a freed
// pool, so it is retired instead and freed by whoever brings it to drained.
static void pool_retire(void *element)
{
    pool_t *pool = static_cast<pool_t *>(element);
    if (pool == nullptr)
        return;
    mutex_lock(pool->lock);
    pool->retired = 1;
    pool->maxsize = 0;
    pool->signal_func = nullptr;
    pool->signal_arg = nullptr;
    resource_t resource;
    while ((resource = pbuf_extractlast(&pool->available)) != nullptr) {
        pool_destroy_resource(pool, resource);
        pool->size--;
    }
    pool_wake_all(pool);
    bool dofree = pool_drained(pool);
    if (!dofree)
        xlog(XLOG_DEBUG, "%s: pool `%s' still has %d resources and %d fetchers, freed when they are done\n",
             "pool_retire", vbuf_notnull(&pool->name), pool->size, pool->fetchers);
    mutex_unlock(pool->lock);
    if (dofree)
        pool_free(pool);
}

pool_t *pool_create(const char *name, int maxsize, resource_creator_t creator, void *create_arg,
                    resource_destructor_t destructor)
{
    pool_t *pool = static_cast<pool_t *>(kax_calloc(1, sizeof(pool_t)));
    if (pool == nullptr)
        return nullptr;
    pool->maxsize = maxsize;
    pool->lock = mutex_create();
    pbuf_init(&pool->available, 4, 0, PBUF_NOFREE);
    pbuf_init(&pool->waiting, 4, 0, PBUF_NOFREE);
    pool->creator = creator;
    pool->destructor = destructor;
    pool->create_arg = create_arg;
    vbuf_init0(&pool->name);
    if (name != nullptr && name[0] != '\0') {
        vbuf_append(&pool->name, name);
    } else {
        unsigned char bytes[sizeof(pool)];
        memcpy(bytes, &pool, sizeof(pool));
        for (unsigned char b : bytes) {
            char hex[3];
            snprintf(hex, sizeof(hex), "%02X", b);
            vbuf_append(&pool->name, hex);
        }
    }
    pool_t *replaced = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_pools_lock);
        if (g_pools == nullptr)
            g_pools = tree_create(TREE_NOFREE);
        replaced = static_cast<pool_t *>(tree_getvalue(g_pools, &pool->name));
        tree_setvalue(g_pools, &pool->name, pool);
    }
    // Retired outside the registry lock: retiring takes the pool's own lock, which a thread
    // creating a resource holds while it may create a pool.
    pool_retire(replaced);
    return pool;
}

// Read end readable now: the write end has been taken out of `waiting` (and written or closed).
static bool pool_fd_ready(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    int rc;
    while ((rc = poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return rc > 0;
}

// Under the lock: takes the fetcher's pipe down. Wakers act under the lock, so a read end
// that is not ready now means that the write end is still registered. Returns true when the
// fetcher had been woken.
static bool pool_drop_pipe(pool_t *pool, pool_waiter_t *w)
{
    if (w->rfd < 0)
        return false;
    bool woken = pool_fd_ready(w->rfd);
    if (!woken) {
        pbuf_remove2(&pool->waiting, w->holder, PBUF_NOFREE);
        pool_close_holder(w->holder);
    }
    close(w->rfd);
    w->rfd = -1;
    w->holder = nullptr;
    return woken;
}

// Under the lock: waits up to a second for a wake-up, without the lock. false when no
// wake-up pipe could be made.
static bool pool_wait(pool_t *pool, pool_waiter_t *w)
{
    if (w->rfd < 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            xlog(XLOG_ERROR, "%s: cannot make a wake-up pipe, errno %d\n", "pool_fetch", errno);
            return false;
        }
        w->rfd = fds[0];
        w->holder = static_cast<int *>(kax_malloc(sizeof(int)));
        *w->holder = fds[1];
        pbuf_append(&pool->waiting, w->holder);
    }
    mutex_unlock(pool->lock);
    struct pollfd p = {w->rfd, POLLIN, 0};
    int rc = poll(&p, 1, POOL_WAIT_MS);
    int err = errno;
    mutex_lock(pool->lock);
    if (rc > 0) {
        // Woken: the waker took the write end out and freed its holder.
        close(w->rfd);
        w->rfd = -1;
        w->holder = nullptr;
    } else if (rc < 0 && err != EINTR) {
        pool_drop_pipe(pool, w);
    }
    return true;
}

resource_t pool_fetch(pool_t *pool)
{
    if (pool == nullptr)
        return nullptr;
    xlog(XLOG_DEBUG2, "%s: enter for pool `%s'\n", "pool_fetch", vbuf_notnull(&pool->name));
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    vbuf_t op;
    vbuf_init0(&op);
    vbuf_append(&op, "fetch from pool ");
    vbuf_appendbuf(&op, &pool->name);

    pool_waiter_t w = {-1, nullptr};
    resource_t resource = nullptr;
    mutex_lock(pool->lock);
    pool->fetchers++;
    for (;;) {
        if (pool->signal_func != nullptr) {
            xlog(XLOG_DEBUG2, "%s: busy signalling resources, waiting a while\n", "pool_fetch");
            // The release that completes the signal wakes the oldest waiter.
            if (!pool_wait(pool, &w))
                break;
            continue;
        }
        resource = pbuf_extractlast(&pool->available);
        if (resource != nullptr)
            break;
        if (pool->maxsize <= 0)
            break;
        if (pool->size >= pool->maxsize) {
            if (!pool_wait(pool, &w))
                break;
            continue;
        }
        resource = pool->creator != nullptr ? pool->creator(pool->create_arg) : nullptr;
        if (resource != nullptr) {
            pool->size++;
            xlog(XLOG_DEBUG, "%s: created new resource %p (%d of %d)\n", "pool_fetch", resource,
                 pool->size, pool->maxsize);
            break;
        }
        xlog(XLOG_WARNING, "%s: resource couldn't be created, waiting a while\n", "pool_fetch");
        mutex_unlock(pool->lock);
        xpause(POOL_WAIT_MS);
        mutex_lock(pool->lock);
    }
    // A wake-up meant for a resource this fetcher did not take goes on to the next waiter.
    if (pool_drop_pipe(pool, &w) && pbuf_size(&pool->available) > 0)
        pool_wake_one(pool);
    pool->fetchers--;
    bool dofree = pool_drained(pool);
    mutex_unlock(pool->lock);
    if (dofree)
        pool_free(pool);

    xlog(XLOG_DEBUG, "%s: return %p\n", "pool_fetch", resource);
    profiling_complete(&prof, &op);
    profiling_release(&prof);
    vbuf_freeptr(&op);
    return resource;
}

void pool_release(pool_t *pool, resource_t resource)
{
    if (pool == nullptr || resource == nullptr)
        return;
    xlog(XLOG_DEBUG2, "%s: enter, returning %p\n", "pool_release", resource);
    mutex_lock(pool->lock);
    if (pool->size > pool->maxsize) {
        xlog(XLOG_DEBUG2, "%s: using %d resources with max at %d, destroying one\n", "pool_release",
             pool->size, pool->maxsize);
        pool_destroy_resource(pool, resource);
        pool->size--;
        pool_check_signal(pool);
    } else {
        pbuf_append(&pool->available, resource);
        if (pool->signal_func != nullptr) {
            pool->signal_func(resource, pool->signal_arg);
            pool_check_signal(pool);
        }
        xlog(XLOG_DEBUG2, "%s: now there are %d resources available\n", "pool_release",
             pbuf_size(&pool->available));
        pool_wake_one(pool);
    }
    bool dofree = pool_drained(pool);
    mutex_unlock(pool->lock);
    if (dofree)
        pool_free(pool);
}

void pool_kill(pool_t *pool, resource_t resource)
{
    xlog(XLOG_DEBUG, "%s: enter for resource %p\n", "pool_kill", resource);
    if (pool == nullptr || resource == nullptr)
        return;
    mutex_lock(pool->lock);
    pool_destroy_resource(pool, resource);
    pool->size--;
    pool_check_signal(pool);
    // Room for a new resource.
    pool_wake_one(pool);
    bool dofree = pool_drained(pool);
    mutex_unlock(pool->lock);
    if (dofree)
        pool_free(pool);
}

void pool_signal(pool_t *pool, pbuf_func_foreach_t func, void *arg)
{
    if (pool == nullptr || func == nullptr)
        return;
    mutex_lock(pool->lock);
    pbuf_foreach(&pool->available, func, arg);
    int idle = pbuf_size(&pool->available);
    xlog(XLOG_DEBUG2, "%s: signalled %d of %d resources\n", "pool_signal", idle, pool->size);
    if (idle < pool->size) {
        pool->signal_func = func;
        pool->signal_arg = arg;
    } else {
        pool->signal_func = nullptr;
        pool->signal_arg = nullptr;
    }
    mutex_unlock(pool->lock);
}

void pool_resize(pool_t *pool, int newsize)
{
    if (pool == nullptr)
        return;
    mutex_lock(pool->lock);
    // A retired pool makes no new resources.
    if (!pool->retired) {
        pool->maxsize = newsize;
        if (pool->size < newsize)
            pool_wake_one(pool);
    }
    mutex_unlock(pool->lock);
}

int pool_size_locked(pool_t *pool)
{
    return pool != nullptr ? pool->size : 0;
}

int pool_size(pool_t *pool)
{
    if (pool == nullptr)
        return 0;
    mutex_lock(pool->lock);
    int size = pool->size;
    mutex_unlock(pool->lock);
    return size;
}

void pool_clear(pool_t *pool)
{
    if (pool == nullptr)
        return;
    xlog(XLOG_DEBUG2, "%s: clearing pool at %p\n", "pool_clear", static_cast<void *>(pool));
    mutex_lock(pool->lock);
    pool->maxsize = 0;
    while (pool->size > 0) {
        resource_t resource = pbuf_extractlast(&pool->available);
        if (resource == nullptr) {
            xlog(XLOG_DEBUG2, "%s: clearing pool at %p has size %d but no available resources\n",
                 "pool_clear", static_cast<void *>(pool), pool->size);
            break;
        }
        pool_destroy_resource(pool, resource);
        pool->size--;
    }
    pool_check_signal(pool);
    // Waiters cannot get anything from it any more.
    pool_wake_all(pool);
    mutex_unlock(pool->lock);
}

void pools_remove(const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return;
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, name);
    pool_t *pool = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_pools_lock);
        pool = static_cast<pool_t *>(tree_getvalue(g_pools, &key));
        tree_remove(g_pools, &key, nullptr);
    }
    vbuf_freeptr(&key);
    pool_retire(pool); // outside the registry lock, as in pool_create
}

static int any_pool(void *, void *) { return 1; }

void pools_shutdown(void)
{
    pbuf_t *all = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_pools_lock);
        xlog(XLOG_DEBUG2, "%s: enter for %d pools\n", "pools_shutdown", tree_count(g_pools));
        if (g_pools != nullptr)
            all = tree_extractbyfunc(g_pools, any_pool, nullptr);
        tree_free_ptr(&g_pools);
    }
    // Outside the registry lock, as in pool_create.
    for (int i = 0; i < pbuf_size(all); i++)
        pool_retire(pbuf_getat(all, i));
    pbuf_free(all);
}
