// Throttles: THROTTLE sections with their counters, and the global THROTTLE_IN and
// THROTTLE_OUT lists. Not built yet: nothing throttles.
#pragma once

struct dynconf3_t;
struct throttle_t;

// (Re)creates the throttles from the THROTTLE sections and replaces the global lists; 0.
int throttling_init(dynconf3_t *dc3);
// Trims the counters of every throttle; once per main-loop pass.
void throttling_trim(void);
// Frees a throttle with its lock and both directions; NULL is ignored.
void throttle_destroy(throttle_t *throttle);
