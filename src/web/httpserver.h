// The HTTP server of incoming HTTP and multimedia connectors: one instance thread serves
// one accepted connection, reading each request, handing it to the handler its path names
// (or to the MMS relay server) and writing the reply, until the connection is to close.
#pragma once

#include "web/httprequest.h"

struct connectorthread_t;
struct deadline_t;

// Serves the instance's connection until it ends (a close asked for, a refused or broken
// request, the idle limit, the instance stopped); the caller disconnects the instance.
// 0. (Declared in web/http.h too, for the protocol server.)
int http_server(connectorthread_t *ct);

// Reads and answers one request; deadline is not used (the reads keep their own). 0 when
// the connection stays open (also when nothing came within the 1-second wait), -1 when it
// is to close after the exchange, -2 when it is gone or sent no usable request line. Also
// the read operation of incoming HTTP connectors on the state machine, which gets
// CSM_EVENT_UNBIND on -1.
int http_read_request_and_process(connectorthread_t *ct, const deadline_t *deadline);

// Acts on a request that was read whole: dispatches it, builds the body from its result
// rows and sends the reply; a failed send sets forceclose.
void http_action(http_request_t *req);

// The path dispatch of an HTTP connector: URL-handler plug-ins, the OAuth endpoints,
// "/bin/send", "/admin/", "/hlrlookup"; any other path keeps status 404.
void http_process_request(http_request_t *req);
