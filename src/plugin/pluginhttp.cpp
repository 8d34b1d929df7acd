// HTTP plug-ins: web services called with a JSON document per call.
#include "plugin/plugininternal.h"
#include "plugin/pluginrequest.h"
#include "runtime/log.h"
#include "runtime/mutex.h"

void plugin_http_init(http_pluginconfig_t *plugin)
{
    plugin->lang = HTTP_PLUGIN_LANG_HTTP;
    mutex_lock(plugin->lock);
    for (int f = 1; f <= 8; f++)
        plugin->functions[f] = 1;
    mutex_unlock(plugin->lock);
}

int plugin_http_make_call(pluginthread_t *thread, pluginrequest_t *request, pluginresponse_t *response, int *)
{
    // STAND-IN: the call to the web service; until then an HTTP plug-in's calls fail.
    xlog(XLOG_ERROR, "%s: plugin `%s' function %d: HTTP plug-ins are not supported yet\n", __func__,
         thread->config->queue->name, request->function);
    response->result = 17;
    return 1;
}
