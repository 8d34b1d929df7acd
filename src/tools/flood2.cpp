// The programs' own flood filters: none applies.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "routing/flood.h"

// flood_from_string makes none, so there is never one to free.
void flood_free(flood_t *) {}

flood_t *flood_from_string(const char *)
{
    return nullptr;
}

int flood_isok(connectorchild_t *, QE *, time_t)
{
    return 0;
}
