// STAND-IN: the SMTP client and server connectors.
#include "web/smtp.h"

int smtp_func_setup(connector_t *)
{
    return 0;
}

int smtp_serve(connectorthread_t *)
{
    // STAND-IN: the SMTP client loop of outgoing mail connectors.
    return -1;
}

int smtp_server(connectorthread_t *)
{
    // STAND-IN: the SMTP server of incoming mail connectors.
    return 0;
}
