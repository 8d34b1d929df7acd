// zovd as a proxy between npm smpp peers: a node ESME logs in on an incoming SMPP connector
// with PROXYRAW naming two outgoing connectors (MULTI: one session on each), whose node
// SMSCs receive the ESME's messages in turn; the ESME's session ends when the last SMSC
// goes. Run with the connectors on their session threads and on the state machine (CSM).
#include <signal.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

// The parameter: the connectors run on the state machine (CSM=1) rather than on threads.
class SmppProxy : public ZovdProcess, public testing::WithParamInterface<bool> {
protected:
    SmppProxy() : ZovdProcess(ZOVD_BIN, "zovdproxy", 0x7C000000) {}

    // zovd with the proxy connector `in' (user esme/secret) on a free port, given in
    // *inport, relaying to `out1' and `out2' on the SMSCs' ports.
    void start_proxy(const std::string &port1, const std::string &port2, int *inport)
    {
        *inport = free_port();
        ASSERT_GT(*inport, 0);
        write_file(dir_ / "users.txt", "esme secret\n");
        std::string csm = GetParam() ? "CSM=1\n" : "CSM=0\n";
        auto out = [&](const char *name, const std::string &port) {
            return std::string("CONNECTOR ") + name + " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\n" +
                   "ADDRESS=127.0.0.1:" + port + "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\n" +
                   csm + ">\n";
        };
        config("CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(*inport) + "\nINSTANCES=1\nUSERS=" +
               (dir_ / "users.txt").string() + "\nPROXYRAW=out1, out2/MULTI\n" + csm + ">\n" +
               out("out1", port1) + out("out2", port2));
        start_daemon(0);
    }
};

TEST_P(SmppProxy, EsmeSessionIsRelayedToBothSmscsInTurnAndEndsWithTheLast)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer smsc1, smsc2;
    std::string port1 = smsc1.listen("smpp_smsc.js");
    std::string port2 = smsc2.listen("smpp_smsc.js");
    ASSERT_FALSE(port1.empty());
    ASSERT_FALSE(port2.empty());
    int inport = 0;
    ASSERT_NO_FATAL_FAILURE(start_proxy(port1, port2, &inport));

    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport), "esme", "secret", "34"}));
    // The partners log in with the gateway's own credentials; the ESME hears one answer.
    auto bind1 = smsc1.expect("bind_transceiver", 20s);
    auto bind2 = smsc2.expect("bind_transceiver", 20s);
    EXPECT_EQ(bind1["system_id"], "gw") << logs();
    EXPECT_EQ(bind2["system_id"], "gw");
    auto bound = esme.expect("bind_resp", 20s);
    ASSERT_EQ(bound["status"], "0") << logs();

    // Four messages, two to each SMSC, each answered to the ESME with the id its SMSC gave.
    for (int i = 0; i < 4; i++)
        esme.send("submit 4600000 4670000" + std::to_string(i) + " " +
                  hex_upper("m" + std::to_string(i)));
    std::map<std::string, int> ids;
    for (int i = 0; i < 4; i++) {
        auto resp = esme.expect("submit_sm_resp", 20s);
        ASSERT_EQ(resp["status"], "0") << logs();
        ids[resp["message_id"]]++;
    }
    std::map<std::string, std::string> got; // text -> the SMSC that got it
    for (int i = 0; i < 2; i++) {
        auto m1 = smsc1.expect("submit_sm", 20s);
        auto m2 = smsc2.expect("submit_sm", 20s);
        ASSERT_FALSE(m1.empty()) << logs();
        ASSERT_FALSE(m2.empty()) << logs();
        got[m1["sm"]] = "smsc1";
        got[m2["sm"]] = "smsc2";
    }
    EXPECT_EQ(got.size(), 4u);
    // Both SMSCs number their ids from 1001: the two of each are the ids the ESME got.
    EXPECT_EQ(ids["1001"], 2);
    EXPECT_EQ(ids["1002"], 2);

    // One SMSC going leaves the session with the other, which gets the next message.
    smsc1.send("unbind");
    ASSERT_FALSE(smsc1.expect("unbind_resp", 20s).empty()) << logs();
    esme.send("submit 4600000 46700009 " + hex_upper("after"));
    auto resp = esme.expect("submit_sm_resp", 20s);
    EXPECT_EQ(resp["status"], "0") << logs();
    EXPECT_EQ(smsc2.expect("submit_sm", 20s)["sm"], hex_upper("after")) << logs();

    // The last one going ends the ESME's session.
    smsc2.send("unbind");
    ASSERT_FALSE(smsc2.expect("unbind_resp", 20s).empty()) << logs();
    std::string line;
    bool closed = false;
    while (!closed && esme.line(&line, 20s))
        closed = line == "close" || line.rfind("unbind ", 0) == 0;
    EXPECT_TRUE(closed) << "the ESME's session outlived its last partner\n" << logs();

    kill(daemon_, SIGTERM);
    EXPECT_EQ(wait_exit(daemon_, 60s), 0) << read_file(dir_ / "daemon.out");
    daemon_ = -1;
}

INSTANTIATE_TEST_SUITE_P(Loops, SmppProxy, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "StateMachine" : "Threads");
                         });

} // namespace
