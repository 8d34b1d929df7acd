// Authorising requests on an incoming HTTP instance: credentials from the parameters or a
// Basic header, the login kept for the next request of the connection, credit, and
// Bearer tokens (stored in a real MariaDB where a token must be found).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/ccuser.h"
#include "connector/connector.h"
#include "routing/connectoraddress.h"
#include "runtime/memory.h"
#include "runtime/xstring.h"
#include "store/accessuser.h"
#include "support/httpfixture.h"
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

// A second request on the connection that names the same user (or none) is not logged in
// again: only one message's credit is checked, and a refusal there is 402.
TEST_F(HttpAuthTest, LoginKeptForTheConnection)
{
    ASSERT_EQ(authorize("alice", "pw"), 0);
    accessuser_dispatch.checkcredit_for_pdus = record_credit;
    credit_asked.clear();
    credit_result = 0;
    EXPECT_EQ(authorize("alice", "not checked again"), 0);
    EXPECT_EQ(name(), "alice");
    EXPECT_EQ(authorize(nullptr, nullptr), 0);
    EXPECT_EQ(name(), "alice");
    EXPECT_EQ(credit_asked, (std::vector<int>{1, 1}));
    credit_result = 16;
    EXPECT_EQ(authorize("alice", "pw"), 16);
    EXPECT_EQ(req_->status, 402);
    // Another user is a new login, which fails on its password.
    EXPECT_EQ(authorize("admin", "wrong"), 3);
    EXPECT_EQ(req_->status, 401);
    EXPECT_EQ(logged_in(), "");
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

}  // namespace
