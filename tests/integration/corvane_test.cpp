// zovd nodes on loopback that charge the same balance user, each with its own database
// (or one shared), linked by the cluster link: balances converge to the sum over all
// nodes, a restarted node catches up, and hostile traffic sent with nngcat moves nothing.
// Node n links on 127.0.0.n, so that each is known by the address its connections leave
// from and a message from elsewhere that names it is not taken.
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message/mgpkeys.h"
#include "plugin/corvane-int.h"
#include "support/mariadb.h"
#include "support/mgpclient.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/usertable.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

enum { GETCORVANEINFO = 38 };

// One daemon of the cluster, with its directory, SMSC and ports.
class ZovdNode : public ZovdProcess {
public:
    ZovdNode(int id) : ZovdProcess(ZOVD_BIN, "zovdnode", 0x7A000000 + (id << 22)), id_(id) {}
    void TestBody() override {}
    using ZovdProcess::config;
    using ZovdProcess::logs;
    using ZovdProcess::SetUp;
    using ZovdProcess::start_daemon;
    using ZovdProcess::stop_daemon;
    using ZovdProcess::TearDown;
    std::string log_of(const std::string &file) const { return log(file); }
    pid_t &daemon() { return daemon_; }
    const TempDir &dir() const { return dir_; }

    int id_;
    int link_port = 0;
    int smpp_port = 0;
    int mgp_port = 0;
    std::string database;
    NodePeer smsc;
    std::string smsc_port;
};

std::string trimmed(std::string v)
{
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
        v.pop_back();
    return v;
}

class ZovdCluster : public testing::Test {
protected:
    std::vector<std::unique_ptr<ZovdNode>> nodes;
    std::string socket;

    // n nodes, each linked with every other; shared: one database for all.
    void make(int n, bool shared)
    {
        if (!node_installed())
            GTEST_SKIP() << "node is not installed";
        const MariaDbServer *server = nullptr;
        std::string why;
        MARIADB_REQUIRE(server, why);
        socket = server->socket;
        ASSERT_TRUE(UserTable::create_tables());
        for (int i = 1; i <= n; i++) {
            auto node = std::make_unique<ZovdNode>(i);
            node->SetUp();
            node->database = shared ? "zc1" : "zc" + std::to_string(i);
            node->link_port = free_port();
            node->smpp_port = free_port();
            node->mgp_port = free_port();
            ASSERT_GT(node->link_port, 0);
            node->smsc_port = node->smsc.listen("smpp_smsc.js");
            ASSERT_FALSE(node->smsc_port.empty());
            if (!shared || i == 1) {
                ASSERT_NO_FATAL_FAILURE(make_database(node->database));
            }
            nodes.push_back(std::move(node));
        }
        for (auto &node : nodes)
            write_config(*node);
    }

    void make_database(const std::string &db)
    {
        ASSERT_EQ(mariadb_root_sql(
                      "DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + "; USE " + db +
                      "; CREATE TABLE zt_zovuser LIKE zu.zt_zovuser;"
                      " CREATE TABLE zt_zovuseraccess LIKE zu.zt_zovuseraccess;"
                      " CREATE TABLE zt_zovsystem (keyname VARCHAR(64) NOT NULL, value VARCHAR(255));"
                      " INSERT INTO zt_zovsystem VALUES ('zovschema', '47');"
                      " CREATE TABLE zt_zovuser_credits (id INT PRIMARY KEY AUTO_INCREMENT,"
                      " nodeid INT NOT NULL, username VARCHAR(64) NOT NULL, colname VARCHAR(64) NOT NULL,"
                      " p DECIMAL(20,4), n DECIMAL(20,4), UNIQUE KEY (nodeid, username, colname));"
                      " INSERT INTO zt_zovuser (username, password, charge_balance) VALUES ('bal', 'pw', 5);"
                      " INSERT INTO zt_zovuseraccess (userid, connector, ipstr) SELECT userid, '*', ''"
                      " FROM zt_zovuser WHERE username = 'bal'"),
                  0);
    }

    static std::string link_host(const ZovdNode &node) { return "127.0.0." + std::to_string(node.id_); }

    void write_config(ZovdNode &node)
    {
        std::string peers;
        int k = 1;
        for (auto &other : nodes)
            if (other.get() != &node)
                peers += "CORVANE_PEER_" + std::to_string(k++) + "=" + link_host(*other) + ":" +
                         std::to_string(other->link_port) + ", nodeid=" + std::to_string(other->id_) + "\n";
        write_file(node.dir() / "routes.txt", "%46 out\n");
        // The cluster's status is an administrator's to read.
        write_file(node.dir() / "mgpusers.txt", "admin secret ADMIN\n");
        node.config("TABLE_PREFIX=zt_\nDEFAULT_CHARGE=0.0001\nNODEID=" + std::to_string(node.id_) +
                    "\nUSE_ZOVUSER_CREDIT=1\nCORVANE_ME=" + link_host(node) + ":" + std::to_string(node.link_port) +
                    "\n" + peers + "DBPROFILE=users\nROUTING=" + (node.dir() / "routes.txt").string() +
                    "\nDB users <\nTYPE=MYSQL\nHOST=localhost\nUSERNAME=root\nDBNAME=" + node.database +
                    "\nSOCKET=" + socket + "\n>\n" +
                    "CONNECTOR smpp <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                    std::to_string(node.smpp_port) + "\nINSTANCES=2\nUSERDB=users\n>\n" +
                    "CONNECTOR mgp <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                    std::to_string(node.mgp_port) + "\nINSTANCES=2\nUSERS=" +
                    (node.dir() / "mgpusers.txt").string() + "\n>\n" +
                    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + node.smsc_port +
                    "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\n>\n");
    }

    void TearDown() override
    {
        for (auto &node : nodes)
            node->TearDown();
    }

    std::string all_logs()
    {
        std::string out;
        for (auto &node : nodes)
            out += "==== node " + std::to_string(node->id_) + "\n" + node->logs();
        return out;
    }

    std::string sql(const std::string &db, const std::string &text)
    {
        std::string v;
        EXPECT_EQ(mariadb_root_sql("USE " + db + "; " + text, &v), 0) << text;
        return trimmed(v);
    }

    std::string balance(ZovdNode &node)
    {
        return sql(node.database, "SELECT charge_balance FROM zt_zovuser WHERE username='bal'");
    }

    // The states of the node's peers in its GETCORVANEINFO answer.
    std::vector<std::string> peer_states(ZovdNode &node)
    {
        MgpClient c;
        if (!c.connect(node.mgp_port) || c.logon("admin", "secret").rc() != 0)
            return {};
        MgpOp info = c.call(GETCORVANEINFO, {}, 10s);
        EXPECT_EQ(info.rc(), 0);
        return info.all(MGP_KEY_STATE);
    }

    // The addresses in the node's GETCORVANEINFO answer: its own, then its peers'.
    std::vector<std::string> peer_addresses(ZovdNode &node)
    {
        MgpClient c;
        if (!c.connect(node.mgp_port) || c.logon("admin", "secret").rc() != 0)
            return {};
        return c.call(GETCORVANEINFO, {}, 10s).all(MGP_KEY_ADDRESS);
    }

    bool all_active(ZovdNode &node, size_t peers)
    {
        std::vector<std::string> states = peer_states(node);
        if (states.size() != peers)
            return false;
        for (const std::string &s : states)
            if (s != "ACTIVE")
                return false;
        return true;
    }

    // n messages of bal through the node's SMPP connector, each taken by its SMSC.
    void charge(ZovdNode &node, int n)
    {
        NodePeer esme;
        ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(node.smpp_port), "bal", "pw", "34"}));
        ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << node.logs();
        for (int i = 0; i < n; i++) {
            esme.send("submit 4600000 4670000" + std::to_string(i) + " " + hex_upper("paid"));
            ASSERT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0") << node.logs();
            ASSERT_FALSE(node.smsc.expect("submit_sm", 30s).empty()) << node.logs();
        }
    }

    // Every node's balance is the sum of p minus n over every node's row of its database.
    void expect_converged(const std::string &want)
    {
        for (auto &node : nodes) {
            std::string last;
            EXPECT_TRUE(wait_until([&] { return (last = balance(*node)) == want; }, 60s))
                << "node " << node->id_ << ": " << last << "\n"
                << sql(node->database, "SELECT nodeid, colname, p, n FROM zt_zovuser_credits") << "\n"
                << all_logs();
            // Its database holds every node's row that made the balance; the rows of peers
            // are written by the link's callback, which runs after the balance is visible.
            std::string rows;
            EXPECT_TRUE(wait_until([&] {
                return (rows = sql(node->database,
                                   "SELECT SUM(p) - SUM(n) FROM zt_zovuser_credits"
                                   " WHERE username = 'bal' AND colname = 'charge_balance'")) ==
                       want;
            }, 60s)) << "node " << node->id_ << ": " << rows;
        }
    }
};

TEST_F(ZovdCluster, TwoNodesChargeOneUserAndBalancesConvergeAfterARestart)
{
    ASSERT_NO_FATAL_FAILURE(make(2, false));
    ZovdNode &n1 = *nodes[0], &n2 = *nodes[1];
    // The top-up is node 1's row: node 2 learns it only over the link.
    sql(n1.database, "INSERT INTO zt_zovuser_credits (nodeid, username, colname, p, n)"
                     " VALUES (1, 'bal', 'charge_balance', 5, 0)");
    ASSERT_NO_FATAL_FAILURE(n1.start_daemon(0));
    ASSERT_NO_FATAL_FAILURE(n2.start_daemon(0));
    ASSERT_TRUE(wait_until([&] { return all_active(n1, 1) && all_active(n2, 1); }, 90s)) << all_logs();
    expect_converged("5.0000");

    ASSERT_NO_FATAL_FAILURE(charge(n1, 1));
    ASSERT_NO_FATAL_FAILURE(charge(n2, 2));
    expect_converged("4.9997");

    // Node 2 away for a while: node 1 pauses it, charges go on, and once node 2 is back
    // the link heals and node 2 catches up.
    n2.stop_daemon();
    ASSERT_TRUE(wait_until([&] { return contains(n1.log_of("corvane"), "will pause outgoing traffic"); }, 30s))
        << all_logs();
    ASSERT_NO_FATAL_FAILURE(charge(n1, 2));
    ASSERT_TRUE(wait_until([&] { return balance(n1) == "4.9995"; }, 30s)) << all_logs();
    ASSERT_NO_FATAL_FAILURE(n2.start_daemon(1));
    ASSERT_TRUE(wait_until([&] { return all_active(n1, 1) && all_active(n2, 1); }, 90s)) << all_logs();
    expect_converged("4.9995");
    for (auto &node : nodes)
        node->stop_daemon();
}

TEST_F(ZovdCluster, ThreeNodesOnOneDatabaseAndHostileTrafficMovesNothing)
{
    ASSERT_NO_FATAL_FAILURE(make(3, true));
    sql("zc1", "INSERT INTO zt_zovuser_credits (nodeid, username, colname, p, n)"
               " VALUES (1, 'bal', 'charge_balance', 5, 0)");
    for (auto &node : nodes)
        ASSERT_NO_FATAL_FAILURE(node->start_daemon(0));
    for (auto &node : nodes)
        ASSERT_TRUE(wait_until([&] { return all_active(*node, 2); }, 90s)) << all_logs();
    for (auto &node : nodes)
        ASSERT_NO_FATAL_FAILURE(charge(*node, 1));
    expect_converged("4.9997");

    if (access("/usr/bin/nngcat", X_OK) != 0)
        GTEST_SKIP() << "nngcat is not installed";
    ZovdNode &n1 = *nodes[0];
    std::string me3 = "tcp://127.0.0.3:" + std::to_string(nodes[2]->link_port);
    std::string stranger = "tcp://127.0.0.1:" + std::to_string(free_port());
    auto me = [](const std::string &url, nodeid_t id, int field = CV_FIELD_ME) {
        cv_peer_info_t info;
        info.url = url;
        info.nodeid = id;
        std::string out;
        cv_peer_add_peer_info(&out, field, &info, false, false);
        return out;
    };
    auto credit = [](double p, double n, nodeid_t node) {
        std::string value = std::string("bal/charge_balance") + '\0';
        cv_credit_append_record(&value, cv_credit_record_t{node, 0, p, n});
        std::string out;
        cv_peer_add_field(&out, CV_FIELD_CREDIT, value.data(), (long)value.size());
        return out;
    };
    auto field = [](uint32_t number, uint32_t len) {
        return std::string(reinterpret_cast<const char *>(&number), 4) +
               std::string(reinterpret_cast<const char *>(&len), 4);
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A loopback address stands for any host a forger would have the node dial.
    const std::string listed = "tcp://127.0.0.9:7009";
    auto raw = [&](int number, const std::string &value) {
        std::string out;
        cv_peer_add_field(&out, number, value.data(), (long)value.size());
        return out;
    };
    std::vector<std::string> hostile = {
        // Node 3's ME from this host, not from node 3's address: a share and a peer list.
        std::string(1, '\0') + me(me3, 3) + credit(0, 999999, 3),
        std::string(1, '\0') + me(me3, 3) + me(listed, 9, CV_FIELD_PEER),
        std::string(1, '\0') + me(me3, 77) + credit(0, 999999, 1) + credit(0, 999999, 2),
        // A stranger offers a key of its own, then sends data under it naming node 3.
        std::string(1, '\1') + me(stranger, 9) + raw(CV_FIELD_AES_KEY, std::string(256, 'k')),
        std::string(1, '\3') + me(me3, 3) + raw(CV_FIELD_SENDER_AES_DIGEST, std::string(32, 'd')) +
            raw(CV_FIELD_AES_INIT_VECTOR, std::string(16, 'i')) +
            raw(CV_FIELD_ENCRYPTED_DATA, std::string(64, 'e')) + credit(0, 999999, 3),
        std::string(1, '\7') + me(me3, 3) + credit(0, 100, 3),
        std::string(1, '\0') + me(me3, 3) + field(CV_FIELD_CREDIT, 400) + "short",
        std::string(1, '\0') + me(me3, 3) + field(CV_FIELD_PEER, 0x80000000u),
        std::string(1, '\0') + me(me3, 3) + credit(nan, 0, 3),
        std::string(1, '\0') + me(me3, 3) + credit(0, inf, 3),
        std::string(1, '\0') + me(me3, 3) + credit(-100, 0, 3),
        std::string(1, '\0') + me(stranger, 9) + credit(0, 100, 9) + credit(0, 100, 1) +
            me("tcp://127.0.0.1:1", 10, CV_FIELD_PEER),
        std::string(1, '\4') + me(me3, 3),
        // A stranger's ME with a URL that nng's parser overran a buffer on.
        std::string(1, '\0') + raw(CV_FIELD_ME, std::string("ttcp://10.0.7001\xff@", 18) + '\0' +
                                                    std::string("\x03\x00\x00\x01", 4)),
    };
    for (int i = 0; i < 100; i++)
        hostile.push_back(std::string(1, '\0') + me("tcp://127.0.0.1:" + std::to_string(2000 + i), 50));
    // Sent from node 2's address (a user on node 2's host): from any address that is no
    // peer's the connection is closed before a message is read.
    for (size_t i = 0; i < hostile.size(); i++) {
        std::string file = (n1.dir() / ("hostile" + std::to_string(i))).string();
        write_file(file, hostile[i]);
        ASSERT_EQ(system(("/usr/bin/nngcat --push0 --dial 'tcp://127.0.0.2;127.0.0.1:" +
                          std::to_string(n1.link_port) + "' --file " + file + " >/dev/null 2>&1")
                             .c_str()),
                  0);
    }
    // (nngcat may count its message as sent before the connection is closed.)
    (void)!system(("timeout 10 /usr/bin/nngcat --push0 --dial 'tcp://127.0.0.9;127.0.0.1:" +
                   std::to_string(n1.link_port) + "' --file " + (n1.dir() / "hostile0").string() +
                   " >/dev/null 2>&1")
                      .c_str());
    EXPECT_TRUE(wait_until([&] { return contains(n1.log_of("general"), "127.0.0.9, which is no peer's address"); }, 30s))
        << all_logs();
    // Still running, the configured peers back to ACTIVE within seconds, no stranger
    // recorded, and no balance moved.
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> s = peer_states(n1);
        int active = 0;
        for (const std::string &x : s)
            active += x == "ACTIVE";
        return active >= 2 && s.size() == 2;
    }, 30s)) << all_logs();
    EXPECT_EQ(sql("zc1", "SELECT COUNT(*) FROM zt_zovuser_credits WHERE nodeid NOT IN (1, 2, 3)"), "0");
    std::vector<std::string> addresses = peer_addresses(n1);
    EXPECT_FALSE(addresses.empty());
    EXPECT_EQ(std::count(addresses.begin(), addresses.end(), listed), 0) << "a forged peer list was followed";
    EXPECT_TRUE(wait_until([&] { return contains(n1.log_of("general"), "not from its address; ignored"); }, 30s))
        << all_logs();
    for (auto &node : nodes) {
        EXPECT_EQ(balance(*node), "4.9997");
        node->stop_daemon();
    }
}

} // namespace
