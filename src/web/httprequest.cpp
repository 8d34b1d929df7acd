#include "web/httprequest.h"

#include <initializer_list>

#include "runtime/memory.h"

http_request_t *http_request_create(void)
{
    // STAND-IN: the HTTP message layer's constructor, which also sets up the members it adds.
    auto *req = static_cast<http_request_t *>(kax_calloc(1, sizeof(http_request_t)));
    req->charset = -1;
    req->nmethod = HTTP_METHOD_UNKNOWN;
    req->request_contenttype = HTTP_CONTENTTYPE_NONE;
    req->response_contenttype = HTTP_CONTENTTYPE_HTML;
    for (vbuf_t *b : {&req->client, &req->data, &req->redirected_to, &req->host,
                      &req->statustext, &req->url})
        vbuf_init0(b);
    return req;
}

void http_request_free(http_request_t *req)
{
    if (req == nullptr)
        return;
    kax_free(req->authpassword);
    kax_free(req->authusername);
    for (vbuf_t *b : {&req->client, &req->data, &req->redirected_to, &req->host,
                      &req->statustext, &req->url})
        vbuf_freeptr(b);
    kax_free(req);
}

void http_request_free_ptr(http_request_t **req)
{
    if (req == nullptr)
        return;
    http_request_free(*req);
    *req = nullptr;
}

void http_request_append_method(const http_request_t *req, vbuf_t *buf)
{
    // STAND-IN: the HTTP message layer keeps the text of other methods and appends it.
    static const char *const names[] = {"UNKNOWN", "GET", "POST", "HEAD"};
    int m = req != nullptr ? (int)req->nmethod : 0;
    vbuf_append(buf, names[m >= 0 && m <= 3 ? m : 0]);
}
