// "/hlrlookup": a synchronous number lookup over HTTP. The request becomes a message of
// type 21 with a report requested, routed by the connector core like any message; the
// request thread then waits for the report, which the report engine hands to
// hlrlookup_reply in the thread of the connector that received it. The wait map (lookup
// id -> the waiting request's response queue) and its lock hlrlock join the two threads.
#pragma once

#include "web/httprequest.h"

struct QE;
struct connectorchild_t;

// How long a lookup waits for its result: waits of wait_msecs each, the instance checked
// between them. 30 waits of 1000 ms unless changed (tests shorten them).
struct hlrlookup_wait_t {
    int waits;
    int wait_msecs;
};
extern hlrlookup_wait_t hlrlookup_wait;

// The handler; the server has set status 200 and the reply kind (JSON or XML). The answer,
// or an error, is the reply body. REQUIRES: hlr_init has run; req->cc is the instance.
void http_exec_hlrlookup(http_request_t *req);

// The result of a lookup (a report message whose MESSAGEIDIN is the lookup's id) for the
// request waiting for it; nothing when none waits any more. qe stays the caller's.
void hlrlookup_reply(connectorchild_t *cc, QE *qe);

// Creates the wait map and hlrlock once (later calls do nothing); hlr_cleanup frees them.
void hlr_init(void);
void hlr_cleanup(void);

// Appends the error document of code (1 to 8; other codes: "Unknown error") in the reply's
// kind, JSON or XML; nothing for another kind.
void http_hlrlookup_set_error_text(http_request_t *req, int code);
