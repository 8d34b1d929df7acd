// Same-route memory (not built yet).
#include "connector/cmr.h"

void cmr_expire(void) {}

void cmr_destroy(void) {}
