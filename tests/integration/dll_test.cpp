// zovd as a process with a library-driver connector: the test HTTP-transport driver logs in
// to the tests' HTTP server in two rounds, posts each message of the npm smpp ESME as a
// form, keeps the reply's id as the message's SMSC id, and at its polls brings a delivery
// report, which finds its message only with ALLOW_INJECT_DLR, and a received message, which
// reaches the ESME.
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "support/httpserver.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

class DllProcess : public ZovdProcess {
protected:
    DllProcess() : ZovdProcess(ZOVD_BIN, "zovddll", 0x7F000000) {}

    std::atomic<bool> sent{false};
    std::atomic<int> polls_after{0};
    HttpServer web{[this](const HttpRequest &r) {
        HttpReply reply;
        if (r.body.rfind("step=1&user=gw", 0) == 0) {
            reply.body = "challenge";
        } else if (r.body == "step=2&password=pw") {
            reply.body = "welcome";
        } else if (r.target.find("poll=1") != std::string::npos) {
            // The first poll after the message brings its report and a message.
            if (sent && polls_after++ == 0)
                reply.body = "dlr R77 1\nmsg 4670009 4600000 from the service\n";
        } else {
            sent = true;
            reply.body = "id:R77";
        }
        return reply;
    }};
    int inport_ = 0;

    void start(bool inject)
    {
        inport_ = free_port();
        ASSERT_GT(inport_, 0);
        write_file(dir_ / "users.txt", "esme secret\n");
        write_file(dir_ / "routes.txt", "%4670 drv\n%4600 in\n");
        config("ROUTING=" + (dir_ / "routes.txt").string() + "\n" +
               "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(inport_) + "\nINSTANCES=1\nUSERS=" +
               (dir_ / "users.txt").string() +
               "\n>\nCONNECTOR drv <\nPROTOCOL=DLL\nTYPE=OUTGOING\nLIBRARY=" ZOV_HTTPDRIVER
               "\nADDRESS=" + web.url() + "/api\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\n"
               "DEFAULT_SMSCOP=3\nPOLLRECEIVE=1\n" +
               (inject ? "ALLOW_INJECT_DLR=1\n" : "") + ">\n");
        start_daemon(0);
    }
    void run(bool inject)
    {
        ASSERT_NO_FATAL_FAILURE(start(inject));
        NodePeer esme;
        ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport_), "esme", "secret", "34"}));
        ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();
        esme.send("submitrd 4600000 46700001 " + hex_upper("to the service"));
        auto resp = esme.expect("submit_sm_resp", 20s);
        ASSERT_EQ(resp["status"], "0") << logs();
        bool report = false, message = false;
        std::string line;
        while (!(message && (report || !inject)) && esme.line(&line, 30s)) {
            if (line.rfind("deliver_sm ", 0) != 0)
                continue;
            if (contains(line, "esm=4"))
                report = true;
            else if (contains(line, "sm=" + hex_upper("from the service")))
                message = true;
        }
        EXPECT_TRUE(message) << logs();
        EXPECT_EQ(report, inject) << logs();
        auto reqs = web.requests();
        ASSERT_GE(reqs.size(), 3u);
        EXPECT_EQ(reqs[2].method, "POST");
        EXPECT_EQ(reqs[2].content_type, "application/x-www-form-urlencoded");
        EXPECT_EQ(reqs[2].body, "to=46700001&text=to the service");
        EXPECT_TRUE(contains(log("connector.drv"), "smscid `R77'") ||
                    contains(logs(), "with smscid `R77'"))
            << logs();
        stop_daemon();
    }
};

TEST_F(DllProcess, ReportFindsItsMessageWithAllowInjectDlr)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    run(true);
}

TEST_F(DllProcess, ReportIsDroppedWithoutAllowInjectDlr)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    run(false);
}

} // namespace
