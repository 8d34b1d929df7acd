// The route log in both of its stores: the SQL tables of the global profile on a real
// MariaDB server (rows after adding and updating a message, a reloaded message, report
// statuses, lookups, ids from peers that try to break out of the statement) and the local
// message status store (sizes, lookups, the fallback when SQL cannot be used).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/ccqueue.h"
#include "connector/ccsettings.h"
#include "connector/connectorqueue.h"
#include "daemon/dynconf3.h"
#include "daemon/startup.h"
#include "message/dlr.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "routing/routelist.h"
#include "routing/routelog.h"
#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "runtime/seqno.h"
#include "store/backend.h"
#include "store/db.h"
#include "store/dbdriver.h"
#include "store/dbmysql.h"
#include "store/qeinfodb.h"
#include "support/dbconf.h"
#include "support/mariadb.h"
#include "support/messagepath.h"
#include "support/testutil.h"

namespace {

// The save state of a live option as the message's walk hands it out; 0 when absent.
int live_state(QE *qe, int key)
{
    struct Want {
        int key;
        int state;
    } want{key, 0};
    qe_foreach_option(
        qe,
        [](mgp_option_t *o, void *arg) {
            Want *w = (Want *)arg;
            if (o->key == w->key)
                w->state = o->state;
        },
        &want);
    return want.state;
}

class RouteLogTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(mgp_init_options(), 0); }
    void SetUp() override
    {
        logs_.start(XLOG_DEBUG);
        db_.init();
        saved_spooldir_ = spooldir;
        spooldir = xstrdup(spool_.c_str());
        qeinfo_db_setbackend(BACKEND_TC);
    }
    void TearDown() override
    {
        routelog_destroy();
        db_.destroy();
        kax_free(spooldir);
        spooldir = saved_spooldir_;
    }
    // Reads the configuration, creates its profiles and starts the route log on it as the
    // daemon does: init, then load.
    void start(const std::string &text)
    {
        ASSERT_EQ(db_.create(logs_.base(), text), "") << logs_.log("general");
        ASSERT_EQ(routelog_init(db_.conf), 0) << logs_.log("general");
        routelog_load();
    }

    // A message with an id, a source, a user, a body and one option without a column.
    static QE *message(const char *id)
    {
        QE *qe = qe_create();
        qe_option_add(qe, MGP_KEY_ID, id);
        qe_option_add(qe, MGP_KEY_SOURCEADDR, "4711");
        qe_option_add(qe, MGP_KEY_USERNAME, "o'brien\\");
        qe_option_add(qe, MGP_KEY_MESSAGE, "hello");
        qe_option_add(qe, MGP_KEY_SUBJECT, "subj");
        qe_option_addtime(qe, MGP_KEY_STARTSECS, 1700000000);
        return qe;
    }

    // Messages received on the connector "in" and routed by its routing file to "out",
    // whose peer accepts them: the ids, once every message has been finished as delivered.
    std::vector<std::string> pass_two_connectors(const std::vector<std::string> &dests)
    {
        std::vector<std::string> ids;
        MessagePath mp(1, 4);
        std::string routes = spool_.path() + "/routes";
        write_file(routes, "%467 out\n");
        routelist_t *list = routelist_load(nullptr, routes.c_str());
        EXPECT_EQ(routelist_loadit(list), 1);
        mp.in.connector->settings->routelist = list;
        mp.out->maxqueuesize = -1; // no limits, as the section reader leaves them
        mp.out->maxqueuesize_soft = -1;
        mp.start();
        for (const std::string &dest : dests) {
            QE *qe = mp.entry(dest, "hello " + dest);
            qe_option_delete(qe, MGP_KEY_ROUTE); // the routing file decides
            qeid_t id{};
            EXPECT_EQ(mp.receive(qe, &id), 0);
            ids.push_back(id.id_s);
        }
        EXPECT_TRUE(mp.wait_finished(dests.size())) << mp.finished();
        mp.stop();
        for (const auto &f : mp.finishes())
            EXPECT_EQ(f.second.status, MGP_STATUS_DELIVERED) << f.first;
        mp.in.connector->settings->routelist = nullptr;
        routelist_shutdown();
        return ids;
    }

    TempLogServer logs_;
    TempDir spool_{"zovspool"};
    char *saved_spooldir_ = nullptr;
    DbConf db_;
};

// ---- SQL mode -------------------------------------------------------------------------

class RouteLogSqlTest : public RouteLogTest {
protected:
    void SetUp() override
    {
        RouteLogTest::SetUp();
        MARIADB_REQUIRE(server_, why_);
        ASSERT_EQ(mariadb_root_sql("DROP DATABASE IF EXISTS zr; CREATE DATABASE zr"), 0);
        sql("CREATE TABLE zt_routelog (msgid BIGINT NOT NULL PRIMARY KEY, status INTEGER, "
            "sourceaddr VARCHAR(64), sourceaddrton INTEGER, sourceaddrnpi INTEGER, "
            "destaddr VARCHAR(64), destaddrton INTEGER, destaddrnpi INTEGER, dlrvalue INTEGER, "
            "username VARCHAR(64), msgtype INTEGER, charcode INTEGER, inconnector VARCHAR(64), "
            "outconnector VARCHAR(64), smscid VARCHAR(64), starttime DATETIME, "
            "startsecs BIGINT, startmsecs INTEGER, endtime DATETIME, endsecs INTEGER, "
            "endmsecs INTEGER, note VARCHAR(255), reason VARCHAR(255), npdus INTEGER DEFAULT 1, "
            "origid VARCHAR(64), reasontext VARCHAR(255), lastdlrsecs BIGINT, "
            "lastdlrmsecs INTEGER, bufferedstatus INTEGER, charge NUMERIC(8,4), "
            "charge_cost NUMERIC(8,4), charge_price_id INTEGER, charge_cost_price_id INTEGER, "
            "charge_reseller NUMERIC(8,4), charge_reseller_price_id INTEGER, mcc INTEGER, "
            "mnc INTEGER, dlr_mcc INTEGER, dlr_mnc INTEGER) DEFAULT CHARSET=latin1");
        sql("CREATE TABLE zt_messageoption (id BIGINT NOT NULL, optionkey INTEGER NOT NULL, "
            "data TEXT) DEFAULT CHARSET=latin1");
        sql("CREATE TABLE zt_messagebody (id BIGINT NOT NULL PRIMARY KEY, data MEDIUMTEXT) "
            "DEFAULT CHARSET=latin1");
        globalprofile_schema = 40;
        start("TABLE_PREFIX=zt_\nDBPROFILE=main\nROUTELOGDB=1\nROUTELOGSIZE=0\n"
              "DB main <\nTYPE=MYSQL\nHOST=localhost\nUSERNAME=root\nDBNAME=zr\n"
              "SOCKET=" + server_->socket + "\n>\n");
        ASSERT_EQ(routelogdb, 1);
    }
    void sql(const std::string &text) { ASSERT_EQ(mariadb_root_sql("USE zr; " + text), 0) << text; }
    std::string query(const std::string &text)
    {
        std::string out;
        EXPECT_EQ(mariadb_root_sql("USE zr; " + text, &out), 0) << text;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    std::string row(const char *id, const std::string &columns)
    {
        return query("SELECT " + columns + " FROM zt_routelog WHERE msgid=" + id);
    }
    std::string options(const char *id)
    {
        return query("SELECT GROUP_CONCAT(optionkey, '=', data ORDER BY optionkey SEPARATOR ' ') "
                     "FROM zt_messageoption WHERE id=" + std::string(id));
    }
    std::string body(const char *id)
    {
        return query("SELECT data FROM zt_messagebody WHERE id=" + std::string(id));
    }

    std::string why_;
    const MariaDbServer *server_ = nullptr;
};

TEST_F(RouteLogSqlTest, AddWritesTheRowItsOptionsAndBodyByTheFlags)
{
    struct Case {
        const char *id;
        int with_body, with_options;
        const char *target;
        std::string options, body;
    };
    const std::vector<Case> cases = {
        {"1001", 1, 1, "out", "111=subj 118=3", "68656C6C6F"},
        {"1002", 0, 1, nullptr, "111=subj 118=3", ""},
        {"1003", 1, 0, "out", "NULL", "68656C6C6F"},
        {"1004", 0, 0, nullptr, "NULL", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        QE *qe = message(c.id);
        routelog_add(nullptr, qe, MGP_STATUS_QUEUED, c.target, c.with_body, c.with_options);
        // No destination and no character code: '' and 0; the user's quote and backslash
        // arrive as they were.
        EXPECT_EQ(row(c.id, "status, sourceaddr, destaddr, charcode, username, "
                            "IFNULL(outconnector, '-'), startsecs, "
                            "starttime=FROM_UNIXTIME(1700000000)"),
                  std::string("8\t4711\t\t0\to'brien\\\\\t") + (c.target ? c.target : "-") +
                      "\t1700000000\t1");
        EXPECT_EQ(options(c.id), c.options);
        EXPECT_EQ(body(c.id), c.body);
        // What was written is SAVED; a body that was not logged stays NEW.
        EXPECT_EQ(live_state(qe, MGP_KEY_SOURCEADDR), MGP_STATE_SAVED);
        EXPECT_EQ(live_state(qe, MGP_KEY_MESSAGE), c.with_body ? MGP_STATE_SAVED : MGP_STATE_NEW);
        qe_free0(qe);
    }
}

TEST_F(RouteLogSqlTest, UpdateWritesOnlyWhatChangedAndRemovesWhatWasDeleted)
{
    QE *qe = message("2001");
    qe_option_add(qe, MGP_KEY_DESTADDR, "555");
    qe_option_add(qe, MGP_KEY_NOTE, "kept");
    routelog_add(nullptr, qe, MGP_STATUS_QUEUED, "out", 1, 1);
    // Someone else changes a column that the message still holds SAVED: the update must
    // not write it back.
    sql("UPDATE zt_routelog SET note='changed elsewhere' WHERE msgid=2001");

    qe_option_replace(qe, MGP_KEY_DESTADDR, "666");
    qe_option_delete(qe, MGP_KEY_SUBJECT);
    qe_option_add(qe, MGP_KEY_SERVICETYPE, "svc");
    qe_option_replace(qe, MGP_KEY_MESSAGE, "bye");
    qe_option_addint(qe, MGP_KEY_MCC, 262);
    qe_addendtime(qe);
    routelog_update(qe, MGP_STATUS_DELIVERED, "out2", 1, 1);

    EXPECT_EQ(row("2001", "status, destaddr, outconnector, note, mcc, endsecs > 0, "
                          "endtime IS NOT NULL, username"),
              "1\t666\tout2\tchanged elsewhere\t262\t1\t1\to'brien\\\\");
    // The deleted option is gone, the new one is there, the unchanged one stays.
    EXPECT_EQ(options("2001"), "41=svc 118=3");
    EXPECT_EQ(body("2001"), "627965");

    // A body that became empty is removed.
    qe_option_replace(qe, MGP_KEY_MESSAGE, "");
    routelog_update(qe, MGP_STATUS_DELIVERED, nullptr, 1, 1);
    EXPECT_EQ(body("2001"), "");
    EXPECT_EQ(row("2001", "outconnector"), "out2");
    qe_free0(qe);
}

TEST_F(RouteLogSqlTest, OptionsSharingAColumnStillGiveOneRow)
{
    // ORIGID and MESSAGEIDIN both fill origid, and an OUTCONNECTOR option meets the target:
    // an INSERT naming a column twice would fail and lose the whole row.
    QE *qe = message("2201");
    qe_option_addint(qe, MGP_KEY_ORIGID, 77);
    qe_option_add(qe, MGP_KEY_MESSAGEIDIN, "abc");
    qe_option_add(qe, MGP_KEY_OUTCONNECTOR, "fromoption");
    routelog_add(nullptr, qe, MGP_STATUS_QUEUED, "target", 0, 0);
    EXPECT_EQ(row("2201", "origid, outconnector"), "abc\ttarget");
    qe_free0(qe);
}

TEST_F(RouteLogSqlTest, BodyFirstLoggedOnUpdateIsInserted)
{
    // Added through a connector that does not log bodies, updated through one that does:
    // the body was never stored, so it needs a row of its own.
    QE *qe = message("2301");
    routelog_add(nullptr, qe, MGP_STATUS_QUEUED, "nobody", 0, 0);
    EXPECT_EQ(body("2301"), "");
    routelog_update(qe, MGP_STATUS_DELIVERED, "bodies", 1, 0);
    EXPECT_EQ(body("2301"), "68656C6C6F");
    qe_free0(qe);
}

TEST_F(RouteLogSqlTest, BelowSchema40MccGoesToTheOptions)
{
    globalprofile_schema = 39;
    QE *qe = message("2101");
    qe_option_addint(qe, MGP_KEY_MCC, 262);
    routelog_add(nullptr, qe, MGP_STATUS_QUEUED, nullptr, 0, 1);
    EXPECT_EQ(row("2101", "IFNULL(mcc, '-')"), "-");
    EXPECT_EQ(options("2101"), "111=subj 118=3 206=262");
    qe_free0(qe);
}

TEST_F(RouteLogSqlTest, ReloadedMessageIsUpdatedNotInserted)
{
    sql("INSERT INTO zt_routelog (msgid, status, sourceaddr) VALUES (3001, 8, 'old')");
    QE *qe = message("3001");
    // As loaded from a store: everything is SAVED; then one thing changes.
    qe_foreach_option(qe, [](mgp_option_t *o, void *) { mgp_option_setstate(o, MGP_STATE_SAVED); },
                      nullptr);
    qe_option_replace(qe, MGP_KEY_SOURCEADDR, "new");
    routelog_add(nullptr, qe, MGP_STATUS_INPROCESS, nullptr, 1, 1);
    EXPECT_EQ(query("SELECT COUNT(*) FROM zt_routelog"), "1");
    EXPECT_EQ(row("3001", "status, sourceaddr"), "2\tnew");
    // Nothing of what was SAVED is inserted again.
    EXPECT_EQ(options("3001"), "NULL");
    EXPECT_EQ(body("3001"), "");
    qe_free0(qe);
}

TEST_F(RouteLogSqlTest, ReportStatusesKeepAKnownOutcomeAndStampTheRow)
{
    struct Case {
        const char *id;
        int rowstatus, report, buffered, npdus;
        std::string expected; // status, bufferedstatus, npdus, end columns set
    };
    const std::vector<Case> cases = {
        {"4001", 1, MGP_STATUS_RELAYED, -1, -1, "1\t-\t1\t0"},
        {"4002", 8, MGP_STATUS_DELIVERED, 3, 2, "1\t3\t2\t0"},
        {"4003", 8, MGP_STATUS_ORPHANED, -1, 0, "9\t-\t1\t1"},
        {"4004", 3, MGP_STATUS_ORPHANED, 0, -1, "3\t0\t1\t1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        sql(std::string("INSERT INTO zt_routelog (msgid, status) VALUES (") + c.id + ", " +
            std::to_string(c.rowstatus) + ")");
        dlrinfo_t dlr{};
        dlr.status = (mgp_status_t)c.report;
        dlr.bufferedstatus = c.buffered;
        dlr.npdus = c.npdus;
        time_t before = time(nullptr);
        routelog_updatestatus(c.id, &dlr);
        EXPECT_EQ(row(c.id, "status, IFNULL(bufferedstatus, '-'), npdus, "
                            "endsecs IS NOT NULL AND endtime IS NOT NULL "
                            "AND endmsecs IS NOT NULL"),
                  c.expected);
        int64_t stamped = std::stoll(row(c.id, "lastdlrsecs"));
        EXPECT_GE(stamped, (int64_t)before);
        EXPECT_LE(stamped, (int64_t)time(nullptr));
    }
}

TEST_F(RouteLogSqlTest, FindReadsTheRowBack)
{
    sql("INSERT INTO zt_routelog (msgid, status, username, sourceaddr, destaddr, smscid, "
        "inconnector, outconnector, startsecs, starttime, startmsecs, endsecs, npdus, msgtype, "
        "charcode, lastdlrsecs, reason) VALUES (5001, 1, 'ann', '4711', '555', 'S1', 'in', "
        "'out', 1, FROM_UNIXTIME(1700000000), 250, 1700000100, 2, 1, 0, 1700000200, '')");
    routelogentry_t *e = routelog_find("5001");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->id, "5001");
    mgp_oh_t *oh = e->options;
    // The datetime wins over the seconds; without it the seconds are used.
    EXPECT_EQ(mgp_oh_gettime(oh, MGP_KEY_STARTSECS, 0), 1700000000);
    EXPECT_EQ(mgp_oh_getint64(oh, MGP_KEY_ENDSECS, 0), 1700000100);
    EXPECT_EQ(mgp_oh_getint(oh, MGP_KEY_STARTMSECS, -1), 250);
    EXPECT_EQ(mgp_oh_getint(oh, MGP_KEY_STATUS, -1), 1);
    EXPECT_EQ(mgp_oh_getint(oh, MGP_KEY_PDUSEQMAX, -1), 2);
    EXPECT_EQ(mgp_oh_getint(oh, MGP_KEY_CHARCODE, -1), 0);
    EXPECT_EQ(mgp_oh_gettime(oh, MGP_KEY_LASTDLRSECS, 0), 1700000200);
    EXPECT_STREQ(mgp_oh_get(oh, MGP_KEY_USERNAME), "ann");
    EXPECT_STREQ(mgp_oh_get(oh, MGP_KEY_DESTADDR), "555");
    EXPECT_STREQ(mgp_oh_get(oh, MGP_KEY_CONNECTOR), "in");
    EXPECT_STREQ(mgp_oh_get(oh, MGP_KEY_OUTCONNECTOR), "out");
    // Empty and NULL fields give no option.
    EXPECT_EQ(mgp_option_get0(oh, MGP_KEY_REASON), nullptr);
    EXPECT_EQ(mgp_option_get0(oh, MGP_KEY_NOTE), nullptr);
    EXPECT_EQ(mgp_option_get0(oh, MGP_KEY_USERNAME)->state, MGP_STATE_SAVED);
    routelogentry_free_ptr(&e);

    EXPECT_EQ(routelog_find("5999"), nullptr);
    EXPECT_EQ(routelog_find(nullptr), nullptr);
}

TEST_F(RouteLogSqlTest, IdsFromPeersNeverChangeTheStatement)
{
    sql("INSERT INTO zt_routelog (msgid, status) VALUES (1, 1), (6001, 8)");
    const char *hostile[] = {
        "1' OR '1'='1", "6001' OR msgid<>'", "6001\\", "1;DELETE FROM zt_routelog", "", "-1",
    };
    for (const char *id : hostile) {
        SCOPED_TRACE(id);
        EXPECT_EQ(routelog_find(id), nullptr);
        dlrinfo_t dlr{};
        dlr.status = MGP_STATUS_FAILED;
        dlr.bufferedstatus = -1;
        dlr.npdus = -1;
        routelog_updatestatus(id, &dlr);
    }
    EXPECT_EQ(query("SELECT GROUP_CONCAT(msgid, ':', status, ':', IFNULL(lastdlrsecs, '-') "
                    "ORDER BY msgid) FROM zt_routelog"),
              "1:1:-,6001:8:-");
}

// A message through two connectors leaves one row: where it came from and went, and the
// status of its end.
TEST_F(RouteLogSqlTest, MessageThroughTwoConnectorsLeavesItsRow)
{
    std::vector<std::string> ids = pass_two_connectors({"4670001", "4670002"});
    ASSERT_EQ(ids.size(), 2u);
    for (const std::string &id : ids)
        EXPECT_EQ(row(id.c_str(), "status, inconnector, outconnector, sourceaddr, "
                                  "destaddr IN ('4670001', '4670002'), endsecs IS NOT NULL"),
                  "1\tin\tout\t12345\t1\t1")
            << id;
    EXPECT_EQ(query("SELECT COUNT(*) FROM zt_routelog"), "2");
}

// ---- Local mode -----------------------------------------------------------------------

struct LocalStatus {
    bool found;
    int status;
    std::string user;
};

LocalStatus local(const char *id)
{
    routelogentry_t *e = routelog_find(id);
    LocalStatus s{e != nullptr, 0, ""};
    if (e != nullptr) {
        s.status = mgp_oh_getint(e->options, MGP_KEY_STATUS, 0);
        const char *u = mgp_oh_get(e->options, MGP_KEY_USERNAME);
        s.user = u != nullptr ? u : "";
    }
    routelogentry_free(e);
    return s;
}

TEST_F(RouteLogTest, LocalStoreKeepsStatusesAndSizeZeroTurnsItOff)
{
    start("ROUTELOGSIZE=2\n");
    ASSERT_EQ(routelogdb, 0);
    QE *qe = message("7001");
    routelog_add(nullptr, qe, MGP_STATUS_QUEUED, "out", 1, 1);
    LocalStatus s = local("7001");
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.status, MGP_STATUS_QUEUED);
    EXPECT_EQ(s.user, "o'brien\\");

    routelog_update(qe, MGP_STATUS_INPROCESS, "out", 0, 0);
    EXPECT_EQ(local("7001").status, MGP_STATUS_INPROCESS);
    dlrinfo_t dlr{};
    dlr.status = MGP_STATUS_DELIVERED;
    routelog_updatestatus("7001", &dlr);
    EXPECT_EQ(local("7001").status, MGP_STATUS_DELIVERED);
    // A report for an id without a record makes none.
    routelog_updatestatus("7999", &dlr);
    EXPECT_FALSE(local("7999").found);
    qe_free0(qe);

    // Size 0: nothing is added or updated any more.
    write_file(std::filesystem::path(logs_.base()) / "server.cfg", "ROUTELOGSIZE=0\n");
    dynconf3_t *off = dynconf3_new();
    ASSERT_NE(off, nullptr);
    routelog_refresh(off);
    dynconf3_discard(off);
    QE *other = message("7002");
    routelog_add(nullptr, other, MGP_STATUS_QUEUED, nullptr, 0, 0);
    routelog_update(other, MGP_STATUS_DELIVERED, nullptr, 0, 0);
    EXPECT_FALSE(local("7002").found);
    qe_free0(other);
}

// With UUID ids a message's id is a UUID text: it is found and its report recorded like a
// numeric one.
TEST_F(RouteLogTest, UuidIdsAreLookedUpAndUpdated)
{
    start("ROUTELOGSIZE=10\n");
    ASSERT_EQ(routelogdb, 0);
    const char *uuid = "0f8a3c2e-5b7d-4e91-a2c4-9d6e1f0b7a35";
    QE *qe = message(uuid);
    snprintf(qe->id_s, sizeof qe->id_s, "%s", uuid);
    routelog_add(nullptr, qe, MGP_STATUS_QUEUED, "out", 1, 1);
    qe_free0(qe);
    EXPECT_EQ(local(uuid).status, MGP_STATUS_QUEUED);
    dlrinfo_t dlr{};
    dlr.status = MGP_STATUS_DELIVERED;
    routelog_updatestatus(uuid, &dlr);
    EXPECT_EQ(local(uuid).status, MGP_STATUS_DELIVERED);
}

TEST_F(RouteLogTest, MessageThroughTwoConnectorsIsInTheLocalStore)
{
    start("ROUTELOGSIZE=10\n");
    ASSERT_EQ(routelogdb, 0);
    std::vector<std::string> ids = pass_two_connectors({"4670001", "4670002"});
    ASSERT_EQ(ids.size(), 2u);
    for (const std::string &id : ids) {
        LocalStatus s = local(id.c_str());
        EXPECT_TRUE(s.found) << id;
        EXPECT_EQ(s.status, MGP_STATUS_DELIVERED) << id;
    }
}

TEST_F(RouteLogTest, SqlWithoutAProfileFallsBackToTheLocalStore)
{
    start("ROUTELOGDB=1\n");
    EXPECT_TRUE(wait_until([&] {
        return contains(logs_.log("general"), "routelog_load: Can't use ROUTELOGDB without DBPROFILE");
    })) << logs_.log("general");
    EXPECT_EQ(routelogdb, 0);
    QE *qe = message("8001");
    routelog_add(nullptr, qe, MGP_STATUS_QUEUED, nullptr, 0, 0);
    EXPECT_EQ(local("8001").status, MGP_STATUS_QUEUED);
    qe_free0(qe);
    // A reload asking for SQL again does not bring back what could not work.
    routelog_refresh(db_.conf);
    EXPECT_EQ(routelogdb, 0);
}

} // namespace
