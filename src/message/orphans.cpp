// STAND-IN: orphans: messages whose connector has gone.
#include "message/orphans.h"

#include "message/qe.h"

void orphans_init(void) {}

void orphans_refresh(dynconf3_t *) {}

void orphans_reroute(void) {}

void orphans_expire(void) {}

void orphans_flush(void) {}

void orphans_cleanup(void) {}

orphans_dispatch_t orphans_dispatch;

void orphan_add(QE *qe, int persist)
{
    if (orphans_dispatch.add != nullptr)
        orphans_dispatch.add(qe, persist);
    else
        qe_free0(qe);
}
