// zovd with filter plug-ins run by an external plug-in server (the scriptable test server
// tests/support/eeiserver.py, which records every request it gets) between npm smpp
// peers: what the server's replies do to messages and reports, what the requests carry,
// and a server that fails, crashes or hangs under load.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eeitest.h"
#include "support/gammu.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/zovdrelay.h"

namespace {

using namespace std::chrono_literals;


// Bits of the plug-in functions the server announces.
constexpr long kBeforeReceive = 1 << 1, kBeforeSend = 1 << 2, kCreateConfig = 1 << 9, kBeforeDlr = 1 << 8;

class EeiRelay : public ZovdRelay {
protected:
    EeiRelay() : ZovdRelay(ZOVD_BIN, "zovdeei", 0x7D000000) {}
    void TearDown() override
    {
        std::string servers = read_file(dir_ / "record.txt");
        ZovdRelay::TearDown();
        eei_kill_servers(servers);
    }

    // The relay with the plug-in "e" (INSTANCES slots, its scenario in e.json) used by the
    // given connectors; out has a password that must stay out of the logs and retries a
    // message the plug-in did not answer for a second later.
    void config_eei(int inport, int outport, const std::string &scenario, bool on_in, int slots = 1,
                    const std::string &plugin_extra = "")
    {
        write_file(dir_ / "e.json", scenario);
        write_file(dir_ / "users.txt", "esme secret\n");
        write_file(dir_ / "routes.txt", "%467 out\n");
        write_file(dir_ / "retry.scheme", "M* 17 1 0 0 0 1\n");
        config("BACKEND_QE=LEVELDB\nROUTING=" + (dir_ / "routes.txt").string() + "\nPLUGIN e <\nSERVER=" +
               server_ + "\nLIBRARY=" + (dir_ / "e.json").string() + "\nINSTANCES=" + std::to_string(slots) +
               "\nLOGLEVEL=7\nCONFIG=cfg-text\n" + plugin_extra + ">\nCONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(inport) + "\nINSTANCES=1\nUSERS=" + (dir_ / "users.txt").string() + "\n" +
               (on_in ? "PLUGIN=e\n" : "") + ">\nCONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
               std::to_string(outport) + "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw-Secret-7f3\nRETRYTIME=1\n" +
               "MAXFAILEDCONNECTS=0\nWINDOWSIZE=10\nPLUGIN=e:argument-of-out\nRETRYSCHEME=" +
               (dir_ / "retry.scheme").string() + "\n>\n");
    }
    std::string server_ = eeiserver();
    std::string record_path() const { return (dir_ / "record.txt").string(); }
    // The requests the servers got (one JSON line each) and their starts.
    std::vector<std::string> events(const std::string &what) const
    {
        std::vector<std::string> out;
        std::istringstream in(read_file(dir_ / "record.txt"));
        for (std::string line; std::getline(in, line);)
            if (line.find(what) != std::string::npos)
                out.push_back(line);
        return out;
    }
    static std::string function(const char *name) { return std::string("\"function_name\": \"") + name + "\""; }
    // Every log file and the record, for failure messages.
    std::string all() const { return logs() + "\n--- record\n" + read_file(dir_ / "record.txt"); }
};

std::string scenario(long mask, const std::string &replies, const std::string &record)
{
    return "{\"record\": \"" + record + "\", \"function_mask\": " + std::to_string(mask) + ", \"replies\": [" +
           replies + "]}";
}

// One message per row through before_receive on "in": the row's reply "qe" replaces the
// message's options; before_send on "out" then shows what the message became, and the
// SMSC what was sent.
TEST_F(EeiRelay, ReplyQeReplacesTheOptionsAPluginMaySet)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    struct Row {
        const char *name;
        const char *qe;              // the reply's "qe"
        const char *dst;             // where the SMSC sees it, "" for nowhere
        const char *sm;              // its text at the SMSC
        std::vector<std::string> in; // in the before_send request of the message
        std::vector<std::string> not_in;
    };
    const std::vector<Row> rows = {
        {"lower-case keys", R"({"sourceaddr": "4601", "destaddr": "46700001", "message": "lower"})", "46700001",
         "lower", {}, {}},
        // ROUTE is a system option a plug-in may set: the message goes to "out" although no
        // route takes 48...; ID is not and stays the gateway's.
        {"ROUTE kept, ID refused",
         R"({"SOURCEADDR": "4601", "DESTADDR": "48700002", "MESSAGE": "routed", "ROUTE": "out", "ID": "999999"})",
         "48700002", "routed", {"\"ROUTE\": \"out\""}, {"999999"}},
        {"arrays are repeated options",
         R"({"SOURCEADDR": "4601", "DESTADDR": "46700003", "MESSAGE": "arr", "SMPPOPTION": ["a=1", "b=2"]})", "",
         "", {"\"SMPPOPTION\": [\"a=1\", \"b=2\"]"}, {}},
        {"a number above the keywords is a custom option",
         R"({"SOURCEADDR": "4601", "DESTADDR": "46700004", "MESSAGE": "cust", "1000": "v1000"})", "", "",
         {"0x3e8", "v1000"}, {}},
    };
    std::string replies;
    for (const Row &r : rows)
        replies += std::string("{\"match\": {\"function_name\": \"before_receive\"}, \"times\": 1, \"reply\": {\"qe\": ") +
                   r.qe + "}},";
    replies.pop_back();
    NodePeer smsc;
    std::string outport = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(outport.empty());
    int inport = free_port();
    ASSERT_GT(inport, 0);
    config_eei(inport, std::stoi(outport), scenario(kBeforeReceive | kBeforeSend, replies, record_path()), true);
    ASSERT_TRUE(start()) << logs();
    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport), "esme", "secret", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();

    for (size_t i = 0; i < rows.size(); i++) {
        const Row &r = rows[i];
        SCOPED_TRACE(r.name);
        esme.send("submit 4600 46709999 " + hex_lower("original"));
        ASSERT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0") << all();
        std::vector<std::string> sends;
        ASSERT_TRUE(wait_until([&] { return (sends = events(function("before_send"))).size() > i; }, 30s)) << all();
        for (const std::string &s : r.in)
            EXPECT_NE(sends[i].find(s), std::string::npos) << s << " in " << sends[i];
        for (const std::string &s : r.not_in)
            EXPECT_EQ(sends[i].find(s), std::string::npos) << s << " in " << sends[i];
        EXPECT_EQ(sends[i].find("original"), std::string::npos) << sends[i];
        if (r.dst[0] != 0) {
            auto got = smsc.expect("submit_sm", 30s);
            EXPECT_EQ(got["dst"], r.dst) << all();
            EXPECT_EQ(got["src"], "4601");
            EXPECT_EQ(got["sm"], hex_upper(r.sm));
        }
    }
}

// The report of a message passes before_dlr, whose reply gives its status as a name.
TEST_F(EeiRelay, ReplyDlrinfoStatusByName)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer smsc;
    std::string outport = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(outport.empty());
    int inport = free_port();
    ASSERT_GT(inport, 0);
    config_eei(inport, std::stoi(outport),
               scenario(kBeforeDlr,
                        R"({"match": {"function_name": "before_dlr"}, "reply": {"dlrinfo": {"status": "delivered"}}})",
                        record_path()),
               false);
    ASSERT_TRUE(start()) << logs();
    smsc.send("receipts UNDELIV 5");
    smsc.expect("ok");
    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport), "esme", "secret", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();
    esme.send("submitrd 4600 46700001 " + hex_lower("report me"));
    ASSERT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0") << all();
    auto dlr = esme.expect("deliver_sm", 60s);
    ASSERT_FALSE(dlr.empty()) << all();
    EXPECT_NE(dlr["sm"].find(hex_upper("stat:DELIVRD")), std::string::npos) << dlr["sm"] << all();
    auto asked = events(function("before_dlr"));
    ASSERT_FALSE(asked.empty()) << all();
    EXPECT_NE(asked[0].find("\"dlrinfo\""), std::string::npos) << asked[0];
}

// What a call carries: the connector (without its password: a filter gets none),
// the plug-in argument, the connector list at most once a second, and the message as a
// TPDU that gammu reads.
TEST_F(EeiRelay, RequestsCarryConnectorTpduAndConnectorsOnceASecond)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    int inport = free_port(), outport = free_port();
    ASSERT_GT(inport, 0);
    ASSERT_GT(outport, 0);
    config_eei(inport, outport, scenario(kBeforeSend, "", record_path()), false, 1,
               "GENERATE_TPDU=1\nCONNECTORS=out\n");
    ASSERT_TRUE(start()) << logs();
    SmscSink sink;
    ASSERT_TRUE(sink.start(outport));
    std::set<int> accepted;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(submit(inport, 0, 30, 30, &accepted));
    ASSERT_TRUE(sink.wait_all(accepted, 60s)) << all();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    auto calls = events(function("before_send"));
    ASSERT_GE(calls.size(), accepted.size()) << all();
    size_t with_connectors = 0;
    for (const std::string &c : calls) {
        EXPECT_NE(c.find("\"username\": {\"$bytes\": \"" + hex_lower("gw") + "\"}"), std::string::npos) << c;
        EXPECT_EQ(c.find("\"password\""), std::string::npos) << c;
        EXPECT_EQ(c.find(hex_lower("pw-Secret-7f3")), std::string::npos) << c;
        EXPECT_NE(c.find("\"plugin_arg\": \"argument-of-out\""), std::string::npos) << c;
        if (c.find("\"connectors\"") != std::string::npos) {
            with_connectors++;
            EXPECT_NE(c.find("\"out\": {"), std::string::npos) << c;
            EXPECT_EQ(c.find("\"in\": {"), std::string::npos) << "CONNECTORS=out leaves \"in\" out: " << c;
        }
    }
    EXPECT_GE(with_connectors, 1u);
    EXPECT_LE(with_connectors, (size_t)seconds + 2) << calls.size() << " calls in " << seconds << " s";
    EXPECT_LT(with_connectors, calls.size());

    // The TPDU of the first message, as gammu reads it.
    const std::string &first = calls[0];
    size_t at = first.find("\"tpdu\": \"");
    ASSERT_NE(at, std::string::npos) << first;
    std::string tpdu = first.substr(at + 9, first.find('"', at + 9) - at - 9);
    auto decoded = gammu_installed() ? gammu_decode({tpdu}, false) : decltype(gammu_decode({}, false)){};
    if (!decoded.empty()) {
        EXPECT_EQ(decoded[0].count("error"), 0u) << tpdu;
        EXPECT_NE(decoded[0]["Number"].find("4670"), std::string::npos) << tpdu;
        EXPECT_EQ(decoded[0]["Text"].substr(0, 1), "m") << tpdu;
    }
    for (const auto &entry : std::filesystem::directory_iterator(dir_ / "log"))
        EXPECT_EQ(read_file(entry.path()).find("pw-Secret-7f3"), std::string::npos) << entry.path();
}

// A server that refuses, crashes and hangs while messages flow: each message it did not
// answer for is refused with 17 and retried, none is lost, none sent twice; every server
// that started (the first ones and their replacements) got CREATE_CONFIG.
TEST_F(EeiRelay, FailingCrashingAndHangingServerLosesNoMessage)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    int inport = free_port(), outport = free_port();
    ASSERT_GT(inport, 0);
    ASSERT_GT(outport, 0);
    const long mask = kBeforeSend | kCreateConfig;
    // The first server refuses three calls and crashes at the fourth, the second hangs past
    // the reply time-out at its first; their replacements answer.
    write_file(dir_ / "crash.json",
               scenario(mask,
                        R"({"match": {"function_name": "before_send"}, "times": 3, "reply": {"status": 5}},)"
                        R"({"match": {"function_name": "before_send"}, "times": 1, "crash": 9})",
                        record_path()));
    write_file(dir_ / "hang.json",
               scenario(mask, R"({"match": {"function_name": "before_send"}, "times": 1, "delay": 25})", record_path()));
    std::string wrapper = (dir_ / "server.sh").string();
    write_file(wrapper, "#!/bin/sh\nd=" + dir_.path() + "\nif mkdir $d/first 2>/dev/null; then s=$d/crash.json\n" +
                            "elif mkdir $d/second 2>/dev/null; then s=$d/hang.json\nelse s=$2\nfi\nexec " +
                            eeiserver() + " \"$1\" \"$s\" \"$3\"\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    server_ = wrapper;
    config_eei(inport, outport, scenario(mask, "", record_path()), false);
    ASSERT_TRUE(start()) << logs();
    SmscSink sink;
    ASSERT_TRUE(sink.start(outport));
    std::set<int> accepted;
    ASSERT_TRUE(submit(inport, 0, 200, 20, &accepted));
    ASSERT_EQ(accepted.size(), 200u) << all();
    EXPECT_TRUE(sink.wait_all(accepted, 90s)) << sink.missing(accepted).size() << " missing\n" << all();
    for (auto &[dst, times] : sink.got())
        EXPECT_EQ(times, 1) << dst;

    EXPECT_GE(count_of(log("connector.out"), "PLUGIN ERR (info=\"17\")"), 5) << all();
    auto starts = events("\"event\": \"start\"");
    auto configs = events("\"cmd\": 8");
    EXPECT_EQ(starts.size(), 3u) << "the first, its replacement after the crash, and the one after the hang\n" << all();
    EXPECT_EQ(configs.size(), starts.size()) << all();
    for (const std::string &c : configs)
        EXPECT_NE(c.find("\"plugin_arg\": \"cfg-text\""), std::string::npos) << c;
}

} // namespace
