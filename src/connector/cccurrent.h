// The current-message slot of an instance (cc->qe, under the instance's queuelock), the
// emptying of an instance's queue and the flush of its outstanding operations.
#pragma once
#include "connector/connector.h"

// Empties the slot when it holds qe, or anything when qe is NULL. With a message the
// caller keeps it; with NULL the message that was current is retried or finished.
void connector_clearcurrent(connectorchild_t *cc, QE *qe);
// Puts qe (or nothing) in the slot; the message that was there.
QE *cc_swap_qe(connectorchild_t *cc, QE *qe);
// Everything the instance still holds goes back to the queue, into a retry, or away.
void connector_ccops_flush(connectorchild_t *cc);
