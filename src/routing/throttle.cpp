// STAND-IN: THROTTLE sections and the throttles they define.
#include "routing/throttle.h"

int throttling_init(dynconf3_t *)
{
    return 0;
}

void throttling_trim(void) {}

void throttle_destroy(throttle_t *) {}
