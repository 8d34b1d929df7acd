// Storage backends of the record stores and the database schema version. Each store has
// its own backend key (BACKEND_SEQNO, BACKEND_KWSESSION, ...) that falls back to the
// general BACKEND and then to the store's default; the selection is made and installed
// before anything opens the store.
#pragma once
#include "daemon/confkeys.h"
#include "store/backend.h"

struct dbprofile_t;
struct dynconf3_t;
struct service_t;

// The backend selected by key name: "FILE" or "TC" Tokyo Cabinet, "LEVELDB" LevelDB
// (exact case), empty the default. Any other text names a DB section (checked only when
// dbprofilep is given; always refused) or a SERVICE section (checked only when servicep is
// given; sets *servicep and gives BACKEND_SERVICE). BACKEND_NONE when refused, the reason
// reported through pipelog. dbprofilep and servicep are cleared first.
backend_t backend_from_key(dynconf3_t *dc3, conf_name_t name, backend_t default_backend,
                           dbprofile_t **dbprofilep, service_t **servicep);
// Selects a store's backend with both checks and installs it with set_backend, or hands a
// selected service to use_service (NULL: the store cannot use services, which is refused).
// 0 or -1.
int zov_backend_set(dynconf3_t *dc3, conf_name_t name, backend_t default_backend,
                    store_useservice_func_t use_service, store_setbackend_func_t set_backend);

// The schema version of the DBPROFILE database (not built yet: without a database profile
// there is nothing to check). 0 when the daemon may run, -1 when it must not.
int zov_versioncheck(void);
// Builds the upgrade statements and runs (forreal 1) or prints them; *any 1 when the schema
// was not up to date. 0, -1, or the database's error of the first critical statement.
int zov_upgradeschema(int forreal, int *any);
