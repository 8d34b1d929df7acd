// STAND-IN: the SMPP driver's per-connector state.
#include "smsc/smpp.h"

void smpp_cleanup_connector(connector_t *) {}

int smpp_ucp_to_smpp_error(connector_t *, int, int defvalue)
{
    return defvalue;
}

int smpp_to_ucp_error(connector_t *, int, int defvalue, vbuf_t *)
{
    return defvalue;
}

int smpp_func_setup(connector_t *)
{
    return 0;
}

int smpp_load_ucp_to_smpp_map(connector_t *, const char *)
{
    return 0;
}
