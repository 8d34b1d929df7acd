// STAND-IN: the UCP/EMI driver.
#include "smsc/ucp.h"

#include "store/scts.h"

void ucp_cleanup(void)
{
    scts_db_shutdown();
}

void ucp_cleanup_connector(connector_t *) {}

int ucp_func_setup(connector_t *)
{
    return 0;
}

int ucp_load_error_maps(connector_t *, const char *, const char *, const char *)
{
    return 0;
}

void ucp_populate_network_tree(void) {}
