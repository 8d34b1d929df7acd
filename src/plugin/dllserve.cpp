// STAND-IN: the library-driver instance loop.
#include "plugin/dllserve.h"

int dll_serve(connectorthread_t *)
{
    return -1;
}
