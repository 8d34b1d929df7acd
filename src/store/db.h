// Database profiles: one per DB section of the configuration, each with a driver picked by
// its TYPE (registered before the configuration is read) and a pool of connection handles
// made on demand. Callers fetch a handle, build SQL with the quoting helpers of dbsql.h, run
// it and read the result set (dbresult.h).
//
// Lock order: a pool's lock (a handle is made under it), then a handle's lock, then its
// profile's lock. The pool registry's lock is taken alone; a profile's lock is never held
// while a pool or the pool registry is entered.
#pragma once
#include <cstdint>
#include <ctime>

#include "message/mgp.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/pool.h"
#include "runtime/vbuftype.h"
#include "store/dbresult.h"

struct dynconf3_t;
struct service_t;

// Number of the driver registration that made a profile.
enum db_type_t {
    DB_TYPE_MYSQL = 0,
};
// Type numbers the daemon's backend checks name.
enum dbprofile_type_t {
    DBPROFILE_TYPE_MYSQL = 0,
    DBPROFILE_TYPE_MONGODB = 1,
};

enum db_state_t {
    DB_STATE_CLOSED = 0,
    DB_STATE_BOUND = 1,
    DB_STATE_ERROR = 2,
};

// DBH.flags: reconnect on next use (set by a reload).
#define DBH_FLAG_RECONNECT 0x1

// How long a driver that reconnects on its own keeps trying before the statement that
// needs the connection fails: long enough to ride out a server restart.
#define DB_RECONNECT_LIMIT_MS 15000

struct dbh_t;
typedef dbh_t DBH;

struct dbprofile_t {
    int type;                // db_type_t of the registration
    int instances;           // INSTANCES: most handles
    int charset;             // character code the database exchanges; 0 after creation
    char *dbtype;            // TYPE
    char *name;              // the section's name, also the name of its "db." log
    char *host, *dbname, *username, *password, *socket; // NULL when empty
    char *pluginname;        // PLUGIN
    mutex_t *lock;           // guards the settings and charset
    pbuf_t addresses;        // url_t to try when connecting, owned
    char *port;              // decimal text
    pool_t *dbhs;            // the handles
    int (*func_init)(DBH *dbh);
    int (*func_appendquoted)(DBH *dbh, vbuf_t *buf, mgp_option_t *opt, mgp_type_t type);
    int (*func_appendsql)(DBH *dbh, vbuf_t *buf, int word);
    int (*func_appendid)(DBH *dbh, vbuf_t *buf, const char *table);
    void (*func_close)(DBH *dbh);
    int (*func_exec)(DBH *dbh, const vbuf_t *sql, int charset, int *err);
    char *credit_service_name; // CREDIT_SERVICE
    // Reconnecting, guarded by lock. reconnect_limit_ms is DB_RECONNECT_LIMIT_MS from
    // creation (tests lower it). down_since_ms is the monotonic time of the first failed
    // connection since the last good one (0 while the database answers); once it is older
    // than the limit the driver declares an outage (logged once): statements then try one
    // connection each and fail at once, until one gets through.
    int reconnect_limit_ms;
    int64_t down_since_ms;
    int outage;
};

struct dbh_t {
    dbprofile_t *profile;
    int instance;            // handles in the pool when this one was made
    int flags;               // DBH_FLAG_*
    db_state_t state;
    void *dbh;               // the driver's connection
    dbresult_t *dbresult;    // result of the last statement, handed to the caller
    mutex_t *lock;           // held by a driver for one driver call
    time_t opened_at;        // monotonic seconds of the last (re)connection
};

typedef void (*db_foreachprofile_func_t)(dbprofile_t *profile, void *arg);

// Reads TABLE_PREFIX and creates a profile with its pool for each DB section; 0, or -1
// when a section could not be made (the others exist).
int db_createall(dynconf3_t *dc3);
// Re-reads every DB section into its profile; every handle reconnects on its next use.
void db_reloadall(dynconf3_t *dc3);
// The profile of that name (exact comparison), or NULL.
dbprofile_t *db_findprofile(const char *name);
// The profile that the general DBPROFILE names (the daemon's global profile), or NULL.
dbprofile_t *db_getglobalprofile(void);
void db_foreachprofile(db_foreachprofile_func_t func, void *arg);
// func(handle, arg) for each handle: idle ones now, busy ones when they come back.
void dbprofile_foreach_instance(dbprofile_t *profile, pbuf_func_foreach_t func, void *arg);
void dbprofile_lock(dbprofile_t *profile);
void dbprofile_unlock(dbprofile_t *profile);
void dbprofile_free(dbprofile_t *profile);
service_t *db_get_credit_service(dbprofile_t *profile);
// Frees all profiles and the table prefix.
void db_destroy(void);

// Pool operations: a new handle, opened by its driver (error state when that fails).
resource_t dbh_create(const void *profile);
void dbh_free(resource_t dbh);
int dbh_init(DBH *dbh);

// A handle for exclusive use; waits while all INSTANCES are busy. NULL for a NULL profile.
DBH *dbh_fetch(dbprofile_t *profile);
void dbh_release(DBH *dbh);
void dbh_release_ptr(DBH **dbh);

// Runs one statement; the result set stays in dbh->dbresult. 0 or -1.
int db_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err);
// Runs one statement (SQL in character code charset) and returns its result set, which the
// caller frees; NULL on failure.
dbresult_t *dbh_fetch_sql(DBH *dbh, const vbuf_t *sql, int charset);
// Runs an ISO-8859-1 statement and discards the result.
void dbh_run_sql(DBH *dbh, const vbuf_t *sql);
dbresult_t *db_fetch_sql2(dbprofile_t *profile, const vbuf_t *sql, int charset);
dbresult_t *db_fetch_sql(dbprofile_t *profile, const vbuf_t *sql);
// 0 when the statement succeeded, -1 otherwise.
int db_run_sql(dbprofile_t *profile, const vbuf_t *sql);

// SQL text helpers; they append to buf.
// An absent or deleted option gives NULL (string) or 0 (other types).
void db_appendquoted(DBH *dbh, vbuf_t *buf, mgp_option_t *opt, mgp_type_t type);
// The quoting used when the driver has none.
void db_append_quoted_option(vbuf_t *buf, mgp_option_t *opt, mgp_type_t type);
void db_appendstring2(DBH *dbh, vbuf_t *buf, const char *text, int len);
void db_appendstring(DBH *dbh, vbuf_t *buf, const char *text);
void db_append_vbuf(DBH *dbh, vbuf_t *buf, const vbuf_t *value);
// Word 1 "DESCRIBE", 2 "DATETIME", 3 "VARCHAR", unless the driver writes its own.
void db_appendsql(DBH *dbh, vbuf_t *buf, int word);
// An id expression for a new row of the table (the driver's; nothing by default).
void db_appendid(DBH *dbh, vbuf_t *buf, const char *table);
// TABLE_PREFIX and the table name.
void db_appendtablename(vbuf_t *buf, const char *table);
