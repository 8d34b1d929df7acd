// STAND-IN: the global IP access lists.
#include "store/ipaccess.h"

void ipaccess_refresh(dynconf3_t *) {}
