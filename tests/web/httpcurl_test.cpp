// The reader and writer against curl as the client: curl's requests are read as the
// server reads them, and curl reads the replies written.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/io.h"
#include "runtime/mutex.h"
#include "support/ccfixture.h"
#include "support/testutil.h"
#include "web/httpio.h"

namespace {

// Runs the HTTP reader and reply writer against a real curl process over a loopback socket. Each
// test listens on a free port, starts curl in a background thread, accepts its connection onto the
// connector instance's FD, and then reads request line, headers and body in that order before
// filling in a reply and sending it. What curl printed is compared only after its thread is
// joined, since that thread fills the output and status without a lock. Without curl on the PATH
// the tests are skipped.
bool have_curl()
{
    return system("command -v curl >/dev/null 2>&1") == 0;
}

// A listening loopback socket on a port the kernel picks.
int listen_loopback(int *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
    // then overwrites the address with the port chosen.
    if (s < 0 || bind(s, (sockaddr *)&a, sizeof a) != 0 || listen(s, 4) != 0 ||
        getsockname(s, (sockaddr *)&a, &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return s;
}

// Runs a curl command line in a thread and keeps what it prints.
struct Curl {
    std::string output;
    int status = -1;
    std::thread thread;

    // The thread writes through this, so the object must stay where it is until joined. The
    // arguments are captured by value because the caller's string may be a temporary.
    explicit Curl(const std::string &args)
    {
        thread = std::thread([this, args] {
            // With -i the reply headers come before the body in the output, and 2>&1 adds curl's
            // error text, so a failed check can show it. The time limit bounds the join when no
            // reply comes.
            std::string cmd = "curl -sS -i --max-time 20 " + args + " 2>&1";
            FILE *p = popen(cmd.c_str(), "r");
            if (p == nullptr)
                return;
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0)
                output.append(buf, n);
            // This is a wait status, 0 only when curl exited with 0. It stays -1 if popen failed.
            status = pclose(p);
        });
    }
    // A failed ASSERT leaves the test before wait() is called, and destroying a thread still
    // joinable would end the whole program.
    ~Curl()
    {
        if (thread.joinable())
            thread.join();
    }
    void wait() { thread.join(); }
};

// Accepts curl's connection onto the instance's handle; false when none came in time.
bool accept_onto(int listener, connectorchild_t *cc)
{
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1)
        return false;
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0)
        return false;
    fd_fb_create(cc->FD, fd);
    return true;
}

// Reads the request line as the server does, coming back after each quiet second.
http_request_t *read_request(connectorchild_t *cc)
{
    // A null request with timeout set means try again, at most 20 times; a null with timeout still
    // 0 is final and returned at once.
    for (int i = 0; i < 20; i++) {
        int timeout = 0;
        http_request_t *req = http_read_requestline(cc, &timeout);
        if (req != nullptr || timeout == 0)
            return req;
    }
    return nullptr;
}

} // namespace

TEST(HttpCurl, AChunkedPostIsReadAndAChunkedJsonReplyReadBack)
{
    if (!have_curl())
        GTEST_SKIP() << "curl is not installed";
    TestConnector t(PROTOCOL_HTTP, "web1");
    t.conn->type = CONNECTOR_TYPE_IN;
    t.conn->idletimeout = 30;
    int port = 0;
    int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/bin/send?to=123";
    // The empty Expect header stops curl from sending its own, and the chunked header makes it
    // send the body in chunks. The data option makes it a POST with curl's default form content
    // type, checked below.
    Curl curl("-H 'Expect:' -H 'Transfer-Encoding: chunked' --data-binary 'hello world' '" +
              url + "'");
    ASSERT_TRUE(accept_onto(listener, t.cc));
    close(listener);

    http_request_t *req = read_request(t.cc);
    ASSERT_NE(req, nullptr);
    deadline_t d;
    deadline_init(100, &d);
    ASSERT_EQ(http_read_headers(req, &d), 0);
    ASSERT_EQ(http_readbody(req, &d, t.cc->FD), 0);
    EXPECT_EQ(req->nmethod, HTTP_METHOD_POST);
    EXPECT_EQ(req->protocol, 11);
    EXPECT_EQ(buf_text(&req->url), "/bin/send?to=123");
    EXPECT_EQ(buf_text(&req->host), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(req->transferencoding, HTTP_ENCODING_CHUNKED);
    EXPECT_EQ(req->request_contenttype, HTTP_CONTENTTYPE_FORMURLENCODED);
    EXPECT_EQ(buf_text(&req->data), "hello world");

    req->status = 200;
    req->response_contenttype = HTTP_CONTENTTYPE_JSON;
    vbuf_append(&req->statustext, "{\"result\":[{\"status\":0}]}\n");
    EXPECT_GT(http_send_response(req), 0);
    EXPECT_EQ(req->transferencoding, HTTP_ENCODING_CHUNKED);
    http_request_free(req);
    // Joined while the connection is still open, so curl must find the end of the reply from the
    // chunked framing and not from a close.
    curl.wait();
    fd_fb_release(static_cast<ZOVSocket *>(t.cc->FD));

    EXPECT_EQ(curl.status, 0) << curl.output;
    // Curl prints the headers as received but decodes the body, so no chunk sizes appear here.
    EXPECT_EQ(curl.output,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
              "Transfer-Encoding: chunked\r\n\r\n{\"result\":[{\"status\":0}]}\n");
}

TEST(HttpCurl, AnHttp10RequestGetsALengthAndClose)
{
    if (!have_curl())
        GTEST_SKIP() << "curl is not installed";
    TestConnector t(PROTOCOL_HTTP, "web1");
    t.conn->type = CONNECTOR_TYPE_IN;
    t.conn->idletimeout = 30;
    int port = 0;
    int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    Curl curl("--http1.0 'http://127.0.0.1:" + std::to_string(port) + "/page'");
    ASSERT_TRUE(accept_onto(listener, t.cc));
    close(listener);

    http_request_t *req = read_request(t.cc);
    ASSERT_NE(req, nullptr);
    deadline_t d;
    deadline_init(100, &d);
    ASSERT_EQ(http_read_headers(req, &d), 0);
    ASSERT_EQ(http_readbody(req, &d, t.cc->FD), 0);
    EXPECT_EQ(req->protocol, 10);
    EXPECT_EQ(req->nmethod, HTTP_METHOD_GET);

    req->status = 200;
    req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
    vbuf_append(&req->statustext, "plain text");
    EXPECT_GT(http_send_response(req), 0);
    EXPECT_EQ(req->willkeepalive, 0);
    http_request_free(req);
    // The server closes after a reply to HTTP/1.0; curl reads to its Content-Length.
    fd_fb_release(static_cast<ZOVSocket *>(t.cc->FD));
    curl.wait();

    EXPECT_EQ(curl.status, 0) << curl.output;
    EXPECT_TRUE(contains(curl.output, "HTTP/1.1 200 OK\r\n")) << curl.output;
    // "plain text" is 5 + 1 + 4 = 10 bytes, hence the length.
    EXPECT_TRUE(contains(curl.output, "\r\nConnection: close\r\nContent-Length: 10\r\n\r\nplain text"))
        << curl.output;
    EXPECT_FALSE(contains(curl.output, "chunked")) << curl.output;
}
