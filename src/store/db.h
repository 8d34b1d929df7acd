// Database profiles: one per DB section of the configuration, each with its pool of
// handles. The log rotation walks the profiles to move each profile's "db." log aside. No
// profile is created yet, so the walk visits nothing.
#pragma once

struct dynconf3_t;

// The kind of database behind a profile.
enum dbprofile_type_t {
    DBPROFILE_TYPE_MYSQL = 0,
    DBPROFILE_TYPE_MONGODB = 1,
};

struct dbprofile_t {
    char *name;              // the section's name, also the name of its "db." log
    dbprofile_type_t type;
    char *dbtype;            // the section's TYPE text
};

typedef void (*db_foreachprofile_func_t)(dbprofile_t *profile, void *arg);

// Calls func with every configured profile, in array order.
void db_foreachprofile(db_foreachprofile_func_t func, void *arg);

// Reads TABLE_PREFIX and creates a profile with its pool for each DB section; 0, or -1
// when a section could not be made.
int db_createall(dynconf3_t *dc3);
// Re-reads every DB section into its existing profile.
void db_reloadall(dynconf3_t *dc3);
// Frees all profiles and the table prefix.
void db_destroy(void);
