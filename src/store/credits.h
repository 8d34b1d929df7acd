// The balance of a user's credits, as the MGP and HTTP servers report it to clients.
#pragma once

struct connectorchild_t;
struct vbuf_t;

// Empties buffer and appends the balance of user (NULL: the instance's logged-in user) in
// column (NULL: charge_balance) as text; nothing when the connector's users keep no
// balance.
void access_get_charge_balance(connectorchild_t *cc, vbuf_t *buffer, const char *column,
                               const char *user);
