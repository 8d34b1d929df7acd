// What a client of an instance may set on a message: its rights, gathered in one place
// from the connector's settings and the logged-in user, and the gate asked for each key.
#ifndef ZOV_CONNECTOR_CCGATE_H
#define ZOV_CONNECTOR_CCGATE_H

#include "message/mgpgate.h"

struct connectorchild_t;
struct mgp_oh_t;

// The MGP_RIGHT_* bits the instance's client holds now (its user may change at each login).
unsigned connector_client_rights(connectorchild_t *cc);

// mgp_gate_key for one key a client gave, with what is not taken logged once here (the
// value of a refused key is not logged: it may be anything the client sent).
mgp_gate_t connector_gate_key(connectorchild_t *cc, int key, const char *value, int len,
                              unsigned rights);

// Every live option of a client's list through the gate, with the client's rights: what it
// may not set is marked deleted; 0, or -1 when a refused key makes the whole request fail
// (the list is then left as it was read, but for the options dropped before it).
int connector_gate_options(connectorchild_t *cc, mgp_oh_t *oh);

#endif
