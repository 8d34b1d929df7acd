#include "web/httpserver.h"

#include <string>
#include <string_view>

#include "connector/ccrefresh.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "plugin/urlhandler.h"
#include "routing/csm.h"
#include "routing/sessionloop.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/profiling.h"
#include "runtime/secret.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "store/oauth.h"
#include "web/http.h"
#include "web/httpadmin.h"
#include "web/httpresponse.h"
#include "web/httpsend.h"
#include "web/hlrlookup.h"
#include "web/httpio.h"
#include "web/mms.h"

// Headers must come within this many seconds of the request line, a body within this
// many of its headers.
#define HTTP_HEADERS_SECS 30
#define HTTP_BODY_SECS 5

static const char http_not_implemented[] = "<html><body>Method not implemented.</body></html>";

int http_server(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    for (;;) {
        ct_checkrefresh(ct, 0);
        int dobreak = 0, docontinue = 0;
        // Stops on termination, abort or unbind, a forced close and the idle limit; a held
        // connector sleeps (at most a second a pass) without reading.
        ct_update_for_incoming(ct, &dobreak, &docontinue);
        if (dobreak)
            break;
        if (docontinue)
            continue;
        if (http_read_request_and_process(ct, nullptr) < 0)
            break;
        if (connector_getflags(cc->connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_FORCECLOSE)
            break;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s closed\n", __func__, cc->nameno);
    return 0;
}

static time_t monotonic_secs(void)
{
    struct timeval tv;
    get_timing_tv(&tv);
    return tv.tv_sec;
}

// Whether part of a request line waits in the connection's read buffer.
static bool http_line_started(connectorchild_t *cc)
{
    ZOVSocket *fb = fd_fb_get(cc->FD);
    if (fb == nullptr)
        return false;
    bool started = fb->n > fb->rinx;
    fd_fb_release(fb);
    return started;
}

// Tenths of a second the headers may take: HTTP_HEADERS_SECS, cut to what is left of the
// request head's time (LOGINTIMEOUT, kept as the instance's login deadline).
static int http_headers_tenths(connectorchild_t *cc)
{
    int left = cc_login_remaining(cc, monotonic_secs());
    if (left < 0 || left >= HTTP_HEADERS_SECS)
        return HTTP_HEADERS_SECS * 10;
    return left * 10;
}

// Any method but GET and POST: its headers are read (so that they are not taken for the
// next request), a 501 answers it and the connection closes.
static int http_refuse_method(http_request_t *req)
{
    deadline_t deadline;
    deadline_init(http_headers_tenths(req->cc), &deadline);
    if (http_read_headers(req, &deadline) != 0)
        return -1; // refused and answered there
    req->status = HTTP_STATUS_NOT_IMPLEMENTED;
    req->response_contenttype = HTTP_CONTENTTYPE_HTML;
    req->forceclose = 1;
    vbuf_truncateat(&req->statustext, req->statustext.ptr);
    vbuf_append(&req->statustext, http_not_implemented);
    http_send_response(req);
    return -1;
}

int http_read_request_and_process(connectorthread_t *ct, const deadline_t *)
{
    connectorchild_t *cc = ct->cc;
    int logintimeout = cc->connector->logintimeout;
    int timeout = 0;
    http_request_t *req = http_read_requestline(cc, &timeout);
    if (req == nullptr) {
        // Nothing whole within the second: the loop checks the instance and comes back; a
        // partial line waits on the connection. A head is timed from the connection's
        // start, or for a later request from its first byte: a client that trickles it
        // byte by byte keeps an instance only that long.
        if (!timeout)
            return -2;
        if (cc_login_remaining(cc, monotonic_secs()) < 0 && http_line_started(cc))
            cc_login_deadline_start(cc, logintimeout);
        if (cc_login_expired(cc, monotonic_secs())) {
            CCLOG(cc, XLOG_INFO, "%s: %s no request head within %d seconds\n", __func__,
                  cc->nameno, logintimeout);
            return -2;
        }
        return 0;
    }
    if (cc_login_remaining(cc, monotonic_secs()) < 0)
        cc_login_deadline_start(cc, logintimeout);
    int result = 0;
    if (req->nmethod == HTTP_METHOD_GET || req->nmethod == HTTP_METHOD_POST) {
        req->ct = ct;
        req->request_contenttype = HTTP_CONTENTTYPE_TEXT;
        req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
        deadline_t deadline;
        deadline_init(http_headers_tenths(cc), &deadline);
        if (http_read_headers(req, &deadline) != 0) {
            result = -1;
        } else {
            cc_login_done(cc);
            deadline_init(HTTP_BODY_SECS * 10, &deadline);
            // A body that is cut short, malformed or too large has been refused there; what
            // follows it on the connection cannot be told from a request, so it closes.
            if (http_readbody(req, &deadline, cc->FD) != 0) {
                result = -1;
            } else {
                ct_update(ct);
                cc->lastop = ct->now.monotonic.tv_sec;
                http_action(req);
            }
        }
    } else {
        result = http_refuse_method(req);
    }
    if (result == 0 && (req->protocol == 10 || req->forceclose))
        result = -1;
    if (result == -1 && cc->csm != nullptr)
        csm_handle_event(cc->csm, CSM_EVENT_UNBIND, nullptr);
    http_request_free(req);
    return result;
}

void http_action(http_request_t *req)
{
    connectorchild_t *cc = req->cc;
    req->status = HTTP_STATUS_NOT_FOUND;
    profiling_t prof;
    const bool profiled = profiling_enabled != 0;
    if (profiled) {
        profiling_init(&prof);
        profiling_start(&prof);
    }
    if (cc->connector->protocol == PROTOCOL_HTTP)
        http_process_request(req);
    else
        mms_process_request(req);
    http_request_build_response(req);
    if (http_send_response(req) == -1)
        req->forceclose = 1;
    if (profiled) {
        vbuf_t op;
        vbuf_init0(&op);
        vbuf_append(&op, "incoming request to ");
        secret_append_masked(&op, vbuf_notnull(&req->url), req->url.len);
        vbuf_append_s_i_s(&op, " returning ", req->status, " on ");
        vbuf_append(&op, cc->nameno);
        profiling_complete(&prof, &op);
        profiling_release(&prof);
        vbuf_freeptr(&op);
    }
}

void http_process_request(http_request_t *req)
{
    if (http_call_plugin(req))
        return;
    if (oauth_handle_http_request(req))
        return;
    // The path runs from the first "/" to the first "." or "?"; an extension follows a
    // "." up to the "?". Views into the target: nothing is copied per request.
    constexpr size_t npos = std::string_view::npos;
    std::string_view url(vbuf_notnull(&req->url));
    size_t slash = url.find('/');
    if (slash == npos)
        return;
    size_t end = url.find_first_of(".?", slash);
    std::string_view path = url.substr(slash, end == npos ? npos : end - slash);
    std::string_view ext;
    if (end != npos && url[end] == '.') {
        size_t q = url.find('?', end);
        ext = url.substr(end + 1, q == npos ? npos : q - end - 1);
    }
    http_contenttype_t wanted = ext == "json"  ? HTTP_CONTENTTYPE_JSON
                                : ext == "xml" ? HTTP_CONTENTTYPE_XML
                                               : HTTP_CONTENTTYPE_NONE;
    http_pdudump(req->cc, req, 1, 0);
    if (path == "/bin/send") {
        req->response_contenttype = wanted != HTTP_CONTENTTYPE_NONE ? wanted : HTTP_CONTENTTYPE_TEXT;
        req->status = HTTP_STATUS_OK;
        if (http_exec_send(req) != 0)
            req->forceclose = 1;
    } else if (path.substr(0, 7) == "/admin/") {
        // The handler reads a terminated text: the admin path is copied, the hot path not.
        std::string admin(path.substr(6));
        http_exec_admin(req, admin.c_str(), wanted);
    } else if (path == "/hlrlookup") {
        req->response_contenttype = wanted != HTTP_CONTENTTYPE_NONE ? wanted : HTTP_CONTENTTYPE_XML;
        req->status = HTTP_STATUS_OK;
        http_exec_hlrlookup(req);
    }
}
