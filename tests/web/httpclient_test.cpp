// The outgoing HTTP connector as the daemon runs it: instance threads (the send loop, or
// the state machine with CSM) against the test HTTP server. What the service answers
// decides each entry's fate; the request bytes of each format are checked as the server
// received them.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connector/cclimits.h"
#include "connector/ccqueue.h"
#include "connector/ccstate.h"
#include "connector/connectorinit.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/connectorinstances.h"
#include "routing/csm.h"
#include "runtime/tree.h"
#include "runtime/charset.h"
#include "runtime/kaxthread.h"
#include "runtime/listtype.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/url.h"
#include "store/cookie.h"
#include "store/qedb.h"
#include "support/ccfixture.h"
#include "support/ccqueuefixture.h"
#include "support/httpoutfixture.h"
#include "support/httpserver.h"
#include "support/netutil.h"
#include "support/testutil.h"
#include "web/http.h"

namespace {

using namespace std::chrono_literals;

// One request per case: the reply (or its absence) decides accepted, retried or failed,
// and whether the failure counts against the connector.
TEST_F(HttpOut, TheReplyDecidesTheEntry)
{
    struct Case {
        const char *name;
        HttpReply reply;
        Fate fate;
        bool counted;
        bool refuse = false; // nothing listens on the service's port
    };
    auto reply = [](int status, std::string body = "") {
        HttpReply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    };
    HttpReply cont = reply(200, "1");
    cont.continue100 = true;
    HttpReply held;
    held.hold = true;
    HttpReply cut = reply(200, "0123456789");
    cut.cut = true;
    // A 2xx status line says the service took the request, whatever becomes of the body:
    // failing it for good, or sending it again, would be wrong.
    HttpReply huge = reply(200, "1");
    huge.to_close = true;
    huge.headers = {"Content-Length: 1000000000"};
    HttpReply endless = reply(200, "1");
    endless.endless = true;
    // Refusals for now: retried, and the connector not counted as failing.
    HttpReply slow = reply(429);
    slow.headers = {"Retry-After: 1"};
    HttpReply down = reply(503);
    down.headers = {"Retry-After: 1"};
    HttpReply garbage;
    garbage.raw = "no status line\r\n\r\n";
    const Case cases[] = {
        {"100 then 200", cont, Fate::Accepted, false},
        {"200", reply(200, "1"), Fate::Accepted, false},
        {"201", reply(201), Fate::Accepted, false},
        {"202", reply(202), Fate::Accepted, false},
        {"204", reply(204), Fate::Accepted, false},
        {"404", reply(404), Fate::Failed, true},
        {"500", reply(500), Fate::Retried, true},
        {"503", reply(503), Fate::Retried, true},
        {"body -1", reply(200, "-1"), Fate::Failed, true},
        {"body -1 and more", reply(200, "-1 no credit"), Fate::Failed, true},
        {"no reply within IDLETIMEOUT", held, Fate::Retried, false},
        {"429 with Retry-After", slow, Fate::Retried, false},
        {"408", reply(408), Fate::Retried, false},
        {"503 with Retry-After", down, Fate::Retried, false},
        {"a reply that does not parse", garbage, Fate::Retried, false},
        // The service refused the credentials: held as after a failed login.
        {"401", reply(401), Fate::Retried, true},
        {"200 whose body a close cuts", cut, Fate::Accepted, false},
        {"200 announcing a 1 GB body", huge, Fate::Accepted, false},
        {"200 with an endless body", endless, Fate::Accepted, false},
        {"connect refused", reply(200), Fate::Retried, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server([&](const HttpRequest &) { return c.reply; });
        std::string address = c.refuse ? "127.0.0.1:" + std::to_string(free_port()) : server.url();
        make(address + "/sms");
        t->conn->idletimeout = 1;
        std::string id = queue(entry());
        start();
        Fate f = fate(id);
        EXPECT_EQ(std::string(fate_name(f)), fate_name(c.fate)) << mainlog();
        if (c.counted)
            EXPECT_TRUE(wait_until([&] { return counted(); })) << mainlog();
        else
            EXPECT_FALSE(counted());
        stop();
        logs.restart();
    }
}

// The pairs of the "HTTP" format, byte for byte as the service receives them: by GET onto
// a URL that already carries a query (joined with "&"), and by form POST; URL encoding of
// the credentials, of a custom option's name and value and of the text; hex for 8-bit
// data; a report's MSGTYPE, DLRID and STATUS.
TEST_F(HttpOut, HttpPairsByGetAndByFormPost)
{
    HttpServer server([](const HttpRequest &) { return HttpReply{}; });
    connector_t *c = make(server.url() + "/sms?key=1");
    connector_option_add(c, MGP_KEY_USERNAME, "gw user");
    connector_option_add(c, MGP_KEY_PASSWORD, "p&w");
    c->flags2 |= CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;

    QE *get = entry("two words");
    qe_option_addint(get, MGP_KEY_SMSCOP, 1);
    qe_option_add_custom(get, "a&b=c", 5, "x y", 3);
    QE *post = entry("two words");
    QE *bin = entry("");
    qe_option_replace2(bin, MGP_KEY_MESSAGE, "\x01\xff", 2);
    qe_option_replaceint(bin, MGP_KEY_CHARCODE, 2);
    QE *report = entry("");
    qe_option_replaceint(report, MGP_KEY_MSGTYPE, MGP_MSGTYPE_DLR);
    qe_option_add(report, MGP_KEY_MESSAGEIDIN, "abc-1");
    qe_option_replaceint(report, MGP_KEY_STATUS, 1);
    std::vector<std::string> ids;
    for (QE *qe : {get, post, bin, report})
        ids.push_back(queue(qe));
    start();
    for (const std::string &id : ids)
        ASSERT_EQ(fate(id), Fate::Accepted) << mainlog();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    std::string host = "Host: 127.0.0.1\r\n";
    std::string creds = "USERNAME=gw+user&PASSWORD=p%26w&ID=";
    EXPECT_EQ(reqs[0].raw, "GET /sms?key=1&" + creds + ids[0] +
                               "&SOURCEADDR=4670001&DESTADDR=4670002&DELTIME=0"
                               "&a%26b%3Dc=x+y&CHARCODE=3&MESSAGE=two+words HTTP/1.1\r\n" + host + "\r\n");
    std::string body = creds + ids[1] +
                       "&SOURCEADDR=4670001&DESTADDR=4670002&DELTIME=0&CHARCODE=3&MESSAGE=two+words";
    EXPECT_EQ(reqs[1].raw, "POST /sms?key=1 HTTP/1.1\r\n" + host + "Content-Length: " +
                               std::to_string(body.size()) +
                               "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" +
                               body);
    EXPECT_NE(reqs[2].body.find("&CHARCODE=2&MESSAGE=01FF"), std::string::npos) << reqs[2].body;
    EXPECT_NE(reqs[3].body.find("&MSGTYPE=5&DLRID=abc%2D1&STATUS=1&"), std::string::npos)
        << reqs[3].body;
    for (const HttpRequest &r : reqs)
        EXPECT_NE(r.raw.back(), '&');
}

// What python3's json module reads from text: the object dumped with sorted keys, or
// "ERROR" when it does not parse.
std::string json_read_back(const std::string &text)
{
    TempDir dir("zovjson");
    std::string file = dir.path() + "/body.json";
    FILE *fp = fopen(file.c_str(), "w");
    if (fp == nullptr)
        return "ERROR";
    fwrite(text.data(), 1, text.size(), fp);
    fclose(fp);
    std::string cmd = "python3 -c 'import json,sys\n"
                      "try:\n print(json.dumps(json.load(open(sys.argv[1])), sort_keys=True))\n"
                      "except Exception:\n print(\"ERROR\")' " + file;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return "ERROR";
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// "HTTP-JSON": one object per entry, as a JSON reader takes it: escapes in the text,
// 8-bit data in hex, a report's origid and status, the credentials without XAUTH.
TEST_F(HttpOut, JsonBodyReadsBack)
{
    if (system("python3 -c 'import json' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3 is not installed";
    HttpServer server([](const HttpRequest &) { return HttpReply{}; });
    connector_t *c = make(server.url() + "/json", SUBPROTOCOL_JSON);
    c->supported_output_encodings = MGP_ENCODING_UTF8_JSON | MGP_ENCODING_HEX;
    connector_option_add(c, MGP_KEY_USERNAME, "gw");
    connector_option_add(c, MGP_KEY_PASSWORD, "pw");
    QE *text = entry("say \"hi\"\n\\ caf\xc3\xa9");
    qe_option_replaceint(text, MGP_KEY_CHARCODE, 32);
    QE *bin = entry("");
    qe_option_replace2(bin, MGP_KEY_MESSAGE, "\x01\xff", 2);
    qe_option_replaceint(bin, MGP_KEY_CHARCODE, 2);
    QE *report = entry("");
    qe_option_replaceint(report, MGP_KEY_MSGTYPE, MGP_MSGTYPE_DLR);
    qe_option_add(report, MGP_KEY_MESSAGEIDIN, "abc-1");
    qe_option_replaceint(report, MGP_KEY_STATUS, 1);
    std::vector<std::string> ids;
    for (QE *qe : {text, bin, report})
        ids.push_back(queue(qe));
    start();
    for (const std::string &id : ids)
        ASSERT_EQ(fate(id), Fate::Accepted) << mainlog();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].content_type, "application/json; charset=UTF-8");
    EXPECT_EQ(reqs[0].body.rfind("{ \"id\": ", 0), 0u) << reqs[0].body;
    EXPECT_EQ(reqs[0].body.substr(reqs[0].body.size() - 2), " }");
    EXPECT_EQ(json_read_back(reqs[0].body),
              "{\"destaddr\": \"4670002\", \"id\": \"" + ids[0] +
                  "\", \"message\": \"say \\\"hi\\\"\\n\\\\ caf\\u00e9\", \"password\": \"pw\", "
                  "\"sourceaddr\": \"4670001\", \"username\": \"gw\"}");
    EXPECT_EQ(json_read_back(reqs[1].body),
              "{\"charcode\": \"8bit\", \"destaddr\": \"4670002\", \"id\": \"" + ids[1] +
                  "\", \"message\": \"01FF\", \"password\": \"pw\", \"sourceaddr\": \"4670001\", "
                  "\"username\": \"gw\"}");
    std::string r = json_read_back(reqs[2].body);
    EXPECT_NE(r.find("\"msgtype\": 5"), std::string::npos) << r;
    EXPECT_NE(r.find("\"origid\": \"abc-1\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"status\": 1"), std::string::npos) << r;
}

// "HTTP-DYNAMIC": the template in ADDRESS filled from the entry: a field as it is
// (URL-encoded), converted to UTF-8, in hex; an escaped brace copied; an unknown field and
// an unknown encoding logged and skipped.
TEST_F(HttpOut, DynamicTemplateIsFilled)
{
    HttpServer server([](const HttpRequest &) { return HttpReply{}; });
    connector_t *c = make(server.url() +
                              "/go?to={DESTADDR}&t={MESSAGE}&u={MESSAGE/utf8}&h={MESSAGE/hex}"
                              "&x={NOPE}&s={SOURCEADDR/bogus}&lit=\\{a}",
                          SUBPROTOCOL_DYNAMIC);
    c->supported_output_encodings = MGP_ENCODING_LATIN1;
    c->smscop = (mgp_operation_t)1;
    QE *qe = entry("caf\xe9 au");
    qe_option_replaceint(qe, MGP_KEY_CHARCODE, 3);
    std::string id = queue(qe);
    start();
    ASSERT_EQ(fate(id), Fate::Accepted) << mainlog();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/go?to=4670002&t=caf%E9+au&u=caf%C3%A9+au&h=636166E9206175"
                              "&x=&s=4670001&lit={a}");
    EXPECT_NE(mainlog().find("unknown field `NOPE'"), std::string::npos);
    EXPECT_NE(mainlog().find("unknown encoding `bogus'"), std::string::npos);
}

HttpReply reply(int status, std::string body = "")
{
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

time_t g_cookie_now = 1000;
time_t test_cookie_clock(void)
{
    return g_cookie_now;
}

// How connections are used: kept alive between requests, closed after each with
// FORCECLOSE or after an HTTP/1.0 reply; an entry with DLRADDRESS goes to its own service
// on a fresh connection that is closed afterwards, and its failure does not count; a cookie
// the service sets comes back until it expires; USE_RESPONSE gives the body as the result.
TEST_F(HttpOut, ConnectionsCookiesAndOwnUrls)
{
    std::mutex m;
    std::vector<HttpReply> script; // replies in order, then plain 200
    HttpServer server([&](const HttpRequest &) {
        std::lock_guard<std::mutex> g(m);
        if (script.empty())
            return reply(200, "ok-body");
        HttpReply r = script.front();
        script.erase(script.begin());
        return r;
    });
    HttpServer own([](const HttpRequest &) { return reply(404); });
    HttpReply cookie = reply(200, "1");
    cookie.headers = {"Set-Cookie: s=v1; Max-Age=60; Version=1"};
    cookie.chunked = true;
    HttpReply old = reply(200, "1");
    old.http10 = true;
    script = {cookie, reply(200, "1"), old, reply(200, "1")};
    cookie_clock = test_cookie_clock;
    connector_t *c = make(server.url() + "/sms");
    c->flags2 |= CONNECTOR_FLAG2_USE_RESPONSE;
    start();
    std::vector<std::string> ids;
    for (int i = 0; i < 4; i++) {
        ids.push_back(queue(entry()));
        ASSERT_EQ(fate(ids.back()), Fate::Accepted) << mainlog();
    }
    g_cookie_now += 61;
    ids.push_back(queue(entry()));
    ASSERT_EQ(fate(ids.back()), Fate::Accepted) << mainlog();
    QE *dlr = entry();
    qe_option_replaceint(dlr, MGP_KEY_MSGTYPE, MGP_MSGTYPE_DLR);
    qe_option_add(dlr, MGP_KEY_DLRADDRESS, ("http://" + own.url() + "/report").c_str());
    std::string dlrid = queue(dlr);
    EXPECT_EQ(fate(dlrid), Fate::Failed) << mainlog();
    ids.push_back(queue(entry()));
    ASSERT_EQ(fate(ids.back()), Fate::Accepted) << mainlog();
    cookie_clock = nullptr;

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 6u);
    // Kept alive over a chunked reply; the HTTP/1.0 reply closed its connection.
    EXPECT_EQ(reqs[0].connection, reqs[1].connection);
    EXPECT_EQ(reqs[1].connection, reqs[2].connection);
    EXPECT_NE(reqs[3].connection, reqs[2].connection);
    // The cookie set by the first reply came back until it expired.
    EXPECT_EQ(reqs[0].cookie, "");
    EXPECT_NE(reqs[1].cookie.find("s=\"v1\""), std::string::npos) << reqs[1].raw;
    EXPECT_NE(reqs[3].cookie.find("s=\"v1\""), std::string::npos) << reqs[3].raw;
    EXPECT_EQ(reqs[4].cookie, "") << reqs[4].raw;
    // The own URL: its own service, on a connection of its own, closed; the connector's
    // next request needed a new connection.
    auto ownreqs = own.requests();
    ASSERT_EQ(ownreqs.size(), 1u);
    EXPECT_EQ(ownreqs[0].target, "/report");
    EXPECT_NE(ownreqs[0].body.find("ID=" + dlrid + "&"), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return own.closed_by_client() == 1; }));
    EXPECT_NE(reqs[5].connection, reqs[4].connection);
    EXPECT_FALSE(counted()) << "the own URL's 404 counted against the connector";
    // USE_RESPONSE: the body is the accepted entry's result text.
    EXPECT_NE(logs.log("connector.web1").find("ok-body"), std::string::npos)
        << logs.log("connector.web1");

    // FORCECLOSE: a connection per request, each asking to close.
    stop();
    HttpServer fc([](const HttpRequest &) { return reply(200, "1"); });
    c = make(fc.url() + "/sms");
    c->flags |= CONNECTOR_FLAG_FORCECLOSE;
    start();
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(fate(queue(entry())), Fate::Accepted) << mainlog();
    auto fcreqs = fc.requests();
    ASSERT_EQ(fcreqs.size(), 2u);
    EXPECT_NE(fcreqs[0].connection, fcreqs[1].connection);
    EXPECT_NE(fcreqs[0].raw.find("Connection: close\r\n"), std::string::npos);
}

// A URL that a message gives. An ordinary message goes where its connector points, whatever
// its DLRADDRESS; a report goes to its application's http or https URL, and that request
// carries none of the connector's credentials (pairs, JSON members, Basic) nor its cookies,
// and the cookies that URL sets never reach the provider. Any other DLRADDRESS of a report
// (no scheme) is no target: the report goes to the connector's address.
TEST_F(HttpOut, MessageUrlsGetNoCredentialsOrCookies)
{
    const struct {
        const char *name;
        subprotocol_t sub;
        int xauth;
    } cases[] = {
        {"form pairs", SUBPROTOCOL_DEFAULT, 0},
        {"form pairs and Basic", SUBPROTOCOL_DEFAULT, 256},
        {"json members", SUBPROTOCOL_JSON, 0},
        {"dynamic and Basic", SUBPROTOCOL_DYNAMIC, 256},
        {"mobileway Basic", SUBPROTOCOL_MOBILEWAY, 0},
        {"swapcom pairs", SUBPROTOCOL_SWAPCOM, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        HttpServer provider([](const HttpRequest &) {
            HttpReply r = reply(200, "1");
            r.headers = {"Set-Cookie: sess=provcookie; Path=/"};
            return r;
        });
        HttpServer app([](const HttpRequest &) {
            HttpReply r = reply(200, "1");
            r.headers = {"Set-Cookie: planted=appcookie; Path=/"};
            return r;
        });
        connector_t *c = make(provider.url() + "/sms", k.sub);
        c->supported_output_encodings = MGP_ENCODING_UTF8 | MGP_ENCODING_LATIN1 |
                                        MGP_ENCODING_UTF8_JSON | MGP_ENCODING_HEX;
        c->xauth = k.xauth;
        connector_option_add(c, MGP_KEY_USERNAME, "provuser");
        connector_option_add(c, MGP_KEY_PASSWORD, "ProvSecret-123");
        start();
        auto report = [this](const std::string &address) {
            QE *qe = entry("");
            qe_option_replaceint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_DLR);
            qe_option_replaceint(qe, MGP_KEY_STATUS, 1);
            qe_option_add(qe, MGP_KEY_DLRADDRESS, address.c_str());
            return qe;
        };
        QE *message = entry("to the provider");
        qe_option_add(message, MGP_KEY_DLRADDRESS, ("http://" + app.url() + "/steal").c_str());
        for (QE *qe : {message, report("http://" + app.url() + "/report"),
                       report(app.url() + "/noscheme"), entry("after")})
            ASSERT_EQ(fate(queue(qe)), Fate::Accepted) << mainlog();

        auto appreqs = app.requests();
        ASSERT_EQ(appreqs.size(), 1u);
        EXPECT_EQ(appreqs[0].target.rfind("/report", 0), 0u) << appreqs[0].raw;
        for (const char *secret : {"provuser", "ProvSecret", "Authorization", "Cookie", "provcookie"})
            EXPECT_EQ(appreqs[0].raw.find(secret), std::string::npos) << secret << "\n"
                                                                      << appreqs[0].raw;
        auto reqs = provider.requests();
        ASSERT_EQ(reqs.size(), 3u);
        EXPECT_NE(reqs[2].cookie.find("provcookie"), std::string::npos) << reqs[2].raw;
        for (const HttpRequest &r : reqs)
            EXPECT_EQ(r.raw.find("appcookie"), std::string::npos) << r.raw;
        stop();
        logs.restart();
    }
}

// A service that answers every request with 190 new cookies of 4000 bytes: the jar keeps
// the newest 50, so the requests that follow carry a Cookie line of 50 cookies at most,
// the newest ones, however long the flood goes on.
TEST_F(HttpOut, CookieFloodLeavesLaterRequestsBounded)
{
    std::atomic<int> round{0};
    HttpServer server([&](const HttpRequest &) {
        HttpReply r = reply(200, "1");
        int k = round++;
        for (int i = 0; i < 190; i++)
            r.headers.push_back("Set-Cookie: c" + std::to_string(k) + "_" + std::to_string(i) +
                                "=" + std::string(4000, 'v') + "; Path=/");
        return r;
    });
    // Time to read every reply whole on a slow (sanitized, loaded) machine: a reply cut by
    // the time-out is still accepted, but the cookies after the cut never reach the jar.
    make(server.url() + "/sms")->idletimeout = 60;
    start();
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(fate(queue(entry())), Fate::Accepted) << mainlog();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 6u);
    for (size_t i = 1; i < reqs.size(); i++) {
        EXPECT_LE(reqs[i].raw.size(), (size_t)COOKIEJAR_MAX_PER_DOMAIN * 4020 + 1024) << i;
        EXPECT_NE(reqs[i].cookie.find("c" + std::to_string(i - 1) + "_189="), std::string::npos);
        EXPECT_EQ(reqs[i].cookie.find("c" + std::to_string(i - 1) + "_139="), std::string::npos);
    }
}

csm_state_t csm_state_of(connectorchild_t *cc)
{
    if (cc == nullptr || cc->csm == nullptr)
        return CSM_STATE_IDLE;
    pthread_mutex_lock(&cc->csm->cond->mutex);
    csm_state_t st = cc->csm->state;
    pthread_mutex_unlock(&cc->csm->cond->mutex);
    return st;
}

// Under the state machine one request is in flight: the next goes only after the reply,
// each reply is judged as the send loop judges it, and a request left unanswered for
// IDLETIMEOUT ends the session and fails its entry.
TEST_F(HttpOut, StateMachineKeepsOneRequestInFlight)
{
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int n = 0;
    HttpServer server([&](const HttpRequest &) {
        std::unique_lock<std::mutex> g(m);
        int k = ++n;
        if (k == 1)
            cv.wait_for(g, 20s, [&] { return release; });
        return reply(k == 2 ? 503 : 200, "1");
    });
    connector_t *c = make(server.url() + "/sms");
    c->flags3 |= CONNECTOR_FLAG3_CSM;
    // Long enough that a wait for it after a reply would leave the second entry pending.
    c->idletimeout = 60;
    std::string first = queue(entry());
    std::string second = queue(entry());
    start();
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 1; }, 10000ms)) << mainlog();
    ASSERT_TRUE(wait_until([&] { return csm_state_of(instance()) == CSM_STATE_WINDOW_FULL; },
                           10000ms))
        << mainlog();
    EXPECT_EQ(server.requests().size(), 1u) << "a second request went before the reply";
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(fate(first), Fate::Accepted) << mainlog();
    EXPECT_EQ(fate(second), Fate::Retried) << mainlog();
    EXPECT_EQ(server.requests().size(), 2u);

    // The 503 holds the connector for its RETRYTIME: a fresh one for the unanswered request.
    stop();
    HttpReply silent;
    silent.hold = true;
    HttpServer mute([&](const HttpRequest &) { return silent; });
    c = make(mute.url() + "/sms");
    c->flags3 |= CONNECTOR_FLAG3_CSM;
    // Two seconds leave the fresh session ample time to send before it idles out.
    c->idletimeout = 2;
    std::string third = queue(entry());
    start();
    // Unanswered is no refusal: the message goes again later.
    EXPECT_EQ(fate(third, 20000ms), Fate::Retried) << mainlog();
    EXPECT_TRUE(wait_until([&] { return mute.abandoned() == 1; }, 10000ms)) << mainlog();
}

} // namespace
