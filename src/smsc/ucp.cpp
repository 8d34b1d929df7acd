// STAND-IN: the UCP/EMI driver.
#include "smsc/ucp.h"

void ucp_cleanup(void) {}
