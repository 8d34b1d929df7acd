// Database profiles, result sets and the MySQL driver against a real MariaDB server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "daemon/dynconf3.h"
#include "runtime/charset.h"
#include "store/db.h"
#include "store/dbdriver.h"
#include "store/dbmysql.h"
#include "store/dbsql.h"
#include "support/mariadb.h"
#include "support/testutil.h"

namespace {

// A result set built by hand: rows of texts, "" for an absent field.
dbresult_t *make_result(const std::vector<std::vector<std::string>> &rows, int nfields)
{
    dbresult_t *res = dbresult_create(nfields);
    // One slot more than there are rows keeps the allocation non-empty for a set without rows, and
    // calloc leaves the unused slot null.
    res->rows = static_cast<dbrow_t **>(calloc(rows.size() + 1, sizeof(dbrow_t *)));
    for (const auto &r : rows) {
        dbrow_t *row = dbrow_create(nfields);
        // Each row must hold at least nfields texts, since r[c] is read without a bounds check. An
        // empty text leaves the field as dbrow_create made it, which is how the tests express an
        // absent value.
        for (int c = 0; c < nfields; c++)
            if (!r[c].empty())
                row->fields[c] = vbuf_createbuf2(r[c].data(), (int)r[c].size());
        res->rows[res->nrows++] = row;
    }
    return res;
}

// The cursor of dbresult_fetchrow and the index of dbresult_get_row are independent: after the
// cursor has run off the end, and stays there on a second call, row 1 is still reachable and is
// the same pointer that was fetched.
TEST(DbResultTest, CursorAndGetters)
{
    dbresult_t *empty = make_result({}, 1);
    EXPECT_EQ(dbresult_fetchrow(empty), nullptr);
    EXPECT_EQ(dbresult_get_row(empty, 0), nullptr);
    dbresult_free_ptr(&empty);
    EXPECT_EQ(empty, nullptr);
    EXPECT_EQ(dbresult_fetchrow(nullptr), nullptr);

    // The texts are picked for the number parsers: "12abc" must stop at the letters and give 12,
    // "-3.5e1x" must take the exponent and give -35, 9999999999 does not fit in 32 bits, and " 7"
    // has a leading blank.
    dbresult_t *res = make_result({{"12abc", "-3.5e1x"}, {"abc", ""}, {"9999999999", " 7"}}, 2);
    ASSERT_NE(dbresult_fetchrow(res), nullptr);
    dbrow_t *second = dbresult_fetchrow(res);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(dbresult_fetchrow(res), nullptr);
    EXPECT_EQ(dbresult_fetchrow(res), nullptr);
    EXPECT_EQ(dbresult_fetchrow(res), nullptr);
    EXPECT_EQ(dbresult_get_row(res, 1), second);
    EXPECT_EQ(dbresult_get_row(res, 3), nullptr);
    EXPECT_EQ(dbresult_get_row(res, -1), nullptr);

    dbrow_t *r0 = dbresult_get_row(res, 0), *r2 = dbresult_get_row(res, 2);
    EXPECT_EQ(dbrow_int(r0, 0, -1), 12);
    EXPECT_EQ(dbrow_int(second, 0, -1), -1);          // letters only
    EXPECT_EQ(dbrow_int(second, 1, -1), -1);          // absent
    EXPECT_EQ(dbrow_int(nullptr, 0, -1), -1);
    EXPECT_EQ(dbrow_int(r0, 5, -1), -1);              // no such column
    EXPECT_EQ(dbrow_int64(r2, 0, -1), 9999999999LL);
    EXPECT_DOUBLE_EQ(dbrow_double(r0, 1, 1.0), -35.0);
    EXPECT_DOUBLE_EQ(dbrow_double(r2, 1, 1.0), 7.0);
    // The two getters differ here: for an absent field dbrow_int returns the caller's default,
    // while dbrow_double returns 0.0 and keeps the default for a null row.
    EXPECT_DOUBLE_EQ(dbrow_double(second, 1, 1.0), 0.0); // absent reads 0.0
    EXPECT_DOUBLE_EQ(dbrow_double(nullptr, 1, 1.0), 1.0);
    EXPECT_EQ(dbrow_field(second, 1), nullptr);
    dbresult_free(res);
}

// Fixture for the profile tests. A test registers any extra driver first, then calls create()
// once, and may call reload() after that; conf_ holds the configuration in force and is owned by
// the fixture.
class DbTest : public testing::Test {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_INFO);
        dynconf3_init();
        // The name is what a section's TYPE is compared with, and case matters:
        // ProfilesFromSections expects no profile for TYPE=mysql.
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    }
    void TearDown() override
    {
        // Teardown runs against the order of setup: profiles go first, then the drivers they were
        // made from, then the configuration. conf_ is still null when a test never called
        // create(), as in DefaultQuoting.
        db_destroy();
        db_clear_registrars();
        if (conf_ != nullptr)
            dynconf3_discard(conf_);
        dynconf3_destroy();
    }
    // Reads the configuration text and creates the profiles; db_createall's result.
    int create(const std::string &text)
    {
        // dynconf3_new takes no path, so the text has to be in server.cfg under the log server's
        // base directory before it is called.
        write_file(std::filesystem::path(logs_.base()) / "server.cfg", text);
        conf_ = dynconf3_new();
        // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and so
        // can't be used in a function that returns int.
        EXPECT_NE(conf_, nullptr) << logs_.log("general");
        return db_createall(conf_);
    }
    void reload(const std::string &text)
    {
        write_file(std::filesystem::path(logs_.base()) / "server.cfg", text);
        dynconf3_t *c = dynconf3_new();
        // A failure here leaves only reload(), not the calling test, and conf_ then still holds
        // the previous configuration.
        ASSERT_NE(c, nullptr);
        db_reloadall(c);
        // The old configuration is discarded only after db_reloadall has worked through the new
        // one, and conf_ then takes over the new one for TearDown.
        dynconf3_discard(conf_);
        conf_ = c;
    }
    // Building a std::string from a null pointer is undefined, so an unset profile field becomes a
    // text that a failed comparison can print.
    static std::string s(const char *p) { return p != nullptr ? p : "<null>"; }

    TempLogServer logs_;
    dynconf3_t *conf_ = nullptr;
};

// Two of the five sections give no profile: one has INSTANCES=0, the other a type name in the
// wrong case. The result is -1, yet the three sections after them are still created, so a bad
// section doesn't stop the rest.
TEST_F(DbTest, ProfilesFromSections)
{
    EXPECT_EQ(create("TABLE_PREFIX=zz_\n"
                     "DB none <\nTYPE=MYSQL\nINSTANCES=0\n>\n"
                     "DB lower <\nTYPE=mysql\n>\n"
                     "DB addr <\nTYPE=MYSQL\nDBNAME=fromkey\nINSTANCES=3\n"
                     "ADDRESS=mysql://u:pw@dbhost:3307/dbx\n>\n"
                     "DB slash <\nTYPE=MYSQL\nDBNAME=kept\nADDRESS=h2:3308/\n>\n"
                     "DB host <\nTYPE=MYSQL\nHOST=h3\nPORT=3310\nADDRESS=other:1\n>\n"),
              -1);
    EXPECT_EQ(db_findprofile("none"), nullptr);
    EXPECT_EQ(db_findprofile("lower"), nullptr);
    EXPECT_EQ(db_findprofile("ADDR"), nullptr);

    // What the address names wins over the separate key: DBNAME=fromkey is replaced by dbx from
    // the end of the address.
    dbprofile_t *p = db_findprofile("addr");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->instances, 3);
    EXPECT_EQ(s(p->host), "dbhost");
    EXPECT_EQ(s(p->port), "3307");
    EXPECT_EQ(s(p->username), "u");
    EXPECT_EQ(s(p->password), "pw");
    EXPECT_EQ(s(p->dbname), "dbx");
    EXPECT_EQ(p->func_exec, db_mysql_exec);

    // An address may lack the scheme and the login, and an empty database name after the slash
    // leaves the DBNAME key in force.
    p = db_findprofile("slash");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(s(p->host), "h2");
    EXPECT_EQ(s(p->port), "3308");
    EXPECT_EQ(s(p->dbname), "kept");

    p = db_findprofile("host");
    ASSERT_NE(p, nullptr);
    // HOST and PORT make an address of their own next to the ADDRESS line, and it is the one in
    // use at first: h3:3310, not other:1.
    ASSERT_EQ(pbuf_size(&p->addresses), 2);
    EXPECT_EQ(s(p->host), "h3");
    EXPECT_EQ(s(p->port), "3310");

    TestBuf b;
    db_appendtablename(&b.b, "t");
    EXPECT_EQ(b.str(), "zz_t");
}

TEST_F(DbTest, DefaultQuoting)
{
    // The expected time text below is in UTC, so the zone is pinned and the test doesn't depend on
    // the machine's setting.
    TzGuard tz("UTC");
    TestBuf b;
    mgp_option_t o;
    memset(&o, 0, sizeof o);
    vbuf_init0(&o.vbuf);
    // Only checks that a null option is accepted; the text it appends is not compared.
    db_appendquoted(nullptr, &b.b, nullptr, MGP_TYPE_STRING);
    b.b.len = 0;
    o.valuetype = MGP_TYPE_STRING;
    o.flags = MGP_OPTION_DELETED;
    struct Case {
        mgp_type_t type;
        std::string want;
    };
    // A deleted option is written as a missing value that suits the requested type: NULL for a
    // string, 0 for a number.
    for (const Case &c : {Case{MGP_TYPE_STRING, "NULL"}, Case{MGP_TYPE_INT, "0"}}) {
        TestBuf out;
        db_appendquoted(nullptr, &out.b, &o, c.type);
        EXPECT_EQ(out.str(), c.want);
    }
    o.flags = 0;
    vbuf_append(&o.vbuf, "a'b\\c");
    o.u.tm = 946684799; // 1999-12-31 23:59:59 UTC
    o.u.value64 = 946684799;
    // The type argument picks the form, not the option's own valuetype, which stays
    // MGP_TYPE_STRING throughout. The five characters a'b\c become 'a\'b\\c', with a backslash
    // before the quote and before the backslash.
    for (const Case &c : {Case{MGP_TYPE_STRING, "'a\\'b\\\\c'"},
                          Case{MGP_TYPE_TIME, "'1999-12-31 23:59:59'"},
                          Case{MGP_TYPE_INT64, "946684799"}}) {
        TestBuf out;
        db_appendquoted(nullptr, &out.b, &o, c.type);
        EXPECT_EQ(out.str(), c.want);
    }
    vbuf_freeptr(&o.vbuf);
    TestBuf w;
    db_appendsql(nullptr, &w.b, 2);
    EXPECT_EQ(w.str(), "DATETIME");
}

// A driver that opens nothing and keeps the last SQL text it was given.
std::string fake_sql;
int fake_init(DBH *) { return 0; }
// The text is copied by length, because the caller frees its buffer afterwards. The result is left
// in dbh->dbresult, with no fields, and is what the test gets back and frees. fake_sql has no
// lock, so only single-threaded tests may run statements through this driver.
int fake_exec(DBH *dbh, const vbuf_t *sql, int, int *err)
{
    fake_sql.assign(reinterpret_cast<const char *>(sql->ptr), sql->len);
    *err = 0;
    dbh->dbresult = dbresult_create(0);
    return 0;
}
void fake_register(dbprofile_t *p)
{
    if (p != nullptr) {
        p->func_init = fake_init;
        p->func_exec = fake_exec;
    }
}

TEST_F(DbTest, SqlFromOtherCodesStaysSql)
{
    db_add_registrar(7, "FAKE", fake_register);
    ASSERT_EQ(create("DB f <\nTYPE=FAKE\n>\n"), 0);
    dbprofile_t *p = db_findprofile("f");
    ASSERT_NE(p, nullptr);
    // UTF-8 SQL with an escaped quote: every byte that SQL relies on must survive, and the
    // non-ASCII letter arrives as Latin-1 (the database's code is unknown).
    const std::string utf8 = "SELECT 'x\\\\\\' OR 1=1 -- _@$ \xC3\xA9'";
    // Once the C++ escapes are resolved, the text has three backslashes before the inner quote: an
    // escaped backslash, then an escaped quote. Losing one of them would end the SQL string early
    // and turn OR 1=1 into live SQL. The two bytes C3 A9 must come out as the single byte E9.
    vbuf_t *q = vbuf_createbuf2(utf8.data(), (int)utf8.size());
    dbresult_t *res = db_fetch_sql2(p, q, CHARCODE_UTF8);
    vbuf_destroy(q);
    ASSERT_NE(res, nullptr);
    dbresult_free(res);
    EXPECT_EQ(fake_sql, "SELECT 'x\\\\\\' OR 1=1 -- _@$ \xE9'");
}

// Handles are fetched and given back by several threads while another reloads the profile
// (flagging every handle) and creates and removes other profiles: nothing may deadlock, and
// every fetch gets a handle. Under ThreadSanitizer this also shows any lock-order cycle
// between pools, the pool registry and the profiles.
TEST_F(DbTest, FetchesWhileProfilesAreRecreated)
{
    db_add_registrar(7, "FAKE", fake_register);
    ASSERT_EQ(create("DB f <\nTYPE=FAKE\nINSTANCES=2\n>\n"), 0);
    // The profile is looked up once and used by the fetchers through all the reloads, so this test
    // also relies on a reload keeping the object of a profile whose name stays in the
    // configuration.
    dbprofile_t *p = db_findprofile("f");
    ASSERT_NE(p, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> missing{0}, fetched{0};
    auto fetcher = [&] {
        while (!done.load()) {
            DBH *dbh = dbh_fetch(p);
            if (dbh == nullptr) {
                missing++;
                continue;
            }
            // Every third handle is given up as broken, so that handles keep being made
            // under the pool's lock while the reloads run.
            if (fetched++ % 3 == 0)
                pool_kill(p->dbhs, dbh);
            else
                dbh_release(dbh);
        }
    };
    std::vector<std::thread> threads;
    // Three fetchers compete for a pool configured with one or two instances, so a fetch that
    // finds no idle handle must still end up with one instead of returning null.
    for (int i = 0; i < 3; i++)
        threads.emplace_back(fetcher);
    for (int round = 0; round < 30; round++) {
        // Each reload changes f (its handles are flagged to reconnect) and adds a profile,
        // whose pool enters the registry while f's handles are being made.
        std::string g = "g" + std::to_string(round);
        // INSTANCES starts at 2 and then alternates 1, 2, 1 and so on, so f differs from the
        // previous round each time. The text names only the current g: round 5 brings g5 and drops
        // g4, which creates one profile and removes another.
        reload("DB f <\nTYPE=FAKE\nINSTANCES=" + std::to_string(1 + round % 2) + "\n>\nDB " +
               g + " <\nTYPE=FAKE\n>\n");
        DBH *h = dbh_fetch(db_findprofile(g.c_str()));
        EXPECT_NE(h, nullptr);
        dbh_release(h);
    }
    // The reloads may finish before the fetchers have done much, so the test waits for at least
    // 100 fetches before it judges the result.
    while (fetched.load() < 100)
        std::this_thread::yield();
    // Has to be set before the joins, since the fetchers leave their loop only when they see it.
    done = true;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(missing.load(), 0);
}

// ---- against the server ----

class DbServerTest : public DbTest {
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        MARIADB_REQUIRE(server_, why_);
        ASSERT_EQ(mariadb_root_sql("CREATE DATABASE IF NOT EXISTS zovtest;"
                                   "CREATE USER IF NOT EXISTS 'zov'@'127.0.0.1' "
                                   "IDENTIFIED BY 'pw';"
                                   "GRANT ALL ON *.* TO 'zov'@'127.0.0.1'"),
                  0);
    }
    // A TCP profile "tcp" (through an address) and a socket profile "sock" (root).
    std::string config(int instances = 1)
    {
        // The instances argument applies to "tcp" alone. The two profiles log in as different
        // users, which lets a test count the connections of "tcp" by user name.
        return "TABLE_PREFIX=zt_\n"
               "DB tcp <\nTYPE=MYSQL\nINSTANCES=" + std::to_string(instances) +
               "\nADDRESS=mysql://zov:pw@127.0.0.1:" + std::to_string(server_->port) +
               "/zovtest\n>\n"
               "DB sock <\nTYPE=MYSQL\nHOST=localhost\nUSERNAME=root\nDBNAME=zovtest\n"
               "SOCKET=" + server_->socket + "\n>\n";
    }
    std::string one_value(DBH *dbh, const std::string &sql)
    {
        vbuf_t *q = vbuf_createbuf(sql.c_str());
        dbresult_t *res = dbh_fetch_sql(dbh, q, CHARCODE_LATIN1);
        vbuf_destroy(q);
        std::string v = "<none>";
        if (res != nullptr) {
            vbuf_t *f = dbrow_field(dbresult_fetchrow(res), 0);
            // The text is copied here because the field belongs to the result, which is freed
            // before returning.
            v = f != nullptr ? buf_text(f) : "<absent>";
        }
        dbresult_free(res);
        return v;
    }
    int run(dbprofile_t *p, const std::string &sql)
    {
        // Works on the profile and not on a handle, so the statement may run on a different
        // connection from one the test is holding.
        vbuf_t *q = vbuf_createbuf(sql.c_str());
        int rc = db_run_sql(p, q);
        vbuf_destroy(q);
        return rc;
    }

    const MariaDbServer *server_ = nullptr;
    std::string why_;
};

TEST_F(DbServerTest, QueriesQuotingAndPrefix)
{
    // Two instances, because run(p, ...) below needs a handle of its own while dbh is still held.
    ASSERT_EQ(create(config(2)), 0);
    dbprofile_t *p = db_findprofile("tcp");
    ASSERT_NE(p, nullptr);
    DBH *dbh = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    EXPECT_EQ(dbh->state, DB_STATE_BOUND);

    TestBuf sql;
    vbuf_append(&sql.b, "DROP TABLE IF EXISTS ");
    db_appendtablename(&sql.b, "q");
    dbh_run_sql(dbh, &sql.b);
    sql.b.len = 0;
    vbuf_append(&sql.b, "CREATE TABLE ");
    db_appendtablename(&sql.b, "q");
    vbuf_append(&sql.b, " (id INT AUTO_INCREMENT PRIMARY KEY, v VARBINARY(200), n INT)");
    dbresult_t *res = dbh_fetch_sql(dbh, &sql.b, CHARCODE_LATIN1);
    ASSERT_NE(res, nullptr);
    // A statement without a result set still returns a result, with no fields, so a null result
    // can be taken to mean failure.
    EXPECT_EQ(res->nfields, 0);
    dbresult_free_ptr(&res);
    // The prefix is really in the table's name.
    EXPECT_EQ(one_value(dbh, "SELECT COUNT(*) FROM information_schema.tables WHERE "
                             "table_schema='zovtest' AND table_name='zt_q'"),
              "1");

    // The first value tries to close the string and add a statement, the second mixes backslashes
    // with both kinds of quote, and the third has a zero byte in the middle. Its length, 4 + 1 + 4
    // = 9, is given because the constructor would otherwise stop at the zero.
    const std::string hostile[] = {
        "x'); DROP TABLE zt_q; --",
        "back\\slash\\' \" ;",
        std::string("zero\0byte", 9),
    };
    for (const std::string &h : hostile) {
        sql.b.len = 0;
        vbuf_append(&sql.b, "INSERT INTO ");
        db_appendtablename(&sql.b, "q");
        vbuf_append(&sql.b, " (v, n) VALUES (");
        db_appendstring2(dbh, &sql.b, h.data(), (int)h.size());
        vbuf_append(&sql.b, ", 5)");
        res = dbh_fetch_sql(dbh, &sql.b, CHARCODE_LATIN1);
        ASSERT_NE(res, nullptr) << h;
        EXPECT_GT(res->lastid, 0);
        dbresult_free_ptr(&res);
    }
    // A NULL and an empty value both read as absent.
    EXPECT_EQ(run(p, "INSERT INTO zt_q (v, n) VALUES (NULL, 6), ('', 7)"), 0);
    EXPECT_EQ(run(p, "INSERT INTO no_such_table VALUES (1)"), -1);

    sql.b.len = 0;
    vbuf_append(&sql.b, "SELECT v, n FROM ");
    db_appendtablename(&sql.b, "q");
    vbuf_append(&sql.b, " ORDER BY id");
    res = dbh_fetch_sql(dbh, &sql.b, CHARCODE_LATIN1);
    ASSERT_NE(res, nullptr);
    // Three rows from the loop and two from the multi-row insert. Ordering by the auto-increment
    // id brings them back in the order they went in, so they can be compared one by one with the
    // array.
    ASSERT_EQ(res->nrows, 5);
    ASSERT_EQ(res->nfields, 2);
    EXPECT_STREQ(res->colnames[0], "v");
    EXPECT_STREQ(res->colnames[1], "n");
    for (const std::string &h : hostile) {
        dbrow_t *row = dbresult_fetchrow(res);
        EXPECT_EQ(buf_text(dbrow_field(row, 0)), h);
        EXPECT_EQ(dbrow_int(row, 1, -1), 5);
    }
    // The row count was checked above, so null here means an absent field and not a missing row.
    EXPECT_EQ(dbrow_field(dbresult_fetchrow(res), 0), nullptr);
    EXPECT_EQ(dbrow_field(dbresult_fetchrow(res), 0), nullptr);
    EXPECT_EQ(dbresult_fetchrow(res), nullptr);
    dbresult_free_ptr(&res);
    dbh_release_ptr(&dbh);
    EXPECT_EQ(dbh, nullptr);

    // The statement trace goes to the profile's own log, with the rows.
    std::string trace = logs_.log("db.tcp");
    EXPECT_TRUE(contains(trace, "(tcp,0) CREATE TABLE zt_q")) << trace;
    EXPECT_TRUE(contains(trace, "\"nrows\": 5")) << trace;
}

TEST_F(DbServerTest, DroppedConnectionAndReloadReconnect)
{
    ASSERT_EQ(create(config()), 0);
    dbprofile_t *p = db_findprofile("sock");
    ASSERT_NE(p, nullptr);
    DBH *dbh = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    // The server gives each connection its own id, so comparing ids shows whether the handle has
    // reconnected.
    std::string id = one_value(dbh, "SELECT CONNECTION_ID()");
    ASSERT_NE(id, "<none>");
    ASSERT_EQ(mariadb_root_sql("KILL " + id), 0);
    // The next statement finds the connection gone, reconnects and is repeated.
    std::string id2 = one_value(dbh, "SELECT CONNECTION_ID()");
    EXPECT_NE(id2, "<none>");
    EXPECT_NE(id2, id);
    dbh_release_ptr(&dbh);

    // After a reload the handle reconnects once, on its next use.
    reload(config());
    dbh = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    std::string id3 = one_value(dbh, "SELECT CONNECTION_ID()");
    EXPECT_NE(id3, id2);
    // The same id on a second statement shows that the reconnect happened once and not on every
    // use.
    EXPECT_EQ(one_value(dbh, "SELECT CONNECTION_ID()"), id3);
    dbh_release_ptr(&dbh);
}

TEST_F(DbServerTest, ReopenFromErrorStateKeepsOneConnection)
{
    ASSERT_EQ(create(config()), 0);
    dbprofile_t *p = db_findprofile("tcp");
    ASSERT_NE(p, nullptr);
    DBH *dbh = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    // The test only means something if a connection is open at this point, since that is the one
    // the re-open has to replace.
    ASSERT_NE(dbh->dbh, nullptr);
    // A handle left in the error state that got a live connection meanwhile (quoting takes
    // one): the re-open replaces that connection, it does not leave it open on the server.
    dbh->state = DB_STATE_ERROR;
    std::string id = one_value(dbh, "SELECT CONNECTION_ID()");
    ASSERT_NE(id, "<none>");
    EXPECT_EQ(dbh->state, DB_STATE_BOUND);
    std::string n;
    // The server may list a closed connection for a moment longer, so the count is polled until it
    // falls to 1, the connection that runs the query itself. A connection left open would keep it
    // at 2 or more.
    EXPECT_TRUE(wait_until([&] {
        n = one_value(dbh, "SELECT COUNT(*) FROM information_schema.processlist "
                           "WHERE user='zov'");
        return n == "1";
    })) << n;
    dbh_release_ptr(&dbh);
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST_F(DbServerTest, OutageFailsStatementsUntilTheServerIsBack)
{
    using namespace std::chrono;
    ASSERT_EQ(create(config()), 0);
    dbprofile_t *p = db_findprofile("tcp");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->reconnect_limit_ms, 15000);
    const int limit = 1000;
    // The configuration sets no limit, so the default of 15000 ms was in force; one second keeps
    // the test short.
    p->reconnect_limit_ms = limit;
    DBH *dbh = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    // Makes sure the connection works first, so that the outage is met by a handle in use and not
    // by a first connect.
    ASSERT_EQ(one_value(dbh, "SELECT 1"), "1");

    ASSERT_EQ(mariadb_stop(), 0);
    // The connection is gone: the driver keeps reconnecting for the limit, then the
    // statement fails and the process goes on.
    auto t0 = steady_clock::now();
    EXPECT_EQ(one_value(dbh, "SELECT 1"), "<none>");
    auto first = duration_cast<milliseconds>(steady_clock::now() - t0).count();
    EXPECT_GE(first, limit);
    // The upper bound, 12 * 1000 = 12000 ms, leaves room for a slow machine but stays below the
    // default of 15000, so a driver that ignored the shortened limit would fail here.
    EXPECT_LT(first, 12 * limit);
    // Once the outage is declared, statements fail without waiting out the limit again.
    t0 = steady_clock::now();
    EXPECT_EQ(one_value(dbh, "SELECT 2"), "<none>");
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - t0).count(), limit);
    // Quoting needs no connection.
    TestBuf q;
    db_appendstring(dbh, &q.b, "a'b\\c");
    EXPECT_EQ(q.str(), "'a\\'b\\\\c'");
    std::string general = logs_.log("general");
    // Two statements have failed by now but each message may appear once: an outage is logged when
    // it is declared, not for every statement.
    EXPECT_EQ(count(general, "can't be reopened"), 1) << general;
    EXPECT_EQ(count(general, "could not be opened"), 1) << general;

    std::string why;
    ASSERT_EQ(mariadb_start(&why), 0) << why;
    // The same handle recovers by itself on the next statement; it doesn't have to be released or
    // fetched again.
    EXPECT_EQ(one_value(dbh, "SELECT 3"), "3");
    EXPECT_EQ(p->outage, 0);
    dbh_release_ptr(&dbh);
    general = logs_.log("general");
    EXPECT_TRUE(contains(general, "DB profile tcp answers again")) << general;
}

TEST_F(DbServerTest, PoolSharedByTwoThreads)
{
    ASSERT_EQ(create(config(2)), 0);
    dbprofile_t *p = db_findprofile("tcp");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(run(p, "DROP TABLE IF EXISTS zt_pool"), 0);
    ASSERT_EQ(run(p, "CREATE TABLE zt_pool (t INT, i INT)"), 0);
    std::atomic<int> failures{0};
    auto work = [&](int t) {
        for (int i = 0; i < 40; i++) {
            // A handle is fetched and given back for each insert, so the two threads keep trading
            // handles through the pool instead of holding one each.
            DBH *dbh = dbh_fetch(p);
            TestBuf sql;
            vbuf_append(&sql.b, ("INSERT INTO zt_pool VALUES (" + std::to_string(t) + ", " +
                                 std::to_string(i) + ")").c_str());
            dbresult_t *res = dbh_fetch_sql(dbh, &sql.b, CHARCODE_LATIN1);
            if (res == nullptr)
                failures++;
            dbresult_free(res);
            dbh_release(dbh);
        }
    };
    std::thread a(work, 1), b(work, 2);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(pool_size(p->dbhs), 2);
    DBH *dbh = dbh_fetch(p);
    // Two threads with 40 inserts each give 80 distinct pairs, so a lost or mixed-up insert lowers
    // the count.
    EXPECT_EQ(one_value(dbh, "SELECT COUNT(DISTINCT t, i) FROM zt_pool"), "80");
    dbh_release(dbh);
}

} // namespace
