// STAND-IN: the keyword store.
#include "message/kwstore.h"

int kwstore_init(void)
{
    return 0;
}

void kwstore_refresh(dynconf3_t *) {}

void kwstore_shutdown(void) {}

void kwstore_add(QE *) {}
