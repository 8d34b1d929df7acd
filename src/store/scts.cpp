// STAND-IN: the SMSC timestamp store with its backends.
#include "store/scts.h"

int scts_db_init(void)
{
    return 0;
}

void scts_db_trim(void) {}
