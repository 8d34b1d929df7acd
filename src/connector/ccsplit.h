// Splitting an outgoing entry into PDUs, each the part of the message that one short
// message of the connector carries. Not built yet: no PDU is made.
#pragma once
#include "connector/connector.h"

struct QE;
struct pbuf_t;
struct qepdu_t;

// Appends the entry's PDUs to pdus (the caller's array, which frees them with qepdu_free);
// PDUs appended before a refusal stay there. 0, or an MGP result code, with *event (when
// given) set to CONNECTOR_EVENT_REJECT.
int connector_split(connectorchild_t *cc, pbuf_t *pdus, QE *qe, connector_event_t *event);
// Frees the PDU's header, text and addresses, then the record; NULL is ignored.
void qepdu_free(qepdu_t *pdu);
