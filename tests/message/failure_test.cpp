// Paused destinations in the table of the global profile on a real MariaDB server: the
// checks at start, a destination paused after repeated failures with its pause doubling up
// to the limit, the end of a pause on delivery, and addresses with blanks and quotes.
#include "message/failure.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/log.h"
#include "runtime/vbuftype.h"
#include "store/db.h"
#include "support/dbconf.h"
#include "support/mariadb.h"
#include "support/testutil.h"

namespace {

class FailureTest : public testing::Test {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_DEBUG);
        db_.init();
        MARIADB_REQUIRE(server_, why_);
        ASSERT_EQ(mariadb_root_sql("DROP DATABASE IF EXISTS zf; CREATE DATABASE zf"), 0);
    }
    void TearDown() override
    {
        failure_init(nullptr); // no configuration: off again
        db_.destroy();
    }
    void create_table(const std::string &count_type = "TINYINT UNSIGNED")
    {
        sql("CREATE TABLE zt_failed_addresses (`id` INTEGER NOT NULL AUTO_INCREMENT, "
            "`destaddr` VARCHAR (255) NOT NULL, `failure_count` " + count_type +
            " default 1 NOT NULL, `next_delay` INTEGER UNSIGNED default 900 NOT NULL, "
            "`retry_after` DATETIME NOT NULL, PRIMARY KEY(id), "
            "UNIQUE unique_failed_addresses_destaddr (destaddr))");
    }
    // failure_init on a configuration with the global profile and the extra keys.
    int start(const std::string &keys)
    {
        std::string why = db_.create(logs_.base(), "TABLE_PREFIX=zt_\nDBPROFILE=main\n" + keys +
                                                       "DB main <\nTYPE=MYSQL\nHOST=localhost\n"
                                                       "USERNAME=root\nDBNAME=zf\nSOCKET=" +
                                                       server_->socket + "\n>\n");
        EXPECT_EQ(why, "");
        return failure_init(db_.conf);
    }
    void sql(const std::string &text) { ASSERT_EQ(mariadb_root_sql("USE zf; " + text), 0) << text; }
    std::string query(const std::string &text)
    {
        std::string out;
        EXPECT_EQ(mariadb_root_sql("USE zf; " + text, &out), 0) << text;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // "count delay" of the address's row, "" without one.
    std::string row(const std::string &addr)
    {
        return query("SELECT CONCAT(failure_count, ' ', next_delay) FROM zt_failed_addresses "
                     "WHERE destaddr = '" + addr + "'");
    }
    // Seconds from now until the row's pause ends (0 or less: not paused).
    int pause_left(const std::string &addr)
    {
        return std::stoi(query("SELECT TIMESTAMPDIFF(SECOND, NOW(), retry_after) FROM "
                               "zt_failed_addresses WHERE destaddr = '" + addr + "'"));
    }
    static std::string hex(const std::string &text)
    {
        static const char digits[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char ch : text) {
            out += digits[ch >> 4];
            out += digits[ch & 15];
        }
        return out;
    }
    static bool blocked(const char *addr)
    {
        vbuf_t *v = vbuf_createbuf(addr);
        int b = failure_blocked(v);
        vbuf_destroy(v);
        return b != 0;
    }
    // Every level reaches the "debug" log once DEBUG lines are let through.
    bool logged(const std::string &text)
    {
        return wait_until([&] { return contains(logs_.log("debug"), text); });
    }

    TempLogServer logs_;
    DbConf db_;
    std::string why_;
    const MariaDbServer *server_ = nullptr;
};

} // namespace

// FAIL_DESTADDR_MAX 3: two failures leave the address free, the third pauses it for 900
// seconds, every further one doubles the pause up to FAIL_DESTADDR_MAX_PAUSE (2h); one
// delivered report ends the pause.
TEST_F(FailureTest, PausedAfterFailuresWithItsPauseDoubling)
{
    create_table();
    ASSERT_EQ(start("FAIL_DESTADDR_MAX=3\nFAIL_DESTADDR_MAX_PAUSE=2h\n"), 0)
        << logs_.log("general");

    failure_update("4670001", 0);
    failure_update("4670001", 0);
    EXPECT_EQ(row("4670001"), "2 900");
    EXPECT_FALSE(blocked("4670001"));

    failure_update("4670001", 0);
    EXPECT_TRUE(blocked("4670001"));
    EXPECT_EQ(row("4670001"), "3 1800");
    int left = pause_left("4670001");
    EXPECT_GE(left, 895);
    EXPECT_LE(left, 900);

    failure_update("4670001", 0);
    EXPECT_EQ(row("4670001"), "4 3600");
    left = pause_left("4670001");
    EXPECT_GE(left, 1795);
    EXPECT_LE(left, 1800);

    // 3600, then 7200 twice: the limit holds.
    for (int i = 0; i < 3; i++)
        failure_update("4670001", 0);
    EXPECT_EQ(row("4670001"), "7 7200");
    EXPECT_GE(pause_left("4670001"), 7195);

    EXPECT_FALSE(blocked("4670002")); // another address is free
    failure_update("4670001", 1);
    EXPECT_EQ(row("4670001"), "");
    EXPECT_FALSE(blocked("4670001"));
}

// An address is stored trimmed and looked up trimmed, so the blanks a peer sends around it
// never free a paused destination; quotes and backslashes go through the driver's escaping
// and stay part of the address.
TEST_F(FailureTest, AddressesAreTrimmedAndEscaped)
{
    create_table();
    ASSERT_EQ(start("FAIL_DESTADDR_MAX=1\n"), 0) << logs_.log("general");

    failure_update(" 123 ", 0);
    EXPECT_FALSE(blocked("123")); // a first failure is only counted
    failure_update("123  ", 0);
    EXPECT_EQ(row("123"), "2 1800");
    for (const char *addr : {" 123 ", "123", "  123"})
        EXPECT_TRUE(blocked(addr)) << "`" << addr << "'";

    const char *odd = "o'brien\\' OR '1'='1";
    failure_update(odd, 0);
    failure_update(odd, 0);
    EXPECT_EQ(query("SELECT COUNT(*) FROM zt_failed_addresses"), "2");
    EXPECT_EQ(query("SELECT HEX(destaddr) FROM zt_failed_addresses WHERE failure_count = 2 "
                    "AND destaddr <> '123'"),
              hex(odd));
    EXPECT_TRUE(blocked(odd));
    EXPECT_FALSE(blocked("o'brien"));
    failure_update(odd, 1);
    EXPECT_EQ(query("SELECT COUNT(*) FROM zt_failed_addresses"), "1");
    EXPECT_FALSE(blocked(odd));
}

// The count stops at the largest value its column holds, so a strict server keeps taking
// the update and the pause goes on doubling: failures 120 to 130 double 900 eleven times,
// up to the limit of a week.
TEST_F(FailureTest, CountStopsAtItsColumnsLimit)
{
    create_table("TINYINT"); // "tinyint(4)", not in the table of types: 127
    ASSERT_EQ(start("FAIL_DESTADDR_MAX=120\nFAIL_DESTADDR_MAX_PAUSE=1w\n"), 0)
        << logs_.log("general");
    for (int i = 0; i < 130; i++)
        failure_update("555", 0);
    EXPECT_EQ(row("555"), "127 604800");
}

// What stops the start: no global profile, a missing table, a table without all columns.
// Nothing is recorded or asked afterwards.
TEST_F(FailureTest, StartRefusesWhatCannotWork)
{
    struct Case {
        const char *setup; // SQL run first, or ""
        bool profile;
        const char *error;
    } cases[] = {
        {"", false, "The FAIL_DESTADDR_MAX option requires DBPROFILE to be set."},
        // The log shows the lines of the CREATE TABLE text joined by "\n".
        {"", true, "the database table failed_addresses is missing. This table can be created "
                   "using the SQL below.\\nCREATE TABLE failed_addresses (\\n"},
        {"CREATE TABLE zt_failed_addresses (id INTEGER, destaddr VARCHAR(255), "
         "failure_count TINYINT, retry_after DATETIME)",
         true, "The database table failed_addresses used by the FAIL_DESTADDR_MAX option exists, "
               "but does not have all the necessary columns."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        sql("DROP TABLE IF EXISTS zt_failed_addresses");
        if (*c.setup)
            sql(c.setup);
        if (c.profile) {
            EXPECT_EQ(start("FAIL_DESTADDR_MAX=3\n"), -1);
        } else {
            std::string why = db_.create(logs_.base(), "FAIL_DESTADDR_MAX=3\n");
            EXPECT_EQ(why, "");
            EXPECT_EQ(failure_init(db_.conf), -1);
        }
        EXPECT_TRUE(logged(c.error)) << logs_.log("general");
        db_.destroy();
        db_.init();
    }
    sql("DROP TABLE zt_failed_addresses");
    create_table();
    sql("INSERT INTO zt_failed_addresses (destaddr, retry_after) VALUES "
        "('777', NOW() + INTERVAL 1 HOUR)");
    ASSERT_EQ(start("FAIL_DESTADDR_MAX=0\n"), 0);
    failure_update("777", 1);
    failure_update("778", 0);
    EXPECT_EQ(query("SELECT GROUP_CONCAT(destaddr) FROM zt_failed_addresses"), "777");
    EXPECT_FALSE(blocked("777"));
}

// FAIL_DESTADDR_MAX_PAUSE: one number with an optional unit, else 86400 with an ERROR.
TEST_F(FailureTest, PauseLimitValues)
{
    create_table();
    struct Case {
        const char *value;
        const char *limit;
        bool error;
    } cases[] = {
        {nullptr, "1 day", false},
        {"2h", "2 hours", false},
        {"90", "1 minute, 30 seconds", false},
        {"abc", "1 day", true},
        {"1h:5", "1 day", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(none)");
        logs_.restart();
        std::string keys = "FAIL_DESTADDR_MAX=3\n";
        if (c.value != nullptr)
            keys += "FAIL_DESTADDR_MAX_PAUSE=" + std::string(c.value) + "\n";
        ASSERT_EQ(start(keys), 0);
        EXPECT_TRUE(logged(std::string("failure_init: Will pause failed addresses for a "
                                       "maximum of ") + c.limit + "\n"))
            << logs_.log("general");
        EXPECT_EQ(contains(logs_.log("debug"), "The FAIL_DESTADDR_MAX_PAUSE value should be"),
                  c.error);
        db_.destroy();
        db_.init();
    }
}
