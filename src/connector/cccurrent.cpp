// STAND-IN: the current-message slot, the emptying of an instance's queue and the flush of
// its outstanding operations.
#include "connector/cccurrent.h"

#include "connector/connectorqe.h"
#include "runtime/mutex.h"

void connector_clearcurrent(connectorchild_t *cc, QE *qe)
{
    if (cc == nullptr)
        return;
    mutex_lock(cc->queuelock);
    QE *current = cc->qe;
    if (current != nullptr && (qe == nullptr || qe == current))
        cc->qe = nullptr;
    else
        current = nullptr;
    mutex_unlock(cc->queuelock);
    if (qe == nullptr && current != nullptr)
        connector_retry_or_terminate(cc, current, MGP_SMSCOP_NONE, CONNECTOR_EVENT_SEND, 0, 0,
                                     nullptr);
}

QE *cc_swap_qe(connectorchild_t *cc, QE *qe)
{
    mutex_lock(cc->queuelock);
    QE *old = cc->qe;
    cc->qe = qe;
    mutex_unlock(cc->queuelock);
    return old;
}

void connector_ccops_flush(connectorchild_t *) {}
