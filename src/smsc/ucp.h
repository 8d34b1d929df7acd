// UCP/EMI driver: process-wide state. Not built yet: there is nothing to free.
#pragma once

// At shutdown frees the global UCP error-code maps and the list of provider messages, and
// closes the SMSC timestamp store.
void ucp_cleanup(void);
struct connector_t;
// Frees the connector's three UCP error-code maps and clears them.
void ucp_cleanup_connector(connector_t *connector);
