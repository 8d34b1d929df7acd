// What the queue entry's unlock calls in the connector core: the after-send step, the
// merge bookkeeping and the queue-aware free. Until the connector core exists the thread
// snapshot carries only its instance, no entry waits in merge slots and no entry has a
// stored copy.
#pragma once

struct QE;
struct connectorchild_t;

// The view of one instance taken by the thread that serves it.
struct connectorthread_t {
    connectorchild_t *cc; // the instance
};

// Finishes or retries an entry whose PDUs have all been answered.
int connector_after_send(connectorthread_t *ct, QE *qe, int op, int status,
                         const char *errortext, int flags);
// Takes the entry out of the instance's merge slots.
void connector_queue_delete(connectorchild_t *cc, QE *qe);
// Frees the entry together with its copy in the message store.
void qe_free(QE *qe);
