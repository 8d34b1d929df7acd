// Users files and logins against them: the file format, lockout, sessions, logins by
// address, reloads while users are logged in, and valid source addresses. The login cases
// that the user table shares are in logincases_test.
#include "store/accessuser.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/connector.h"
#include "message/mgpkeys.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/secretcmp.h"
#include "runtime/xstring.h"
#include "runtime/xtime.h"
#include "routing/throttle.h"
#include "store/loginguard.h"
#include "store/accessuserfile.h"
#include "support/ccfixture.h"
#include "support/testutil.h"

namespace {

// From `openssl passwd -6 -salt abcdefgh cryptpw`.
const char *const CRYPT_HASH =
    "$6$abcdefgh$k/gShrHzeORLzN0VWAbSwuvLGX2CwVupUyrPg9iHIk9LUNxf9piWWWi4Qjb5aihflrJyGdM1by6JJlH"
    "pHbIvT.";
// MD5 of "pw5".
const char *const MD5_PW5 = "5802B867241E0C83CBDA61EC986DEA0D";

class UsersFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_INFO);
        t_.conn->type = CONNECTOR_TYPE_IN;
        // Failures cost the address no time unless a case says otherwise.
        guard_ = loginguard_limits;
        loginguard_limits.base_msecs = 0;
    }
    void TearDown() override
    {
        for (connectorchild_t *cc : extra_)
            connector_logout(cc);
        connector_logout(t_.cc);
        set_time_offset(0);
        loginguard_limits = guard_;
        loginguard_clear();
    }
    // Writes the users file and loads it into the connector.
    int load(const std::string &text)
    {
        auto path = std::filesystem::path(logs_.base()) / "users.txt";
        write_file(path, text);
        return accessuser_load(t_.conn, path.c_str());
    }
    // Another instance of the connector, from ip.
    connectorchild_t *session(const char *ip = "10.1.1.1", const char *port = "4000")
    {
        connectorchild_t *cc = connector_createchild(t_.conn);
        set_peer(cc, ip, port);
        extra_.push_back(cc);
        return cc;
    }
    static void set_peer(connectorchild_t *cc, const char *ip, const char *port)
    {
        mutex_lock(cc->userlock);
        free_char_ptr(&cc->remoteip);
        free_char_ptr(&cc->remoteport);
        cc->remoteip = ip != nullptr ? xstrdup(ip) : nullptr;
        cc->remoteport = port != nullptr ? xstrdup(port) : nullptr;
        mutex_unlock(cc->userlock);
    }
    // 1 when the named user is loaded; fills what the test reads.
    bool has(const char *name, accessuser_t *copy = nullptr)
    {
        accessuser_t *au = accessuser_getau(t_.cc, name);
        if (au == nullptr)
            return false;
        if (copy != nullptr) {
            copy->perms = au->perms;
            copy->flags = au->flags;
            copy->maxsessions = au->maxsessions;
        }
        accessuser_release(t_.cc, au);
        return true;
    }

    TempLogServer logs_;
    TestConnector t_;
    std::vector<connectorchild_t *> extra_;
    loginguard_limits_t guard_;
};

TEST_F(UsersFileTest, LoginCases)
{
    ASSERT_EQ(load(std::string("plain secret\n"
                               "md5u md5:") + MD5_PW5 + " ADMIN,MAXSESSIONS=2\n"
                               "cryptu x CRYPT_PASSWORD=" + CRYPT_HASH + "\n"
                               "certu pw CERT_FINGERPRINT=" + std::string(40, 'A') + "\n"),
              0);
    // What only a users file shows; the cases both backends share are in logincases_test.
    struct Case {
        const char *user, *password;
        int ret;
    } cases[] = {
        {"plain", "secret", 0},
        {"plain", "Secret", 3},       // exact comparison
        {"Plain", "secret", 3},       // names too
        {"nobody", "secret", 3},
        {"md5u", "pw5", 0},
        {"cryptu", "cryptpw", 0},
        {"cryptu", "x", 3},           // the hash replaces the plain password
        {"certu", "pw", 10},          // bound to a certificate: none without TLS
        {"", "secret", 10},
        {"plain", nullptr, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + (c.password ? c.password : "<null>"));
        connectorchild_t *cc = session();
        EXPECT_EQ(accessuser_login(cc, c.user, c.password), c.ret);
        mutex_lock(cc->userlock);
        EXPECT_EQ(cc->au != nullptr, c.ret == 0);
        if (c.ret == 0) {
            EXPECT_STREQ(cc->username, c.user);
        }
        mutex_unlock(cc->userlock);
    }
    // The permission mask of the logged-in user.
    connectorchild_t *admin = session();
    ASSERT_EQ(accessuser_login(admin, "md5u", "pw5"), 0);
    EXPECT_EQ(access_getpermission(admin), ACCESSUSER_PERMS_ADMIN);
}

// Every kind of stored password is compared in constant time, right or wrong.
TEST_F(UsersFileTest, PasswordsAreComparedInConstantTime)
{
    ASSERT_EQ(load(std::string("plain secret\nmd5u md5:") + MD5_PW5 +
                   "\ncryptu x CRYPT_PASSWORD=" + CRYPT_HASH + "\n"),
              0);
    static std::atomic<int> calls;
    auto saved = secret_memcmp;
    secret_memcmp = [](const void *a, const void *b, size_t n) {
        calls++;
        return CRYPTO_memcmp(a, b, n);
    };
    struct Case {
        const char *user, *password;
        int ret;
    } cases[] = {{"plain", "secret", 0}, {"plain", "secreT", 3}, {"md5u", "pw5", 0},
                 {"md5u", "pw6", 3},     {"cryptu", "cryptpw", 0}, {"cryptu", "cryptpx", 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        calls = 0;
        EXPECT_EQ(accessuser_login(session(), c.user, c.password), c.ret);
        EXPECT_GE(calls.load(), 1);
    }
    secret_memcmp = saved;
}

TEST_F(UsersFileTest, WithoutUsers)
{
    // No users file: anyone without a name, nobody with one.
    EXPECT_EQ(accessuser_login(t_.cc, nullptr, nullptr), 0);
    EXPECT_EQ(accessuser_login(t_.cc, "someone", "pw"), 10);
}

TEST_F(UsersFileTest, WrongPasswordsLockTheUser)
{
    ASSERT_EQ(load("plain secret\n"), 0);
    connectorchild_t *cc = session();
    // Guessing: each wrong password is refused with 3, and after the fourth the right one
    // no longer gets in either: locked, the right and a wrong password get one answer.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(accessuser_login(cc, "plain", "guess"), 3);
    EXPECT_EQ(accessuser_login(cc, "plain", "secret"), 10);
    EXPECT_EQ(accessuser_login(cc, "plain", "guess"), 10);
    // A name that is no user locks alike, so that the lock tells no names apart.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(accessuser_login(cc, "nobody", "guess"), 3);
    EXPECT_EQ(accessuser_login(cc, "nobody", "guess"), 10);
    // Attempts during the lock do not extend it.
    set_time_offset(30);
    EXPECT_EQ(accessuser_login(cc, "plain", "guess"), 10);
    set_time_offset(61);
    EXPECT_EQ(accessuser_login(cc, "plain", "secret"), 0);
    // A success clears the count: three more failures do not lock.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(accessuser_login(cc, "plain", "guess"), 3);
    EXPECT_EQ(accessuser_login(cc, "plain", "secret"), 0);
}

TEST_F(UsersFileTest, GuessingFromOneAddressLocksNobodyElseOut)
{
    ASSERT_EQ(load("plain secret\n"), 0);
    connectorchild_t *guesser = session("10.9.9.9"), *owner = session("10.1.1.1");
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(accessuser_login(guesser, "plain", "guess"), i < 4 ? 3 : 10);
    EXPECT_EQ(accessuser_login(guesser, "plain", "secret"), 10);
    // The user's own client, from its own address, is not locked out.
    EXPECT_EQ(accessuser_login(owner, "plain", "secret"), 0);
}

TEST_F(UsersFileTest, FailuresSlowTheirAddressOnly)
{
    ASSERT_EQ(load("plain secret\n"), 0);
    loginguard_limits.base_msecs = 300;
    loginguard_limits.wait_msecs = 1000;
    connectorchild_t *guesser = session("10.9.9.9"), *owner = session("10.1.1.1");
    auto timed = [](connectorchild_t *cc, const char *pw, int *ret) {
        auto t0 = std::chrono::steady_clock::now();
        *ret = accessuser_login(cc, "plain", pw);
        return std::chrono::steady_clock::now() - t0;
    };
    using std::chrono::milliseconds;
    int ret = 0;
    // The first failure is heard at once; the next attempt waits out its 300 ms.
    EXPECT_LT(timed(guesser, "guess", &ret), milliseconds(3000));
    EXPECT_EQ(ret, 3);
    EXPECT_GE(timed(guesser, "guess", &ret), milliseconds(250));
    EXPECT_EQ(ret, 3);
    // Another address meanwhile waits for nothing.
    EXPECT_LT(timed(owner, "secret", &ret), milliseconds(250));
    EXPECT_EQ(ret, 0);
    // 600 ms now, then 1200 ms: beyond the bounded wait a login is heard all the same, and
    // the right password logs in.
    EXPECT_EQ(accessuser_login(guesser, "plain", "guess"), 3);
    auto waited = timed(guesser, "secret", &ret);
    EXPECT_GE(waited, milliseconds(900));
    EXPECT_LT(waited, milliseconds(10000));
    EXPECT_EQ(ret, 0);
}

// One host (a NAT, a server running several applications) with a client that fails again
// and again: the other names from that host log in with their right passwords, slowed by
// the bounded wait at most; only the name that failed is locked.
TEST_F(UsersFileTest, RightPasswordFromAnAddressThatFailedForOtherNames)
{
    ASSERT_EQ(load("app1 pw1\napp2 pw2\n"), 0);
    loginguard_limits.base_msecs = 200;
    loginguard_limits.wait_msecs = 400;
    connectorchild_t *host = session("10.9.9.9");
    for (int i = 0; i < 6; i++)
        accessuser_login(host, "app1", "wrong");
    ASSERT_GT(loginguard_backoff("10.9.9.9"), loginguard_limits.wait_msecs);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(accessuser_login(host, "app2", "pw2"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000));
    connector_logout(host);
    // A name nobody tried from there, with a wrong password: heard, and answered as such.
    EXPECT_EQ(accessuser_login(host, "app2", "wrong"), 3);
    // The name that failed is locked there by its own failures, the right password too.
    EXPECT_EQ(accessuser_login(host, "app1", "pw1"), 10);
    EXPECT_EQ(accessuser_login(session("10.1.1.1"), "app1", "pw1"), 0);
}

TEST_F(UsersFileTest, SessionLimitAndItsLockout)
{
    ASSERT_EQ(load("one pw MAXSESSIONS=1\n"), 0);
    connectorchild_t *a = session(), *b = session();
    ASSERT_EQ(accessuser_login(a, "one", "pw"), 0);
    EXPECT_EQ(accessuser_login(b, "one", "pw"), 10);
    connector_logout(a);
    EXPECT_EQ(accessuser_login(b, "one", "pw"), 0);

    // Four refusals in a row lock the user: after the session ends the login stays refused.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(accessuser_login(a, "one", "pw"), 10);
    connector_logout(b);
    EXPECT_EQ(accessuser_login(a, "one", "pw"), 10);
    set_time_offset(61);
    EXPECT_EQ(accessuser_login(a, "one", "pw"), 0);
}

TEST_F(UsersFileTest, FileFormat)
{
    struct Case {
        const char *text;
        int rc;
        std::vector<const char *> present, absent;
    } cases[] = {
        {"a pw\n", 0, {"a"}, {}},
        {"a pw  # a comment, ROUTE\n\n   \nb pw ROUTE=x # c\n", 0, {"a", "b"}, {}},
        // A file that fails takes nothing: the users before it stay, none of the file's
        // users (those above the failing line neither) come.
        {"a pw\nb pw MODE=TX\nc pw\n", -1, {"old"}, {"a", "b", "c"}},
        {"a pw ROUTE\nb pw\n", -1, {"old"}, {"a", "b"}},
        {"a pw NOSUCH=1\n", -1, {"old"}, {"a"}},
        {"a pw MAXSESSIONS=two\n", -1, {"old"}, {"a"}},
        {"a pw THROUGHPUT=1O0\nadm pw ADMIN\n", -1, {"old"}, {"a", "adm"}},
        {"a pw VALID_SOURCES=A|\n", -1, {"old"}, {"a"}},
        {"a pw\n b pw\n", -1, {"old"}, {"a", "b"}},
        {"a pw\nlonely\nc pw\n", -1, {"old"}, {"a", "c"}},
        {"a pw\na other\n", -1, {"old"}, {"a"}},
        {"a pw AUTHIP=10.0.0.7\na pw AUTHIP=10.0.0.7\n", -1, {"old"}, {"a"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(load("old pw\n"), 0);
        EXPECT_EQ(load(c.text), c.rc);
        for (const char *name : c.present)
            EXPECT_TRUE(has(name)) << name;
        for (const char *name : c.absent)
            EXPECT_FALSE(has(name)) << name;
        if (c.rc == 0) {
            EXPECT_FALSE(has("old"));
        }
    }
    // A file that cannot be opened leaves the users as they were too.
    EXPECT_EQ(accessuser_load(t_.conn, (std::filesystem::path(logs_.base()) / "absent").c_str()),
              -1);
    EXPECT_TRUE(has("old"));

    ASSERT_EQ(load(std::string("adm md5:") + MD5_PW5 + " ADMIN,MAXSESSIONS=2\n"
                   "rx pw MODE=RX GUEST INTERNAL\n"),
              0);
    accessuser_t got = {};
    ASSERT_TRUE(has("adm", &got));
    EXPECT_EQ(got.perms, ACCESSUSER_PERMS_ADMIN);
    EXPECT_EQ(got.maxsessions, 2);
    EXPECT_TRUE(got.flags & ACCESSUSER_FLAG_MD5);
    ASSERT_TRUE(has("rx", &got));
    EXPECT_EQ(got.perms, ACCESSUSER_PERMS_INTERNAL); // the last role wins
    EXPECT_TRUE(got.flags & ACCESSUSER_FLAG_RX);
}

TEST_F(UsersFileTest, RoutesToUnknownConnectorsAreReported)
{
    ASSERT_EQ(load("a pw ROUTE=smsc1 ROUTEDLR=gone1 ROUTESAT=gone2\n"), 0);
    ASSERT_EQ(connector_getbyname("smsc1"), nullptr); // the fixture's connector is unregistered
    log_capture();
    accessuser_verify(t_.conn->auh);
    std::string all;
    for (const std::string &line : captured_lines())
        all += line;
    EXPECT_TRUE(contains(all, "Route to undefined connector smsc1 for user a")) << all;
    EXPECT_TRUE(contains(all, "Route DLR to undefined connector gone1 for user a")) << all;
    EXPECT_TRUE(contains(all, "Route SAT replies to undefined connector gone2 for user a")) << all;
    EXPECT_TRUE(has("a")); // still usable
}

// A file that fails at a row is named with that row, and leaves the users and their bound
// sessions as they were; read ahead of use, it gives the same answer and touches nothing.
TEST_F(UsersFileTest, FailedLineIsNamedWithFileAndRow)
{
    ASSERT_EQ(load("boss pw ADMIN\n"), 0);
    connectorchild_t *bound = session();
    ASSERT_EQ(accessuser_login(bound, "boss", "pw"), 0);
    log_capture();
    ASSERT_EQ(load("a pw\n# note\nb pw MODE=TX\nboss pw\n"), -1);
    bool named = false;
    for (const std::string &line : captured_lines())
        named = named || (contains(line, "row 3") && contains(line, "users.txt"));
    EXPECT_TRUE(named);
    EXPECT_FALSE(cc_getflags(bound) & CC_FLAG_USER_LOCKED);
    accessuser_t got = {};
    ASSERT_TRUE(has("boss", &got));
    EXPECT_EQ(got.perms, ACCESSUSER_PERMS_ADMIN);
    EXPECT_FALSE(has("a"));

    auto path = std::filesystem::path(logs_.base()) / "users.txt";
    EXPECT_EQ(accessuser_check_file(path.c_str()), -1);
    write_file(path, "x pw\n");
    EXPECT_EQ(accessuser_check_file(path.c_str()), 0);
    EXPECT_FALSE(has("x"));
    EXPECT_TRUE(has("boss"));
}

TEST_F(UsersFileTest, LoginByAddress)
{
    ASSERT_EQ(load("auto pw AUTHIP=10.0.0.1:5000;10.0.0.2\n"
                   "u1 pw AUTHIP=10.0.0.9\n"),
              0);
    struct Case {
        const char *ip, *port, *user;
    } cases[] = {
        {"10.0.0.1", "5000", "auto"},
        {"10.0.0.1", "5001", nullptr}, // the entry is bound to its port
        {"10.0.0.2", "1234", "auto"},  // no port: any port
        {"10.0.0.9", "1234", "u1"},
        {"10.0.0.3", "5000", nullptr},
    };
    auto login_as = [&](const char *ip, const char *port) {
        connectorchild_t *cc = session(ip, port);
        access_autologin(cc);
        mutex_lock(cc->userlock);
        std::string user = cc->username != nullptr ? cc->username : "";
        mutex_unlock(cc->userlock);
        return user;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ip) + ":" + c.port);
        EXPECT_EQ(login_as(c.ip, c.port), c.user != nullptr ? c.user : "");
    }
    // A second claim of one address stops the file: the addresses stay as they were.
    ASSERT_EQ(load("u1 pw AUTHIP=10.0.0.9\nu2 pw AUTHIP=10.0.0.9\n"), -1);
    EXPECT_EQ(login_as("10.0.0.9", "1"), "u1");
    EXPECT_EQ(login_as("10.0.0.1", "5000"), "auto");
    EXPECT_FALSE(has("u2"));
}

// IPv6 peers are matched on the whole address, however the entry writes it: an address
// that shares its first characters with an entry's is somebody else, and a peer text that
// is no address (cut short) matches nobody.
TEST_F(UsersFileTest, LoginByLongIpv6Address)
{
    ASSERT_EQ(load("long pw AUTHIP=[2001:DB8:1:0::ABC:1]:0\n"
                   "short pw AUTHIP=[2001:db8:1::abc]:0\n"),
              0);
    struct Case {
        const char *ip, *user;
    } cases[] = {
        {"2001:db8:1::abc:1", "long"},
        {"2001:db8:1::abc", "short"},
        {"2001:db8:1::abc:2", nullptr},
        {"2001:db8:1:0:0:0:abc:1", "long"},
        {"2001:db8:1::ab", nullptr},
        {"2001:db8:1:", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ip);
        connectorchild_t *cc = session(c.ip, "4000");
        access_autologin(cc);
        mutex_lock(cc->userlock);
        EXPECT_EQ(cc->username != nullptr ? std::string(cc->username) : "",
                  c.user != nullptr ? c.user : "");
        mutex_unlock(cc->userlock);
    }
}

// A reload answers new logins from the users as they are now: a removed user and an old
// password are refused, and the sessions they had are ended. A bound session of a user
// that stays keeps its record, whose throughput follows the file, up and down.
TEST_F(UsersFileTest, ReloadAppliesToNewLoginsAndBoundSessions)
{
    ASSERT_EQ(load("a pw1 ROUTE=old\nb pw THROUGHPUT=300\nc pw\n"), 0);
    connectorchild_t *sa = session(), *sb = session(), *sc = session(), *fresh = session();
    ASSERT_EQ(accessuser_login(sa, "a", "pw1"), 0);
    ASSERT_EQ(accessuser_login(sb, "b", "pw"), 0);
    ASSERT_EQ(accessuser_login(sc, "c", "pw"), 0);
    accessuser_t *bound = sb->au;
    ASSERT_EQ(throttle_getspeed(bound->throttle, THROTTLETYPE_RECEIVE), 300);

    ASSERT_EQ(load("a pw2 ROUTE=new\nb pw THROUGHPUT=1000\n"), 0);
    EXPECT_NE(accessuser_login(fresh, "c", "pw"), 0);
    EXPECT_EQ(accessuser_login(fresh, "a", "pw1"), 3);
    ASSERT_EQ(accessuser_login(fresh, "a", "pw2"), 0);
    EXPECT_STREQ(fresh->au->route, "new");
    connector_logout(fresh);
    for (connectorchild_t *cc : {sa, sc})
        EXPECT_TRUE(cc_getflags(cc) & CC_FLAG_USER_LOCKED) << cc->au->user;
    EXPECT_FALSE(cc_getflags(sb) & CC_FLAG_USER_LOCKED);
    // Their records live on until the sessions end.
    EXPECT_STREQ(sa->au->route, "old");
    ASSERT_EQ(sb->au, bound);
    EXPECT_EQ(throttle_getspeed(bound->throttle, THROTTLETYPE_RECEIVE), 1000);

    ASSERT_EQ(load("a pw2\nb pw THROUGHPUT=300\n"), 0);
    EXPECT_EQ(throttle_getspeed(bound->throttle, THROTTLETYPE_RECEIVE), 300);
    EXPECT_EQ(throttle_getspeed(bound->throttle, THROTTLETYPE_SEND), 300);
    ASSERT_EQ(load("a pw2\nb pw\n"), 0);
    EXPECT_EQ(throttle_getspeed(bound->throttle, THROTTLETYPE_RECEIVE), -1);
    EXPECT_FALSE(cc_getflags(sb) & CC_FLAG_USER_LOCKED);
    // A new session of the user that stays takes the new record.
    ASSERT_EQ(accessuser_login(fresh, "b", "pw"), 0);
    EXPECT_NE(fresh->au, bound);
}

// A reload that changes what a user may do, or what the user is held to, ends the user's
// bound session; one that changes something else leaves it bound.
TEST_F(UsersFileTest, AReloadThatChangesARightOrRestrictionEndsTheSession)
{
    const std::string rest = " MAXSESSIONS=3 VALID_SOURCES=A|B AUTHIP=10.9.9.9 ROUTE=r1\n";
    const std::string base = "u pw ADMIN" + rest;
    struct Case {
        const char *what;
        std::string file;
        bool ends;
    } cases[] = {
        {"nothing", base, false},
        {"route", "u pw ADMIN MAXSESSIONS=3 VALID_SOURCES=A|B AUTHIP=10.9.9.9 ROUTE=r2\n", false},
        {"admin right", "u pw" + rest, true},
        {"crypt password", "u pw ADMIN CRYPT_PASSWORD=" + std::string(CRYPT_HASH) + rest, true},
        {"certificate", "u pw ADMIN CERT_FINGERPRINT=" + std::string(40, 'A') + rest, true},
        {"session limit", "u pw ADMIN MAXSESSIONS=4 VALID_SOURCES=A|B AUTHIP=10.9.9.9\n", true},
        {"valid sources", "u pw ADMIN MAXSESSIONS=3 VALID_SOURCES=A AUTHIP=10.9.9.9\n", true},
        {"AUTHIP", "u pw ADMIN MAXSESSIONS=3 VALID_SOURCES=A|B AUTHIP=10.9.9.8\n", true},
        {"forced source", "u pw ADMIN FORCE_SOURCEADDR_IN=X" + rest, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(load(base), 0);
        connectorchild_t *cc = session();
        ASSERT_EQ(accessuser_login(cc, "u", "pw"), 0);
        ASSERT_EQ(load(c.file), 0);
        EXPECT_EQ((cc_getflags(cc) & CC_FLAG_USER_LOCKED) != 0, c.ends);
        connector_logout(cc);
    }
    // A record kept through several readings is still compared with what it had.
    ASSERT_EQ(load(base), 0);
    connectorchild_t *cc = session();
    ASSERT_EQ(accessuser_login(cc, "u", "pw"), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(load(base), 0);
    EXPECT_FALSE(cc_getflags(cc) & CC_FLAG_USER_LOCKED);
}

// The debug lines of a users file, and the report of a line that fails, show neither the
// passwords nor the crypt(3) hashes.
TEST_F(UsersFileTest, TheUsersFilesSecretsReachNoLog)
{
    log_set_level(XLOG_DEBUG2);
    ASSERT_EQ(load(std::string("h Pl4in-pw ADMIN,CRYPT_PASSWORD=") + CRYPT_HASH +
                   " MAXSESSIONS=2\nbad Pl4in-pw CRYPT_PASSWORD=" + CRYPT_HASH + " MODE=TX\n"),
              -1);
    logserver_flush();
    std::string all;
    for (const auto &entry : std::filesystem::directory_iterator(logs_.dir()))
        all += read_file(entry.path());
    EXPECT_TRUE(contains(all, "user=h")) << all; // the lines are logged
    EXPECT_TRUE(contains(all, "row 2")) << all;
    for (const char *secret : {CRYPT_HASH, "Pl4in-pw"})
        EXPECT_FALSE(contains(all, secret)) << secret << " in\n" << all;
}

// Sessions that come and go on other threads while the file is reloaded over and over, one
// reading in three taking a right away (which ends the sessions bound then): every record
// stays alive while a session holds it and is freed once (the sanitizers watch), and the
// logins keep succeeding.
TEST_F(UsersFileTest, ReloadWhileSessionsComeAndGo)
{
    ASSERT_EQ(load("a pw\n"), 0);
    std::vector<connectorchild_t *> ccs = {session(), session(), session()};
    std::atomic<bool> stop{false};
    std::vector<std::atomic<int>> logins(ccs.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ccs.size(); i++)
        threads.emplace_back([&, i] {
            while (!stop) {
                if (accessuser_login(ccs[i], "a", "pw") == 0)
                    logins[i]++;
                mutex_lock(ccs[i]->userlock);
                if (ccs[i]->au != nullptr)
                    au_idletimeout(ccs[i]->au);
                mutex_unlock(ccs[i]->userlock);
                connector_logout(ccs[i]);
            }
        });
    // At least 200 readings, and on until every thread has logged in meanwhile (a slow,
    // sanitized machine may give a thread its first turn late).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int r = 0;; r++) {
        EXPECT_EQ(load(r % 3 == 0 ? "a pw\n" : r % 3 == 1 ? "a pw ROUTE=x\n" : "a pw ADMIN\n"), 0);
        bool all = std::all_of(logins.begin(), logins.end(),
                               [](const std::atomic<int> &n) { return n.load() > 0; });
        if (r >= 200 && (all || std::chrono::steady_clock::now() > until))
            break;
    }
    stop = true;
    for (std::thread &t : threads)
        t.join();
    for (const std::atomic<int> &n : logins)
        EXPECT_GT(n.load(), 0);
    ASSERT_EQ(accessuser_login(t_.cc, "a", "pw"), 0);
}

// A login that comes while the file is read again, for a user the reading has not reached
// yet, is served from the last reading: by name and password, and by AUTHIP. The file is
// read from a pipe that the test fills line by line, so the login falls in that moment.
TEST_F(UsersFileTest, ALoginWhileTheFileIsReadFindsTheUserAsLastRead)
{
    ASSERT_EQ(load("a pw\nauto pw AUTHIP=10.0.0.7\nb pw\n"), 0);
    auto fifo = std::filesystem::path(logs_.base()) / "users.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int rc = -2;
    std::thread reader([&] { rc = accessuser_load(t_.conn, fifo.c_str()); });
    FILE *w = fopen(fifo.c_str(), "w");
    if (w == nullptr) {
        reader.detach();
        FAIL() << "the pipe does not open";
    }
    fputs("b pw\n", w);
    fflush(w);
    EXPECT_TRUE(wait_until([&] { return has("b"); }));
    // A session that ends meanwhile leaves the record to the next login.
    connectorchild_t *first = session();
    EXPECT_EQ(accessuser_login(first, "a", "pw"), 0);
    connector_logout(first);
    connectorchild_t *byname = session(), *byaddress = session("10.0.0.7");
    EXPECT_EQ(accessuser_login(byname, "a", "pw"), 0);
    EXPECT_EQ(access_autologin2(byaddress, 0), 0);
    EXPECT_NE(accessuser_login(session(), "c", "pw"), 0) << "a name in neither file";
    // The new file changes a's password and drops auto's address: both sessions end.
    fputs("a pw2\nauto pw\n", w);
    fclose(w);
    reader.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(cc_getflags(byname) & CC_FLAG_USER_LOCKED);
    EXPECT_TRUE(cc_getflags(byaddress) & CC_FLAG_USER_LOCKED);
    EXPECT_EQ(accessuser_login(session(), "a", "pw2"), 0);
}

TEST_F(UsersFileTest, ValidSources)
{
    ASSERT_EQ(load("v pw VALID_SOURCES=A|B\nfree pw\n"), 0);
    struct Case {
        const char *user, *in, *out;
    } cases[] = {{"v", "C", "A"}, {"v", "B", "B"}, {"v", "A", "A"}, {"free", "C", "C"}};
    for (const Case &c : cases) {
        accessuser_t *au = accessuser_getau(t_.cc, c.user);
        ASSERT_NE(au, nullptr);
        TestBuf src;
        vbuf_append(&src.b, c.in);
        au_validate_source(au, &src.b);
        EXPECT_EQ(src.str(), c.out) << c.user << " from " << c.in;
        accessuser_release(t_.cc, au);
    }
}

} // namespace
