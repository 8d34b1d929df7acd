// STAND-IN: the delivery-report store with its backends.
#include "store/dlrdb.h"

#include "store/backend.h"

void dlr_db_cleanup(void) {}

void dlr_db_setbackend(backend_t) {}
