// Flood filter of a connector (option FLOOD, "interval:count"): the recent receive times
// per destination. A message to a destination that already had count messages within the
// interval is refused, the session is told to unbind and the user is locked for a while.
#pragma once
#include <ctime>

struct QE;
struct connectorchild_t;
struct flood_t;

// The filter of a FLOOD value: an interval in the duration syntax (a number with an
// optional unit s, m, h, d or w), a colon and a message count of at least 1. NULL when the
// text does not parse. The caller's, freed with flood_free.
flood_t *flood_from_string(const char *text);
// Frees a flood filter and its per-destination entries; NULL is ignored.
void flood_free(flood_t *flood);
// 0 when qe may pass the filter of the instance's connector at now (monotonic seconds);
// 8 when its destination is missing or floods. The time is recorded even for a refused
// message, so a sender who keeps flooding stays refused.
int flood_isok(connectorchild_t *cc, QE *qe, time_t now);

// The flood filter of a FLOOD value in *flood (NULL for none); 0, or -1 when the value
// does not parse.
int flood_create(const char *text, flood_t **flood);

// The number of destinations the filter holds (0 for NULL).
long flood_size(flood_t *flood);
