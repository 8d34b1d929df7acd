// STAND-IN: the delivery-report store with its backends.
#include "store/dlrdb.h"

void dlr_db_cleanup(void) {}
