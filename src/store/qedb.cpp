// STAND-IN: the message store with its backends.
#include "store/qedb.h"

#include <atomic>

#include "message/qe.h"

int qe_db_init(void)
{
    return 0;
}

int qe_db_loadall(void)
{
    return 0;
}

void qe_db_shutdown(void) {}

void qe_db_cleanup(void) {}

int qe_db_queue_internally(void)
{
    return 1;
}

qe_db_ops_t qe_db_ops;

int qe_db_save(QE *qe, vbuf_t *work)
{
    return qe_db_ops.save != nullptr ? qe_db_ops.save(qe, work) : 0;
}

int qe_db_remove(QE *, int)
{
    return 0;
}

void qe_db_release(QE *qe)
{
    qe_free0(qe);
}

int qe_db_getid(QE *qe)
{
    static std::atomic<int64_t> next_id{1};
    return qe_option_addint64(qe, MGP_KEY_ID, next_id++);
}

QE *qe_db_next(connectorchild_t *, qe_match_t *)
{
    return nullptr;
}

int qe_db_queuesize(connector_t *)
{
    return 0;
}

int qe_db_queuesize_cc(connectorchild_t *)
{
    return 0;
}

int qe_db_expire(void)
{
    return 0;
}

int qe_db_reroute(reroute_arg_t *)
{
    return 0;
}
