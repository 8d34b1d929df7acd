// A reading's URL handlers merged into the connector's list: a handler still configured
// (same library and function) keeps its descriptor and takes the new prefix; its library
// is let go so that the next request opens the file as it is now. Calls running in the
// library hold it themselves, so it is unmapped only after they end.
#include "routing/urlhandlers.h"

#include <cstring>

#include "connector/connector.h"
#include "plugin/plugin.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"

static void free_handler(void *handler)
{
    http_pluginconfig_free(static_cast<http_pluginconfig_t *>(handler));
}

static bool same_text(const char *a, const char *b)
{
    return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && strcmp(a, b) == 0);
}

static void free_new(pbuf_t *newlist)
{
    for (int i = 0; i < pbuf_size(newlist); i++)
        http_pluginconfig_free(static_cast<http_pluginconfig_t *>(pbuf_getat(newlist, i)));
    pbuf_free(newlist);
}

// Moves the usable new handlers into list; failed ones are freed, and so are those that
// an old handler replaced (marked for removal).
static void take_new(pbuf_t *list, pbuf_t *newlist)
{
    for (int i = 0; i < pbuf_size(newlist); i++) {
        auto *h = static_cast<http_pluginconfig_t *>(pbuf_getat(newlist, i));
        int flags = http_pluginconfig_get_flags(h);
        xlog(XLOG_DEBUG2, "%s: url handler in `%s' with func `%s' has flags 0x%02x in config at %p\n", __func__,
             h->filename != nullptr ? h->filename : "", h->funcname != nullptr ? h->funcname : "", flags, (void *)h);
        if (flags & (HTTP_PLUGINCONFIG_FAILED | HTTP_PLUGINCONFIG_REMOVE)) {
            http_pluginconfig_free(h);
            continue;
        }
        // Only libraries the gateway maps itself are reloaded when their file changes; a
        // script belongs to its external server.
        if (h->lang == HTTP_PLUGIN_LANG_C)
            http_pluginconfig_checktimestamp(h);
        pbuf_append(list, h);
    }
    pbuf_free(newlist);
}

int connector_set_pluginconfigs(connector_t *connector, pbuf_t **listp, pbuf_t *newlist)
{
    if (listp == nullptr) {
        free_new(newlist);
        return -1;
    }
    if (*listp == nullptr && newlist == nullptr)
        return 0;
    if (connector != nullptr) {
        xlog(XLOG_DEBUG, "%s: %s %d new handlers, old list at %p\n", __func__, connector->name, pbuf_size(newlist),
             (void *)*listp);
        if (connector->instances <= 0) {
            free_new(newlist);
            return 0;
        }
    } else {
        xlog(XLOG_DEBUG, "%s: %d new handlers, old list at %p\n", __func__, pbuf_size(newlist), (void *)*listp);
    }
    pbuf_t *old = *listp;
    for (int i = 0; i < pbuf_size(old); i++) {
        auto *h = static_cast<http_pluginconfig_t *>(pbuf_getat(old, i));
        if (h->queue != nullptr && h->queue->instances <= 0) {
            xlog(XLOG_ERROR, "%s: plugin `%s' is used, despite having no instances.\n", __func__,
                 h->queue->name != nullptr ? h->queue->name : "");
            free_new(newlist);
            return -1;
        }
    }
    if (old == nullptr) {
        *listp = pbuf_create(pbuf_size(newlist) + 1, 2, free_handler);
        take_new(*listp, newlist);
        return 0;
    }
    for (int i = 0; i < pbuf_size(old); i++) {
        auto *h = static_cast<http_pluginconfig_t *>(pbuf_getat(old, i));
        mutex_lock(h->lock);
        h->flags = (h->flags & ~(HTTP_PLUGINCONFIG_FAILED | HTTP_PLUGINCONFIG_REMOVE | HTTP_PLUGINCONFIG_RELOAD)) |
                   HTTP_PLUGINCONFIG_REMOVE;
        mutex_unlock(h->lock);
    }
    for (int i = 0; i < pbuf_size(newlist); i++) {
        auto *h = static_cast<http_pluginconfig_t *>(pbuf_getat(newlist, i));
        for (int j = 0; j < pbuf_size(old); j++) {
            auto *o = static_cast<http_pluginconfig_t *>(pbuf_getat(old, j));
            if (!same_text(o->filename, h->filename) || !same_text(o->funcname, h->funcname))
                continue;
            xlog(XLOG_DEBUG2, "%s: %s used file `%s' func `%s' before in config at %p\n", __func__,
                 connector != nullptr ? connector->name : "", o->filename != nullptr ? o->filename : "",
                 o->funcname != nullptr ? o->funcname : "", (void *)o);
            if (o->lang == HTTP_PLUGIN_LANG_C)
                http_pluginconfig_checktimestamp(o);
            void *released = nullptr;
            mutex_lock(o->lock);
            o->flags &= ~HTTP_PLUGINCONFIG_REMOVE;
            vbuf_freeptr(&o->prefix);
            vbuf_init0(&o->prefix);
            vbuf_appendbuf(&o->prefix, &h->prefix);
            if (o->queue != nullptr && h->queue != nullptr)
                o->queue->instances = h->queue->instances;
            released = o->dllhandle;
            o->dllhandle = nullptr;
            mutex_unlock(o->lock);
            dll_close(released);
            mutex_lock(h->lock);
            h->flags |= HTTP_PLUGINCONFIG_REMOVE;
            mutex_unlock(h->lock);
            break;
        }
    }
    take_new(old, newlist);
    return 0;
}
