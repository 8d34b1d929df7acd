// STAND-IN: the HTTP client connector (its send and read slots and the client loop).
#include "web/http.h"

#include "connector/connector.h"
#include "web/hlrlookup.h"
#include "web/httpserver.h"

int http_func_setup(connector_t *connector)
{
    if (connector == nullptr)
        return 0;
    // Incoming connectors on the state machine read each request through this slot.
    if (connector->type == CONNECTOR_TYPE_IN)
        connector->func_readoperation = http_read_request_and_process;
    // Any HTTP connector may carry lookups whose requests wait for their results.
    hlr_init();
    return 0;
}

int http_serve(connectorthread_t *)
{
    // STAND-IN: the HTTP client loop of outgoing web connectors.
    return -1;
}
