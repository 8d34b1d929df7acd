// The programs' own library-driver connectors: none is served.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "plugin/dllserve.h"

int dll_dohandle_message(message_t *, connectorchild_t *)
{
    return 0;
}

void dll_handle_incoming(connectorchild_t *, dll_encoder_arg_t *) {}

int dll_handle_incoming_answered(connectorchild_t *, dll_encoder_arg_t *)
{
    return 0;
}

int dll_serve(connectorthread_t *)
{
    return 0;
}
