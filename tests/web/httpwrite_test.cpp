// Writing replies and requests, byte for byte, over a socket pair wrapped in the
// instance's connection handle.
#include <string>

#include <gtest/gtest.h>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/mgpkeys.h"
#include "runtime/io.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/url.h"
#include "runtime/xtime.h"
#include "store/cookie.h"
#include "store/oauth.h"
#include "support/httpconn.h"
#include "support/testutil.h"
#include "web/httpio.h"
#include "web/rfc822.h"

namespace {

// The reply with the value of its Date header replaced by "*" (checked for its form).
std::string without_date(const std::string &reply)
{
    size_t at = reply.find("\r\nDate: ");
    if (at == std::string::npos)
        return reply;
    size_t end = reply.find("\r\n", at + 2);
    std::string value = reply.substr(at + 8, end - at - 8);
    EXPECT_EQ(value.size(), 29u) << value;
    EXPECT_EQ(value.substr(value.size() - 4), " GMT") << value;
    return reply.substr(0, at + 8) + "*" + reply.substr(end);
}

std::string status_line(int status, const char *statusline = nullptr)
{
    http_request_t req{};
    req.status = status;
    req.statusline = const_cast<char *>(statusline);
    TestBuf b;
    http_append_statusline(&b.b, &req);
    return b.str();
}

} // namespace

TEST(HttpWrite, StatusLines)
{
    struct Case {
        int status;
        const char *statusline;
        const char *line;
    } cases[] = {
        {200, nullptr, "HTTP/1.1 200 OK\r\n"},
        {204, nullptr, "HTTP/1.1 204 No Content\r\n"},
        {302, nullptr, "HTTP/1.1 302 Found or Moved Temporarily\r\n"},
        {401, nullptr, "HTTP/1.1 401 Unauthorized\r\n"},
        {501, nullptr, "HTTP/1.1 501 Method not implemented\r\n"},
        {500, nullptr, "HTTP/1.1 500 Unknown\r\n"},
        {503, nullptr, "HTTP/1.1 503 Unknown\r\n"},
        {201, nullptr, "HTTP/1.1 201 Unknown\r\n"},
        {99, nullptr, "HTTP/1.1 099 Unknown\r\n"},
        {200, "Fine", "HTTP/1.1 200 Fine\r\n"},
    };
    for (const Case &k : cases)
        EXPECT_EQ(status_line(k.status, k.statusline), k.line);
}

TEST(HttpWrite, ContentTypeLinesAndWhetherTheyChunk)
{
    struct Case {
        int type;
        const char *line;
        bool chunk;
    } cases[] = {
        {HTTP_CONTENTTYPE_NONE, "", true},
        {HTTP_CONTENTTYPE_HTML, "Content-Type: text/html\r\n", true},
        {42, "Content-Type: text/html\r\n", true},
        {HTTP_CONTENTTYPE_TEXT, "Content-Type: text/plain\r\n", true},
        {HTTP_CONTENTTYPE_MM1, "Content-Type: application/vnd.wap.multipart.mixed\r\n", false},
        {HTTP_CONTENTTYPE_EAIF, "Content-Type: application/vnd.wap.multipart.mixed\r\n", false},
        {HTTP_CONTENTTYPE_MM1_DELIVERY, "Content-Type: application/vnd.wap.mms-message\r\n", false},
        {HTTP_CONTENTTYPE_MM1_MESSAGE, "Content-Type: application/vnd.wap.mms-message\r\n", false},
        {HTTP_CONTENTTYPE_MM7, "Content-Type: text/xml\r\n", false},
        {HTTP_CONTENTTYPE_PAP, "Content-Type: application/xml\r\n", false},
        {HTTP_CONTENTTYPE_FORMURLENCODED, "Content-Type: application/x-www-form-urlencoded\r\n", true},
        {HTTP_CONTENTTYPE_SOAP, "Content-Type: text/xml; charset=UTF-8\r\n", false},
        {HTTP_CONTENTTYPE_XML, "Content-Type: text/xml; charset=UTF-8\r\n", false},
        {HTTP_CONTENTTYPE_JSON, "Content-Type: application/json; charset=UTF-8\r\n", true},
    };
    for (const Case &k : cases) {
        TestBuf b;
        EXPECT_EQ(http_add_contenttype(&b.b, (http_contenttype_t)k.type), k.chunk) << k.type;
        EXPECT_EQ(b.str(), k.line);
    }
}

TEST(HttpWrite, Replies)
{
    struct Case {
        const char *name;
        int protocol, forceclose, type, status;
        std::string body;
        int request_chunked;
        const char *extra_headers;
        std::string bytes;
        int keepalive;
    } cases[] = {
        {"JSON kept alive: chunked, no Date or Server", 11, 0, HTTP_CONTENTTYPE_JSON, 200, "{}", 0,
         "", "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
             "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 1},
        {"text kept alive: Date and Server, upper-case chunk size", 11, 0, HTTP_CONTENTTYPE_TEXT,
         200, std::string(26, 'x'), 0, "",
         "HTTP/1.1 200 OK\r\nDate: *\r\nServer: Quillon 8.0.15\r\nContent-Type: text/plain\r\n"
         "Transfer-Encoding: chunked\r\n\r\n1A\r\n" + std::string(26, 'x') + "\r\n0\r\n\r\n", 1},
        {"empty chunked body", 11, 0, HTTP_CONTENTTYPE_NONE, 200, "", 0, "",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 1},
        {"XML kept alive: a length", 11, 0, HTTP_CONTENTTYPE_XML, 200, "<a/>", 0, "",
         "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=UTF-8\r\nContent-Length: 4\r\n\r\n<a/>",
         1},
        {"HTTP/1.0: close and a length", 10, 0, HTTP_CONTENTTYPE_JSON, 200, "{}", 0, "",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\nConnection: close\r\n"
         "Content-Length: 2\r\n\r\n{}", 0},
        {"HTTP/1.0 that sent chunks: still a length", 10, 0, HTTP_CONTENTTYPE_NONE, 200, "abc", 1,
         "", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc", 0},
        {"closing HTTP/1.1 that sent chunks: chunked", 11, 1, HTTP_CONTENTTYPE_NONE, 200, "abc", 1,
         "", "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n0\r\n\r\n", 0},
        {"closing with an empty body", 11, 1, HTTP_CONTENTTYPE_NONE, 400, "", 0, "",
         "HTTP/1.1 400 Bad request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 0},
        {"204: no length, no chunks, no body", 11, 0, HTTP_CONTENTTYPE_NONE, 204, "ignored", 0, "",
         "HTTP/1.1 204 No Content\r\n\r\n", 1},
        {"extra headers last", 11, 1, HTTP_CONTENTTYPE_NONE, 503, "x", 0, "Retry-After: 5\r\n",
         "HTTP/1.1 503 Unknown\r\nConnection: close\r\nContent-Length: 1\r\nRetry-After: 5\r\n\r\nx",
         0},
        {"SOAP counted and sent in UTF-8", 11, 0, HTTP_CONTENTTYPE_SOAP, 200, "caf\xe9", 0, "",
         "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=UTF-8\r\nContent-Length: 5\r\n\r\n"
         "caf\xc3\xa9", 1},
        {"no status line and headers", 0, 0, HTTP_CONTENTTYPE_JSON, 200, "raw", 0, "", "raw", 0},
    };
    for (const Case &k : cases) {
        HttpConn c;
        http_request_t *req = http_request_create();
        req->cc = c.cc();
        req->protocol = k.protocol;
        req->forceclose = k.forceclose;
        req->response_contenttype = (http_contenttype_t)k.type;
        req->status = k.status;
        req->transferencoding = k.request_chunked ? HTTP_ENCODING_CHUNKED : HTTP_ENCODING_NONE;
        vbuf_append2(&req->statustext, k.body.data(), (int)k.body.size());
        vbuf_append(&req->request_headers, k.extra_headers);
        int rc = http_send_response(req);
        std::string got = c.received();
        EXPECT_EQ(rc, (int)got.size()) << k.name;
        EXPECT_EQ(without_date(got), k.bytes) << k.name;
        EXPECT_EQ(req->willkeepalive, k.keepalive) << k.name;
        http_request_free(req);
    }
}

// Replies on one thread in a row carry the clock's date, also when the clock moves between
// them (the date text is kept between replies).
TEST(HttpWrite, TheDateOfEachReplyFollowsTheClock)
{
    auto date_of = [](const std::string &reply) {
        size_t at = reply.find("\r\nDate: ");
        return at == std::string::npos ? std::string("(none)")
                                       : reply.substr(at + 8, reply.find("\r\n", at + 2) - at - 8);
    };
    auto date_now = [] {
        TestBuf b;
        rfc822_append_date(&b.b, (long long)xgetsecs2("test"), 0);
        return b.str();
    };
    HttpConn c;
    std::string dates[3];
    const int offsets[3] = {0, 86400 * 40, 0};
    for (int i = 0; i < 3; i++) {
        set_time_offset(offsets[i]);
        http_request_t *req = http_request_create();
        req->cc = c.cc();
        req->status = 200;
        req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
        std::string before = date_now();
        EXPECT_GT(http_send_response(req), 0);
        std::string after = date_now();
        dates[i] = date_of(c.received());
        EXPECT_TRUE(dates[i] == before || dates[i] == after)
            << dates[i] << " against " << before << " / " << after;
        http_request_free(req);
    }
    set_time_offset(0);
    EXPECT_NE(dates[0], dates[1]);
    EXPECT_NE(dates[1], dates[2]);
}

TEST(HttpWrite, ChallengesAndRedirects)
{
    struct Case {
        const char *name;
        int status, wwwprompt;
        const char *systemtype;
        const char *location;
        const char *header; // the line expected after the status line
    } cases[] = {
        {"Basic realm names the gateway", 401, 1, nullptr, "", "WWW-Authenticate: Basic realm=\"Quillon 8.0.15\"\r\n"},
        {"Basic realm names SYSTEMTYPE", 401, 1, "Gw 2", "", "WWW-Authenticate: Basic realm=\"Gw 2\"\r\n"},
        {"no Basic prompt", 401, 0, nullptr, "", "WWW-Authenticate: X-KAX-ZOV\r\n"},
        {"redirect", 302, 0, nullptr, "http://x/y?a=1", "Location: http://x/y?a=1\r\n"},
        {"no target: no Location", 302, 0, nullptr, "", "Connection: close\r\n"},
        {"Location only for 3xx", 200, 0, nullptr, "http://x/", "Connection: close\r\n"},
    };
    for (const Case &k : cases) {
        HttpConn c;
        if (k.systemtype != nullptr)
            connector_option_add(c.t.conn, MGP_KEY_SYSTEMTYPE, k.systemtype);
        http_request_t *req = http_request_create();
        req->cc = c.cc();
        req->forceclose = 1;
        req->response_contenttype = HTTP_CONTENTTYPE_NONE;
        req->status = k.status;
        req->wwwprompt = k.wwwprompt;
        vbuf_append(&req->redirected_to, k.location);
        EXPECT_GT(http_send_response(req), 0);
        std::string got = c.received();
        std::string first = got.substr(0, got.find("\r\n") + 2);
        EXPECT_EQ(got.substr(first.size(), strlen(k.header)), k.header) << k.name << ": " << got;
        http_request_free(req);
    }
}

TEST(HttpWrite, ARepliesCookiesGoAlong)
{
    HttpConn c;
    http_request_t *req = http_request_create();
    req->cc = c.cc();
    req->status = 200;
    req->response_contenttype = HTTP_CONTENTTYPE_NONE;
    vbuf_append(&req->host, "gw.example:8080");
    vbuf_append(&req->url, "/bin/send");
    req->jar = cookiejar_create();
    ASSERT_EQ(cookieparse(req->jar, "$Version=1; sid=7", "gw.example", "/bin/send"), 0);
    EXPECT_GT(http_send_response(req), 0);
    std::string got = c.received();
    EXPECT_TRUE(contains(got, "\r\nSet-Cookie: ")) << got;
    EXPECT_TRUE(contains(got, "sid=7")) << got;
    http_request_free(req);
}

TEST(HttpWrite, AFailedWriteIsReported)
{
    HttpConn c;
    http_request_t *req = http_request_create();
    req->cc = c.cc();
    req->status = 200;
    fd_abort(c.FD()); // no reference can be had any more
    EXPECT_EQ(http_send_response(req), -1);
    http_request_free(req);
}

TEST(HttpWrite, Requests)
{
    struct Case {
        const char *name;
        http_method_t nmethod;
        const char *method;
        int protocol, forceclose, type;
        const char *data;
        std::string bytes;
    } cases[] = {
        {"POST of a form, closing", HTTP_METHOD_POST, nullptr, 11, 1,
         HTTP_CONTENTTYPE_FORMURLENCODED, "a=1&b=2",
         "POST /api/send?x=1 HTTP/1.1\r\nHost: api.example\r\nAuthorization: Basic dTpw\r\n"
         "X-Extra: 1\r\nContent-Length: 7\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Connection: close\r\n\r\na=1&b=2"},
        {"GET without body: no length", HTTP_METHOD_GET, nullptr, 11, 0, HTTP_CONTENTTYPE_NONE, "",
         "GET /api/send?x=1 HTTP/1.1\r\nHost: api.example\r\nAuthorization: Basic dTpw\r\n"
         "X-Extra: 1\r\n\r\n"},
        {"HTTP/1.0 closing: no Connection line", HTTP_METHOD_GET, nullptr, 10, 1,
         HTTP_CONTENTTYPE_NONE, "",
         "GET /api/send?x=1 HTTP/1.0\r\nHost: api.example\r\nAuthorization: Basic dTpw\r\n"
         "X-Extra: 1\r\n\r\n"},
        {"another method", HTTP_METHOD_UNKNOWN, "PUT", 11, 0, HTTP_CONTENTTYPE_JSON, "{}",
         "PUT /api/send?x=1 HTTP/1.1\r\nHost: api.example\r\nAuthorization: Basic dTpw\r\n"
         "X-Extra: 1\r\nContent-Length: 2\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{}"},
        {"an unknown method without its word", HTTP_METHOD_UNKNOWN, nullptr, 11, 0,
         HTTP_CONTENTTYPE_NONE, "",
         "GET /api/send?x=1 HTTP/1.1\r\nHost: api.example\r\nAuthorization: Basic dTpw\r\n"
         "X-Extra: 1\r\n\r\n"},
    };
    for (const Case &k : cases) {
        HttpConn c(PROTOCOL_HTTP, "out1");
        http_request_t *req = http_request_create();
        req->nmethod = k.nmethod;
        if (k.method != nullptr)
            req->method = xstrdup(k.method);
        req->protocol = k.protocol;
        req->request_contenttype = (http_contenttype_t)k.type;
        url_t *url = url_create("http://api.example/api/send?x=1");
        http_request_set_url(req, url, nullptr);
        url_free(url);
        http_addauth_basic(&req->auth, "u", "p");
        vbuf_append(&req->request_headers, "X-Extra: 1\r\n");
        vbuf_append(&req->data, k.data);
        EXPECT_EQ(http_send_request(req, c.FD(), k.forceclose, nullptr), 0) << k.name;
        EXPECT_EQ(c.received(), k.bytes) << k.name;
        http_request_free(req);
    }
}

TEST(HttpWrite, ARequestCarriesTheJarsCookiesAndFailsWithoutASocket)
{
    HttpConn c(PROTOCOL_HTTP, "out1");
    http_request_t *req = http_request_create();
    req->nmethod = HTTP_METHOD_GET;
    vbuf_append(&req->host, "api.example");
    vbuf_append(&req->url, "/v1/x");
    cookiejar_t *jar = cookiejar_create();
    ASSERT_EQ(cookieparse(jar, "sid=42; Version=1; Path=/v1", "api.example", "/v1/x"), 0);
    EXPECT_EQ(http_send_request(req, c.FD(), 0, jar), 0);
    std::string got = c.received();
    EXPECT_TRUE(contains(got, "\r\nCookie: ")) << got;
    EXPECT_TRUE(contains(got, "sid=\"42\"")) << got;
    EXPECT_EQ(got.substr(got.size() - 4), "\r\n\r\n");
    cookiejar_free(jar);

    FaxData *none = fd_create();
    fd_abort(none);
    EXPECT_EQ(http_send_request(req, none, 0, nullptr), -2);
    fd_free(none);
    EXPECT_EQ(http_send_request(req, nullptr, 0, nullptr), -1);
    http_request_free(req);
}

TEST(HttpWrite, BasicLines)
{
    struct Case {
        const char *user, *password, *line;
    } cases[] = {
        {"Aladdin", "open sesame", "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"},
        {"", "", "Authorization: Basic Og==\r\n"},
        {"u", nullptr, ""},
        {nullptr, "p", ""},
    };
    for (const Case &k : cases) {
        TestBuf b;
        http_addauth_basic(&b.b, k.user, k.password);
        EXPECT_EQ(b.str(), k.line);
    }
    // Long credentials stay on one line.
    TestBuf b;
    http_addauth_basic(&b.b, std::string(100, 'u').c_str(), std::string(100, 'p').c_str());
    std::string line = b.str();
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.size(), strlen("Authorization: Basic ") + 268 + 2);
}

TEST(HttpWrite, OutgoingAuthorisationChoosesItsCredentials)
{
    struct Case {
        const char *name;
        int xauth;
        const char *url;
        const char *xuser, *xpassword; // XAUTHUSERNAME, XAUTHPASSWORD
        const char *user, *password;   // USERNAME, PASSWORD
        const char *token;
        bool made;
        const char *auth;
    } cases[] = {
        {"no XAUTH", 0, "http://a:b@h/", nullptr, nullptr, "u", "p", nullptr, false, ""},
        {"the URL's user", 1, "http://a:b@h/", "x", "y", "u", "p", nullptr, true,
         "Authorization: Basic YTpi\r\n"},
        {"XAUTHUSERNAME", 1, "http://h/", "x", "y", "u", "p", nullptr, true,
         "Authorization: Basic eDp5\r\n"},
        {"USERNAME", 1, "http://h/", nullptr, nullptr, "u", "p", nullptr, true,
         "Authorization: Basic dTpw\r\n"},
        {"a user without password: no line", 1, "http://h/", "x", nullptr, "u", "p", nullptr,
         true, ""},
        {"a loaded token", 1, "http://a:b@h/", "x", "y", "u", "p", "T0k", true,
         "Authorization: Bearer T0k\r\n"},
    };
    for (const Case &k : cases) {
        TestConnector t(PROTOCOL_HTTP, "out1");
        t.conn->xauth = k.xauth;
        t.conn->full_url = url_create(k.url);
        if (k.xuser != nullptr)
            t.conn->authusername = xstrdup(k.xuser);
        if (k.xpassword != nullptr)
            t.conn->authpassword = xstrdup(k.xpassword);
        connector_option_add(t.conn, MGP_KEY_USERNAME, k.user);
        connector_option_add(t.conn, MGP_KEY_PASSWORD, k.password);
        if (k.token != nullptr) {
            auto *token = static_cast<oauth_token_t *>(kax_calloc(1, sizeof(oauth_token_t)));
            token->access_token = xstrdup(k.token);
            t.conn->oauth_token_info.token = token;
        }
        http_request_t *req = http_request_create();
        EXPECT_EQ(http_request_set_auth(req, t.conn, nullptr), k.made) << k.name;
        EXPECT_EQ(buf_text(&req->auth), k.auth) << k.name;
        http_request_free(req);
    }
}

TEST(HttpWrite, HeadersFromAMessageCannotAddOrSplitLines)
{
    TestEntry e;
    for (const char *v : {"X-A: 1", "X-B: 2\r\n", "", "\r\n", "X-Evil: 1\r\nX-Injected: 2",
                          "X-Bare: 1\nX-Injected: 2", "X-Cr: 1\rX", "X-C: 3\n"})
        qe_option_add(e.qe, MGP_KEY_HTTP_HEADERS, v);
    http_request_t *req = http_request_create();
    vbuf_append(&req->request_headers, "X-Before: 0\r\n");
    http_request_add_qe_headers(req, e.qe);
    EXPECT_EQ(buf_text(&req->request_headers), "X-Before: 0\r\nX-A: 1\r\nX-B: 2\r\nX-C: 3\r\n");
    http_request_free(req);
}

TEST(HttpWrite, PduLogRecords)
{
    TempLogServer logs;
    logs.start(XLOG_INFO);
    struct Case {
        protocol_t protocol;
        const char *name;
        const char *request_line, *reply_line, *response_line;
    } cases[] = {
        {PROTOCOL_HTTP, "web1", "Read op:POST PATH:/in?a=1 DATA:a\\tb",
         "Write status:302 Location:/there DATA:moved", "Read status:200 DATA:ok"},
        {PROTOCOL_MM7, "mm71", "Read op:POST PATH:/in?a=1 DATA:610962",
         "Write status:302 Location:/there DATA:6D6F766564", "Read status:200 DATA:6F6B"},
    };
    for (const Case &k : cases) {
        HttpConn c(k.protocol, k.name);
        connector_setflags(c.t.conn, CONNECTOR_FLAGS, CONNECTOR_FLAG_PDULOG);
        http_request_t *req = http_request_create();
        req->nmethod = HTTP_METHOD_POST;
        vbuf_append(&req->url, "/in?a=1");
        vbuf_append(&req->data, "a\tb");
        http_pdudump(c.cc(), req, 1, 0);
        req->status = 302;
        vbuf_append(&req->redirected_to, "/there");
        vbuf_append(&req->statustext, "moved");
        http_pdudump(c.cc(), req, 0, 1);
        http_request_free(req);
        http_response_t *resp = http_response_create();
        resp->status = 200;
        vbuf_append(&resp->data, "ok");
        http_logpdu_response(c.cc(), resp);
        http_response_destroy(resp);
        logserver_flush();
        std::string pdu = logs.log(std::string("pdu.") + k.name);
        for (const char *line : {k.request_line, k.reply_line, k.response_line})
            EXPECT_TRUE(contains(pdu, line)) << line << " in\n" << pdu;
    }
}

// A login in the query, a form, a header or a token in a JSON body reaches no PDU log:
// neither verbatim on an HTTP connector nor in hexadecimal on a library-driver one.
TEST(HttpWrite, PduLogRecordsShowNoSecret)
{
    TempLogServer logs;
    logs.start(XLOG_INFO);
    const std::string secret = "Qz9-s3cret";
    std::string hex;
    for (unsigned char ch : secret) {
        char two[3];
        snprintf(two, sizeof two, "%02X", ch);
        hex += two;
    }
    for (protocol_t protocol : {PROTOCOL_HTTP, PROTOCOL_DLL}) {
        std::string name = protocol == PROTOCOL_HTTP ? "webs" : "dlls";
        HttpConn c(protocol, name.c_str());
        connector_setflags(c.t.conn, CONNECTOR_FLAGS, CONNECTOR_FLAG_PDULOG);
        http_request_t *req = http_request_create();
        req->nmethod = HTTP_METHOD_POST;
        vbuf_append(&req->url, ("/bin/send?USERNAME=app&PASSWORD=" + secret + "&DESTADDR=4670").c_str());
        vbuf_append(&req->request_headers, ("Authorization: Bearer " + secret + "\r\n").c_str());
        vbuf_append(&req->data, ("username=app&client_secret=" + secret).c_str());
        http_pdudump(c.cc(), req, 0, 0);
        req->status = 200;
        vbuf_append(&req->statustext, ("{\"access_token\": \"" + secret + "\"}").c_str());
        http_pdudump(c.cc(), req, 0, 1);
        http_request_free(req);
        http_response_t *resp = http_response_create();
        resp->status = 200;
        vbuf_append(&resp->data, ("{\"refresh_token\":\"" + secret + "\",\"id\":7}").c_str());
        http_logpdu_response(c.cc(), resp);
        http_response_destroy(resp);
        logserver_flush();
        std::string pdu = logs.log("pdu." + name);
        SCOPED_TRACE(pdu);
        EXPECT_FALSE(contains(pdu, secret));
        EXPECT_FALSE(contains(pdu, hex));
        EXPECT_TRUE(contains(pdu, "PATH:/bin/send?USERNAME=app&PASSWORD=***&DESTADDR=4670"));
        EXPECT_TRUE(contains(pdu, "HEADERS:Authorization: Bearer ***"));
    }
}
