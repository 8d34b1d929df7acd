// STAND-IN: the GSM modem driver and its SMS PDU codec.
#include "smsc/gsm.h"

int gsm_func_setup(connector_t *)
{
    return 0;
}

int gsm_serve(connectorthread_t *)
{
    // STAND-IN: the GSM modem loop.
    return -1;
}
