// UCP error-code maps: SMPP command status to UCP EC (with an optional SM text), SMPP
// network and message errors to a notification's RSN and MERR, and MERR to its text.
// Per-connector maps live on the connector (built at creation, freed at tear-down); the
// global maps are built once by the first UCP connector and freed only at exit.
// Connector creation enters through ucp_load_maps, the three map readers and
// ucp_populate_network_tree (smsc/ucp.h).
#pragma once
#include "runtime/vbuftype.h"

struct connector_t;
struct connectorchild_t;

// Builds the connector's SMPP status to EC map with its built-in rows (when it has none),
// the global message-error map once with the rows of the global SMPP_ESME_TO_UCP_MAP file
// global_message_error_file, and reads the global MERR text file once (when none has been
// read and the name is neither NULL nor empty). Both names are the caller's: connector
// creation holds the configuration lock, and nothing here reads a general key. 0, or -1
// when a file does not read.
int ucp_load_maps(connector_t *connector, const char *global_merr_file,
                  const char *global_message_error_file);
// Reads a file into the connector's SMPP status to EC map; 0 or -1.
int ucp_read_esme_to_ec_map(connector_t *connector, const char *filename);
// Creates the connector's network-error map and reads the file into it; 0 or -1.
int ucp_read_smpp_nec_to_ucp_map(connector_t *connector, const char *filename);
// Reads a MERR text file into the connector's text map, or the global one when connector
// is NULL; nothing (0) without a file name; 0 or -1.
int ucp_read_merr_to_mers_map(connector_t *connector, const char *filename);

// Lookups: a found row replaces both *rsn and *merr, nothing found leaves them unchanged.
// Network error: the connector's map of cc (may be NULL), then the global one.
void ucp_from_network_error(connectorchild_t *cc, int code, int *rsn, int *merr);
// Message error: the global map only.
void ucp_from_message_error(int code, int *rsn, int *merr);
// Appends the text of a MERR: the global text map, then the connector's, then the built-in
// texts; nothing when none has it. cc may be NULL.
void append_mers(connectorchild_t *cc, vbuf_t *vbuf, int merr);

// SMPP command status to UCP EC through the connector's map; defvalue when the status is
// not there. A row's text goes into sm when sm is not NULL.
int ucp_smpp_status_to_ec(connector_t *connector, int status, int defvalue, vbuf_t *sm);

// Frees the global maps (the exit path of ucp_cleanup).
void ucp_free_global_maps(void);
