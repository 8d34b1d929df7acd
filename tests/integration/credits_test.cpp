// zovd with users in a MariaDB user table: a user without credit is refused over SMPP and
// MGP, a user with credit is charged for what went out to a node SMSC, and MGP replies
// carry the balance.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "message/mgpkeys.h"
#include "support/mariadb.h"
#include "support/mgpclient.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/usertable.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

// Runs the daemon with three database users and compares the answers clients get, the messages the
// node SMSC receives and the balance left in the user table. The fixture's start() builds the
// tables, opens the SMSC, picks ports, writes a configuration holding them all and only then
// starts the daemon. Tests submit as poor, rich or few, wait for the SMSC to take what was
// accepted, then read the balance by SQL. At 0.0001 a part, a balance of 5 reads 4.9999 after one
// short message.
enum { SENDMESSAGE = 2, RESP = 100 };

class ZovdCredits : public ZovdProcess {
protected:
    ZovdCredits() : ZovdProcess(ZOVD_BIN, "zovdcredits", 0x79000000) {}

    void SetUp() override { start(""); }
    // mgp_options: more options of the MGP connector.
    void start(const std::string &mgp_options)
    {
        // The class name is needed: a plain SetUp() would call the override again, which calls
        // start() without end.
        ZovdProcess::SetUp();
        // The skip returns from start() while still inside SetUp, so gtest does not run the test
        // body.
        if (!node_installed())
            GTEST_SKIP() << "node is not installed";
        const MariaDbServer *server = nullptr;
        std::string why;
        MARIADB_REQUIRE(server, why);
        ASSERT_TRUE(UserTable::create_tables());
        // The balances are set against DEFAULT_CHARGE=0.0001: poor can pay for nothing, few for
        // exactly three parts, and rich for more than the tests send.
        for (const auto &[u, balance] : {std::pair<const char *, const char *>{"poor", "0"},
                                         {"rich", "5"},
                                         {"few", "0.0003"}})
            ASSERT_TRUE(UserTable::add_user(u, std::string("password='pw', charge_balance=") +
                                                   balance,
                                            {{"*", "127.0.0.1"}}));
        // The SMSC has to listen before the configuration is written, because its port goes into
        // the ADDRESS of the connector out.
        smsc_port_ = smsc_.listen("smpp_smsc.js");
        ASSERT_FALSE(smsc_port_.empty());
        smpp_port_ = free_port();
        mgp_port_ = free_port();
        ASSERT_GT(smpp_port_, 0);
        ASSERT_GT(mgp_port_, 0);
        write_file(dir_ / "routes.txt", "%46 out\n");
        // TABLE_PREFIX must agree with the table name in balance(). mgp_options lands just before
        // the closing bracket of the mgp section, so each option in it must end with a newline.
        config("TABLE_PREFIX=zt_\nDEFAULT_CHARGE=0.0001\nROUTING=" +
               (dir_ / "routes.txt").string() + "\nDB users <\nTYPE=MYSQL\nHOST=localhost\n" +
               "USERNAME=root\nDBNAME=zu\nSOCKET=" + mariadb_server()->socket + "\n>\n" +
               "CONNECTOR smpp <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(smpp_port_) + "\nINSTANCES=2\nUSERDB=users\n>\n" +
               "CONNECTOR mgp <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(mgp_port_) + "\nINSTANCES=2\nUSERDB=users\n" + mgp_options +
               ">\n" +
               "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + smsc_port_ +
               "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\n>\n");
        start_daemon(0);
    }
    std::string balance(const std::string &user)
    {
        std::string v;
        // EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value.
        EXPECT_TRUE(UserTable::sql("SELECT charge_balance FROM zt_zovuser WHERE username='" +
                                       user + "'",
                                   &v));
        // The client output ends with a newline, which would spoil the exact text comparison with
        // values such as 4.9999.
        while (!v.empty() && v.back() == '\n')
            v.pop_back();
        return v;
    }

    NodePeer smsc_;
    std::string smsc_port_;
    int smpp_port_ = 0;
    int mgp_port_ = 0;
};

TEST_F(ZovdCredits, SmppUserWithoutCreditIsRefusedAndAPayingOneCharged)
{
    NodePeer poor, rich;
    ASSERT_TRUE(poor.start("smpp_esme.js", {std::to_string(smpp_port_), "poor", "pw", "34"}));
    // The bind succeeds even at balance 0; the refusal comes with the submit.
    ASSERT_EQ(poor.expect("bind_resp", 20s)["status"], "0") << logs();
    poor.send("submit 4600000 46700001 " + hex_upper("no money"));
    std::string refused = poor.expect("submit_sm_resp", 20s)["status"];
    // A missing response also gives a status that differs from 0, so this check keeps a time-out
    // from passing as a refusal.
    EXPECT_FALSE(refused.empty()) << logs();
    EXPECT_NE(refused, "0");

    ASSERT_TRUE(rich.start("smpp_esme.js", {std::to_string(smpp_port_), "rich", "pw", "34"}));
    ASSERT_EQ(rich.expect("bind_resp", 20s)["status"], "0") << logs();
    rich.send("submit 4600000 46700002 " + hex_upper("paid"));
    EXPECT_EQ(rich.expect("submit_sm_resp", 20s)["status"], "0") << logs();
    ASSERT_FALSE(smsc_.expect("submit_sm", 30s).empty()) << logs();
    // Reserved at receive, then settled at one pdu once the SMSC took it.
    std::string last;
    // The balance is polled because settling may come after the submit response. Each reading is
    // kept in last, so a failure prints the value seen at the end.
    EXPECT_TRUE(wait_until([&] { return (last = balance("rich")) == "4.9999"; }, 20s)) << last;
    EXPECT_EQ(balance("poor"), "0.0000");
}

// A long message_payload costs the parts it goes out as: with credit for three parts, a
// message of four is refused, and one of three is taken, sent as three and charged three.
TEST_F(ZovdCredits, LongPayloadIsCheckedForEveryPart)
{
    NodePeer few;
    ASSERT_TRUE(few.start("smpp_esme.js", {std::to_string(smpp_port_), "few", "pw", "34"}));
    ASSERT_EQ(few.expect("bind_resp", 20s)["status"], "0") << logs();
    // A part of a long GSM 7-bit message holds 153 characters, so 612 characters make four parts
    // and cost 0.0004, more than the 0.0003 there is.
    few.send("submitpayload 4600000 46701000 " + hex_upper(std::string(4 * 153, 'a')));
    std::string refused = few.expect("submit_sm_resp", 20s)["status"];
    EXPECT_FALSE(refused.empty()) << logs();
    EXPECT_NE(refused, "0");
    // 459 characters make three parts for 0.0003, the whole balance. Acceptance also shows that
    // the refused message before it kept nothing reserved.
    few.send("submitpayload 4600000 46701001 " + hex_upper(std::string(3 * 153, 'b')));
    EXPECT_EQ(few.expect("submit_sm_resp", 20s)["status"], "0") << logs();
    for (int i = 0; i < 3; i++)
        ASSERT_FALSE(smsc_.expect("submit_sm", 30s).empty()) << logs();
    std::string last;
    EXPECT_TRUE(wait_until([&] { return (last = balance("few")) == "0.0000"; }, 20s)) << last;
}

// A burst that the gateway reads at once spends no more than the balance: each message is
// checked against what the ones before it were charged.
TEST_F(ZovdCredits, SmppBurstSpendsNoMoreThanTheBalance)
{
    NodePeer few;
    ASSERT_TRUE(few.start("smpp_esme.js", {std::to_string(smpp_port_), "few", "pw", "34"}));
    ASSERT_EQ(few.expect("bind_resp", 20s)["status"], "0") << logs();
    few.send("bulk 12 4600000 46701000");
    int accepted = 0;
    for (int i = 0; i < 12; i++) {
        // All twelve submits must be answered. Acceptances are only counted, so the test does not
        // depend on which three of them got through.
        auto resp = few.expect("submit_sm_resp", 20s);
        ASSERT_FALSE(resp.empty()) << logs();
        accepted += resp["status"] == "0" ? 1 : 0;
    }
    // 0.0003 divided by 0.0001 pays for three messages of one part.
    EXPECT_EQ(accepted, 3) << logs();
    for (int i = 0; i < accepted; i++)
        ASSERT_FALSE(smsc_.expect("submit_sm", 30s).empty()) << logs();
    std::string last;
    EXPECT_TRUE(wait_until([&] { return (last = balance("few")) == "0.0000"; }, 20s)) << last;
}

TEST_F(ZovdCredits, MgpRefusesWithoutCreditAndRepliesWithTheBalance)
{
    MgpClient poor, rich;
    ASSERT_TRUE(poor.connect(mgp_port_));
    ASSERT_EQ(poor.logon("poor", "pw").rc(), 0) << logs();
    MgpOptions msg = {{MGP_KEY_SOURCEADDR, "4600000"}, {MGP_KEY_DESTADDR, "46700003"},
                      {MGP_KEY_MESSAGE, "no money"}};
    MgpOp refused = poor.call(SENDMESSAGE, msg);
    // A reply's operation is the request's plus 100, here 102.
    EXPECT_EQ(refused.op, SENDMESSAGE + RESP);
    EXPECT_EQ(refused.rc(), 16) << logs();

    ASSERT_TRUE(rich.connect(mgp_port_));
    MgpOp logon = rich.logon("rich", "pw");
    ASSERT_EQ(logon.rc(), 0) << logs();
    // The table was given 5, but the balance is reported with four decimals.
    EXPECT_EQ(logon.get(MGP_KEY_CREDITS), "5.0000");
    MgpOp sent = rich.call(SENDMESSAGE, msg);
    EXPECT_EQ(sent.rc(), 0) << logs();
    // The reservation is written before the answer.
    EXPECT_EQ(sent.get(MGP_KEY_CREDITS), "4.9999");
}

class ZovdBatchedCredits : public ZovdCredits {
protected:
    // Replaces the parent's SetUp rather than adding to it, so start() runs once, with batching on
    // for the MGP connector.
    void SetUp() override { start("BATCH_USER_UPDATES=1\n"); }
};

// Changes still pending when the daemon stops are written before it ends.
TEST_F(ZovdBatchedCredits, PendingChargesAreWrittenAtStop)
{
    MgpClient rich;
    ASSERT_TRUE(rich.connect(mgp_port_));
    ASSERT_EQ(rich.logon("rich", "pw").rc(), 0) << logs();
    for (const char *dest : {"46700004", "46700005", "46700006"}) {
        MgpOp sent = rich.call(SENDMESSAGE, {{MGP_KEY_SOURCEADDR, "4600000"},
                                             {MGP_KEY_DESTADDR, dest},
                                             {MGP_KEY_MESSAGE, "batched"}});
        EXPECT_EQ(sent.rc(), 0) << logs();
    }
    // All three messages must have reached the SMSC before the stop, so that the charges left to
    // write are for messages really sent.
    for (int i = 0; i < 3; i++)
        ASSERT_FALSE(smsc_.expect("submit_sm", 30s).empty()) << logs();
    stop_daemon();
    // Read only after the stop, since batched changes may not be in the table earlier: 5 less
    // three times 0.0001 is 4.9997.
    EXPECT_EQ(balance("rich"), "4.9997") << logs();
}

} // namespace
