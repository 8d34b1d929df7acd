// The MM1 decoder on hand-made PDUs of every message type, checked against tshark's mmse
// dissector; which fields each type accepts; the decoder's edge cases; and every fixture
// cut at every length and with single bytes changed, which must end in an answer, never
// in a read outside the PDU (the buffers are sized exactly, so AddressSanitizer sees one).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connector/proxy.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/charset.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "support/testutil.h"
#include "support/wapdump.h"
#include "web/mms.h"

namespace {

// The bytes of a literal, its NULs included.
template <size_t N> std::string B(const char (&s)[N]) { return std::string(s, N - 1); }
// A text string: the text and its NUL.
std::string txt(const std::string &s) { return s + std::string(1, '\0'); }
// The cast keeps the low eight bits, so a length passed here has to stay below 256.
std::string byte(int b) { return std::string(1, (char)b); }
// A value length in the short form, then the value.
std::string vl(const std::string &value) { return byte((int)value.size()) + value; }

// An m-send-req with everything a phone sends, and a two-part related body.
std::string send_req_body()
{
    // The part headers open with a content type that has its own length of 3: 0x83 for text/plain,
    // 0x81 for the charset parameter and 0xEA, which is 0x80 plus 106, the number of UTF-8. With
    // 0x8E and the six bytes of the location they come to 11 bytes.
    std::string text = byte(0x03) + B("\x83\x81\xEA") + B("\x8E") + txt("t.txt");
    std::string smil = txt("application/smil") + B("\x8E") + txt("s.smil");
    // A multipart body is a part count and then, for each part, header length, data length,
    // headers and data. The lengths stay below 0x80, so a single byte is a complete uintvar; a
    // longer part would need the continuation form. The data lengths 8 and 7 are written by hand
    // and must follow the text when it changes.
    return byte(2) + byte((int)text.size()) + byte(8) + text + "Hi there" +
           byte((int)smil.size()) + byte(7) + smil + "<smil/>";
}

std::string send_req()
{
    // The related type 0xB3 carries two parameters, 0x89 for the type of the root part and 0x8A
    // for its start. Together they take 24 bytes; the short form behind vl ends at 30, because
    // 0x1F in that place announces a quoted length.
    std::string ct = B("\xB3\x89") + txt("application/smil") + B("\x8A") + txt("<s>");
    // Content-Type has to be the last header, since the bytes after its value are the body. The
    // Expiry is relative: token 0x81, then the two-byte integer 0x0E10, which is 3600 seconds.
    return B("\x8C\x80\x98") + txt("T1") + B("\x8D\x90") + B("\x85\x04\x5F\x00\x00\x00") +
           B("\x89") + vl(B("\x80") + txt("+46700000000/TYPE=PLMN")) + B("\x97") +
           txt("46700000001/TYPE=PLMN") + B("\x97") + txt("46700000002/TYPE=PLMN") + B("\x82") +
           txt("someone@example.org") + B("\x96") + vl(B("\xEA") + txt("Hello")) +
           B("\x8F\x82\x86\x80") + B("\x88\x04\x81\x02\x0E\x10") + B("\x84") + vl(ct) +
           send_req_body();
}

// The text is joined on instead of written into the literal because a hex escape takes in all hex
// digits after it: "\x9812" would be one escape, not a code and two characters.
std::string send_conf() { return B("\x8C\x81\x98") + txt("12") + B("\x8D\x90\x92\x80\x8B") + txt("msgid"); }

std::string notification_ind()
{
    // From holds the single token 0x81, which asks for the address to be inserted, so its length
    // is 1 and no address follows. The size is the two-byte integer 0x0400, 1024. The Expiry is
    // absolute: token 0x80, a length of 4 and the time, six bytes in all.
    return B("\x8C\x82\x98") + txt("N1") + B("\x8D\x90\x89\x01\x81\x8A\x80") +
           B("\x8E\x02\x04\x00") + B("\x88\x06\x80\x04\x60\x00\x00\x00\x83") +
           txt("http://mmsc.example/x");
}

std::string notifyresp_ind() { return B("\x8C\x83\x98") + txt("N1") + B("\x8D\x90\x95\x81\x91\x80"); }

std::string retrieve_conf()
{
    // There is no Transaction-ID here, and the decoder is still expected to take the message,
    // unlike an m-send-req. The Content-Type is the bare code 0xA3 with no length, as it has no
    // parameters. "abc" stands outside the literal because its letters are hex digits and would
    // join the escape.
    return B("\x8C\x84\x8D\x90\x8B") + txt("id7") + B("\x85\x04\x5F\x00\x00\x00\x89") +
           vl(B("\x80") + txt("46700000000/TYPE=PLMN")) + B("\x97") + txt("46700000001/TYPE=PLMN") +
           B("\x84\xA3") + byte(1) + byte(1) + byte(3) + B("\x83") + "abc";
}

std::string acknowledge_ind() { return B("\x8C\x85\x98") + txt("A") + B("\x8D\x90\x91\x81"); }

std::string delivery_ind()
{
    // Like the m-retrieve-conf, this goes without a Transaction-ID and is identified by its
    // Message-ID.
    return B("\x8C\x86\x8D\x90\x8B") + txt("mid") + B("\x97") + txt("46700000001/TYPE=PLMN") +
           B("\x85\x04\x5F\x00\x00\x00\x95\x81");
}

// A valid PDU with the name that failure messages show for it.
struct Fixture {
    const char *name;
    std::string pdu;
};

// One PDU for each message type from 0x80 to 0x86, in that order. A type added here is at once
// covered by the cut, changed-byte and tshark tests.
std::vector<Fixture> fixtures()
{
    return {{"m-send-req", send_req()},         {"m-send-conf", send_conf()},
            {"m-notification-ind", notification_ind()},
            {"m-notifyresp-ind", notifyresp_ind()}, {"m-retrieve-conf", retrieve_conf()},
            {"m-acknowledge-ind", acknowledge_ind()}, {"m-delivery-ind", delivery_ind()}};
}

// A decode of bytes held in a heap block of exactly their size.
struct Decoded {
    // Created before the constructor body runs and freed in the destructor, even when the decode
    // gets no entry.
    QE *qe = qe_create();
    mms_t *mms = nullptr;
    int status = 0;
    std::string text;

    // Decodes, then hands the record to the entry and lets mms_createfromqe split the body into
    // parts. With withqe false the decoder gets a null entry, no parts are made and the record
    // stays with this object.
    explicit Decoded(const std::string &pdu, bool withqe = true)
    {
        // An empty PDU works too: new[] of size 0 gives a valid pointer and memcpy copies nothing.
        // The block is released when the constructor returns, so a record that still pointed into
        // it would show up under AddressSanitizer once a test reads it.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[pdu.size()]);
        memcpy(exact.get(), pdu.data(), pdu.size());
        vbuf_t t;
        vbuf_init0(&t);
        mms = mms_decode(withqe ? qe : nullptr, exact.get(), (int)pdu.size(), &status, &t);
        text = vbuf_notnull(&t);
        vbuf_freeptr(&t);
        if (mms != nullptr && withqe) {
            // From here on the entry holds the record, and the destructor relies on this to tell
            // who frees it. mms_createfromqe finds the record through the same pointer, so this
            // must come first.
            qe_rare_get(qe)->mms = mms;
            mms_createfromqe(qe);
        }
    }
    ~Decoded()
    {
        // Destroys the record here if the entry does not hold it, so it is not freed twice. After
        // a refusal both pointers are null, and mms_destroy is then called with null.
        if (qe_rare(qe)->mms == nullptr)
            mms_destroy(mms);
        qe_free0(qe);
    }
    // A copy would share the entry and the record, and both destructors would free them.
    Decoded(const Decoded &) = delete;
    Decoded &operator=(const Decoded &) = delete;
    // Joins the addresses with commas and no blanks, "a,b", the form in which the tshark test
    // compares them; an empty list gives an empty string.
    std::string list(const pbuf_t *l) const
    {
        std::string out;
        for (int i = 0; i < pbuf_size(l); i++)
            out += std::string(i ? "," : "") + (const char *)pbuf_getat(l, i);
        return out;
    }
};

class Mm1Decode : public ::testing::Test {
protected:
    // Runs once before the tests of the suite. The option table must be ready before an entry is
    // given options, and the entry needs mms_destroy to release a record handed to it.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(mgp_init_options(), 0);
        qe_set_free_functions(mms_destroy, proxyentryinfo_free);
    }
};

TEST_F(Mm1Decode, SendReqFillsRecordEntryAndParts)
{
    Decoded d(send_req());
    ASSERT_NE(d.mms, nullptr) << d.text;
    EXPECT_EQ(d.status, 0x80);
    mms_t *m = d.mms;
    EXPECT_EQ(m->messagetype, 0x80);
    EXPECT_STREQ(m->transactionid, "T1");
    EXPECT_STREQ(m->from, "+46700000000/TYPE=PLMN");
    EXPECT_EQ(d.list(&m->to), "46700000001/TYPE=PLMN,46700000002/TYPE=PLMN");
    EXPECT_EQ(d.list(&m->cc), "someone@example.org");
    EXPECT_EQ(m->date, 0x5F000000);
    EXPECT_EQ(m->dlr, 1);
    EXPECT_STREQ(m->body.content_type, "application/vnd.wap.multipart.related");
    EXPECT_STREQ(m->body.related_type, "application/smil");
    EXPECT_STREQ(m->body.related_start, "<s>");

    QE *qe = d.qe;
    EXPECT_EQ(qe_option_getint(qe, MGP_KEY_MSGTYPE, 0), MGP_MSGTYPE_MMS);
    EXPECT_EQ(qe_option_getint(qe, MGP_KEY_MSGSUBTYPE, 0), 0x80);
    EXPECT_STREQ(qe_option_get(qe, MGP_KEY_SUBJECT), "Hello");
    // The default of -1 keeps a missing priority apart from a stored one. The PDU's 0x82 becomes 1
    // in the entry.
    EXPECT_EQ(qe_option_getint(qe, MGP_KEY_PRIORITY, -1), 1);
    EXPECT_EQ(qe_option_getint(qe, MGP_KEY_DLR, 0), 1);
    EXPECT_EQ(qe_option_gettime(qe, MGP_KEY_SENDERTS, 0), 0x5F000000);
    EXPECT_NEAR(qe_option_getint(qe, MGP_KEY_VP, 0), 3600, 1);
    int len = 0;
    qe_option_get2(qe, MGP_KEY_MESSAGE, &len);
    // The entry's message is the body from the part count on, without the headers: 1 + 21 + 34 =
    // 56 bytes.
    EXPECT_EQ(len, (int)send_req_body().size());

    // The parts exist because the Decoded constructor called mms_createfromqe; the test itself
    // does not split the body.
    ASSERT_EQ(pbuf_size(m->body.parts), 2);
    auto *text = (mimepart_t *)pbuf_getat(m->body.parts, 0);
    auto *smil = (mimepart_t *)pbuf_getat(m->body.parts, 1);
    EXPECT_STREQ(text->content_type, "text/plain");
    EXPECT_EQ(text->charset, CHARCODE_UTF8);
    // The part has no name parameter, so the name comes from its 0x8E header.
    EXPECT_STREQ(text->name, "t.txt");
    EXPECT_EQ(buf_text(text->body), "Hi there");
    EXPECT_STREQ(smil->content_type, "application/smil");
    EXPECT_STREQ(smil->name, "s.smil");
    EXPECT_EQ(buf_text(smil->body), "<smil/>");
}

// The types a field is taken in; elsewhere it is passed over whole, so the MMS-Version
// after it still counts.
TEST_F(Mm1Decode, FieldsOutsideTheirTypesArePassedOverWhole)
{
    // The function in took tells whether the field left its mark in the record or entry, and that
    // must equal accepted.
    struct Row {
        int type;
        std::string field;
        bool accepted;
        std::function<bool(const Decoded &)> took;
    };
    auto ct_loc = [](const Decoded &d) { return d.mms->contentlocation != nullptr; };
    auto bcc = [](const Decoded &d) { return pbuf_size(&d.mms->bcc) == 1; };
    auto resp = [](const Decoded &d) { return d.mms->respstatus == 0x80; };
    auto status = [](const Decoded &d) { return d.mms->status == 0x81; };
    auto allowed = [](const Decoded &d) { return d.mms->reportallowed == 1; };
    auto visibility = [](const Decoded &d) { return d.mms->sendervisibility == 0x80; };
    auto msgid = [](const Decoded &d) { return d.mms->messageid != nullptr; };
    auto class_ = [](const Decoded &d) { return d.mms->messageclass == 0x81; };
    // The field is relative, 3600 seconds, but is read back as a time. Without it the default of
    // -1 makes this false.
    auto deltime = [](const Decoded &d) {
        return qe_option_gettime(d.qe, MGP_KEY_DELTIME, -1) > 0;
    };
    // The rows go in pairs: each field once in a type that takes it and once, with the same bytes,
    // in a type that does not.
    const Row rows[] = {
        {0x82, B("\x83") + txt("http://x/"), true, ct_loc},
        {0x80, B("\x83") + txt("http://x/"), false, ct_loc},
        {0x84, B("\x81") + txt("1@x"), true, bcc},
        {0x81, B("\x81") + txt("1@x"), false, bcc},
        {0x81, B("\x92\x80"), true, resp},
        {0x80, B("\x92\x80"), false, resp},
        {0x86, B("\x95\x81"), true, status},
        {0x82, B("\x95\x81"), false, status},
        {0x85, B("\x91\x80"), true, allowed},
        {0x84, B("\x91\x80"), false, allowed},
        {0x80, B("\x94\x80"), true, visibility},
        {0x84, B("\x94\x80"), false, visibility},
        {0x84, B("\x8B") + txt("m"), true, msgid},
        {0x80, B("\x8B") + txt("m"), false, msgid},
        {0x82, B("\x8A\x81"), true, class_},
        {0x81, B("\x8A\x81"), false, class_},
        {0x80, B("\x87\x04\x81\x02\x0E\x10"), true, deltime},
        {0x84, B("\x87\x04\x81\x02\x0E\x10"), false, deltime},
    };
    for (const Row &r : rows) {
        // The version is 0x91 here, not the 0x90 of the fixtures, and comes after the field. If
        // the field were skipped by the wrong number of bytes, 0x8D would not be met as a code and
        // the version check would fail.
        Decoded d(B("\x8C") + byte(r.type) + B("\x98") + txt("t") + r.field + B("\x8D\x91"));
        ASSERT_NE(d.mms, nullptr) << d.text;
        EXPECT_EQ(r.took(d), r.accepted) << std::hex << r.type << " " << hex_upper(r.field);
        EXPECT_EQ(d.mms->mmsversion, 0x91) << std::hex << r.type << " " << hex_upper(r.field);
    }
}

TEST_F(Mm1Decode, EdgeCases)
{
    {
        // A Message-Type alone is long enough to be parsed, so the refusal names the absent field;
        // the 128 in the text is 0x80 in decimal.
        Decoded d(B("\x8C\x80"));
        EXPECT_EQ(d.mms, nullptr);
        EXPECT_EQ(d.status, 0x83);
        EXPECT_EQ(d.text, "Header Transaction-ID: missing for message type 128");
    }
    {
        // Without an entry the fields kept in the record must still be filled. Decoded then
        // destroys the record itself.
        Decoded d(send_conf(), false);
        ASSERT_NE(d.mms, nullptr);
        EXPECT_EQ(d.status, 0x80);
        EXPECT_STREQ(d.mms->transactionid, "12");
        EXPECT_EQ(d.mms->respstatus, 0x80);
        EXPECT_STREQ(d.mms->messageid, "msgid");
    }
    // The last row has a From whose token is 0x82, neither an address (0x80) nor a request to
    // insert one (0x81). It is refused with status 0x81 and no text, where the others give 0x83
    // and a reason.
    const struct {
        std::string pdu;
        int status;
        const char *text;
    } refused[] = {
        {B("\x8C"), 0x83, "Message too short"},
        {B("\x8D\x80\x98") + txt("1"), 0x83, "Missing initial Message-Type header"},
        {B("\x8C\x80\x98") + txt("1") + B("\x8C\x80"), 0x83,
         "Header Message-Type: must be the first field in the message"},
        {B("\x8C\x80\x98") + txt("1") + B("\x89\x02\x82\x00"), 0x81, ""},
    };
    for (const auto &r : refused) {
        Decoded d(r.pdu);
        EXPECT_EQ(d.mms, nullptr) << hex_upper(r.pdu);
        EXPECT_EQ(d.status, r.status) << hex_upper(r.pdu);
        EXPECT_EQ(d.text, r.text) << hex_upper(r.pdu);
    }
    {
        // A Subject of 40 characters in the quoted-length form, followed by a field.
        std::string subject(40, 's');
        // 0x1F announces a uintvar length, here 0x2A: 42 bytes for the charset, 40 characters and
        // the NUL. The priority after it is read correctly if the Subject ended at the right byte.
        Decoded d(B("\x8C\x80\x98") + txt("1") + B("\x96\x1F\x2A\xEA") + txt(subject) +
                  B("\x8F\x80"));
        ASSERT_NE(d.mms, nullptr) << d.text;
        EXPECT_EQ(qe_option_get(d.qe, MGP_KEY_SUBJECT), subject);
        EXPECT_EQ(qe_option_getint(d.qe, MGP_KEY_PRIORITY, -1), 2);
    }
    {
        // An absolute expiry an hour ahead gives the same VP as a relative hour.
        time_t at = xgetsecs2("test") + 3600;
        // The time goes out as four bytes, highest first, behind the absolute token 0x80 and the
        // length 4.
        std::string abs = B("\x80\x04") + byte((int)(at >> 24) & 0xFF) +
                          byte((int)(at >> 16) & 0xFF) + byte((int)(at >> 8) & 0xFF) +
                          byte((int)at & 0xFF);
        Decoded d(B("\x8C\x80\x98") + txt("1") + B("\x88") + vl(abs));
        ASSERT_NE(d.mms, nullptr) << d.text;
        // The clock may tick between taking the time above and decoding, which leaves 3599, hence
        // the tolerance of one second.
        EXPECT_NEAR(qe_option_getint(d.qe, MGP_KEY_VP, 0), 3600, 1);
    }
    {
        // Class auto drops the report and the read reply.
        Decoded d(B("\x8C\x80\x98") + txt("1") + B("\x8A\x83\x86\x80\x90\x80"));
        ASSERT_NE(d.mms, nullptr) << d.text;
        EXPECT_EQ(d.mms->dlr, 0);
        EXPECT_EQ(d.mms->readreply, -1);
        // Getting the odd default back shows that no report option was stored at all, not even a
        // zero.
        EXPECT_EQ(qe_option_getint(d.qe, MGP_KEY_DLR, -7), -7);
    }
    {
        // Charset in the short form and a Name parameter.
        Decoded d(B("\x8C\x80\x98") + txt("1") + B("\x84") +
                  vl(B("\x83\x81\xEA\x85") + txt("n.txt")) + "x");
        ASSERT_NE(d.mms, nullptr) << d.text;
        EXPECT_EQ(d.mms->body.charset, CHARCODE_UTF8);
        EXPECT_STREQ(d.mms->body.name, "n.txt");
    }
}

// Values that claim more than any PDU holds: refused, or the body split stops; no read
// beyond the bytes.
TEST_F(Mm1Decode, OverlongValuesAreRefused)
{
    std::string tid = B("\x8C\x80\x98") + txt("1");
    {
        // The length has ten groups of seven bits, nine with the continuation bit set. Its value
        // is above 2 to the 63rd, so it must be refused and not cut down to something that fits.
        Decoded d(tid + B("\x96\x1F\x81\x81\x81\x81\x81\x81\x81\x81\x81\x01") + txt("x"));
        EXPECT_EQ(d.mms, nullptr);
        EXPECT_EQ(d.status, 0x83);
    }
    {
        // The 255 bytes claimed are really there, so the refusal comes from the size of the
        // integer and not from running out of data.
        Decoded d(tid + B("\x85\xFF") + std::string(255, '\x01'));
        EXPECT_EQ(d.mms, nullptr);
        EXPECT_EQ(d.status, 0x83);
    }
    // As a uintvar this is 4294967295, the largest 32-bit value. Added to 1 it would wrap to 0 in
    // 32 bits, and a bounds check on the sum would let it through.
    const std::string near4g = B("\x8F\xFF\xFF\xFF\x7F");
    for (const std::string &lengths :
         {near4g + near4g, B("\x01") + near4g, near4g + B("\x01"), B("\x10\x10")}) {
        // The first part is whole: one header byte, one data byte. The lengths under test then
        // open the second, which has four bytes left. The pair 0x10 0x10 needs no overflow: it
        // claims 32.
        std::string body = B("\x02\x01\x01\x83") + "a" + lengths + B("\x83") + "abc";
        Decoded d(tid + B("\x84\xA3") + body);
        ASSERT_NE(d.mms, nullptr) << d.text;
        // The complete first part stays, the one that claims too much is dropped.
        ASSERT_EQ(pbuf_size(d.mms->body.parts), 1) << hex_upper(lengths);
        EXPECT_EQ(buf_text(((mimepart_t *)pbuf_getat(d.mms->body.parts, 0))->body), "a");
    }
}

TEST_F(Mm1Decode, EveryCutAndChangedByteEndsInAnAnswer)
{
    for (const Fixture &f : fixtures()) {
        {
            // Makes sure the fixture is valid to begin with; otherwise the loops below would pass
            // on refusals alone.
            Decoded whole(f.pdu);
            ASSERT_NE(whole.mms, nullptr) << f.name << ": " << whole.text;
        }
        for (size_t cut = 0; cut < f.pdu.size(); cut++) {
            Decoded d(f.pdu.substr(0, cut));
            // A cut may fall between two fields and leave a valid message, so a record is as good
            // as a refusal. Decoded starts the status at 0, so a null record without a status
            // fails.
            EXPECT_TRUE(d.mms != nullptr || d.status == 0x83 || d.status == 0x81)
                << f.name << " cut at " << cut;
        }
        for (size_t i = 0; i < f.pdu.size(); i++)
            for (int b : {0x00, 0x01, 0x1F, 0x7F, 0x80, 0xFF, (unsigned char)f.pdu[i] ^ 0x40}) {
                // The fixed values sit at the edges of the length and integer forms, such as 0x1F
                // for a quoted length and 0x7F for the largest one-byte uintvar. The last one
                // flips a bit, so it differs from the original byte whatever that was.
                std::string changed = f.pdu;
                changed[i] = (char)b;
                Decoded d(changed);
                EXPECT_TRUE(d.mms != nullptr || d.status == 0x83 || d.status == 0x81)
                    << f.name << " byte " << i << " = " << b;
            }
    }
}

TEST_F(Mm1Decode, RecordFromTheEntryIsBuiltOnce)
{
    QE *qe = qe_create();
    qe_option_replace2(qe, MGP_KEY_MESSAGE, send_req_body().data(), (int)send_req_body().size());
    qe_option_add2(qe, MGP_KEY_HEADER, "\x92", 1); // a code alone: skipped
    qe_option_add2(qe, MGP_KEY_HEADER, "\x92\x81", 2);
    qe_option_add2(qe, MGP_KEY_HEADER, "\x92\x82", 2); // the later one wins
    qe_option_add2(qe, MGP_KEY_HEADER, B("\x85\x02\x01\x00").data(), 4);
    // Six bytes: the code, four characters including the quotes, and the NUL. The quotes are gone
    // from the message id checked below.
    qe_option_add2(qe, MGP_KEY_HEADER, B("\x8B\"id\"\x00").data(), 6);
    mms_createfromqe(qe);
    mms_t *m = qe_rare(qe)->mms;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->qe, qe);
    EXPECT_EQ(m->respstatus, 0x82);
    EXPECT_EQ(m->date, 256);
    EXPECT_STREQ(m->messageid, "id");
    ASSERT_EQ(pbuf_size(m->body.parts), 2);
    pbuf_t *parts = m->body.parts;
    // A mark: if the second call read the headers again, it would put 0x82 back.
    m->respstatus = 0;
    mms_createfromqe(qe);
    EXPECT_EQ(qe_rare(qe)->mms, m);
    EXPECT_EQ(m->body.parts, parts);
    EXPECT_EQ(m->respstatus, 0);
    // Releases the entry and the record it holds, so m and parts are dead after this.
    qe_free0(qe);
}

// tshark's mmse dissector reads every fixture without complaint and finds what we found.
TEST_F(Mm1Decode, TsharkReadsTheFixturesAsWeDo)
{
    if (!wapdump_have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    const std::vector<std::string> names = {"mmse.message_type", "mmse.transaction_id",
                                            "mmse.from",         "mmse.to",
                                            "mmse.cc",           "mmse.subject",
                                            "mmse.message_id",   "mmse.status",
                                            "mmse.content_location"};
    for (const Fixture &f : fixtures()) {
        Decoded d(f.pdu);
        ASSERT_NE(d.mms, nullptr) << f.name;
        WapDecoded t = wapdump_mm1(f.pdu, names);
        EXPECT_EQ(t.malformed, "") << f.name << "\n" << t.verbose;
        char type[16];
        // Matches the way tshark prints the field: lower-case hex with two digits, such as 0x84.
        snprintf(type, sizeof type, "0x%02x", d.mms->messagetype & 0xFF);
        EXPECT_EQ(t.fields["mmse.message_type"], type) << f.name;
        // Building a std::string from a null pointer is undefined, so an absent field becomes the
        // empty string, which is also what the tshark side must give for it.
        auto s = [](const char *p) { return std::string(p != nullptr ? p : ""); };
        EXPECT_EQ(t.fields["mmse.transaction_id"], s(d.mms->transactionid)) << f.name;
        EXPECT_EQ(t.fields["mmse.to"], d.list(&d.mms->to)) << f.name;
        EXPECT_EQ(t.fields["mmse.cc"], d.list(&d.mms->cc)) << f.name;
        EXPECT_EQ(t.fields["mmse.subject"], s(qe_option_get(d.qe, MGP_KEY_SUBJECT))) << f.name;
        EXPECT_EQ(t.fields["mmse.message_id"], s(d.mms->messageid)) << f.name;
        EXPECT_EQ(t.fields["mmse.content_location"], s(d.mms->contentlocation)) << f.name;
        // Compared when we found an address; a From that holds just the insert token has none.
        if (d.mms->from != nullptr) {
            EXPECT_EQ(t.fields["mmse.from"], d.mms->from) << f.name;
        }
        if (d.mms->status > 0) {
            snprintf(type, sizeof type, "0x%02x", d.mms->status & 0xFF);
            EXPECT_EQ(t.fields["mmse.status"], type) << f.name;
        }
    }
}

} // namespace
