/*
 * Makes, fills and frees the request, reply and result-row objects of an HTTP exchange. The create
 * functions take zeroed memory and then set just the fields whose start value is not zero, along
 * with the buffers; the free functions walk the same buffers and the owned pointers. A new owned
 * member therefore has to be added on both sides, or it leaks. The objects hold borrowed pointers
 * too, which the free functions leave alone.
 */
#include "web/httprequest.h"

#include <initializer_list>

#include "connector/connector.h"
#include "runtime/memory.h"
#include "runtime/url.h"
#include "store/cookie.h"
#include "web/rfc822.h"

// Growth steps: a body and the extra header lines usually fit in one.
#define HTTP_DATA_INITIAL 1024
#define HTTP_REQUEST_HEADERS_INITIAL 256

http_request_t *http_request_create(void)
{
    auto *req = static_cast<http_request_t *>(kax_calloc(1, sizeof(http_request_t)));
    req->charset = -1;
    req->protocol = 11;
    req->nmethod = HTTP_METHOD_UNKNOWN;
    req->request_contenttype = HTTP_CONTENTTYPE_NONE;
    req->response_contenttype = HTTP_CONTENTTYPE_HTML;
    req->transferencoding = HTTP_ENCODING_NONE;
    for (vbuf_t *b : {&req->auth, &req->bearer, &req->client, &req->redirected_to, &req->host,
                      &req->statustext, &req->url})
        vbuf_init0(b);
    // Grown in those steps once used, not reserved: most requests the server reads carry
    // no extra header lines, and a GET no body.
    vbuf_init3(&req->data, 0, HTTP_DATA_INITIAL);
    vbuf_init3(&req->request_headers, 0, HTTP_REQUEST_HEADERS_INITIAL);
    return req;
}

void http_request_free(http_request_t *req)
{
    if (req == nullptr)
        return;
    // The members cc, ct and held are not released here. A held request is owned by the object
    // behind held, which calls this function and then deletes itself, so freeing held from here
    // would free it twice.
    cookiejar_free(req->jar);
    for (char *s : {req->authpassword, req->authusername, req->method, req->remote_host,
                    req->remote_port, req->statusline, req->username})
        kax_free(s);
    pbuf_free(req->headers);
    pbuf_free(req->response_parts);
    for (vbuf_t *b : {&req->auth, &req->bearer, &req->client, &req->data, &req->redirected_to,
                      &req->request_headers, &req->host, &req->statustext, &req->url})
        vbuf_freeptr(b);
    kax_free(req);
}

void http_request_free_ptr(http_request_t **req)
{
    if (req == nullptr)
        return;
    // *req may be NULL, which the call ignores; clearing the pointer afterwards makes a second
    // call with the same variable harmless.
    http_request_free(*req);
    *req = nullptr;
}

void http_request_set_url(http_request_t *req, url_t *url, connector_t *connector)
{
    if (req == nullptr)
        return;
    // A url that is passed in wins over the connector's. With neither, the function returns and
    // the request keeps the host and path it had.
    if (url == nullptr && connector != nullptr)
        url = connector->full_url;
    if (url == nullptr)
        return;
    // Both buffers are emptied before the append, so that setting a URL on a request already used
    // replaces the old target instead of running the two together.
    vbuf_init(&req->host);
    vbuf_appendbuf(&req->host, &url->host);
    vbuf_init(&req->url);
    vbuf_appendbuf(&req->url, &url->path);
}

http_response_part_t *http_response_part_create(void)
{
    auto *part = static_cast<http_response_part_t *>(kax_calloc(1, sizeof(http_response_part_t)));
    vbuf_init0(&part->id);
    vbuf_init0(&part->text);
    return part;
}

void http_response_part_free(http_response_part_t *part)
{
    if (part == nullptr)
        return;
    vbuf_freeptr(&part->id);
    vbuf_freeptr(&part->text);
    kax_free(part);
}

http_response_t *http_response_create(void)
{
    auto *resp = static_cast<http_response_t *>(kax_calloc(1, sizeof(http_response_t)));
    resp->protocol = 10;
    resp->status = -1;
    resp->encoding = HTTP_ENCODING_NONE;
    for (vbuf_t *b : {&resp->data, &resp->id, &resp->hlrstatus, &resp->imsi, &resp->mcc,
                      &resp->mnc, &resp->msc})
        vbuf_init0(b);
    return resp;
}

void http_response_destroy(http_response_t *resp)
{
    if (resp == nullptr)
        return;
    pbuf_free(resp->headers);
    for (vbuf_t *b : {&resp->data, &resp->id, &resp->hlrstatus, &resp->imsi, &resp->mcc,
                      &resp->mnc, &resp->msc})
        vbuf_freeptr(b);
    kax_free(resp);
}

void http_response_destroy_ptr(http_response_t **resp)
{
    if (resp == nullptr)
        return;
    http_response_destroy(*resp);
    *resp = nullptr;
}

void http_request_append_method(const http_request_t *req, vbuf_t *buf)
{
    if (req != nullptr) {
        switch (req->nmethod) {
        case HTTP_METHOD_POST:
            vbuf_append(buf, "POST");
            return;
        case HTTP_METHOD_HEAD:
            vbuf_append(buf, "HEAD");
            return;
        // A word such as "PUT" is kept in method and goes out as it was received; a NULL or empty
        // word leaves the switch and ends as "GET".
        case HTTP_METHOD_UNKNOWN:
            if (req->method != nullptr && *req->method != '\0') {
                vbuf_append(buf, req->method);
                return;
            }
            break;
        // HTTP_METHOD_GET has no case of its own: it comes through here to the shared append at
        // the end, as does a NULL request.
        default:
            break;
        }
    }
    vbuf_append(buf, "GET");
}
