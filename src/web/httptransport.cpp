/*
 * Carries a library driver's bytes over HTTP. The write builds a temporary request from the
 * connector's URL, the driver's optional description and its buffer, and sends it on the
 * instance's FD. The read takes the reply from the same FD and copies status, close wish and body
 * into the driver's argument block. The two share the cookie jar under cc->transportinfo, which
 * both create on demand, so neither depends on an earlier init.
 */
#include "web/httptransport.h"

#include <cstring>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "plugin/dllencoder.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "store/cookie.h"
#include "web/httpclient.h"
#include "web/httpio.h"
#include "web/httprequest.h"

// The read time-out when the driver gives none.
#define HTTPTRANSPORT_DEFAULT_TIMEOUT 25

static httptransportinfo_t *info_of(connectorchild_t *cc)
{
    return cc != nullptr ? static_cast<httptransportinfo_t *>(cc->transportinfo) : nullptr;
}

void httptransport_init(connectorchild_t *cc)
{
    // An existing state is kept, so the calls from the write and the read do not lose the cookies
    // gathered so far.
    if (cc == nullptr || cc->transportinfo != nullptr)
        return;
    auto *info = static_cast<httptransportinfo_t *>(kax_calloc(1, sizeof(httptransportinfo_t)));
    info->jar = cookiejar_create();
    cc->transportinfo = info;
}

void httptransport_free(connectorchild_t *cc)
{
    httptransportinfo_t *info = info_of(cc);
    if (info == nullptr)
        return;
    cookiejar_free(info->jar);
    kax_free(info);
    cc->transportinfo = nullptr;
}

int httptransport_write(connectorchild_t *cc, dll_encoder_arg_t *arg)
{
    if (cc == nullptr || arg == nullptr)
        return HTTPTRANSPORT_FAILED;
    dll_http_request_t *desc = arg->httpdata;
    // A description counts only when one of these four fields is set. A zeroed one with an empty
    // buffer sends nothing, while one that holds just a protocol still leads to a request.
    int has_desc = desc != nullptr && (desc->protocol != 0 || vbuf_length(&desc->urldata) > 0 ||
                                       vbuf_length(&desc->headers) > 0 ||
                                       desc->contenttype != HTTP_CONTENTTYPE_NONE);
    if (vbuf_length(&arg->vbuf) == 0 && !has_desc)
        return HTTPTRANSPORT_OK;
    connector_t *connector = cc->connector;
    httptransport_init(cc); // a driver that writes before its connect has none yet
    httptransportinfo_t *info = info_of(cc);

    http_request_t *req = http_request_create();
    req->cc = cc;
    http_request_set_url(req, nullptr, connector);
    if (desc != nullptr) {
        if (desc->protocol != 0)
            req->protocol = desc->protocol;
        // The driver's URL part is appended before the switch below, so in the GET case it stands
        // ahead of the query.
        vbuf_appendbuf(&req->url, &desc->urldata);
        if (vbuf_length(&desc->headers) > 0) {
            vbuf_appendbuf(&req->request_headers, &desc->headers);
            // The block must end in exactly one line break: a second would end the header early,
            // and none would join its last line to the next header.
            vbuf_chop_all(&req->request_headers, "\r\n");
            vbuf_append(&req->request_headers, "\r\n");
        }
    }
    switch (arg->smscop) {
    case 2:
        req->nmethod = HTTP_METHOD_POST;
        req->request_contenttype = HTTP_CONTENTTYPE_NONE;
        vbuf_appendbuf(&req->data, &arg->vbuf);
        break;
    case 3:
        req->nmethod = HTTP_METHOD_POST;
        req->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
        vbuf_appendbuf(&req->data, &arg->vbuf);
        break;
    default:
        req->nmethod = HTTP_METHOD_GET;
        if (vbuf_length(&arg->vbuf) > 0) {
            http_url_start_query(&req->url);
            vbuf_appendbuf(&req->url, &arg->vbuf);
        }
        break;
    }
    http_request_set_auth(req, connector, nullptr);
    // Expired before sending, so that a cookie that ran out since the last exchange does not go
    // out.
    cookiejar_expire(info->jar);
    http_pdudump(cc, req, 0, 0);
    int forceclose = (connector_getflags(connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_FORCECLOSE) != 0;
    int rc = http_send_request(req, cc->FD, forceclose, info->jar);
    http_request_free(req);
    return rc == 0 ? HTTPTRANSPORT_OK : HTTPTRANSPORT_FAILED;
}

int httptransport_read(connectorchild_t *cc, dll_encoder_arg_t *arg)
{
    if (cc == nullptr || arg == nullptr)
        return HTTPTRANSPORT_FAILED;
    httptransport_init(cc);
    httptransportinfo_t *info = info_of(cc);
    deadline_t deadline;
    deadline_init_usecs(arg->timeout > 0 ? arg->timeout : HTTPTRANSPORT_DEFAULT_TIMEOUT, 0,
                        &deadline);
    http_response_t *resp = http_read_reqresponse(cc, cc->FD, &deadline, info->jar);
    http_logpdu_response(cc, resp);
    // The results are filled in before the status is judged: a 404 returns HTTPTRANSPORT_FAILED,
    // yet the driver still gets 404 in arg->error and the error page in arg->vbuf.
    arg->forceclose = resp->forceclose;
    arg->error = resp->status;
    vbuf_appendbuf(&arg->vbuf, &resp->data);
    // With the flag set even a negative read result returns success, so such a driver must look at
    // arg->error itself.
    int ok = (arg->flags & DLL_ARG_FLAG_IGNORE_STATUS) != 0 ||
             (resp->status >= 200 && resp->status <= 299);
    cookiejar_expire(info->jar);
    http_response_destroy(resp);
    return ok ? HTTPTRANSPORT_OK : HTTPTRANSPORT_FAILED;
}
