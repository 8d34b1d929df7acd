// STAND-IN: the keyword-store backends.
#include "store/kwstoredb.h"

#include "store/backend.h"

void kwstore_db_expire(void) {}

void kwstore_db_setbackend(backend_t) {}
