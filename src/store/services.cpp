// Named services over libcurl, and the message store kept by one of them.
#include "store/services.h"

#include <curl/curl.h>
#include <json-parser/json.h>
#include <pthread.h>

#include <cctype>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/ccfetch.h"
#include "daemon/confkeys.h"
#include "daemon/dynconf3.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/pool.h"
#include "runtime/profiling.h"
#include "runtime/url.h"
#include "runtime/vbufappend.h"
#include "runtime/xstring.h"
#include "store/backend.h"

// Sends HTTP requests to configured services through pools of reusable curl handles, and saves,
// fetches, removes and counts queued messages by posting JSON to one such service. A call takes a
// pooled instance, holds a reference on the service's URL and lets url_perform try the
// alternatives. Calls from the main thread go to a detached helper instead, so that the main loop
// waits for a bounded time. Results are 0 for success, a positive curl code or a negated HTTP
// status. services_init must run on the main thread, and services_cleanup comes last because it
// frees what the calls use.
long service_connect_timeout_ms = 3000;
long service_request_timeout_ms = 10000;
// How long the main thread waits for a helper. It is shorter than the request timeout: with the
// defaults, an answer after 4 seconds reaches a worker thread, while the main thread has already
// returned CURLE_OPERATION_TIMEDOUT after 1 second.
long service_mainloop_wait_ms = 1000;

// Guards the list pointer and the vector, not the services in it; a service's state has its own
// lock.
static std::mutex services_lock;
static std::vector<service_t *> *services = nullptr;

static pthread_t main_thread;
static std::atomic<bool> main_thread_known{false};

// Helpers still running round trips that a main-thread caller handed over; cleanup waits
// for them, since they use the service.
static std::mutex helpers_lock;
static std::condition_variable helpers_cv;
static int helpers_running = 0;

// ---- Connections ------------------------------------------------------------------------

static size_t service_write(char *data, size_t size, size_t n, void *arg)
{
    // libcurl takes any return value other than the number of bytes offered as a write error and
    // ends the transfer. A reply may arrive in several pieces, hence the append.
    vbuf_append2(static_cast<vbuf_t *>(arg), data, (int)(size * n));
    return size * n;
}

// Non-zero aborts the transfer (code 42): its instance or connector is ending, or the
// main thread stopped waiting for it.
static int service_progress(void *arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    service_instance_t *si = static_cast<service_instance_t *>(arg);
    if (si->abandoned != nullptr && si->abandoned->load())
        return 1;
    // Null for handed-over calls and for the store calls that pass no instance; then the abandoned
    // flag alone can abort the transfer.
    connectorchild_t *cc = si->cc;
    if (cc == nullptr)
        return 0;
    if (cc_getflags(cc) & CC_FLAG_TERMINATE)
        return 1;
    return cc->connector != nullptr &&
           (connector_getflags(cc->connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED);
}

static resource_t service_instance_create(const void *arg)
{
    CURL *handle = curl_easy_init();
    if (handle == nullptr)
        return nullptr;
    service_instance_t *si = static_cast<service_instance_t *>(kax_calloc(1, sizeof *si));
    si->service = static_cast<service_t *>(const_cast<void *>(arg));
    si->handle = handle;
    vbuf_init0(&si->respbuf);
    // libcurl keeps a pointer to this list and does not copy it, so the instance stores it and
    // frees it after the handle.
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    si->headers = headers;
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    // Without this, libcurl may use signals for its timeouts, which does not work in a process
    // with several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, service_write);
    // Progress reporting is off by default in libcurl; service_progress would not be called, and
    // running transfers could not be aborted.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, service_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, si);
    return si;
}

static void service_instance_free(resource_t resource)
{
    service_instance_t *si = static_cast<service_instance_t *>(resource);
    if (si == nullptr)
        return;
    // The handle goes first, since it still refers to the header list.
    curl_easy_cleanup(static_cast<CURL *>(si->handle));
    curl_slist_free_all(static_cast<curl_slist *>(si->headers));
    vbuf_freeptr(&si->respbuf);
    kax_free(si);
}

static void url_free_void(void *p)
{
    url_free(static_cast<url_t *>(p));
}

// ---- The list ---------------------------------------------------------------------------

void services_init(void)
{
    main_thread = pthread_self();
    // Set after the thread id, so that a thread which sees true in on_main_thread reads an id that
    // is already stored.
    main_thread_known = true;
    std::lock_guard<std::mutex> g(services_lock);
    if (services == nullptr)
        services = new std::vector<service_t *>;
}

// The pointer is returned after the lock is dropped. It stays usable until services_cleanup
// deletes the service, as a reload changes an existing service in place.
service_t *service_find(const char *name)
{
    if (name == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> g(services_lock);
    if (services == nullptr)
        return nullptr;
    for (service_t *s : *services)
        if (strcmp(s->name, name) == 0)
            return s;
    return nullptr;
}

static void service_create_one(const char *name, conf_section_t *section, void *)
{
    const char *const fn = "service_create_one";
    char *address = dynconf3_section_get_string_value_or(section, CONF_SERVICE_URL, nullptr,
                                                         nullptr);
    int64_t n = dynconf3_section_get_long_value(section, CONF_SERVICE_INSTANCES, 1);
    // The count is clamped to 1..1000: 0 or -5 gives 1, and 5000 gives 1000. The comparison is
    // done in 64 bits, before the cast could cut a large value.
    int instances = n < 1 ? 1 : n > 1000 ? 1000 : (int)n;
    std::string shown = url_log_text(address != nullptr ? address : "");
    xlog(XLOG_DEBUG2, "%s: register service `%s' for url `%s' with %d instance%s\n", fn, name,
         shown.c_str(), instances, instances == 1 ? "" : "s");
    url_t *url = url_create(address);
    if (url == nullptr)
        xlog(XLOG_ERROR, "%s: service `%s' has no usable URL `%s'\n", fn, name, shown.c_str());
    kax_free(address);

    service_t *existing = service_find(name);
    // On a repeated registration the service object is kept, since callers may hold its pointer;
    // its URL and pool size change. A round trip under way keeps the old URL through its own
    // reference.
    if (existing != nullptr) {
        // A URL that does not parse leaves the working one in place.
        if (url != nullptr)
            refcounter_set(existing->url, url, url_free_void);
        pool_resize(existing->instances, instances);
        return;
    }
    service_t *s = new service_t{};
    s->lock = mutex_create();
    s->name = xstrdup(name);
    // The URL may be null here, when the configured one did not parse. The service still exists,
    // and calls to it return CURLE_URL_MALFORMAT.
    s->url = refcounter_create(url, url_free_void);
    std::string poolname = std::string("service ") + name;
    // The service itself is the argument that service_instance_create stores in each new instance.
    s->instances = pool_create(poolname.c_str(), instances, service_instance_create, s,
                               service_instance_free);
    std::lock_guard<std::mutex> g(services_lock);
    if (services == nullptr)
        services = new std::vector<service_t *>;
    // The service enters the list last, so that service_find cannot return one without its lock,
    // URL or pool.
    services->push_back(s);
}

int services_create_all(dynconf3_t *dc3)
{
    dynconf3_foreach_section(dc3, CONF_SECTION_SERVICE, service_create_one, nullptr);
    // Returns 0 even if a section had no usable URL; that is reported in the log alone.
    return 0;
}

// Copies the pointers so that services_stop_all can work on the pools and take the service locks
// without holding services_lock. The copy does not keep the services alive.
static std::vector<service_t *> services_snapshot(void)
{
    std::lock_guard<std::mutex> g(services_lock);
    return services != nullptr ? *services : std::vector<service_t *>{};
}

void services_stop_all(void)
{
    const char *const fn = "services_stop_all";
    for (service_t *s : services_snapshot()) {
        xlog(XLOG_DEBUG, "%s: stop service `%s'\n", fn, s->name);
        pool_resize(s->instances, 0);
        mutex_lock(s->lock);
        // perform_here reads this bit under the same lock and then returns
        // CURLE_ABORTED_BY_CALLBACK without fetching an instance.
        s->state |= SERVICE_STATE_STOPPED;
        mutex_unlock(s->lock);
        pool_clear(s->instances);
    }
    xlog(XLOG_DEBUG, "%s: all services are now stopped\n", fn);
}

void services_cleanup(void)
{
    {
        std::unique_lock<std::mutex> g(helpers_lock);
        helpers_cv.wait(g, [] { return helpers_running == 0; });
    }
    std::vector<service_t *> *list;
    {
        std::lock_guard<std::mutex> g(services_lock);
        // The list is detached under the lock and freed outside it. From here service_find gives
        // null, and a second cleanup returns early.
        list = services;
        services = nullptr;
    }
    if (list == nullptr)
        return;
    for (service_t *s : *list) {
        // Must be built exactly as in service_create_one, because the pool is looked up by this
        // name. The pool goes before the service, which its instances point to.
        std::string poolname = std::string("service ") + s->name;
        pools_remove(poolname.c_str());
        refcounter_free(s->url);
        mutex_destroy(s->lock);
        kax_free(s->name);
        delete s;
    }
    delete list;
}

// ---- One round trip ---------------------------------------------------------------------

namespace {

// Carries one call through url_perform's untyped argument into roundtrip_try, and the outcome
// back. The field result holds that of the last try; tried tells a success from no try at all,
// since both leave result at 0.
struct roundtrip_t {
    service_t *service;
    service_instance_t *si;
    const char *ccname;  // prefix of the request line in the service log, or NULL
    const char *action;
    const char *args;
    const char *body;
    vbuf_t *resp;
    int ssl;             // of the base URL: alternatives written without a scheme use it
    int tried;
    int result;
};

void service_log(service_t *service, const std::string &line)
{
    // The line is passed as an argument and not as the format, because URLs and replies may
    // contain percent signs.
    xlog_cb2(nullptr, nullptr, service->name, XLOG_FAC_SERVICE | XLOG_INFO, "%s\n",
             line.c_str());
}

// The url_perform operation: one try of one alternative; 0 ends the tries.
int roundtrip_try(url_t *alt, void *arg)
{
    roundtrip_t *rt = static_cast<roundtrip_t *>(arg);
    service_instance_t *si = rt->si;
    CURL *handle = static_cast<CURL *>(si->handle);
    rt->tried = 1;

    // Either flag is enough for https: an alternative without a scheme of its own inherits it from
    // the base URL.
    std::string target = alt->ssl || rt->ssl ? "https://" : "http://";
    std::string base(vbuf_notnull(&alt->url), (size_t)vbuf_length(&alt->url));
    // Actions start with a slash, so a base of host/ with /qe/next becomes host/qe/next and not
    // host//qe/next.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    target += base;
    target += rt->action != nullptr ? rt->action : "";
    target += rt->args != nullptr ? rt->args : "";
    std::string shown = url_log_text(target);
    xlog(XLOG_DEBUG2, "%s: roundtrip to service `%s' at `%s' uses si at %p and cc at %p\n",
         "service_perform", rt->service->name, shown.c_str(), (void *)si, (void *)si->cc);

    curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, service_connect_timeout_ms);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, service_request_timeout_ms);
    std::string request;
    if (rt->body != nullptr) {
        // The handle is reused and remembers its last method, so both branches set theirs
        // explicitly. libcurl does not copy the POST data: the body must stay in place until
        // curl_easy_perform returns. Its length comes from strlen, so it must be text without
        // embedded NULs.
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, rt->body);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, (long)strlen(rt->body));
        request = "POST " + shown + " POSTDATA:" + rt->body;
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        request = "GET " + shown;
    }
    service_log(rt->service, rt->ccname != nullptr ? std::string(rt->ccname) + " " + request
                                                   : request);

    // A caller without a buffer still gets its reply logged, through the instance's own buffer.
    // The buffer is started afresh on each try, so that the error page of one alternative does not
    // end up in front of the next one's answer.
    vbuf_t *resp = rt->resp != nullptr ? rt->resp : &si->respbuf;
    vbuf_init(resp);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, resp);

    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    CURLcode code = curl_easy_perform(handle);
    long status = 0;
    std::string outcome;
    if (code != CURLE_OK) {
        rt->result = (int)code;
        outcome = "CURL_CODE:" + std::to_string((int)code);
    } else {
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        // Curl codes are positive, so HTTP errors are negated to keep them apart: 503 gives -503,
        // which lets url_perform go on to another alternative. Anything below 400 counts as
        // success, a 302 included, as redirects are not followed.
        rt->result = status >= 400 ? -(int)status : 0;
        outcome = "HTTP_STATUS:" + std::to_string(status);
    }
    if (vbuf_length(resp) > 0)
        outcome += std::string(" RESPONSE:") + vbuf_notnull(resp);
    service_log(rt->service, outcome);

    std::string op = std::string("service ") + rt->service->name +
                     (rt->body != nullptr ? " POST " : " GET ") + shown;
    if (code == CURLE_OK) {
        op += " returning HTTP status " + std::to_string(status);
    } else {
        op += " failing with code " + std::to_string((int)code);
        if (code == CURLE_OPERATION_TIMEDOUT)
            op += " (timed out)";
        else if (code == CURLE_ABORTED_BY_CALLBACK)
            op += " (aborted)";
        else if (code == CURLE_COULDNT_CONNECT)
            op += " (could not connect)";
    }
    vbuf_t optext;
    vbuf_init0(&optext);
    vbuf_append(&optext, op.c_str());
    profiling_complete(&prof, &optext);
    vbuf_freeptr(&optext);
    profiling_release(&prof);
    return rt->result;
}

// The round trip on the calling thread.
int perform_here(service_t *service, connectorchild_t *cc, const char *ccname,
                 const char *action, const char *args, const char *body, vbuf_t *resp,
                 const std::atomic<int> *abandoned)
{
    mutex_lock(service->lock);
    int stopped = service->state & SERVICE_STATE_STOPPED;
    mutex_unlock(service->lock);
    if (stopped)
        return CURLE_ABORTED_BY_CALLBACK;
    service_instance_t *si = static_cast<service_instance_t *>(pool_fetch(service->instances));
    if (si == nullptr)
        return CURLE_ABORTED_BY_CALLBACK;
    // The caller may have given up before an instance was obtained; then no request is sent at
    // all.
    if (abandoned != nullptr && abandoned->load()) {
        pool_release(service->instances, si);
        return CURLE_ABORTED_BY_CALLBACK;
    }
    // Both pointers are what service_progress looks at during the transfer. They are cleared again
    // before the release, because the instance goes back to the pool and what they point to may be
    // freed after this call.
    si->cc = cc;
    si->abandoned = abandoned;
    void *p = nullptr;
    // The reference keeps this URL alive until the transfer ends, even if a reload puts another
    // one into the service meanwhile.
    refobj_t *held = refcounter_get(service->url, &p);
    url_t *url = static_cast<url_t *>(p);
    roundtrip_t rt{service, si, ccname, action, args, body, resp, 0, 0, 0};
    if (url != nullptr) {
        rt.ssl = url->ssl;
        url_perform(url, roundtrip_try, &rt);
    }
    refobj_release(held);
    si->cc = nullptr;
    si->abandoned = nullptr;
    pool_release(service->instances, si);
    // The pointer is only compared with null here; after the release above it must not be
    // followed.
    if (url == nullptr)
        return CURLE_URL_MALFORMAT;
    // Every alternative was paused: nothing was tried.
    return rt.tried ? rt.result : CURLE_OPERATION_TIMEDOUT;
}

// A round trip handed over by the main thread; shared by the caller and its helper.
struct handover_t {
    // Guards done and result. The helper fills resp without the lock, so the caller may read it
    // only after seeing done. The abandoned flag is atomic because the progress callback polls it
    // without the lock.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int result = 0;
    std::atomic<int> abandoned{0};
    service_t *service = nullptr;
    std::string ccname, action, args, body;
    bool has_ccname = false, has_args = false, has_body = false;
    vbuf_t resp;
    handover_t() { vbuf_init0(&resp); }
    ~handover_t() { vbuf_freeptr(&resp); }
};

bool on_main_thread(void)
{
    // Before services_init this is false on every thread, and calls then run directly on their
    // caller.
    return main_thread_known.load() && pthread_equal(pthread_self(), main_thread);
}

// abort_late: a call given up on is aborted. Saves are not: the helper keeps its copy of
// the message and finishes the save, so that a message is at worst stored twice (the
// caller saw a failure), never dropped because the main thread stopped waiting.
int perform_handed_over(service_t *service, connectorchild_t *cc, const char *action,
                        const char *args, const char *body, vbuf_t *resp, bool abort_late)
{
    auto h = std::make_shared<handover_t>();
    h->service = service;
    // The helper may outlive the call: it gets copies, and no instance (which the caller
    // may free once it gave up), only its name for the log.
    if (cc != nullptr && cc->nameno != nullptr) {
        h->ccname = cc->nameno;
        h->has_ccname = true;
    }
    // A null action can become an empty string, but args and body need their flags: a null body
    // means GET, while an empty one means POST.
    h->action = action != nullptr ? action : "";
    if (args != nullptr) {
        h->args = args;
        h->has_args = true;
    }
    if (body != nullptr) {
        h->body = body;
        h->has_body = true;
    }
    {
        // Counted before the thread starts; otherwise services_cleanup could see 0 and free the
        // service just before the helper uses it.
        std::lock_guard<std::mutex> g(helpers_lock);
        helpers_running++;
    }
    // The lambda holds its own shared pointer, so the handover lives until the later of caller and
    // helper is done with it.
    std::thread([h] {
        int result = perform_here(h->service, nullptr, h->has_ccname ? h->ccname.c_str() : nullptr,
                                  h->action.c_str(), h->has_args ? h->args.c_str() : nullptr,
                                  h->has_body ? h->body.c_str() : nullptr, &h->resp,
                                  &h->abandoned);
        {
            std::lock_guard<std::mutex> g(h->m);
            h->result = result;
            h->done = true;
        }
        h->cv.notify_all();
        // This comes after the helper's last use of the service, since reaching 0 lets
        // services_cleanup delete it.
        std::lock_guard<std::mutex> g(helpers_lock);
        if (--helpers_running == 0)
            helpers_cv.notify_all();
    }).detach();

    std::unique_lock<std::mutex> g(h->m);
    // The condition is checked before waiting as well, so an answer that arrived earlier is not
    // missed and a spurious wake-up does not end the wait.
    if (!h->cv.wait_for(g, std::chrono::milliseconds(service_mainloop_wait_ms),
                        [&] { return h->done; })) {
        if (abort_late)
            h->abandoned = 1;
        g.unlock();
        xlog(XLOG_WARNING,
             "%s: service `%s' did not answer `%s' within %ld ms, the main loop goes on\n",
             "service_perform", service->name, action != nullptr ? action : "",
             service_mainloop_wait_ms);
        return CURLE_OPERATION_TIMEDOUT;
    }
    // The reply is copied on this thread, after done. On the timeout path above the caller's
    // buffer stays untouched, and a late helper writes to the handover's buffer.
    if (resp != nullptr) {
        vbuf_init(resp);
        vbuf_appendbuf(resp, &h->resp);
    }
    return h->result;
}

int perform(service_t *service, connectorchild_t *cc, const char *action, const char *args,
            const char *body, vbuf_t *resp, bool abort_late)
{
    if (service == nullptr)
        return CURLE_FAILED_INIT;
    if (on_main_thread())
        return perform_handed_over(service, cc, action, args, body, resp, abort_late);
    return perform_here(service, cc, cc != nullptr ? cc->nameno : nullptr, action, args, body,
                        resp, nullptr);
}

} // namespace

int service_perform(service_t *service, connectorchild_t *cc, const char *action,
                    const char *args, const char *body, vbuf_t *resp)
{
    return perform(service, cc, action, args, body, resp, true);
}

// ---- The message store ------------------------------------------------------------------

namespace {

// A negative len means that the text ends at its NUL. With an explicit length the text may contain
// NULs, as binary message bodies do.
void append_json_string(vbuf_t *out, const char *text, int len)
{
    vbuf_appendbyte(out, '"');
    vbuf_append_json(out, text, len < 0 ? (int)strlen(text) : len);
    vbuf_appendbyte(out, '"');
}

void append_member(vbuf_t *out, bool first, const char *name, const char *text, int len)
{
    if (!first)
        vbuf_append(out, ", ");
    append_json_string(out, name, -1);
    vbuf_append(out, ": ");
    // Values are written as JSON strings, numbers too: a retry offset of 5 becomes "retry_offset":
    // "5", which is the form json_string_number reads back. A null text becomes an empty string.
    append_json_string(out, text != nullptr ? text : "", text != nullptr ? len : 0);
}

void add_option_member(mgp_option_t *option, void *arg)
{
    vbuf_t *out = static_cast<vbuf_t *>(arg);
    const char *keyword = mgp_getkeyword(option->key);
    // An option without a keyword is written under its decimal key number. The member gets a
    // leading comma, so another one must already stand before it; qe_service_save writes
    // retry_offset and hold_until first.
    std::string name = keyword != nullptr ? keyword : std::to_string(option->key);
    int len = 0;
    const char *text = mgp_option_get2(option, &len);
    append_member(out, false, name.c_str(), text, len);
}

} // namespace

int qe_service_save(connector_t *connector, QE *qe, vbuf_t *work)
{
    service_t *service = qe_db_service();
    if (qe == nullptr)
        return 0;
    vbuf_t own;
    vbuf_init0(&own);
    // A caller's work buffer is overwritten and keeps the document afterwards; without one, a
    // local buffer is used and freed here.
    vbuf_t *doc = work != nullptr ? work : &own;
    vbuf_init(doc);
    vbuf_append(doc, "{ \"qe\": { ");
    std::string offset = std::to_string(qe->retry_offset);
    std::string hold = std::to_string((long long)qe->holduntil.tv_sec);
    append_member(doc, true, "retry_offset", offset.c_str(), (int)offset.size());
    append_member(doc, false, "hold_until", hold.c_str(), (int)hold.size());
    qe_foreach_option(qe, add_option_member, doc);
    vbuf_append(doc, " }, ");
    const char *cname = connector != nullptr && connector->name != nullptr ? connector->name : "";
    // Passed as the first member because the text before it already ends in a comma.
    append_member(doc, true, "connector", cname, -1);
    vbuf_append(doc, " }");
    if (connector != nullptr)
        CONNLOG(connector, XLOG_DEBUG2, "%s: connector `%s' gets qe with %d bytes of data: %s\n",
                "qe_service_save", cname, vbuf_length(doc), vbuf_notnull(doc));
    else
        xlog(XLOG_DEBUG2, "%s: connector `%s' gets qe with %d bytes of data: %s\n",
             "qe_service_save", cname, vbuf_length(doc), vbuf_notnull(doc));
    // No instance is passed and late aborts are off, so neither an ending connector nor the main
    // thread's time limit cuts a save short.
    int rc = perform(service, nullptr, "/qe/store", nullptr, vbuf_notnull(doc), nullptr, false);
    vbuf_freeptr(&own);
    if (rc != 0) {
        xlog(XLOG_ERROR, "%s: service `%s' did not store qe %s (%d)\n", "qe_service_save",
             service != nullptr ? service->name : "", qe_id_s(qe), rc);
        return SERVICE_SAVE_FAILED;
    }
    // Set after a confirmed save only, so the flag is not raised by a failed or timed-out one.
    qe->flags |= QE_FLAG_STORED_SERVICE;
    return 0;
}

int qe_service_remove(QE *qe, int)
{
    if (qe == nullptr)
        return 0;
    vbuf_t body;
    vbuf_init0(&body);
    vbuf_append(&body, "{ ");
    append_member(&body, true, "qeid", qe_id_s(qe), -1);
    // The connector name recorded by qe_service_next; a message that was not fetched that way
    // sends an empty name.
    append_member(&body, false, "connector", qe_rare(qe)->fetched_for != nullptr ? qe_rare(qe)->fetched_for : "",
                  -1);
    int xlen = 0;
    if (const char *xuser = qe_option_get2(qe, MGP_KEY_XUSERNAME, &xlen))
        append_member(&body, false, "username", xuser, xlen);
    vbuf_append(&body, " }");
    service_perform(qe_db_service(), nullptr, "/qe/remove", nullptr, vbuf_notnull(&body),
                    nullptr);
    vbuf_freeptr(&body);
    qe->flags &= ~QE_FLAG_STORED_SERVICE;
    return 0;
}

void qe_service_release(QE *qe)
{
    if (qe == nullptr)
        return;
    xlog(XLOG_DEBUG, "%s: enter for qe %s with flags %02x\n", "qe_service_release",
         qe_id_s(qe), (unsigned)qe->flags);
    // Frees the message in memory and sends nothing, so the service keeps its copy. The caller
    // must not use the pointer afterwards.
    qe_free0(qe);
}

// The bytes of a reply string. Saved values are written byte by byte as \u00XX for the
// bytes beyond ASCII (binary message bodies among them); the parser hands such text back
// as UTF-8, so text whose characters all lie below 0x100 is turned back into those bytes.
// Text with characters beyond that came from the service itself and stays UTF-8.
static std::string json_string_bytes(const json_value *value)
{
    std::string_view text(value->u.string.ptr, value->u.string.length);
    std::string bytes;
    if (!utf8_to_latin1_exact(text, &bytes))
        bytes = text;
    return bytes;
}

// A reply member's text as a number; 0 when it is no string.
static int64_t json_string_number(const json_value *value)
{
    if (value->type != json_string)
        return 0;
    return strtoll(value->u.string.ptr, nullptr, 10);
}

// Returns null when the request fails, the reply is not a JSON object, or the object is empty,
// which means that no message is waiting. Otherwise the caller owns the new message.
QE *qe_service_next(connectorchild_t *cc, qe_match_t *match)
{
    const char *const fn = "qe_service_next";
    const char *username = match != nullptr && vbuf_length(&match->username) > 0
                               ? vbuf_notnull(&match->username)
                               : nullptr;
    xlog(XLOG_DEBUG2, "%s: %s enter (user `%s')\n", fn, cc_name(cc),
         username != nullptr ? username : "");
    const char *cname =
        cc != nullptr && cc->connector != nullptr && cc->connector->name != nullptr
            ? cc->connector->name
            : "";
    vbuf_t body, resp;
    vbuf_init0(&body);
    vbuf_init0(&resp);
    vbuf_append(&body, "{ ");
    append_member(&body, true, "connector", cname, -1);
    if (username != nullptr)
        append_member(&body, false, "username", username, -1);
    vbuf_append(&body, " }");
    int rc = service_perform(qe_db_service(), cc, "/qe/next", nullptr, vbuf_notnull(&body),
                             &resp);
    vbuf_freeptr(&body);
    QE *qe = nullptr;
    json_value *reply = rc == 0 ? json_parse(vbuf_notnull(&resp), (size_t)vbuf_length(&resp))
                                : nullptr;
    if (reply != nullptr && reply->type == json_object) {
        for (unsigned i = 0; i < reply->u.object.length; i++) {
            const char *name = reply->u.object.values[i].name;
            const json_value *value = reply->u.object.values[i].value;
            if (qe == nullptr)
                qe = qe_create();
            // These two are fields of the message and not options, so they are handled before the
            // keyword lookup, which would treat them as option names.
            if (strcmp(name, "retry_offset") == 0) {
                qe->retry_offset = json_string_number(value);
                continue;
            }
            if (strcmp(name, "hold_until") == 0) {
                qe->holduntil.tv_sec = (time_t)json_string_number(value);
                qe->holduntil.tv_usec = 0;
                continue;
            }
            int key = mgp_getkey(name);
            if (key <= 0) {
                xlog(XLOG_DEBUG2, "%s: attribute `%s' not recognized, ignored\n", fn, name);
                continue;
            }
            if (value->type == json_integer) {
                int64_t v = value->u.integer;
                // A number outside the 32-bit range is stored as 0 and not cut: 3000000000 gives
                // 0. Values that are neither integers nor strings are passed over.
                qe_option_replaceint(qe, key, v > INT32_MAX || v < INT32_MIN ? 0 : (int32_t)v);
            } else if (value->type == json_string) {
                std::string bytes = json_string_bytes(value);
                qe_option_replace2(qe, key, bytes.data(), (int)bytes.size());
            }
        }
    }
    // Freed after the loop, as the member names and values point into this tree.
    if (reply != nullptr)
        json_value_free(reply);
    vbuf_freeptr(&resp);
    if (qe != nullptr) {
        qe->flags |= QE_FLAG_STORED_SERVICE;
        qe_rare_t *rare = qe_rare_get(qe);
        kax_free(rare->fetched_for);
        // A copy, so that qe_service_remove can name the connector later without depending on the
        // connector object.
        rare->fetched_for = xstrdup(cname);
    }
    return qe;
}

// A failed request, a malformed reply and an empty queue all give 0, so callers cannot tell them
// apart.
int qe_service_queuesize(connector_t *connector)
{
    vbuf_t args, resp;
    vbuf_init0(&args);
    vbuf_init0(&resp);
    vbuf_append(&args, "?connector=");
    vbuf_appendurldata(&args, connector != nullptr && connector->name != nullptr
                                  ? connector->name
                                  : "");
    int rc = service_perform(qe_db_service(), nullptr, "/qe/queuesize", vbuf_notnull(&args),
                             nullptr, &resp);
    int size = 0;
    if (rc == 0) {
        const char *p = vbuf_notnull(&resp);
        while (isspace((unsigned char)*p))
            p++;
        char *end = nullptr;
        // The reply must be one decimal number with optional white space around it: " 42\n" gives
        // 42, while "-1", "42 left" and an empty reply give 0. Without a leading digit end stays
        // null and fails the check below. A number too large for strtoll becomes the largest long
        // long, which the INT32_MAX limit rejects.
        long long n = isdigit((unsigned char)*p) ? strtoll(p, &end, 10) : 0;
        while (end != nullptr && isspace((unsigned char)*end))
            end++;
        if (end != nullptr && *end == '\0' && n >= 0 && n <= INT32_MAX)
            size = (int)n;
    }
    vbuf_freeptr(&args);
    vbuf_freeptr(&resp);
    return size;
}
