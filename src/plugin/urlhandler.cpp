// STAND-IN: the URL-handler plug-ins, which find the connector's handler for the target.
#include "plugin/urlhandler.h"

#include "plugin/plugin.h"

int http_call_plugin(http_request_t *)
{
    return 0;
}

void http_plugin_info_free(connectorchild_t *) {}
