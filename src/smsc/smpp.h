// SMPP driver: what the connector core calls in it. Not built yet: no maps exist.
#pragma once

struct connector_t;

// Frees the connector's UCP-to-SMPP error map and clears it.
void smpp_cleanup_connector(connector_t *connector);
