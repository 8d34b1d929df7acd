// STAND-IN: the queue file "queues.dat" and the shutdown flush of the queues.
#include "connector/connectorqueue.h"

#include "message/qe.h"

void queues_load(void) {}

void queues_flush(int) {}

QE *qe_duplicate(QE *)
{
    return nullptr;
}

void qe_free2(QE *qe, int)
{
    qe_free0(qe);
}
