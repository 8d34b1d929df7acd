// The HTTP connectors' set-up of a connector's protocol slots; the outgoing side is in
// web/httpclient.cpp.
#include "web/http.h"

#include "connector/connector.h"
#include "web/httpclient.h"

int http_func_setup(connector_t *connector)
{
    http_func_setup_client(connector);
    return 0;
}

int http_server(connectorthread_t *)
{
    // STAND-IN: the HTTP server of incoming web connectors.
    return 0;
}
