// STAND-IN: the delivery-report engine.
#include "message/dlr.h"

int dlr_init(void)
{
    return 0;
}

void dlr_refresh(dynconf3_t *) {}

int dlr_import(int)
{
    return 0;
}

void dlr_setsubmitted_or_fake(connectorchild_t *, QE *, vbuf_t *, vbuf_t *) {}

void dlr_checkexpire(void) {}

void dlr_shutdown(void) {}

void dlr_add(connectorchild_t *, QE *, int) {}

// No store, no limit.
int dlr_allow_new(void) { return 1; }

void dlr_clear_unmatched(connectorchild_t *)
{
    // STAND-IN: the matching of incoming reports replaces this; it keeps no list of
    // unmatched reports, so a session that ends leaves nothing to drop.
}

int dlr_allow_load(dlr_t *, time_t)
{
    // STAND-IN: the engine's load filter (age and size limit) replaces this.
    return 1;
}

void dlr_cache_from_load(dlr_t *dlr)
{
    // STAND-IN: the engine's cache replaces this; without indexes the record is dropped.
    dlr_free(dlr);
}

dlr_t *dlr_extract_in_kwmap(dlrfindarg_t *, const char *, int)
{
    // STAND-IN: the engine's keyword-index search replaces this.
    return nullptr;
}
