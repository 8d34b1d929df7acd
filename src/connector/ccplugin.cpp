// STAND-IN: the plug-in calls and library drivers of connectors.
#include "connector/ccplugin.h"

void connector_unload_plugins(connector_t *) {}
