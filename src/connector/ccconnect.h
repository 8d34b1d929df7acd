// Connecting an instance to its peer (hosts of a URL, mail exchangers, a modem line, TLS,
// WAITFOR, login), ending a session, stopping the reader thread, the hold gate and the
// interruptible read of line protocols.
#pragma once
#include <sys/time.h>

#include "connector/connector.h"

struct url_t;

// Ends the session: whatever the state, the instance is idle and holds nothing afterwards.
int connector_disconnect(connectorchild_t *cc);
// Stops the reader (at most a few seconds), then disconnects.
int connector_gentleclose(connectorchild_t *cc);
// Stops the instance's reader thread; cancels it when it does not end in time.
void cc_closereader(connectorchild_t *cc);
// Drop the sent operations marked as login (flag 1) or logout (flag 2); the number of sent
// operations left.
int cc_clear_logins(connectorchild_t *cc);
int cc_clear_logouts(connectorchild_t *cc);
