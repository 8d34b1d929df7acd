// The HTTP client and server connectors: their set-up of a connector's protocol slots. Not built yet.
#pragma once

struct connector_t;

// Fills the connector's protocol slots for HTTP; 0.
int http_func_setup(connector_t *connector);

struct connectorthread_t;
// The send loop of an outgoing HTTP instance (web/httpclient.h); 0 when the instance must
// stop.
int http_serve(connectorthread_t *ct);
// The server of an accepted incoming one. 0.
int http_server(connectorthread_t *ct);
