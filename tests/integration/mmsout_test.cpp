// zovd sending MMS to a relay stub (python's http.server): a short message from an SMPP
// ESME routed to an MM1 connector, and a mail received on an SMTP connector whose default
// type is MMS, both reach the relay as an m-send-req that tshark's mmse dissector reads.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "message/mgpkeys.h"
#include "support/httpclient.h"
#include "support/mgpclient.h"
#include "support/mmsstub.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/wapdump.h"
#include "support/zovdproc.h"

using namespace std::chrono_literals;

namespace {

// Runs zovd against HTTP stubs that record what they are sent and give a canned reply, then looks
// for the message in the recorded bytes. Each test makes its stubs first, because their URLs go
// into the connector configuration, then writes routes and users, starts the daemon and submits.
// The destination prefix picks the outgoing connector, so the numbers a test uses must agree with
// its routes.txt. The two MM1 tests share the start and check helpers; the MGP test writes its own
// configuration and checks its two stubs itself.
class MmsRelayOut : public ZovdProcess {
protected:
    MmsRelayOut() : ZovdProcess(ZOVD_BIN, "zovdmmsout", 0x7D200000) {}

    // zovd with the given incoming connectors and the MM1 connector `mms' on the stub, to
    // which 4670... is routed.
    void start(const std::string &stub_url, const std::string &incoming)
    {
        // All files must be in place before start_daemon, as the configuration names them by path.
        // A test whose incoming connector does not set USERS simply leaves users.txt unused.
        write_file(dir_ / "routes.txt", "%4670 mms\n");
        write_file(dir_ / "users.txt", "client Kx9-pass\n");
        config("ROUTING=" + (dir_ / "routes.txt").string() + "\n" + incoming +
               "CONNECTOR mms <\nPROTOCOL=MM1\nTYPE=OUTGOING\nADDRESS=" + stub_url + "\nINSTANCES=1\n>\n");
        start_daemon(0);
    }
    // The m-send-req the stub got, as tshark reads it.
    void expect_send_req(const Stub &stub, const std::string &to, const std::string &content)
    {
        std::vector<std::string> reqs;
        // The sender's acknowledgement does not show that the relay has been reached, so this
        // polls for up to 30 seconds. A failed ASSERT leaves only this helper, not the test that
        // called it; both callers make it their last step.
        ASSERT_TRUE(wait_until([&] {
            reqs = stub.requests();
            return !reqs.empty();
        }, 30000ms)) << logs();
        // A recorded request is one string: protocol, path, content type and, after the last
        // blank, the body in hex. rfind with position 0 can match only at the start, so this is a
        // prefix test.
        ASSERT_EQ(reqs[0].rfind("HTTP/1.1 /mms application/vnd.wap.mms-message ", 0), 0u) << reqs[0];
        std::string pdu = unhex(reqs[0].substr(reqs[0].rfind(' ') + 1));
        EXPECT_NE(pdu.find(content), std::string::npos);
        // The content check above needs no outside tool. Without tshark the header checks are left
        // out and the test still passes.
        if (!wapdump_have_tshark())
            return;
        WapDecoded d = wapdump_mm1(pdu, {"mmse.message_type", "mmse.to"});
        EXPECT_EQ(d.malformed, "") << d.verbose;
        EXPECT_EQ(d.fields["mmse.message_type"], "0x80") << d.verbose;
        EXPECT_NE(d.fields["mmse.to"].find(to), std::string::npos) << d.verbose;
    }
};

// The reply is fixed before zovd sends anything, so its transaction id is not taken from the
// request.
std::string send_conf_reply()
{
    // m-send-conf, Transaction-ID "t", version 1.0, response status Ok, message id "relay-1".
    return "[{\"status\": 200, \"hex\": \"8c819874008d9092808b72656c61792d3100\"}]";
}

} // namespace

TEST_F(MmsRelayOut, SmppMessageLeavesAsMm1)
{
    // The ESME script runs in node and the relay stub in python; lacking either, the test is
    // skipped rather than failed.
    if (!node_installed() || !program_installed("python3"))
        GTEST_SKIP() << "node and python3 needed";
    Stub stub(dir_, "relay", send_conf_reply());
    ASSERT_GT(stub.port, 0);
    int smppport = free_port();
    ASSERT_GT(smppport, 0);
    ASSERT_NO_FATAL_FAILURE(start(stub.url(), "CONNECTOR smpp <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                                                  std::to_string(smppport) + "\nINSTANCES=1\nUSERS=" +
                                                  (dir_ / "users.txt").string() + "\n>\n"));
    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(smppport), "client", "Kx9-pass", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();
    // The text goes to the script in hex, so its blank cannot split the command. 46700005 begins
    // with 4670 and so takes the route to the MM1 connector.
    esme.send("submit 4600000 46700005 " + hex_upper("hello relay"));
    ASSERT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0") << logs();
    expect_send_req(stub, "46700005", "hello relay");
}

TEST_F(MmsRelayOut, MailToAnMmsConnectorLeavesAsMm1)
{
    if (!program_installed("swaks") || !program_installed("python3"))
        GTEST_SKIP() << "swaks and python3 needed";
    Stub stub(dir_, "relay", send_conf_reply());
    ASSERT_GT(stub.port, 0);
    int smtpport = free_port();
    ASSERT_GT(smtpport, 0);
    // This connector sets no USERS, and swaks below gives no login. DEFAULT_MSGTYPE=MMS is what
    // makes the mail an MMS.
    ASSERT_NO_FATAL_FAILURE(start(stub.url(), "CONNECTOR mail <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                                                  std::to_string(smtpport) + "\nINSTANCES=1\nDEFAULT_MSGTYPE=MMS\n>\n"));
    write_file(dir_ / "pic.gif", "GIF89a-picture");
    // The part of the recipient before the @ is the number: 4670001 matches the 4670 route and is
    // what the To check looks for later. The attachment only has to be findable: its bytes must
    // come out of the mail's encoding unchanged to be seen in the PDU.
    ProgramRun r = run_program({"swaks", "--server", "127.0.0.1", "--port", std::to_string(smtpport),
                                "--helo", "client.test", "--from", "4600000@b.org", "--to", "4670001@x.org",
                                "--header", "Subject: pic", "--body", "see the picture",
                                "--attach-type", "image/gif", "--attach", "@" + (dir_ / "pic.gif").string()});
    EXPECT_TRUE(contains(r.out, "250 Message accepted")) << r.out << r.err << logs();
    expect_send_req(stub, "4670001", "GIF89a-picture");
}

// An MMS submitted over MGP leaves over MM7 and over PAP with its content.
TEST_F(MmsRelayOut, MgpMmsLeavesOverMm7AndPap)
{
    if (!program_installed("python3"))
        GTEST_SKIP() << "python3 needed";
    // Each stub answers in the form of its own protocol, with a success code and a message id, so
    // that zovd can take the submission as accepted.
    Stub mm7(dir_, "mm7",
             "[{\"status\": 200, \"body\": \"<?xml version='1.0'?><env:Envelope "
             "xmlns:env='http://schemas.xmlsoap.org/soap/envelope/'><env:Body><SubmitRsp><Status>"
             "<StatusCode>1000</StatusCode></Status><MessageID>mm7-relay-9</MessageID></SubmitRsp>"
             "</env:Body></env:Envelope>\"}]");
    Stub pap(dir_, "pap",
             "[{\"status\": 202, \"body\": \"<?xml version='1.0'?><pap><push-response push-id='pap-relay-9'>"
             "<response-result code='1001' desc='Accepted'/></push-response></pap>\"}]");
    ASSERT_GT(mm7.port, 0);
    ASSERT_GT(pap.port, 0);
    int mgpport = free_port();
    ASSERT_GT(mgpport, 0);
    // Different prefixes send the two otherwise equal messages to different connectors: 4671001 to
    // mm7 and 4672001 to pap.
    write_file(dir_ / "routes.txt", "%4671 mm7\n%4672 pap\n");
    write_file(dir_ / "users.txt", "alice secret\n");
    config("ROUTING=" + (dir_ / "routes.txt").string() + "\n" +
           "CONNECTOR mgp <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(mgpport) +
           "\nINSTANCES=1\nUSERS=" + (dir_ / "users.txt").string() + "\n>\n" +
           "CONNECTOR mm7 <\nPROTOCOL=MM7\nTYPE=OUTGOING\nADDRESS=" + mm7.url() + "\nINSTANCES=1\nLOGLEVEL=5\n>\n" +
           "CONNECTOR pap <\nPROTOCOL=PAP\nTYPE=OUTGOING\nADDRESS=" + pap.url() + "\nINSTANCES=1\nLOGLEVEL=5\n>\n");
    start_daemon(0);
    MgpClient c;
    ASSERT_TRUE(c.connect(mgpport));
    ASSERT_EQ(c.logon("alice", "secret").rc(), 0) << logs();
    // Text values in the PDU end with a zero byte. It is added as a counted string, since a plain
    // "\0" literal would append nothing.
    auto txt = [](const std::string &s) { return s + std::string(1, '\0'); };
    // One text part "t.txt" saying "Hello relay".
    std::string body = std::string("\x01\x08\x0B\x83\x8E", 5) + txt("t.txt") + "Hello relay";
    for (const char *dest : {"4671001", "4672001"}) {
        std::string pdu = std::string("\x8C\x80\x98", 3) + txt("tx1") + "\x8D\x90" + "\x97" +
                          txt(std::string(dest) + "/TYPE=PLMN") + "\x84\xA3" + body;
        MgpOp r = c.call(2, {{MGP_KEY_MSGTYPE, "7"}, {MGP_KEY_SOURCEADDR, "4600000"}, {MGP_KEY_MESSAGE, pdu}});
        EXPECT_EQ(r.rc(), 0) << logs();
    }
    // Both messages are in before either stub is looked at, so it does not matter which is
    // delivered first.
    for (const Stub *s : {&mm7, &pap}) {
        std::vector<std::string> reqs;
        ASSERT_TRUE(wait_until([&] {
            reqs = s->requests();
            return !reqs.empty();
        }, 30000ms)) << logs();
        std::string posted = unhex(reqs[0].substr(reqs[0].rfind(' ') + 1));
        EXPECT_NE(posted.find("Hello relay"), std::string::npos) << posted;
    }
    // Indexing [0] is sound here because the loop has asserted that each stub holds a request. The
    // two connectors differ in HTTP version: MM7 posts with 1.0, PAP with 1.1.
    EXPECT_NE(mm7.requests()[0].find("HTTP/1.0 /mms multipart/related"), std::string::npos);
    EXPECT_NE(pap.requests()[0].find("HTTP/1.1 /mms multipart/related"), std::string::npos);
}
