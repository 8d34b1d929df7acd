// STAND-IN: routing files and the keyword-session routing.
#include "routing/routelist.h"

int routelist_init(int)
{
    return 0;
}

void routelist_refresh(dynconf3_t *) {}

void routelist_shutdown(void) {}

// No routing file is loaded, so no list has a name.
const char *routelist_filename(const routelist_t *)
{
    return nullptr;
}
