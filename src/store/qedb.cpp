// STAND-IN: the message store with its backends.
#include "store/qedb.h"

int qe_db_init(void)
{
    return 0;
}

int qe_db_loadall(void)
{
    return 0;
}

void qe_db_shutdown(void) {}

void qe_db_cleanup(void) {}
