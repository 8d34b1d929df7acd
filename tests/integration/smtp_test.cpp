// zovd as a mail server: swaks, python's smtplib and raw sockets talk to incoming SMTP
// connectors; what is accepted is routed over SMPP to the npm SMSC, which shows what
// arrived.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/flood.h"
#include "support/httpclient.h"
#include "support/mariadb.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/tlspeer.h"
#include "support/usertable.h"
#include "support/zovdproc.h"
#include "web/smtp.h"

namespace {

using namespace std::chrono_literals;

// A client on a plain socket, for what the ready-made clients will not do.
struct RawSmtp {
    int fd = -1;
    std::string buf;

    explicit RawSmtp(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (sockaddr *)&a, sizeof(a)) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~RawSmtp()
    {
        if (fd >= 0)
            close(fd);
    }
    void send(const std::string &bytes)
    {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (w <= 0)
                return;
            off += (size_t)w;
        }
    }
    // The last line of one whole reply (the line with the code and a blank); "" when none came
    // within limit, "<closed>" when the server closed the connection first.
    std::string reply(std::chrono::milliseconds limit = 20s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            size_t start = 0, nl;
            while ((nl = buf.find("\r\n", start)) != std::string::npos) {
                if (nl - start >= 4 && buf[start + 3] == ' ') {
                    std::string r = buf.substr(start, nl - start);
                    buf.erase(0, nl + 2);
                    return r;
                }
                start = nl + 2;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "";
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, (int)left.count()) <= 0)
                continue;
            char tmp[4096];
            ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
            if (n <= 0)
                return "<closed>";
            buf.append(tmp, (size_t)n);
        }
    }
    std::string cmd(const std::string &line)
    {
        send(line + "\r\n");
        return reply();
    }
    // True when the server closes the connection within limit.
    bool closed(std::chrono::milliseconds limit = 20s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char tmp[4096];
            ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
            if (n <= 0)
                return true;
        }
        return false;
    }
};

class SmtpServer : public ZovdProcess {
protected:
    SmtpServer() : ZovdProcess(ZOVD_BIN, "zovdsmtp", 0x75000000) {}

    NodePeer smsc_;
    // Ports of the incoming connectors by name.
    std::map<std::string, int> ports_;

    // zovd with one incoming SMTP connector per entry of conns (name, extra keys) and the
    // outgoing SMPP connector `out' to the node SMSC, to which 4670... is routed.
    void start(const std::vector<std::pair<std::string, std::string>> &conns,
               const std::string &general = "")
    {
        std::string port = smsc_.listen("smpp_smsc.js");
        ASSERT_FALSE(port.empty());
        write_file(dir_ / "routes.txt", "%4670 out\n");
        write_file(dir_ / "users.txt", "user secret\n");
        std::string cfg = general + "ROUTING=" + (dir_ / "routes.txt").string() + "\n";
        for (const auto &[name, extra] : conns) {
            int p = free_port();
            ASSERT_GT(p, 0);
            ports_[name] = p;
            cfg += "CONNECTOR " + name + " <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                   std::to_string(p) + "\nINSTANCES=4\n" + extra + ">\n";
        }
        cfg += "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + port +
               "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\n>\n";
        config(cfg);
        start_daemon(0);
    }

    std::map<std::string, std::string> next_submit()
    {
        auto got = smsc_.expect("submit_sm", 30s);
        EXPECT_FALSE(got.empty()) << logs();
        return got;
    }

    std::string swaks(const std::string &conn, const std::string &args, int *status = nullptr)
    {
        return shell_output("swaks --server 127.0.0.1 --port " + std::to_string(ports_[conn]) +
                                " --helo client.test " + args,
                            status);
    }
};

#define NEED_PEERS()                                                       \
    do {                                                                   \
        if (!node_installed())                                             \
            GTEST_SKIP() << "node is not installed";                       \
    } while (0)

// The envelope rules, command by command, on connectors that differ in what they demand.
TEST_F(SmtpServer, EnvelopeRules)
{
    NEED_PEERS();
    ASSERT_NO_FATAL_FAILURE(start({
        {"plain", "MAXMESSAGELENGTH=100\nREJECT_EMPTY=1\n"},
        {"local", "LOCALDOMAINS=Example.COM, other.org\nLOCALIPS=10.9.9.9\n"},
        {"localok", "LOCALDOMAINS=example.com\nLOCALIPS=127.0.0.1\n"},
        {"auth", "XAUTH=PLAIN\nUSERS=" + (dir_ / "users.txt").string() + "\n"},
    }));
    struct Row {
        const char *conn;
        std::vector<std::pair<std::string, std::string>> steps; // command, reply prefix
    };
    const std::vector<Row> rows = {
        // MAIL needs angle brackets; a second MAIL needs RSET or DATA first.
        {"plain", {{"EHLO c", "250 ok"}, {"MAIL FROM:a@b.org", "555 syntax error"},
                   {"MAIL FROM:<a@b.org>", "250 ok"}, {"MAIL FROM:<c@b.org>", "503 MAIL already"},
                   {"RSET", "250 Reset state"}, {"MAIL FROM:<c@b.org>", "250 ok"}}},
        {"plain", {{"RCPT TO:<4670001@x.org>", "503 Need MAIL first"},
                   {"DATA", "503 Need MAIL first"}, {"MAIL FROM:<>", "250 ok"},
                   {"DATA", "503 Need RCPT first"}, {"MAIL FROM:<>", "250 ok"},
                   {"RCPT TO:4670001@x.org", "555"}}},
        // SIZE above MAXMESSAGELENGTH is refused at once; "EHLO" alone is no EHLO.
        {"plain", {{"EHLO", "502"}, {"MAIL FROM:<a@b.org> SIZE=101", "552"},
                   {"MAIL FROM:<a@b.org> SIZE=100", "250 ok"}, {"NOOP", "250 ok"},
                   {"HELP", "214"}, {"VRFY x", "252"}, {"STARTTLS", "502"}, {"BOGUS", "502"}}},
        // From outside only to local domains, whose names compare without regard to case;
        // a local sender only from LOCALIPS.
        // The null sender from outside LOCALIPS is a mail server's notice: to a local
        // domain, and a notice about a mail of ours, or refused at its end.
        {"local", {{"MAIL FROM:<a@example.com>", "591 access denied"},
                   {"MAIL FROM:<>", "250 ok"}, {"RCPT TO:<4670001@far.net>", "591 access denied"},
                   {"RCPT TO:<4670001@example.com>", "250 ok"}, {"DATA", "354"},
                   {"Subject: hi\r\n\r\nno notice\r\n.", "591 access denied"},
                   {"MAIL FROM:<a@far.net>", "250 ok"},
                   {"RCPT TO:<4670001@far.net>", "591 access denied"},
                   {"RCPT TO:<4670001@EXAMPLE.com>", "250 ok"},
                   {"RCPT TO:<4670002@Other.Org>", "250 ok"}}},
        {"localok", {{"MAIL FROM:<a@EXAMPLE.COM>", "250 ok"},
                     {"RCPT TO:<4670001@far.net>", "250 ok"}}},
        // Authentication first; a PLAIN response without a password fails.
        {"auth", {{"MAIL FROM:<a@b.org>", "530 Authentication required"},
                  {"AUTH PLAIN AGE=", "535 auth failure"}, {"RCPT TO:<x@y>", "530"}, {"QUIT", "221"}}},
    };
    for (const auto &row : rows) {
        RawSmtp c(ports_[row.conn]);
        ASSERT_GE(c.fd, 0) << row.conn << "\n" << logs();
        EXPECT_EQ(c.reply().substr(0, 4), "220 ") << logs();
        for (const auto &[cmd, want] : row.steps) {
            std::string got = c.cmd(cmd);
            EXPECT_EQ(got.substr(0, want.size()), want) << row.conn << ": " << cmd << " -> " << got;
        }
    }

    // The text is measured as it comes: too big after the final dot; empty refused.
    RawSmtp c(ports_["plain"]);
    c.reply();
    EXPECT_EQ(c.cmd("MAIL FROM:<a@b.org>").substr(0, 3), "250");
    EXPECT_EQ(c.cmd("RCPT TO:<4670001@x.org>").substr(0, 3), "250");
    EXPECT_EQ(c.cmd("DATA").substr(0, 3), "354");
    EXPECT_EQ(c.cmd("Subject: big\r\n\r\n" + std::string(60, 'a') + "\r\n" + std::string(60, 'b') +
                    "\r\n."),
              "552 Invalid message size");
    EXPECT_EQ(c.cmd("MAIL FROM:<a@b.org>").substr(0, 3), "250");
    EXPECT_EQ(c.cmd("RCPT TO:<4670001@x.org>").substr(0, 3), "250");
    EXPECT_EQ(c.cmd("DATA").substr(0, 3), "354");
    EXPECT_EQ(c.cmd("no empty line, so no body\r\n."), "552 Invalid message size");
    // A clean stop: the sanitizers of the daemon have their say.
    stop_daemon();
}

// EHLO lists the extensions; HELO on a connector with XAUTH answers in several lines.
TEST_F(SmtpServer, HelloLines)
{
    NEED_PEERS();
    if (!program_installed("swaks"))
        GTEST_SKIP() << "swaks is not installed";
    ASSERT_NO_FATAL_FAILURE(start({{"plain", "MAXMESSAGELENGTH=5000\n"}, {"auth", "XAUTH=PLAIN LOGIN\nUSERS=" + (dir_ / "users.txt").string() + "\n"}}));
    std::string out = swaks("plain", "--quit-after EHLO");
    EXPECT_TRUE(contains(out, "<-  250-8BITMIME")) << out;
    EXPECT_TRUE(contains(out, "<-  250-SMTPUTF8")) << out;
    EXPECT_TRUE(contains(out, "<-  250-SIZE 5000")) << out;
    EXPECT_FALSE(contains(out, "STARTTLS")) << out;
    EXPECT_TRUE(contains(out, "Hello client.test")) << out;
    out = swaks("auth", "--quit-after HELO --protocol SMTP");
    EXPECT_TRUE(contains(out, "<-  250-AUTH PLAIN LOGIN")) << out;
    EXPECT_TRUE(contains(out, "<-  250 ok")) << out;
}

// STARTTLS with swaks; with TLS=2 nothing but the hello commands before it.
TEST_F(SmtpServer, StartTls)
{
    NEED_PEERS();
    if (!program_installed("swaks") || !openssl_installed())
        GTEST_SKIP() << "swaks or openssl is not installed";
    ASSERT_TRUE(tls_make_keyfile(dir_.path(), "server"));
    std::string key = "SSL_KEYFILE=" + (dir_ / "server.pem").string() + "\n";
    ASSERT_NO_FATAL_FAILURE(start({{"tls", key + "TLS=2\n"}}));
    std::string out = swaks("tls", "--tls --from a@b.org --to 4670001@x.org --body hello");
    EXPECT_TRUE(contains(out, "<-  220 Ready to start TLS")) << out;
    EXPECT_TRUE(contains(out, "250 Message accepted (id=")) << out;
    EXPECT_EQ(next_submit()["sm"], hex_upper("hello"));

    RawSmtp c(ports_["tls"]);
    c.reply();
    EXPECT_EQ(c.cmd("EHLO x").substr(0, 4), "250 ");
    EXPECT_EQ(c.cmd("MAIL FROM:<a@b.org>"), "530 Must issue a STARTTLS command first");
}

// A MAIL sent in the same write as STARTTLS is thrown away with everything else sent in
// the clear: after the handshake, RCPT finds no sender.
TEST_F(SmtpServer, StartTlsDiscardsWhatCameWithIt)
{
    NEED_PEERS();
    if (!openssl_installed() || !program_installed("python3"))
        GTEST_SKIP() << "openssl or python3 is not installed";
    ASSERT_TRUE(tls_make_keyfile(dir_.path(), "server"));
    std::string key = "SSL_KEYFILE=" + (dir_ / "server.pem").string() + "\n";
    ASSERT_NO_FATAL_FAILURE(start({{"tls", key + "TLS=1\n"}}));
    std::string py =
        "import socket,ssl,sys\n"
        "s=socket.create_connection(('127.0.0.1'," + std::to_string(ports_["tls"]) + "))\n"
        "f=s.makefile('rb')\n"
        "def rep(f):\n"
        "  while True:\n"
        "    l=f.readline().decode()\n"
        "    if len(l)<4 or l[3]!='-': return l.strip()\n"
        "rep(f); s.sendall(b'EHLO x\\r\\n'); rep(f)\n"
        "s.sendall(b'STARTTLS\\r\\nMAIL FROM:<evil@b.org>\\r\\n'); print(rep(f))\n"
        "ctx=ssl.create_default_context(); ctx.check_hostname=False; ctx.verify_mode=ssl.CERT_NONE\n"
        "t=ctx.wrap_socket(s); g=t.makefile('rb')\n"
        "t.sendall(b'RCPT TO:<4670001@x.org>\\r\\n'); print(rep(g))\n"
        "t.sendall(b'MAIL FROM:<a@b.org>\\r\\n'); print(rep(g))\n";
    write_file(dir_ / "tls.py", py);
    std::string out = shell_output("python3 " + (dir_ / "tls.py").string());
    EXPECT_TRUE(contains(out, "220 Ready to start TLS\n503 Need MAIL first\n250 ok")) << out << logs();
}

// Dot lines: ".." is one ".", a single "." ends the text.
TEST_F(SmtpServer, DotLinesAreUnstuffed)
{
    NEED_PEERS();
    ASSERT_NO_FATAL_FAILURE(start({{"plain", ""}}));
    RawSmtp c(ports_["plain"]);
    c.reply();
    c.cmd("MAIL FROM:<4600000@b.org>");
    c.cmd("RCPT TO:<4670001@x.org>");
    EXPECT_EQ(c.cmd("DATA").substr(0, 3), "354");
    EXPECT_EQ(c.cmd("Subject: dots\r\n\r\n..a\r\n..\r\n.b\r\n.").substr(0, 25), "250 Message accepted (id=");
    // The conversion to GSM drops the CR bytes.
    EXPECT_EQ(next_submit()["sm"], hex_upper(".a\n.\nb"));
}

// A client that stops in the middle of DATA: its later bytes are never commands. An
// endless line ends the session. Ten thousand recipients are cut at the limit. A "*" in
// answer to an AUTH challenge cancels the exchange (501) and is no user name.
TEST_F(SmtpServer, HostileClients)
{
    NEED_PEERS();
    ASSERT_NO_FATAL_FAILURE(start({{"plain", ""},
                                   {"auth", "XAUTH=PLAIN LOGIN CRAM-MD5\nUSERS=" +
                                                (dir_ / "users.txt").string() + "\n"}},
                                  ""));
    {
        const std::vector<std::vector<std::string>> exchanges = {
            {"AUTH LOGIN", "*"},
            {"AUTH LOGIN", "dXNlcg==", "*"},
            {"AUTH CRAM-MD5", "*"},
        };
        RawSmtp c(ports_["auth"]);
        c.reply();
        for (const auto &lines : exchanges) {
            for (size_t i = 0; i + 1 < lines.size(); i++)
                EXPECT_EQ(c.cmd(lines[i]).substr(0, 3), "334") << lines[i];
            EXPECT_EQ(c.cmd("*").substr(0, 3), "501") << lines[0];
            EXPECT_EQ(c.cmd("MAIL FROM:<a@b.org>"), "530 Authentication required") << lines[0];
        }
        EXPECT_EQ(c.cmd("AUTH PLAIN AHVzZXIAc2VjcmV0"), "235 Go Ahead");
    }
    {
        RawSmtp c(ports_["plain"]);
        c.reply();
        std::string line(100000, 'x');
        c.send(line);
        c.send(line);
        EXPECT_EQ(c.reply(), "500 Line too long");
        EXPECT_TRUE(c.closed());
    }
    {
        RawSmtp c(ports_["plain"]);
        c.reply();
        c.cmd("MAIL FROM:<a@b.org>");
        std::string rcpts;
        for (int i = 0; i < 10000; i++)
            rcpts += "RCPT TO:<4670" + std::to_string(100000 + i) + "@x.org>\r\n";
        c.send(rcpts);
        int ok = 0, toomany = 0;
        for (int i = 0; i < 10000; i++) {
            std::string r = c.reply(60s);
            ok += r == "250 ok";
            toomany += r.rfind("452", 0) == 0;
        }
        EXPECT_EQ(ok, 1000);
        EXPECT_EQ(toomany, 9000);
        EXPECT_EQ(c.cmd("NOOP"), "250 ok");
    }
    // A clean stop: the sanitizers of the daemon have their say.
    stop_daemon();
}

// A text that never ends, in lines or as one endless line, with a limit and without
// one: it is answered 552 once it has run a bounded stretch past the limit, long before
// the client stops, and the session closes. Nothing is queued.
TEST_F(SmtpServer, EndlessTextIsAnsweredOnceItRunsPastTheLimit)
{
    NEED_PEERS();
    ASSERT_NO_FATAL_FAILURE(start({{"small", "MAXMESSAGELENGTH=1000\n"},
                                   {"unlimited", "MAXMESSAGELENGTH=0\n"}}));
    const struct {
        const char *conn;
        size_t limit;
        std::string repeat;
    } cases[] = {
        {"small", 1000, "a line of text that goes on and on\r\n"},
        {"small", 1000, "x"},
        {"unlimited", SMTP_DATA_MAX, std::string(998, 'y') + "\r\n"},
    };
    // Room for what the kernel buffers between the two ends on loopback (the server's
    // receive buffer may grow to 32 MB); the server holds no more than the limit.
    const size_t margin = 40 * 1024 * 1024;
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.conn) + " " + k.repeat.substr(0, 10));
        RawSmtp c(ports_[k.conn]);
        ASSERT_GE(c.fd, 0);
        c.reply();
        ASSERT_EQ(c.cmd("MAIL FROM:<a@b.org>").substr(0, 3), "250");
        ASSERT_EQ(c.cmd("RCPT TO:<4670001@x.org>").substr(0, 3), "250");
        ASSERT_EQ(c.cmd("DATA").substr(0, 3), "354");
        const size_t bound = k.limit + SMTP_DATA_DISCARD + margin;
        FloodResult r = flood(c.fd, "Subject: endless\r\n\r\n", k.repeat, 4 * bound);
        EXPECT_TRUE(r.answered) << "no answer after " << r.sent << " bytes\n" << logs();
        EXPECT_LT(r.sent, bound);
        EXPECT_EQ(r.answer, "552 Invalid message size\r\n");
        EXPECT_TRUE(r.closed);
    }
    EXPECT_TRUE(smsc_.expect("submit_sm", 1s).empty());
    stop_daemon();
}

// The same connector with a short DATA time would take too long to test; the stall is
// shown by a read error instead: the connection closes half-way and the queued text never
// turns into commands on another session.
TEST_F(SmtpServer, StalledDataNeverRunsAsCommands)
{
    NEED_PEERS();
    ASSERT_NO_FATAL_FAILURE(start({{"plain", ""}}));
    {
        RawSmtp c(ports_["plain"]);
        c.reply();
        c.cmd("MAIL FROM:<a@b.org>");
        c.cmd("RCPT TO:<4670001@x.org>");
        EXPECT_EQ(c.cmd("DATA").substr(0, 3), "354");
        c.send("Subject: half\r\n\r\nsome text\r\n");
        shutdown(c.fd, SHUT_WR);
        EXPECT_TRUE(c.closed());
    }
    RawSmtp d(ports_["plain"]);
    d.reply();
    EXPECT_EQ(d.cmd("NOOP"), "250 ok");
    EXPECT_TRUE(smsc_.expect("submit_sm", 2s).empty());
}

// Python's smtplib with the DSN and SMTPUTF8 parameters and a Punycode domain.
TEST_F(SmtpServer, SmtplibWithDsnParameters)
{
    NEED_PEERS();
    if (!program_installed("python3"))
        GTEST_SKIP() << "python3 is not installed";
    ASSERT_NO_FATAL_FAILURE(start({{"plain", "DSN=1\n"}}));
    std::string py =
        "import smtplib\n"
        "s=smtplib.SMTP('127.0.0.1'," + std::to_string(ports_["plain"]) + ")\n"
        "s.ehlo('py')\n"
        "print(s.has_extn('smtputf8'), s.has_extn('size'))\n"
        "r=s.sendmail('4600000@b.org',['4670001@xn--bcher-kva.example','4670002@x.org'],"
        "b'Subject: py\\r\\n\\r\\nfrom python',"
        "mail_options=['RET=HDRS','ENVID=QE77','SIZE=40','SMTPUTF8'],"
        "rcpt_options=['NOTIFY=SUCCESS,FAILURE','ORCPT=rfc822;orig@x.org'])\n"
        "print('refused', r)\n"
        "s.quit()\n";
    write_file(dir_ / "dsn.py", py);
    std::string out = shell_output("python3 " + (dir_ / "dsn.py").string());
    EXPECT_TRUE(contains(out, "True True")) << out;
    EXPECT_TRUE(contains(out, "refused {}")) << out << logs();
    auto a = next_submit();
    auto b = next_submit();
    EXPECT_EQ(a["sm"], hex_upper("from python"));
    EXPECT_EQ(a["regdel"], "1") << "NOTIFY asks for a report";
    EXPECT_EQ(b["regdel"], "1");
}

// The start of the tests' Python mail writers: msg() makes the headers of a mail to `to'.
const std::string PY_MAIL_HEAD = "import smtplib, email, email.policy\n"
                                 "from email.message import EmailMessage\n"
                                 "P = email.policy.SMTP\n"
                                 "def msg(to, subject='x'):\n"
                                 "    m = EmailMessage(policy=P)\n"
                                 "    m['Subject'] = subject\n"
                                 "    m['From'] = 'a@b.org'\n"
                                 "    m['To'] = to\n"
                                 "    return m\n";

// Mails as Python's email package writes them and smtplib sends them: KOI8-R in 8 bits,
// ISO-2022-JP in 7, windows-1252 quoted-printable with the characters Outlook writes in
// 0x80-0x9F, and a subject of encoded words folded over two lines. Each must reach the SMSC
// as the text that the package itself reads in the mail.
TEST_F(SmtpServer, MailsInOtherCharsetsReachTheSmscWhole)
{
    NEED_PEERS();
    if (!program_installed("python3"))
        GTEST_SKIP() << "python3 is not installed";
    ASSERT_NO_FATAL_FAILURE(start({{"plain", ""}, {"subject", "USESUBJECT=1\nSEPARATOR=/\n"}}));
    std::string py =
        PY_MAIL_HEAD +
        "def mail(text, charset, cte, to, subject='x'):\n"
        "    m = msg(to, subject)\n"
        "    m.set_content(text, charset=charset, cte=cte)\n"
        "    return m\n"
        "def send(port, m, subject=False):\n"
        "    s = smtplib.SMTP('127.0.0.1', port)\n"
        "    s.send_message(m)\n"
        "    s.quit()\n"
        "    again = email.message_from_bytes(m.as_bytes(), policy=email.policy.default)\n"
        "    text = again.get_content().replace('\\r', '').rstrip('\\n')\n"
        "    if subject:\n"
        "        text = str(again['Subject']) + '/' + text\n"
        "    print(m['To'].split('@')[0], text.encode('utf-8').hex().upper())\n"
        "send(" + std::to_string(ports_["plain"]) + ", mail('\u041f\u0440\u0438\u0432\u0435\u0442 \u0438\u0437 "
        "\u041c\u043e\u0441\u043a\u0432\u044b', 'koi8-r', '8bit', '4670001@x.org'))\n"
        "send(" + std::to_string(ports_["plain"]) + ", mail('\u3053\u3093\u306b\u3061\u306f\u3001"
        "\u6771\u4eac\u304b\u3089\u3002', 'iso-2022-jp', '7bit', '4670002@x.org'))\n"
        "send(" + std::to_string(ports_["plain"]) + ", mail('Preis 100 \u20ac \u2013 \u201cg\u00fcnstig\u201d', "
        "'windows-1252', 'quoted-printable', '4670003@x.org'))\n"
        // a subject long enough that the package writes it as encoded words on folded lines
        "m = mail('Text', 'utf-8', 'quoted-printable', '4670004@x.org',\n"
        "         'Gr\u00fc\u00dfe aus K\u00f6ln, sch\u00f6ne Gr\u00fc\u00dfe vom Rhein und vom Dom')\n"
        "send(" + std::to_string(ports_["subject"]) + ", m, True)\n";
    write_file(dir_ / "charsets.py", py);
    int status = 0;
    std::string out = shell_output("python3 " + (dir_ / "charsets.py").string(), &status);
    ASSERT_EQ(status, 0) << out << logs();
    std::map<std::string, std::string> want;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = out.substr(start, nl - start);
        want[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    }
    ASSERT_EQ(want.size(), 4u) << out;
    std::map<std::string, std::string> got;
    for (int i = 0; i < 4; i++) {
        auto sm = next_submit();
        got[sm["dst"]] = sm["text"];
    }
    for (const auto &[dst, text] : want)
        EXPECT_EQ(got[dst], text) << dst << logs();
}

// Mails as mail programs write them, made by Python's email package and sent by smtplib,
// reach the SMSC as the text the package reads in them: the inline text/plain parts (for
// an alternative the plain one, for a related part its root), each in its own charset, and
// the subject before them in Unicode. A mail without any text is refused with 550 5.6.0.
TEST_F(SmtpServer, MailShapesReachTheSmscAsPythonReadsThem)
{
    NEED_PEERS();
    if (!program_installed("python3"))
        GTEST_SKIP() << "python3 is not installed";
    ASSERT_NO_FATAL_FAILURE(start({{"plain", ""}, {"subject", "USESUBJECT=1\nSEPARATOR=/\n"}}));
    std::string py =
        PY_MAIL_HEAD +
        "def texts(part):\n"
        "    # get_body(preferencelist=('plain',)) for each inline part of a mixed one\n"
        "    if part.is_attachment():\n"
        "        return ''\n"
        "    if part.get_content_type() == 'text/plain':\n"
        "        return part.get_content()\n"
        "    if part.get_content_maintype() != 'multipart':\n"
        "        return ''\n"
        "    if part.get_content_subtype() in ('alternative', 'related'):\n"
        "        b = part.get_body(preferencelist=('plain',))\n"
        "        return b.get_content() if b is not None else ''\n"
        "    return ''.join(texts(p) for p in part.iter_parts())\n"
        "def send(port, m, raw=None, subject=False):\n"
        "    data = raw if raw is not None else m.as_bytes()\n"
        "    s = smtplib.SMTP('127.0.0.1', port)\n"
        "    try:\n"
        "        s.sendmail('a@b.org', [m['To']], data)\n"
        "    except smtplib.SMTPDataError as e:\n"
        "        print(m['To'].split('@')[0], 'refused', e.smtp_code, e.smtp_error.decode()[:5])\n"
        "        s.quit()\n"
        "        return\n"
        "    s.quit()\n"
        "    again = email.message_from_bytes(data, policy=email.policy.default)\n"
        "    text = texts(again).replace('\\r', '').rstrip('\\n')\n"
        "    if subject:\n"
        "        text = str(again['Subject']) + '/' + text\n"
        "    print(m['To'].split('@')[0], text.encode('utf-8').hex().upper())\n"
        "PLAIN = " + std::to_string(ports_["plain"]) + "\n"
        "SUBJ = " + std::to_string(ports_["subject"]) + "\n"
        // a list mail: Latin-1 body, us-ascii footer
        "m = msg('4670001@x.org')\n"
        "m.set_content('Le ch\\u00e2teau est grand', charset='iso-8859-1', cte='8bit')\n"
        "f = EmailMessage(policy=P)\n"
        "f.set_content('-- \\nthe list', charset='us-ascii')\n"
        "m.make_mixed()\n"
        "m.attach(f)\n"
        "send(PLAIN, m)\n"
        // Outlook: mixed > alternative(plain, related(html, image)) + an attachment
        "m = msg('4670002@x.org')\n"
        "m.set_content('Gr\\u00fc\\u00dfe aus K\\u00f6ln')\n"
        "m.add_alternative('<p>Gr\\u00fc\\u00dfe</p><img src=\"cid:i1\">', subtype='html')\n"
        "m.get_payload()[1].add_related(b'\\x89PNG\\r\\n' * 20, 'image', 'png', cid='<i1>')\n"
        "m.add_attachment(b'%PDF-1.4' * 50, 'application', 'pdf', filename='a.pdf')\n"
        "send(PLAIN, m)\n"
        // a digest after an introduction
        // (written out: a part of a digest without Content-Type is a message/rfc822)
        "m = msg('4670003@x.org')\n"
        "raw = (b'Subject: x\\r\\nFrom: a@b.org\\r\\nTo: 4670003@x.org\\r\\nMIME-Version: 1.0\\r\\n'\n"
        "       b'Content-Type: multipart/mixed; boundary=\"o\"\\r\\n\\r\\n--o\\r\\n'\n"
        "       b'Content-Type: text/plain\\r\\n\\r\\nthe digest of today\\r\\n--o\\r\\n'\n"
        "       b'Content-Type: multipart/digest; boundary=\"d\"\\r\\n\\r\\n--d\\r\\n\\r\\n'\n"
        "       b'Subject: one\\r\\n\\r\\nmessage one\\r\\n--d\\r\\n\\r\\n'\n"
        "       b'Subject: two\\r\\n\\r\\nmessage two\\r\\n--d--\\r\\n--o--\\r\\n')\n"
        "send(PLAIN, m, raw)\n"
        // HTML alone: no text
        "m = msg('4670004@x.org')\n"
        "m.set_content('<p>only markup</p>', subtype='html')\n"
        "send(PLAIN, m)\n"
        // 8-bit UTF-8 without a charset parameter, as swaks writes it
        "m = msg('4670005@x.org')\n"
        "raw = b'Subject: x\\r\\nFrom: a@b.org\\r\\nTo: 4670005@x.org\\r\\n\\r\\nGr\\xc3\\xbc\\xc3\\x9fe\\r\\n'\n"
        "send(PLAIN, m, raw)\n"
        // a Russian subject over a Latin-1 body
        "m = msg('4670006@x.org', '\\u041f\\u0440\\u0438\\u0432\\u0435\\u0442')\n"
        "m.set_content('caf\\u00e9', charset='iso-8859-1', cte='quoted-printable')\n"
        "send(SUBJ, m, subject=True)\n"
        // headers that run into the body without an empty line
        "m = msg('4670007@x.org')\n"
        "raw = b'Subject: x\\r\\nFrom: a@b.org\\r\\nTo: 4670007@x.org\\r\\nno empty line before me\\r\\n'\n"
        "send(PLAIN, m, raw)\n";
    write_file(dir_ / "shapes.py", py);
    int status = 0;
    std::string out = shell_output("python3 " + (dir_ / "shapes.py").string(), &status);
    ASSERT_EQ(status, 0) << out << logs();
    std::map<std::string, std::string> want;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = out.substr(start, nl - start);
        want[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    }
    ASSERT_EQ(want.size(), 7u) << out;
    // Python's reader finds no text in the HTML-only mail; the gateway says so.
    EXPECT_EQ(want["4670004"], "refused 550 5.6.0") << out;
    // swaks' default: the bytes are UTF-8, as the issue asks (Python would read ASCII).
    want["4670005"] = hex_upper("Gr\xc3\xbc\xc3\x9f" "e");
    std::map<std::string, std::string> got;
    for (int i = 0; i < 6; i++) {
        auto sm = next_submit();
        got[sm["dst"]] = sm["text"];
    }
    for (const auto &[dst, text] : want) {
        if (dst != "4670004") {
            EXPECT_EQ(got[dst], text) << dst << logs();
        }
    }
    EXPECT_TRUE(smsc_.expect("submit_sm", 1s).empty()) << "a message for the refused mail";
}

// X-ZOV-Option- headers: what a mail may set and what it may not.
TEST_F(SmtpServer, OptionHeaders)
{
    NEED_PEERS();
    ASSERT_NO_FATAL_FAILURE(start({{"plain", ""}}));
    struct Row {
        const char *headers;
        const char *reply; // prefix
        const char *esm;   // at the SMSC, or NULL when nothing arrives
    };
    const Row rows[] = {
        // No ALLOWROUTE: the route is ignored and the routing file decides.
        {"X-ZOV-Option-ROUTE: nowhere\r\n", "250 Message accepted", "0"},
        // An MMS made from the mail is accepted and routed like any other message.
        {"X-ZOV-Option-MSGTYPE: 7\r\n", "250 Message accepted", "0"},
        {"X-ZOV-Option-UDH: 0500030A0201\r\n", "250 Message accepted", "64"},
        {"X-ZOV-Option-UDH: 00030A0201\r\n", "250 Message accepted", "64"},
        {"X-ZOV-Option-UDH: zz\r\n", "555 syntax error", nullptr},
        {"X-ZOV-Option-UDH: " "0500030A0201" "0500030A0201" "0500030A0201" "0500030A0201"
         "0500030A0201" "0500030A0201" "0500030A0201" "0500030A0201" "0500030A0201"
         "0500030A0201" "0500030A0201" "0500030A0201" "0500030A0201" "0500030A0201"
         "0500030A0201" "0500030A0201" "0500030A0201" "0500030A0201" "0500030A0201"
         "0500030A0201" "0500030A0201" "0500030A0201" "0500030A0201" "0500030A0201\r\n",
         "555 syntax error", nullptr},
        // A system keyword and an unknown custom key are dropped quietly.
        {"X-ZOV-Option-ID: 12345\r\nX-ZOV-Option-0x1234: v\r\n", "250 Message accepted", "0"},
        // What only the gateway or the operator sets: a lookup, a tunnelled report or an
        // answer sent as a text, a cancel or query by another customer's SMSC id, are
        // refused; a route around the routing file and extra recipients are dropped.
        {"X-ZOV-Option-MSGTYPE: 21\r\n", "591", nullptr},
        {"X-ZOV-Option-MSGTYPE: 20\r\n", "591", nullptr},
        {"X-ZOV-Option-MSGTYPE: 16\r\nX-ZOV-Option-THROTTLING_ROUTE: nowhere\r\n", "591", nullptr},
        {"X-ZOV-Option-SMSCOP: 6\r\nX-ZOV-Option-MESSAGEID: 1001\r\n", "591", nullptr},
        {"X-ZOV-Option-MSGTYPE: 14\r\nX-ZOV-Option-MESSAGEID: 1001\r\n", "591", nullptr},
        {"X-ZOV-Option-THROTTLING_ROUTE: nowhere\r\n", "250 Message accepted", "0"},
        {"X-ZOV-Option-EXTRA_DESTADDR: 4670999\r\n", "250 Message accepted", "0"},
    };
    for (const auto &row : rows) {
        RawSmtp c(ports_["plain"]);
        c.reply();
        c.cmd("MAIL FROM:<4600000@b.org>");
        c.cmd("RCPT TO:<4670001@x.org>");
        c.cmd("DATA");
        std::string r = c.cmd(std::string(row.headers) + "Subject: o\r\n\r\ntext\r\n.");
        EXPECT_EQ(r.substr(0, strlen(row.reply)), row.reply) << row.headers << logs();
        if (row.esm != nullptr) {
            auto got = next_submit();
            EXPECT_EQ(got["esm"], row.esm) << row.headers;
        }
    }
    EXPECT_TRUE(smsc_.expect("submit_sm", 1s).empty());
    // A clean stop: the sanitizers of the daemon have their say.
    stop_daemon();
}

// One answer per recipient: the flood filter refuses the second mail to one destination,
// and its code stands between the ids of the accepted ones.
TEST_F(SmtpServer, AnswerPerRecipient)
{
    NEED_PEERS();
    ASSERT_NO_FATAL_FAILURE(start({{"flood", "FLOOD=1h:1\n"}}));
    RawSmtp c(ports_["flood"]);
    c.reply();
    c.cmd("MAIL FROM:<4600000@b.org>");
    EXPECT_EQ(c.cmd("RCPT TO:<4670001@x.org>"), "250 ok");
    EXPECT_EQ(c.cmd("RCPT TO:<4670001@y.org>"), "250 ok");
    EXPECT_EQ(c.cmd("RCPT TO:<4670003@x.org>"), "250 ok");
    c.cmd("DATA");
    std::string r = c.cmd("Subject: three\r\n\r\nhi\r\n.");
    ASSERT_EQ(r.substr(0, 25), "250 Message accepted (id=") << r;
    std::string ids = r.substr(25, r.size() - 26);
    size_t c1 = ids.find(','), c2 = ids.rfind(',');
    ASSERT_NE(c1, c2) << r;
    EXPECT_NE(ids[0], '-') << r;
    EXPECT_EQ(ids.substr(c1 + 1, c2 - c1 - 1), "-8") << r;
    EXPECT_NE(ids[c2 + 1], '-') << r;
    // Two messages, queued apart: the SMSC may see them in either order.
    std::set<std::string> dsts = {next_submit()["dst"], next_submit()["dst"]};
    EXPECT_EQ(dsts, (std::set<std::string>{"4670001", "4670003"}));
}

// A user of the user table with credit for two messages: of ten recipients the first two
// are taken and each further one is refused at RCPT, so that the client knows which; a mail
// whose text the credit cannot pay for is refused whole after DATA, charging nothing.
TEST_F(SmtpServer, RecipientsBeyondTheCreditAreRefusedOneByOne)
{
    NEED_PEERS();
    const MariaDbServer *server = nullptr;
    std::string why;
    MARIADB_REQUIRE(server, why);
    ASSERT_TRUE(UserTable::create_tables());
    ASSERT_TRUE(UserTable::create_system_table(47));
    for (const char *u : {"two", "wordy"})
        ASSERT_TRUE(UserTable::add_user(u, "password='pw', charge_balance=0.0002", {{"*", ""}}));
    ASSERT_NO_FATAL_FAILURE(start(
        {{"paid", "XAUTH=PLAIN\nUSERDB=users\n"}},
        "TABLE_PREFIX=zt_\nDEFAULT_CHARGE=0.0001\nDBPROFILE=users\nDB users <\nTYPE=MYSQL\n"
        "HOST=localhost\nUSERNAME=root\nDBNAME=zu\nSOCKET=" + server->socket + "\n>\n"));
    auto balance = [](const std::string &user) {
        std::string v;
        EXPECT_TRUE(UserTable::sql(
            "SELECT charge_balance FROM zt_zovuser WHERE username='" + user + "'", &v));
        return v;
    };

    RawSmtp c(ports_["paid"]);
    c.reply();
    c.cmd("EHLO client.test");
    ASSERT_EQ(c.cmd("AUTH PLAIN AHR3bwBwdw=="), "235 Go Ahead") << logs(); // two/pw
    ASSERT_EQ(c.cmd("MAIL FROM:<4600000@b.org>"), "250 ok");
    for (int i = 1; i <= 10; i++)
        EXPECT_EQ(c.cmd("RCPT TO:<46700" + std::to_string(10 + i) + "@x.org>"),
                  i <= 2 ? "250 ok" : "452 Insufficient credit")
            << i;
    EXPECT_EQ(c.cmd("DATA").substr(0, 3), "354");
    std::string r = c.cmd("Subject: ten\r\n\r\nhi\r\n.");
    ASSERT_EQ(r.substr(0, 25), "250 Message accepted (id=") << r << logs();
    EXPECT_EQ(r.find('-'), std::string::npos) << r;
    std::set<std::string> dsts = {next_submit()["dst"], next_submit()["dst"]};
    EXPECT_EQ(dsts, (std::set<std::string>{"4670011", "4670012"}));
    std::string last;
    EXPECT_TRUE(wait_until([&] { return (last = balance("two")) == "0.0000\n"; }, 20s))
        << last << logs();

    // Three parts for one recipient with credit for two: the whole mail is refused.
    RawSmtp w(ports_["paid"]);
    w.reply();
    w.cmd("EHLO client.test");
    ASSERT_EQ(w.cmd("AUTH PLAIN AHdvcmR5AHB3"), "235 Go Ahead") << logs(); // wordy/pw
    ASSERT_EQ(w.cmd("MAIL FROM:<4600000@b.org>"), "250 ok");
    ASSERT_EQ(w.cmd("RCPT TO:<4670021@x.org>"), "250 ok");
    EXPECT_EQ(w.cmd("DATA").substr(0, 3), "354");
    EXPECT_EQ(w.cmd("Subject: long\r\n\r\n" + std::string(400, 'a') + "\r\n."),
              "452 Insufficient credit")
        << logs();
    EXPECT_EQ(balance("wordy"), "0.0002\n");
    EXPECT_TRUE(smsc_.expect("submit_sm", 2s).empty()) << logs();
}

// End to end: Latin-1 and UTF-8 mail from swaks arrive at the SMSC as the same text,
// without the line end that ends the mail; with USESENDER and USESUBJECT the sender and
// subject come first.
TEST_F(SmtpServer, MailBecomesSmsAtTheSmsc)
{
    NEED_PEERS();
    if (!program_installed("swaks"))
        GTEST_SKIP() << "swaks is not installed";
    ASSERT_NO_FATAL_FAILURE(start({{"plain", ""},
                                   {"both", "USESENDER=1\nUSESUBJECT=1\nSEPARATOR=/\n"}}));
    // "Grüße" in GSM 7-bit: ü is 0x7E, ß is 0x1E.
    const std::string gsm = "\x47\x72\x7E\x1E\x65";
    write_file(dir_ / "latin1.txt", "Subject: l\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
                                    "\r\nGr\xFC\xDF" "e\r\n");
    write_file(dir_ / "utf8.txt", "Subject: u\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                  "\r\nGr\xC3\xBC\xC3\x9F" "e\r\n");
    for (const char *file : {"latin1.txt", "utf8.txt"}) {
        std::string out = swaks("plain", "--from 4600000@b.org --to 4670001@x.org --data " +
                                             (dir_ / file).string());
        EXPECT_TRUE(contains(out, "250 Message accepted")) << out;
        auto got = next_submit();
        EXPECT_EQ(got["sm"], hex_upper(gsm)) << file << " dcs=" << got["dcs"];
        EXPECT_EQ(got["src"], "4600000");
        EXPECT_EQ(got["dst"], "4670001");
    }
    std::string out = swaks("both", "--from 4600000@b.org --to 4670001@x.org --header 'Subject: Hi' "
                                    "--body 'body text'");
    EXPECT_TRUE(contains(out, "250 Message accepted")) << out;
    EXPECT_EQ(next_submit()["sm"], hex_upper("4600000/Hi/body text"));
    // A clean stop: the sanitizers of the daemon have their say.
    stop_daemon();
}

// Only the text of a mail becomes the SMS: an attached file stays out of it, and so do the
// line ends at its end, so that a text of 159 characters goes as one part.
TEST_F(SmtpServer, OnlyTheTextPartsBecomeTheSms)
{
    NEED_PEERS();
    if (!program_installed("swaks"))
        GTEST_SKIP() << "swaks is not installed";
    ASSERT_NO_FATAL_FAILURE(start({{"plain", ""}}));
    std::string file;
    for (int i = 0; i < 2000; i++)
        file += (char)(i * 7 % 256);
    write_file(dir_ / "data.bin", file);
    write_file(dir_ / "note.txt", "Subject: note\r\n\r\nplain mail\r\n");
    write_file(dir_ / "long.txt", "Subject: long\r\n\r\n" + std::string(159, 'x') + "\r\n\r\n");
    const struct {
        const char *what;
        std::string args;
        std::string sm;
    } cases[] = {
        {"attachment", "--body 'see the file' --attach @" + (dir_ / "data.bin").string(),
         "see the file"},
        {"line end", "--data " + (dir_ / "note.txt").string(), "plain mail"},
        {"159 characters", "--data " + (dir_ / "long.txt").string(), std::string(159, 'x')},
    };
    for (const auto &c : cases) {
        std::string out = swaks("plain", "--from 4600000@b.org --to 4670001@x.org " + c.args);
        EXPECT_TRUE(contains(out, "250 Message accepted")) << c.what << "\n" << out;
        auto got = next_submit();
        EXPECT_EQ(got["sm"], hex_upper(c.sm)) << c.what;
        EXPECT_EQ(got["esm"], "0") << c.what << ": one part, no header";
    }
    EXPECT_TRUE(smsc_.expect("submit_sm", 1s).empty()) << "a second part";
    stop_daemon();
}

// A multipart/mixed mail is ordinary; a multipart/report is consumed with "250 ok" and
// queues nothing.
TEST_F(SmtpServer, DeliveryStatusMails)
{
    NEED_PEERS();
    ASSERT_NO_FATAL_FAILURE(start({{"plain", ""}}));
    auto send = [&](const std::string &text) {
        RawSmtp c(ports_["plain"]);
        c.reply();
        c.cmd("MAIL FROM:<>");
        c.cmd("RCPT TO:<4670001@x.org>");
        c.cmd("DATA");
        return c.cmd(text + "\r\n.");
    };
    std::string mixed = "Subject: m\r\nMIME-Version: 1.0\r\n"
                        "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
                        "--B\r\nContent-Type: text/plain\r\n\r\nmixed text\r\n--B--\r\n";
    EXPECT_EQ(send(mixed).substr(0, 20), "250 Message accepted");
    EXPECT_EQ(next_submit()["sm"], hex_upper("mixed text"));
    std::string report = "Subject: r\r\nMIME-Version: 1.0\r\n"
                         "Content-Type: multipart/report; report-type=delivery-status; boundary=\"R\"\r\n\r\n"
                         "--R\r\nContent-Type: text/plain\r\n\r\nyour mail\r\n"
                         "--R\r\nContent-Type: message/delivery-status\r\n\r\n"
                         "Original-Envelope-ID: QE42\r\n\r\n"
                         "Original-Recipient: rfc822;4670001\r\nAction: delivered (1)\r\n"
                         "--R--\r\n";
    EXPECT_EQ(send(report), "250 ok");
    EXPECT_TRUE(smsc_.expect("submit_sm", 2s).empty());
    // Containers nested deeper than the reader takes make no mail.
    std::string deep = "Subject: d\r\nMIME-Version: 1.0\r\n";
    for (int i = 0; i < 40; i++)
        deep += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" +
                std::to_string(i) + "\r\n";
    deep += "Content-Type: text/plain\r\n\r\ndeep\r\n";
    EXPECT_EQ(send(deep), "555 syntax error");
    // A clean stop: the sanitizers of the daemon have their say.
    stop_daemon();
}

// Anyone who may send mail here can write a delivery-status mail: one that names a sent
// message by an id of the gateway's form without the secret of its envelope id (the SMSC's
// id, "QE" and the message id) is answered, as every report mail is, and reaches no one.
TEST_F(SmtpServer, ForgedDeliveryStatusMailReachesNoOne)
{
    NEED_PEERS();
    int smppport = free_port();
    ASSERT_GT(smppport, 0);
    write_file(dir_ / "esmes.txt", "esme secret\n");
    ASSERT_NO_FATAL_FAILURE(start({{"mail", ""}},
                                  "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                                      std::to_string(smppport) + "\nINSTANCES=1\nUSERS=" +
                                      (dir_ / "esmes.txt").string() + "\n>\n"));
    smsc_.send("idprefix QE");
    ASSERT_FALSE(smsc_.expect("ok").empty());
    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(smppport), "esme", "secret", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();
    esme.send("submitrd 4600000 4670001 " + hex_upper("report me"));
    auto resp = esme.expect("submit_sm_resp", 20s);
    ASSERT_EQ(resp["status"], "0");
    auto sent = next_submit();
    ASSERT_EQ(sent["regdel"], "1");

    for (const std::string &envid : {std::string("QE1001"), "QE" + resp["message_id"],
                                     "QE" + resp["message_id"] + "." + std::string(32, '0')}) {
        RawSmtp c(ports_["mail"]);
        c.reply();
        c.cmd("MAIL FROM:<>");
        c.cmd("RCPT TO:<4600000@gw.example>");
        c.cmd("DATA");
        std::string report = "Subject: Delivery Status Notification\r\nMIME-Version: 1.0\r\n"
                             "Content-Type: multipart/report; report-type=delivery-status; boundary=\"R\"\r\n\r\n"
                             "--R\r\nContent-Type: text/plain\r\n\r\ndelivered\r\n"
                             "--R\r\nContent-Type: message/delivery-status\r\n\r\n"
                             "Original-Envelope-ID: " + envid + "\r\nReporting-MTA: dns; mx.example\r\n\r\n"
                             "Original-Recipient: rfc822;4670001\r\nFinal-Recipient: rfc822;4670001\r\n"
                             "Action: delivered (1)\r\nStatus: 2.0.0\r\n--R--\r\n.";
        EXPECT_EQ(c.cmd(report), "250 ok") << envid;
    }
    EXPECT_TRUE(esme.expect("deliver_sm", 3s).empty()) << "a forged report reached the sender";
    // A clean stop: the sanitizers of the daemon have their say.
    stop_daemon();
}

// With profiling on, AUTH is timed like DATA, but its credentials stay out of the log; the
// PDU log shows the exchange with the responses masked.
TEST_F(SmtpServer, ProfilingLogKeepsCredentialsOut)
{
    NEED_PEERS();
    ASSERT_NO_FATAL_FAILURE(start({{"auth", "XAUTH=PLAIN LOGIN\nPDULOG=1\nUSERS=" +
                                                (dir_ / "users.txt").string() + "\n"}},
                                  "PROFILING_THRESHOLD=0\n"));
    RawSmtp c(ports_["auth"]);
    c.reply();
    EXPECT_EQ(c.cmd("AUTH PLAIN AHVzZXIAc2VjcmV0").substr(0, 3), "235");
    EXPECT_EQ(c.cmd("QUIT").substr(0, 3), "221");
    RawSmtp l(ports_["auth"]);
    l.reply();
    EXPECT_EQ(l.cmd("AUTH LOGIN").substr(0, 3), "334");
    EXPECT_EQ(l.cmd("dXNlcg==").substr(0, 3), "334");
    EXPECT_EQ(l.cmd("c2VjcmV0").substr(0, 3), "235");
    EXPECT_EQ(l.cmd("QUIT").substr(0, 3), "221");
    std::string prof;
    ASSERT_TRUE(wait_until([&] {
        prof = log("profiling");
        return contains(prof, "incoming command AUTH PLAIN on ");
    }, 20s)) << logs();
    EXPECT_FALSE(contains(prof, "AHVzZXIAc2VjcmV0")) << prof;
    std::string pdu;
    ASSERT_TRUE(wait_until([&] {
        pdu = log("pdu.auth");
        return contains(pdu, "Read QUIT") && contains(pdu, "Read AUTH LOGIN");
    }, 20s)) << logs();
    EXPECT_TRUE(contains(pdu, "Read AUTH PLAIN ***")) << pdu;
    for (const char *secret : {"AHVzZXIAc2VjcmV0", "c2VjcmV0", "dXNlcg=="})
        EXPECT_FALSE(contains(pdu, secret)) << secret << " in\n" << pdu;
    stop_daemon();
}

// AUTH with swaks and smtplib: each mechanism with a good and a wrong password against the
// connector's users; the connector's own XAUTHUSERNAME by CRAM-MD5 only; responses that
// are missing or come in the clear refused.
TEST_F(SmtpServer, AuthMechanisms)
{
    NEED_PEERS();
    if (!program_installed("swaks") || !program_installed("python3"))
        GTEST_SKIP() << "swaks or python3 is not installed";
    const std::string users = "USERS=" + (dir_ / "users.txt").string() + "\n";
    ASSERT_NO_FATAL_FAILURE(start({
        {"auth", "XAUTH=PLAIN LOGIN CRAM-MD5 XOAUTH2 OAUTHBEARER\n" + users},
        {"own", "XAUTH=LOGIN CRAM-MD5\nXAUTHUSERNAME=gwuser\nXAUTHPASSWORD=gwpass\n" + users},
    }));
    struct Row {
        const char *conn, *mech, *user, *password;
        bool ok;
    };
    const Row rows[] = {
        {"auth", "PLAIN", "user", "secret", true},     {"auth", "PLAIN", "user", "wrong", false},
        {"auth", "LOGIN", "user", "secret", true},     {"auth", "LOGIN", "user", "wrong", false},
        {"auth", "CRAM-MD5", "user", "secret", true},  {"auth", "CRAM-MD5", "user", "wrong", false},
        {"auth", "CRAM-MD5", "nobody", "secret", false},
        // With XAUTHUSERNAME, LOGIN takes no other name, even a valid user's.
        {"own", "LOGIN", "user", "secret", false},
        // The connector's own user by CRAM-MD5: authenticated without an access user.
        {"own", "CRAM-MD5", "gwuser", "gwpass", true}, {"own", "CRAM-MD5", "gwuser", "x", false},
    };
    int accepted = 0;
    for (const auto &r : rows) {
        std::string out = swaks(r.conn, std::string("--auth ") + r.mech + " --auth-user " + r.user +
                                            " --auth-password " + r.password +
                                            " --from a@b.org --to 4670001@x.org --body hello");
        EXPECT_EQ(contains(out, "<~  235 Go Ahead") || contains(out, "<-  235 Go Ahead"), r.ok)
            << r.conn << " " << r.mech << " " << r.user << "/" << r.password << "\n" << out;
        if (r.ok) {
            EXPECT_TRUE(contains(out, "250 Message accepted")) << out;
            accepted++;
        } else {
            EXPECT_TRUE(contains(out, "535 auth failure")) << out;
        }
    }
    for (int i = 0; i < accepted; i++)
        EXPECT_EQ(next_submit()["sm"], hex_upper("hello"));

    // smtplib's own exchanges, one mechanism at a time.
    std::string py =
        "import smtplib\n"
        "for mech in ['PLAIN', 'LOGIN', 'CRAM-MD5']:\n"
        "  for pw in ['secret', 'bad']:\n"
        "    s=smtplib.SMTP('127.0.0.1'," + std::to_string(ports_["auth"]) + ")\n"
        "    s.ehlo('py'); s.user, s.password = 'user', pw\n"
        "    f={'PLAIN': s.auth_plain, 'LOGIN': s.auth_login, 'CRAM-MD5': s.auth_cram_md5}[mech]\n"
        "    try:\n"
        "      print(mech, pw, s.auth(mech, f, initial_response_ok=(mech=='PLAIN'))[0])\n"
        "    except smtplib.SMTPAuthenticationError as e:\n"
        "      print(mech, pw, e.smtp_code)\n"
        "    s.quit()\n";
    write_file(dir_ / "auth.py", py);
    std::string out = shell_output("python3 " + (dir_ / "auth.py").string());
    for (const char *want : {"PLAIN secret 235", "PLAIN bad 535", "LOGIN secret 235",
                             "LOGIN bad 535", "CRAM-MD5 secret 235", "CRAM-MD5 bad 535"})
        EXPECT_TRUE(contains(out, want)) << want << "\n" << out;

    // Bearer tokens only over TLS (not offered here, and not taken); PLAIN needs its
    // response on the line.
    RawSmtp c(ports_["auth"]);
    c.reply();
    std::string ehlo = c.cmd("EHLO x");
    EXPECT_EQ(c.cmd("AUTH XOAUTH2 dXNlcj11c2VyAWF1dGg9QmVhcmVyIGFiY2RlZmdoaWprbG1ubwEB"),
              "504 Unsupported protocol");
    EXPECT_EQ(c.cmd("AUTH OAUTHBEARER bixhPXVzZXIsAWF1dGg9QmVhcmVyIGFiY2RlZmdoaWprbG1ubwEB"),
              "504 Unsupported protocol");
    EXPECT_EQ(c.cmd("AUTH PLAIN"), "535 auth failure");
    EXPECT_EQ(c.cmd("AUTH GSSAPI"), "504 Unsupported protocol");
    EXPECT_EQ(c.cmd("AUTH plain AHVzZXIAc2VjcmV0"), "235 Go Ahead");
    EXPECT_EQ(c.cmd("MAIL FROM:<a@b.org>"), "250 ok");
    stop_daemon();
}

// A client that loops on AUTH: a session gets three tries, the third answered 535 and 421,
// and is closed. Wrong CRAM-MD5 digests and wrong passwords of the connector's own user
// count as failed logins of the address like any other, so that after a few the right
// password of a real user from that address is refused unheard.
TEST_F(SmtpServer, AuthLoopsEndAndSlowTheAddress)
{
    NEED_PEERS();
    const std::string users = "USERS=" + (dir_ / "users.txt").string() + "\n";
    ASSERT_NO_FATAL_FAILURE(start({
        {"auth", "XAUTH=PLAIN CRAM-MD5\n" + users},
        {"own", "XAUTH=LOGIN\nXAUTHUSERNAME=gwuser\nXAUTHPASSWORD=gwpass\n" + users},
    }));
    // base64 of "user" and a digest of zeros; of "gwuser"; of "wrong".
    const std::string bad_digest = "dXNlciAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMA==";
    const std::vector<std::pair<std::string, std::vector<std::string>>> loops = {
        {"auth", {"AUTH CRAM-MD5", bad_digest}},
        {"own", {"AUTH LOGIN", "Z3d1c2Vy", "d3Jvbmc="}},
    };
    for (const auto &[conn, exchange] : loops) {
        SCOPED_TRACE(conn);
        RawSmtp c(ports_[conn]);
        c.reply();
        for (int attempt = 1; attempt <= 3; attempt++) {
            for (size_t i = 0; i + 1 < exchange.size(); i++)
                ASSERT_EQ(c.cmd(exchange[i]).substr(0, 3), "334") << attempt;
            EXPECT_EQ(c.cmd(exchange.back()), "535 auth failure") << attempt;
        }
        EXPECT_EQ(c.reply().substr(0, 4), "421 ");
        EXPECT_TRUE(c.closed());
    }
    // Six failures from 127.0.0.1 slow the address: the right password waits its back-off,
    // then is heard; the name failed only three times, too few to lock it.
    RawSmtp c(ports_["auth"]);
    c.reply();
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(c.cmd("AUTH PLAIN AHVzZXIAc2VjcmV0").substr(0, 3), "235");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 500ms);
    stop_daemon();
}

// XOAUTH2 and OAUTHBEARER after STARTTLS, with tokens as the OAuth server stores them (the
// SHA-256 digest of the token, for a client of the user): a live token logs its user in;
// a wrong, expired or other user's token, or a response without the GS2 user, does not.
TEST_F(SmtpServer, BearerTokensOverTls)
{
    NEED_PEERS();
    if (!program_installed("python3") || !openssl_installed())
        GTEST_SKIP() << "python3 or openssl is not installed";
    const MariaDbServer *server = nullptr;
    std::string why;
    MARIADB_REQUIRE(server, why);
    ASSERT_TRUE(UserTable::create_tables());
    ASSERT_TRUE(UserTable::create_oauth_tables());
    ASSERT_TRUE(UserTable::create_system_table(47));
    ASSERT_TRUE(UserTable::add_user("alice", "password='pw1'", {{"*", ""}}));
    ASSERT_TRUE(UserTable::add_user("bob", "password='pw2'", {{"*", ""}}));
    ASSERT_TRUE(UserTable::add_oauth_client("alice", "app1", "s3cret"));
    for (const auto &[token, offset] : {std::pair{"smtp-token-alice-1", "+ INTERVAL 1 HOUR"},
                                        std::pair{"smtp-token-alice-0", "- INTERVAL 1 SECOND"}})
        ASSERT_TRUE(UserTable::sql(
            std::string("INSERT INTO zt_zovuser_oauth_token (client_id, scope_type, access_token,"
                        " access_expires_at, refresh_token) SELECT id, 1, SHA2('") +
            token + "', 256), NOW() " + offset + ", '' FROM zt_zovuser_oauth_client"));
    ASSERT_TRUE(tls_make_keyfile(dir_.path(), "server"));
    ASSERT_NO_FATAL_FAILURE(start(
        {{"tls", "SSL_KEYFILE=" + (dir_ / "server.pem").string() +
                     "\nTLS=1\nXAUTH=XOAUTH2 OAUTHBEARER\nUSERDB=users\n"}},
        "TABLE_PREFIX=zt_\nDBPROFILE=users\nDB users <\nTYPE=MYSQL\nHOST=localhost\n"
        "USERNAME=root\nDBNAME=zu\nSOCKET=" + server->socket + "\n>\n"));
    // Each line: mechanism, SASL response (\\x01 as in the protocol), expected code.
    write_file(dir_ / "bearer.py",
               "import sys, smtplib, ssl, base64\n"
               "ctx = ssl.create_default_context(); ctx.check_hostname = False\n"
               "ctx.verify_mode = ssl.CERT_NONE\n"
               "for line in sys.stdin.read().splitlines():\n"
               "  what, mech, resp = line.split('|')\n"
               "  s = smtplib.SMTP('127.0.0.1', int(sys.argv[1])); s.starttls(context=ctx); s.ehlo('py')\n"
               "  resp = resp.replace('^A', '\\x01').encode()\n"
               "  code, _ = s.docmd('AUTH', mech + ' ' + base64.b64encode(resp).decode())\n"
               "  print(what, code)\n"
               "  s.quit()\n");
    const struct {
        const char *what, *mech, *resp, *code;
    } rows[] = {
        {"xoauth2", "XOAUTH2", "user=alice^Aauth=Bearer smtp-token-alice-1^A^A", "235"},
        {"oauthbearer", "OAUTHBEARER", "n,a=alice,^Aauth=Bearer smtp-token-alice-1^A^A", "235"},
        {"wrong-token", "XOAUTH2", "user=alice^Aauth=Bearer smtp-token-alice-2^A^A", "535"},
        {"expired", "XOAUTH2", "user=alice^Aauth=Bearer smtp-token-alice-0^A^A", "535"},
        {"other-user", "XOAUTH2", "user=bob^Aauth=Bearer smtp-token-alice-1^A^A", "535"},
        {"no-gs2-user", "OAUTHBEARER", "n,,^Aauth=Bearer smtp-token-alice-1^A^A", "535"},
    };
    std::string input;
    for (const auto &r : rows)
        input += std::string(r.what) + "|" + r.mech + "|" + r.resp + "\n";
    write_file(dir_ / "bearer.in", input);
    std::string out = shell_output("python3 " + (dir_ / "bearer.py").string() + " " +
                          std::to_string(ports_["tls"]) + " < " + (dir_ / "bearer.in").string());
    for (const auto &r : rows)
        EXPECT_TRUE(contains(out, std::string(r.what) + " " + r.code)) << r.what << "\n" << out << logs();
    stop_daemon();
}

// zovd --verify warns about a connector that would relay for nobody but this host.
TEST_F(SmtpServer, VerifyWarnsAboutUnguardedConnector)
{
    config("CONNECTOR open <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(free_port()) + "\nINSTANCES=1\n>\n");
    pid_t pid = spawn({"--verify"}, (dir_ / "verify.out").string());
    wait_exit(pid, 60s);
    std::string out = read_file(dir_ / "verify.out") + logs();
    EXPECT_TRUE(contains(out, "has neither XAUTH, LOCALDOMAINS nor ACCESS")) << out;
}

} // namespace
