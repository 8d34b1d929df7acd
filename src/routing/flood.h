// Flood filter of a connector: recent send times per destination. Not built yet: no
// connector has one.
#pragma once
#include <ctime>

struct QE;
struct connectorchild_t;
struct flood_t;

// Frees a flood filter and its per-destination entries; NULL is ignored.
void flood_free(flood_t *flood);
// 0 when qe may pass the filter of the instance's connector at now (monotonic seconds);
// 8 when its destination is missing or floods.
int flood_isok(connectorchild_t *cc, QE *qe, time_t now);

// The flood filter of a FLOOD value in *flood (NULL for none); 0, or -1 when the value
// does not parse.
int flood_create(const char *text, flood_t **flood);
