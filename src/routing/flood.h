// Flood filter of a connector: recent send times per destination. Not built yet: no
// connector has one.
#pragma once

struct flood_t;

// Frees a flood filter and its per-destination entries; NULL is ignored.
void flood_free(flood_t *flood);
