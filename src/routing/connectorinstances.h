// The instances of a connector: incoming ones share the connector's listener, outgoing ones
// connect to its peer. connector_start_threads registers them after every reading.
#pragma once

struct connector_t;

// Starts the missing instance threads of an incoming connector (and its listener); 0, or -1
// when the connector could not be registered.
int connector_register_incoming(connector_t *connector);
// Starts the missing instance threads of an outgoing connector; 0, or -1 on failure.
int connector_register_outgoing(connector_t *connector);
