// STAND-IN: the EBE and library-driver instance loops.
#include "plugin/dllserve.h"

int ebe_serve(connectorthread_t *)
{
    return -1;
}

int dll_serve(connectorthread_t *)
{
    return -1;
}
