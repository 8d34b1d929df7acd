// Named resource pools: reusable handles (database connections, HTTP handles, external
// server clients) made on demand up to a maximum and handed out for exclusive use; a fetcher
// that finds none free waits for one to come back. Every pool is registered by name in one
// process-wide registry.
//
// A pool that is replaced (a new pool under its name) or removed leaves the registry at once
// but is only freed when its last handed-out resource has come back and no fetcher is inside
// it; until then it makes no new resources, destroys returned ones and its fetchers get NULL.
// After that, its pointer serves only to give resources back (pool_release, pool_kill).
//
// Lock order: the registry's lock is held alone (a replaced pool is retired after it is
// released); a pool's lock comes before any lock that its creator, destructor or signal
// function takes, so none of those may be held while entering a pool or the registry.
#pragma once
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

typedef void *resource_t;
// Makes a new resource, or NULL when it cannot be made now.
typedef resource_t (*resource_creator_t)(const void *create_arg);
typedef void (*resource_destructor_t)(resource_t resource);

struct pool_t {
    int size;                          // resources that exist, idle and handed out
    int maxsize;                       // at most this many are made; <= 0: none are made
    mutex_t *lock;                     // guards the pool
    pbuf_t available;                  // idle resources, last returned last (not owning)
    pbuf_t waiting;                    // heap-held write ends of the waiters' wake-up pipes, oldest first
    resource_creator_t creator;        // runs under the lock (it may use pool_size_locked)
    resource_destructor_t destructor;  // NULL: kax_free
    void *create_arg;
    pbuf_func_foreach_t signal_func;   // pending signal for resources still handed out
    void *signal_arg;
    vbuf_t name;                       // the registry key
    int retired;                       // replaced or removed: freed once drained
    int fetchers;                      // threads inside pool_fetch
};

// Registers the new pool under name (NULL or empty: its address as 16 hex digits). A pool
// already registered under that name is retired (see above). Returns the pool.
pool_t *pool_create(const char *name, int maxsize, resource_creator_t creator, void *create_arg,
                    resource_destructor_t destructor);
// A resource for exclusive use; waits while none is free. NULL for a NULL pool, when none is
// idle and maxsize <= 0 (also for a retired pool), or when a wake-up pipe cannot be made.
resource_t pool_fetch(pool_t *pool);
void pool_release(pool_t *pool, resource_t resource);
// Destroys a handed-out (broken) resource instead of giving it back.
void pool_kill(pool_t *pool, resource_t resource);
// func(resource, arg) on every idle resource now and on every handed-out one when it comes
// back; fetches wait until the last one is back.
void pool_signal(pool_t *pool, pbuf_func_foreach_t func, void *arg);
// Surplus resources are destroyed as they come back.
void pool_resize(pool_t *pool, int newsize);
int pool_size(pool_t *pool);
int pool_size_locked(pool_t *pool);
// Destroys every idle resource and every handed-out one when it comes back (maxsize 0).
void pool_clear(pool_t *pool);

// Unregisters the pool of that name and frees (retires) it.
void pools_remove(const char *name);
// Frees (retires) every pool and the registry.
void pools_shutdown(void);
