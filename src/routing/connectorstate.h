// The connector-state store: what a connector keeps across restarts (a forced close).
// Not built yet: nothing is opened.
#pragma once
#include "store/backend.h"

// Opens the store "connectorstate" with the backend; 0 on success.
int connectorstate_init(backend_t backend);
// Closes the store.
void connectorstate_shutdown(void);
