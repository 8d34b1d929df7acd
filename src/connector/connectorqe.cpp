#include "connector/connectorqe.h"

#include "message/qe.h"
#include "runtime/mutex.h"

int connector_after_send(connectorthread_t *, QE *, int, int, const char *, int)
{
    // STAND-IN: the after-send step that finishes or retries the entry.
    return 0;
}

void connector_retry_or_terminate(connectorchild_t *, QE *qe, mgp_operation_t, connector_event_t,
                                  int, int, const char *)
{
    // STAND-IN: the retry rules and the finishing of entries; the entry is finished.
    qe_free(qe);
}

void connector_queue_delete(connectorchild_t *, QE *)
{
    // STAND-IN: the merge bookkeeping of message parts.
}

void qe_free(QE *qe)
{
    // STAND-IN: the queue-aware free that also removes the entry's stored copy.
    qe_free0(qe);
}

void qe_lock(QE *qe)
{
    if (qe != nullptr)
        mutex_lock(qe->lock);
}

void qe_unlock(QE *qe, connectorthread_t *ct)
{
    if (qe == nullptr)
        return;
    // Taken and cleared under the lock, so that a deferred action runs exactly once.
    qe_op_after_unlock_t action = qe->op_after_unlock;
    qe->op_after_unlock = QE_OP_NONE;
    mutex_unlock(qe->lock);
    switch (action) {
    case QE_OP_FREE:
        connector_queue_delete(ct != nullptr ? ct->cc : nullptr, qe);
        qe_free(qe);
        break;
    case QE_OP_AFTER_SEND:
        connector_after_send(ct, qe, 0, 0, nullptr, 0x1000000);
        break;
    case QE_OP_NONE:
        break;
    }
}

void connector_terminateqe2(connectorchild_t *, QE *qe, connector_event_t, int, int, int,
                            const char *)
{
    // STAND-IN: finishing entries: route log, connector log, report, store and charge.
    qe_free(qe);
}
