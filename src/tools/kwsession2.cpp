// The programs' own keyword sessions: there are none.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "store/kwsession.h"

kwsession_t *kwsession_create0(void)
{
    return nullptr;
}

void kwsession_free2(kwsession_t *, int) {}
