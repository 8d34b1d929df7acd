// The MIME reader and writer checked against two readers someone else wrote: mails made
// by Python's email package are read by our reader, and what our writer makes is read by
// Python's email package and by the npm mailparser library. Each test skips only when its
// peer is not installed; a peer that runs and fails fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "connector/connector.h"
#include "connector/connectorqe.h"
#include "message/mgp.h"
#include "runtime/charset.h"
#include "support/ccfixture.h"
#include "support/mimetree.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "web/mime.h"
#include "message/qe.h"
#include "web/mms.h"
#include "web/mmsmime.h"

namespace {

std::string peers_dir()
{
    const char *src = getenv("ZOV_TEST_SRCDIR");
    return std::string(src != nullptr ? src : ".") + "/tests/peers";
}

bool python_installed() { return access("/usr/bin/python3", X_OK) == 0; }

bool mailparser_installed()
{
    return node_installed() &&
           std::filesystem::exists(peers_dir() + "/node_modules/mailparser/package.json");
}

// Runs cmd; its standard output, and its exit status in *status.
std::string run(const std::string &cmd, int *status)
{
    std::string out;
    FILE *fp = popen(cmd.c_str(), "r");
    if (fp == nullptr) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        out.append(buf, n);
    *status = pclose(fp);
    return out;
}

std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)tolower(c); });
    return s;
}

std::string crlf_to_lf(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')
            continue;
        out += s[i];
    }
    return out;
}

std::string str(const vbuf_t *buf) { return std::string(vbuf_notnull(buf), vbuf_length(buf)); }

// Our reader's view of a mail in the lines mime_fixtures.py writes for Python's.
void describe_part(const mimepart_t *part, int depth, std::string &out)
{
    std::string type = lower(part->content_type != nullptr ? part->content_type : "");
    if (part->parts != nullptr) {
        out += "part " + std::to_string(depth) + " " + type + " -\n";
        for (int i = 0; i < pbuf_size(part->parts); i++)
            describe_part(mimetest_child(part, i), depth + 1, out);
        return;
    }
    std::string body = mimetest_body(part);
    if (type.compare(0, 5, "text/") == 0)
        body = crlf_to_lf(body);
    out += "part " + std::to_string(depth) + " " + type + " " + (body.empty() ? "-" : hex(body)) + "\n";
    if (part->name != nullptr)
        out += "name " + hex(part->name) + "\n";
}

std::string describe(const mimemail_t *mail)
{
    std::string out = "subject " + hex(str(&mail->subject)) + "\n";
    out += "from " + hex(mail->from != nullptr ? mail->from : "") + "\n";
    out += "to " + hex(mail->to != nullptr ? mail->to : "") + "\n";
    for (int i = 0; i < pbuf_size(mail->parts); i++)
        describe_part((const mimepart_t *)pbuf_getat(mail->parts, i), 0, out);
    out += "text " + hex(str(mail->body)) + "\n";
    return out;
}

// Mails written by Python: nested multiparts, quoted-printable, base64 and 8bit, subjects
// in encoded words, text parts in many charsets (KOI8-R in 8 bits and ISO-2022-JP in 7, as
// smtplib sends them); and mails as common clients write them: Outlook (windows-1252
// quoted-printable), Apple Mail (RFC 2231 names and continuations, a folded subject of
// encoded words, a text file attached), webmail (UTF-8 base64 in 76 columns and broken
// inside groups), quoted parameters, an unknown charset. Our reader must find the same
// subject, sender, recipient, part tree, file names, decoded contents and text (taken as
// UCS-2, which every one of those charsets reaches; the bytes of an unknown charset other
// than ASCII read as U+FFFD).
TEST(MimePeers, ReaderAgreesWithPythonOnPythonsMails)
{
    if (!python_installed())
        GTEST_SKIP() << "python3 is not installed";
    ASSERT_EQ(mgp_init_options(), 0);
    TempDir dir;
    int status;
    std::string out = run("/usr/bin/python3 " + peers_dir() + "/mime_fixtures.py " + dir.path() + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;

    std::vector<std::filesystem::path> mails;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().extension() == ".eml")
            mails.push_back(entry.path());
    }
    ASSERT_GE(mails.size(), 10u);
    for (const auto &path : mails) {
        std::string text = read_file(path);
        std::string want = read_file(std::filesystem::path(path).replace_extension(".want"));
        mimemail_t *mail = mime_parse(text.c_str(), (int)text.size(), 0, MIME_TARGET_UCS2, nullptr);
        ASSERT_NE(mail, nullptr) << path.filename();
        EXPECT_EQ(describe(mail), want) << path.filename() << "\n" << text;
        mimemail_free(mail);
    }
}

std::string encode_mms(pbuf_t *parts)
{
    mms_t mms = {};
    mms.body.parts = parts;
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_append(&out, "From: Anna Berg <anna@example.org>\r\nTo: bob@example.net\r\nSubject: peers\r\n"
                      "MIME-Version: 1.0\r\n");
    mms_encodemime(&out, &mms, nullptr);
    std::string text = str(&out);
    vbuf_freeptr(&out);
    return text;
}

// Content that makes quoted-printable and base64 work: '=', blanks before line ends, a
// line longer than a line may be, and every byte value.
const std::string kText = "a = b\nblank at the end   \ntab\t\n" + std::string(150, 'x') + "\nlast";
std::string all_bytes()
{
    std::string b;
    for (int i = 0; i < 512; i++)
        b += (char)(i * 13 % 256);
    return b;
}

// Our writer's MIME form of an MMS, read by Python: the same tree, every content to the
// byte.
TEST(MimePeers, WriterReadBackByPython)
{
    if (!python_installed())
        GTEST_SKIP() << "python3 is not installed";
    const std::string binary = all_bytes();
    pbuf_t *parts = mimetest_list(
        {mimetest_leaf("text/plain", nullptr, "t.txt", kText + " \xe9"),
         mimetest_container("multipart/alternative",
                            {mimetest_leaf("text/plain", nullptr, nullptr, "alt"),
                             mimetest_leaf("text/html", nullptr, nullptr, "<p>alt</p>")}),
         mimetest_leaf("image/png", "png1", "i.png", binary),
         mimetest_leaf("application/octet-stream", nullptr, "raw.bin", binary.substr(0, 77)),
         mimetest_leaf("application/smil", nullptr, "p.smil", "<smil/>")});
    std::string text = encode_mms(parts);
    pbuf_free(parts);

    TempDir dir;
    write_file(dir / "mail.eml", text);
    int status;
    std::string out = run("/usr/bin/python3 " + peers_dir() + "/mime_fixtures.py --describe " +
                              (dir / "mail.eml").string() + " 2>&1",
                          &status);
    ASSERT_EQ(status, 0) << out;
    // The text line is left out: without a charset Python reads the text as ASCII.
    out = out.substr(0, out.find("\ntext ") + 1);
    // File names are not what this test is about.
    for (size_t at; (at = out.find("\nname ")) != std::string::npos;)
        out.erase(at + 1, out.find('\n', at + 1) - at);
    EXPECT_EQ(out, "subject " + hex("peers") + "\n" +
                       "from " + hex("Anna Berg <anna@example.org>") + "\n" +
                       "to " + hex("bob@example.net") + "\n" +
                       "part 0 multipart/related -\n"
                       "part 1 text/plain " + hex(kText + " \xe9") + "\n"
                       "part 1 multipart/alternative -\n"
                       "part 2 text/plain " + hex("alt") + "\n"
                       "part 2 text/html " + hex("<p>alt</p>") + "\n"
                       "part 1 image/png " + hex(binary) + "\n"
                       "part 1 application/octet-stream " + hex(binary.substr(0, 77)) + "\n"
                       "part 1 application/smil " + hex("<smil/>") + "\n")
        << text;
}

// The same form read by mailparser, and an MM7 document whose text the writer labels
// UTF-8: text decoded to the character, attachments to the byte.
TEST(MimePeers, WriterReadBackByMailparser)
{
    if (!mailparser_installed())
        GTEST_SKIP() << "node or the mailparser peer is not installed";
    const std::string binary = all_bytes();
    const struct {
        const char *what;
        protocol_t protocol; // PROTOCOL_NONE: plain MIME through mms_encodemime
        std::string text;    // the text/plain part as written (Latin-1)
        std::string want_text; // what mailparser decodes it to, in UTF-8
        const char *rawid;     // the content id of the last part (MM7 gives every part one)
    } cases[] = {
        {"plain MIME", PROTOCOL_NONE, kText, kText, "-"},
        {"MM7 in UTF-8", PROTOCOL_MM7, "Gr\xfc\xdf" "e, " + kText, "Gr\xc3\xbc\xc3\x9f" "e, " + kText,
         "<raw.bin>"},
    };
    for (const auto &c : cases) {
        pbuf_t *parts = mimetest_list({mimetest_leaf("text/plain", nullptr, "t.txt", c.text),
                                       mimetest_leaf("image/png", "png1", "i.png", binary),
                                       mimetest_leaf("application/octet-stream", nullptr, "raw.bin",
                                                     binary.substr(0, 77))});
        std::string text;
        if (c.protocol == PROTOCOL_NONE) {
            text = encode_mms(parts);
        } else {
            TestConnector tc(c.protocol, "mm7");
            tc.conn->mms_charcode = CHARCODE_UTF8;
            mimepart_t top = {};
            top.parts = parts;
            vbuf_t boundary, headers, body;
            vbuf_init0(&boundary);
            vbuf_init0(&headers);
            vbuf_init0(&body);
            vbuf_append(&boundary, "B");
            vbuf_append(&headers, "Subject: peers\r\n");
            mimeinfo_t info = {0, &headers, &body, &boundary, tc.cc};
            mime_encodepart(&top, &info);
            text = str(&headers) + "\r\n" + str(&body);
            vbuf_freeptr(&boundary);
            vbuf_freeptr(&headers);
            vbuf_freeptr(&body);
        }
        pbuf_free(parts);

        TempDir dir;
        write_file(dir / "mail.eml", text);
        int status;
        std::string out = run("cd " + peers_dir() + " && node mail_parse.js " +
                                  (dir / "mail.eml").string() + " 2>&1",
                              &status);
        ASSERT_EQ(status, 0) << c.what << ": " << out;
        EXPECT_NE(out.find("subject " + hex("peers") + "\n"), std::string::npos) << c.what << out;
        EXPECT_NE(out.find("text " + hex(c.want_text) + "\n"), std::string::npos)
            << c.what << ": " << out << "\n" << text;
        EXPECT_NE(out.find("attachment image/png i.png <png1> " + hex(binary) + "\n"), std::string::npos)
            << c.what << ": " << out;
        EXPECT_NE(out.find("attachment application/octet-stream raw.bin " + std::string(c.rawid) + " " +
                           hex(binary.substr(0, 77)) + "\n"),
                  std::string::npos)
            << c.what << ": " << out;
    }
}

// Text parts of an MMS in several charsets, taken in as an MM7 request gives them (charset
// and Content-ID), stored in the entry's MM1 form and written again as the MM7 relay client
// writes them: Python reads each text as it was written, and finds each part under its own
// Content-ID, which the presentation names.
TEST(MimePeers, MmsTextPartsKeepCharsetAndContentId)
{
    if (!python_installed())
        GTEST_SKIP() << "python3 is not installed";
    const struct {
        const char *charset;
        std::string bytes; // the text in that charset
        std::string utf8;  // the same text in UTF-8
    } texts[] = {
        {"utf-8", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"},
        {"iso-8859-1", "caf\xe9", "caf\xc3\xa9"},
        {"windows-1252", "\x80 \x93x\x94", "\xe2\x82\xac \xe2\x80\x9cx\xe2\x80\x9d"},
        {"koi8-r", "\xf0\xd2\xc9\xd7\xc5\xd4", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
        {"shift_jis", "\x93\xfa\x96\x7b", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"iso-2022-jp", "\x1b$BF|K\\\x1b(B", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"big5", "\xa4\xe9\xa5\xbb", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"utf-16", std::string("\xfe\xff\x00h\x00i", 6), "hi"},
    };
    pbuf_t *parts = pbuf_create(16, 16, mimemail_freepart_element);
    pbuf_append(parts, mimetest_leaf("application/smil", "<smil>", "p.smil", "<smil/>"));
    for (size_t i = 0; i < std::size(texts); i++) {
        std::string id = "<text" + std::to_string(i) + ">";
        mimepart_t *part = mimetest_leaf("text/plain", id.c_str(), nullptr, texts[i].bytes);
        part->charsetname = xstrdup(texts[i].charset);
        pbuf_append(parts, part);
    }
    QE *qe = qe_create();
    mms_encodebody(parts, qe);
    pbuf_free(parts);
    int len = 0;
    const char *mm1 = qe_option_get2(qe, MGP_KEY_MESSAGE, &len);
    mms_t *mms = mms_create();
    mms->body.body = vbuf_createbuf2(mm1, len);
    mms_parse_binarybody(mms);
    qe_free(qe);

    TestConnector tc(PROTOCOL_MM7, "mm7");
    mimepart_t top = {};
    top.parts = mms->body.parts;
    vbuf_t boundary, headers, body;
    vbuf_init0(&boundary);
    vbuf_init0(&headers);
    vbuf_init0(&body);
    vbuf_append(&boundary, "B");
    vbuf_append(&headers, "Subject: relayed\r\n");
    mimeinfo_t info = {0, &headers, &body, &boundary, tc.cc};
    mime_encodepart(&top, &info);
    std::string text = str(&headers) + "\r\n" + str(&body);
    vbuf_freeptr(&boundary);
    vbuf_freeptr(&headers);
    vbuf_freeptr(&body);
    mms_destroy(mms);

    TempDir dir;
    write_file(dir / "mm7.eml", text);
    write_file(dir / "read.py",
               "import sys, email, email.policy\n"
               "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
               "for p in m.walk():\n"
               "    if p.get_content_type() == 'text/plain':\n"
               "        print(p['Content-ID'], p.get_content().encode('utf-8').hex())\n");
    int status;
    std::string out = run("/usr/bin/python3 " + (dir / "read.py").string() + " " +
                              (dir / "mm7.eml").string() + " 2>&1",
                          &status);
    ASSERT_EQ(status, 0) << out;
    std::string want;
    for (size_t i = 0; i < std::size(texts); i++)
        want += "<text" + std::to_string(i) + "> " + hex(texts[i].utf8) + "\n";
    EXPECT_EQ(out, want) << text;
}

} // namespace
