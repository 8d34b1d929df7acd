// Database-held configuration against a real MariaDB server: snapshots made from the cfg_
// tables, the last-good link, the fall-back to it, and rows that are refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/dynconf3.h"
#include "daemon/mainloop.h"
#include "runtime/log.h"
#include "support/dbconf.h"
#include "support/mariadb.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

// Every test works on a database dropped and created anew, so the only rows are those it inserts
// through sql(). load() turns them into a directory under dbdir(); the "lastok" link is moved in a
// separate step, by dynconf_update_lastok() or inside update_connectors().
class DbConfigTest : public testing::Test {
protected:
    // The order matters: the database and its tables have to exist before db_.create() gets a
    // configuration naming zdc, and server_ has to be set before its socket is put into that text.
    void SetUp() override
    {
        logs_.start(XLOG_DEBUG);
        db_.init();
        MARIADB_REQUIRE(server_, why_);
        // The "zt_" given here must match TABLE_PREFIX in the configuration below. zt_zovsystem is
        // created by hand because the last test reads the recorded "dbconfig_lastok" from it.
        ASSERT_EQ(mariadb_root_sql("DROP DATABASE IF EXISTS zdc; CREATE DATABASE zdc; USE zdc; " +
                                   dbconf_config_tables("zt_") +
                                   "; CREATE TABLE zt_zovsystem (keyname VARCHAR(64) NOT NULL, "
                                   "value VARCHAR(255), UNIQUE INDEX k (keyname))"),
                  0);
        ASSERT_EQ(db_.create(logs_.base(), "TABLE_PREFIX=zt_\nDBPROFILE=main\nDBCONFIG=1\n"
                                           "DB main <\nTYPE=MYSQL\nHOST=localhost\n"
                                           "USERNAME=root\nDBNAME=zdc\nSOCKET=" +
                                               server_->socket + "\n>\n"),
                  "");
    }
    // GoogleTest calls this even when SetUp was skipped or failed, so destroy() can run without a
    // create() before it.
    void TearDown() override { db_.destroy(); }

    // A failing ASSERT leaves only this helper. The test body carries on with the failure
    // recorded, and later mismatches may just follow from the refused statement.
    void sql(const std::string &text) { ASSERT_EQ(mariadb_root_sql("USE zdc; " + text), 0) << text; }
    // Trailing line breaks are cut off so that a single-column result compares equal to the bare
    // value. EXPECT is used because ASSERT cannot be used in a function that returns a value.
    std::string query(const std::string &text)
    {
        std::string out;
        EXPECT_EQ(mariadb_root_sql("USE zdc; " + text, &out), 0) << text;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // The directory does not have to exist before a first snapshot is made.
    fs::path dbdir() const { return fs::path(logs_.base()) / "dbconfig"; }
    // dynconf_load_from_db: its result and the snapshot it named.
    int load(std::string *name)
    {
        // The name is copied into the std::string before the buffer is freed. A result of 0 with
        // an empty name means that no new snapshot is to be used, so the tests check both.
        vbuf_t tm;
        vbuf_init0(&tm);
        int rc = dynconf_load_from_db(&tm);
        *name = vbuf_notnull(&tm);
        vbuf_freeptr(&tm);
        return rc;
    }
    // Gives the text stored in the link without following it. With the error code passed in, an
    // absent link yields an empty string instead of an exception.
    std::string lastok() const
    {
        std::error_code ec;
        return fs::read_symlink(dbdir() / "lastok", ec).string();
    }
    static std::string text(dynconf3_t *conf, conf_name_t name)
    {
        vbuf_t *v = nullptr;
        dynconf3_get_string_value(conf, name, &v);
        std::string s = buf_text(v);
        vbuf_destroy(v);
        return s;
    }
    // Counts real directories only. is_directory() follows links, so "lastok" would be counted as
    // one more snapshot without the is_symlink() test. The iterator throws if the directory does
    // not exist.
    size_t snapshots() const
    {
        size_t n = 0;
        for (const auto &e : fs::directory_iterator(dbdir()))
            n += e.is_directory() && !e.is_symlink();
        return n;
    }

    TempLogServer logs_;
    DbConf db_;
    const MariaDbServer *server_ = nullptr;
    std::string why_;
};

TEST_F(DbConfigTest, SnapshotIsWrittenFromTheRowsAndLastokFollowsIt)
{
    std::string name;
    // Empty tables are no error: the result is 0, there is no name, and a log line says why.
    EXPECT_EQ(load(&name), 0);
    EXPECT_EQ(name, "");
    EXPECT_TRUE(contains(logs_.log("general"), "Found no entries with column 'updated' set"));

    // The stamps rise table by table from 16:30:01 to 16:30:05, so the pool row is the newest and
    // names the snapshot. smsc1 has the lower id but the higher connector_order, which tells the
    // two orders apart. Connector "off" and option HOST are disabled and must not reach the files.
    sql("INSERT INTO zt_cfg_general (keyname, value, keyorder, updated) VALUES "
        "('SERVERNAME', 'node1', 1, '2026-12-10 16:30:01'), ('NOEXPIRE', NULL, 2, "
        "'2026-12-10 16:30:01');"
        "INSERT INTO zt_cfg_connectors (id, name, note, connector_order, disabled, updated) "
        "VALUES (1, 'smsc1', 'a\nb', 2, 0, '2026-12-10 16:30:02'), (2, 'mgp', NULL, 1, 0, "
        "'2026-12-10 16:30:02'), (3, 'off', NULL, 3, 1, '2026-12-10 16:30:02');"
        "INSERT INTO zt_cfg_connectoroptions (connectorid, keyorder, keyname, value, note, "
        "disabled, updated) VALUES (1, 1, 'PROTOCOL', 'SMPP', NULL, 0, '2026-12-10 16:30:03'), "
        "(1, 2, 'TCPSOURCEPORT', '2775', 'the port', 0, '2026-12-10 16:30:03'), (1, 3, 'HOST', 'x', "
        "NULL, 1, '2026-12-10 16:30:03'), (2, 1, 'PROTOCOL', 'MGP', NULL, 0, "
        "'2026-12-10 16:30:03'), (3, 1, 'PROTOCOL', 'UCP', NULL, 0, '2026-12-10 16:30:03');"
        "INSERT INTO zt_cfg_plugins (name, instances, `offset`, library, config, dbprofile, "
        "disabled, updated) VALUES ('p1', 2, 0, 'lib/p1.so', NULL, NULL, 0, "
        "'2026-12-10 16:30:04');"
        "INSERT INTO zt_cfg_satpools (name, threaded, random, expire, addressrange, note, "
        "disabled, updated) VALUES ('pool', 1, 0, 60, '4600-4699', 'x', 0, "
        "'2026-12-10 16:30:05')");
    ASSERT_EQ(load(&name), 0) << logs_.log("general");
    // The name is the newest "updated" of all the tables, with an underscore in place of the
    // blank.
    ASSERT_EQ(name, "2026-12-10_16:30:05");
    fs::path dir = dbdir() / name;
    // A NULL value becomes a bare key, without an equals sign.
    EXPECT_EQ(read_file(dir / "general.cfg"), "SERVERNAME=node1\nNOEXPIRE\n");
    // mgp comes first by connector_order 1. The two-line note gets a "#" on each line; otherwise
    // "b" would be read as a configuration line.
    EXPECT_EQ(read_file(dir / "connectors.cfg"),
              "CONNECTOR mgp <\nPROTOCOL=MGP\n>\n\n"
              "# a\n# b\nCONNECTOR smsc1 <\nPROTOCOL=SMPP\n# the port\nTCPSOURCEPORT=2775\n>\n\n");
    // Offset 0 and the NULL columns leave no line behind.
    EXPECT_EQ(read_file(dir / "plugins.cfg"),
              "PLUGIN p1 <\nINSTANCES=2\nLIBRARY=lib/p1.so\n>\n\n");
    // Flags are written as bare words: threaded 1 gives THREADED, random 0 gives nothing.
    EXPECT_EQ(read_file(dir / "satpools.cfg"),
              "# x\nSATPOOL pool <\nTHREADED\nEXPIRE=60\nADDRESSRANGE=4600-4699\n>\n\n");

    dynconf_update_lastok(name.c_str());
    EXPECT_EQ(lastok(), name);
    // Nothing changed: no new snapshot, "lastok" is read.
    std::string again;
    EXPECT_EQ(load(&again), 0);
    EXPECT_EQ(again, "");
    EXPECT_EQ(snapshots(), 1u);
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    // The plug-in and pool sections would ask for files; the general file is enough.
    fs::remove(dbdir() / name / "plugins.cfg");
    fs::remove(dbdir() / name / "satpools.cfg");
    EXPECT_EQ(dynconf_read_dbconfig(conf, nullptr), 0) << logs_.log("general");
    EXPECT_EQ(text(conf, CONF_SERVERNAME), "node1");
    EXPECT_NE(dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "smsc1"), nullptr);
    dynconf3_discard(conf);
}

// Stamps count whole seconds, so the newest stamp alone cannot tell two states of the tables
// apart. The test follows one base name, 16:30:05, through the suffixes .1 and .2 and back, to
// show that contents are compared as well.
TEST_F(DbConfigTest, ChangesWithinTheSameSecondAndDeletedRowsMakeNewSnapshots)
{
    sql("INSERT INTO zt_cfg_general (id, keyname, value, keyorder, updated) VALUES "
        "(1, 'SERVERNAME', 'a', 1, '2026-12-10 16:30:05')");
    std::string first, name;
    ASSERT_EQ(load(&first), 0);
    ASSERT_EQ(first, "2026-12-10_16:30:05");
    dynconf_update_lastok(first.c_str());

    // The same second as the newest row: still a change.
    sql("UPDATE zt_cfg_general SET value='b' WHERE id=1");
    ASSERT_EQ(load(&name), 0);
    EXPECT_EQ(name, "2026-12-10_16:30:05.1");
    EXPECT_EQ(read_file(dbdir() / name / "general.cfg"), "SERVERNAME=b\n");
    dynconf_update_lastok(name.c_str());
    EXPECT_EQ(load(&name), 0);
    EXPECT_EQ(name, "");

    // A row deleted below the newest one.
    sql("INSERT INTO zt_cfg_general (id, keyname, value, keyorder, updated) VALUES "
        "(2, 'NOEXPIRE', '1', 2, '2026-12-10 16:00:00')");
    ASSERT_EQ(load(&name), 0);
    EXPECT_EQ(name, "2026-12-10_16:30:05.2");
    dynconf_update_lastok(name.c_str());
    // What remains is the single row with value "b", exactly the contents of .1, so that name is
    // handed out again instead of a .3.
    sql("DELETE FROM zt_cfg_general WHERE id=2");
    ASSERT_EQ(load(&name), 0);
    EXPECT_EQ(name, "2026-12-10_16:30:05.1") << "the earlier state is back";
    dynconf_update_lastok(name.c_str());

    // The newest row deleted: the tables are as they were at an older snapshot.
    sql("INSERT INTO zt_cfg_general (id, keyname, value, keyorder, updated) VALUES "
        "(3, 'NOEXPIRE', '1', 2, '2026-12-10 17:00:00')");
    ASSERT_EQ(load(&name), 0);
    EXPECT_EQ(name, "2026-12-10_17:00:00");
    dynconf_update_lastok(name.c_str());
    sql("DELETE FROM zt_cfg_general WHERE id=3");
    ASSERT_EQ(load(&name), 0);
    // Three snapshots share the base 16:30:05: "a" in the plain one, "b" in .1, "b" with NOEXPIRE
    // in .2. The match goes by contents, so .1 is chosen and not the highest suffix.
    EXPECT_EQ(name, "2026-12-10_16:30:05.1");
}

TEST_F(DbConfigTest, ALocalTimeRepeatedAtTheEndOfSummerTimeGetsANewName)
{
    // The rule puts the clock back on the last Sunday of October at 03:00 summer time, which in
    // 2026 is the 25th.
    EnvGuard tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", true);
    // The server's own zone must not fold the two instants into one.
    ASSERT_EQ(mariadb_root_sql("SET GLOBAL time_zone='+00:00'"), 0);
    // 02:30 summer time, then 02:30 winter time an hour later.
    sql("INSERT INTO zt_cfg_general (id, keyname, value, keyorder, updated) VALUES "
        "(1, 'SERVERNAME', 'a', 1, FROM_UNIXTIME(1792888200))");
    std::string name;
    ASSERT_EQ(load(&name), 0);
    EXPECT_EQ(name, "2026-10-25_02:30:00");
    dynconf_update_lastok(name.c_str());
    // 1792891800 is 3600 seconds after the first stamp: 00:30 and 01:30 UTC both read 02:30
    // locally. The second state must not take the first one's name, hence the .1.
    sql("UPDATE zt_cfg_general SET value='b', updated=FROM_UNIXTIME(1792891800) WHERE id=1");
    ASSERT_EQ(load(&name), 0);
    EXPECT_EQ(name, "2026-10-25_02:30:00.1");
    EXPECT_EQ(read_file(dbdir() / name / "general.cfg"), "SERVERNAME=b\n");
}

// A value is written into a line-based file, so a line break or section syntax inside it could add
// lines or open sections. One such row is enough for the whole load to give no snapshot.
TEST_F(DbConfigTest, RowsThatWouldBreakTheFileAreRefused)
{
    struct Case {
        const char *what;
        std::string rows;
    };
    const std::vector<Case> cases = {
        {"line break in a general value",
         "INSERT INTO zt_cfg_general (keyname, value, updated) VALUES ('SERVERNAME', "
         "'x\n>\nCONNECTOR evil <', NOW())"},
        {"section in a general key",
         "INSERT INTO zt_cfg_general (keyname, value, updated) VALUES ('CONNECTOR evil <', "
         "NULL, NOW())"},
        {"carriage return in an option value",
         "INSERT INTO zt_cfg_connectors (id, name, updated) VALUES (7, 'c', NOW());"
         "INSERT INTO zt_cfg_connectoroptions (connectorid, keyname, value, updated) VALUES "
         "(7, 'PROTOCOL', 'MGP\rX=1', NOW())"},
        {"section end as an option key",
         "INSERT INTO zt_cfg_connectors (id, name, updated) VALUES (7, 'c', NOW());"
         "INSERT INTO zt_cfg_connectoroptions (connectorid, keyname, value, updated) VALUES "
         "(7, '>', NULL, NOW())"},
        {"connector name with section syntax",
         "INSERT INTO zt_cfg_connectors (id, name, updated) VALUES (7, 'c <\nPROTOCOL=MGP', "
         "NOW()); INSERT INTO zt_cfg_connectoroptions (connectorid, keyname, value, updated) "
         "VALUES (7, 'PROTOCOL', 'MGP', NOW())"},
        {"blank in a pool name",
         "INSERT INTO zt_cfg_satpools (name, updated) VALUES ('a b', NOW())"},
        {"line break in a plug-in library",
         "INSERT INTO zt_cfg_plugins (name, library, updated) VALUES ('p', 'l\nX', NOW())"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A bad row left over from the previous case would be refused again and hide a case that
        // is wrongly accepted. The cases also reuse connector id 7.
        sql("DELETE FROM zt_cfg_general; DELETE FROM zt_cfg_connectors; DELETE FROM "
            "zt_cfg_connectoroptions; DELETE FROM zt_cfg_plugins; DELETE FROM zt_cfg_satpools");
        sql(c.rows);
        logs_.restart();
        std::string name;
        // A refusal is not reported through the result, which stays 0; the empty name and the log
        // line are the signs of it.
        EXPECT_EQ(load(&name), 0);
        EXPECT_EQ(name, "");
        // The directory is tested first because snapshots() throws without it. The count covers
        // all cases so far, as they share one base.
        EXPECT_FALSE(fs::exists(dbdir()) && snapshots() > 0);
        std::string log = logs_.log("general");
        EXPECT_TRUE(contains(log, "dynconf_load_from_db: refusing row of `zt_cfg_")) << log;
    }
}

// The whole load as the daemon runs it, with general keys only.
TEST_F(DbConfigTest, BrokenSnapshotFallsBackToLastokOnAFreshBase)
{
    sql("INSERT INTO zt_cfg_general (id, keyname, value, keyorder, updated) VALUES "
        "(1, 'SERVERNAME', 'first', 1, '2026-12-10 16:30:05')");
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    // One call does the whole path: snapshot, reading, moving "lastok" and recording its name in
    // zt_zovsystem.
    ASSERT_EQ(update_connectors(conf, 0, 1, 0), 0) << logs_.log("general");
    EXPECT_EQ(text(conf, CONF_SERVERNAME), "first");
    EXPECT_EQ(lastok(), "2026-12-10_16:30:05");
    EXPECT_EQ(query("SELECT value FROM zt_zovsystem WHERE keyname='dbconfig_lastok'"),
              "2026-12-10_16:30:05");
    dynconf3_discard(conf);

    // A new value, a key only the broken snapshot has, and a row that does not parse.
    sql("UPDATE zt_cfg_general SET value='second', updated='2026-12-10 16:40:00' WHERE id=1;"
        "INSERT INTO zt_cfg_general (keyname, value, keyorder, updated) VALUES "
        "('DEFAULT_CHARGE', '9', 2, '2026-12-10 16:40:00'), ('NO_SUCH_KEY', '1', 3, "
        "'2026-12-10 16:40:00')");
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "new snapshot" : "same tables again");
        conf = dynconf3_new();
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(update_connectors(conf, 0, 1, 0), 0) << logs_.log("general");
        EXPECT_EQ(text(conf, CONF_SERVERNAME), "first");
        // The good snapshot has no DEFAULT_CHARGE to overwrite a leftover with, so only a clean
        // start of the second reading gives the empty text.
        EXPECT_EQ(text(conf, CONF_DEFAULT_CHARGE), "");
        EXPECT_EQ(lastok(), "2026-12-10_16:30:05");
        dynconf3_discard(conf);
    }
    // One directory is the good snapshot, the other the broken one; a repeated attempt in round
    // two would make a third.
    EXPECT_EQ(snapshots(), 2u) << "the broken snapshot is not made or tried again";
    EXPECT_EQ(query("SELECT value FROM zt_zovsystem WHERE keyname='dbconfig_lastok'"),
              "2026-12-10_16:30:05");
}

}  // namespace
