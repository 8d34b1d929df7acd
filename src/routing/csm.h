// Connector state machine: the libevent loop that drives an instance on events. Not built
// yet: no instance has a machine.
#pragma once

struct csm_t;

// Frees a state machine; NULL is ignored.
void csm_free(csm_t *csm);
