// zovd as a process with MGP clients: logons, submits that reach an SMSC (a node SMPP
// peer), queries, queue listings, moves, batches, messages fetched by the client, forced
// closes, and who may do what. The connector `mgp' has users alice and bob (USER) and admin
// (ADMIN); `open' has no users, so its sessions have no user name. Destinations 4699 go to
// `park', an SMPP connector that never connects, where messages stay queued.
#include <signal.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message/mgpkeys.h"
#include "support/httpclient.h"
#include "support/mariadb.h"
#include "support/mgpclient.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

// Operations and result codes as the protocol numbers them.
enum {
    LOGON = 1, SENDMESSAGE = 2, LOGOFF = 3, BEGINBATCH = 4, ENDBATCH = 5,
    GETCONNECTORINFO = 6, REFRESH = 7, GETCONNECTORQUEUE = 8, GETORPHANS = 9,
    QUERYMESSAGE = 10, MODIFYMESSAGE = 12, PBLIST = 25, REQUESTMESSAGE = 26,
    CONNECTORHOLD = 27, DBREQUEST = 28, GETFIRSTMESSAGE = 29, CONFIRMMESSAGE = 30,
    GETDBINFO = 31, RELOAD = 32, MOVEMESSAGE = 33, FORCECLOSE = 34, GETPLUGININFO = 36,
    GETGROUPINFO = 37, GETCORVANEINFO = 38, RESP = 100,
};

class Mgp : public ZovdProcess {
protected:
    Mgp() : ZovdProcess(ZOVD_BIN, "zovdmgp", 0x78000000) {}

    // Starts zovd; smsc_port is where `out' connects (destinations 4670); general holds
    // further lines of the general section, sections further connectors.
    void start(const std::string &smsc_port = "9", const std::string &general = "",
               const std::string &sections = "")
    {
        port_ = free_port();
        open_port_ = free_port();
        ASSERT_GT(port_, 0);
        ASSERT_GT(open_port_, 0);
        write_file(dir_ / "users.txt", "alice secret\nbob secret\nadmin secret ADMIN\n");
        write_file(dir_ / "routes.txt",
                   "%4670 out\n%4699 park\n%4680 mgp USERNAME=alice\n");
        auto out = [](const char *name, const std::string &port) {
            return std::string("CONNECTOR ") + name + " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\n" +
                   "ADDRESS=127.0.0.1:" + port + "\nINSTANCES=1\nDLR_SUPPORT=1\nUSERNAME=gw\nPASSWORD=pw\n>\n";
        };
        config(general + "ROUTING=" + (dir_ / "routes.txt").string() + "\nROUTELOGSIZE=1000\n" +
               "CONNECTOR mgp <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(port_) + "\nINSTANCES=8\nALLOWROUTE=1\nALLOW_INJECT_DLR=1\nDLR_CONNECTORS=out\nPDULOG=1\nRETRYTIME=1\nUSERS=" +
               (dir_ / "users.txt").string() + "\n>\n" +
               "CONNECTOR open <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(open_port_) + "\nINSTANCES=2\n>\n" + out("out", smsc_port) +
               out("park", "9") + out("park2", "9") + sections);
        start_daemon(0);
    }

    // A client logged on as user on `mgp'.
    void session(MgpClient &c, const std::string &user)
    {
        ASSERT_TRUE(c.connect(port_));
        ASSERT_EQ(c.logon(user, "secret").rc(), 0) << logs();
    }

    // Submits text to dest; the new id ("" when refused).
    static std::string submit(MgpClient &c, const std::string &dest, const std::string &text,
                              const MgpOptions &extra = {})
    {
        MgpOptions o = {{MGP_KEY_SOURCEADDR, "4600000"}, {MGP_KEY_DESTADDR, dest},
                        {MGP_KEY_MESSAGE, text}};
        o.insert(o.end(), extra.begin(), extra.end());
        MgpOp r = c.call(SENDMESSAGE, o);
        EXPECT_EQ(r.op, SENDMESSAGE + RESP);
        EXPECT_EQ(r.rc(), 0);
        return r.rc() == 0 ? r.get(MGP_KEY_ID) : "";
    }

    // The messages of a listing answer, each as its options, by id.
    static std::map<std::string, MgpOp> listed(const MgpOp &answer)
    {
        std::map<std::string, MgpOp> out;
        std::string id;
        for (const auto &[k, v] : answer.options) {
            if (k == MGP_KEY_ID)
                id = v;
            if (!id.empty())
                out[id].options.emplace_back(k, v);
        }
        return out;
    }

    static MgpOp listing(MgpClient &c, const std::string &connector, const std::string &user = "")
    {
        MgpOptions o = {{MGP_KEY_CONNECTOR, connector}};
        if (!user.empty())
            o.emplace_back(MGP_KEY_USERNAME, user);
        return c.call(GETCONNECTORQUEUE, o);
    }
    // The listing once it shows n messages (or the last one after 20 s): the instance of a
    // connector that never connects holds a message for a moment at each try.
    static MgpOp listing_of(MgpClient &c, const std::string &connector, size_t n,
                            const std::string &user = "")
    {
        MgpOp answer;
        wait_until([&] {
            answer = listing(c, connector, user);
            return listed(answer).size() == n;
        }, std::chrono::seconds(20));
        return answer;
    }

    int port_ = 0;
    int open_port_ = 0;
};

TEST_F(Mgp, LogonAnswersWithTheSessionAndABadPasswordEndsIt)
{
    ASSERT_NO_FATAL_FAILURE(start());
    MgpClient admin;
    ASSERT_TRUE(admin.connect(port_));
    MgpOp a = admin.logon("admin", "secret");
    EXPECT_EQ(a.op, LOGON + RESP);
    ASSERT_EQ(a.rc(), 0) << logs();
    EXPECT_EQ(a.options.front().first, MGP_KEY_RETCODE);
    EXPECT_EQ(a.get(MGP_KEY_SYSTEMTYPE).rfind("ZOV", 0), 0u) << a.get(MGP_KEY_SYSTEMTYPE);
    EXPECT_EQ(a.get(MGP_KEY_CHARCODE), "UTF-8");
    EXPECT_EQ(a.get(MGP_KEY_NAME), "ZOV");
    EXPECT_EQ(a.get(MGP_KEY_REMOTEIP), "127.0.0.1");
    EXPECT_EQ(a.get(MGP_KEY_ISADMIN), "1");
    EXPECT_EQ(a.get(MGP_KEY_USERRESPONSECODE), std::to_string(0xbffff));

    MgpClient alice;
    ASSERT_TRUE(alice.connect(port_));
    MgpOp u = alice.logon("alice", "secret");
    ASSERT_EQ(u.rc(), 0);
    EXPECT_FALSE(u.has(MGP_KEY_ISADMIN));
    EXPECT_EQ(u.get(MGP_KEY_USERRESPONSECODE), std::to_string(0x27));

    MgpClient bad;
    ASSERT_TRUE(bad.connect(port_));
    EXPECT_EQ(bad.logon("alice", "wrong").rc(), 3);
    EXPECT_TRUE(bad.closed_by_peer());

    // Requests and answers are in the connector's PDU log.
    EXPECT_TRUE(wait_until([&] {
        std::string pdu = log("pdu.mgp");
        return contains(pdu, "Read op:1 (LOGON) USERNAME:alice") &&
               contains(pdu, "Write op:101 (LOGON_RESP) RETCODE:0");
    })) << log("pdu.mgp");

    // LOGOFF ends the session after its answer.
    EXPECT_EQ(alice.call(LOGOFF).rc(), 0);
    EXPECT_TRUE(alice.closed_by_peer());
}

// Four wrong passwords lock the name for this address: the right password and a wrong one
// then get the same answer, so that the answer tells nothing about the password.
TEST_F(Mgp, LockedUserGetsOneAnswerWhateverThePassword)
{
    ASSERT_NO_FATAL_FAILURE(start());
    for (int i = 0; i < 4; i++) {
        MgpClient c;
        ASSERT_TRUE(c.connect(port_));
        EXPECT_EQ(c.logon("bob", "guess" + std::to_string(i)).rc(), 3);
    }
    int answers[2];
    const char *passwords[2] = {"secret", "guess9"};
    for (int i = 0; i < 2; i++) {
        MgpClient c;
        ASSERT_TRUE(c.connect(port_));
        answers[i] = c.logon("bob", passwords[i]).rc();
    }
    EXPECT_EQ(answers[0], 10);
    EXPECT_EQ(answers[1], answers[0]);
}

// Passwords reach no log at any level: not the LOGON's, not a new one, not a wrong one; not
// in the PDU log, the session's debug lines or those of the user check.
TEST_F(Mgp, PasswordsReachNoLog)
{
    ASSERT_NO_FATAL_FAILURE(start("9", "LOGLEVEL=DEBUG2\nCONNECTOR_LOGLEVEL=DEBUG2\n"));
    MgpClient alice;
    ASSERT_TRUE(alice.connect(port_));
    MgpOp a = alice.call(LOGON, {{MGP_KEY_USERNAME, "alice"},
                                 {MGP_KEY_PASSWORD, "secret"},
                                 {MGP_KEY_NEWPASSWORD, "n3wpassw0rd"}});
    ASSERT_EQ(a.rc(), 0) << logs();
    MgpClient bad;
    ASSERT_TRUE(bad.connect(port_));
    EXPECT_EQ(bad.logon("alice", "wr0ngpassw0rd").rc(), 3);
    EXPECT_TRUE(wait_until([&] {
        std::string pdu = log("pdu.mgp");
        return count_of(pdu, "PASSWORD:***") >= 3 && contains(logs(), "incorrect password");
    })) << logs();
    std::string all = logs();
    for (const char *secret : {"secret", "n3wpassw0rd", "wr0ngpassw0rd"})
        EXPECT_FALSE(contains(all, secret)) << secret << "\n" << all;
}

// DBREQUEST on a profile whose database operations a plug-in library carries out over
// MariaDB: the column names, then every non-NULL field as hexadecimal text in UTF-8.
TEST_F(Mgp, DbRequestReadsRowsThroughADatabasePlugin)
{
    const MariaDbServer *server = nullptr;
    std::string why;
    MARIADB_REQUIRE(server, why);
    ASSERT_EQ(mariadb_root_sql("CREATE DATABASE IF NOT EXISTS zovmgp;"
                               "CREATE USER IF NOT EXISTS 'zov'@'127.0.0.1' IDENTIFIED BY 'pw';"
                               "GRANT ALL ON *.* TO 'zov'@'127.0.0.1';"
                               "DROP TABLE IF EXISTS zovmgp.t;"
                               "CREATE TABLE zovmgp.t (id INTEGER PRIMARY KEY, txt VARCHAR(20)) CHARACTER SET utf8;"
                               "INSERT INTO zovmgp.t VALUES (1, 'b\xC3\xA4r'), (2, NULL), (3, 'x y')"),
              0);
    start("9", "PLUGIN dbp <\nLIBRARY=" ZOV_TEST_PLUGIN_DIR "/zovtest_dbplug.so\nCONFIG=32\n>\n"
               "DB p <\nTYPE=MYSQL\nPLUGIN=dbp\nHOST=127.0.0.1\nPORT=" + std::to_string(server->port) +
               "\nUSERNAME=zov\nPASSWORD=pw\nDBNAME=zovmgp\n>\n");
    MgpClient admin;
    session(admin, "admin");
    struct Case {
        const char *sql;
        int rc;
        std::vector<std::string> columns, fields;
    } cases[] = {
        {"SELECT id, txt FROM t ORDER BY id", 0, {"id", "txt"}, {"31", "62C3A472", "32", "33", "782079"}},
        {"SELECT txt FROM t WHERE id > 5", 0, {"txt"}, {}},
        {"SELECT nosuch FROM t", 14, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        MgpOp r = admin.call(DBREQUEST, {{MGP_KEY_DBNAME, "p"}, {MGP_KEY_DBSQL, c.sql}});
        ASSERT_EQ(r.op, DBREQUEST + RESP) << logs();
        EXPECT_EQ(r.rc(), c.rc) << logs();
        EXPECT_EQ(r.all(MGP_KEY_DBNAME), c.columns);
        EXPECT_EQ(r.all(MGP_KEY_DBDATA), c.fields);
    }
}

// Each refusal: (operation, options, who) -> answer. "none" has not logged on.
TEST_F(Mgp, OperationsAnswerByLogonAndPermission)
{
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        const char *who;
        int op;
        MgpOptions options;
        int want;  // RETCODE; -2: anything but 10 (the operation was let through)
    } cases[] = {
        {"none", SENDMESSAGE, {{MGP_KEY_DESTADDR, "4699"}, {MGP_KEY_MESSAGE, "x"}}, 10},
        {"none", BEGINBATCH, {}, 10},
        {"none", REQUESTMESSAGE, {{MGP_KEY_QUEUESIZE, "1"}}, 10},
        {"none", GETFIRSTMESSAGE, {}, 10},
        {"none", CONFIRMMESSAGE, {{MGP_KEY_ID, "1"}}, 10},
        {"none", QUERYMESSAGE, {{MGP_KEY_ID, "1"}}, 10},
        {"none", GETCONNECTORQUEUE, {{MGP_KEY_CONNECTOR, "park"}}, 10},
        {"none", GETORPHANS, {}, 10},
        {"none", GETCONNECTORINFO, {}, 10},
        {"none", GETDBINFO, {}, 10},
        {"none", GETPLUGININFO, {}, 10},
        {"none", GETGROUPINFO, {}, 10},
        {"none", GETCORVANEINFO, {}, 10},
        {"none", PBLIST, {}, 10},
        {"none", LOGOFF, {}, 6},
        {"none", MODIFYMESSAGE, {}, 6},
        {"none", RELOAD, {}, 10},
        {"alice", REFRESH, {}, 10},
        {"alice", RELOAD, {}, 10},
        {"alice", CONNECTORHOLD, {{MGP_KEY_CONNECTOR, "park"}}, 10},
        {"alice", DBREQUEST, {{MGP_KEY_DBNAME, "x"}, {MGP_KEY_DBSQL, "SELECT 1"}}, 10},
        {"alice", MOVEMESSAGE, {{MGP_KEY_CONNECTOR, "park"}, {MGP_KEY_OUTCONNECTOR, "park2"}}, 10},
        {"alice", FORCECLOSE, {{MGP_KEY_CONNECTOR, "park"}, {MGP_KEY_MODE, "1"}}, 10},
        // The database profiles and the cluster peers are the operator's.
        {"alice", GETDBINFO, {}, 10},
        {"alice", GETDBINFO, {{MGP_KEY_DBNAME, "x"}}, 10},
        {"alice", GETCORVANEINFO, {}, 10},
        {"alice", GETGROUPINFO, {}, -2},
        {"alice", PBLIST, {}, -2},
        {"alice", MODIFYMESSAGE, {}, 6},
        {"alice", QUERYMESSAGE, {}, 7},
        {"alice", GETCONNECTORQUEUE, {}, 2},
        {"admin", CONNECTORHOLD, {}, 2},
        {"admin", CONNECTORHOLD, {{MGP_KEY_CONNECTOR, "nosuch"}}, 5},
        {"admin", DBREQUEST, {{MGP_KEY_DBSQL, "SELECT 1"}}, 5},
        {"admin", MOVEMESSAGE, {{MGP_KEY_CONNECTOR, "park"}, {MGP_KEY_OUTCONNECTOR, "nosuch"}}, 5},
        {"admin", FORCECLOSE, {{MGP_KEY_CONNECTOR, "nosuch"}}, 5},
        {"admin", GETDBINFO, {}, -2},
        {"admin", GETCORVANEINFO, {}, -2},
        {"admin", RELOAD, {}, 0},
    };
    std::map<std::string, MgpClient> clients;
    for (const char *who : {"none", "alice", "admin"}) {
        ASSERT_TRUE(clients[who].connect(port_));
        if (std::string(who) != "none") {
            ASSERT_EQ(clients[who].logon(who, "secret").rc(), 0);
        }
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.who) + " op " + std::to_string(c.op));
        MgpOp r = clients[c.who].call(c.op, c.options);
        ASSERT_EQ(r.op, c.op + RESP) << logs();
        if (c.want == -2)
            EXPECT_NE(r.rc(), 10);
        else
            EXPECT_EQ(r.rc(), c.want);
    }
    // The session before logon went on through all its refusals, and can still log on.
    EXPECT_EQ(clients["none"].logon("bob", "secret").rc(), 0);
    EXPECT_EQ(clients["admin"].call(CONNECTORHOLD, {{MGP_KEY_CONNECTOR, "park"}, {MGP_KEY_STATUS, "1"}})
                  .get(MGP_KEY_STATUS),
              "1");
}

// Who is logged in where, and from which address, is an administrator's to see: an
// ordinary user's GETCONNECTORINFO shows his own sessions' users and addresses, no other.
TEST_F(Mgp, ConnectorInfoShowsOtherSessionsToAnAdministratorOnly)
{
    ASSERT_NO_FATAL_FAILURE(start());
    MgpClient alice, bob, admin;
    ASSERT_NO_FATAL_FAILURE(session(alice, "alice"));
    ASSERT_NO_FATAL_FAILURE(session(bob, "bob"));
    ASSERT_NO_FATAL_FAILURE(session(admin, "admin"));
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    for (const char *connector : {"mgp", ""}) {
        SCOPED_TRACE(connector);
        MgpOptions o;
        if (*connector)
            o.emplace_back(MGP_KEY_CONNECTOR, connector);
        MgpOp all = admin.call(GETCONNECTORINFO, o);
        ASSERT_EQ(all.op, GETCONNECTORINFO + RESP) << logs();
        EXPECT_EQ(sorted(all.all(MGP_KEY_USERNAME)),
                  (std::vector<std::string>{"admin", "alice", "bob"}));
        EXPECT_EQ(all.all(MGP_KEY_REMOTEIP).size(), 3u);
        MgpOp own = alice.call(GETCONNECTORINFO, o);
        ASSERT_EQ(own.op, GETCONNECTORINFO + RESP) << logs();
        // Every session is still listed; only alice's names its user and address.
        EXPECT_EQ(own.all(MGP_KEY_INSTANCE).size(), all.all(MGP_KEY_INSTANCE).size());
        EXPECT_EQ(own.all(MGP_KEY_USERNAME), std::vector<std::string>{"alice"});
        EXPECT_EQ(own.all(MGP_KEY_REMOTEIP), std::vector<std::string>{"127.0.0.1"});
    }
}

// A message submitted over MGP is queued, reaches the SMSC, and its route-log record shows
// it handed over; only its sender and an administrator may query it.
TEST_F(Mgp, SubmitReachesTheSmscAndOnlyItsSenderQueriesIt)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer smsc;
    std::string smsc_port = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(smsc_port.empty());
    ASSERT_NO_FATAL_FAILURE(start(smsc_port));

    MgpClient alice, bob, admin, nobody;
    ASSERT_NO_FATAL_FAILURE(session(alice, "alice"));
    ASSERT_NO_FATAL_FAILURE(session(bob, "bob"));
    ASSERT_NO_FATAL_FAILURE(session(admin, "admin"));
    ASSERT_TRUE(nobody.connect(open_port_));
    std::string id = submit(alice, "46700001", "hello over mgp");
    ASSERT_FALSE(id.empty()) << logs();

    auto got = smsc.expect("submit_sm", 30s);
    EXPECT_EQ(got["dst"], "46700001") << logs();
    EXPECT_EQ(got["src"], "4600000");
    EXPECT_EQ(got["sm"], hex_upper("hello over mgp"));

    MgpOp q;
    EXPECT_TRUE(wait_until([&] {
        q = alice.call(QUERYMESSAGE, {{MGP_KEY_ID, id}});
        return q.rc() == 0 && (q.get(MGP_KEY_STATUS) == "1" || q.get(MGP_KEY_STATUS) == "10");
    }, 20s)) << q.get(MGP_KEY_STATUS) << logs();
    EXPECT_EQ(q.get(MGP_KEY_USERNAME), "alice");
    // Another user's message is answered as a missing one: ids cannot be probed.
    EXPECT_EQ(bob.call(QUERYMESSAGE, {{MGP_KEY_ID, id}}).rc(), 7);
    EXPECT_EQ(nobody.call(QUERYMESSAGE, {{MGP_KEY_ID, id}}).rc(), 7);
    EXPECT_EQ(admin.call(QUERYMESSAGE, {{MGP_KEY_ID, id}}).rc(), 0);
    EXPECT_EQ(alice.call(QUERYMESSAGE, {{MGP_KEY_ID, "999999999"}}).rc(), 7);
}

// A delivery report injected by a client (MSGTYPE 5 on a connector with ALLOW_INJECT_DLR)
// is matched to the message by the SMSC's id and reaches its sender.
TEST_F(Mgp, InjectedReportReachesTheSender)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer smsc;
    std::string smsc_port = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(smsc_port.empty());
    ASSERT_NO_FATAL_FAILURE(start(smsc_port));
    MgpClient alice, admin;
    ASSERT_NO_FATAL_FAILURE(session(alice, "alice"));
    ASSERT_NO_FATAL_FAILURE(session(admin, "admin"));
    std::string id = submit(alice, "46700001", "report me", {{MGP_KEY_DLR, "1"}});
    ASSERT_FALSE(id.empty());
    ASSERT_FALSE(smsc.expect("submit_sm", 30s).empty()) << logs();
    // The peer answers its first submit with message id 1001. The answer may still be on
    // its way to zovd; intake tries once more a second later.
    MgpOp r = admin.call(SENDMESSAGE, {{MGP_KEY_MSGTYPE, "5"},
                                       {MGP_KEY_ORIGID, "1001"},
                                       {MGP_KEY_MESSAGESTATE, "DELIVERED"},
                                       {MGP_KEY_SOURCEADDR, "4600000"},
                                       {MGP_KEY_DESTADDR, "46700001"}});
    EXPECT_EQ(r.rc(), 0);
    MgpOp report;
    EXPECT_TRUE(wait_until([&] {
        report = alice.call(GETFIRSTMESSAGE);
        return report.has(MGP_KEY_ID);
    }, 20s)) << logs();
    EXPECT_EQ(report.get(MGP_KEY_MSGTYPE), "5");
    EXPECT_EQ(alice.call(CONFIRMMESSAGE, {{MGP_KEY_ID, report.get(MGP_KEY_ID)}, {MGP_KEY_RETCODE, "0"}})
                  .rc(),
              0);
}

// Listings show a user his own messages, an administrator anybody's; XUSERNAME is taken
// only from a user who may act for others, ALLOWROUTE or not; a move takes the listed ids.
TEST_F(Mgp, ListingsMovesAndActingForOthers)
{
    ASSERT_NO_FATAL_FAILURE(start());
    MgpClient alice, bob, admin, nobody;
    ASSERT_NO_FATAL_FAILURE(session(alice, "alice"));
    ASSERT_NO_FATAL_FAILURE(session(bob, "bob"));
    ASSERT_NO_FATAL_FAILURE(session(admin, "admin"));
    ASSERT_TRUE(nobody.connect(open_port_));
    std::string a1 = submit(alice, "46990001", "one", {{MGP_KEY_XUSERNAME, "bob"}});
    std::string a2 = submit(alice, "46990002", "two");
    std::string b1 = submit(bob, "46990003", "three");
    std::string x1 = submit(admin, "46990004", "four", {{MGP_KEY_XUSERNAME, "bob"}});

    auto own = listed(listing_of(alice, "park", 2));
    EXPECT_EQ(own.size(), 2u);
    EXPECT_TRUE(own.count(a1) && own.count(a2));
    MgpOp bobs = listing_of(bob, "park", 1);
    EXPECT_EQ(bobs.get(MGP_KEY_QUEUESIZE), "1");
    EXPECT_TRUE(listed(bobs).count(b1));
    // Asking for another user's messages does not help a user without the permission.
    EXPECT_EQ(listed(listing_of(alice, "park", 2, "bob")).size(), 2u);
    MgpOp none = listing(nobody, "park");
    EXPECT_EQ(none.rc(), 0);
    EXPECT_EQ(none.get(MGP_KEY_QUEUESIZE), "0");
    auto all = listed(listing_of(admin, "park", 4));
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(listed(listing_of(admin, "park", 1, "bob")).size(), 1u);

    EXPECT_NE(all[a1].get(MGP_KEY_XUSERNAME), "bob") << "alice may not act for bob";
    EXPECT_EQ(all[x1].get(MGP_KEY_XUSERNAME), "bob");

    MgpOp moved = admin.call(MOVEMESSAGE, {{MGP_KEY_CONNECTOR, "park"},
                                           {MGP_KEY_OUTCONNECTOR, "park2"},
                                           {MGP_KEY_ID, a2}});
    EXPECT_EQ(moved.rc(), 0) << logs();
    EXPECT_EQ(moved.get(MGP_KEY_QUEUESIZE), "1");
    // park2's instance takes a new message to try a connection, then puts it back.
    std::map<std::string, MgpOp> there;
    EXPECT_TRUE(wait_until([&] {
        there = listed(listing(admin, "park2"));
        return there.size() == 1 && there.count(a2) == 1;
    }, 20s)) << there.size();
    EXPECT_EQ(listed(listing_of(admin, "park", 3)).size(), 3u);
}

// A batch is queued when it ends: a refused frame gives the batch its code and the others
// are queued; a batch that the client stops in the middle queues nothing and ends the
// session.
TEST_F(Mgp, BatchesAreQueuedWholeOrNotAtAll)
{
    ASSERT_NO_FATAL_FAILURE(start());
    MgpClient alice, admin;
    ASSERT_NO_FATAL_FAILURE(session(alice, "alice"));
    ASSERT_NO_FATAL_FAILURE(session(admin, "admin"));
    auto frame = [](const std::string &dest, const std::string &text) {
        std::vector<std::string> lines = {"002:4600000", "016:" + hex_upper(text)};
        if (!dest.empty())
            lines.push_back("008:" + dest);
        return mgp_frame(SENDMESSAGE, lines);
    };
    EXPECT_EQ(alice.call(BEGINBATCH).rc(), 0);
    // Bytes between frames are skipped.
    ASSERT_TRUE(alice.send_raw(frame("46990011", "first") + "\r\n" + frame("", "no destination") +
                               frame("46990012", "third") + mgp_frame(ENDBATCH, {})));
    MgpOp end = alice.read();
    EXPECT_EQ(end.op, ENDBATCH + RESP);
    EXPECT_EQ(end.rc(), 8) << logs();
    EXPECT_EQ(listed(listing_of(admin, "park", 2)).size(), 2u);
    // The session reads on as before.
    EXPECT_TRUE(wait_until([&] { return listing(alice, "park").get(MGP_KEY_QUEUESIZE) == "2"; }));

    MgpClient quitter;
    ASSERT_NO_FATAL_FAILURE(session(quitter, "bob"));
    EXPECT_EQ(quitter.call(BEGINBATCH).rc(), 0);
    ASSERT_TRUE(quitter.send_raw(frame("46990013", "a") + frame("46990014", "b") + "\002002\n"));
    quitter.shutdown_write();
    MgpOp cut = quitter.read();
    EXPECT_EQ(cut.op, ENDBATCH + RESP);
    EXPECT_NE(cut.rc(), 0);
    EXPECT_TRUE(quitter.closed_by_peer());
    EXPECT_TRUE(wait_until([&] { return contains(logs(), "nothing queued"); })) << logs();
    EXPECT_EQ(listed(listing_of(admin, "park", 2)).size(), 2u) << "half a batch was queued";
}

// Messages routed to the MGP connector for alice are fetched by her: one at a time with
// GETFIRSTMESSAGE until confirmed, or pushed after REQUESTMESSAGE.
TEST_F(Mgp, ClientFetchesAndConfirmsItsMessages)
{
    ASSERT_NO_FATAL_FAILURE(start());
    MgpClient alice, admin;
    ASSERT_NO_FATAL_FAILURE(session(alice, "alice"));
    ASSERT_NO_FATAL_FAILURE(session(admin, "admin"));
    std::string m1 = submit(admin, "46800001", "for alice one");
    std::string m2 = submit(admin, "46800002", "for alice two");
    ASSERT_FALSE(m1.empty());

    MgpOp first;
    ASSERT_TRUE(wait_until([&] {
        first = alice.call(GETFIRSTMESSAGE);
        return first.has(MGP_KEY_ID);
    }, 10s)) << logs();
    EXPECT_EQ(first.rc(), 0);
    EXPECT_EQ(first.get(MGP_KEY_ID), m1);
    EXPECT_EQ(first.get(MGP_KEY_MESSAGE), hex_upper("for alice one"));
    EXPECT_EQ(alice.call(GETFIRSTMESSAGE).rc(), 6);
    EXPECT_EQ(alice.call(CONFIRMMESSAGE, {{MGP_KEY_ID, m2}}).rc(), 7);
    EXPECT_EQ(alice.call(CONFIRMMESSAGE, {{MGP_KEY_ID, m1}, {MGP_KEY_RETCODE, "0"}}).rc(), 0);
    EXPECT_EQ(alice.call(CONFIRMMESSAGE, {{MGP_KEY_ID, m1}}).rc(), 6);
    MgpOp q;
    EXPECT_TRUE(wait_until([&] {
        q = admin.call(QUERYMESSAGE, {{MGP_KEY_ID, m1}});
        return q.get(MGP_KEY_STATUS) == "1";
    }, 10s)) << q.get(MGP_KEY_STATUS);

    MgpOp asked = alice.call(REQUESTMESSAGE, {{MGP_KEY_QUEUESIZE, "1"}});
    EXPECT_EQ(asked.op, REQUESTMESSAGE + RESP);
    EXPECT_EQ(asked.rc(), 0);
    MgpOp pushed = alice.read();
    EXPECT_EQ(pushed.op, SENDMESSAGE);
    EXPECT_EQ(pushed.get(MGP_KEY_ID), m2);
    EXPECT_EQ(pushed.get(MGP_KEY_MESSAGE), hex_upper("for alice two"));
    ASSERT_TRUE(alice.send(SENDMESSAGE + RESP, {{MGP_KEY_RETCODE, "0"}}));
    EXPECT_TRUE(wait_until([&] {
        q = admin.call(QUERYMESSAGE, {{MGP_KEY_ID, m2}});
        return q.get(MGP_KEY_STATUS) == "1";
    }, 10s)) << q.get(MGP_KEY_STATUS);
    // Nothing left: the answer has no message.
    MgpOp empty = alice.call(GETFIRSTMESSAGE);
    EXPECT_EQ(empty.rc(), 0);
    EXPECT_FALSE(empty.has(MGP_KEY_ID));

    // A message the client refuses goes to the retry scheme (which fails it by default);
    // one handed out and not confirmed when the session ends is tried again.
    std::string m3 = submit(admin, "46800003", "refused");
    std::string m4 = submit(admin, "46800004", "forgotten");
    MgpOp third;
    ASSERT_TRUE(wait_until([&] {
        third = alice.call(GETFIRSTMESSAGE);
        return third.has(MGP_KEY_ID);
    }, 10s));
    EXPECT_EQ(third.get(MGP_KEY_ID), m3);
    EXPECT_EQ(alice.call(CONFIRMMESSAGE, {{MGP_KEY_ID, m3}, {MGP_KEY_RETCODE, "13"}}).rc(), 0);
    MgpOp fourth = alice.call(GETFIRSTMESSAGE);
    EXPECT_EQ(fourth.get(MGP_KEY_ID), m4);
    alice.close();
    MgpClient again;
    ASSERT_NO_FATAL_FAILURE(session(again, "alice"));
    MgpOp back;
    EXPECT_TRUE(wait_until([&] {
        back = again.call(GETFIRSTMESSAGE);
        return back.has(MGP_KEY_ID);
    }, 20s)) << logs();
    EXPECT_EQ(back.get(MGP_KEY_ID), m4);
    EXPECT_EQ(again.call(CONFIRMMESSAGE, {{MGP_KEY_ID, m4}, {MGP_KEY_RETCODE, "0"}}).rc(), 0);
    EXPECT_NE(admin.call(QUERYMESSAGE, {{MGP_KEY_ID, m3}}).get(MGP_KEY_STATUS), "1");
}

// A control byte in an address is refused at SENDMESSAGE with the address's code and the
// reason. A message that reached a client's queue by another entrance with a value the line
// format cannot carry (a subject with a line break, through HTTP) is answered to the client
// that fetches it with an error, not with silence it waits out, and fails instead of
// staying held for the next client.
TEST_F(Mgp, ControlBytesAreRefusedAndUnsendableMessagesAnswered)
{
    if (!program_installed("curl"))
        GTEST_SKIP() << "curl is not installed";
    int http_port = free_port();
    ASSERT_GT(http_port, 0);
    ASSERT_NO_FATAL_FAILURE(start("9", "",
                                  "CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                                      std::to_string(http_port) + "\nINSTANCES=2\nUSERS=" +
                                      (dir_ / "users.txt").string() + "\n>\n"));
    MgpClient alice;
    ASSERT_NO_FATAL_FAILURE(session(alice, "alice"));
    const struct {
        int key;
        std::string address;
        int code;
    } refused[] = {{MGP_KEY_SOURCEADDR, "46\x01", 9}, {MGP_KEY_DESTADDR, "4670\x7f", 8}};
    for (const auto &r : refused) {
        MgpOptions o = {{MGP_KEY_SOURCEADDR, "4600000"}, {MGP_KEY_DESTADDR, "46700001"},
                        {MGP_KEY_MESSAGE, "x"}};
        for (auto &[k, v] : o)
            if (k == r.key)
                v = r.address;
        MgpOp answer = alice.call(SENDMESSAGE, o);
        EXPECT_EQ(answer.op, SENDMESSAGE + RESP);
        EXPECT_EQ(answer.rc(), r.code);
        EXPECT_TRUE(answer.get(MGP_KEY_REASONTEXT).find("control character") != std::string::npos)
            << answer.get(MGP_KEY_REASONTEXT);
    }

    // Each message to 4680 waits for alice.
    auto via_http = [&](const std::string &dest) {
        ProgramRun r = run_program({"curl", "-sS", "--max-time", "30",
                                    "http://127.0.0.1:" + std::to_string(http_port) +
                                        "/bin/send?USERNAME=admin&PASSWORD=secret&DESTADDR=" + dest +
                                        "&SUBJECT=a%0a002:x&MESSAGE=hi"});
        EXPECT_EQ(r.code, 0) << r.err;
        std::string id = r.out.substr(0, r.out.find('\n'));
        EXPECT_EQ(r.out.substr(id.size()), "\n0\nOK\r\n") << r.out;
        return id;
    };
    std::string first = via_http("46800001");
    MgpOp got;
    ASSERT_TRUE(wait_until([&] {
        got = alice.call(GETFIRSTMESSAGE, {}, 5s);
        return got.op != GETFIRSTMESSAGE + RESP || got.rc() != 0;
    }, 20s)) << logs();
    EXPECT_EQ(got.op, GETFIRSTMESSAGE + RESP) << "no answer";
    EXPECT_EQ(got.rc(), 11);
    EXPECT_FALSE(got.has(MGP_KEY_ID));
    EXPECT_TRUE(got.has(MGP_KEY_QUEUESIZE));
    // Not held: the next fetch is answered as usual.
    EXPECT_EQ(alice.call(GETFIRSTMESSAGE, {}, 5s).rc(), 0);

    std::string second = via_http("46800002");
    ASSERT_TRUE(wait_until([&] {
        got = alice.call(REQUESTMESSAGE, {{MGP_KEY_QUEUESIZE, "1"}}, 5s);
        return got.op != REQUESTMESSAGE + RESP || got.rc() != 0;
    }, 20s)) << logs();
    EXPECT_EQ(got.op, REQUESTMESSAGE + RESP) << "no answer";
    EXPECT_EQ(got.rc(), 11);
    EXPECT_EQ(alice.read(1s).op, -1) << "a message followed the refusal";

    MgpClient admin;
    ASSERT_NO_FATAL_FAILURE(session(admin, "admin"));
    for (const std::string &id : {first, second}) {
        MgpOp q;
        EXPECT_TRUE(wait_until([&] {
            q = admin.call(QUERYMESSAGE, {{MGP_KEY_ID, id}});
            return q.get(MGP_KEY_STATUS) == "3";
        }, 10s)) << id << ": " << q.get(MGP_KEY_STATUS);
    }
}

// FORCECLOSE bouncing one user's sessions ends them and leaves the others.
TEST_F(Mgp, ForcedCloseOfAUsersSessions)
{
    ASSERT_NO_FATAL_FAILURE(start());
    MgpClient bob, alice, admin;
    ASSERT_NO_FATAL_FAILURE(session(bob, "bob"));
    ASSERT_NO_FATAL_FAILURE(session(alice, "alice"));
    ASSERT_NO_FATAL_FAILURE(session(admin, "admin"));
    EXPECT_EQ(admin.call(FORCECLOSE, {{MGP_KEY_CONNECTOR, "mgp"}, {MGP_KEY_MODE, "2"},
                                      {MGP_KEY_XUSERNAME, "bob"}})
                  .rc(),
              0);
    EXPECT_TRUE(bob.closed_by_peer()) << logs();
    EXPECT_EQ(alice.call(GETCONNECTORQUEUE, {{MGP_KEY_CONNECTOR, "park"}}).rc(), 0);
}

}  // namespace
