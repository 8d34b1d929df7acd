// SMS over GSM modems: the AT-command driver and its SMS PDU codec. Not built yet.
#pragma once

struct vbuf_t;

// Packs len GSM 7-bit codes of text (one per byte) after align zero bits and appends the
// octets to out as hexadecimal text; the number of semi-octets used, (bits + 3) / 4. A
// NULL text appends nothing and gives 0.
int gsm_encode(const char *text, vbuf_t *out, int len, int align);

struct connector_t;
struct connectorthread_t;
// Fills the connector's protocol slots with the GSM modem driver; 0.
int gsm_func_setup(connector_t *connector);

// The loop of a GSM modem instance: 0, or -1 when it could serve no session
// (counted as a failed connect, so the instance waits before it tries again).
int gsm_serve(connectorthread_t *ct);
