// zovd --initdbconfig against a MariaDB server: the CONNECTOR and SATPOOL sections of
// server.cfg become rows, and a second run leaves the same rows.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/dbconf.h"
#include "support/mariadb.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

// Imports a small server.cfg into a fresh database through the daemon's command line and checks
// the resulting rows. SetUp recreates the database with empty configuration tables, and rows()
// dumps connectors, their options and sat pools as one text. The test runs the import twice,
// compares the second dump with the first, then looks for single lines in it.
class ZovdDbConfig : public ZovdProcess {
protected:
    ZovdDbConfig() : ZovdProcess(ZOVD_BIN, "zovddbconf", 0x77000000) {}

    void SetUp() override
    {
        ZovdProcess::SetUp();
        MARIADB_REQUIRE(server_, why_);
        // Dropping the database first keeps rows of an earlier run out of the comparison. The zp_
        // prefix has to match TABLE_PREFIX in the test's configuration.
        ASSERT_EQ(mariadb_root_sql("DROP DATABASE IF EXISTS zdp; CREATE DATABASE zdp; USE zdp; " +
                                   dbconf_config_tables("zp_") +
                                   "; CREATE TABLE zp_zovsystem (keyname VARCHAR(64) NOT NULL, "
                                   "value VARCHAR(255), UNIQUE INDEX k (keyname)); "
                                   "INSERT INTO zp_zovsystem VALUES ('zovschema', '47')"),
                  0);
    }
    std::string rows()
    {
        std::string out;
        // Every query is ordered, as SQL promises no row order otherwise and the dumps are
        // compared as text. Ids are used for the join but not selected, so rows inserted again
        // under new ids still compare equal.
        EXPECT_EQ(mariadb_root_sql(
                      "USE zdp; SELECT name, connector_order FROM zp_cfg_connectors ORDER BY name; "
                      "SELECT c.name, o.keyorder, o.keyname, o.value FROM zp_cfg_connectors c "
                      "JOIN zp_cfg_connectoroptions o ON o.connectorid=c.id ORDER BY c.name, "
                      "o.keyorder; SELECT name, threaded, random, expire, addressrange FROM "
                      "zp_cfg_satpools ORDER BY name",
                      &out),
                  0);
        return out;
    }

    const MariaDbServer *server_ = nullptr;
    std::string why_;
};

TEST_F(ZovdDbConfig, InitDbConfigTwiceLeavesOneRowPerSection)
{
    // The apostrophe in ADDRESSRANGE checks that a value holding an SQL quote character reaches
    // the table unchanged.
    config("TABLE_PREFIX=zp_\nDBPROFILE=main\nDB main <\nTYPE=MYSQL\nHOST=localhost\n"
           "USERNAME=root\nDBNAME=zdp\nSOCKET=" + server_->socket + "\n>\n"
           "CONNECTOR in <\nPROTOCOL=MGP\nTCPSOURCEPORT=7\nADDRESSRANGE=it's here\n>\n"
           "CONNECTOR out <\nPROTOCOL=SMPP\n>\n"
           "SATPOOL pool <\nTHREADED\nEXPIRE=60\nADDRESSRANGE=4600-4699\n>\n");
    std::string first;
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run == 0 ? "first run" : "second run");
        std::string out = (dir_ / "run.out").string();
        // The import ends the process with status 1 even when it succeeds, so the output text has
        // to show that it worked.
        EXPECT_EQ(wait_exit(spawn({"--initdbconfig"}, out), 30s), 1) << logs();
        std::string text = read_file(out);
        EXPECT_TRUE(contains(text, "Added 2 connectors, 0 plugins, 1 sat pool to configuration "
                                   "in database.\n")) << text << logs();
        EXPECT_TRUE(contains(text, "Not importing general options into the database.\n"))
            << text;
        if (run == 0)
            first = rows();
        else
            EXPECT_EQ(rows(), first);
    }
    // connector_order follows the order of the sections in the file.
    EXPECT_TRUE(contains(first, "in\t1\nout\t2\n")) << first;
    EXPECT_TRUE(contains(first, "in\t2\tPROTOCOL\tMGP\n")) << first;
    EXPECT_TRUE(contains(first, "\tTCPSOURCEPORT\t7\n")) << first;
    EXPECT_TRUE(contains(first, "\tADDRESSRANGE\tit's here\n")) << first;
    // THREADED stands without a value and is stored as 1, while random, which the section does not
    // set, is 0.
    EXPECT_TRUE(contains(first, "pool\t1\t0\t60\t4600-4699")) << first;
}

}  // namespace
