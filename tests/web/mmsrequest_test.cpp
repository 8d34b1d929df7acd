// MM7 and PAP requests unpacked into MMS records: where the control document and the
// content are found, what the entry carries afterwards, and the statuses of the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/memory.h"
#include "runtime/protocol.h"
#include "runtime/vbufappend.h"
#include "support/ccfixture.h"
#include "support/testutil.h"
#include "web/httprequest.h"
#include "web/mime.h"
#include "web/mms.h"
#include "web/mmsrequest.h"
#include "web/pap.h"
#include "web/rfc822.h"
#include "web/wsp.h"

namespace {

// %CONTENT% marks where soap() inserts a row's Content element; with an empty string the request
// has no reference to any part.
const char kSoap[] =
    "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<env:Header><TransactionID>tx-9</TransactionID></env:Header><env:Body><SubmitReq>"
    "<MM7Version>5.3.0</MM7Version><SenderIdentification><SenderAddress><Number>4600000</Number>"
    "</SenderAddress></SenderIdentification><Recipients><To><Number>46700001</Number></To>"
    "</Recipients>%CONTENT%</SubmitReq></env:Body></env:Envelope>";

std::string soap(const std::string &content)
{
    std::string s = kSoap;
    // 9 is the length of the placeholder. The replacement is made in a copy, so the template stays
    // usable for the next row.
    return s.replace(s.find("%CONTENT%"), 9, content);
}

// A request with the given Content-Type (none when empty) and body.
struct Request {
    http_request_t *req = http_request_create();
    explicit Request(const std::string &ctype, const std::string &body)
    {
        // With an empty type the request has no header list at all, rather than a list without
        // Content-Type.
        if (!ctype.empty()) {
            req->headers = pbuf_create(2, 2, rfc822_headerfield_free_element);
            pbuf_append(req->headers, rfc822_headerfield_create("Content-Type", ctype.c_str()));
        }
        // Appended by length, so the body may contain NUL bytes.
        vbuf_append2(&req->data, body.data(), (int)body.size());
    }
    ~Request() { http_request_free(req); }
};

// Holds the decoded record so that it is destroyed even when an ASSERT leaves the test early. It
// stays null when the decoder refuses the request.
struct Record {
    mms_t *mms = nullptr;
    ~Record() { mms_destroy(mms); }
};

// The boundary is fixed as b, so the Content-Type given alongside must name it too. The default
// Content-ID <c1> is what a reference of cid:c1 points to; cid:c2 matches no part.
std::string mm7_body(const std::string &soapdoc, const std::string &contentid = "<c1>",
                     const std::string &text = "Hello content")
{
    return "--b\r\nContent-Type: text/xml\r\nContent-ID: <soap>\r\n\r\n" + soapdoc +
           "\r\n--b\r\nContent-Type: text/plain\r\nContent-ID: " + contentid + "\r\n\r\n" + text +
           "\r\n--b--\r\n";
}

} // namespace

// Where the SOAP part and the content are found, and what each refusal reports.
TEST(Mm7Decode, FindsTheSoapPartAndTheContent)
{
    TestConnector t(PROTOCOL_MM7, "mm7in");
    struct Row {
        const char *name;
        std::string ctype, body;
        int type;       // record type; 0: no record
        int mm7status;  // after the call (preset 1000)
        bool content;   // the entry carries the text part
    } rows[] = {
        {"start names the SOAP part", "multipart/related; boundary=\"b\"; start=\"<soap>\"",
         mm7_body(soap("<Content href=\"cid:c1\"/>")), 128, 1000, true},
        {"no start: the first part", "multipart/related; boundary=\"b\"",
         mm7_body(soap("<Content href=\"cid:c1\"/>")), 128, 1000, true},
        {"no reference, two parts", "multipart/related; boundary=\"b\"", mm7_body(soap("")), 128, 1000, true},
        {"reference to nothing", "multipart/related; boundary=\"b\"",
         mm7_body(soap("<Content href=\"cid:c2\"/>")), 128, 2007, false},
        {"start names nothing", "multipart/related; boundary=\"b\"; start=\"<other>\"",
         mm7_body(soap("")), 0, 2004, false},
        {"no Content-Type", "", mm7_body(soap("")), 0, 2004, false},
        // The record of the first would be lost under the second's.
        {"two requests in one envelope", "multipart/related; boundary=\"b\"",
         mm7_body(soap("<Content href=\"cid:c1\"/></SubmitReq>dy><SubmitReq><MM7Version>6.8.0"
                       "</MM7Version>")),
         0, 2007, false},
        {"a reply is no request", "multipart/related; boundary=\"b\"",
         mm7_body("<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/"
                  "envelope/\"><env:Body><SubmitRsp/></env:Body></env:Envelope>"),
         -1, 4003, false},
    };
    // The row with two requests closes SubmitReq inside the inserted content and opens another,
    // which the template's own closing tag then ends.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Request r(row.ctype, row.body);
        TestEntry e;
        // Preset to the success code, so an accepted request has to leave it alone and a refusal
        // has to change it.
        int status = 1000;
        char *version = nullptr;
        Record rec;
        rec.mms = mm7_decode(t.cc, r.req, e.qe, &status, &version);
        // The HTTP status stays 200 in all rows; a refusal is reported through the MM7 status.
        EXPECT_EQ(r.req->status, 200);
        EXPECT_EQ(status, row.mm7status);
        if (row.type == 0) {
            EXPECT_EQ(rec.mms, nullptr);
        } else {
            ASSERT_NE(rec.mms, nullptr);
            EXPECT_EQ(rec.mms->messagetype, row.type);
        }
        // This includes the row whose reference finds nothing: it ends with 2007 but still yields
        // a record with the version, transaction id and sender filled in.
        if (row.type == 128) {
            EXPECT_STREQ(version, "5.3.0");
            EXPECT_STREQ(rec.mms->transactionid, "tx-9");
            EXPECT_STREQ(rec.mms->from, "4600000");
        }
        int len = 0;
        const char *msg = qe_option_get2(e.qe, MGP_KEY_MESSAGE, &len);
        // Compared with the row's flag in both directions, so content that turns up where none is
        // expected fails as well.
        EXPECT_EQ(msg != nullptr && contains(std::string(msg, len), "Hello content"), row.content);
        // The version string is handed over to the caller, who frees it.
        kax_free(version);
    }
}

// A refused document reaches the error log by its start, on one line, not whole.
TEST(PapDecode, ARefusedDocumentIsLoggedByItsStart)
{
    TempLogServer logs;
    logs.start(XLOG_INFO);
    TestConnector t(PROTOCOL_PAP, "papin");
    t.conn->loglevel = XLOG_INFO;
    // The elements are left open, so parsing fails. The document is 20 + 716800 + 5 = 716825 bytes
    // long, and that number must appear in the log line.
    const std::string doc = "<pap>\n<push-message>" + std::string(700 * 1024, 'x') + "\nTAIL";
    Request r("application/xml", doc);
    TestEntry e;
    int status = 0;
    Record rec;
    rec.mms = pap_decode(t.cc, r.req, e.qe, &status);
    EXPECT_EQ(rec.mms, nullptr);
    EXPECT_EQ(status, 2000);
    // Every log file, wherever the connector's lines go.
    auto all_logs = [&] {
        std::string all;
        for (const auto &f : std::filesystem::directory_iterator(logs.dir()))
            all += read_file(f.path());
        return all;
    };
    std::string line;
    // The line may reach the file some time after pap_decode returns, so the logs are read again
    // until it turns up.
    ASSERT_TRUE(wait_until([&] {
        std::string all = all_logs();
        size_t at = all.find("could not parse the PAP XML");
        if (at == std::string::npos)
            return false;
        // Cuts from the message text to the end of its line. If the newline is not there yet, the
        // count runs past the end and substr takes what there is.
        line = all.substr(at, all.find('\n', at) - at);
        return true;
    }));
    EXPECT_LT(line.size(), 1024u);
    // The line break after <pap> is logged as the four characters \x0A, which keeps the entry on
    // one line.
    EXPECT_TRUE(contains(line, ": <pap>\\x0A<push-message>xxx")) << line;
    EXPECT_TRUE(contains(line, "... (" + std::to_string(doc.size()) + " bytes)")) << line;
    // Searches all the logs again and not just the line found, since the tail could have been
    // written on another line.
    EXPECT_FALSE(contains(all_logs(), "TAIL"));
}

// PAP requests: the record and the entry for each kind of document and content.
TEST(PapDecode, ClassifiesDocumentsAndContent)
{
    TestConnector t(PROTOCOL_PAP, "papin");
    test_seqno_open(); // a WAP push takes its transaction id from the entry's id
    wsp_init();
    // The version goes into both the public identifier and the DTD address, so a row asking for
    // 2.1 differs from the others in both.
    auto doc = [](const std::string &inner, const std::string &version = "2.0") {
        return "<?xml version=\"1.0\"?><!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP " + version +
               "//EN\" \"http://www.wapforum.org/DTD/pap_" + version + ".dtd\"><pap>" + inner + "</pap>";
    };
    // The notify URL is in each push built from this, including those whose entry must end up
    // without a DLRADDRESS.
    const std::string push =
        "<push-message push-id=\"pid-1\" ppg-notify-requested-to=\"http://ai.example/n\">"
        "<address address-value=\"46700001\"/></push-message>";
    // The ctype argument may bring further header lines after its own, such as From or
    // Content-Transfer-Encoding. The content therefore starts with its own line break, which forms
    // the blank line that ends the part's headers.
    auto multipart = [&](const std::string &ctype, const std::string &content) {
        return "--b\r\nContent-Type: application/xml\r\n\r\n" + doc(push) + "\r\n--b\r\nContent-Type: " +
               ctype + "\r\n" + content + "\r\n--b--\r\n";
    };
    const std::string related = "multipart/related; boundary=\"b\"; type=\"application/xml\"";
    // An m-notification-ind; binary content travels base64-encoded like any MIME part.
    const std::string notification = "jIKYdG4AjZA=";
    struct Row {
        const char *name;
        std::string ctype, body;
        int type;      // record type; 0: no record
        int papstatus;
        const char *message; // in the entry's MESSAGE; nullptr: none
        bool dlr;            // DLR and DLRADDRESS set from the notify URL
    } rows[] = {
        {"push without content", "application/xml", doc(push), PAP_PUSH_MESSAGE, 1000, nullptr, false},
        {"push of an MMS", related,
         multipart("multipart/mixed; boundary=\"m\"\r\nFrom: 4600000/TYPE=PLMN",
                   "\r\n--m\r\nContent-Type: text/plain\r\n\r\nHello MMS\r\n--m--"),
         PAP_PUSH_MESSAGE, 1000, "Hello MMS", true},
        {"push of a notification", related,
         multipart("application/vnd.wap.mms-message\r\nContent-Transfer-Encoding: base64", "\r\n" + notification),
         MMS_M_NOTIFICATION_IND, 1000, "\x8C\x82", true},
        {"push of an SI", related,
         multipart("text/vnd.wap.si", "\r\n<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
                                      "\"http://www.wapforum.org/DTD/si.dtd\">"
                                      "<si><indication href=\"http://a.example/x\">news</indication></si>"),
         PAP_PUSH_MESSAGE, 1000, "a.example/x", false},
        {"SI that does not parse", related, multipart("text/vnd.wap.si", "\r\n<si><indication"), -1, 2000,
         nullptr, false},
        {"SI naming no document type", related,
         multipart("text/vnd.wap.si", "\r\n<si><indication href=\"http://a.example/x\"/></si>"), -1, 2000,
         nullptr, false},
        {"content of no known type", related, multipart("image/png", "\r\nPNG"), -1, 2000, nullptr, false},
        {"version 2.1", "application/xml", doc(push, "2.1"), 0, 3002, nullptr, false},
        {"first part not xml", related,
         "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--\r\n", 0, 2000, nullptr, false},
        {"not a document", "application/xml", "<pap><push-message", 0, 2000, nullptr, false},
        {"result notification", "application/xml",
         doc("<resultnotification-message push-id=\"pid-1\" message-state=\"delivered\">"
             "<address address-value=\"46700001\"/></resultnotification-message>"),
         PAP_RESULTNOTIFICATION_MESSAGE, 1000, nullptr, false},
        {"status query", "application/xml", doc("<statusquery-message push-id=\"pid-1\"/>"),
         PAP_STATUSQUERY_MESSAGE, 3001, nullptr, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Request r(row.ctype, row.body);
        TestEntry e;
        // Starts at 0, which no row expects, so the decoder has to set a status on success as
        // well, unlike the MM7 rows with their preset of 1000.
        int status = 0;
        Record rec;
        rec.mms = pap_decode(t.cc, r.req, e.qe, &status);
        // The HTTP status is 202 for refused documents too; the PAP status carries the verdict.
        EXPECT_EQ(r.req->status, 202);
        EXPECT_EQ(status, row.papstatus);
        // Type 0 rows have no record, so the remaining checks do not apply. Type -1 rows go on:
        // there the push itself was readable and a record exists, but its content was refused with
        // 2000.
        if (row.type == 0) {
            EXPECT_EQ(rec.mms, nullptr);
            continue;
        }
        ASSERT_NE(rec.mms, nullptr);
        EXPECT_EQ(rec.mms->messagetype, row.type);
        // The documents that get this far declare version 2.0; the 2.1 row was refused without a
        // record.
        EXPECT_EQ(rec.mms->papmajor, 2);
        int len = 0;
        const char *msg = qe_option_get2(e.qe, MGP_KEY_MESSAGE, &len);
        if (row.message == nullptr) {
            EXPECT_EQ(msg, nullptr);
        } else {
            EXPECT_TRUE(msg != nullptr && contains(std::string(msg, len), row.message))
                << hex_upper(std::string(msg != nullptr ? msg : "", len));
        }
        EXPECT_EQ(e.get(MGP_KEY_DLRADDRESS), row.dlr ? "http://ai.example/n" : "<none>");
        // This sender comes from the From line among the content part's headers, not from the
        // control document.
        if (std::string(row.name) == "push of an MMS") {
            EXPECT_STREQ(rec.mms->from, "4600000/TYPE=PLMN");
        }
        if (std::string(row.name) == "push of an SI") {
            // A WSP push PDU: transaction id (the entry id's low byte), PDU type Push.
            EXPECT_EQ(qe_option_getint(e.qe, MGP_KEY_MSGTYPE, 0), MGP_MSGTYPE_WAPPUSH);
            // Guards the two byte reads below. The id is cut to its low byte because the
            // transaction id is a single byte: an id of 300 would give 44.
            ASSERT_GT(len, 2);
            EXPECT_EQ((unsigned char)msg[0], (unsigned char)(qe_id_i(e.qe) & 0xFF));
            EXPECT_EQ(msg[1], 0x06);
        }
    }
}
