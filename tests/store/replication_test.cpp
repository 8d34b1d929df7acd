// Balances shared between nodes against a real MariaDB server: the credit table check,
// charges into this node's row, balances summed over all nodes and published to the
// cluster link, peer counters that raise a node's row and never lower it, the summing
// interval, and peer updates arriving while the summing pass runs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "daemon/startup.h"
#include "plugin/corvane-int.h"
#include "runtime/log.h"
#include "store/db.h"
#include "store/userops.h"
#include "support/netutil.h"
#include "support/testutil.h"
#include "support/usertable.h"

namespace {

const char *const kCreditTable =
    "CREATE TABLE zt_zovuser_credits (id INT PRIMARY KEY AUTO_INCREMENT, nodeid INT NOT NULL,"
    " username VARCHAR(64) NOT NULL, colname VARCHAR(64) NOT NULL, p DECIMAL(20,4),"
    " n DECIMAL(20,4), UNIQUE KEY (nodeid, username, colname))";

class ReplicationTest : public testing::Test {
protected:
    TempLogServer logs_;
    UserTable table_;
    bool started_ = false;
    int peer_port_ = free_port();

    // table: the credit table's statement ("" for none).
    void start(const std::string &table, bool link = true)
    {
        logs_.start(XLOG_INFO);
        bool skip = false;
        std::string globals = "NODEID=1\nDBPROFILE=users\n";
        if (link)
            globals += "CORVANE_ME=127.0.0.1:" + std::to_string(free_port()) + "\nCORVANE_PEER_1=127.0.0.1:" + std::to_string(peer_port_) + ", nodeid=2\n";
        std::string why = table_.create(logs_.base(), &skip, ">\n", globals);
        if (skip)
            GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        started_ = true;
        if (!table.empty()) {
            ASSERT_TRUE(UserTable::sql(table));
        }
        ASSERT_TRUE(UserTable::add_user("bal", "password='pw', charge_balance=5", {}));
        use_zovuser_credits = 1;
        user_ops_init(table_.conf);
    }
    void TearDown() override
    {
        user_ops_shutdown();
        use_zovuser_credits = 0;
        if (started_)
            table_.destroy();
    }
    static std::string q(const std::string &sql)
    {
        std::string out;
        EXPECT_TRUE(UserTable::sql(sql, &out)) << sql;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    static int userid() { return std::stoi(q("SELECT userid FROM zt_zovuser WHERE username='bal'")); }
    std::string peer_url() const { return "tcp://127.0.0.1:" + std::to_string(peer_port_); }
    // A CREDIT message from the configured peer (node 2) to this node's link, over a
    // connection from the peer's address.
    void from_peer(const std::string &name, nodeid_t node, double p, double n)
    {
        cv_peer_info_t info;
        info.url = peer_url();
        info.nodeid = 2;
        std::string msg(1, '\0');
        cv_peer_add_peer_info(&msg, CV_FIELD_ME, &info, false, false);
        std::string value = name + '\0';
        cv_credit_append_record(&value, cv_credit_record_t{node, 0, p, n});
        cv_peer_add_field(&msg, CV_FIELD_CREDIT, value.data(), (long)value.size());
        cv_handle_message(user_ops_corvane(), reinterpret_cast<const uint8_t *>(msg.data()), msg.size(),
                          "127.0.0.1");
    }
};

TEST_F(ReplicationTest, IncompleteCreditTableTurnsTheFeatureOff)
{
    struct Case {
        const char *name;
        std::string table;
        int on;
        const char *warning;
    } cases[] = {
        {"no table", "", 0, "zovuser_credits table cannot be found"},
        {"without n", "CREATE TABLE zt_zovuser_credits (id INT, nodeid INT, username VARCHAR(64),"
                      " colname VARCHAR(64), p DECIMAL(20,4))",
         0, "missing the n column"},
        {"complete", kCreditTable, 1, nullptr},
    };
    ASSERT_NO_FATAL_FAILURE(start("", false));
    if (IsSkipped())
        return;
    for (const Case &c : cases) {
        user_ops_shutdown();
        ASSERT_TRUE(UserTable::sql("DROP TABLE IF EXISTS zt_zovuser_credits"));
        if (!c.table.empty()) {
            ASSERT_TRUE(UserTable::sql(c.table));
        }
        use_zovuser_credits = 1;
        log_capture();
        user_ops_init(table_.conf);
        EXPECT_EQ(use_zovuser_credits, c.on) << c.name;
        bool warned = false;
        for (const std::string &l : captured_lines())
            warned = warned || (c.warning != nullptr && contains(l, c.warning));
        EXPECT_EQ(warned, c.warning != nullptr) << c.name;
    }
}

TEST_F(ReplicationTest, ChargesGoToThisNodesRowAndTheBalanceIsTheSumOverNodes)
{
    ASSERT_NO_FATAL_FAILURE(start(kCreditTable));
    if (IsSkipped())
        return;
    ASSERT_NE(user_ops_corvane(), nullptr);
    ASSERT_TRUE(UserTable::sql("INSERT INTO zt_zovuser_credits (nodeid, username, colname, p, n)"
                               " VALUES (2, 'bal', 'charge_balance', 5, 0)"));
    dbprofile_t *profile = db_findprofile("users");
    user_add_op(profile, userid(), "bal", COL_CHARGE_BALANCE, " + 0.0001", " + 0.0001 + 0.0002");
    user_ops_flush(1);
    EXPECT_EQ(q("SELECT p, n FROM zt_zovuser_credits WHERE nodeid = 1"), "0.0001\t0.0003");
    EXPECT_EQ(q("SELECT charge_balance FROM zt_zovuser WHERE username='bal'"), "4.9998");
    // This node's row goes to the cluster as its share.
    pthread_mutex_lock(&user_ops_corvane()->pn_lock);
    cv_pn_t &pn = user_ops_corvane()->pns["bal/charge_balance"];
    ASSERT_EQ(pn.entries.size(), 1u);
    EXPECT_EQ(pn.entries[0].nodeid, 1u);
    EXPECT_DOUBLE_EQ(pn.entries[0].p, 0.0001);
    EXPECT_DOUBLE_EQ(pn.entries[0].n, 0.0003);
    pthread_mutex_unlock(&user_ops_corvane()->pn_lock);
    // The user table itself is left to the summing.
    EXPECT_EQ(q("SELECT COUNT(*) FROM zt_zovuser_credits"), "2");
}

TEST_F(ReplicationTest, PeerCountersRaiseANodesRowAndNeverLowerIt)
{
    ASSERT_NO_FATAL_FAILURE(start(kCreditTable));
    if (IsSkipped())
        return;
    struct Case {
        const char *name;
        const char *counter;
        double p, n;
        const char *row;     // node 2's row of the column afterwards
        const char *balance; // after a summing pass
    } cases[] = {
        {"a name without a column is the balance", "bal", 7, 1, "7.0000\t1.0000", "6.0000"},
        {"higher totals are taken", "bal/charge_balance", 9, 2, "9.0000\t2.0000", "7.0000"},
        {"lower totals leave the row", "bal/charge_balance", 3, 1, "9.0000\t2.0000", "7.0000"},
        {"one higher, one lower: the greater of each", "bal/charge_balance", 8, 4, "9.0000\t4.0000",
         "5.0000"},
    };
    for (const Case &c : cases) {
        cv_counter_value_t v{c.counter, 2, 0, c.p, c.n};
        user_counter_cb(user_ops_corvane(), &v);
        EXPECT_EQ(q("SELECT p, n FROM zt_zovuser_credits WHERE nodeid = 2 AND colname = 'charge_balance'"),
                  c.row)
            << c.name;
        user_ops_flush(1);
        EXPECT_EQ(q("SELECT charge_balance FROM zt_zovuser WHERE username='bal'"), c.balance) << c.name;
    }
    // Over the link: a configured peer's own share reaches the table through the callback.
    from_peer("bal/charge_balance", 2, 11.5, 4);
    EXPECT_TRUE(wait_until([] {
        return q("SELECT p FROM zt_zovuser_credits WHERE nodeid = 2 AND colname = 'charge_balance'") ==
               "11.5000";
    }));
}

TEST(ReplicationInterval, SummedAtOnceThenAfterDoublingIntervalsUpToAboutAnHour)
{
    user_replication_info_t e{"bal", "charge_balance", 0, 2, 1, 0, 0};
    struct Step {
        time_t now;
        int due;
        long delta;
    } steps[] = {
        {1000, 1, 2},    // marked: at once, next in 2
        {1001, 0, 2},    {1002, 1, 4}, {1005, 0, 4}, {1006, 1, 8}, {1014, 1, 16},
        {1030, 1, 32},   {1062, 1, 64}, {1126, 1, 128}, {1254, 1, 256}, {1510, 1, 512},
        {2022, 1, 1024}, {3046, 1, 2048},
        {5094, 1, 3600 - 17}, // past 3599: an hour less the random part
        {5094 + 3583, 1, 3600 - 17},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(user_replication_due(&e, s.now, 17), s.due) << s.now;
        EXPECT_EQ(e.delta, s.delta) << s.now;
    }
    // Marking again starts over at 2 seconds.
    e.flags |= 1;
    e.delta = 2;
    EXPECT_EQ(user_replication_due(&e, 9000, 17), 1);
    EXPECT_EQ(e.replicate_after, 9002);
}

// Peer updates arrive on the link's thread (SQL, then user_info_lock) while the summing
// pass runs on another (user_info_lock, then the link): no deadlock, no lock-order report
// under TSan, and the table ends with the greatest totals.
TEST_F(ReplicationTest, PeerUpdatesWhileTheSummingPassRuns)
{
    ASSERT_NO_FATAL_FAILURE(start(kCreditTable));
    if (IsSkipped())
        return;
    dbprofile_t *profile = db_findprofile("users");
    int id = userid();
    std::atomic<bool> stop{false};
    std::thread summing([&] {
        while (!stop) {
            user_add_op(profile, id, "bal", COL_CHARGE_BALANCE, "", " + 0.0001");
            user_ops_flush(1);
        }
    });
    for (int i = 1; i <= 40; i++)
        from_peer("bal/charge_balance", 2, 10 + i, i);
    stop = true;
    summing.join();
    EXPECT_EQ(q("SELECT p, n FROM zt_zovuser_credits WHERE nodeid = 2"), "50.0000\t40.0000");
    // A change that nets to nothing marks the pair, so that this pass sums it.
    user_add_op(profile, id, "bal", COL_CHARGE_BALANCE, " + 0.0001", " + 0.0001");
    user_ops_flush(1);
    std::string own = q("SELECT p - n FROM zt_zovuser_credits WHERE nodeid = 1");
    EXPECT_EQ(q("SELECT charge_balance FROM zt_zovuser WHERE username='bal'"),
              q("SELECT FORMAT(10 + " + own + ", 4)"));
}

} // namespace
