// The OAuth 2.0 token server against a real MariaDB: hand-filled requests to its two
// endpoints, their answers byte for byte, the rows they leave, and logins by token.
// std::regex trips a false -Wmaybe-uninitialized inside libstdc++ at -O1.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <utime.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The test replaces the generator through OpenSSL's own (older) interface for it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include "connector/connector.h"
#include "runtime/io.h"
#include "runtime/dirs.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "store/accessuser.h"
#include "store/oauth.h"
#include "support/ccfixture.h"
#include "support/mariadb.h"
#include "support/testutil.h"
#include "support/tlspeer.h"
#include "support/usertable.h"
#include "web/httprequest.h"

namespace {

// The time the token code sees once oauth_clock points at test_clock. Tests move it by hand, so a
// 600-second or one-hour lifetime passes without waiting. The database's own NOW() does not follow
// it.
time_t g_now;
time_t test_clock(void)
{
    return g_now;
}

// Prefix shared by every redirect the tests expect. It ends in the question mark, so a test
// appends only "code=..." or "error=...". It is plain text and must be quoted before it goes into
// a regular expression.
const char *const LOC = "http://127.0.0.1/oauth/2.0/redirect?";
const char *const CODE = "[A-Za-z0-9]{64}";

// Fixture for the tests that need the database: a log server, a connector with one child, and user
// tables holding three users, each with one client. alice is valid, old has expired and locked is
// locked for a day, so a refusal can be traced to the user's state rather than to a missing
// client.
class OAuthTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The log server starts before the tables are created because create() is given its
        // directory.
        logs_.start(XLOG_DEBUG2);
        t_.conn->loglevel = XLOG_DEBUG2; // with its PDU log
        bool skip = false;
        // Two handles: two requests at once each run their own statements.
        std::string why =
            table_.create(logs_.base(), &skip, "INSTANCES=2\n>\n", "DBPROFILE=users\n");
        // Skipping returns from SetUp with started_ still false. GoogleTest runs TearDown all the
        // same, which then leaves the tables alone.
        if (skip)
            GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        // Set as soon as the table exists and before the rows are filled in, so that a failure in
        // any later assertion here still has the table destroyed.
        started_ = true;
        ASSERT_TRUE(UserTable::create_oauth_tables());
        ASSERT_TRUE(UserTable::add_user("alice", "password='pw1'", {}));
        ASSERT_TRUE(UserTable::add_user("old", "password='pw2', expires_at='2001-01-01'", {}));
        ASSERT_TRUE(UserTable::add_user(
            "locked", "password='pw3', lockeduntil=NOW() + INTERVAL 1 DAY", {}));
        ASSERT_TRUE(UserTable::add_oauth_client("alice", "app1", "s3cret"));
        ASSERT_TRUE(UserTable::add_oauth_client("old", "app2", "s2"));
        ASSERT_TRUE(UserTable::add_oauth_client("locked", "app3", "s3"));
        // Starts at the real time because some checks compare a stored expiry with the database's
        // NOW(). A clock starting elsewhere would make those comparisons meaningless.
        g_now = time(nullptr);
        oauth_clock = test_clock;
    }
    void TearDown() override
    {
        // The hook is global to the process, so it is taken back even after a skipped or failed
        // SetUp. Otherwise later tests would run on a frozen clock.
        oauth_clock = nullptr;
        if (started_)
            table_.destroy();
    }
    std::string value(const std::string &query)
    {
        std::string v;
        EXPECT_TRUE(UserTable::sql(query, &v)) << query;
        // The client's output ends in a line break, which would spoil an exact comparison such as
        // value(...) == "1".
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
            v.pop_back();
        return v;
    }
    // ${name} replaced by a value captured before.
    std::string expand(std::string text)
    {
        for (const auto &[name, v] : vars_) {
            std::string key = "${" + name + "}";
            // Repeats until the key no longer occurs, so a captured value must not contain its own
            // key or this would never end. The alphanumeric codes and tokens cannot. A name not
            // captured yet stays in the text as it is.
            for (size_t at; (at = text.find(key)) != std::string::npos;)
                text.replace(at, key.size(), v);
        }
        return text;
    }

    TempLogServer logs_;
    TestConnector t_;
    UserTable table_;
    bool started_ = false;
    // Values captured from earlier answers, under the names code, access and refresh. A later
    // capture overwrites an earlier one, so a row sees the latest value.
    std::map<std::string, std::string> vars_;
};

// One request and everything expected of it. The rows run in order against the same tables and the
// same vars_, so a row may depend on any row before it.
struct Row {
    const char *what;
    // The advance is added to the clock and stays in force for all later rows.
    int advance; // seconds the clock moves on first
    const char *method;
    const char *target;
    const char *user, *password; // Basic credentials; NULL: none
    const char *body;
    // What oauth_handle_http_request returns. True with a status of 0 means that the request was
    // taken but no answer was filled in, as for an unknown grant type.
    bool handled;
    int status;
    int ctype;
    std::string location; // regular expression; "" for none
    std::string reply;    // regular expression over the whole body
    // Only a pattern with a capturing group yields a value. "access" takes group 1, and also
    // stores group 2 as the refresh token when the pattern has one; NULL leaves vars_ untouched.
    const char *capture;  // "code" from the location; "access", "refresh" from the body
    const char *check_sql, *check_value; // a query over the tables after the request
};

// Start of a pattern, not of plain text: the brace is escaped because it would otherwise be read
// as a quantifier. The line breaks and indentation are matched literally, which pins the layout of
// the reply.
const std::string TOKEN_REPLY_START = "\\{\n  \"access_token\": \"";

TEST_F(OAuthTest, Endpoints)
{
    // ECMAScript regular expressions have no \Q..\E: quote by hand.
    auto quote = [](const std::string &s) {
        // $& stands for the matched character, so each special character gets a backslash in
        // front: "2.0" becomes "2\.0". Without it, the question mark in LOC would make the letter
        // before it optional instead of matching itself.
        return std::regex_replace(s, std::regex(R"([.?*+^$()\[\]{}|\\])"), R"(\$&)");
    };
    // Group 1 is the code itself. The pattern is matched against the whole location, so anything
    // after the 64 characters fails the row.
    const std::string code_loc = quote(LOC) + "code=(" + CODE + ")";
    auto json_error = [](const char *e) {
        return std::string("\\{\n  \"error\": \"") + e + "\"\n\\}\n";
    };
    // The tokens' replies, with the access token and any refresh token captured.
    const std::string smpp_with_refresh = TOKEN_REPLY_START +
                                          "([A-Za-z0-9]{15}-[A-Za-z0-9]{8})\",\n"
                                          "  \"token_type\": \"smpp\",\n  \"expires_in\": 3600,\n"
                                          "  \"refresh_token\": \"([A-Za-z0-9]{64})\"\n\\}\n";
    // A reply without a refresh token. Because the whole body has to match, an unexpected
    // refresh_token line fails the row.
    auto plain_reply = [](const char *type, const char *token) {
        return TOKEN_REPLY_START + "(" + token + ")\",\n  \"token_type\": \"" + type +
               "\",\n  \"expires_in\": 3600\n\\}\n";
    };
    // Counts the grants of all clients, so the expected numbers hold only for this order of rows.
    const char *grant_left = "SELECT COUNT(*) FROM zt_zovuser_oauth_grant";
    auto err = [&](const char *e) { return quote(std::string(LOC) + "error=" + e); };

    // The grant count follows the codes: 1 after the first, 0 once it is exchanged, 1 after the
    // second, 0 when that one is presented 601 seconds later, since a late code is deleted as well
    // as refused. The third survives a wrong secret and a missing client_id, then goes when
    // redeemed. That exchange captures nothing, so ${refresh} in the refresh rows is still the
    // first token, and the refresh check finds it beside the new access token in one row.
    const Row rows[] = {
        {"a code for the client's user", 0, "POST", "/oauth/2.0/authorize", "alice", "pw1",
         "response_type=code&client_id=app1&client_secret=s3cret&scope=smpp", true, 302, 7,
         code_loc, "", "code",
         "SELECT COUNT(*) FROM zt_zovuser_oauth_grant WHERE code=UPPER(SHA2('${code}',256))"
         " AND scope_type=2",
         "1"},
        {"no Basic credentials", 0, "POST", "/oauth/2.0/authorize", nullptr, nullptr,
         "response_type=code&client_id=app1&client_secret=s3cret", true, 302, 7,
         err("invalid_request"), "", nullptr, grant_left, "1"},
        {"no client_id", 0, "POST", "/oauth/2.0/authorize", "alice", "pw1",
         "response_type=code&client_secret=s3cret", true, 302, 7, err("invalid_request"), "",
         nullptr, nullptr, nullptr},
        {"wrong secret", 0, "POST", "/oauth/2.0/authorize", "alice", "pw1",
         "response_type=code&client_id=app1&client_secret=guess", true, 302, 7,
         err("access_denied"), "", nullptr, grant_left, "1"},
        {"wrong password", 0, "POST", "/oauth/2.0/authorize", "alice", "pw",
         "response_type=code&client_id=app1&client_secret=s3cret", true, 302, 7,
         err("access_denied"), "", nullptr, nullptr, nullptr},
        {"another user's client", 0, "POST", "/oauth/2.0/authorize", "old", "pw2",
         "response_type=code&client_id=app1&client_secret=s3cret", true, 302, 7,
         err("access_denied"), "", nullptr, nullptr, nullptr},
        {"response_type token sets nothing", 0, "POST", "/oauth/2.0/authorize", "alice", "pw1",
         "response_type=token&client_id=app1&client_secret=s3cret", true, 0, 0, "", "",
         nullptr, nullptr, nullptr},
        {"the code exchanged", 0, "POST", "/oauth/2.0/token", nullptr, nullptr,
         "grant_type=authorization_code&client_id=app1&client_secret=s3cret&code=${code}", true,
         201, 9, "", smpp_with_refresh, "access",
         "SELECT COUNT(*) FROM zt_zovuser_oauth_token WHERE"
         " access_token=UPPER(SHA2('${access}',256)) AND refresh_token=UPPER(SHA2('${refresh}',256))"
         " AND scope_type=2 AND access_expires_at > NOW() + INTERVAL 3590 SECOND",
         "1"},
        {"the code a second time", 0, "POST", "/oauth/2.0/token", nullptr, nullptr,
         "grant_type=authorization_code&client_id=app1&client_secret=s3cret&code=${code}", true,
         302, 7, err("access_denied"), "", nullptr, grant_left, "0"},
        {"a second code", 0, "POST", "/oauth/2.0/authorize", "alice", "pw1",
         "response_type=code&client_id=app1&client_secret=s3cret", true, 302, 7, code_loc, "",
         "code", grant_left, "1"},
        {"a code after 600 seconds", 601, "POST", "/oauth/2.0/token", nullptr, nullptr,
         "grant_type=authorization_code&client_id=app1&client_secret=s3cret&code=${code}", true,
         302, 7, err("access_denied"), "", nullptr, grant_left, "0"},
        {"a third code", 0, "POST", "/oauth/2.0/authorize", "alice", "pw1",
         "response_type=code&client_id=app1&client_secret=s3cret&scope=http", true, 302, 7,
         code_loc, "", "code", grant_left, "1"},
        {"a code without the client's secret", 0, "POST", "/oauth/2.0/token", nullptr, nullptr,
         "grant_type=authorization_code&client_id=app1&client_secret=guess&code=${code}", true,
         302, 7, err("access_denied"), "", nullptr, grant_left, "1"},
        {"a code without client_id", 0, "POST", "/oauth/2.0/token", nullptr, nullptr,
         "grant_type=authorization_code&code=${code}", true, 302, 7, err("invalid_request"), "",
         nullptr, grant_left, "1"},
        {"the third code with its secret", 0, "POST", "/oauth/2.0/token", nullptr, nullptr,
         "grant_type=authorization_code&client_id=app1&client_secret=s3cret&code=${code}", true,
         201, 9, "",
         TOKEN_REPLY_START + "([A-Za-z0-9]{64})\",\n  \"token_type\": \"Bearer\",\n"
                             "  \"expires_in\": 3600,\n  \"refresh_token\": \"[A-Za-z0-9]{64}\"\n\\}\n",
         nullptr, grant_left, "0"},
        {"a refresh", 0, "POST", "/oauth/2.0/token", "alice", "pw1",
         "grant_type=refresh_token&client_id=app1&client_secret=s3cret&refresh_token=${refresh}",
         true, 200, 9, "", plain_reply("smpp", "[A-Za-z0-9]{15}-[A-Za-z0-9]{8}"), "access",
         "SELECT COUNT(*) FROM zt_zovuser_oauth_token WHERE"
         " access_token=UPPER(SHA2('${access}',256)) AND refresh_token=UPPER(SHA2('${refresh}',256))",
         "1"},
        {"an unknown refresh token", 0, "POST", "/oauth/2.0/token", "alice", "pw1",
         "grant_type=refresh_token&client_id=app1&client_secret=s3cret&refresh_token=nope",
         true, 400, 9, "", json_error("invalid_grant"), nullptr, nullptr, nullptr},
        {"a refresh without refresh_token", 0, "POST", "/oauth/2.0/token", "alice", "pw1",
         "grant_type=refresh_token&client_id=app1&client_secret=s3cret", true, 400, 9, "",
         json_error("invalid_grant"), nullptr, nullptr, nullptr},
        {"a refresh without the user", 0, "POST", "/oauth/2.0/token", nullptr, nullptr,
         "grant_type=refresh_token&client_id=app1&client_secret=s3cret&refresh_token=${refresh}",
         true, 400, 9, "", json_error("invalid_client"), nullptr, nullptr, nullptr},
        {"a refresh without client_id", 0, "POST", "/oauth/2.0/token", "alice", "pw1",
         "grant_type=refresh_token&refresh_token=${refresh}", true, 400, 9, "",
         json_error("invalid_request"), nullptr, nullptr, nullptr},
        {"client_credentials without scope", 0, "POST", "/oauth/2.0/token", nullptr, nullptr,
         "grant_type=client_credentials&client_id=app1&client_secret=s3cret", true, 201, 9, "",
         plain_reply("smtp", "[A-Za-z0-9]{64}"), "access",
         "SELECT COUNT(*) FROM zt_zovuser_oauth_token WHERE scope_type=1 AND"
         " access_token=UPPER(SHA2('${access}',256)) AND refresh_token=UPPER(SHA2('',256))",
         "1"},
        {"client_credentials for smpp", 0, "POST", "/oauth/2.0/token", nullptr, nullptr,
         "grant_type=client_credentials&client_id=app1&client_secret=s3cret&scope=smpp", true,
         201, 9, "", plain_reply("smpp", "[A-Za-z0-9]{15}-[A-Za-z0-9]{8}"), "access", nullptr,
         nullptr},
        {"client_credentials with a wrong secret", 0, "POST", "/oauth/2.0/token", nullptr,
         nullptr, "grant_type=client_credentials&client_id=app1&client_secret=guess", true, 400,
         9, "", json_error("invalid_client"), nullptr, nullptr, nullptr},
        {"client_credentials without client_id", 0, "POST", "/oauth/2.0/token", nullptr, nullptr,
         "grant_type=client_credentials&client_secret=s3cret", true, 400, 9, "",
         json_error("invalid_request"), nullptr, nullptr, nullptr},
        {"an unknown grant type", 0, "POST", "/oauth/2.0/token", nullptr, nullptr,
         "grant_type=password&client_id=app1&client_secret=s3cret", true, 0, 0, "", "", nullptr,
         nullptr, nullptr},
        {"a GET to the token endpoint", 0, "GET", "/oauth/2.0/token", nullptr, nullptr,
         "grant_type=client_credentials&client_id=app1&client_secret=s3cret", false, 0, 0, "",
         "", nullptr, nullptr, nullptr},
        {"a query on the target", 0, "GET", "/oauth/2.0/token?grant_type=client_credentials",
         nullptr, nullptr, "", true, 404, 0, "", "", nullptr, nullptr, nullptr},
        {"another endpoint", 0, "POST", "/oauth/2.0/revoke", nullptr, nullptr, "a=1", true, 404,
         0, "", "", nullptr, nullptr, nullptr},
        {"no parameters", 0, "POST", "/oauth/2.0/token", nullptr, nullptr, "", false, 0, 0, "",
         "", nullptr, nullptr, nullptr},
        {"another path", 0, "POST", "/bin/send", nullptr, nullptr, "a=1", false, 0, 0, "", "",
         nullptr, nullptr, nullptr},
        // Expired and locked users get neither codes nor tokens.
        {"a code for an expired user", 0, "POST", "/oauth/2.0/authorize", "old", "pw2",
         "response_type=code&client_id=app2&client_secret=s2", true, 302, 7,
         err("access_denied"), "", nullptr, grant_left, "0"},
        {"a code for a locked user", 0, "POST", "/oauth/2.0/authorize", "locked", "pw3",
         "response_type=code&client_id=app3&client_secret=s3", true, 302, 7,
         err("access_denied"), "", nullptr, grant_left, "0"},
        {"client_credentials of an expired user", 0, "POST", "/oauth/2.0/token", nullptr,
         nullptr, "grant_type=client_credentials&client_id=app2&client_secret=s2", true, 400, 9,
         "", json_error("invalid_client"), nullptr, nullptr, nullptr},
        {"client_credentials of a locked user", 0, "POST", "/oauth/2.0/token", nullptr, nullptr,
         "grant_type=client_credentials&client_id=app3&client_secret=s3", true, 400, 9, "",
         json_error("invalid_client"), nullptr, nullptr, nullptr},
    };
    // Only non-fatal checks are used inside, so one failing row does not hide the results of the
    // others. Rows that use a value the failed row should have captured may then fail too.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        g_now += r.advance;
        http_request_t *req = http_request_create();
        req->cc = t_.cc;
        // Any method other than "POST" is sent as GET.
        req->nmethod = std::string(r.method) == "POST" ? HTTP_METHOD_POST : HTTP_METHOD_GET;
        req->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
        vbuf_append(&req->url, r.target);
        // Placeholders are filled in here and not when the table is built, because the values come
        // from answers to earlier rows.
        vbuf_append(&req->data, expand(r.body).c_str());
        if (r.user != nullptr) {
            req->authusername = xstrdup(r.user);
            req->authpassword = xstrdup(r.password);
        }
        EXPECT_EQ(oauth_handle_http_request(req), r.handled);
        EXPECT_EQ(req->status, r.status);
        EXPECT_EQ((int)req->response_contenttype, r.ctype);
        // Copied into strings that outlive the match: std::smatch keeps iterators into the text it
        // was matched against, so matching a temporary would leave m dangling.
        std::string location = vbuf_notnull(&req->redirected_to);
        std::string reply = vbuf_notnull(&req->statustext);
        std::smatch m;
        if (r.location.empty()) {
            EXPECT_EQ(location, "");
        } else {
            EXPECT_TRUE(std::regex_match(location, m, std::regex(r.location))) << location;
            // After a failed match m is empty, so the size test keeps the earlier value instead of
            // reading a group that does not exist.
            if (r.capture != nullptr && std::string(r.capture) == "code" && m.size() > 1)
                vars_["code"] = m[1];
        }
        if (r.reply.empty()) {
            EXPECT_EQ(reply, "");
        } else {
            EXPECT_TRUE(std::regex_match(reply, m, std::regex(r.reply))) << reply;
            if (r.capture != nullptr && std::string(r.capture) == "access" && m.size() > 1) {
                vars_["access"] = m[1];
                // A refresh or client_credentials reply has a single group, so the refresh token
                // captured earlier stays available.
                if (m.size() > 2 && m[2].matched)
                    vars_["refresh"] = m[2];
            }
        }
        // Runs after the captures above, so the query can look for the digest of the very token
        // this reply carried.
        if (r.check_sql != nullptr) {
            EXPECT_EQ(value(expand(r.check_sql)), r.check_value) << expand(r.check_sql);
        }
        http_request_free(req);
    }
    // No row holds a secret in clear.
    EXPECT_EQ(value("SELECT COUNT(*) FROM zt_zovuser_oauth_token WHERE access_token='" +
                    vars_["access"] + "' OR refresh_token='" + vars_["refresh"] + "'"),
              "0");
}

// A POST of the parameters to the endpoint; the request, answered (the caller frees it).
static http_request_t *oauth_post(connectorchild_t *cc, const char *target, const std::string &body,
                                  const char *user = nullptr, const char *password = nullptr)
{
    http_request_t *req = http_request_create();
    req->cc = cc;
    req->nmethod = HTTP_METHOD_POST;
    req->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
    vbuf_append(&req->url, target);
    vbuf_append(&req->data, body.c_str());
    if (user != nullptr) {
        req->authusername = xstrdup(user);
        req->authpassword = xstrdup(password);
    }
    // A non-fatal check, because this helper returns a value and also runs in threads other than
    // the test's own.
    EXPECT_TRUE(oauth_handle_http_request(req));
    return req;
}

// The code of a new grant of alice's client app1.
static std::string new_code(connectorchild_t *cc)
{
    // Needs alice's valid password as well as the client's secret. The caller gets a fresh grant
    // row along with the code.
    http_request_t *req = oauth_post(cc, "/oauth/2.0/authorize",
                                     "response_type=code&client_id=app1&client_secret=s3cret",
                                     "alice", "pw1");
    std::string loc = vbuf_notnull(&req->redirected_to);
    http_request_free(req);
    size_t at = loc.find("code=");
    // Skips the five characters of "code=" and takes the rest, as the code comes last in the
    // location. An error redirect gives "", which the callers catch by asserting a size of 64.
    return at != std::string::npos ? loc.substr(at + 5) : "";
}

// A generator that always fails, in place of OpenSSL's own.
static int failing_bytes(unsigned char *, int)
{
    // OpenSSL's convention is 1 for success, so 0 tells the caller that the buffer was not filled.
    return 0;
}
static int failing_status(void)
{
    // Reports the generator as not seeded, in keeping with failing_bytes.
    return 0;
}

// When the random generator fails, no code and no token is made (and none from a guessable
// source instead): the request is answered 500 and the tables keep nothing.
TEST_F(OAuthTest, FailingRandomGeneratorIssuesNothing)
{
    // Obtained while the generator still works, so that the last request below has a real grant to
    // redeem and fails only at making the token.
    std::string code = new_code(t_.cc);
    ASSERT_EQ(code.size(), 64u);
    // The slots are seed, bytes, cleanup, add, pseudorand and status. Both functions that produce
    // bytes fail, so neither entry point offers a way round. The table is static because OpenSSL
    // keeps the pointer and does not copy it.
    static RAND_METHOD failing = {nullptr, failing_bytes, nullptr, nullptr, failing_bytes,
                                  failing_status};
    // This replaces the generator for the whole process. Up to the reset below only non-fatal
    // checks are allowed: an ASSERT would return early and leave the failing generator in place
    // for later tests.
    ASSERT_EQ(RAND_set_rand_method(&failing), 1);
    const struct {
        const char *target;
        std::string body;
        const char *user, *password;
    } requests[] = {
        {"/oauth/2.0/authorize", "response_type=code&client_id=app1&client_secret=s3cret",
         "alice", "pw1"},
        {"/oauth/2.0/token", "grant_type=client_credentials&client_id=app1&client_secret=s3cret",
         nullptr, nullptr},
        {"/oauth/2.0/token",
         "grant_type=authorization_code&client_id=app1&client_secret=s3cret&code=" + code,
         nullptr, nullptr},
    };
    // One request for each way to something random: a code, a token from the client's own
    // credentials, and a token from a code.
    for (const auto &r : requests) {
        SCOPED_TRACE(r.body);
        http_request_t *req = oauth_post(t_.cc, r.target, r.body, r.user, r.password);
        EXPECT_EQ(req->status, 500);
        // Neither a redirect nor a body may go with the 500, so the client cannot take a partial
        // answer for a code or token.
        EXPECT_EQ(std::string(vbuf_notnull(&req->redirected_to)), "");
        EXPECT_EQ(std::string(vbuf_notnull(&req->statustext)), "");
        http_request_free(req);
    }
    // NULL brings back OpenSSL's default generator. It comes before the checks below so that they
    // run with a working one.
    RAND_set_rand_method(nullptr);
    // The code is spent although its exchange failed, and the failed authorize request added no
    // grant of its own.
    EXPECT_EQ(value("SELECT COUNT(*) FROM zt_zovuser_oauth_grant"), "0"); // the one redeemed
    EXPECT_EQ(value("SELECT COUNT(*) FROM zt_zovuser_oauth_token"), "0");
}

// Two requests redeem one code at once: both read the grant before either deletes it (the
// grant's row is held by another transaction until both wait on it), and one gets a token.
TEST_F(OAuthTest, OneCodeRedeemedTwiceAtOnceGivesOneToken)
{
    std::string code = new_code(t_.cc);
    ASSERT_EQ(code.size(), 64u);
    std::string why;
    const MariaDbServer *server = nullptr;
    MARIADB_REQUIRE(server, why);
    // The holder is a separate client process, so its transaction lives on a connection of its
    // own. Its output is discarded to keep query results out of the test's output.
    std::string cmd = std::string("/usr/bin/mariadb --no-defaults --socket=") + server->socket +
                      " -uroot zu > /dev/null";
    FILE *holder = popen(cmd.c_str(), "w");
    ASSERT_NE(holder, nullptr);
    // FOR UPDATE locks the grant's row. An ordinary InnoDB read still gets through, but a DELETE
    // has to wait, which is what lets both requests read the grant and then stop. The transaction
    // stays open as long as the pipe does and no COMMIT is sent.
    fputs("BEGIN; SELECT id FROM zt_zovuser_oauth_grant FOR UPDATE;\n", holder);
    // Without the flush the statements would sit in the stdio buffer and the wait below would run
    // out.
    fflush(holder);
    // In InnoDB a bare BEGIN starts no transaction; the first statement that touches a table does.
    // A count of 1 therefore shows that the SELECT has been reached, and only then may the
    // requests start.
    ASSERT_TRUE(wait_until([&] {
        return value("SELECT COUNT(*) FROM information_schema.INNODB_TRX") == "1";
    }));
    // Each thread gets its own connector child. The two database handles configured in SetUp let
    // both have a statement running at the same time.
    connectorchild_t *ccs[2] = {t_.cc, connector_createchild(t_.conn)};
    // Each thread writes only its own element and the test reads them after the joins, so no lock
    // is needed.
    int status[2] = {0, 0};
    std::string body = "grant_type=authorization_code&client_id=app1&client_secret=s3cret&code=" + code;
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; i++)
        threads.emplace_back([&, i] {
            http_request_t *req = oauth_post(ccs[i], "/oauth/2.0/token", body);
            status[i] = req->status;
            http_request_free(req);
        });
    // Both are past their read and wait to delete. Counted in the process list: a DELETE
    // that waits for its first row lock is not always listed among InnoDB's transactions
    // yet.
    bool both = wait_until(
        [&] {
            return value("SELECT COUNT(*) FROM information_schema.PROCESSLIST"
                         " WHERE info LIKE 'DELETE FROM zt_zovuser_oauth_grant%'") == "2";
        },
        std::chrono::milliseconds(30000));
    // Releases the row, so both DELETEs go on: one removes the grant and the other finds nothing
    // left to remove.
    fputs("COMMIT;\n", holder);
    pclose(holder);
    for (std::thread &t : threads)
        t.join();
    EXPECT_TRUE(both);
    // Either thread may win, so the statuses are compared without regard to order: 201 for the
    // token, 302 for the refusal that an already used code gets.
    std::multiset<int> got(status, status + 2);
    EXPECT_EQ(got, (std::multiset<int>{201, 302})) << status[0] << " " << status[1];
    EXPECT_EQ(value("SELECT COUNT(*) FROM zt_zovuser_oauth_token"), "1");
}

TEST_F(OAuthTest, SecretsReachNoLog)
{
    // None of these credentials match the tables, so the requests travel the refusal paths, where
    // error messages might quote what was sent. The secrets are distinctive words that cannot turn
    // up in a log by chance, as a short "pw1" might. The last request carries its secret in the
    // target instead of the body.
    const struct {
        const char *target, *user, *password, *body;
    } requests[] = {
        {"/oauth/2.0/authorize", "alice", "Pa55word", "response_type=code&client_id=app1&"
                                                      "client_secret=Cl1entSecret&scope=smpp"},
        {"/oauth/2.0/token", nullptr, nullptr,
         "grant_type=authorization_code&client_id=app1&client_secret=Cl1entSecret&code=C0deText"},
        {"/oauth/2.0/token", "alice", "Pa55word",
         "grant_type=refresh_token&client_id=app1&client_secret=Cl1entSecret&"
         "refresh_token=Refr3shText"},
        {"/oauth/2.0/token?client_secret=Cl1entSecret", nullptr, nullptr, "a=1"},
    };
    for (const auto &r : requests) {
        http_request_t *req = http_request_create();
        req->cc = t_.cc;
        req->nmethod = HTTP_METHOD_POST;
        vbuf_append(&req->url, r.target);
        vbuf_append(&req->data, r.body);
        if (r.user != nullptr) {
            req->authusername = xstrdup(r.user);
            req->authpassword = xstrdup(r.password);
        }
        EXPECT_TRUE(oauth_handle_http_request(req));
        http_request_free(req);
    }
    // Entries still queued have to reach the files first, or a leaked secret could be missed.
    logserver_flush();
    std::string all;
    // Takes in every file in the log directory, not just the PDU log, since a secret could slip
    // out through any of them.
    for (const auto &entry : std::filesystem::directory_iterator(logs_.dir()))
        all += read_file(entry.path());
    std::string pdu = logs_.log("pdu.smsc1");
    // Shows that the requests really were logged with their harmless parameters; without this, the
    // search for secrets would also pass on empty logs. The grant_type of a token request appears
    // under response_type.
    EXPECT_TRUE(contains(pdu, "Read  op:POST PATH:/oauth/2.0/authorize username:alice"
                              " client_id:app1 response_type:code scope:smpp"))
        << pdu;
    EXPECT_TRUE(contains(pdu, "PATH:/oauth/2.0/token client_id:app1"
                              " response_type:authorization_code"))
        << pdu;
    for (const char *secret : {"Pa55word", "Cl1entSecret", "C0deText", "Refr3shText"})
        EXPECT_FALSE(contains(all, secret)) << secret << " in\n" << all;
}

TEST_F(OAuthTest, TokenLogins)
{
    // A second valid user who does not own the token, so that naming him fails because of
    // ownership and not because the user is unknown.
    ASSERT_TRUE(UserTable::add_user("bob", "password='pw4'", {}));
    // Tokens stored the way the server stores them, for alice's client.
    ASSERT_TRUE(UserTable::sql(
        "INSERT INTO zt_zovuser_oauth_token (client_id, scope_type, access_token,"
        " access_expires_at, refresh_token) SELECT id, 2, UPPER(SHA2('abcdefghijklmno-12345678',"
        " 256)), FROM_UNIXTIME(" + std::to_string(g_now + 100) + "), '' FROM"
        " zt_zovuser_oauth_client WHERE client_id='app1'"));
    // Begins with a space because it is appended directly to the UPDATE statements below.
    const std::string alice = " WHERE username='alice'";
    // The cases build on each other: each UPDATE stays in force until a later case undoes it, and
    // the clock only moves forward. The token expires at g_now + 100, so after an advance of 100
    // it is still accepted, and one second later it is refused.
    const struct {
        const char *what;
        int advance;
        const char *name, *token;
        const char *user; // NULL: none
        std::string sql;  // run first, when not empty
    } cases[] = {
        {"any user", 0, nullptr, "abcdefghijklmno-12345678", "alice", ""},
        {"the owner named", 0, "alice", "abcdefghijklmno-12345678", "alice", ""},
        {"another user named", 0, "bob", "abcdefghijklmno-12345678", nullptr, ""},
        {"an unknown token", 0, nullptr, "abcdefghijklmno-12345679", nullptr, ""},
        {"its owner locked since", 0, nullptr, "abcdefghijklmno-12345678", nullptr,
         "UPDATE zt_zovuser SET lockeduntil=FROM_UNIXTIME(" + std::to_string(g_now + 60) + ")" +
             alice},
        {"its owner unlocked", 0, nullptr, "abcdefghijklmno-12345678", "alice",
         "UPDATE zt_zovuser SET lockeduntil=NULL" + alice},
        {"its owner expired since", 0, nullptr, "abcdefghijklmno-12345678", nullptr,
         "UPDATE zt_zovuser SET expires_at=NOW() - INTERVAL 1 HOUR" + alice},
        {"its owner valid again", 0, nullptr, "abcdefghijklmno-12345678", "alice",
         "UPDATE zt_zovuser SET expires_at=NULL" + alice},
        {"at its expiry", 100, nullptr, "abcdefghijklmno-12345678", "alice", ""},
        {"after it", 1, nullptr, "abcdefghijklmno-12345678", nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_now += c.advance;
        if (!c.sql.empty()) {
            ASSERT_TRUE(UserTable::sql(c.sql));
        }
        // A NULL name accepts whichever user owns the token; a given name must be the owner's.
        accessuser_t *au = oauth_find_user_by_token(t_.cc, c.name, c.token, OAUTH_SCOPE_SMPP);
        if (c.user == nullptr) {
            EXPECT_EQ(au, nullptr);
            // Matters only when the expectation above failed and a user did come back.
            accessuser_free(au);
            continue;
        }
        // Fatal, because the lines below dereference the user.
        ASSERT_NE(au, nullptr);
        EXPECT_STREQ(au->user, c.user);
        EXPECT_STREQ(au->client, "app1");
        EXPECT_EQ(au->perms, 0x27);
        EXPECT_GT(au->userid, 0);
        // The connector has no user table set at this point, so nothing is charged. The end of the
        // test sets one and expects the balance flag.
        EXPECT_EQ(au->flags & (ACCESSUSER_FLAG_CREDITS | ACCESSUSER_FLAG_BALANCE), 0);
        accessuser_free(au);
    }
    // Name and password as the token's two halves: never on a plain connection.
    g_now -= 101;
    // The clock was just put back by the 100 + 1 seconds the cases had added, so the token is
    // valid again and this refusal cannot be blamed on its expiry.
    EXPECT_EQ(oauth_find_user(t_.cc, "abcdefghijklmno", "12345678"), nullptr);

    // A token opens only the protocol of its scope: this smpp token is no Bearer token and
    // no mail token.
    for (int scope : {OAUTH_SCOPE_HTTP, OAUTH_SCOPE_SMTP, OAUTH_SCOPE_NOT_SET})
        EXPECT_EQ(oauth_find_user_by_token(t_.cc, nullptr, "abcdefghijklmno-12345678", scope),
                  nullptr)
            << scope;

    // With the connector's user table the owner is the user a password login gives, credit
    // flags, charge list and all, so that the token pays like the password.
    ASSERT_TRUE(UserTable::sql("UPDATE zt_zovuser SET charge_balance=7" + alice));
    connector_set_userdb(t_.conn, "users");
    // The reference for the comparison: the same user, logged in by password after the balance was
    // set and the connector pointed at its user table.
    accessuser_t *by_password = accessuser_getau_db(t_.cc, "alice", "pw1", 0, 1);
    accessuser_t *by_token =
        oauth_find_user_by_token(t_.cc, nullptr, "abcdefghijklmno-12345678", OAUTH_SCOPE_SMPP);
    ASSERT_NE(by_password, nullptr);
    ASSERT_NE(by_token, nullptr);
    EXPECT_EQ(by_token->flags & ACCESSUSER_FLAG_BALANCE, ACCESSUSER_FLAG_BALANCE);
    // The MD5 flag is masked out on both sides, so the two logins may differ in it; every other
    // flag must agree.
    EXPECT_EQ(by_token->flags & ~ACCESSUSER_FLAG_MD5, by_password->flags & ~ACCESSUSER_FLAG_MD5);
    EXPECT_EQ(by_token->userid, by_password->userid);
    EXPECT_EQ(by_token->perms, by_password->perms);
    EXPECT_STREQ(by_token->client, "app1");
    accessuser_free(by_password);
    accessuser_free(by_token);
}

// The connector's token file, read again only when it changed, over a TLS session.
class OAuthTokenFile : public testing::Test {
protected:
    void SetUp() override
    {
        // No database is needed here, only a log directory, an outgoing connector, a TLS session
        // and a private spool directory.
        logs_.start(XLOG_DEBUG2);
        t_.conn->type = CONNECTOR_TYPE_OUT;
        t_.conn->loglevel = XLOG_DEBUG2;
        if (!openssl_installed())
            GTEST_SKIP() << "openssl is not installed";
        ASSERT_EQ(tls_.start(logs_.base()), "");
        // spooldir is a global that other code reads, so the old pointer is kept for TearDown. The
        // new one points into spool_ and is good only while the fixture lives.
        saved_spooldir_ = spooldir;
        spooldir = const_cast<char *>(spool_.c_str());
        oauth_clock = test_clock;
    }
    void TearDown() override
    {
        // Members are destroyed in reverse order, so tls_ goes before t_. The socket must let go
        // of the session first, or it would be left with a dangling pointer.
        static_cast<ZOVSocket *>(t_.cc->FD)->ssl = nullptr;
        spooldir = saved_spooldir_;
        oauth_clock = nullptr;
    }
    TempLogServer logs_;
    // The connector's name decides which file is read: "out1" gives oauth.out1 in the spool
    // directory.
    TestConnector t_{PROTOCOL_SMPP, "out1"};
    TlsPeerSession tls_;
    TempDir spool_{"zovspool"};
    char *saved_spooldir_ = nullptr;
};

TEST_F(OAuthTokenFile, LoadedWhenNewerDroppedWhenGoneBrokenOrExpired)
{
    // All file times and clock values are offsets from this moment, so the expected expiries can
    // be written as small numbers.
    const time_t t0 = time(nullptr);
    const std::string file = spool_.path() + "/oauth.out1";
    const char *smpp = R"({"access_token": "abcdefghijklmno-12345678", "token_type": "smpp",)"
                       R"( "expires_in": 3600})";
    // The odd capitals show that keys are matched without regard to case, and "other" that an
    // unknown key does no harm.
    const char *bearer = R"({"Access_Token": "Bearer0token0text", "TOKEN_TYPE": "Bearer",)"
                         R"( "expires_in": 3600, "other": "x"})";
    // Each step starts from the token the previous one left. A file stamped 10 seconds before the
    // load is not read, so even broken content keeps the old token, while one stamped in the same
    // second is read. Broken JSON or an array drops the token; an empty file keeps it. Lifetime
    // counts from the file's time, not from the reading: stamped at 2 it ends at 2 + 3600 = 3602,
    // already past at 3603, while stamped at 3603 it lasts until 7203.
    const struct {
        const char *what;
        bool tls;
        const char *content; // NULL: no file
        int mtime, clock;    // seconds after t0
        const char *access;  // NULL: no token
        int scope;
        time_t expires; // seconds after t0
    } steps[] = {
        {"not on a plain connection", false, smpp, 0, 0, nullptr, 0, 0},
        {"no file", true, nullptr, 0, 0, nullptr, 0, 0},
        {"a token", true, bearer, 0, 0, "Bearer0token0text", OAUTH_SCOPE_HTTP, 3600},
        {"a change older than the load", true, "{broken", -10, 0, "Bearer0token0text",
         OAUTH_SCOPE_HTTP, 3600},
        {"a broken file", true, "{broken", 0, 0, nullptr, 0, 0},
        {"an smpp token", true, smpp, 0, 0, "abcdefghijklmno-12345678", OAUTH_SCOPE_SMPP, 3600},
        {"an empty file", true, "", 0, 0, "abcdefghijklmno-12345678", OAUTH_SCOPE_SMPP, 3600},
        {"a JSON array", true, "[1]", 0, 0, nullptr, 0, 0},
        {"a token again", true, smpp, 1, 1, "abcdefghijklmno-12345678", OAUTH_SCOPE_SMPP, 3601},
        // Written an hour and a second before it is read: it has expired.
        {"expired", true, smpp, 2, 3603, nullptr, 0, 0},
        {"written again", true, smpp, 3603, 3603, "abcdefghijklmno-12345678", OAUTH_SCOPE_SMPP,
         7203},
        {"the file gone", true, nullptr, 0, 3603, nullptr, 0, 0},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        // Always starts from no file, so a step with NULL content needs nothing more. Removing a
        // file that is not there is no error.
        std::filesystem::remove(file);
        if (s.content != nullptr) {
            write_file(file, s.content);
            // Sets the access and modification times by hand, because write_file leaves the real
            // current time, which would not fit the test's clock.
            struct utimbuf times = {t0 + s.mtime, t0 + s.mtime};
            ASSERT_EQ(utime(file.c_str(), &times), 0);
        }
        // Set from t0 each time and not added up, unlike the advances in the other tests.
        g_now = t0 + s.clock;
        static_cast<ZOVSocket *>(t_.cc->FD)->ssl = s.tls ? tls_.ours : nullptr;
        oauth_load_access_token(t_.cc);
        oauth_token_info_t *info = &t_.conn->oauth_token_info;
        // The token is shared data behind this lock, so it is held for as long as the fields are
        // being read.
        mutex_lock(info->lock);
        if (s.access == nullptr) {
            EXPECT_EQ(info->token, nullptr);
        } else if (info->token == nullptr) {
            // Recorded without returning, since an ASSERT here would skip the unlock below and the
            // next load could block on the mutex.
            ADD_FAILURE() << "no token";
        } else {
            EXPECT_STREQ(info->token->access_token, s.access);
            EXPECT_EQ(info->token->scope_type, s.scope);
            // The type has to come out as the same number as the scope, so one expected value
            // serves both fields.
            EXPECT_EQ(info->token->token_type, s.scope);
            EXPECT_EQ(info->token->access_expires_at, t0 + s.expires);
        }
        mutex_unlock(info->lock);
    }
    logserver_flush();
    std::string all;
    for (const auto &entry : std::filesystem::directory_iterator(logs_.dir()))
        all += read_file(entry.path());
    // Proves that the fields found are logged, with their names in capitals, so the absence of the
    // tokens below means something.
    EXPECT_TRUE(contains(all, "found `TOKEN_TYPE' = `smpp'")) << all;
    // The smpp token is looked for by its two halves, so a log line showing just one of them is
    // caught as well.
    for (const char *secret : {"Bearer0token0text", "abcdefghijklmno", "12345678"})
        EXPECT_FALSE(contains(all, secret)) << secret << " in\n" << all;
}

} // namespace
