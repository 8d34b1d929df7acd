// Database drivers: the registrations that map a DB section's TYPE to the function that
// fills a profile's driver operations. The daemon registers the MySQL driver before it
// reads the configuration.
#pragma once
#include "store/db.h"

// Fills a profile's driver operations; also called once with NULL when the list is cleared.
typedef void (*db_registrar_t)(dbprofile_t *profile);

struct db_registrar_entry_t {
    int type;
    const char *dbtype;  // kept by reference, compared exactly
    db_registrar_t registrar;
};

void db_add_registrar(int type, const char *dbtype, db_registrar_t registrar);
// Calls each registrar with NULL, then frees the list.
void db_clear_registrars(void);
// The registration of that type name, or NULL.
db_registrar_entry_t *db_find_registrar(const char *dbtype);

// The MySQL driver (dbmysql.h).
void db_mysql_register(dbprofile_t *profile);
