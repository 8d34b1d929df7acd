// The HTTP client and server connectors: their set-up of a connector's protocol slots and
// their loops. The server is in web/httpserver.h.
#pragma once

struct connector_t;

// Fills the connector's protocol slots for HTTP (an incoming connector reads through the
// server's request reader) and creates the table of waiting number lookups once; 0.
int http_func_setup(connector_t *connector);

struct connectorthread_t;
// The send loop of an outgoing HTTP instance (web/httpclient.h); 0 when the instance must
// stop.
int http_serve(connectorthread_t *ct);
// The server of an accepted incoming one (web/httpserver.h). 0.
int http_server(connectorthread_t *ct);
