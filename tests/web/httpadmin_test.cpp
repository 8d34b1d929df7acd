// The admin pages on the HTTP connector "in" of the handler fixture: each action is open to
// a user with its permission bit and closed (401, nothing done) to one with every other
// bit; the JSON pages escape what they show and always name their content type.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/connector.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/memory.h"
#include "store/accessuser.h"
#include "support/httpclient.h"
#include "support/httpfixture.h"
#include "support/testutil.h"
#include "web/httpadmin.h"
#include "web/httpresponse.h"
#include "web/httpsend.h"

namespace {

int g_reloads = 0;
int count_reload(int closeall, connectorchild_t *)
{
    EXPECT_EQ(closeall, 0);
    g_reloads++;
    return 0;
}

struct Admin : HttpHandlerTest {
    void SetUp() override
    {
        HttpHandlerTest::SetUp();
        in.connector->xauth = 0x100;
        http_admin_daemon = {};
        http_admin_daemon.refresh = count_reload;
        g_reloads = 0;
    }
    void TearDown() override
    {
        http_admin_daemon = {};
        HttpHandlerTest::TearDown();
    }
    void set_perms(int perms)
    {
        accessuser_t *au = accessuser_getau(in.cc, "admin");
        ASSERT_NE(au, nullptr);
        au->perms = perms;
        accessuser_release(in.cc, au);
    }
    // The page at path (from "/" after "admin") as user admin with its password.
    http_request_t *admin(const std::string &path,
                          http_contenttype_t wanted = HTTP_CONTENTTYPE_NONE)
    {
        http_request_t *req = get("/admin" + path);
        req->authusername = xstrdup("admin");
        req->authpassword = xstrdup("pw");
        http_exec_admin(req, path.c_str(), wanted);
        http_request_build_response(req);
        return req;
    }
};

bool held(connector_t *c)
{
    return (connector_getflags(c, CONNECTOR_FLAGS) & CONNECTOR_FLAG_HOLD) != 0;
}

// Each permission bit opens its own actions and nothing else: with only that bit the
// action answers 200, with every bit but that one 401 and nothing happens.
TEST_F(Admin, EachActionNeedsItsPermissionBit)
{
    struct Case {
        const char *path;
        int bit;
    };
    const Case cases[] = {
        {"/info/reload", 0x80},           {"/connector/out/hold", 0x100},
        {"/connector/out/unhold", 0x100}, {"/connector/out/release", 0x1000},
        {"/connector/out/forceclose", 0x1000}, {"/connector/out/release", 0x1000},
        {"/connector/out/bounce", 0x1000}, {"/connector/out/clear", 0x20000},
        {"/connector/out/moveall/in", 0x2000}, {"/config", 0x8000},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.path);
        int all = 0xfffff;
        set_perms(all & ~k.bit);
        int reloads = g_reloads;
        http_request_t *req = admin(k.path);
        EXPECT_EQ(req->status, 401);
        EXPECT_EQ(body_of(req), "");
        EXPECT_EQ(g_reloads, reloads);
        if (std::string(k.path) == "/connector/out/hold") {
            EXPECT_FALSE(held(out.connector));
        }
        http_request_free(req);
        set_perms(k.bit);
        req = admin(k.path);
        EXPECT_EQ(req->status, 200) << body_of(req);
        http_request_free(req);
        if (std::string(k.path) == "/connector/out/hold") {
            EXPECT_TRUE(held(out.connector));
        }
        if (std::string(k.path) == "/connector/out/unhold") {
            EXPECT_FALSE(held(out.connector));
        }
    }
    EXPECT_EQ(g_reloads, 1);
}

// Pages that need no bit, the 404 cases, and the unknown operation with its word escaped.
TEST_F(Admin, PagesNotFoundAndUnknownOperations)
{
    set_perms(0);
    struct Case {
        const char *path;
        int status;
        const char *body; // NULL: not compared
    };
    const Case cases[] = {
        {"/info", 200, nullptr},
        {"/satpools", 200, "{ \"list\": [ ] }"},
        {"/queue/out", 200, "{ \"state\": 1, \"queue\": [ ], \"queuesize\": 0 }"},
        {"/queue", 404, ""},
        {"/queue/", 404, ""},
        {"/queue/nobody", 404, ""},
        {"/nope", 404, ""},
        {"/connector/x/hold", 404, ""},
        {"/connector/out", 404, ""},
        {"/connector/out/moveall/nobody", 404, ""},
        {"/connector/out/pause", 200, "{ \"error\": \"Unknown operation pause\" }"},
        {"/connector/out/\"<script>\\", 200,
         "{ \"error\": \"Unknown operation \\\"<script>\\\\\" }"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.path);
        http_request_t *req = admin(k.path);
        EXPECT_EQ(req->status, k.status);
        if (k.body != nullptr) {
            EXPECT_EQ(body_of(req), k.body);
        }
        // A reply always names its kind: JSON for the pages, text when there is no body.
        EXPECT_EQ(req->response_contenttype,
                  k.status == 200 ? HTTP_CONTENTTYPE_JSON : HTTP_CONTENTTYPE_TEXT);
        http_request_free(req);
    }
}

// Without credentials the answer is the text row of the failed login, whatever the
// extension.
TEST_F(Admin, LoginFailureIsATextRow)
{
    for (http_contenttype_t wanted : {HTTP_CONTENTTYPE_NONE, HTTP_CONTENTTYPE_JSON}) {
        http_request_t *req = get("/admin/info.json");
        http_exec_admin(req, "/info", wanted);
        http_request_build_response(req);
        EXPECT_EQ(req->status, 401);
        EXPECT_EQ(req->response_contenttype, HTTP_CONTENTTYPE_TEXT);
        EXPECT_EQ(body_of(req).rfind("-1\n", 0), 0u) << body_of(req);
        EXPECT_NE(body_of(req).find("\nLogin failed\r\n"), std::string::npos) << body_of(req);
        http_request_free(req);
    }
}

// The queue page lists what the user may see, with every value escaped for JSON.
TEST_F(Admin, QueueValuesAreEscaped)
{
    if (!program_installed("jq"))
        GTEST_SKIP() << "jq is not installed";
    set_perms(0x40);
    http_request_t *send = post("/bin/send", "DESTADDR=4670001&SOURCEADDR=a%22b%3Cscript%3E%5C"
                                             "&MESSAGE=x",
                                HTTP_CONTENTTYPE_FORMURLENCODED);
    send->authusername = xstrdup("alice");
    send->authpassword = xstrdup("pw");
    ASSERT_EQ(http_exec_send(send), 0) << body_of(send);
    http_request_free(send);
    http_request_t *req = admin("/queue/out");
    ASSERT_EQ(req->status, 200);
    ProgramRun jq = run_program({"jq", "-r", ".queuesize, .queue[0].sourceaddr, "
                                             ".queue[0].destaddr, .queue[0].username"},
                                body_of(req));
    EXPECT_EQ(jq.code, 0) << body_of(req) << jq.err;
    EXPECT_EQ(jq.out, "1\na\"b<script>\\\n4670001\nalice\n") << body_of(req);
    http_request_free(req);
}

// A user without the listing permission sees his own messages: on the first request of a
// connection too, and a second user on the same connection sees his, not the first one's.
TEST_F(Admin, QueueListsTheMessagesOfTheRequestsUser)
{
    auto path = std::filesystem::path(logs.base()) / "users2.txt";
    write_file(path, "alice pw\nbob pw\nadmin pw ADMIN\n");
    ASSERT_EQ(accessuser_load(in.connector, path.c_str()), 0);
    for (const std::string who : {"alice", "bob"}) {
        http_request_t *send = post("/bin/send", "DESTADDR=4670001&MESSAGE=x",
                                    HTTP_CONTENTTYPE_FORMURLENCODED);
        send->authusername = xstrdup(who.c_str());
        send->authpassword = xstrdup("pw");
        ASSERT_EQ(http_exec_send(send), 0) << body_of(send);
        http_request_free(send);
    }
    connector_logout(in.cc); // a new connection: nobody logged in yet
    for (const std::string who : {"alice", "bob", "alice"}) {
        SCOPED_TRACE(who);
        const std::string other = who == "alice" ? "bob" : "alice";
        http_request_t *req = get("/admin/queue/out");
        req->authusername = xstrdup(who.c_str());
        req->authpassword = xstrdup("pw");
        http_exec_admin(req, "/queue/out", HTTP_CONTENTTYPE_JSON);
        http_request_build_response(req);
        EXPECT_EQ(req->status, 200);
        std::string body = body_of(req);
        EXPECT_TRUE(contains(body, "\"username\": \"" + who + "\"")) << body;
        EXPECT_FALSE(contains(body, "\"username\": \"" + other + "\"")) << body;
        EXPECT_TRUE(contains(body, "\"queuesize\": 1 }")) << body;
        http_request_free(req);
    }
}

} // namespace
