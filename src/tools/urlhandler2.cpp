// The programs' own URL-handler plug-ins: none is called.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "plugin/urlhandler.h"

int http_call_plugin(http_request_t *)
{
    return 0;
}
