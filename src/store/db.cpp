// Database profiles (no driver is built yet: no profile is created, and the walk visits
// nothing).
#include "store/db.h"

void db_foreachprofile(db_foreachprofile_func_t, void *) {}

int db_createall(dynconf3_t *)
{
    return 0;
}

void db_reloadall(dynconf3_t *) {}

void db_destroy(void) {}
