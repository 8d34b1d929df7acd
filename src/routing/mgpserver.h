// The daemon side of MGP: one accepted client session of an incoming MGP connector.
#pragma once

struct connectorthread_t;

// Serves the session until the client logs out or the connection ends. 0.
int mgp_server(connectorthread_t *ct);
