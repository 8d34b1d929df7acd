// Notifiers: short messages that a connector sends through another connector when one of
// its instances changes state, its queue grows, a user floods or a throttle acts.
#pragma once
#include "connector/connector.h"

// Sends the state-change message of every STATECHANGE notifier of the instance's
// connector that is due.
void notify_state_change(connectorchild_t *cc, thread_state_t new_state);
// Sends the queue-size message of every QUEUESIZE notifier that is due.
void notify_queue_size(connectorchild_t *cc);
// Sends the flooding message of every FLOOD notifier that is due (destaddr: the flooded
// destination).
void notify_flood(connectorchild_t *cc, const char *destaddr);
// Sends the throttle message of every THROTTLE notifier that is due.
void notify_throttle(connectorchild_t *cc, int status);

struct connector_t;
struct pbuf_t;
// The notifiers of the connector's NOTIFY values (texts), by kind; the caller's, freed
// with pbuf_free. NULL when none.
pbuf_t *notifier_create_from_list(connector_t *connector, pbuf_t *values);
