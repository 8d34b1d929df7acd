// STAND-IN: the SMTP client and server connectors.
#include "web/smtp.h"

int smtp_func_setup(connector_t *)
{
    return 0;
}
