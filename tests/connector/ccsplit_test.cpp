// Splitting outgoing entries into PDUs: part lengths per character code, cut points that
// keep characters whole, concatenation numbers and references, the limit on parts, ports.
#include "connector/ccsplit.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "connector/connectorinit.h"
#include "connector/qepdu.h"
#include "message/qe.h"
#include "message/udh.h"
#include "runtime/charset.h"
#include "runtime/pbuf.h"
#include "runtime/protocol.h"
#include "support/ccfixture.h"
#include "support/testutil.h"

namespace {

// Option numbers for putting values on an entry and reading results back. KEY_PDUSEQMAX goes the
// other way: connector_split writes the number of parts there and the tests read it.
const int KEY_SOURCEADDR = 2;
const int KEY_SOURCEPORT = 6;
const int KEY_DESTADDR = 8;
const int KEY_DESTPORT = 12;
const int KEY_MESSAGE = 16;
const int KEY_MSGTYPE = 25;
const int KEY_CHARCODE = 28;
const int KEY_HEADER = 115;
const int KEY_PDUSEQMAX = 133;
const int KEY_MESSAGE_NOT_PERSISTED = 212;

// Has the signature pbuf_create wants for its element destructor. With it pdus_ owns the PDUs,
// while the entry they all point to stays owned by the fixture.
void free_pdu(void *pdu) { qepdu_free((qepdu_t *)pdu); }

// An outgoing SMPP connector of 160 characters and 4 parts that sends every code as it
// is, and one entry from 12345 to 4917012345.
class SplitTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mgp_init_options(), 0);
        logs_.start(XLOG_INFO);
        connector_init();
        t_.conn->messagelength = 160;
        t_.conn->longmessage = 4;
        t_.conn->longmode = MGP_LONGMODE_TRUNCATE;
        // Only one output encoding is allowed at a time, so the split has no other to convert to;
        // cases with another character code set it again through encodings_for.
        t_.conn->supported_output_encodings = MGP_ENCODING_GSM_DEFAULT;
        qe_option_add(qe_, KEY_SOURCEADDR, "12345");
        qe_option_add(qe_, KEY_DESTADDR, "4917012345");
    }
    void TearDown() override
    {
        // The PDUs keep a pointer to the entry, so they go before it.
        pbuf_free(pdus_);
        qe_free0(qe_);
    }

    // Sets the text with an explicit length, because UCS-2 and binary bodies contain zero bytes.
    // It replaces what an earlier case left, so one entry serves a whole table.
    void body(const std::string &bytes, int charcode)
    {
        qe_option_replace2(qe_, KEY_MESSAGE, bytes.data(), (int)bytes.size());
        qe_option_replaceint(qe_, KEY_CHARCODE, charcode);
    }
    // Appends the new PDUs to pdus_, which is why tests clear the list before they split again.
    // Without an event the caller learns of a refusal only through the result.
    int split(connector_event_t *event = nullptr)
    {
        return connector_split(t_.cc, pdus_, qe_, event);
    }
    int count() const { return pbuf_size(pdus_); }
    qepdu_t *pdu(int i) const { return (qepdu_t *)pbuf_getat(pdus_, i); }
    // Lengths are in stored bytes: a GSM character takes one byte here although it is sent as
    // seven bits, and a UCS-2 character takes two, so 70 of them give 140.
    std::vector<int> lengths() const
    {
        std::vector<int> out;
        for (int i = 0; i < count(); i++)
            out.push_back(vbuf_length(&pdu(i)->msg));
        return out;
    }
    std::string text(int i) const
    {
        return std::string(vbuf_notnull(&pdu(i)->msg), vbuf_length(&pdu(i)->msg));
    }
    // The parts' texts joined again.
    std::string joined() const
    {
        std::string all;
        for (int i = 0; i < count(); i++)
            all += text(i);
        return all;
    }
    std::string conlog() const { return logs_.log(std::string("connector.") + t_.conn->name); }

    TempLogServer logs_;
    TestConnector t_;
    QE *qe_ = qe_create();
    pbuf_t *pdus_ = pbuf_create(4, 4, free_pdu);
};

// Repeats one UTF-16 unit n times, high byte first: ucs2(2) gives 00 41 00 41.
std::string ucs2(int n, int unit = 0x0041)
{
    std::string s;
    for (int i = 0; i < n; i++) {
        s += (char)(unit >> 8);
        s += (char)(unit & 0xFF);
    }
    return s;
}

// The one output encoding that sends text of charcode as it is, so that the case's bytes
// are the bytes cut.
int encodings_for(int charcode)
{
    // GSM and 8-bit text share the default branch.
    switch (charcode) {
    case CHARCODE_UCS2: return MGP_ENCODING_UTF16;
    case CHARCODE_UTF8: return MGP_ENCODING_UTF8;
    default: return MGP_ENCODING_GSM_DEFAULT;
    }
}

// One body and the parts expected from it, as byte counts in sending order. The counts add up to
// less than the body where longmessage cuts it short.
struct LengthCase {
    const char *name;
    int charcode;
    std::string bytes;
    int longmessage;
    std::vector<int> parts;
    bool concat; // the parts carry concatenation elements
};

// A PDU holds 140 octets, or 160 septets. The six-octet concatenation header leaves 134 octets,
// which is 153 septets or 67 UCS-2 characters. So 161 GSM characters become 153 + 8, and 71 UCS-2
// characters become 134 + 8 bytes. A character that would straddle the cut moves on whole: after
// 66 UCS-2 characters (132 bytes) the four-byte pair starts the second part, 4 + 8 = 12 bytes.
TEST_F(SplitTest, PartLengthsFollowTheCodeAndTheHeader)
{
    const std::string euro = "\x1B\x65";
    // The explicit length keeps the final zero byte, at which a plain C string would end.
    const std::string smile("\xD8\x3D\xDE\x00", 4); // U+1F600 in UTF-16
    const LengthCase cases[] = {
        {"gsm 160 in one", CHARCODE_GSM7, std::string(160, 'a'), 4, {160}, false},
        {"gsm 161 in two", CHARCODE_GSM7, std::string(161, 'a'), 4, {153, 8}, true},
        {"ucs2 70 in one", CHARCODE_UCS2, ucs2(70), 4, {140}, false},
        {"ucs2 71 in two", CHARCODE_UCS2, ucs2(71), 4, {134, 8}, true},
        {"8-bit 141 in two", CHARCODE_8BIT, std::string(141, '\x01'), 4, {134, 7}, true},
        {"one part allowed", CHARCODE_GSM7, std::string(200, 'a'), 1, {160}, false},
        {"empty text", CHARCODE_GSM7, "", 4, {0}, false},
        // An escape as the 153rd character moves to the next part with what it introduces.
        {"gsm escape at the cut", CHARCODE_GSM7, std::string(152, 'a') + euro + "bbbbbbb", 4,
         {152, 9}, true},
        // A run of euros: the cut falls between two pairs, never inside one.
        {"gsm escapes up to the cut", CHARCODE_GSM7, std::string(151, 'a') + euro + euro + euro +
         euro + euro, 4, {153, 8}, true},
        {"ucs2 surrogate pair at the cut", CHARCODE_UCS2, ucs2(66) + smile + ucs2(4), 4,
         {132, 12}, true},
        {"utf-8 sequence at the cut", CHARCODE_UTF8,
         std::string(152, 'a') + "\xC3\xA9" + "bbbbbbb", 4, {152, 9}, true},
        {"utf-8 four bytes at the cut", CHARCODE_UTF8,
         std::string(151, 'a') + "\xF0\x9F\x98\x80" + "bbbbbb", 4, {151, 10}, true},
    };
    for (const LengthCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the parts of the previous case would still be counted.
        pbuf_clear(pdus_);
        t_.conn->longmessage = c.longmessage;
        t_.conn->supported_output_encodings = encodings_for(c.charcode);
        body(c.bytes, c.charcode);
        ASSERT_EQ(split(), 0);
        EXPECT_EQ(lengths(), c.parts);
        // Compares only as much as was sent, since "one part allowed" drops 40 of its 200
        // characters. The check of the lengths above catches any other loss.
        EXPECT_EQ(joined(), c.bytes.substr(0, joined().size()));
        EXPECT_EQ(qe_option_getint(qe_, KEY_PDUSEQMAX, -1), (int)c.parts.size());
        for (int i = 0; i < count(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(pdu(i)->seqno, i + 1);
            EXPECT_EQ(pdu(i)->qe, qe_);
            EXPECT_EQ(vbuf_strcmp(&pdu(i)->sourceaddr, "12345"), 0);
            EXPECT_EQ(vbuf_strcmp(&pdu(i)->destaddr, "4917012345"), 0);
            // A text that fits one PDU must carry no header at all, not even one saying "1 of 1",
            // as that would take room from the text.
            if (!c.concat) {
                EXPECT_EQ(pdu(i)->udh, nullptr);
                continue;
            }
            ASSERT_NE(pdu(i)->udh, nullptr);
            EXPECT_EQ(pdu(i)->udh->concatseq, i + 1);
            EXPECT_EQ(pdu(i)->udh->concatmax, count());
            // The receiver joins parts by this number, so it has to be the same in all of them.
            EXPECT_EQ(pdu(i)->udh->concatref, pdu(0)->udh->concatref);
            EXPECT_EQ(udh_length(pdu(i)->udh), 6); // length byte and the 8-bit element
        }
    }
}

TEST_F(SplitTest, ReferencesCountOnOnlyForLongMessages)
{
    // Splits n characters and gives the reference used, or -1 if the text went out without a
    // header. It uses EXPECT_EQ because an ASSERT macro cannot return from a lambda that yields an
    // int.
    auto ref_of_split = [&](int n) {
        pbuf_clear(pdus_);
        body(std::string(n, 'a'), CHARCODE_GSM7);
        EXPECT_EQ(split(), 0);
        return pdu(0)->udh != nullptr ? pdu(0)->udh->concatref : -1;
    };
    int first = ref_of_split(161);
    ASSERT_GE(first, 0);
    EXPECT_EQ(ref_of_split(160), -1);
    // The single message in between took no number, so this is the next one after first. The
    // reference is one octet and wraps: after 255 comes 0.
    EXPECT_EQ(ref_of_split(300), (first + 1) % 256);
    EXPECT_EQ(ref_of_split(161), (first + 2) % 256);
}

// An entry that already carries concatenation numbers is one part of somebody else's message. Its
// 200 characters exceed the 160 of the connector, yet cutting it again would spoil the numbering
// the receiver relies on, so the numbers pass through unchanged.
TEST_F(SplitTest, PartOfAMessageSplitElsewhereGoesOutWhole)
{
    qe_option_replaceint(qe_, 73, 7); // CONCATSMSREF
    qe_option_replaceint(qe_, 74, 2); // CONCATSMSSEQ
    qe_option_replaceint(qe_, 75, 3); // CONCATSMSMAX
    body(std::string(200, 'a'), CHARCODE_GSM7);
    ASSERT_EQ(split(), 0);
    ASSERT_EQ(lengths(), std::vector<int>{200});
    ASSERT_NE(pdu(0)->udh, nullptr);
    EXPECT_EQ(pdu(0)->udh->concatref, 7);
    EXPECT_EQ(pdu(0)->udh->concatseq, 2);
    EXPECT_EQ(pdu(0)->udh->concatmax, 3);
}

// 700 characters need five parts of at most 153, one more than the connector allows. TRUNCATE
// sends the first four, 612 characters, drops the other 88 and logs it; the total in the headers
// says 4, so the receiver does not wait for a fifth. REJECT returns 18 and changes the event
// instead.
TEST_F(SplitTest, PartsBeyondLongMessageAreDroppedOrRefused)
{
    body(std::string(700, 'a'), CHARCODE_GSM7);
    connector_event_t event = CONNECTOR_EVENT_SEND;
    ASSERT_EQ(split(&event), 0);
    EXPECT_EQ(lengths(), std::vector<int>(4, 153));
    EXPECT_EQ(pdu(3)->udh->concatmax, 4);
    EXPECT_EQ(event, CONNECTOR_EVENT_SEND);
    EXPECT_NE(conlog().find("TRUNCATE"), std::string::npos) << conlog();
    EXPECT_NE(conlog().find("Truncated"), std::string::npos) << conlog();

    pbuf_clear(pdus_);
    t_.conn->longmode = MGP_LONGMODE_REJECT;
    EXPECT_EQ(split(&event), 18);
    EXPECT_EQ(event, CONNECTOR_EVENT_REJECT);
    // Exactly four parts would still be sent.
    pbuf_clear(pdus_);
    // REJECT is still set here, so this pins the boundary: 4 * 153 = 612 is not over the limit.
    body(std::string(612, 'a'), CHARCODE_GSM7);
    EXPECT_EQ(split(), 0);
    EXPECT_EQ(count(), 4);
}

struct NoRoomCase {
    const char *name;
    int charcode;
    std::string bytes;
    int longmessage;
    int udhlen; // of the entry's header, length byte included
};

// A header that leaves no room for one character of the text is refused, never sent as
// parts without text.
TEST_F(SplitTest, HeaderThatLeavesNoRoomForACharacterIsRefused)
{
    // Of 140 octets, a header of 137 leaves three, or three septets. Ten characters would need
    // several parts, but the five octets of a concatenation element no longer fit. A header of 139
    // leaves one octet: one septet, too little for an escape pair, and half a UCS-2 character.
    // With 138 there are two septets for a sequence of four bytes.
    const NoRoomCase cases[] = {
        {"no room for the concatenation element", CHARCODE_GSM7, "abcdefghij", 4, 137},
        {"no septet left", CHARCODE_GSM7, "abc", 1, 140},
        {"one septet, an escape pair", CHARCODE_GSM7, "\x1B\x65", 1, 139},
        {"one octet, a ucs2 character", CHARCODE_UCS2, ucs2(2), 1, 139},
        {"two septets, a four-byte utf-8 sequence", CHARCODE_UTF8, "\xF0\x9F\x98\x80", 1, 138},
    };
    for (const NoRoomCase &c : cases) {
        SCOPED_TRACE(c.name);
        pbuf_clear(pdus_);
        t_.conn->longmessage = c.longmessage;
        t_.conn->supported_output_encodings = encodings_for(c.charcode);
        udh_free(qe_->udh);
        qe_->udh = udh_create(0);
        // Three bytes of the header are not data: its own length byte, the element's identifier
        // and the element's length. A udhlen of 137 thus takes 134 data bytes.
        std::string data(c.udhlen - 3, '\x55');
        pbuf_append(&qe_->udh->fields, udhfield_create(0x70, data.data(), (int)data.size()));
        ASSERT_EQ(udh_length(qe_->udh), c.udhlen);
        body(c.bytes, c.charcode);
        connector_event_t event = CONNECTOR_EVENT_SEND;
        // Unlike a message with too many parts, this one yields 15 and leaves the event as it was.
        EXPECT_EQ(split(&event), 15);
        EXPECT_EQ(event, CONNECTOR_EVENT_SEND);
        // Parts may be in the list despite the refusal; what must not happen is that one of them
        // is empty.
        for (int i = 0; i < count(); i++)
            EXPECT_GT(vbuf_length(&pdu(i)->msg), 0) << i;
    }
}

struct PortCase {
    const char *name;
    int msgtype;
    int charcode;
    int len;
    int sourceport; // -1: none on the entry
    int destport;
    std::vector<int> parts;
    int udhlen; // of every part
    int want_sourceport;
    int want_destport;
};

// Two 16-bit ports make a seven-octet header, which leaves 133 octets, or exactly 152 septets.
// Over several parts the concatenation element adds five, so the header is 12 octets and 128
// remain: 140 bytes become 128 + 12. The ports are repeated because each part is a message of its
// own on the way.
TEST_F(SplitTest, PortsTravelInEveryPart)
{
    const PortCase cases[] = {
        {"gsm beside 16-bit ports", MGP_MSGTYPE_NORMAL, CHARCODE_GSM7, 152, 6000, 5000, {152}, 7,
         6000, 5000},
        {"8-bit data over two parts", MGP_MSGTYPE_NORMAL, CHARCODE_8BIT, 140, 6000, 5000,
         {128, 12}, 12, 6000, 5000},
        {"wap push gets its ports", MGP_MSGTYPE_WAPPUSH, CHARCODE_GSM7, 100, -1, -1, {100}, 7,
         9200, 2948},
    };
    for (const PortCase &c : cases) {
        SCOPED_TRACE(c.name);
        pbuf_clear(pdus_);
        // Starts without a header on the entry, so nothing an earlier case put there counts
        // towards the lengths.
        udh_free(qe_->udh);
        qe_->udh = nullptr;
        if (c.destport >= 0) {
            qe_option_replaceint(qe_, KEY_SOURCEPORT, c.sourceport);
            qe_option_replaceint(qe_, KEY_DESTPORT, c.destport);
        }
        qe_option_replaceint(qe_, KEY_MSGTYPE, c.msgtype);
        std::string bytes(c.len, '\x01');
        body(bytes, c.charcode);
        ASSERT_EQ(split(), 0);
        EXPECT_EQ(lengths(), c.parts);
        EXPECT_EQ(joined(), bytes);
        for (int i = 0; i < count(); i++) {
            SCOPED_TRACE(i);
            ASSERT_NE(pdu(i)->udh, nullptr);
            EXPECT_EQ(udh_length(pdu(i)->udh), c.udhlen);
            EXPECT_EQ(pdu(i)->udh->sourceport, c.want_sourceport);
            EXPECT_EQ(pdu(i)->udh->destport, c.want_destport);
        }
    }
    // A push is 8-bit data whatever the entry said.
    EXPECT_EQ(pdu(0)->charcode, CHARCODE_8BIT);
    // The split writes the code back to the entry too: body() had set GSM7 there.
    EXPECT_EQ(qe_option_getint(qe_, KEY_CHARCODE, 0), CHARCODE_8BIT);
}

TEST_F(SplitTest, RawReportAndUnsavedBodies)
{
    // A raw entry is one PDU that only points at the entry.
    qe_option_replaceint(qe_, KEY_MSGTYPE, MGP_MSGTYPE_RAW);
    // This text stays on the entry for the report below, where only its "r" is sent.
    body("raw bytes", CHARCODE_GSM7);
    ASSERT_EQ(split(), 0);
    ASSERT_EQ(count(), 1);
    EXPECT_EQ(pdu(0)->qe, qe_);
    EXPECT_EQ(vbuf_length(&pdu(0)->msg), 0);
    EXPECT_EQ(vbuf_length(&pdu(0)->destaddr), 0);

    // A report carries at most the first byte of its text.
    pbuf_clear(pdus_);
    qe_option_replaceint(qe_, KEY_MSGTYPE, MGP_MSGTYPE_DLR);
    ASSERT_EQ(split(), 0);
    ASSERT_EQ(count(), 1);
    EXPECT_EQ(text(0), "r");

    // Text that must not be stored is marked so on every part.
    pbuf_clear(pdus_);
    qe_option_replaceint(qe_, KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
    std::string secret(161, 's');
    // The entry now has both texts, as "raw bytes" is still under KEY_MESSAGE. The one not to be
    // stored is the one sent, in parts of 153 and 8.
    qe_option_replace2(qe_, KEY_MESSAGE_NOT_PERSISTED, secret.data(), (int)secret.size());
    ASSERT_EQ(split(), 0);
    ASSERT_EQ(count(), 2);
    EXPECT_EQ(joined(), secret);
    for (int i = 0; i < count(); i++)
        EXPECT_EQ(pdu(i)->flags & QEPDU_FLAG_NOT_PERSISTED, QEPDU_FLAG_NOT_PERSISTED) << i;
}

// CIMD2 writes special characters as "_" and two letters; a cut keeps them together.
TEST_F(SplitTest, Cimd2EscapeStaysWhole)
{
    // The three characters of "_Oa" have to stay together. After 152 letters only the underscore
    // would fit into the 153, so the cut comes before it: 152, then 3 + 6 = 9. After 151 letters
    // two of the three would fit, and the cut is at 151.
    t_.conn->protocol = PROTOCOL_CIMD2;
    const struct {
        std::string bytes;
        std::vector<int> parts;
    } cases[] = {
        {std::string(152, 'a') + "_Oa" + std::string(6, 'b'), {152, 9}},
        {std::string(151, 'a') + "_Oa" + std::string(7, 'b'), {151, 10}},
    };
    for (const auto &c : cases) {
        pbuf_clear(pdus_);
        body(c.bytes, CHARCODE_GSM7);
        ASSERT_EQ(split(), 0);
        EXPECT_EQ(lengths(), c.parts);
        EXPECT_EQ(joined(), c.bytes);
    }
}

// An HTTP connector's one message is as long as it gets.
TEST_F(SplitTest, UnlimitedMessageLengthNeverSplits)
{
    // The limit of four parts is still set, but it does not matter when the first part has no end.
    t_.conn->messagelength = INT_MAX;
    body(std::string(5000, 'a'), CHARCODE_GSM7);
    ASSERT_EQ(split(), 0);
    EXPECT_EQ(lengths(), std::vector<int>{5000});
    EXPECT_EQ(pdu(0)->udh, nullptr);
}

TEST_F(SplitTest, EmailSendsTheBodyOfTheMail)
{
    // The mail's header lines are a separate option of the entry and must not turn up in the text
    // sent.
    qe_option_replaceint(qe_, KEY_MSGTYPE, MGP_MSGTYPE_EMAIL);
    qe_option_add(qe_, KEY_HEADER, "From: a@example.org\nSubject: hi\n");
    body("body text", CHARCODE_GSM7);
    ASSERT_EQ(split(), 0);
    ASSERT_EQ(count(), 1);
    EXPECT_EQ(text(0), "body text");
}

} // namespace
