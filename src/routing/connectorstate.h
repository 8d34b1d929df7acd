// The saved connector state: what a connector keeps across restarts (its forced close),
// in the store "connectorstate" keyed by the connector's name. With BACKEND_TC a Tokyo
// Cabinet hash file "<spool>/connectorstate.hdb"; with BACKEND_LEVELDB the LevelDB database
// "<spool>/leveldb/connectorstate", plus an older hash file while it still holds records
// (read when LevelDB has nothing, removed once empty). A missing record means not forced
// closed.
#pragma once
#include "store/backend.h"

struct connector_t;

// Opens the store with the backend (BACKEND_TC or BACKEND_LEVELDB); 0, or -1 when it
// cannot be opened or the backend does not fit.
int connectorstate_init(backend_t backend);
// Writes the connector's forced-close state under its name (not forced: the record goes);
// 0. A failed write is logged.
int connectorstate_save(connector_t *connector);
// Closes the store.
void connectorstate_shutdown(void);

// Sets FORCED_CLOSE on the connector when its saved state says so; never clears it.
void connectorstate_load(connector_t *connector);
