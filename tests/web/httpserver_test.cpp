// The HTTP server's "/hlrlookup" end to end in one process: a request read on an incoming
// instance becomes a lookup routed to a loop-protocol connector, whose scripted peer
// acknowledges it and sends its result as a delivery report; the report engine matches it
// and the waiting request answers with it, or with a time-out when none comes.
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "daemon/dynconf3.h"
#include "message/dlr.h"
#include "message/mgp.h"
#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "store/accessuser.h"
#include "support/httpclient.h"
#include "support/messagepath.h"
#include "support/testutil.h"
#include "web/hlrlookup.h"
#include "web/httpserver.h"

namespace {

using namespace std::chrono_literals;

class HttpHlrLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_spooldir_ = spooldir;
        spooldir = xstrdup(spool_.c_str());
        logs_.start(XLOG_INFO);
        std::filesystem::create_directories(logs_.dir());
        dynconf3_init();
        ASSERT_EQ(mgp_init_options(), 0);
        write_file(std::filesystem::path(logs_.base()) / "server.cfg", "");
        dynconf3_t *conf = dynconf3_new();
        ASSERT_NE(conf, nullptr);
        dlr_refresh(conf);
        dynconf3_discard(conf);
        ASSERT_EQ(dlr_init(), 0);
        saved_reply_ = dlr_services.hlrlookup_reply;
        dlr_services.hlrlookup_reply = hlrlookup_reply;
        saved_wait_ = hlrlookup_wait;
        hlr_init();
    }

    void TearDown() override
    {
        hlrlookup_wait = saved_wait_;
        dlr_services.hlrlookup_reply = saved_reply_;
        dlr_shutdown();
        dynconf3_destroy();
        kax_free(spooldir);
        spooldir = saved_spooldir_;
    }

    // Makes "in" of path an HTTP connector whose user is logged in and may route, and
    // "out" a connector whose network reports; before path.start(), so that the instance
    // threads see it.
    static void prepare(MessagePath &path)
    {
        connector_t *web = path.in.connector;
        web->protocol = PROTOCOL_HTTP;
        web->force_dlr_in = -1; // not set: the lookup's own request for a report stands
        connector_setflags(web, CONNECTOR_FLAGS, CONNECTOR_FLAG_ALLOWROUTE);
        path.out->force_dlr_out = -1;
        connector_setflags(path.out, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_DLR_SUPPORT);
        connector_set_au(path.in.cc, accessuser_create("app", nullptr, ACCESSUSER_PERMS_USER));
    }

    // Sends request on the "in" instance of path, serves it and returns the reply.
    static RawReply lookup(MessagePath &path, const std::string &request)
    {
        // A connector without users keeps no record of its own: the user is the test's,
        // freed here whether the request kept it logged in or not.
        accessuser_t *au = path.in.cc->au;
        RawHttp client;
        client.attach(path.in.peer);
        path.in.peer = -1;
        EXPECT_TRUE(client.send(request));
        int result = 99;
        std::thread server([&] { result = http_read_request_and_process(path.in.ct, nullptr); });
        RawReply reply;
        EXPECT_TRUE(client.read_reply(&reply, 60s));
        server.join();
        EXPECT_EQ(result, 0);
        connector_logout(path.in.cc);
        accessuser_free(au);
        return reply;
    }

    TempLogServer logs_;
    TempDir spool_{"zovhlrspool"};
    char *saved_spooldir_ = nullptr;
    void (*saved_reply_)(connectorchild_t *, QE *) = nullptr;
    hlrlookup_wait_t saved_wait_{};
};

TEST_F(HttpHlrLookup, ResultOfTheReportIsTheAnswerInJsonAndXml)
{
    const struct {
        const char *what;
        const char *target;
        const char *report; // the peer's report of the SEND it acknowledged as S1
        const char *body;
    } cases[] = {
        {"delivered, in JSON", "/hlrlookup.json", "REPORT S1 1 240 01 46700999\n",
         "{\n\t\"lookupResponse\": {\n\t\t\"subscriber\": {\n\t\t\t\"msisdn\": \"46700001\"\n\t\t},"
         "\n\t\t\"hlr\": {\n\t\t\t\"mcc\": \"240\",\n\t\t\t\"mnc\": \"01\"\n\t\t},"
         "\n\t\t\"location\": {\n\t\t\t\"msc\": \"46700999\"\n\t\t}\n\t}\n}"},
        {"delivered, only the MNC known, in XML", "/hlrlookup", "REPORT S1 1 - 07 -\n",
         "<lookupResponse>\n <subscriber>\n  <msisdn>46700001</msisdn>\n </subscriber>\n"
         " <hlr>\n  <mnc>07</mnc>\n </hlr>\n</lookupResponse>\n"},
        {"rejected", "/hlrlookup.json", "REPORT S1 6 - - -\n",
         "{\n\t\"lookupResponse\": {\n\t\t\"error\": {\n\t\t\t\"errorcode\": \"8\",\n\t\t\t"
         "\"errtext\": \"Call barred\"\n\t\t}\n\t}\n}"},
    };
    hlrlookup_wait = {30, 100};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LoopPeerScript script;
        script.writes = {{1, c.report}};
        MessagePath path(1, 10, {script});
        prepare(path);
        path.start();
        RawReply reply = lookup(path, std::string("GET ") + c.target +
                                          "?MSISDN=46700001&ROUTE=out HTTP/1.1\r\nHost: gw\r\n\r\n");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.body);
        // The lookup went out over the loop connector to the number, and its report came
        // back through the report engine.
        auto seen = loopproto_seen(path.lp);
        ASSERT_EQ(seen.sent.size(), 1u);
        EXPECT_EQ(seen.sent[0].dest, "46700001");
        // The report's answer may be counted a moment after the reply it gave went out.
        EXPECT_TRUE(wait_until([&] { return loopproto_seen(path.lp).reports == 1; }, 30s))
            << loopproto_seen(path.lp).reports;
        path.stop();
    }
}

TEST_F(HttpHlrLookup, NoReportWithinTheWaitAnswersATimeOut)
{
    hlrlookup_wait = {3, 100};
    MessagePath path(1, 10);
    prepare(path);
    path.start();
    RawReply reply = lookup(path, "GET /hlrlookup.xml?MSISDN=46700001&ROUTE=out HTTP/1.1\r\n"
                                  "Host: gw\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "<lookupResponse>\n <error>\n  <errorcode>7</errorcode>\n"
                          "  <errtext>Lookup timed out</errtext>\n </error>\n</lookupResponse>\n");
    EXPECT_EQ(loopproto_seen(path.lp).sent.size(), 1u);
    path.stop();
}

} // namespace
