// zovd's admin pages as an operator uses them, with curl and jq: every page and
// operation, logins and permissions, the configuration in its text and JSON forms with a
// value set from the environment, escaping of what the pages show, a reload that keeps the
// connections of the running connectors; what a page of another site can make a browser
// send, and a kept connection whose later requests name another user or none.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message/mgpkeys.h"
#include "support/httpclient.h"
#include "support/mgpclient.h"
#include "support/netutil.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSendMessage = 2, kResp = 100;

struct Page {
    int status = 0;
    std::string type; // Content-Type, "" when none
    std::string body;
};

class ZovdAdmin : public ZovdProcess {
protected:
    ZovdAdmin() : ZovdProcess(ZOVD_BIN, "zovdadmin", 0x75000000) {}

    void SetUp() override
    {
        ZovdProcess::SetUp();
        for (const char *p : {"curl", "jq"})
            if (!program_installed(p))
                GTEST_SKIP() << p << " is not installed";
    }
    void TearDown() override
    {
        if (daemon_ > 0 && !HasFatalFailure())
            stop_daemon();
        ZovdProcess::TearDown();
    }

    // zovd with the HTTP connector "web" (Basic logins; users admin, root, bob), the MGP
    // connector "mgp", two outgoing connectors "out" and "out2" to a port where nothing
    // listens (messages to 46... route to out) and the pool "pool1". DLRMSG_DELIVERED
    // comes from the environment. web_keys go into "web", sections after the others.
    void start(const std::string &web_keys = "", const std::string &sections = "")
    {
        port_ = free_port();
        mgp_port_ = free_port();
        ASSERT_GT(port_, 0);
        ASSERT_GT(mgp_port_, 0);
        std::string users = (dir_ / "users.txt").string();
        write_file(users, "admin pw ADMIN\nroot pw INTERNAL\nbob pw\n");
        write_file(dir_ / "routes.txt", "%46 out\n");
        std::string nowhere = "127.0.0.1:" + std::to_string(free_port()) + "/x";
        auto out = [&](const char *name) {
            return std::string("CONNECTOR ") + name + " <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=" +
                   nowhere + "\nINSTANCES=1\n>\n";
        };
        config("DLRMSG_FAILED=plain\nROUTING=" + (dir_ / "routes.txt").string() +
               "\nCONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(port_) + "\nINSTANCES=4\nUSERS=" + users +
               "\nXAUTH=BASIC\nNOTE=say \"hi\" <script>alert(1)</script>\n" + web_keys + ">\n"
               "CONNECTOR mgp <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(mgp_port_) + "\nINSTANCES=2\nUSERS=" + users + "\n>\n" +
               out("out") + out("out2") +
               "SATPOOL pool1 <\nADDRESSRANGE=900-909\nEXPIRE=60\n>\n" + sections);
        start_daemon(0, {"ZOV_DLRMSG_DELIVERED=secret \"v\" <script>\\x"});
    }

    // /admin + path as user (empty: no credentials): an action (info/reload and the
    // connector operations) as an operator sends it, a POST with the action header; a page
    // as a GET. extra: more curl arguments.
    Page page(const std::string &path, const std::string &user = "admin",
              const std::vector<std::string> &extra = {})
    {
        std::string file = (dir_ / "page.body").string();
        std::vector<std::string> args = {"curl", "-sS", "--max-time", "60", "-o", file, "-w",
                                         "%{http_code}\n%{content_type}"};
        if (!user.empty()) {
            args.push_back("-u");
            args.push_back(user + ":pw");
        }
        if (path.rfind("/connector/", 0) == 0 || path == "/info/reload")
            args.insert(args.end(), {"-d", "", "-H", "X-Requested-With: zov"});
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("http://127.0.0.1:" + std::to_string(port_) + "/admin" + path);
        ProgramRun r = run_program(args);
        Page p;
        EXPECT_EQ(r.code, 0) << r.err;
        size_t nl = r.out.find('\n');
        p.status = atoi(r.out.substr(0, nl).c_str());
        p.type = nl == std::string::npos ? "" : r.out.substr(nl + 1);
        p.body = read_file(file);
        return p;
    }
    // What jq (raw output) makes of text with the filter; "ERROR: ..." when it fails.
    static std::string jq(const std::string &text, const std::string &filter)
    {
        ProgramRun r = run_program({"jq", "-r", filter}, text);
        if (r.code != 0)
            return "ERROR: " + r.err;
        if (!r.out.empty() && r.out.back() == '\n')
            r.out.pop_back();
        return r.out;
    }
    // A message over MGP to dest; its id.
    std::string submit(MgpClient &c, const std::string &source, const std::string &dest)
    {
        MgpOp r = c.call(kSendMessage, {{MGP_KEY_SOURCEADDR, source},
                                        {MGP_KEY_DESTADDR, dest},
                                        {MGP_KEY_MESSAGE, "hi"}});
        EXPECT_EQ(r.op, kSendMessage + kResp);
        EXPECT_EQ(r.rc(), 0) << logs();
        return r.rc() == 0 ? r.get(MGP_KEY_ID) : "";
    }
    std::string queue_size(const std::string &name)
    {
        return jq(page("/queue/" + name).body, ".queuesize");
    }

    int port_ = 0;
    int mgp_port_ = 0;
};

const char kJson[] = "application/json; charset=UTF-8";

// info, connectors, queue, the operations on connectors and the pools, with their 404
// cases and the logins that fail.
TEST_F(ZovdAdmin, PagesAndOperationsAnswerInJson)
{
    ASSERT_NO_FATAL_FAILURE(start());
    for (const char *path : {"/info", "/info.json"}) {
        Page info = page(path);
        EXPECT_EQ(info.status, 200) << logs();
        EXPECT_EQ(info.type, kJson);
        EXPECT_EQ(jq(info.body, ".info.version | startswith(\"8.0.15.\")"), "true") << info.body;
        EXPECT_EQ(jq(info.body, ".info.activated_at | test(\"^[0-9]{4}-[0-9]{2}-[0-9]{2} "
                                "[0-9]{2}:[0-9]{2}:[0-9]{2}$\")"),
                  "true")
            << info.body;
    }
    // Without credentials, or with a wrong password: the text row of the failed login.
    for (const char *path : {"/info", "/info.json"}) {
        Page anon = page(path, "");
        EXPECT_EQ(anon.status, 401);
        EXPECT_EQ(anon.type, "text/plain");
        EXPECT_EQ(anon.body.rfind("-1\n", 0), 0u) << anon.body;
        EXPECT_NE(anon.body.find("\nLogin failed\r\n"), std::string::npos) << anon.body;
    }

    Page list = page("/connectors");
    EXPECT_EQ(list.type, kJson);
    EXPECT_EQ(jq(list.body, "[.list[].name] | join(\",\")"), "mgp,out,out2,web") << list.body;
    EXPECT_EQ(jq(list.body, ".list[] | select(.name == \"web\") | .type + \" \" + .protocol"),
              "INCOMING HTTP");
    // This very request is served by an instance of web, logged in as admin.
    EXPECT_EQ(jq(list.body, ".list[] | select(.name == \"web\") | .children[] | "
                            "select(.username == \"admin\") | .remoteip"),
              "127.0.0.1")
        << list.body;

    for (const char *c : {"out", "out2"})
        EXPECT_EQ(page(std::string("/connector/") + c + "/hold").body, "{}");
    MgpClient mgp;
    ASSERT_TRUE(mgp.connect(mgp_port_));
    ASSERT_EQ(mgp.logon("admin", "pw").rc(), 0) << logs();
    submit(mgp, "Shop\"<b>", "4670001");
    submit(mgp, "4600", "4670002");
    ASSERT_TRUE(wait_until([&] { return queue_size("out") == "2"; }, 20s)) << logs();
    Page queue = page("/queue/out");
    EXPECT_EQ(queue.type, kJson);
    EXPECT_EQ(jq(queue.body, "[.queue[].destaddr] | sort | join(\",\")"), "4670001,4670002")
        << queue.body;
    EXPECT_EQ(jq(queue.body, ".queue[] | select(.destaddr == \"4670001\") | .sourceaddr"),
              "Shop\"<b>");
    EXPECT_EQ(jq(queue.body, "[.queue[].username] | unique | join(\",\")"), "admin");

    EXPECT_EQ(page("/connector/out/moveall/out2").body, "{}");
    EXPECT_TRUE(wait_until([&] { return queue_size("out2") == "2"; }, 20s)) << logs();
    EXPECT_EQ(queue_size("out"), "0");
    EXPECT_EQ(page("/connector/out2/clear").body, "{}");
    EXPECT_TRUE(wait_until([&] { return queue_size("out2") == "0"; }, 20s)) << logs();
    for (const char *op : {"forceclose", "release", "bounce", "unhold"}) {
        Page done = page(std::string("/connector/out/") + op);
        EXPECT_EQ(done.status, 200) << op;
        EXPECT_EQ(done.body, "{}") << op;
    }

    Page pools = page("/satpools");
    EXPECT_EQ(jq(pools.body, "[.list[].name] | join(\",\")"), "pool1") << pools.body;
    Page unknown = page("/connector/out/pause");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(jq(unknown.body, ".error"), "Unknown operation pause");
    for (const char *path : {"/queue", "/queue/nobody", "/connector/x/hold",
                             "/connector/out/moveall/nobody", "/nope"}) {
        Page missing = page(path);
        EXPECT_EQ(missing.status, 404) << path;
        EXPECT_EQ(missing.body, "") << path;
        EXPECT_EQ(missing.type, "text/plain") << path;
    }
    // A plain user sees his own queue, and no session, version or pool.
    EXPECT_EQ(page("/queue/out", "bob").status, 200);
    for (const char *path : {"/connectors", "/info", "/satpools"}) {
        Page refused = page(path, "bob");
        EXPECT_EQ(refused.status, 403) << path;
        EXPECT_EQ(refused.body, "") << path;
    }
    for (const char *path : {"/config", "/info/reload", "/connector/out/hold"})
        EXPECT_EQ(page(path, "bob").status, 401) << path;
}

// What a page of another site makes a browser send with the administrator's login: a
// link or an image (a GET), a form (a POST without the action header), a script's POST
// from another origin. None clears the queue: 405 with "Allow: POST" for the GET, 403 for
// the others; the operator's POST clears it.
TEST_F(ZovdAdmin, ActionsOnlyFromAPostOfTheGatewaysOwnSite)
{
    ASSERT_NO_FATAL_FAILURE(start());
    MgpClient mgp;
    ASSERT_TRUE(mgp.connect(mgp_port_));
    ASSERT_EQ(mgp.logon("admin", "pw").rc(), 0) << logs();
    submit(mgp, "4600", "4670001");
    ASSERT_TRUE(wait_until([&] { return queue_size("out") == "1"; }, 20s)) << logs();
    const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/admin";
    const std::string headers = (dir_ / "headers.txt").string();
    struct Attack {
        const char *what;
        std::vector<std::string> args;
        int status;
    };
    const Attack attacks[] = {
        {"GET", {}, 405},
        {"form POST", {"-d", "x=1"}, 403},
        {"POST from another origin",
         {"-d", "", "-H", "X-Requested-With: zov", "-H", "Origin: http://evil.example"}, 403},
        {"POST referred by another site",
         {"-d", "", "-H", "X-Requested-With: zov", "-H", "Referer: http://evil.example/"}, 403},
    };
    for (const char *path : {"/connector/out/clear", "/info/reload"}) {
        for (const Attack &a : attacks) {
            SCOPED_TRACE(std::string(path) + ": " + a.what);
            std::vector<std::string> args = {"curl", "-sS", "--max-time", "60", "-o", "/dev/null",
                                             "-D", headers, "-w", "%{http_code}", "-u",
                                             "admin:pw"};
            args.insert(args.end(), a.args.begin(), a.args.end());
            args.push_back(base + path);
            ProgramRun r = run_program(args);
            EXPECT_EQ(r.out, std::to_string(a.status)) << r.err;
            std::string head = read_file(headers);
            EXPECT_EQ(contains(head, "\r\nAllow: POST\r\n"), a.status == 405) << head;
        }
    }
    EXPECT_EQ(queue_size("out"), "1");
    // The gateway's own page names itself.
    Page own = page("/connector/out/clear", "admin",
                    {"-H", "Origin: http://127.0.0.1:" + std::to_string(port_)});
    EXPECT_EQ(own.status, 200) << logs();
    EXPECT_TRUE(wait_until([&] { return queue_size("out") == "0"; }, 20s)) << logs();
}

// Each request of a kept connection logs in on its own: after the administrator's request,
// one without credentials and one with his name and a wrong password are refused on the
// same connection, and a plain user's request there is that user's.
TEST_F(ZovdAdmin, KeptConnectionServesEachRequestAsItsOwnUser)
{
    ASSERT_NO_FATAL_FAILURE(start("IDLETIMEOUT=60\n"));
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/admin/connectors";
    const std::string w = "%{http_code} %{num_connects}\n";
    ProgramRun r = run_program({"curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-w", w,
                                "-u", "admin:pw", url, "--next", "-o", "/dev/null", "-w", w, url,
                                "--next", "-o", "/dev/null", "-w", w, "-u", "admin:guess", url,
                                "--next", "-o", "/dev/null", "-w", w, "-u", "bob:pw", url});
    EXPECT_EQ(r.code, 0) << r.err;
    // One connection: the later requests made none of their own.
    EXPECT_EQ(r.out, "200 1\n401 0\n401 0\n403 0\n") << logs();
}

// The configuration in the text form and as JSON: values as configured, escaped in JSON,
// and a value from the environment hidden from a user without the permission to see it.
TEST_F(ZovdAdmin, ConfigurationInTextAndJson)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string note = "say \"hi\" <script>alert(1)</script>";
    const std::string hidden = "DLRMSG_DELIVERED set from the environment, value is hidden.";
    for (const char *path : {"/config", "/config.xml"}) {
        Page text = page(path);
        EXPECT_EQ(text.status, 200) << logs();
        EXPECT_EQ(text.type, "text/plain");
        EXPECT_NE(text.body.find("\nDLRMSG_FAILED=plain\n"), std::string::npos) << text.body;
        EXPECT_NE(text.body.find("\n# " + hidden + "\n"), std::string::npos) << text.body;
        EXPECT_EQ(text.body.find("secret"), std::string::npos) << text.body;
        EXPECT_NE(text.body.find("\n\nCONNECTOR web <\n"), std::string::npos) << text.body;
        EXPECT_NE(text.body.find("\nNOTE=" + note + "\n"), std::string::npos) << text.body;
        EXPECT_NE(text.body.find("\n\nSATPOOL pool1 <\n"), std::string::npos) << text.body;
    }
    Page json = page("/config.json");
    EXPECT_EQ(json.type, "text/plain");
    EXPECT_EQ(jq(json.body, ".config.connectors.web.NOTE"), note) << json.body;
    EXPECT_EQ(jq(json.body, ".config.connectors.web.XAUTH"), "BASIC") << json.body;
    EXPECT_EQ(jq(json.body, ".config.general.DLRMSG_FAILED"), "plain") << json.body;
    EXPECT_EQ(jq(json.body, ".config.general.DLRMSG_DELIVERED"), hidden) << json.body;
    EXPECT_EQ(jq(json.body, ".config.satpools.pool1.EXPIRE"), "60") << json.body;
    // A user with the permission sees the value, escaped.
    Page root = page("/config.json", "root");
    EXPECT_EQ(jq(root.body, ".config.general.DLRMSG_DELIVERED"), "secret \"v\" <script>\\x")
        << root.body;
}

// Passwords reach no page and no log: the configuration page shows an outgoing
// connector's logins (its options, its XAUTH login, the user and the query of its address)
// as "***", to the user who may see everything; and requests that carry a password in the
// query, a form or JSON leave none in the PDU log or any other log, at DEBUG2.
TEST_F(ZovdAdmin, SecretsReachNoPageAndNoLog)
{
    const std::string peer_pw = "Hv4-peerpass", xauth_pw = "Hv4-xauthpass",
                      url_pw = "Hv4-urlpass", query_pw = "Hv4-querypass";
    const std::string address =
        "http://gw:" + url_pw + "@127.0.0.1:9/send?user=gw&password=" + query_pw + "&to=1";
    ASSERT_NO_FATAL_FAILURE(
        start("PDULOG=1\nLOGLEVEL=DEBUG2\n",
              "LOGLEVEL=DEBUG2\nCONNECTOR peer <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=" + address +
                  "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=" + peer_pw +
                  "\nXAUTH=BASIC\nXAUTHUSERNAME=gw\nXAUTHPASSWORD=" + xauth_pw + "\n>\n"));
    const std::string secrets[] = {peer_pw, xauth_pw, url_pw, query_pw};
    for (const char *path : {"/config", "/config.json"}) {
        Page p = page(path, "root");
        EXPECT_EQ(p.status, 200) << logs();
        for (const std::string &s : secrets)
            EXPECT_EQ(p.body.find(s), std::string::npos) << s << " in\n" << p.body;
    }
    Page json = page("/config.json", "root");
    EXPECT_EQ(jq(json.body, ".config.connectors.peer.PASSWORD"), "***") << json.body;
    EXPECT_EQ(jq(json.body, ".config.connectors.peer.XAUTHPASSWORD"), "***") << json.body;
    EXPECT_EQ(jq(json.body, ".config.connectors.peer.ADDRESS"),
              "http://gw:***@127.0.0.1:9/send?user=gw&password=***&to=1")
        << json.body;

    // The user's password in the query, in a form and in JSON, beside a Basic login.
    const std::string app_pw = "Hv4-apppass";
    const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/bin/send";
    const std::string form = "USERNAME=bob&PASSWORD=" + app_pw + "&DESTADDR=4670&MESSAGE=hi";
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {base + "?" + form},
             {"-d", form, base},
             {"-H", "Content-Type: application/json", "-d",
              "{\"username\": \"bob\", \"password\": \"" + app_pw + "\", \"destaddr\": \"4670\"}",
              base},
             {"-u", "bob:" + app_pw, base + "?DESTADDR=4670&MESSAGE=hi"},
             // A scheme the server does not know is logged by its name alone.
             {"-H", "Authorization: Digest username=\"bob\", response=\"" + app_pw + "\"",
              base + "?DESTADDR=4670&MESSAGE=hi"}}) {
        std::vector<std::string> cmd = {"curl", "-sS", "--max-time", "60", "-o", "/dev/null"};
        cmd.insert(cmd.end(), args.begin(), args.end());
        EXPECT_EQ(run_program(cmd).code, 0);
    }
    std::string all;
    ASSERT_TRUE(wait_until([&] {
        all = logs();
        // The Digest request's own line may follow its read's line into the log.
        return count_of(all, "Read op:POST PATH:/bin/send") >= 2 &&
               count_of(all, "Read op:GET PATH:/bin/send") >= 3 &&
               count_of(all, "Unknown authentication method `Digest' on connector web") >= 1;
    }, 30000ms)) << all;
    for (const std::string &s : {peer_pw, xauth_pw, url_pw, query_pw, app_pw})
        EXPECT_EQ(all.find(s), std::string::npos) << s << " in\n" << all;
    EXPECT_NE(all.find("PATH:/bin/send?USERNAME=bob&PASSWORD=***&DESTADDR=4670"),
              std::string::npos) << all;
    EXPECT_NE(all.find("Unknown authentication method `Digest' on connector web"),
              std::string::npos) << all;
}

// A reload asked for on the admin page re-reads the configuration and keeps connections:
// an MGP client logged in before goes on on the same connection.
TEST_F(ZovdAdmin, ReloadKeepsConnections)
{
    ASSERT_NO_FATAL_FAILURE(start());
    MgpClient mgp;
    ASSERT_TRUE(mgp.connect(mgp_port_));
    ASSERT_EQ(mgp.logon("admin", "pw").rc(), 0) << logs();
    EXPECT_EQ(page("/info/reload", "bob").status, 401);
    Page reload = page("/info/reload");
    EXPECT_EQ(reload.status, 200) << logs();
    EXPECT_EQ(reload.type, kJson);
    EXPECT_EQ(jq(reload.body, ".status"), "0") << reload.body << logs();
    EXPECT_FALSE(submit(mgp, "4600", "4670003").empty()) << "the connection did not survive";
    EXPECT_FALSE(mgp.closed_by_peer(1s));
    EXPECT_EQ(page("/info").status, 200);
}

} // namespace
