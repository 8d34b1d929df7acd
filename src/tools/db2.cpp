// The programs' own database access: there is no database.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "store/db.h"

void db_append_vbuf(DBH *, vbuf_t *, const vbuf_t *) {}

void db_appendquoted(DBH *, vbuf_t *, mgp_option_t *, mgp_type_t) {}

void db_appendstring(DBH *, vbuf_t *, const char *) {}

void db_appendstring2(DBH *, vbuf_t *, const char *, int) {}

void db_appendtablename(vbuf_t *, const char *) {}

dbresult_t *db_fetch_sql(dbprofile_t *, const vbuf_t *)
{
    return nullptr;
}

void db_foreachprofile(db_foreachprofile_func_t, void *) {}

dbprofile_t *db_getglobalprofile(void)
{
    return nullptr;
}

DBH *dbh_fetch(dbprofile_t *)
{
    return nullptr;
}

dbresult_t *dbh_fetch_sql(DBH *, const vbuf_t *, int)
{
    return nullptr;
}

void dbh_release(DBH *) {}

void dbh_release_ptr(DBH **) {}

void dbh_run_sql(DBH *, const vbuf_t *) {}
