// The programs' own route targets: there are none.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "routing/routetarget.h"

int rle_addout(routetarget_t *, const char *, const char *)
{
    return 0;
}

routetarget_t *routetarget_create(void)
{
    return nullptr;
}

routetarget_t *routetarget_dup(const routetarget_t *)
{
    return nullptr;
}

void routetarget_free(routetarget_t *) {}
