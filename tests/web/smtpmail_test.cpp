// Queue entries written as mail: header values and encoded words, the option headers, the
// quoted-printable body and the delivery-report forms, read back by Python's email package
// and by the npm mailparser library where they are installed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "connector/connectorqe.h"
#include "message/qe.h"
#include "message/udh.h"
#include "runtime/charset.h"
#include "runtime/memory.h"
#include "support/ccfixture.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "web/mime.h"
#include "web/smtp.h"

namespace {

// Runs smtp_append_value on a fresh buffer and copies the text out before the buffer is freed, so
// each call shows one value's written form with nothing left from an earlier one.
std::string appended(const std::string &value)
{
    vbuf_t out;
    vbuf_init0(&out);
    smtp_append_value(&out, value.data(), (int)value.size());
    std::string s = buf_text(&out);
    vbuf_freeptr(&out);
    return s;
}

TEST(SmtpMailHeader, ValuesAndEncodedWords)
{
    // Each row pairs raw bytes with the exact header text. The narrowest charset that holds the
    // value is expected: é fits ISO-8859-1 and becomes the one byte E9, while € does not and keeps
    // its three UTF-8 bytes. Inside a word a space is written as "_", and a literal "?" as =3F
    // because "?" delimits the word's parts.
    struct Row {
        std::string value, written;
    };
    const std::vector<Row> rows = {
        {"plain ascii, as it is", "plain ascii, as it is"},
        {"caf\xC3\xA9 au lait?", "=?ISO-8859-1?Q?caf=E9_au_lait=3F?="},
        {"\xE2\x82\xAC 5", "=?UTF-8?Q?=E2=82=AC_5?="},
        // Not UTF-8: the bytes are Latin-1.
        {"caf\xE9", "=?ISO-8859-1?Q?caf=E9?="},
        // A line end would start a header line of its own.
        {"Hi\r\nBcc: x@y.org", "=?ISO-8859-1?Q?Hi=0D=0ABcc=3A_x=40y=2Eorg?="},
        {"tab\tstays", "tab\tstays"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(appended(r.value), r.written) << r.value;

    // What is written reads back as it was: plain ASCII that looks like an encoded word is
    // written as one, and a UTF-8 value written as an ISO-8859-1 word reads back as UTF-8.
    for (const std::string value : {"=?utf-8?q?abc?=", "K\xC3\xB6ln", "plain"}) {
        // Writes and then decodes the value with mime_decodeheader. "=?utf-8?q?abc?=" is the
        // telling case: written bare it would come back as "abc".
        std::string w = appended(value);
        vbuf_t back;
        vbuf_init0(&back);
        mime_decodeheader(&back, w.data(), (int)w.size());
        EXPECT_EQ(buf_text(&back), value) << w;
        vbuf_freeptr(&back);
    }

    // A long value: words of at most 75 characters on folded lines, no character split.
    std::string longv;
    // 40 euro signs are 120 bytes, and each sign takes 9 characters as =E2=82=AC. With 12
    // characters of framing per word, at most (75 - 12) / 9 = 7 signs fit, so at least six words
    // are needed.
    for (int i = 0; i < 40; i++)
        longv += "\xE2\x82\xAC";
    std::string w = appended(longv);
    size_t start = 0;
    int words = 0;
    for (;;) {
        // A fold is a line end and one space. Each round takes the text up to the next fold, or
        // the rest of the value when there is none, and start moves on by 3 to skip the fold
        // itself.
        size_t end = w.find("\r\n ", start);
        std::string word = w.substr(start, end == std::string::npos ? std::string::npos : end - start);
        EXPECT_LE(word.size(), 75u) << word;
        // rfind with position 0 can match only at the start, so this is a prefix test: every
        // folded word must name its charset and encoding again.
        EXPECT_EQ(word.rfind("=?UTF-8?Q?", 0), 0u) << word;
        EXPECT_EQ(word.substr(word.size() - 2), "?=") << word;
        // The framing is 12 characters, remainder 3 when divided by 9, and whole euro signs add
        // multiples of 9. A word that ended after one byte of a sign would be 3 longer and leave
        // remainder 6.
        EXPECT_EQ(word.size() % 9, (std::string("=?UTF-8?Q?") + "?=").size() % 9) << word;
        words++;
        if (end == std::string::npos)
            break;
        start = end + 3;
    }
    EXPECT_GT(words, 1);
}

// A connector child and a queue entry for one test. Options are added to qe directly and build()
// can be called again after more are added, so the same entry can be written in several states.
// The destructor frees qe while tc still exists, since members are destroyed after the
// destructor's body.
struct Mail {
    TestConnector tc{PROTOCOL_SMTP, "mailout"};
    QE *qe = qe_create();
    Mail()
    {
        // Option names come from the keyword table, as in the daemon.
        static bool keywords = mgp_init_options() == 0;
        // The static initialiser runs once per process, with the first Mail, but its result is
        // checked for every Mail, so a failed initialisation shows in each test that depends on
        // it.
        EXPECT_TRUE(keywords);
        tc.conn->supported_output_encodings = 0x28; // UTF-8 and Latin-1, as for SMTP
    }
    ~Mail() { qe_free(qe); }
    // The two addresses are handed to smtp_buildmail as arguments and not set as options on qe. A
    // nonzero return marks the test as failed but does not stop it, and the text written so far is
    // still returned.
    std::string build(const char *src = "4600@gw.example", const char *dst = "4670001@x.example")
    {
        vbuf_t out;
        vbuf_init0(&out);
        EXPECT_EQ(smtp_buildmail(tc.cc, qe, src, dst, 0, &out), 0);
        std::string s = buf_text(&out);
        vbuf_freeptr(&out);
        return s;
    }
};

// The header block: from the start of the mail to its empty line.
std::string header_of(const std::string &mail) { return mail.substr(0, mail.find("\r\n\r\n") + 2); }

// Header lines that begin a field (not continuation lines) with the given name.
int fields_named(const std::string &mail, const std::string &name)
{
    // The added line end lets a field on the very first line match the same pattern as the others.
    // Only the header block is searched, so body text and the headers of MIME parts do not count,
    // nor does a name inside an encoded word.
    std::string h = "\r\n" + header_of(mail);
    int n = 0;
    // Stepping by 2 passes only the line end just matched, so the line end that starts the next
    // field is still found when two such fields follow each other.
    for (size_t p = 0; (p = h.find("\r\n" + name + ":", p)) != std::string::npos; p += 2)
        n++;
    return n;
}

// Builds one entry twice: first with few options, to see which lines appear by themselves and
// which stay away, then with more options and without a source address.
TEST(SmtpMailHeader, OptionLinesAndDefaults)
{
    Mail m;
    qe_option_addint(m.qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
    qe_option_add(m.qe, MGP_KEY_MESSAGE, "hello");
    qe_option_add(m.qe, MGP_KEY_SERVICETYPE, "WAP");
    std::string mail = m.build();
    // One string spans three fields, so this checks their order as well as their values. The date
    // changes from run to run, so the match stops before it.
    EXPECT_TRUE(contains(mail, "From: 4600@gw.example\r\nTo: 4670001@x.example\r\nDate: ")) << mail;
    EXPECT_TRUE(contains(mail, "\r\nX-ZOV-Option-SERVICETYPE: WAP\r\n"));
    // No SOURCEADDR option was set on the entry; this line comes from the address given to
    // build().
    EXPECT_TRUE(contains(mail, "\r\nX-ZOV-Option-SOURCEADDR: 4600@gw.example\r\n"));
    EXPECT_TRUE(contains(mail, "\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"));
    // An option that is not set gets no line at all, rather than a line with a default value. The
    // same names are set further down and must then appear.
    for (const char *absent : {"X-ZOV-Option-DCS", "X-ZOV-Option-MSGCLASS", "X-ZOV-Option-DLR"})
        EXPECT_EQ(fields_named(mail, absent), 0) << absent;

    qe_option_addint(m.qe, MGP_KEY_DCS, 8);
    qe_option_addint(m.qe, MGP_KEY_MSGCLASS, 1);
    // An empty source address removes both lines made from it, From and the SOURCEADDR option,
    // instead of writing them with empty values.
    mail = m.build("", "4670001@x.example");
    EXPECT_EQ(fields_named(mail, "From"), 0);
    EXPECT_EQ(fields_named(mail, "X-ZOV-Option-SOURCEADDR"), 0);
    EXPECT_TRUE(contains(mail, "\r\nX-ZOV-Option-DCS: 8\r\n"));
    EXPECT_TRUE(contains(mail, "\r\nX-ZOV-Option-MSGCLASS: 1\r\n"));
}

// No field of the message starts a header line of its own: the subject and the names
// become encoded words, option values with a line end are left out.
TEST(SmtpMailHeader, NoFieldStartsAHeaderLine)
{
    Mail m;
    qe_option_addint(m.qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
    qe_option_add(m.qe, MGP_KEY_MESSAGE, "hello");
    qe_option_add(m.qe, MGP_KEY_SUBJECT, "Hi\r\nBcc: victim@x.org");
    // A bare line feed here, where the other values have CR LF: either form must be kept from
    // starting a line.
    qe_option_add(m.qe, MGP_KEY_SOURCEFULLNAME, "Doe, John\nX-Evil: 1");
    qe_option_add(m.qe, MGP_KEY_DESTFULLNAME, "Doe, Jane");
    qe_option_add(m.qe, MGP_KEY_INREPLYTO, "<a@b>\r\nX-Evil: 2");
    qe_option_add(m.qe, MGP_KEY_USERNAME, "user\r\nX-Evil: 3");
    qe_option_add(m.qe, MGP_KEY_BILLINGID, "b1\r\nX-Evil: 4");
    std::string mail = m.build();
    EXPECT_EQ(fields_named(mail, "Bcc"), 0) << mail;
    EXPECT_EQ(fields_named(mail, "X-Evil"), 0) << mail;
    // These two lines are missing altogether. Option values with a line end are dropped, not
    // encoded as the subject is.
    EXPECT_EQ(fields_named(mail, "X-ZOV-Option-USERNAME"), 0);
    EXPECT_EQ(fields_named(mail, "X-ZOV-Option-BILLINGID"), 0);
    // The name is in quotes because a bare comma separates addresses in a To field: Doe, Jane
    // would read as two recipients.
    EXPECT_TRUE(contains(mail, "\r\nTo: \"Doe, Jane\" <4670001@x.example>\r\n")) << mail;
    EXPECT_TRUE(contains(mail, "\r\nSubject: =?ISO-8859-1?Q?Hi=0D=0ABcc=3A_victim=40x=2Eorg?=\r\n"))
        << mail;
}

// With a quotedsubject of "[]", text in brackets at the start of the message moves to the Subject
// field and the rest becomes the body. The second half checks the body encoding without that
// setting.
TEST(SmtpMailBody, QuotedSubjectAndBody)
{
    struct Row {
        const char *text, *subject, *body;
    };
    // In the first row "Hello" is taken out with its brackets and the space after them stays,
    // giving " world". Without a closing bracket, or without any, the message stays whole in the
    // body.
    const Row rows[] = {
        // The quoted-printable text ends with "=": no line end after its last line.
        {"[Hello] world", "Hello", " world="},
        {"[Hello world", "", "[Hello world="},
        {"no brackets", "", "no brackets="},
        {"[]", "", "[]="}, // 2 bytes: too short to split
    };
    for (const auto &r : rows) {
        Mail m;
        m.tc.conn->quotedsubject = xstrdup("[]");
        qe_option_addint(m.qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
        qe_option_add(m.qe, MGP_KEY_MESSAGE, r.text);
        std::string mail = m.build();
        // An empty subject in a row stands for no Subject field at all, not for an empty one.
        if (*r.subject) {
            EXPECT_TRUE(contains(mail, std::string("\r\nSubject: ") + r.subject + "\r\n")) << mail;
        } else {
            EXPECT_EQ(fields_named(mail, "Subject"), 0) << mail;
        }
        EXPECT_EQ(mail.substr(mail.find("\r\n\r\n") + 4), r.body) << r.text;
    }
    // The body is quoted-printable: a leading dot, "From " and "=" are encoded.
    Mail m;
    qe_option_addint(m.qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
    qe_option_add(m.qe, MGP_KEY_MESSAGE, ".\nFrom me\na=b");
    std::string mail = m.build();
    // Each encoding has a reason: a line holding only a dot ends the mail in SMTP, "From " at a
    // line start is altered by some mailbox formats, and "=" is the escape character itself. The
    // message's bare line feeds become CR LF.
    EXPECT_EQ(mail.substr(mail.find("\r\n\r\n") + 4), "=2E\r\n=46rom me\r\na=3Db=");
}

// The same kind of entry gives either a short plain receipt or a DSN, depending on the connector's
// CONNECTOR_FLAG_DSN; the DSN's subject and wording also depend on the status.
TEST(SmtpMailReport, PlainAndDsnForms)
{
    struct Row {
        bool dsn;
        int status;
        const char *subject;
        std::vector<std::string> in_text;
    };
    const std::vector<Row> rows = {
        {false, 1, "Delivery receipt", {"Message: 77\r\nStatus: 1\r\n"}},
        {true, 1, "Delivery notification (success)",
         {"(id S1) was successfully delivered to\r\n4670001", "Action: delivered (1)"}},
        {true, 3, "Delivery notification (failure)",
         {"(id S1) could not be delivered to\r\n4670001", "Delivery failed with status 3 (FAILED)",
          "Action: failed (3)", "Original-Envelope-ID: S1\r\n"}},
    };
    for (const auto &r : rows) {
        Mail m;
        if (r.dsn)
            m.tc.conn->flags |= CONNECTOR_FLAG_DSN;
        qe_option_addint(m.qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_DLR);
        qe_option_addint(m.qe, MGP_KEY_STATUS, r.status);
        qe_option_add(m.qe, MGP_KEY_MESSAGEIDIN, "77");
        qe_option_add(m.qe, MGP_KEY_SCTS, "S1");
        qe_option_add(m.qe, MGP_KEY_DESTADDR, "4670001@x.example");
        std::string mail = m.build();
        EXPECT_TRUE(contains(mail, std::string("\r\nSubject: ") + r.subject + "\r\n")) << mail;
        for (const auto &t : r.in_text)
            EXPECT_TRUE(contains(mail, t)) << t << "\n" << mail;
        // The plain receipt has no Content-Type. For the DSN only the mail's own field counts,
        // since those of its parts come after the first empty line, where fields_named stops.
        EXPECT_EQ(fields_named(mail, "Content-Type"), r.dsn ? 1 : 0) << mail;
        if (r.dsn) {
            // Our own reader of delivery-status parts reads the status back.
            size_t part = mail.find("Reporting-MTA");
            std::string ds = mail.substr(part);
            EXPECT_EQ(smtp_dsn_status(ds.data(), (int)ds.size()), r.status);
        }
    }
}

// ---- The mail read by other people's parsers ----------------------------------------------

std::string hex_lower(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string h;
    // Reading the bytes as unsigned char keeps those above 0x7F from becoming negative indexes:
    // 0xE2 gives "e2".
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

std::string peers_dir()
{
    // Without the variable the path is relative to the current directory, so the tests must then
    // run from the source root.
    const char *src = getenv("ZOV_TEST_SRCDIR");
    return std::string(src != nullptr ? src : ".") + "/tests/peers";
}

// Returns what the command printed and sets *status to the wait status from pclose, which is 0
// only when the command exited with 0, or to -1 when it could not be started.
std::string run_cmd(const std::string &cmd, int *status)
{
    std::string out;
    FILE *fp = popen(cmd.c_str(), "r");
    if (fp == nullptr) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    // Reads to end of file before pclose, so the command cannot block on a full pipe or be cut off
    // while it is still writing.
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        out.append(buf, n);
    *status = pclose(fp);
    return out;
}

// One text mail and one DSN report, as they go out.
std::vector<std::string> sample_mails()
{
    // The order matters to the callers: index 0 is the text mail and index 1 the report. Each is
    // built in its own scope, so the report's entry has none of the first one's options.
    std::vector<std::string> mails;
    {
        Mail m;
        qe_option_addint(m.qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
        qe_option_addint(m.qe, MGP_KEY_CHARCODE, CHARCODE_UTF8);
        qe_option_add(m.qe, MGP_KEY_MESSAGE, ".first\n.\nFrom here \xE2\x82\xAC\nend");
        // The literal is split before "e" because a hex escape takes every hex digit that follows;
        // unsplit, \x9Fe would be read as one value too large for a char.
        qe_option_add(m.qe, MGP_KEY_SUBJECT, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\r\nBcc: v@x.org");
        qe_option_add(m.qe, MGP_KEY_SOURCEFULLNAME, "Doe, John");
        qe_option_add(m.qe, MGP_KEY_SERVICETYPE, "WAP");
        unsigned char udh[] = {5, 0, 3, 7, 2, 1};
        int hl = 0;
        qe_update_udh(m.qe, udh, &hl, 6, 0);
        mails.push_back(m.build());
    }
    {
        Mail m;
        m.tc.conn->flags |= CONNECTOR_FLAG_DSN;
        qe_option_addint(m.qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_DLR);
        qe_option_addint(m.qe, MGP_KEY_STATUS, 3);
        qe_option_add(m.qe, MGP_KEY_SCTS, "S1");
        qe_option_add(m.qe, MGP_KEY_DESTADDR, "4670001@x.example");
        mails.push_back(m.build());
    }
    return mails;
}

TEST(SmtpMailPeers, ReadByPythonEmail)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "python3 is not installed";
    TempDir dir;
    auto mails = sample_mails();
    for (size_t i = 0; i < mails.size(); i++)
        write_file(dir / ("m" + std::to_string(i) + ".eml"), mails[i]);
    // The script prints one tagged line per fact so that the test can search plain text. repr()
    // shows line ends as \r\n escapes, which keeps a subject containing one on a single output
    // line.
    write_file(dir / "read.py",
               "import sys, email, email.policy\n"
               "for f in sys.argv[1:]:\n"
               "  m = email.message_from_bytes(open(f,'rb').read(), policy=email.policy.default)\n"
               "  print('mail', f.split('/')[-1])\n"
               "  print('defects', len(m.defects) + sum(len(p.defects) for p in m.walk()))\n"
               "  print('names', ','.join(sorted(set(m.keys()))))\n"
               "  print('subject', repr(str(m['Subject'])))\n"
               "  print('from', repr(str(m['From'])))\n"
               "  print('udh', m['X-ZOV-Option-UDH'])\n"
               "  print('type', m.get_content_type())\n"
               "  if m.get_content_maintype() == 'text':\n"
               "    print('body', repr(m.get_content().replace('\\r\\n', '\\n')))\n"
               "  else:\n"
               "    print('parts', ','.join(p.get_content_type() for p in m.walk()))\n");
    int status = 0;
    // Standard error is joined to the output so that a Python traceback appears in the failure
    // message.
    std::string out = run_cmd("python3 " + (dir / "read.py").string() + " " +
                                  (dir / "m0.eml").string() + " " + (dir / "m1.eml").string() +
                                  " 2>&1",
                              &status);
    ASSERT_EQ(status, 0) << out;
    // Text mail: the subject decoded whole (its line end inside, no Bcc field), the
    // body's dots and "From " intact.
    EXPECT_TRUE(contains(out, "mail m0.eml\ndefects 0\n")) << out;
    EXPECT_FALSE(contains(out, ",Bcc,")) << out;
    EXPECT_TRUE(contains(out, "subject 'Grüße €\\r\\nBcc: v@x.org'")) << out;
    EXPECT_TRUE(contains(out, "from '\"Doe, John\" <4600@gw.example>'")) << out;
    EXPECT_TRUE(contains(out, "udh 050003070201")) << out;
    // The script has turned CR LF into LF, so this compares with the message as queued. The text
    // ends at "end": the closing "=" of the encoded body adds no line.
    EXPECT_TRUE(contains(out, "body '.first\\n.\\nFrom here €\\nend'")) << out;
    EXPECT_TRUE(contains(out, "X-ZOV-Option-SERVICETYPE,")) << out;
    EXPECT_TRUE(contains(out, "X-ZOV-Option-SOURCEFULLNAME,")) << out;
    // Report: a well-formed multipart/report with its delivery-status part.
    EXPECT_TRUE(contains(out, "mail m1.eml\ndefects 0\n")) << out;
    EXPECT_TRUE(contains(out, "type multipart/report")) << out;
    // walk() gives the container first and then its parts in order. The trailing comma requires
    // another part after the delivery-status one.
    EXPECT_TRUE(contains(out, "parts multipart/report,text/plain,message/delivery-status,")) << out;
}

// Reads only the text mail. Values are compared in hex, so line ends and non-ASCII bytes cannot be
// changed by how they are printed.
TEST(SmtpMailPeers, ReadByMailparser)
{
    if (!node_installed() ||
        !std::filesystem::exists(peers_dir() + "/node_modules/mailparser/package.json"))
        GTEST_SKIP() << "node or mailparser is not installed";
    TempDir dir;
    auto mails = sample_mails();
    write_file(dir / "m0.eml", mails[0]);
    int status = 0;
    std::string out = run_cmd("node " + peers_dir() + "/mail_parse.js " + (dir / "m0.eml").string(),
                              &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(contains(out, "subject " + hex_lower("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\r\nBcc: v@x.org")) ||
                contains(out, "subject " + hex_lower("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\nBcc: v@x.org")) ||
                contains(out, "subject " + hex_lower("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC  Bcc: v@x.org")))
        << out;
    EXPECT_TRUE(contains(out, "text " + hex_lower(".first\n.\nFrom here \xE2\x82\xAC\nend"))) << out;
}

} // namespace
