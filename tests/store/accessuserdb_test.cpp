// Logins against the user table of a real MariaDB server: passwords of every kind, the
// address rows, expiry, locks, impersonation, quoting of names and the reloadable fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/connector.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/seqno.h"
#include "runtime/xstring.h"
#include "store/accessuser.h"
#include "store/loginguard.h"
#include "support/ccfixture.h"
#include "support/usertable.h"
#include "support/testutil.h"

namespace {

const char *const CRYPT_HASH =
    "$6$abcdefgh$k/gShrHzeORLzN0VWAbSwuvLGX2CwVupUyrPg9iHIk9LUNxf9piWWWi4Qjb5aihflrJyGdM1by6JJlH"
    "pHbIvT.";

class UserTableTest : public testing::Test {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_INFO);
        t_.conn->type = CONNECTOR_TYPE_IN;
        // The cases here are about the user's own lock: failures cost the address no time.
        guard_ = loginguard_limits;
        loginguard_limits.base_msecs = 0;
        bool skip = false;
        std::string why = table_.create(logs_.base(), &skip);
        if (skip)
            GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        connector_set_userdb(t_.conn, "users");
        started_ = true;
    }
    void TearDown() override
    {
        for (connectorchild_t *cc : extra_)
            connector_logout(cc);
        accessuserholder_free(t_.conn->auh);
        t_.conn->auh = nullptr;
        if (started_)
            table_.destroy();
        loginguard_limits = guard_;
        loginguard_clear();
    }
    void sql(const std::string &text) { ASSERT_TRUE(UserTable::sql(text)) << text; }
    std::string value(const std::string &query)
    {
        std::string v;
        EXPECT_TRUE(UserTable::sql(query, &v)) << query;
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
            v.pop_back();
        return v;
    }
    void user(const std::string &name, const std::string &extra,
              const std::vector<std::pair<std::string, std::string>> &access = {{"*", "10.1.1.1"}})
    {
        ASSERT_TRUE(UserTable::add_user(name, extra, access)) << name;
    }
    connectorchild_t *session(const char *ip = "10.1.1.1")
    {
        connectorchild_t *cc = connector_createchild(t_.conn);
        mutex_lock(cc->userlock);
        cc->remoteip = xstrdup(ip);
        mutex_unlock(cc->userlock);
        extra_.push_back(cc);
        return cc;
    }
    std::string username(connectorchild_t *cc)
    {
        mutex_lock(cc->userlock);
        std::string name = cc->username != nullptr ? cc->username : "";
        mutex_unlock(cc->userlock);
        return name;
    }

    TempLogServer logs_;
    TestConnector t_;
    std::vector<connectorchild_t *> extra_;
    UserTable table_;
    bool started_ = false;
    loginguard_limits_t guard_;
};

TEST_F(UserTableTest, LoginCases)
{
    user("plain", "password='pw'");
    user("md5u", "password='other', md5password=UPPER(MD5('pw5'))", {{"smsc1", "10.1.1.1"}});
    user("cryptu", std::string("password='x', crypt_password='") + CRYPT_HASH + "'");
    user("badcrypt", "password='x', crypt_password='x$y'");
    user("expired", "password='pw', expires_at=NOW() - INTERVAL 1 DAY");
    user("noaccess", "password='pw'", {});
    user("elsewhere", "password='pw'", {{"other", ""}});
    user("locked", "password='pw', lockeduntil=NOW() + INTERVAL 1 HOUR");
    user("Case", "password='pw'");
    user("o\\'neil", "password='pw'");
    // What only the table shows; the cases both backends share are in logincases_test.
    struct Case {
        const char *user, *password, *ip;
        int ret;
    } cases[] = {
        {"plain", "pw", "10.1.1.1", 0},
        {"md5u", "pw5", "10.1.1.1", 0},
        {"md5u", "other", "10.1.1.1", 10}, // the digest is checked, not the plain column
        {"md5u", "pw5", "10.1.1.2", 10},   // address not in the user's list
        {"cryptu", "cryptpw", "10.1.1.1", 0},
        {"cryptu", "x", "10.1.1.1", 10},   // the hash, not the plain column
        {"badcrypt", "x", "10.1.1.1", 10},
        {"expired", "pw", "10.1.1.1", 10},
        {"noaccess", "pw", "10.1.1.1", 10},
        {"elsewhere", "pw", "10.1.1.1", 10},
        {"locked", "pw", "10.1.1.1", 10},
        {"case", "pw", "10.1.1.1", 10},    // the table may ignore case; the login does not
        {"o'neil", "pw", "10.1.1.1", 0},   // quoted by the driver
        {"x' OR '1'='1", "pw", "10.1.1.1", 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password + " from " + c.ip);
        connectorchild_t *cc = session(c.ip);
        EXPECT_EQ(accessuser_login(cc, c.user, c.password), c.ret);
        EXPECT_EQ(username(cc), c.ret == 0 ? c.user : "");
    }
    // Charging's look-up by name, with no session taken.
    accessuser_t info = {};
    ASSERT_EQ(accessuser_getau_info(session(), "plain", &info), 0);
    EXPECT_STREQ(info.user, "plain");
    EXPECT_GT(info.userid, 0);
    EXPECT_TRUE(info.flags & ACCESSUSER_FLAG_CREDITS);
    kax_free(info.user);
    EXPECT_EQ(accessuser_getau_info(session(), "nobody", &info), -1);
    // Before schema 41 there is no expiry column to read.
    globalprofile_schema = 40;
    EXPECT_EQ(accessuser_login(session(), "expired", "pw"), 0);
    globalprofile_schema = 47;
    // A refusal during a lock is not counted.
    EXPECT_EQ(value("SELECT IFNULL(failedlogins, 0) FROM zt_zovuser WHERE username='locked'"),
              "0");
    EXPECT_EQ(value("SELECT lastipstr FROM zt_zovuser WHERE username='plain'"), "10.1.1.1");
}

// The statement trace shows the rows a login reads, but not the password columns: not the
// plain one, not the digests.
TEST_F(UserTableTest, TheTablesPasswordsReachNoLog)
{
    user("tracy", std::string("password='Tr4ce-pw', md5password=UPPER(MD5('Tr4ce-md5')), "
                              "crypt_password='") + CRYPT_HASH + "'");
    EXPECT_EQ(accessuser_login(session(), "tracy", "cryptpw"), 0);
    EXPECT_NE(accessuser_login(session(), "tracy", "Tr4ce-guess"), 0);
    std::string md5 = value("SELECT UPPER(MD5('Tr4ce-md5'))");
    ASSERT_EQ(md5.size(), 32u);
    logserver_flush();
    std::string all;
    for (const auto &entry : std::filesystem::directory_iterator(logs_.dir()))
        all += read_file(entry.path());
    EXPECT_TRUE(contains(all, "\"username\": \"tracy\"")) << all;  // the rows are traced
    for (const std::string &secret : {std::string("Tr4ce-pw"), md5, std::string(CRYPT_HASH),
                                      std::string("Tr4ce-guess")})
        EXPECT_FALSE(contains(all, secret)) << secret << " in\n" << all;
}

TEST_F(UserTableTest, WrongPasswordsLockTheUserForTheirAddressOnly)
{
    user("plain", "password='pw'", {{"*", "10.1.1.1"}, {"*", "10.1.1.2"}});
    connectorchild_t *cc = session();
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(accessuser_login(cc, "plain", "guess"), 10);
    // The failures reach the row with the next flush, each its own increment.
    accessuser_flush_logins();
    EXPECT_EQ(value("SELECT failedlogins FROM zt_zovuser WHERE username='plain'"), "4");
    EXPECT_EQ(accessuser_login(cc, "plain", "pw"), 10);
    // The row holds no lock that would refuse the user everywhere: from another address
    // the user logs in.
    EXPECT_EQ(value("SELECT IFNULL(lockeduntil, NOW()) > NOW() FROM zt_zovuser "
                    "WHERE username='plain'"),
              "0");
    EXPECT_EQ(accessuser_login(session("10.1.1.2"), "plain", "pw"), 0);
}

// A name that is no user and a user with a wrong password take the same time to be
// refused (medians of interleaved tries), so that the answer's time lists no user names.
TEST_F(UserTableTest, UnknownAndKnownNamesTakeTheSameTime)
{
    user("known", "password='pw'");
    // Every try is heard and counted, none locks: only the time differs, if anything.
    loginguard_limits.lock_failures = 1000000;
    connectorchild_t *cc = session();
    using clock = std::chrono::steady_clock;
    std::vector<double> known, unknown;
    for (int i = 0; i < 121; i++) {
        for (bool k : {true, false}) {
            auto t0 = clock::now();
            int ret = accessuser_login(cc, k ? "known" : "nobody", "guess");
            double us = std::chrono::duration<double, std::micro>(clock::now() - t0).count();
            ASSERT_EQ(ret, 10);
            if (i > 0) // the first pair warms the connections up
                (k ? known : unknown).push_back(us);
        }
    }
    auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + (long)v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    double mk = median(known), mu = median(unknown);
    // Unequal work (a write while the peer waits, a hash for one of the two) shows as a
    // third or more; noise on a loaded machine stays well below a fifth.
    EXPECT_LT(std::abs(mk - mu), 0.2 * std::max(mk, mu))
        << "known " << mk << " us, unknown " << mu << " us";
    accessuser_flush_logins();
}

TEST_F(UserTableTest, SessionsAndImpersonation)
{
    user("one", "password='pw', maxsessions=1");
    user("intern", "password='pw', usergroup='internal'");
    user("adm", "password='pw', usergroup='ADMIN'");
    user("target", "password='secret'", {});
    connectorchild_t *a = session(), *b = session();
    ASSERT_EQ(accessuser_login(a, "one", "pw"), 0);
    EXPECT_EQ(accessuser_login(b, "one", "pw"), 10);
    connector_logout(a);
    EXPECT_EQ(accessuser_login(b, "one", "pw"), 0);

    // INTERNAL acts as the named user (which needs no address row); ADMIN may not, and its
    // login asking for it fails rather than going on under its own name.
    EXPECT_EQ(accessuser_login2(a, "intern", "pw", "target", 0, nullptr), 0);
    EXPECT_EQ(username(a), "target");
    EXPECT_EQ(access_getpermission(a), ACCESSUSER_PERMS_USER);
    EXPECT_EQ(accessuser_login2(a, "intern", "pw", "nobody", 0, nullptr), 10);
    EXPECT_EQ(accessuser_login2(a, "adm", "pw", "target", 0, nullptr), 10);
    EXPECT_EQ(accessuser_login2(a, "adm", "pw", nullptr, 0, nullptr), 0);
    EXPECT_EQ(username(a), "adm");
}

// A reload reads the rows of the users that have sessions again: a row deleted, locked or
// expired, a right taken away or an address row removed ends the user's session; a row
// that changed in nothing that grants or restricts leaves it bound.
TEST_F(UserTableTest, AReloadEndsTheSessionsOfUsersWhoseRowsChanged)
{
    const std::string where = " WHERE username='u'";
    struct Case {
        const char *what;
        std::string change;
        bool ends;
    } cases[] = {
        {"nothing", "", false},
        {"route", "UPDATE zt_zovuser SET route='x'" + where, false},
        {"deleted", "DELETE FROM zt_zovuser" + where, true},
        {"locked", "UPDATE zt_zovuser SET lockeduntil=NOW() + INTERVAL 1 HOUR" + where, true},
        {"expired", "UPDATE zt_zovuser SET expires_at=NOW() - INTERVAL 1 DAY" + where, true},
        {"admin right", "UPDATE zt_zovuser SET usergroup='USER'" + where, true},
        {"password", "UPDATE zt_zovuser SET password='new'" + where, true},
        {"valid sources", "UPDATE zt_zovuser SET valid_sources='A'" + where, true},
        {"address row", "DELETE FROM zt_zovuseraccess", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sql("DELETE FROM zt_zovuser; DELETE FROM zt_zovuseraccess");
        user("u", "password='pw', usergroup='ADMIN'");
        connectorchild_t *cc = session();
        ASSERT_EQ(accessuser_login(cc, "u", "pw"), 0);
        if (!c.change.empty())
            sql(c.change);
        connector_set_userdb(t_.conn, "users");
        EXPECT_EQ((cc_getflags(cc) & CC_FLAG_USER_LOCKED) != 0, c.ends);
        connector_logout(cc);
    }
    // Without a reload the row is read again at the user's next login: a lock found there
    // ends the session already bound as well.
    user("v", "password='pw'");
    connectorchild_t *bound = session();
    ASSERT_EQ(accessuser_login(bound, "v", "pw"), 0);
    sql("UPDATE zt_zovuser SET lockeduntil=NOW() + INTERVAL 1 HOUR WHERE username='v'");
    EXPECT_EQ(accessuser_login(session(), "v", "pw"), 10);
    EXPECT_TRUE(cc_getflags(bound) & CC_FLAG_USER_LOCKED);
}

// Without a schema version (no DBPROFILE) the optional columns the table has are read all
// the same: the user is held to its valid sources, an expired user and a wrong password
// against the hash are refused. A table without those columns is read without them.
TEST_F(UserTableTest, WithoutASchemaVersionTheTablesOwnColumnsAreRead)
{
    user("vs", "password='pw', valid_sources='A|B'");
    user("old", "password='pw', expires_at=NOW() - INTERVAL 1 DAY");
    user("cr", std::string("password='x', crypt_password='") + CRYPT_HASH + "'");
    globalprofile_schema = -1;
    connector_set_userdb(t_.conn, "users");
    connectorchild_t *cc = session();
    ASSERT_EQ(accessuser_login(cc, "vs", "pw"), 0);
    TestBuf src;
    vbuf_append(&src.b, "C");
    au_validate_source(cc->au, &src.b);
    EXPECT_EQ(src.str(), "A");
    EXPECT_EQ(accessuser_login(session(), "old", "pw"), 10);
    EXPECT_EQ(accessuser_login(session(), "cr", "x"), 10);
    EXPECT_EQ(accessuser_login(session(), "cr", "cryptpw"), 0);

    sql("ALTER TABLE zt_zovuser DROP COLUMN expires_at, DROP COLUMN crypt_password,"
        " DROP COLUMN valid_sources, DROP COLUMN throttle");
    connector_set_userdb(t_.conn, "users");
    EXPECT_EQ(accessuser_login(session(), "old", "pw"), 0);
    EXPECT_EQ(accessuser_login(session(), "cr", "x"), 0);
}

TEST_F(UserTableTest, ReloadableFieldsFollowTheRow)
{
    user("vs", "password='pw', valid_sources='A|B', idletimeout=7, route='r1'");
    connectorchild_t *a = session(), *b = session();
    ASSERT_EQ(accessuser_login(a, "vs", "pw"), 0);
    accessuser_t *au = a->au;
    EXPECT_EQ(au_idletimeout(au), 7);
    sql("UPDATE zt_zovuser SET valid_sources='C | D', idletimeout=NULL, route=NULL");
    // The second login of the user in memory reads the row again.
    ASSERT_EQ(accessuser_login(b, "vs", "pw"), 0);
    EXPECT_EQ(b->au, au);
    EXPECT_EQ(au_idletimeout(au), 0);
    EXPECT_EQ(au->route, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < pbuf_size(au->valid_source_addresses); i++)
        got.push_back(static_cast<const char *>(pbuf_getat(au->valid_source_addresses, i)));
    EXPECT_EQ(got, (std::vector<std::string>{"C", "D"}));

    // The flood filter's lock reaches the row and refuses the next login, whatever the
    // second of the minute (a lock of 59 seconds crosses a minute almost always).
    access_lock_user(a, 59);
    EXPECT_EQ(value("SELECT lockeduntil > NOW() + INTERVAL 50 SECOND FROM zt_zovuser"), "1");
    connector_logout(a);
    connector_logout(b);
    EXPECT_EQ(accessuser_login(a, "vs", "pw"), 10);
}

} // namespace
