// The status lists of MGP: connectors with their active instances, plug-ins, database
// profiles with their handles, and database requests against a real MariaDB server.
#include "routing/mgpstatus.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/proxy.h"
#include "message/mgp.h"
#include "message/ratecounter.h"
#include "runtime/log.h"
#include "runtime/pbuf.h"
#include "store/db.h"
#include "support/ccfixture.h"
#include "support/ccregistry.h"
#include "support/dbconf.h"
#include "support/mariadb.h"
#include "support/mgplines.h"
#include "support/testutil.h"

namespace {

using Lines = std::vector<std::string>;

// A list that frees itself.
struct Reply {
    mgp_oh_t oh;
    Reply() { mgp_oh_init(&oh, 10); }
    ~Reply() { mgp_oh_destroy(&oh); }
    Lines lines() const { return mgp_lines(&oh); }
};

class MgpConnectorInfoTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(mgp_init_options(), 0); }
    void SetUp() override { logs_.start(XLOG_DEBUG2); }

    TestConnector *add(const char *name, int type, int instances)
    {
        auto &c = members_.emplace_back(std::make_unique<TestConnector>(PROTOCOL_SMPP, name));
        c->conn->type = type;
        c->conn->instances = instances;
        c->conn->maxqueuesize = -1;
        c->conn->maxqueuesize_soft = -1;
        registry_.add(c->conn);
        return c.get();
    }
    static void set_state(connectorchild_t *cc, thread_state_t state, int bindtype)
    {
        mutex_lock(cc->threadlock);
        cc->threadstate = state;
        cc->bindtype = bindtype;
        mutex_unlock(cc->threadlock);
    }

    TempLogServer logs_;
    ConnectorRegistry registry_;
    std::vector<std::unique_ptr<TestConnector>> members_;
};

// All connectors sorted by name, a gone one left out, idle instances left out, the queue
// maxima only when set, and the fields of busy instances in their order.
TEST_F(MgpConnectorInfoTest, ListLayout)
{
    const time_t start = 1700000040; // a whole minute
    const time_t now = start + 10;

    TestConnector *out = add("smsc2", CONNECTOR_TYPE_OUT, 3);
    out->conn->loglevel = XLOG_DEBUG2;
    out->conn->maxqueuesize = 100;
    qstats_inc2(out->conn->qstats, 30, start); // 3 a second over the 10 seconds so far
    connectorchild_t *bound = out->cc;
    set_state(bound, KAXTHREADSTATE_BOUND, BINDTYPE_TRX);
    mutex_lock(bound->userlock);
    bound->remoteip = xstrdup("192.0.2.7");
    bound->username = xstrdup("esme1");
    mutex_unlock(bound->userlock);
    connectorchild_t *orphan = connector_createchild(out->conn); // partner gone
    set_state(orphan, KAXTHREADSTATE_CONNECTED, BINDTYPE_TX); // not bound: no MODE
    orphan->proxy_state = PROXY_CONNECTED;
    connector_createchild(out->conn); // idle: left out
    cc_register_instance(bound);
    cc_register_instance(orphan);
    cc_unregister_instance(orphan); // one in use now, two at most

    TestConnector *in = add("app1", CONNECTOR_TYPE_IN, 1);
    in->conn->maxqueuesize_soft = 0;
    bound->proxy_state = PROXY_SLAVE;
    pbuf_append(bound->proxyinfo->entries, proxyentryinfo_create(in->cc));

    TestConnector *gone = add("aaa-gone", CONNECTOR_TYPE_OUT, 1);
    connector_setflags(gone->conn, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);

    const Lines app1 = {"CONNECTOR=app1", "TYPE=1", "PROTOCOL=" + std::to_string(PROTOCOL_SMPP),
                        "INSTANCES=1", "INSTANCES_INUSE=0", "MAXINSTANCES=0", "STATE=2",
                        "QUEUESIZE=0", "QSTATS1=0.00", "QSTATS5=0.00", "QSTATS15=0.00",
                        "MAXQUEUESIZE_SOFT=0"};
    Lines smsc2 = {"CONNECTOR=smsc2", "TYPE=2", "PROTOCOL=" + std::to_string(PROTOCOL_SMPP),
                   "INSTANCES=3", "INSTANCES_INUSE=1", "MAXINSTANCES=2", "STATE=8",
                   "QUEUESIZE=0", "QSTATS1=3.00", "QSTATS5=1.11", "QSTATS15=0.43",
                   "MAXQUEUESIZE=100",
                   "INSTANCE=0", "STATE=8", "MODE=3", "REMOTEIP=192.0.2.7", "USERNAME=esme1",
                   std::string("PROXY=") + cc_name(in->cc), "QSTATS1=0.00", "QSTATS5=0.00",
                   "QSTATS15=0.00",
                   "INSTANCE=1", "STATE=1", "PROXY=disconnecting", "QSTATS1=0.00",
                   "QSTATS5=0.00", "QSTATS15=0.00"};
    Lines all = app1;
    all.insert(all.end(), smsc2.begin(), smsc2.end());

    Reply r;
    mgp_genconnectorinfo(nullptr, &r.oh, now);
    EXPECT_EQ(r.lines(), all);
    EXPECT_TRUE(wait_until(
        [&] { return contains(logs_.log("debug"), "smsc2 fetch data for instances"); }));

    Reply one;
    mgp_genconnectorinfo(out->conn, &one.oh, now);
    EXPECT_EQ(one.lines(), smsc2);
}

// No plug-in framework has queues yet: the list stays empty.
TEST(MgpPluginInfoTest, NoQueuesNoLines)
{
    ASSERT_EQ(mgp_init_options(), 0);
    Reply r;
    EXPECT_EQ(mgp_genplugininfo(nullptr, &r.oh), 0);
    EXPECT_EQ(r.lines(), Lines{});
}

class MgpDbTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(mgp_init_options(), 0); }
    void SetUp() override
    {
        logs_.start(XLOG_DEBUG);
        db_.init();
        std::string why;
        const MariaDbServer *server = nullptr;
        MARIADB_REQUIRE(server, why);
        ASSERT_EQ(mariadb_root_sql("DROP DATABASE IF EXISTS zs; CREATE DATABASE zs; USE zs;"
                                   "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY,"
                                   " a VARCHAR(10), b VARCHAR(10));"
                                   "INSERT INTO t (a, b) VALUES ('x', 'y'), ('p', NULL),"
                                   " ('q''s', 'r')"),
                  0);
        why = db_.create(logs_.base(), "DB main <\nTYPE=MYSQL\nHOST=localhost\nUSERNAME=root\n"
                                       "DBNAME=zs\nINSTANCES=2\nSOCKET=" + server->socket +
                                           "\n>\nDB other <\nTYPE=MYSQL\nDBNAME=nothere\n>\n");
        ASSERT_EQ(why, "");
    }
    void TearDown() override { db_.destroy(); }

    TempLogServer logs_;
    DbConf db_;
};

// One profile, all in registration order, an unknown one; a busy handle is counted without
// a line of its own, and the list neither waits for it nor reaches back when it returns.
TEST_F(MgpDbTest, DbInfo)
{
    Reply warm; // one handle made and idle again
    ASSERT_EQ(do_dbrequest("main", "SELECT 1", &warm.oh), 0);

    const Lines main = {"NAME=main", "TYPE=MYSQL", "DBNAME=zs", "INSTANCES=1", "INSTANCE=0",
                        "STATE=1"};
    const Lines other = {"NAME=other", "TYPE=MYSQL", "DBNAME=nothere", "INSTANCES=0"};
    Reply all;
    EXPECT_EQ(mgp_gendbinfo(nullptr, &all.oh), 0);
    Lines both = main;
    both.insert(both.end(), other.begin(), other.end());
    EXPECT_EQ(all.lines(), both);

    Reply one;
    EXPECT_EQ(mgp_gendbinfo("other", &one.oh), 0);
    EXPECT_EQ(one.lines(), other);

    Reply unknown;
    EXPECT_EQ(mgp_gendbinfo("nosuch", &unknown.oh), 5);
    EXPECT_EQ(unknown.lines(), Lines{});

    DBH *busy = dbh_fetch(db_findprofile("main"));
    ASSERT_NE(busy, nullptr);
    {
        Reply r;
        EXPECT_EQ(mgp_gendbinfo("main", &r.oh), 0);
        EXPECT_EQ(r.lines(), (Lines{"NAME=main", "TYPE=MYSQL", "DBNAME=zs", "INSTANCES=1"}));
    }
    dbh_release(busy); // the list above is gone: nothing may be added to it now
    Reply again;
    EXPECT_EQ(do_dbrequest("main", "SELECT 1", &again.oh), 0);
}

// Rows as hexadecimal fields (NULL fields left out), the insert id of a statement without
// columns, UTF-8 results, a failing statement and an unknown profile.
TEST_F(MgpDbTest, DbRequest)
{
    struct Case {
        const char *profile;
        const char *sql;
        int rc;
        Lines reply;
    };
    const Case cases[] = {
        {"main", "SELECT a, b FROM t ORDER BY id", 0,
         {"ID=0", "DBNAME=a", "DBNAME=b", "DBDATA=78", "DBDATA=79", "DBDATA=70",
          "DBDATA=712773", "DBDATA=72"}},
        {"main", "INSERT INTO t (a) VALUES ('n')", 0, {"ID=4"}},
        {"main", "UPDATE t SET b = 'z' WHERE a = 'n'", 0, {"ID=0"}},
        {"main", "SELECT b AS bee FROM t WHERE a = 'n'", 0, {"ID=0", "DBNAME=bee", "DBDATA=7A"}},
        {"main", "SELECT 'gr\xC3\xBC\xC3\x9F' AS g", 0,
         {"ID=0", "DBNAME=g", "DBDATA=6772C3BCC39F"}},
        {"main", "SELECT nosuchcolumn FROM t", 14, {}},
        {"main", "SELEKT 1", 14, {}},
        {"nosuch", "SELECT 1", 5, {}},
    };
    for (const Case &c : cases) {
        Reply r;
        EXPECT_EQ(do_dbrequest(c.profile, c.sql, &r.oh), c.rc) << c.sql;
        EXPECT_EQ(r.lines(), c.reply) << c.sql;
    }
    EXPECT_TRUE(wait_until([&] { return contains(logs_.log("debug"), "done, ret = 14"); }));
}

} // namespace
