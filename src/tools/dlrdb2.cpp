// The programs' own delivery-report store: nothing is kept.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "store/dlrdb.h"

void dlr_db_cleanup(void) {}

void dlr_db_delete(dlr_query_t *) {}

void dlr_db_delete_for_user(connectorchild_t *, pbuf_t *) {}

void dlr_db_expire(void) {}

dlr_t *dlr_db_extract(dlrfindarg_t *, const char *, int)
{
    return nullptr;
}

dlr_t *dlr_db_extractbyid(const char *)
{
    return nullptr;
}

int dlr_db_init(void)
{
    return 0;
}

int dlr_db_loadall(int)
{
    return 0;
}

int dlr_db_sync(void)
{
    return 0;
}

void dlr_db_batch_begin(void) {}

void dlr_db_batch_end(void) {}

void dlr_db_flush(void) {}

int dlr_db_in_batch(void)
{
    return 0;
}

void dlr_db_defer_flush(int) {}

int dlr_db_queue_internally(void)
{
    return 1;
}

int dlr_db_remove(dlr_t *)
{
    return 0;
}

int dlr_db_save(dlr_t *)
{
    return 0;
}

void dlr_db_shutdown(void) {}

int dlr_db_can_split(void)
{
    return 0;
}

int dlr_db_pack_record(dlr_t *, int32_t, vbuf_t *)
{
    return -1;
}

int dlr_db_put_record(const char *, vbuf_t *)
{
    return 0;
}

void dlr_db_record_saved(dlr_t *) {}
