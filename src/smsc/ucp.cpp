// STAND-IN: the UCP/EMI driver session (slots, TRNs, login, dispatch).
#include "smsc/ucp.h"

int ucp_func_setup(connector_t *)
{
    return 0;
}
