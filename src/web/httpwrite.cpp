// Writing HTTP messages: the server's replies and the clients' requests, the texts of
// status lines and Content-Type lines, outgoing authorisation and the PDU-log records.
#include <sys/uio.h>

#include <cstring>
#include <string>

#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "connector/ccstate.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/charset.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/secret.h"
#include "runtime/url.h"
#include "runtime/vbufappend.h"
#include "runtime/xstring.h"
#include "runtime/xtime.h"
#include "store/cookie.h"
#include "store/oauth.h"
#include "web/httpio.h"
#include "web/rfc822.h"

// The server name of a connector without SYSTEMTYPE.
#define HTTP_SERVER_NAME "Quillon 8.0.15"

// The version is HTTP/1.1 whatever the request's protocol. A status without a text here still
// gives a whole line, for example "HTTP/1.1 418 Unknown".
void http_append_statusline(vbuf_t *buf, const http_request_t *req)
{
    int status = req != nullptr ? req->status : 0;
    vbuf_append(buf, "HTTP/1.1 ");
    // statusline holds the words after the code, not the whole line: status 503 with "Busy" gives
    // "HTTP/1.1 503 Busy". It takes precedence over the table below.
    if (req != nullptr && req->statusline != nullptr) {
        vbuf_appendint0(buf, status, 3);
        vbuf_appendbyte(buf, ' ');
        vbuf_append(buf, req->statusline);
        vbuf_append(buf, "\r\n");
        return;
    }
    const char *text = nullptr;
    switch (status) {
    case 200: text = "200 OK"; break;
    case 202: text = "202 Accepted"; break;
    case 204: text = "204 No Content"; break;
    case 302: text = "302 Found or Moved Temporarily"; break;
    case 400: text = "400 Bad request"; break;
    case 401: text = "401 Unauthorized"; break;
    case 402: text = "402 Payment required"; break;
    case 403: text = "403 Forbidden"; break;
    case 404: text = "404 Not found"; break;
    case 405: text = "405 Method not allowed"; break;
    case 501: text = "501 Method not implemented"; break;
    default: break;
    }
    if (text != nullptr) {
        vbuf_append(buf, text);
    } else {
        vbuf_appendint0(buf, status, 3);
        vbuf_append(buf, " Unknown");
    }
    vbuf_append(buf, "\r\n");
}

// The result tells http_build_header whether a body of this type may be chunked; on false the
// reply carries a Content-Length. HTTP_CONTENTTYPE_NONE writes no line but allows chunks, and an
// unknown type is sent as HTML.
bool http_add_contenttype(vbuf_t *buf, http_contenttype_t type)
{
    switch (type) {
    case HTTP_CONTENTTYPE_NONE:
        return true;
    case HTTP_CONTENTTYPE_TEXT:
        vbuf_append(buf, "Content-Type: text/plain\r\n");
        return true;
    case HTTP_CONTENTTYPE_MM1:
    case HTTP_CONTENTTYPE_EAIF:
        vbuf_append(buf, "Content-Type: application/vnd.wap.multipart.mixed\r\n");
        return false;
    case HTTP_CONTENTTYPE_MM1_DELIVERY:
    case HTTP_CONTENTTYPE_MM1_MESSAGE:
        vbuf_append(buf, "Content-Type: application/vnd.wap.mms-message\r\n");
        return false;
    case HTTP_CONTENTTYPE_MM7:
        vbuf_append(buf, "Content-Type: text/xml\r\n");
        return false;
    case HTTP_CONTENTTYPE_PAP:
        vbuf_append(buf, "Content-Type: application/xml\r\n");
        return false;
    case HTTP_CONTENTTYPE_FORMURLENCODED:
        vbuf_append(buf, "Content-Type: application/x-www-form-urlencoded\r\n");
        return true;
    case HTTP_CONTENTTYPE_SOAP:
    case HTTP_CONTENTTYPE_XML:
        vbuf_append(buf, "Content-Type: text/xml; charset=UTF-8\r\n");
        return false;
    case HTTP_CONTENTTYPE_JSON:
        vbuf_append(buf, "Content-Type: application/json; charset=UTF-8\r\n");
        return true;
    case HTTP_CONTENTTYPE_HTML:
    default:
        vbuf_append(buf, "Content-Type: text/html\r\n");
        return true;
    }
}

// The connector's SYSTEMTYPE, else the gateway's own name.
static const char *http_server_name(const http_request_t *req)
{
    // A request without an instance or a connector gets the default name, and an empty SYSTEMTYPE
    // counts as not set.
    connector_t *c = req->cc != nullptr ? req->cc->connector : nullptr;
    const char *name = c != nullptr ? connector_option_get(c, MGP_KEY_SYSTEMTYPE) : nullptr;
    return name != nullptr && *name != '\0' ? name : HTTP_SERVER_NAME;
}

// Appends the Date value (GMT). Formatted once a second per thread: every reply of a busy
// connection would otherwise pay for the calendar conversion and the formatting.
static void http_append_date(vbuf_t *h)
{
    // Per thread, so no lock is needed; -1 matches no clock value, so a thread's first call
    // formats.
    thread_local long long cached_secs = -1;
    thread_local char cached[40];
    thread_local int cached_len = 0;
    long long now = (long long)xgetsecs2("http_append_date");
    if (now != cached_secs) {
        vbuf_t text;
        vbuf_init0(&text);
        rfc822_append_date(&text, now, 0);
        // A text of 40 bytes or more does not fit the cache and goes straight out. The cached
        // second and its text stay untouched, so they still belong together.
        if (text.len >= sizeof cached) {
            vbuf_appendbuf(h, &text);
            vbuf_freeptr(&text);
            return;
        }
        memcpy(cached, vbuf_notnull(&text), text.len);
        cached_len = (int)text.len;
        cached_secs = now;
        vbuf_freeptr(&text);
    }
    vbuf_append2(h, cached, cached_len);
}

// Builds the reply header into h and settles keep-alive and chunking.
static void http_build_header(http_request_t *req, vbuf_t *h)
{
    // The steps below depend on their order: the content type decides about chunking, chunking
    // decides between the two body framings, and a SOAP body must have its final form before its
    // length is written. The SOAP step changes req->statustext itself, so the header is to be
    // built once per reply.
    int status = req->status;
    http_append_statusline(h, req);
    if (status >= 300 && status <= 399 && req->redirected_to.len > 0) {
        vbuf_append(h, "Location: ");
        vbuf_appendbuf(h, &req->redirected_to);
        vbuf_append(h, "\r\n");
    }
    if (status == HTTP_STATUS_UNAUTHORIZED) {
        vbuf_append(h, "WWW-Authenticate: ");
        // Browsers ask for a login when they see Basic. Any wwwprompt other than 1 names a scheme
        // they do not know, so a 401 then brings up no login window.
        if (req->wwwprompt == 1) {
            vbuf_append(h, "Basic realm=\"");
            vbuf_append(h, http_server_name(req));
            vbuf_append(h, "\"\r\n");
        } else {
            vbuf_append(h, "X-KAX-ZOV\r\n");
        }
    }
    if (req->response_contenttype == HTTP_CONTENTTYPE_HTML ||
        req->response_contenttype == HTTP_CONTENTTYPE_TEXT) {
        // HTTP dates are in GMT.
        vbuf_append(h, "Date: ");
        http_append_date(h);
        vbuf_append(h, "\r\nServer: ");
        vbuf_append(h, http_server_name(req));
        vbuf_append(h, "\r\n");
    }
    bool may_chunk = http_add_contenttype(h, req->response_contenttype);
    if (req->protocol == 10 || req->forceclose) {
        vbuf_append(h, "Connection: close\r\n");
        req->willkeepalive = 0;
        // An HTTP/1.0 client cannot read chunks; one that closes reads to the end anyway.
        if (req->protocol == 10)
            req->transferencoding = HTTP_ENCODING_NONE;
    } else {
        // The caller's choice of encoding is overridden here: on a connection that stays open an
        // HTML reply is chunked and an MM7 reply gets a Content-Length. Just an HTTP/1.1 reply
        // with forceclose keeps the encoding it came with.
        req->willkeepalive = 1;
        req->transferencoding = may_chunk ? HTTP_ENCODING_CHUNKED : HTTP_ENCODING_NONE;
    }
    if (req->jar != nullptr)
        cookie_appendformattedreply(req->jar, req, h);
    // A 204 has no body, so it gets neither a length nor chunk framing; http_response_pieces
    // leaves the body out on the same condition.
    if (status != HTTP_STATUS_NO_CONTENT) {
        if (req->transferencoding == HTTP_ENCODING_CHUNKED) {
            vbuf_append(h, "Transfer-Encoding: chunked\r\n");
        } else {
            // The conversion can change the byte count, since a character of one byte may take two
            // in UTF-8. The length line below and the body piece therefore both use the converted
            // text.
            if (req->response_contenttype == HTTP_CONTENTTYPE_SOAP && req->statustext.len > 0) {
                vbuf_t utf8;
                vbuf_init0(&utf8);
                xstrcharset2(req->statustext.ptr, (int)req->statustext.len, 3, 32, &utf8);
                vbuf_init(&req->statustext);
                vbuf_appendbuf(&req->statustext, &utf8);
                vbuf_freeptr(&utf8);
            }
            vbuf_append(h, "Content-Length: ");
            vbuf_appendint(h, req->statustext.len);
            vbuf_append(h, "\r\n");
        }
    }
    // The same field carries the extra lines of replies here and of requests in http_send_request.
    // It must hold whole lines with their line breaks, because the blank line that ends the header
    // follows directly.
    vbuf_appendbuf(h, &req->request_headers);
    vbuf_append(h, "\r\n");
}

int http_basic_header_fb(http_request_t *req, ZOVSocket *fb)
{
    if (req == nullptr)
        return -1;
    // Protocol 0 stands for an exchange without headers: nothing is written, and that is a
    // success.
    if (req->protocol == 0)
        return 0;
    vbuf_t h;
    vbuf_init3(&h, 512, 512);
    http_build_header(req, &h);
    int rc = xbwrite_vbuf(fb, &h);
    int len = (int)h.len;
    vbuf_freeptr(&h);
    // A partly written header counts as a failure, as the other side could not make sense of what
    // follows.
    return rc == len ? rc : -1;
}

// A hook of the current thread that http_send_response_fb calls before it logs and builds the
// reply, so its changes to the request show in both. http_response_render does not call it.
thread_local void (*http_before_reply)(http_request_t *req) = nullptr;

// The pieces of a reply: the header (built into h, which leads unless it is empty), the
// chunk framing and the body, in order. Their count.
static int http_response_pieces(http_request_t *req, vbuf_t *h, char (&chunkhead)[24],
                                struct iovec (&iov)[4])
{
    static const char chunkend[] = "\r\n0\r\n\r\n";
    // h may already hold earlier output, as when http_response_render passes its caller's buffer;
    // only the bytes after start are this reply's header.
    uint32_t start = h->len;
    if (req->protocol != 0)
        http_build_header(req, h);
    int n = 0;
    // The address is taken after building, since appending may have moved the buffer. The pieces
    // point into h, chunkhead and req->statustext, which must stay unchanged until they are
    // written or copied.
    if (h->len > start)
        iov[n++] = {h->ptr + start, h->len - start};
    if (req->status != HTTP_STATUS_NO_CONTENT) {
        // Read after the header is built, because a SOAP body may have got a new length there.
        uint32_t blen = req->statustext.len;
        if (req->protocol != 0 && req->transferencoding == HTTP_ENCODING_CHUNKED) {
            if (blen > 0) {
                // The whole body goes as one chunk: 26 bytes give "1A", a line break, the body,
                // then chunkend, which closes the chunk and adds the final empty one. With the
                // header that makes four pieces, the size of iov. A 32-bit length has at most 8
                // hex digits, so chunkhead is large enough.
                int k = snprintf(chunkhead, sizeof chunkhead, "%X\r\n", blen);
                iov[n++] = {chunkhead, (size_t)k};
                iov[n++] = {req->statustext.ptr, blen};
                iov[n++] = {(void *)chunkend, sizeof chunkend - 1};
            } else {
                // Without a body there is no chunk to close, so the first line break of chunkend
                // is skipped: 5 of its 7 characters remain, "0" and two line breaks. Sending an
                // empty chunk before them would end the body too early.
                iov[n++] = {(void *)(chunkend + 2), sizeof chunkend - 3};
            }
        } else if (blen > 0) {
            iov[n++] = {req->statustext.ptr, blen};
        }
    }
    return n;
}

int http_send_response_fb(http_request_t *req, ZOVSocket *fb)
{
    if (req == nullptr || fb == nullptr)
        return -1;
    if (http_before_reply != nullptr)
        http_before_reply(req);
    // Logged before the header is built, so a SOAP body appears in the log as it was before its
    // conversion.
    http_pdudump(req->cc, req, 0, 1);
    // Header and body leave in one write, so that a reply costs one system call; a header
    // of the usual size is built on the stack.
    char hbuf[512];
    vbuf_t h;
    vbuf_initbuf(&h, hbuf, (int)sizeof hbuf);
    char chunkhead[24];
    struct iovec iov[4];
    int n = http_response_pieces(req, &h, chunkhead, iov);
    size_t total = 0;
    for (int i = 0; i < n; i++)
        total += iov[i].iov_len;
    // With protocol 0 and no body there are no pieces; total is then 0 too and the call succeeds
    // with 0.
    int rc = n > 0 ? xbwritev(fb, iov, n) : 0;
    // Freed only after the write, since the header piece points into this buffer.
    vbuf_freeptr(&h);
    // A short write is a failure: the client would wait for the rest of the announced body. The
    // sign is tested first because the cast would turn -1 into a huge count.
    return rc >= 0 && (size_t)rc == total ? rc : -1;
}

// Gives the same bytes as http_send_response_fb but touches no socket, writes no PDU log and skips
// the http_before_reply hook.
void http_response_render(http_request_t *req, vbuf_t *out)
{
    if (req == nullptr || out == nullptr)
        return;
    // The header is built straight into out: only the body and its framing are copied.
    char chunkhead[24];
    struct iovec iov[4];
    uint32_t before = out->len;
    int n = http_response_pieces(req, out, chunkhead, iov);
    // When out has grown, piece 0 is the header that already stands there, so copying starts at 1.
    // This also avoids its address, which the first append may make stale. With protocol 0 nothing
    // was added and piece 0 is the body.
    for (int i = out->len > before ? 1 : 0; i < n; i++)
        vbuf_append2(out, iov[i].iov_base, (int)iov[i].iov_len);
}

int http_send_response(http_request_t *req)
{
    if (req == nullptr || req->cc == nullptr)
        return -1;
    ZOVSocket *fb = fd_fb_get(req->cc->FD);
    if (fb == nullptr)
        return -1;
    int rc = http_send_response_fb(req, fb);
    // Pairs with fd_fb_get above, and must run on success and failure alike.
    fd_fb_release(fb);
    return rc;
}

// Builds the whole request in one buffer and writes it at once. The auth and request_headers
// fields are copied as they are, so each must consist of whole lines with their line breaks. The
// result is that of fd_write_vbuf.
int http_send_request(http_request_t *req, FaxData *connection, int forceclose,
                      cookiejar_t *jar)
{
    if (req == nullptr || connection == nullptr)
        return -1;
    vbuf_t b;
    // Room for the body is reserved up front, so that a large one need not make the buffer grow
    // step by step.
    vbuf_init3(&b, 512 + (int)req->data.len, 512);
    http_request_append_method(req, &b);
    vbuf_appendbyte(&b, ' ');
    vbuf_appendbuf(&b, &req->url);
    vbuf_append(&b, req->protocol == 10 ? " HTTP/1.0" : " HTTP/1.1");
    vbuf_append(&b, "\r\nHost: ");
    vbuf_appendbuf(&b, &req->host);
    vbuf_append(&b, "\r\n");
    vbuf_appendbuf(&b, &req->auth);
    vbuf_appendbuf(&b, &req->request_headers);
    if (req->data.len > 0) {
        vbuf_append(&b, "Content-Length: ");
        vbuf_appendint(&b, req->data.len);
        vbuf_append(&b, "\r\n");
    }
    // The result is ignored: a request body goes out with its Content-Length and is not chunked,
    // whatever its type.
    http_add_contenttype(&b, req->request_contenttype);
    // An HTTP/1.0 request closes anyway.
    if (forceclose && req->protocol == 11)
        vbuf_append(&b, "Connection: close\r\n");
    if (jar != nullptr)
        cookie_appendformatted(jar, req, &b);
    vbuf_append(&b, "\r\n");
    vbuf_appendbuf(&b, &req->data);
    int rc = fd_write_vbuf(connection, &b);
    vbuf_freeptr(&b);
    return rc;
}

// ---- Outgoing authorisation -----------------------------------------------------------

void http_addauth_basic(vbuf_t *buf, const char *username, const char *password)
{
    // Without a user or a password no header is added, which is how http_genauth_basic ends for a
    // connector that has no login. Empty strings do count: user "joe" with password "x" gives
    // "Basic am9lOng=", the encoding of "joe:x".
    if (buf == nullptr || username == nullptr || password == nullptr)
        return;
    vbuf_t plain, b64;
    vbuf_init0(&plain);
    vbuf_init0(&b64);
    vbuf_append(&plain, username);
    vbuf_appendbyte(&plain, ':');
    vbuf_append(&plain, password);
    xsto64(plain.ptr, (int)plain.len, &b64);
    vbuf_append(buf, "Authorization: Basic ");
    // The encoder breaks long output into lines; a header value is one line.
    for (uint32_t i = 0; i < b64.len; i++)
        if (b64.ptr[i] != '\r' && b64.ptr[i] != '\n')
            vbuf_appendbyte(buf, b64.ptr[i]);
    vbuf_append(buf, "\r\n");
    vbuf_freeptr(&plain);
    vbuf_freeptr(&b64);
}

void http_genauth_basic(http_request_t *req, connector_t *connector, url_t *url)
{
    if (req == nullptr)
        return;
    // A caller without a URL of its own is treated as sending to the connector's.
    if (url == nullptr && connector != nullptr)
        url = connector->full_url;
    const char *user = nullptr;
    const char *password = nullptr;
    // The first source with a user name wins: the URL, then authusername, then the USERNAME
    // option. The password comes from the same source, so logins are not mixed.
    if (url != nullptr && url->username.len > 0) {
        user = vbuf_notnull(&url->username);
        password = vbuf_notnull(&url->password);
    } else if (url != nullptr && (url->flags & URL_FLAG_MESSAGE)) {
        // A URL a message gave is its application's: only what it carries itself goes
        // there, never the connector's login at its provider.
        return;
    } else if (connector != nullptr && connector->authusername != nullptr &&
               *connector->authusername != '\0') {
        user = connector->authusername;
        password = connector->authpassword;
    } else if (connector != nullptr) {
        user = connector_option_get(connector, MGP_KEY_USERNAME);
        password = connector_option_get(connector, MGP_KEY_PASSWORD);
    }
    http_addauth_basic(&req->auth, user, password);
}

// Prefers the OAuth token and falls back to Basic. False means that req->auth was left as it was;
// true means that it was set anew, though it may be empty when neither a token nor a login was
// found.
bool http_request_set_auth(http_request_t *req, connector_t *connector, url_t *url)
{
    if (req == nullptr || connector == nullptr || connector->xauth == 0)
        return false;
    // Emptied first, so that a request used again does not carry two Authorization lines or an
    // outdated token.
    vbuf_init(&req->auth);
    oauth_token_info_t *info = &connector->oauth_token_info;
    // The connector's token is for its provider, not for a URL a message gave.
    bool foreign = url != nullptr && (url->flags & URL_FLAG_MESSAGE) != 0;
    // The lock covers both the tests and the copying, so the token cannot be exchanged by another
    // holder of the lock between them. It is released before the Basic login is worked out.
    mutex_lock(info->lock);
    if (!foreign && info->token != nullptr && info->token->access_token != nullptr) {
        vbuf_append(&req->auth, "Authorization: Bearer ");
        vbuf_append(&req->auth, info->token->access_token);
        vbuf_append(&req->auth, "\r\n");
    }
    mutex_unlock(info->lock);
    // Nothing was added, so there is no usable token or the URL is foreign. In the foreign case
    // http_genauth_basic uses only a login that stands in the URL itself.
    if (req->auth.len == 0)
        http_genauth_basic(req, connector, url);
    return true;
}

struct qe_headers_arg_t {
    http_request_t *req;
    QE *qe;
};

// Adds each HTTP_HEADERS value of the message as one header line of the request. It appends to
// request_headers, so it has to run before http_send_request.
void http_request_add_qe_headers(http_request_t *req, QE *qe)
{
    // Static, so that the lambda below can use it without a capture; the request reaches the
    // lambda through arg.
    static const char fn[] = "http_request_add_qe_headers";
    if (req == nullptr || qe == nullptr)
        return;
    qe_foreach_keyed_option(
        qe, MGP_KEY_HTTP_HEADERS,
        [](mgp_option_t *option, void *arg) {
            auto *req = static_cast<http_request_t *>(arg);
            const char *v = vbuf_notnull(&option->vbuf);
            uint32_t len = option->vbuf.len;
            // Line breaks at the end are cut and one is added back below, so a value counts the
            // same with or without its own.
            while (len > 0 && (v[len - 1] == '\r' || v[len - 1] == '\n'))
                len--;
            // A value of nothing but line breaks would become a blank line and end the header
            // early.
            if (len == 0)
                return;
            // A line break inside would let a message add header lines of its own.
            if (memchr(v, '\r', len) != nullptr || memchr(v, '\n', len) != nullptr ||
                memchr(v, '\0', len) != nullptr) {
                xlog(XLOG_WARNING, "%s: dropping HTTP_HEADERS value with a line break: %.*s\n",
                     fn, (int)len, v);
                return;
            }
            vbuf_append2(&req->request_headers, v, (int)len);
            vbuf_append(&req->request_headers, "\r\n");
        },
        req);
}

// ---- PDU logs -------------------------------------------------------------------------

// Appends " " and the body, verbatim or in hexadecimal.
static void append_body(vbuf_t *detail, const vbuf_t *body, bool verbatim)
{
    if (detail->len > 0)
        vbuf_appendbyte(detail, ' ');
    vbuf_append(detail, "DATA:");
    // Forms, JSON and the bodies that library drivers encode carry logins and tokens.
    std::string shown = secret_mask(std::string_view(vbuf_notnull(body), body->len));
    // Masking comes before the choice of form, so the hexadecimal output hides the same parts as
    // the plain one.
    if (verbatim)
        vbuf_append2(detail, shown.data(), (int)shown.size());
    else
        vbuf_appendhex2(detail, shown.data(), (int)shown.size());
}

// Writes one record to the logs that modes selects: bit 1 the text log, bit 2 the database, both
// when it is 3. A null command means a reply. The status text goes only into the text line, as the
// database record takes the status as a number.
static void http_write_pdulog(connectorchild_t *cc, int modes, int incoming, int status,
                              const char *command, const vbuf_t *statustext,
                              const vbuf_t *detail)
{
    connector_t *c = cc->connector;
    if (modes & 1) {
        vbuf_t line;
        vbuf_init0(&line);
        vbuf_append(&line, incoming ? "Read" : "Write");
        if (command != nullptr) {
            vbuf_append(&line, " op:");
            vbuf_append(&line, command);
        }
        vbuf_appendbyte(&line, ' ');
        vbuf_appendbuf(&line, statustext);
        vbuf_appendbuf(&line, detail);
        xlog_cb3(connectorchild_logcheck, cc, c != nullptr ? c->name : nullptr,
                 c != nullptr ? c->rotate_params : nullptr, XLOG_FAC_PDU | XLOG_INFO, "%s %s\n",
                 cc->nameno != nullptr ? cc->nameno : "-", vbuf_notnull(&line));
        vbuf_freeptr(&line);
    }
    if (modes & 2)
        connector_logpdu_db(cc, incoming, -1, status, command != nullptr ? command : "",
                            vbuf_notnull(detail));
}

// The flags name the direction and the kind: 1 and 0 for a request the server read, 0 and 1 for
// its reply, 0 and 0 for a client's own request.
void http_pdudump(connectorchild_t *cc, const http_request_t *req, int incoming, int reply)
{
    if (cc == nullptr || req == nullptr)
        return;
    int modes = connector_logpdu(cc);
    // Left before anything is formatted, so connectors without PDU logging do not pay for masking
    // and copying.
    if (modes == 0)
        return;
    vbuf_t command, statustext, detail;
    vbuf_init0(&command);
    vbuf_init0(&statustext);
    vbuf_init0(&detail);
    if (reply) {
        vbuf_append(&statustext, "status:");
        vbuf_appendint(&statustext, req->status);
        vbuf_appendbyte(&statustext, ' ');
    } else {
        http_request_append_method(req, &command);
        vbuf_append(&detail, "PATH:");
        secret_append_masked(&detail, vbuf_notnull(&req->url), req->url.len);
    }
    if (req->request_headers.len > 0) {
        if (detail.len > 0)
            vbuf_appendbyte(&detail, ' ');
        vbuf_append(&detail, "HEADERS:");
        secret_append_masked(&detail, vbuf_notnull(&req->request_headers),
                             req->request_headers.len);
    }
    if (req->status >= 300 && req->status <= 399 && req->redirected_to.len > 0) {
        if (detail.len > 0)
            vbuf_appendbyte(&detail, ' ');
        vbuf_append(&detail, "Location:");
        vbuf_appendbuf(&detail, &req->redirected_to);
    }
    const vbuf_t *body = reply ? &req->statustext : &req->data;
    if (req->status != HTTP_STATUS_NO_CONTENT && body->len > 0) {
        // Bodies are logged as plain text just for HTTP connectors; for the others they may be
        // binary, and hexadecimal keeps the log line whole.
        bool verbatim = cc->connector != nullptr && cc->connector->protocol == PROTOCOL_HTTP;
        append_body(&detail, body, verbatim);
    }
    // A request has no status yet and is recorded with -1; a reply has no command.
    http_write_pdulog(cc, modes, incoming, reply ? req->status : -1,
                      reply ? nullptr : vbuf_notnull(&command), &statustext, &detail);
    vbuf_freeptr(&command);
    vbuf_freeptr(&statustext);
    vbuf_freeptr(&detail);
}

// The client's counterpart of http_pdudump, for a reply that was read. A negative read result is
// logged as the status in the same way, so failed exchanges leave a record too.
void http_logpdu_response(connectorchild_t *cc, const http_response_t *resp)
{
    if (cc == nullptr || resp == nullptr)
        return;
    int modes = connector_logpdu(cc);
    if (modes == 0)
        return;
    vbuf_t statustext, detail;
    vbuf_init0(&statustext);
    vbuf_init0(&detail);
    vbuf_append(&statustext, "status:");
    vbuf_appendint(&statustext, resp->status);
    vbuf_appendbyte(&statustext, ' ');
    if (resp->data.len > 0) {
        connector_t *c = cc->connector;
        // Library drivers have their replies logged as plain text only with this output character
        // code; otherwise they are written in hexadecimal.
        bool verbatim = c != nullptr && (c->protocol == PROTOCOL_HTTP ||
                                         (c->protocol == PROTOCOL_DLL &&
                                          c->default_charcode_text_out == 32));
        append_body(&detail, &resp->data, verbatim);
    }
    http_write_pdulog(cc, modes, 1, resp->status, nullptr, &statustext, &detail);
    vbuf_freeptr(&statustext);
    vbuf_freeptr(&detail);
}
