// Orphans (not built yet).
#include "message/orphans.h"

void orphans_init(void) {}

void orphans_refresh(dynconf3_t *) {}

void orphans_reroute(void) {}

void orphans_expire(void) {}

void orphans_cleanup(void) {}
