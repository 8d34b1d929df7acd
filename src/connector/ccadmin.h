// Queue administration: acting on queued messages by id.
#pragma once
#include "connector/connector.h"

struct QE;
struct vbuf_t;

// Takes the message with id out of the queue that holds it, searching the named connector
// (connectorname not NULL) or every connector that is not removed, in registry order. A
// caller that is not isadmin reaches only messages whose USERNAME or XUSERNAME is
// username. The message (the caller's), *target the connector where it was found; NULL
// when none, with *status 5 when the named connector does not exist.
QE *connector_queue_extractid_anywhere(const char *id, const vbuf_t *username, int isadmin,
                                       int *status, connector_t **target,
                                       const char *connectorname);
