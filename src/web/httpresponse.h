// The result rows that the HTTP request handlers report (one per outcome: a message id or
// none, an MGP result code, a text) and the reply body made from them: text rows as they
// come, or one JSON or XML document built when the handler is done.
#pragma once

#include "runtime/vbuftype.h"
#include "web/httprequest.h"

// Whether the reply's rows are kept as parts (a JSON or XML reply) rather than text.
bool http_response_in_parts(const http_request_t *req);

// Adds one row: id (NULL for none), the status code, and the text made of text1, textbuf
// and text2 (each may be NULL). A JSON or XML reply keeps the row in response_parts; any
// other kind appends to statustext the id (or "-1"), LF, the status, LF, the text, CR LF.
void http_request_set_response(http_request_t *req, const char *id, int status, const char *text1,
                               const vbuf_t *textbuf, const char *text2);

// Writes the rows of a JSON or XML reply into statustext, with the balance of the request's
// user in the default credit column when there is one. Nothing when statustext already
// holds a body or the reply is of another kind. Ids, texts and the balance are escaped for
// the document.
void http_request_build_response(http_request_t *req);
