// The listener's waiting room and busy answerer, one thread per incoming TCP connector. It
// alone accepts on the connector's listener and keeps each new connection (through its TLS
// handshake) in one epoll loop until the client has sent a whole login, or where nobody
// logs in a whole first request: a connection that never logs in costs a descriptor and a
// few kilobytes, not an instance. The instances take the clients with a whole request from
// the connector's list, with what they sent. One that waits there too long (every instance
// serves a session, or its address holds its share of the sessions not logged in) is
// answered at once in its protocol (HTTP 503, SMTP 421, an SMPP bind response with an error
// status, a UCP negative result, a CIMD2 or OIS response with an error, an MGP answer with
// RETCODE 10) and closed, so that it knows to come back later.
#pragma once

#include "connector/connector.h"
#include "runtime/protocol.h"
#include "runtime/vbuftype.h"

#include <cstdint>
#include <string>

// The answer to a client that came while every instance was busy, from what it sent so
// far (in, len bytes); subprotocol tells SMSCI from CIMD2 framing. final: nothing more will come (the client closed or took too long).
// 1: out holds the answer (write it and close); 0: more input is needed; -1: close without
// an answer (a protocol without a busy answer, or input that cannot be answered).
int busyanswer_compose(protocol_t protocol, int subprotocol, const char *in, int len, int final,
                       vbuf_t *out);

// 1 when in (len bytes) holds a whole first request of the protocol (subprotocol tells
// SMSCI from CIMD2 framing), or one the waiting room cannot judge; 0 when more must come.
int busyanswer_request_whole(protocol_t protocol, int subprotocol, const char *in, int len);

// What the waiting room learnt of a client before an instance took it.
struct busy_handover_t {
    void *ssl = nullptr;  // its TLS session, handshake done, or NULL (the taker's)
    std::string in;       // what it sent, at most a socket handle's buffer
    int64_t waited_ms = 0; // since it was accepted
};

// Parks the client accepted on fd (from ip and port, at addr) without an instance: its
// address holds its share of the sessions not logged in (ccpreauth.h). An instance takes it
// (connector_busyanswer_unpark) as soon as one of that address's sessions logs in or ends;
// one that waited 5 s hears from the busy answerer that the gateway is busy.
// Nothing is read from it before either. Closed at once when the answerer does not run or
// holds too many.
void connector_busyanswer_park(connector_t *connector, int fd, const char *ip, const char *port,
                               const struct sockaddr_storage *addr, socklen_t addrlen);
// The longest-waiting client of cc's connector whose address is now under bound, counted for
// cc (cc_preauth_enter): its fd, with ip and port filled in, cc->remoteaddr set and what the
// room read in *handover; -1 when none is.
int connector_busyanswer_unpark(connectorchild_t *cc, int bound, char *ip, size_t ipsize,
                                char *port, size_t portsize, busy_handover_t *handover);
// Whether clients of connector are parked: the instance at the listener then looks for
// them often.
bool connector_busyanswer_parked(connector_t *connector);

// Whether the connector's waiting room runs (its instances then take clients only from its
// list); *generation gets the count that connector_busyanswer_wait waits to change.
bool connector_busyanswer_room(connector_t *connector, uint64_t *generation);
// Waits up to timeout_ms for a client to be put on any list after generation was read.
void connector_busyanswer_wait(uint64_t generation, int timeout_ms);

// Starts the connector's busy answerer unless it runs. A TCP incoming connector with its
// listener open; the thread ends once the connector has no instances or left the
// configuration. 0, or -1 when the thread could not be started.
int connector_start_busyanswer(connector_t *connector);
