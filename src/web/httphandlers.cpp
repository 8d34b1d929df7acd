// STAND-IN: the submission API, the number lookup and the reply rows of the HTTP server.
#include "runtime/vbufappend.h"
#include "web/hlrlookup.h"
#include "web/httpresponse.h"
#include "web/httpsend.h"

int http_exec_send(http_request_t *)
{
    return -1;
}

void http_exec_hlrlookup(http_request_t *) {}

void hlr_init(void) {}

void http_request_set_response(http_request_t *, const char *, int, const char *, const vbuf_t *,
                               const char *)
{
}

void http_request_build_response(http_request_t *) {}
