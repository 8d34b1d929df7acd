// Walk over the loaded plug-ins (none are loaded yet).
#include "plugin/plugin.h"

void plugin_foreach_ro(plugin_foreach_ro_func_t, void *) {}
