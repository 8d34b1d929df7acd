// STAND-IN: the status lists of connectors, plug-ins and profiles and database requests.
#include "routing/mgpstatus.h"

void mgp_genconnectorinfo(connector_t *, mgp_oh_t *, time_t) {}

int mgp_genplugininfo(connectorthread_t *, mgp_oh_t *)
{
    return 0;
}

int mgp_gendbinfo(const char *, mgp_oh_t *)
{
    return 5;
}

int do_dbrequest(const char *, const char *, mgp_oh_t *)
{
    return 14;
}
