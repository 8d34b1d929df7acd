// zovd as a process between npm smpp peers: a node ESME submits to an incoming SMPP
// connector, the routing file sends each message to one of two outgoing SMPP connectors,
// and the node SMSC behind each receives what was routed to it; receipts of the SMSC come
// back to the ESME as reports.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/tlspeer.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

class SmppRouting : public ZovdProcess {
protected:
    SmppRouting() : ZovdProcess(ZOVD_BIN, "zovdsmpp", 0x7B000000) {}

    // A node ESME submits 1000 messages asking for reports through zovd to a node SMSC that
    // answers each with a receipt; the ESME must get one report per message. With
    // reload_midway, zovd --reload runs after a third of the messages were accepted.
    void receipts_reach_the_esme(bool reload_midway);

    // Starts zovd between an ESME and the SMSC on smsc_port: the incoming connector `in'
    // (user esme/secret) on a free port, given in *inport, and the outgoing connector `out'
    // with out_extra among its keys (before its login, so that they may set it), to which
    // every destination of 4670 is routed; general and in_extra add to the general section
    // and to `in'.
    void start_relay(const std::string &smsc_port, const std::string &out_extra, int *inport,
                     const std::string &general = "", const std::string &in_extra = "")
    {
        *inport = free_port();
        ASSERT_GT(*inport, 0);
        write_file(dir_ / "users.txt", "esme secret\n");
        write_file(dir_ / "routes.txt", "%4670 out\n");
        config(general + "ROUTING=" + (dir_ / "routes.txt").string() + "\n" +
               "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(*inport) + "\nINSTANCES=1\nUSERS=" +
               (dir_ / "users.txt").string() + "\n" + in_extra +
               ">\nCONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
               smsc_port + "\nINSTANCES=1\n" + out_extra + "USERNAME=gw\nPASSWORD=pw\n>\n");
        start_daemon(0);
    }



};

TEST_F(SmppRouting, MessagesOfAnEsmeReachTheSmscTheRoutingFileNames)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer smsc1, smsc2;
    std::string port1 = smsc1.listen("smpp_smsc.js");
    std::string port2 = smsc2.listen("smpp_smsc.js");
    ASSERT_FALSE(port1.empty());
    ASSERT_FALSE(port2.empty());
    int inport = free_port();
    ASSERT_GT(inport, 0);
    write_file(dir_ / "users.txt", "esme secret\n");
    write_file(dir_ / "routes.txt", "%4670 out1\n%4671 out2\n");
    auto out = [](const char *name, const std::string &port) {
        return std::string("CONNECTOR ") + name + " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\n" +
               "ADDRESS=127.0.0.1:" + port + "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\n>\n";
    };
    config("ROUTING=" + (dir_ / "routes.txt").string() + "\n" +
           "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(inport) + "\nINSTANCES=2\nUSERS=" + (dir_ / "users.txt").string() + "\n>\n" +
           out("out1", port1) + out("out2", port2));
    start_daemon(0);

    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport), "esme", "secret", "34"}));
    auto bound = esme.expect("bind_resp", 20s);
    ASSERT_EQ(bound["status"], "0") << logs() << read_file(dir_ / "daemon.out");
    esme.send("submit 4600000 46700001 " + hex_upper("to one"));
    esme.send("submit 4600000 46710002 " + hex_upper("to two"));
    EXPECT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0");
    EXPECT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0");

    auto got1 = smsc1.expect("submit_sm", 30s);
    auto got2 = smsc2.expect("submit_sm", 30s);
    EXPECT_EQ(got1["dst"], "46700001") << logs();
    EXPECT_EQ(got1["sm"], hex_upper("to one"));
    EXPECT_EQ(got2["dst"], "46710002");
    EXPECT_EQ(got2["sm"], hex_upper("to two"));
    esme.send("unbind");
    EXPECT_EQ(esme.expect("unbind_resp", 10s)["status"], "0");

    kill(daemon_, SIGTERM);
    EXPECT_EQ(wait_exit(daemon_, 60s), 0) << read_file(dir_ / "daemon.out");
    daemon_ = -1;
}

// The SMSC answers a submit with "throttled" (0x58): the message waits a short hold and is
// submitted again, once, with the same bytes.
TEST_F(SmppRouting, ThrottledSubmitIsRetried)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer smsc;
    std::string port = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(port.empty());
    smsc.send("status 88 1");
    ASSERT_FALSE(smsc.expect("ok").empty());
    int inport = 0;
    ASSERT_NO_FATAL_FAILURE(start_relay(port, "", &inport));

    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport), "esme", "secret", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();
    esme.send("submit 4600000 46700001 " + hex_upper("slow down"));
    EXPECT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0");
    auto first = smsc.expect("submit_sm", 30s);
    ASSERT_FALSE(first.empty()) << logs();
    EXPECT_EQ(first["sm"], hex_upper("slow down"));
    auto again = smsc.expect("submit_sm", 30s);
    ASSERT_FALSE(again.empty()) << "not submitted again after 0x58\n" << logs();
    EXPECT_EQ(again["sm"], hex_upper("slow down"));
    EXPECT_EQ(again["dst"], "46700001");
    EXPECT_NE(again["seq"], first["seq"]);
}

// Fields of a peer's line ("word k=v k=v").
std::map<std::string, std::string> fields_of(const std::string &line)
{
    std::map<std::string, std::string> f;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string::npos)
            end = line.size();
        std::string item = line.substr(pos, end - pos);
        size_t eq = item.find('=');
        if (eq != std::string::npos)
            f[item.substr(0, eq)] = item.substr(eq + 1);
        else if (pos == 0)
            f[""] = item;
        pos = end + 1;
    }
    return f;
}

// Messages that ask for a report: the SMSC answers each with a receipt (deliver_sm, esm_class
// 0x04, text and TLVs), and the ESME gets one report per message with the id zovd gave it
// and the status, none missing and none twice.
void SmppRouting::receipts_reach_the_esme(bool reload_midway)
{
    const int count = 1000;
    NodePeer smsc;
    std::string port = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(port.empty());
    smsc.send("receipts DELIVRD 2");
    ASSERT_FALSE(smsc.expect("ok").empty());
    int inport = 0;
    ASSERT_NO_FATAL_FAILURE(start_relay(port, "DLR_SUPPORT=1\n", &inport));

    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport), "esme", "secret", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();
    esme.send("bulk " + std::to_string(count) + " 4600000 46700000 1");
    std::map<std::string, int> accepted;   // message id -> index
    std::map<std::string, int> reports;    // receipted id -> reports of it
    int answered = 0, nreports = 0;
    pid_t reload = -1;
    std::string text, last;
    while ((answered < count || nreports < count) && esme.line(&text, 60s)) {
        last = text;
        auto f = fields_of(text);
        if (f[""] == "bulk_resp") {
            answered++;
            // Not waited for here: the reload pauses the instances, which may be writing
            // to the ESME whose lines this loop reads.
            if (reload_midway && answered == count / 3)
                reload = spawn({"--reload"}, (dir_ / "reload.out").string());
            EXPECT_EQ(f["status"], "0") << text;
            accepted[f["message_id"]] = std::stoi(f["i"]);
        } else if (f[""] == "deliver_sm" && f["esm"] == "4") {
            nreports++;
            reports[f["receipted"]]++;
            EXPECT_NE(f["sm"].find(hex_upper("stat:DELIVRD")), std::string::npos) << text;
            EXPECT_EQ(f["message_state"], "2") << text;
        } else if (f[""] == "close") {
            break;
        }
    }
    ASSERT_EQ(answered, count) << last << "\n" << logs();
    EXPECT_EQ(accepted.size(), (size_t)count);
    EXPECT_EQ(nreports, count) << last << "\n" << logs();
    for (const auto &[id, index] : accepted)
        EXPECT_EQ(reports[id], 1) << "message " << index << " id " << id;
    EXPECT_EQ(reports.size(), accepted.size());
    if (reload_midway) {
        ASSERT_GT(reload, 0);
        EXPECT_EQ(wait_exit(reload, 70s), 0) << read_file(dir_ / "reload.out");
    }
}

TEST_F(SmppRouting, ReceiptsOfTheSmscReachTheEsmeAsReports)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    receipts_reach_the_esme(false);
}

// The same with zovd --reload while messages and receipts travel: none is lost or doubled.
TEST_F(SmppRouting, ReceiptsReachTheEsmeAcrossAReload)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    receipts_reach_the_esme(true);
}

// A client with a wrong password gets its bind_resp with ESME_RINVPASWD before the gateway
// closes the connection; the right password still binds afterwards.
TEST_F(SmppRouting, AWrongPasswordIsAnsweredBeforeTheClose)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer smsc;
    std::string port = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(port.empty());
    int inport = 0;
    ASSERT_NO_FATAL_FAILURE(start_relay(port, "", &inport));

    NodePeer wrong;
    ASSERT_TRUE(wrong.start("smpp_esme.js", {std::to_string(inport), "esme", "guess", "34"}));
    auto refused = wrong.expect("bind_resp", 20s);
    ASSERT_FALSE(refused.empty()) << "closed without an answer\n" << logs();
    EXPECT_EQ(refused["status"], "14");
    EXPECT_FALSE(wrong.expect("close", 20s).empty()) << logs();

    NodePeer right;
    ASSERT_TRUE(right.start("smpp_esme.js", {std::to_string(inport), "esme", "secret", "34"}));
    EXPECT_EQ(right.expect("bind_resp", 20s)["status"], "0") << logs();
}

// Passwords of binds both ways, refused or accepted, reach no log: not the PDU log, not the
// lines of the login at the most detailed level.
TEST_F(SmppRouting, BindPasswordsNeverReachALog)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer smsc;
    std::string port = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(port.empty());
    int inport = 0;
    write_file(dir_ / "users.txt", "esme secret\n");
    ASSERT_NO_FATAL_FAILURE(start_relay(port, "PASSWORD=secretout\n", &inport,
                                        "LOGLEVEL=DEBUG2\nPDULOG=1\n"));
    NodePeer wrong;
    ASSERT_TRUE(wrong.start("smpp_esme.js", {std::to_string(inport), "esme", "secretguess", "34"}));
    EXPECT_EQ(wrong.expect("bind_resp", 20s)["status"], "14") << logs();
    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport), "esme", "secret", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();
    esme.send("submit 4600000 46700001 " + hex_upper("hello"));
    EXPECT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0");
    // The gateway bound to the SMSC with its own password before it could submit.
    EXPECT_EQ(smsc.expect("bind_transceiver", 20s)["password"], "secretout");
    ASSERT_FALSE(smsc.expect("submit_sm", 20s).empty()) << logs();
    stop_daemon();
    std::string all = logs();
    EXPECT_NE(all.find("PASSWORD"), std::string::npos) << "no PDU log of a bind\n" << all;
    EXPECT_NE(all.find("User esme"), std::string::npos) << "no login lines\n" << all;
    // As text, and as the bytes of the hex trace.
    for (const char *secret : {"secret", "73 65 63 72 65 74", "73656372657"}) {
        size_t at = all.find(secret);
        EXPECT_EQ(at, std::string::npos)
            << secret << " in\n" << all.substr(at == std::string::npos || at < 300 ? 0 : at - 300, 600);
    }
}

// Started under umask 000 with every log on and stores of both kinds, the daemon leaves no
// file that another account may read or the group may write: logs, PDU logs, spool, the
// Tokyo Cabinet and LevelDB stores.
TEST_F(SmppRouting, FilesItWritesAreForItsOwnerAndGroupOnly)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer smsc;
    std::string port = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(port.empty());
    smsc.send("receipts DELIVRD 2");
    ASSERT_FALSE(smsc.expect("ok").empty());
    int inport = 0;
    namespace fs = std::filesystem;
    // What the test itself writes before the start is not the daemon's.
    std::set<fs::path> before;
    write_file(dir_ / "users.txt", "");
    write_file(dir_ / "routes.txt", "");
    for (const char *name : {"server.cfg", "users.txt", "routes.txt", "daemon.out", "log"})
        before.insert(dir_ / name);
    mode_t old = umask(0);
    start_relay(port, "DLR_SUPPORT=1\n", &inport,
                "LOGLEVEL=DEBUG2\nPDULOG=1\nBACKEND_DLR=LEVELDB\nBACKEND_KWSESSION=LEVELDB\n");
    umask(old);
    ASSERT_FALSE(HasFatalFailure());
    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport), "esme", "secret", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();
    esme.send("submitrd 4600000 46700001 " + hex_upper("hello"));
    EXPECT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0");
    ASSERT_FALSE(smsc.expect("submit_sm", 20s).empty()) << logs();
    EXPECT_FALSE(esme.expect("deliver_sm", 20s).empty()) << logs();
    stop_daemon();

    int files = 0;
    bool leveldb = false;
    for (const auto &e : fs::recursive_directory_iterator(dir_.path())) {
        if (before.count(e.path()) != 0)
            continue;
        struct stat st;
        ASSERT_EQ(lstat(e.path().c_str(), &st), 0) << e.path();
        if (S_ISDIR(st.st_mode)) {
            EXPECT_EQ(st.st_mode & 027, 0u) << e.path() << " mode " << std::oct << st.st_mode;
        } else {
            files++;
            leveldb = leveldb || e.path().filename() == "CURRENT";
            EXPECT_EQ(st.st_mode & 0137, 0u) << e.path() << " mode " << std::oct << st.st_mode;
        }
    }
    // The run wrote what the check is about.
    EXPECT_TRUE(leveldb);
    EXPECT_TRUE(fs::exists(dir_ / "log" / "debug"));
    EXPECT_GT(files, 10);
}

// A reload that removes an outgoing connector whose SMSC is down, with more messages
// queued on it than the orphans may hold, and routes its destinations elsewhere: every
// accepted message reaches the other SMSC, none is finished as an orphan.
TEST_F(SmppRouting, RemovingAConnectorLosesNoneOfItsQueue)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    const int count = 300;
    NodePeer smsc;
    std::string port = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(port.empty());
    int inport = free_port(), downport = free_port();
    ASSERT_GT(inport, 0);
    ASSERT_GT(downport, 0);
    write_file(dir_ / "users.txt", "esme secret\n");
    auto configure = [&](bool with_down) {
        write_file(dir_ / "routes.txt", with_down ? "%4670 down\n" : "%4670 alt\n");
        std::string out = "CONNECTOR alt <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                          port + "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\n>\n";
        if (with_down)
            out += "CONNECTOR down <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                   std::to_string(downport) + "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\n>\n";
        config("ORPHANSSIZE=100\nROUTING=" + (dir_ / "routes.txt").string() +
               "\nCONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(inport) + "\nINSTANCES=1\nUSERS=" +
               (dir_ / "users.txt").string() + "\n>\n" + out);
    };
    configure(true);
    start_daemon(0);
    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport), "esme", "secret", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();
    esme.send("bulk " + std::to_string(count) + " 4600000 46700000 0 50");
    for (int i = 0; i < count; i++)
        ASSERT_EQ(esme.expect("bulk_resp", 30s)["status"], "0") << i << "\n" << logs();

    configure(false);
    pid_t reload = spawn({"--reload"}, (dir_ / "reload.out").string());
    EXPECT_EQ(wait_exit(reload, 70s), 0) << read_file(dir_ / "reload.out");
    std::set<std::string> arrived;
    while ((int)arrived.size() < count) {
        auto pdu = smsc.expect("submit_sm", 30s);
        if (pdu.empty())
            break;
        arrived.insert(pdu["dst"]);
    }
    EXPECT_EQ((int)arrived.size(), count) << logs();
    stop_daemon();
    EXPECT_FALSE(contains(log("general"), "orphan list full"));
}

// A HEXID connector gives its clients hexadecimal ids; the reports name the messages by those
// ids, in the receipt text and in receipted_message_id, whether the connector also saves the
// ids it gave (then in hexadecimal already) or not.
class SmppHexid : public SmppRouting, public testing::WithParamInterface<const char *> {};

TEST_P(SmppHexid, ReportsUseTheIdsTheClientWasGiven)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer smsc;
    std::string port = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(port.empty());
    smsc.send("receipts DELIVRD 2");
    ASSERT_FALSE(smsc.expect("ok").empty());
    int inport = 0;
    ASSERT_NO_FATAL_FAILURE(
        start_relay(port, "DLR_SUPPORT=1\n", &inport, "", std::string("HEXID=1\n") + GetParam()));

    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport), "esme", "secret", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();
    const int count = 18; // ids from 10 on differ in hexadecimal
    esme.send("bulk " + std::to_string(count - 1) + " 4600000 46700000 1");
    esme.send("submitrd 4600000 46700009 " + hex_upper(std::string(200, 'x')));
    std::map<std::string, int> given, reported;
    std::string text;
    int nreports = 0;
    while (((int)given.size() < count || nreports < count) && esme.line(&text, 30s)) {
        auto f = fields_of(text);
        if (f[""] == "submit_sm_resp") {
            EXPECT_EQ(f["status"], "0") << text;
            EXPECT_EQ(f["message_id"].find_first_not_of("0123456789ABCDEF"), std::string::npos)
                << text;
            given[f["message_id"]]++;
        } else if (f[""] == "deliver_sm" && f["esm"] == "4") {
            nreports++;
            std::string sm = f["sm"];
            std::string body;
            for (size_t i = 0; i + 1 < sm.size(); i += 2)
                body += (char)std::stoi(sm.substr(i, 2), nullptr, 16);
            ASSERT_EQ(body.rfind("id:", 0), 0u) << body;
            std::string id = body.substr(3, body.find(' ') - 3);
            EXPECT_EQ(f["receipted"], id) << text;
            reported[id]++;
        }
    }
    ASSERT_EQ((int)given.size(), count) << logs();
    EXPECT_EQ(reported, given) << logs();
}

INSTANTIATE_TEST_SUITE_P(SavedIds, SmppHexid, testing::Values("", "SAVE_SMSCIDS_IN=1\n"));

// TON and NPI are numbers of the peer's choosing within what SMPP defines: a client's
// message with source TON 6 (abbreviated) and NPI 18 (WAP client id) that asks for a report
// is taken, sent and reported like any other, the values kept as they came.
TEST_F(SmppRouting, UncommonTonAndNpiAreKeptAsNumbers)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer smsc;
    std::string port = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(port.empty());
    smsc.send("receipts DELIVRD 2");
    ASSERT_FALSE(smsc.expect("ok").empty());
    int inport = 0;
    ASSERT_NO_FATAL_FAILURE(start_relay(port, "DLR_SUPPORT=1\n", &inport));

    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport), "esme", "secret", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();
    // submit_sm, sequence number 50: service_type, source 06 12 "4600000", destination 01 01
    // "46700001", esm_class, protocol_id, priority, two empty times, registered_delivery 1,
    // replace, data_coding, default id, "hello".
    std::string body = "00" "0612" + hex_upper(std::string("4600000") + '\0') + "0101" +
                       hex_upper(std::string("46700001") + '\0') + "000000" "00" "00" "01" "00" "00" "00" "05" +
                       hex_upper("hello");
    char head[40];
    snprintf(head, sizeof head, "%08X0000000400000000%08X", (unsigned)(16 + body.size() / 2), 50u);
    esme.send("raw " + std::string(head) + body);
    auto resp = esme.expect("submit_sm_resp", 20s);
    ASSERT_EQ(resp["status"], "0") << logs();
    ASSERT_FALSE(smsc.expect("submit_sm", 20s).empty()) << logs();
    auto report = esme.expect("deliver_sm", 30s);
    ASSERT_FALSE(report.empty()) << logs();
    EXPECT_EQ(report["esm"], "4");
    EXPECT_EQ(report["dst"], "4600000");
    EXPECT_EQ(report["receipted"], resp["message_id"]);
    stop_daemon();
    EXPECT_EQ(logs().find("runtime error"), std::string::npos) << logs();
}

// A raw submit_sm from the ESME, as hex: service_type empty, the given addresses with their
// TON and NPI, "hello" (or, with tlvs, an empty short message and those TLVs), under
// sequence number seq.
std::string raw_submit(uint32_t seq, int src_ton, int src_npi, const std::string &src,
                       int dst_ton, int dst_npi, const std::string &dst,
                       const std::string &tlvs = "")
{
    char tn[16];
    std::string body = "00";
    snprintf(tn, sizeof tn, "%02X%02X", src_ton, src_npi);
    body += tn + hex_upper(src + '\0');
    snprintf(tn, sizeof tn, "%02X%02X", dst_ton, dst_npi);
    body += tn + hex_upper(dst + '\0');
    body += "000000" "00" "00" "00" "00" "00" "00";
    body += tlvs.empty() ? "05" + hex_upper("hello") : "00" + tlvs;
    char head[40];
    snprintf(head, sizeof head, "%08X0000000400000000%08X", (unsigned)(16 + body.size() / 2), seq);
    return std::string(head) + body;
}

// A client's messages that SMPP forbids are refused, each with its own status, and none
// reaches the SMSC: addresses too long, TON and NPI outside the defined values, letters in
// an international number, an alphanumeric sender too long or with bytes that are no GSM
// characters, control bytes in any address; a body that its sm_length runs past gets generic_nack; a message_payload of
// 65,000 bytes, which would go out cut to four parts, is refused before it is answered.
// The good message sent last is the first the SMSC gets.
TEST_F(SmppRouting, MessagesSmppForbidsAreRefusedAndNeverSent)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer smsc;
    std::string port = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(port.empty());
    int inport = 0;
    ASSERT_NO_FATAL_FAILURE(start_relay(port, "", &inport));
    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport), "esme", "secret", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();

    const std::string src = "4600000", dst = "46700001";
    std::string payload(65000, 'a');
    char tlvhead[16];
    snprintf(tlvhead, sizeof tlvhead, "0424%04X", (unsigned)payload.size());
    // submit_sm, sequence number 69: sm_length 0x50 and three bytes of text.
    std::string cut_body = "00" "0101" + hex_upper(src + '\0') + "0101" + hex_upper(dst + '\0') +
                           "000000" "00" "00" "00" "00" "00" "00" "50" "616263";
    char cut_head[40];
    snprintf(cut_head, sizeof cut_head, "%08X000000040000000000000045",
             (unsigned)(16 + cut_body.size() / 2));
    struct Case {
        const char *what;
        std::string raw;
        const char *answer;
        int status;
    } cases[] = {
        {"destination of 200", raw_submit(60, 1, 1, src, 1, 1, "4670" + std::string(196, '1')),
         "submit_sm_resp", 0x0B},
        {"source of 60", raw_submit(61, 1, 1, std::string(60, '4'), 1, 1, dst), "submit_sm_resp",
         0x0A},
        {"alphanumeric sender of 20", raw_submit(62, 5, 0, "ABCDEFGHIJKLMNOPQRST", 1, 1, dst),
         "submit_sm_resp", 0x0A},
        {"alphanumeric sender with FF 01 1B", raw_submit(63, 5, 0, "Shop\xff\x01\x1b", 1, 1, dst),
         "submit_sm_resp", 0x0A},
        {"source TON/NPI FF/FF", raw_submit(64, 0xFF, 0xFF, src, 1, 1, dst), "submit_sm_resp",
         0x48},
        {"source NPI 19", raw_submit(65, 1, 19, src, 1, 1, dst), "submit_sm_resp", 0x49},
        {"destination TON/NPI 7/19", raw_submit(66, 1, 1, src, 7, 19, dst), "submit_sm_resp",
         0x50},
        {"destination NPI FF", raw_submit(67, 1, 1, src, 1, 0xFF, dst), "submit_sm_resp", 0x51},
        {"international destination 4670ABC<>", raw_submit(68, 1, 1, src, 1, 1, "4670ABC<>"),
         "submit_sm_resp", 0x0B},
        // A control byte would end its field early in every line protocol the address is
        // passed on in: refused even where the TON names no number format.
        {"source with line breaks", raw_submit(71, 0, 0, "a\n002:hijack\n008:999", 1, 1, dst),
         "submit_sm_resp", 0x0A},
        {"destination with 01", raw_submit(72, 1, 1, src, 0, 0, "4670\x01"), "submit_sm_resp",
         0x0B},
        {"sm_length 0x50 with 3 bytes", cut_head + cut_body, "generic_nack", 0x02},
        {"65,000 bytes of message_payload",
         raw_submit(70, 1, 1, src, 1, 1, dst, tlvhead + hex_upper(payload)), "submit_sm_resp",
         0x01},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        esme.send("raw " + c.raw);
        auto r = esme.expect(c.answer, 20s);
        ASSERT_FALSE(r.empty()) << "not answered\n" << logs();
        EXPECT_EQ(r["status"], std::to_string(c.status));
    }
    esme.send("raw " + raw_submit(80, 1, 1, src, 1, 1, dst));
    EXPECT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0");
    auto first = smsc.expect("submit_sm", 30s);
    ASSERT_FALSE(first.empty()) << logs();
    EXPECT_EQ(first["src"], src);
    EXPECT_EQ(first["dst"], dst);
    EXPECT_EQ(first["sm"], hex_upper("hello"));
    stop_daemon();
    EXPECT_EQ(logs().find("runtime error"), std::string::npos) << logs();
}

// An SMSC that answers every submit with "throttled" slows the bind down: the four
// messages go out in rounds, each round's pause twice the one before (1, 2, 4 s), not
// again every second. The submits are counted as they come, no sleeping.
TEST_F(SmppRouting, ThrottlingSmscGetsFewerSubmitsEachRound)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer smsc;
    std::string port = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(port.empty());
    smsc.send("status 88 1000");
    ASSERT_FALSE(smsc.expect("ok").empty());
    int inport = 0;
    ASSERT_NO_FATAL_FAILURE(start_relay(port, "", &inport));
    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport), "esme", "secret", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();
    for (int i = 0; i < 4; i++) {
        esme.send("submit 4600000 4670000" + std::to_string(i) + " " + hex_upper("slow"));
        ASSERT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0");
    }
    // Submits as they come, grouped in rounds: a gap of more than half a second starts the
    // next. Four rounds are waited for, each submit counted.
    std::vector<double> gaps; // between the last submit of a round and the next round
    std::map<std::string, int> per_destination;
    auto last = std::chrono::steady_clock::now();
    int submits = 0;
    while (gaps.size() < 3) {
        auto got = smsc.expect("submit_sm", 60s);
        ASSERT_FALSE(got.empty()) << submits << " submits\n" << logs();
        auto now = std::chrono::steady_clock::now();
        double gap = std::chrono::duration<double>(now - last).count();
        if (submits > 0 && gap > 0.5)
            gaps.push_back(gap);
        last = now;
        submits++;
        per_destination[got["dst"]]++;
    }
    EXPECT_EQ(per_destination.size(), 4u);
    // Each pause runs from the SMSC's answer, after the round's last submit: the gaps are at
    // least 1, 2 and 4 s. Every second, as before, would give three gaps of about 1 s and
    // about three times the submits in the same time.
    EXPECT_GE(gaps[0], 0.9);
    EXPECT_GE(gaps[1], 1.8);
    EXPECT_GE(gaps[2], 3.6);
    EXPECT_LE(submits, 16);
}

// An SMSC over TLS proves its name before the bind goes to it: a self-signed certificate
// for evil.example, or one that chains to SSL_CAFILE but names another host, never sees
// the system id or the password, and the log says why; a certificate for the host dialled
// that chains to SSL_CAFILE gets the bind.
TEST_F(SmppRouting, TlsSmscMustProveItsNameBeforeTheBind)
{
    if (!node_installed() || !openssl_installed())
        GTEST_SKIP() << "node or openssl is not installed";
    ASSERT_TRUE(tls_make_keyfile(dir_.path(), "evil.example", "DNS:evil.example"));
    ASSERT_TRUE(tls_make_keyfile(dir_.path(), "smsc"));
    const struct {
        const char *name, *cert, *cafile;
        const char *reason; // the verification error logged, or nullptr: it binds
    } cases[] = {
        {"untrusted", "evil.example", nullptr, "self-signed certificate"},
        {"misnamed", "evil.example", "evil.example", "IP address mismatch"},
        {"trusted", "smsc", "smsc", nullptr},
    };
    std::map<std::string, std::unique_ptr<NodePeer>> smscs;
    std::string conns;
    for (const auto &c : cases) {
        auto smsc = std::make_unique<NodePeer>();
        std::string port = smsc->listen("smpp_smsc.js", {"0", dir_.path() + "/" + c.cert + ".pem"});
        ASSERT_FALSE(port.empty()) << c.name;
        conns += std::string("CONNECTOR ") + c.name +
                 " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + port +
                 "\nINSTANCES=1\nSTATIC=1\nSSL=1\nUSERNAME=gw\nPASSWORD=pw-4711\n" +
                 (c.cafile != nullptr ? "SSL_CAFILE=" + dir_.path() + "/" + c.cafile + ".crt\n"
                                      : "") +
                 ">\n";
        smscs[c.name] = std::move(smsc);
    }
    write_file(dir_ / "routes.txt", "%4670 trusted\n");
    config("ROUTING=" + (dir_ / "routes.txt").string() + "\n" + conns);
    start_daemon(0);

    auto bind = smscs["trusted"]->expect("bind_transceiver", 30s);
    EXPECT_EQ(bind["system_id"], "gw") << logs();
    for (const auto &c : cases) {
        if (c.reason == nullptr)
            continue;
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(wait_until(
            [&] { return contains(logs(), std::string("' refused: ") + c.reason); }, 30s))
            << logs();
        EXPECT_TRUE(smscs[c.name]->expect("bind_transceiver", 1s).empty()) << "it bound";
    }
    EXPECT_FALSE(contains(logs(), "pw-4711")) << "the password reached a log";
}

}  // namespace

