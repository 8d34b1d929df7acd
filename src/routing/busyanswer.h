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

// Parks the client accepted on fd (from ip and port, at addr) without an instance: its
// address holds its share of the sessions not logged in (ccpreauth.h). An instance takes it
// (connector_busyanswer_unpark) as soon as one of that address's sessions logs in or ends;
// one that waited 5 s hears from the busy answerer that the gateway is busy.
// Nothing is read from it before either. Closed at once when the answerer does not run or
// holds too many.
void connector_busyanswer_park(connector_t *connector, int fd, const char *ip, const char *port,
                               const struct sockaddr_storage *addr, socklen_t addrlen);
// The longest-parked client of cc's connector whose address is now under bound, counted for
// cc (cc_preauth_enter): its fd, with ip and port filled in and cc->remoteaddr set; -1 when
// none is.
int connector_busyanswer_unpark(connectorchild_t *cc, int bound, char *ip, size_t ipsize,
                                char *port, size_t portsize);
// Whether clients of connector are parked: the instance at the listener then looks for
// them often.
bool connector_busyanswer_parked(connector_t *connector);

// Starts the connector's busy answerer unless it runs. A TCP incoming connector with its
// listener open; the thread ends once the connector has no instances or left the
// configuration. 0, or -1 when the thread could not be started.
int connector_start_busyanswer(connector_t *connector);
