// STAND-IN: the UCP/EMI driver.
#include "smsc/ucp.h"

#include "connector/connector.h"
#include "smsc/ucptrn.h"

#include "store/scts.h"

void ucp_cleanup(void)
{
    scts_db_shutdown();
}

void ucp_cleanup_connector(connector_t *) {}

int ucp_func_setup(connector_t *connector)
{
    // STAND-IN: the session slots (login, send, read, keep-alive) come with the UCP session.
    connector->func_trninfo_init = ucp_trninfo_init;
    connector->func_clear_trn = ucp_clear_trn;
    connector->func_trninfo_free = ucp_trninfo_free;
    return 0;
}

int ucp_load_error_maps(connector_t *, const char *, const char *, const char *)
{
    return 0;
}

void ucp_populate_network_tree(void) {}
