// The aggregator and lookup formats of the outgoing HTTP connector and its keyword
// batches, against the test HTTP server: requests byte for byte as the service receives
// them, what each reply makes of the entry, and that no value of a message adds a
// parameter, a line or a section to a request.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/dlr.h"
#include "message/message.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/connectorinstances.h"
#include "runtime/memory.h"
#include "runtime/url.h"
#include "support/httpclient.h"
#include "support/httpoutfixture.h"
#include "support/httpserver.h"
#include "web/httpio.h"
#include "web/httpoperator.h"
#include "web/httprequest.h"

namespace {

using namespace std::chrono_literals;

HttpReply answer(int status, std::string body = "")
{
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// The value of name in a form body or query, URL-decoded; "" when absent.
std::string form_value(const std::string &form, const std::string &name)
{
    size_t at = 0;
    while (at <= form.size()) {
        size_t amp = form.find('&', at);
        std::string pair = form.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        if (pair.rfind(name + "=", 0) == 0) {
            std::string v = pair.substr(name.size() + 1);
            v.resize((size_t)unescape_url(v.data(), (int)v.size()));
            return v;
        }
        if (amp == std::string::npos)
            break;
        at = amp + 1;
    }
    return "";
}

// ---- Mobileway ------------------------------------------------------------------------

// The Mobileway body byte for byte, with Basic credentials and no content type; a text
// with lines, "&" and "=" goes as it is, but one with a line that would open a section is
// refused before anything is sent.
TEST_F(HttpOut, MobilewayBodyIsLineOrientedAndNoTextOpensASection)
{
    HttpServer server([](const HttpRequest &) { return answer(200, "<body>\n0\n"); });
    connector_t *c = make(server.url() + "/mw", SUBPROTOCOL_MOBILEWAY);
    connector_option_add(c, MGP_KEY_USERNAME, "gw");
    connector_option_add(c, MGP_KEY_PASSWORD, "pw");
    struct Case {
        const char *name;
        std::string text;
        const char *msgclass; // NULL: none
        int vp;               // 0: none
        std::string tail;     // what follows the Subject line
    };
    const Case cases[] = {
        {"class and an hour", "hello", "1", 3600,
         "[MSISDN]\nList=4670002\n\n[MESSAGE]\nText=hello\n\nClass=1\nValidityPeriod=60m\n"},
        {"59 seconds", "hello", nullptr, 59,
         "[MSISDN]\nList=4670002\n\n[MESSAGE]\nText=hello\n\nValidityPeriod=0m\n"},
        {"no validity", "hello", nullptr, 0, "[MSISDN]\nList=4670002\n\n[MESSAGE]\nText=hello\n\n"},
        {"lines, & and =", "a&b=c\nList=1 2", nullptr, 0,
         "[MSISDN]\nList=4670002\n\n[MESSAGE]\nText=a&b=c\nList=1 2\n\n"},
        {"empty text", "", nullptr, 0, "[MSISDN]\nList=4670002\n\n"},
    };
    std::vector<std::string> ids;
    for (const Case &k : cases) {
        QE *qe = entry(k.text);
        if (k.msgclass != nullptr)
            qe_option_add(qe, MGP_KEY_MSGCLASS, k.msgclass);
        if (k.vp > 0)
            qe_option_replaceint(qe, MGP_KEY_VP, k.vp);
        ids.push_back(queue(qe));
    }
    std::string refused = queue(entry("hi\n[MSISDN]\nList=999"));
    QE *split = entry("hello");
    qe_option_replace(split, MGP_KEY_DESTADDR, "4670002\n[MESSAGE]");
    std::string refused_dest = queue(split);
    start();
    for (const std::string &id : ids)
        ASSERT_EQ(fate(id), Fate::Accepted) << mainlog();
    for (const std::string &id : {refused, refused_dest}) {
        EXPECT_EQ(fate(id), Fate::Failed) << mainlog();
        EXPECT_EQ(end_status(id), MGP_STATUS_FAILED);
    }
    EXPECT_NE(mainlog().find("destination with a line break"), std::string::npos);
    EXPECT_FALSE(counted());
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), std::size(cases)) << "the refused text was sent";
    for (size_t i = 0; i < reqs.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        std::string body = "Version=2.0\nSubject=" + ids[i] + "\n\n" + cases[i].tail;
        EXPECT_EQ(reqs[i].raw, "POST /mw HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Authorization: Basic Z3c6cHc=\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
    }
}

// The code after a "<body>" line (any case) decides; without one the HTTP status stands;
// a line that is no code is no acceptance.
TEST_F(HttpOut, MobilewayBodyCodeDecides)
{
    struct Case {
        const char *name;
        HttpReply reply;
        Fate fate;
    };
    const Case cases[] = {
        {"upper-case tag, 0", answer(200, "x\n<BODY>\n0\n"), Fate::Accepted},
        {"code 12", answer(200, "<body>\n12\n"), Fate::Failed},
        {"no tag", answer(200, "whatever"), Fate::Accepted},
        {"tag without a code", answer(200, "<body>\nno\n"), Fate::Failed},
        {"tag at the end", answer(200, "<body>"), Fate::Failed},
        {"code 0 over a 500", answer(500, "<body>\n0\n"), Fate::Accepted},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        HttpServer server([&](const HttpRequest &) { return k.reply; });
        make(server.url() + "/mw", SUBPROTOCOL_MOBILEWAY);
        std::string id = queue(entry());
        start();
        EXPECT_EQ(std::string(fate_name(fate(id))), fate_name(k.fate)) << mainlog();
        stop();
        logs.restart();
    }
}

// ---- Swapcom --------------------------------------------------------------------------

// The Swapcom query: flags from class, character code and header, every value
// URL-encoded (a blank or "&" in a sender or text cannot split the request).
TEST_F(HttpOut, SwapcomQueryCarriesFlagsAndEncodedValues)
{
    HttpServer server([](const HttpRequest &) { return answer(200, "Status=0\n"); });
    connector_t *c = make(server.url() + "/sw", SUBPROTOCOL_SWAPCOM);
    connector_option_add(c, MGP_KEY_USERNAME, "gw user");
    connector_option_add(c, MGP_KEY_PASSWORD, "p&w");
    const std::string creds = "/sw?UserName=gw+user&Password=p%26w&DA=4670002&SOA=4670001&";
    QE *latin = entry("hello");
    qe_option_replaceint(latin, MGP_KEY_CHARCODE, 3);
    qe_option_add(latin, MGP_KEY_MSGCLASS, "2");
    QE *udh = entry("hello");
    qe_option_replaceint(udh, MGP_KEY_CHARCODE, 3);
    qe_option_add(udh, MGP_KEY_MSGCLASS, "2");
    const unsigned char header[] = {0x05, 0x00, 0x03, 0x01, 0x02, 0x01};
    int udhlen = 0;
    qe_update_udh(udh, header, &udhlen, 6, 0);
    QE *ucs2 = entry("");
    qe_option_replace2(ucs2, MGP_KEY_MESSAGE, "\x00h\x00i", 4);
    qe_option_replaceint(ucs2, MGP_KEY_CHARCODE, 4);
    QE *bin = entry("");
    qe_option_replace2(bin, MGP_KEY_MESSAGE, "\x01\xff", 2);
    qe_option_replaceint(bin, MGP_KEY_CHARCODE, 2);
    QE *odd = entry("a&b=c d\nx");
    qe_option_replaceint(odd, MGP_KEY_CHARCODE, 3);
    qe_option_replace(odd, MGP_KEY_SOURCEADDR, "My Shop&Co");
    std::vector<std::string> ids;
    for (QE *qe : {latin, udh, ucs2, bin, odd})
        ids.push_back(queue(qe));
    start();
    for (const std::string &id : ids)
        ASSERT_EQ(fate(id), Fate::Accepted) << mainlog();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 5u);
    for (const HttpRequest &r : reqs) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.raw.find("Authorization"), std::string::npos) << r.raw;
    }
    EXPECT_EQ(reqs[0].target, creds + "Flags=20&Content=hello");
    EXPECT_EQ(reqs[1].target, creds + "Flags=69652&UDH=050003010201&Content=hello");
    EXPECT_EQ(reqs[2].target.rfind(creds + "Flags=16384&Content=", 0), 0u) << reqs[2].target;
    EXPECT_EQ(form_value(reqs[2].target.substr(4), "Content"), "hi");
    EXPECT_EQ(reqs[3].target, creds + "Flags=69632&Content=01FF");
    EXPECT_EQ(reqs[4].target, "/sw?UserName=gw+user&Password=p%26w&DA=4670002&SOA=My+Shop%26Co"
                              "&Flags=0&Content=a%26b%3Dc+d%0Ax");
}

// "Status=" lines of the body: the last one decides, 0 meaning accepted.
TEST_F(HttpOut, SwapcomLastStatusLineDecides)
{
    struct Case {
        const char *name;
        HttpReply reply;
        Fate fate;
    };
    const Case cases[] = {
        {"3 then 0", answer(200, "Status=3\nText=x\nStatus=0\n"), Fate::Accepted},
        {"0 then 3", answer(200, "Status=0\nStatus=3\n"), Fate::Failed},
        {"no status line", answer(200, "ok"), Fate::Accepted},
        {"not a number", answer(200, "Status=abc\n"), Fate::Failed},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        HttpServer server([&](const HttpRequest &) { return k.reply; });
        make(server.url() + "/sw", SUBPROTOCOL_SWAPCOM);
        std::string id = queue(entry());
        start();
        EXPECT_EQ(std::string(fate_name(fate(id))), fate_name(k.fate)) << mainlog();
        stop();
        logs.restart();
    }
}

// ---- Lookups --------------------------------------------------------------------------

// The lookup requests: a GET of the expanded template whatever DEFAULT_SMSCOP says;
// Syniverse without credentials, Tyntec with the connector's own (never the entry's URL)
// and asking for JSON; a Tyntec reply is judged by its status alone.
TEST_F(HttpOut, LookupRequestsAreGetsOfTheTemplate)
{
    std::atomic<int> status{200};
    HttpServer server([&](const HttpRequest &) { return answer(status.load(), "{}"); });
    for (subprotocol_t sub : {SUBPROTOCOL_SYNIVERSE_HLR, SUBPROTOCOL_TYNTEC_HLR}) {
        SCOPED_TRACE(sub);
        connector_t *c = make(server.url() + "/hlr?msisdn={DESTADDR}", sub);
        c->xauth = 256;
        c->authusername = xstrdup("gw");
        c->authpassword = xstrdup("pw");
        c->flags |= CONNECTOR_FLAG_NODLR;
        start();
        ASSERT_EQ(fate(queue(entry())), Fate::Accepted) << mainlog();
        stop();
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].raw, "GET /hlr?msisdn=4670002 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(reqs[1].raw, "GET /hlr?msisdn=4670002 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Authorization: Basic Z3c6cHc=\r\nAccept: application/json\r\n\r\n");
    status = 404;
    make(server.url() + "/hlr?msisdn={DESTADDR}", SUBPROTOCOL_TYNTEC_HLR);
    start();
    EXPECT_EQ(fate(queue(entry())), Fate::Failed) << mainlog();
}

// The Syniverse reply read into the lookup fields: the line found anywhere in the body;
// nothing for a body without it or a status other than 200.
TEST(SyniverseReply, LookupLineIsFoundAnywhereInTheBody)
{
    struct Case {
        const char *name;
        int status;
        std::string body;
        int result;
        std::vector<std::string> fields; // hlrstatus, id, msc, mcc, mnc
    };
    const Case cases[] = {
        {"delivered", 200, "0|ok|ABC123|1|2||491720|262|01", 0,
         {"0", "ABC123", "491720", "262", "01"}},
        {"after other lines", 200, "<html>\nresult: 9|absent subscriber|X9|7|8||1|2|3\n", 0,
         {"9", "X9", "1", "2", "3"}},
        {"no match", 200, "0|OK|abc|1|2||3|4|5", 0, {"", "", "", "", ""}},
        {"status 500", 500, "0|ok|ABC123|1|2||491720|262|01", -1, {"", "", "", "", ""}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        http_response_t *resp = http_response_create();
        resp->status = k.status;
        vbuf_append(&resp->data, k.body.c_str());
        EXPECT_EQ(http_parse_response_syniverse_hlr(nullptr, resp), k.result);
        const vbuf_t *got[] = {&resp->hlrstatus, &resp->id, &resp->msc, &resp->mcc, &resp->mnc};
        for (size_t i = 0; i < 5; i++)
            EXPECT_EQ(std::string(vbuf_notnull(got[i])), k.fields[i]) << i;
        http_response_destroy(resp);
    }
}

// The reports the Syniverse replies make: the lookup status mapped to a report status and
// error code, keyed by the reply's id; a failed reply, or one without the lookup line,
// makes none.
struct SeenReport {
    int status;
    std::string err, key, msc, mcc, mnc;
};
std::vector<SeenReport> g_reports;
void record_report(connectorchild_t *, int, dlrinfo_t *info)
{
    g_reports.push_back({(int)info->status, vbuf_notnull(&info->err), vbuf_notnull(&info->keyword),
                         vbuf_notnull(&info->msc), vbuf_notnull(&info->mcc),
                         vbuf_notnull(&info->mnc)});
}

TEST_F(HttpOut, SyniverseReportOnlyForAFoundLookup)
{
    make("127.0.0.1:9/hlr", SUBPROTOCOL_SYNIVERSE_HLR);
    struct Hook {
        decltype(dlr_services.plugin_dlr) saved = dlr_services.plugin_dlr;
        Hook() { dlr_services.plugin_dlr = record_report; }
        ~Hook() { dlr_services.plugin_dlr = saved; }
    } hook;
    struct Case {
        int status;
        std::string body;
        int reports;       // 0 or 1
        int report_status; // of the report made
        const char *err;
    };
    const Case cases[] = {
        {200, "0|ok|K0|1|2||11|262|01", 1, MGP_STATUS_DELIVERED, ""},
        {200, "5|rejected|K5|1|2||11|262|01", 1, MGP_STATUS_REJECTED, ""},
        {200, "3|failed|K3|1|2||11|262|01", 1, MGP_STATUS_FAILED, "9"},
        {200, "31|failed|K31|1|2||11|262|01", 1, MGP_STATUS_FAILED, "9"},
        {200, "241|failed|K241|1|2||11|262|01", 1, MGP_STATUS_FAILED, "9"},
        {200, "9|absent|K9|1|2||11|262|01", 1, MGP_STATUS_FAILED, "1"},
        {200, "7|other|K7|1|2||11|262|01", 1, MGP_STATUS_UNKNOWN, ""},
        {500, "0|ok|K0|1|2||11|262|01", 0, 0, ""},
        {200, "nothing found", 0, 0, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.body + " " + std::to_string(k.status));
        g_reports.clear();
        http_response_t *resp = http_response_create();
        resp->status = k.status;
        vbuf_append(&resp->data, k.body.c_str());
        http_parse_response_syniverse_hlr(t->cc, resp);
        http_handle_hlr_syniverse(t->cc, resp);
        http_response_destroy(resp);
        ASSERT_EQ((int)g_reports.size(), k.reports);
        if (k.reports == 0)
            continue;
        const SeenReport &r = g_reports[0];
        EXPECT_EQ(r.status, k.report_status);
        EXPECT_EQ(r.err, k.err);
        EXPECT_EQ(r.key, "K" + k.body.substr(0, k.body.find('|')));
        EXPECT_EQ(r.msc + "/" + r.mcc + "/" + r.mnc, "11/262/01");
    }
}

// ---- Keyword batches ------------------------------------------------------------------

std::atomic<time_t> g_kq_now{100000};
time_t test_kq_clock(void)
{
    return g_kq_now.load();
}

struct Batches : HttpOut {
    void TearDown() override
    {
        HttpOut::TearDown();
        kq_clock = nullptr;
    }
    connector_t *batching(const std::string &address, int per_request = 3)
    {
        connector_t *c = make(address);
        c->messages_per_request = per_request;
        return c;
    }
    QE *keyed(const std::string &text, const char *keyword = "news")
    {
        QE *qe = entry(text);
        if (keyword != nullptr)
            qe_option_add(qe, MGP_KEY_KEYWORD, keyword);
        return qe;
    }
};

// What xmllint reads from the Content of a batch: the XPath's result, or "ERROR".
std::string xpath(const std::string &xml, const std::string &path)
{
    ProgramRun r = run_program({"xmllint", "--xpath", path, "-"}, xml);
    if (r.code != 0)
        return "ERROR: " + r.err;
    if (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.out;
}

// Three entries of one keyword make one request: the connector's credentials and batch
// options in the query, the request id, the URL-encoded document with three messages
// (texts with markup, "&" and lines escaped) and the keyword in the body.
TEST_F(Batches, ThreeEntriesOfAKeywordMakeOneRequest)
{
    if (!program_installed("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    HttpServer server([](const HttpRequest &) { return answer(200, "OK"); });
    connector_t *c = batching(server.url() + "/arcor");
    connector_option_add(c, MGP_KEY_USERNAME, "gw user");
    connector_option_add(c, MGP_KEY_PASSWORD, "p&w");
    connector_option_add(c, MGP_KEY_ARCOR_MOD, "m1");
    std::vector<std::string> texts = {"<b>bold</b> & co", "line one\nline=two", "caf\xc3\xa9"};
    std::vector<std::string> ids;
    for (const std::string &text : texts) {
        QE *qe = keyed(text);
        qe_option_replaceint(qe, MGP_KEY_CHARCODE, 32);
        qe_option_add(qe, MGP_KEY_ARCOR_FUNC, "f 1");
        if (ids.empty())
            qe_option_add(qe, MGP_KEY_ORIGIN, "prv&1");
        ids.push_back(queue(qe));
    }
    start();
    for (const std::string &id : ids)
        ASSERT_EQ(fate(id), Fate::Accepted) << mainlog();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/arcor?Mod=m1&UserID=gw+user&Password=p%26w&Func=f+1");
    EXPECT_EQ(reqs[0].content_type, "application/x-www-form-urlencoded");
    const std::string &body = reqs[0].body;
    EXPECT_EQ(body.rfind("RequestID=%2D", 0), 0u) << body;
    EXPECT_EQ(body.substr(body.size() - 13), "&Keyword=news") << body;
    std::string xml = form_value(body, "Content");
    EXPECT_EQ(xpath(xml, "count(/MESSAGES/SMS2HTTP_MSG)"), "3");
    for (size_t i = 0; i < texts.size(); i++) {
        std::string n = std::to_string(i + 1);
        EXPECT_EQ(xpath(xml, "string(/MESSAGES/SMS2HTTP_MSG[" + n + "]/SMS)"), texts[i]);
        EXPECT_EQ(xpath(xml, "string(/MESSAGES/SMS2HTTP_MSG[" + n + "]/RECEIVER)"), "4670002");
        EXPECT_EQ(xpath(xml, "string(/MESSAGES/SMS2HTTP_MSG[" + n + "]/ORIGINATOR)"), "4670001");
    }
    EXPECT_EQ(xpath(xml, "string(/MESSAGES/SMS2HTTP_MSG[1]/SMS/@TYPE)"), "ALPHANUM");
    EXPECT_EQ(xpath(xml, "string(/MESSAGES/SMS2HTTP_MSG[1]/SOURCE_PRV)"), "prv&1");
    EXPECT_EQ(xpath(xml, "count(//SOURCE_PRV)"), "1");
    // One time stamp for the batch, as DD.MM.YYYY hh.mm.ss.
    EXPECT_EQ(xpath(xml, "count(//TIMESTAMP[. = /MESSAGES/SMS2HTTP_MSG[1]/TIMESTAMP])"), "3");
    std::string stamp = xpath(xml, "string(/MESSAGES/SMS2HTTP_MSG[1]/TIMESTAMP)");
    std::string form = stamp;
    for (char &ch : form)
        if (ch >= '0' && ch <= '9')
            ch = 'D';
    EXPECT_EQ(form, "DD.DD.DDDD DD.DD.DD") << stamp;
}

// A single entry waits until its queue is more than 3 seconds old, then goes alone; an
// entry without KEYWORD goes without a Keyword pair.
TEST_F(Batches, LoneEntryGoesOnceItsQueueIsOld)
{
    HttpServer server([](const HttpRequest &) { return answer(200, "ok fine"); });
    batching(server.url() + "/arcor");
    kq_clock = test_kq_clock;
    std::string id = queue(keyed("alone", nullptr));
    start();
    // Taken into its keyword queue, it waits there: 3 seconds are not more than 3.
    ASSERT_TRUE(wait_until([&] {
        return mainlog().find("kq_add: web1 qe " + id + " ") != std::string::npos;
    })) << mainlog();
    g_kq_now += 3;
    EXPECT_FALSE(wait_until([&] { return !server.requests().empty(); }, 2500ms));
    g_kq_now += 1;
    ASSERT_EQ(fate(id), Fate::Accepted) << mainlog();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body.find("Keyword"), std::string::npos) << reqs[0].body;
    EXPECT_NE(mainlog().find("seconds old queue for keyword `'"), std::string::npos);
}

// A reply the service gave decides for good (500 and an answer not "ok" fail without
// retry), also when its body then broke.
TEST_F(Batches, AnsweredReplyDecidesForGood)
{
    struct Case {
        const char *name;
        HttpReply reply;
        Fate fate;
    };
    HttpReply cut = answer(200, "OK and more");
    cut.cut = true;
    const Case cases[] = {
        {"500", answer(500, "down"), Fate::Failed},
        {"not ok", answer(200, "error 7"), Fate::Failed},
        {"empty", answer(200, ""), Fate::Accepted},
        // Its 2xx status line arrived: the service took the batch, judged by what came.
        {"200 whose body a close cuts", cut, Fate::Accepted},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        HttpServer server([&](const HttpRequest &) { return k.reply; });
        batching(server.url() + "/arcor", 2);
        std::string a = queue(keyed("one"));
        std::string b = queue(keyed("two"));
        start();
        EXPECT_EQ(std::string(fate_name(fate(a))), fate_name(k.fate)) << mainlog();
        EXPECT_EQ(std::string(fate_name(fate(b))), fate_name(k.fate)) << mainlog();
        stop();
        logs.restart();
    }
}

// Two batching connectors keep their queues apart: each message leaves through the
// connector it was routed to, to that connector's address with its credentials.
TEST_F(Batches, TwoConnectorsNeverMixTheirMessages)
{
    HttpServer first([](const HttpRequest &) { return answer(200, "OK"); });
    HttpServer second([](const HttpRequest &) { return answer(200, "OK"); });
    kq_clock = test_kq_clock;
    connector_t *c1 = batching(first.url() + "/one", 2);
    connector_option_add(c1, MGP_KEY_USERNAME, "u1");
    std::unique_ptr<TestConnector> other = build("web2", second.url() + "/two");
    connector_t *c2 = other->conn;
    c2->messages_per_request = 2;
    connector_option_add(c2, MGP_KEY_USERNAME, "u2");
    start();
    ASSERT_EQ(connector_register_outgoing(c2), 0);
    std::string a = queue(keyed("for one"));
    std::string b = queue(keyed("for two"), c2);
    ASSERT_TRUE(wait_until([&] {
        return mainlog().find("kq_add: web2 qe " + b + " ") != std::string::npos;
    })) << mainlog();
    std::string c = queue(keyed("for one again"));
    EXPECT_EQ(fate(a), Fate::Accepted) << mainlog();
    EXPECT_EQ(fate(c), Fate::Accepted) << mainlog();
    EXPECT_EQ(end_status(b), -1) << "sent with the other connector's batch";
    auto r1 = first.requests();
    ASSERT_EQ(r1.size(), 1u);
    EXPECT_EQ(r1[0].target, "/one?UserID=u1");
    std::string xml = form_value(r1[0].body, "Content");
    EXPECT_NE(xml.find("for one<"), std::string::npos) << xml;
    EXPECT_NE(xml.find("for one again<"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("for two"), std::string::npos) << xml;
    // The lone entry of the second connector goes to its own address once its queue is old.
    g_kq_now += 4;
    EXPECT_TRUE(wait_until([&] { return end_status(b) >= 0; }, 15000ms)) << mainlog();
    EXPECT_EQ(end_status(b), MGP_STATUS_DELIVERED);
    halt(c2);
    auto r2 = second.requests();
    ASSERT_EQ(r2.size(), 1u);
    EXPECT_EQ(r2[0].target, "/two?UserID=u2");
    EXPECT_NE(form_value(r2[0].body, "Content").find("for two<"), std::string::npos);
}

// Three instances batch one connector's entries of three keywords at once: every entry is
// sent exactly once, in a batch of its own keyword, and accepted.
TEST_F(Batches, InstancesShareTheQueuesWithoutLosingOrDoublingAMessage)
{
    HttpServer server([](const HttpRequest &) { return answer(200, "OK"); });
    connector_t *c = batching(server.url() + "/arcor", 4);
    c->instances = 3;
    const int n = 60;
    const char *keywords[] = {"a", "b", "c"};
    std::vector<std::string> ids;
    start();
    for (int i = 0; i < n; i++)
        ids.push_back(queue(keyed("m" + std::to_string(i), keywords[i % 3])));
    for (const std::string &id : ids)
        ASSERT_EQ(fate(id), Fate::Accepted) << mainlog();
    std::map<std::string, int> seen;
    for (const HttpRequest &r : server.requests()) {
        std::string keyword = form_value(r.body, "Keyword");
        std::string xml = form_value(r.body, "Content");
        for (size_t at = xml.find("<SMS TYPE=\"ALPHANUM\">"); at != std::string::npos;
             at = xml.find("<SMS TYPE=\"ALPHANUM\">", at + 1)) {
            size_t from = at + 21, to = xml.find('<', from);
            std::string text = xml.substr(from, to - from);
            seen[text]++;
            EXPECT_EQ(keyword, keywords[std::stoi(text.substr(1)) % 3]) << text;
        }
    }
    EXPECT_EQ((int)seen.size(), n);
    for (const auto &[text, count] : seen)
        EXPECT_EQ(count, 1) << text;
}

// Request ids stay unique and their counts grow by one per batch under several threads.
TEST(KeywordBatches, RequestIdsAreUniqueUnderThreads)
{
    const int threads = 8, per = 500;
    std::vector<std::vector<std::string>> got((size_t)threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++)
        pool.emplace_back([&, i] {
            for (int k = 0; k < per; k++)
                got[(size_t)i].push_back(kq_requestid(1000, 5));
        });
    for (std::thread &th : pool)
        th.join();
    std::set<long> counts;
    for (const auto &list : got)
        for (const std::string &id : list) {
            ASSERT_EQ(id.rfind("-1000-5-", 0), 0u) << id;
            counts.insert(std::stol(id.substr(id.rfind('-') + 1)));
        }
    ASSERT_EQ(counts.size(), (size_t)(threads * per));
    EXPECT_EQ(*counts.rbegin() - *counts.begin(), threads * per - 1);
}

} // namespace
