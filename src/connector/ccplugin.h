// Plug-ins and library drivers of a connector. Not built yet.
#pragma once

struct connector_t;

// Shuts the connector's library driver down and closes its library.
void connector_unload_plugins(connector_t *connector);
