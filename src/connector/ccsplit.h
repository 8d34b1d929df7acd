// Splitting an outgoing entry into PDUs, each the part of the message that one short
// message of the connector carries: the text converted for the connector, cut where a
// character ends, with a concatenation element in every part of a long message and at most
// LONGMESSAGE parts (the rest dropped or the message refused, after LONGMODE).
//
// The concatenation reference is one process-wide 8-bit counter shared by all connectors,
// under the lock that connector_init creates.
#pragma once
#include "connector/connector.h"

struct QE;
struct pbuf_t;
struct qepdu_t;

// Appends the entry's PDUs to pdus (the caller's array, which frees them with qepdu_free);
// PDUs appended before a refusal stay there. 0, or an MGP result code: the address codes,
// 11 (an e-mail that is no MIME mail), 15 (the header leaves no room for one character),
// 18 (more parts than LONGMESSAGE in reject mode); with 11 and 18 *event (when given) is
// set to CONNECTOR_EVENT_REJECT.
// REQUIRES: the caller holds the entry.
int connector_split(connectorchild_t *cc, pbuf_t *pdus, QE *qe, connector_event_t *event);

// The number of short messages of connector's MESSAGELENGTH that the text qe holds goes
// out as, counted as the splitter counts them (septets, or octets for 8-bit data and UCS-2;
// a concatenation element in each part of a long message): 1 for a text that fits one, an
// empty one, a part of a message split elsewhere, or a connector without MESSAGELENGTH;
// 0 when it needs more than LONGMESSAGE parts (it would be cut after it was accepted).
int connector_count_parts(const connector_t *connector, const QE *qe);

// A new empty PDU, the caller's to free with qepdu_free: no header, empty addresses, msg
// over the record's own 256 bytes.
qepdu_t *qepdu_create(void);
// Frees the PDU's header, text and addresses, then the record; NULL is ignored.
void qepdu_free(qepdu_t *pdu);
void qepdu_free_ptr(qepdu_t **pdu);
