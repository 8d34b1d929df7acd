// UCP/EMI driver: process-wide state. Not built yet: there is nothing to free.
#pragma once

// At shutdown frees the global UCP error-code maps and the list of provider messages, and
// closes the SMSC timestamp store.
void ucp_cleanup(void);
struct connector_t;
// Frees the connector's three UCP error-code maps and clears them.
void ucp_cleanup_connector(connector_t *connector);

// Fills the connector's protocol slots with the UCP driver; 0.
int ucp_func_setup(connector_t *connector);
// Loads the connector's three error-code maps (SMPP_ESME_TO_UCP_EC_MAP,
// SMPP_NEC_TO_UCP_MAP, UCP_MERR_TO_MERS_MAP; NULL for an absent key); 0, or -1 when a
// file does not read.
int ucp_load_error_maps(connector_t *connector, const char *esme_to_ec, const char *nec_to_ucp,
                        const char *merr_to_mers);
// Rebuilds the tree of UCP networks from the configured connectors.
void ucp_populate_network_tree(void);
