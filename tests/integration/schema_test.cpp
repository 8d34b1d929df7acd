// The schema run modes of the real zovd against a MariaDB server: --upgradesql and
// --upgradedb end with exit code 1 and their message whatever happened, and a normal start
// is refused on a schema that is too old.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/mariadb.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

// Runs zovd to its end against a small database, zsp, and checks what it printed, how it exited
// and which schema version is stored afterwards. Each test starts from freshly made tables, then
// writes a config and stores a version before it spawns the process, which reads both. The exit
// code is 1 for success and failure alike, so the printed text and the version row tell the
// outcomes apart.
class ZovdSchema : public ZovdProcess {
protected:
    // A segment key of its own per test process.
    ZovdSchema() : ZovdProcess(ZOVD_BIN, "zovdschema", 0x7D000000) {}

    // Dropping the database first removes columns that an earlier upgrade added; a second ALTER
    // TABLE adding the same column would fail.
    void SetUp() override
    {
        ZovdProcess::SetUp();
        MARIADB_REQUIRE(server_, why_);
        ASSERT_EQ(mariadb_root_sql("DROP DATABASE IF EXISTS zsp; CREATE DATABASE zsp; USE zsp; "
                                   "CREATE TABLE zp_zovsystem (keyname VARCHAR(64) NOT NULL, "
                                   "value VARCHAR(255), UNIQUE INDEX idx_zovsystem_keyname "
                                   "(keyname)); CREATE TABLE zp_zovuser (userid INTEGER)"),
                  0);
    }

    // Reads server_, so it can be called only after SetUp. DBPROFILE is left to the caller, which
    // lets a case omit it or name a profile other than main.
    std::string db_section() const
    {
        return "TABLE_PREFIX=zp_\nDB main <\nTYPE=MYSQL\nHOST=localhost\nUSERNAME=root\n"
               "DBNAME=zsp\nSOCKET=" + server_->socket + "\n>\n";
    }
    // Empties the table before the insert, because the unique index on keyname would reject a
    // second zovschema row.
    void set_version(const std::string &v)
    {
        ASSERT_EQ(mariadb_root_sql("USE zsp; DELETE FROM zp_zovsystem; INSERT INTO zp_zovsystem "
                                   "VALUES ('zovschema', '" + v + "')"),
                  0);
    }
    std::string version_row()
    {
        std::string out;
        mariadb_root_sql("SELECT value FROM zsp.zp_zovsystem WHERE keyname='zovschema'", &out);
        return out.substr(0, out.find('\n'));
    }

    const MariaDbServer *server_ = nullptr;
    std::string why_;
};

TEST_F(ZovdSchema, UpgradeModesEndWithCodeOneAndTheirMessage)
{
    // The path from 44 to 47 in three steps, each adding one column and then raising the stored
    // version by one.
    const std::string after_sql =
        "DESCRIBE zp_zovuser;\n"
        "ALTER TABLE zp_zovuser ADD creditslookup INTEGER default 0;\n"
        "UPDATE zp_zovsystem SET value=45 WHERE keyname='zovschema';\n"
        "DESCRIBE zp_zovuser;\n"
        "ALTER TABLE zp_zovuser ADD valid_sources VARCHAR(255);\n"
        "UPDATE zp_zovsystem SET value=46 WHERE keyname='zovschema';\n"
        "DESCRIBE zp_zovuser;\n"
        "ALTER TABLE zp_zovuser ADD throttle VARCHAR(255);\n"
        "UPDATE zp_zovsystem SET value=47 WHERE keyname='zovschema';\n"
        "zovd: After running the SQL commands above, you can restart zovd.\n";
    const std::string aborted = "zovd: Schema upgrade aborted or failed. Please check the log "
                                "for details.\nHave you run the SQL script to create new tables?\n";
    // One version serves for before and after, since none of these runs may change the database:
    // they print, refuse or find nothing to do.
    struct Case {
        std::vector<std::string> args;
        std::string dbprofile; // DBPROFILE; "" unset
        std::string version;   // stored before the run, and expected after it
        std::string err;       // standard error, exactly; or its end when ends is set
        bool ends;
    };
    const std::vector<Case> cases = {
        {{"--upgradesql"}, "", "44",
         "zovd: The parameter DBPROFILE must be set in the server.cfg file.\n", false},
        {{"--upgradedb"}, "nosuch", "44", "zovd: Can't find DB profile `nosuch'\n", false},
        {{"--upgradesql"}, "main", "44", after_sql, false},
        {{"--upgradedb"}, "main", "47", "zovd: The database schema is already up-to-date.\n",
         false},
        // Standard input is empty: no consent.
        {{"--upgradedb"}, "main", "45", "(yes/no)? " + aborted, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.dbprofile + " at " + c.version);
        // An empty dbprofile leaves the key out entirely instead of writing it with no value.
        config(db_section() + (c.dbprofile.empty() ? "" : "DBPROFILE=" + c.dbprofile + "\n"));
        set_version(c.version);
        std::string out = (dir_ / "run.out").string(), err = (dir_ / "run.err").string();
        int code = wait_exit(spawn(c.args, out, err), 30s);
        std::string text = read_file(err);
        EXPECT_EQ(code, 1) << read_file(out) << text;
        // The size check comes first: with a shorter text the unsigned subtraction would wrap and
        // compare would throw.
        if (c.ends)
            EXPECT_TRUE(text.size() >= c.err.size() &&
                        text.compare(text.size() - c.err.size(), c.err.size(), c.err) == 0)
                << text;
        else
            EXPECT_EQ(text, c.err);
        // Still 44 after --upgradesql, although the SQL it printed contains UPDATE statements.
        EXPECT_EQ(version_row(), c.version);
    }

    // With --yes it runs, and still ends with code 1.
    config(db_section() + "DBPROFILE=main\n");
    // From 45 two steps remain, valid_sources to 46 and throttle to 47, so the ALTER looked for
    // below belongs to the last one.
    set_version("45");
    std::string out = (dir_ / "yes.out").string(), err = (dir_ / "yes.err").string();
    EXPECT_EQ(wait_exit(spawn({"--upgradedb", "--yes"}, out, err), 30s), 1) << read_file(out);
    std::string text = read_file(err);
    EXPECT_TRUE(contains(text, "Applying: ALTER TABLE zp_zovuser ADD throttle VARCHAR(255)\n"))
        << text;
    EXPECT_TRUE(contains(text, "zovd: Schema upgraded successfully. Now you can restart zovd.\n"))
        << text;
    EXPECT_FALSE(contains(text, "(yes/no)?")) << text;
    // Shows that the statements reached the database, which exit code 1 cannot.
    EXPECT_EQ(version_row(), "47");
}

TEST_F(ZovdSchema, StartIsRefusedOnASchemaTooOld)
{
    config(db_section() + "DBPROFILE=main\n");
    set_version("30");
    std::string out = (dir_ / "run.out").string();
    EXPECT_EQ(wait_exit(spawn({"--fg"}, out), 30s), 1);
    // Exactly the refusal: a sanitizer's report would end with code 1 as well.
    EXPECT_EQ(read_file(out), "zovd: database profile main has old schema version 30, and "
                              "must be upgraded to version 47.\nPlease run the SQL script to "
                              "create new tables, and then run zovd --upgradedb.\n");
    // The general log gets this line at a normal start, so its absence shows that the refusal came
    // before that point.
    EXPECT_FALSE(contains(log("general"), "zovd started"));
}

} // namespace
