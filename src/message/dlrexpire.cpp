// STAND-IN: report expiry, trimming and the import of stored and spooled records (dlr_import, dlr_checkexpire)
#include "message/dlr.h"

int dlr_import(int)
{
    return 0;
}

void dlr_checkexpire(void) {}
