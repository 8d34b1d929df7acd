// Phone books in the global profile's tables on a real MariaDB server: the argument checks,
// who may change and read which book (owners, other users, administrators, global books),
// texts with quotes and backslashes, the listings and a database that fails.
#include "store/phonebook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/mgp.h"
#include "runtime/log.h"
#include "store/db.h"
#include "support/dbconf.h"
#include "support/mariadb.h"
#include "support/mgplines.h"
#include "support/testutil.h"

namespace {

enum { PBCREATE = 20, PBDELETE = 21, PBADD = 22, PBUPDATE = 23, PBREMOVE = 24, PBLIST = 25 };

using Options = std::vector<std::pair<int, const char *>>;

using Lines = std::vector<std::string>;

struct Request {
    mgp_oh_t oh;
    Request(const Options &options)
    {
        mgp_oh_init(&oh, 10);
        mgp_add_texts(&oh, options);
    }
    ~Request() { mgp_oh_destroy(&oh); }
};

int action(int op, const Options &options,
           const char *user, int admin)
{
    Request r(options);
    return pb_action(&r.oh, op, user, admin);
}

class PhonebookTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(mgp_init_options(), 0); }
    void SetUp() override
    {
        logs_.start(XLOG_DEBUG);
        db_.init();
    }
    void TearDown() override { db_.destroy(); }

    // The tables with alice's book 1 (entry 1), the global book 2 (entry 2) and bob's book 3
    // (entry 3), and the global profile over them.
    void start()
    {
        std::string why;
        const MariaDbServer *server = nullptr;
        MARIADB_REQUIRE(server, why);
        ASSERT_EQ(mariadb_root_sql("DROP DATABASE IF EXISTS zpb; CREATE DATABASE zpb"), 0);
        sql("CREATE TABLE zt_pb (pbid INT AUTO_INCREMENT PRIMARY KEY, pbtype INT,"
            " pbname VARCHAR(64), username VARCHAR(64));"
            "CREATE TABLE zt_pbentry (id INT AUTO_INCREMENT PRIMARY KEY, pbid INT,"
            " company VARCHAR(64), name VARCHAR(64), destaddr CHAR(64))");
        seed();
        why = db_.create(logs_.base(), "TABLE_PREFIX=zt_\nDBPROFILE=main\nDB main <\n"
                                       "TYPE=MYSQL\nHOST=localhost\nUSERNAME=root\n"
                                       "DBNAME=zpb\nSOCKET=" + server->socket + "\n>\n");
        ASSERT_EQ(why, "");
        ASSERT_NE(db_getglobalprofile(), nullptr);
    }
    void seed()
    {
        sql("DELETE FROM zt_pb; DELETE FROM zt_pbentry;"
            "INSERT INTO zt_pb VALUES (1, 2, 'friends', 'alice'), (2, 1, 'everyone', 'root'),"
            " (3, 2, 'work', 'bob');"
            "INSERT INTO zt_pbentry VALUES (1, 1, 'A Co', 'Ann', '111'),"
            " (2, 2, 'G Co', 'Gus', '222'), (3, 3, 'B Co', 'Ben', '333')");
    }
    void sql(const std::string &text)
    {
        ASSERT_EQ(mariadb_root_sql("USE zpb; " + text), 0) << text;
    }
    // Both tables as text, to see whether an operation changed anything.
    static std::string dump()
    {
        std::string out;
        EXPECT_EQ(mariadb_root_sql("USE zpb; SELECT * FROM zt_pb ORDER BY pbid;"
                                   " SELECT * FROM zt_pbentry ORDER BY id", &out), 0);
        return out;
    }
    static std::string query(const std::string &text)
    {
        std::string out;
        EXPECT_EQ(mariadb_root_sql("USE zpb; " + text, &out), 0) << text;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // PBLIST's reply and result.
    static Lines list(const char *pbid, const char *user, int admin, int *listed)
    {
        Request r(Options{});
        if (pbid != nullptr)
            mgp_option_add(&r.oh, MGP_KEY_PBID, pbid);
        mgp_oh_t reply;
        mgp_oh_init(&reply, 10);
        *listed = pb_genlist_to(&r.oh, user, admin, &reply);
        Lines lines = mgp_lines(&reply);
        mgp_oh_destroy(&reply);
        return lines;
    }

    TempLogServer logs_;
    DbConf db_;
};

// Missing arguments are answered before any database is asked for; with all arguments and
// no global profile the answer is 14.
TEST_F(PhonebookTest, ArgumentsBeforeTheDatabase)
{
    struct Case {
        int op;
        Options options;
        int admin;
        int rc;
    };
    const Case cases[] = {
        {PBCREATE, {{MGP_KEY_PBNAME, "b"}}, 1, 2},
        {PBCREATE, {{MGP_KEY_PBTYPE, "2"}}, 1, 2},
        {PBCREATE, {{MGP_KEY_PBTYPE, "1"}, {MGP_KEY_PBNAME, "b"}}, 0, 10},
        {PBCREATE, {{MGP_KEY_PBTYPE, "1"}, {MGP_KEY_PBNAME, "b"}}, 1, 14},
        {PBDELETE, {}, 1, 2},
        {PBDELETE, {{MGP_KEY_PBID, "abc"}}, 1, 2}, // not a number
        {PBREMOVE, {}, 0, 2},
        {PBADD, {{MGP_KEY_PBID, "1"}, {MGP_KEY_NAME, "n"}, {MGP_KEY_DESTADDR, "1"}}, 1, 2},
        {PBUPDATE, {{MGP_KEY_PBID, "1"}, {MGP_KEY_COMPANY, "c"}, {MGP_KEY_NAME, "n"}}, 1, 2},
        {PBUPDATE,
         {{MGP_KEY_PBID, "1"}, {MGP_KEY_COMPANY, "c"}, {MGP_KEY_NAME, "n"},
          {MGP_KEY_DESTADDR, "1"}},
         0, 14},
        {PBLIST, {{MGP_KEY_PBID, "1"}}, 1, 6},
    };
    for (const Case &c : cases)
        EXPECT_EQ(action(c.op, c.options, "alice", c.admin), c.rc) << "op " << c.op;
    int listed = 0;
    EXPECT_EQ(list(nullptr, "alice", 0, &listed), Lines{});
    EXPECT_EQ(listed, -1);
}

// Who may change which book: the owner and administrators change a user's book, nobody but
// administrators a global one, and other users (also one whose name differs only in case)
// get 10 with the tables unchanged.
TEST_F(PhonebookTest, ChangesByOwnerOtherUserAndAdministrator)
{
    start();
    if (IsSkipped() || HasFatalFailure())
        return;
    struct Case {
        const char *what;
        int op;
        const char *id;
        const char *user;
        int admin;
        int rc;
    };
    const Case cases[] = {
        {"owner adds", PBADD, "1", "alice", 0, 0},
        {"owner updates", PBUPDATE, "1", "alice", 0, 0},
        {"owner removes", PBREMOVE, "1", "alice", 0, 0},
        {"owner deletes", PBDELETE, "1", "alice", 0, 0},
        {"other adds", PBADD, "1", "bob", 0, 10},
        {"other updates", PBUPDATE, "1", "bob", 0, 10},
        {"other removes", PBREMOVE, "1", "bob", 0, 10},
        {"other deletes", PBDELETE, "1", "bob", 0, 10},
        {"name in other case", PBADD, "1", "ALICE", 0, 10},
        {"no such book", PBADD, "99", "alice", 0, 10},
        {"no such entry", PBREMOVE, "99", "alice", 0, 10},
        {"user adds to global", PBADD, "2", "alice", 0, 10},
        {"user updates global", PBUPDATE, "2", "alice", 0, 10},
        {"user removes global", PBREMOVE, "2", "alice", 0, 10},
        {"user deletes global", PBDELETE, "2", "alice", 0, 10},
        {"admin adds to global", PBADD, "2", "carol", 1, 0},
        {"admin updates global", PBUPDATE, "2", "carol", 1, 0},
        {"admin deletes global", PBDELETE, "2", "carol", 1, 0},
        {"admin removes from user's", PBREMOVE, "3", "carol", 1, 0},
    };
    for (const Case &c : cases) {
        seed();
        std::string before = dump();
        int rc = action(c.op,
                        {{MGP_KEY_PBID, c.id}, {MGP_KEY_COMPANY, "New Co"}, {MGP_KEY_NAME, "Nia"},
                         {MGP_KEY_DESTADDR, "999"}},
                        c.user, c.admin);
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(dump() != before, c.rc == 0) << c.what;
    }

    // A deleted book leaves its entries; only an administrator still reaches them.
    seed();
    ASSERT_EQ(action(PBDELETE, {{MGP_KEY_PBID, "1"}}, "alice", 0), 0);
    EXPECT_EQ(query("SELECT COUNT(*) FROM zt_pbentry WHERE pbid=1"), "1");
    EXPECT_EQ(action(PBREMOVE, {{MGP_KEY_PBID, "1"}}, "alice", 0), 10);
}

// Books made by users and administrators, and texts with quotes and backslashes, which
// reach the tables as they were sent and come back the same in the listing.
TEST_F(PhonebookTest, CreateAndAddKeepTexts)
{
    start();
    if (IsSkipped() || HasFatalFailure())
        return;
    EXPECT_EQ(action(PBCREATE, {{MGP_KEY_PBTYPE, "2"}, {MGP_KEY_PBNAME, "O'Brien's \\ list"}},
                     "d'arcy", 0),
              0);
    EXPECT_EQ(action(PBCREATE, {{MGP_KEY_PBTYPE, "1"}, {MGP_KEY_PBNAME, "all"}}, "dan", 0), 10);
    EXPECT_EQ(action(PBCREATE, {{MGP_KEY_PBTYPE, "1"}, {MGP_KEY_PBNAME, "all"}}, "carol", 1), 0);
    EXPECT_EQ(query("SELECT CONCAT(pbid, '|', pbtype, '|', pbname, '|', username) FROM zt_pb"
                    " WHERE pbid > 3 ORDER BY pbid"),
              "4|2|O'Brien's \\\\ list|d'arcy\n5|1|all|carol");

    const char *evil = "x'); DROP TABLE zt_pb; --";
    EXPECT_EQ(action(PBADD,
                     {{MGP_KEY_PBID, "4"}, {MGP_KEY_COMPANY, "Smith \\' Sons"},
                      {MGP_KEY_NAME, evil}, {MGP_KEY_DESTADDR, "+4711"}},
                     "d'arcy", 0),
              0);
    int listed = 0;
    EXPECT_EQ(list("4", "d'arcy", 0, &listed),
              (Lines{"RETCODE=0", "PBID=4", "COMPANY=Smith \\' Sons",
                     std::string("NAME=") + evil, "DESTADDR=+4711"}));
    EXPECT_EQ(listed, 1);
    EXPECT_EQ(action(PBUPDATE,
                     {{MGP_KEY_PBID, "4"}, {MGP_KEY_COMPANY, "C'"}, {MGP_KEY_NAME, "N'"},
                      {MGP_KEY_DESTADDR, "1'"}},
                     "d'arcy", 0),
              0);
    EXPECT_EQ(query("SELECT CONCAT(company, name, destaddr) FROM zt_pbentry WHERE id=4"),
              "C'N'1'");
}

// The overview shows a user the own books and the global ones, an administrator all; the
// entries of a user's book are listed only to its owner and administrators.
TEST_F(PhonebookTest, Listings)
{
    start();
    if (IsSkipped() || HasFatalFailure())
        return;
    const Lines alice_books = {"RETCODE=0", "PBID=1", "PBTYPE=2", "PBNAME=friends",
                               "PBID=2",    "PBTYPE=1", "PBNAME=everyone"};
    struct Case {
        const char *pbid;
        const char *user;
        int admin;
        Lines reply;
        int listed;
    };
    const Case cases[] = {
        {nullptr, "alice", 0, alice_books, 2},
        {nullptr, "ALICE", 0, {"RETCODE=0", "PBID=2", "PBTYPE=1", "PBNAME=everyone"}, 1},
        {nullptr, "carol", 1,
         {"RETCODE=0", "PBID=1", "PBTYPE=2", "PBNAME=friends", "PBID=2", "PBTYPE=1",
          "PBNAME=everyone", "PBID=3", "PBTYPE=2", "PBNAME=work"},
         3},
        {"1", "alice", 0, {"RETCODE=0", "PBID=1", "COMPANY=A Co", "NAME=Ann", "DESTADDR=111"}, 1},
        {"1", "bob", 0, {"RETCODE=10"}, 0},
        {"99", "bob", 0, {"RETCODE=10"}, 0},
        {"2", "bob", 0, {"RETCODE=0", "PBID=2", "COMPANY=G Co", "NAME=Gus", "DESTADDR=222"}, 1},
        {"3", "carol", 1, {"RETCODE=0", "PBID=3", "COMPANY=B Co", "NAME=Ben", "DESTADDR=333"}, 1},
        {"99", "carol", 1, {"RETCODE=0"}, 0},
    };
    for (const Case &c : cases) {
        std::string what = std::string(c.pbid != nullptr ? c.pbid : "overview") + " for " + c.user;
        int listed = -2;
        EXPECT_EQ(list(c.pbid, c.user, c.admin, &listed), c.reply) << what;
        EXPECT_EQ(listed, c.listed) << what;
    }
}

// A statement that fails gives 14 and a listing with only RETCODE 14.
TEST_F(PhonebookTest, DatabaseFailure)
{
    start();
    if (IsSkipped() || HasFatalFailure())
        return;
    sql("DROP TABLE zt_pbentry");
    EXPECT_EQ(action(PBADD,
                     {{MGP_KEY_PBID, "1"}, {MGP_KEY_COMPANY, "c"}, {MGP_KEY_NAME, "n"},
                      {MGP_KEY_DESTADDR, "1"}},
                     "alice", 0),
              14);
    EXPECT_EQ(action(PBREMOVE, {{MGP_KEY_PBID, "1"}}, "carol", 1), 14);
    int listed = 0;
    EXPECT_EQ(list("1", "carol", 1, &listed), Lines{"RETCODE=14"});
    EXPECT_EQ(listed, -1);
}

} // namespace
