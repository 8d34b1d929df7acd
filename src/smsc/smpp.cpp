// STAND-IN: the SMPP driver's per-connector state.
#include "smsc/smpp.h"

void smpp_cleanup_connector(connector_t *) {}
