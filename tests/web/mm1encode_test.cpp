// The MM1 encoder: its byte forms, the fields it leaves out or replaces where MM1 has no
// value, and every PDU it writes read back by our decoder and by tshark's mmse dissector.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/proxy.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "support/testutil.h"
#include "support/wapdump.h"
#include "web/mms.h"

namespace {

// Taking N - 1 bytes drops the literal's own terminator but keeps NULs inside it, so
// B("\x84\xA3\x00") is three bytes long.
template <size_t N> std::string B(const char (&s)[N]) { return std::string(s, N - 1); }
std::string txt(const std::string &s) { return s + std::string(1, '\0'); }

// Gives each test a fresh entry. Tests put options and raw header fields into it, call encode and
// compare the bytes.
class Mm1Encode : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(mgp_init_options(), 0);
        qe_set_free_functions(mms_destroy, proxyentryinfo_free);
    }
    void SetUp() override { qe = qe_create(); }
    void TearDown() override { qe_free0(qe); }

    // Takes a whole encoded field, code byte first. It adds and does not replace, so the same
    // field can be given twice and the order of the calls counts.
    void header(const std::string &field)
    {
        qe_option_add2(qe, MGP_KEY_HEADER, field.data(), (int)field.size());
    }
    // Encodes the entry with the two addresses as source and destination; empty ones stand for no
    // address. The result is built from the buffer's length, since a PDU is full of NULs, and
    // before the buffer is freed. Through tidp the caller gets the option that held the
    // transaction id.
    std::string encode(const std::string &source = "", const std::string &dest = "",
                       const mgp_option_t **tidp = nullptr)
    {
        vbuf_t out, s, d;
        vbuf_init0(&out);
        vbuf_init0(&s);
        vbuf_init0(&d);
        vbuf_append(&s, source.c_str());
        vbuf_append(&d, dest.c_str());
        mms_encode(&out, nullptr, qe, tidp, &s, &d);
        std::string r(vbuf_notnull(&out), (size_t)vbuf_length(&out));
        vbuf_freeptr(&out);
        vbuf_freeptr(&s);
        vbuf_freeptr(&d);
        return r;
    }
    QE *qe = nullptr;
};

// Runs one writer on an empty buffer and returns its bytes. The parameter is a plain function
// pointer, so a lambda passed here cannot capture.
std::string with(void (*write)(vbuf_t *))
{
    vbuf_t out;
    vbuf_init0(&out);
    write(&out);
    std::string r(vbuf_notnull(&out), (size_t)vbuf_length(&out));
    vbuf_freeptr(&out);
    return r;
}

TEST_F(Mm1Encode, SendConfFromAReplyEntry)
{
    qe_option_replaceint(qe, MGP_KEY_MSGSUBTYPE, 0x81);
    qe_option_replace(qe, MGP_KEY_ID, "42");
    header(B("\x98") + txt("old"));
    header(B("\x98") + txt("T9")); // the later one is written
    header(B("\x92\x80"));
    const mgp_option_t *tid = nullptr;
    std::string pdu = encode("", "", &tid);
    // The whole PDU is compared, so field order counts as well. The entry's ID comes out as
    // Message-ID, and version 0x90 is written though nothing set it. "42" is a literal of its own
    // because its digits would otherwise join the escape before it.
    EXPECT_EQ(hex_upper(pdu), hex_upper(B("\x8C\x81\x98T9\x00\x8D\x90\x92\x80\x8B"
                                          "42\x00")));
    ASSERT_NE(tid, nullptr);
    // The option still has its field code in front; the string ends at the NUL after T9.
    EXPECT_EQ(std::string(mgp_option_get(tid)), "\x98T9");
}

TEST_F(Mm1Encode, NotificationDefaults)
{
    qe_option_replaceint(qe, MGP_KEY_MSGSUBTYPE, 0x82);
    header(B("\x98") + txt("N"));
    std::string pdu = encode();
    // The entry has no validity, so the Expiry is relative, with 0x093A80 = 604800 seconds, seven
    // days. Its length of 5 covers the token, the inner length and three bytes.
    EXPECT_TRUE(contains(pdu, B("\x88\x05\x81\x03\x09\x3A\x80"))) << hex_upper(pdu);
    // With no size known, the field is still written, as the one-byte integer 255.
    EXPECT_TRUE(contains(pdu, B("\x8E\x01\xFF"))) << hex_upper(pdu);
    EXPECT_TRUE(contains(pdu, B("\x8A\x80"))) << hex_upper(pdu);
}

TEST_F(Mm1Encode, SendReqBodyDatesAndAddresses)
{
    header(B("\x98") + txt("T"));
    qe_option_replace2(qe, MGP_KEY_MESSAGE, "\x00", 1);
    qe_option_replacetime(qe, MGP_KEY_SENDERTS, 1000);
    header(B("\x85\x02\x01\x00")); // the later date counts: 256
    std::string pdu = encode("+4670", "46701/TYPE=PLMN");
    EXPECT_TRUE(contains(pdu, B("\x85\x02\x01\x00"))) << hex_upper(pdu);
    // The length 0x11 is 17: a charset byte, 15 characters and the NUL. The address came with its
    // /TYPE=PLMN and does not get a second one.
    EXPECT_TRUE(contains(pdu, B("\x97\x11\x84") + txt("46701/TYPE=PLMN"))) << hex_upper(pdu);
    // This address came without a type, so /TYPE=PLMN is added. The lengths nest: 17 for the
    // encoded string, and 19 with the address token 0x80 and the inner length byte.
    EXPECT_TRUE(contains(pdu, B("\x89\x13\x80\x11\x84") + txt("+4670/TYPE=PLMN")))
        << hex_upper(pdu);
    // No content type was given, so the bare 0xA3 is used. The message is a single zero byte, a
    // part count of 0, and must not be lost as an empty string.
    EXPECT_EQ(pdu.substr(pdu.size() - 3), B("\x84\xA3\x00")) << hex_upper(pdu);

    qe_option_replacetime(qe, MGP_KEY_SENDERTS, 1000); // now SENDERTS comes later
    pdu = encode("", "a@example.org");
    EXPECT_TRUE(contains(pdu, B("\x85\x02\x03\xE8"))) << hex_upper(pdu);
    // A mail address gets no /TYPE=PLMN: 1 + 13 + 1 is 15, 0x0F.
    EXPECT_TRUE(contains(pdu, B("\x97\x0F\x84") + txt("a@example.org"))) << hex_upper(pdu);
}

// Values MM1 has no byte for: the field is left out or takes the nearest value, and no
// code is written alone.
TEST_F(Mm1Encode, NoFieldWithoutAValue)
{
    header(B("\x98") + txt("T"));
    // A fixed date: today's could hold the very bytes looked for.
    qe_option_replacetime(qe, MGP_KEY_SENDERTS, 1000);
    qe_option_replaceint(qe, MGP_KEY_PRIORITY, 7);
    // A delivery time already past would give a negative delay, which the relative form cannot
    // hold.
    qe_option_replacetime(qe, MGP_KEY_DELTIME, xgetsecs2("test") - 60);
    std::string pdu = encode();
    EXPECT_FALSE(contains(pdu, B("\x8F"))) << hex_upper(pdu);
    EXPECT_FALSE(contains(pdu, B("\x87"))) << hex_upper(pdu);
    qe_option_replacetime(qe, MGP_KEY_DELTIME, xgetsecs2("test") + 600);
    pdu = encode();
    // 600 seconds is 0x0258. Just the high byte is compared, because a clock tick may turn it into
    // 0x0257.
    EXPECT_TRUE(contains(pdu, B("\x87\x04\x81\x02\x02"))) << hex_upper(pdu);

    // MM1 has fewer states than the entry, so several share a byte: queued and relayed both give
    // 0x83, rejected and deleted 0x82, failed and unknown 0x84.
    const struct {
        int status;
        int byte;
    } statuses[] = {{MGP_STATUS_DELIVERED, 0x81}, {MGP_STATUS_FAILED, 0x84},
                    {MGP_STATUS_EXPIRED, 0x80},   {MGP_STATUS_REJECTED, 0x82},
                    {MGP_STATUS_QUEUED, 0x83},    {MGP_STATUS_DELETED, 0x82},
                    {MGP_STATUS_RELAYED, 0x83},   {MGP_STATUS_UNKNOWN, 0x84}};
    for (const auto &s : statuses) {
        vbuf_t out;
        vbuf_init0(&out);
        mms_encode_tag(&out, MMS_FN_STATUS, nullptr, 0, s.status);
        EXPECT_EQ(hex_upper(buf_text(&out)), hex_upper(B("\x95") + std::string(1, (char)s.byte)))
            << s.status;
        vbuf_freeptr(&out);
    }
    vbuf_t out;
    vbuf_init0(&out);
    // Called directly, an unknown priority is written as 0x81, unlike the priority 7 in the entry
    // above, which is left out. The two calls after it write nothing, so these two bytes are the
    // whole output.
    mms_encode_tag(&out, MMS_FN_PRIORITY, nullptr, 0, 9);
    mms_encode_tag(&out, 0x19, "x", 1, 0);
    mms_encode_tag(&out, MMS_FN_MESSAGE_TYPE, nullptr, 0, 0x80);
    EXPECT_EQ(hex_upper(buf_text(&out)), "8F81");
    vbuf_freeptr(&out);
}

TEST_F(Mm1Encode, BodyEntriesByteForByte)
{
    // The header length 0x1B is 27: four bytes of content type with its charset, 13 for the
    // content id and 10 for the location. The id is the name in angle brackets behind a single
    // opening quote. The type is matched without regard to case.
    std::string part = with([](vbuf_t *o) { mms_append_part(o, "hi", 2, "text.txt", "TEXT/plain"); });
    EXPECT_EQ(hex_upper(part), hex_upper(B("\x1B\x02\x03\x83\x81\x83\xC0\"<text.txt>\x00\x8E"
                                           "text.txt\x00hi")));
    // Without a name there is neither id nor location, so the header is the one-byte type.
    std::string image = with([](vbuf_t *o) { mms_append_part(o, "x", 1, nullptr, "image/jpeg"); });
    EXPECT_EQ(hex_upper(image), hex_upper(B("\x01\x01\x9Ex")));
    // A type without a code is written as text with its NUL, and a part without data is still
    // written, with length 0.
    std::string other = with([](vbuf_t *o) { mms_append_part(o, "", 0, nullptr, "a/b"); });
    EXPECT_EQ(hex_upper(other), hex_upper(B("\x04\x00") + txt("a/b")));

    // The start gets its angle brackets here, to match the content ids that mms_append_part
    // writes. The length 0x18 is 24.
    std::string related = with([](vbuf_t *o) {
        mms_append_contenttype(o, "application/vnd.wap.multipart.related", "application/smil",
                               "s");
    });
    EXPECT_EQ(hex_upper(related), hex_upper(B("\x84\x18\xB3\x8A<s>\x00\x89") +
                                            txt("application/smil")));
    // Without parameters the type needs no length before it.
    EXPECT_EQ(hex_upper(with([](vbuf_t *o) { mms_append_contenttype(o, "image/gif", nullptr, nullptr); })),
              "849D");
}

// Every message type written from one entry, read back by our decoder and tshark.
TEST_F(Mm1Encode, EveryTypeReadsBackTheSame)
{
    vbuf_t body;
    vbuf_init0(&body);
    // mms_append_part does not write the part count, so it goes first and must agree with the
    // number of calls that follow.
    vbuf_appendbyte(&body, 2);
    mms_append_part(&body, "Hello", 5, "t.txt", "text/plain");
    mms_append_part(&body, "<smil/>", 7, "s.smil", "application/smil");
    vbuf_t ct;
    vbuf_init0(&ct);
    mms_append_contenttype(&ct, "application/vnd.wap.multipart.related", "application/smil",
                           "s.smil");
    const std::string bodybytes = buf_text(&body), ctbytes = buf_text(&ct);
    vbuf_freeptr(&body);
    vbuf_freeptr(&ct);

    const bool tshark = wapdump_have_tshark();
    for (int t = 0x80; t <= 0x86; t++) {
        // A new entry for each type, so options do not pile up from one round to the next.
        // TearDown frees the last one.
        qe_free0(qe);
        qe = qe_create();
        qe_option_replaceint(qe, MGP_KEY_MSGSUBTYPE, t);
        qe_option_replace(qe, MGP_KEY_ID, "77");
        qe_option_replace(qe, MGP_KEY_SUBJECT, "Holiday");
        qe_option_replaceint(qe, MGP_KEY_PRIORITY, 1);
        qe_option_replaceint(qe, MGP_KEY_VP, 3600);
        qe_option_replaceint(qe, MGP_KEY_STATUS, MGP_STATUS_DELIVERED);
        qe_option_add(qe, MGP_KEY_EXTRA_DESTADDR, "someone@example.org");
        qe_option_replace2(qe, MGP_KEY_MESSAGE, bodybytes.data(), (int)bodybytes.size());
        header(B("\x98") + txt("tid-1"));
        // The content type is a ready field with its 0x84 code, so it can go in like other
        // headers.
        header(ctbytes);
        std::string pdu = encode("+46700000000", "46700000001");

        QE *back = qe_create();
        int status = 0;
        vbuf_t text;
        vbuf_init0(&text);
        mms_t *m = mms_decode(back, (const unsigned char *)pdu.data(), (int)pdu.size(), &status,
                              &text);
        ASSERT_NE(m, nullptr) << std::hex << t << " " << vbuf_notnull(&text);
        vbuf_freeptr(&text);
        // Hands the record to the entry, which then frees it at the end of the round;
        // mms_createfromqe below also needs it there.
        qe_rare_get(back)->mms = m;
        EXPECT_EQ(m->messagetype, t);
        EXPECT_STREQ(m->transactionid, "tid-1");
        // The two types that carry a message body, and with it the priority and parts checked
        // below.
        bool sent = t == 0x80 || t == 0x84;
        std::string to;
        for (int i = 0; i < pbuf_size(&m->to); i++)
            to += std::string(i ? "," : "") + (const char *)pbuf_getat(&m->to, i);
        if (sent || t == 0x86) {
            // The destination comes first and the extra address after it, each in a To field of
            // its own form: typed number and plain mail address.
            EXPECT_EQ(to, "46700000001/TYPE=PLMN,someone@example.org") << std::hex << t;
        }
        if (t == 0x80 || t == 0x82 || t == 0x84) {
            EXPECT_STREQ(qe_option_get(back, MGP_KEY_SUBJECT), "Holiday") << std::hex << t;
        }
        if (t == 0x80 || t == 0x82 || t == 0x84) {
            EXPECT_STREQ(m->from, "+46700000000/TYPE=PLMN") << std::hex << t;
        }
        if (sent) {
            EXPECT_EQ(qe_option_getint(back, MGP_KEY_PRIORITY, -1), 1);
            EXPECT_STREQ(m->body.related_start, "<s.smil>");
            // Decoding alone leaves the body in one piece; this call splits it into the parts.
            mms_createfromqe(back);
            ASSERT_EQ(pbuf_size(m->body.parts), 2);
            EXPECT_EQ(buf_text(((mimepart_t *)pbuf_getat(m->body.parts, 0))->body), "Hello");
            EXPECT_STREQ(((mimepart_t *)pbuf_getat(m->body.parts, 1))->name, "s.smil");
        }
        if (t == 0x80 || t == 0x82) {
            EXPECT_NEAR(qe_option_getint(back, MGP_KEY_VP, 0), 3600, 1) << std::hex << t;
        }
        if (t == 0x81 || t == 0x84 || t == 0x86) {
            EXPECT_STREQ(m->messageid, "77") << std::hex << t;
        }
        if (t == 0x83 || t == 0x86) {
            EXPECT_EQ(m->status, 0x81) << std::hex << t;
        }

        if (tshark) {
            WapDecoded d = wapdump_mm1(pdu, {"mmse.transaction_id", "mmse.to", "mmse.subject"});
            EXPECT_EQ(d.malformed, "") << std::hex << t << "\n" << d.verbose;
            EXPECT_EQ(d.fields["mmse.transaction_id"], "tid-1") << std::hex << t;
            if (sent || t == 0x86) {
                // Compared with what our decoder read, so both readers must agree on addresses and
                // order.
                EXPECT_EQ(d.fields["mmse.to"], to) << std::hex << t;
            }
        }
        qe_free0(back);
    }
}

} // namespace
