// Authorising requests on an incoming HTTP instance: credentials from the parameters or a
// Basic header, each request of a kept connection on its own, credit, and
// Bearer tokens (stored in a real MariaDB where a token must be found).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccuser.h"
#include "connector/connector.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "routing/connectoraddress.h"
#include "runtime/memory.h"
#include "runtime/xstring.h"
#include "store/accessuser.h"
#include "support/httpfixture.h"
#include "support/usertable.h"
#include "web/hlrlookup.h"
#include "web/httpresponse.h"
#include "web/httpsend.h"
#include "web/postdata.h"

namespace {

struct HttpAuthTest : HttpHandlerTest {
    // http_authorize on a fresh request with the given Basic credentials (NULL: no header).
    int authorize(const char *user, const char *password, const char *basic_user = nullptr,
                  const char *basic_password = nullptr, const char *column = nullptr)
    {
        http_request_free(req_);
        req_ = get("/bin/send");
        if (basic_user != nullptr) {
            req_->authusername = xstrdup(basic_user);
            req_->authpassword = xstrdup(basic_password);
        }
        kax_free(name_);
        name_ = nullptr;
        return http_authorize(in.cc, req_, user, password, nullptr, &name_, column);
    }
    void TearDown() override
    {
        http_request_free(req_);
        kax_free(name_);
        HttpHandlerTest::TearDown();
    }
    std::string name() const { return name_ != nullptr ? name_ : "(none)"; }

    http_request_t *req_ = nullptr;
    char *name_ = nullptr;
};

std::vector<int> credit_asked;
int credit_result;
int record_credit(connectorchild_t *, int count, const char *)
{
    credit_asked.push_back(count);
    return credit_result;
}

TEST_F(HttpAuthTest, CredentialsOfTheRequest)
{
    const struct {
        const char *what;
        int xauth;
        const char *user, *password;
        const char *basic_user, *basic_password;
        int want;
        int status;     // after the call (200 before)
        int wwwprompt;
        const char *name; // the authorised user
    } cases[] = {
        {"parameters", 0, "alice", "pw", nullptr, nullptr, 0, 200, 0, "alice"},
        {"wrong password", 0, "alice", "no", nullptr, nullptr, 3, 401, 0, "(none)"},
        {"unknown user under XAUTH", XAUTH_BASIC, nullptr, nullptr, "eve", "pw", 3, 401, 1,
         "(none)"},
        {"Basic header wins over the parameters", XAUTH_BASIC, "admin", "bad", "alice", "pw", 0,
         200, 0, "alice"},
        // No name at all: the users file admits nobody that way.
        {"XAUTH BASIC without a header", XAUTH_BASIC, "alice", "pw", nullptr, nullptr, 10, 401,
         1, "(none)"},
        {"a header without XAUTH BASIC is not read", 0, "alice", "pw", "admin", "bad", 0, 200, 0,
         "alice"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        connector_logout(in.cc);
        in.connector->xauth = c.xauth;
        EXPECT_EQ(authorize(c.user, c.password, c.basic_user, c.basic_password), c.want);
        EXPECT_EQ(req_->status, c.status);
        EXPECT_EQ(req_->wwwprompt, c.wwwprompt);
        EXPECT_EQ(name(), c.name);
        EXPECT_EQ(logged_in(), c.want == 0 ? c.name : "");
    }
}

// Every request of a kept connection logs in on its own: after alice's login, a request
// with her name and a wrong password, or with no credentials at all, is not served as
// alice, and the next one names whoever it names. A refused credit is 402.
TEST_F(HttpAuthTest, EachRequestOfAConnectionLogsInOnItsOwn)
{
    for (int xauth : {0, XAUTH_BASIC}) {
        SCOPED_TRACE(xauth);
        in.connector->xauth = xauth;
        auto as = [&](const char *user, const char *password) {
            return xauth != 0 ? authorize(nullptr, nullptr, user, password)
                              : authorize(user, password);
        };
        ASSERT_EQ(as("alice", "pw"), 0);
        EXPECT_EQ(name(), "alice");
        EXPECT_EQ(as("alice", "not her password"), 3);
        EXPECT_EQ(req_->status, 401);
        EXPECT_EQ(logged_in(), "");
        ASSERT_EQ(as("alice", "pw"), 0);
        EXPECT_EQ(as(nullptr, nullptr), 10);
        EXPECT_EQ(req_->status, 401);
        EXPECT_EQ(name(), "(none)");
        EXPECT_EQ(logged_in(), "");
        ASSERT_EQ(as("alice", "pw"), 0);
        EXPECT_EQ(as("admin", "pw"), 0);
        EXPECT_EQ(name(), "admin");
        EXPECT_EQ(logged_in(), "admin");
        EXPECT_EQ(as("alice", "pw"), 0);
        EXPECT_EQ(name(), "alice");
    }
}

// A login by the peer's address is the connection's own: each request that names nobody
// is served as that user, with one message's credit checked (402 when it is refused), and
// one that names another user is that user for that request only.
TEST_F(HttpAuthTest, AddressLoginServesEachRequestThatNamesNobody)
{
    auto path = std::filesystem::path(logs.base()) / "users-authip.txt";
    write_file(path, "alice pw\ncarol pw AUTHIP=10.1.1.1\n");
    ASSERT_EQ(accessuser_load(in.connector, path.c_str()), 0);
    accessuser_dispatch.checkcredit_for_pdus = record_credit;
    credit_asked.clear();
    credit_result = 0;
    EXPECT_EQ(authorize(nullptr, nullptr), 0);
    EXPECT_EQ(name(), "carol");
    EXPECT_EQ(authorize("alice", "pw"), 0);
    EXPECT_EQ(name(), "alice");
    EXPECT_EQ(authorize(nullptr, nullptr), 0);
    EXPECT_EQ(name(), "carol");
    EXPECT_EQ(credit_asked, (std::vector<int>{1, 1}));
    credit_result = 16;
    EXPECT_EQ(authorize(nullptr, nullptr), 16);
    EXPECT_EQ(req_->status, 402);
}

// Under XAUTH BASIC a Bearer token is tried first; one that no user owns is result 10 and
// leaves the status alone.
TEST_F(HttpAuthTest, UnknownBearerToken)
{
    in.connector->xauth = XAUTH_BASIC;
    http_request_free(req_);
    req_ = get("/bin/send");
    vbuf_append(&req_->bearer, "no-such-token");
    EXPECT_EQ(http_authorize(in.cc, req_, "alice", "pw", nullptr, &name_, nullptr), 10);
    EXPECT_EQ(req_->status, 200);
    EXPECT_EQ(req_->wwwprompt, 0);
    EXPECT_EQ(logged_in(), "");
}

// Users of a real user table: a Bearer token stored as the token server stores it logs its
// owner in, each message reserves its charge as under the owner's password (no
// DEFAULT_CHARGE here: 1), and the owner's balances appear in the replies that carry them.
struct HttpTokenTest : HttpHandlerTest {
    void SetUp() override
    {
        HttpHandlerTest::SetUp();
        bool skip = false;
        std::string why = table_.create(logs.base(), &skip, ">\n", "DBPROFILE=users\n");
        if (skip)
            GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        started_ = true;
        ASSERT_TRUE(UserTable::create_oauth_tables());
        ASSERT_TRUE(UserTable::add_user(
            "carol", "password='pw', charge_balance=12.5, creditslookup=3", {}));
        ASSERT_TRUE(UserTable::sql("INSERT INTO zt_zovuseraccess SELECT userid, 'in', NULL, 32,"
                                   " '10.1.1.1' FROM zt_zovuser WHERE username='carol'"));
        ASSERT_TRUE(UserTable::add_oauth_client("carol", "app9", "s3cret"));
        ASSERT_TRUE(UserTable::sql(
            "INSERT INTO zt_zovuser_oauth_token (client_id, scope_type, access_token,"
            " access_expires_at, refresh_token) SELECT id, 3, UPPER(SHA2('tok-123', 256)),"
            " NOW() + INTERVAL 1 HOUR, '' FROM zt_zovuser_oauth_client WHERE client_id='app9'"));
        connector_set_userdb(in.connector, "users");
        in.connector->xauth = XAUTH_BASIC;
    }
    void TearDown() override
    {
        HttpHandlerTest::TearDown();
        if (started_)
            table_.destroy();
    }
    http_request_t *with_token(http_request_t *req)
    {
        vbuf_append(&req->bearer, "tok-123");
        return req;
    }

    UserTable table_;
    bool started_ = false;
};

TEST_F(HttpTokenTest, TokenOwnerSendsAndSeesTheBalance)
{
    http_request_t *req = with_token(
        get("/bin/send?USERNAME=alice&PASSWORD=pw&DESTADDR=4911&MESSAGE=x", HTTP_CONTENTTYPE_XML));
    int rc = http_exec_send(req);
    http_request_build_response(req);
    ASSERT_EQ(rc, 0) << body_of(req);
    vbuf_init(&req->statustext);
    EXPECT_EQ(logged_in(), "carol");
    EXPECT_STREQ(req->username, "carol");
    EXPECT_EQ(std::string(vbuf_notnull(&req->client)), "app9");
    std::vector<QE *> q = queued();
    ASSERT_EQ(q.size(), 1u);
    http_request_build_response(req);
    EXPECT_EQ(body_of(req), std::string("<response>\n  <results>\n    <result>\n      <status>0</status>\n"
                                        "      <msgid>") + qe_id_s(q[0]) +
                                "</msgid>\n      <statustext>OK</statustext>\n    </result>\n"
                                "  </results>\n  <balance>11.5000</balance>\n</response>\r\n");
    http_request_free(req);

    // A later request of the connection without credentials of its own is nobody's: it
    // queues nothing. With the token again it is the owner's.
    req = get("/bin/send?DESTADDR=4911&MESSAGE=x", HTTP_CONTENTTYPE_JSON);
    http_exec_send(req);
    EXPECT_EQ(req->status, 401);
    EXPECT_EQ(queued().size(), 1u);
    http_request_free(req);
    req = with_token(get("/bin/send?DESTADDR=4911&MESSAGE=x", HTTP_CONTENTTYPE_JSON));
    ASSERT_EQ(http_exec_send(req), 0);
    http_request_build_response(req);
    std::string body = body_of(req);
    EXPECT_NE(body.find("\n\t],\n\t\"balance\": \"10.5000\"\n}\r\n"), std::string::npos) << body;
    http_request_free(req);
}

TEST_F(HttpTokenTest, TokenOwnerLooksUpWithTheLookupCredits)
{
    hlr_init();
    hlrlookup_wait_t saved = hlrlookup_wait;
    hlrlookup_wait = {100, 1000};
    http_request_t *req = with_token(get("/hlrlookup?MSISDN=4911", HTTP_CONTENTTYPE_XML));
    std::thread request([req] { http_exec_hlrlookup(req); });
    bool queued_one = wait_until([this] { return queued().size() == 1; });
    if (queued_one) {
        QE *report = qe_create();
        qe_option_add(report, MGP_KEY_MESSAGEIDIN, qe_id_s(queued()[0]));
        qe_option_replaceint(report, MGP_KEY_STATUS, MGP_STATUS_DELIVERED);
        hlrlookup_reply(out.cc, report);
        qe_free0(report);
    }
    request.join();
    EXPECT_TRUE(queued_one);
    hlrlookup_wait = saved;
    EXPECT_EQ(body_of(req), "<lookupResponse>\n <subscriber>\n  <msisdn>4911</msisdn>\n"
                            " </subscriber>\n <credits>3</credits>\n</lookupResponse>\n");
    http_request_free(req);
}

}  // namespace
