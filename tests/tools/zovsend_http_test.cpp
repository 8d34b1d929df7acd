// zovsend posting an MM1 or EAIF message: the request on the wire, and the exit code of a
// 2xx and of a failed reply.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/httpserver.h"
#include "tools/toolfixture.h"

namespace {

class ZovsendHttp : public ToolTest {};

TEST_F(ZovsendHttp, PostsTheBodyAndTakesTheStatus)
{
    struct {
        const char *protocol;
        int status;
        int code;
        const char *out;
    } cases[] = {
        {"MM1", 200, 0, ""},
        {"EAIF", 204, 0, ""},
        {"MM1", 500, 103, "Failed, HTTP status 500.\n"},
        {"EAIF", 404, 103, "Failed, HTTP status 404.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + " " + std::to_string(c.status));
        // Each case gets its own server, so the request count below starts from zero.
        HttpServer server([&](const HttpRequest &) {
            HttpReply r;
            r.status = c.status;
            return r;
        });
        // The request reaches the local server although the URL names another host: the connection
        // follows the configuration, while the URL supplies the path and the Host header.
        cfg_for(server.port());
        ToolResult r = send({"--protocol", c.protocol, "--hex", "--url",
                             "http://mmsc.example:8002/mm1/in", "4670", "8C80983100"});
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
        auto reqs = server.requests();
        // Must stop the test on failure, because the lines below read the first request.
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].target, "/mm1/in");
        EXPECT_EQ(reqs[0].content_type, "application/vnd.wap.mms-message");
        // The length is given because the body ends in a zero byte, at which a plain literal would
        // stop. Ten hex digits make five bytes, the same number as in Content-Length.
        EXPECT_EQ(reqs[0].body, std::string("\x8C\x80\x98\x31\x00", 5));
        EXPECT_TRUE(contains(reqs[0].raw, "\r\nHost: mmsc.example")) << reqs[0].raw;
        EXPECT_TRUE(contains(reqs[0].raw, "\r\nContent-Length: 5\r\n")) << reqs[0].raw;
    }
}

TEST_F(ZovsendHttp, WithoutUrlNothingIsPosted)
{
    // The server would accept a post, so the empty request list at the end shows that none was
    // made.
    HttpServer server([](const HttpRequest &) { return HttpReply{}; });
    cfg_for(server.port());
    ToolResult r = send({"--protocol", "MM1", "4670", "x"});
    EXPECT_EQ(r.code, 101);
    EXPECT_EQ(r.out, "Unknown error, -1.\n");
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
