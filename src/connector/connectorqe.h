// The entry lock with its after-unlock action, and what that action calls: the after-send
// step, the merge bookkeeping and the queue-aware free.
#pragma once

#include "connector/connector.h"

struct QE;

// Finishes or retries an entry whose PDUs have all been answered.
int connector_after_send(connectorthread_t *ct, QE *qe, int op, int status,
                         const char *errortext, int flags);
// Retries or finishes an entry that failed with status on op (the failing event, its flags
// and an error text or NULL, for the connector log). The entry is no longer the caller's.
void connector_retry_or_terminate(connectorchild_t *cc, QE *qe, mgp_operation_t op,
                                  connector_event_t event, int eventflags, int status,
                                  const char *errortext);
// Takes the entry out of the instance's merge slots.
void connector_queue_delete(connectorchild_t *cc, QE *qe);
// Frees the entry together with its copy in the message store.
void qe_free(QE *qe);

// Locks the entry's mutex; NULL is ignored.
void qe_lock(QE *qe);
// Unlocks, then runs the after-unlock action once: QE_OP_FREE frees the entry (out of the
// merge slots, with its stored copy), QE_OP_AFTER_SEND runs the after-send step on ct.
void qe_unlock(QE *qe, connectorthread_t *ct);
// Finishes the entry: route log, connector log with event, flags, status, error code and
// text, report, store and charge. Consumes the entry.
void connector_terminateqe2(connectorchild_t *cc, QE *qe, connector_event_t event, int flags,
                            int status, int errcode, const char *text);
