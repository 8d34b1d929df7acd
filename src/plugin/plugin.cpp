// Plug-in descriptors and loading, worker threads and calls.
//
// A library plug-in's call runs in one of its workers on a private copy of the request:
// the message, report, instance identity and buffers are copied in, and copied back only
// when the caller takes the answer in time. After a time-out the worker finishes on the
// copy and frees it, so it never touches what the caller has freed or retried since.
#include "plugin/plugin.h"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "connector/ccstate.h"
#include "daemon/confkeys.h"
#include "daemon/dynconf3.h"
#include "message/dlr.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "message/ratecounter.h"
#include "plugin/plugineei.h"
#include "plugin/plugininternal.h"
#include "plugin/pluginrequest.h"
#include "runtime/kaxthread.h"
#include "runtime/listtype.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/pool.h"
#include "runtime/url.h"
#include "runtime/xtime.h"

plugin_dispatch_t plugin_dispatch;
plugin_lookup_t plugin_lookup;
int plugin_timeout = 900;

// The plug-in list: changed only by configuration loads (under the writer side), read by
// statistics, log rotation and connector set-up in other threads (reader side).
static std::shared_mutex plugins_lock;
static std::vector<http_pluginconfig_t *> *plugins;
static vbuf_t perl_server;

static time_t monotonic_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

static void pause_msecs(int msecs)
{
    struct timespec ts = {msecs / 1000, (long)(msecs % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

static void replace_string(char **slot, const char *value)
{
    kax_free(*slot);
    *slot = value != nullptr && *value != '\0' ? xstrdup(value) : nullptr;
}

// ---- Function numbers ---------------------------------------------------------------------

static const char *const function_names[DLL_FUNCNO_LAST] = {
    nullptr,          "before_receive", "before_send",  "after_send",  "after_dlr",
    "route",          "before_route",   "after_reload", "before_dlr",  "create_config",
    "destroy_config", nullptr,          nullptr,        nullptr,       nullptr,
    nullptr,          nullptr,          nullptr,        nullptr,       nullptr,
    "db_init",        "db_close",       "db_exec",      "db_appendquoted", "db_appendsql",
    "db_appendid",    "driver_init",    "driver_encodelogin", "driver_encodemessage",
    "driver_encodepoll", "driver_encodelogout", nullptr, "driver_set_message_status",
    "transport_init", "transport_free", "transport_write", "transport_write",
    "transport_read", "transport_read", "url_handler",
};

extern "C" const char *plugin_function_name(int no)
{
    if (no < 0 || no >= DLL_FUNCNO_LAST || function_names[no] == nullptr)
        return "unknown";
    return function_names[no];
}

extern "C" int plugin_function_no(const char *name, int len)
{
    if (name == nullptr)
        return -1;
    size_t n = len < 0 ? strlen(name) : (size_t)len;
    static const int order[] = {1, 2, 3, 4, 5, 6, 7, 9, 10, 26, 27, 28, 29, 30, 32, 33, 34};
    for (int no : order)
        if (strncmp(function_names[no], name, n) == 0)
            return no;
    if (strncmp("transport_write", name, n) == 0)
        return DLL_FUNCNO_TRANSPORT_WRITE2;
    if (strncmp("transport_read", name, n) == 0)
        return DLL_FUNCNO_TRANSPORT_READ2;
    return -1;
}

// ---- Descriptors ----------------------------------------------------------------------------

http_pluginconfig_t *http_pluginconfig_create(void)
{
    auto *plugin = static_cast<http_pluginconfig_t *>(kax_calloc(1, sizeof(http_pluginconfig_t)));
    plugin->lock = mutex_create();
    plugin->qstats = qstats_create();
    vbuf_init0(&plugin->prefix);
    vbuf_init0(&plugin->eei_server);
    return plugin;
}

static void pluginthread_free(void *p)
{
    auto *t = static_cast<pluginthread_t *>(p);
    if (t == nullptr)
        return;
    mutex_destroy(t->lock);
    kax_free(t);
}

// A call hands its request to a worker and the worker hands the answer back: two thread
// wake-ups per call, each costlier than a short library call. A worker that has just
// finished looks a moment longer for the next request, and a caller looks a moment for
// its answer, before either sleeps; under load neither sleeps at all.
#define PLUGIN_SPIN_NSECS 200000

static long long monotonic_nsecs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static inline void cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until ready() holds or PLUGIN_SPIN_NSECS have passed: true when it holds.
template <typename F> static bool spin_until(F ready)
{
    long long deadline = 0;
    for (int i = 0;; i++) {
        if (ready())
            return true;
        if ((i & 63) == 0) {
            long long now = monotonic_nsecs();
            if (deadline == 0)
                deadline = now + PLUGIN_SPIN_NSECS;
            else if (now >= deadline)
                return false;
        }
        cpu_relax();
    }
}

// The requests waiting for a worker of a library plug-in. A request wakes one idle worker:
// waking them all would only line them up on the lock again, one call at a time.
struct pluginworkq_t {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<pluginrequest_t *> requests;
    unsigned long wakeups = 0; // bumped by workq_wakeup: every waiter rechecks its flags
    std::atomic<int> size{0};     // requests.size(), for looking without the lock
    std::atomic<int> spinners{0}; // workers looking for a request without sleeping
    std::atomic<unsigned long> woken{0}; // wakeups, likewise
};

static void workq_insert(pluginworkq_t *w, pluginrequest_t *request)
{
    {
        std::lock_guard<std::mutex> guard(w->lock);
        w->requests.push_back(request);
        w->size.store((int)w->requests.size(), std::memory_order_release);
        // A worker that spins takes it without a wake-up; the sleepers are for the rest. A
        // spinner that gives up looks at the queue under the lock before it sleeps.
        if ((int)w->requests.size() <= w->spinners.load(std::memory_order_acquire))
            return;
    }
    w->ready.notify_one();
}

// The number of wake-ups so far: a worker reads it before it looks at its flags.
static unsigned long workq_wakeups(pluginworkq_t *w)
{
    std::lock_guard<std::mutex> guard(w->lock);
    return w->wakeups;
}

// The first request; waits up to msecs for one. NULL after the wait or a wake-up since
// the worker read seen (so none that came while it looked at its flags is missed).
static pluginrequest_t *workq_take(pluginworkq_t *w, int msecs, unsigned long seen)
{
    // One spinning worker is enough to take the next request at once; the others sleep.
    if (w->spinners.fetch_add(1, std::memory_order_acq_rel) == 0)
        spin_until([&] {
            return w->size.load(std::memory_order_acquire) > 0 || w->woken.load(std::memory_order_acquire) != seen;
        });
    std::unique_lock<std::mutex> guard(w->lock);
    w->spinners.fetch_sub(1, std::memory_order_acq_rel);
    if (w->requests.empty()) {
        w->ready.wait_for(guard, std::chrono::milliseconds(msecs),
                          [&] { return !w->requests.empty() || w->wakeups != seen; });
        if (w->requests.empty())
            return nullptr;
    }
    pluginrequest_t *request = w->requests.front();
    w->requests.pop_front();
    w->size.store((int)w->requests.size(), std::memory_order_release);
    return request;
}

// 1 when the request was still waiting and is now out of the queue.
static int workq_remove(pluginworkq_t *w, pluginrequest_t *request)
{
    std::lock_guard<std::mutex> guard(w->lock);
    auto it = std::find(w->requests.begin(), w->requests.end(), request);
    if (it == w->requests.end())
        return 0;
    w->requests.erase(it);
    w->size.store((int)w->requests.size(), std::memory_order_release);
    return 1;
}

static pluginrequest_t *workq_extractfirst(pluginworkq_t *w)
{
    std::lock_guard<std::mutex> guard(w->lock);
    if (w->requests.empty())
        return nullptr;
    pluginrequest_t *request = w->requests.front();
    w->requests.pop_front();
    w->size.store((int)w->requests.size(), std::memory_order_release);
    return request;
}

// Every waiting worker looks at its flags (stop, reload) now.
static void workq_wakeup(pluginworkq_t *w)
{
    {
        std::lock_guard<std::mutex> guard(w->lock);
        w->wakeups++;
        w->woken.store(w->wakeups, std::memory_order_release);
    }
    w->ready.notify_all();
}

static int workq_size(pluginworkq_t *w)
{
    std::lock_guard<std::mutex> guard(w->lock);
    return (int)w->requests.size();
}

pluginq_t *pluginq_create(const char *name, int instances)
{
    auto *q = static_cast<pluginq_t *>(kax_calloc(1, sizeof(pluginq_t)));
    q->name = xstrdup(name != nullptr ? name : "");
    q->instances = instances;
    q->queue = new pluginworkq_t();
    q->threads = pbuf_create(4, 4, pluginthread_free);
    q->lock = mutex_create();
    return q;
}

void pluginq_free(pluginq_t *q)
{
    if (q == nullptr)
        return;
    xlog(XLOG_DEBUG2, "%s: library %s\n", __func__, q->name);
    if (q->queue != nullptr)
        for (pluginrequest_t *request : q->queue->requests)
            plugin_private_request_free(request);
    delete q->queue;
    pbuf_free(q->threads);
    mutex_destroy(q->lock);
    kax_free(q->name);
    kax_free(q->dbprofile);
    kax_free(q);
}

void http_pluginconfig_free(http_pluginconfig_t *plugin)
{
    if (plugin == nullptr)
        return;
    pluginq_free(plugin->queue);
    // A script URL handler's pool goes with it, and its servers are told to exit. It is
    // removed by its registered name: the registry may have been shut down already.
    if (plugin->eei_pool != nullptr)
        pools_remove(plugin_eei_pool_name(plugin).c_str());
    dll_close(plugin->dllhandle);
    dll_close(plugin->dead_dllhandle);
    vbuf_freeptr(&plugin->prefix);
    vbuf_freeptr(&plugin->eei_server);
    kax_free(plugin->filename);
    kax_free(plugin->funcname);
    kax_free(plugin->configstr);
    mutex_destroy(plugin->lock);
    qstats_free(plugin->qstats);
    url_free(plugin->url);
    kax_free(plugin->connectors);
    kax_free(plugin);
}

int http_pluginconfig_get_flags(http_pluginconfig_t *plugin)
{
    if (plugin == nullptr)
        return 0;
    if (plugin->lock == nullptr)
        return plugin->flags;
    mutex_lock(plugin->lock);
    int flags = plugin->flags;
    mutex_unlock(plugin->lock);
    return flags;
}

// ---- Libraries ----------------------------------------------------------------------------

template <typename F> static void lookup(void *handle, const char *name, F *slot)
{
    *slot = reinterpret_cast<F>(dll_sym(handle, name));
}

int http_pluginconfig_open(http_pluginconfig_t *plugin)
{
    if (plugin == nullptr || plugin->filename == nullptr)
        return 0;
    void *handle = dll_open(plugin->filename);
    if (handle == nullptr) {
        plugin->callback = nullptr;
        return 0;
    }
    plugin->dllhandle = handle;
    // Workers read the language without the lock: a reopening leaves it as it is.
    if (plugin->lang != HTTP_PLUGIN_LANG_C)
        plugin->lang = HTTP_PLUGIN_LANG_C;
    if (pluginq_t *q = plugin->queue) {
        lookup(handle, "create_config", &q->create_config);
        lookup(handle, "destroy_config", &q->destroy_config);
        lookup(handle, "before_receive", &q->before_receive);
        lookup(handle, "before_route", &q->before_route);
        lookup(handle, "before_send", &q->before_send);
        lookup(handle, "after_send", &q->after_send);
        lookup(handle, "before_dlr", &q->before_dlr);
        lookup(handle, "after_dlr", &q->after_dlr);
        lookup(handle, "route", &q->route);
        lookup(handle, "after_reload", &q->after_reload);
        lookup(handle, "plugin_thread_start", &q->thread_start);
        lookup(handle, "plugin_thread_stop", &q->thread_stop);
        lookup(handle, "db_init", &q->db_init);
        lookup(handle, "db_close", &q->db_close);
        lookup(handle, "db_exec", &q->db_exec);
        lookup(handle, "db_appendquoted", &q->db_appendquoted);
        lookup(handle, "db_appendsql", &q->db_appendsql);
        lookup(handle, "db_appendid", &q->db_appendid);
        char *f = plugin->functions;
        f[1] = q->before_receive != nullptr;
        f[2] = q->before_send != nullptr;
        f[3] = q->after_send != nullptr;
        f[4] = q->after_dlr != nullptr;
        f[5] = q->route != nullptr;
        f[6] = q->before_route != nullptr;
        f[7] = q->after_reload != nullptr;
        f[8] = q->before_dlr != nullptr;
        f[9] = q->create_config != nullptr;
        f[10] = q->destroy_config != nullptr;
        f[20] = q->db_init != nullptr;
        f[21] = q->db_close != nullptr;
        f[22] = q->db_exec != nullptr;
        f[23] = q->db_appendquoted != nullptr;
        f[24] = q->db_appendsql != nullptr;
        f[25] = q->db_appendid != nullptr;
    }
    if (plugin->funcname != nullptr) {
        plugin->callback = dll_sym(handle, plugin->funcname);
        if (plugin->callback == nullptr) {
            xlog(XLOG_WARNING, "%s: Can't find function %s in library %s\n", __func__, plugin->funcname,
                 plugin->filename);
            dll_close(handle);
            plugin->dllhandle = nullptr;
            return 0;
        }
        xlog(XLOG_DEBUG, "%s: Loaded library `%s' function `%s'\n", __func__, plugin->filename,
             plugin->funcname);
    } else {
        xlog(XLOG_DEBUG, "%s: Loaded library `%s'\n", __func__, plugin->filename);
    }
    return 1;
}

void http_pluginconfig_checktimestamp(http_pluginconfig_t *plugin)
{
    if (plugin == nullptr || plugin->filename == nullptr)
        return;
    struct stat st;
    void *dead = nullptr;
    mutex_lock(plugin->lock);
    if (stat(plugin->filename, &st) != 0) {
        xlog(XLOG_ERROR, "%s: file `%s' disappeared!\n", __func__, plugin->filename);
        plugin->flags |= HTTP_PLUGINCONFIG_FAILED;
    } else if (st.st_mtime == plugin->timestamp) {
        xlog(XLOG_DEBUG2, "%s: file `%s' is unchanged in pluginfile at %p\n", __func__, plugin->filename,
             (void *)plugin);
    } else {
        if (plugin->timestamp != 0)
            plugin->flags |= HTTP_PLUGINCONFIG_RELOAD;
        plugin->timestamp = st.st_mtime;
        xlog(XLOG_DEBUG2, "%s: will need to %s file %s in pluginfile at %p with timestamp %lx\n", __func__,
             (plugin->flags & HTTP_PLUGINCONFIG_RELOAD) ? "reload" : "load", plugin->filename,
             (void *)plugin, (unsigned long)plugin->timestamp);
    }
    // The retired library goes in every case; calls still running in it hold it themselves.
    dead = plugin->dead_dllhandle;
    plugin->dead_dllhandle = nullptr;
    mutex_unlock(plugin->lock);
    dll_close(dead);
}

int http_pluginconfig_reload(http_pluginconfig_t *plugin)
{
    if (!(plugin->flags & HTTP_PLUGINCONFIG_RELOAD) && plugin->dllhandle != nullptr)
        return 1;
    void *old = plugin->dllhandle;
    plugin->dllhandle = nullptr;
    // The configuration belongs to the library that made it: only its own destroy_config
    // may free it, and only when no call runs in that library any more.
    pluginq_t *q = plugin->queue;
    void *old_config = q != nullptr ? q->config : nullptr;
    plugin_destroyconfigfunc_t old_destroy = q != nullptr ? q->destroy_config : nullptr;
    // With nobody else in the old library, unmap it first: the loader would otherwise hand
    // the old mapping back for the same file name.
    if (old != nullptr && dll_usage_count(old) == 1) {
        if (old_config != nullptr) {
            q->config = nullptr;
            if (old_destroy != nullptr)
                old_destroy(old_config);
        }
        dll_close(old);
        old = nullptr;
    }
    int ok = http_pluginconfig_open(plugin);
    if (!ok) {
        plugin->flags |= HTTP_PLUGINCONFIG_FAILED;
    } else if (old != nullptr && plugin->dllhandle == old) {
        // Calls still run in the old mapping and the loader gave it back: keep the reload
        // pending, a later call with the library idle brings the new file in.
        dll_close(old);
        return 1;
    }
    if (old != nullptr) {
        // Calls still in the old library use its configuration; it goes with the library.
        if (q != nullptr && q->config != nullptr) {
            q->config = nullptr;
            if (old_destroy != nullptr)
                dll_at_unload(old, old_destroy, old_config);
        }
        // A second reload before the time check must not lose the first retired library.
        dll_close(plugin->dead_dllhandle);
        plugin->dead_dllhandle = old;
    }
    // Workers were running on a configuration: the new library makes its own.
    if (ok && old_config != nullptr && q->create_config != nullptr) {
        q->config = q->create_config(q->name, plugin->configstr);
        xlog(XLOG_DEBUG2, "%s: plugin %s created config at %p\n", __func__, q->name, q->config);
    }
    plugin->flags &= ~HTTP_PLUGINCONFIG_RELOAD;
    return ok;
}

// ---- The plug-in list -------------------------------------------------------------------------

static http_pluginconfig_t *find_locked(const char *name)
{
    if (plugins == nullptr)
        return nullptr;
    for (http_pluginconfig_t *p : *plugins)
        if (p->queue != nullptr && p->queue->name != nullptr && strcmp(p->queue->name, name) == 0)
            return p;
    return nullptr;
}

http_pluginconfig_t *plugin_find(const char *name)
{
    if (name == nullptr)
        return nullptr;
    if (plugin_lookup.find != nullptr)
        return plugin_lookup.find(name);
    std::shared_lock<std::shared_mutex> guard(plugins_lock);
    xlog(XLOG_DEBUG, "%s: looking for plugin `%s' among %d plugins\n", __func__, name,
         plugins != nullptr ? (int)plugins->size() : 0);
    return find_locked(name);
}

void plugin_foreach_ro(plugin_foreach_ro_func_t func, void *arg)
{
    if (func == nullptr)
        return;
    std::shared_lock<std::shared_mutex> guard(plugins_lock);
    if (plugins != nullptr)
        for (http_pluginconfig_t *p : *plugins)
            func(p, arg);
}

void plugin_foreach(plugin_foreach_func_t func, void *arg) { plugin_foreach_ro(func, arg); }

void plugin_foreach_connector(const char *connector_names, plugin_foreach_connector_func_t func, void *arg)
{
    if (func == nullptr)
        return;
    if (connector_names != nullptr && *connector_names != '\0') {
        xlog(XLOG_DEBUG2, "%s: connectors to send: `%s'\n", __func__, connector_names);
        auto separator = [](char c) { return c == ',' || isspace((unsigned char)c); };
        const char *at = connector_names;
        for (;;) {
            while (*at != '\0' && separator(*at))
                at++;
            if (*at == '\0')
                break;
            const char *start = at;
            while (*at != '\0' && !separator(*at))
                at++;
            std::string name(start, (size_t)(at - start));
            if (connector_t *c = connector_getbyname(name.c_str()))
                func(c, arg);
        }
        return;
    }
    for (int i = 0; i < connector_count(); i++) {
        connector_t *c = connector_getat(i);
        if (c == nullptr)
            continue;
        int removed = 0;
        if (c->flaglock != nullptr) {
            mutex_lock(c->flaglock);
            removed = c->flags2 & CONNECTOR_FLAG2_REMOVED;
            mutex_unlock(c->flaglock);
        }
        if (!removed)
            func(c, arg);
    }
}

// ---- Loading ----------------------------------------------------------------------------------

struct plugin_load_t {
    int result;
    dynconf3_t *dc3;
    int loglevel;
};

static void plugin_load_file(http_pluginconfig_t *plugin, conf_section_t *section, plugin_load_t *load,
                             bool *drop)
{
    vbuf_t *library = nullptr;
    dynconf3_section_get_string_value(section, CONF_PLUGIN_LIBRARY, &library);
    if (vbuf_length(library) == 0) {
        vbuf_destroy(library);
        return;
    }
    plugin->filename = xstrdup(vbuf_notnull(library));
    vbuf_destroy(library);
    if (plugin->queue->instances == 0)
        return;
    vbuf_t *server = nullptr;
    dynconf3_section_get_string_value(section, CONF_PLUGIN_SERVER, &server);
    if (vbuf_length(server) > 0) {
        xlog(XLOG_DEBUG2, "%s: plugin `%s' is handled by server `%s'\n", __func__, plugin->queue->name,
             vbuf_notnull(server));
        plugin_eei_init(plugin, vbuf_notnull(server));
        vbuf_destroy(server);
        return;
    }
    vbuf_destroy(server);
    const char *ext = strrchr(plugin->filename, '.');
    xlog(XLOG_DEBUG2, "%s: plugin `%s' has file extension `%s'\n", __func__, plugin->queue->name,
         ext != nullptr ? ext : "null");
    if (ext != nullptr && strcmp(ext, ".pl") == 0) {
        if (vbuf_length(&perl_server) > 0) {
            plugin_eei_init(plugin, vbuf_notnull(&perl_server));
        } else {
            xlog(XLOG_ERROR, "%s: file %s is in perl which requires PERL_SERVER to be set\n", __func__,
                 plugin->filename);
            load->result = -1;
        }
        return;
    }
    if (plugin->lang == HTTP_PLUGIN_LANG_INVALID) {
        mutex_lock(plugin->lock);
        int ok = http_pluginconfig_open(plugin);
        mutex_unlock(plugin->lock);
        if (!ok)
            *drop = true;
        else
            http_pluginconfig_checktimestamp(plugin);
    }
}

static void plugin_loadone(const char *name, conf_section_t *section, plugin_load_t *load)
{
    if (load->result != 0)
        return;
    int instances = (int)dynconf3_section_get_long_value(section, CONF_PLUGIN_INSTANCES, 1);
    xlog(XLOG_DEBUG, "%s: enter for `%s' with %d instances\n", __func__, name, instances);
    http_pluginconfig_t *plugin = find_locked(name);
    bool fresh = plugin == nullptr;
    if (fresh) {
        plugin = http_pluginconfig_create();
        plugin->queue = pluginq_create(name, instances);
    }
    pluginq_t *q = plugin->queue;
    mutex_lock(q->lock);
    q->instances = instances;
    if (q->thread_pool != nullptr)
        pool_resize(q->thread_pool, instances);
    q->offset = (int)dynconf3_section_get_long_value(section, CONF_PLUGIN_OFFSET, 0);
    plugin->loglevel = (int)dynconf3_section_get_long_value(section, CONF_PLUGIN_LOGLEVEL, load->loglevel);
    vbuf_t *v = nullptr;
    dynconf3_section_get_string_value(section, CONF_PLUGIN_CONNECTORS, &v);
    replace_string(&plugin->connectors, vbuf_length(v) > 0 ? vbuf_notnull(v) : nullptr);
    vbuf_destroy_ptr(&v);
    if (dynconf3_section_get_long_value(section, CONF_PLUGIN_GENERATE_TPDU, 0) > 0)
        q->flags |= 1;
    else
        q->flags &= ~1;
    dynconf3_section_get_string_value(section, CONF_PLUGIN_CONFIG, &v);
    replace_string(&plugin->configstr, vbuf_length(v) > 0 ? vbuf_notnull(v) : nullptr);
    vbuf_destroy_ptr(&v);
    dynconf3_section_get_string_value(section, CONF_PLUGIN_DBPROFILE, &v);
    replace_string(&q->dbprofile, vbuf_length(v) > 0 ? vbuf_notnull(v) : nullptr);
    vbuf_destroy_ptr(&v);
    if (q->dbprofile != nullptr)
        xlog(XLOG_DEBUG2, "%s: plugin `%s' at %p uses dbprofile `%s'\n", __func__, name, (void *)plugin,
             q->dbprofile);
    dynconf3_section_get_string_value(section, CONF_PLUGIN_URL, &v);
    if (vbuf_length(v) > 0) {
        url_t *url = url_create(vbuf_notnull(v));
        if (url != nullptr) {
            url_free(plugin->url);
            plugin->url = url;
            plugin_http_init(plugin);
        } else {
            xlog(XLOG_WARNING, "%s: can not parse URL `%s'\n", __func__, vbuf_notnull(v));
        }
    }
    vbuf_destroy_ptr(&v);
    bool drop = false;
    if (plugin->url == nullptr) {
        if (plugin->filename == nullptr)
            plugin_load_file(plugin, section, load, &drop);
        else if (plugin->lang == HTTP_PLUGIN_LANG_C)
            http_pluginconfig_checktimestamp(plugin);
        if (plugin->filename == nullptr)
            q->instances = 0;
    }
    mutex_unlock(q->lock);
    if (drop) {
        // A library that cannot be opened drops the descriptor; a later load tries anew.
        if (!fresh) {
            auto it = std::find(plugins->begin(), plugins->end(), plugin);
            if (it != plugins->end())
                plugins->erase(it);
        }
        http_pluginconfig_free(plugin);
        return;
    }
    if (fresh)
        plugins->push_back(plugin);
}

int plugin_createall(dynconf3_t *dc3)
{
    std::unique_lock<std::shared_mutex> guard(plugins_lock);
    xlog(XLOG_DEBUG2, "%s: enter with %d existing plugins\n", __func__,
         plugins != nullptr ? (int)plugins->size() : 0);
    vbuf_t *ps = nullptr;
    dynconf3_get_string_value(dc3, CONF_PERL_SERVER, &ps);
    vbuf_freeptr(&perl_server);
    vbuf_init0(&perl_server);
    if (vbuf_length(ps) > 0)
        vbuf_appendbuf(&perl_server, ps);
    vbuf_destroy(ps);
    if (plugins == nullptr)
        plugins = new std::vector<http_pluginconfig_t *>();
    // Names first: the section walk holds the configuration's lock, and the getters
    // below may need it.
    std::vector<std::string> names;
    dynconf3_foreach_section(
        dc3, CONF_SECTION_PLUGIN,
        [](const char *name, conf_section_t *, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->push_back(name != nullptr ? name : "");
        },
        &names);
    plugin_load_t load = {0, dc3, dynconf3_get_long_value(dc3, CONF_LOGLEVEL, 4) > 4 ? 5 : 4};
    for (const std::string &name : names) {
        conf_section_t *section = dynconf3_find_section(dc3, CONF_SECTION_PLUGIN, name.c_str());
        if (section != nullptr)
            plugin_loadone(name.c_str(), section, &load);
    }
    xlog(XLOG_DEBUG2, "%s: %d plugins loaded\n", __func__, (int)plugins->size());
    return load.result;
}

int plugin_thread_count(http_pluginconfig_t *plugin)
{
    if (plugin == nullptr || plugin->queue == nullptr)
        return 0;
    pluginq_t *q = plugin->queue;
    if (q->lock == nullptr || q->threads == nullptr)
        return 0;
    mutex_lock(q->lock);
    int n = pbuf_size(q->threads);
    mutex_unlock(q->lock);
    return n;
}

int plugin_workers(http_pluginconfig_t *plugin, int *queuesize, plugin_worker_func_t func, void *arg)
{
    if (queuesize != nullptr)
        *queuesize = 0;
    if (plugin == nullptr || plugin->queue == nullptr || plugin->queue->lock == nullptr)
        return 0;
    pluginq_t *q = plugin->queue;
    struct worker_t {
        int instance, state;
        std::string serving;
    };
    std::vector<worker_t> workers;
    mutex_lock(q->lock);
    for (int i = 0; i < pbuf_size(q->threads); i++) {
        auto *t = static_cast<pluginthread_t *>(pbuf_getat(q->threads, i));
        mutex_lock(t->lock);
        workers.push_back({t->instance, t->state, t->serving});
        mutex_unlock(t->lock);
    }
    mutex_unlock(q->lock);
    if (queuesize != nullptr)
        *queuesize = workq_size(q->queue);
    if (func != nullptr)
        for (const worker_t &w : workers)
            func(w.instance, w.state, w.serving.empty() ? nullptr : w.serving.c_str(), arg);
    return (int)workers.size();
}

// ---- Private requests -------------------------------------------------------------------------

static void vbuf_assign(vbuf_t *dst, const vbuf_t *src)
{
    dst->len = 0;
    if (dst->ptr != nullptr)
        dst->ptr[0] = '\0';
    if (src != nullptr && src->len > 0)
        vbuf_appendbuf(dst, src);
}

static void qe_copy_option(mgp_option_t *option, void *arg)
{
    qe_option_add0(static_cast<QE *>(arg), mgp_option_dup(option));
}

static QE *plugin_qe_copy(QE *qe)
{
    QE *copy = qe_create();
    // The copy starts with the defaults of a new entry; members the message lacks go.
    std::set<int> fresh;
    qe_foreach_option(copy, [](mgp_option_t *o, void *a) { static_cast<std::set<int> *>(a)->insert(o->key); },
                      &fresh);
    for (int key : fresh)
        qe_option_delete(copy, key);
    qe_foreach_option(qe, qe_copy_option, copy);
    return copy;
}

// The present options of a message sorted by key, each key's in their order.
struct qe_optref_t {
    int key;
    int type;
    const char *text; // points into the option
    int len;
};

static std::vector<qe_optref_t> qe_optrefs(QE *qe)
{
    std::vector<qe_optref_t> refs;
    qe_foreach_option(
        qe,
        [](mgp_option_t *o, void *a) {
            int len = 0;
            const char *text = mgp_option_get2(o, &len);
            static_cast<std::vector<qe_optref_t> *>(a)->push_back({o->key, (int)o->valuetype, text, len});
        },
        &refs);
    std::stable_sort(refs.begin(), refs.end(), [](const qe_optref_t &a, const qe_optref_t &b) { return a.key < b.key; });
    return refs;
}

static bool qe_optref_same(const qe_optref_t &a, const qe_optref_t &b)
{
    if (a.type != b.type || a.len != b.len || (a.text == nullptr) != (b.text == nullptr))
        return false;
    return a.text == nullptr || a.len <= 0 || memcmp(a.text, b.text, (size_t)a.len) == 0;
}

// Makes the caller's message what the plug-in left in the copy; keys the plug-in did not
// change are not touched (their stored state stays as it was). A key counts as changed
// when its options differ in number, order, type or value.
static void plugin_qe_update(QE *qe, QE *copy)
{
    std::vector<qe_optref_t> before = qe_optrefs(qe), after = qe_optrefs(copy);
    std::vector<int> changed;
    size_t i = 0, j = 0;
    while (i < before.size() || j < after.size()) {
        int key = i < before.size() && (j >= after.size() || before[i].key <= after[j].key) ? before[i].key
                                                                                          : after[j].key;
        size_t i2 = i, j2 = j;
        while (i2 < before.size() && before[i2].key == key)
            i2++;
        while (j2 < after.size() && after[j2].key == key)
            j2++;
        bool same = i2 - i == j2 - j;
        for (size_t k = 0; same && k < i2 - i; k++)
            same = qe_optref_same(before[i + k], after[j + k]);
        // A library is held to what a plug-in service may set (no owner, no charge).
        if (!same && key > 0 && key <= MGP_KEY_MAX && !mgp_is_user_settable(mgp_getkwhfromkey(key)))
            xlog(XLOG_WARNING, "%s: plugin may not set message key %d, ignored\n", __func__, key);
        else if (!same)
            changed.push_back(key);
        i = i2;
        j = j2;
    }
    if (changed.empty())
        return;
    for (int key : changed)
        qe_option_delete(qe, key);
    struct apply_t {
        QE *qe;
        std::vector<int> *changed;
    } apply = {qe, &changed};
    qe_foreach_option(
        copy,
        [](mgp_option_t *o, void *a) {
            auto *ap = static_cast<apply_t *>(a);
            if (std::binary_search(ap->changed->begin(), ap->changed->end(), o->key))
                qe_option_add0(ap->qe, mgp_option_dup(o));
        },
        &apply);
}

#define DLRINFO_TEXTS(X) X(keyword) X(err) X(infotext) X(mcc) X(mnc) X(msc) X(imsi) X(sourceaddr) \
    X(destaddr) X(statustext) X(service_type) X(part_id)

static void dlrinfo_copy_fields(dlrinfo_t *dst, const dlrinfo_t *src)
{
    dst->status = src->status;
    dst->bufferedstatus = src->bufferedstatus;
    dst->message_error = src->message_error;
    dst->network_error = src->network_error;
    dst->npdus = src->npdus;
    dst->sdate = src->sdate;
    dst->ddate = src->ddate;
#define COPY_TEXT(f) vbuf_assign(&dst->f, &src->f);
    DLRINFO_TEXTS(COPY_TEXT)
#undef COPY_TEXT
}

static connectorinfo_t *connectorinfo_copy(const connectorinfo_t *ci)
{
    if (ci == nullptr)
        return nullptr;
    auto *c = static_cast<connectorinfo_t *>(kax_calloc(1, sizeof(connectorinfo_t)));
    c->instance = ci->instance;
    c->loglevel = ci->loglevel;
    c->name = ci->name != nullptr ? xstrdup(ci->name) : nullptr;
    vbuf_init0(&c->username);
    vbuf_init0(&c->password);
    vbuf_appendbuf(&c->username, &ci->username);
    vbuf_appendbuf(&c->password, &ci->password);
    return c;
}

static void connectorinfo_copy_free(connectorinfo_t *c)
{
    if (c == nullptr)
        return;
    kax_free(c->name);
    vbuf_freeptr(&c->username);
    vbuf_freeptr(&c->password);
    kax_free(c);
}

static void free_private_string(void *s) { kax_free(s); }

pluginrequest_t *plugin_private_request(pluginrequest_t *request)
{
    pluginrequest_t *copy = pluginrequest_create();
    copy->function = request->function;
    copy->result = request->result;
    copy->handle = request->handle;
    // The worker may outlive its caller: it gets its own copy of the connection texts.
    if (request->strings != nullptr) {
        int n = pbuf_size(request->strings);
        copy->strings = pbuf_create(n > 0 ? n : 1, 2, free_private_string);
        for (int i = 0; i < n; i++) {
            const char *s = static_cast<const char *>(pbuf_getat(request->strings, i));
            pbuf_append(copy->strings, s != nullptr ? xstrdup(s) : nullptr);
        }
    }
    copy->value1 = request->value1;
    copy->value2 = request->value2;
    if (request->ccarg != nullptr)
        copy->ccarg = vbuf_dup(request->ccarg);
    if (request->vbuf != nullptr)
        copy->vbuf = vbuf_dup(request->vbuf);
    vbuf_appendbuf(&copy->route, &request->route);
    vbuf_appendbuf(&copy->route_data, &request->route_data);
    if (request->qe != nullptr)
        copy->qe = plugin_qe_copy(request->qe);
    if (request->dlrinfo != nullptr) {
        copy->dlrinfo = dlrinfo_create();
        dlrinfo_copy_fields(copy->dlrinfo, request->dlrinfo);
    }
    if (request->option != nullptr)
        copy->option = mgp_option_dup(request->option);
    connectorchild_t *cc = request->cc;
    copy->ci = connectorinfo_copy(request->ci != nullptr ? request->ci : cc != nullptr ? cc->info : nullptr);
    return copy;
}

void plugin_private_request_free(pluginrequest_t *request)
{
    if (request == nullptr)
        return;
    qe_free0(request->qe);
    dlrinfo_free(request->dlrinfo);
    mgp_option_free(request->option);
    connectorinfo_copy_free(request->ci);
    pbuf_free_ptr(&request->strings);
    pluginrequest_free(request);
}

void plugin_private_request_apply(pluginrequest_t *request, const pluginrequest_t *copy)
{
    if (request->qe != nullptr && copy->qe != nullptr)
        plugin_qe_update(request->qe, copy->qe);
    if (request->dlrinfo != nullptr && copy->dlrinfo != nullptr)
        dlrinfo_copy_fields(request->dlrinfo, copy->dlrinfo);
    if (request->vbuf != nullptr && copy->vbuf != nullptr)
        vbuf_assign(request->vbuf, copy->vbuf);
}

// ---- Calls --------------------------------------------------------------------------------------

static plugin_func_t plugin_get_c_function(pluginq_t *q, int function)
{
    switch (function) {
    case 1: return q->before_receive;
    case 2: return q->before_send;
    case 3: return q->after_send;
    case 4: return q->after_dlr;
    case 5: return q->route;
    case 6: return q->before_route;
    case 7: return q->after_reload;
    case 8: return q->before_dlr;
    case 20: return q->db_init;
    case 21: return q->db_close;
    case 22: return q->db_exec;
    case 23: return q->db_appendquoted;
    case 24: return q->db_appendsql;
    case 25: return q->db_appendid;
    default: return nullptr;
    }
}

// The entry point with the library held for the call, so that no reload or time check
// unmaps it (nor frees its configuration, *config) while the call runs; *held is what the
// caller releases with dll_close. A worker without state gets the library's thread_start
// in *start: its state is to be made by the library loaded now, which stays held for it
// until its own thread_stop has run.
static plugin_func_t plugin_get_func(pluginthread_t *thread, int function, void **held, void **config,
                                     plugin_createthreadconfigfunc_t *start)
{
    http_pluginconfig_t *plugin = thread->config;
    *held = nullptr;
    *config = nullptr;
    *start = nullptr;
    mutex_lock(plugin->lock);
    plugin_func_t func = nullptr;
    if (http_pluginconfig_reload(plugin)) {
        pluginq_t *q = plugin->queue;
        func = plugin_get_c_function(q, function);
        if (func != nullptr && dll_hold(plugin->dllhandle))
            *held = plugin->dllhandle;
        // The configuration of this library, kept alive by the hold.
        *config = q->config;
        if (thread->state_dll == nullptr && (q->thread_start != nullptr || q->thread_stop != nullptr) &&
            dll_hold(plugin->dllhandle)) {
            thread->state_dll = plugin->dllhandle;
            thread->state_stop = q->thread_stop;
            thread->state_config = q->config;
            *start = q->thread_start;
        }
    }
    mutex_unlock(plugin->lock);
    return func;
}

// Makes the worker's state when it has none (a library without thread entries has none).
static void plugin_state_start(pluginthread_t *thread)
{
    void *held = nullptr, *config = nullptr;
    plugin_createthreadconfigfunc_t start = nullptr;
    plugin_get_func(thread, 0, &held, &config, &start);
    if (start != nullptr)
        thread->threadlocal_state = start(thread->state_config, thread->config);
}

// Stops the worker's state in the library that made it, then lets that library go: the
// last user unmaps it, and its configuration is freed just before.
static void plugin_state_stop(pluginthread_t *thread)
{
    void *dll = thread->state_dll;
    if (dll == nullptr)
        return;
    if (thread->state_stop != nullptr)
        thread->state_stop(thread->threadlocal_state);
    thread->threadlocal_state = nullptr;
    thread->state_dll = nullptr;
    thread->state_stop = nullptr;
    thread->state_config = nullptr;
    dll_close(dll);
}

// Stops the worker's state when its library or configuration is no longer the one loaded,
// or a changed file waits to be loaded: the state's hold would keep the old library busy,
// and a reload happens only once the library is idle.
static void plugin_state_retire(pluginthread_t *thread)
{
    if (thread->state_dll == nullptr)
        return;
    http_pluginconfig_t *plugin = thread->config;
    mutex_lock(plugin->lock);
    bool current = !(plugin->flags & HTTP_PLUGINCONFIG_RELOAD) && plugin->dllhandle == thread->state_dll &&
                   plugin->queue->config == thread->state_config;
    mutex_unlock(plugin->lock);
    if (!current)
        plugin_state_stop(thread);
}

static int plugin_make_call_c(pluginthread_t *thread, pluginrequest_t *request, pluginresponse_t *response)
{
    http_pluginconfig_t *plugin = thread->config;
    pluginq_t *q = plugin->queue;
    void *held = nullptr, *config = nullptr;
    plugin_createthreadconfigfunc_t start = nullptr;
    plugin_state_retire(thread);
    plugin_func_t func = plugin_get_func(thread, request->function, &held, &config, &start);
    if (start != nullptr)
        thread->threadlocal_state = start(thread->state_config, plugin);
    if (func == nullptr) {
        xlog(XLOG_DEBUG, "%s: %s Unsupported function %d\n", __func__, q->name, request->function);
        return 0;
    }
    xlog(XLOG_DEBUG2, "%s: calling plugin %s/%d function %d (%s)\n", __func__, q->name, thread->instance,
         request->function, plugin_function_name(request->function));
    request->threadlocal = thread->threadlocal_state;
    response->result = func(config, request, response);
    dll_close(held);
    if (response->result > 0)
        response->result += q->offset;
    if (response->errorcode > 0)
        response->errorcode += 2 * q->offset;
    xlog(XLOG_DEBUG, "%s: Completed plugin call on queue %s/%d, function %d (%s), result %d\n", __func__,
         q->name, thread->instance, request->function, plugin_function_name(request->function),
         response->result);
    return 1;
}

pluginresponse_t *plugin_make_call(pluginthread_t *thread, pluginrequest_t *request, int *timedout)
{
    http_pluginconfig_t *plugin = thread->config;
    if (plugin->lang == HTTP_PLUGIN_LANG_INVALID) {
        *timedout = 1;
        return nullptr;
    }
    xlog(XLOG_DEBUG2, "%s: Got plugin call on queue %s/%d, function %d in lang %d\n", __func__,
         plugin->queue->name, thread->instance, request->function, plugin->lang);
    pluginresponse_t *response = pluginresponse_create();
    switch (plugin->lang) {
    case HTTP_PLUGIN_LANG_HTTP:
        plugin_http_make_call(thread, request, response, timedout);
        break;
    case HTTP_PLUGIN_LANG_EEI:
        plugin_make_call_eei(thread, request, response, timedout);
        break;
    case HTTP_PLUGIN_LANG_C:
        plugin_make_call_c(thread, request, response);
        break;
    default:
        break;
    }
    return response;
}

// ---- Workers ------------------------------------------------------------------------------------

static pluginthread_t *pluginthread_create(int instance, http_pluginconfig_t *plugin)
{
    auto *t = static_cast<pluginthread_t *>(kax_calloc(1, sizeof(pluginthread_t)));
    t->state = KAXTHREADSTATE_IDLE;
    t->instance = instance;
    t->lock = mutex_create();
    t->config = plugin;
    return t;
}

// Hands the answer to the caller when it still waits; otherwise the request and answer
// are ours to free.
static void plugin_deliver(pluginrequest_t *request, pluginresponse_t *response, int timedout)
{
    if (!timedout) {
        mutex_lock(request->still_waiting_lock);
        int waiting = request->still_waiting;
        if (waiting)
            list_insert(request->responseq, response != nullptr ? response : pluginresponse_create());
        mutex_unlock(request->still_waiting_lock);
        if (waiting) {
            // The last touch of the request: from here on the caller may free it.
            __atomic_store_n(&request->answered, 1, __ATOMIC_RELEASE);
            return;
        }
    }
    xlog(XLOG_DEBUG2, "%s: caller timedout, destroying the request and response objects\n", __func__);
    pluginresponse_free(response);
    plugin_private_request_free(request);
}

// Workers are detached threads of their own, outside the thread table: a worker hung in a
// plug-in is never cancelled at shutdown (unwinding someone else's code mid-call is worse
// than leaving it to the process exit).
static void *plugin_work(void *ptr)
{
    auto *thread = static_cast<pluginthread_t *>(ptr);
    http_pluginconfig_t *plugin = thread->config;
    pluginq_t *q = plugin->queue;
    xlog(XLOG_DEBUG2, "%s: Running for queue `%s', instance %d\n", __func__, q->name, thread->instance);
    plugin_state_start(thread);
    time_t created = monotonic_now();
    for (;;) {
        unsigned long seen = workq_wakeups(q->queue);
        mutex_lock(q->lock);
        int instances = q->instances;
        mutex_lock(thread->lock);
        if (thread->state & KAXTHREADSTATE_STOP) {
            mutex_unlock(thread->lock);
            mutex_unlock(q->lock);
            break;
        }
        if (thread->instance >= instances) {
            xlog(XLOG_DEBUG, "%s: Plugin %s only wants %d instances, so instance %d exits\n", __func__, q->name,
                 instances, thread->instance);
            mutex_unlock(thread->lock);
            mutex_unlock(q->lock);
            break;
        }
        if (thread->flags & PLUGINTHREAD_RELOAD) {
            thread->flags = (thread->flags & ~PLUGINTHREAD_RELOAD) | PLUGINTHREAD_RELOADING;
            mutex_unlock(thread->lock);
            mutex_unlock(q->lock);
            xlog(XLOG_DEBUG, "%s: Plugin %s instance %d reloads\n", __func__, q->name, thread->instance);
            pluginrequest_t *reload = pluginrequest_create();
            reload->function = PLUGIN_FUNC_AFTER_RELOAD;
            int timedout = 0;
            pluginresponse_free(plugin_make_call(thread, reload, &timedout));
            pluginrequest_free(reload);
            // When the library was busy and could not be replaced yet, no worker keeps
            // it busy by its state once the reload is over.
            plugin_state_retire(thread);
            mutex_lock(thread->lock);
            thread->flags &= ~PLUGINTHREAD_RELOADING;
            mutex_unlock(thread->lock);
            continue;
        }
        mutex_unlock(thread->lock);
        mutex_unlock(q->lock);
        // An idle worker lets a replaced library go by its next wake-up at the latest: the
        // new file comes in only once the old library is idle.
        plugin_state_retire(thread);
        pluginrequest_t *request = workq_take(q->queue, 1000, seen);
        if (request == nullptr)
            continue;
        mutex_lock(thread->lock);
        snprintf(thread->serving, sizeof(thread->serving), "%s",
                 request->ci != nullptr && request->ci->name != nullptr ? request->ci->name : "");
        mutex_unlock(thread->lock);
        int timedout = 0;
        pluginresponse_t *response = plugin_make_call(thread, request, &timedout);
        mutex_lock(thread->lock);
        thread->serving[0] = '\0';
        mutex_unlock(thread->lock);
        plugin_deliver(request, response, timedout);
        qstats_inc(plugin->qstats, get_timing_secs(nullptr));
        if (monotonic_now() - created > 300 + thread->instance) {
            plugin_state_stop(thread);
            plugin_state_start(thread);
            created = monotonic_now();
        }
    }
    xlog(XLOG_DEBUG, "%s: Shutting down for queue `%s', instance %d\n", __func__, q->name, thread->instance);
    plugin_state_stop(thread);
    mutex_lock(q->lock);
    mutex_lock(thread->lock);
    thread->state = KAXTHREADSTATE_DEAD;
    mutex_unlock(thread->lock);
    pbuf_remove(q->threads, thread);
    mutex_unlock(q->lock);
    return nullptr;
}

static int plugin_thread_create(pluginthread_t *t)
{
    pthread_t handle;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&handle, &attr, plugin_work, t);
    pthread_attr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

static int plugin_start_threads(http_pluginconfig_t *plugin)
{
    pluginq_t *q = plugin->queue;
    if (plugin->lang != HTTP_PLUGIN_LANG_C || q == nullptr)
        return 0;
    mutex_lock(q->lock);
    int have = pbuf_size(q->threads);
    int want = q->instances;
    if (have >= want) {
        if (have > want)
            xlog(XLOG_DEBUG2, "%s: Plugin %s has %d threads, shutting down %d ones.\n", __func__, q->name,
                 have, have - want);
        mutex_unlock(q->lock);
        return 0;
    }
    xlog(XLOG_DEBUG2, "%s: Plugin %s has %d threads, creating %d %sones.\n", __func__, q->name, have,
         want - have, "new ");
    mutex_lock(plugin->lock);
    if (q->config == nullptr && q->create_config != nullptr) {
        q->config = q->create_config(q->name, plugin->configstr);
        xlog(XLOG_DEBUG2, "%s: plugin %s created config at %p\n", __func__, q->name, q->config);
    }
    mutex_unlock(plugin->lock);
    // Instance numbers already taken by workers still leaving are not started twice.
    std::set<int> taken;
    for (int i = 0; i < pbuf_size(q->threads); i++)
        taken.insert(static_cast<pluginthread_t *>(pbuf_getat(q->threads, i))->instance);
    int result = 0;
    for (int i = 0; i < want; i++) {
        if (taken.count(i) != 0)
            continue;
        pluginthread_t *t = pluginthread_create(i, plugin);
        pbuf_append(q->threads, t);
        if (plugin_thread_create(t) != 0) {
            pbuf_remove(q->threads, t);
            result = -1;
            break;
        }
    }
    mutex_unlock(q->lock);
    return result;
}

// Asks every worker of a library plug-in to run "after_reload"; waits until they did or
// the deadline passed (a hung worker must not hold up a reload).
static void plugin_signal_reload(http_pluginconfig_t *plugin, time_t deadline)
{
    pluginq_t *q = plugin->queue;
    if (plugin->lang == HTTP_PLUGIN_LANG_HTTP || plugin->lang == HTTP_PLUGIN_LANG_EEI) {
        if (plugin->lang == HTTP_PLUGIN_LANG_HTTP)
            plugin_http_init(plugin);
        plugin_pool_signal_reload(plugin);
        return;
    }
    if (plugin->lang != HTTP_PLUGIN_LANG_C || q == nullptr)
        return;
    mutex_lock(q->lock);
    xlog(XLOG_DEBUG, "%s: enter for queue %s with %d threads\n", __func__, q->name, pbuf_size(q->threads));
    if (q->instances <= 0) {
        mutex_unlock(q->lock);
        return;
    }
    for (int i = 0; i < pbuf_size(q->threads); i++) {
        auto *t = static_cast<pluginthread_t *>(pbuf_getat(q->threads, i));
        mutex_lock(t->lock);
        t->flags |= PLUGINTHREAD_RELOAD;
        mutex_unlock(t->lock);
    }
    mutex_unlock(q->lock);
    workq_wakeup(q->queue);
    xlog(XLOG_DEBUG, "%s: queue %s waiting for completion\n", __func__, q->name);
    for (;;) {
        int pending = 0;
        mutex_lock(q->lock);
        for (int i = 0; i < pbuf_size(q->threads); i++) {
            auto *t = static_cast<pluginthread_t *>(pbuf_getat(q->threads, i));
            mutex_lock(t->lock);
            if ((t->flags & (PLUGINTHREAD_RELOAD | PLUGINTHREAD_RELOADING)) && !(t->state & KAXTHREADSTATE_STOP))
                pending++;
            mutex_unlock(t->lock);
        }
        mutex_unlock(q->lock);
        if (pending == 0) {
            xlog(XLOG_DEBUG, "%s: queue %s done\n", __func__, q->name);
            return;
        }
        if (monotonic_now() >= deadline) {
            xlog(XLOG_ERROR, "%s: plugin %s: %d workers are still busy after PLUGIN_TIMEOUT, not waiting for them\n",
                 __func__, q->name, pending);
            return;
        }
        pause_msecs(10);
    }
}

int plugins_start(dynconf3_t *dc3)
{
    plugin_timeout = (int)dynconf3_get_long_value(dc3, CONF_PLUGIN_TIMEOUT, 900);
    std::shared_lock<std::shared_mutex> guard(plugins_lock);
    if (plugins == nullptr)
        return 0;
    int result = 0;
    for (http_pluginconfig_t *p : *plugins)
        if (plugin_start_threads(p) != 0)
            result = -1;
    time_t deadline = monotonic_now() + plugin_timeout;
    for (http_pluginconfig_t *p : *plugins)
        plugin_signal_reload(p, deadline);
    return result;
}

// Answers every request still queued with 17, so that its caller stops waiting now.
static void plugin_drain_queue(pluginq_t *q)
{
    while (pluginrequest_t *request = workq_extractfirst(q->queue)) {
        pluginresponse_t *response = pluginresponse_create();
        response->result = 17;
        plugin_deliver(request, response, 0);
    }
}

// 1 when every worker has left by the deadline.
static int plugin_stopqueue(http_pluginconfig_t *plugin, time_t deadline)
{
    pluginq_t *q = plugin->queue;
    if (q == nullptr || plugin->lang == HTTP_PLUGIN_LANG_INVALID)
        return 1;
    if (plugin->lang == HTTP_PLUGIN_LANG_HTTP || plugin->lang == HTTP_PLUGIN_LANG_EEI) {
        xlog(XLOG_DEBUG, "%s: Setting thread pool size to 0 for plugin %s\n", __func__, q->name);
        mutex_lock(q->lock);
        q->instances = 0;
        mutex_unlock(q->lock);
        plugin_pool_stop(plugin);
        xlog(XLOG_DEBUG2, "%s: Plugin queue %s stopped\n", __func__, q->name);
        return 1;
    }
    mutex_lock(q->lock);
    q->instances = 0;
    xlog(XLOG_DEBUG2, "%s: Shutting down %d threads for plugin %s\n", __func__, pbuf_size(q->threads), q->name);
    for (int i = 0; i < pbuf_size(q->threads); i++) {
        auto *t = static_cast<pluginthread_t *>(pbuf_getat(q->threads, i));
        mutex_lock(t->lock);
        t->state = (thread_state_t)(t->state | KAXTHREADSTATE_STOP);
        mutex_unlock(t->lock);
    }
    mutex_unlock(q->lock);
    workq_wakeup(q->queue);
    plugin_drain_queue(q);
    for (;;) {
        mutex_lock(q->lock);
        int left = pbuf_size(q->threads);
        mutex_unlock(q->lock);
        if (left == 0)
            break;
        if (monotonic_now() >= deadline) {
            // The late worker keeps its configuration and library: both stay until exit.
            xlog(XLOG_ERROR, "%s: plugin %s: %d workers did not stop within PLUGIN_TIMEOUT, leaving them\n",
                 __func__, q->name, left);
            return 0;
        }
        pause_msecs(10);
    }
    plugin_drain_queue(q);
    if (q->config != nullptr && q->destroy_config != nullptr)
        q->destroy_config(q->config);
    if (q->config != nullptr)
        xlog(XLOG_DEBUG2, "%s: %s removed\n", __func__, q->name);
    q->config = nullptr;
    xlog(XLOG_DEBUG2, "%s: Plugin queue %s stopped\n", __func__, q->name);
    return 1;
}

// Descriptors a worker still ran in at the stop: never freed (the process is ending).
static std::set<http_pluginconfig_t *> *plugins_late = new std::set<http_pluginconfig_t *>();

void plugin_stop_all(void)
{
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    std::shared_lock<std::shared_mutex> guard(plugins_lock);
    if (plugins == nullptr)
        return;
    time_t deadline = monotonic_now() + plugin_timeout;
    for (http_pluginconfig_t *p : *plugins)
        if (!plugin_stopqueue(p, deadline))
            plugins_late->insert(p);
}

void plugin_shutdown(void)
{
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    std::unique_lock<std::shared_mutex> guard(plugins_lock);
    if (plugins != nullptr) {
        for (http_pluginconfig_t *p : *plugins)
            // A worker still runs in it: its queue, configuration and library stay.
            if (plugins_late->count(p) == 0)
                http_pluginconfig_free(p);
        delete plugins;
        plugins = nullptr;
    }
    vbuf_freeptr(&perl_server);
    vbuf_init0(&perl_server);
}

// ---- plugin_call ----------------------------------------------------------------------------------

int plugin_cc_terminating(connectorchild_t *cc)
{
    if (cc == nullptr)
        return 0;
    int terminating = 0;
    if (cc->threadlock != nullptr) {
        mutex_lock(cc->threadlock);
        terminating = cc->flags & CC_FLAG_TERMINATE;
        mutex_unlock(cc->threadlock);
    }
    connector_t *c = cc->connector;
    if (!terminating && c != nullptr && c->flaglock != nullptr) {
        mutex_lock(c->flaglock);
        terminating = c->flags2 & CONNECTOR_FLAG2_REMOVED;
        mutex_unlock(c->flaglock);
    }
    return terminating != 0;
}

static const char *cc_name(connectorchild_t *cc)
{
    return cc != nullptr && cc->info != nullptr && cc->info->name != nullptr ? cc->info->name : "";
}

static int plugin_call_via_worker(http_pluginconfig_t *plugin, pluginrequest_t *request,
                                  pluginresponse_t **responsep)
{
    pluginq_t *q = plugin->queue;
    pluginrequest_t *work = plugin_private_request(request);
    xlog(XLOG_DEBUG, "%s: %s send request at %p to the worker for queue at %p, waiting %d seconds on %p\n",
         __func__, cc_name(request->cc), (void *)work, (void *)q, plugin_timeout, (void *)work->responseq);
    workq_insert(q->queue, work);
    pluginresponse_t *response = nullptr;
    auto answered = [work] { return __atomic_load_n(&work->answered, __ATOMIC_ACQUIRE) != 0; };
    if (spin_until(answered)) {
        // The worker has let go of the request: its answer is ours without the hand-over lock.
        response = static_cast<pluginresponse_t *>(list_extractfirst(work->responseq));
    } else {
        for (int attempt = 1; attempt <= plugin_timeout && response == nullptr; attempt++)
            response = static_cast<pluginresponse_t *>(list_timed_extractfirst(work->responseq, 1000));
        mutex_lock(work->still_waiting_lock);
        work->still_waiting = 0;
        if (response == nullptr)
            response = static_cast<pluginresponse_t *>(list_extractfirst(work->responseq));
        mutex_unlock(work->still_waiting_lock);
        // An answer was handed over: its worker is about to let go of the request.
        while (response != nullptr && !answered())
            sched_yield();
    }
    int result;
    if (response != nullptr) {
        result = response->result;
        xlog(XLOG_DEBUG2, "%s: %s Filter %s function %d returned %d\n", __func__, cc_name(request->cc), q->name,
             request->function, result);
        plugin_private_request_apply(request, work);
        plugin_private_request_free(work);
    } else {
        xlog(XLOG_ERROR, "%s: %s Filter %s function %d didn't return properly!\n", __func__,
             cc_name(request->cc), q->name, request->function);
        logserver_flush();
        result = 17;
        // Not taken yet: nobody will, drop it. Taken: its worker frees it when done.
        if (workq_remove(q->queue, work))
            plugin_private_request_free(work);
    }
    pluginrequest_free(request);
    if (responsep != nullptr)
        *responsep = response;
    else
        pluginresponse_free(response);
    return result;
}

int plugin_call(http_pluginconfig_t *pluginconfig, pluginrequest_t *request, pluginresponse_t **responsep)
{
    if (plugin_dispatch.call != nullptr)
        return plugin_dispatch.call(pluginconfig, request, responsep);
    if (responsep != nullptr)
        *responsep = nullptr;
    if (pluginconfig == nullptr || request == nullptr) {
        pluginrequest_free(request);
        return 1;
    }
    // URL handlers have no queue: nothing to call through plugin_call.
    if (pluginconfig->lang == HTTP_PLUGIN_LANG_INVALID || pluginconfig->queue == nullptr) {
        pluginrequest_free(request);
        return 1;
    }
    int function = request->function;
    if (function >= 1 && function < DLL_FUNCNO_LAST) {
        mutex_lock(pluginconfig->lock);
        int present = pluginconfig->functions[function];
        mutex_unlock(pluginconfig->lock);
        if (!present) {
            pluginrequest_free(request);
            return 0;
        }
    }
    pluginq_t *q = pluginconfig->queue;
    mutex_lock(q->lock);
    int instances = q->instances;
    mutex_unlock(q->lock);
    if (instances <= 0) {
        xlog(XLOG_ERROR, "%s: %s calls plugin `%s which has no instances\n", __func__, cc_name(request->cc),
             q->name);
        pluginrequest_free(request);
        return 17;
    }
    if (plugin_cc_terminating(request->cc)) {
        xlog(XLOG_DEBUG, "%s: %s we're terminating\n", __func__, cc_name(request->cc));
        pluginrequest_free(request);
        return 17;
    }
    xlog(XLOG_DEBUG2, "%s: %s Plugin %s calling function %d (`%s') on queue at %p with request at %p\n",
         __func__, cc_name(request->cc), q->name, function, plugin_function_name(function), (void *)q,
         (void *)request);
    if (pluginconfig->lang == HTTP_PLUGIN_LANG_C)
        return plugin_call_via_worker(pluginconfig, request, responsep);
    return plugin_call_via_pool(pluginconfig, request, responsep);
}

int pluginconfig_have(http_pluginconfig_t *pluginconfig, int function)
{
    if ((unsigned)function > 25)
        return 0;
    if (plugin_dispatch.have != nullptr)
        return plugin_dispatch.have(pluginconfig, function);
    if (pluginconfig == nullptr || pluginconfig->lock == nullptr)
        return 0;
    mutex_lock(pluginconfig->lock);
    int have = 0;
    switch (pluginconfig->lang) {
    case HTTP_PLUGIN_LANG_C:
        have = pluginconfig->queue != nullptr &&
               (pluginconfig->dllhandle == nullptr || plugin_get_c_function(pluginconfig->queue, function) != nullptr);
        break;
    case HTTP_PLUGIN_LANG_HTTP:
    case HTTP_PLUGIN_LANG_EEI:
        have = pluginconfig->functions[function] != 0;
        break;
    default:
        break;
    }
    mutex_unlock(pluginconfig->lock);
    return have;
}
