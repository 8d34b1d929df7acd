// zovd with a GSM modem connector `gsm' and an incoming SMPP connector `smpp' for a node
// ESME: the ESME's messages to 4670... leave through a scripted AT modem (on a
// pseudo-terminal named by MODEM, or behind a TCP port), each PDU read back by
// python3-gammu; SMS-DELIVERs that gammu made and the modem stores are polled, deleted
// once the gateway took them, and reach the ESME under 4690....
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/atmodem.h"
#include "support/gammu.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

class GsmBase : public ZovdProcess {
protected:
    GsmBase() : ZovdProcess(ZOVD_BIN, "zovdgsm", 0x73000000) {}

    void SetUp() override
    {
        ZovdProcess::SetUp();
        if (!node_installed())
            GTEST_SKIP() << "node is not installed";
        if (!gammu_installed())
            GTEST_SKIP() << "python3-gammu is not installed";
    }

    // Starts zovd with `gsm' on the modem and `smpp' for the ESME (user client).
    void start(AtModem &modem, const std::string &gsm_extra = "", const std::string &smpp_extra = "")
    {
        smppport_ = free_port();
        ASSERT_GT(smppport_, 0);
        write_file(dir_ / "users.txt", "client " + secret_ + "\n");
        write_file(dir_ / "routes.txt", "%4670 gsm\n%4690 smpp USERNAME=client\n");
        std::string line = modem.slave().empty()
                               ? "ADDRESS=127.0.0.1:" + std::to_string(modem.port()) + "\n"
                               : "MODEM=" + modem.slave().substr(5) + "\n";
        config("LOGLEVEL=DEBUG2\nPDULOG=1\nROUTING=" + (dir_ / "routes.txt").string() +
               "\nCONNECTOR gsm <\nPROTOCOL=GSM\nTYPE=OUTGOING\n" + line +
               "INSTANCES=1\nRETRYTIME=1\nLOGLEVEL=DEBUG2\nPDULOG=1\nFORCE_DESTADDR_IN=46900001\n" +
               gsm_extra + ">\nCONNECTOR smpp <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(smppport_) + "\nINSTANCES=1\nUSERS=" + (dir_ / "users.txt").string() +
               "\n" + smpp_extra + ">\n");
        start_daemon(0);
    }

    static std::map<std::string, std::string> fields_of(const std::string &text)
    {
        std::istringstream in(text);
        std::map<std::string, std::string> m;
        in >> m[""];
        std::string f;
        while (in >> f) {
            size_t eq = f.find('=');
            if (eq != std::string::npos)
                m[f.substr(0, eq)] = f.substr(eq + 1);
        }
        return m;
    }

    // Binds the ESME. Messages queued for it while it was away must come after the bind's
    // answer; one that comes before fails the test and is still kept for deliver().
    void bind(NodePeer &esme)
    {
        ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(smppport_), "client", secret_, "34"}));
        std::string text;
        for (;;) {
            ASSERT_TRUE(esme.line(&text, 20s)) << logs();
            auto m = fields_of(text);
            if (m[""] == "deliver_sm") {
                ADD_FAILURE() << "deliver_sm before the bind's answer: " << text << "\n" << all_logs();
                early_.push_back(m);
            }
            if (m[""] == "bind_resp") {
                ASSERT_EQ(m["status"], "0") << logs();
                return;
            }
        }
    }

    // The next deliver_sm at the ESME; empty when none came within limit.
    std::map<std::string, std::string> deliver(NodePeer &esme, std::chrono::milliseconds limit)
    {
        if (!early_.empty()) {
            auto m = early_.front();
            early_.erase(early_.begin());
            return m;
        }
        return esme.expect("deliver_sm", limit);
    }

    // Every log, the connector logs in the folders below the log folder too.
    std::string all_logs() const
    {
        std::string all = logs();
        std::error_code ec;
        for (const auto &f : std::filesystem::recursive_directory_iterator(dir_ / "log", ec))
            if (f.is_regular_file() && f.path().parent_path() != dir_ / "log")
                all += "== " + f.path().string() + "\n" + read_file(f.path());
        return all;
    }

    int smppport_ = 0;
    std::vector<std::map<std::string, std::string>> early_;
    const std::string secret_ = "Gsm-pass";
};

class ZovdGsm : public GsmBase, public testing::WithParamInterface<AtModem::Link> {};

std::string utf16_hex(const std::u16string &s)
{
    std::string b;
    for (char16_t c : s) {
        b.push_back((char)(c >> 8));
        b.push_back((char)(c & 0xFF));
    }
    return hex_upper(b);
}

// A 7-bit message, a UCS-2 one and the three parts of a long one leave through the modem,
// each an SMS-SUBMIT that gammu reads back as sent.
TEST_P(ZovdGsm, EsmeMessagesLeaveThroughTheModem)
{
    AtModem modem(GetParam());
    ASSERT_NO_FATAL_FAILURE(start(modem));
    NodePeer esme;
    ASSERT_NO_FATAL_FAILURE(bind(esme));
    esme.send("submit 4600000 46700001 " + hex_upper("Hello GSM"));
    EXPECT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0") << logs();
    esme.send("submitx 4600000 46700002 8 0 0 " + utf16_hex(u"\u0416\u20ac ok"));
    EXPECT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0") << logs();
    const char *parts[] = {"first part ", "second part ", "third part"};
    for (int i = 0; i < 3; i++) {
        char udh[16];
        snprintf(udh, sizeof udh, "0500035A03%02X", i + 1);
        esme.send(std::string("submitudh 4600000 46700003 ") + udh + hex_upper(parts[i]));
        EXPECT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0") << logs();
    }
    ASSERT_TRUE(wait_until([&] { return modem.sent().size() >= 5; }, 60s)) << all_logs();

    std::vector<std::string> pdus;
    for (const auto &[pdu, len] : modem.sent()) {
        pdus.push_back(pdu);
        // The command names the TPDU's octets, the service-centre field "00" not counted.
        EXPECT_EQ(pdu.substr(0, 2), "00");
        EXPECT_EQ(len, (int)(pdu.size() - 2) / 2) << pdu;
    }
    auto rows = gammu_decode(pdus, true);
    ASSERT_EQ(rows.size(), pdus.size());
    std::map<std::string, std::vector<std::map<std::string, std::string>>> by_number;
    for (auto &r : rows) {
        ASSERT_EQ(r.count("error"), 0u) << r["error"];
        EXPECT_EQ(r["Type"], "Submit");
        std::string n = r["Number"];
        by_number[n.substr(n.size() - 8)].push_back(r);
    }
    ASSERT_EQ(by_number["46700001"].size(), 1u);
    EXPECT_EQ(by_number["46700001"][0]["Text"], "Hello GSM");
    EXPECT_EQ(by_number["46700001"][0]["Coding"], "Default_No_Compression");
    ASSERT_EQ(by_number["46700002"].size(), 1u);
    EXPECT_EQ(by_number["46700002"][0]["Text"], "\xD0\x96\xE2\x82\xAC ok");
    EXPECT_EQ(by_number["46700002"][0]["Coding"], "Unicode_No_Compression");
    auto &longmsg = by_number["46700003"];
    ASSERT_EQ(longmsg.size(), 3u);
    std::string whole;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(longmsg[i]["UDH.PartNumber"], std::to_string(i + 1));
        EXPECT_EQ(longmsg[i]["UDH.AllParts"], "3");
        whole += longmsg[i]["Text"];
    }
    EXPECT_EQ(whole, "first part second part third part");
    // Without POLLRECEIVE the store is never listed.
    for (const std::string &c : modem.commands())
        EXPECT_NE(c.compare(0, 7, "AT+CMGL"), 0) << c;
}

// Stored SMS-DELIVERs (one amid an unsolicited +CMTI line) reach the ESME and leave the
// store; a stored outgoing message (status 2) is deleted and never delivered.
TEST_P(ZovdGsm, StoredMessagesArePolledDeletedAndReachTheEsme)
{
    AtModem modem(GetParam());
    modem.set_listing_noise("+CMTI: \"SM\",9");
    std::vector<std::string> pdus = gammu_deliver(
        {"{'Number': '+46701111111', 'Text': 'from modem'}",
         "{'Number': '+46702222222', 'Text': '\\u0416 two', 'Coding': 'Unicode_No_Compression'}",
         "{'Number': '+46703333333', 'Text': 'not for us'}"});
    ASSERT_EQ(pdus.size(), 3u);
    modem.store(pdus[0]);
    modem.store(pdus[1], 1);
    modem.store(pdus[2], 2);
    NodePeer esme;
    ASSERT_NO_FATAL_FAILURE(start(modem, "POLLRECEIVE=1\n"));
    ASSERT_NO_FATAL_FAILURE(bind(esme));
    std::map<std::string, std::string> got[2];
    for (auto &g : got) {
        g = deliver(esme, 60s);
        ASSERT_FALSE(g.empty()) << all_logs();
    }
    if (got[0]["src"] != "46701111111")
        std::swap(got[0], got[1]);
    EXPECT_EQ(got[0]["src"], "46701111111");
    EXPECT_EQ(got[0]["dst"], "46900001");
    EXPECT_EQ(got[0]["sm"], hex_upper("from modem"));
    EXPECT_EQ(got[1]["src"], "46702222222");
    EXPECT_EQ(got[1]["sm"], utf16_hex(u"\u0416 two"));
    ASSERT_TRUE(wait_until([&] { return modem.stored() == 0; }, 30s)) << all_logs();
    EXPECT_TRUE(deliver(esme, 3s).empty());
}

INSTANTIATE_TEST_SUITE_P(Links, ZovdGsm, testing::Values(AtModem::Link::Pty, AtModem::Link::Tcp),
                         [](const testing::TestParamInfo<AtModem::Link> &p) {
                             return p.param == AtModem::Link::Pty ? "Pty" : "Tcp";
                         });

class ZovdGsmPoll : public GsmBase {};

// 150 stored messages: one poll takes the first 100 and logs each one beyond; the rest
// follow at the next poll, and every one reaches the ESME once.
TEST_F(ZovdGsmPoll, HundredAPoll)
{
    AtModem modem(AtModem::Link::Tcp);
    std::vector<std::string> dicts;
    for (int i = 0; i < 150; i++)
        dicts.push_back("{'Number': '+4670" + std::to_string(1000000 + i) + "', 'Text': 'm" +
                        std::to_string(i) + "'}");
    std::vector<std::string> pdus = gammu_deliver(dicts);
    ASSERT_EQ(pdus.size(), 150u);
    NodePeer esme;
    ASSERT_NO_FATAL_FAILURE(start(modem, "POLLRECEIVE=1\n"));
    ASSERT_NO_FATAL_FAILURE(bind(esme));
    modem.store_all(pdus);
    std::set<std::string> seen;
    for (int i = 0; i < 150; i++) {
        auto d = deliver(esme, 60s);
        ASSERT_FALSE(d.empty()) << "after " << i << "\n" << all_logs();
        seen.insert(d["src"]);
    }
    EXPECT_EQ(seen.size(), 150u);
    ASSERT_TRUE(wait_until([&] { return modem.stored() == 0; }, 30s));
    std::vector<int> deleted = modem.deleted();
    ASSERT_EQ(deleted.size(), 150u);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(deleted[i], i + 1);
    EXPECT_EQ(count_of(log("debug"), "Max messages per session exceeded, 100!"), 50) << all_logs();
}

// A message the core cannot queue now (the ESME's queue is full while it is away) stays
// in the modem and comes at a later poll.
TEST_F(ZovdGsmPoll, FullQueueLeavesTheMessageInTheModem)
{
    AtModem modem(AtModem::Link::Tcp);
    std::vector<std::string> dicts;
    for (int i = 0; i < 3; i++)
        dicts.push_back("{'Number': '+4670555000" + std::to_string(i) + "', 'Text': 'q" +
                        std::to_string(i) + "'}");
    for (const std::string &p : gammu_deliver(dicts))
        modem.store(p);
    ASSERT_NO_FATAL_FAILURE(start(modem, "POLLRECEIVE=1\n", "MAXQUEUESIZE=1\n"));
    ASSERT_TRUE(wait_until([&] { return count_of(all_logs(), "refused (17), kept") > 0; }, 60s))
        << all_logs();
    EXPECT_GE(modem.stored(), 1u);
    EXPECT_LE(modem.deleted().size(), 2u);
    NodePeer esme;
    ASSERT_NO_FATAL_FAILURE(bind(esme));
    std::set<std::string> seen;
    for (int i = 0; i < 3; i++) {
        auto d = deliver(esme, 60s);
        ASSERT_FALSE(d.empty()) << all_logs();
        seen.insert(d["src"]);
    }
    EXPECT_EQ(seen.size(), 3u);
    ASSERT_TRUE(wait_until([&] { return modem.stored() == 0; }, 30s));
}

// A delete that the modem refuses or leaves unanswered: the message was taken in once and
// is deleted again at a later poll, never taken in a second time.
struct DeleteFailure {
    const char *name;
    const char *answer; // "": none at all
};

class ZovdGsmDelete : public GsmBase, public testing::WithParamInterface<DeleteFailure> {};

TEST_P(ZovdGsmDelete, AMessageWhoseDeleteFailedIsNotTakenInTwice)
{
    AtModem modem(AtModem::Link::Tcp);
    std::vector<std::string> pdus = gammu_deliver({"{'Number': '+46704444444', 'Text': 'once'}"});
    ASSERT_EQ(pdus.size(), 1u);
    modem.store(pdus[0]);
    modem.set_delete_failures({GetParam().answer, GetParam().answer});
    NodePeer esme;
    ASSERT_NO_FATAL_FAILURE(start(modem, "POLLRECEIVE=1\n"));
    ASSERT_NO_FATAL_FAILURE(bind(esme));
    auto first = deliver(esme, 60s);
    ASSERT_FALSE(first.empty()) << all_logs();
    EXPECT_EQ(first["sm"], hex_upper("once"));
    // Two polls could not delete it; a third did.
    ASSERT_TRUE(wait_until([&] { return modem.stored() == 0; }, 60s)) << all_logs();
    EXPECT_EQ(modem.delete_attempts(), 3);
    EXPECT_TRUE(deliver(esme, 3s).empty()) << all_logs();
}

// The gateway stops after taking a message in while the modem refuses or leaves unanswered
// every delete, by a stop or killed while it waits for the delete's answer; the next run
// remembers the message and deletes it without taking it in a second time.
struct RestartCase {
    const char *name;
    const char *answer; // "": none at all
    bool kill;          // SIGKILL instead of a stop
};

class ZovdGsmRestart : public GsmBase, public testing::WithParamInterface<RestartCase> {};

TEST_P(ZovdGsmRestart, AMessageWhoseDeleteFailedIsNotTakenInAgain)
{
    AtModem modem(AtModem::Link::Tcp);
    std::vector<std::string> pdus = gammu_deliver({"{'Number': '+46704444445', 'Text': 'one'}"});
    ASSERT_EQ(pdus.size(), 1u);
    modem.store(pdus[0]);
    modem.set_delete_failures(std::vector<std::string>(1000, GetParam().answer));
    {
        NodePeer esme;
        ASSERT_NO_FATAL_FAILURE(start(modem, "POLLRECEIVE=1\n"));
        ASSERT_NO_FATAL_FAILURE(bind(esme));
        auto first = deliver(esme, 60s);
        ASSERT_FALSE(first.empty()) << all_logs();
        EXPECT_EQ(first["sm"], hex_upper("one"));
        ASSERT_TRUE(wait_until([&] { return modem.delete_attempts() >= 1; }, 30s)) << all_logs();
        // A delivery that the stop cuts before the ESME's answer is read is sent again after
        // the restart, rightly: the test stops once the answer was read.
        ASSERT_TRUE(wait_until([&] { return contains(log("connector.smpp"), " SEND OK "); }, 30s))
            << all_logs();
        if (GetParam().kill) {
            kill(daemon_, SIGKILL);
            wait_exited(daemon_, 20s);
            daemon_ = -1;
        } else {
            stop_daemon();
        }
    }
    modem.set_delete_failures({});
    start_daemon(1);
    NodePeer esme;
    ASSERT_NO_FATAL_FAILURE(bind(esme));
    ASSERT_TRUE(wait_until([&] { return modem.stored() == 0; }, 60s)) << all_logs();
    EXPECT_TRUE(deliver(esme, 3s).empty()) << all_logs();
}

INSTANTIATE_TEST_SUITE_P(Stops, ZovdGsmRestart,
                         testing::Values(RestartCase{"StopAfterARefusal", "ERROR", false},
                                         RestartCase{"KilledWhileUnanswered", "", true}),
                         [](const testing::TestParamInfo<RestartCase> &p) {
                             return std::string(p.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Answers, ZovdGsmDelete,
                         testing::Values(DeleteFailure{"Error", "ERROR"},
                                         DeleteFailure{"CmsError", "+CMS ERROR: 321"},
                                         DeleteFailure{"NoAnswer", ""}),
                         [](const testing::TestParamInfo<DeleteFailure> &p) {
                             return std::string(p.param.name);
                         });

} // namespace
