// "/bin/send": the HTTP submission API. The parameters of a request (query, form body or
// JSON object, keyed by MGP keywords or their numbers) make one message for one or more
// destinations; each destination's message goes to the connector core, and each outcome
// becomes a result row (web/httpresponse.h). Runs in the thread of the incoming instance.
#pragma once

#include "connector/connector.h"
#include "web/httprequest.h"

struct QE;

// The handler; the server has set status 200 and the reply kind. 0, or -1 when the
// request failed before any message was handed on (the server then closes the connection).
// REQUIRES: req->cc is the instance the request arrived on.
int http_exec_send(http_request_t *req);

// Hands one destination's message to the core: the instance's receive throttle, the
// formatted source and destination set on it, the split with PRE_SPLIT and the credit for
// that many parts, then http_receive_one per part until one fails. With duplicate a copy
// of qe is used and qe stays the caller's; without, qe is taken in every case. 0 or an MGP
// result code; event (may be NULL) gets the split's event.
int http_handle_received(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest,
                         http_request_t *req, int duplicate, connector_event_t *event);

// Runs the before-receive plug-ins and queues qe (a report of type 5 is injected instead,
// where ALLOW_INJECT_DLR lets it); qe is taken in every case. 0 with the row "OK" and the
// message id added, or an MGP result code (a plug-in's refusal adds its own row).
int http_receive_one(connectorchild_t *cc, QE *qe, http_request_t *req);
