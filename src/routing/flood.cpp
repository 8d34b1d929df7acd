// STAND-IN: the flood filter.
#include "routing/flood.h"

void flood_free(flood_t *) {}

// No connector has a filter, so everything passes.
int flood_isok(connectorchild_t *, QE *, time_t)
{
    return 0;
}

int flood_create(const char *, flood_t **flood)
{
    *flood = nullptr;
    return 0;
}
