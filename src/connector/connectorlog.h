// The connector log and the PDU log of connectors and instances.
#pragma once
#include "connector/connector.h"

// The PDU logging modes of the instance: bit 1 the PDU log file, bit 2 the PDU log table.
int connector_logpdu(connectorchild_t *cc);
// One row of the PDU log table.
void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const char *command, const char *fields);

// One connector-log event: flags (bit 0x001 OK, the others tags), an error code and a
// reason text that the record does not own.
struct logdata_t;
// A new record; the log functions take it over and free it.
logdata_t *logdata_create2(int flags, int errcode, const char *reason);
// Writes one event of the instance at that level and frees the record.
void connector_log(int level, connector_event_t event, connectorchild_t *cc, logdata_t *data);
