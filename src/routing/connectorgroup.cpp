// Walk over the connector groups (none exist yet).
#include "routing/connectorgroup.h"

void connectorgroup_foreach(connectorgroup_foreach_func_t, void *) {}
