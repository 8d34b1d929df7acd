// zovd as a process with a library-driver connector: the test HTTP-transport driver logs in
// to the tests' HTTP server in two rounds, sends each message of the npm smpp ESME in the
// form the connector's SMSC operation asks for (a GET with query, a raw POST, a form), keeps
// the reply's id as the message's SMSC id, and at its polls brings a delivery report, which
// finds its message only with ALLOW_INJECT_DLR, and received messages, which reach the ESME.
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

struct DllCase {
    const char *name;
    int smscop;
    bool inject;
    const char *method;
    const char *content_type;
    const char *target; // the message's request target
    const char *body;   // and its body
};

const DllCase dll_cases[] = {
    {"GetWithQuery", 0, true, "GET", "", "/api?to=46700001&text=to-the-service", ""},
    {"RawPost", 2, false, "POST", "", "/api", "to=46700001&text=to-the-service"},
    {"Form", 3, true, "POST", "application/x-www-form-urlencoded", "/api",
     "to=46700001&text=to-the-service"},
};

void PrintTo(const DllCase &c, std::ostream *os)
{
    *os << c.name;
}

class DllProcess : public ZovdProcess, public ::testing::WithParamInterface<DllCase> {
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
        } else if (contains(r.target, "poll=1") || r.body == "poll=1") {
            // Polls come from the start; the first after the message brings its report
            // and a message for the ESME, the next one a second message.
            int n = sent ? polls_after++ : -1;
            if (n == 0)
                reply.body = "dlr R77 1\nmsg 4670009 4600000 from-the-service\n";
            else if (n == 1)
                reply.body = "msg 4670009 4600000 later\n";
        } else {
            sent = true;
            reply.body = "id:R77";
        }
        return reply;
    }};
    int inport_ = 0;

    void start(const DllCase &c)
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
               "DEFAULT_SMSCOP=" + std::to_string(c.smscop) + "\nPOLLRECEIVE=1\n" +
               (c.inject ? "ALLOW_INJECT_DLR=1\n" : "") + ">\n");
        start_daemon(0);
    }
};

TEST_P(DllProcess, DriverCarriesMessagesReportsAndReceivedMessages)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    const DllCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c));
    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport_), "esme", "secret", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();
    esme.send("submitrd 4600000 46700001 " + hex_upper("to-the-service"));
    ASSERT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0") << logs();

    // A report let through reaches the ESME a little after the message of the same poll,
    // but well before the message of the next poll, a second later.
    bool report = false, message = false, later = false;
    std::string line;
    while (!(later && (report || !c.inject)) && esme.line(&line, 30s)) {
        if (line.rfind("deliver_sm ", 0) != 0)
            continue;
        if (contains(line, "esm=4")) {
            report = true;
            EXPECT_TRUE(contains(line, "src=46700001")) << line;
            EXPECT_TRUE(contains(line, hex_upper("stat:DELIVRD"))) << line;
        } else if (contains(line, "sm=" + hex_upper("from-the-service"))) {
            message = true;
        } else if (contains(line, "sm=" + hex_upper("later"))) {
            later = true;
        }
    }
    EXPECT_TRUE(message) << logs();
    EXPECT_TRUE(later) << logs();
    EXPECT_EQ(report, c.inject) << logs();

    // The message's request, wherever the polls fell among the requests.
    bool found = false;
    for (const HttpRequest &r : web.requests()) {
        if (!contains(r.target + r.body, "to=46700001"))
            continue;
        found = true;
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.content_type, c.content_type);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.body, c.body);
    }
    EXPECT_TRUE(found);
    // The reply's id is the entry's SMSC id.
    EXPECT_TRUE(contains(log("connector.drv"), "021:R77")) << logs();
    stop_daemon();
}

INSTANTIATE_TEST_SUITE_P(Smscop, DllProcess, ::testing::ValuesIn(dll_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
