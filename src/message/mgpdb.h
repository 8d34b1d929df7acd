// The SQL tables that hold message options as columns: which option key is written to
// which column, and with which value type the database layer quotes it.
#pragma once
#include "message/mgp.h"

struct dbcol_t {
    int key;          // option key; 0 ends a column list
    const char *name; // column name, the lower-case keyword
    mgp_type_t type;  // how the value is quoted
};

struct tableinfo_t {
    const char *name;      // table name
    const char *idname;    // column of the message id
    const dbcol_t *dbcols; // ended by an entry with key 0
};

// The known tables, ended by an entry with a NULL name.
extern const tableinfo_t tableinfo[];

// The table of that name (any case); NULL when none.
const tableinfo_t *tableinfo_find(const char *name);
// The column for an option key; NULL when none or when ti is NULL.
const dbcol_t *tableinfo_findcol(const tableinfo_t *ti, int key);
