// STAND-IN: the plug-in framework: descriptors, loading, workers and calls.
#include "plugin/plugin.h"

#include "plugin/pluginrequest.h"
#include "runtime/memory.h"

plugin_dispatch_t plugin_dispatch;
plugin_lookup_t plugin_lookup;

void plugin_foreach_ro(plugin_foreach_ro_func_t, void *) {}

http_pluginconfig_t *http_pluginconfig_create(void)
{
    auto *plugin = static_cast<http_pluginconfig_t *>(kax_calloc(1, sizeof(http_pluginconfig_t)));
    vbuf_init0(&plugin->prefix);
    vbuf_init0(&plugin->eei_server);
    return plugin;
}

void http_pluginconfig_free(http_pluginconfig_t *plugin)
{
    if (plugin == nullptr)
        return;
    kax_free(plugin->filename);
    kax_free(plugin->funcname);
    vbuf_freeptr(&plugin->prefix);
    vbuf_freeptr(&plugin->eei_server);
    dll_close(plugin->dllhandle);
    kax_free(plugin);
}

int http_pluginconfig_open(http_pluginconfig_t *plugin)
{
    // STAND-IN: the plug-in framework opens the library and looks up its entry points.
    if (plugin == nullptr || plugin->filename == nullptr)
        return 0;
    if (plugin->dllhandle == nullptr)
        plugin->dllhandle = dll_open(plugin->filename);
    return plugin->dllhandle != nullptr ? 1 : 0;
}

http_pluginconfig_t *plugin_find(const char *name)
{
    // STAND-IN: the configured plug-ins of the PLUGIN sections.
    if (name == nullptr || plugin_lookup.find == nullptr)
        return nullptr;
    return plugin_lookup.find(name);
}

int dll_eei_open(connector_t *, const char *, const char *)
{
    // STAND-IN: external-program drivers through the EEI server.
    return 0;
}

void http_plugin_info_free(connectorchild_t *) {}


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
