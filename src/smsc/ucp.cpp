// UCP/EMI driver state (not built yet).
#include "smsc/ucp.h"

void ucp_cleanup(void) {}
