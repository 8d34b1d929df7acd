// Storage backends of the record stores and the database schema version. Each store has
// its own backend key (BACKEND_SEQNO, BACKEND_KWSESSION, ...) that falls back to the
// general BACKEND and then to the store's default; the selection is made and installed
// before anything opens the store. The DBPROFILE database carries its schema version in
// table zovsystem: start-up refuses one that is too old or unknown, and --upgradedb and
// --upgradesql run or print the ladder of statements that brings an older one to
// ZOV_SCHEMA_VERSION.
#pragma once
#include "daemon/confkeys.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"
#include "store/backend.h"
#include "store/db.h"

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

// The schema version this program expects in the DBPROFILE database.
#define ZOV_SCHEMA_VERSION 47

// One statement of the schema upgrade. A pbuf of them owns them (func_free db_cmd_free).
struct db_cmd_t {
    int critical; // 1: its failure stops the upgrade
    vbuf_t sql;
    DBH *dbh;     // borrowed: the handle it runs on
};
void db_cmd_free(void *cmd);

// Reads the schema version of the global profile (row "zovschema" of table zovsystem) into
// *version: -1 when there is no profile, no row, no number or the query failed. 0.
int zov_loadversions(int *version);
// 0 when the daemon may run against the DBPROFILE database (also when there is none),
// -1 when it must not; the reason has gone through pipelog. Sets globalprofile_schema.
int zov_versioncheck(void);
// Appends to cmds (db_cmd_t, owned by cmds) the statements that bring the schema from
// version `from` (-1: no version row) to from+1, built for dbh's driver; -1 for a version
// the ladder does not know.
int zov_upgradestep(DBH *dbh, int from, pbuf_t *cmds);
// Runs (forreal 1) or prints (0) one statement; 0, or for a critical statement that failed
// the database's error code (14 when there was no result).
int zov_runsql(db_cmd_t *cmd, int forreal);
// Builds the upgrade statements from the stored version and runs (forreal 1, after the
// operator's consent unless yes_entered) or prints them on standard error; *any 1 when the
// schema was not up to date. 0; -1 when the profile is missing, the operator declined or
// the stored version is one this program cannot upgrade; or the error code of the first
// critical statement that failed (the later ones are skipped).
int zov_upgradeschema(int forreal, int *any);
