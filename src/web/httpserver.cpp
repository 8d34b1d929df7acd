#include "web/httpserver.h"

#include <strings.h>

#include <string>
#include <string_view>

#include "connector/ccintake.h"
#include "connector/ccrefresh.h"
#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "plugin/urlhandler.h"
#include "routing/csm.h"
#include "routing/sessionloop.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/profiling.h"
#include "runtime/seqno.h"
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
    // The reader writes the replies of its batches itself.
    ct->flags |= CT_FLAG_READER | CT_FLAG_WRITER;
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
    connector_intake_drain(ct);
    http_held_release();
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

// ---- Pipelined requests ------------------------------------------------------------------
// The reader handles every whole request already read before it reads again. A /bin/send
// request of a kept-alive connection is held: its messages' saves are staged and its reply
// waits in the batch (web/httpsend.h). Any other request, one that closes the connection
// and a refusal written while a request is read settle the batch first, so that replies
// leave in request order. At the end of what was read the batch is passed on while more
// input waits, as the other session readers do (connector/ccintake.h), else answered once
// durable.

// Most ids reserved at once for the requests already read.
#define HTTP_RESERVE_MAX 64

// The batch of the request being served on this thread, NULL between requests.
static thread_local intake_t *http_batch;
// Places of held requests in the batch, counted per thread.
static thread_local int http_batch_trn;

static void http_settle_before_reply(http_request_t *req)
{
    if (http_batch != nullptr && req != nullptr && req->ct != nullptr && req->held == nullptr)
        connector_intake_flush(req->ct, http_batch);
}

// The value of header name in the head [p, end), "" when it is not there.
static std::string_view head_value(std::string_view head, std::string_view name)
{
    for (size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
         at = head.find('\n', at + 1)) {
        std::string_view line = head.substr(at + 1);
        if (line.size() <= name.size() || line[name.size()] != ':' ||
            strncasecmp(line.data(), name.data(), name.size()) != 0)
            continue;
        line = line.substr(name.size() + 1);
        line = line.substr(0, line.find('\n'));
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        return line;
    }
    return {};
}

// The whole requests at the start of the connection's read buffer, up to max: each a head
// and the body its Content-Length announces. A chunked body or anything in doubt ends the
// count: the batch is answered before the reader waits for the rest.
static int http_requests_buffered(connectorchild_t *cc, int max)
{
    char buf[ZOVSOCKET_BUFSIZE];
    int n = fd_unread(cc->FD, buf, (int)sizeof buf);
    if (n <= 0 || n > (int)sizeof buf)
        return 0;
    std::string_view data(buf, (size_t)n);
    int count = 0;
    while (count < max && !data.empty()) {
        size_t end = data.find("\r\n\r\n");
        size_t skip = 4;
        size_t lf = data.find("\n\n");
        if (lf != std::string_view::npos && (end == std::string_view::npos || lf < end)) {
            end = lf;
            skip = 2;
        }
        if (end == std::string_view::npos)
            break;
        std::string_view head = data.substr(0, end + 1);
        if (!head_value(head, "Transfer-Encoding").empty())
            break;
        std::string_view length = head_value(head, "Content-Length");
        size_t body = 0;
        bool bad = false;
        for (char c : length) {
            if (c < '0' || c > '9' || body > (size_t)n) {
                bad = true;
                break;
            }
            body = body * 10 + (size_t)(c - '0');
        }
        if (bad || end + skip + body > data.size())
            break;
        data.remove_prefix(end + skip + body);
        count++;
    }
    return count;
}

// Whether more input may wait: bytes of the connection's read buffer not taken yet, a
// last read that filled the buffer (the socket may hold the rest) or TLS. A client with one
// request in flight, which drained the socket with the read of its request, is answered
// without asking the socket again.
static bool http_input_may_wait(connectorchild_t *cc)
{
    ZOVSocket *fb = fd_fb_get(cc->FD);
    if (fb == nullptr)
        return false;
    bool may = fb->n > fb->rinx || fb->n >= ZOVSOCKET_BUFSIZE || fb->ssl != nullptr;
    fd_fb_release(fb);
    return may;
}

// Whether the request may wait in the batch: a /bin/send of a connection that stays open,
// which no URL handler serves.
static bool http_may_hold(http_request_t *req)
{
    if ((req->nmethod != HTTP_METHOD_GET && req->nmethod != HTTP_METHOD_POST) ||
        req->protocol != 11 || req->forceclose || req->cc->connector->protocol != PROTOCOL_HTTP)
        return false;
    std::string_view url(vbuf_notnull(&req->url), req->url.len);
    static constexpr std::string_view send = "/bin/send";
    if (url.substr(0, send.size()) != send ||
        (url.size() > send.size() && url[send.size()] != '?' && url[send.size()] != '.'))
        return false;
    return http_plugin_find_handler(req->cc, url.data(), (int)url.size()) == nullptr;
}

// Reads one request and serves it; *more: a further whole request is already read. first:
// the first request of the read.
static int http_serve_one(connectorthread_t *ct, intake_t *batch, bool first, bool *more)
{
    *more = false;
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
    bool kept = false;
    if (req->nmethod == HTTP_METHOD_GET || req->nmethod == HTTP_METHOD_POST) {
        req->ct = ct;
        req->request_contenttype = HTTP_CONTENTTYPE_TEXT;
        req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
        deadline_t deadline;
        deadline_init(http_headers_tenths(cc), &deadline);
        if (http_read_headers(req, &deadline) != 0) {
            result = -1;
        } else {
            // A request head is a login only where nobody logs in; elsewhere the session
            // logs in when a request authenticates (http_authorize), and one that never
            // does is closed at its login deadline, however many requests it makes.
            if (connector_nobody_logs_in(cc->connector))
                cc_login_done(cc);
            deadline_init(HTTP_BODY_SECS * 10, &deadline);
            // A body that is cut short, malformed or too large has been refused there; what
            // follows it on the connection cannot be told from a request, so it closes.
            if (http_readbody(req, &deadline, cc->FD) != 0) {
                result = -1;
            } else {
                ct_update(ct);
                cc->lastop = ct->now.monotonic.tv_sec;
                if (http_may_hold(req)) {
                    http_held_begin(req);
                    // The ids of the messages of every request already read in one counter
                    // write rather than one each, synced with their group rather than on
                    // its own (so also for one request); a failure leaves each to get its
                    // own.
                    if (first)
                        seqno_reserve(http_requests_buffered(cc, HTTP_RESERVE_MAX) + 1);
                } else {
                    connector_intake_flush(ct, batch);
                }
                http_action(req);
                if (req->held != nullptr) {
                    kept = http_held_hold(req, batch, ++http_batch_trn);
                    *more = !req->forceclose && http_requests_buffered(cc, 1) > 0;
                }
            }
        }
    } else {
        connector_intake_flush(ct, batch);
        result = http_refuse_method(req);
    }
    // Requests that never log in keep no instance past the login time, however often
    // they come: the connection closes after its answer.
    if (result == 0 && cc_login_expired(cc, monotonic_secs())) {
        CCLOG(cc, XLOG_INFO, "%s: %s no login within %d seconds\n", __func__, cc->nameno,
              logintimeout);
        result = -1;
    }
    if (result == 0 && (req->protocol == 10 || req->forceclose))
        result = -1;
    if (result == -1 && cc->csm != nullptr)
        csm_handle_event(cc->csm, CSM_EVENT_UNBIND, nullptr);
    if (!kept)
        http_request_free(req);
    return result;
}

int http_read_request_and_process(connectorthread_t *ct, const deadline_t *)
{
    // Replies of batches passed on go out before a wait for more input.
    connector_intake_before_read(ct);
    intake_t batch;
    batch.answer = http_held_answer;
    http_batch = &batch;
    http_before_reply = http_settle_before_reply;
    int result = 0;
    bool more = true;
    for (bool first = true; more && result == 0; first = false)
        result = http_serve_one(ct, &batch, first, &more);
    http_batch = nullptr;
    http_before_reply = nullptr;
    // A connection that ends answers what was handled at once; otherwise the batch is
    // answered once durable while the next read goes on, when there may be more to read.
    if (result == 0 && http_input_may_wait(ct->cc))
        connector_intake_pass(ct, &batch, 1);
    else
        connector_intake_flush(ct, &batch);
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
    // A held request's reply waits in the batch (http_held_hold).
    if (req->held == nullptr && http_send_response(req) == -1)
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
