// The programs' own HTTP transport of library drivers: none runs.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "web/httptransport.h"

void httptransport_free(connectorchild_t *) {}

void httptransport_init(connectorchild_t *) {}

int httptransport_read(connectorchild_t *, dll_encoder_arg_t *)
{
    return 0;
}

int httptransport_write(connectorchild_t *, dll_encoder_arg_t *)
{
    return 0;
}
