// zovd with MMS submitted over MGP: an m-send-req for two To and one Cc recipients leaves
// through an outgoing SMTP connector as three mails that Postfix's smtp-sink keeps and
// Python's email package splits into the parts of the MMS; a corrupt PDU is refused.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message/mgpkeys.h"
#include "support/mgpclient.h"
#include "support/httpclient.h"
#include "support/netutil.h"
#include "support/smtpsink.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

// Builds a binary MMS PDU byte by byte with txt, byte and part, submits it to a running daemon,
// and compares what arrives by mail with the bytes that went in. The fixture writes the daemon's
// files and settings in start, which needs the port of a mail sink that is already listening. The
// test then logs on, sends the PDU whole and cut short, polls the sink's directory, and has a
// Python script print each mail as lines to search.
const int SENDMESSAGE = 2;

// The NUL is appended as a counted one-character string, since appending the literal "\0" would
// add nothing.
std::string txt(const std::string &s) { return s + std::string(1, '\0'); }
std::string byte(int b) { return std::string(1, (char)b); }

// One multipart entry: content type bytes, a Content-Location name, the data.
std::string part(const std::string &type, const std::string &name, const std::string &data)
{
    std::string header = type + "\x8E" + txt(name);
    // The data length is always written as two 7-bit groups, the first with its top bit set: 300
    // bytes give 0x82 0x2C (2 * 128 + 44), and 9 bytes give 0x80 0x09. This holds up to 16383
    // bytes; the header length has a single byte and must stay below 128.
    return byte((int)header.size()) + byte(0x80 | (int)(data.size() >> 7)) +
           byte((int)data.size() & 0x7F) + header + data;
}

class Mms : public ZovdProcess {
protected:
    Mms() : ZovdProcess(ZOVD_BIN, "zovdmms", 0x7A000000) {}

    void SetUp() override
    {
        ZovdProcess::SetUp();
        // Writing to a connection the daemon has closed then fails with an error instead of
        // killing the test process.
        signal(SIGPIPE, SIG_IGN);
    }

    // zovd with the MGP connector `mgp' (user alice) and the SMTP connector `mail' for
    // destinations 4670 towards smtp_port.
    void start(int smtp_port)
    {
        port_ = free_port();
        ASSERT_GT(port_, 0);
        write_file(dir_ / "users.txt", "alice secret\n");
        write_file(dir_ / "routes.txt", "%4670 mail\n");
        // MIMEBOUNDARY fixes the delimiter that the test later looks for to tell a finished mail.
        config("ROUTING=" + (dir_ / "routes.txt").string() +
               "\nCONNECTOR mgp <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(port_) + "\nINSTANCES=2\nUSERS=" + (dir_ / "users.txt").string() +
               "\n>\nCONNECTOR mail <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
               std::to_string(smtp_port) +
               "\nINSTANCES=1\nDOMAIN=gw.example\nMIMEBOUNDARY=zovmms\n>\n");
        start_daemon(0);
    }

    int port_ = 0;
};

TEST_F(Mms, SubmittedOverMgpArrivesAsMimeAtSmtpSink)
{
    if (!system_program_installed("smtp-sink") || !system_program_installed("python3"))
        GTEST_SKIP() << "smtp-sink or python3 is not installed";
    SmtpSink sink;
    ASSERT_NO_FATAL_FAILURE(sink.start(dir_));
    ASSERT_NO_FATAL_FAILURE(start(sink.port));

    std::string image;
    // 37 is odd, so the first 256 bytes take every byte value once, NUL, CR and LF included; a
    // transfer that is not binary-safe would show.
    for (int i = 0; i < 300; i++)
        image += (char)((i * 37) & 0xFF);
    const std::string smil = "<smil><body><par><img src=\"i.jpg\"/></par></body></smil>";
    std::string body = byte(3) + part("\x83", "t.txt", "Hello MMS") +
                       part("\x9E", "i.jpg", image) + part(txt("application/smil"), "s.smil", smil);
    // The 17 after 0x89 counts the 0x80 byte, the 15 characters of the address and its NUL, so it
    // must change with the address. Two recipients lack the /TYPE=PLMN suffix, and the content
    // type 0xA3 carries no start or type parameter.
    std::string pdu = std::string("\x8C\x80\x98", 3) + txt("tx1") + "\x8D\x90" + "\x89" +
                      byte(17) + "\x80" + txt("+4600/TYPE=PLMN") + "\x97" + txt("4670001/TYPE=PLMN") + "\x97" +
                      txt("4670002") + "\x82" + txt("4670003") + "\x96" + txt("Holiday") +
                      "\x84\xA3" + body;

    MgpClient c;
    ASSERT_TRUE(c.connect(port_));
    ASSERT_EQ(c.logon("alice", "secret").rc(), 0) << logs();
    MgpOp r = c.call(SENDMESSAGE, {{MGP_KEY_MSGTYPE, "7"}, {MGP_KEY_MESSAGE, pdu}});
    EXPECT_EQ(r.rc(), 0) << logs();
    // Twelve bytes end just after the 0x80 of the sender field, whose length still promises 17
    // bytes.
    std::string cut = pdu.substr(0, 12);
    EXPECT_EQ(c.call(SENDMESSAGE, {{MGP_KEY_MSGTYPE, "7"}, {MGP_KEY_MESSAGE, cut}}).rc(), 11)
        << logs();

    std::vector<std::string> files;
    ASSERT_TRUE(wait_until([&] {
        files.clear();
        for (const auto &e : std::filesystem::recursive_directory_iterator(sink.dir)) {
            std::string text = e.is_regular_file() ? read_file(e.path()) : "";
            // smtp-sink writes the file as the mail comes: its closing delimiter ends it.
            if (contains(text, "--zovmms.1--"))
                files.push_back(e.path().string());
        }
        return files.size() == 3;
    }, 60s)) << files.size() << " mails\n" << logs();

    write_file(dir_ / "read.py",
               "import sys, email, email.policy\n"
               "m = email.message_from_bytes(open(sys.argv[1],'rb').read(), policy=email.policy.default)\n"
               "print('To', str(m['To']))\n"
               "print('Subject', str(m['Subject']))\n"
               "print('Type', m.get_content_type(), m.get_param('start'), m.get_param('type'))\n"
               "for p in m.iter_parts():\n"
               "  print('Part', p.get_content_type(), p.get_param('name'), p.get_payload(decode=True).hex())\n"
               "print('defects', len(m.defects) + sum(len(p.defects) for p in m.walk()))\n");
    std::string to;
    for (const std::string &file : files) {
        std::string out = shell_output("python3 " + (dir_ / "read.py").string() + " " + file);
        // The semicolon closes each address, so a To line with a suffix or a second recipient
        // would not match below. Mails are collected first because directory order is unspecified.
        to += out.substr(0, out.find('\n')) + ";";
        EXPECT_TRUE(contains(out, "Subject Holiday")) << out;
        EXPECT_TRUE(contains(out, "Type multipart/related s.smil application/smil")) << out;
        // Python's hex() prints lower case.
        auto hex = [](const std::string &s) {
            std::string h = hex_upper(s);
            for (char &ch : h)
                ch = (char)tolower((unsigned char)ch);
            return h;
        };
        EXPECT_TRUE(contains(out, "Part text/plain t.txt " + hex("Hello MMS"))) << out;
        EXPECT_TRUE(contains(out, "Part image/jpeg i.jpg " + hex(image))) << out;
        EXPECT_TRUE(contains(out, "Part application/smil s.smil " + hex(smil))) << out;
        EXPECT_TRUE(contains(out, "defects 0")) << out << read_file(file);
    }
    // The Cc recipient is also expected in the To header of its own mail.
    for (const char *dest : {"To 4670001;", "To 4670002;", "To 4670003;"})
        EXPECT_TRUE(contains(to, dest)) << to;
    stop_daemon();
}

} // namespace
