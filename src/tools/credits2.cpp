// The programs' own credits: nothing is charged.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "store/credits.h"

void access_chargemore(connectorchild_t *, QE *) {}

int access_take_parts(connectorchild_t *, int)
{
    return 0;
}

void access_give_back_parts(connectorchild_t *, int) {}

int access_chargeable_parts(const connector_t *, const QE *)
{
    return 1;
}
