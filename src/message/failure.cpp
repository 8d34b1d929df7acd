// STAND-IN: paused destinations.
#include "message/failure.h"

int failure_init(dynconf3_t *)
{
    return 0;
}

int failure_blocked(const vbuf_t *)
{
    return 0;
}
