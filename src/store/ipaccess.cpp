// Global IP access lists (not built yet).
#include "store/ipaccess.h"

void ipaccess_refresh(dynconf3_t *) {}
