// Pending balance changes of database users: charges and refunds queued per (database
// profile, user, column) as SQL terms and written in one statement per user and column
// by a flush, through the profile's credit service when it has one, else into the user
// table. The main loop flushes once a second; connectors that do not batch flush at once.
// The credit replication between gateway nodes is not built yet: USE_ZOVUSER_CREDIT is
// treated as off.
//
// Lock order: user_ops_lock is taken alone; it is never held while SQL runs or a service
// request is sent.
#pragma once

struct dbprofile_t;
struct dynconf3_t;

// The user columns a change may apply to, in the order a flush writes them.
enum user_column_t {
    COL_CREDITSLOOKUP = 0,
    COL_CREDITSSEND = 1,
    COL_CREDITSSENDDEC = 2,
    COL_CHARGE_BALANCE = 3,
    COL_COUNT = 4,
};

// The column's name in the user table ("creditssend", ...); NULL out of range.
const char *user_column_name(int column);

// Queues terms on the user's column: adds are amounts given back, subs amounts charged,
// each a run of " + amount" or " + count * amount" (NULL or "" for none). When the
// column's terms pass 1024 characters they are summed into one term each way (flushed
// instead when they do not sum). Without the pending map (before init or after shutdown)
// the change is written at once.
void user_add_op(dbprofile_t *profile, int userid, const char *username, int column,
                 const char *adds, const char *subs);

// Creates the pending map. With USE_ZOVUSER_CREDIT set, warns that credits are not shared
// between nodes and writes to the user table.
void user_ops_init(dynconf3_t *dc3);
// Writes every pending change; a change whose write failed stays pending for the next
// flush. summarize: also the per-node summing (not built).
void user_ops_flush(int summarize);
// At a refresh: nothing to re-read while credits are not shared between nodes.
void user_ops_reload(void);
// Writes what is pending, then frees the pending map; changes that still cannot be
// written are logged. REQUIRES: the database profiles still exist.
void user_ops_shutdown(void);
