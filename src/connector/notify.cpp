// STAND-IN: the notifiers read from NOTIFY and the messages they send.
#include "connector/notify.h"

void notify_state_change(connectorchild_t *, thread_state_t) {}

void notify_queue_size(connectorchild_t *) {}

void notify_flood(connectorchild_t *, const char *) {}

void notify_throttle(connectorchild_t *, int) {}

pbuf_t *notifier_create_from_list(connector_t *, pbuf_t *)
{
    return nullptr;
}
