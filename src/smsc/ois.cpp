// STAND-IN: the OIS driver.
#include "smsc/ois.h"

int ois_func_setup(connector_t *)
{
    return 0;
}
