// STAND-IN: the connector state machine.
#include "routing/csm.h"

void csm_free(csm_t *) {}
