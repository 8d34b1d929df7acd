// STAND-IN: the route worker and the ROUTE router.
#include "routing/routeworker.h"

int connector_routeworker(void *, kaxthread_t *)
{
    return 1;
}

int router_serve(connectorthread_t *)
{
    return 0;
}
