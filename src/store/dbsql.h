// Database handles and statement building over the database profiles. No driver is
// built yet: no profile is found, no handle is handed out, statements run nowhere.
#pragma once
#include "runtime/vbuftype.h"
#include "store/db.h"

struct dbh_t;

// The profile of that name, or NULL (also for a NULL name).
dbprofile_t *db_findprofile(const char *name);
// A handle from the profile's pool; NULL for a NULL profile.
dbh_t *dbh_fetch(dbprofile_t *profile);
// Gives the handle back and clears the pointer.
void dbh_release_ptr(dbh_t **dbh);
// Runs a statement and frees its result.
void dbh_run_sql(dbh_t *dbh, vbuf_t *sql);
// Appends the table prefix and the table name.
void db_appendtablename(vbuf_t *sql, const char *name);
// Appends the text of value as a quoted and escaped SQL string literal.
void db_append_vbuf(dbh_t *dbh, vbuf_t *sql, const vbuf_t *value);
