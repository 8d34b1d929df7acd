#include "routing/urlhandlers.h"

#include "plugin/plugin.h"
#include "runtime/pbuf.h"

static void free_handler(void *handler)
{
    http_pluginconfig_free(static_cast<http_pluginconfig_t *>(handler));
}

int connector_set_pluginconfigs(connector_t *, pbuf_t **listp, pbuf_t *newlist)
{
    // STAND-IN: the merge that keeps handlers in use and reloads changed libraries; until
    // then the new usable handlers replace the old ones and failed ones are dropped.
    if (listp == nullptr) {
        pbuf_free(newlist);
        return -1;
    }
    pbuf_free_ptr(listp);
    if (newlist == nullptr)
        return 0;
    *listp = pbuf_create(pbuf_size(newlist) + 1, 2, free_handler);
    for (int i = 0; i < pbuf_size(newlist); i++) {
        auto *handler = static_cast<http_pluginconfig_t *>(pbuf_getat(newlist, i));
        if (handler->flags & HTTP_PLUGINCONFIG_FAILED)
            http_pluginconfig_free(handler);
        else
            pbuf_append(*listp, handler);
    }
    pbuf_free(newlist);
    return 0;
}
