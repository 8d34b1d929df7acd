// STAND-IN: the CIMD2 (and its text variant SMSCI) driver.
#include "smsc/cimd2.h"

int cimd2_func_setup(connector_t *)
{
    return 0;
}
