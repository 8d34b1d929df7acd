// STAND-IN: the UCP/EMI driver session (slots, TRNs, login, dispatch).
#include "smsc/ucp.h"

#include "connector/connector.h"
#include "smsc/ucptrn.h"

int ucp_func_setup(connector_t *connector)
{
    // STAND-IN: the session slots (login, send, read, keep-alive) come with the UCP session.
    connector->func_trninfo_init = ucp_trninfo_init;
    connector->func_clear_trn = ucp_clear_trn;
    connector->func_trninfo_free = ucp_trninfo_free;
    return 0;
}
