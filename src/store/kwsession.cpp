// STAND-IN: keyword sessions with their store.
#include "store/kwsession.h"

#include "store/backend.h"

int kwsessions_load(void)
{
    return 0;
}

void kwsessions_expire(void) {}

void kwsessions_shutdown(void) {}

void kwsession_db_cleanup(void) {}

// No store holds copies of sessions yet.
int kwsession_db_remove(kwsession_t *)
{
    return 0;
}

void kwsession_db_setbackend(backend_t) {}
