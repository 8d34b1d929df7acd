// The admin pages on the HTTP connector "in" of the handler fixture: each action is open to
// a user with its permission bit and closed (401, nothing done) to one with every other
// bit, and taken only from a POST of the gateway's own site; the pages that show sessions
// answer administrators only; the JSON pages escape what they show and always name their
// content type.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/connector.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/connectorinstances.h"
#include "runtime/memory.h"
#include "store/accessuser.h"
#include "support/httpclient.h"
#include "support/httpfixture.h"
#include "support/testutil.h"
#include "web/httpadmin.h"
#include "web/httpresponse.h"
#include "web/httpsend.h"
#include "web/rfc822.h"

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
    // A request for the page at path (from "/" after "admin") as user admin with its
    // password, sent to host gw:8080: an action as its POST with the action header, a page
    // as a GET.
    http_request_t *request_for(const std::string &path)
    {
        bool action = path.rfind("/connector/", 0) == 0 || path == "/info/reload";
        http_request_t *req = action ? post("/admin" + path, "", HTTP_CONTENTTYPE_TEXT)
                                     : get("/admin" + path);
        if (action)
            rfc822_addfield(&req->headers, ADMIN_ACTION_HEADER, "XMLHttpRequest");
        vbuf_append(&req->host, "gw:8080");
        rfc822_addfield(&req->headers, "Host", "gw:8080");
        req->authusername = xstrdup("admin");
        req->authpassword = xstrdup("pw");
        return req;
    }
    http_request_t *serve(http_request_t *req, const std::string &path,
                          http_contenttype_t wanted = HTTP_CONTENTTYPE_NONE)
    {
        http_exec_admin(req, path.c_str(), wanted);
        http_request_build_response(req);
        return req;
    }
    http_request_t *admin(const std::string &path,
                          http_contenttype_t wanted = HTTP_CONTENTTYPE_NONE)
    {
        return serve(request_for(path), path, wanted);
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
        // Sessions, version and pools are an administrator's to see.
        {"/info", 403, ""},
        {"/satpools", 403, ""},
        {"/connectors", 403, ""},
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

// The pages that show sessions, the version and the pools answer an administrator; any
// other user, whatever single bits he holds, gets 403.
TEST_F(Admin, SessionPagesAnswerAdministratorsOnly)
{
    for (int perms : {0x27, 0xfffff & ~0x80000 & ~0x40000, 0xbffff}) {
        set_perms(perms);
        const bool administrator = (perms & 0xbffff) == 0xbffff;
        for (const char *path : {"/connectors", "/info", "/satpools"}) {
            SCOPED_TRACE(std::string(path) + " perms " + std::to_string(perms));
            http_request_t *req = admin(path);
            EXPECT_EQ(req->status, administrator ? 200 : 403);
            if (!administrator) {
                EXPECT_EQ(body_of(req), "");
            }
            http_request_free(req);
        }
    }
}

// What a page of another site can make a browser send with an administrator's login: a
// GET (a link, an image), a form's POST without the action header, and POSTs whose Origin
// or Referer names another site. None takes an action: 405 with Allow for the GET, 403 for
// the others; the hold, the queue, the closes and the reload stay as they were.
TEST_F(Admin, CrossSiteRequestsTakeNoAction)
{
    set_perms(0xfffff);
    http_request_t *send = post("/bin/send", "DESTADDR=4670001&MESSAGE=x",
                                HTTP_CONTENTTYPE_FORMURLENCODED);
    send->authusername = xstrdup("alice");
    send->authpassword = xstrdup("pw");
    ASSERT_EQ(http_exec_send(send), 0) << body_of(send);
    http_request_free(send);
    ASSERT_EQ(queued().size(), 1u);
    const char *actions[] = {"/info/reload",           "/connector/out/hold",
                             "/connector/out/unhold",  "/connector/out/release",
                             "/connector/out/forceclose", "/connector/out/bounce",
                             "/connector/out/clear",   "/connector/out/moveall/in",
                             "/connector/out/pause"};
    struct Attack {
        const char *what;
        bool get;             // a GET rather than a POST
        bool header;          // the action header is sent
        const char *field;    // Origin or Referer, NULL for none
        const char *value;
        int status;
    };
    const Attack attacks[] = {
        {"GET", true, true, nullptr, nullptr, 405},
        {"GET with no header", true, false, nullptr, nullptr, 405},
        {"form POST", false, false, nullptr, nullptr, 403},
        {"POST from another origin", false, true, "Origin", "http://evil.example", 403},
        {"POST from another port", false, true, "Origin", "http://gw:8081", 403},
        {"POST from an opaque origin", false, true, "Origin", "null", 403},
        {"POST referred by another site", false, true, "Referer", "http://evil.example/gw:8080/",
         403},
        {"POST referred by a user@ trick", false, true, "Referer", "http://gw:8080@evil.example/x",
         403},
    };
    for (const char *path : actions) {
        for (const Attack &a : attacks) {
            SCOPED_TRACE(std::string(path) + ": " + a.what);
            http_request_t *req = a.get ? get(std::string("/admin") + path)
                                        : post(std::string("/admin") + path, "",
                                               HTTP_CONTENTTYPE_FORMURLENCODED);
            vbuf_append(&req->host, "gw:8080");
            req->authusername = xstrdup("admin");
            req->authpassword = xstrdup("pw");
            if (a.header)
                rfc822_addfield(&req->headers, ADMIN_ACTION_HEADER, "x");
            if (a.field != nullptr)
                rfc822_addfield(&req->headers, a.field, a.value);
            serve(req, path);
            EXPECT_EQ(req->status, a.status);
            EXPECT_EQ(body_of(req), "");
            std::string extra(vbuf_notnull(&req->request_headers), req->request_headers.len);
            EXPECT_EQ(extra, a.status == 405 ? "Allow: POST\r\n" : "");
            http_request_free(req);
        }
    }
    EXPECT_EQ(g_reloads, 0);
    EXPECT_FALSE(held(out.connector));
    EXPECT_EQ(connector_getflags(out.connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FORCED_CLOSE,
              0);
    EXPECT_EQ(queued().size(), 1u);

    // The gateway's own pages may name themselves, in any case and with the default port
    // spelled out or not.
    struct Own {
        const char *host, *field, *value;
    } const own[] = {
        {"gw:8080", "Origin", "http://GW:8080"},
        {"gw:8080", "Referer", "http://gw:8080/admin/page.html?x=1"},
        {"gw", "Origin", "http://gw:80"},
        {"gw:443", "Origin", "https://gw"},
        {"[::1]:8080", "Origin", "http://[::1]:8080"},
    };
    for (const Own &o : own) {
        SCOPED_TRACE(std::string(o.field) + ": " + o.value);
        http_request_t *req = request_for("/connector/out/hold");
        vbuf_init(&req->host);
        vbuf_append(&req->host, o.host);
        rfc822_addfield(&req->headers, o.field, o.value);
        serve(req, "/connector/out/hold");
        EXPECT_EQ(req->status, 200);
        http_request_free(req);
        EXPECT_TRUE(held(out.connector));
        connector_hold(in.cc, out.connector, 0);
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
