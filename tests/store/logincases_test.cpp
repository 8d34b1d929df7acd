// One table of login cases, run against a users file and against rows of the user table in
// a real MariaDB server: plain, MD5 and crypt(3) passwords (the hash made by
// `openssl passwd -6`), wrong passwords, the lock after failed logins, expired accounts,
// the session limit, the addresses a user may connect from, and the peer certificate's
// fingerprint over a real TLS session. The two backends answer a refusal differently where
// the login rules say so: a wrong password is 3 among a file's users, 10 from the table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/ccuser.h"
#include "connector/connector.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/xstring.h"
#include "store/accessuser.h"
#include "store/loginguard.h"
#include "support/ccfixture.h"
#include "support/testutil.h"
#include "support/tlspeer.h"
#include "support/usertable.h"

namespace {

// MD5 of "pw5" in hexadecimal.
const char *const MD5_PW5 = "5802B867241E0C83CBDA61EC986DEA0D";
const char *const PEER = "10.1.1.1";
const int NA = -1; // the backend has no way to say what the case needs

enum Kind { PLAIN, MD5, CRYPT, NO_PASSWORD };
enum Before { NOTHING, FOUR_WRONG, SESSION_HELD };
enum Cert { NO_CERT, CERT_OF_PEER, CERT_OTHER, CERT_OF_PEER_NO_TLS };
enum Backend { USERS_FILE, USER_TABLE };

struct LoginCase {
    const char *what;
    Kind kind;            // how the password is stored: plain "pw", md5 of "pw5", crypt of "cpw",
                          // or not at all (every password column NULL)
    const char *given;    // the password of the login
    int maxsessions;      // 0: no limit
    Cert cert;            // the user's CERT_FINGERPRINT; the login runs over TLS when set,
                          // except for CERT_OF_PEER_NO_TLS
    Before before;        // what happened before the login
    bool expired;         // the account expired (table only)
    const char *allowed;  // the table's address row for the user: "ipstr/width"
    int file_ret, table_ret;
};

const LoginCase CASES[] = {
    {"plain", PLAIN, "pw", 0, NO_CERT, NOTHING, false, "10.1.1.1/32", 0, 0},
    {"plain, wrong password", PLAIN, "pW", 0, NO_CERT, NOTHING, false, "10.1.1.1/32", 3, 10},
    {"md5", MD5, "pw5", 0, NO_CERT, NOTHING, false, "10.1.1.1/32", 0, 0},
    {"md5, the digest given", MD5, MD5_PW5, 0, NO_CERT, NOTHING, false, "10.1.1.1/32", 3, 10},
    {"crypt", CRYPT, "cpw", 0, NO_CERT, NOTHING, false, "10.1.1.1/32", 0, 0},
    {"crypt, wrong password", CRYPT, "cpx", 0, NO_CERT, NOTHING, false, "10.1.1.1/32", 3, 10},
    // Four wrong passwords lock the user: the right one is refused now.
    {"locked after failures", PLAIN, "pw", 0, NO_CERT, FOUR_WRONG, false, "10.1.1.1/32", 10, 10},
    {"expired", PLAIN, "pw", 0, NO_CERT, NOTHING, true, "10.1.1.1/32", NA, 10},
    {"too many sessions", PLAIN, "pw", 1, NO_CERT, SESSION_HELD, false, "10.1.1.1/32", 10, 10},
    {"second of two sessions", PLAIN, "pw", 2, NO_CERT, SESSION_HELD, false, "10.1.1.1/32", 0, 0},
    {"address not allowed", PLAIN, "pw", 0, NO_CERT, NOTHING, false, "10.1.1.2/32", NA, 10},
    {"address in an allowed network", PLAIN, "pw", 0, NO_CERT, NOTHING, false, "10.1.0.0/16",
     NA, 0},
    {"certificate of the peer", PLAIN, "pw", 0, CERT_OF_PEER, NOTHING, false, "10.1.1.1/32", 0,
     0},
    {"certificate of another", PLAIN, "pw", 0, CERT_OTHER, NOTHING, false, "10.1.1.1/32", 10, 10},
    // Bound to a certificate: the password alone, on a plain connection, is not enough.
    {"certificate, no TLS", PLAIN, "pw", 0, CERT_OF_PEER_NO_TLS, NOTHING, false, "10.1.1.1/32",
     10, 10},
    // A row without any password: no login by password, not even with the empty one.
    {"no password, empty given", NO_PASSWORD, "", 0, NO_CERT, NOTHING, false, "10.1.1.1/32", NA,
     10},
    {"no password, some given", NO_PASSWORD, "x", 0, NO_CERT, NOTHING, false, "10.1.1.1/32", NA,
     10},
    // Locked: a wrong password gets the same answer as the right one.
    {"locked, wrong password", PLAIN, "pW", 0, NO_CERT, FOUR_WRONG, false, "10.1.1.1/32", 10, 10},
};

class LoginCasesTest : public testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_INFO);
        t_.conn->type = CONNECTOR_TYPE_IN;
        // The cases are about the users: failures cost the address no time here.
        guard_ = loginguard_limits;
        loginguard_limits.base_msecs = 0;
        if (!openssl_installed())
            GTEST_SKIP() << "openssl is not installed";
        crypt_hash_ = openssl_passwd6("cpw");
        ASSERT_EQ(crypt_hash_.rfind("$6$", 0), 0u) << crypt_hash_;
        std::string why = tls_.start(logs_.base());
        ASSERT_EQ(why, "");
        if (GetParam() == USER_TABLE) {
            bool skip = false;
            why = table_.create(logs_.base(), &skip);
            if (skip)
                GTEST_SKIP() << why;
            ASSERT_EQ(why, "");
            table_started_ = true;
            connector_set_userdb(t_.conn, "users");
        }
    }
    void TearDown() override
    {
        for (connectorchild_t *cc : sessions_) {
            connector_logout(cc);
            static_cast<ZOVSocket *>(cc->FD)->ssl = nullptr;
        }
        accessuserholder_free(t_.conn->auh);
        t_.conn->auh = nullptr;
        if (table_started_)
            table_.destroy();
        loginguard_limits = guard_;
        loginguard_clear();
    }
    connectorchild_t *session(bool tls)
    {
        connectorchild_t *cc = connector_createchild(t_.conn);
        mutex_lock(cc->userlock);
        cc->remoteip = xstrdup(PEER);
        mutex_unlock(cc->userlock);
        if (tls)
            static_cast<ZOVSocket *>(cc->FD)->ssl = tls_.ours;
        sessions_.push_back(cc);
        return cc;
    }
    std::string fingerprint(Cert cert) const
    {
        return cert == CERT_OF_PEER || cert == CERT_OF_PEER_NO_TLS ? tls_.fingerprint
               : cert == CERT_OTHER                             ? std::string(40, 'A')
                                                                : "";
    }
    // The case's user, named name, as a users-file line or a row of the user table.
    void make_user(const LoginCase &c, const std::string &name)
    {
        if (GetParam() == USERS_FILE) {
            std::string line = name;
            line += c.kind == PLAIN ? " pw" : c.kind == MD5 ? std::string(" md5:") + MD5_PW5
                                                            : " x CRYPT_PASSWORD=" + crypt_hash_;
            std::string settings;
            if (c.maxsessions > 0)
                settings += ",MAXSESSIONS=" + std::to_string(c.maxsessions);
            if (c.cert != NO_CERT)
                settings += ", CERT_FINGERPRINT=" + fingerprint(c.cert);
            if (!settings.empty())
                line += " " + settings.substr(1);
            auto path = std::filesystem::path(logs_.base()) / "users.txt";
            write_file(path, line + "\n");
            ASSERT_EQ(accessuser_load(t_.conn, path.c_str()), 0) << line;
            return;
        }
        std::string cols = c.kind == PLAIN ? "password='pw'"
                         : c.kind == MD5   ? std::string("password='x', md5password='") +
                                               MD5_PW5 + "'"
                         : c.kind == CRYPT ? "password='x', crypt_password='" + crypt_hash_ + "'"
                                           : "password=NULL, md5password=NULL, crypt_password=NULL";
        if (c.maxsessions > 0)
            cols += ", maxsessions=" + std::to_string(c.maxsessions);
        if (c.cert != NO_CERT)
            cols += ", cert_fingerprint='" + fingerprint(c.cert) + "'";
        if (c.expired)
            cols += ", expires_at=NOW() - INTERVAL 1 MINUTE";
        ASSERT_TRUE(UserTable::add_user(name, cols, {})) << cols;
        std::string allowed = c.allowed;
        size_t slash = allowed.find('/');
        ASSERT_TRUE(UserTable::sql("INSERT INTO zt_zovuseraccess SELECT userid, 'smsc1', NULL, " +
                                   allowed.substr(slash + 1) + ", '" + allowed.substr(0, slash) +
                                   "' FROM zt_zovuser WHERE username='" + name + "'"));
    }

    TempLogServer logs_;
    TestConnector t_;
    TlsPeerSession tls_;
    UserTable table_;
    loginguard_limits_t guard_;
    bool table_started_ = false;
    std::string crypt_hash_;
    std::vector<connectorchild_t *> sessions_;
};

TEST_P(LoginCasesTest, Table)
{
    int n = 0;
    for (const LoginCase &c : CASES) {
        int want = GetParam() == USERS_FILE ? c.file_ret : c.table_ret;
        if (want == NA)
            continue;
        SCOPED_TRACE(c.what);
        std::string name = "u" + std::to_string(n++);
        make_user(c, name);
        const char *right = c.kind == PLAIN ? "pw" : c.kind == MD5 ? "pw5" : "cpw";
        bool tls = c.cert == CERT_OF_PEER || c.cert == CERT_OTHER;
        if (c.before == FOUR_WRONG) {
            connectorchild_t *guesser = session(false);
            for (int i = 0; i < 4; i++)
                EXPECT_NE(accessuser_login(guesser, name.c_str(), "guess"), 0);
        } else if (c.before == SESSION_HELD) {
            ASSERT_EQ(accessuser_login(session(tls), name.c_str(), right), 0);
        }
        connectorchild_t *cc = session(tls);
        EXPECT_EQ(accessuser_login(cc, name.c_str(), c.given), want);
        mutex_lock(cc->userlock);
        EXPECT_EQ(cc->username != nullptr ? std::string(cc->username) : "",
                  want == 0 ? name : "");
        mutex_unlock(cc->userlock);
        for (connectorchild_t *s : sessions_)
            connector_logout(s);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, LoginCasesTest, testing::Values(USERS_FILE, USER_TABLE),
                         [](const testing::TestParamInfo<Backend> &info) {
                             return info.param == USERS_FILE ? std::string("UsersFile")
                                                             : std::string("UserTable");
                         });

} // namespace
