// The MMS relay client against small relay and push proxy stubs (python's http.server):
// what each dialect posts, and how the answer decides the entry's fate and SMSCID.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "connector/proxy.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/memory.h"
#include "runtime/protocol.h"
#include "runtime/vbufappend.h"
#include "support/httpclient.h"
#include "support/httpoutfixture.h"
#include "support/httpserver.h"
#include "support/mmsstub.h"
#include "support/testutil.h"
#include "web/mms.h"
#include "web/mmsclient.h"

using namespace std::chrono_literals;

namespace {

// Guards g_ends, which on_end fills while end_of polls it.
std::mutex g_lock;
// Nothing clears this map between rounds or tests, so a lookup relies on entry ids not repeating;
// a repeated id would hand end_of an older result at once.
std::map<std::string, std::pair<int, std::string>> g_ends; // id -> end status, SMSCID

// Set as the entry's dlr_post_response, so it records the end status when the client is done with
// the entry. A missing SMSCID is stored as an empty string, so the two look alike afterwards, and
// a second call for the same id replaces the first result.
void on_end(connectorchild_t *, QE *qe, int status)
{
    std::lock_guard<std::mutex> g(g_lock);
    const char *smscid = qe_option_get(qe, MGP_KEY_SMSCID);
    g_ends[qe_id_s(qe)] = {status, smscid != nullptr ? smscid : ""};
}

// An m-send-conf: its response status byte and message id.
std::string send_conf(int status, const std::string &msgid)
{
    // The explicit length of 10 keeps the NUL that ends "tid"; built from the bare literal, the
    // string would stop there after six bytes. The last of the ten bytes is the response status
    // field's code, so the status must follow directly.
    std::string pdu = std::string("\x8C\x81\x98tid\0\x8D\x90\x92", 10) + (char)status;
    // An empty id leaves the field out altogether. The terminator is added as a one-character
    // string because appending "\0" as a literal would add nothing.
    if (!msgid.empty())
        pdu += "\x8B" + msgid + std::string(1, '\0');
    // The reply script handed to the stub is JSON text, so the binary PDU travels as hex digits:
    // send_conf(0x80, "mid-1") gives 8c8198746964008d9092808b6d69642d3100.
    std::string hex;
    char b[3];
    // The bytes must be taken as unsigned: a negative char would be sign-extended, print as
    // ffffff8c and be cut to "ff" by the three-byte buffer.
    for (unsigned char c : pdu) {
        snprintf(b, sizeof(b), "%02x", c);
        hex += b;
    }
    return hex;
}

const char soap_ok[] =
    "<?xml version='1.0'?><env:Envelope xmlns:env='http://schemas.xmlsoap.org/soap/envelope/'><env:Body>"
    "<SubmitRsp><Status><StatusCode>1000</StatusCode><StatusText>Success</StatusText></Status>"
    "<MessageID>mm7-id-1</MessageID></SubmitRsp></env:Body></env:Envelope>";
// A bare SOAP fault: it has no StatusCode element and no MessageID, so the failure has to be read
// from the fault itself or from the HTTP status.
const char soap_fault[] =
    "<?xml version='1.0'?><env:Envelope xmlns:env='http://schemas.xmlsoap.org/soap/envelope/'><env:Body>"
    "<env:Fault><faultcode>env:Server</faultcode><faultstring>2002 Address Error</faultstring></env:Fault>"
    "</env:Body></env:Envelope>";
// The code goes into the push-id as well as the result, so pap_reply(1001) names itself pp-1001
// and the SMSCID found on the entry shows which reply it came from.
std::string pap_reply(int code)
{
    return "<?xml version='1.0'?><!DOCTYPE pap PUBLIC '-//WAPFORUM//DTD PAP 1.0//EN' "
           "'http://www.wapforum.org/DTD/pap_1.0.dtd'><pap><push-response push-id='pp-" +
           std::to_string(code) + "'><response-result code='" + std::to_string(code) +
           "' desc='x'/></push-response></pap>";
}

// Quotes a string for the stub's JSON script, so a"b becomes "a\"b". Just quotes and backslashes
// are escaped; a line break or other control character would make the JSON invalid, so the replies
// passed in are kept on one line.
std::string json_str(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

struct MmsOut : HttpOut {
    TempDir dir;
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, so neither the base fixture's set-up nor the test body
        // runs when the stubs have no interpreter.
        if (!program_installed("python3"))
            GTEST_SKIP() << "python3 needed";
        HttpOut::SetUp();
        // Freeing an entry must also free the MMS record and proxy data hanging from it; the
        // message layer is given the functions for that here.
        qe_set_free_functions(mms_destroy, proxyentryinfo_free);
    }
    // Turns the fixture's ordinary HTTP connector into an MMS one. The tests call it before
    // start(), and keep the returned pointer when they need to add login options first or see
    // which protocol the connector ends up with.
    connector_t *mms_make(protocol_t protocol, subprotocol_t sub, const std::string &address)
    {
        connector_t *c = make(address);
        c->protocol = protocol;
        c->subprotocol = sub;
        // MMS connectors have no protocol slots of their own.
        c->func_update_retries = nullptr;
        c->func_send = nullptr;
        c->func_readoperation = nullptr;
        return c;
    }
    // A new MMS entry with a one-part body, or a text entry.
    QE *mms_entry(bool text = false)
    {
        QE *qe = entry("hello mms");
        // Has to be set before the entry is queued, or end_of would find no result and wait out
        // its time limit.
        qe_rare_get(qe)->dlr_post_response = on_end;
        // A text entry skips this step, which leaves building the MMS to the client at send time.
        if (!text)
            mms_convertfrom_normal(qe);
        return qe;
    }
    // The end status and SMSCID of the entry, once it has ended.
    std::pair<int, std::string> end_of(const std::string &id)
    {
        // This value is returned unchanged on a timeout, so an entry that does not end within 20
        // seconds shows up as status -1 in the caller's comparison.
        std::pair<int, std::string> r{-1, ""};
        // The lock is taken anew for each poll and released in between, so on_end can store its
        // result while this waits. The pair is copied under the lock.
        wait_until([&] {
            std::lock_guard<std::mutex> g(g_lock);
            auto it = g_ends.find(id);
            if (it == g_ends.end())
                return false;
            r = it->second;
            return true;
        }, 20000ms);
        return r;
    }
};

} // namespace

TEST_F(MmsOut, Mm1SendConfAndEaifSwitch)
{
    struct Case {
        const char *what;
        std::string reply;
        int status;
        const char *smscid;
    } cases[] = {
        {"m-send-conf Ok", "{\"status\": 200, \"hex\": \"" + send_conf(0x80, "mid-1") + "\"}", MGP_STATUS_DELIVERED, "mid-1"},
        {"m-send-conf with an error", "{\"status\": 200, \"hex\": \"" + send_conf(0xE3, "") + "\"}", MGP_STATUS_FAILED, ""},
    };
    for (const auto &c : cases) {
        // The script is a JSON array holding a single answer, and each round gets its own stub,
        // connector and start/stop cycle.
        Stub stub(dir, "mm1", "[" + c.reply + "]");
        ASSERT_GT(stub.port, 0);
        mms_make(PROTOCOL_MM1, SUBPROTOCOL_DEFAULT, stub.url());
        start();
        // Passing true queues plain text, so the request checked below also shows how the client
        // wraps text into an MMS by itself.
        std::string id = queue(mms_entry(true));
        auto end = end_of(id);
        EXPECT_EQ(end.first, c.status) << c.what << mainlog();
        if (c.status == MGP_STATUS_DELIVERED) {
            EXPECT_EQ(end.second, c.smscid) << c.what;
        }
        std::vector<std::string> reqs = stub.requests();
        // One request also means that the refused message was not sent again. It has to be an
        // ASSERT because reqs[0] is read next.
        ASSERT_EQ(reqs.size(), 1u) << c.what;
        // A logged request is the HTTP version, path, content type and hex body, separated by
        // blanks. rfind with position 0 is a starts-with check, and the body is taken after the
        // last blank because a content type may contain blanks itself.
        EXPECT_EQ(reqs[0].rfind("HTTP/1.1 /mms application/vnd.wap.mms-message ", 0), 0u) << reqs[0];
        // Our decoder reads an m-send-req with the text as a part named text.txt.
        std::string pdu = unhex(reqs[0].substr(reqs[0].rfind(' ') + 1));
        int st = 0;
        mms_t *m = mms_decode(nullptr, (const unsigned char *)pdu.data(), (int)pdu.size(), &st, nullptr);
        ASSERT_NE(m, nullptr) << c.what;
        EXPECT_EQ(m->messagetype, 0x80);
        // Splits the decoded binary body into the parts list that is examined next.
        mms_parse_binarybody(m);
        ASSERT_EQ(pbuf_size(m->body.parts), 1);
        auto *p = (mimepart_t *)pbuf_getat(m->body.parts, 0);
        EXPECT_STREQ(p->name, "text.txt");
        EXPECT_STREQ(p->content_type, "text/plain");
        EXPECT_EQ(buf_text(p->body), "hello mms");
        mms_destroy(m);
        stop();
    }

    // An empty answer with the Nokia header: accepted, and the connector speaks EAIF on.
    Stub stub(dir, "eaif", "[{\"status\": 204, \"headers\": {\"X-Nokia-Mmsc-message-id\": \"nokia-7\"}}]");
    // The connector starts out as MM1, so finding EAIF on it at the end shows that the answer made
    // it switch. A 204 has no body, which leaves the header as the source of the SMSCID.
    connector_t *c = mms_make(PROTOCOL_MM1, SUBPROTOCOL_DEFAULT, stub.url());
    start();
    auto end = end_of(queue(mms_entry()));
    EXPECT_EQ(end.first, MGP_STATUS_DELIVERED) << mainlog();
    EXPECT_EQ(end.second, "nokia-7");
    EXPECT_EQ(c->protocol, PROTOCOL_EAIF);
}

TEST_F(MmsOut, Mm7AndPapReplies)
{
    struct Case {
        const char *what;
        protocol_t protocol;
        subprotocol_t sub;
        std::string reply;
        int status;
        const char *smscid;
        const char *request; // beginning of the request line in the stub's log
    } cases[] = {
        {"MM7 200 with 1000", PROTOCOL_MM7, SUBPROTOCOL_DEFAULT, "{\"status\": 200, \"body\": " + json_str(soap_ok) + "}",
         MGP_STATUS_DELIVERED, "mm7-id-1", "HTTP/1.0 /mms multipart/related; boundary="},
        {"MM7 500 with a fault", PROTOCOL_MM7, SUBPROTOCOL_DEFAULT, "{\"status\": 500, \"body\": " + json_str(soap_fault) + "}",
         MGP_STATUS_FAILED, "", "HTTP/1.0 /mms multipart/related"},
        {"PAP 202 with 1001", PROTOCOL_PAP, SUBPROTOCOL_DEFAULT, "{\"status\": 202, \"body\": " + json_str(pap_reply(1001)) + "}",
         MGP_STATUS_DELIVERED, "pp-1001", "HTTP/1.1 /mms multipart/related"},
        {"PAP 202 with 2002", PROTOCOL_PAP, SUBPROTOCOL_DEFAULT, "{\"status\": 202, \"body\": " + json_str(pap_reply(2002)) + "}",
         MGP_STATUS_FAILED, "", "HTTP/1.1 /mms multipart/related"},
        {"CMGPAP over HTTP/1.0", PROTOCOL_CMGPAP, SUBPROTOCOL_DEFAULT, "{\"status\": 200, \"body\": " + json_str(pap_reply(1000)) + "}",
         MGP_STATUS_DELIVERED, "pp-1000", "HTTP/1.0 /mms multipart/related"},
    };
    // The HTTP status does not settle the outcome by itself: both PAP rows answer 202, yet code
    // 1001 ends as delivered and 2002 as failed.
    for (const auto &c : cases) {
        Stub stub(dir, "relay", "[" + c.reply + "]");
        ASSERT_GT(stub.port, 0);
        mms_make(c.protocol, c.sub, stub.url());
        start();
        auto end = end_of(queue(mms_entry()));
        EXPECT_EQ(end.first, c.status) << c.what << mainlog();
        if (c.status == MGP_STATUS_DELIVERED) {
            EXPECT_EQ(end.second, c.smscid) << c.what;
        }
        std::vector<std::string> reqs = stub.requests();
        ASSERT_EQ(reqs.size(), 1u) << c.what;
        // The prefix pins the HTTP version too: MM7 and CMGPAP go out as HTTP/1.0, PAP as
        // HTTP/1.1.
        EXPECT_EQ(reqs[0].rfind(c.request, 0), 0u) << c.what << ": " << reqs[0];
        std::string body = unhex(reqs[0].substr(reqs[0].rfind(' ') + 1));
        EXPECT_NE(body.find("hello mms"), std::string::npos) << c.what;
        stop();
    }
}

// A report with its own DLRADDRESS goes to that URL, without the connector's login at its
// relay; an e-mail entry goes out as an MMS.
TEST_F(MmsOut, ReportToItsOwnUrlAndMailAsMms)
{
    // The relay has one answer scripted, meant for the mail; the report must not use it up.
    Stub relay(dir, "relay", "[{\"status\": 202, \"body\": " + json_str(pap_reply(1001)) + "}]");
    HttpServer notify([](const HttpRequest &) {
        HttpReply r;
        r.body = pap_reply(1000);
        return r;
    });
    connector_t *c = mms_make(PROTOCOL_PAP, SUBPROTOCOL_DEFAULT, relay.url());
    // The login is there to give the later check its meaning: without one, a missing Authorization
    // header would prove nothing.
    connector_option_add(c, MGP_KEY_USERNAME, "relayuser");
    connector_option_add(c, MGP_KEY_PASSWORD, "RelaySecret-1");
    start();
    QE *report = entry("");
    qe_rare_get(report)->dlr_post_response = on_end;
    qe_option_replaceint(report, MGP_KEY_MSGTYPE, 5);
    // Status 1 is what the notification must carry as message-state "delivered".
    qe_option_replaceint(report, MGP_KEY_STATUS, 1);
    qe_option_replace(report, MGP_KEY_DLRADDRESS, ("http://" + notify.url() + "/notify").c_str());
    auto end = end_of(queue(report));
    EXPECT_EQ(end.first, MGP_STATUS_DELIVERED) << mainlog();
    std::vector<HttpRequest> n = notify.requests();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].target, "/notify");
    EXPECT_EQ(n[0].content_type.rfind("application/xml", 0), 0u) << n[0].raw;
    EXPECT_NE(n[0].body.find("message-state=\"delivered\""), std::string::npos) << n[0].raw;
    EXPECT_EQ(n[0].raw.find("Authorization"), std::string::npos) << n[0].raw;
    // The report bypassed the relay altogether. The single request counted there after the mail is
    // therefore the mail's own.
    EXPECT_TRUE(relay.requests().empty());

    // A complete RFC 822 message with CRLF line ends: a text part and a GIF, both of which must
    // turn up in the body sent to the relay.
    QE *mail = entry("From: a@b.example\r\nSubject: pic\r\nContent-Type: multipart/mixed; boundary=X\r\n\r\n"
                     "--X\r\nContent-Type: text/plain\r\n\r\nhello mail\r\n--X\r\nContent-Type: image/gif; name=a.gif\r\n\r\nGIF89a\r\n--X--\r\n");
    qe_rare_get(mail)->dlr_post_response = on_end;
    qe_option_replaceint(mail, MGP_KEY_MSGTYPE, 6);
    end = end_of(queue(mail));
    EXPECT_EQ(end.first, MGP_STATUS_DELIVERED) << mainlog();
    std::vector<std::string> r = relay.requests();
    ASSERT_EQ(r.size(), 1u);
    std::string body = unhex(r[0].substr(r[0].rfind(' ') + 1));
    EXPECT_NE(body.find("hello mail"), std::string::npos) << body;
    EXPECT_NE(body.find("image/gif"), std::string::npos) << body;
}
