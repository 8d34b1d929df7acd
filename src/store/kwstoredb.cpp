// STAND-IN: the keyword-store backends.
#include "store/kwstoredb.h"

void kwstore_db_expire(void) {}
