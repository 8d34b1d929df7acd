// The programs' own address pools: there are none.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "store/sat.h"

int sat_add_entry(satpool_t *, const char *, satentry_t *, time_t)
{
    return 0;
}

void sat_buildkey(vbuf_t *, const char *, const char *) {}

int sat_create(connectorchild_t *, QE *, int, vbuf_t *, vbuf_t *)
{
    return 0;
}

int sat_db_save(satentry_t *)
{
    return 0;
}

int sat_find_free_number(connectorchild_t *, satpool_t *, int, int *, sat_find_free_func_t, void *)
{
    return 0;
}

void sat_for_all_pools(sat_pool_func_t, void *) {}

int sat_restore(connectorchild_t *, QE *, int, vbuf_t *, vbuf_t *)
{
    return 0;
}

satentry_t *satentry_create(void)
{
    return nullptr;
}

void satentry_free(satentry_t *) {}

void satentry_remove(satentry_t *, int) {}

satpool_t *satpool_find(const char *)
{
    return nullptr;
}

int satpool_size(const satpool_t *)
{
    return 0;
}
