// The connector-state store: what a connector keeps across restarts (a forced close).
// Not built yet: nothing is opened or saved.
#pragma once
#include "store/backend.h"

struct connector_t;

// Opens the store "connectorstate" with the backend; 0 on success.
int connectorstate_init(backend_t backend);
// Stores the connector's saved state (its forced-close bit) under its name; 0.
int connectorstate_save(connector_t *connector);
// Closes the store.
void connectorstate_shutdown(void);

// Applies the connector's saved state (its forced-close bit) to a new connector.
void connectorstate_load(connector_t *connector);
