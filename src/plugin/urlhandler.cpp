// STAND-IN: the URL-handler plug-ins, which find the connector's handler for the target.
#include "plugin/urlhandler.h"

int http_call_plugin(http_request_t *)
{
    return 0;
}
