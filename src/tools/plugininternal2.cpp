// The programs' own external plug-in server calls: none is made.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "plugin/plugininternal.h"

int http_plugin_call_eei(http_request_t *, http_pluginconfig_t *)
{
    return 0;
}
