// Walk over the database profiles (none are configured yet).
#include "store/db.h"

void db_foreachprofile(db_foreachprofile_func_t, void *) {}
