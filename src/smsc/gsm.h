// SMS over GSM modems: the AT-command driver and its SMS PDU codec. Not built yet.
#pragma once

struct connector_t;
struct connectorthread_t;
// Fills the connector's protocol slots with the GSM modem driver; 0.
int gsm_func_setup(connector_t *connector);

// The loop of a GSM modem instance: 0, or -1 when it could serve no session
// (counted as a failed connect, so the instance waits before it tries again).
int gsm_serve(connectorthread_t *ct);
