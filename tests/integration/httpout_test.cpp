// zovd as a process with outgoing HTTP connectors: messages submitted over MGP are routed
// to connectors of the three request formats and reach the test HTTP server; a delivery
// report for a message sent over SMPP to the node SMSC is posted by an outgoing HTTP
// connector to the message's DLRADDRESS, without the connector's credentials; a user's own
// URL on a message never takes the message, nor the provider's login; providers that refuse
// for now (or answer out of step) still take every message once.
#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message/mgpkeys.h"
#include "support/httpclient.h"
#include "support/httpserver.h"
#include "support/mgpclient.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/tlspeer.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSendMessage = 2, kResp = 100;

// A connector's login at its provider, in the forms an HTTP connector sends: pairs or JSON
// members (USERNAME, PASSWORD) and Basic (XAUTH...).
const std::string kProviderLogin = "USERNAME=provuser\nPASSWORD=ProvSecret-123\n"
                                   "XAUTHUSERNAME=provuser\nXAUTHPASSWORD=ProvSecret-123\n";

// True when the request carries any of kProviderLogin's credentials.
bool carries_login(const HttpRequest &r)
{
    return r.raw.find("provuser") != std::string::npos ||
           r.raw.find("ProvSecret") != std::string::npos ||
           r.raw.find("Authorization") != std::string::npos;
}

class HttpOutProcess : public ZovdProcess {
protected:
    HttpOutProcess() : ZovdProcess(ZOVD_BIN, "zovdhttpout", 0x75000000) {}

    HttpServer web{[](const HttpRequest &) {
        HttpReply r;
        r.body = "1";
        return r;
    }};
    int port_ = 0;

    // zovd with the routing file's lines and the connectors conns, behind the MGP connector
    // `mgp' where alice is logged in.
    void start_behind_mgp(const std::string &routes, const std::string &conns, MgpClient *alice)
    {
        port_ = free_port();
        ASSERT_GT(port_, 0);
        write_file(dir_ / "users.txt", "alice secret\n");
        write_file(dir_ / "routes.txt", routes);
        config("ROUTING=" + (dir_ / "routes.txt").string() +
               "\nCONNECTOR mgp <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(port_) + "\nINSTANCES=2\nUSERS=" + (dir_ / "users.txt").string() +
               "\n>\n" + conns);
        start_daemon(0);
        ASSERT_TRUE(alice->connect(port_));
        ASSERT_EQ(alice->logon("alice", "secret").rc(), 0) << logs();
    }

    // zovd with the MGP connector `mgp' (user alice) and the outgoing HTTP connectors: `web'
    // ("HTTP", destinations 4671), `json' ("HTTP-JSON", 4672), `dyn' ("HTTP-DYNAMIC", 4673)
    // and `reports' ("HTTP", reports of `out'); `out' (SMPP, 4670) goes to smsc_port.
    void start(const std::string &smsc_port = "9")
    {
        port_ = free_port();
        ASSERT_GT(port_, 0);
        write_file(dir_ / "users.txt", "alice secret\n");
        write_file(dir_ / "routes.txt", "%4670 out\n%4671 web\n%4672 json\n%4673 dyn\n");
        std::string base = "127.0.0.1:" + std::to_string(web.port());
        auto http = [](const char *name, const char *proto, const std::string &address,
                       const std::string &extra = "") {
            return std::string("CONNECTOR ") + name + " <\nPROTOCOL=" + proto +
                   "\nTYPE=OUTGOING\nADDRESS=" + address + "\nINSTANCES=1\n" + extra + ">\n";
        };
        config("ROUTING=" + (dir_ / "routes.txt").string() + "\n" +
               "CONNECTOR mgp <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(port_) + "\nINSTANCES=2\nUSERS=" + (dir_ / "users.txt").string() +
               "\n>\n" + http("web", "HTTP", base + "/sms") +
               http("json", "HTTP-JSON", base + "/json") +
               http("dyn", "HTTP-DYNAMIC", base + "/dyn?to={DESTADDR}&text={MESSAGE}") +
               // The reports connector logs in to its service, as a provider connector does.
               http("reports", "HTTP", base + "/unused", kProviderLogin) +
               "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + smsc_port +
               "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\nROUTEDLR=reports\n>\n");
        start_daemon(0);
    }
    std::string submit(MgpClient &c, const std::string &dest, const std::string &text,
                       const MgpOptions &extra = {})
    {
        MgpOptions o = {{MGP_KEY_SOURCEADDR, "4600000"}, {MGP_KEY_DESTADDR, dest},
                        {MGP_KEY_MESSAGE, text}};
        o.insert(o.end(), extra.begin(), extra.end());
        MgpOp r = c.call(kSendMessage, o);
        EXPECT_EQ(r.op, kSendMessage + kResp);
        EXPECT_EQ(r.rc(), 0) << logs();
        return r.rc() == 0 ? r.get(MGP_KEY_ID) : "";
    }
    // The request of the server whose target starts with prefix, waiting for it.
    HttpRequest request_to(const std::string &prefix)
    {
        HttpRequest found;
        wait_until([&] {
            for (const HttpRequest &r : web.requests())
                if (r.target.rfind(prefix, 0) == 0) {
                    found = r;
                    return true;
                }
            return false;
        }, 30000ms);
        return found;
    }
};

TEST_F(HttpOutProcess, MessagesReachTheServiceInEachFormat)
{
    ASSERT_NO_FATAL_FAILURE(start());
    MgpClient alice;
    ASSERT_TRUE(alice.connect(port_));
    ASSERT_EQ(alice.logon("alice", "secret").rc(), 0) << logs();
    std::string id1 = submit(alice, "46710001", "by form");
    std::string id2 = submit(alice, "46720002", "as json");
    std::string id3 = submit(alice, "46730003", "in a template");

    HttpRequest form = request_to("/sms");
    EXPECT_EQ(form.method, "POST") << logs();
    EXPECT_EQ(form.content_type, "application/x-www-form-urlencoded");
    EXPECT_NE(form.body.find("ID=" + id1 + "&"), std::string::npos) << form.body;
    EXPECT_NE(form.body.find("&DESTADDR=46710001&"), std::string::npos) << form.body;
    EXPECT_NE(form.body.find("&MESSAGE=by+form"), std::string::npos) << form.body;

    HttpRequest json = request_to("/json");
    EXPECT_EQ(json.method, "POST") << logs();
    EXPECT_EQ(json.content_type, "application/json; charset=UTF-8");
    EXPECT_EQ(json.body.rfind("{ \"id\": \"" + id2 + "\"", 0), 0u) << json.body;
    EXPECT_NE(json.body.find("\"message\": \"as json\""), std::string::npos) << json.body;
    EXPECT_NE(json.body.find("\"destaddr\": \"46720002\""), std::string::npos) << json.body;

    HttpRequest dyn = request_to("/dyn");
    EXPECT_EQ(dyn.target, "/dyn?to=46730003&text=in+a+template") << logs();
}

TEST_F(HttpOutProcess, ReportIsPostedToTheDlrAddress)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer smsc;
    std::string smsc_port = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(smsc_port.empty());
    smsc.send("receipts DELIVRD 2");
    ASSERT_FALSE(smsc.expect("ok").empty());
    ASSERT_NO_FATAL_FAILURE(start(smsc_port));
    MgpClient alice;
    ASSERT_TRUE(alice.connect(port_));
    ASSERT_EQ(alice.logon("alice", "secret").rc(), 0) << logs();
    std::string report_url = "http://127.0.0.1:" + std::to_string(web.port()) + "/report";
    std::string id = submit(alice, "46700001", "report me",
                            {{MGP_KEY_DLR, "1"}, {MGP_KEY_DLRADDRESS, report_url}});
    ASSERT_FALSE(id.empty());
    ASSERT_FALSE(smsc.expect("submit_sm", 30s).empty()) << logs();

    HttpRequest report = request_to("/report");
    ASSERT_FALSE(report.method.empty()) << "no report posted\n" << logs();
    EXPECT_NE(report.body.find("&MSGTYPE=5&DLRID=" + id + "&STATUS=1"), std::string::npos)
        << report.body;
    EXPECT_FALSE(carries_login(report)) << report.raw;
    for (const HttpRequest &r : web.requests())
        EXPECT_NE(r.target, "/unused") << "a report went to the connector's ADDRESS";
}

// An ordinary user of the HTTP API submits messages with a DLRADDRESS of their own choosing
// to outgoing HTTP connectors that log in to their provider (pairs, JSON, Basic): every
// message reaches the provider, and the user's URL receives neither a message nor any of
// the provider's credentials.
TEST_F(HttpOutProcess, UserUrlTakesNeitherTheMessageNorTheProviderLogin)
{
    if (!program_installed("curl"))
        GTEST_SKIP() << "curl is not installed";
    HttpServer steal([](const HttpRequest &) {
        HttpReply r;
        r.body = "1";
        return r;
    });
    port_ = free_port();
    int api = free_port();
    ASSERT_GT(port_, 0);
    ASSERT_GT(api, 0);
    write_file(dir_ / "users.txt", "app secret\n");
    write_file(dir_ / "routes.txt", "%4671 web\n%4672 json\n%4673 basic\n");
    std::string base = "127.0.0.1:" + std::to_string(web.port());
    auto http = [](const char *name, const char *proto, const std::string &address,
                   const std::string &login) {
        return std::string("CONNECTOR ") + name + " <\nPROTOCOL=" + proto +
               "\nTYPE=OUTGOING\nADDRESS=" + address + "\nINSTANCES=1\n" + login + ">\n";
    };
    const std::string pairs = "USERNAME=provuser\nPASSWORD=ProvSecret-123\n";
    const std::string basic = "XAUTHUSERNAME=provuser\nXAUTHPASSWORD=ProvSecret-123\n";
    config("ROUTING=" + (dir_ / "routes.txt").string() + "\n" +
           "CONNECTOR api <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(api) + "\nINSTANCES=2\nUSERS=" + (dir_ / "users.txt").string() +
           "\n>\n" + http("web", "HTTP", base + "/sms", pairs) +
           http("json", "HTTP-JSON", base + "/json", pairs) +
           http("basic", "HTTP-DYNAMIC", base + "/basic?to={DESTADDR}", basic));
    start_daemon(0);
    const std::string own = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(steal.port()) + "%2Fsteal";
    for (const char *dest : {"46710001", "46720002", "46730003"}) {
        ProgramRun r = run_program({"curl", "-sS", "--max-time", "60",
                                    "http://127.0.0.1:" + std::to_string(api) +
                                        "/bin/send?USERNAME=app&PASSWORD=secret&DESTADDR=" + dest +
                                        "&MESSAGE=hello&DLR=1&DLRADDRESS=" + own});
        ASSERT_EQ(r.code, 0) << r.err << logs();
    }
    for (const char *path : {"/sms", "/json", "/basic"}) {
        HttpRequest got = request_to(path);
        ASSERT_FALSE(got.method.empty()) << path << " never reached the provider\n" << logs();
        EXPECT_TRUE(carries_login(got)) << got.raw;
    }
    EXPECT_TRUE(steal.requests().empty()) << steal.requests().front().raw;
}

// A provider whose answers follow a script: given how many requests came before on the
// connector (0 for the first) and for the same message, the answer to a request. It
// counts the messages it took (answers 200 to, by the ID pair) and when each request came.
class ScriptedProvider {
public:
    using Script = std::function<HttpReply(int nth, int nth_for_message)>;
    explicit ScriptedProvider(Script script) : script_(std::move(script)) {}
    std::string url() const { return server_.url(); }
    int taken(const std::string &id)
    {
        std::lock_guard<std::mutex> g(lock_);
        return taken_[id];
    }
    // Seconds between the first two requests for the message; -1 with fewer than two.
    double gap(const std::string &id)
    {
        std::lock_guard<std::mutex> g(lock_);
        const auto &t = seen_[id];
        return t.size() < 2 ? -1.0 : std::chrono::duration<double>(t[1] - t[0]).count();
    }

private:
    HttpReply answer(const HttpRequest &r)
    {
        size_t at = r.body.rfind("ID=", 0) == 0 ? 3 : std::string::npos;
        std::string id = at == std::string::npos ? "" : r.body.substr(at, r.body.find('&') - at);
        std::lock_guard<std::mutex> g(lock_);
        auto &times = seen_[id];
        times.push_back(std::chrono::steady_clock::now());
        HttpReply reply = script_(n_++, (int)times.size() - 1);
        bool takes = reply.raw.empty() ? reply.status == 200 && !reply.hold
                                       : reply.raw.rfind("HTTP/1.1 200", 0) == 0;
        if (takes)
            taken_[id]++;
        return reply;
    }
    Script script_;
    std::mutex lock_;
    int n_ = 0;
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> seen_;
    std::map<std::string, int> taken_;
    HttpServer server_{[this](const HttpRequest &r) { return answer(r); }}; // last: first to go
};

// Answers that refuse a message only for now never fail a message the gateway acknowledged:
// each provider refuses the first request of a message in its own way, then takes it. Every
// message is taken once and logged sent once, beside an honest provider; the retry waits
// at least what the refusal asks (Retry-After) and, after a 401, the connector's RETRYTIME
// as after a failed login. A second 200 to one request is never taken for the answer to
// the next (a 500 here, so that a message counted sent but never taken shows). Every case
// runs on the instance threads and on the connector state machine.
TEST_F(HttpOutProcess, TemporaryRefusalsAreRetriedUntilEachMessageIsTakenOnce)
{
    auto status = [](int code, std::vector<std::string> headers = {}) {
        HttpReply r;
        r.status = code;
        r.body = code == 200 ? "1" : "";
        r.headers = std::move(headers);
        return r;
    };
    // First request of each message refused by refusal, the later ones taken.
    auto first = [&](HttpReply refusal) {
        return [=](int, int nth_for_message) {
            return nth_for_message == 0 ? refusal : status(200);
        };
    };
    HttpReply unreadable;
    unreadable.raw = "no status line\r\n\r\n";
    HttpReply silent;
    silent.hold = true;
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1";
    HttpReply twice;
    twice.raw = ok + ok;
    struct Case {
        const char *name;
        ScriptedProvider::Script script;
        double min_gap;   // seconds, at least, before a refused message is asked again
        const char *keys; // further connector keys
        bool two = false; // a second message once the first is sent
    };
    const Case cases[] = {
        {"honest", [&](int, int) { return status(200); }, 0, ""},
        {"429 with Retry-After", first(status(429, {"Retry-After: 2"})), 2, ""},
        {"408", first(status(408)), 1, ""},
        {"a reply that does not parse", first(unreadable), 1, ""},
        // The timeout runs from when the request was written, which a loaded provider
        // notes late: only IDLETIMEOUT itself, not the pause after it, is sure to show.
        {"no reply within IDLETIMEOUT", first(silent), 2, "IDLETIMEOUT=2\n"},
        {"401", first(status(401)), 2, ""},
        {"two replies to one request",
         [&](int nth, int) { return nth == 0 ? twice : nth == 1 ? status(500) : status(200); }, 0,
         "", true},
    };
    std::vector<std::unique_ptr<ScriptedProvider>> providers;
    std::string conns, routes;
    for (size_t i = 0; i < std::size(cases); i++)
        for (int csm = 0; csm < 2; csm++) {
            providers.push_back(std::make_unique<ScriptedProvider>(cases[i].script));
            std::string name = "p" + std::to_string(i) + (csm ? "csm" : "thr");
            conns += "CONNECTOR " + name + " <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=" +
                     providers.back()->url() + "/sms\nINSTANCES=1\nRETRYTIME=2\n" +
                     (csm ? "CSM=1\n" : "") + cases[i].keys + ">\n";
            routes += "%479" + std::to_string(i) + std::to_string(csm) + " " + name + "\n";
        }
    MgpClient alice;
    ASSERT_NO_FATAL_FAILURE(start_behind_mgp(routes, conns, &alice));

    auto dest = [](size_t i, int csm, int n) {
        return "479" + std::to_string(i) + std::to_string(csm) + "000" + std::to_string(n);
    };
    auto sent_once = [&](size_t i, int csm, const std::string &id) {
        std::string name = "p" + std::to_string(i) + (csm ? "csm" : "thr");
        return count_of(log("connector." + name), " SEND OK 001:" + id + " ") == 1;
    };
    std::vector<std::vector<std::string>> ids(providers.size());
    for (size_t i = 0; i < std::size(cases); i++)
        for (int csm = 0; csm < 2; csm++)
            ids[i * 2 + csm].push_back(submit(alice, dest(i, csm, 1), cases[i].name));
    for (size_t i = 0; i < std::size(cases); i++)
        for (int csm = 0; csm < 2 && cases[i].two; csm++) {
            // Once the first is sent, the second 200 waits on the connection.
            ASSERT_TRUE(wait_until([&] { return sent_once(i, csm, ids[i * 2 + csm][0]); }, 30000ms))
                << logs();
            ids[i * 2 + csm].push_back(submit(alice, dest(i, csm, 2), "after the second 200"));
        }
    for (size_t i = 0; i < std::size(cases); i++)
        for (int csm = 0; csm < 2; csm++) {
            SCOPED_TRACE(std::string(cases[i].name) + (csm ? " on the state machine" : " on threads"));
            ScriptedProvider &p = *providers[i * 2 + csm];
            for (const std::string &id : ids[i * 2 + csm]) {
                EXPECT_TRUE(wait_until([&] { return p.taken(id) > 0 && sent_once(i, csm, id); },
                                       60000ms))
                    << "message " << id << " taken " << p.taken(id) << " times\n" << logs();
                if (cases[i].min_gap > 0) {
                    EXPECT_GE(p.gap(id), cases[i].min_gap * 0.95) << id;
                }
            }
        }
    // Nothing taken twice, also after the last of them went through.
    for (size_t k = 0; k < providers.size(); k++)
        for (const std::string &id : ids[k])
            EXPECT_EQ(providers[k]->taken(id), 1) << cases[k / 2].name << " " << id;
}

// An HTTPS service proves its name before a request goes to it: a self-signed certificate
// for evil.example, or one that chains to SSL_CAFILE but names another host, gets neither
// the credentials nor the message, and the log says why; a certificate for the host
// dialled that chains to SSL_CAFILE gets the request.
TEST_F(HttpOutProcess, HttpsServiceMustProveItsName)
{
    if (!openssl_installed())
        GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(tls_make_keyfile(dir_.path(), "evil.example", "DNS:evil.example"));
    ASSERT_TRUE(tls_make_keyfile(dir_.path(), "web"));
    const struct {
        const char *name, *prefix, *cert, *cafile;
        const char *reason; // the verification error logged, or nullptr: the request goes
    } cases[] = {
        {"untrusted", "4671", "evil.example", nullptr, "self-signed certificate"},
        {"misnamed", "4672", "evil.example", "evil.example", "IP address mismatch"},
        {"trusted", "4673", "web", "web", nullptr},
    };
    std::map<std::string, std::unique_ptr<OpensslServer>> servers;
    std::string conns, routes;
    for (const auto &c : cases) {
        auto server = std::make_unique<OpensslServer>();
        ASSERT_EQ(server->start(dir_.path(), dir_.path() + "/" + c.cert + ".pem"), "") << c.name;
        conns += std::string("CONNECTOR ") + c.name +
                 " <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=https://127.0.0.1:" +
                 std::to_string(server->port()) +
                 "/sms\nINSTANCES=1\nXAUTHUSERNAME=gw\nXAUTHPASSWORD=pw-4711\n" +
                 (c.cafile != nullptr ? "SSL_CAFILE=" + dir_.path() + "/" + c.cafile + ".crt\n"
                                      : "") +
                 ">\n";
        routes += std::string("%") + c.prefix + " " + c.name + "\n";
        servers[c.name] = std::move(server);
    }
    MgpClient alice;
    ASSERT_NO_FATAL_FAILURE(start_behind_mgp(routes, conns, &alice));
    for (const auto &c : cases)
        submit(alice, std::string(c.prefix) + "0001", std::string("text for ") + c.name);

    const std::string basic = "Z3c6cHctNDcxMQ=="; // base64 of gw:pw-4711
    EXPECT_TRUE(wait_until([&] { return contains(servers["trusted"]->received(), "text+for+trusted"); },
                           30000ms))
        << servers["trusted"]->received() << logs();
    EXPECT_TRUE(contains(servers["trusted"]->received(), "Authorization: Basic " + basic));
    for (const auto &c : cases) {
        if (c.reason == nullptr)
            continue;
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(wait_until(
            [&] { return contains(logs(), std::string("' refused: ") + c.reason); }, 30000ms))
            << logs();
        std::string got = servers[c.name]->received();
        EXPECT_FALSE(contains(got, "text+for") || contains(got, basic) || contains(got, "pw-4711"))
            << got;
    }
    EXPECT_FALSE(contains(logs(), "pw-4711") || contains(logs(), basic))
        << "the password reached a log";
}

}  // namespace

