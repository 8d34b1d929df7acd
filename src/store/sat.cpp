// STAND-IN: address-translation pools with their store.
#include "store/sat.h"

#include "store/backend.h"

int satpool_createall(dynconf3_t *, int)
{
    return 0;
}

int sat_db_loadall(void)
{
    return 0;
}

void satpools_expire(void) {}

void satpools_shutdown(void) {}

void satpools_free(void) {}

int sat_restore(connectorchild_t *, QE *, int, vbuf_t *, vbuf_t *)
{
    return 0;
}

int sat_create(connectorchild_t *, QE *, int, vbuf_t *, vbuf_t *)
{
    return 0;
}

satpool_t *satpool_find(const char *)
{
    return nullptr;
}

void sat_db_setbackend(backend_t) {}

// No pool exists, so no entry can join one.
int sat_add_entry(satpool_t *, const char *, satentry_t *entry, time_t)
{
    satentry_free(entry);
    return -1;
}

void satpools_persistall(void) {}

// STAND-IN: the pools' largest expiry, recomputed from the SATPOOL sections.
int satpool_maxexpire = 0;

void satentry_load(satpool_t *, const char *, time_t)
{
    // STAND-IN: reading an entry spool file into its pool; until then the file stays.
}

void sat_export(FILE *)
{
    // STAND-IN: the <sat> elements of the XML export; no pool holds entries yet.
}
