// A keyword conversation through the real zovd survives its restart with each file backend:
// an application's message with the keyword START opens a keyword session towards SMSC A,
// the next message of the same pair without it follows the session (another sender's goes
// to SMSC B by the star line), and after zovd was stopped and started again the session
// still sends the pair's messages to A.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

class KeywordSessionRestart : public ZovdProcess, public testing::WithParamInterface<const char *> {
protected:
    KeywordSessionRestart() : ZovdProcess(ZOVD_BIN, "zovdkws", 0x78000000) {}

    void configure(int inport, const std::string &aport, const std::string &bport)
    {
        write_file(dir_ / "users.txt", "esme secret\n");
        write_file(dir_ / "routes.txt", "%461 outa KEYWORD=*:START,KEYWORDSESSION=3600\n"
                                        "%461 outb KEYWORD=*:*\n");
        std::string out;
        for (auto [name, port] : {std::pair{"outa", aport}, std::pair{"outb", bport}})
            out += std::string("CONNECTOR ") + name +
                   " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + port +
                   "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\n>\n";
        config(std::string("BACKEND_KWSESSION=") + GetParam() + "\n" +
               "ROUTING=" + (dir_ / "routes.txt").string() + "\n" +
               "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(inport) + "\nINSTANCES=1\nUSERS=" + (dir_ / "users.txt").string() +
               "\nPARSEMESSAGE=KEYWORD MESSAGE\n>\n" + out);
    }

    // Submits text from source to 461 and expects it at smsc.
    void expect_at(NodePeer &esme, NodePeer &smsc, const std::string &source,
                   const std::string &text)
    {
        esme.send("submit " + source + " 461 " + hex_upper(text));
        ASSERT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0") << logs();
        auto pdu = smsc.expect("submit_sm", 30s);
        ASSERT_FALSE(pdu.empty()) << text << " did not arrive\n" << logs();
        EXPECT_EQ(pdu["src"], source);
    }
};

TEST_P(KeywordSessionRestart, ConversationFollowsItsSessionAfterARestart)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    int inport = free_port();
    ASSERT_GT(inport, 0);
    NodePeer smsca, smscb;
    ASSERT_TRUE(smsca.start("smpp_smsc.js"));
    ASSERT_TRUE(smscb.start("smpp_smsc.js"));
    std::string aport = smsca.expect("listening", 20s)["port"];
    std::string bport = smscb.expect("listening", 20s)["port"];
    ASSERT_FALSE(aport.empty());
    ASSERT_FALSE(bport.empty());
    configure(inport, aport, bport);
    start_daemon(0);
    {
        NodePeer esme;
        ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport), "esme", "secret", "34"}));
        ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();
        expect_at(esme, smsca, "4600001", "START weather");
        expect_at(esme, smsca, "4600001", "more please");
        expect_at(esme, smscb, "4600002", "more please");
        esme.send("unbind");
        EXPECT_EQ(esme.expect("unbind_resp", 10s)["status"], "0");
    }
    stop_daemon();

    start_daemon(1);
    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport), "esme", "secret", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();
    expect_at(esme, smsca, "4600001", "and tomorrow");
    expect_at(esme, smscb, "4600002", "and tomorrow");
    esme.send("unbind");
    EXPECT_EQ(esme.expect("unbind_resp", 10s)["status"], "0");
    stop_daemon();
}

INSTANTIATE_TEST_SUITE_P(Backends, KeywordSessionRestart, testing::Values("TC", "LEVELDB"),
                         [](const testing::TestParamInfo<const char *> &p) {
                             return std::string(p.param) == "TC" ? "TokyoCabinet" : "LevelDB";
                         });

} // namespace
