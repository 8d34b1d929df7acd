// The programs' own plug-ins: none is configured or called; a driver library can still be loaded.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "plugin/plugin.h"

#include <dlfcn.h>

#include "runtime/log.h"

void dll_close(void *) {}

int dll_func_setup(connector_t *)
{
    return 0;
}

void *dll_open(const char *name)
{
    return dll_open2(name, 1);
}

void *dll_open2(const char *name, int global)
{
    void *handle = dlopen(name, RTLD_NOW | (global ? RTLD_GLOBAL : 0));
    if (handle == nullptr)
        xlog(XLOG_DEBUG2, "%s: dlopen %s returned %p: %s\n", "dll_open2", name, handle, dlerror());
    return handle;
}

void http_plugin_info_free(connectorchild_t *) {}

void http_pluginconfig_checktimestamp(http_pluginconfig_t *) {}

http_pluginconfig_t *http_pluginconfig_create(void)
{
    return nullptr;
}

void http_pluginconfig_free(http_pluginconfig_t *) {}

int http_pluginconfig_open(http_pluginconfig_t *)
{
    return 0;
}

int plugin_call(http_pluginconfig_t *, pluginrequest_t *, pluginresponse_t **)
{
    return 0;
}

http_pluginconfig_t *plugin_find(const char *)
{
    return nullptr;
}

void plugin_foreach(plugin_foreach_func_t, void *) {}

void plugin_foreach_ro(plugin_foreach_ro_func_t, void *) {}

const char *plugin_function_name(int)
{
    return nullptr;
}

int pluginconfig_have(http_pluginconfig_t *, int)
{
    return 0;
}
