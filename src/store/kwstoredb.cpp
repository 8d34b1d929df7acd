// Keyword-store backend (none is built yet).
#include "store/kwstoredb.h"

void kwstore_db_expire(void) {}
