// The MIME reader on mails shaped as they arrive from the internet, its conversions into
// the asked character code, the queries on part trees, and mutated mails under the
// sanitizers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "message/mgp.h"
#include "runtime/charset.h"
#include "support/mimetree.h"
#include "web/mime.h"
#include "web/rfc822.h"

namespace {

class MimeReader : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(mgp_init_options(), 0); }

    // Parses text from a buffer of exactly its size, so an overread shows under ASan.
    static mimemail_t *parse(const std::string &text, int flags, int maxsize = 0)
    {
        std::unique_ptr<char[]> copy(new char[text.size() + 1]);
        memcpy(copy.get(), text.data(), text.size());
        copy[text.size()] = 0;
        return mime_parse(copy.get(), (int)text.size(), maxsize, flags, nullptr);
    }
};

std::string str(const vbuf_t *buf) { return std::string(vbuf_notnull(buf), vbuf_length(buf)); }

mimepart_t *toppart(const mimemail_t *mail) { return (mimepart_t *)pbuf_getat(mail->parts, 0); }

std::string headervalue(const pbuf_t *list, const char *name)
{
    rfc822_headerfield_t *field = rfc822_findheader(list, name);
    return field != nullptr ? str(&field->value) : std::string("<none>");
}

const std::string kMixed = crlf(R"(From: "Anna Berg" <anna@example.org>
To: bob@example.net
Subject: =?UTF-8?B?R3LDvMOfZQ==?= und =?iso-8859-1?q?caf=E9?=
Message-ID: <m1@example.org>
References: <r0@example.org>
X-Priority: 1 (Highest)
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="outer"

This is a multi-part message in MIME format.
--outer
Content-Type: text/plain; charset=iso-8859-1
Content-Transfer-Encoding: quoted-printable

Gr=FC=DFe aus K=F6ln=
 und mehr
--outer
Content-Type: image/jpeg; name="pic.jpg"
Content-Transfer-Encoding: base64
Content-ID: <pic1@example.org>

/9j/4AAQ
--outer
Content-Type: application/octet-stream
Content-Disposition: attachment; filename="data.bin"

raw
--outer--
)");

TEST_F(MimeReader, MultipartMixedWithQuotedPrintableAndBase64)
{
    mimemail_t *mail = parse(kMixed, MIME_TARGET_LATIN1);
    ASSERT_NE(mail, nullptr);
    EXPECT_STREQ(mail->from, "Anna Berg <anna@example.org>");
    EXPECT_STREQ(mail->to, "bob@example.net");
    EXPECT_EQ(str(&mail->subject), "Gr\xc3\xbc\xc3\x9f" "e und caf\xc3\xa9");
    EXPECT_EQ(mail->priority, 1);
    EXPECT_STREQ(mgp_oh_get(&mail->oh, MGP_KEY_MESSAGEID), "<m1@example.org>");
    EXPECT_STREQ(mgp_oh_get(&mail->oh, MGP_KEY_REFERENCES), "<r0@example.org>");
    EXPECT_EQ(pbuf_size(mail->headers), 8);
    EXPECT_EQ(headervalue(mail->headers, "content-type"), "multipart/mixed; boundary=\"outer\"");

    ASSERT_EQ(pbuf_size(mail->parts), 1);
    mimepart_t *top = toppart(mail);
    EXPECT_STREQ(top->content_type, "multipart/mixed");
    EXPECT_EQ(top->headers, nullptr); // the top block's lines are the mail's
    ASSERT_EQ(pbuf_size(top->parts), 3);

    mimepart_t *text = mimetest_child(top, 0);
    EXPECT_EQ(mimetest_body(text), "Gr\xfc\xdf" "e aus K\xf6ln und mehr");
    EXPECT_EQ(text->charset, CHARCODE_LATIN1);
    EXPECT_EQ(headervalue(text->headers, "Content-Transfer-Encoding"), "quoted-printable");

    mimepart_t *image = mimetest_child(top, 1);
    EXPECT_STREQ(image->content_type, "image/jpeg");
    EXPECT_STREQ(image->name, "pic.jpg");
    EXPECT_STREQ(image->id, "<pic1@example.org>");
    EXPECT_EQ(mimetest_body(image), std::string("\xff\xd8\xff\xe0\x00\x10", 6));

    mimepart_t *data = mimetest_child(top, 2);
    EXPECT_STREQ(data->name, "data.bin");
    EXPECT_EQ(data->charset, CHARCODE_8BIT);

    // Only the text makes the body: the image and the attached file do not.
    EXPECT_EQ(str(mail->body), "Gr\xfc\xdf" "e aus K\xf6ln und mehr");
    EXPECT_EQ(mail->charset, CHARCODE_LATIN1);
    EXPECT_EQ(pbuf_size(&mail->headerstack), 0);
    EXPECT_EQ(pbuf_size(&mail->boundarystack), 0);
    mimemail_free(mail);

    // An octet stream that is the whole message is its text: how a gateway mails 8-bit data.
    mail = parse(crlf("Content-Type: application/octet-stream\n"
                      "Content-Transfer-Encoding: quoted-printable\n\n=01=02raw"),
                 MIME_TARGET_NONE);
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(str(mail->body), "\x01\x02raw");
    EXPECT_EQ(mail->charset, CHARCODE_8BIT);
    mimemail_free(mail);
}

// An alternative inside a mixed, with a blank line between the inner closing delimiter and
// the next outer one: every part is read.
TEST_F(MimeReader, NestedAlternativeInMixed)
{
    const std::string text = crlf(R"(Content-Type: multipart/mixed; boundary=outer

--outer
Content-Type: multipart/alternative; boundary=inner

--inner
Content-Type: text/plain; charset=utf-8

Hello
--inner
Content-Type: text/html; charset=utf-8

<p>Hello</p>
--inner--

--outer
Content-Type: image/gif; name=a.gif
Content-Transfer-Encoding: base64

R0lG
--outer--
)");
    mimemail_t *mail = parse(text, MIME_TARGET_GSM);
    ASSERT_NE(mail, nullptr);
    mimepart_t *top = toppart(mail);
    ASSERT_EQ(pbuf_size(top->parts), 2);
    mimepart_t *alt = mimetest_child(top, 0);
    EXPECT_STREQ(alt->content_type, "multipart/alternative");
    ASSERT_EQ(pbuf_size(alt->parts), 2);
    EXPECT_EQ(mimetest_body(mimetest_child(alt, 0)), "Hello");
    EXPECT_EQ(mimetest_child(alt, 0)->charset, CHARCODE_GSM7);
    EXPECT_EQ(mimetest_child(alt, 1)->charset, CHARCODE_UTF8);
    EXPECT_EQ(mimetest_body(mimetest_child(alt, 1)), "<p>Hello</p>");
    mimepart_t *gif = mimetest_child(top, 1);
    EXPECT_STREQ(gif->name, "a.gif");
    EXPECT_EQ(mimetest_body(gif), "GIF");
    EXPECT_EQ(str(mail->body), "Hello");
    EXPECT_EQ(mail->charset, CHARCODE_GSM7);
    EXPECT_EQ(mime_countnamedleafs(mail->parts), 2);
    mimemail_free(mail);
}

TEST_F(MimeReader, EncodedWords)
{
    const struct {
        const char *in;
        std::string want;
    } cases[] = {
        {"=?iso-8859-1?q?=E9?=", "\xc3\xa9"},
        {"=?ISO-8859-1?Q?caf=E9_au_lait?=", "caf\xc3\xa9 au lait"},
        {"=?utf-8?b?w6k=?=", "\xc3\xa9"},
        {"=?UTF-8?B?R3LDvMOfZQ==?=", "Gr\xc3\xbc\xc3\x9f" "e"},
        // white space between adjacent words is dropped (RFC 2047 6.2), other stays
        {"=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},
        {"=?utf-8?q?a?= \t =?utf-8?q?b?=", "ab"},
        {"=?utf-8?q?Gr=C3=BC=C3=9Fe_aus?=  =?utf-8?q?_K=C3=B6ln?=", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln"},
        {"=?utf-8?q?a?= b =?utf-8?q?c?=", "a b c"},
        {"plain text", "plain text"},
        {"a =? b", "a =? b"},                 // no second '?'
        {"x =?utf-8?", "x =?utf-8?"},         // cut after the charset
        {"x =?utf-8?q", "x =?utf-8?q"},       // cut after the encoding letter
        {"x =?utf-8?q?open", "x =?utf-8?q?open"}, // never closed
        {"=?utf-8?q?a b?=", "=?utf-8?q?a b?="},   // white space inside: not a word
        {"=?utf-8?x?abc?=tail", "=?utf-8?x?abc?=tail"}, // unknown encoding: text
        // every charset iconv knows, into UTF-8
        {"=?koi8-r?b?wcI=?=", "\xd0\xb0\xd0\xb1"},
        {"=?windows-1252?q?=80_=93x=94?=", "\xe2\x82\xac \xe2\x80\x9cx\xe2\x80\x9d"},
        {"=?iso-8859-2?q?=BE?=", "\xc5\xbe"},
        {"=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?=", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"=?utf-8*de?q?=C3=A4?=", "\xc3\xa4"}, // RFC 2231 language
        // unknown charset, invalid UTF-8: never raw bytes
        {"=?x-no-such?q?caf=E9?=", "caf\xef\xbf\xbd"},
        {"=?utf-8?q?a=FFb?=", "a\xef\xbf\xbd" "b"},
        {"", ""},
    };
    for (const auto &c : cases) {
        vbuf_t out;
        vbuf_init0(&out);
        mime_decodeheader(&out, c.in, (int)strlen(c.in));
        EXPECT_EQ(str(&out), c.want) << c.in;
        vbuf_freeptr(&out);
    }
}

// Structured values are split at ';' and lose their quotes; the Subject is text and kept
// whole; folded lines are unfolded (the line end goes, the blank stays).
TEST_F(MimeReader, TopLevelHeaderValues)
{
    const struct {
        std::string headers;
        const char *from;
        std::string subject;
        int priority;
    } cases[] = {
        {"From: \"Bob\" <b@x>\nSubject: one; two\n", "Bob <b@x>", "one; two", 0},
        {"Subject: folded\n  line\nX-Priority: high\n", nullptr, "folded  line", 1},
        {"Subject: \"quoted\"   \nX-Priority: 3\n", nullptr, "\"quoted\"", 0},
        {"subject: lower\nx-priority: HIGH\n", nullptr, "lower", 1},
    };
    for (const auto &c : cases) {
        mimemail_t *mail = parse(crlf(c.headers + "\nbody\n"), MIME_TARGET_NONE);
        ASSERT_NE(mail, nullptr);
        EXPECT_STREQ(mail->from, c.from) << c.headers;
        EXPECT_EQ(str(&mail->subject), c.subject) << c.headers;
        EXPECT_EQ(mail->priority, c.priority) << c.headers;
        mimemail_free(mail);
    }
}

// Parameters as RFC 2045 and RFC 2231 write them; the name a part gets is the decoded one.
TEST_F(MimeReader, Parameters)
{
    const struct {
        std::string headers;
        const char *name;
    } cases[] = {
        {"Content-Type: application/pdf; name=\"a;b.pdf\"", "a;b.pdf"},
        {"Content-Type: application/pdf; name=\"say \\\"hi\\\" \\\\o/.pdf\"", "say \"hi\" \\o/.pdf"},
        {"Content-Type: text/plain; name=plain.txt; charset=\"utf-8\"", "plain.txt"},
        {"Content-Type: application/pdf\nContent-Disposition: attachment;\n filename*=utf-8''%E2%82%AC.pdf",
         "\xe2\x82\xac.pdf"},
        {"Content-Type: application/pdf\nContent-Disposition: attachment; filename*=iso-8859-1'de'K%F6ln.pdf",
         "K\xc3\xb6ln.pdf"},
        // continuations, extended and plain mixed, given out of order; the exact form
        // replaces the plain parameter written beside it for old readers
        {"Content-Type: application/pdf;\n name*1*=M%C3%A4rz;\n name*0*=utf-8''f%C3%BCr%20;\n"
         " name*2=\".pdf\"; name=\"fallback.pdf\"",
         "f\xc3\xbcr M\xc3\xa4rz.pdf"},
        {"Content-Type: application/pdf; name*0=\"long \"; name*1=\"name.pdf\"", "long name.pdf"},
        {"Content-Type: application/pdf; name*=utf-8''100%.pdf", "100%.pdf"}, // bad escape kept
        {"Content-Type: application/pdf; name*=x-no-such''caf%E9", "caf\xef\xbf\xbd"},
    };
    for (const auto &c : cases) {
        mimemail_t *mail = parse(crlf(c.headers + "\n\nx"), MIME_TARGET_NONE);
        ASSERT_NE(mail, nullptr) << c.headers;
        mimepart_t *part = toppart(mail);
        ASSERT_NE(part, nullptr);
        EXPECT_STREQ(part->name, c.name) << c.headers;
        mimemail_free(mail);
    }
}

// A text/plain file sent as an attachment stays in the tree and is not message text.
TEST_F(MimeReader, TextAttachmentIsNoMessageText)
{
    const std::string text =
        crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nbody\n"
             "--b\nContent-Type: text/plain; name=n.txt\nContent-Disposition: ATTACHMENT; filename=n.txt\n\n"
             "file\n--b\nContent-Type: text/plain\nContent-Disposition: inline\n\n more\n--b--\n");
    mimemail_t *mail = parse(text, MIME_TARGET_NONE);
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(pbuf_size(toppart(mail)->parts), 3);
    EXPECT_EQ(mimetest_body(mimetest_child(toppart(mail), 1)), "file");
    EXPECT_EQ(str(mail->body), "body more");
    mimemail_free(mail);
}

TEST_F(MimeReader, OptionsFromHeaders)
{
    const std::string text = crlf(R"(X-ZOV-Option-ROUTE: r1
X-ZOV-Option-DESTADDR: 999
X-ZOV-Option-SOURCEADDR: 111
X-ZOV-Option-ORIGIN: o
X-ZOV-Option-MESSAGEIDIN: sys
X-ZOV-Option-MSGTYPE: 3
X-ZOV-Option-5000: custom
X-ZOV-Option-nonsense: x
X-ZOV-Option-ROUTE: r2
Message-ID: <id@x>
Content-Type: multipart/mixed; boundary=b

--b
X-ZOV-Option-ROUTE: r3
X-ZOV-Option-8: 888
Content-Type: text/plain

x
--b--
)");
    mimemail_t *mail = parse(text, MIME_TARGET_NONE);
    ASSERT_NE(mail, nullptr);
    pbuf_t routes;
    pbuf_init(&routes, 4, 4, PBUF_NOFREE);
    EXPECT_EQ(mgp_option_getpbuf(&mail->oh, MGP_KEY_ROUTE, &routes), 1);
    EXPECT_STREQ((const char *)pbuf_getat(&routes, 0), "r3"); // a part's header replaces it
    pbuf_destroy(&routes);
    EXPECT_EQ(mgp_oh_get(&mail->oh, MGP_KEY_DESTADDR), nullptr);
    EXPECT_EQ(mgp_oh_get(&mail->oh, MGP_KEY_SOURCEADDR), nullptr);
    EXPECT_EQ(mgp_oh_get(&mail->oh, MGP_KEY_ORIGIN), nullptr);
    // What the sender may set is decided where the mail is taken in, with its rights.
    EXPECT_STREQ(mgp_oh_get(&mail->oh, MGP_KEY_MESSAGEIDIN), "sys");
    EXPECT_STREQ(mgp_oh_get(&mail->oh, MGP_KEY_MSGTYPE), "3");
    EXPECT_STREQ(mgp_oh_get(&mail->oh, 5000), "custom");
    EXPECT_STREQ(mgp_oh_get(&mail->oh, MGP_KEY_MESSAGEID), "<id@x>");
    mimemail_free(mail);
}

// Many different option keys cost no search of the whole option list per line; every one
// is kept.
TEST_F(MimeReader, ManyOptionKeys)
{
    std::string text;
    for (int key = 1000; key < 21000; key++)
        text += "X-ZOV-Option-" + std::to_string(key) + ": v" + std::to_string(key) + "\r\n";
    text += "X-ZOV-Option-1000: again\r\n\r\nbody";
    mimemail_t *mail = parse(text, MIME_TARGET_NONE);
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(mgp_oh_noptions(&mail->oh), 20000);
    EXPECT_STREQ(mgp_oh_get(&mail->oh, 1000), "again");
    EXPECT_STREQ(mgp_oh_get(&mail->oh, 20999), "v20999");
    mimemail_free(mail);
}

TEST_F(MimeReader, ConversionIntoTargetCode)
{
    const std::string latin1 = "caf\xe9\r\n!";
    const std::string utf8 = "caf\xc3\xa9\r\n!";
    const std::string ucs2("\x00h\x0d\x0a", 4); // U+0068 U+0D0A: its 0x0D byte must stay
    const struct {
        const char *charset;
        std::string data;
        int target;
        int rc;
        std::string want;
        int code; // -1: none stored
    } cases[] = {
        {"iso-8859-1", latin1, MIME_TARGET_GSM, 0, "caf\x05\n!", CHARCODE_GSM7},
        {"Latin1", latin1, MIME_TARGET_LATIN1, 0, "caf\xe9\n!", CHARCODE_LATIN1},
        {"iso-8859-15", latin1, MIME_TARGET_UCS2, 0,
         std::string("\0c\0a\0f\0\xe9\0\n\0!", 12), CHARCODE_UCS2},
        {"iso-8859-1", latin1, MIME_TARGET_NONE, 0, "caf\xe9\n!", CHARCODE_LATIN1},
        {"us-ascii", "a{b", MIME_TARGET_GSM, 0, "a\x1b(b", CHARCODE_GSM7},
        {"windows-1252", "abc", MIME_TARGET_LATIN1, 0, "abc", CHARCODE_LATIN1},
        {"utf-8", utf8, MIME_TARGET_GSM, 0, "caf\x05\n!", CHARCODE_GSM7},
        {"UTF8", utf8, MIME_TARGET_LATIN1, 0, "caf\xe9\n!", CHARCODE_LATIN1},
        {"utf-8", "\xe2\x82\xac", MIME_TARGET_LATIN1, 0, " ", CHARCODE_LATIN1},
        // Without a target the text is Latin-1 when every character fits, else UCS-2.
        {"utf-8", "\xef\xbb\xbfok", MIME_TARGET_NONE, 0, "ok", CHARCODE_LATIN1},
        {"utf-8", "\xce\xb1", MIME_TARGET_NONE, 0, "\x03\xb1", CHARCODE_UCS2},
        // UCS-2 is read for every target; an odd last byte is no character.
        {"ucs-2", ucs2, MIME_TARGET_GSM, 0, "h ", CHARCODE_GSM7},
        {"ucs-2", std::string("\0A\0", 3), MIME_TARGET_UCS2, 0, std::string("\0A\xff\xfd", 4),
         CHARCODE_UCS2},
        // GSM codes are 7 bits: a byte above 0x7F is none.
        {"gsm-7", "A\xf4", MIME_TARGET_UCS2, 0, std::string("\0A\xff\xfd", 4), CHARCODE_UCS2},
        {"UCS2", ucs2, MIME_TARGET_NONE, 0, ucs2, CHARCODE_UCS2},
        {"8bit", "a\rb", MIME_TARGET_NONE, 0, "ab", CHARCODE_8BIT},
        {"8bit", "ab", MIME_TARGET_GSM, 0, "", -1},
        {"gsm-7", "\x05", MIME_TARGET_LATIN1, 0, "\xe9", CHARCODE_LATIN1},
        {"ia5", "\x05", MIME_TARGET_GSM, 0, "\x05", CHARCODE_GSM7},
        // No charset: UTF-8 when the bytes are UTF-8, else Latin-1.
        {nullptr, "a\r\nb", MIME_TARGET_UCS2, 0, std::string("\0a\0\n\0b", 6), CHARCODE_UCS2},
        {nullptr, "Gr\xc3\xbc\xc3\x9f" "e", MIME_TARGET_LATIN1, 0, "Gr\xfc\xdf" "e", CHARCODE_LATIN1},
        {nullptr, "Gr\xfc\xdf" "e", MIME_TARGET_LATIN1, 0, "Gr\xfc\xdf" "e", CHARCODE_LATIN1},
        // through iconv: every charset it knows, then as UTF-8
        {"koi8-r", "abc", MIME_TARGET_GSM, 0, "abc", CHARCODE_GSM7},
        {"KOI8-R", "\xf0\xd2\xc9", MIME_TARGET_UCS2, 0, "\x04\x1f\x04\x40\x04\x38", CHARCODE_UCS2},
        {"windows-1252", "\x80\x96", MIME_TARGET_UCS2, 0, "\x20\xac\x20\x13", CHARCODE_UCS2},
        {"iso-8859-15", "\xa4", MIME_TARGET_UCS2, 0, "\x20\xac", CHARCODE_UCS2},
        {"iso-8859-7", "\xe1", MIME_TARGET_NONE, 0, "\x03\xb1", CHARCODE_UCS2},
        // a byte that is no character, an unknown charset: U+FFFD, never the raw byte
        {"windows-1252", "a\x81", MIME_TARGET_UCS2, 0, std::string("\0a\xff\xfd", 4), CHARCODE_UCS2},
        {"utf-8", "a\xff" "b", MIME_TARGET_UCS2, 0, std::string("\0a\xff\xfd\0b", 6), CHARCODE_UCS2},
        {"x-no-such", "caf\xe9", MIME_TARGET_UCS2, 0, std::string("\0c\0a\0f\xff\xfd", 8), CHARCODE_UCS2},
        {"utf-8//TRANSLIT", "a", MIME_TARGET_UCS2, 0, std::string("\0a", 2), CHARCODE_UCS2},
    };
    for (const auto &c : cases) {
        mimemail_t *mail = mimemail_create();
        mail->mimeflags = c.target;
        vbuf_t out;
        vbuf_init0(&out);
        int code = -1;
        EXPECT_EQ(mime_append_converted(&out, mail, c.data.data(), (int)c.data.size(), c.charset,
                                        &code),
                  c.rc)
            << (c.charset ? c.charset : "none") << " target " << c.target;
        EXPECT_EQ(str(&out), c.want) << (c.charset ? c.charset : "none") << " target " << c.target;
        EXPECT_EQ(code, c.code) << (c.charset ? c.charset : "none") << " target " << c.target;
        vbuf_freeptr(&out);
        mimemail_free(mail);
    }
}

// A mail's text loses its CR bytes whatever charset it comes in and whatever code it is
// converted to, so the text of one mail does not depend on how its sender encoded it.
TEST_F(MimeReader, CrBytesDroppedWhateverTheCharset)
{
    const std::string latin1 = "Zeile 1\r\nZeile 2 caf\xe9\r\n";
    const std::string utf8 = "Zeile 1\r\nZeile 2 caf\xc3\xa9\r\n";
    const std::string ascii = "Zeile 1\r\nZeile 2\r\n";
    // What each converted text must be, in the code the conversion reports.
    const std::string want_accented = "Zeile 1\nZeile 2 caf\xe9\n"; // Latin-1
    const std::string want_plain = "Zeile 1\nZeile 2\n";
    const struct {
        const char *charset;
        const std::string &data;
        const std::string &want;
    } charsets[] = {
        {"iso-8859-1", latin1, want_accented}, {"iso-8859-15", latin1, want_accented},
        {"latin1", latin1, want_accented},     {"utf-8", utf8, want_accented},
        {"UTF8", utf8, want_accented},         {"us-ascii", ascii, want_plain},
        {"windows-1252", ascii, want_plain},   {"iso-8859-2", ascii, want_plain},
    };
    for (int target : {MIME_TARGET_GSM, MIME_TARGET_LATIN1, MIME_TARGET_UCS2, MIME_TARGET_NONE}) {
        for (const auto &c : charsets) {
            const std::string mailtext =
                "Content-Type: text/plain; charset=" + std::string(c.charset) + "\r\n\r\n" + c.data;
            mimemail_t *mail = parse(mailtext, target);
            ASSERT_NE(mail, nullptr) << c.charset;
            vbuf_t want;
            vbuf_init0(&want);
            xstrcharset2(c.want.data(), (int)c.want.size(), CHARCODE_LATIN1, mail->charset, &want);
            EXPECT_EQ(str(mail->body), str(&want)) << c.charset << " target " << target;
            vbuf_freeptr(&want);
            mimemail_free(mail);
        }
    }
}

// A text part in any charset is read, one iconv does not know with its other bytes
// replaced; an empty one in UCS-2 stays in the tree and adds nothing.
TEST_F(MimeReader, TextPartCharsets)
{
    for (const char *charset : {"koi8-r", "x-no-such"}) {
        const std::string text = crlf("Content-Type: text/plain; charset=" + std::string(charset) + "\n\nabc");
        mimemail_t *mail = parse(text, MIME_TARGET_GSM);
        ASSERT_NE(mail, nullptr) << charset;
        EXPECT_EQ(str(mail->body), "abc");
        mimemail_free(mail);
    }

    const std::string mail_ucs2 =
        crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain; "
             "charset=\"ucs-2\"\n\n\n--b\nContent-Type: text/plain\n\nok\n--b--\n");
    mimemail_t *mail = parse(mail_ucs2, MIME_TARGET_GSM);
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(pbuf_size(toppart(mail)->parts), 2);
    EXPECT_EQ(str(mail->body), "ok");
    EXPECT_EQ(mail->charset, CHARCODE_GSM7);
    mimemail_free(mail);
}

TEST_F(MimeReader, BodyIsCutAtMaxsize)
{
    mimemail_t *mail =
        parse(crlf("Content-Type: text/plain; charset=iso-8859-1\n\nabcdefghij"), MIME_TARGET_GSM, 5);
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(str(mail->body), "abcde");
    EXPECT_EQ(mimetest_body(toppart(mail)), "abcdefghij"); // the part keeps it whole
    mimemail_free(mail);
}

TEST_F(MimeReader, FlagsFromCallerSettings)
{
    const struct {
        int msgtype, usesubject, usesender, charcode, flags;
    } cases[] = {
        {MGP_MSGTYPE_EMAIL, 1, 1, 3, MIME_FLAG_RAWBODY | MIME_TARGET_LATIN1},
        {MGP_MSGTYPE_NORMAL, 1, 0, 0, MIME_FLAG_SUBJECT | MIME_TARGET_NONE},
        {MGP_MSGTYPE_NORMAL, 0, 1, 4, MIME_FLAG_SENDER | MIME_TARGET_UCS2},
        {MGP_MSGTYPE_NORMAL, 0, 0, 1, MIME_TARGET_GSM},
        {MGP_MSGTYPE_NORMAL, 0, 0, 32, MIME_TARGET_GSM},
    };
    for (const auto &c : cases) {
        vbuf_t *buf = vbuf_createbuf("Subject: s\r\n\r\nbody");
        mimemail_t *mail = mime_parse2(buf, 0, c.msgtype, c.usesubject, c.usesender, "sep", c.charcode);
        ASSERT_NE(mail, nullptr);
        EXPECT_EQ(mail->mimeflags, c.flags) << c.msgtype << " " << c.charcode;
        EXPECT_STREQ(mail->boundary, "sep");
        EXPECT_EQ(str(&mail->subject), "s"); // read with the raw body too
        mimemail_free(mail);
        vbuf_destroy(buf);
    }
}

// Structures that senders get wrong, and the part that survives each.
TEST_F(MimeReader, MalformedStructure)
{
    const struct {
        const char *what;
        std::string text;
        int flags;
        int nparts;       // children of the top container; -1: the top part is a leaf
        std::string body; // the mail's body
    } cases[] = {
        {"missing closing delimiter",
         crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
              "first\n--b\nContent-Type: text/plain\n\nsecond runs to the end\n"),
         MIME_TARGET_NONE, 2, "firstsecond runs to the end\n"},
        {"no delimiter at all",
         crlf("Content-Type: multipart/mixed; boundary=b\n\njust text\n"), MIME_TARGET_NONE, 0, ""},
        {"no boundary parameter",
         crlf("Content-Type: multipart/mixed\n\n--b\nContent-Type: text/plain\n\nx\n"),
         MIME_TARGET_NONE, 0, ""},
        {"no content type", crlf("Subject: s\n\nline1\nline2"), MIME_TARGET_NONE, -1, "line1\nline2"},
        {"body starting with a blank",
         crlf("Subject: s\n\n  indented first line\nsecond\n"), MIME_TARGET_NONE, -1,
         "  indented first line\nsecond\n"},
        {"LF line ends",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nlf text\n--b--\n",
         MIME_TARGET_NONE, 1, "lf text"},
        {"part without header lines",
         crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nno headers\n--b\n"
              "Content-Type: text/plain\n\nsecond\n--b--\n"),
         MIME_TARGET_NONE, 2, "no headerssecond"},
        {"empty part right after its header",
         crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n--b\n"
              "Content-Type: text/plain\n\nnext\n--b--\n"),
         MIME_TARGET_NONE, 2, "next"},
        {"closing delimiter first",
         crlf("Content-Type: multipart/mixed; boundary=b\n\n--b--\nepilogue\n"), MIME_TARGET_NONE,
         0, ""},
        {"closing delimiter without line end",
         crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b--"), MIME_TARGET_NONE, 1,
         "x"},
        // Python's reader too: a message of headers alone is an empty text/plain entity.
        {"header block without end", "Subject: only a header", MIME_TARGET_NONE, -1, ""},
        {"raw body",
         crlf("Subject: s\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b--\n"),
         MIME_FLAG_RAWBODY | MIME_TARGET_NONE, -2, crlf("\n--b\n\nx\n--b--\n")},
    };
    for (const auto &c : cases) {
        mimemail_t *mail = parse(c.text, c.flags);
        ASSERT_NE(mail, nullptr) << c.what;
        mimepart_t *top = toppart(mail);
        if (c.nparts == -2) {
            EXPECT_EQ(top, nullptr) << c.what;
        } else if (c.nparts == -1) {
            ASSERT_NE(top, nullptr) << c.what;
            EXPECT_EQ(top->parts, nullptr) << c.what;
            EXPECT_STREQ(top->content_type, "text/plain") << c.what;
        } else if (c.nparts == 0 && top == nullptr) {
            // the container yields no part at all
        } else {
            ASSERT_NE(top, nullptr) << c.what;
            EXPECT_EQ(pbuf_size(top->parts), c.nparts) << c.what;
        }
        EXPECT_EQ(str(mail->body), c.body) << c.what;
        // Text without a charset that fits Latin-1 is Latin-1; without text there is no code.
        EXPECT_EQ(mail->charset, mail->textparts > 0 ? CHARCODE_LATIN1 : 0) << c.what;
        mimemail_free(mail);
    }
}

// Shapes mail programs write, read as RFC 2046 and Python's email package read them: the
// message text (in UTF-8, before the target code is chosen) and the number of text parts.
TEST_F(MimeReader, StructuresAsMailProgramsWriteThem)
{
    const struct {
        const char *what;
        std::string text;
        std::string utf8; // mail->text
        int textparts;
    } cases[] = {
        // mixed > alternative(plain, related(html, image)) + attachment: after the inner
        // multiparts close, the outer delimiter starts the attachment, which is no text.
        {"outlook layout",
         crlf("Content-Type: multipart/mixed; boundary=\"m\"\n\n--m\n"
              "Content-Type: multipart/alternative; boundary=\"a\"\n\n--a\n"
              "Content-Type: text/plain; charset=\"utf-8\"\n\nHallo Welt\n--a\n"
              "Content-Type: multipart/related; boundary=\"r\"; type=\"text/html\"\n\n--r\n"
              "Content-Type: text/html\n\n<p>Hallo</p>\n--r\n"
              "Content-Type: image/png\nContent-Transfer-Encoding: base64\n\niVBORw0K\n--r--\n\n"
              "--a--\n\n--m\nContent-Type: application/pdf; name=\"a.pdf\"\n"
              "Content-Transfer-Encoding: base64\n\nJVBERi0x\n--m--\n"),
         "Hallo Welt", 1},
        // A list mail: a Latin-1 body and a us-ascii footer, one text in Unicode.
        {"list footer in another charset",
         crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\n"
              "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\n"
              "Le ch\xe2teau\n--b\nContent-Type: text/plain; charset=us-ascii\n\n-- list\n--b--\n"),
         "Le ch\xc3\xa2teau-- list", 2},
        // A leaf that names a boundary opens none: the part after it is read.
        {"leaf with a boundary parameter",
         crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\n"
              "Content-Type: text/plain; boundary=b\n\none\n--b\nContent-Type: text/plain\n\ntwo\n--b--\n"),
         "onetwo", 2},
        // The parts of a digest are messages: their headers are no text.
        {"digest",
         crlf("Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: text/plain\n\nintro\n"
              "--o\nContent-Type: multipart/digest; boundary=d\n\n--d\n\nSubject: one\n\nfirst\n"
              "--d\n\nSubject: two\n\nsecond\n--d--\n--o--\n"),
         "intro", 1},
        {"html alone", crlf("Content-Type: text/html\n\n<p>hi</p>\n"), "", 0},
        {"subtype missing", crlf("Content-Type: text\n\nplain after all"), "plain after all", 1},
        // Headers that run into the body: the first line that is no header begins it.
        {"no empty line", crlf("Subject: s\nFrom: a@b\nHello there\nsecond line"),
         "Hello there\nsecond line", 1},
        // 8-bit text without a charset that is valid UTF-8 is UTF-8.
        {"utf-8 without charset", crlf("Subject: s\n\nGr\xc3\xbc\xc3\x9f" "e"),
         "Gr\xc3\xbc\xc3\x9f" "e", 1},
        {"latin-1 without charset", crlf("Subject: s\n\nGr\xfc\xdf" "e"), "Gr\xc3\xbc\xc3\x9f" "e", 1},
        // A related part's text is its root's, the one "start" names.
        {"related root by start",
         crlf("Content-Type: multipart/related; boundary=r; start=\"<two>\"\n\n--r\n"
              "Content-ID: <one>\n\nnot the root\n--r\nContent-ID: <two>\n\nroot\n--r--\n"),
         "root", 1},
    };
    for (const auto &c : cases) {
        mimemail_t *mail = parse(c.text, MIME_TARGET_NONE);
        ASSERT_NE(mail, nullptr) << c.what;
        EXPECT_EQ(str(&mail->text), c.utf8) << c.what;
        EXPECT_EQ(mail->textparts, c.textparts) << c.what;
        EXPECT_EQ(pbuf_size(&mail->boundarystack), 0) << c.what;
        mimemail_free(mail);
    }
}

TEST_F(MimeReader, NestingIsBounded)
{
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; i++)
            text += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
                    std::to_string(i) + "\n";
        text += "Content-Type: text/plain\n\ndeep\n";
        return crlf(text);
    };
    mimemail_t *mail = parse(nested(MIME_MAXDEPTH - 1), MIME_TARGET_NONE);
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(str(mail->body), "deep\n");
    EXPECT_EQ(mime_countnamedleafs(mail->parts), 1);
    mimemail_free(mail);
    EXPECT_EQ(parse(nested(MIME_MAXDEPTH), MIME_TARGET_NONE), nullptr);
    EXPECT_EQ(parse(nested(5000), MIME_TARGET_NONE), nullptr);
}

TEST(MimeTree, FindPartByContentIdOrName)
{
    mimepart_t *noid = mimetest_leaf("text/plain", "", "empty-id.txt", "");
    mimepart_t *img = mimetest_leaf("image/jpeg", "<img1@x>", "Photo.JPG", "");
    mimepart_t *deep = mimetest_leaf("text/plain", "plain-id", nullptr, "");
    pbuf_t *tree = mimetest_list(
        {noid, mimetest_container("multipart/related", {img, mimetest_container(nullptr, {deep})})});
    const struct {
        const char *name;
        mimepart_t *want;
    } cases[] = {
        {"<img1@x>", img},   {"img1@x", img},       {"IMG1@X.extra", img},
        {"photo.jpg", img},  {"plain-id", deep},    {"empty-id.txt", noid},
        {"missing", nullptr}, {"<img1@", nullptr},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mime_findpart(tree, c.name), c.want) << c.name;
    EXPECT_EQ(mime_findpart(nullptr, "x"), nullptr);
    pbuf_free(tree);
}

TEST(MimeTree, FindSmil)
{
    // A real SMIL part at the top wins at once.
    mimepart_t *real = mimetest_leaf("application/smil", nullptr, "a.smil", "");
    mimepart_t *named = mimetest_leaf("text/plain", nullptr, "pres.SMIL", "");
    pbuf_t *tree = mimetest_list({named, real});
    EXPECT_EQ(mime_findsmil(tree), real);
    EXPECT_STREQ(named->content_type, "text/plain");
    pbuf_free(tree);

    // Found by its name only: it becomes application/smil.
    named = mimetest_leaf("application/octet-stream", nullptr, "pres.SMIL", "");
    tree = mimetest_list({mimetest_leaf("text/plain", nullptr, "a.txt", ""),
                          mimetest_container("multipart/mixed", {named})});
    EXPECT_EQ(mime_findsmil(tree), named);
    EXPECT_STREQ(named->content_type, "application/smil");
    pbuf_free(tree);

    // A real one inside a container beats a named one met before it.
    named = mimetest_leaf("text/plain", nullptr, "x.smil", "");
    real = mimetest_leaf("Application/SMIL", nullptr, nullptr, "");
    tree = mimetest_list({named, mimetest_container("multipart/related", {real})});
    EXPECT_EQ(mime_findsmil(tree), real);
    EXPECT_STREQ(named->content_type, "text/plain");
    pbuf_free(tree);

    tree = mimetest_list({mimetest_leaf("text/plain", nullptr, "smil", "")});
    EXPECT_EQ(mime_findsmil(tree), nullptr);
    pbuf_free(tree);
}

TEST(MimeTree, CountNamedLeafs)
{
    pbuf_t *tree = mimetest_list({
        mimetest_leaf("text/plain", nullptr, nullptr, ""),
        mimetest_container("multipart/alternative", {mimetest_leaf("text/plain", nullptr, nullptr, ""),
                                                     mimetest_leaf("text/html", nullptr, nullptr, "")}),
        mimetest_container("multipart/related", {mimetest_leaf("image/gif", nullptr, nullptr, ""),
                                                 mimetest_leaf("image/png", nullptr, nullptr, "")}),
        mimetest_container("Multipart/Alternative", {}),
    });
    EXPECT_EQ(mime_countnamedleafs(tree), 4);
    EXPECT_EQ(mime_countnamedleafs(nullptr), 0);
    pbuf_free(tree);
}

// Truncated and mutated mails: the reader never reads beyond the text it is given (the
// copy has no terminating NUL) and frees what it built, whatever the bytes.
TEST_F(MimeReader, MutatedMailsStayInBounds)
{
    const std::string nested = crlf(
        "Subject: =?utf-8?q?x?=\nContent-Type: multipart/mixed; boundary=outer\n\n--outer\n"
        "Content-Type: multipart/alternative; boundary=inner\n\n--inner\nContent-Type: text/plain; "
        "charset=utf-8\nContent-Transfer-Encoding: base64\n\nSGVsbG8=\n--inner--\n\n--outer\n"
        "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: "
        "quoted-printable\n\nK=F6ln=\n\n--outer--\n");
    const std::vector<std::string> corpus = {kMixed, nested};
    const char *fragments[] = {"\r\n--outer", "\r\n--inner--", "=?", "=?utf-8?q?", "?=", "\r\n\r\n",
                               "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\n",
                               "\r\n ", ";", "\"", "=", "\n", "charset=ucs-2", "base64\r\n"};
    std::mt19937 rng(20261213);
    for (int round = 0; round < 3000; round++) {
        std::string text = corpus[rng() % corpus.size()];
        int mutations = 1 + (int)(rng() % 4);
        for (int m = 0; m < mutations && !text.empty(); m++) {
            size_t at = rng() % text.size();
            switch (rng() % 5) {
            case 0:
                text.resize(at);
                break;
            case 1:
                text[at] = (char)(rng() & 0xff);
                break;
            case 2:
                text.insert(at, fragments[rng() % (sizeof(fragments) / sizeof(fragments[0]))]);
                break;
            case 3:
                text.erase(at, rng() % 64);
                break;
            default:
                text.insert(at, text.substr(at, rng() % 128));
                break;
            }
        }
        if (text.size() > 4096)
            text.resize(4096);
        std::unique_ptr<char[]> exact(new char[text.size() + 1]);
        memcpy(exact.get(), text.data(), text.size());
        int flags = (0x10 << (rng() % 4)) | ((rng() % 8) == 0 ? MIME_FLAG_RAWBODY : 0);
        mimemail_t *mail = mime_parse(exact.get(), (int)text.size(), (int)(rng() % 64), flags, nullptr);
        if (mail == nullptr)
            continue;
        mime_findpart(mail->parts, "pic.jpg");
        mime_countnamedleafs(mail->parts);
        mime_findsmil(mail->parts);
        // What was read can be written again and read back.
        if (pbuf_size(mail->parts) > 0) {
            vbuf_t boundary, headers, body;
            vbuf_init0(&boundary);
            vbuf_init0(&headers);
            vbuf_init0(&body);
            vbuf_append(&boundary, "F");
            mimeinfo_t info = {0, &headers, &body, &boundary, nullptr};
            mime_encodepart(toppart(mail), &info);
            vbuf_appendbuf(&headers, &body);
            mimemail_t *again = mime_parse(vbuf_notnull(&headers), vbuf_length(&headers), 0,
                                           MIME_TARGET_NONE, nullptr);
            mimemail_free(again);
            vbuf_freeptr(&boundary);
            vbuf_freeptr(&headers);
            vbuf_freeptr(&body);
        }
        mimemail_free(mail);
    }
}

} // namespace
