// The connector log and the PDU log of connectors and instances.
#pragma once
#include "connector/connector.h"

// The PDU logging modes of the instance: bit 1 the PDU log file, bit 2 the PDU log table.
int connector_logpdu(connectorchild_t *cc);
// One row of the PDU log table.
void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const char *command, const char *fields);
