// Without database drivers there are no profiles and no handles.
#include "store/dbsql.h"

// Stands in for the profile and handle functions: lookups return null and running SQL does
// nothing, while the append helpers still build text.
dbprofile_t *db_findprofile(const char *) { return nullptr; }

dbh_t *dbh_fetch(dbprofile_t *) { return nullptr; }

void dbh_release_ptr(dbh_t **dbh)
{
    if (dbh != nullptr)
        *dbh = nullptr;
}

void dbh_run_sql(dbh_t *, vbuf_t *) {}

void db_appendtablename(vbuf_t *sql, const char *name)
{
    if (sql != nullptr && name != nullptr)
        vbuf_append(sql, name);
}

void db_append_vbuf(dbh_t *, vbuf_t *sql, const vbuf_t *value)
{
    if (sql == nullptr)
        return;
    vbuf_appendbyte(sql, '\'');
    if (value != nullptr) {
        for (uint32_t i = 0; i < value->len; i++) {
            char c = (char)value->ptr[i];
            // Quotes and backslashes get a backslash in front, so it's becomes 'it\'s'; a null
            // value gives ''.
            if (c == '\'' || c == '\\')
                vbuf_appendbyte(sql, '\\');
            vbuf_appendbyte(sql, c);
        }
    }
    vbuf_appendbyte(sql, '\'');
}
