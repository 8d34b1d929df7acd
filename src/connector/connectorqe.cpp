#include "connector/connectorqe.h"

#include "message/qe.h"

int connector_after_send(connectorthread_t *, QE *, int, int, const char *, int) { return 0; }

void connector_queue_delete(connectorchild_t *, QE *) {}

void qe_free(QE *qe) { qe_free0(qe); }
