// MM7 documents: requests and replies as XML readers and MIME readers see them (python's
// xml.etree and email, xmllint), the reading of hand-made documents, hostile documents,
// and MMS header lines with their dates.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connector/cccharset.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/proxy.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/memory.h"
#include "runtime/protocol.h"
#include "runtime/vbufappend.h"
#include "support/ccfixture.h"
#include "support/httpclient.h"
#include "support/mimetree.h"
#include "support/mmsdocfixture.h"
#include "support/testutil.h"
#include "web/mm7.h"
#include "web/mms.h"
#include "web/rfc822.h"

namespace {

// Reads a written request as a mail and its SOAP part as XML: a line for the MIME
// structure, one per part, then one per element in document order: local name, sorted
// attributes by local name, stripped text.
const char mime_reader[] = R"PY(
import sys, email, xml.etree.ElementTree as ET
msg = email.message_from_bytes(sys.stdin.buffer.read())
print("TYPE", msg.get_content_type(), msg.get_param("type"), msg.get_param("start"))
parts = msg.get_payload()
for p in parts:
    print("PART", p.get_content_type(), p["Content-Id"], p.get_param("start"))
    if p.is_multipart():
        for q in p.get_payload():
            print("CHILD", q.get_content_type(), q["Content-Id"], q.get_payload(decode=True))
root = ET.fromstring(parts[0].get_payload(decode=True))
for el in root.iter():
    attrs = " ".join(k.split("}")[-1] + "=" + v for k, v in sorted(el.attrib.items()))
    print(el.tag.split("}")[-1], attrs, (el.text or "").strip())
)PY";

// Elements of a bare XML document in the same form.
const char xml_reader[] = R"PY(
import sys, xml.etree.ElementTree as ET
root = ET.fromstring(sys.stdin.buffer.read())
for el in root.iter():
    attrs = " ".join(k.split("}")[-1] + "=" + v for k, v in sorted(el.attrib.items()))
    print(el.tag.split("}")[-1], attrs, (el.text or "").strip())
)PY";

// The SOAP part of a written request.
std::string soap_of(const std::string &body)
{
    // A missing marker gives an empty string, since substr would throw on npos. The closing tag is
    // found by its start, so its 15 characters are added to keep it in the result.
    size_t start = body.find("<?xml");
    size_t end = body.find("</env:Envelope>");
    return start == std::string::npos || end == std::string::npos
               ? ""
               : body.substr(start, end + 15 - start);
}

// The record mms and its options qe come from the base fixture and are shared by all calls within
// one test. A test sets them up first and then calls request, which encodes whatever they hold at
// that moment. Options set for one call therefore stay in force for the next unless they are
// replaced or deleted.
class Mm7 : public MmsDocumentTest {
protected:
    // The request as one mail text: header lines, empty line, body.
    std::string request(connectorchild_t *cc, const char *subject, const char *source,
                        const char *dest)
    {
        // The lambda gets separate buffers for header lines and body, as the encoder wants them.
        // The joined text is what lets the readers take the request as a mail, because the
        // boundary and the start parameter stand in the header lines.
        return written([&](vbuf_t *h, vbuf_t *b) {
            mms_encodesoap(cc, h, b, mms, subject, source, dest);
        });
    }
    // The element lines of the request's SOAP part, after the MIME lines.
    std::vector<std::string> elements(const std::string &text)
    {
        // The reader prints MIME lines and element lines into one stream, so the prefixes are the
        // only thing that tells them apart. An element whose local name was TYPE, PART or CHILD
        // would be dropped here.
        std::vector<std::string> all = python_lines(mime_reader, text);
        std::vector<std::string> out;
        for (const auto &l : all)
            if (l.rfind("TYPE ", 0) != 0 && l.rfind("PART ", 0) != 0 && l.rfind("CHILD ", 0) != 0)
                out.push_back(l);
        return out;
    }
};

// Schema of the default form. The reader scripts cut namespaces off element names, so the tests
// look for schemas in the raw text instead of in the element lines.
const char ns[] = "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2";

} // namespace

TEST_F(Mm7, SubmitReqElementsAndMimeWrapping)
{
    TestConnector tc(PROTOCOL_MM7, "mm7");
    mms->body.parts = mimetest_list({mimetest_leaf("application/smil", "s", "pres.smil", "<smil/>"),
                                     mimetest_leaf("text/plain", "t", "text.txt", "hello")});
    // The sender's time becomes the TimeStamp element, written in UTC with a milliseconds field
    // that is zero here: 14:07:09 comes out as 14:07:09.000Z.
    qe_option_replacetime(qe, MGP_KEY_SENDERTS, utc_time(2026, 3, 5, 14, 7, 9));
    std::string text = request(tc.cc, nullptr, "12345", "678");
    ASSERT_TRUE(xmllint_ok(soap_of(text)));
    // The identifiers must agree across the layers. The start parameter of the outer type names
    // the Content-Id of the SOAP part, and the href cid:mmsbody of the Content element names the
    // second part, whose Content-Id has the same word in angle brackets. The inner start parameter
    // is the file name of the SMIL part.
    std::vector<std::string> all = python_lines(mime_reader, text);
    // The fixed indexes below need at least five lines, so a shorter result has to stop the test
    // here.
    ASSERT_GE(all.size(), 5u) << text;
    EXPECT_EQ(all[0], "TYPE multipart/related text/xml <mm7-submit>");
    EXPECT_EQ(all[1], "PART text/xml <mm7-submit> None");
    EXPECT_EQ(all[2], "PART multipart/related <mmsbody> pres.smil");
    EXPECT_EQ(all[3], "CHILD application/smil <s> b'<smil/>'");
    EXPECT_EQ(all[4], "CHILD text/plain <t> b'hello'");
    // Python's print puts a blank between name, attributes and text even when one of them is
    // empty. An element with neither ends in two blanks, one with text only has two blanks before
    // it, and one with attributes only ends in a single blank. These blanks are part of the
    // comparison.
    std::vector<std::string> want = {
        "Envelope  ",
        "Header  ",
        std::string("TransactionID encodingStyle= mustUnderstand=1 type=xsd:string 42"),
        "Body  ",
        "SubmitReq  ",
        "MM7Version  5.3.0",
        "SenderIdentification  ",
        "SenderAddress  ",
        "Number displayOnly=false 12345",
        "Recipients  ",
        "To  ",
        "Number displayOnly=false 678",
        "Cc  ",
        "Bcc  ",
        "TimeStamp  2026-03-05T14:07:09.000Z",
        "DeliveryReport  false",
        "ReadReply  false",
        "DistributionIndicator  false",
        "Content allowAdaptations=true href=cid:mmsbody ",
    };
    // The whole list is compared, so an extra element, a missing one or a change of order fails as
    // well as a wrong value. Empty Cc and Bcc elements are expected even though no such recipients
    // were set.
    EXPECT_EQ(elements(text), want) << text;
    EXPECT_NE(text.find("xmlns=\"" + std::string(ns) + "\""), std::string::npos);
    // The line breaks on both sides make sure that this is a complete header line with an empty
    // quoted value. The readers do not print it, so it is looked for in the raw text.
    EXPECT_NE(text.find("\r\nSOAPAction: \"\"\r\n"), std::string::npos);
    // The record keeps its parts.
    EXPECT_EQ(pbuf_size(mms->body.parts), 2);
}

TEST_F(Mm7, SubmitReqForms)
{
    // Each row changes the connector or the destination and names only the lines that differ from
    // the default form. The T-Mobile form drops the type attribute of TransactionID and the empty
    // Cc and Bcc, an address with an @ is written as RFC2822Address in place of Number, and
    // operation 2 turns SubmitReq into DeliverReq.
    struct Case {
        const char *what;
        subprotocol_t sub;
        int smscop;
        const char *dest;
        std::vector<std::string> expect; // lines that must be there
        std::vector<std::string> absent; // lines or prefixes that must not
    } cases[] = {
        {"t-mobile", SUBPROTOCOL_TMOBILE, 0, "678",
         {"TransactionID encodingStyle= mustUnderstand=1 42", "SubmitReq  "},
         {"Cc  ", "Bcc  "}},
        {"e-mail destination", SUBPROTOCOL_DEFAULT, 0, "a@b.example",
         {"RFC2822Address  a@b.example", "Cc  "}, {"Number displayOnly=false a@b.example"}},
        {"deliver", SUBPROTOCOL_DEFAULT, 2, "678", {"DeliverReq  "}, {"SubmitReq  "}},
    };
    for (const auto &c : cases) {
        // A new connector for each row keeps the subprotocol and operation of one row from leaking
        // into the next.
        TestConnector tc(PROTOCOL_MM7, "mm7");
        tc.conn->subprotocol = c.sub;
        tc.conn->smscop = (mgp_operation_t)c.smscop;
        std::string text = request(tc.cc, nullptr, "12345", c.dest);
        std::vector<std::string> el = elements(text);
        for (const auto &e : c.expect)
            EXPECT_NE(std::find(el.begin(), el.end(), e), el.end()) << c.what << ": " << e << "\n" << text;
        // Entries are compared with whole lines, blanks included, so "Cc  " stands for an empty Cc
        // element and would not match one with text.
        for (const auto &a : c.absent)
            EXPECT_EQ(std::find(el.begin(), el.end(), a), el.end()) << c.what << ": " << a;
    }
    TestConnector tm(PROTOCOL_MM7, "mm7");
    tm.conn->subprotocol = SUBPROTOCOL_TMOBILE;
    // The T-Mobile form also names another schema, 1-3 where the default has 1-2, and this shows
    // only in the raw text.
    EXPECT_NE(request(tm.cc, nullptr, "1", "2").find("REL-5-MM7-1-3"), std::string::npos);
}

TEST_F(Mm7, ExtraDestinationsAreRecipientsToo)
{
    TestConnector tc(PROTOCOL_MM7, "mm7");
    // Adding, unlike replacing, keeps earlier values of the same key, so both extra addresses
    // reach the encoder. The /TYPE=PLMN suffix belongs to the stored form of a number and must not
    // show up in the document, where 679/TYPE=PLMN is written as the Number 679.
    qe_option_add(qe, MGP_KEY_EXTRA_DESTADDR, "679/TYPE=PLMN");
    qe_option_add(qe, MGP_KEY_EXTRA_DESTADDR, "c@d.example");
    std::string text = request(tc.cc, nullptr, "12345", "678");
    ASSERT_TRUE(xmllint_ok(soap_of(text)));
    std::vector<std::string> el = elements(text);
    auto to = std::find(el.begin(), el.end(), "To  ");
    ASSERT_NE(to, el.end()) << text;
    // The slice runs from the line after To up to Cc and so holds just the recipients, in order:
    // the main destination first, then the extra ones as they were added. The assertion before it
    // is needed because to + 1 is not valid at the end of the list.
    std::vector<std::string> got(to + 1, std::find(to, el.end(), "Cc  "));
    std::vector<std::string> want = {"Number displayOnly=false 678", "Number displayOnly=false 679",
                                     "RFC2822Address  c@d.example"};
    EXPECT_EQ(got, want) << text;
}

TEST_F(Mm7, ExpiryDateAndDeliveryTime)
{
    // The rows sit on both sides of a limit of 20 days, which is 1728000 seconds. Below it the
    // validity is written as a duration without its zero fields: 90000 is 86400 + 3600, hence
    // P1DT1H. One second under the limit is still P19DT23H59M59S. At the limit it becomes a date
    // counted from the sender's time, 5 March plus 20 days, which is 25 March.
    time_t stamp = utc_time(2026, 3, 5, 14, 7, 9);
    struct Case {
        int vp;
        const char *want;
    } cases[] = {
        {90, "ExpiryDate  PT1M30S"},
        {90000, "ExpiryDate  P1DT1H"},
        {1727999, "ExpiryDate  P19DT23H59M59S"},
        {1728000, "ExpiryDate  2026-03-25T14:07:09Z"},
    };
    for (const auto &c : cases) {
        TestConnector tc(PROTOCOL_MM7, "mm7");
        // The same qe serves every row, so the options are replaced, not added; otherwise values
        // of earlier rows would pile up.
        qe_option_replacetime(qe, MGP_KEY_SENDERTS, stamp);
        qe_option_replaceint(qe, MGP_KEY_VP, c.vp);
        std::vector<std::string> el = elements(request(tc.cc, nullptr, "", "678"));
        EXPECT_NE(std::find(el.begin(), el.end(), c.want), el.end()) << c.vp;
    }
    // The last row's validity is removed so that the second half deals with the delivery time
    // alone. The sender's time from the loop stays set.
    qe_option_delete(qe, MGP_KEY_VP);
    qe_option_replacetime(qe, MGP_KEY_DELTIME, stamp + 60);
    {
        TestConnector tc(PROTOCOL_MM7, "mm7");
        std::vector<std::string> el = elements(request(tc.cc, nullptr, "", "678"));
        EXPECT_NE(std::find(el.begin(), el.end(), "EarliestDeliveryTime  2026-03-05T14:08:09Z"), el.end());
        // With this flag on the connector the element is left out although the option is still
        // set. The check goes by prefix, so the element is noticed whatever its value.
        tc.conn->flags |= CONNECTOR_FLAG_USEDELTIME;
        el = elements(request(tc.cc, nullptr, "", "678"));
        for (const auto &l : el)
            EXPECT_EQ(l.rfind("EarliestDeliveryTime", 0), std::string::npos);
    }
}

// Texts from submitters and peers stay texts: nothing they hold becomes markup.
TEST_F(Mm7, EveryValueIsEscaped)
{
    TestConnector tc(PROTOCOL_MM7, "mm7");
    // The text tries to close its element, to open a new one with a quoted attribute, and to pass
    // off an entity that is already escaped. Correct escaping turns &amp; into &amp;amp; so that a
    // reader gets back exactly this string, not a shortened one.
    const char *evil = "x</Subject><Evil a=\"1\"/>&amp;'";
    qe_option_replace(qe, MGP_KEY_MMS_RELAY_SERVER_ID, evil);
    tc.conn->vaspid = xstrdup(evil);
    mms->priority = 0x82;
    std::string text = request(tc.cc, evil, evil, evil);
    ASSERT_TRUE(xmllint_ok(soap_of(text)));
    std::vector<std::string> el = elements(text);
    // If the text had become markup, the reader would have printed a line that begins with the
    // local name Evil. As plain text it can only stand after the name of the element that holds
    // it.
    for (const auto &l : el)
        EXPECT_EQ(l.rfind("Evil", 0), std::string::npos) << l;
    // The leading blank is the separator before the text. Names without attributes carry a further
    // blank of their own in the list below, while Number has its attribute there instead.
    std::string v = std::string(" ") + evil;
    for (const char *want : {"MMSRelayServerID ", "VASPID ", "Subject ", "Number displayOnly=false"})
        EXPECT_NE(std::find(el.begin(), el.end(), std::string(want) + v), el.end()) << want << "\n" << text;
    EXPECT_NE(std::find(el.begin(), el.end(), "Priority  high"), el.end());

    vbuf_t b;
    vbuf_init0(&b);
    // The reply is built by another function than the request, so the transaction and message
    // identifiers are tested for escaping here too.
    mms_encodesoap_submitresp(tc.cc, &b, 128, evil, evil, 1000, nullptr);
    std::string rsp = buf_text(&b);
    vbuf_freeptr(&b);
    ASSERT_TRUE(xmllint_ok(rsp));
    std::vector<std::string> r = python_lines(xml_reader, rsp);
    EXPECT_NE(std::find(r.begin(), r.end(), "TransactionID mustUnderstand=1 " + std::string(evil)), r.end()) << rsp;
    EXPECT_NE(std::find(r.begin(), r.end(), "MessageID  " + std::string(evil)), r.end()) << rsp;
}

TEST_F(Mm7, Replies)
{
    // The type picks the element: 128 gives SubmitRsp and 135 gives DeliverRsp. The rows also
    // cover the defaults: a null transaction identifier is written as 0, a null version as 5.6.0,
    // and a status without a known text as Unknown. MessageID appears only in the first row:
    // DeliverRsp leaves it out even when one is passed, and SubmitRsp leaves it out when it is
    // null.
    struct Case {
        int type;
        const char *tid, *msgid, *version;
        int status;
        std::vector<std::string> want;
    } cases[] = {
        {128, "t1", "abc", nullptr, 1000,
         {"Envelope  ", "Header  ", "TransactionID mustUnderstand=1 t1", "Body  ", "SubmitRsp  ",
          "MM7Version  5.6.0", "Status  ", "StatusCode  1000", "StatusText  Success", "MessageID  abc"}},
        {135, nullptr, "abc", "5.3.0", 2002,
         {"Envelope  ", "Header  ", "TransactionID mustUnderstand=1 0", "Body  ", "DeliverRsp  ",
          "MM7Version  5.3.0", "Status  ", "StatusCode  2002", "StatusText  Address Error"}},
        {128, "t2", nullptr, nullptr, 1001,
         {"Envelope  ", "Header  ", "TransactionID mustUnderstand=1 t2", "Body  ", "SubmitRsp  ",
          "MM7Version  5.6.0", "Status  ", "StatusCode  1001", "StatusText  Unknown"}},
    };
    for (const auto &c : cases) {
        vbuf_t b;
        vbuf_init0(&b);
        mms_encodesoap_submitresp(nullptr, &b, c.type, c.tid, c.msgid, c.status, c.version);
        std::string doc = buf_text(&b);
        vbuf_freeptr(&b);
        ASSERT_TRUE(xmllint_ok(doc));
        EXPECT_EQ(python_lines(xml_reader, doc), c.want) << doc;
        // Our own reader reads back what a relay's reply says.
        if (c.type == 128) {
            // Only SubmitRsp is read back, because the reader answers a DeliverRsp body with
            // status 4003, as ReadRefusals shows. The type read is 129, the reply that belongs to
            // request 128. In the row without a message identifier both sides of the string
            // comparison are null, which counts as equal.
            parseinfo_t st;
            ASSERT_EQ(parseinfo_init(&st, nullptr), 0);
            EXPECT_EQ(mms_parse_xml(doc.data(), (int)doc.size(), &st), 0);
            EXPECT_EQ(st.mm7status, c.status);
            EXPECT_EQ(st.messagetype, 129);
            EXPECT_STREQ(st.messageid, c.msgid);
            kax_free(st.messageid);
            parseinfo_cleanup(&st);
        }
    }
}

// ---- Reading ----

namespace {

// The blanks around t9 are there to show that the reader trims text, and the namespaces x and y in
// these documents are made up, so elements have to be recognized without a known schema.
// HostileDocuments cuts off the first 22 characters, the XML declaration and its line break, so a
// change to that line must be matched there.
std::string envelope(const std::string &body, const std::string &header = "<mm7:TransactionID xmlns:mm7=\"x\"> t9 </mm7:TransactionID>")
{
    return "<?xml version=\"1.0\"?>\n<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<env:Header>" + header + "</env:Header><env:Body>" + body + "</env:Body></env:Envelope>";
}

// Read as a relay's document: its status starts as success.
struct Reading : MmsReading {
    explicit Reading(const std::string &doc, bool check = true)
    {
        if (check)
            xmllint_ok(doc);
        // The status has to be set before the reading. A document that carries no status of its
        // own then ends with 1000, and a refusal shows as a change from it.
        st.mm7status = 1000;
        rc = read(doc);
    }
};

} // namespace

TEST_F(Mm7, ReadSubmitReq)
{
    std::string doc = envelope(
        "<SubmitReq xmlns=\"y\"><MM7Version>5.3.0</MM7Version><MMSRelayServerID>r1</MMSRelayServerID>"
        "<SenderIdentification><VASPID>v</VASPID><SenderAddress><ShortCode> 1234 </ShortCode></SenderAddress></SenderIdentification>"
        "<Recipients><To><Number>123</Number><RFC2822Address>a@b.example</RFC2822Address></To>"
        "<Cc><ShortCode>55</ShortCode></Cc><Bcc><Number>9</Number></Bcc></Recipients>"
        "<MessageClass>Informational</MessageClass><TimeStamp>2026-03-05T14:07:09Z</TimeStamp>"
        "<DeliveryReport>True</DeliveryReport><Priority>High</Priority><Subject>hi &amp; bye</Subject>"
        "<Content href=\"cid:body1\"/></SubmitReq>");
    // One document covers each kind of address and most of the optional elements. Capitalized
    // values such as True and High are accepted, and &amp; in the subject comes back as a plain
    // ampersand.
    Reading r(doc);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.st.messagetype, 128);
    EXPECT_EQ(r.st.mm7status, 1000);
    ASSERT_NE(r.st.mms, nullptr);
    // For a request the transaction identifier is stored in the message record, and the field of
    // the same name in the parse state stays null.
    EXPECT_STREQ(r.st.mms->transactionid, "t9");
    EXPECT_EQ(r.st.transactionid, nullptr);
    // A sender's short code is kept as it is, without the blanks around it, whereas numbers and
    // short codes of recipients get the /TYPE=PLMN suffix and e-mail addresses do not.
    EXPECT_STREQ(r.st.mms->from, "1234");
    EXPECT_EQ(r.list(&r.st.mms->to), (std::vector<std::string>{"123/TYPE=PLMN", "a@b.example"}));
    EXPECT_EQ(r.list(&r.st.mms->cc), (std::vector<std::string>{"55/TYPE=PLMN"}));
    EXPECT_EQ(r.list(&r.st.mms->bcc), (std::vector<std::string>{"9/TYPE=PLMN"}));
    EXPECT_EQ(r.st.mms->messageclass, 0x82);
    EXPECT_EQ(r.st.mms->priority, 0x82);
    // An href beginning with cid: is stored as a content identifier without that prefix. The
    // DeliverReq below has an http address instead, which is kept whole as contentname and leaves
    // contentid null.
    EXPECT_STREQ(r.st.contentid, "body1");
    EXPECT_STREQ(r.st.mm7version, "5.3.0");
    EXPECT_EQ(qe_option_getint(r.qe, MGP_KEY_MSGTYPE, 0), 7);
    EXPECT_EQ(qe_option_getint(r.qe, MGP_KEY_MSGSUBTYPE, 0), 128);
    EXPECT_EQ(qe_option_getint(r.qe, MGP_KEY_DLR, 0), 1);
    EXPECT_EQ(qe_option_getint(r.qe, MGP_KEY_DESTADDRTON, 0), 6);
    EXPECT_STREQ(qe_option_get(r.qe, MGP_KEY_SUBJECT), "hi & bye");
    EXPECT_STREQ(qe_option_get(r.qe, MGP_KEY_MMS_RELAY_SERVER_ID), "r1");
    EXPECT_EQ(qe_option_gettime(r.qe, MGP_KEY_SENDERTS, 0), utc_time(2026, 3, 5, 14, 7, 9));

    Reading d(envelope("<DeliverReq><Sender><RFC2822Address>x@y.example</RFC2822Address></Sender>"
                       "<Content href=\"http://h/c\"/></DeliverReq>"));
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.st.messagetype, 135);
    EXPECT_STREQ(d.st.mms->from, "x@y.example");
    EXPECT_EQ(qe_option_getint(d.qe, MGP_KEY_SOURCEADDRTON, 0), 5);
    EXPECT_EQ(qe_option_getint(d.qe, MGP_KEY_SOURCEADDRTYPE, 0), MGP_ADDRTYPE_EMAIL);
    EXPECT_STREQ(d.st.contentname, "http://h/c");
    EXPECT_EQ(d.st.contentid, nullptr);
}

TEST_F(Mm7, ReadRefusals)
{
    // The return code and the status say different things. A document that cannot be used returns
    // -1 with 2007, or 2002 for an empty recipient address. A document that was read but reports a
    // failure or has an unknown body returns 0, and the status alone tells. For faults the order
    // matters: 4004 at the start of the string counts when it follows the code, but a later
    // env:Client leaves 2000. A hex number is read too: 0xFA0 is 4000.
    struct Case {
        const char *what;
        std::string doc;
        int rc, status;
    } cases[] = {
        {"TransactionID without text", envelope("<SubmitReq/>", "<TransactionID/>"), -1, 2007},
        {"MessageClass without text", envelope("<SubmitReq><MessageClass/></SubmitReq>"), -1, 2007},
        {"TimeStamp without text", envelope("<SubmitReq><TimeStamp/></SubmitReq>"), -1, 2007},
        {"unreadable EarliestDeliveryTime", envelope("<SubmitReq><EarliestDeliveryTime>soon</EarliestDeliveryTime></SubmitReq>"), -1, 2007},
        {"unreadable ExpiryDate", envelope("<SubmitReq><ExpiryDate>later</ExpiryDate></SubmitReq>"), -1, 2007},
        {"DeliveryReport without text", envelope("<SubmitReq><DeliveryReport/></SubmitReq>"), -1, 2007},
        {"Priority without text", envelope("<SubmitReq><Priority/></SubmitReq>"), -1, 2007},
        {"Content without href", envelope("<SubmitReq><Content/></SubmitReq>"), -1, 2007},
        {"empty recipient", envelope("<SubmitReq><Recipients><To><Number/></To></Recipients></SubmitReq>"), -1, 2002},
        {"StatusCode without text", envelope("<SubmitRsp><Status><StatusCode/></Status></SubmitRsp>"), -1, 2007},
        {"MessageID without text", envelope("<SubmitRsp><MessageID/></SubmitRsp>"), -1, 2007},
        {"unknown body", envelope("<DeliverRsp/>"), 0, 4003},
        {"fault string after code", envelope("<env:Fault><faultcode>env:Client</faultcode><faultstring>4004 bad</faultstring></env:Fault>"), 0, 4004},
        {"fault string before code", envelope("<env:Fault><faultstring>4004 bad</faultstring><faultcode>env:Client</faultcode></env:Fault>"), 0, 2000},
        {"fault in hex", envelope("<env:Fault><faultstring>0xFA0</faultstring></env:Fault>"), 0, 4000},
        {"not xml", "<a><b></a>", -1, 2007},
    };
    for (const auto &c : cases) {
        // Documents made by envelope begin with "<?xml", so the second character tells them from
        // the malformed row, which is not meant to pass xmllint.
        Reading r(c.doc, c.doc[1] == '?');
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(r.st.mm7status, c.status) << c.what;
    }
    // Malformed XML sets the PAP status as well, since the parse state serves both kinds of
    // document and has a separate field for each.
    Reading bad("<a><b></a>", false);
    EXPECT_EQ(bad.st.papstatus, 2000);
}

TEST_F(Mm7, ReadExpiryDate)
{
    // The stamps are made from the current time because the reader turns every expiry into seconds
    // left from now. They are formatted from gmtime_r since the trailing Z promises UTC.
    time_t now = time(nullptr);
    struct tm tm;
    char stamp[40], ahead[40];
    gmtime_r(&now, &tm);
    strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", &tm);
    time_t later = now + 3600;
    gmtime_r(&later, &tm);
    strftime(ahead, sizeof(ahead), "%Y-%m-%dT%H:%M:%SZ", &tm);
    // Between taking the time and reading the document a few seconds may pass, so the ranges allow
    // ten seconds less than the full span. An expiry already in the past becomes 0, not a negative
    // number. A time stamp that cannot be read does not refuse the document here, unlike a bad
    // ExpiryDate, but the validity ends as 0.
    struct Case {
        const char *what;
        std::string children;
        int low, high;
    } cases[] = {
        {"a day from the time stamp", std::string("<TimeStamp>") + stamp + "</TimeStamp><ExpiryDate>P1D</ExpiryDate>", 86390, 86400},
        {"a day from an old time stamp", "<TimeStamp>2020-01-01T00:00:00Z</TimeStamp><ExpiryDate>P1D</ExpiryDate>", 0, 0},
        {"an unreadable time stamp counts from before 1970", "<TimeStamp>yesterday</TimeStamp><ExpiryDate>P1D</ExpiryDate>", 0, 0},
        {"a day from now", "<ExpiryDate>P1D</ExpiryDate>", 86390, 86400},
        {"an hour ahead", std::string("<ExpiryDate>") + ahead + "</ExpiryDate>", 3590, 3600},
    };
    for (const auto &c : cases) {
        Reading r(envelope("<SubmitReq>" + c.children + "</SubmitReq>"));
        ASSERT_EQ(r.rc, 0) << c.what;
        // The default of -1 lies below every range, so an option that was never set fails the row.
        int vp = qe_option_getint(r.qe, MGP_KEY_VP, -1);
        EXPECT_GE(vp, c.low) << c.what;
        EXPECT_LE(vp, c.high) << c.what;
    }
}

// Documents that try to reach beyond themselves: refused or read without expansion, and
// nothing is fetched.
TEST_F(Mm7, HostileDocuments)
{
    TempDir dir;
    write_file(dir / "secret", "TOPSECRET");
    // The listener stands in for a remote server. The port is left at zero so that the system
    // picks a free one, and getsockname then tells which, for use in the URLs. Nobody calls
    // accept: a connection attempt would wait in the queue and be seen by the select at the end.
    int lsn = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lsn, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof(sa);
    ASSERT_EQ(bind(lsn, (sockaddr *)&sa, sizeof(sa)), 0);
    ASSERT_EQ(listen(lsn, 4), 0);
    ASSERT_EQ(getsockname(lsn, (sockaddr *)&sa, &sl), 0);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

    // The subject refers to entity e, which the rows with a DOCTYPE declare in their own way.
    std::string submit = "<SubmitReq><Subject>&e;</Subject><Content href=\"cid:x\"/></SubmitReq>";
    std::string laughs = "<!DOCTYPE env:Envelope [<!ENTITY a \"aaaaaaaaaa\">";
    for (char c = 'b'; c <= 'j'; c++)
        laughs += std::string("<!ENTITY ") + c + " \"&" + (char)(c - 1) + ";&" + (char)(c - 1) + ";&" +
                  (char)(c - 1) + ";&" + (char)(c - 1) + ";&" + (char)(c - 1) + ";\">";
    laughs += "<!ENTITY e \"&j;\">]>";
    std::string deep;
    for (int i = 0; i < 5000; i++)
        deep += "<a>";
    // The subject alone has the full permitted size, so the envelope around it takes the document
    // over the limit.
    std::string big = envelope("<SubmitReq><Subject>" + std::string(MMS_XML_MAXSIZE, 'x') + "</Subject></SubmitReq>");
    // A DOCTYPE must stand between the XML declaration and the root element. The rows therefore
    // write the declaration themselves, add their DOCTYPE and append the envelope without its
    // first 22 characters, as a second declaration in the middle would make the document malformed
    // for the wrong reason.
    struct Case {
        const char *what;
        std::string doc;
    } cases[] = {
        {"external entity naming a local file",
         "<?xml version=\"1.0\"?><!DOCTYPE env:Envelope [<!ENTITY e SYSTEM \"file://" + (dir / "secret").string() +
             "\">]>" + envelope(submit).substr(22)},
        {"nested entity expansion", "<?xml version=\"1.0\"?>" + laughs + envelope(submit).substr(22)},
        {"external entity on the network",
         "<?xml version=\"1.0\"?><!DOCTYPE env:Envelope [<!ENTITY e SYSTEM \"" + url + "/e\">]>" + envelope(submit).substr(22)},
        {"deep nesting", deep},
        {"oversized body", big},
    };
    for (const auto &c : cases) {
        Reading r(c.doc, false);
        EXPECT_EQ(r.rc, -1) << c.what;
        EXPECT_EQ(r.st.mm7status, 2007) << c.what;
        // A document refused before its request element was reached may have no message record. If
        // there is one, the subject may be unset or hold some text, but not the content of the
        // local file.
        if (r.st.mms != nullptr) {
            const char *s = qe_option_get(r.qe, MGP_KEY_SUBJECT);
            EXPECT_TRUE(s == nullptr || std::string(s).find("TOPSECRET") == std::string::npos) << c.what;
        }
    }
    // An external DTD is neither fetched nor needed: the document is read.
    Reading dtd("<?xml version=\"1.0\"?><!DOCTYPE env:Envelope SYSTEM \"" + url + "/x.dtd\">" +
                    envelope("<SubmitRsp><Status><StatusCode>1000</StatusCode></Status></SubmitRsp>").substr(22),
                false);
    EXPECT_EQ(dtd.rc, 0);
    EXPECT_EQ(dtd.st.mm7status, 1000);
    // Nothing connected to the listener.
    struct timeval tv = {0, 0};
    // With a zero timeout select only polls. A pending connection would make the listening socket
    // readable, so 0 means that none of the readings above tried to connect. The check must come
    // after the last reading and before the socket is closed.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(lsn, &set);
    EXPECT_EQ(select(lsn + 1, &set, nullptr, nullptr, &tv), 0);
    close(lsn);
}

TEST(Mm7Header, HeaderLinesAndDates)
{
    // This test has no fixture, so it sets up the option table, the queue entry and the record
    // itself, and links the entry to the record before decoding. Some headers end up in fields of
    // mms, others, such as the subject and the validity, as options of that entry.
    ASSERT_EQ(mgp_init_options(), 0);
    QE *qe = qe_create();
    mms_t *mms = mms_create();
    mms->qe = qe;
    // The list only points to the fields, which live in the vector, so it must not free them;
    // their buffers are released one by one after the checks. The vector has its final size from
    // the start, because growing it would move the fields and leave the list with dangling
    // pointers. Its size must match the number of header rows.
    pbuf_t *headers = pbuf_create(8, 8, PBUF_NOFREE);
    std::vector<rfc822_headerfield_t> fields(10);
    // The spelling varies on purpose: a lower-case from, X-Mms next to X-MMS, and HIGH in capitals
    // must all be recognized.
    const char *lines[][2] = {
        {"from", "+123/TYPE=PLMN"},
        {"Subject", "hello"},
        {"X-Mms-Message-Class", "Advertisement"},
        {"X-MMS-Message-Type", "m-send.req"},
        {"X-MMS-MMS-Version", "1.2"},
        {"X-MMS-Priority", "HIGH"},
        {"X-MMS-Read-Reply", "Yes"},
        {"X-MMS-Transaction-ID", "tid7"},
        {"X-Wap-Application-Id", "x-wap-application:mms.ua"},
        {"X-MMS-Expiry", "Tue, 01 Jan 2030 00:00:00 +0100"},
    };
    for (size_t i = 0; i < fields.size(); i++) {
        vbuf_init0(&fields[i].key);
        vbuf_init0(&fields[i].value);
        vbuf_append(&fields[i].key, lines[i][0]);
        vbuf_append(&fields[i].value, lines[i][1]);
        pbuf_append(headers, &fields[i]);
    }
    pbuf_foreach(headers, mms_decodeheader, mms);
    EXPECT_STREQ(mms->from, "+123/TYPE=PLMN");
    EXPECT_STREQ(qe_option_get(qe, MGP_KEY_SUBJECT), "hello");
    EXPECT_EQ(mms->messageclass, 0x81);
    EXPECT_EQ(mms->messagetype, 0x80);
    // The version is coded as in binary MMS: the top bit, the major number in the next three bits
    // and the minor number in the low four. For 1.2 that is 0x80 + 0x10 + 0x02 = 0x92.
    EXPECT_EQ(mms->mmsversion, 0x92);
    EXPECT_EQ(mms->priority, 0x82);
    EXPECT_EQ(mms->readreply, 1);
    EXPECT_STREQ(mms->transactionid, "tid7");
    EXPECT_STREQ(qe_option_get(qe, MGP_KEY_WAPAPPLICATION), "x-wap-application:mms.ua");
    // Midnight at +0100 on 1 January 2030 is 23:00 UTC on the last day of 2029. The header holds
    // an absolute date but the option holds seconds from now, so the comparison allows for the
    // time that passes in between.
    time_t expiry = utc_time(2029, 12, 31, 23, 0, 0);
    int vp = qe_option_getint(qe, MGP_KEY_VP, 0);
    EXPECT_NEAR((double)vp, (double)(expiry - time(nullptr)), 5.0);
    for (auto &f : fields) {
        vbuf_freeptr(&f.key);
        vbuf_freeptr(&f.value);
    }
    pbuf_free(headers);
    mms_destroy(mms);
    qe_free0(qe);

    // The zone that follows the time decides the instant, whatever the machine's zone.
    TzGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
    // A zone is subtracted to get UTC: 14:07:09 at +0230 is 11:37:09, and at -0500 it is 19:07:09.
    // Without a zone the local time counts, and early March is still winter time, one hour ahead,
    // which gives 13:07:09. An unknown month name is taken as January, while a text without the
    // weekday, or an empty one, gives 0.
    struct {
        const char *text;
        time_t want;
    } dates[] = {
        {"Thu, 5 Mar 2026 14:07:09 GMT", utc_time(2026, 3, 5, 14, 7, 9)},
        {"Thu, 5 Mar 2026 14:07:09 UT", utc_time(2026, 3, 5, 14, 7, 9)},
        {"Thu, 5 mar 2026 14:07:09 +0230", utc_time(2026, 3, 5, 11, 37, 9)},
        {"Thu, 5 Mar 2026 14:07:09 -0500", utc_time(2026, 3, 5, 19, 7, 9)},
        {"Thu, 5 Mar 2026 14:07:09", utc_time(2026, 3, 5, 13, 7, 9)},
        {"Thu, 5 Foo 2026 14:07:09 GMT", utc_time(2026, 1, 5, 14, 7, 9)},
        {"5 Mar 2026 14:07:09 GMT", 0},
        {"", 0},
    };
    for (const auto &d : dates)
        EXPECT_EQ(mm7_parsedate(d.text), d.want) << d.text;
    // The function is not told the size of the buffer, so the caller must provide enough room. The
    // longer text expected below needs 33 bytes with its terminator.
    char text[40];
    mm7_getstatustext(1001, text);
    EXPECT_STREQ(text, "Unknown");
    mm7_getstatustext(3003, text);
    EXPECT_STREQ(text, "Multiple Addresses Not Supported");
}
