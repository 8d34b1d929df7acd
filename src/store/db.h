// Database profiles: one per DB section of the configuration. The log rotation walks
// them to move each profile's "db." log aside; no profiles are configured yet, so the
// walk visits nothing.
#pragma once

struct dbprofile_t {
    char *name;  // the section's name, also the name of its "db." log
};

typedef void (*db_foreachprofile_func_t)(dbprofile_t *profile, void *arg);

// Calls func with every configured profile, in array order.
void db_foreachprofile(db_foreachprofile_func_t func, void *arg);
