// The current-message slot of an instance (cc->qe, under the instance's queuelock).
#pragma once
#include "connector/connector.h"

// Empties the slot when it holds qe, or anything when qe is NULL. With a message the
// caller keeps it; with NULL the message that was current is retried or finished.
void connector_clearcurrent(connectorchild_t *cc, QE *qe);
