// STAND-IN: the delivery-report store with its backends.
#include "store/dlrdb.h"

#include "message/dlr.h"
#include "store/backend.h"

int dlr_db_init(void)
{
    return 0;
}

void dlr_db_shutdown(void) {}

// No store: nothing written, the flags stay.
int dlr_db_save(dlr_t *)
{
    return 0;
}

void dlr_db_remove(dlr_t *) {}

// Both backends keep their records in the engine's maps.
int dlr_db_queue_internally(void)
{
    return 1;
}

dlr_t *dlr_db_extractbyid(const char *)
{
    return nullptr;
}

// Both backends answer from the engine's keyword map.
dlr_t *dlr_db_extract(dlrfindarg_t *arg, const char *kw, int kwlen)
{
    return dlr_extract_in_kwmap(arg, kw, kwlen);
}

void dlr_db_cleanup(void) {}

void dlr_db_setbackend(backend_t) {}
