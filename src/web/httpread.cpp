// STAND-IN: the HTTP message reader; these bodies only let the callers link.
#include "web/httpio.h"

http_request_t *http_read_requestline(connectorchild_t *, int *timeout)
{
    if (timeout != nullptr)
        *timeout = 0;
    return nullptr;
}

int http_read_headers(http_request_t *, const deadline_t *) { return -1; }

int http_readbody(http_request_t *, const deadline_t *, FaxData *) { return -1; }

http_response_t *http_read_reqresponse(connectorchild_t *, FaxData *, const deadline_t *,
                                       cookiejar_t *jar)
{
    http_response_t *resp = http_response_create();
    resp->jar = jar;
    return resp;
}

int http_parse_statusline(http_response_t *, const char *) { return -1; }

int http_read_chunked(ZOVSocket *, vbuf_t *, const deadline_t *, int64_t) { return -2; }

int http_read_content(ZOVSocket *, vbuf_t *, int64_t, const deadline_t *, int64_t) { return -2; }

int http_err_badrequest(http_request_t *, const char *) { return -1; }
