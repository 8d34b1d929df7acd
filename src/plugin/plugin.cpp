// STAND-IN: the plug-in framework: descriptors, loading and workers.
#include "plugin/plugin.h"

void plugin_foreach_ro(plugin_foreach_ro_func_t, void *) {}

void http_pluginconfig_free(http_pluginconfig_t *) {}

void http_plugin_info_free(connectorchild_t *) {}

void dll_close(void *) {}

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
