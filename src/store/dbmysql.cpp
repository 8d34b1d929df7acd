// The MySQL driver. Profiles do not carry driver operations yet, so registering one
// fills nothing.
#include "store/dbdriver.h"

void db_mysql_register(dbprofile_t *) {}
