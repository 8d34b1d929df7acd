// zovd as a mail client: an SMS from the npm smpp ESME leaves through an outgoing SMTP
// connector to Postfix's smtp-sink, to the npm smtp-server (which shows the mechanism,
// the envelope and TLS as it saw them), and to a second zovd that reads the mail back.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/httpclient.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/smtpsink.h"
#include "support/testutil.h"
#include "support/tlspeer.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

std::string unhex(const std::string &h)
{
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    return s;
}

// The value of a text field in the JSON the npm mail server prints ("" when absent).
std::string json_text(const std::string &json, const std::string &key)
{
    size_t at = json.find("\"" + key + "\":\"");
    if (at == std::string::npos)
        return "";
    at += key.size() + 4;
    return json.substr(at, json.find('"', at) - at);
}

// A delivery status notification laid out as Postfix writes one (RFC 3464): the success
// notice of a mail delivered to its mailbox, or the bounce of one the next server refused,
// with the headers of the returned mail in a third part.
std::string postfix_notice(bool delivered, const std::string &envid, const std::string &rcpt)
{
    const std::string qid = delivered ? "4D7C21C0A3" : "5B2E11C0B0";
    const std::string boundary = qid + ".1765669201/mx.example.org";
    std::string n =
        "Return-Path: <>\r\n"
        "Received: by mx.example.org (Postfix)\r\n"
        "\tid " + qid + "; Sun, 13 Dec 2026 23:40:01 +0000 (UTC)\r\n"
        "Date: Sun, 13 Dec 2026 23:40:01 +0000 (UTC)\r\n"
        "From: MAILER-DAEMON@mx.example.org (Mail Delivery System)\r\n"
        "Subject: " + std::string(delivered ? "Successful Mail Delivery Report"
                                            : "Undelivered Mail Returned to Sender") + "\r\n"
        "To: 4600@gw.example\r\n"
        "Auto-Submitted: auto-replied\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/report; report-type=delivery-status;\r\n"
        "\tboundary=\"" + boundary + "\"\r\n"
        "Content-Transfer-Encoding: 8bit\r\n"
        "Message-Id: <20261213234001.5E1B31C0A5@mx.example.org>\r\n"
        "\r\n"
        "This is a MIME-encapsulated message.\r\n"
        "\r\n"
        "--" + boundary + "\r\n"
        "Content-Description: Notification\r\n"
        "Content-Type: text/plain; charset=us-ascii\r\n"
        "\r\n"
        "This is the mail system at host mx.example.org.\r\n"
        "\r\n";
    if (delivered)
        n += "Your message was successfully delivered to the destination(s)\r\n"
             "listed below. If the message was delivered to mailbox you will\r\n"
             "receive no further notifications. Otherwise you may still receive\r\n"
             "notifications of mail delivery errors from other systems.\r\n"
             "\r\n"
             "                   The mail system\r\n"
             "\r\n"
             "<" + rcpt + ">: delivered to mailbox\r\n";
    else
        n += "I'm sorry to have to inform you that your message could not\r\n"
             "be delivered to one or more recipients. It's attached below.\r\n"
             "\r\n"
             "For further assistance, please send mail to postmaster.\r\n"
             "\r\n"
             "If you do so, please include this problem report. You can\r\n"
             "delete your own text from the attached returned message.\r\n"
             "\r\n"
             "                   The mail system\r\n"
             "\r\n"
             "<" + rcpt + ">: host x.org[192.0.2.7] said: 550 5.1.1 <" + rcpt + ">:\r\n"
             "    Recipient address rejected: User unknown in local recipient table (in\r\n"
             "    reply to RCPT TO command)\r\n";
    n += "\r\n"
         "--" + boundary + "\r\n"
         "Content-Description: Delivery report\r\n"
         "Content-Type: message/delivery-status\r\n"
         "\r\n"
         "Reporting-MTA: dns; mx.example.org\r\n"
         "X-Postfix-Queue-ID: " + qid + "\r\n"
         "X-Postfix-Sender: rfc822; 4600@gw.example\r\n"
         "Arrival-Date: Sun, 13 Dec 2026 23:40:00 +0000 (UTC)\r\n"
         "Original-Envelope-Id: " + envid + "\r\n"
         "\r\n"
         "Final-Recipient: rfc822; " + rcpt + "\r\n"
         "Original-Recipient: rfc822;" + rcpt + "\r\n";
    if (delivered)
        n += "Action: delivered\r\n"
             "Status: 2.0.0\r\n"
             "Diagnostic-Code: X-Postfix; delivered to mailbox\r\n";
    else
        n += "Action: failed\r\n"
             "Status: 5.1.1\r\n"
             "Remote-MTA: dns; x.org\r\n"
             "Diagnostic-Code: smtp; 550 5.1.1 <" + rcpt + ">: Recipient address rejected:\r\n"
             "    User unknown in local recipient table\r\n";
    n += "\r\n"
         "--" + boundary + "\r\n"
         "Content-Description: " + std::string(delivered ? "Message Headers" : "Undelivered Message Headers") + "\r\n"
         "Content-Type: text/rfc822-headers\r\n"
         "\r\n"
         "Return-Path: <4600@gw.example>\r\n"
         "Received: from gw.example (localhost [127.0.0.1])\r\n"
         "\tby mx.example.org (Postfix) with ESMTP id " + qid + "\r\n"
         "\tfor <" + rcpt + ">; Sun, 13 Dec 2026 23:40:00 +0000 (UTC)\r\n"
         "From: 4600@gw.example\r\n"
         "To: " + rcpt + "\r\n"
         "Message-ID: <20261213234000.12@gw.example>\r\n"
         "X-ZOV-Option-DESTADDR: " + rcpt + "\r\n"
         "X-ZOV-Option-SOURCEADDR: 4600@gw.example\r\n"
         "\r\n"
         "--" + boundary + "--\r\n";
    return n;
}

class SmtpOut : public ZovdProcess {
protected:
    SmtpOut() : ZovdProcess(ZOVD_BIN, "zovdsmtpout", 0x7D000000) {}

    NodePeer esme_;

    void SetUp() override
    {
        ZovdProcess::SetUp();
        if (!node_installed())
            GTEST_SKIP() << "node is not installed";
        signal(SIGPIPE, SIG_IGN);
    }

    // zovd with the incoming SMPP connector `esme' (user esme/secret), the given
    // connector sections and routes; the ESME bound to it.
    void start(const std::string &conns, const std::string &routes, const std::string &general = "")
    {
        int port = free_port();
        ASSERT_GT(port, 0);
        write_file(dir_ / "routes.txt", routes);
        write_file(dir_ / "users.txt", "esme secret\n");
        config(general + "ROUTING=" + (dir_ / "routes.txt").string() +
               "\nCONNECTOR esme <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(port) + "\nINSTANCES=2\nUSERS=" + (dir_ / "users.txt").string() +
               "\n>\n" + conns);
        start_daemon(0);
        ASSERT_TRUE(esme_.start("smpp_esme.js", {std::to_string(port), "esme", "secret", "34"}));
        ASSERT_EQ(esme_.expect("bind_resp", 30s)["status"], "0") << logs();
    }

    // The ESME's receipts, one each: ids[0] delivered, ids[1] undelivered, and no more.
    void expect_delivered_and_undelivered(const std::vector<std::string> &ids,
                                          const std::string &more = "")
    {
        std::map<std::string, std::string> stat; // receipted id -> its text
        for (int i = 0; i < 2; i++) {
            auto receipt = esme_.expect("deliver_sm", 60s);
            ASSERT_FALSE(receipt.empty()) << logs() << more;
            EXPECT_EQ(receipt["esm"], "4");
            stat[receipt["receipted"]] = unhex(receipt["sm"]);
        }
        EXPECT_TRUE(contains(stat[ids[0]], "stat:DELIVRD")) << stat[ids[0]];
        EXPECT_TRUE(contains(stat[ids[1]], "stat:UNDELIV")) << stat[ids[1]];
        EXPECT_TRUE(esme_.expect("deliver_sm", 2s).empty()) << "a receipt came twice";
    }

    void submit(const std::string &src, const std::string &dst, const std::string &text,
                bool receipt = false)
    {
        esme_.send(std::string(receipt ? "submitrd " : "submit ") + src + " " + dst + " " +
                   hex_upper(text));
        EXPECT_EQ(esme_.expect("submit_sm_resp", 30s)["status"], "0") << logs();
    }
};

// An SMS leaves as mail: smtp-sink keeps it, and Python's email package reads its headers
// and text; a text with lines of a single dot arrives whole.
TEST_F(SmtpOut, SmsBecomesMailAtSmtpSink)
{
    if (!system_program_installed("smtp-sink") || !system_program_installed("python3"))
        GTEST_SKIP() << "smtp-sink or python3 is not installed";
    SmtpSink sink;
    ASSERT_NO_FATAL_FAILURE(sink.start(dir_));
    ASSERT_NO_FATAL_FAILURE(start("CONNECTOR mail <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                                      std::to_string(sink.port) +
                                      "\nINSTANCES=1\nDOMAIN=gw.example\nSUBJECT=From SMS\n>\n",
                                  "%4670 mail\n"));
    submit("4600", "4670001", "Hello\n.\nRSET\n.end");
    std::string file;
    ASSERT_TRUE(wait_until([&] {
        for (const auto &e : std::filesystem::recursive_directory_iterator(sink.dir))
            if (e.is_regular_file() && e.file_size() > 0) {
                file = e.path().string();
                return true;
            }
        return false;
    }, 30s)) << logs();
    // smtp-sink writes the file as the mail comes: wait until its end is there.
    ASSERT_TRUE(wait_until([&] { return contains(read_file(file), "=2Eend"); }, 10s)) << read_file(file);
    write_file(dir_ / "read.py",
               "import sys, email, email.policy\n"
               "m = email.message_from_bytes(open(sys.argv[1],'rb').read(), policy=email.policy.default)\n"
               "for k in ['From', 'To', 'Subject', 'X-ZOV-Option-SOURCEADDR', 'X-ZOV-Option-DESTADDR']:\n"
               "  print(k, repr(str(m[k])))\n"
               "print('body', repr(m.get_content().replace('\\r\\n', '\\n')))\n"
               "print('defects', len(m.defects))\n");
    std::string out = shell_output("python3 " + (dir_ / "read.py").string() + " " + file);
    EXPECT_TRUE(contains(out, "From '4600@gw.example'")) << out << read_file(file);
    EXPECT_TRUE(contains(out, "To '4670001'")) << out;
    EXPECT_TRUE(contains(out, "Subject 'From SMS'")) << out;
    EXPECT_TRUE(contains(out, "X-ZOV-Option-SOURCEADDR '4600@gw.example'")) << out;
    EXPECT_TRUE(contains(out, "body 'Hello\\n.\\nRSET\\n.end")) << out << read_file(file);
    EXPECT_TRUE(contains(out, "defects 0")) << out;
    stop_daemon();
}

// The client against the npm smtp-server: the mechanism it picks from what the server
// offers, STARTTLS, the DSN parameters as the server read them, and SIZE refused before
// MAIL.
TEST_F(SmtpOut, ClientAgainstNodeSmtpServer)
{
    if (!openssl_installed())
        GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(tls_make_keyfile(dir_.path(), "mx"));
    const std::string pem = dir_.path() + "/mx.pem";
    struct Server {
        const char *name, *prefix, *options, *connector;
    };
    const std::string creds = "XAUTHUSERNAME=gw\nXAUTHPASSWORD=pw\n";
    const std::vector<Server> servers = {
        {"plain", "46701", R"({"auth":["LOGIN","PLAIN"],"users":{"gw":"pw"}})", "XAUTH=PLAIN LOGIN CRAM-MD5\n"},
        {"login", "46702", R"({"auth":["LOGIN"],"users":{"gw":"pw"}})", "XAUTH=PLAIN LOGIN CRAM-MD5\n"},
        {"cram", "46703", R"({"auth":["CRAM-MD5","LOGIN"],"users":{"gw":"pw"}})", "XAUTH=CRAM-MD5\n"},
        {"tls", "46704", nullptr, "TLS=2\nDSN=1\nDLR_SUPPORT=1\n"},
        {"size", "46705", R"({"size":100})", ""},
        // XOAUTH2 with the connector's token, read from its file once TLS is up.
        {"oauth", "46712", R"({"auth":["XOAUTH2"],"users":{"gw":""},"token":"tok-smtp-4711","tls":"@PEM@"})",
         "TLS=2\nXAUTH=XOAUTH2\n"},
    };
    const std::string spool = dir_.path() + "/spool";
    ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
    write_file(spool + "/oauth.oauth", "{\"access_token\": \"tok-smtp-4711\", \"token_type\": \"smtp\","
                                       " \"expires_in\": 3600}\n");
    std::map<std::string, std::unique_ptr<NodePeer>> peers;
    std::string conns, routes;
    for (const auto &s : servers) {
        auto p = std::make_unique<NodePeer>();
        std::string options = s.options != nullptr ? s.options
                                                   : std::string(R"({"dsn":true,"tls":")") + pem + R"("})";
        if (options.find("@PEM@") != std::string::npos)
            options.replace(options.find("@PEM@"), 5, pem);
        std::string port = p->listen("smtp_server.js", {options});
        ASSERT_FALSE(port.empty()) << s.name;
        conns += std::string("CONNECTOR ") + s.name + " <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                 port + "\nINSTANCES=1\nDOMAIN=gw.example\nPDULOG=1\nSSL_CAFILE=" + dir_.path() +
                 "/mx.crt\n" + s.connector +
                 (std::string(s.connector).find("XAUTH") != std::string::npos ? creds : "") + ">\n";
        routes += std::string("%") + s.prefix + " " + s.name + "\n";
        peers[s.name] = std::move(p);
    }
    ASSERT_NO_FATAL_FAILURE(start(conns, routes, "SPOOLDIR=" + spool + "\n"));

    for (const auto &[name, mech] : {std::pair{"plain", "PLAIN"}, std::pair{"login", "LOGIN"},
                                     std::pair{"cram", "CRAM-MD5"}, std::pair{"oauth", "XOAUTH2"}}) {
        const auto &s = *std::find_if(servers.begin(), servers.end(),
                                      [&](const Server &x) { return std::string(x.name) == name; });
        submit("4600", std::string(s.prefix) + "@x.org", std::string("via ") + name);
        auto auth = peers[name]->expect("auth", 30s);
        EXPECT_EQ(auth["method"], mech) << name << logs();
        EXPECT_EQ(auth["user"], "gw");
        EXPECT_EQ(auth["ok"], "1");
        std::string data = unhex(peers[name]->expect("data", 30s)["hex"]);
        EXPECT_TRUE(contains(data, std::string("via ") + name)) << data << logs();
    }

    // TLS 2: STARTTLS first; the DSN parameters as the server read them.
    submit("4600", "46704@x.org", "secret text", true);
    auto mail = peers["tls"]->expect("mail", 30s);
    EXPECT_EQ(mail["secure"], "1") << logs();
    std::string margs = unhex(mail["args"]);
    EXPECT_TRUE(contains(margs, "\"ret\":\"HDRS\"")) << margs;
    EXPECT_TRUE(contains(margs, "\"envid\":\"")) << margs;
    std::string rargs = unhex(peers["tls"]->expect("rcpt", 30s)["args"]);
    EXPECT_TRUE(contains(rargs, "\"notify\":[\"SUCCESS\",\"FAILURE\"]")) << rargs;
    EXPECT_TRUE(contains(rargs, "\"orcpt\":\"rfc822;46704@x.org\"")) << rargs;
    EXPECT_TRUE(contains(unhex(peers["tls"]->expect("data", 30s)["hex"]), "secret text"));

    // SIZE 100: every mail is longer, so the message fails before MAIL; the receipt says so.
    submit("4600", "46705@x.org", "too big", true);
    auto receipt = esme_.expect("deliver_sm", 60s);
    EXPECT_EQ(receipt["esm"], "4") << logs();
    EXPECT_TRUE(contains(unhex(receipt["sm"]), "stat:UNDELIV")) << unhex(receipt["sm"]);
    EXPECT_TRUE(peers["size"]->expect("mail", 1s).empty()) << "MAIL was sent";
    stop_daemon();

    // The PDU log holds the dialogue, with the AUTH responses masked.
    std::string plain = log("pdu.plain"), login = log("pdu.login"), cram = log("pdu.cram");
    for (const char *line : {"Read 220 ", "Write EHLO gw.example", "Write AUTH PLAIN ***",
                             "Read 235 ", "Write MAIL FROM:<4600@gw.example>",
                             "Write RCPT TO:<46701@x.org>", "Write DATA", "Write From: 4600@gw.example"})
        EXPECT_TRUE(contains(plain, line)) << line << " not in\n" << plain;
    EXPECT_TRUE(contains(login, "Write AUTH LOGIN\n")) << login;
    EXPECT_TRUE(contains(login, "Write ***\n")) << login;
    EXPECT_TRUE(contains(log("pdu.tls"), "Write STARTTLS")) << log("pdu.tls");
    // base64 of PLAIN's "gw\0gw\0pw", of LOGIN's user and password, CRAM-MD5's "gw <digest>".
    for (const char *secret : {"Z3cAZ3cAcHc=", "Z3c=", "cHc=", "Z3cg"})
        EXPECT_FALSE(contains(plain + login + cram, secret)) << secret << " in\n" << plain << login << cram;
    // XOAUTH2's response, base64 of "user=gw\x01auth=Bearer tok-...", begins "dXNlcj1nd".
    std::string oauth = log("pdu.oauth");
    EXPECT_TRUE(contains(oauth, "Write AUTH XOAUTH2")) << oauth;
    EXPECT_FALSE(contains(oauth, "dXNlcj1nd")) << oauth;
}

// A mail server proves its name before the password goes to it: over STARTTLS, a
// self-signed certificate for evil.example, or one that chains to SSL_CAFILE but names
// another host, gets no AUTH and no mail, and the log says why; a certificate for the host
// dialled that chains to SSL_CAFILE gets both. With TLS=1, a server that offers no STARTTLS
// (someone in the middle stripped it) gets no AUTH in the clear either.
TEST_F(SmtpOut, TlsServerMustProveItsNameBeforeAuth)
{
    if (!openssl_installed())
        GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(tls_make_keyfile(dir_.path(), "evil.example", "DNS:evil.example"));
    ASSERT_TRUE(tls_make_keyfile(dir_.path(), "mx"));
    const struct {
        const char *name, *prefix, *cert, *cafile;
        const char *logged; // why it was refused, or nullptr: AUTH and mail go
    } cases[] = {
        {"untrusted", "46721", "evil.example", nullptr, "' refused: self-signed certificate"},
        {"misnamed", "46722", "evil.example", "evil.example", "' refused: IP address mismatch"},
        {"stripped", "46723", nullptr, nullptr, "TLS not supported by remote server, no AUTH"},
        {"trusted", "46724", "mx", "mx", nullptr},
    };
    std::map<std::string, std::unique_ptr<NodePeer>> peers;
    std::string conns, routes;
    for (const auto &c : cases) {
        auto p = std::make_unique<NodePeer>();
        std::string options = R"({"auth":["PLAIN"],"users":{"gw":"pw-4711"}})";
        if (c.cert != nullptr)
            options.insert(options.size() - 1, R"(,"tls":")" + dir_.path() + "/" + c.cert + R"(.pem")");
        std::string port = p->listen("smtp_server.js", {options});
        ASSERT_FALSE(port.empty()) << c.name;
        conns += std::string("CONNECTOR ") + c.name +
                 " <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + port +
                 "\nINSTANCES=1\nDOMAIN=gw.example\nTLS=1\nXAUTH=PLAIN\nXAUTHUSERNAME=gw\n"
                 "XAUTHPASSWORD=pw-4711\n" +
                 (c.cafile != nullptr ? "SSL_CAFILE=" + dir_.path() + "/" + c.cafile + ".crt\n"
                                      : "") +
                 ">\n";
        routes += std::string("%") + c.prefix + " " + c.name + "\n";
        peers[c.name] = std::move(p);
    }
    ASSERT_NO_FATAL_FAILURE(start(conns, routes));
    for (const auto &c : cases)
        submit("4600", std::string(c.prefix) + "@x.org", std::string("text for ") + c.name);

    auto auth = peers["trusted"]->expect("auth", 30s);
    EXPECT_EQ(auth["ok"], "1") << logs();
    auto mail = peers["trusted"]->expect("mail", 30s);
    EXPECT_EQ(mail["secure"], "1") << logs();
    for (const auto &c : cases) {
        if (c.logged == nullptr)
            continue;
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(wait_until([&] { return contains(logs(), c.logged); }, 30s)) << logs();
        EXPECT_TRUE(peers[c.name]->expect("auth", 1s).empty()) << "AUTH was sent";
        EXPECT_TRUE(peers[c.name]->expect("mail", 1s).empty()) << "the mail was sent";
    }
    EXPECT_FALSE(contains(logs(), "pw-4711")) << "the password reached a log";
}

// The client against python's aiosmtpd: the envelope and the mail text as it read them.
// An SMS address with a non-ASCII domain (Latin-1 from the SMPP client) goes to a server
// with SMTPUTF8 in UTF-8 and to one without as Punycode.
TEST_F(SmtpOut, ClientAgainstAiosmtpd)
{
    if (system("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-aiosmtpd is not installed";
    const std::string out = (dir_ / "aio.out").string();
    write_file(dir_ / "aio.py",
               "import sys, time\n"
               "from aiosmtpd.controller import Controller\n"
               "out = open(sys.argv[1], 'w', buffering=1)\n"
               "class H:\n"
               "    def __init__(self, name): self.name = name\n"
               "    async def handle_DATA(self, server, session, envelope):\n"
               "        out.write('%s mail %s %s\\n' % (self.name, envelope.mail_from, ' '.join(envelope.mail_options)))\n"
               "        out.write('%s rcpt %s\\n' % (self.name, ' '.join(envelope.rcpt_tos)))\n"
               "        out.write('%s data %s\\n' % (self.name, envelope.original_content.hex()))\n"
               "        return '250 2.0.0 Ok: queued as AIO1'\n"
               "Controller(H('utf8'), hostname='127.0.0.1', port=int(sys.argv[2]), enable_SMTPUTF8=True).start()\n"
               "Controller(H('ascii'), hostname='127.0.0.1', port=int(sys.argv[3]), enable_SMTPUTF8=False).start()\n"
               "out.write('listening\\n')\n"
               "while True: time.sleep(1)\n");
    int port = free_port(), port2 = free_port();
    ASSERT_GT(port, 0);
    ASSERT_GT(port2, 0);
    ChildProgram aio({"/usr/bin/python3", (dir_ / "aio.py").string(), out, std::to_string(port),
                      std::to_string(port2)});
    ASSERT_TRUE(wait_until([&] { return contains(read_file(out), "listening"); }, 30s));
    ASSERT_NO_FATAL_FAILURE(start("CONNECTOR aio <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                                      std::to_string(port) + "\nINSTANCES=1\nDOMAIN=gw.example\n>\n"
                                      "CONNECTOR aioascii <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                                      std::to_string(port2) + "\nINSTANCES=1\nDOMAIN=gw.example\n>\n",
                                  "%46706 aio\n%46707 aioascii\n"));
    // The ESME writes the "ü" it is given as the single byte 0xFC.
    submit("4600", "46706@b\xC3\xBC" "cher.example", "to aiosmtpd\n.\n");
    submit("4600", "46707@b\xC3\xBC" "cher.example", "to the other one");
    ASSERT_TRUE(wait_until([&] {
        std::string got = read_file(out);
        return contains(got, "utf8 data ") && contains(got, "ascii data ");
    }, 30s)) << logs() << read_file(out);
    std::string got = read_file(out);
    EXPECT_TRUE(contains(got, "utf8 mail 4600@gw.example SMTPUTF8")) << got;
    EXPECT_TRUE(contains(got, "utf8 rcpt 46706@b\xC3\xBC" "cher.example\n")) << got;
    EXPECT_TRUE(contains(got, "ascii rcpt 46707@xn--bcher-kva.example\n")) << got;
    size_t d = got.find("utf8 data ");
    std::string text = unhex(got.substr(d + 10, got.find('\n', d) - d - 10));
    EXPECT_TRUE(contains(text, "\r\n\r\nto aiosmtpd\r\n=2E\r\n")) << text;
    stop_daemon();
}

// Refusals against the retry rule: a permanent refusal (550) fails the message at once with
// a receipt, a temporary one (451) keeps it for another attempt; after each the client
// resets the envelope and the connection carries the next mail.
TEST_F(SmtpOut, RefusalsAndRetries)
{
    if (system("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-aiosmtpd is not installed";
    const std::string out = (dir_ / "aio.out").string();
    write_file(dir_ / "aio.py",
               "import sys, time\n"
               "from aiosmtpd.controller import Controller\n"
               "out = open(sys.argv[1], 'w', buffering=1)\n"
               "refuse = {'46708': '550 5.1.1 no such user', '46709': '451 4.3.0 try later'}\n"
               "class H:\n"
               "    async def handle_RCPT(self, server, session, envelope, address, options):\n"
               "        reply = refuse.get(address[:5], '250 OK')\n"
               "        out.write('%d rcpt %s %s\\n' % (session.peer[1], address, reply[:3]))\n"
               "        if reply[:3] == '250': envelope.rcpt_tos.append(address)\n"
               "        return reply\n"
               "    async def handle_RSET(self, server, session, envelope):\n"
               "        out.write('%d rset\\n' % session.peer[1])\n"
               "        return '250 OK'\n"
               "    async def handle_DATA(self, server, session, envelope):\n"
               "        out.write('%d data %s\\n' % (session.peer[1], ' '.join(envelope.rcpt_tos)))\n"
               "        return '250 OK'\n"
               "Controller(H(), hostname='127.0.0.1', port=int(sys.argv[2])).start()\n"
               "out.write('listening\\n')\n"
               "while True: time.sleep(1)\n");
    int port = free_port();
    ASSERT_GT(port, 0);
    ChildProgram aio({"/usr/bin/python3", (dir_ / "aio.py").string(), out, std::to_string(port)});
    ASSERT_TRUE(wait_until([&] { return contains(read_file(out), "listening"); }, 30s));
    std::string conns;
    for (const char *name : {"perm", "temp"})
        conns += std::string("CONNECTOR ") + name + " <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                 std::to_string(port) + "\nINSTANCES=1\nDOMAIN=gw.example\nDLR_SUPPORT=1\n>\n";
    ASSERT_NO_FATAL_FAILURE(start(conns, "%46708 perm\n%46711 perm\n%46709 temp\n"));
    auto submit_id = [&](const std::string &dst, const std::string &text) {
        esme_.send("submitrd 4600 " + dst + " " + hex_upper(text));
        auto resp = esme_.expect("submit_sm_resp", 30s);
        EXPECT_EQ(resp["status"], "0") << logs();
        return resp["message_id"];
    };
    // The connection (the client's port) each line of the server's record came on.
    auto peer_of = [](const std::string &got, const std::string &what) {
        size_t at = got.find(what);
        if (at == std::string::npos)
            return std::string();
        size_t bol = got.rfind('\n', at);
        bol = bol == std::string::npos ? 0 : bol + 1;
        return got.substr(bol, got.find(' ', bol) - bol);
    };

    // 451 first: the message waits for another attempt, so no receipt comes for it.
    submit_id("46709@x.org", "refused for now");
    ASSERT_TRUE(wait_until([&] { return contains(read_file(out), "46709@x.org 451"); }, 30s))
        << read_file(out) << logs();
    std::string temp = peer_of(read_file(out), "46709@x.org 451");
    ASSERT_TRUE(wait_until([&] { return contains(read_file(out), temp + " rset"); }, 30s))
        << read_file(out);

    // 550: failed at once, its receipt is the first the ESME gets.
    std::string perm_id = submit_id("46708@x.org", "refused for good");
    auto receipt = esme_.expect("deliver_sm", 60s);
    EXPECT_EQ(receipt["receipted"], perm_id) << logs();
    EXPECT_TRUE(contains(unhex(receipt["sm"]), "stat:UNDELIV")) << unhex(receipt["sm"]) << logs();
    ASSERT_TRUE(wait_until([&] { return contains(read_file(out), "46708@x.org 550"); }, 30s));
    std::string perm = peer_of(read_file(out), "46708@x.org 550");
    ASSERT_TRUE(wait_until([&] { return contains(read_file(out), perm + " rset"); }, 30s))
        << read_file(out);

    // The connection reset after the refusal carries the next mail.
    submit_id("46711@x.org", "next on the same connection");
    ASSERT_TRUE(wait_until([&] { return contains(read_file(out), "data 46711@x.org"); }, 30s))
        << read_file(out) << logs();
    EXPECT_EQ(peer_of(read_file(out), "data 46711@x.org"), perm) << read_file(out);
    EXPECT_FALSE(contains(log("connector.temp"), "(dlr)")) << log("connector.temp");
    stop_daemon();
}

// Notices of a real mail server's kind come back to a LOCALDOMAINS connector from <>, from
// an address outside LOCALIPS, and become the sender's receipts, each once: the success
// notice and the bounce, laid out as Postfix writes them. A notice that names the message
// without the secret of its envelope id, or with another secret, is refused and reaches no
// one; so is a notice for a message already reported, and any other mail from <>.
TEST_F(SmtpOut, MailServerNoticesReachTheSenderOnce)
{
    if (!system_program_installed("swaks"))
        GTEST_SKIP() << "swaks is not installed";
    NodePeer mx;
    std::string mxport = mx.listen("smtp_server.js", {R"({"dsn":true})"});
    ASSERT_FALSE(mxport.empty());
    int in = free_port();
    ASSERT_GT(in, 0);
    ASSERT_NO_FATAL_FAILURE(start(
        "CONNECTOR mail <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + mxport +
            "\nINSTANCES=1\nDOMAIN=gw.example\nDSN=1\n>\n"
            "CONNECTOR mailin <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
            std::to_string(in) + "\nINSTANCES=2\nLOCALDOMAINS=gw.example\nLOCALIPS=192.0.2.1\n>\n",
        "%4670 mail\n"));
    // Two messages asking for receipts, and the envelope id each went out with.
    std::map<std::string, std::string> envid; // message id -> envelope id
    std::vector<std::string> ids;
    for (const char *dst : {"46701@x.org", "46702@x.org"}) {
        esme_.send(std::string("submitrd 4600 ") + dst + " " + hex_upper("report me"));
        auto resp = esme_.expect("submit_sm_resp", 30s);
        ASSERT_EQ(resp["status"], "0") << logs();
        auto mail = mx.expect("mail", 30s);
        ASSERT_FALSE(mail.empty()) << logs();
        ASSERT_EQ(unhex(mail["from"]), "4600@gw.example");
        std::string id = json_text(unhex(mail["args"]), "envid");
        ASSERT_EQ(id.rfind("QE", 0), 0u) << unhex(mail["args"]);
        ASSERT_NE(id.find('.'), std::string::npos) << id;
        ASSERT_FALSE(mx.expect("data", 30s).empty());
        envid[resp["message_id"]] = id;
        ids.push_back(resp["message_id"]);
    }
    const std::string first = envid[ids[0]], second = envid[ids[1]];
    const std::string bare = first.substr(0, first.find('.'));
    std::string other = first;
    other.back() = other.back() == '0' ? '1' : '0';
    const struct {
        const char *what;
        std::string text;
        const char *reply;
    } notices[] = {
        {"the message id alone", postfix_notice(true, bare, "46701@x.org"), "591"},
        {"another secret", postfix_notice(true, other, "46701@x.org"), "591"},
        {"no notice at all", "Subject: hello\r\n\r\nnot a notice\r\n", "591"},
        {"delivered", postfix_notice(true, first, "46701@x.org"), "250"},
        {"delivered again", postfix_notice(true, first, "46701@x.org"), "591"},
        {"bounced", postfix_notice(false, second, "46702@x.org"), "250"},
    };
    int n = 0;
    for (const auto &k : notices) {
        std::string file = (dir_ / ("notice" + std::to_string(n++) + ".eml")).string();
        write_file(file, k.text);
        std::string out = shell_output("swaks --server 127.0.0.1 --port " + std::to_string(in) +
                                       " --helo mx.example.org --from '<>' --to 4600@gw.example --data @" + file);
        // The server's answer to the text: the line after swaks's final dot.
        size_t dot = out.find("\n -> .\n");
        ASSERT_NE(dot, std::string::npos) << k.what << "\n" << out;
        EXPECT_EQ(out.substr(dot + 7 + 4, 3), k.reply) << k.what << "\n" << out << logs();
    }
    expect_delivered_and_undelivered(ids);
    stop_daemon();
}

// A private Postfix on loopback ports in its own directories: it takes the gateway's mail,
// discards what goes to ok.test, bounces what goes to fail.test, and sends its notices for
// gw.example back to the gateway's incoming port. Postfix starts only as root.
class Postfix {
public:
    static bool usable()
    {
        return getuid() == 0 && access("/usr/lib/postfix/sbin/master", X_OK) == 0 &&
               system_program_installed("postfix") && shell_output("id -u postfix").find_first_of("0123456789") == 0;
    }

    // False (with the reason in why()) when it did not start.
    bool start(int port, int notices_port)
    {
        namespace fs = std::filesystem;
        // Postfix's daemons run as user postfix: they must reach the queue.
        chmod(dir_.c_str(), 0755);
        fs::create_directories(dir_ / "etc");
        fs::create_directories(dir_ / "spool");
        fs::create_directories(dir_ / "data");
        shell_output("chown postfix " + (dir_ / "data").string());
        const std::string d = dir_.path();
        write_file(dir_ / "etc/main.cf",
                   "compatibility_level = 3.6\n"
                   "queue_directory = " + d + "/spool\n"
                   "data_directory = " + d + "/data\n"
                   "maillog_file_prefixes = " + d + "\n"
                   "maillog_file = " + d + "/maillog\n"
                   "mail_owner = postfix\n"
                   "setgid_group = postdrop\n"
                   "myhostname = mx.example.org\n"
                   "mydomain = example.org\n"
                   "mydestination =\n"
                   "inet_interfaces = 127.0.0.1\n"
                   "inet_protocols = ipv4\n"
                   "mynetworks = 127.0.0.0/8\n"
                   "smtputf8_enable = no\n"
                   "alias_maps =\n"
                   "alias_database =\n"
                   "smtp_host_lookup = native\n"
                   "smtpd_reject_unlisted_recipient = no\n"
                   "transport_maps = inline:{ { gw.example = smtp:[127.0.0.1]:" +
                       std::to_string(notices_port) +
                       " }, { ok.test = discard:delivered }, "
                       "{ fail.test = error:5.1.1 no such user } }\n");
        write_file(dir_ / "etc/master.cf",
                   "127.0.0.1:" + std::to_string(port) + " inet n - n - - smtpd\n"
                   "cleanup unix n - n - 0 cleanup\n"
                   "qmgr unix n - n 300 1 qmgr\n"
                   "rewrite unix - - n - - trivial-rewrite\n"
                   "bounce unix - - n - 0 bounce\n"
                   "defer unix - - n - 0 bounce\n"
                   "trace unix - - n - 0 bounce\n"
                   "verify unix - - n - 1 verify\n"
                   "proxymap unix - - n - - proxymap\n"
                   "smtp unix - - n - - smtp\n"
                   "error unix - - n - - error\n"
                   "retry unix - - n - - error\n"
                   "discard unix - - n - - discard\n"
                   "anvil unix - - n - 1 anvil\n"
                   "scache unix - - n - 1 scache\n"
                   "postlog unix-dgram n - n - 1 postlogd\n");
        out_ = shell_output("postfix -c " + d + "/etc start");
        started_ = true;
        for (int i = 0; i < 300; i++) {
            if (port_accepts(port))
                return true;
            usleep(20000);
        }
        return false;
    }

    ~Postfix()
    {
        if (started_)
            shell_output("postfix -c " + dir_.path() + "/etc stop");
    }

    std::string why() { return out_ + "\n" + read_file(dir_ / "maillog"); }

private:
    TempDir dir_{"zovpostfix"};
    std::string out_;
    bool started_ = false;
};

// Postfix's own notices, not hand-made ones: a mail it delivers and a mail it bounces each
// come back from <> as a delivery status notification, are matched by their envelope id, and
// reach the sender as one receipt each.
TEST_F(SmtpOut, PostfixNoticesBecomeReceipts)
{
    if (!Postfix::usable())
        GTEST_SKIP() << "Postfix cannot be started here (it is missing, or this is not root)";
    int mxport = free_port(), in = free_port();
    ASSERT_GT(mxport, 0);
    ASSERT_GT(in, 0);
    Postfix mx;
    ASSERT_TRUE(mx.start(mxport, in)) << mx.why();
    ASSERT_NO_FATAL_FAILURE(start(
        "CONNECTOR mail <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
            std::to_string(mxport) + "\nINSTANCES=1\nDOMAIN=gw.example\nDSN=1\n>\n"
            "CONNECTOR mailin <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
            std::to_string(in) + "\nINSTANCES=2\nLOCALDOMAINS=gw.example\nLOCALIPS=192.0.2.1\n>\n",
        "%4670 mail\n"));
    std::vector<std::string> ids;
    for (const char *dst : {"46701@ok.test", "46702@fail.test"}) {
        esme_.send(std::string("submitrd 4600 ") + dst + " " + hex_upper("report me"));
        auto resp = esme_.expect("submit_sm_resp", 30s);
        ASSERT_EQ(resp["status"], "0") << logs();
        ids.push_back(resp["message_id"]);
    }
    expect_delivered_and_undelivered(ids, mx.why());
    stop_daemon();
}

// Every mail of a session carries the user who logged in at its start, not only the first:
// both reach the next server with their X-ZOV-Option-USERNAME.
TEST_F(SmtpOut, EachMailOfASessionKeepsItsUser)
{
    if (!system_program_installed("python3"))
        GTEST_SKIP() << "python3 is not installed";
    NodePeer mx;
    std::string mxport = mx.listen("smtp_server.js", {"{}"});
    ASSERT_FALSE(mxport.empty());
    int in = free_port();
    ASSERT_GT(in, 0);
    ASSERT_NO_FATAL_FAILURE(start(
        "CONNECTOR relay <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + mxport +
            "\nINSTANCES=1\nDOMAIN=gw.example\nSUBADDRESS=inbox@x.org\n>\n"
            "CONNECTOR mailin <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
            std::to_string(in) + "\nINSTANCES=2\nXAUTH=PLAIN\nUSERS=" + (dir_ / "users.txt").string() +
            "\n>\n",
        "%4680 relay\n"));
    write_file(dir_ / "two.py",
               "import smtplib, sys\n"
               "s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]))\n"
               "s.login('esme', 'secret')\n"
               "for n in ('1', '2'):\n"
               "    print(s.sendmail('4600@b.org', ['4680' + n + '@x.org'], 'Subject: m' + n + '\\r\\n\\r\\nmail ' + n))\n"
               "s.quit()\n");
    std::string out = shell_output("python3 " + (dir_ / "two.py").string() + " " + std::to_string(in));
    EXPECT_TRUE(contains(out, "{}\n{}")) << out << logs();
    for (int i = 0; i < 2; i++) {
        std::string data = unhex(mx.expect("data", 30s)["hex"]);
        EXPECT_TRUE(contains(data, "X-ZOV-Option-USERNAME: esme\r\n"))
            << "mail " << i + 1 << "\n" << data << logs();
    }
    stop_daemon();
}

// A second zovd in a directory of its own, started in the foreground and stopped with
// SIGTERM; its logs for failure messages.
struct OtherZovd {
    TempDir dir{"zovdpeer"};
    pid_t pid = -1;
    bool start(const std::string &cfg, int key)
    {
        std::filesystem::create_directories(dir / "log");
        write_file(dir / "server.cfg", "SHMKEY=" + std::to_string(key) + "\n" + cfg);
        pid = fork();
        if (pid == 0) {
            std::string zovdir = "ZOVDIR=" + dir.path();
            std::string logdir = "ZOVLOGDIR=" + (dir / "log").string();
            std::vector<char *> envp;
            for (char **e = environ; *e != nullptr; e++)
                if (strncmp(*e, "ZOV", 3) != 0)
                    envp.push_back(*e);
            envp.push_back(zovdir.data());
            envp.push_back(logdir.data());
            envp.push_back(nullptr);
            std::string out = (dir / "daemon.out").string();
            if (freopen(out.c_str(), "w", stdout) == nullptr || dup2(1, 2) < 0 ||
                chdir(dir.c_str()) != 0)
                _exit(126);
            char *argv[] = {const_cast<char *>(ZOVD_BIN), const_cast<char *>("--fg"), nullptr};
            execve(ZOVD_BIN, argv, envp.data());
            _exit(127);
        }
        return wait_until([&] { return contains(read_file(dir / "log" / "general"), "zovd started"); },
                          30s);
    }
    std::string logs() const
    {
        std::string all;
        for (const auto &e : std::filesystem::directory_iterator(dir / "log"))
            all += "== peer " + e.path().filename().string() + "\n" + read_file(e.path());
        return all;
    }
    int stop()
    {
        if (pid <= 0)
            return 0;
        kill(pid, SIGTERM);
        int code = wait_exit(pid, 60s);
        pid = -1;
        return code;
    }
    ~OtherZovd() { stop(); }
};

// Gateway to gateway: zovd A relays an ESME's SMS as mail to zovd B, which reads the
// options and the user data header back and sends the message on to an SMSC; the SMSC's
// receipt becomes B's DSN-form report mail to A, and A's delivery receipt to the ESME.
TEST_F(SmtpOut, GatewayToGateway)
{
    NodePeer smsc;
    std::string smscport = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(smscport.empty());
    smsc.send("receipts DELIVRD 2");
    ASSERT_FALSE(smsc.expect("ok").empty());
    int a_in = free_port(), b_in = free_port();
    ASSERT_GT(a_in, 0);
    ASSERT_GT(b_in, 0);

    OtherZovd b;
    write_file(b.dir / "routes.txt", "%4670 out\n%4600 dsnout\n");
    ASSERT_TRUE(b.start("ROUTING=" + (b.dir / "routes.txt").string() +
                            "\nCONNECTOR mailin <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                            std::to_string(b_in) + "\nINSTANCES=2\nDSN=1\n>\n"
                            "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                            smscport + "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\nROUTEDLR=dsnout\n>\n"
                            "CONNECTOR dsnout <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                            std::to_string(a_in) + "\nINSTANCES=1\nDSN=1\nDOMAIN=gw-b.example\n>\n",
                        key_ + 1))
        << b.logs();

    // B's message ids run ahead of A's: a report matched by anything but the envelope id
    // would find no message at A.
    if (system_program_installed("swaks")) {
        shell_output("swaks --server 127.0.0.1 --port " + std::to_string(b_in) +
            " --from x@y.org --to 4670009@gw-b.example --body first");
        ASSERT_FALSE(smsc.expect("submit_sm", 60s).empty()) << b.logs();
    }

    // A: the report mail names the envelope id A gave its mail, which B kept.
    ASSERT_NO_FATAL_FAILURE(start(
        "CONNECTOR mailout <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
            std::to_string(b_in) + "\nINSTANCES=1\nDSN=1\nDOMAIN=gw-a.example\n>\n"
            "CONNECTOR mailin <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
            std::to_string(a_in) + "\nINSTANCES=2\n>\n",
        "%4670 mailout\n"));
    // A concatenated part: its user data header goes along as X-ZOV-Option-UDH.
    const std::string udh = std::string("\x05\x00\x03\x2A\x02\x01", 6);
    esme_.send("submitudh 4600 4670001 " + hex_upper(udh + "over the mail"));
    auto resp = esme_.expect("submit_sm_resp", 30s);
    ASSERT_EQ(resp["status"], "0") << logs();

    auto sent = smsc.expect("submit_sm", 60s);
    ASSERT_FALSE(sent.empty()) << logs() << b.logs();
    EXPECT_EQ(unhex(sent["sm"]), udh + "over the mail") << sent["sm"];
    EXPECT_EQ(sent["esm"], "64") << "the header is marked";
    EXPECT_EQ(sent["regdel"], "1") << "the report request went along";

    auto receipt = esme_.expect("deliver_sm", 60s);
    ASSERT_FALSE(receipt.empty()) << logs() << b.logs();
    EXPECT_EQ(receipt["esm"], "4");
    EXPECT_EQ(receipt["receipted"], resp["message_id"]);
    EXPECT_TRUE(contains(unhex(receipt["sm"]), "stat:DELIVRD")) << unhex(receipt["sm"]);
    EXPECT_EQ(b.stop(), 0) << b.logs();
    stop_daemon();
}

} // namespace
