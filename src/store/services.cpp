// STAND-IN: named HTTP services.
#include "store/services.h"

void services_init(void) {}

int services_create_all(dynconf3_t *)
{
    return 0;
}

void services_stop_all(void) {}

void services_cleanup(void) {}

service_t *service_find(const char *)
{
    return nullptr;
}
