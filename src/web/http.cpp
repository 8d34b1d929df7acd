// The HTTP connectors' set-up of a connector's protocol slots; the outgoing side is in
// web/httpclient.cpp, the incoming one in web/httpserver.cpp.
#include "web/http.h"

#include "connector/connector.h"
#include "web/hlrlookup.h"
#include "web/httpclient.h"
#include "web/httpserver.h"

int http_func_setup(connector_t *connector)
{
    if (connector == nullptr)
        return 0;
    http_func_setup_client(connector);
    // Incoming connectors on the state machine read each request through this slot.
    if (connector->type == CONNECTOR_TYPE_IN)
        connector->func_readoperation = http_read_request_and_process;
    // Any HTTP connector may carry lookups whose requests wait for their results.
    hlr_init();
    return 0;
}
