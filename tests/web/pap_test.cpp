// PAP documents: push requests with their MMS entity under PAP, PAP-PPG and CMGPAP as
// python's email and xml.etree read them, result notifications by status, responses of
// each kind and version, and the reading of PAP, SI and SL documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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
#include "web/pap.h"

namespace {

// The control document's elements (name, sorted attributes) and, for a push, the MMS
// entity's header lines and parts, as python reads the HTTP body.
const char pap_reader[] = R"PY(
import sys, email, xml.etree.ElementTree as ET
raw = sys.stdin.buffer.read()
def elements(doc):
    for el in ET.fromstring(doc).iter():
        print(el.tag, " ".join(k + "=" + v for k, v in sorted(el.attrib.items())))
if raw.startswith(b"Content-Type: application/xml"):
    elements(raw.split(b"\r\n\r\n", 1)[1])
    sys.exit(0)
msg = email.message_from_bytes(raw)
print("TYPE", msg.get_content_type(), msg.get_param("type"))
parts = msg.get_payload()
elements(parts[0].get_payload(decode=True))
print("CONTROL", parts[0].get_content_type(), parts[0]["Content-Transfer-Encoding"], parts[0]["Content-Disposition"])
if len(parts) > 1:
    e = parts[1]
    for k in ("X-MMS-Message-Type", "X-MMS-MMS-Version", "X-MMS-Transaction-ID", "X-MMS-Message-Class", "Subject", "From", "To"):
        print("HEADER", k, e[k])
    print("ENTITY", e.get_content_type(), e.get_param("type"), e.get_param("start"))
    # python knows only multipart/* as containers: read the WAP types as such.
    if not e.is_multipart():
        e = email.message_from_bytes(e.as_bytes().replace(b"application/vnd.wap.multipart.", b"multipart/", 1))
    for q in e.get_payload():
        print("PART", q.get_content_type(), q.get_payload(decode=True), q["Content-Transfer-Encoding"])
)PY";

// The match is on the whole line, so a hit on an element also proves it has no attributes beyond
// those listed. Attributes come sorted by name, and an element without any is printed with a
// trailing space.
bool has(const std::vector<std::string> &l, const std::string &line)
{
    return std::find(l.begin(), l.end(), line) != l.end();
}

// The base fixture supplies mms, the message record, and qe, its queue entry; a test changes these
// and then calls request, which encodes them, passes the text to python and returns the printed
// lines for has to search.
class Pap : public MmsDocumentTest {
protected:
    // The request as python reads it; raw gets the HTTP header and body as written.
    std::vector<std::string> request(connectorchild_t *cc, const char *source, const char *dest,
                                     std::string *raw = nullptr)
    {
        std::string text = written([&](vbuf_t *h, vbuf_t *b) {
            mms_encodepap(cc, h, b, mms, "B", source, dest);
        });
        // The raw text is stored before python runs, so a failed expectation can print what was
        // really written even when python could not read it.
        if (raw != nullptr)
            *raw = text;
        return python_lines(pap_reader, text);
    }
};

} // namespace

// One small MMS is encoded under three protocol settings. Each row lists only what differs between
// them, mainly the transfer encoding, the disposition and the container type; the checks further
// down hold for every row.
TEST_F(Pap, PushOfAnMmsUnderEachVariant)
{
    struct Case {
        const char *what;
        protocol_t protocol;
        subprotocol_t sub;
        bool smil;
        // These lines must be present; further lines in python's output are ignored.
        std::vector<std::string> want;
    } cases[] = {
        {"PAP", PROTOCOL_PAP, SUBPROTOCOL_DEFAULT, false,
         {"TYPE multipart/related application/xml", "CONTROL application/xml quoted-printable None",
          "ENTITY application/vnd.wap.multipart.mixed None None",
          "PART text/plain b'hello' quoted-printable"}},
        {"PAP-PPG", PROTOCOL_PAP, SUBPROTOCOL_PPG, true,
         {"CONTROL application/xml None None",
          "ENTITY application/vnd.wap.multipart.related application/smil p.smil",
          "PART text/plain b'hello' None"}},
        {"CMGPAP", PROTOCOL_CMGPAP, SUBPROTOCOL_DEFAULT, false,
         {"CONTROL application/xml None inline", "ENTITY multipart/related None None"}},
    };
    for (const auto &c : cases) {
        TestConnector tc(c.protocol, "pap");
        tc.conn->subprotocol = c.sub;
        // The message type selects the document: 7 gives a push message here, while
        // ResultNotificationsByStatus sets 5 and gets a result notification.
        qe_option_replaceint(qe, MGP_KEY_MSGTYPE, 7);
        // The subject travels as a MIME header of the entity and not inside the XML, so its markup
        // characters must arrive unescaped.
        qe_option_replace(qe, MGP_KEY_SUBJECT, "s<&>");
        // The version is a binary MMS value: 0x92 without its top bit is 0x12, major 1 and minor
        // 2, and is expected as the header text 1.2. In the same way 0x82 is expected as
        // informational.
        mms->mmsversion = 0x92;
        mms->messageclass = 0x82;
        // The previous list is freed before the pointer is overwritten, otherwise each round would
        // leak one. The new list stays in mms for the following round and for the size check after
        // the loop.
        pbuf_free(mms->body.parts);
        // With a SMIL part in front, the container is expected to be the related type with
        // application/smil as its type and p.smil as its start. With the text alone, PAP gives the
        // mixed type and CMGPAP a plain multipart/related, both without these parameters.
        mms->body.parts = c.smil ? mimetest_list({mimetest_leaf("application/smil", "p", "p.smil", "<smil/>"),
                                                  mimetest_leaf("text/plain", "t", "t.txt", "hello")})
                                 : mimetest_list({mimetest_leaf("text/plain", "t", "t.txt", "hello")});
        std::string raw;
        std::vector<std::string> l = request(tc.cc, "12345", "678", &raw);
        for (const auto &w : c.want)
            EXPECT_TRUE(has(l, w)) << c.what << ": " << w << "\n" << raw;
        // A bare number gets /TYPE=PLMN appended, for the address in the control document as well
        // as for the From header.
        EXPECT_TRUE(has(l, "address address-value=678/TYPE=PLMN")) << c.what;
        EXPECT_TRUE(has(l, "quality-of-service delivery-method=unconfirmed priority=medium")) << c.what;
        EXPECT_TRUE(has(l, "pap product-name=ZOV")) << c.what;
        // The same 42 must appear as push id and as the entity's transaction id. Since whole lines
        // are compared, this also shows that no deliver-before time is written when no validity is
        // set.
        EXPECT_TRUE(has(l, "push-message push-id=42")) << c.what << "\n" << raw;
        for (const char *h : {"HEADER X-MMS-Message-Type m-send-req", "HEADER X-MMS-MMS-Version 1.2",
                              "HEADER X-MMS-Transaction-ID 42", "HEADER X-MMS-Message-Class informational",
                              "HEADER Subject s<&>", "HEADER From 12345/TYPE=PLMN",
                              "HEADER To Undisclosed-recipients"})
            EXPECT_TRUE(has(l, h)) << c.what << ": " << h << "\n" << raw;
        // ElementTree does not report the document type, so it is looked for in the raw text.
        EXPECT_NE(raw.find("<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\""), std::string::npos);
    }
    // The last row put one part into the body, and it is still there: encoding reads the part list
    // without using it up.
    EXPECT_EQ(pbuf_size(mms->body.parts), 1);
}

// Priority and destination vary by row while the connector and the message stay the same; the
// validity period is set only after the rows, because its output depends on the clock.
TEST_F(Pap, PushAttributes)
{
    TestConnector tc(PROTOCOL_PAP, "pap");
    qe_option_replaceint(qe, MGP_KEY_MSGTYPE, 7);
    struct Case {
        const char *what;
        // Priority 1 is written as high and 2 as low. The value 3 has no name and gives an empty
        // attribute instead of a failed encoding.
        int vp, prio;
        // A destination with an @ or with a type of its own is written as it is, anything else
        // gets /TYPE=PLMN. The second row tries to close the attribute and open an element x;
        // python hands back the original characters only if they were escaped.
        const char *dest;
        std::vector<std::string> want;
    } cases[] = {
        {"no validity, priority high", -1, 1, "a@b.example",
         {"push-message push-id=42", "address address-value=a@b.example",
          "quality-of-service delivery-method=unconfirmed priority=high"}},
        {"unknown priority, evil destination", -1, 3, "1\"/><x a=\"",
         {"address address-value=1\"/><x a=\"/TYPE=PLMN",
          "quality-of-service delivery-method=unconfirmed priority="}},
        {"typed", -1, 2, "10.0.0.1/TYPE=IPV4", {"address address-value=10.0.0.1/TYPE=IPV4",
                                     "quality-of-service delivery-method=unconfirmed priority=low"}},
    };
    for (const auto &c : cases) {
        // The option is replaced and not added, so that each row sees its own priority alone.
        qe_option_replaceint(qe, MGP_KEY_PRIORITY, c.prio);
        std::vector<std::string> l = request(tc.cc, "", c.dest);
        for (const auto &w : c.want)
            EXPECT_TRUE(has(l, w)) << c.what << ": " << w;
    }
    // A validity period of 0 gives a deliver-before time of now.
    qe_option_replaceint(qe, MGP_KEY_VP, 0);
    std::vector<std::string> l = request(tc.cc, "", "678");
    // Only the day is compared, so the seconds that pass between encoding and this reading of the
    // clock do not matter.
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    char day[16];
    strftime(day, sizeof(day), "%Y-%m-%dT", &tm);
    // Attributes are sorted, so deliver-before-timestamp comes ahead of push-id and the line can
    // be tested by its beginning.
    EXPECT_TRUE(std::any_of(l.begin(), l.end(), [&](const std::string &x) {
        return x.rfind(std::string("push-message deliver-before-timestamp=") + day, 0) == 0;
    }));
}

TEST_F(Pap, ExtraDestinationsAreAddressedToo)
{
    TestConnector tc(PROTOCOL_PAP, "pap");
    qe_option_replaceint(qe, MGP_KEY_MSGTYPE, 7);
    // Adding keeps earlier values under the same key, so both extra destinations stay in the
    // entry.
    qe_option_add(qe, MGP_KEY_EXTRA_DESTADDR, "679/TYPE=PLMN");
    qe_option_add(qe, MGP_KEY_EXTRA_DESTADDR, "680");
    std::vector<std::string> l = request(tc.cc, "", "678");
    std::vector<std::string> addresses;
    for (const auto &x : l)
        if (x.rfind("address ", 0) == 0)
            addresses.push_back(x);
    // The destination passed to the encoder comes first, then the extra ones in the order they
    // were added. 679 already has a type and gets no second one, while 680 is completed like any
    // bare number.
    std::vector<std::string> want = {"address address-value=678/TYPE=PLMN",
                                     "address address-value=679/TYPE=PLMN",
                                     "address address-value=680/TYPE=PLMN"};
    // Comparing the whole list, and not just searching it, also catches a repeated or misplaced
    // address.
    EXPECT_EQ(addresses, want);
}

// A result notification is plain XML with no multipart around it, so the python reader takes its
// first branch and prints only elements.
TEST_F(Pap, ResultNotificationsByStatus)
{
    struct Case {
        int status;
        // Code and state have to be checked together, as neither follows from the other: status 9
        // gives 2000 with undeliverable, but 0 gives 2001 with the same state. The statuses 0 and
        // 11 share one outcome, and 2001 alone covers expired, aborted, rejected and
        // undeliverable.
        const char *code, *state;
    } cases[] = {
        {1, "1000", "delivered"}, {2, "1001", "pending"},  {3, "2000", "rejected"},
        {4, "2001", "aborted"},   {5, "2001", "expired"},  {6, "2001", "rejected"},
        {7, "2001", "aborted"},   {8, "1001", "pending"},  {9, "2000", "undeliverable"},
        {10, "1001", "pending"},  {0, "2001", "undeliverable"}, {11, "2001", "undeliverable"},
    };
    qe_option_replaceint(qe, MGP_KEY_MSGTYPE, 5);
    // The push id is taken from this option. Its quote and angle bracket would break the attribute
    // if they were written unescaped.
    qe_option_replace(qe, MGP_KEY_MESSAGEIDIN, "abc\"<");
    // The address comes from the entry here, since the destination argument is empty. Unlike in a
    // push, no /TYPE=PLMN is appended to it.
    qe_option_replace(qe, MGP_KEY_DESTADDR, "678&");
    for (const auto &c : cases) {
        qe_option_replaceint(qe, MGP_KEY_STATUS, c.status);
        std::string raw;
        // No connector is passed: this kind of document has to be encoded from the entry alone.
        std::vector<std::string> l = request(nullptr, "", "", &raw);
        // The 33 characters are the 29 of the header line plus two line ends. The python reader
        // picks its XML branch by this same beginning.
        EXPECT_EQ(raw.substr(0, 33), "Content-Type: application/xml\r\n\r\n");
        // Nothing may follow the closing tag, not even a line end.
        EXPECT_EQ(raw.substr(raw.size() - 6), "</pap>");
        EXPECT_TRUE(has(l, std::string("resultnotification-message code=") + c.code +
                               " message-state=" + c.state + " push-id=abc\"<"))
            << c.status << "\n" << raw;
        EXPECT_TRUE(has(l, "address address-value=678&"));
    }
}

// Replies are built from the arguments and the connector's protocol, with no message involved, so
// no fixture is used. Each one is compared as exact text, checked by xmllint and then read back by
// the gateway's own reader.
TEST(PapReply, KindsAndVersions)
{
    if (!program_installed("xmllint"))
        GTEST_SKIP() << "xmllint needed";
    TestConnector cmg(PROTOCOL_CMGPAP, "cmg");
    TestConnector pap(PROTOCOL_PAP, "pap");
    struct Case {
        connectorchild_t *cc;
        int kind, status, major, minor;
        // An id that is passed is not necessarily written: p4 and p5 do not appear in their
        // documents. The message id m1 shows up only for CMGPAP with status 1001 and version 2.0;
        // PAP with the same arguments leaves it out, and so does CMGPAP with 2002 and version 1.0.
        const char *pushid, *msgid, *want;
    } cases[] = {
        {pap.cc, 145, 1001, 2, 0, "p1", "m1",
         "<push-response push-id=\"p1\">\n <response-result code=\"1001\" desc=\"Accepted\"/>\n</push-response>"},
        {cmg.cc, 145, 1001, 2, 0, "p1", "m1",
         "<push-response push-id=\"p1\">\n <response-result message-id=\"m1\" code=\"1001\" desc=\"Accepted\"/>\n</push-response>"},
        {cmg.cc, 145, 2002, 1, 0, "p1", "m1",
         "<push-response push-id=\"p1\">\n <response-result code=\"2002\" desc=\"Address Error\"/>\n</push-response>"},
        {pap.cc, 147, 1000, 1, 0, "p2", nullptr,
         "<cancel-response push-id=\"p2\">\n <cancel-result code=\"1000\" desc=\"Ok\"/>\n</cancel-response>"},
        {pap.cc, 149, 1000, 1, 0, "p3", nullptr,
         "<resultnotification-response push-id=\"p3\" code=\"1000\" desc=\"Ok\"/>"},
        {pap.cc, 151, 1000, 1, 0, "p4", nullptr, "<statusquery-response code=\"1000\" desc=\"Ok\"/>"},
        {pap.cc, 153, 3001, 1, 0, nullptr, nullptr, "<ccq-response code=\"3001\" desc=\"Not Implemented\"/>"},
        {pap.cc, 99, 4711, 1, 0, "p5", nullptr, "<badmessage-response code=\"4711\" desc=\"Error 4711, something\"/>"},
        {pap.cc, 145, 1001, 1, 0, "a\"<b", nullptr,
         "<push-response push-id=\"a&quot;&lt;b\">\n <response-result code=\"1001\" desc=\"Accepted\"/>\n</push-response>"},
    };
    for (const auto &c : cases) {
        vbuf_t b;
        vbuf_init0(&b);
        mms_encodepap_reply(c.cc, &b, c.kind, c.status, c.major, c.minor, c.pushid, c.msgid);
        // The text is copied into a string first, because the buffer is freed on the next line.
        std::string doc = buf_text(&b);
        vbuf_freeptr(&b);
        // The version is needed twice in the document type, in the public identifier and in the
        // DTD's address, for example 2.0 in both.
        char v[16];
        snprintf(v, sizeof(v), "%d.%d", c.major, c.minor);
        EXPECT_EQ(doc, std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP ") + v +
                           "//EN\" \"http://www.wapforum.org/DTD/pap_" + v + ".dtd\">\n<pap product-name=\"ZOV\">\n" +
                           c.want + "\n</pap>");
        xmllint_ok(doc);
        // Our reader reads the answer back, version and all.
        parseinfo_t st;
        parseinfo_init(&st, nullptr);
        int rc = mms_parse_xml(doc.data(), (int)doc.size(), &st);
        // Only these two kinds are checked after reading. A kind need not come back as the number
        // it was written with: 99 is written as a badmessage-response, which the reader reports as
        // 154.
        if (c.kind == 145 || c.kind == 149) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(st.messagetype, c.kind);
            EXPECT_EQ(st.papstatus, c.status);
            EXPECT_EQ(st.papmajor, c.major);
        }
        // The message id is freed here by the caller and not left to parseinfo_cleanup.
        kax_free(st.messageid);
        parseinfo_cleanup(&st);
    }
}

namespace {

// The children are inserted as they are, without escaping, so callers pass finished markup and can
// leave out or misspell what they like.
std::string papdoc(const std::string &children, const char *version = "2.0")
{
    return std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP ") + version +
           "//EN\" \"http://www.wapforum.org/DTD/pap_" + version + ".dtd\">\n<pap product-name=\"x\">" +
           children + "</pap>";
}

using Reading = MmsReading;

} // namespace

// The first document sets many attributes at once and is checked field by field in the parse
// state, the MMS record and the queue entry. The table then covers refusals and what each of them
// leaves behind.
TEST_F(Pap, ReadPushMessage)
{
    time_t now = time(nullptr);
    char before[40], after[40];
    struct tm tm;
    // Both times lie in the future relative to now, an hour and a minute ahead. The variable a is
    // kept because the delivery time must match it exactly later.
    time_t b = now + 3600, a = now + 60;
    gmtime_r(&b, &tm);
    strftime(before, sizeof(before), "%Y-%m-%dT%H:%M:%SZ", &tm);
    // The one tm is used for both times, so the first must be formatted before this call
    // overwrites it.
    gmtime_r(&a, &tm);
    strftime(after, sizeof(after), "%Y-%m-%dT%H:%M:%SZ", &tm);
    Reading r(papdoc(std::string("<push-message push-id=\"p9\" deliver-before-timestamp=\"") + before +
                     "\" deliver-after-timestamp=\"" + after + "\" ppg-notify-requested-to=\"http://n/\" source-reference=\"s\">"
                     "<address address-value=\"123\"/><address address-value=\"a@b.example\"/>"
                     "<address address-value=\"9/TYPE=IPV4\"/><quality-of-service priority=\"low\"/></push-message>"));
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.st.messagetype, 144);
    EXPECT_EQ(r.st.papmajor, 2);
    EXPECT_EQ(r.st.papminor, 0);
    ASSERT_NE(r.st.mms, nullptr);
    // This is the same number as the 144 above, now in the MMS record.
    EXPECT_EQ(r.st.mms->messagetype, 0x90);
    EXPECT_STREQ(r.st.mms->pushid, "p9");
    EXPECT_STREQ(r.st.dlrurl, "http://n/");
    EXPECT_EQ(r.st.mms->priority, 0x80);
    ASSERT_EQ(pbuf_size(&r.st.mms->to), 3);
    // Reading completes a bare number just as encoding does, and keeps mail addresses and typed
    // addresses unchanged.
    EXPECT_STREQ((const char *)pbuf_getat(&r.st.mms->to, 0), "123/TYPE=PLMN");
    EXPECT_STREQ((const char *)pbuf_getat(&r.st.mms->to, 1), "a@b.example");
    EXPECT_STREQ((const char *)pbuf_getat(&r.st.mms->to, 2), "9/TYPE=IPV4");
    EXPECT_EQ(qe_option_getint(r.qe, MGP_KEY_MSGTYPE, 0), 7);
    EXPECT_EQ(qe_option_getint(r.qe, MGP_KEY_MSGSUBTYPE, 0), 0x80);
    // The validity is stored as seconds from the time of reading, so a little less than 3600 may
    // be left. The delivery time is stored as an absolute time and is compared exactly.
    EXPECT_NEAR(qe_option_getint(r.qe, MGP_KEY_VP, 0), 3600, 5);
    EXPECT_EQ(qe_option_gettime(r.qe, MGP_KEY_DELTIME, 0), a);

    struct Case {
        const char *what;
        std::string children;
        int rc, status;
        // Whether an MMS record exists afterwards does not follow from the return code. An
        // unreadable time fails with 2000 but leaves a record, a replacement fails with 3011 and
        // leaves none, and a cancel succeeds without one. Code that uses the record must test the
        // pointer.
        bool record;
    } cases[] = {
        {"replacement", "<push-message push-id=\"p\" replace-push-id=\"q\"><address address-value=\"1\"/></push-message>", -1, 3011, false},
        {"progress notes", "<push-message push-id=\"p\" progress-notes-requested=\"TRUE\"/>", -1, 3001, false},
        {"progress notes not wanted", "<push-message push-id=\"p\" progress-notes-requested=\"false\"/>", 0, 0, true},
        {"unreadable deliver-before", "<push-message push-id=\"p\" deliver-before-timestamp=\"soon\"/>", -1, 2000, true},
        {"unreadable deliver-after", "<push-message push-id=\"p\" deliver-after-timestamp=\"soon\"/>", -1, 2000, true},
        {"address without value", "<push-message push-id=\"p\"><address/></push-message>", -1, 2000, true},
        {"no known child", "<other-message/>", -1, 2000, false},
        {"cancel", "<cancel-message/>", 0, 0, false},
    };
    for (const auto &c : cases) {
        Reading x(papdoc(c.children, "1.0"));
        EXPECT_EQ(x.rc, c.rc) << c.what;
        EXPECT_EQ(x.st.papstatus, c.status) << c.what;
        EXPECT_EQ(x.st.mms != nullptr, c.record) << c.what;
    }
}

// Four result states go through the full notification, followed by one document each for a push
// response, a bad-message response, SI and SL.
TEST_F(Pap, ReadResultsSiAndSl)
{
    // States are matched without regard to case, as Delivered shows. The reader also takes timeout
    // for expired, and an unknown word gives the unknown status and not a failed reading.
    struct Case {
        const char *state;
        int status;
    } states[] = {{"timeout", MGP_STATUS_EXPIRED}, {"Delivered", MGP_STATUS_DELIVERED},
                  {"cancelled", MGP_STATUS_CANCELED}, {"bogus", MGP_STATUS_UNKNOWN}};
    for (const auto &s : states) {
        Reading r(papdoc(std::string("<resultnotification-message push-id=\"p1\" code=\"1000\" desc=\"d\" message-id=\"m1\" "
                                     "sender-address=\"+1\" message-state=\"") + s.state +
                         "\"><address address-value=\"5\"/></resultnotification-message>"));
        ASSERT_EQ(r.rc, 0) << s.state;
        EXPECT_EQ(r.st.messagetype, 148);
        // The checks below dereference the record, so the test must stop here if there is none.
        ASSERT_NE(r.st.mms, nullptr);
        EXPECT_EQ(r.st.mms->status, s.status) << s.state;
        EXPECT_EQ(r.st.papstatus, 1000);
        EXPECT_STREQ(r.st.statustext, "d");
        EXPECT_STREQ(r.st.messageid, "m1");
        EXPECT_STREQ(r.st.mms->pushid, "p1");
        EXPECT_STREQ(r.st.mms->from, "+1");
        EXPECT_EQ(qe_option_getint(r.qe, MGP_KEY_MSGTYPE, 0), 5);
    }
    Reading rsp(papdoc("<push-response push-id=\"p7\"><response-result code=\"1001\" desc=\"Accepted\" message-id=\"m7\"/></push-response>"));
    EXPECT_EQ(rsp.rc, 0);
    EXPECT_EQ(rsp.st.messagetype, 145);
    // In a response the push id is found in the parse state itself; in the notifications above it
    // is in the MMS record.
    EXPECT_STREQ(rsp.st.pushid, "p7");
    EXPECT_STREQ(rsp.st.messageid, "m7");
    EXPECT_EQ(rsp.st.papstatus, 1001);
    Reading bad(papdoc("<badmessage-response code=\"2000\" desc=\"Bad Request\"/>"));
    EXPECT_EQ(bad.st.messagetype, 154);
    EXPECT_EQ(bad.st.papstatus, 2000);

    // The reader recognises the kind of document by itself, here without a document type. For SI
    // the link is an attribute of the inner element and its text becomes the content name; for SL
    // the link sits on the root.
    Reading si("<?xml version=\"1.0\"?><si><indication href=\"http://a/b\" si-id=\"1\">You have mail</indication></si>");
    EXPECT_EQ(si.rc, 0);
    EXPECT_STREQ(si.st.href, "http://a/b");
    EXPECT_STREQ(si.st.contentname, "You have mail");
    Reading sl("<?xml version=\"1.0\"?><sl href=\"http://c/d\"/>");
    EXPECT_EQ(sl.rc, 0);
    EXPECT_STREQ(sl.st.href, "http://c/d");
}
