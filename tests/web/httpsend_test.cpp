// "/bin/send" on requests built by hand: what each parameter does to the message that
// reaches the core, the rows of the reply byte for byte, refused destinations among
// accepted ones, the busy check, credits and plug-in refusals.
#include "web/httpsend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccqueue.h"
#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/connectorinit.h"
#include "daemon/dynconf3.h"
#include "message/dlr.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "message/udh.h"
#include "plugin/plugin.h"
#include "plugin/pluginrequest.h"
#include "runtime/charset.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/regexp.h"
#include "runtime/xstring.h"
#include "store/accessuser.h"
#include "store/ipaccess.h"
#include "store/qedb.h"
#include "support/ccqueuefixture.h"
#include "support/dlrfixture.h"
#include "support/httpfixture.h"
#include "web/httprequest.h"
#include "web/httpresponse.h"

namespace {

using Req = std::unique_ptr<http_request_t, void (*)(http_request_t *)>;

Req own(http_request_t *req)
{
    return Req(req, http_request_free);
}

const std::string LOGIN = "/bin/send?USERNAME=alice&PASSWORD=pw";

std::string option(QE *qe, int key)
{
    int len = 0;
    const char *text = qe_option_get2(qe, key, &len);
    return text != nullptr ? std::string(text, (size_t)len) : "(none)";
}

std::string udh_hex(QE *qe)
{
    vbuf_t hex;
    vbuf_init0(&hex);
    udh_generatehex(qe->udh, &hex);
    std::string s = vbuf_notnull(&hex);
    vbuf_freeptr(&hex);
    return s.empty() ? "(none)" : s;
}

pcre2_code *anchored(const char *pattern)
{
    int err = 0;
    PCRE2_SIZE off = 0;
    return pcre2_compile((PCRE2_SPTR)pattern, PCRE2_ZERO_TERMINATED, PCRE2_ANCHORED, &err, &off,
                         nullptr);
}

struct HttpSendTest : HttpHandlerTest {
    // Destinations that do not start with 49 are refused by the connector.
    void only_49()
    {
        in.connector->settings->valid_destaddr_in = anchored("49[0-9]+");
    }
    // The rows of a text reply: "id\nstatus\ntext\r\n" each; "OK:dest" stands for the row of
    // the queued entry of that destination, "OK" for the next entry in queue order.
    std::string ok_rows(const std::vector<std::string> &rows)
    {
        std::string want;
        std::vector<QE *> q = queued();
        size_t n = 0;
        for (const std::string &r : rows) {
            if (r.rfind("OK", 0) != 0) {
                want += r;
                continue;
            }
            std::string id = "?";
            for (QE *qe : q)
                if (r.size() > 3 && option(qe, MGP_KEY_DESTADDR) == r.substr(3))
                    id = qe_id_s(qe);
            if (r == "OK" && n < q.size())
                id = qe_id_s(q[n++]);
            want += id + "\n0\nOK\r\n";
        }
        return want;
    }
};

TEST_F(HttpSendTest, EveryDestinationGetsItsOwnMessageAndRowInOrder)
{
    Req req = own(get(LOGIN + "&DESTADDR=4911&DESTADDR=4922&MESSAGE=hello+you"));
    ASSERT_EQ(http_exec_send(req.get()), 0);
    std::vector<QE *> q = queued();
    ASSERT_EQ(q.size(), 2u);
    for (QE *qe : q) {
        EXPECT_EQ(option(qe, MGP_KEY_MESSAGE), "hello you");
        EXPECT_EQ(option(qe, MGP_KEY_USERNAME), "alice");
    }
    EXPECT_NE(std::string(qe_id_s(q[0])), qe_id_s(q[1]));
    EXPECT_EQ(body_of(req.get()), ok_rows({"OK:4911", "OK:4922"}));
    EXPECT_EQ(req->status, 200);
    EXPECT_STREQ(req->username, "alice");
    EXPECT_EQ(logged_in(), "alice");
}

// Each parameter of a request as the message that reaches the core shows it.
TEST_F(HttpSendTest, ParametersAreTakenByTheirRules)
{
    const struct {
        const char *what;
        std::string query;
        int flags, flags2; // connector flag words
        int key;           // the option looked at; 0: the UDH
        std::string want;
    } cases[] = {
        {"UDH with its length byte", "&UDH=050003010201", 0, 0, 0, "050003010201"},
        {"UDH without it", "&UDH=0003010201", 0, 0, 0, "050003010201"},
        {"CHARCODE 4 and hexadecimal UCS-2", "&CHARCODE=4&MESSAGE=00410042", 0, 0,
         MGP_KEY_MESSAGE, std::string("\0A\0B", 4)},
        {"CHARCODE by name", "&CHARCODE=UCS2&MESSAGE=0041", 0, 0, MGP_KEY_CHARCODE, "4"},
        {"DLRADDRESS asks for a report", "&DLRADDRESS=http://x", 0, 0, MGP_KEY_DLR, "1"},
        // A request for no report leaves the entry without DLR.
        {"DLR=0 before DLRADDRESS stays", "&DLR=0&DLRADDRESS=http://x", 0, 0, MGP_KEY_DLR, "-1"},
        {"no DLR", "", 0, 0, MGP_KEY_DLR, "-1"},
        {"the DLRADDRESS itself", "&DLRADDRESS=a&DLRADDRESS=b", 0, 0, MGP_KEY_DLRADDRESS, "b"},
        {"ROUTE without ALLOWROUTE or permission", "&ROUTE=out", 0, 0, MGP_KEY_ROUTE, "(none)"},
        {"ROUTE with ALLOWROUTE", "&ROUTE=out", CONNECTOR_FLAG_ALLOWROUTE, 0, MGP_KEY_ROUTE,
         "out"},
        {"XUSERNAME without permission", "&XUSERNAME=bob", 0, 0, MGP_KEY_XUSERNAME, "(none)"},
        {"an unknown name is dropped", "&FOO=1", 0, 0, MGP_KEY_CUSTOM_OPTION, "(none)"},
        {"an unknown name with ALLOW_CUSTOM_OPTIONS_IN", "&FOO=1", 0,
         CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN, MGP_KEY_CUSTOM_OPTION, "\x03" "FOO1"},
        {"CUSTOM_OPTION without ALLOW_CUSTOM_OPTIONS_IN", "&CUSTOM_OPTION=FOO%3D1", 0, 0,
         MGP_KEY_CUSTOM_OPTION, "(none)"},
        {"CUSTOM_OPTION with it", "&CUSTOM_OPTION=FOO%3D1", 0,
         CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN, MGP_KEY_CUSTOM_OPTION, "\x03" "FOO1"},
        // A key without a keyword is a custom option: only where the connector takes those.
        {"a number without keyword", "&225=77", 0, 0, 225, "(none)"},
        {"a number without keyword with ALLOW_CUSTOM_OPTIONS_IN", "&225=77", 0,
         CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN, 225, "77"},
        {"a keyword given as its number, octal", "&0156=5", 0, 0, MGP_KEY_HPLMNADDR, "5"},
        {"a system keyword is not taken", "&CONNECTOR=forged", 0, 0, MGP_KEY_CONNECTOR, "in"},
        {"ORIGIN is never taken", "&ORIGIN=x", 0, 0, 150, "(none)"},
        {"STATUS only on reports", "&STATUS=3", 0, 0, 61, "8"},
        {"XSER_EXTRA decoded", "&XSER_EXTRA=4142", 0, 0, 181, "AB"},
        {"XSER_EXTRA not hexadecimal is dropped", "&XSER_EXTRA=41G", 0, 0, 181, "(none)"},
        {"no MSGTYPE", "", 0, 0, MGP_KEY_MSGTYPE, "1"},
        {"MSGTYPE 0 takes DEFAULT_MSGTYPE", "&MSGTYPE=0", 0, 0, MGP_KEY_MSGTYPE, "2"},
        {"X-Forwarded-For is not a parameter", "&REMOTEIP=1.2.3.4", 0, 0, MGP_KEY_REMOTEIP,
         "10.1.1.1"},
    };
    in.connector->default_msgtype = MGP_MSGTYPE_NUMERIC;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        in.connector->flags = c.flags;
        in.connector->flags2 = c.flags2;
        Req req = own(get(LOGIN + "&DESTADDR=4911&MESSAGE=hi" + c.query));
        ASSERT_EQ(http_exec_send(req.get()), 0) << body_of(req.get());
        std::vector<QE *> q = queued();
        ASSERT_EQ(q.size(), 1u) << body_of(req.get());
        if (c.key == 0)
            EXPECT_EQ(udh_hex(q[0]), c.want);
        else if (c.key == MGP_KEY_DLR || c.key == MGP_KEY_MSGTYPE || c.key == 61 ||
                 c.key == MGP_KEY_CHARCODE)
            EXPECT_EQ(std::to_string(qe_option_getint(q[0], c.key, -1)), c.want);
        else
            EXPECT_EQ(option(q[0], c.key), c.want);
        free_queued(out.connector);
    }
}

// X-Forwarded-For names the client only from a peer (10.1.1.1 here) listed in the
// connector's TRUSTED_PROXIES; from anyone else REMOTEIP stays the socket's address.
TEST_F(HttpSendTest, ForwardedForIsTakenOnlyFromATrustedProxy)
{
    const struct {
        const char *what;
        const char *trusted; // TRUSTED_PROXIES, nullptr: not set
        const char *xff, *port;
        const char *want_ip, *want_port;
    } cases[] = {
        {"no trusted proxies", nullptr, "192.0.2.7", "4711", "10.1.1.1", "(none)"},
        {"peer not among them", "10.2.0.0/16 127.0.0.1", "192.0.2.7", "4711", "10.1.1.1",
         "(none)"},
        {"trusted peer", "10.1.1.0/24", "192.0.2.7", "4711", "192.0.2.7", "4711"},
        {"the item the proxy added", "10.1.1.1", "203.0.113.9, 192.0.2.7", nullptr,
         "192.0.2.7", "(none)"},
        {"IPv6 client", "10.1.1.1", "2001:db8::1", nullptr, "2001:db8::1", "(none)"},
        {"not an address", "10.1.1.1", "192.0.2.7\n002:x", "99999", "10.1.1.1", "(none)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pbuf_free_ptr(&in.connector->trusted_proxies);
        if (c.trusted != nullptr) {
            in.connector->trusted_proxies = pbuf_create(4, 4, ipaccess_entry_free);
            accessaddr_parse_to_pbuf(c.trusted, in.connector->trusted_proxies);
        }
        Req req = own(get(LOGIN + "&DESTADDR=4911&MESSAGE=hi"));
        req->remote_host = xstrdup(c.xff);
        req->remote_port = c.port != nullptr ? xstrdup(c.port) : nullptr;
        ASSERT_EQ(http_exec_send(req.get()), 0) << body_of(req.get());
        std::vector<QE *> q = queued();
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(option(q[0], MGP_KEY_REMOTEIP), c.want_ip);
        EXPECT_EQ(option(q[0], MGP_KEY_REMOTEPORT), c.want_port);
        free_queued(out.connector);
    }
    pbuf_free_ptr(&in.connector->trusted_proxies);
}

// Requests that fail before any message is made: the rows so far, result -1, nothing queued.
TEST_F(HttpSendTest, RequestsThatFailQueueNothing)
{
    only_49();
    const struct {
        const char *what;
        std::string target;
        int flags;
        std::string rows;
        int status;
    } cases[] = {
        {"no parameters", "/bin/send", 0, "-1\n2\nMandatory parameters are missing\r\n", 200},
        {"wrong password", "/bin/send?USERNAME=alice&PASSWORD=no&DESTADDR=4911", 0,
         "-1\n3\nLogin failed\r\n", 401},
        {"no destination", LOGIN + "&MESSAGE=x", 0, "-1\n8\nRecipient (DESTADDR) is missing\r\n",
         200},
        {"every destination refused", LOGIN + "&DESTADDR=11&DESTADDR=22", 0,
         "-1\n8\nReceiver (DESTADDR) 11 not allowed, rejected\r\n"
         "-1\n8\nReceiver (DESTADDR) 22 not allowed, rejected\r\n",
         200},
        {"UDH too large", LOGIN + "&DESTADDR=4911&UDH=" + std::string(514, '0'), 0,
         "-1\n15\nUDH too large\r\n", 200},
        {"UDH not hexadecimal", LOGIN + "&DESTADDR=4911&UDH=0X", 0,
         "-1\n15\nInconsistent UDH values:0X\r\n", 200},
        {"UDH that does not parse", LOGIN + "&DESTADDR=4911&UDH=0400050102", 0,
         "-1\n15\nInconsistent UDH values:0400050102\r\n", 200},
        {"odd UCS-2 text", LOGIN + "&DESTADDR=4911&CHARCODE=4&MESSAGE=414", 0,
         "-1\n11\nInvalid message data.\r\n", 200},
        {"8-bit text not hexadecimal", LOGIN + "&DESTADDR=4911&CHARCODE=2&MESSAGE=zz", 0,
         "-1\n11\nInvalid message data.\r\n", 200},
        {"header longer than the text", LOGIN + "&DESTADDR=4911&UDHI=1&MESSAGE=%05%00%03", 0,
         "-1\n15\nInconsistent UDH values.\r\n", 200},
        {"empty text under REJECT_EMPTY", LOGIN + "&DESTADDR=4911", CONNECTOR_FLAG_REJECT_EMPTY,
         "-1\n11\nEmpty message body not allowed.\r\n", 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        in.connector->flags = c.flags;
        Req req = own(get(c.target));
        EXPECT_EQ(http_exec_send(req.get()), -1);
        EXPECT_EQ(body_of(req.get()), c.rows);
        EXPECT_EQ(req->status, c.status);
        EXPECT_EQ(queued().size(), 0u);
        connector_logout(in.cc);
    }
}

// Refused destinations among accepted ones: a row each in destination order, status 500,
// and the request counts as done. A refused last destination leaves no message behind.
TEST_F(HttpSendTest, RefusedDestinationsAmongAcceptedOnes)
{
    only_49();
    noroute = {"4933"};
    const struct {
        const char *what;
        std::string dests;
        std::vector<std::string> rows;
        size_t queued;
    } cases[] = {
        {"the middle one refused", "&DESTADDR=4911&DESTADDR=11&DESTADDR=4922",
         {"OK:4911", "-1\n8\nReceiver (DESTADDR) 11 not allowed, rejected\r\n", "OK:4922"}, 2},
        {"the last one refused", "&DESTADDR=4911&DESTADDR=4922&DESTADDR=22",
         {"OK:4911", "OK:4922", "-1\n8\nReceiver (DESTADDR) 22 not allowed, rejected\r\n"}, 2},
        {"the core finds no route", "&DESTADDR=4933&DESTADDR=4911",
         {"-1\n20\nMessage rejected\r\n", "OK:4911"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Req req = own(get(LOGIN + "&MESSAGE=x" + c.dests));
        EXPECT_EQ(http_exec_send(req.get()), 0);
        EXPECT_EQ(req->status, 500);
        EXPECT_EQ(queued().size(), c.queued);
        EXPECT_EQ(body_of(req.get()), ok_rows(c.rows));
        free_queued(out.connector);
    }
}

TEST_F(HttpSendTest, PreSplitGivesEveryPartItsRowAndId)
{
    in.connector->flags2 = CONNECTOR_FLAG2_PRE_SPLIT;
    in.connector->messagelength = 160;
    in.connector->longmessage = 4;
    in.connector->longmode = MGP_LONGMODE_TRUNCATE;
    in.connector->supported_output_encodings = MGP_ENCODING_GSM_DEFAULT;
    Req req = own(get(LOGIN + "&DESTADDR=4911&MESSAGE=" + std::string(400, 'a')));
    ASSERT_EQ(http_exec_send(req.get()), 0);
    std::vector<QE *> q = queued();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_NE(std::string(qe_id_s(q[0])), qe_id_s(q[1]));
    EXPECT_NE(std::string(qe_id_s(q[1])), qe_id_s(q[2]));
    EXPECT_EQ(body_of(req.get()), ok_rows({"OK", "OK", "OK"}));
}

int credit_for(connectorchild_t *, int count, const char *)
{
    return count > 1 ? 16 : 0;
}

// Credit for one message but not for the parts: 402 without a row, nothing queued.
TEST_F(HttpSendTest, CreditShortForThePartsGives402)
{
    accessuser_dispatch.checkcredit_for_pdus = credit_for;
    in.connector->flags2 = CONNECTOR_FLAG2_PRE_SPLIT;
    in.connector->messagelength = 160;
    in.connector->longmessage = 4;
    in.connector->longmode = MGP_LONGMODE_TRUNCATE;
    in.connector->supported_output_encodings = MGP_ENCODING_GSM_DEFAULT;
    Req req = own(get(LOGIN + "&DESTADDR=4911&MESSAGE=" + std::string(400, 'a')));
    EXPECT_EQ(http_exec_send(req.get()), 0);
    EXPECT_EQ(req->status, 402);
    // The refusal's code is in the rows, as every other refusal's is.
    EXPECT_EQ(body_of(req.get()), "-1\n16\nOut of credits\r\n");
    EXPECT_EQ(queued().size(), 0u);
}

TEST_F(HttpSendTest, ReportsAreInjectedOnlyWhereAllowed)
{
    Req req = own(get(LOGIN + "&DESTADDR=4911&MSGTYPE=5&ORIGID=77&MESSAGESTATE=DELIVERED"));
    EXPECT_EQ(http_exec_send(req.get()), -1);
    EXPECT_EQ(req->status, 403);
    EXPECT_EQ(body_of(req.get()), "-1\n10\nNot permitted: MSGTYPE\r\n");
    in.connector->flags2 = CONNECTOR_FLAG2_ALLOW_INJECT_DLR;
    Req allowed = own(get(LOGIN + "&DESTADDR=4911&MSGTYPE=5&ORIGID=77&MESSAGESTATE=DELIVERED"));
    EXPECT_EQ(http_exec_send(allowed.get()), 0);
    EXPECT_EQ(body_of(allowed.get()), "");
    EXPECT_EQ(queued().size(), 0u);
}

// Injected reports on a running report engine: the report message for the sender is
// handed to the core, counted, and saved through the store (which a test can make fail).
struct HttpInjectTest : HttpSendTest {
    ReportEngine engine;
    int (*default_save)(connector_t *, QE *, vbuf_t *) = qe_db_backend_save;
    static std::atomic<int> handed;

    static int hand_report(connectorchild_t *cc, QE *qe, qeid_t *id, vbuf_t *text)
    {
        handed++;
        return connector_handle_received(cc, qe, id, text);
    }
    void SetUp() override
    {
        HttpSendTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(engine.start(logs.base()));
        handed = 0;
        dlr_services.handle_received = hand_report;
        // Receipts on "in" may be for messages sent through "out".
        dlr_services.reaches_same_smsc = [](connector_t *, const char *) { return true; };
        in.connector->flags2 = CONNECTOR_FLAG2_ALLOW_INJECT_DLR;
    }
    void TearDown() override
    {
        qe_db_backend_save = default_save;
        dlr_services = dlr_services_t{};
        engine.stop();
        HttpSendTest::TearDown();
    }
};
std::atomic<int> HttpInjectTest::handed;

// A report injected before the submit response of its message was handled waits for it:
// the client hears its answer only once the report went on to its sender, and a refusal
// (as for a message the store refused) when the report could not be saved, so that it
// sends the report again instead of losing it.
TEST_F(HttpInjectTest, AReportBeforeItsSubmitResponseIsAnsweredByWhatBecameOfIt)
{
    struct Case {
        const char *name;
        bool save_fails;
        int status;
        std::string body;
        std::string reported; // ORIGID of the report queued for the sender, "" none
    };
    const Case cases[] = {
        {"saved", false, 200, "", "4001"},
        {"save failed", true, 500, "-1\n7\nMessage rejected\r\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        registry.empty_queues();
        handed = 0;
        QE *msg = qe_create();
        qe_option_add(msg, MGP_KEY_ID, "4001");
        qe_option_add(msg, MGP_KEY_DESTADDR, "4911");
        dlr_add(in.cc, msg, 1);
        dlr_setsubmitted_or_fake(out.cc, msg, nullptr, nullptr);
        if (c.save_fails)
            qe_db_backend_save = [](connector_t *, QE *, vbuf_t *) { return -1; };

        Req req = own(get(LOGIN + "&DESTADDR=4911&MSGTYPE=5&ORIGID=77&MESSAGESTATE=DELIVERED"));
        int handed_at_answer = -1;
        std::thread client([&] {
            EXPECT_EQ(http_exec_send(req.get()), 0);
            handed_at_answer = handed.load();
        });
        EXPECT_TRUE(wait_until([] { return ReportEngine::parked() == 1; }));
        dlr_update(out.cc, msg, "77");
        dlr_checkexpire();
        client.join();
        qe_db_backend_save = default_save;

        EXPECT_EQ(handed_at_answer, 1) << "answered before its report was handed on";
        EXPECT_EQ(req->status, c.status);
        EXPECT_EQ(body_of(req.get()), c.body);
        std::string reported;
        // It goes back to the sender's connector.
        for (QE *qe : queued_entries(in.connector))
            if (qe_option_getint(qe, MGP_KEY_MSGTYPE, 0) == MGP_MSGTYPE_DLR)
                reported += option(qe, MGP_KEY_ORIGID);
        EXPECT_EQ(reported, c.reported);
        qe_free0(msg);
    }
}

// The busy check comes first: 503 and row 17 before the request is even read.
TEST_F(HttpSendTest, BusyAboveTheTotalQueueLimit)
{
    dynconf3_init();
    write_file(std::filesystem::path(logs.base()) / "server.cfg", "MAXTOTALQUEUESIZE=1\n");
    dynconf3_use(dynconf3_new());
    connector_totalqueuesize_init();
    Req first = own(get(LOGIN + "&DESTADDR=4911&DESTADDR=4922&MESSAGE=x"));
    ASSERT_EQ(http_exec_send(first.get()), 0);
    ASSERT_EQ(queued().size(), 2u);
    Req req = own(get(LOGIN + "&DESTADDR=4911&MESSAGE=x"));
    in.ct->now.monotonic.tv_sec += 5; // the total is recounted once a second
    EXPECT_EQ(http_exec_send(req.get()), -1);
    EXPECT_EQ(req->status, 503);
    EXPECT_EQ(body_of(req.get()), "-1\n17\nServer busy\r\n");
    EXPECT_EQ(queued().size(), 2u);
    connector_totalqueuesize_clear();
    dynconf3_destroy();
}

// A before-receive plug-in that refuses with an error code and message.
int refusing_call(http_pluginconfig_t *, pluginrequest_t *request, pluginresponse_t **responsep)
{
    pluginrequest_free(request);
    pluginresponse_t *response = pluginresponse_create();
    response->result = -1;
    response->errorcode = 13;
    response->errormessage = xstrdup("spam");
    if (responsep != nullptr)
        *responsep = response;
    else
        pluginresponse_free(response);
    return -1;
}

int has_before_receive(http_pluginconfig_t *, int function)
{
    return function == PLUGIN_FUNC_BEFORE_RECEIVE;
}

void usage_free(void *usage)
{
    pluginusage_xfree(static_cast<pluginusage_t *>(usage));
}

// A refusing plug-in adds its own row; the destination's row follows with its code.
TEST_F(HttpSendTest, PluginRefusalGivesTwoRows)
{
    pluginq_t queue = {};
    queue.name = const_cast<char *>("spamfilter");
    http_pluginconfig_t config = {};
    config.queue = &queue;
    plugin_dispatch = {refusing_call, has_before_receive};
    in.connector->settings->plugins = pbuf_create(1, 1, usage_free);
    pluginusage_t *usage = pluginusage_create();
    usage->pluginconfig = &config;
    pbuf_append(in.connector->settings->plugins, usage);
    Req req = own(get(LOGIN + "&DESTADDR=4911&MESSAGE=x", HTTP_CONTENTTYPE_JSON));
    EXPECT_EQ(http_exec_send(req.get()), 0);
    http_request_build_response(req.get());
    EXPECT_EQ(body_of(req.get()),
              "{\n\t\"results\": ["
              "\n\t{\n\t\t\"status\": \"13\",\n\t\t\"statustext\": \"Plugin failed: spam\"\n\t},"
              "\n\t{\n\t\t\"status\": \"13\",\n\t\t\"statustext\": \"Message rejected\"\n\t}"
              "\n\t]\n}\r\n");
    EXPECT_EQ(req->status, 500);
    EXPECT_EQ(queued().size(), 0u);
    pbuf_free_ptr(&in.connector->settings->plugins);
}

}  // namespace
