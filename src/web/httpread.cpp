// Reading HTTP messages: the server's request line, headers and body, and the client's
// reply. Every size a peer controls is checked against the limits of web/httpio.h.
#include <strings.h>

#include <cstring>
#include <string>

#include "connector/ccreceive.h"
#include "connector/ccrefresh.h"
#include "connector/connector.h"
#include "runtime/charset.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/periodic.h"
#include "runtime/scope.h"
#include "runtime/secret.h"
#include "runtime/url.h"
#include "runtime/xstring.h"
#include "store/cookie.h"
#include "web/httpio.h"
#include "web/rfc822.h"

// Pieces in which bodies are read.
#define HTTP_READ_PIECE 2048
// Most of a body reserved at once before its bytes arrive.
#define HTTP_PREALLOC_MAX (1024 * 1024)

static bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads one line into line, emptied first: LF ends it and one CR before the LF is
// dropped. The rules are those of the header reader: a NUL, or a CR that is not followed
// by the LF, makes the line HTTP_READ_MALFORMED at once (a reader that ended the line at
// the NUL or dropped the CR would see another line than the peer sent, "/bin/se\rnd" as
// "/bin/send"). Its length; HTTP_READ_TOOLARGE when it passes maxlen (the rest stays
// unread: the caller gives up on the connection); ZOV_READ_TIMEOUT or ZOV_READ_GONE. The
// end of the connection ends the line as well. With keep set, the characters of a line
// cut off by the deadline are put back into the connection's read buffer, where the next
// read of the line finds them. *consumed (may be NULL) gets the bytes taken from the
// connection, line end included.
static int http_readline(ZOVSocket *fb, vbuf_t *line, int maxlen, const deadline_t *deadline,
                         bool keep, int64_t *consumed = nullptr)
{
    vbuf_init(line);
    int taken = 0;
    for (;;) {
        unsigned char c;
        int rc = xbreadt(fb, &c, 1, deadline);
        if (rc < 0) {
            // A time-out leaves the read buffer empty (xbreadt took all it had), so the
            // partial line fits where it came from: it is at most maxlen + 1 (one CR),
            // below the size.
            if (keep && rc == ZOV_READ_TIMEOUT && line->len > 0 && fb->n == fb->rinx &&
                (int)line->len <= ZOVSOCKET_BUFSIZE) {
                memcpy(fb->rbuf, line->ptr, line->len);
                fb->rinx = 0;
                fb->n = (int)line->len;
            }
            return rc;
        }
        if (rc > 0)
            taken++;
        if (consumed != nullptr)
            *consumed = taken;
        bool after_cr = line->len > 0 && line->ptr[line->len - 1] == '\r';
        if (rc == 0 || c == '\n') {
            if (after_cr)
                line->ptr[--line->len] = '\0';
            return (int)line->len;
        }
        if (c == 0 || after_cr)
            return HTTP_READ_MALFORMED;
        // One CR may end the line.
        if ((int)line->len >= maxlen && c != '\r')
            return HTTP_READ_TOOLARGE;
        vbuf_appendbyte(line, c);
    }
}

// A plain non-negative decimal number (trailing blanks allowed, as header values keep
// them): its value, -1 when the text is anything else, HTTP_READ_TOOLARGE when above max.
static int64_t parse_length(const char *s, int64_t max)
{
    int64_t v = 0;
    const char *p = s;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (*p - '0');
        if (v > max)
            return HTTP_READ_TOOLARGE;
    }
    if (p == s)
        return -1;
    while (*p == ' ' || *p == '\t')
        p++;
    return *p == '\0' ? v : -1;
}

// ---- Request line ---------------------------------------------------------------------

// The next word of s (non-blank run) into [*start, *end); false when there is none.
static bool next_word(const char **s, const char **start, const char **end)
{
    const char *p = *s;
    while (*p != '\0' && is_space((unsigned char)*p))
        p++;
    if (*p == '\0')
        return false;
    *start = p;
    while (*p != '\0' && !is_space((unsigned char)*p))
        p++;
    *end = p;
    *s = p;
    return true;
}

static bool has_scheme(const char *target, size_t len)
{
    return (len > 7 && strncasecmp(target, "http://", 7) == 0) ||
           (len > 8 && strncasecmp(target, "https://", 8) == 0);
}

http_request_t *http_read_requestline(connectorchild_t *cc, int *timeout)
{
    static const char fn[] = "http_read_requestline";
    if (timeout != nullptr)
        *timeout = 0;
    if (cc == nullptr)
        return nullptr;
    int idletimeout = cc->connector != nullptr ? cc->connector->idletimeout : 0;
    deadline_t idle, second;
    deadline_init(idletimeout > 0 ? idletimeout * 10 : 0, &idle);
    deadline_init(10, &second);

    ZOVSocket *fb = fd_fb_get(cc->FD);
    if (fb == nullptr)
        return nullptr;
    ZOV_CLEANUP(fd_release_ptr, &fb);
    // A line of the usual length is read into the stack, not the heap.
    char linebuf[512];
    vbuf_t line;
    vbuf_initbuf(&line, linebuf, (int)sizeof linebuf);
    ZOV_CLEANUP(vbuf_freeptr, &line);
    int rc = http_readline(fb, &line, HTTP_MAX_REQUESTLINE, &second, true);
    if (rc == ZOV_READ_TIMEOUT) {
        if (deadline_remains(&idle, nullptr) < 0)
            return nullptr;
        if (timeout != nullptr)
            *timeout = 1;
        return nullptr;
    }
    if (rc < 0) {
        if (rc == HTTP_READ_TOOLARGE)
            xlog(XLOG_WARNING, "%s: request line longer than %d characters on %s\n", fn,
                 HTTP_MAX_REQUESTLINE, cc->nameno != nullptr ? cc->nameno : "-");
        else if (rc == HTTP_READ_MALFORMED)
            xlog(XLOG_INFO, "%s: NUL or bare CR in the request line on %s\n", fn,
                 cc->nameno != nullptr ? cc->nameno : "-");
        return nullptr;
    }
    if (rc == 0)
        return nullptr;

    // "METHOD TARGET VERSION", anything after the third word ignored.
    const char *s = vbuf_notnull(&line);
    if (is_space((unsigned char)*s))
        return nullptr;
    const char *m0, *m1, *t0, *t1, *v0, *v1;
    if (!next_word(&s, &m0, &m1) || !next_word(&s, &t0, &t1) || !next_word(&s, &v0, &v1))
        return nullptr;

    http_request_t *req = http_request_create();
    req->cc = cc;
    req->protocol = (v1 - v0 == 8 && strncasecmp(v0, "HTTP/1.1", 8) == 0) ? 11 : 10;

    // The path with its query; an absolute target gives its path. Any other target stays
    // as it came and is refused with the headers.
    size_t tlen = (size_t)(t1 - t0);
    vbuf_append2(&req->url, t0, (int)tlen);
    if (*t0 != '/' && has_scheme(t0, tlen)) {
        url_t *url = url_create(vbuf_tostring(&req->url));
        if (url != nullptr) {
            vbuf_init(&req->url);
            vbuf_appendbuf(&req->url, &url->path);
            url_free(url);
        }
    }

    size_t mlen = (size_t)(m1 - m0);
    if (mlen == 3 && memcmp(m0, "GET", 3) == 0)
        req->nmethod = HTTP_METHOD_GET;
    else if (mlen == 4 && memcmp(m0, "POST", 4) == 0)
        req->nmethod = HTTP_METHOD_POST;
    else if (mlen == 4 && memcmp(m0, "HEAD", 4) == 0)
        req->nmethod = HTTP_METHOD_HEAD;
    else {
        req->nmethod = HTTP_METHOD_UNKNOWN;
        req->method = static_cast<char *>(kax_malloc(mlen + 1));
        memcpy(req->method, m0, mlen);
        req->method[mlen] = '\0';
    }
    return req;
}

// ---- Refusals -------------------------------------------------------------------------

// Sends an error reply with an HTML body naming the reason on the connection.
static int http_send_error(http_request_t *req, int status, const char *reason,
                           FaxData *connection)
{
    req->status = status;
    vbuf_init(&req->statustext);
    if (status == HTTP_STATUS_TOO_LARGE) {
        // Not among the standard texts of the status line.
        kax_free(req->statusline);
        req->statusline = xstrdup("Payload Too Large");
        vbuf_append(&req->statustext, "<html><body>Payload too large.<br>");
    } else if (status == HTTP_STATUS_HEADER_TOO_LARGE) {
        kax_free(req->statusline);
        req->statusline = xstrdup("Request Header Fields Too Large");
        vbuf_append(&req->statustext, "<html><body>Request header fields too large.<br>");
    } else {
        vbuf_append(&req->statustext, "<html><body>Bad request.<br>");
    }
    vbuf_append(&req->statustext, reason != nullptr ? reason : "");
    vbuf_append(&req->statustext, "</body></html>\r\n");
    ZOVSocket *fb = fd_fb_get(connection);
    if (fb == nullptr)
        return -1;
    int rc = http_send_response_fb(req, fb);
    fd_fb_release(fb);
    return rc;
}

int http_err_badrequest(http_request_t *req, const char *reason)
{
    if (req == nullptr)
        return -1;
    return http_send_error(req, HTTP_STATUS_BAD_REQUEST, reason,
                           req->cc != nullptr ? req->cc->FD : nullptr);
}

// Refuses a request that could not be read whole (status 400, 413 or 431) on the connection,
// which the caller then closes. -1, for the reader to return.
static int http_refuse(http_request_t *req, int status, const char *reason, FaxData *connection)
{
    req->readerror = status;
    req->forceclose = 1;
    // A body that was cut off is not half a request: nothing of it goes on.
    vbuf_init(&req->data);
    xlog(XLOG_DEBUG, "http: refusing request on %s with %d: %s\n",
         req->cc != nullptr && req->cc->nameno != nullptr ? req->cc->nameno : "-", status, reason);
    http_send_error(req, status, reason, connection);
    return -1;
}

// ---- Request headers ------------------------------------------------------------------

static void set_text(char **field, const char *value, int len)
{
    kax_free(*field);
    *field = static_cast<char *>(kax_malloc((size_t)len + 1));
    memcpy(*field, value, (size_t)len);
    (*field)[len] = '\0';
}

static const char *connector_label(const http_request_t *req)
{
    return req->cc != nullptr && req->cc->connector != nullptr &&
                   req->cc->connector->name != nullptr
               ? req->cc->connector->name
               : "";
}

// Content-Type: the media type gives the kind of the body; for the kinds the handlers read,
// a charset parameter gives its character code.
static void http_read_contenttype(http_request_t *req, const char *value)
{
    static const char fn[] = "http_read_headers";
    const char *p = value;
    const char *t0 = p;
    while (*p != '\0' && *p != ';' && !is_space((unsigned char)*p))
        p++;
    size_t tlen = (size_t)(p - t0);
    auto is = [&](const char *name) {
        return tlen == strlen(name) && strncasecmp(t0, name, tlen) == 0;
    };
    if (is("application/json")) {
        req->request_contenttype = HTTP_CONTENTTYPE_JSON;
        req->charset = 32;
    } else if (is("application/x-www-form-urlencoded")) {
        req->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
        req->charset = 32;
    } else if (is("application/vnd.wap.mms-message")) {
        req->request_contenttype = HTTP_CONTENTTYPE_MM1_MESSAGE;
    } else {
        xlog(XLOG_DEBUG, "%s: ignoring Content-Type `%s'\n", fn, value);
        return;
    }
    // Parameters: "; name = value", each ending at ";" or white space.
    for (;;) {
        while (is_space((unsigned char)*p))
            p++;
        if (*p != ';')
            return;
        p++;
        while (is_space((unsigned char)*p))
            p++;
        const char *n0 = p;
        while (*p != '\0' && *p != '=' && !is_space((unsigned char)*p))
            p++;
        size_t nlen = (size_t)(p - n0);
        while (is_space((unsigned char)*p))
            p++;
        if (*p != '=' || nlen == 0)
            return;
        p++;
        while (is_space((unsigned char)*p))
            p++;
        const char *v0 = p;
        while (*p != '\0' && *p != ';' && !is_space((unsigned char)*p))
            p++;
        if (p == v0)
            return;
        if (nlen == 7 && strncasecmp(n0, "charset", 7) == 0) {
            std::string name(v0, (size_t)(p - v0));
            int code = charcode_parse(name.c_str());
            if (code < 0) {
                xlog(XLOG_WARNING, "%s: unknown charset `%s', using UTF-8 instead\n", fn,
                     name.c_str());
                code = 32;
            }
            req->charset = code;
        }
    }
}

static void http_read_authorization(http_request_t *req, const vbuf_t *value)
{
    static const char fn[] = "http_read_headers";
    const char *v = vbuf_notnull(value);
    if (strncasecmp(v, "basic ", 6) == 0) {
        vbuf_t decoded;
        vbuf_init0(&decoded);
        xsfrom64(v + 6, &decoded);
        const char *d = vbuf_notnull(&decoded);
        const char *colon = static_cast<const char *>(memchr(d, ':', decoded.len));
        if (colon == nullptr) {
            xlog(XLOG_WARNING, "%s: Badly formatted authentication\n", fn);
        } else {
            set_text(&req->authusername, d, (int)(colon - d));
            set_text(&req->authpassword, colon + 1, (int)(decoded.len - (uint32_t)(colon + 1 - d)));
        }
        vbuf_freeptr(&decoded);
    } else if (strncasecmp(v, "bearer ", 7) == 0) {
        vbuf_init(&req->bearer);
        for (const char *p = v + 7; *p != '\0'; p++)
            if (*p != ' ' && *p != '\t')
                vbuf_appendbyte(&req->bearer, *p);
    } else {
        vbuf_t text;
        vbuf_init0(&text);
        // The scheme word alone: the credentials after it are no one's to read.
        vbuf_append(&text, "Unknown authentication method `");
        vbuf_append2(&text, v, (int)strcspn(v, " \t"));
        vbuf_append(&text, "' on connector ");
        vbuf_append(&text, connector_label(req));
        periodic_entry(req->cc, XLOG_WARNING, &text);
        vbuf_freeptr(&text);
    }
}

// The path of the request target, without its query.
static std::string http_request_path(const http_request_t *req)
{
    const char *url = vbuf_notnull(&req->url);
    const char *q = strchr(url, '?');
    return q != nullptr ? std::string(url, (size_t)(q - url)) : std::string(url);
}

// The host part of the connector's configured address, for cookies.
static std::string connector_cookie_host(const connectorchild_t *cc)
{
    const connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (c == nullptr)
        return "";
    if (c->urlhost != nullptr && *c->urlhost != '\0')
        return c->urlhost;
    if (c->full_url != nullptr && c->full_url->host.len > 0)
        return vbuf_notnull(&c->full_url->host);
    return c->address != nullptr ? c->address : "";
}

// A byte of a field name (RFC 9110 tchar).
static bool is_tchar(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Result of http_read_fields for a header block that is refused as it stands.
#define HTTP_FIELDS_MALFORMED (-5)

// Stores one field line ("name: value") in *list. nullptr, or the reason of its refusal.
static const char *http_store_field(pbuf_t **list, const std::string &text)
{
    size_t colon = text.find(':');
    if (colon == std::string::npos)
        return "Header line without colon.";
    if (colon == 0)
        return "Header field without name.";
    for (size_t i = 0; i < colon; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == ' ' || c == '\t')
            return "White space in or after a header field name.";
        if (!is_tchar(c))
            return "Invalid character in a header field name.";
    }
    size_t v0 = colon + 1, v1 = text.size();
    while (v0 < v1 && (text[v0] == ' ' || text[v0] == '\t'))
        v0++;
    while (v1 > v0 && (text[v1 - 1] == ' ' || text[v1 - 1] == '\t'))
        v1--;
    for (size_t i = v0; i < v1; i++) {
        unsigned char c = (unsigned char)text[i];
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return "Control character in a header field value.";
    }
    rfc822_addfield(list, text.substr(0, colon).c_str(), text.substr(v0, v1 - v0).c_str());
    return nullptr;
}

// Reads a request's header block as RFC 9112 has a server read it: a line ends with CR LF
// or LF, and a CR anywhere else, a NUL, white space before a colon or a fold before the
// first field is refused rather than repaired, since a proxy in front may repair it
// differently and see another request than this reader. A fold after a field joins its
// value with one blank. 0 with *list set (NULL when the block is empty); ZOV_READ_TIMEOUT,
// ZOV_READ_GONE; RFC822_TOOLARGE past maxline, maxfields or maxblock bytes;
// HTTP_FIELDS_MALFORMED with *reason set.
static int http_read_fields(ZOVSocket *fb, const deadline_t *deadline, int maxline,
                            int maxfields, int64_t maxblock, pbuf_t **list, const char **reason)
{
    *list = nullptr;
    *reason = nullptr;
    std::string line, field;
    bool have_field = false;
    int64_t taken = 0;
    int lines = 0;
    int rc = 0;
    for (;;) {
        line.clear();
        bool ended = false;
        for (;;) {
            unsigned char c;
            int k = xbreadt(fb, &c, 1, deadline);
            if (k < 0) {
                rc = k;
                break;
            }
            if (k == 0) {
                ended = true;
                break;
            }
            if (maxblock > 0 && ++taken > maxblock) {
                rc = RFC822_TOOLARGE;
                break;
            }
            if (c == '\n')
                break;
            // One CR may end the line.
            if ((int)line.size() > maxline) {
                rc = RFC822_TOOLARGE;
                break;
            }
            line.push_back((char)c);
        }
        if (rc != 0)
            break;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if ((int)line.size() > maxline) {
            rc = RFC822_TOOLARGE;
            break;
        }
        if (line.find('\r') != std::string::npos) {
            *reason = "Bare CR in a header line.";
            rc = HTTP_FIELDS_MALFORMED;
            break;
        }
        if (line.find('\0') != std::string::npos) {
            *reason = "NUL in a header line.";
            rc = HTTP_FIELDS_MALFORMED;
            break;
        }
        if (line.empty() || ended) {
            if (ended && !line.empty()) {
                *reason = "Incomplete header.";
                rc = HTTP_FIELDS_MALFORMED;
            }
            break;
        }
        // A flood of continuation lines is bounded as a flood of fields is.
        if (++lines > maxfields * 4) {
            rc = RFC822_TOOLARGE;
            break;
        }
        if (line[0] == ' ' || line[0] == '\t') {
            if (!have_field) {
                *reason = "Header block starting with white space.";
                rc = HTTP_FIELDS_MALFORMED;
                break;
            }
            size_t start = line.find_first_not_of(" \t");
            if (start != std::string::npos) {
                if ((int)(field.size() + 1 + line.size() - start) > maxline) {
                    rc = RFC822_TOOLARGE;
                    break;
                }
                field.push_back(' ');
                field.append(line, start, std::string::npos);
            }
            continue;
        }
        if (have_field && (*reason = http_store_field(list, field)) != nullptr) {
            rc = HTTP_FIELDS_MALFORMED;
            break;
        }
        if (pbuf_size(*list) >= maxfields) {
            rc = RFC822_TOOLARGE;
            break;
        }
        field = line;
        have_field = true;
    }
    if (rc == 0 && have_field && (*reason = http_store_field(list, field)) != nullptr)
        rc = HTTP_FIELDS_MALFORMED;
    if (rc != 0)
        pbuf_free_ptr(list);
    return rc;
}

// Whether a Connection value (a comma-separated list of options, any case) names "close".
static bool connection_close(const char *value)
{
    const char *p = value;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == ',')
            p++;
        if (*p == '\0')
            return false;
        const char *t = p;
        while (*p != '\0' && *p != ',')
            p++;
        const char *e = p;
        while (e > t && (e[-1] == ' ' || e[-1] == '\t'))
            e--;
        if (e - t == 5 && strncasecmp(t, "close", 5) == 0)
            return true;
    }
}

int http_read_headers(http_request_t *req, const deadline_t *deadline)
{
    if (req == nullptr)
        return -1;
    FaxData *connection = req->cc != nullptr ? req->cc->FD : nullptr;
    if (req->protocol > 0) {
        ZOVSocket *fb = fd_fb_get(connection);
        int rc = ZOV_READ_GONE;
        pbuf_t *headers = nullptr;
        const char *reason = nullptr;
        if (fb != nullptr) {
            rc = http_read_fields(fb, deadline, HTTP_MAX_LINE, HTTP_MAX_HEADERS, HTTP_MAX_HEAD,
                                  &headers, &reason);
            fd_fb_release(fb);
        }
        if (rc == RFC822_TOOLARGE)
            return http_refuse(req, HTTP_STATUS_HEADER_TOO_LARGE, "Request header too large.",
                               connection);
        if (rc == HTTP_FIELDS_MALFORMED)
            return http_refuse(req, HTTP_STATUS_BAD_REQUEST, reason, connection);
        if (rc < 0)
            return http_refuse(req, HTTP_STATUS_BAD_REQUEST, "Incomplete header.", connection);
        pbuf_free(req->headers);
        req->headers = headers;
    }

    bool have_length = false, have_host = false;
    int64_t length = 0;
    for (int i = 0; i < pbuf_size(req->headers); i++) {
        auto *field = static_cast<rfc822_headerfield_t *>(pbuf_getat(req->headers, i));
        const char *key = vbuf_notnull(&field->key);
        const char *value = vbuf_notnull(&field->value);
        if (strcasecmp(key, "Host") == 0) {
            // Which of two hosts a proxy in front routed by is anyone's guess.
            if (have_host)
                return http_refuse(req, HTTP_STATUS_BAD_REQUEST, "More than one Host header.",
                                   connection);
            have_host = true;
            vbuf_init(&req->host);
            vbuf_appendbuf(&req->host, &field->value);
        } else if (strcasecmp(key, "Transfer-Encoding") == 0) {
            // Only chunking is understood, once; a body in any other coding could not be
            // told from the next request.
            if (strcmp(value, "chunked") != 0 || req->transferencoding == HTTP_ENCODING_CHUNKED)
                return http_refuse(req, HTTP_STATUS_BAD_REQUEST,
                                   "Unsupported transfer encoding.", connection);
            req->transferencoding = HTTP_ENCODING_CHUNKED;
        } else if (strcasecmp(key, "Content-Type") == 0) {
            http_read_contenttype(req, value);
        } else if (strcasecmp(key, "Content-Length") == 0) {
            // Past the limit: refused now, before the body is read.
            int64_t n = parse_length(value, http_request_maxbody(req->cc));
            if (n == HTTP_READ_TOOLARGE)
                return http_refuse(req, HTTP_STATUS_TOO_LARGE, "Request body too large.",
                                   connection);
            // Two different lengths leave the end of the body to a guess.
            if (n < 0 || (have_length && n != length))
                return http_refuse(req, HTTP_STATUS_BAD_REQUEST, "Invalid Content-Length.",
                                   connection);
            have_length = true;
            length = n;
            if (req->nmethod == HTTP_METHOD_GET) {
                // Not taken for GET; a body it announces is left unread, so the connection
                // closes after the reply instead of reading that body as a request.
                if (n > 0)
                    req->forceclose = 1;
            } else {
                req->contentlength = (int)n;
            }
        } else if (strcasecmp(key, "Connection") == 0) {
            if (connection_close(value))
                req->forceclose = 1;
        } else if (strcasecmp(key, "Authorization") == 0) {
            http_read_authorization(req, &field->value);
        } else if (strcasecmp(key, "Cookie") == 0) {
            if (req->jar == nullptr)
                req->jar = cookiejar_create();
            cookieparse(req->jar, value, connector_cookie_host(req->cc).c_str(),
                        http_request_path(req).c_str());
        } else if (strcasecmp(key, "X-Forwarded-For") == 0) {
            // Only kept: whether the peer may name the client is the handler's decision.
            set_text(&req->remote_host, value, (int)field->value.len);
        } else if (strcasecmp(key, "X-Forwarded-SourcePort") == 0) {
            set_text(&req->remote_port, value, (int)field->value.len);
        }
    }

    // A length and chunking together are read one way here and another way by some proxy
    // in front: the bytes one of them takes for a body, the other serves as a request.
    if (have_length && req->transferencoding == HTTP_ENCODING_CHUNKED)
        return http_refuse(req, HTTP_STATUS_BAD_REQUEST,
                           "Content-Length with Transfer-Encoding.", connection);
    if (vbuf_notnull(&req->url)[0] != '/')
        return http_refuse(req, HTTP_STATUS_BAD_REQUEST, "Invalid URI.", connection);
    if (req->protocol == 11 && req->host.len == 0)
        return http_refuse(req, HTTP_STATUS_BAD_REQUEST, "HTTP/1.1 without hostname.", connection);
    return 0;
}

// ---- Bodies ---------------------------------------------------------------------------

// Makes room for add more bytes of a body (which stays within maxbody) by doubling it:
// grown in the buffer's small steps, a body of megabytes would be copied again for every
// piece.
static void body_grow(vbuf_t *body, int add, int64_t maxbody)
{
    if ((int64_t)body->len + add < (int64_t)body->size)
        return;
    int64_t want = add > (int64_t)body->len ? add : (int64_t)body->len;
    if ((int64_t)body->len + want > maxbody)
        want = maxbody - (int64_t)body->len > add ? maxbody - (int64_t)body->len : add;
    vbuf_ensure(body, (uint32_t)want);
}

int http_read_content(ZOVSocket *fb, vbuf_t *body, int64_t length, const deadline_t *deadline,
                      int64_t maxbody)
{
    if (fb == nullptr)
        return ZOV_READ_GONE;
    if (length > maxbody || (int64_t)body->len + (length > 0 ? length : 0) > maxbody)
        return HTTP_READ_TOOLARGE;
    unsigned char piece[HTTP_READ_PIECE];
    if (length >= 0) {
        // What the peer announces is not all reserved before it arrives.
        vbuf_ensure(body, (uint32_t)(length < HTTP_PREALLOC_MAX ? length : HTTP_PREALLOC_MAX));
        int64_t left = length;
        while (left > 0) {
            int want = left < HTTP_READ_PIECE ? (int)left : HTTP_READ_PIECE;
            int k = xbreadt(fb, piece, want, deadline);
            if (k <= 0)
                return k < 0 ? k : ZOV_READ_GONE;
            body_grow(body, k, maxbody);
            vbuf_append2(body, piece, k);
            left -= k;
        }
        return 0;
    }
    // Until the peer closes: the read that finds the end is the success.
    for (;;) {
        int k = xbreadt(fb, piece, HTTP_READ_PIECE, deadline);
        if (k == ZOV_READ_GONE)
            return 0;
        if (k <= 0)
            return k < 0 ? k : ZOV_READ_GONE;
        if ((int64_t)body->len + k > maxbody)
            return HTTP_READ_TOOLARGE;
        body_grow(body, k, maxbody);
        vbuf_append2(body, piece, k);
    }
}

// A chunk-size line: hexadecimal digits, then optional blanks and chunk extensions after
// ";". The size, -1 when malformed, HTTP_READ_TOOLARGE above max.
static int64_t parse_chunksize(const char *s, int64_t max)
{
    int64_t v = 0;
    const char *p = s;
    for (;; p++) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            break;
        v = v * 16 + d;
        if (v > max)
            return HTTP_READ_TOOLARGE;
    }
    if (p == s)
        return -1;
    while (*p == ' ' || *p == '\t')
        p++;
    return *p == '\0' || *p == ';' ? v : -1;
}

int http_read_chunked(ZOVSocket *fb, vbuf_t *body, const deadline_t *deadline, int64_t maxbody)
{
    if (fb == nullptr)
        return ZOV_READ_GONE;
    vbuf_t line;
    vbuf_init0(&line);
    ZOV_CLEANUP(vbuf_freeptr, &line);
    // Size lines, chunk ends and trailers share one allowance: without it a body of tiny
    // chunks with long extensions would be read for ever while staying within maxbody.
    int64_t framing = HTTP_CHUNK_FRAMING(maxbody);
    auto frame_line = [&]() {
        int64_t taken = 0;
        int rc = http_readline(fb, &line, HTTP_MAX_LINE, deadline, false, &taken);
        framing -= taken;
        if (rc >= 0 && framing < 0)
            return HTTP_READ_TOOLARGE;
        return rc;
    };
    for (;;) {
        int rc = frame_line();
        if (rc < 0)
            return rc;
        int64_t size = parse_chunksize(vbuf_notnull(&line), maxbody);
        if (size == HTTP_READ_TOOLARGE)
            return HTTP_READ_TOOLARGE;
        if (size < 0)
            return HTTP_READ_MALFORMED;
        if (size == 0)
            break;
        // The sum of the chunks is checked before a byte of this one is read.
        rc = http_read_content(fb, body, size, deadline, maxbody);
        if (rc < 0)
            return rc;
        // The chunk ends with its line end and nothing else.
        rc = frame_line();
        if (rc < 0)
            return rc;
        if (rc > 0)
            return HTTP_READ_MALFORMED;
    }
    // Trailer fields up to the empty line, dropped.
    for (int n = 0;; n++) {
        if (n > HTTP_MAX_HEADERS)
            return HTTP_READ_TOOLARGE;
        int rc = frame_line();
        if (rc < 0)
            return rc;
        if (rc == 0)
            return 0;
    }
}

int64_t http_request_maxbody(const connectorchild_t *cc)
{
    if (cc != nullptr && cc->connector != nullptr && cc->connector->protocol != PROTOCOL_HTTP)
        return HTTP_MAX_MMS_REQUEST_BODY;
    return HTTP_MAX_REQUEST_BODY;
}

int http_readbody(http_request_t *req, const deadline_t *deadline, FaxData *connection)
{
    if (req == nullptr)
        return -1;
    vbuf_init(&req->data);
    if (req->nmethod == HTTP_METHOD_GET || req->nmethod == HTTP_METHOD_HEAD) {
        // Their bodies are not read; one announced would be read as the next request.
        if (req->transferencoding == HTTP_ENCODING_CHUNKED || req->contentlength > 0)
            req->forceclose = 1;
        req->contentlength = 0;
        return 0;
    }
    bool chunked = req->transferencoding == HTTP_ENCODING_CHUNKED;
    if (!chunked && req->contentlength <= 0) {
        req->contentlength = 0;
        return 0;
    }
    int64_t maxbody = http_request_maxbody(req->cc);
    ZOVSocket *fb = fd_fb_get(connection);
    int rc = chunked ? http_read_chunked(fb, &req->data, deadline, maxbody)
                     : http_read_content(fb, &req->data, req->contentlength, deadline, maxbody);
    fd_fb_release(fb);
    if (rc == HTTP_READ_TOOLARGE)
        return http_refuse(req, HTTP_STATUS_TOO_LARGE, "Request body too large.", connection);
    if (rc == HTTP_READ_MALFORMED)
        return http_refuse(req, HTTP_STATUS_BAD_REQUEST, "Invalid chunked body.", connection);
    if (rc < 0)
        return http_refuse(req, HTTP_STATUS_BAD_REQUEST, "Incomplete body.", connection);
    req->contentlength = (int)req->data.len;
    return 0;
}

// ---- Replies --------------------------------------------------------------------------

int http_parse_statusline(http_response_t *resp, const char *line)
{
    if (resp == nullptr || line == nullptr)
        return -1;
    const char *p;
    if (strncmp(line, "HTTP/1.0", 8) == 0 || strncmp(line, "HTTP/1.1", 8) == 0) {
        resp->protocol = line[7] == '1' ? 11 : 10;
        p = line + 8;
    } else {
        p = strchr(line, ' ');
        if (p == nullptr)
            return -1;
    }
    while (*p == ' ' || *p == '\t')
        p++;
    int status = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 3; p++, digits++)
        status = status * 10 + (*p - '0');
    if (digits == 0 || (*p >= '0' && *p <= '9'))
        return -1;
    resp->status = status;
    if (resp->protocol == 10)
        resp->forceclose = 1;
    return status;
}

// Path and host of the connector's URL, where the cookies of its replies belong.
static void connector_url_parts(const connectorchild_t *cc, std::string *host, std::string *path)
{
    const connector_t *c = cc != nullptr ? cc->connector : nullptr;
    *host = "";
    *path = "/";
    if (c == nullptr)
        return;
    if (c->full_url != nullptr) {
        *host = vbuf_notnull(&c->full_url->host);
        if (c->full_url->path.len > 0)
            *path = vbuf_notnull(&c->full_url->path);
    }
    if (host->empty() && c->urlhost != nullptr)
        *host = c->urlhost;
}

http_response_t *http_read_reqresponse(connectorchild_t *cc, FaxData *connection,
                                       const deadline_t *deadline, cookiejar_t *jar)
{
    static const char fn[] = "http_read_reqresponse";
    http_response_t *resp = http_response_create();
    resp->jar = jar;
    ZOVSocket *fb = fd_fb_get(connection);
    if (fb == nullptr) {
        resp->status = ZOV_READ_GONE;
        return resp;
    }
    ZOV_CLEANUP(fd_release_ptr, &fb);
    vbuf_t line;
    vbuf_init0(&line);
    ZOV_CLEANUP(vbuf_freeptr, &line);
    for (;;) {
        if (cc != nullptr)
            connector_checkrefresh(cc, 0);
        int rc = http_readline(fb, &line, HTTP_MAX_LINE, deadline, false);
        if (rc < 0) {
            resp->status = rc;
            return resp;
        }
        if (rc > 0)
            break;
    }
    if (http_parse_statusline(resp, vbuf_notnull(&line)) < 0) {
        xlog(XLOG_DEBUG, "%s: no status in `%s'\n", fn, vbuf_notnull(&line));
        resp->status = -1;
        return resp;
    }
    resp->linestatus = resp->status;

    int rc = 0;
    resp->headers = rfc822_readheaders2(fb, deadline, HTTP_MAX_LINE, HTTP_MAX_HEADERS, &rc);
    if (rc < 0) {
        resp->status = rc == RFC822_TOOLARGE ? HTTP_READ_TOOLARGE : rc;
        return resp;
    }
    int64_t length = -1;
    std::string host, path;
    connector_url_parts(cc, &host, &path);
    for (int i = 0; i < pbuf_size(resp->headers); i++) {
        auto *field = static_cast<rfc822_headerfield_t *>(pbuf_getat(resp->headers, i));
        const char *key = vbuf_notnull(&field->key);
        const char *value = vbuf_notnull(&field->value);
        if (strcasecmp(key, "Content-Length") == 0) {
            int64_t n = parse_length(value, HTTP_MAX_BODY);
            if (n < 0 || (length >= 0 && n != length)) {
                resp->status = n == HTTP_READ_TOOLARGE ? HTTP_READ_TOOLARGE : HTTP_READ_MALFORMED;
                return resp;
            }
            length = n;
        } else if (strcasecmp(key, "Connection") == 0) {
            if (connection_close(value))
                resp->forceclose = 1;
        } else if (strcasecmp(key, "Transfer-Encoding") == 0) {
            if (strcasecmp(value, "chunked") == 0)
                resp->encoding = HTTP_ENCODING_CHUNKED;
        } else if (strcasecmp(key, "WWW-Authenticate") == 0) {
            xlog(XLOG_DEBUG, "%s: ignoring authentication request `%s'\n", fn, value);
        } else if (strcasecmp(key, "Set-Cookie") == 0 || strcasecmp(key, "Set-Cookie2") == 0) {
            if (jar != nullptr)
                cookieparse(jar, value, host.c_str(), path.c_str());
        }
    }
    if (resp->status == HTTP_STATUS_OK && cc != nullptr)
        connector_readok(cc);

    // No body: an empty one, and the replies that never carry one.
    int status = resp->status;
    if ((length == 0 && resp->encoding != HTTP_ENCODING_CHUNKED) || status == 204 ||
        status == 304 || (status >= 100 && status < 200))
        return resp;
    if (resp->encoding == HTTP_ENCODING_CHUNKED)
        rc = http_read_chunked(fb, &resp->data, deadline, HTTP_MAX_BODY);
    else
        rc = http_read_content(fb, &resp->data, length, deadline, HTTP_MAX_BODY);
    if (rc < 0)
        resp->status = rc;
    xlog(XLOG_DEBUG, "%s: status %d, body of %u bytes: %s\n", fn, resp->status, resp->data.len,
         secret_mask(vbuf_notnull(&resp->data)).c_str());
    return resp;
}
