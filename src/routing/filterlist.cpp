// Filter lists (not built yet).
#include "routing/filterlist.h"

void filterlists_refresh(void) {}
