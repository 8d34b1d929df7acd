// STAND-IN: connector groups loaded from CONNECTORGROUP sections.
#include "routing/connectorgroup.h"

#include "connector/ccqueue.h"
#include "connector/connector.h"

void connectorgroup_foreach(connectorgroup_foreach_func_t, void *) {}

// Without groups a name is a connector or nothing.
connector_t *connector_get_routing_target(const char *name, QE *, int *)
{
    return connector_getbyname(name);
}

int connectorgroup_create_all(dynconf3_t *)
{
    return 0;
}

connectorgroup_t *connectorgroup_get(const char *)
{
    return nullptr;
}

int connectorgroup_exists(const char *)
{
    return 0;
}

connector_t *connectorgroup_get_next_target(connectorgroup_t *, QE *, int *)
{
    // STAND-IN: the member choice of connector groups.
    return nullptr;
}

int connector_maxqueuesize_reached(connector_t *connector, time_t *)
{
    // STAND-IN: the queue limit test that reads the clock once per routing pass.
    return connector_maxqueuesize_reached(connector);
}
