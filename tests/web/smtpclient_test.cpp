// The SMTP client against a scripted server on the other end of a socket pair: the login
// (EHLO and HELO, STARTTLS, the mechanism choice) and one entry sent as MAIL, RCPT and
// DATA, with what the server saw of it. The send loop and real servers are in the process
// tests.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "connector/connectorqe.h"
#include "message/qe.h"
#include "routing/connectoraddress.h"
#include "runtime/charset.h"
#include "runtime/io.h"
#include "runtime/ssl.h"
#include "runtime/memory.h"
#include "support/ccfixture.h"
#include "support/pcapfile.h"
#include "support/testutil.h"
#include "support/tshark.h"
#include "support/tlspeer.h"
#include "web/smtp.h"

namespace {

// The far end: answers each command line by the first rule whose prefix it starts with
// (else "250 ok"), collects the DATA text, and can switch to TLS after STARTTLS.
class ScriptedServer {
public:
    std::string greeting = "220 fake ESMTP\r\n";
    std::string ehlo = "250-fake\r\n250 ok\r\n";
    std::vector<std::pair<std::string, std::string>> rules;
    std::string after_data = "250 2.0.0 Ok: queued as 4QX1\r\n";
    // Sent in the clear right after the 220 to STARTTLS, before the handshake.
    std::string starttls_junk;
    std::string keyfile; // for STARTTLS
    // Hangs up without a reply at the command line that starts with this ("." : at the end
    // of the mail text).
    std::string hang_up_on;

    explicit ScriptedServer(connectorchild_t *cc)
    {
        // Either end may write after the other closed, as the daemon's ends may.
        signal(SIGPIPE, SIG_IGN);
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd_fb_create(cc->FD, sv[0]);
        fd_ = sv[1];
    }
    ~ScriptedServer()
    {
        if (fd_ >= 0)
            shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        if (ssl_ != nullptr)
            ssl_destroy(ssl_);
        sslinfo_free(sslinfo_);
        if (fd_ >= 0)
            close(fd_);
    }
    void start()
    {
        thread_ = std::thread([this] { serve(); });
    }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    std::string data()
    {
        std::lock_guard<std::mutex> g(m_);
        return data_;
    }
    // The bytes each side wrote, in order: (from the client, bytes).
    std::vector<std::pair<bool, std::string>> transcript()
    {
        std::lock_guard<std::mutex> g(m_);
        return transcript_;
    }

private:
    int fd_ = -1;
    void *ssl_ = nullptr;
    sslinfo_t *sslinfo_ = nullptr;
    std::thread thread_;
    std::mutex m_;
    std::vector<std::string> lines_;
    std::string data_;
    std::string inbuf_;
    std::vector<std::pair<bool, std::string>> transcript_;

    void record(bool client, const std::string &bytes)
    {
        std::lock_guard<std::mutex> g(m_);
        if (!transcript_.empty() && transcript_.back().first == client)
            transcript_.back().second += bytes;
        else
            transcript_.emplace_back(client, bytes);
    }
    void put(const std::string &s)
    {
        record(false, s);
        if (ssl_ != nullptr)
            ssl_write(ssl_, s.data(), (int)s.size(), nullptr);
        else if (::write(fd_, s.data(), s.size()) < 0)
            return;
    }
    bool get_line(std::string *line)
    {
        for (;;) {
            size_t nl = inbuf_.find("\r\n");
            if (nl != std::string::npos) {
                *line = inbuf_.substr(0, nl);
                inbuf_.erase(0, nl + 2);
                record(true, *line + "\r\n");
                return true;
            }
            char buf[4096];
            int n;
            if (ssl_ != nullptr) {
                n = ssl_read(ssl_, buf, sizeof(buf));
                if (n < 0 && errno == EAGAIN)
                    continue;
            } else {
                n = (int)::read(fd_, buf, sizeof(buf));
            }
            if (n <= 0)
                return false;
            inbuf_.append(buf, (size_t)n);
        }
    }
    void serve()
    {
        put(greeting);
        std::string line;
        while (get_line(&line)) {
            {
                std::lock_guard<std::mutex> g(m_);
                lines_.push_back(line);
            }
            if (!hang_up_on.empty() && line.rfind(hang_up_on, 0) == 0) {
                shutdown(fd_, SHUT_RDWR);
                return;
            }
            if (line.rfind("EHLO", 0) == 0 && !matches(line)) {
                put(ehlo);
            } else if (line == "DATA" && !matches(line)) {
                put("354 go\r\n");
                std::string text, l;
                while (get_line(&l) && l != ".")
                    text += l + "\r\n";
                {
                    std::lock_guard<std::mutex> g(m_);
                    data_ = text;
                }
                if (hang_up_on == ".") {
                    shutdown(fd_, SHUT_RDWR);
                    return;
                }
                put(after_data);
            } else if (line == "STARTTLS" && !keyfile.empty()) {
                put("220 go ahead\r\n" + starttls_junk);
                sslinfo_ = ssl_init(keyfile.c_str(), nullptr, nullptr, 0);
                ssl_ = ssl_new(sslinfo_, fd_, 0, nullptr, nullptr, nullptr, nullptr);
                if (ssl_ == nullptr)
                    return;
                inbuf_.clear();
            } else if (line == "QUIT") {
                put("221 bye\r\n");
                return;
            } else {
                put(answer(line));
            }
        }
    }
    bool matches(const std::string &line)
    {
        for (const auto &[prefix, reply] : rules)
            if (line.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    std::string answer(const std::string &line)
    {
        for (const auto &[prefix, reply] : rules)
            if (line.rfind(prefix, 0) == 0)
                return reply;
        return "250 ok\r\n";
    }
};

struct Client {
    TestConnector tc{PROTOCOL_SMTP, "mailout"};
    QE *qe = nullptr;
    Client() { tc.conn->supported_output_encodings = 0x28; } // UTF-8 and Latin-1, as for SMTP
    ~Client() { qe_free(qe); }
    QE *entry(const char *src, const char *dst, const char *text,
              int msgtype = MGP_MSGTYPE_NORMAL)
    {
        qe_free(qe);
        qe = qe_create();
        qe_option_add(qe, MGP_KEY_SOURCEADDR, src);
        qe_option_add(qe, MGP_KEY_DESTADDR, dst);
        qe_option_add(qe, MGP_KEY_MESSAGE, text);
        qe_option_addint(qe, MGP_KEY_MSGTYPE, msgtype);
        qe_option_addint(qe, MGP_KEY_CHARCODE, CHARCODE_LATIN1);
        return qe;
    }
};

bool has_line(const std::vector<std::string> &lines, const std::string &prefix)
{
    for (const auto &l : lines)
        if (l.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// A reply line without end, or a reply of lines without end, is no reply: the connection
// ends at once instead of being read (and kept) until the deadline. A long line within
// the bound is read.
TEST(SmtpClientLogin, RepliesBeyondTheirBoundsEndTheConnection)
{
    std::string many;
    for (int i = 0; i < 150; i++)
        many += "220-a\r\n";
    struct Row {
        const char *what;
        std::string greeting;
        int rc;
    };
    const Row rows[] = {
        {"endless line", "220-" + std::string(100000, 'x'), -1},
        {"too many lines", many + "220 ok\r\n", -1},
        {"long line within the bound", "220 " + std::string(1500, 'x') + "\r\n", 0},
    };
    for (const Row &r : rows) {
        Client c;
        ScriptedServer s(c.tc.cc);
        s.greeting = r.greeting;
        s.start();
        auto start = std::chrono::steady_clock::now();
        int err = 0;
        EXPECT_EQ(smtp_login(c.tc.cc, &err), r.rc) << r.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << r.what;
        ZOVSocket *fb = fd_fb_get(c.tc.cc->FD);
        EXPECT_EQ(fb != nullptr, r.rc == 0) << r.what << ": the connection is to end";
        fd_fb_release(fb);
        if (r.rc == 0)
            smtp_write(c.tc.cc, "QUIT\r\n", -1);
    }
}

// EHLO refused: HELO only when no extension is needed; TLS required but not offered;
// authentication with the mechanisms both sides know.
TEST(SmtpClientLogin, GreetingHelloTlsAndAuth)
{
    struct Row {
        const char *what;
        std::string ehlo;      // the reply to EHLO
        int xauth, tls;
        std::vector<std::pair<std::string, std::string>> rules;
        int rc, err;
        const char *sent;      // a command the client must have sent, or ""
        const char *notsent;   // one it must not have sent, or ""
    };
    const std::vector<Row> rows = {
        {"HELO fallback", "500 what\r\n", 0, 0, {}, 0, -1, "HELO localhost.localdomain", ""},
        {"no HELO with XAUTH", "500 what\r\n", XAUTH_PLAIN, 0, {}, -1, 500, "", "HELO"},
        {"no HELO with TLS", "500 what\r\n", 0, 1, {}, -1, 500, "", "HELO"},
        {"TLS required, not offered", "250 ok\r\n", 0, 2, {}, -1, 454, "", "STARTTLS"},
        {"TLS allowed, not offered", "250 ok\r\n", 0, 1, {}, 0, -1, "", "STARTTLS"},
        // STARTTLS stripped on the way: the password does not go in the clear.
        {"TLS allowed, not offered, AUTH", "250-x\r\n250 AUTH PLAIN\r\n", XAUTH_PLAIN, 1, {},
         -1, 454, "", "AUTH"},
        // "AUTH" alone counts as LOGIN.
        {"AUTH without a list", "250-x\r\n250 AUTH\r\n", XAUTH_ALL_SMTP,
         0, {{"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"}, {"dXNlcg==", "334 UGFzc3dvcmQ6\r\n"},
             {"cGFzcw==", "235 ok\r\n"}}, 0, -1, "AUTH LOGIN", ""},
        {"PLAIN preferred", "250-x\r\n250 AUTH LOGIN PLAIN CRAM-MD5\r\n", XAUTH_ALL_SMTP, 0,
         {{"AUTH PLAIN dXNlcgB1c2VyAHBhc3M=", "235 ok\r\n"}}, 0, -1, "AUTH PLAIN", "AUTH LOGIN"},
        {"AUTH refused", "250-x\r\n250 AUTH PLAIN\r\n", XAUTH_PLAIN, 0,
         {{"AUTH PLAIN", "535 no\r\n"}}, -1, 591, "AUTH PLAIN", ""},
        {"no common mechanism", "250-x\r\n250 AUTH CRAM-MD5\r\n", XAUTH_PLAIN, 0, {}, -1, 591,
         "", "AUTH"},
        {"greeting refused", "", 0, 0, {}, -1, 554, "", "EHLO"},
    };
    for (const auto &r : rows) {
        Client c;
        c.tc.conn->xauth = r.xauth;
        c.tc.conn->tls = r.tls;
        c.tc.conn->authusername = xstrdup("user");
        c.tc.conn->authpassword = xstrdup("pass");
        ScriptedServer s(c.tc.cc);
        if (r.ehlo.empty())
            s.greeting = "554 go away\r\n";
        else
            s.ehlo = r.ehlo;
        s.rules = r.rules;
        s.start();
        int err = 0;
        EXPECT_EQ(smtp_login(c.tc.cc, &err), r.rc) << r.what;
        if (r.rc != 0) {
            EXPECT_EQ(err, r.err) << r.what;
        }
        smtp_write(c.tc.cc, "QUIT\r\n", -1);
        s.join();
        auto lines = s.lines();
        if (*r.sent) {
            EXPECT_TRUE(has_line(lines, r.sent)) << r.what;
        }
        if (*r.notsent) {
            EXPECT_FALSE(has_line(lines, r.notsent)) << r.what;
        }
    }
}

// CRAM-MD5 as RFC 2195 shows it, and the client's answer to a server's challenge.
TEST(SmtpClientLogin, CramMd5Digest)
{
    char digest[33];
    const char *challenge = "<1896.697170952@postoffice.reston.mci.net>";
    smtp_cram_digest(challenge, (int)strlen(challenge), "tanstaaftanstaaf", digest);
    EXPECT_STREQ(digest, "b913a602c7eda7a495b4e6e7334d3890");

    Client c;
    c.tc.conn->xauth = XAUTH_CRAM_MD5;
    c.tc.conn->authusername = xstrdup("tim");
    c.tc.conn->authpassword = xstrdup("tanstaaftanstaaf");
    ScriptedServer s(c.tc.cc);
    s.ehlo = "250-x\r\n250 AUTH CRAM-MD5\r\n";
    // base64 of the challenge; the answer is base64 of "tim b913a6...".
    s.rules = {{"AUTH CRAM-MD5", "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n"},
               {"dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw", "235 ok\r\n"}};
    s.start();
    int err = 0;
    EXPECT_EQ(smtp_login(c.tc.cc, &err), 0);
    smtp_write(c.tc.cc, "QUIT\r\n", -1);
}

TEST(SmtpClientLogin, MechanismChoice)
{
    struct Row {
        int offered, allowed, chosen;
    };
    const Row rows[] = {
        {XAUTH_XOAUTH2, XAUTH_PLAIN | XAUTH_XOAUTH2, XAUTH_XOAUTH2},
        {XAUTH_XOAUTH2 | XAUTH_OAUTHBEARER, XAUTH_ALL_SMTP, XAUTH_OAUTHBEARER},
        {XAUTH_LOGIN | XAUTH_CRAM_MD5, XAUTH_ALL_SMTP, XAUTH_LOGIN},
        {XAUTH_PLAIN, XAUTH_CRAM_MD5, 0},
    };
    for (const auto &r : rows) {
        Client c;
        c.tc.cc->authprotocols = r.offered | (int)SMTP_EXT_STARTTLS;
        c.tc.conn->xauth = r.allowed;
        EXPECT_EQ(smtp_get_authtype(c.tc.cc), r.chosen) << r.offered << " " << r.allowed;
    }
}

// Whatever the server sent in the clear after its 220 to STARTTLS is never read as the
// reply to the EHLO that follows over TLS.
TEST(SmtpClientLogin, StartTlsDropsWhatCameBeforeTheHandshake)
{
    if (!openssl_installed())
        GTEST_SKIP() << "openssl is not installed";
    TempDir dir;
    ASSERT_TRUE(tls_make_keyfile(dir.path(), "server"));
    Client c;
    c.tc.conn->tls = 2;
    c.tc.conn->sslinfo = ssl_init(nullptr, nullptr, (dir / "server.crt").c_str(), 0);
    c.tc.cc->remoteip = xstrdup("localhost");
    ScriptedServer s(c.tc.cc);
    s.keyfile = (dir / "server.pem").string();
    s.ehlo = "250-x\r\n250 STARTTLS\r\n";
    s.starttls_junk = "250-planted\r\n250 AUTH PLAIN\r\n";
    s.start();
    int err = 0;
    EXPECT_EQ(smtp_login(c.tc.cc, &err), 0) << err;
    EXPECT_FALSE(c.tc.cc->authprotocols & XAUTH_PLAIN) << "the planted AUTH line was read";
    smtp_write(c.tc.cc, "QUIT\r\n", -1);
    s.join();
    auto lines = s.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "STARTTLS");
    EXPECT_EQ(lines[2], "EHLO localhost.localdomain") << "no EHLO over TLS";
}

// One entry: what the server sees of the envelope, and the error code and text of each
// refusal.
TEST(SmtpClientSend, EnvelopeAndRefusals)
{
    struct Row {
        const char *what;
        const char *src, *dst;
        std::string ehlo;
        std::vector<std::pair<std::string, std::string>> rules;
        int rc, err;
        const char *errtext;
        std::vector<std::string> sent; // commands as the server read them, in order
    };
    const std::string dsn = "250-x\r\n250-DSN\r\n250 ENHANCEDSTATUSCODES\r\n";
    const std::vector<Row> rows = {
        {"plain", "4600", "a@b.example", "250 ok\r\n", {}, 0, 0, "",
         {"MAIL FROM:<4600>", "RCPT TO:<a@b.example>", "DATA"}},
        // Non-ASCII labels as Punycode, the others as they are.
        {"punycode", "s@x.org", "u@b\xC3\xBC" "cher.example.org", "250 ok\r\n", {}, 0, 0, "",
         {"MAIL FROM:<s@x.org>", "RCPT TO:<u@xn--bcher-kva.example.org>", "DATA"}},
        // IDNA2008 with the UTS #46 mapping: an upper-case or full-width form gives the
        // registered A-label; a label IDNA2008 refuses is never sent.
        {"mapped domain", "s@x.org", "u@B\xC3\x9C" "CHER.example", "250 ok\r\n", {}, 0, 0, "",
         {"MAIL FROM:<s@x.org>", "RCPT TO:<u@xn--bcher-kva.example>", "DATA"}},
        {"invalid label", "s@x.org", "u@a\xE2\x80\x8D" "b.example", "250 ok\r\n", {}, -1, 553,
         "The server cannot accept this destination address", {}},
        // An SMS connector's address is Latin-1: the same label, and in UTF-8 when the
        // server takes SMTPUTF8.
        {"latin-1 domain", "4600", "46706@b\xFC" "cher.example", "250 ok\r\n", {}, 0, 0, "",
         {"MAIL FROM:<4600>", "RCPT TO:<46706@xn--bcher-kva.example>", "DATA"}},
        {"latin-1 domain with SMTPUTF8", "4600", "46706@b\xFC" "cher.example",
         "250-x\r\n250 SMTPUTF8\r\n", {}, 0, 0, "",
         {"MAIL FROM:<4600> SMTPUTF8", "RCPT TO:<46706@b\xC3\xBC" "cher.example>", "DATA"}},
        {"utf8 local part, no SMTPUTF8", "s@x.org", "j\xC3\xBCrgen@x.org", "250 ok\r\n", {}, -1,
         553, "The server cannot accept this destination address", {}},
        {"utf8 local part with SMTPUTF8", "s@x.org", "j\xC3\xBCrgen@x.org",
         "250-x\r\n250 SMTPUTF8\r\n", {}, 0, 0, "",
         {"MAIL FROM:<s@x.org> SMTPUTF8", "RCPT TO:<j\xC3\xBCrgen@x.org>", "DATA"}},
        // An address that would end the command line or its brackets is never written.
        {"CR LF in destination", "s@x.org", "a@b.org>\r\nRCPT TO:<evil@c.org", "250 ok\r\n", {},
         -1, 553, "The server cannot accept this destination address", {}},
        {"bracket in source", "s@x.org> NOTIFY=x", "a@b.org", "250 ok\r\n", {}, -1, 591,
         "The server cannot accept this sender address", {}},
        {"SIZE", "s@x.org", "a@b.org", "250-x\r\n250 SIZE 100\r\n", {}, -1, 552, "SIZE", {}},
        {"MAIL refused", "s@x.org", "a@b.org", "250 ok\r\n", {{"MAIL", "451 later\r\n"}}, -1, 451,
         "MAIL", {"MAIL FROM:<s@x.org>"}},
        {"RCPT refused", "s@x.org", "a@b.org", "250 ok\r\n", {{"RCPT", "550 no\r\n"}}, -1, 550,
         "RCPT", {"MAIL FROM:<s@x.org>", "RCPT TO:<a@b.org>"}},
        {"DATA refused", "s@x.org", "a@b.org", "250 ok\r\n", {{"DATA", "554 no\r\n"}}, -1, 554,
         "DATA", {"MAIL FROM:<s@x.org>", "RCPT TO:<a@b.org>", "DATA"}},
        // DSN parameters as xtext: "+" and "=" and blanks are written as +XX.
        {"DSN", "s@x.org", "a+b=c@x.org", dsn, {}, 0, 0, "",
         {"MAIL FROM:<s@x.org> RET=HDRS ENVID=id+2Bone+3D1+20x",
          "RCPT TO:<a+b=c@x.org> NOTIFY=NEVER ORCPT=rfc822;a+2Bb+3Dc@x.org", "DATA"}},
    };
    for (const auto &r : rows) {
        Client c;
        c.tc.conn->flags |= CONNECTOR_FLAG_DSN;
        ScriptedServer s(c.tc.cc);
        s.ehlo = r.ehlo;
        s.rules = r.rules;
        s.start();
        int err = 0;
        ASSERT_EQ(smtp_login(c.tc.cc, &err), 0) << r.what;
        QE *qe = c.entry(r.src, r.dst, std::string(150, 'x').c_str());
        qe_option_add(qe, MGP_KEY_SCTS, "id+one=1 x");
        std::string errtext;
        err = 0;
        EXPECT_EQ(smtp_send(c.tc.cc, qe, &err, &errtext), r.rc) << r.what;
        if (r.rc != 0) {
            EXPECT_EQ(err, r.err) << r.what;
            EXPECT_EQ(errtext, r.errtext) << r.what;
        }
        smtp_write(c.tc.cc, "QUIT\r\n", -1);
        s.join();
        auto lines = s.lines();
        std::vector<std::string> sent;
        for (const auto &l : lines)
            if (l.rfind("MAIL", 0) == 0 || l.rfind("RCPT", 0) == 0 || l == "DATA")
                sent.push_back(l);
        EXPECT_EQ(sent, r.sent) << r.what;
    }
}

// A server that hangs up (or falls silent) inside the transaction may have taken the mail:
// no reply counts as 451, a temporary refusal, never as a failed connection that is tried
// again at once.
TEST(SmtpClientSend, NoReplyInTheTransactionCountsAs451)
{
    for (const char *at : {"MAIL", "RCPT", "DATA", "."}) {
        Client c;
        ScriptedServer s(c.tc.cc);
        s.hang_up_on = at;
        s.start();
        int err = 0;
        ASSERT_EQ(smtp_login(c.tc.cc, &err), 0) << at;
        std::string errtext;
        EXPECT_EQ(smtp_send(c.tc.cc, c.entry("s@x.org", "a@b.org", "text"), &err, &errtext), -1)
            << at;
        EXPECT_EQ(err, 451) << at;
        EXPECT_EQ(errtext, std::string(at) == "." ? "DATA" : at);
        s.join();
    }
}

// The text goes out dot-stuffed whatever its type; bare line ends become CR LF, so no
// line "." of a message ends the mail early.
TEST(SmtpClientSend, DataIsDotStuffed)
{
    Client c;
    ScriptedServer s(c.tc.cc);
    s.start();
    int err = 0;
    ASSERT_EQ(smtp_login(c.tc.cc, &err), 0);
    const char *mail = "Subject: dots\r\n\r\nfirst\r\n.\r\nRSET\r\n.hidden\n.\nQUIT\rlast";
    QE *qe = c.entry("s@x.org", "a@b.org", mail, MGP_MSGTYPE_EMAIL);
    std::string errtext;
    ASSERT_EQ(smtp_send(c.tc.cc, qe, &err, &errtext), 0) << errtext;
    smtp_write(c.tc.cc, "QUIT\r\n", -1);
    s.join();
    EXPECT_EQ(s.data(),
              "Subject: dots\r\n\r\nfirst\r\n..\r\nRSET\r\n..hidden\r\n..\r\nQUIT\r\nlast\r\n");
    auto lines = s.lines();
    EXPECT_FALSE(has_line(lines, "RSET")) << "a line of the text became a command";

    vbuf_t out;
    vbuf_init0(&out);
    smtp_dotstuff(".a\r\nb\r\n..c\r\n", 12, &out);
    EXPECT_EQ(buf_text(&out), "..a\r\nb\r\n...c\r\n");
    vbuf_freeptr(&out);
}

// The remote id forms of the final reply, taken only from servers with
// ENHANCEDSTATUSCODES; SIMULATE sends no DATA.
TEST(SmtpClientSend, RemoteIdAndSimulate)
{
    struct Row {
        const char *reply;
        bool enhanced;
        const char *id; // "" none
    };
    const Row rows[] = {
        {"250 2.0.0 Ok: queued as 4QX1", true, "4QX1"},
        {"250 2.6.0 Message queued as <abc@host>", true, "abc@host"},
        {"250 2.0.0 OK  1700000000 x12-20020a", true, "1700000000"},
        {"250 2.0.0 Ok: queued as 4QX1", false, ""},
        {"250 queued", true, ""},
    };
    for (const auto &r : rows) {
        Client c;
        ScriptedServer s(c.tc.cc);
        s.ehlo = r.enhanced ? "250-x\r\n250 ENHANCEDSTATUSCODES\r\n" : "250 ok\r\n";
        s.after_data = std::string(r.reply) + "\r\n";
        s.start();
        int err = 0;
        ASSERT_EQ(smtp_login(c.tc.cc, &err), 0);
        QE *qe = c.entry("s@x.org", "a@b.org", "hi");
        std::string errtext;
        EXPECT_EQ(smtp_send(c.tc.cc, qe, &err, &errtext), 0);
        const char *id = qe_option_get(qe, MGP_KEY_SMSCID);
        EXPECT_EQ(std::string(id != nullptr ? id : ""), r.id) << r.reply;
        smtp_write(c.tc.cc, "QUIT\r\n", -1);
    }

    Client c;
    c.tc.conn->simulate = 1;
    ScriptedServer s(c.tc.cc);
    s.start();
    int err = 0;
    ASSERT_EQ(smtp_login(c.tc.cc, &err), 0);
    std::string errtext;
    EXPECT_EQ(smtp_send(c.tc.cc, c.entry("s@x.org", "a@b.org", "hi"), &err, &errtext), 0);
    smtp_write(c.tc.cc, "QUIT\r\n", -1);
    s.join();
    auto lines = s.lines();
    EXPECT_TRUE(has_line(lines, "RCPT TO:<a@b.org>"));
    EXPECT_TRUE(has_line(lines, "RSET"));
    EXPECT_FALSE(has_line(lines, "DATA"));
}

// The whole dialogue, written into a capture file, decodes in tshark as SMTP with one
// Internet message (IMF) and no malformed frame.
TEST(SmtpClientSend, DialogueReadByTshark)
{
    if (!tshark_installed())
        GTEST_SKIP() << "tshark is not installed";
    Client c;
    c.tc.conn->flags |= CONNECTOR_FLAG_DSN;
    ScriptedServer s(c.tc.cc);
    s.ehlo = "250-x\r\n250-DSN\r\n250-SIZE 100000\r\n250 ENHANCEDSTATUSCODES\r\n";
    s.start();
    int err = 0;
    ASSERT_EQ(smtp_login(c.tc.cc, &err), 0);
    QE *qe = c.entry("4600@gw.example", "a@b.example", ".first\n.\nGr\xFC\xDF" "e");
    qe_option_add(qe, MGP_KEY_SUBJECT, "Gr\xC3\xBC\xC3\x9F" "e");
    std::string errtext;
    ASSERT_EQ(smtp_send(c.tc.cc, qe, &err, &errtext), 0) << errtext;
    smtp_write(c.tc.cc, "QUIT\r\n", -1);
    s.join();

    PcapFile pcap;
    int conv = pcap.conversation(40025, 25);
    for (const auto &[client, bytes] : s.transcript())
        pcap.segment(conv, client, bytes);
    TempDir dir;
    std::string file = (dir / "smtp.pcap").string();
    ASSERT_TRUE(pcap.save(file));
    TsharkRun bad = tshark_run({"-r", file, "-Y", "_ws.malformed or _ws.expert.severity>=error"});
    ASSERT_EQ(bad.status, 0) << bad.err;
    EXPECT_EQ(bad.out, "") << "frames tshark finds malformed";
    TsharkRun imf = tshark_run({"-r", file, "-Y", "imf", "-T", "fields", "-e", "imf.subject",
                                "-e", "imf.from"});
    ASSERT_EQ(imf.status, 0) << imf.err;
    EXPECT_TRUE(contains(imf.out, "4600@gw.example")) << imf.out;
    EXPECT_TRUE(contains(imf.out, "=?ISO-8859-1?Q?Gr=FC=DFe?=") || contains(imf.out, "Gr\xC3\xBC\xC3\x9F" "e"))
        << imf.out;
}

} // namespace
