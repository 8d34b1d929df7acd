// A driver whose login always fails, for the tests: the service refuses it with code 77
// before anything is sent.
#include "connector/connector.h"
#include "plugin/dllencoder.h"

extern "C" {

int driver_setup(const char *, connector_t *)
{
    return 1; // own transport: none needed
}

int driver_encodelogin(connectorchild_t *, dll_encoder_arg_t *arg)
{
    arg->error = 77;
    return 2;
}

int driver_encodemessage(connectorchild_t *, dll_encoder_arg_t *)
{
    return 0;
}
}
