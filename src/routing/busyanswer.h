// The listener's busy answerer. Each incoming TCP connector's instances take turns at its
// listener and serve one session each; while every instance serves one, nobody would take
// the next client, who would wait in the kernel's backlog until some session ends. The
// busy answerer, one thread per such connector, takes those clients instead and answers
// each at once in its protocol (HTTP 503, SMTP 421, an SMPP bind response with an error
// status, a UCP negative result, a CIMD2 or OIS response with an error, an MGP answer with
// RETCODE 10) and closes, so that a client knows to come back later.
#pragma once

#include "connector/connector.h"
#include "runtime/protocol.h"
#include "runtime/vbuftype.h"

// The answer to a client that came while every instance was busy, from what it sent so
// far (in, len bytes); subprotocol tells SMSCI from CIMD2 framing. final: nothing more will come (the client closed or took too long).
// 1: out holds the answer (write it and close); 0: more input is needed; -1: close without
// an answer (a protocol without a busy answer, or input that cannot be answered).
int busyanswer_compose(protocol_t protocol, int subprotocol, const char *in, int len, int final,
                       vbuf_t *out);

// Hands the client accepted on fd (from ip) to the connector's busy answerer, which answers it
// busy as above and closes it: its address holds its share of the sessions not logged in
// (ccpreauth.h). Closed at once when the answerer does not run or holds too many.
void connector_busyanswer_hand(connector_t *connector, int fd, const char *ip);

// Starts the connector's busy answerer unless it runs. A TCP incoming connector with its
// listener open; the thread ends once the connector has no instances or left the
// configuration. 0, or -1 when the thread could not be started.
int connector_start_busyanswer(connector_t *connector);
