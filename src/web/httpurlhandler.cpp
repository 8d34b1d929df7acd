// The HTTP server's side of the URL-handler plug-ins: the plug-ins sit below the server and
// the job intake, so these are handed to them at start-up.
#include "web/httpurlhandler.h"

#include <cstring>

#include "connector/ccqueue.h"
#include "plugin/urlhandler.h"
#include "routing/jobintake.h"
#include "runtime/memory.h"
#include "web/httpio.h"
#include "web/httprequest.h"
#include "web/postdata.h"

namespace {

connectorchild_t *request_cc(http_request_t *req) { return req->cc; }

const vbuf_t *request_target(http_request_t *req) { return &req->url; }

const char *request_payload(http_request_t *req, int *len) { return http_request_get_data(req, len, nullptr); }

void pdudump(http_request_t *req) { http_pdudump(req->cc, req, 1, 0); }

int authorize(http_request_t *req, const char *user, const char *password)
{
    char *username = nullptr;
    // The login name comes back as memory this side has to free; the plug-in gets just the result
    // code.
    int rc = http_authorize(req->cc, req, user, password, nullptr, &username, nullptr);
    kax_free(username);
    return rc;
}

int submit(connectorchild_t *cc, mgp_oh_t *oh, char *id, int idsize)
{
    qeid_t qid;
    // Zeroed first, so that id becomes an empty string when the intake assigns no queue id.
    memset(&qid, 0, sizeof(qid));
    int rc = job_to_queue(cc, oh, &qid, 0, nullptr);
    snprintf(id, idsize, "%s", qid.id_s);
    return rc;
}

// Only records the reply in the request; nothing is sent here. The body is appended, so a second
// call adds to the first. For HTTP/1.1 replies that keep the connection open, http_build_header
// replaces the transfer encoding given here with its own choice by content type.
void reply(http_request_t *req, int status, int transferencoding, int contenttype, const vbuf_t *body)
{
    req->status = status;
    req->transferencoding = static_cast<http_encoding_t>(transferencoding);
    req->response_contenttype = static_cast<http_contenttype_t>(contenttype);
    vbuf_appendbuf(&req->statustext, body);
}

}  // namespace

void http_urlhandler_host_init(void)
{
    // The initialisers are positional: their order must follow the fields of http_plugin_host_t.
    http_plugin_host = http_plugin_host_t{request_cc, request_target, request_payload, pdudump, authorize, submit, reply};
}
