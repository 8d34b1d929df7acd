// zovd with library plug-ins between npm smpp peers: the filter refuses, routes and
// rewrites messages and records what was sent and reported; a plug-in that hangs or
// kills the daemon loses no accepted message.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/zovdrelay.h"

namespace {

using namespace std::chrono_literals;

std::string lib(const char *name) { return std::string(ZOV_TEST_PLUGIN_DIR) + "/zovtest_" + name + ".so"; }

std::string hex_lower(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class PluginRelay : public ZovdRelay {
protected:
    PluginRelay() : ZovdRelay(ZOVD_BIN, "zovdplugin", 0x7C000000) {}

    // The relay of ZovdRelay with the plug-in sections and the PLUGIN keys of both
    // connectors; messages are routed by the plug-in "f" (CONFIG route=out).
    void config_plugins(int inport, int outport, const std::string &plugins, const std::string &in_plugin,
                        const std::string &out_plugin, const std::string &general = "")
    {
        write_file(dir_ / "users.txt", "esme secret\n");
        write_file(dir_ / "routes.txt", "!f\n");
        config(general + "BACKEND_QE=LEVELDB\nROUTING=" + (dir_ / "routes.txt").string() + "\n" + plugins +
               "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(inport) +
               "\nINSTANCES=1\nUSERS=" + (dir_ / "users.txt").string() + "\n" + in_plugin +
               ">\nCONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + std::to_string(outport) +
               "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\nRETRYTIME=1\nMAXFAILEDCONNECTS=0\nWINDOWSIZE=10\n" +
               out_plugin + ">\n");
    }
    std::string filter_section(const std::string &extra = "")
    {
        return "PLUGIN f <\nLIBRARY=" + lib("filter") + "\nINSTANCES=2\nOFFSET=100\nCONFIG=route=out record=" +
               (dir_ / "record.txt").string() + " " + extra + "\n>\n";
    }
    std::string record() const { return read_file(dir_ / "record.txt"); }
};

TEST_F(PluginRelay, FilterRefusesRoutesRewritesAndRecords)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer smsc;
    std::string outport = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(outport.empty());
    int inport = free_port();
    ASSERT_GT(inport, 0);
    config_plugins(inport, std::stoi(outport), filter_section(), "PLUGIN=f\n", "PLUGIN=f\n");
    ASSERT_TRUE(start()) << logs();
    smsc.send("receipts DELIVRD 2");
    smsc.expect("ok");

    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport), "esme", "secret", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();

    // Refused at the ESME by before_receive.
    esme.send("submit 4600 46701 " + hex_lower("REFUSE this"));
    EXPECT_NE(esme.expect("submit_sm_resp", 20s)["status"], "0") << logs();

    // Routed by the plug-in and rewritten byte for byte by before_send.
    std::string text = std::string("Hi \x01\x7f~{}\\[", 11);
    esme.send("submitrd 4600 46702 " + hex_lower(text));
    auto resp = esme.expect("submit_sm_resp", 20s);
    ASSERT_EQ(resp["status"], "0") << logs();
    auto got = smsc.expect("submit_sm", 30s);
    EXPECT_EQ(got["dst"], "46702");
    EXPECT_EQ(got["sm"], hex_upper("filtered:" + text)) << logs();
    // The report of the SMSC reaches the ESME and after_dlr.
    EXPECT_EQ(esme.expect("deliver_sm", 30s)["status"], "0") << logs();
    EXPECT_TRUE(wait_until([&] { return record().find("after_dlr ") != std::string::npos; }, 30s))
        << record() << logs();
    EXPECT_TRUE(wait_until([&] { return record().find("after_send ") != std::string::npos; }, 30s))
        << record() << logs();

    // before_send answering 5 is 105 with OFFSET 100: the message does not go.
    esme.send("submit 4600 46703 " + hex_lower("RESULT 5 ERR 0"));
    ASSERT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0") << logs();
    EXPECT_TRUE(wait_until([&] { return count_of(log("connector.out"), "PLUGIN ERR (info=\"105\")") > 0; }, 30s))
        << logs();
}

// A plug-in that kills the daemon in the middle of the traffic: after the restart, every
// message the ESME saw accepted reaches the SMSC.
TEST_F(PluginRelay, AbortingPluginLosesNoAcceptedMessage)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    int inport = free_port(), outport = free_port();
    ASSERT_GT(inport, 0);
    ASSERT_GT(outport, 0);
    config_plugins(inport, outport, filter_section("abortonce=" + (dir_ / "aborted").string()), "",
                   "PLUGIN=f\n");
    ASSERT_TRUE(start()) << logs();
    SmscSink sink;
    ASSERT_TRUE(sink.start(outport));

    std::set<int> accepted;
    ASSERT_TRUE(submit(inport, 0, 300, 10, &accepted));
    ASSERT_TRUE(wait_exited(daemon_, 60s)) << logs();
    daemon_ = -1;
    ASSERT_TRUE(std::filesystem::exists(dir_ / "aborted"));
    ASSERT_TRUE(start()) << logs();
    EXPECT_TRUE(sink.wait_all(accepted, 60s)) << sink.missing(accepted).size() << " missing\n" << logs();
}

// A plug-in that hangs in before_send while PLUGIN_TIMEOUT is 1: its messages are retried,
// a --reload and a --stop come back although the call never ends, and once it answers
// again every accepted message arrives once.
TEST_F(PluginRelay, HungPluginHoldsUpNeitherReloadNorStop)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    int inport = free_port(), outport = free_port();
    ASSERT_GT(inport, 0);
    ASSERT_GT(outport, 0);
    std::string hold = (dir_ / "hold").string();
    write_file(hold, "");
    // A message whose plug-in did not answer in time is tried again a second later.
    write_file(dir_ / "retry.scheme", "M* 17 1 0 0 0 1\n");
    config_plugins(inport, outport,
                   filter_section() + "PLUGIN s <\nLIBRARY=" + lib("sleeper") + "\nCONFIG=" + hold + "\n>\n", "",
                   "PLUGIN=s\nRETRYSCHEME=" + (dir_ / "retry.scheme").string() + "\n", "PLUGIN_TIMEOUT=1\n");
    ASSERT_TRUE(start()) << logs();
    SmscSink sink;
    ASSERT_TRUE(sink.start(outport));

    std::set<int> accepted;
    ASSERT_TRUE(submit(inport, 0, 20, 10, &accepted));
    ASSERT_EQ(accepted.size(), 20u) << logs();
    ASSERT_TRUE(wait_until([&] { return count_of(log("general"), "didn't return properly") > 0; }, 30s)) << logs();
    pid_t reload = spawn({"--reload"}, (dir_ / "reload.out").string());
    EXPECT_EQ(wait_exit(reload, 60s), 0) << logs();

    std::filesystem::remove(hold);
    EXPECT_TRUE(sink.wait_all(accepted, 60s)) << sink.missing(accepted).size() << " missing\n" << logs();
    for (auto &[dst, times] : sink.got())
        EXPECT_EQ(times, 1) << dst;

    // Hung again, with one message in its hands: the stop does not wait for it.
    write_file(hold, "");
    std::set<int> more;
    ASSERT_TRUE(submit(inport, 100, 1, 1, &more));
    ASSERT_TRUE(wait_until([&] { return count_of(log("general"), "didn't return properly") > 1; }, 30s)) << logs();
    pid_t stop = spawn({"--stop"}, (dir_ / "stop.out").string());
    EXPECT_EQ(wait_exit(stop, 60s), 0) << logs();
    EXPECT_TRUE(wait_exited(daemon_, 60s)) << logs();
    daemon_ = -1;
    std::filesystem::remove(hold);
}

} // namespace
