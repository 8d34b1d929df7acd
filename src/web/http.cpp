// STAND-IN: the HTTP client and server connectors.
#include "web/http.h"

int http_func_setup(connector_t *)
{
    return 0;
}

int http_serve(connectorthread_t *)
{
    // STAND-IN: the HTTP client loop of outgoing web connectors.
    return -1;
}

int http_server(connectorthread_t *)
{
    // STAND-IN: the HTTP server of incoming web connectors.
    return 0;
}
