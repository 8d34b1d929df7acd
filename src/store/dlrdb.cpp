// Delivery-report store operations (no backend is built yet).
#include "store/dlrdb.h"

void dlr_db_cleanup(void) {}
