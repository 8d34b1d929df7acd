// STAND-IN: the MGP server.
#include "routing/mgpserver.h"

int mgp_server(connectorthread_t *)
{
    return 0;
}
