// STAND-IN: the fork helper.
#include "plugin/ebehelper.h"

int ebehelper_init(void)
{
    return 0;
}

void ebehelper_shutdown(void) {}

int ebe_func_setup(connector_t *)
{
    return 0;
}
