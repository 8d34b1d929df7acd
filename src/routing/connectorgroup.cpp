// STAND-IN: connector groups loaded from CONNECTORGROUP sections.
#include "routing/connectorgroup.h"

void connectorgroup_foreach(connectorgroup_foreach_func_t, void *) {}
