// zovd as a process between npm smpp peers: a node ESME submits to an incoming SMPP
// connector, the routing file sends each message to one of two outgoing SMPP connectors,
// and the node SMSC behind each receives what was routed to it; receipts of the SMSC come
// back to the ESME as reports.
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

// TON and NPI are bytes of the peer's choosing: a client's message with source TON 200 and
// NPI 201 that asks for a report is taken, sent and reported like any other, the values kept
// as they came.
TEST_F(SmppRouting, TonAndNpiBeyondTheNamedValuesAreKeptAsNumbers)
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
    // submit_sm, sequence number 50: service_type, source C8 C9 "4600000", destination 01 01
    // "46700001", esm_class, protocol_id, priority, two empty times, registered_delivery 1,
    // replace, data_coding, default id, "hello".
    std::string body = "00" "C8C9" + hex_upper(std::string("4600000") + '\0') + "0101" +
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

// An address holding a control byte would end its field early in every line protocol it
// is passed on in: the submit is refused as an invalid source or destination, and nothing
// of it reaches the SMSC.
TEST_F(SmppRouting, AddressesWithControlBytesAreRefused)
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
    const struct {
        std::string source, dest;
        const char *status;
    } cases[] = {
        {"a\n002:hijack\n008:999", "46700001", "10"}, // ESME_RINVSRCADR
        {"4600000", "4670\x01", "11"},                 // ESME_RINVDSTADR
        {"4600000", "46700002", "0"},
    };
    unsigned seq = 60;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        std::string body = "00" "0101" + hex_upper(c.source + '\0') + "0101" +
                           hex_upper(c.dest + '\0') + "000000" "00" "00" "00" "00" "00" "00" "01" +
                           hex_upper("x");
        char head[40];
        snprintf(head, sizeof head, "%08X0000000400000000%08X", (unsigned)(16 + body.size() / 2),
                 seq++);
        esme.send("raw " + std::string(head) + body);
        EXPECT_EQ(esme.expect("submit_sm_resp", 20s)["status"], c.status) << logs();
    }
    EXPECT_EQ(smsc.expect("submit_sm", 20s)["dst"], "46700002") << "a refused message went out";
    stop_daemon();
}

}  // namespace
