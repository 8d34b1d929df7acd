// Plug-ins run by an external plug-in server.
#include <cstring>

#include "plugin/plugininternal.h"
#include "plugin/pluginrequest.h"
#include "runtime/log.h"
#include "runtime/mutex.h"

void plugin_eei_init(http_pluginconfig_t *plugin, const char *server)
{
    // STAND-IN: the external plug-in server's clients; the plug-in is marked as such and its calls fail.
    plugin->lang = HTTP_PLUGIN_LANG_EEI;
    vbuf_append(&plugin->eei_server, server != nullptr ? server : "");
    mutex_lock(plugin->lock);
    for (int f = 1; f <= 8; f++)
        plugin->functions[f] = 1;
    mutex_unlock(plugin->lock);
}

int plugin_make_call_eei(pluginthread_t *thread, pluginrequest_t *request, pluginresponse_t *response, int *)
{
    // STAND-IN: calls through the external plug-in server.
    xlog(XLOG_ERROR, "%s: plugin `%s' function %d: external plug-in servers are not supported yet\n", __func__,
         thread->config->queue->name, request->function);
    response->result = 17;
    return 1;
}

int http_plugin_call_eei(http_request_t *, http_pluginconfig_t *handler)
{
    // STAND-IN: URL handlers run by the external plug-in server.
    xlog(XLOG_ERROR, "%s: url handler `%s': external plug-in servers are not supported yet\n", __func__,
         handler->filename != nullptr ? handler->filename : "");
    return -1;
}
