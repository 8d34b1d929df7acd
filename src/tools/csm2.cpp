// The programs' own connector state machine: the instance is driven directly, one thread.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "routing/csm.h"

#include "runtime/memory.h"

csm_t *csm_create(kaxcond_t *)
{
    return nullptr;
}

void csm_free(csm_t *csm)
{
    kax_free(csm);
}

int csm_handle_event(csm_t *, csm_event_t, void *)
{
    return 0;
}
