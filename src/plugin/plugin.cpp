// STAND-IN: the plug-in framework: descriptors, loading, workers and calls.
#include "plugin/plugin.h"

#include "plugin/pluginrequest.h"

plugin_dispatch_t plugin_dispatch;

void plugin_foreach_ro(plugin_foreach_ro_func_t, void *) {}

void http_pluginconfig_free(http_pluginconfig_t *) {}

void http_plugin_info_free(connectorchild_t *) {}

void dll_close(void *) {}

int dll_func_setup(connector_t *)
{
    return 0;
}

int plugin_createall(dynconf3_t *)
{
    return 0;
}

int plugins_start(dynconf3_t *)
{
    return 0;
}

void plugin_stop_all(void) {}

void plugin_shutdown(void) {}

int plugin_call(http_pluginconfig_t *pluginconfig, pluginrequest_t *request,
                pluginresponse_t **responsep)
{
    if (plugin_dispatch.call != nullptr)
        return plugin_dispatch.call(pluginconfig, request, responsep);
    // No plug-in runs: the request is consumed and the message passes.
    pluginrequest_free(request);
    if (responsep != nullptr)
        *responsep = nullptr;
    return 0;
}

int pluginconfig_have(http_pluginconfig_t *pluginconfig, int function)
{
    if ((unsigned)function > 25)
        return 0;
    if (plugin_dispatch.have != nullptr)
        return plugin_dispatch.have(pluginconfig, function);
    return 0;
}
