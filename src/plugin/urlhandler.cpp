// URL-handler plug-ins: the connector's handler for a request target, the per-instance
// handler state, and the two calls of a library handler around a submission.
#include "plugin/urlhandler.h"

#include <cstring>
#include <unordered_map>

#include "connector/connector.h"
#include "message/dlr.h"
#include "plugin/plugin.h"
#include "plugin/plugininternal.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"

// Static storage, so every pointer starts out NULL; http_call_plugin tests request_cc to see
// whether the table has been filled.
http_plugin_host_t http_plugin_host;

namespace {

// The instance's states, keyed by handler: keyed by library file, a second handler of the
// same library would run the first one's function.
using infomap_t = std::unordered_map<http_pluginconfig_t *, plugininfo_t *>;

// The answer both when a handler cannot run and when its delivery report could not be saved.
const int kServiceUnavailable = 503;

// Gives the log lines a string to print even without an instance or a name.
const char *cc_name(connectorchild_t *cc) { return cc != nullptr && cc->nameno != nullptr ? cc->nameno : ""; }

pbuf_t *handlers_of(connectorchild_t *cc)
{
    return cc != nullptr && cc->connector != nullptr ? cc->connector->urlhandlers : nullptr;
}

// The buffers named here must match those in http_plugindata_free. username and password are
// pointers, which stay NULL until a handler sets them.
void init_buffers(http_plugindata_t *d)
{
    for (vbuf_t *b : {&d->document, &d->body, &d->reply, &d->source, &d->dest, &d->keyword, &d->reason,
                      &d->message})
        vbuf_init0(b);
    mgp_oh_init(&d->oh, 8);
}

// Hands the report the handler made to the report engine, which matches it by keyword. 0
// once it went its way, -1 when it could not be saved.
int send_dlr(connectorchild_t *cc, http_plugindata_t *d)
{
    dlrinfo_t info;
    dlrinfo_init(&info);
    info.cc = cc;
    info.status = (mgp_status_t)d->dlrstatus;
    info.ddate = d->donedate;
    info.sdate = d->submitdate;
    info.received_at = time(nullptr);
    vbuf_appendbuf(&info.keyword, &d->keyword);
    vbuf_appendbuf(&info.err, &d->reason);
    // info only points at the report text and does not copy it, so d must stay alive until the
    // report has been handed over.
    if (vbuf_length(&d->message) > 0) {
        info.mess = vbuf_notnull(&d->message);
        info.messlen = vbuf_length(&d->message);
    }
    // Starts at 0, so a report counts as done unless the engine stores a failure here.
    int answer = 0;
    dlr_extract_and_send_answered(cc, vbuf_notnull(&d->source), vbuf_notnull(&d->dest), &info, nullptr, &answer);
    dlrinfo_destroy(&info);
    return answer;
}

// Keeps "not given" (NULL) apart from "given but empty" (an empty string), a difference authorize
// relies on.
const char *given(const vbuf_t *b) { return b != nullptr ? vbuf_notnull(b) : nullptr; }

// Runs a library handler. 0, or -1 when its library or function cannot be had (the
// caller answers 503).
int call_library(http_request_t *req, connectorchild_t *cc, http_pluginconfig_t *handler)
{
    // The order matters: take a hold on the library under the handler's lock, release the lock,
    // let the function run once or twice, give up the hold, then reply. Every -1 is returned
    // before a reply is made, which leaves http_call_plugin free to send its own.
    const http_plugin_host_t &host = http_plugin_host;
    mutex_lock(handler->lock);
    xlog(XLOG_DEBUG2, "%s: %s enter with handler %p handle %p dead_dllhandle %p flags %d\n", __func__, cc_name(cc),
         (void *)handler, handler->dllhandle, handler->dead_dllhandle, handler->flags);
    // Reloading and reading callback and dllhandle under one lock makes sure that the function
    // belongs to the library held below.
    int ok = http_pluginconfig_reload(handler);
    auto func = reinterpret_cast<http_plugin_callback_t>(handler->callback);
    void *held = ok && func != nullptr ? handler->dllhandle : nullptr;
    // The call keeps its own use of the library: a refresh may let the handler's go while
    // the function still runs.
    if (held != nullptr && !dll_hold(held))
        held = nullptr;
    // Released before the function runs, so that a slow handler does not keep other requests
    // waiting for this lock.
    mutex_unlock(handler->lock);
    if (held == nullptr)
        return -1;

    int prefixlen = vbuf_length(&handler->prefix);
    http_plugindata_t *d = http_plugindata_createfrom(req, prefixlen);
    d->operation = HTTP_OPERATION_HANDLE_DATA;
    xlog(XLOG_DEBUG2, "%s: %s call func with 'handle_data'\n", __func__, cc_name(cc));
    func(d);

    // Comes after the first call because the handler itself puts the credentials into d. If they
    // are refused, nothing is submitted and no report goes out, but the status and body from the
    // first call are still sent.
    if (host.authorize(req, given(d->username), given(d->password)) == 0) {
        int n = mgp_oh_noptions(&d->oh);
        xlog(XLOG_DEBUG2, "%s: %s got %d options\n", __func__, cc_name(cc), n);
        if (n > 0) {
            int ret = host.submit(cc, &d->oh, d->messageid, sizeof(d->messageid));
            xlog(XLOG_DEBUG, "%s: %s got ret %d from job_to_queue\n", __func__, cc_name(cc), ret);
            // The second call reads the MGP result here and should replace it with an HTTP status,
            // since whatever status holds afterwards goes into the reply. The body is emptied
            // first, so that the second call does not append to the text of the first.
            d->status = ret;
            vbuf_freeptr(&d->reply);
            vbuf_init0(&d->reply);
            d->operation = HTTP_OPERATION_AFTER_RECEIVE;
            func(d);
        }
        // The provider hears no success for a report that was not saved: it sends it again.
        if (d->dlrstatus > 0 && send_dlr(cc, d) != 0) {
            d->status = kServiceUnavailable;
            vbuf_freeptr(&d->reply);
            vbuf_init0(&d->reply);
        }
    }
    // Gives up the hold from dll_hold. It must follow the last call of func, whose code could
    // otherwise be unloaded while in use.
    dll_close(held);
    host.reply(req, d->status, d->transferencoding, d->contenttype, &d->reply);
    http_plugindata_free(d);
    return 0;
}

}  // namespace

plugininfo_t *plugininfo_create(void)
{
    return static_cast<plugininfo_t *>(kax_calloc(1, sizeof(plugininfo_t)));
}

void plugininfo_free(plugininfo_t *info)
{
    if (info == nullptr)
        return;
    if (info->driverinfo != nullptr) {
        // The value -1 is a marker and not an address, so it is tested before the pointer is
        // called; driverinfo is then left alone and only the record is freed.
        if (info->func_free == nullptr)
            kax_free(info->driverinfo);
        else if (info->func_free != reinterpret_cast<void (*)(void *)>(-1))
            info->func_free(info->driverinfo);
    }
    kax_free(info);
}

http_plugindata_t *http_plugindata_create(void)
{
    auto *d = static_cast<http_plugindata_t *>(kax_calloc(1, sizeof(http_plugindata_t)));
    init_buffers(d);
    return d;
}

http_plugindata_t *http_plugindata_createfrom(http_request_t *req, int prefixlen)
{
    http_plugindata_t *d = http_plugindata_create();
    // Without a request or a filled host table the caller still gets a valid, empty record.
    if (req == nullptr || http_plugin_host.request_target == nullptr)
        return d;
    const vbuf_t *target = http_plugin_host.request_target(req);
    int len = vbuf_length(target);
    // With target "/sms/in?x=1" (11 bytes) and prefixlen 4, the 7 bytes "/in?x=1" are copied. A
    // target no longer than the prefix leaves document empty.
    if (prefixlen < len)
        vbuf_append2(&d->document, vbuf_notnull(target) + prefixlen, len - prefixlen);
    int bodylen = 0;
    const char *body = http_plugin_host.request_payload(req, &bodylen);
    if (body != nullptr && bodylen > 0)
        vbuf_append2(&d->body, body, bodylen);
    return d;
}

void http_plugindata_free(http_plugindata_t *d)
{
    if (d == nullptr)
        return;
    for (vbuf_t *b : {&d->document, &d->body, &d->reply, &d->source, &d->dest, &d->keyword, &d->reason,
                      &d->message})
        vbuf_freeptr(b);
    mgp_oh_destroy(&d->oh);
    // Set by the handler but owned by the record, so a handler must supply buffers that
    // vbuf_destroy can release.
    vbuf_destroy(d->username);
    vbuf_destroy(d->password);
    kax_free(d);
}

http_pluginconfig_t *http_plugin_find_handler(connectorchild_t *cc, const char *document, int len)
{
    pbuf_t *list = handlers_of(cc);
    // The path alone: a query may carry a password.
    const char *query = static_cast<const char *>(memchr(document, '?', (size_t)len));
    xlog(XLOG_DEBUG2, "%s: %s look amongst %d handles for `%.*s'\n", __func__, cc_name(cc), pbuf_size(list),
         query != nullptr ? (int)(query - document) : len, document);
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *h = static_cast<http_pluginconfig_t *>(pbuf_getat(list, i));
        // A removed handler stays in the list until the connector goes, but serves nothing.
        if (http_pluginconfig_get_flags(h) & (HTTP_PLUGINCONFIG_FAILED | HTTP_PLUGINCONFIG_REMOVE))
            continue;
        // The length is checked first so that memcmp stays within document. This is a plain byte
        // comparison: "/sms" also matches "/smsx", and with "/a" listed before "/a/b" a request
        // for "/a/b/c" goes to "/a". A longer prefix therefore has to stand earlier in the list.
        int plen = vbuf_length(&h->prefix);
        if (plen > len || memcmp(vbuf_notnull(&h->prefix), document, plen) != 0)
            continue;
        xlog(XLOG_DEBUG, "%s: %s using handler for prefix %s\n", __func__, cc_name(cc), vbuf_notnull(&h->prefix));
        return h;
    }
    return nullptr;
}

plugininfo_t *http_plugin_find_or_create_info(connectorchild_t *cc, const char *document, int len)
{
    xlog(XLOG_DEBUG2, "%s: %s enter with document `%.*s'\n", __func__, cc_name(cc), len, document);
    http_pluginconfig_t *h = http_plugin_find_handler(cc, document, len);
    // Past this point cc cannot be NULL, since handlers_of has no list to offer without one.
    if (h == nullptr)
        return nullptr;
    auto *map = static_cast<infomap_t *>(cc->plugininfo);
    xlog(XLOG_DEBUG2, "%s: %s look for existing handler in `%s' in map at %p\n", __func__, cc_name(cc),
         h->filename != nullptr ? h->filename : "", (void *)map);
    if (map != nullptr) {
        auto it = map->find(h);
        if (it != map->end()) {
            xlog(XLOG_DEBUG2, "%s: %s use existing plugininfo at %p with config at %p\n", __func__, cc_name(cc),
                 (void *)it->second, (void *)h);
            return it->second;
        }
    } else {
        // cc->plugininfo is an untyped pointer, so http_plugin_info_free has to cast it back to
        // this same map type before deleting it.
        map = new infomap_t;
        cc->plugininfo = map;
    }
    // The new state has no driverinfo and no func_free yet; a later request for the same handler
    // finds this record again with whatever was stored in it.
    plugininfo_t *info = plugininfo_create();
    info->config = h;
    (*map)[h] = info;
    xlog(XLOG_DEBUG2, "%s: %s create new plugininfo at %p for config at %p\n", __func__, cc_name(cc), (void *)info,
         (void *)h);
    return info;
}

int http_call_plugin(http_request_t *req)
{
    const http_plugin_host_t &host = http_plugin_host;
    if (req == nullptr || host.request_cc == nullptr)
        return 0;
    connectorchild_t *cc = host.request_cc(req);
    int n = pbuf_size(handlers_of(cc));
    xlog(XLOG_DEBUG, "%s: %s found %d handlers\n", __func__, cc_name(cc), n);
    // Connectors without handlers leave here, before any state is created for them.
    if (n == 0)
        return 0;
    const vbuf_t *target = host.request_target(req);
    plugininfo_t *info = http_plugin_find_or_create_info(cc, vbuf_notnull(target), vbuf_length(target));
    if (info == nullptr)
        return 0;
    // Only requests that matched a handler are dumped here; those returned to the server earlier
    // are not.
    host.pdudump(req);
    http_pluginconfig_t *handler = info->config;
    int rc;
    // A handler in any other language returns 0, and the server serves the request itself.
    if (handler->lang == HTTP_PLUGIN_LANG_C)
        rc = call_library(req, cc, handler);
    else if (handler->lang == HTTP_PLUGIN_LANG_EEI)
        rc = http_plugin_call_eei(req, handler);
    else
        return 0;
    // The request is taken: a handler that cannot run must not look like an empty success.
    if (rc != 0) {
        xlog(XLOG_WARNING, "%s: %s handler for prefix %s in `%s' cannot run\n", __func__, cc_name(cc),
             vbuf_notnull(&handler->prefix), handler->filename != nullptr ? handler->filename : "");
        vbuf_t none;
        vbuf_init0(&none);
        host.reply(req, kServiceUnavailable, 0, 1, &none);
    }
    return 1;
}

void http_plugin_info_free(connectorchild_t *cc)
{
    if (cc == nullptr)
        return;
    auto *map = static_cast<infomap_t *>(cc->plugininfo);
    xlog(XLOG_DEBUG2, "%s: %s enter with map at %p\n", __func__, cc_name(cc), (void *)map);
    if (map == nullptr)
        return;
    // The map holds plain pointers, so deleting it would not free the states. Any func_free they
    // carry is called here and must still be callable at this point.
    for (auto &entry : *map)
        plugininfo_free(entry.second);
    delete map;
    // Makes a repeated call return early and lets a later request start a new map.
    cc->plugininfo = nullptr;
}
