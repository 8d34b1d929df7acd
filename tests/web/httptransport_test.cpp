// The HTTP transport of library drivers against the test HTTP server: how the driver's
// bytes go out (GET query, raw POST, form POST), what the reply gives back, and when the
// transport reports failure.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>

#include "connector/ccconnect.h"
#include "connector/ccstate.h"
#include "connector/connectorinit.h"
#include "message/mgp.h"
#include "plugin/dllencoder.h"
#include "runtime/kaxthread.h"
#include "runtime/url.h"
#include "support/ccfixture.h"
#include "support/httpserver.h"
#include "support/testutil.h"
#include "web/httptransport.h"

namespace {

struct HttpTransport : testing::Test {
    TempLogServer logs;
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<TestConnector> t;
    dll_encoder_arg_t *arg = nullptr;

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(mgp_init_options(), 0);
        connector_init();
        logs.start(XLOG_DEBUG);
        server = std::make_unique<HttpServer>([](const HttpRequest &r) {
            HttpReply reply;
            reply.body = "answer to " + r.target;
            if (r.target.find("fail") != std::string::npos)
                reply.status = 500;
            reply.hold = r.target.find("slow") != std::string::npos;
            return reply;
        });
        arg = dll_encoder_arg_create();
    }
    void TearDown() override
    {
        if (t != nullptr) {
            connector_disconnect(t->cc);
            httptransport_free(t->cc);
        }
        dll_encoder_arg_free(arg);
    }
    // A DLL connector on the server's path, connected, with its transport state.
    void connect(const std::string &path)
    {
        if (t != nullptr) {
            connector_disconnect(t->cc);
            httptransport_free(t->cc);
        }
        t = std::make_unique<TestConnector>(PROTOCOL_DLL, "drv");
        t->conn->idletimeout = 30;
        t->conn->full_url = url_create((server->url() + path).c_str());
        ASSERT_EQ(connector_connect(t->cc), 0);
        httptransport_init(t->cc);
    }
    // One exchange: the bytes under smscop; the transport's results.
    void exchange(int smscop, const std::string &bytes, int *wrote, int *read)
    {
        dll_encoder_arg_init(arg);
        arg->smscop = smscop;
        vbuf_append2(&arg->vbuf, bytes.data(), (int)bytes.size());
        *wrote = httptransport_write(t->cc, arg);
        vbuf_truncateat(&arg->vbuf, arg->vbuf.ptr);
        *read = *wrote == 0 ? httptransport_read(t->cc, arg) : -99;
    }
};

// The bytes as a GET query (after "?", or joined with "&" to a query of the URL), a raw
// POST and a form POST; the reply body comes back in the argument block.
TEST_F(HttpTransport, BytesGoOutAsQueryOrBody)
{
    struct Case {
        const char *path;
        int smscop;
        const char *method, *target, *content_type, *body;
    } cases[] = {
        {"/api", 1, "GET", "/api?a=1", "", ""},
        {"/api?x=2", 1, "GET", "/api?x=2&a=1", "", ""},
        {"/api", 2, "POST", "/api", "", "a=1"},
        {"/api", 3, "POST", "/api", "application/x-www-form-urlencoded", "a=1"},
    };
    size_t seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " smscop " + std::to_string(c.smscop));
        connect(c.path);
        int wrote, read;
        exchange(c.smscop, "a=1", &wrote, &read);
        EXPECT_EQ(wrote, HTTPTRANSPORT_OK);
        EXPECT_EQ(read, HTTPTRANSPORT_OK);
        EXPECT_EQ(arg->error, 200);
        EXPECT_EQ(std::string(vbuf_notnull(&arg->vbuf)), std::string("answer to ") + c.target);
        auto reqs = server->requests();
        ASSERT_EQ(reqs.size(), ++seen);
        EXPECT_EQ(reqs.back().method, c.method);
        EXPECT_EQ(reqs.back().target, c.target);
        EXPECT_EQ(reqs.back().content_type, c.content_type);
        EXPECT_EQ(reqs.back().body, c.body);
    }
    // No bytes and no description: nothing is sent. A description alone sends a request.
    dll_encoder_arg_init(arg);
    arg->smscop = 1;
    EXPECT_EQ(httptransport_write(t->cc, arg), HTTPTRANSPORT_OK);
    EXPECT_EQ(server->requests().size(), seen);
    arg->smscop = 1;
    vbuf_append(&arg->httpdata->urldata, "/more");
    vbuf_append(&arg->httpdata->headers, "X-Driver: 1\r\n\r\n");
    ASSERT_EQ(httptransport_write(t->cc, arg), HTTPTRANSPORT_OK);
    ASSERT_EQ(httptransport_read(t->cc, arg), HTTPTRANSPORT_OK);
    auto reqs = server->requests();
    ASSERT_EQ(reqs.size(), seen + 1);
    EXPECT_EQ(reqs.back().target, "/api/more");
    EXPECT_NE(reqs.back().raw.find("\r\nX-Driver: 1\r\n\r\n"), std::string::npos) << reqs.back().raw;
}

// A status outside 2xx fails the read unless the connector ignores it; a reply that does
// not come within the block's time-out fails it with a negative error.
TEST_F(HttpTransport, StatusAndTimeOut)
{
    int wrote, read;
    connect("/fail");
    exchange(1, "a=1", &wrote, &read);
    EXPECT_EQ(read, HTTPTRANSPORT_FAILED);
    EXPECT_EQ(arg->error, 500);

    connect("/fail");
    arg->flags = DLL_ARG_FLAG_IGNORE_STATUS;
    exchange(1, "a=1", &wrote, &read);
    EXPECT_EQ(read, HTTPTRANSPORT_OK);
    EXPECT_EQ(arg->error, 500);
    EXPECT_EQ(std::string(vbuf_notnull(&arg->vbuf)), "answer to /fail?a=1");

    connect("/slow");
    arg->flags = 0;
    arg->timeout = 1;
    exchange(1, "a=1", &wrote, &read);
    EXPECT_EQ(read, HTTPTRANSPORT_FAILED);
    EXPECT_LT(arg->error, 0);
}

} // namespace
