// STAND-IN: the flood filter.
#include "routing/flood.h"

void flood_free(flood_t *) {}
