// SMPP driver: what the connector core calls in it. Not built yet: no maps exist, so no
// error code is mapped.
#pragma once

struct connector_t;
struct vbuf_t;

// Frees the connector's UCP-to-SMPP error map and clears it.
void smpp_cleanup_connector(connector_t *connector);

// The SMPP error code that the connector's UCP-to-SMPP map gives for a UCP error code rc,
// or defvalue when the map has none.
int smpp_ucp_to_smpp_error(connector_t *connector, int rc, int defvalue);
// The UCP error code that the SMPP-to-UCP error-code map gives for an SMPP error code rc,
// with its error text into errmess (when given), or defvalue when the map has none.
int smpp_to_ucp_error(connector_t *connector, int rc, int defvalue, vbuf_t *errmess);

// Fills the connector's protocol slots with the SMPP driver; 0.
int smpp_func_setup(connector_t *connector);
// Reads the connector's UCP-to-SMPP error map (UCP_TO_SMPP_MAP) from filename; 0, or -1
// when the file does not read.
int smpp_load_ucp_to_smpp_map(connector_t *connector, const char *filename);
