// Paused destinations (not built yet: off).
#include "message/failure.h"

int failure_init(dynconf3_t *)
{
    return 0;
}
