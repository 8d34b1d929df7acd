// What the connector core makes of a text with a web address on an AUTOWAPPUSH_IN
// connector (a Service Indication push that tshark reads), and how PARSEMESSAGE reads an
// MMS that has no subject: from the first text/plain part of its body.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "connector/ccreceive.h"
#include "connector/ccsettings.h"
#include "connector/connector.h"
#include "connector/connectorinit.h"
#include "connector/proxy.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/charset.h"
#include "runtime/regexp.h"
#include "support/testutil.h"
#include "support/wapdump.h"
#include "runtime/vbufappend.h"
#include "web/mms.h"

namespace {

// Fixture that gives a test a new connector with one child and the two address patterns, so the
// calls below need no further set-up. A failed assertion in SetUp() makes gtest skip the test
// body.
class AutoWap : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mgp_init_options(), 0);
        qe_set_free_functions(mms_destroy, proxyentryinfo_free);
        c = connector_create("aw");
        cc = connector_createchild(c);
        // As the connector set-up compiles it for AUTOWAPPUSH_IN.
        static const char pattern[] = "(\\s|^)(https?://[\\S]+)";
        int err = 0;
        PCRE2_SIZE off = 0;
        // Group 1 takes the start of the text or one whitespace character, group 2 the address up
        // to the next whitespace. "http:/x" has one slash too few and does not match. The same
        // pattern is compiled twice because PCRE2_UTF expects the subject to be UTF-8, which
        // Latin-1 text with a byte such as 0xE9 is not.
        c->settings->wap_regexp_in =
            pcre2_compile((PCRE2_SPTR)pattern, PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
        c->settings->wap_regexp_in_utf8 = pcre2_compile(
            (PCRE2_SPTR)pattern, PCRE2_ZERO_TERMINATED, PCRE2_UTF, &err, &off, nullptr);
    }
    void TearDown() override { connector_free(c); }

    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
};

// Takes the length from the entry, not from a terminator, so the zero bytes of a push or of UCS-2
// text stay in the string. With no message, len stays at its 0 unless the call sets it.
std::string message_of(QE *qe)
{
    int len = 0;
    const char *m = qe_get_message(qe, &len, nullptr);
    return std::string(m != nullptr ? m : "", (size_t)len);
}

TEST_F(AutoWap, WebAddressBecomesServiceIndication)
{
    // Fourteen characters of two bytes, hence 28. The length must be given, as the literal begins
    // with a zero byte and would otherwise read as empty.
    const std::string ucs2("\0s\0e\0e\0 \0h\0t\0t\0p\0:\0/\0/\0a\0.\0b", 28);
    const struct {
        const char *what;
        int msgtype, charcode;
        std::string message;
        std::string url, desc; // empty url: left alone
        int charset;           // of the document
    } cases[] = {
        {"words around", 1, 3, "Look  http://www.example.com/x  now", "example.com/x", "Look now", 4},
        {"address alone", 1, 3, "https://example.com/a?b=c", "example.com/a?b=c",
         "https://example.com/a?b=c", 4},
        {"no address", 1, 3, "no web here: http:/x", "", "", 0},
        {"mail of an address", 6, 3, "Subject: x\n\nhttp://www.example.com/\n", "example.com/",
         "http://www.example.com/\n", 4},
        {"UCS-2 text", 1, 4, ucs2, "a.b", "see", 106},
        {"binary", 3, 2, "http://www.example.com/", "", "", 0},
    };
    for (const auto &k : cases) {
        QE *qe = qe_create();
        qe_option_replace(qe, MGP_KEY_ID, "261");
        qe_option_replaceint(qe, MGP_KEY_MSGTYPE, k.msgtype);
        qe_option_replaceint(qe, MGP_KEY_CHARCODE, k.charcode);
        qe_option_replace2(qe, MGP_KEY_MESSAGE, k.message.data(), (int)k.message.size());
        connector_autowap(cc, qe);
        std::string pdu = message_of(qe);
        // Text without an address, and binary data even with one, must come back with the same
        // bytes and type.
        if (k.url.empty()) {
            EXPECT_EQ(pdu, k.message) << k.what;
            EXPECT_EQ(qe_option_getint(qe, MGP_KEY_MSGTYPE, 0), k.msgtype) << k.what;
        } else {
            EXPECT_EQ(qe_option_getint(qe, MGP_KEY_MSGTYPE, 0), MGP_MSGTYPE_WAPPUSH) << k.what;
            EXPECT_EQ(qe_option_getint(qe, MGP_KEY_CHARCODE, 0), CHARCODE_8BIT) << k.what;
            // Transaction id 261 & 0xFF, Push, SIC; then SI with the document's charset.
            std::string head = std::string("\x05\x06\x01\xAE\x02\x05", 6) +
                               (k.charset == 106 ? std::string("\x6A", 1) : std::string("\x04", 1)) +
                               std::string("\x00\x45\xC6", 3);
            EXPECT_EQ(hex_upper(pdu.substr(0, head.size())), hex_upper(head)) << k.what;
            // The string is searched with its 0x03 marker in front and its closing zero byte, so
            // an address that is cut short or runs on is not found.
            EXPECT_TRUE(contains(pdu, std::string("\x03", 1) + k.url + std::string(1, '\0')))
                << k.what << " " << hex_upper(pdu);
            // In WBXML 0x01 ends the attributes, so a string right after it is the content of the
            // element and not the address.
            EXPECT_TRUE(contains(pdu, std::string("\x01\x03", 2) + k.desc + std::string(1, '\0')))
                << k.what << " " << hex_upper(pdu);
        }
        qe_free0(qe);
    }
}

TEST_F(AutoWap, TsharkReadsThePush)
{
    if (!wapdump_have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    QE *qe = qe_create();
    // No type, code or id is set here, so the push is built from the text alone.
    qe_option_replace(qe, MGP_KEY_MESSAGE, "News at http://www.example.com/news today");
    connector_autowap(cc, qe);
    WapDecoded d = wapdump_push(message_of(qe));
    EXPECT_EQ(d.malformed, "") << d.verbose;
    EXPECT_TRUE(contains(d.verbose, "application/vnd.wap.sic")) << d.verbose;
    EXPECT_TRUE(contains(d.verbose, "'example.com/news'")) << d.verbose;
    EXPECT_TRUE(contains(d.verbose, "'News at today'")) << d.verbose;
    qe_free0(qe);
}

// Without a subject the pattern reads the first text/plain part, converted from its
// charset; the MMS body stays as it was.
TEST_F(AutoWap, MmsWithoutSubjectIsParsedFromItsText)
{
    // Allocated with strdup, so the test frees it at the end and clears the field before
    // TearDown() frees the connector.
    c->parsemessage = strdup("KEYWORD DESTADDR");
    vbuf_t body;
    vbuf_init0(&body);
    // The body opens with its number of parts. The picture comes first, so the parser has to step
    // over it to reach the text.
    vbuf_appendbyte(&body, 2);
    mms_append_part(&body, "\x89", 1, nullptr, "image/gif");
    // "PIC\xC3\xA9 77" in UTF-8: the keyword arrives in ISO-8859-1.
    const std::string text = std::string("\x03\x83\x81\xEA", 4);
    // A part is written as header length, data length, headers, data. The data length 9 is the
    // eight bytes of text plus the closing zero byte of the literal.
    vbuf_appendbyte(&body, (int)text.size());
    vbuf_appendbyte(&body, 9);
    vbuf_append2(&body, text.data(), (int)text.size());
    vbuf_append2(&body, "PIC\xC3\xA9 77", 9);
    QE *qe = qe_create();
    qe_option_replaceint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_MMS);
    qe_option_replace2(qe, MGP_KEY_MESSAGE, vbuf_notnull(&body), vbuf_length(&body));
    connector_parse_message(cc, qe);
    // The space in the pattern splits the text: the two bytes C3 A9 become the single E9 in the
    // keyword, and "77" is left for the address.
    EXPECT_STREQ(qe_option_get(qe, MGP_KEY_KEYWORD), "PIC\xE9");
    EXPECT_STREQ(qe_option_get(qe, MGP_KEY_DESTADDR), "77");
    EXPECT_EQ(message_of(qe), buf_text(&body));
    EXPECT_EQ(qe_option_getint(qe, MGP_KEY_MSGTYPE, 0), MGP_MSGTYPE_MMS);
    qe_free0(qe);

    // An MMS without a text part is left alone.
    vbuf_freeptr(&body);
    vbuf_init0(&body);
    vbuf_appendbyte(&body, 1);
    mms_append_part(&body, "\x89", 1, nullptr, "image/gif");
    qe = qe_create();
    qe_option_replaceint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_MMS);
    qe_option_replace2(qe, MGP_KEY_MESSAGE, vbuf_notnull(&body), vbuf_length(&body));
    connector_parse_message(cc, qe);
    EXPECT_EQ(qe_option_get(qe, MGP_KEY_KEYWORD), nullptr);
    qe_free0(qe);
    vbuf_freeptr(&body);
    free(c->parsemessage);
    c->parsemessage = nullptr;
}

} // namespace
