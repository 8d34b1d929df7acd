// STAND-IN: the plug-in framework: descriptors, loading and workers.
#include "plugin/plugin.h"

void plugin_foreach_ro(plugin_foreach_ro_func_t, void *) {}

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
