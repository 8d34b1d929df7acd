// Users and sessions on instances. Not built yet: no instance has a user and no session
// is counted.
#pragma once

struct connector_t;
struct connectorchild_t;
struct vbuf_t;

// Empties buffer, then copies the logged-in user name of an incoming instance into it.
void connector_get_username(connectorchild_t *cc, vbuf_t *buffer);
// Frees the connector's map of users and their peer addresses, and its lock.
void connector_sessions_free(connector_t *connector);
