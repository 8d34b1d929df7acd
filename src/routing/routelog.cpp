// STAND-IN: the route log, kept locally or in the database.
#include "routing/routelog.h"

int routelog_init(dynconf3_t *)
{
    return 0;
}

void routelog_load(void) {}

void routelog_refresh(dynconf3_t *) {}

void routelog_destroy(void) {}

void routelog_add(connectorchild_t *, QE *, int, const char *, int, int) {}
