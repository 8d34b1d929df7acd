// The programs' own message store: nothing is stored.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "store/qedb.h"

int qe_db_add_from_data(const char *, int, const char *, int, qe_load_func_t, void *, int)
{
    return 0;
}

void qe_db_cleanup(void) {}

int qe_db_collect(connectorchild_t *, qe_collect_func_t, const char *, const char *, qe_match_t *)
{
    return 0;
}

int qe_db_expire(void)
{
    return 0;
}

QE *qe_db_extractid(connector_t *, void *)
{
    return nullptr;
}

QE *qe_db_find(qe_match_t *)
{
    return nullptr;
}

int qe_db_getid(QE *)
{
    return 0;
}

int qe_db_init(void)
{
    return 0;
}

int qe_db_loadall(void)
{
    return 0;
}

int qe_db_move(connectorchild_t *, void *)
{
    return 0;
}

QE *qe_db_next(connectorchild_t *, qe_match_t *)
{
    return nullptr;
}

int qe_db_pack_and_store(connector_t *, QE *, vbuf_t *, qe_store_func_t)
{
    return 0;
}

int qe_db_queue_internally(void)
{
    return 1;
}

int qe_db_queuesize(connector_t *)
{
    return 0;
}

int qe_db_queuesize_cc(connectorchild_t *)
{
    return 0;
}

void qe_db_release(QE *) {}

int qe_db_remove(QE *, int)
{
    return 0;
}

void qe_db_removals_begin(void) {}

void qe_db_removals_end(void) {}

int qe_db_reroute(reroute_arg_t *)
{
    return 0;
}

int qe_db_save(connector_t *, QE *, vbuf_t *)
{
    return 0;
}

void qe_db_batch_begin(void) {}

int qe_db_batch_end(void)
{
    return 0;
}

int qe_db_save_staged(connector_t *, QE *, vbuf_t *, qe_db_ticket_t *)
{
    return 0;
}

int qe_db_save_wait(qe_db_ticket_t)
{
    return 0;
}

int qe_db_setid(QE *, const char *, int)
{
    return 0;
}

void qe_db_shutdown(void) {}

int qe_export(FILE *)
{
    return 0;
}
