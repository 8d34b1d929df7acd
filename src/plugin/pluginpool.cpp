// The pool path of HTTP and external-server plug-ins: the caller takes a slot with its
// per-slot state and makes the call in its own thread.
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "message/ratecounter.h"
#include "plugin/plugininternal.h"
#include "plugin/pluginrequest.h"
#include "runtime/kaxthread.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pool.h"
#include "runtime/xtime.h"

// Every slot of every pool, idle or in a call, so that a stop reaches the slots in a
// transfer too. Its own lock: the pool's creator and destructor run under the pool's
// lock, which a configuration load takes under the queue's lock.
static std::mutex slots_lock;
// Keyed by queue and guarded by slots_lock. The map is allocated once and not deleted, so it
// outlives static destruction at exit.
static std::map<pluginq_t *, std::set<pluginthread_t *>> *slots = new std::map<pluginq_t *, std::set<pluginthread_t *>>();

// Creates a slot for the pool. It enters the map last, when its lock and state are ready, so
// plugin_pool_stop cannot meet a half-built one.
static resource_t pluginthread_for_pool(const void *arg)
{
    auto *plugin = static_cast<http_pluginconfig_t *>(const_cast<void *>(arg));
    auto *t = static_cast<pluginthread_t *>(kax_calloc(1, sizeof(pluginthread_t)));
    t->state = KAXTHREADSTATE_IDLE;
    t->lock = mutex_create();
    t->config = plugin;
    if (plugin->queue->thread_start != nullptr)
        t->threadlocal_state = plugin->queue->thread_start(nullptr, plugin);
    xlog(XLOG_DEBUG2, "%s: plugin `%s' gets new thread at %p\n", __func__, plugin->queue->name, (void *)t);
    std::lock_guard<std::mutex> guard(slots_lock);
    (*slots)[plugin->queue].insert(t);
    return t;
}

// The slot leaves the map before anything is destroyed, because plugin_pool_stop locks the mutex
// of each slot it finds there.
static void pluginthread_for_pool_free(resource_t resource)
{
    auto *t = static_cast<pluginthread_t *>(resource);
    if (t == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(slots_lock);
        auto it = slots->find(t->config->queue);
        if (it != slots->end()) {
            it->second.erase(t);
            // An empty set is dropped too, so that no entry stays behind for a queue that may be
            // freed.
            if (it->second.empty())
                slots->erase(it);
        }
    }
    if (t->config->queue->thread_stop != nullptr)
        t->config->queue->thread_stop(t->threadlocal_state);
    mutex_destroy(t->lock);
    kax_free(t);
}

// Creates the pool on first use. The queue's lock makes simultaneous first callers share one pool.
static pool_t *plugin_pool(http_pluginconfig_t *plugin)
{
    pluginq_t *q = plugin->queue;
    mutex_lock(q->lock);
    if (q->thread_pool == nullptr) {
        char name[32];
        snprintf(name, sizeof(name), "%p", (void *)q);
        q->thread_pool = pool_create(name, q->instances, pluginthread_for_pool, plugin, pluginthread_for_pool_free);
    }
    pool_t *pool = q->thread_pool;
    mutex_unlock(q->lock);
    return pool;
}

// Replaces the slot's state and marks "after_reload" as due for its next call. The slot must not
// be in a call, since the state that call works with is destroyed here; for HTTP that includes the
// open connections.
static void slot_reload(void *resource, void *)
{
    auto *t = static_cast<pluginthread_t *>(resource);
    pluginq_t *q = t->config->queue;
    mutex_lock(t->lock);
    t->flags |= PLUGINTHREAD_RELOAD;
    mutex_unlock(t->lock);
    if (q->thread_stop != nullptr)
        q->thread_stop(t->threadlocal_state);
    t->threadlocal_state = q->thread_start != nullptr ? q->thread_start(nullptr, t->config) : nullptr;
}

void plugin_pool_signal_reload(http_pluginconfig_t *plugin)
{
    pool_signal(plugin_pool(plugin), slot_reload, nullptr);
}

void plugin_pool_stop(http_pluginconfig_t *plugin)
{
    // Slots in a call see the stop bit in their transfer's progress check and end it.
    {
        // Holding slots_lock through the loop keeps pluginthread_for_pool_free from destroying a
        // slot while its bit is being set. The order is slots_lock first, then the slot's lock.
        std::lock_guard<std::mutex> guard(slots_lock);
        auto it = slots->find(plugin->queue);
        if (it != slots->end())
            for (pluginthread_t *t : it->second) {
                mutex_lock(t->lock);
                t->state = (thread_state_t)(t->state | KAXTHREADSTATE_STOP);
                mutex_unlock(t->lock);
            }
    }
    pool_t *pool = plugin->queue->thread_pool;
    // Cleared after the bits are set, so that running transfers are already ending. The pool is
    // null when nothing has asked for it yet.
    if (pool != nullptr)
        pool_clear(pool);
}

// Takes over the request and frees it on every path. Returns 17 without a slot, 0 when the
// function is off or there is no response, and otherwise the response's result. *responsep is
// written only after a call was made, so the caller should set it to null first; a response stored
// there is the caller's to free.
int plugin_call_via_pool(http_pluginconfig_t *plugin, pluginrequest_t *request, pluginresponse_t **responsep)
{
    pool_t *pool = plugin_pool(plugin);
    auto *slot = static_cast<pluginthread_t *>(pool_fetch(pool));
    if (slot == nullptr) {
        pluginrequest_free(request);
        return 17;
    }
    int function = request->function;
    if (function >= 1 && function < DLL_FUNCNO_LAST) {
        mutex_lock(plugin->lock);
        int present = plugin->functions[function];
        mutex_unlock(plugin->lock);
        if (!present) {
            pool_release(pool, slot);
            pluginrequest_free(request);
            return 0;
        }
    }
    xlog(XLOG_DEBUG2, "%s: plugin `%s' uses pool at %p and pluginthread at %p\n", __func__, plugin->queue->name,
         (void *)pool, (void *)slot);
    // The flag is read and cleared in one locked step, so a reload is handled once. With cc null,
    // "after_reload" runs for no instance and just the stop bit can abort it.
    mutex_lock(slot->lock);
    int reload = slot->flags & PLUGINTHREAD_RELOAD;
    slot->flags &= ~PLUGINTHREAD_RELOAD;
    slot->cc = nullptr;
    mutex_unlock(slot->lock);
    if (reload && (plugin->functions[PLUGIN_FUNC_AFTER_RELOAD] || plugin->lang == HTTP_PLUGIN_LANG_HTTP)) {
        // A request of its own, so the caller's request and response are not touched; the answer
        // is thrown away.
        pluginrequest_t *r = pluginrequest_create();
        r->function = PLUGIN_FUNC_AFTER_RELOAD;
        int timedout = 0;
        pluginresponse_free(plugin_make_call(slot, r, &timedout));
        pluginrequest_free(r);
    }
    // Lets the progress check end the transfer when this instance is terminating.
    slot->cc = request->cc;
    int timedout = 0;
    pluginresponse_t *response = plugin_make_call(slot, request, &timedout);
    // Cleared before the release, so that an idle slot does not point to an instance that may be
    // gone.
    slot->cc = nullptr;
    pool_release(pool, slot);
    int result = response != nullptr ? response->result : 0;
    if (responsep != nullptr)
        *responsep = response;
    else
        pluginresponse_free(response);
    // Counts calls that were made; the early returns above do not get here.
    qstats_inc(plugin->qstats, get_timing_secs(nullptr));
    pluginrequest_free(request);
    return result;
}
