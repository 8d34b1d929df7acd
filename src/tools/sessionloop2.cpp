// The programs' own session loop checks: nothing to poll.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "routing/sessionloop.h"

int check_pollreceive(connectorthread_t *, int, void *)
{
    return 0;
}

void ct_update_for_outgoing(connectorthread_t *, int *, int *) {}
