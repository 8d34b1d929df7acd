// "/bin/send": the HTTP submission API. The parameters of a request (query, form body or
// JSON object, keyed by MGP keywords or their numbers) make one message for one or more
// destinations; each destination's message goes to the connector core, and each outcome
// becomes a result row (web/httpresponse.h). Runs in the thread of the incoming instance.
#pragma once

#include "connector/ccintake.h"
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
// where ALLOW_INJECT_DLR lets it, and answered once it went its way: 7 when it could not
// be saved); qe is taken in every case. 0 with the row "OK" and the message id added, or an
// MGP result code (a plug-in's refusal adds its own row).
int http_receive_one(connectorchild_t *cc, QE *qe, http_request_t *req);

// ---- Pipelined requests -----------------------------------------------------------------
// A request of a batch that the server reads before it answers (connector/ccintake.h):
// its messages go to the core up to their saves, which are staged in its held record
// (req->held), and its reply is made as if every save succeeds and waits in the batch.
// Once the batch is settled a message whose save failed refuses itself as a message the
// core refused does today: status 500 (unless a later refusal of the request set another)
// and the row with its code and "Message rejected" instead of its "OK" row; the reply is
// made again from the request. Everything runs on the connection's reader thread.

// Gives req a held record before it is handled.
void http_held_begin(http_request_t *req);
// Moves the handled request's reply into the batch in (with trn, its place). True when
// the request waits there with its staged saves and is no longer the caller's; false: the
// caller frees it.
bool http_held_hold(http_request_t *req, intake_t *in, int trn);
// The batch's answer for a held request once its saves are settled (intake_answer_t).
void http_held_answer(connectorthread_t *ct, const intake_held_t *h, int code, vbuf_t *out);
// Frees the held requests that this thread still keeps, once its batches are drained at
// the end of a connection (a write that failed leaves some unanswered).
void http_held_release(void);
