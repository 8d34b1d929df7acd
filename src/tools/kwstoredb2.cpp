// The programs' own keyword store: nothing is kept.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "store/kwstoredb.h"

int kwstore_db_add(kwentry_t *, const char *, const char *, const char *, int)
{
    return 0;
}

pbuf_t *kwstore_db_get(const char *, const char *, const char *, int)
{
    return nullptr;
}

pbuf_t *kwstore_db_get_entries(void *, const vbuf_t *)
{
    return nullptr;
}

int kwstore_db_init(void)
{
    return 0;
}

void kwstore_db_refresh(dynconf3_t *) {}

void kwstore_db_remove(const char *, const char *, const char *, int) {}

void kwstore_db_shutdown(void) {}

int kwstore_db_update_record(void *, const vbuf_t *, const vbuf_t *)
{
    return 0;
}
