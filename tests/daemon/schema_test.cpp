// The schema version of the DBPROFILE database and the upgrade ladder: the statements a
// step builds (table prefix, the driver's words, which ones are critical), the start-up
// verdict on a stored version, and printing and running the ladder against a real MariaDB
// server, with the operator's consent, a failing critical statement and versions the
// ladder does not know.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "daemon/backend.h"
#include "daemon/dynconf3.h"
#include "daemon/startup.h"
#include "daemon/zovd.h"
#include "runtime/pbuf.h"
#include "runtime/seqno.h"
#include "store/db.h"
#include "store/dbdriver.h"
#include "store/dbmysql.h"
#include "support/dbconf.h"
#include "support/mariadb.h"
#include "support/testutil.h"

namespace {

// Shared base of the tests: a log server the tests can read back and a configuration they can
// create. The state it guards is global to the process (the profiles, yes_entered), so TearDown
// has to put it back for the next test.
class SchemaTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The log comes up before the configuration, because create() quotes the general log when
        // reading fails and the server tests search it for warnings and failed SQL.
        logs_.start(XLOG_DEBUG);
        db_.init();
    }
    void TearDown() override
    {
        // A granted upgrade leaves this global at 1. Left so, it would answer the consent question
        // of a later test before it was asked.
        yes_entered = 0;
        db_.destroy();
    }
    // Reads the configuration and creates its profiles; DBPROFILE's becomes the global one.
    void create(const std::string &text)
    {
        ASSERT_EQ(db_.create(logs_.base(), text), "") << logs_.log("general");
    }

    // Members are destroyed in reverse order, so the log server declared first outlives the
    // configuration.
    TempLogServer logs_;
    DbConf db_;
};

// ---- the statements of a step ----

typedef std::vector<std::pair<int, std::string>> Statements; // critical, text

// Collects what one step would execute, without running it, in the order the step queued it. A
// step that returns non-zero and one that queues nothing both give an empty list, so callers
// cannot tell them apart.
Statements step(DBH *dbh, int from)
{
    // db_cmd_free is handed over as the release function of the items, so the loop copies flag and
    // text out before the buffer is freed.
    pbuf_t *cmds = pbuf_create(0, 16, db_cmd_free);
    Statements out;
    if (zov_upgradestep(dbh, from, cmds) == 0)
        for (int i = 0; i < pbuf_size(cmds); i++) {
            db_cmd_t *cmd = static_cast<db_cmd_t *>(pbuf_getat(cmds, i));
            // Each command has to carry the handle the step was given, be it null or the one with
            // its own words.
            EXPECT_EQ(cmd->dbh, dbh);
            out.emplace_back(cmd->critical, buf_text(&cmd->sql));
        }
    pbuf_free(cmds);
    return out;
}

// A driver with words of its own, so that a test sees where the driver's words go.
int own_words(DBH *, vbuf_t *buf, int word)
{
    // Word 1 introduces a table description, word 2 is the timestamp type, and any other number
    // gives the character type. No blank follows the word: the one in "SHOW COLUMNS FROM
    // zt_zovuser" and the length in "NVARCHAR(20)" must come from the step.
    vbuf_append(buf, word == 1 ? "SHOW COLUMNS FROM" : word == 2 ? "TIMESTAMP" : "NVARCHAR");
    return 1;
}

// Compares chosen steps statement by statement, needing no server since step() only builds text.
// The cases cover the first and last step, steps with several tables, critical and non-critical
// changes, and versions outside the ladder.
TEST_F(SchemaTest, StepsBuildTheirStatementsWithPrefixAndDriverWords)
{
    // Only the prefix is configured and no profile, so the zt_ in the expected texts can come from
    // nowhere else.
    create("TABLE_PREFIX=zt_\n");
    // Everything but the word function is zero, so a step that used any other part of the driver
    // while building its text would show up here.
    dbprofile_t profile{};
    profile.func_appendsql = own_words;
    DBH words{};
    words.profile = &profile;

    struct Case {
        // The version the step starts from. Its last statement stores from + 1: 5 writes 6, and
        // -1, which stands for no version row, writes 0.
        int from;
        // True passes the handle with own_words. False passes a null handle, for which the steps
        // fall back on words such as DESCRIBE.
        bool driver_words;
        Statements expected;
    };
    // In the cases that give statements, the first is a critical description of a table and the
    // last is the critical update of the version. A step that breaks off on a critical statement
    // therefore leaves the old number stored, and the next run begins with that step again.
    const std::vector<Case> cases = {
        {-1, false,
         {{1, "DESCRIBE zt_zovsystem"},
          {1, "INSERT INTO zt_zovsystem (keyname,value) VALUES ('zovschema','0')"},
          {1, "UPDATE zt_zovsystem SET value=0 WHERE keyname='zovschema'"}}},
        {5, true,
         {{1, "SHOW COLUMNS FROM zt_zovuser"},
          {0, "ALTER TABLE zt_zovuser CHANGE password password NVARCHAR(20), "
              "ADD md5password CHAR(32)"},
          {1, "UPDATE zt_zovsystem SET value=6 WHERE keyname='zovschema'"}}},
        {14, true,
         {{1, "SHOW COLUMNS FROM zt_zovuser"},
          {1, "SHOW COLUMNS FROM zt_routelog"},
          {0, "ALTER TABLE zt_zovuser CHANGE created created TIMESTAMP"},
          {0, "ALTER TABLE zt_routelog ADD lastdlrsecs INTEGER, ADD lastdlrmsecs INTEGER"},
          {1, "UPDATE zt_zovsystem SET value=15 WHERE keyname='zovschema'"}}},
        // The second description is always DESCRIBE, and the written-out column types stay
        // as they are whatever the driver's words.
        {16, true,
         {{1, "SHOW COLUMNS FROM zt_routelog"},
          {1, "SHOW COLUMNS FROM zt_pbentry"},
          {0, "ALTER TABLE zt_routelog ADD npdus INTEGER"},
          {0, "ALTER TABLE zt_routelog DROP COLUMN retcode"},
          {0, "ALTER TABLE zt_routelog ADD starttime DATETIME"},
          {0, "UPDATE zt_routelog SET starttime = FROM_UNIXTIME(startsecs) WHERE starttime = 0"},
          {0, "ALTER TABLE zt_routelog ADD endtime DATETIME"},
          {0, "UPDATE zt_routelog SET endtime = FROM_UNIXTIME(endsecs) WHERE endtime = 0"},
          {0, "ALTER TABLE zt_routelog ADD INDEX idx_routelog_starttime (starttime)"},
          {0, "ALTER TABLE zt_routelog ADD INDEX idx_routelog_username (username)"},
          {0, "ALTER TABLE zt_pbentry CHANGE destaddr destaddr CHAR (64)"},
          {1, "DESCRIBE zt_routelog"},
          {0, "ALTER TABLE zt_routelog ADD bufferedstatus INTEGER"},
          {1, "UPDATE zt_zovsystem SET value=17 WHERE keyname='zovschema'"}}},
        {20, true,
         {{1, "DESCRIBE zt_monthlysummary"},
          {1, "UPDATE zt_zovsystem SET value=21 WHERE keyname='zovschema'"}}},
        // Two critical alters; a clause that starts with a blank gives two.
        {23, false,
         {{1, "DESCRIBE zt_connectorlog"},
          {1, "DESCRIBE zt_messagebody"},
          {1, "DESCRIBE zt_messageoption"},
          {1, "DESCRIBE zt_routelog"},
          {1, "DESCRIBE zt_zovuser"},
          {1, "DESCRIBE zt_monthlysummary"},
          {0, "ALTER TABLE zt_connectorlog CHANGE id id BIGINT NOT NULL"},
          {0, "ALTER TABLE zt_messagebody CHANGE id id BIGINT NOT NULL"},
          {0, "ALTER TABLE zt_messageoption CHANGE id id BIGINT NOT NULL"},
          {1, "ALTER TABLE zt_routelog CHANGE msgid msgid BIGINT NOT NULL, ADD charge "
              "NUMERIC(8,4), ADD charge_cost NUMERIC(8,4), ADD charge_price_id INTEGER NULL, "
              "ADD charge_cost_price_id INTEGER NULL"},
          {1, "ALTER TABLE zt_zovuser  ADD charge_balance NUMERIC(13,4)"},
          {0, "ALTER TABLE zt_monthlysummary  ADD charge NUMERIC(13,4), ADD charge_cost "
              "NUMERIC(13,4)"},
          {0, "DROP TABLE IF EXISTS zt_billing"},
          {0, "DROP TABLE IF EXISTS zt_contentprovider"},
          {0, "DROP TABLE IF EXISTS zt_tariffs"},
          {0, "DROP TABLE IF EXISTS zt_storage_dlr"},
          {0, "DROP TABLE IF EXISTS zt_storage_kwsession"},
          {0, "DROP TABLE IF EXISTS zt_storage_qe"},
          {0, "DROP TABLE IF EXISTS zt_storage_satentry"},
          {1, "UPDATE zt_zovsystem SET value=24 WHERE keyname='zovschema'"}}},
        {37, false,
         {{1, "DESCRIBE zt_zovuser"},
          {0, "ALTER TABLE zt_zovuser  ADD min_vp INTEGER"},
          {0, "ALTER TABLE zt_zovuser  ADD max_vp INTEGER"},
          {0, "ALTER TABLE zt_zovuser  ADD dlr_delay DECIMAL (4,3)"},
          {0, "ALTER TABLE zt_zovuser  ADD charge_balance_postpaid_limit DECIMAL (13,4)"},
          {1, "UPDATE zt_zovsystem SET value=38 WHERE keyname='zovschema'"}}},
        {46, false,
         {{1, "DESCRIBE zt_zovuser"},
          {0, "ALTER TABLE zt_zovuser ADD throttle VARCHAR(255)"},
          {1, "UPDATE zt_zovsystem SET value=47 WHERE keyname='zovschema'"}}},
        // Versions the ladder does not know give nothing.
        {47, false, {}},
        {-2, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("from " + std::to_string(c.from));
        Statements got = step(c.driver_words ? &words : nullptr, c.from);
        // This must be an ASSERT: the loop below indexes the expected list by the size of the
        // actual one and would read past its end if the step gave more statements.
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].second, c.expected[i].second);
            // The flag decides whether a failure ends the upgrade, so it is checked for each
            // statement; the text is added to the message because a bare 0 or 1 would not say
            // which one differs.
            EXPECT_EQ(got[i].first, c.expected[i].first) << got[i].second;
        }
    }
}

// ---- against the server ----

// Standard input reads text for the life of the object.
class StdinFrom {
public:
    // The whole text is written into a pipe before anybody reads from it, which works only while
    // it fits into the pipe's buffer. The answers used here are a few bytes long.
    explicit StdinFrom(const std::string &text)
    {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        EXPECT_EQ(write(p[1], text.data(), text.size()), (ssize_t)text.size());
        // With the write end closed, the reader meets end of input after the text. Otherwise the
        // case with an empty answer would wait forever.
        close(p[1]);
        // The real standard input is kept under another descriptor, since the next call replaces
        // descriptor 0.
        saved_ = dup(STDIN_FILENO);
        dup2(p[0], STDIN_FILENO);
        close(p[0]);
        // An end of input seen earlier stays flagged in stdin and could make the next read fail
        // without looking at the new pipe.
        clearerr(stdin);
    }
    ~StdinFrom()
    {
        // Putting the saved descriptor back also closes the last read end of the pipe, which
        // descriptor 0 was holding.
        dup2(saved_, STDIN_FILENO);
        close(saved_);
        // The end of the pipe must not count as the end of the restored input.
        clearerr(stdin);
    }

private:
    int saved_ = -1;
};

// Adds a real database to the base: each test gets an empty zs with a zt_zovsystem table that has
// no rows, and a global profile "main" that points to it. Helpers prepare and inspect the tables
// through the root client, apart from the code under test.
class SchemaServerTest : public SchemaTest {
protected:
    void SetUp() override
    {
        // The base comes first, because create() at the end of this method needs its log and
        // configuration.
        SchemaTest::SetUp();
        // This sets server_, whose socket path goes into the profile below.
        MARIADB_REQUIRE(server_, why_);
        ASSERT_EQ(mariadb_root_sql("DROP DATABASE IF EXISTS zs; CREATE DATABASE zs"), 0);
        // The index on keyname is deliberately a plain one, as the full upgrade is later checked
        // to have made it unique. The value column is text, so a test can also store something
        // that is no number.
        table("zovsystem", "keyname VARCHAR(64) NOT NULL, value VARCHAR(255), "
                           "INDEX idx_zovsystem_keyname (keyname)");
        create("TABLE_PREFIX=zt_\nDBPROFILE=main\n"
               "DB main <\nTYPE=MYSQL\nHOST=localhost\nUSERNAME=root\nDBNAME=zs\n"
               "SOCKET=" + server_->socket + "\n>\n");
    }
    void sql(const std::string &text) { ASSERT_EQ(mariadb_root_sql("USE zs; " + text), 0) << text; }
    // A table of the prefix with those columns, made anew.
    void table(const std::string &name, const std::string &columns)
    {
        sql("DROP TABLE IF EXISTS zt_" + name + "; CREATE TABLE zt_" + name + " (" + columns +
            ") DEFAULT CHARSET=latin1");
    }
    // Clears the table first, so that exactly one row holds the version. The value is text and
    // goes between the quotes as it stands, which allows "-5" as well.
    void set_version(const std::string &value)
    {
        sql("DELETE FROM zt_zovsystem; INSERT INTO zt_zovsystem VALUES ('zovschema', '" + value +
            "')");
    }
    std::string query(const std::string &text)
    {
        std::string out;
        // An EXPECT, because ASSERT macros can return only from functions without a result. After
        // a failure the caller compares whatever output there was.
        EXPECT_EQ(mariadb_root_sql("USE zs; " + text, &out), 0) << text;
        // The client ends its output with a line end. Without it a single value can be compared
        // directly, and a query without rows gives an empty string.
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    std::string version_row()
    {
        return query("SELECT value FROM zt_zovsystem WHERE keyname='zovschema'");
    }
    // Asks the catalogue instead of selecting the column, so a missing column or table counts as 0
    // and gives false rather than an SQL error. The prefix is added here: "zovuser" looks for
    // zt_zovuser.
    bool has_column(const std::string &table, const std::string &column)
    {
        return query("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema='zs' "
                     "AND table_name='zt_" + table + "' AND column_name='" + column + "'") == "1";
    }
    // Runs the upgrade with standard error captured into *err.
    int upgrade(int forreal, int *any, std::string *err)
    {
        // forreal 0 prints the statements and 1 executes them. The result is held in rc because
        // the capture has to be ended before returning, and *err is replaced on each call.
        testing::internal::CaptureStderr();
        int rc = zov_upgradeschema(forreal, any);
        *err = testing::internal::GetCapturedStderr();
        return rc;
    }

    const MariaDbServer *server_ = nullptr;
    std::string why_;
};

TEST_F(SchemaServerTest, VersionCheckRunsWarnsOrRefuses)
{
    // Builds the refusal for a version too old to run with; the number is the only part that
    // varies.
    auto must = [](const std::string &v) {
        return "zovd: database profile main has old schema version " + v +
               ", and must be upgraded to version 47.\nPlease run the SQL script to create new "
               "tables, and then run zovd --upgradedb.\n";
    };
    // A missing row, a key in other letters and a value that is no number all end in this one
    // message, and the schema stays at -1.
    const std::string cannot_open = "zovd: can't open database profile main\n";
    struct Case {
        std::string key, value; // the row; key "" for none
        int result;
        int schema;             // globalprofile_schema afterwards
        std::string report;     // the refusal, exactly as the operator sees it
        std::string warning;    // in the log at WARNING; "" for none
    };
    // The cases pin down the borders: 47 runs silently, 39 and 45 run with a warning, 38 and 30
    // are refused as too old and 48 as too new.
    const std::vector<Case> cases = {
        {"zovschema", "47", 0, 47, "", ""},
        {"zovschema", "45", 0, 45, "",
         "zovd: database profile main has old schema version 45, and should be upgraded to "
         "version 47.\\nThe current version is ok, but some functionality may be missing.\\n"
         "Please run the SQL script to create new tables, and then run zovd --upgradedb.\n"},
        {"zovschema", "39", 0, 39, "", "has old schema version 39, and should be upgraded"},
        {"zovschema", "38", -1, 38, must("38"), ""},
        {"zovschema", "30", -1, 30, must("30"), ""},
        {"zovschema", "48", -1, 48,
         "zovd: database profile main has schema version 48, which is newer than the current "
         "version 47.\nRunning would possibly lead to corrupted data! Aborting!\n",
         ""},
        {"", "", -1, -1, cannot_open, ""},
        // The server matches the key without regard to case; only the exact key counts.
        {"ZOVSCHEMA", "47", -1, -1, cannot_open, ""},
        // A value that is no number is no version, not version 0 or 4.
        {"zovschema", "4x7", -1, -1, cannot_open, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key + "=" + c.value);
        sql("DELETE FROM zt_zovsystem");
        if (!c.key.empty())
            sql("INSERT INTO zt_zovsystem VALUES ('" + c.key + "', '" + c.value + "')");
        // Each case needs a fresh log, or the warning for 39 would still be found when 38 is
        // checked.
        logs_.restart();
        // Preset so that a number left by the case before cannot pass for one read in this case.
        globalprofile_schema = -1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(zov_versioncheck(), c.result);
        // The comparison is exact, so versions that only earn a warning must print nothing at all
        // on standard output.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.report);
        EXPECT_EQ(globalprofile_schema, c.schema);
        // The log writes the line ends inside a message as \n.
        std::string log = logs_.log("general");
        // Checks both directions: a warning where one is expected, and none where the version is
        // current or refused.
        EXPECT_EQ(contains(log, "WARNING"), !c.warning.empty()) << log;
        if (!c.warning.empty()) {
            EXPECT_TRUE(contains(log, c.warning)) << log;
        }
    }
    // Without a global profile there is nothing to check.
    globalprofile = nullptr;
    EXPECT_EQ(zov_versioncheck(), 0);
}

TEST_F(SchemaServerTest, PrintingShowsTheStepsFromTheStoredVersionAndChangesNothing)
{
    table("zovuser", "userid INTEGER");
    // From 44 there are three steps to 47, each with a description, a change and a version update,
    // hence the nine lines expected below.
    set_version("44");
    int any = 0;
    std::string err;
    // Success alone does not say whether an upgrade is due; *any does, being set to 1 here and
    // left alone when the version is current.
    EXPECT_EQ(upgrade(0, &any, &err), 0);
    EXPECT_EQ(any, 1);
    EXPECT_EQ(err, "DESCRIBE zt_zovuser;\n"
                   "ALTER TABLE zt_zovuser ADD creditslookup INTEGER default 0;\n"
                   "UPDATE zt_zovsystem SET value=45 WHERE keyname='zovschema';\n"
                   "DESCRIBE zt_zovuser;\n"
                   "ALTER TABLE zt_zovuser ADD valid_sources VARCHAR(255);\n"
                   "UPDATE zt_zovsystem SET value=46 WHERE keyname='zovschema';\n"
                   "DESCRIBE zt_zovuser;\n"
                   "ALTER TABLE zt_zovuser ADD throttle VARCHAR(255);\n"
                   "UPDATE zt_zovsystem SET value=47 WHERE keyname='zovschema';\n");
    // The printed text contains the updates to 45, 46 and 47, so an unchanged 44 shows that none
    // of them was executed.
    EXPECT_EQ(version_row(), "44");
    EXPECT_FALSE(has_column("zovuser", "creditslookup"));

    // Up to date: nothing to print, *any untouched.
    set_version("47");
    any = 0;
    EXPECT_EQ(upgrade(0, &any, &err), 0);
    EXPECT_EQ(any, 0);
    EXPECT_EQ(err, "");
}

// Only the full word "yes" is taken, with blanks around it allowed. Anything else, end of input
// included, returns -1 and leaves both the version and the tables as they were.
TEST_F(SchemaServerTest, RunningAsksForConsentUnlessYesWasGiven)
{
    struct Case {
        std::string answer; // on standard input
        int result;
        std::string version;
    };
    const std::vector<Case> cases = {
        {"y\n", -1, "45"},
        {"no\n", -1, "45"},
        {"", -1, "45"}, // end of input
        {"yess\n", -1, "45"},
        {"  yes \n", 0, "47"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("answer `" + c.answer + "'");
        table("zovuser", "userid INTEGER");
        set_version("45");
        // Zero makes the upgrade ask. A "yes" sets it to 1, so it is reset for each case.
        yes_entered = 0;
        int any = 0;
        std::string err;
        {
            // The inner block limits the replaced input to the upgrade call; the checks after it
            // run with the real one again.
            StdinFrom in(c.answer);
            EXPECT_EQ(upgrade(1, &any, &err), c.result);
        }
        // Set even when the operator declines: it says that steps are due, not that they were
        // carried out.
        EXPECT_EQ(any, 1);
        EXPECT_TRUE(contains(err, "\n*** ZOV is about to modify your database tables! ***\n\n"
                                  "You can display the sql statements which will be applied by "
                                  "running \"zovd --upgradesql\".\n\n"
                                  "If you have large tables (for example routelog) this can "
                                  "take a long time (hours).\n\n"
                                  "Have you made a complete backup and want to continue "
                                  "(yes/no)? "))
            << err;
        EXPECT_EQ(version_row(), c.version);
        // The step from 45 adds this column, so it can exist only if the ladder really ran.
        EXPECT_EQ(has_column("zovuser", "valid_sources"), c.result == 0);
        EXPECT_EQ(yes_entered, c.result == 0 ? 1 : 0);
        EXPECT_EQ(contains(err, "Applying: "), c.result == 0) << err;
    }
}

// Every step from no version row at all, on tables that have the columns the steps change:
// the only statement the server refuses is the second addition of creditssenddec.
TEST_F(SchemaServerTest, YesUpgradesRealTablesFromNoVersionTo47)
{
    // The tables start with the columns that later steps rename, widen or drop. zovsystem is
    // missing from the list because SetUp has made it, without a row, which is what starts the
    // ladder at -1.
    const std::vector<std::pair<std::string, std::string>> tables = {
        {"zovuser", "userid INTEGER, password VARCHAR(10)"},
        {"zovuseraccess", "connector VARCHAR(20)"},
        {"connectorlog", "id INTEGER, reason VARCHAR(20), sourceaddr VARCHAR(20), "
                         "destaddr VARCHAR(20), smscop INTEGER"},
        {"messageoption", "id INTEGER, optionkey VARCHAR(20)"},
        {"messagebody", "id INTEGER, INDEX idx_mbody (id)"},
        {"routelog", "msgid INTEGER, username VARCHAR(10), retcode INTEGER, startsecs INTEGER, "
                     "endsecs INTEGER"},
        {"pbentry", "destaddr VARCHAR(20)"},
        {"monthlysummary", "id INTEGER"},
        {"pdulog", "id INTEGER"},
        {"cfg_connectors", "id INTEGER"},
        {"cfg_connectoroptions", "id INTEGER"},
        {"cfg_general", "id INTEGER"},
        {"cfg_plugins", "id INTEGER, updated DATETIME"},
        {"cfg_satpools", "id INTEGER, updated DATETIME"},
        {"billing", "id INTEGER"},
    };
    for (const auto &t : tables)
        table(t.first, t.second);
    // Consent given beforehand, so nothing is read from standard input and the question must not
    // appear in the output.
    yes_entered = 1;
    int any = 0;
    std::string err;
    EXPECT_EQ(upgrade(1, &any, &err), 0) << logs_.log("general");
    EXPECT_EQ(any, 1);
    EXPECT_EQ(version_row(), "47");
    EXPECT_FALSE(contains(err, "(yes/no)?"));
    EXPECT_TRUE(contains(err, "Applying: DESCRIBE zt_zovsystem\n completed in "));
    EXPECT_TRUE(contains(err, "Applying: UPDATE zt_zovsystem SET value=47 WHERE "
                              "keyname='zovschema'\n completed in "));

    std::vector<std::string> refused;
    std::string log = logs_.log("general");
    // Gathers each error the driver logged, from its marker to the end of that log line. Searching
    // on from at + 1 keeps the loop from finding the same marker again.
    for (size_t at = log.find("db_mysql_do_query: err="); at != std::string::npos;
         at = log.find("db_mysql_do_query: err=", at + 1))
        refused.push_back(log.substr(at, log.find('\n', at) - at));
    // Must hold before refused[0] is read below. The run still returned 0 and reached 47, so that
    // one refusal did not stop the ladder.
    ASSERT_EQ(refused.size(), 1u) << log;
    EXPECT_TRUE(contains(refused[0], "ADD creditssenddec")) << refused[0];

    // A sample from along the ladder: starttime comes from the step from 16, charge_balance from
    // 23 and throttle from 46, the last one.
    const std::vector<std::pair<std::string, std::string>> added = {
        {"zovuser", "route"},        {"zovuser", "extra9"},          {"zovuser", "parent_id"},
        {"zovuser", "charge_balance"}, {"zovuser", "throttle"},      {"zovuseraccess", "ipstr"},
        {"connectorlog", "smscid"},  {"routelog", "starttime"},      {"routelog", "charcode"},
        {"routelog", "mcc"},         {"monthlysummary", "charge_cost"},
        {"cfg_plugins", "dbprofile"}, {"cfg_satpools", "softfail"},  {"cfg_general", "updated"},
    };
    for (const auto &a : added)
        EXPECT_TRUE(has_column(a.first, a.second)) << a.first << "." << a.second;
    // Dropped by the step from 16, which adds npdus just before.
    EXPECT_FALSE(has_column("routelog", "retcode"));
    EXPECT_FALSE(has_column("messageoption", "rowid"));
    EXPECT_EQ(query("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='zs' "
                    "AND table_name='zt_billing'"),
              "0");
    // A non_unique of 0 means the plain index made in SetUp has been replaced by a unique one.
    EXPECT_EQ(query("SELECT non_unique FROM information_schema.statistics WHERE "
                    "table_schema='zs' AND table_name='zt_zovsystem' AND "
                    "index_name='idx_zovsystem_keyname'"),
              "0");
}

// The step from 42 completes and the one from 43 fails at its first statement, so the stored
// version must rest at 43. A second run then picks up from there.
TEST_F(SchemaServerTest, AFailingCriticalStatementStopsAtTheLastCompletedStep)
{
    // Gives the step from 42 a rowid column to drop, whose absence later proves that this step was
    // carried out.
    table("messageoption", "id INTEGER, rowid BIGINT");
    table("zovuser", "userid INTEGER");
    // No cfg_satpools: the step from 43 cannot describe it.
    set_version("42");
    yes_entered = 1;
    int any = 0;
    std::string err;
    int rc = upgrade(1, &any, &err);
    EXPECT_NE(rc, 0);
    // -1 is the result for a refused upgrade, where nothing was executed. A statement that fails
    // midway has to return something else.
    EXPECT_NE(rc, -1);
    EXPECT_EQ(version_row(), "43");
    EXPECT_FALSE(has_column("messageoption", "rowid"));
    // The statements after the failure are skipped.
    EXPECT_FALSE(has_column("zovuser", "creditslookup"));
    // The statement is announced before it is executed, so the failing one appears in the output
    // while the change after it does not.
    EXPECT_TRUE(contains(err, "Applying: DESCRIBE zt_cfg_satpools\n")) << err;
    EXPECT_FALSE(contains(err, "Applying: ALTER TABLE zt_cfg_satpools")) << err;
    EXPECT_TRUE(contains(logs_.log("general"),
                         "zov_upgradeschema: failed SQL command: DESCRIBE zt_cfg_satpools\n"));

    // A non-critical statement that fails does not stop it.
    table("cfg_satpools", "id INTEGER, softfail TINYINT");
    // Runs on from the stored 43. The table now exists, so its description works, but softfail is
    // already there and adding it fails; that statement is not critical, and the ladder goes on to
    // 47.
    rc = upgrade(1, &any, &err);
    EXPECT_EQ(rc, 0) << err;
    EXPECT_EQ(version_row(), "47");
    EXPECT_TRUE(has_column("zovuser", "throttle"));
}

// Two dead ends: a stored version without a step leading on from it, above or below the ladder,
// and no global profile at all. Both return -1 and differ in *any.
TEST_F(SchemaServerTest, UpgradeRefusesWithoutProfileOrForAVersionItCannotUpgrade)
{
    for (const char *value : {"48", "-5"}) {
        SCOPED_TRACE(value);
        set_version(value);
        int any = 0;
        std::string err;
        // Nothing is asked: there is nothing the ladder could do.
        EXPECT_EQ(upgrade(1, &any, &err), -1);
        // The version is not the current one, which is enough to set *any although no step can be
        // run.
        EXPECT_EQ(any, 1);
        // The whole output is compared, so a consent question or an "Applying" line would fail the
        // test.
        EXPECT_EQ(err, std::string("zovd: database profile main has schema version ") + value +
                           ", which cannot be upgraded to version 47.\n");
        EXPECT_EQ(version_row(), value);
    }

    globalprofile = nullptr;
    int any = 0;
    std::string err;
    // Even printing needs the profile, since the stored version is read through it. *any stays 0
    // because no version was looked at.
    EXPECT_EQ(upgrade(0, &any, &err), -1);
    EXPECT_EQ(any, 0);
    EXPECT_EQ(err, "The DBPROFILE option is not set to a valid DB profile.\n");
}

} // namespace
