// STAND-IN: the UCP/EMI driver.
#include "smsc/ucp.h"

void ucp_cleanup(void) {}

void ucp_cleanup_connector(connector_t *) {}
