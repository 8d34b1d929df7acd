// zovd with a library driver and a URL handler in scripts run by the scriptable external
// plug-in server (tests/support/eeiserver.py, PERL_SERVER): the driver logs in and sends
// over the HTTP transport, hands in reports and received messages with and without a TPDU
// and polls; the URL handler, met by curl, submits the messages of its reply in two
// phases, and a TPDU that does not parse fails the request with 400.
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eeitest.h"
#include "support/gammu.h"
#include "support/httpclient.h"
#include "support/httpserver.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

// Texts of named values travel as byte strings, which the server records as hex.
std::string bytes(const std::string &s)
{
    return "{\"$bytes\": \"" + hex_lower(s) + "\"}";
}

// gammu's SMS-DELIVER without its service-centre field, as these connectors read TPDUs.
std::string deliver_tpdu(const std::string &dict)
{
    std::vector<std::string> pdus = gammu_deliver({dict});
    if (pdus.size() != 1 || pdus[0].size() < 2)
        return "";
    int scalen = std::stoi(pdus[0].substr(0, 2), nullptr, 16);
    return pdus[0].substr(2 + 2 * scalen);
}

class EeiScripts : public ZovdProcess {
protected:
    EeiScripts() : ZovdProcess(ZOVD_BIN, "zovdeeidrv", 0x7E000000) {}

    void SetUp() override
    {
        ZovdProcess::SetUp();
        for (const char *p : {"curl", "node"})
            if (!program_installed(p))
                GTEST_SKIP() << p << " is not installed";
    }
    void TearDown() override
    {
        if (daemon_ > 0 && !HasFatalFailure())
            stop_daemon();
        std::string servers = record();
        ZovdProcess::TearDown();
        eei_kill_servers(servers);
    }
    std::string record() const { return read_file(dir_ / "record.txt"); }
    std::vector<std::string> requests(const std::string &what) const
    {
        std::vector<std::string> out;
        std::istringstream in(record());
        for (std::string line; std::getline(in, line);)
            if (line.find("\"event\": \"request\"") != std::string::npos && line.find(what) != std::string::npos)
                out.push_back(line);
        return out;
    }
    std::string all() const { return logs() + "\n--- record\n" + record(); }
    // A scenario: its record, the functions announced, the reply rules.
    std::string scenario(const std::string &mask, const std::string &replies) const
    {
        return "{\"record\": \"" + (dir_ / "record.txt").string() + "\", \"function_mask\": " + mask +
               ", \"replies\": [" + replies + "]}";
    }
};

// The driver: login in two rounds over the HTTP transport, the message with its receipt,
// a report for it and two received messages (one a TPDU) in the answer, and a poll that
// brings one more; every server start gets driver_init with the connector's configuration.
TEST_F(EeiScripts, ScriptDriverLogsInSendsPollsAndHandsInReportsAndMessages)
{
    if (!gammu_installed())
        GTEST_SKIP() << "python3-gammu is not installed";
    std::string tpdu = deliver_tpdu("{'Number': '4670009', 'Text': 'from-a-tpdu'}");
    ASSERT_FALSE(tpdu.empty());
    HttpServer web([](const HttpRequest &r) {
        HttpReply reply;
        reply.body = r.target.find("login=1") != std::string::npos ? "welcome" : "ok";
        return reply;
    });
    std::string fn = R"({"match": {"function_name": ")";
    std::string replies =
        fn + R"(driver_init"}, "reply": {"result": 0}},)" +
        fn + R"(driver_encodelogin"}, "times": 1, "reply": {"result": 1, "args": {"data": "login=1"}}},)" +
        fn + R"(driver_encodelogin"}, "reply": {"result": 0}},)" +
        fn + R"(driver_encodemessage"}, "times": 1, "reply": {"result": 1, "args": {"data": "send=1"}}},)" +
        fn + R"(driver_encodemessage"}, "times": 1, "reply": {"result": 0, "args": {"receipt": "R88\r\n",)"
             R"( "dlrs": [{"origid": "R88", "status": "delivered", "sourceaddr": "46700001", "destaddr": "4600000"}],)"
             R"( "messages": [{"sourceaddr": "4670009", "destaddr": "4600000", "message": "from-the-script"},)"
             R"( {"tpdu": ")" + tpdu + R"(", "destaddr": "4600000"}]}}},)" +
        fn + R"(driver_encodepoll"}, "times": 1, "reply": {"result": 0, "args": {"messages":)"
             R"( {"sourceaddr": "4670009", "destaddr": "4600000", "message": "polled"}}}})";
    write_file(dir_ / "drv.pl", scenario(std::to_string((1L << 26) | (1L << 27) | (1L << 28) | (1L << 29)), replies));
    int inport = free_port();
    ASSERT_GT(inport, 0);
    write_file(dir_ / "users.txt", "esme secret\n");
    write_file(dir_ / "routes.txt", "%4670 drv\n%4600 in\n");
    config("PERL_SERVER=" + eeiserver() + "\nROUTING=" + (dir_ / "routes.txt").string() +
           "\nCONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(inport) +
           "\nINSTANCES=1\nUSERS=" + (dir_ / "users.txt").string() +
           "\n>\nCONNECTOR drv <\nPROTOCOL=DLL\nTYPE=OUTGOING\nLIBRARY=" + (dir_ / "drv.pl").string() +
           "\nLIBRARY_CONFIG=drv-config\nADDRESS=" + web.url() +
           "/api\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\nDEFAULT_SMSCOP=2\nPOLLRECEIVE=1\nALLOW_INJECT_DLR=1\n>\n");
    start_daemon(0);
    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport), "esme", "secret", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << all();
    esme.send("submitrd 4600000 46700001 " + hex_upper("to-the-script"));

    // The poll may come first, its message right after the bind: every line counts.
    bool accepted = false, report = false, message = false, from_tpdu = false, polled = false;
    std::string line;
    while (!(accepted && report && message && from_tpdu && polled) && esme.line(&line, 30s)) {
        if (line.rfind("submit_sm_resp ", 0) == 0)
            accepted = line.find("status=0") != std::string::npos;
        if (line.rfind("deliver_sm ", 0) != 0)
            continue;
        if (line.find("esm=4") != std::string::npos) {
            report = true;
            EXPECT_NE(line.find(hex_upper("stat:DELIVRD")), std::string::npos) << line;
        } else if (line.find("sm=" + hex_upper("from-the-script")) != std::string::npos) {
            message = true;
            EXPECT_NE(line.find("src=4670009"), std::string::npos) << line;
        } else if (line.find("sm=" + hex_upper("from-a-tpdu")) != std::string::npos) {
            from_tpdu = true;
        } else if (line.find("sm=" + hex_upper("polled")) != std::string::npos) {
            polled = true;
        }
    }
    EXPECT_TRUE(accepted) << all();
    EXPECT_TRUE(report) << all();
    EXPECT_TRUE(message) << all();
    EXPECT_TRUE(from_tpdu) << all();
    EXPECT_TRUE(polled) << all();
    // The login's data went over the transport (a GET: the operation is the default 0);
    // the receipt, without its CR LF, is the message's SMSC id.
    bool login = false;
    for (const HttpRequest &r : web.requests())
        login = login || r.target == "/api?login=1";
    EXPECT_TRUE(login);
    // The send's line is written once the driver's whole answer is handled, which may be
    // after its report and messages reached the ESME.
    EXPECT_TRUE(wait_until([&] { return log("connector.drv").find("021:R88") != std::string::npos; }, 30s))
        << all();
    // The message went to the script as a record; driver_init carried the configuration.
    auto sends = requests("driver_encodemessage");
    ASSERT_FALSE(sends.empty()) << all();
    EXPECT_NE(sends[0].find(R"("message": {)"), std::string::npos) << sends[0];
    EXPECT_NE(sends[0].find("\"destaddr\": " + bytes("46700001")), std::string::npos) << sends[0];
    auto inits = requests("\"cmd\": 10");
    ASSERT_FALSE(inits.empty()) << all();
    EXPECT_NE(inits[0].find(R"("plugin_arg": "drv-config")"), std::string::npos) << inits[0];
}

// The URL handler: its first answer gives the credentials and the messages, each of which
// is queued and reported back in a second call whose answer is the HTTP reply; without a
// TPDU, with one, and with one that does not parse (400, nothing queued).
TEST_F(EeiScripts, ScriptUrlHandlerQueuesItsMessagesInTwoPhases)
{
    if (!gammu_installed())
        GTEST_SKIP() << "python3-gammu is not installed";
    std::string tpdu = deliver_tpdu("{'Number': '4670009', 'Text': 'url-tpdu'}");
    ASSERT_FALSE(tpdu.empty());
    NodePeer smsc;
    std::string smsc_port = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(smsc_port.empty());
    int port = free_port();
    ASSERT_GT(port, 0);
    auto first = [](const std::string &data) {
        return R"({"match": {"function_name": "handle", "args": {"operation": 0, "data": )" + bytes(data) + "}}";
    };
    std::string creds = R"("username": "app", "password": "secret", "status": 200)";
    std::string replies =
        first("plain=1") + R"(, "reply": {"args": {)" + creds +
        R"(, "messages": [{"sourceaddr": "4611", "destaddr": "46700001", "message": "via-url"}]}}},)" + first("tpdu=1") + R"(, "reply": {"args": {)" + creds + R"(, "messages": {"tpdu": ")" + tpdu +
        R"(", "destaddr": "46700002"}}}},)" + first("bad=1") + R"(, "reply": {"args": {)" + creds +
        R"(, "messages": [{"tpdu": "0011"}, {"destaddr": "46700003", "message": "never"}]}}},)" + first("none=1") + R"(, "reply": {"args": {)" + creds + R"(}}},)" +
        R"({"match": {"function_name": "handle"}, "reply": {"args": {"data": "queued", "content-type": 2}}})";
    write_file(dir_ / "handler.pl", scenario(std::to_string(1L << 39), replies));
    write_file(dir_ / "users.txt", "app secret\n");
    write_file(dir_ / "routes.txt", "web out\n");
    config("PERL_SERVER=" + eeiserver() + "\nROUTING=" + (dir_ / "routes.txt").string() +
           "\nCONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(port) +
           "\nINSTANCES=2\nUSERS=" + (dir_ / "users.txt").string() + "\nURLHANDLER=/eei:" +
           (dir_ / "handler.pl").string() + ":handle\n>\nCONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\n" +
           "ADDRESS=127.0.0.1:" + smsc_port + "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\nWINDOWSIZE=10\n>\n");
    start_daemon(0);

    auto post = [&](const std::string &body) {
        return run_program({"curl", "-sS", "--max-time", "60", "-w", "\n%{http_code}", "--data", body,
                            "http://127.0.0.1:" + std::to_string(port) + "/eei/in"});
    };
    struct Row {
        const char *body;
        const char *reply; // the HTTP reply's body and status
        const char *status;
        const char *dst; // where the SMSC sees the message, "" nowhere
        const char *sm;
    };
    const Row rows[] = {
        {"plain=1", "queued", "200", "46700001", "via-url"},
        {"tpdu=1", "queued", "200", "46700002", "url-tpdu"},
        {"bad=1", "", "400", "", ""},
        {"none=1", "", "200", "", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.body);
        ProgramRun got = post(r.body);
        ASSERT_EQ(got.code, 0) << got.out << all();
        size_t nl = got.out.rfind('\n');
        EXPECT_EQ(got.out.substr(nl + 1), r.status) << got.out << all();
        EXPECT_EQ(got.out.substr(0, nl), r.reply) << all();
        if (r.dst[0] != 0) {
            auto sm = smsc.expect("submit_sm", 30s);
            EXPECT_EQ(sm["dst"], r.dst) << all();
            EXPECT_EQ(sm["sm"], hex_upper(r.sm)) << all();
        }
    }
    // The second calls carried each queued message's status and id; the request with a
    // bad TPDU and the one without messages had none.
    auto seconds = requests("\"operation\": 1");
    ASSERT_EQ(seconds.size(), 2u) << all();
    for (const std::string &s : seconds)
        EXPECT_NE(s.find(R"("message": {"status": 0, "id": {"$bytes": ")"), std::string::npos) << s;
    EXPECT_EQ(log("connector.out").find(hex_upper("never")), std::string::npos);
}

} // namespace
