// "/hlrlookup": a number looked up in the network through an outgoing connector that
// answers with a delivery report; the request waits for it.
#pragma once

#include "web/httprequest.h"

// The handler; the server has set status 200 and the reply kind (JSON or XML).
void http_exec_hlrlookup(http_request_t *req);
// Creates the table of waiting lookups and its lock, once.
void hlr_init(void);
