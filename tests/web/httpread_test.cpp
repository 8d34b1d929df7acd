// Reading requests and replies over a socket pair wrapped in the instance's connection
// handle, the test as the peer.
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "runtime/io.h"
#include "runtime/mutex.h"
#include "runtime/url.h"
#include "store/cookie.h"
#include "support/httpconn.h"
#include "support/testutil.h"
#include "web/httpio.h"
#include "web/rfc822.h"

namespace {

// Turns a C string into a std::string so that EXPECT_EQ compares text, not pointers, and a null
// field can stand in a table: a std::string may not be built from a null pointer. A null and the
// literal text "<null>" compare equal here.
std::string str(const char *s) { return s != nullptr ? s : "<null>"; }

// The request line and header block of bytes, read as the server reads them; NULL when
// the request line gave no request. *rc receives http_read_headers' result.
http_request_t *read_head(HttpConn &c, const std::string &bytes, int *rc, int tenths = 20)
{
    // All of bytes goes out before the first read, so whatever follows the request line is left on
    // the connection for the header reader or for the test's next read.
    c.send(bytes);
    int timeout = -1;
    http_request_t *req = http_read_requestline(c.cc(), &timeout);
    // *rc is not written on this path, and timeout, which tells a closed connection from one still
    // waiting, is dropped. Callers must check the pointer before they trust rc.
    if (req == nullptr)
        return nullptr;
    deadline_t d;
    // The deadline starts only now, so it covers the header block and not the request line. Cases
    // that have to run into it pass a smaller number than the default 20.
    deadline_init(tenths, &d);
    *rc = http_read_headers(req, &d);
    // A request whose headers were refused is returned as well, with the refusal in *rc and in its
    // fields. The caller frees it in either case.
    return req;
}

// The status line of what the instance wrote.
std::string first_line(const std::string &reply)
{
    // Without a CRLF, find gives npos and the whole reply comes back, so an empty or broken reply
    // fails the comparison rather than throwing.
    return reply.substr(0, reply.find("\r\n"));
}

} // namespace

TEST(HttpRead, RequestLines)
{
    // A null method means the reader recognised the word and stored only nmethod; an unknown word
    // is kept as text. Methods are case-sensitive, so "get" is unknown, while "http/1.1" passes.
    // protocol is 11 for HTTP/1.1 and 10 otherwise, even for HTTP/2.0. An absolute URL is cut down
    // to path and query, but "example.com:80" stays as it is: a target without a slash is turned
    // down later, by http_read_headers.
    struct Case {
        const char *line;
        http_method_t nmethod;
        const char *method; // the stored method word
        int protocol;
        const char *url;
    } cases[] = {
        {"GET /bin/send?user=a&x=1 HTTP/1.1", HTTP_METHOD_GET, nullptr, 11, "/bin/send?user=a&x=1"},
        {"POST /x HTTP/1.0", HTTP_METHOD_POST, nullptr, 10, "/x"},
        {"HEAD / http/1.1", HTTP_METHOD_HEAD, nullptr, 11, "/"},
        {"get / HTTP/1.1", HTTP_METHOD_UNKNOWN, "get", 11, "/"},
        {"PUT /up HTTP/1.1", HTTP_METHOD_UNKNOWN, "PUT", 11, "/up"},
        {"GET / HTTP/2.0", HTTP_METHOD_GET, nullptr, 10, "/"},
        {"GET http://u:p@example.com:8080/p/q?x=1 HTTP/1.1", HTTP_METHOD_GET, nullptr, 11,
         "/p/q?x=1"},
        {"GET  /spaced\tHTTP/1.1 trailing words", HTTP_METHOD_GET, nullptr, 11, "/spaced"},
        {"GET example.com:80 HTTP/1.1", HTTP_METHOD_GET, nullptr, 11, "example.com:80"},
    };
    for (const Case &k : cases) {
        // Each case gets its own connection, so bytes or state left by one line cannot reach the
        // next.
        HttpConn c;
        c.send(std::string(k.line) + "\r\n");
        // Starting at -1 shows that the reader itself wrote the 0 expected below.
        int timeout = -1;
        http_request_t *req = http_read_requestline(c.cc(), &timeout);
        ASSERT_NE(req, nullptr) << k.line;
        EXPECT_EQ(timeout, 0);
        EXPECT_EQ(req->nmethod, k.nmethod) << k.line;
        EXPECT_EQ(str(req->method), str(k.method)) << k.line;
        EXPECT_EQ(req->protocol, k.protocol) << k.line;
        EXPECT_EQ(buf_text(&req->url), k.url) << k.line;
        // The request points at the very connection it was read from, which is why it is freed
        // before c goes out of scope.
        EXPECT_EQ(req->cc, c.cc());
        http_request_free(req);
    }
}

TEST(HttpRead, RequestLinesThatGiveNoRequestCloseTheConnection)
{
    // bytes is a std::string because one case holds a NUL, which would end a C string. That case
    // gives its length by hand: 25 bytes of request line, the NUL, 8 bytes of "Host: gw" and 4 of
    // line ends make 38. Change the text and the count must change too.
    struct Case {
        const char *name;
        std::string bytes;
        bool hangup;
    } cases[] = {
        {"two words", "GET /\r\n", false},
        {"empty line", "\r\n", false},
        {"leading blank", " GET / HTTP/1.1\r\n", false},
        {"too long", "GET /" + std::string(HTTP_MAX_REQUESTLINE, 'a') + " HTTP/1.1\r\n", false},
        {"peer gone", "GET / HT", true},
        // The header reader's rules: a NUL or a bare CR is refused, not read as a line end
        // or dropped ("/bin/se\rnd" must not reach "/bin/send").
        {"bare CR", "GET /bin/se\rnd?to=1 HTTP/1.1\r\nHost: gw\r\n\r\n", false},
        {"NUL", std::string("GET /nonexistent HTTP/1.1\0Host: gw\r\n\r\n", 38), false},
        {"CR CR LF", "GET / HTTP/1.1\r\r\n", false},
    };
    for (const Case &k : cases) {
        HttpConn c;
        c.send(k.bytes);
        // "GET / HT" is merely an unfinished line; only the hangup makes it final. With the peer
        // still there the reader would ask to be called again, as the dribble test shows.
        if (k.hangup)
            c.hangup();
        int timeout = -1;
        EXPECT_EQ(http_read_requestline(c.cc(), &timeout), nullptr) << k.name;
        // NULL with timeout 0 means the connection is finished; NULL with timeout 1 means that
        // more bytes may still complete the line.
        EXPECT_EQ(timeout, 0) << k.name;
    }
}

// Each call that runs out of bytes returns NULL with timeout 1 and keeps what it has read with the
// connection, so the caller simply calls again. The three pieces "GET /drib", "bled?a=" and "1
// HTTP/1.1" join to the URL "/dribbled?a=1".
TEST(HttpRead, ARequestLineDribbledAcrossTheWaitsIsAssembled)
{
    HttpConn c;
    c.send("GET /drib");
    int timeout = 0;
    EXPECT_EQ(http_read_requestline(c.cc(), &timeout), nullptr);
    // An ASSERT, since a connection given up here would make the remaining sends and reads
    // meaningless.
    ASSERT_EQ(timeout, 1);
    c.send("bled?a=");
    EXPECT_EQ(http_read_requestline(c.cc(), &timeout), nullptr);
    ASSERT_EQ(timeout, 1);
    // The last piece brings the header block along. The request line reader must stop at its own
    // line end, or http_read_headers below would miss Host.
    c.send("1 HTTP/1.1\r\nHost: h\r\n\r\n");
    http_request_t *req = http_read_requestline(c.cc(), &timeout);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(timeout, 0);
    EXPECT_EQ(buf_text(&req->url), "/dribbled?a=1");
    EXPECT_EQ(req->protocol, 11);
    deadline_t d;
    deadline_init(20, &d);
    EXPECT_EQ(http_read_headers(req, &d), 0);
    EXPECT_EQ(buf_text(&req->host), "h");
    http_request_free(req);
}

TEST(HttpRead, WithoutIdleTimeAWaitForTheRequestLineEndsTheConnection)
{
    HttpConn c;
    // Nothing is sent, so the reader has to wait. With no idle time allowed, that wait is reported
    // as the end (timeout 0) and not as a reason to call again (timeout 1).
    c.t.conn->idletimeout = 0;
    int timeout = -1;
    EXPECT_EQ(http_read_requestline(c.cc(), &timeout), nullptr);
    EXPECT_EQ(timeout, 0);
}

TEST(HttpRead, HeadersOfARequest)
{
    HttpConn c;
    // -2 is neither the 0 of success nor the -1 of a refusal, so an rc left unwritten is noticed.
    int rc = -2;
    http_request_t *req = read_head(
        c,
        "POST /bin/send HTTP/1.1\r\n"
        "host: gw.example\r\n"
        "Content-Type: application/json; charset=ISO-8859-1\r\n"
        "Content-Length: 0\r\n"
        "Connection: keep-alive\r\n"
        "X-Forwarded-For: 10.0.0.1\r\n"
        "X-Forwarded-For: 10.0.0.2\r\n"
        "X-Forwarded-SourcePort: 4711\r\n"
        "Cookie: $Version=1; session=abc\r\n"
        "\r\n",
        &rc);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(buf_text(&req->host), "gw.example");
    EXPECT_EQ(req->request_contenttype, HTTP_CONTENTTYPE_JSON);
    // 3 is the number stored for ISO-8859-1; the table in ContentTypesAndCharsets shows that
    // latin1 gives the same.
    EXPECT_EQ(req->charset, 3);
    EXPECT_EQ(req->forceclose, 0);
    // The header is sent twice and the later value wins.
    EXPECT_EQ(str(req->remote_host), "10.0.0.2");
    EXPECT_EQ(str(req->remote_port), "4711");
    ASSERT_NE(req->jar, nullptr);
    // "$Version=1" is an attribute of the Cookie header and not a cookie, so only session is
    // counted.
    EXPECT_EQ(pbuf_size(&req->jar->cookies), 1);
    // All eight lines stay in the list, both X-Forwarded-For lines and those already turned into
    // fields included.
    EXPECT_EQ(pbuf_size(req->headers), 8);
    EXPECT_EQ(req->readerror, 0);
    // Reading good headers writes nothing to the peer; only a refusal produces a reply at this
    // stage.
    EXPECT_EQ(c.received(), "");
    http_request_free(req);
}

// Connection is a list of options, each compared without regard to case.
TEST(HttpRead, ConnectionCloseIsFoundInTheOptionList)
{
    // Options are split at commas, trimmed and compared whole: "Upgrade,CLOSE " closes, "closed"
    // and "x-close" do not, and the empty options of ",," are skipped. The first element is
    // spelled std::pair because the list's type is deduced from it; bare braces have no type of
    // their own.
    for (auto [value, forceclose] :
         {std::pair{"close", 1}, {"Close", 1}, {"keep-alive", 0}, {"keep-alive, close", 1},
          {"Upgrade,CLOSE ", 1}, {"closed", 0}, {"keep-alive, x-close", 0}, {",,", 0}}) {
        HttpConn c;
        int rc = -2;
        http_request_t *req = read_head(
            c, std::string("GET / HTTP/1.1\r\nHost: h\r\nConnection: ") + value + "\r\n\r\n", &rc);
        ASSERT_NE(req, nullptr);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(req->forceclose, forceclose) << value;
        http_request_free(req);
    }
}

TEST(HttpRead, ContentTypesAndCharsets)
{
    // The charset is looked at only for JSON and form bodies, where 32 is the default and also the
    // result for an unknown name such as klingon. Other types keep -1, even text/xml with its
    // charset=UTF-8. Blanks around ";" and "=" are allowed, other parameters are skipped, and of
    // two charsets the utf-8 named last decides.
    struct Case {
        const char *value;
        http_contenttype_t type;
        int charset;
    } cases[] = {
        {"application/json; charset=ISO-8859-1", HTTP_CONTENTTYPE_JSON, 3},
        {"Application/JSON", HTTP_CONTENTTYPE_JSON, 32},
        {"application/x-www-form-urlencoded ; charset = latin1", HTTP_CONTENTTYPE_FORMURLENCODED, 3},
        {"application/x-www-form-urlencoded; a=b; charset=UCS2; charset=utf-8",
         HTTP_CONTENTTYPE_FORMURLENCODED, 32},
        {"application/json; charset=klingon", HTTP_CONTENTTYPE_JSON, 32},
        {"application/vnd.wap.mms-message", HTTP_CONTENTTYPE_MM1_MESSAGE, -1},
        {"text/xml; charset=UTF-8", HTTP_CONTENTTYPE_NONE, -1},
    };
    for (const Case &k : cases) {
        HttpConn c;
        int rc = -2;
        // HTTP/1.0 saves the Host line, without which an HTTP/1.1 request is refused.
        http_request_t *req = read_head(c, std::string("POST / HTTP/1.0\r\nContent-Type: ") +
                                               k.value + "\r\n\r\n",
                                        &rc);
        ASSERT_NE(req, nullptr);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(req->request_contenttype, k.type) << k.value;
        EXPECT_EQ(req->charset, k.charset) << k.value;
        http_request_free(req);
    }
}

TEST(HttpRead, Authorization)
{
    // Basic credentials are split at the first colon, so "user:pa:ss" gives user and "pa:ss";
    // without a colon both fields stay null. White space inside a bearer token is dropped, which
    // turns "ab c\td " into "abcd". The bearer is a buffer, so its unset state is empty text and
    // not null.
    struct Case {
        const char *value;
        const char *user, *password, *bearer;
    } cases[] = {
        {"Basic dXNlcjpwYTpzcw==", "user", "pa:ss", ""},  // user:pa:ss
        {"basic   dXNlcjpwYTpzcw==", "user", "pa:ss", ""}, // blanks skipped by the decoder
        {"Basic dXNlcnBhc3M=", nullptr, nullptr, ""},      // userpass: no colon
        {"Bearer ab c\td ", nullptr, nullptr, "abcd"},
        {"Digest username=x", nullptr, nullptr, ""},
    };
    for (const Case &k : cases) {
        HttpConn c;
        int rc = -2;
        http_request_t *req =
            read_head(c, std::string("GET / HTTP/1.0\r\nAuthorization: ") + k.value + "\r\n\r\n", &rc);
        ASSERT_NE(req, nullptr);
        // Credentials that cannot be used, or a scheme that is not known, do not refuse the
        // request: it is read normally with the fields unset.
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(str(req->authusername), str(k.user)) << k.value;
        EXPECT_EQ(str(req->authpassword), str(k.password)) << k.value;
        EXPECT_EQ(buf_text(&req->bearer), k.bearer) << k.value;
        http_request_free(req);
    }
}

TEST(HttpRead, RequestsRefusedWithTheirHeaders)
{
    // The value alone fills HTTP_MAX_LINE, so the name in front of it takes the line past the
    // limit.
    const std::string big_field = "X-Big: " + std::string(HTTP_MAX_LINE, 'b') + "\r\n";
    std::string many_fields;
    // The <= makes HTTP_MAX_HEADERS + 1 fields, one more than is accepted.
    for (int i = 0; i <= HTTP_MAX_HEADERS; i++)
        many_fields += "X-" + std::to_string(i) + ": v\r\n";
    // Each line and the count within their limits, the block past its own.
    std::string long_block;
    // Each round adds 4010 bytes, the 8 of "X-Fill: ", 4000 of value and the CRLF, until the block
    // has just passed HTTP_MAX_HEAD.
    while (long_block.size() <= HTTP_MAX_HEAD)
        long_block += "X-Fill: " + std::string(4000, 'f') + "\r\n";
    // status is expected both in readerror and in the status line sent; reason is the text shown
    // in the reply's page, which tells apart the many causes that share 400. The NUL case counts
    // its bytes by hand: 16 for the request line, 7 for "Host: h", the NUL, 5 for ".evil" and 4
    // for the line ends make 33.
    struct Case {
        const char *name;
        std::string bytes;
        int status;
        const char *reason;
    } cases[] = {
        {"target without /", "GET foo HTTP/1.1\r\nHost: h\r\n\r\n", 400, "Invalid URI."},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400, "HTTP/1.1 without hostname."},
        {"length with letters", "POST / HTTP/1.0\r\nContent-Length: 12abc\r\n\r\n", 400,
         "Invalid Content-Length."},
        {"negative length", "POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n", 400,
         "Invalid Content-Length."},
        {"signed length", "POST / HTTP/1.0\r\nContent-Length: +5\r\n\r\n", 400,
         "Invalid Content-Length."},
        {"two different lengths",
         "POST / HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400,
         "Invalid Content-Length."},
        {"length past the limit", "POST / HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\n",
         413, "Request body too large."},
        {"unknown transfer coding", "POST / HTTP/1.0\r\nTransfer-Encoding: CHUNKED\r\n\r\n", 400,
         "Unsupported transfer encoding."},
        // Framing that a proxy in front may read otherwise: what it takes for a body would
        // be served here as a request of its own.
        {"length and chunking",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n",
         400, "Content-Length with Transfer-Encoding."},
        {"chunking and length",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n",
         400, "Content-Length with Transfer-Encoding."},
        {"length and chunking on a GET",
         "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n",
         400, "Content-Length with Transfer-Encoding."},
        {"a coding before chunking",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400,
         "Unsupported transfer encoding."},
        {"chunking named twice",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         400, "Unsupported transfer encoding."},
        {"header line past the limit", "GET / HTTP/1.0\r\n" + big_field + "\r\n", 431,
         "Request header too large."},
        {"header line of CR bytes past the limit",
         "GET / HTTP/1.0\r\nX-Cr: a" + std::string(HTTP_MAX_LINE, '\r') + "\n\r\n", 431,
         "Request header too large."},
        {"too many headers", "GET / HTTP/1.0\r\n" + many_fields + "\r\n", 431,
         "Request header too large."},
        {"header block past the limit", "GET / HTTP/1.0\r\n" + long_block + "\r\n", 431,
         "Request header too large."},
        {"header block cut off", "GET / HTTP/1.0\r\nA: b\r\n", 400, "Incomplete header."},
        // Header lines that a lenient proxy in front repairs one way and this reader, were it
        // lenient too, another: each is refused, never repaired.
        {"blank before the colon of a length",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length : 44\r\n\r\n", 400,
         "White space in or after a header field name."},
        {"blank before the colon of chunking",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding\t: chunked\r\n\r\n", 400,
         "White space in or after a header field name."},
        {"first header line folded", "GET / HTTP/1.1\r\n Host: h\r\nHost: h\r\n\r\n", 400,
         "Header block starting with white space."},
        {"bare CR inside a line",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chun\rked\r\n\r\n", 400,
         "Bare CR in a header line."},
        {"NUL inside a line", std::string("GET / HTTP/1.1\r\nHost: h\0.evil\r\n\r\n", 33), 400,
         "NUL in a header line."},
        {"second Host", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
         "More than one Host header."},
        {"line without colon", "GET / HTTP/1.1\r\nHost: h\r\nHost h2\r\n\r\n", 400,
         "Header line without colon."},
        {"control byte in a value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\x01b\r\n\r\n", 400,
         "Control character in a header field value."},
    };
    for (const Case &k : cases) {
        HttpConn c;
        // Starts at 0 here, the success value, so that an rc left unwritten fails the check for
        // -1.
        int rc = 0;
        // The short deadline is for "header block cut off": the peer stays connected and sends no
        // more, so that case ends only when the time is up.
        http_request_t *req = read_head(c, k.bytes, &rc, 3);
        ASSERT_NE(req, nullptr) << k.name;
        EXPECT_EQ(rc, -1) << k.name;
        EXPECT_EQ(req->readerror, k.status) << k.name;
        // After a refusal the end of the request is not known, so the connection cannot go on to
        // another one.
        EXPECT_EQ(req->forceclose, 1) << k.name;
        // The refusal is answered by http_read_headers itself, before it returns -1; a caller must
        // not send a second reply.
        std::string reply = c.received();
        // The status line says HTTP/1.1 even where the request came as HTTP/1.0.
        EXPECT_EQ(first_line(reply), k.status == 400   ? "HTTP/1.1 400 Bad request"
                                     : k.status == 413 ? "HTTP/1.1 413 Payload Too Large"
                                                       : "HTTP/1.1 431 Request Header Fields Too Large")
            << k.name;
        EXPECT_TRUE(contains(reply, "\r\nConnection: close\r\n")) << reply;
        EXPECT_TRUE(contains(reply, std::string("<br>") + k.reason + "</body>")) << reply;
        http_request_free(req);
    }
}

TEST(HttpRead, BodiesByLengthAndChunkedAreReadWholeAndTheNextRequestFollows)
{
    // data is the body after decoding. In the chunked case the chunks of 5 and 6 bytes join to the
    // 11 of "hello world", while the extension ";ext=1" and the trailer line are consumed and
    // dropped. A POST with neither a length nor chunking has an empty body; the reader does not
    // wait for one.
    struct Case {
        const char *name;
        std::string head, body;
        const char *data;
    } cases[] = {
        {"by length", "Content-Length: 5\r\n", "hello", "hello"},
        {"chunked", "Transfer-Encoding: chunked\r\n",
         "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n", "hello world"},
        {"no body", "", "", ""},
    };
    for (const Case &k : cases) {
        HttpConn c;
        int rc = -2;
        // The next request line is sent right behind the body, so a reader that takes a byte too
        // many or too few spoils it.
        http_request_t *req = read_head(
            c, "POST /in HTTP/1.1\r\nHost: h\r\n" + k.head + "\r\n" + k.body + "GET /next HTTP/1.1\r\n",
            &rc);
        ASSERT_NE(req, nullptr) << k.name;
        ASSERT_EQ(rc, 0) << k.name;
        deadline_t d;
        deadline_init(20, &d);
        EXPECT_EQ(http_readbody(req, &d, c.FD()), 0) << k.name;
        EXPECT_EQ(buf_text(&req->data), k.data) << k.name;
        // contentlength ends up as the decoded size for a chunked body too, though no header gave
        // it.
        EXPECT_EQ(req->contentlength, (int)strlen(k.data)) << k.name;
        EXPECT_EQ(req->readerror, 0) << k.name;
        http_request_free(req);
        int timeout = -1;
        // Reading "/next" shows that the body reader stopped exactly at the end, with the last
        // chunk's trailer and empty line consumed.
        http_request_t *next = http_read_requestline(c.cc(), &timeout);
        ASSERT_NE(next, nullptr) << k.name;
        EXPECT_EQ(buf_text(&next->url), "/next") << k.name;
        http_request_free(next);
    }
}

TEST(HttpRead, BodiesRefused)
{
    // A body that stops short gives 400 whether the peer left or the time ran out. "FFFFFFFFFF" is
    // a 40-bit size, which must come out as too large (413) and not wrap to a small number. In
    // "5\r\nhelloX" the sixth byte stands where the chunk's CRLF has to be.
    struct Case {
        const char *name;
        std::string head, body;
        bool hangup;
        int status;
    } cases[] = {
        {"shorter than its length, peer gone", "Content-Length: 10\r\n", "abcd", true, 400},
        {"shorter than its length, time-out", "Content-Length: 10\r\n", "abcd", false, 400},
        {"chunk size not hexadecimal", "Transfer-Encoding: chunked\r\n", "zz\r\nab\r\n0\r\n\r\n",
         false, 400},
        {"negative chunk size", "Transfer-Encoding: chunked\r\n", "-5\r\nhello\r\n0\r\n\r\n", false,
         400},
        {"chunk longer than its size", "Transfer-Encoding: chunked\r\n", "5\r\nhelloX\r\n0\r\n\r\n",
         false, 400},
        {"chunk past the limit", "Transfer-Encoding: chunked\r\n", "FFFFFFFFFF\r\nab", false, 413},
        {"chunked body cut off", "Transfer-Encoding: chunked\r\n", "5\r\nhel", true, 400},
        {"bare CR in a chunk size", "Transfer-Encoding: chunked\r\n", "2\r;x\r\nab\r\n0\r\n\r\n",
         false, 400},
        {"NUL in a chunk size", "Transfer-Encoding: chunked\r\n",
         std::string("2\0\r\nab\r\n0\r\n\r\n", 13), false, 400},
        {"NUL in a trailer", "Transfer-Encoding: chunked\r\n",
         std::string("2\r\nab\r\n0\r\nX: \0\r\n\r\n", 18), false, 400},
    };
    for (const Case &k : cases) {
        HttpConn c;
        int rc = -2;
        // Only the head is sent at first: its framing is valid and must be accepted, so the
        // failure below belongs to the body alone.
        http_request_t *req = read_head(c, "POST /in HTTP/1.1\r\nHost: h\r\n" + k.head + "\r\n", &rc);
        ASSERT_NE(req, nullptr) << k.name;
        ASSERT_EQ(rc, 0) << k.name;
        c.send(k.body);
        // The hangup ends what the test sends; the refusal is still read from the connection
        // further down.
        if (k.hangup)
            c.hangup();
        deadline_t d;
        // Kept short because the time-out case waits for the whole of it.
        deadline_init(3, &d);
        EXPECT_EQ(http_readbody(req, &d, c.FD()), -1) << k.name;
        EXPECT_EQ(req->readerror, k.status) << k.name;
        EXPECT_EQ(req->forceclose, 1) << k.name;
        // Data that did arrive, such as "abcd" of an announced 10 bytes, is discarded, so a
        // partial body cannot be taken for a whole one.
        EXPECT_EQ(req->data.len, 0u) << k.name;
        std::string reply = c.received();
        EXPECT_EQ(first_line(reply), k.status == 400 ? "HTTP/1.1 400 Bad request"
                                                     : "HTTP/1.1 413 Payload Too Large")
            << k.name;
        EXPECT_TRUE(contains(reply, "\r\nConnection: close\r\n")) << reply;
        http_request_free(req);
    }
}

TEST(HttpRead, TheBodyLimitCountsTheWholeBody)
{
    // Every case runs with a limit of 8 bytes. Chunks of 4 and 4 just fit; 4 and 5 make 9 and fail
    // although each is below the limit by itself. A length of -1 means reading until the peer
    // closes; for chunked cases length is not used.
    struct Case {
        const char *name;
        std::string bytes;
        bool chunked;
        int64_t length;
        int rc;
        const char *body;
    } cases[] = {
        {"chunks within", "4\r\nabcd\r\n4\r\nefgh\r\n0\r\n\r\n", true, 0, 0, "abcdefgh"},
        {"chunks past it together", "4\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n", true, 0,
         HTTP_READ_TOOLARGE, nullptr},
        {"length within", "abcdefgh", false, 8, 0, "abcdefgh"},
        {"length past it", "abcdefghi", false, 9, HTTP_READ_TOOLARGE, nullptr},
        {"to the close, past it", "abcdefghi", false, -1, HTTP_READ_TOOLARGE, nullptr},
    };
    for (const Case &k : cases) {
        HttpConn c;
        c.send(k.bytes);
        // Closing up front gives the read to the close its end; the bytes already sent can still
        // be read.
        c.hangup();
        ZOVSocket *fb = fd_fb_get(c.FD());
        TestBuf body;
        deadline_t d;
        deadline_init(20, &d);
        int rc = k.chunked ? http_read_chunked(fb, &body.b, &d, 8)
                           : http_read_content(fb, &body.b, k.length, &d, 8);
        // Pairs with fd_fb_get above and comes before the checks, so it happens whatever they
        // find.
        fd_fb_release(fb);
        EXPECT_EQ(rc, k.rc) << k.name;
        // A null body marks the refused cases, where what the buffer holds is left open.
        if (k.body != nullptr) {
            EXPECT_EQ(body.str(), k.body) << k.name;
        }
    }
}

TEST(HttpRead, GetAndHeadReadNoBodyAndCloseWhenOneWasAnnounced)
{
    // A body announced on a GET or HEAD is not read but left on the connection, which therefore
    // has to close: otherwise "body" would be taken for the next request line. A Content-Length of
    // 0 announces nothing and keeps the connection; chunking counts as an announcement even with
    // no chunk sent.
    struct Case {
        const char *request;
        int forceclose;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody", 1},
        {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 0},
        {"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", 0},
        {"HEAD / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", 1},
        {"OPTIONS / HTTP/1.1\r\nHost: h\r\n\r\n", 0},
    };
    for (const Case &k : cases) {
        HttpConn c;
        int rc = -2;
        http_request_t *req = read_head(c, k.request, &rc);
        ASSERT_NE(req, nullptr) << k.request;
        EXPECT_EQ(rc, 0) << k.request;
        // 0 even where the header said 4, so that nobody waits for a body that will not be read.
        EXPECT_EQ(req->contentlength, 0) << k.request;
        deadline_t d;
        deadline_init(3, &d);
        EXPECT_EQ(http_readbody(req, &d, c.FD()), 0) << k.request;
        EXPECT_EQ(req->data.len, 0u) << k.request;
        EXPECT_EQ(req->forceclose, k.forceclose) << k.request;
        http_request_free(req);
    }
}

TEST(HttpRead, Replies)
{
    // A negative status is the reader's error and not an HTTP status. Sizes past the limit are
    // refused from the announcement alone, which is why those cases end as too large and not as a
    // time-out. The 204 shows its length being ignored: taking 5 bytes would eat into NEXT.
    // Without a version the reply counts as HTTP/1.0, and 10 is also what protocol holds when no
    // usable status line came.
    struct Case {
        const char *name;
        std::string bytes;
        bool hangup;
        int status, protocol, forceclose;
        const char *body;
        const char *left; // the next line left on the connection
    } cases[] = {
        {"by length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloNEXT\r\n", false, 200, 11,
         0, "hello", "NEXT"},
        {"chunked, any case", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\nNEXT\r\n", false, 200, 11, 0, "hello", "NEXT"},
        {"to the close", "HTTP/1.1 202 Accepted\r\n\r\nall of it", true, 202, 11, 0, "all of it", ""},
        {"HTTP/1.0 to the close", "HTTP/1.0 200 OK\r\n\r\nold", true, 200, 10, 1, "old", ""},
        {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nNEXT\r\n",
         false, 204, 11, 0, "", "NEXT"},
        {"empty lines first, then close", "\r\n\r\nHTTP/1.1 404 Not found\r\nConnection: close\r\n"
         "Content-Length: 0\r\n\r\n", false, 404, 11, 1, "", ""},
        {"no HTTP version", "XYZ 500 boom\r\nContent-Length: 0\r\n\r\n", false, 500, 10, 1, "", ""},
        {"no status", "garbage\r\n", false, -1, 10, 0, "", ""},
        {"length with letters", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", false,
         HTTP_READ_MALFORMED, 11, 0, "", ""},
        {"length past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n",
         false, HTTP_READ_TOOLARGE, 11, 0, "", ""},
        {"chunk size not hexadecimal", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "xyz\r\n", false, HTTP_READ_MALFORMED, 11, 0, "", ""},
        {"chunk past the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "7FFFFFFF\r\n", false, HTTP_READ_TOOLARGE, 11, 0, "", ""},
        {"body cut off", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, ZOV_READ_GONE,
         11, 0, "", ""},
        {"body late", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, ZOV_READ_TIMEOUT,
         11, 0, "", ""},
        {"nothing at all", "", false, ZOV_READ_TIMEOUT, 10, 0, "", ""},
    };
    for (const Case &k : cases) {
        // Here the instance is the client and the test plays the server that answers.
        HttpConn c(PROTOCOL_HTTP, "out1");
        c.send(k.bytes);
        if (k.hangup)
            c.hangup();
        deadline_t d;
        // Short, since "body late" and "nothing at all" wait until it has passed.
        deadline_init(3, &d);
        http_response_t *resp = http_read_reqresponse(c.cc(), c.FD(), &d, nullptr);
        // A failed read returns a response object too, with the error in status, so it is
        // destroyed on every path.
        ASSERT_NE(resp, nullptr);
        EXPECT_EQ(resp->status, k.status) << k.name;
        EXPECT_EQ(resp->protocol, k.protocol) << k.name;
        EXPECT_EQ(resp->forceclose, k.forceclose) << k.name;
        // For failed reads the empty body in the table is only a filler and is not compared.
        if (k.status >= 0) {
            EXPECT_EQ(buf_text(&resp->data), k.body) << k.name;
        }
        // An empty left means that the rest of the connection is not checked, not that it is
        // empty.
        if (*k.left != '\0') {
            EXPECT_EQ(c.next_line(), k.left) << k.name;
        }
        http_response_destroy(resp);
    }
}

TEST(HttpRead, AReplyThatSetsCookiesFillsTheJarForTheConnectorsUrl)
{
    HttpConn c(PROTOCOL_HTTP, "out1");
    // The Set-Cookie line names no domain, so the cookie's host has to come from the connector's
    // URL; the lookup below relies on it.
    c.t.conn->full_url = url_create("http://api.example.com/v1/send");
    c.send("HTTP/1.1 200 OK\r\nSet-Cookie: sid=42; Version=1; Path=/v1\r\nContent-Length: 2\r\n\r\nok");
    cookiejar_t *jar = cookiejar_create();
    deadline_t d;
    deadline_init(20, &d);
    http_response_t *resp = http_read_reqresponse(c.cc(), c.FD(), &d, jar);
    EXPECT_EQ(resp->status, 200);
    // The response refers to the caller's jar itself and not to a copy.
    EXPECT_EQ(resp->jar, jar);
    cookie_t *cookie = cookiejar_find(jar, "api.example.com", "/v1", "sid");
    ASSERT_NE(cookie, nullptr);
    EXPECT_EQ(str(cookie->value), "42");
    // The header stays in the list after its cookie has been stored, and the lookup ignores case:
    // it was sent as "Set-Cookie".
    ASSERT_NE(rfc822_findheader(resp->headers, "set-cookie"), nullptr);
    http_response_destroy(resp);
    // The jar still belongs to the test after the response is destroyed, so it is freed
    // separately, and last, because the response points at it.
    cookiejar_free(jar);
}
