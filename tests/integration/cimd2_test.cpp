// zovd as a process with CIMD2 connectors between scripted peers that frame their own
// operations: a client application on the incoming connector `in' and an SMSC behind the
// outgoing connector `out'. Messages of the client to 4670... go to the SMSC; messages of
// the SMSC to 4690... go to the client's user. The session cases run over CIMD2, CIMD2S
// (TLS with certificates made at test time), SMSCI with its prompt and SMSCIS, on the
// instance threads and on the connector state machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/cimd2chars.h"
#include "support/cimd2wire.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/peerconn.h"
#include "support/testutil.h"
#include "support/tlspeer.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

enum Op {
    LOGIN = 1, LOGOUT = 2, SUBMIT = 3, ENQUIRE = 4, DELIVERY_REQUEST = 5, CANCEL = 6,
    DELIVER = 20, STATUS_REPORT = 23, ALIVE = 40,
};
enum Par {
    USERIDENTITY = 10, PASSWORD = 11, DESTADDR = 21, ORIGADDR = 23, DCS = 30, UDH = 32,
    USERDATA = 33, USERDATABINARY = 34, VPREL = 50, VPABS = 51, STATUSREPORTREQ = 56,
    CANCELMODE = 59, SCTS = 60, STATUSCODE = 61, STATUSERRORCODE = 62, DISCHARGETIME = 63,
    MESSAGECOUNT = 66, DLRMODE = 68, ERRORCODE = 900, ERRORTEXT = 901,
};

using Listener = PeerListener;
using PeerConn = ::PeerConn<CimdPeerIo>;

int connect_to(int port)
{
    return peer_connect_to(port);
}

struct Param {
    bool csm;
    bool tls;
    bool smsci;
};

std::string param_name(const testing::TestParamInfo<Param> &p)
{
    return std::string(p.param.csm ? "Csm" : "Threads") + (p.param.smsci ? "Smsci" : "Cimd2") +
           (p.param.tls ? "Tls" : "Tcp");
}

// The fixture runs one variant; the plain tests use CIMD2 over TCP on threads.
class Cimd2Base : public ZovdProcess {
protected:
    Cimd2Base() : ZovdProcess(ZOVD_BIN, "zovdcimd2", 0x74000000) {}

    virtual Param variant() const { return {false, false, false}; }

    void SetUp() override
    {
        ZovdProcess::SetUp();
        if (variant().tls && !openssl_installed())
            GTEST_SKIP() << "openssl is not installed";
        // Absolute CIMD2 times are local times: fixed here so that expected texts are known.
        setenv("TZ", "UTC", 1);
    }

    std::string protocol() const
    {
        return std::string(variant().smsci ? "SMSCI" : "CIMD2") + (variant().tls ? "S" : "");
    }

    // Starts zovd with `in' (users client and other) and `out' to the scripted SMSC.
    // more: further connector sections.
    void start(const std::string &out_extra = "", const std::string &in_extra = "",
               const std::string &more = "")
    {
        inport_ = free_port();
        ASSERT_GT(inport_, 0);
        ASSERT_GT(smsc_.port, 0);
        std::string g = "LOGLEVEL=DEBUG2\nPDULOG=1\nROUTING=" + (dir_ / "routes.txt").string() +
                        "\n" + general_;
        if (variant().tls) {
            ASSERT_TRUE(tls_make_keyfile(dir_.path(), "gateway"));
            ASSERT_TRUE(tls_make_keyfile(dir_.path(), "peer"));
            g += "SSL_KEYFILE=" + (dir_ / "gateway.pem").string() + "\n";
        }
        write_file(dir_ / "users.txt", "client " + secret_ + "\nother pw2\n");
        write_file(dir_ / "routes.txt", routes_ + "%4670 out\n%4690 in USERNAME=client\n");
        std::string keys = "PROTOCOL=" + protocol() + "\nLOGLEVEL=DEBUG2\nPDULOG=1\n" +
                           (variant().csm ? "CSM=1\n" : "");
        config(g + "CONNECTOR in <\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(inport_) +
               "\nINSTANCES=2\nUSERS=" + (dir_ / "users.txt").string() + "\n" + keys + in_extra +
               ">\nCONNECTOR out <\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
               std::to_string(smsc_.port) + "\nINSTANCES=1\nSTATIC=1\nRETRYTIME=1\nUSERNAME=gw\nPASSWORD=" +
               secret_ + "\n" + keys + out_extra +
               (variant().tls ? "SSL_CAFILE=" + (dir_ / "peer.crt").string() + "\n" : "") + ">\n" + more);
        start_daemon(0);
    }

    // A client connection to `in', past the SMSCI prompt.
    void client(PeerConn *c)
    {
        c->io.smsci = variant().smsci;
        int fd = -1;
        ASSERT_TRUE(wait_until([&] { return (fd = connect_to(inport_)) >= 0; }, 20s)) << logs();
        if (variant().tls) {
            ASSERT_EQ(c->start_tls(fd), "") << logs();
        } else {
            c->io.fd = fd;
        }
        if (variant().smsci) {
            ASSERT_TRUE(c->io.wait_text(">\n", 20000)) << logs();
        }
    }

    // The gateway's connection to the SMSC, after the SMSCI prompt.
    void smsc_accept(PeerConn *c)
    {
        c->io.smsci = variant().smsci;
        int fd = smsc_.accept_within(30000);
        ASSERT_GE(fd, 0) << logs();
        if (variant().tls) {
            ASSERT_EQ(c->start_tls(fd, (dir_ / "peer.pem").string()), "") << logs();
        } else {
            c->io.fd = fd;
        }
        if (variant().smsci) {
            ASSERT_TRUE(c->io.send(">"));
        }
    }

    // The next frame, which must come whole with a good checksum.
    CimdFrame next(PeerConn *c, int ms = 20000)
    {
        CimdFrame f = c->io.frame(ms);
        EXPECT_TRUE(f.ok) << (f.closed ? "closed" : "nothing") << "\n" << logs();
        EXPECT_TRUE(f.checksum_ok) << f.raw;
        return f;
    }

    // Sends a request and returns its answer, which must carry the same trn.
    CimdFrame ask(PeerConn *c, int op, const CimdParams &params = {})
    {
        int trn = trn_ += 2;
        EXPECT_TRUE(c->io.send(op, trn, params));
        CimdFrame f = next(c);
        EXPECT_EQ(f.trn, trn) << f.raw;
        EXPECT_EQ(f.op, op + 50) << f.raw;
        return f;
    }

    void login(PeerConn *c, const std::string &user = "client", const std::string &pwd = "")
    {
        CimdFrame f = ask(c, LOGIN, {{USERIDENTITY, user}, {PASSWORD, pwd.empty() ? secret_ : pwd}});
        ASSERT_FALSE(f.has(ERRORCODE)) << f.raw;
    }

    // The SMSC side: LOGIN with the connector's identity, accepted.
    void smsc_login(PeerConn *c)
    {
        CimdFrame f = next(c, 30000);
        ASSERT_EQ(f.op, LOGIN) << f.raw;
        EXPECT_EQ(f[USERIDENTITY], "gw");
        EXPECT_EQ(f[PASSWORD], secret_);
        ASSERT_TRUE(c->io.send(51, f.trn));
    }

    // The next frame of op at the SMSC, answering ALIVE and DELIVERY_REQUEST met on the way.
    CimdFrame smsc_expect(PeerConn *c, int op, int ms = 30000)
    {
        for (;;) {
            CimdFrame f = next(c, ms);
            if (!f.ok || f.op == op)
                return f;
            if (f.op == ALIVE || f.op == DELIVERY_REQUEST)
                c->io.send(f.op + 50, f.trn);
            else
                ADD_FAILURE() << "unexpected " << f.raw;
        }
    }

    // Every log, with the connector logs in the folders below the log folder.
    std::string all_logs() const
    {
        std::string all = logs();
        std::error_code ec;
        for (const auto &f : std::filesystem::recursive_directory_iterator(dir_ / "log", ec))
            if (f.is_regular_file() && f.path().parent_path() != dir_ / "log")
                all += "== " + f.path().string() + "\n" + read_file(f.path());
        return all;
    }

    // The password appears in no log.
    void no_password_in_logs()
    {
        std::string all = all_logs();
        size_t at = all.find(secret_);
        EXPECT_EQ(at, std::string::npos) << all.substr(at < 300 ? 0 : at - 300, 600);
        EXPECT_NE(all.find("LOGIN"), std::string::npos); // the PDU log is on
    }

    Listener smsc_;
    std::string general_; // further lines of the general section
    std::string routes_;  // routes before those to `out' and `in'
    int inport_ = 0;
    int trn_ = 1;
    const std::string secret_ = "Kx9-pass";
};

class ZovdCimd2 : public Cimd2Base, public testing::WithParamInterface<Param> {
protected:
    Param variant() const override { return GetParam(); }
};

// The whole road in every framing: a client refused before its login and with a wrong
// password, logged in, answered for ALIVE and an unknown code; its submission reaches the
// SMSC, the SMSC's status report comes back to the
// client under the SCTS the client was given, and both LOGOUTs are answered.
TEST_P(ZovdCimd2, SessionsAndOneMessageWithItsReport)
{
    ASSERT_NO_FATAL_FAILURE(start());
    PeerConn smsc;
    ASSERT_NO_FATAL_FAILURE(smsc_accept(&smsc));
    ASSERT_NO_FATAL_FAILURE(smsc_login(&smsc));

    PeerConn c;
    ASSERT_NO_FATAL_FAILURE(client(&c));
    CimdFrame f = ask(&c, SUBMIT, {{DESTADDR, "46700001"}, {USERDATA, "early"}});
    EXPECT_EQ(f[ERRORCODE], "1") << f.raw;
    f = ask(&c, LOGIN, {{USERIDENTITY, "client"}, {PASSWORD, "wrong"}});
    EXPECT_EQ(f[ERRORCODE], "100") << f.raw;
    EXPECT_EQ(f[ERRORTEXT], "Invalid login");
    ASSERT_NO_FATAL_FAILURE(login(&c));
    f = ask(&c, ALIVE);
    EXPECT_TRUE(f.params.empty()) << f.raw;
    f = ask(&c, 30);
    EXPECT_TRUE(f.params.empty()) << f.raw;

    f = ask(&c, SUBMIT, {{DESTADDR, "46700001"}, {ORIGADDR, "4611"}, {USERDATA, "hi there"},
                         {STATUSREPORTREQ, "62"}});
    ASSERT_FALSE(f.has(ERRORCODE)) << f.raw;
    EXPECT_EQ(f[DESTADDR], "46700001");
    std::string scts = f[SCTS];
    EXPECT_EQ(scts.size(), 12u) << f.raw;

    CimdFrame s = smsc_expect(&smsc, SUBMIT);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s[DESTADDR], "46700001");
    EXPECT_EQ(s[ORIGADDR], "4611");
    EXPECT_EQ(s[STATUSREPORTREQ], "62");
    EXPECT_EQ(s[USERDATA], "hi there");
    EXPECT_TRUE(s.has(DCS));
    ASSERT_TRUE(smsc.io.send(53, s.trn, {{DESTADDR, "46700001"}, {SCTS, "261213101010"}}));
    ASSERT_TRUE(smsc.io.send(STATUS_REPORT, 2,
                             {{DESTADDR, "46700001"}, {ORIGADDR, "4611"}, {SCTS, "261213101010"},
                              {STATUSCODE, "4"}, {DISCHARGETIME, "261213101112"}}));
    CimdFrame r = smsc_expect(&smsc, 73);
    EXPECT_EQ(r.trn, 2);
    EXPECT_FALSE(r.has(ERRORCODE)) << r.raw;

    CimdFrame report = next(&c, 30000);
    ASSERT_EQ(report.op, STATUS_REPORT) << report.raw << logs();
    EXPECT_EQ(report[DESTADDR], "46700001");
    EXPECT_EQ(report[SCTS], scts);
    EXPECT_EQ(report[STATUSCODE], "4");
    EXPECT_EQ(report[STATUSERRORCODE], "0");
    ASSERT_TRUE(c.io.send(73, report.trn));

    f = ask(&c, LOGOUT);
    EXPECT_FALSE(f.has(ERRORCODE));
    stop_daemon();
    // The state machine logs out when it ends the session; the thread loop only on an
    // idle time-out (below).
    if (GetParam().csm) {
        CimdFrame bye = smsc_expect(&smsc, LOGOUT);
        EXPECT_TRUE(bye.ok);
    }
    no_password_in_logs();
}

INSTANTIATE_TEST_SUITE_P(, ZovdCimd2,
                         testing::Values(Param{false, false, false}, Param{true, false, false},
                                         Param{false, true, false}, Param{false, false, true},
                                         Param{true, true, true}),
                         param_name);

class Cimd2 : public Cimd2Base {};

// Requests of a logged-in client that are refused, each with its code and text; and the
// same operations refused before a login.
TEST_F(Cimd2, RefusedRequests)
{
    ASSERT_NO_FATAL_FAILURE(start("", "REJECT_EMPTY=1\n"));
    PeerConn c;
    ASSERT_NO_FATAL_FAILURE(client(&c));
    for (int op : {ENQUIRE, DELIVERY_REQUEST, CANCEL, STATUS_REPORT}) {
        CimdFrame f = ask(&c, op, {{DESTADDR, "46700001"}, {SCTS, "261213101010"}, {CANCELMODE, "1"}});
        EXPECT_EQ(f[ERRORCODE], "1") << op << " " << f.raw;
    }
    ASSERT_NO_FATAL_FAILURE(login(&c));
    struct Case {
        const char *what;
        int op;
        CimdParams params;
        const char *code;
        const char *text;
    } cases[] = {
        {"enquiry without destination", ENQUIRE, {{SCTS, "261213101010"}}, "400",
         "Destination address missing"},
        {"enquiry without SCTS", ENQUIRE, {{DESTADDR, "46700001"}}, "401", "Message ID missing"},
        {"enquiry of no message", ENQUIRE, {{DESTADDR, "46700001"}, {SCTS, "261213101010"}}, "7",
         "Can't find message"},
        {"delivery request mode 7", DELIVERY_REQUEST, {{DLRMODE, "7"}}, "501", "Invalid mode"},
        {"cancel mode 2 without SCTS", CANCEL, {{CANCELMODE, "2"}, {DESTADDR, "46700001"}}, "600",
         "Service center time stamp missing"},
        {"cancel mode 5", CANCEL, {{CANCELMODE, "5"}, {DESTADDR, "46700001"}}, "602",
         "Invalid mode"},
        {"cancel mode 0 without destination", CANCEL, {{CANCELMODE, "0"}}, "601",
         "Destination address missing"},
        {"header that does not parse", SUBMIT,
         {{DESTADDR, "46700001"}, {UDH, "0900"}, {USERDATA, "x"}}, "8", "Inconsistent UDH values"},
        {"user data that is not hexadecimal", SUBMIT,
         {{DESTADDR, "46700001"}, {DCS, "4"}, {USERDATABINARY, "0G"}}, "8", nullptr},
        {"empty message", SUBMIT, {{DESTADDR, "46700001"}}, "8", "Empty message not allowed"},
        {"status report from the application", STATUS_REPORT,
         {{DESTADDR, "46700001"}, {SCTS, "261213101010"}, {STATUSCODE, "4"}}, "9", nullptr},
        // An address with a control byte would be echoed into the answer's frame.
        {"destination with a control byte", SUBMIT, {{DESTADDR, "4670\x01"}, {USERDATA, "x"}},
         "300", "Incorrect destination address"},
        {"originator with STX", SUBMIT,
         {{DESTADDR, "46700001"}, {ORIGADDR, "46\x02" "11"}, {USERDATA, "x"}}, "306",
         "Incorrect originator address"},
        {"enquiry of a destination with STX", ENQUIRE,
         {{DESTADDR, "4670\x02"}, {SCTS, "261213101010"}}, "300", nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        CimdFrame f = ask(&c, k.op, k.params);
        EXPECT_EQ(f[ERRORCODE], k.code) << f.raw;
        if (k.text != nullptr) {
            EXPECT_EQ(f[ERRORTEXT], k.text) << f.raw;
        }
        if (k.op == SUBMIT) {
            EXPECT_FALSE(f.has(SCTS)) << f.raw;
        }
        EXPECT_FALSE(f.has(DESTADDR)) << f.raw;
    }
    // Accepted without an error.
    for (const char *mode : {"1", "2"}) {
        CimdFrame f = ask(&c, DELIVERY_REQUEST, {{DLRMODE, mode}});
        EXPECT_FALSE(f.has(ERRORCODE)) << f.raw;
    }
    CimdFrame f = ask(&c, DELIVERY_REQUEST, {{DLRMODE, "0"}});
    EXPECT_EQ(f[MESSAGECOUNT], "0") << f.raw;
    f = ask(&c, CANCEL, {{CANCELMODE, "1"}});
    EXPECT_FALSE(f.has(ERRORCODE)) << f.raw;

    // A login result from a client is a protocol violation: not answered, the session ends.
    ASSERT_TRUE(c.io.send(51, 99));
    CimdFrame none = c.io.frame(20000);
    EXPECT_FALSE(none.ok) << none.raw;
    EXPECT_TRUE(none.closed) << all_logs();
    EXPECT_NE(all_logs().find("Invalid bind response from IP 127.0.0.1."), std::string::npos);
}

// A message waiting for the SMSC (none connected) is named by destination and SCTS: two
// submissions to one destination in one second get different SCTS; another user neither
// sees nor cancels them; their own user enquires (status 1), cancels one and no longer
// finds it, and cancel mode 1 removes the rest.
TEST_F(Cimd2, EnquiryAndCancelByDestinationAndScts)
{
    close(smsc_.fd); // `out' never connects: what is routed there waits
    smsc_.fd = -1;
    ASSERT_NO_FATAL_FAILURE(start("SAVE_SMSCIDS=1\n", "SAVE_SMSCIDS_IN=1\n"));
    PeerConn c, o;
    ASSERT_NO_FATAL_FAILURE(client(&c));
    ASSERT_NO_FATAL_FAILURE(login(&c));
    ASSERT_NO_FATAL_FAILURE(client(&o));
    ASSERT_NO_FATAL_FAILURE(login(&o, "other", "pw2"));
    const std::string dest = "46700009";
    CimdFrame a = ask(&c, SUBMIT, {{DESTADDR, dest}, {USERDATA, "one"}});
    CimdFrame b = ask(&c, SUBMIT, {{DESTADDR, dest}, {USERDATA, "two"}});
    ASSERT_FALSE(a.has(ERRORCODE)) << a.raw << logs();
    ASSERT_FALSE(b.has(ERRORCODE)) << b.raw;
    ASSERT_NE(a[SCTS], b[SCTS]);

    CimdFrame f = ask(&o, ENQUIRE, {{DESTADDR, dest}, {SCTS, a[SCTS]}});
    EXPECT_EQ(f[ERRORCODE], "7") << f.raw;
    f = ask(&o, CANCEL, {{CANCELMODE, "2"}, {DESTADDR, dest}, {SCTS, a[SCTS]}});
    EXPECT_FALSE(f.has(ERRORCODE)) << f.raw;
    f = ask(&o, CANCEL, {{CANCELMODE, "1"}});
    EXPECT_FALSE(f.has(ERRORCODE)) << f.raw;

    f = ask(&c, ENQUIRE, {{DESTADDR, dest}, {SCTS, a[SCTS]}});
    EXPECT_FALSE(f.has(ERRORCODE)) << f.raw << logs();
    EXPECT_EQ(f[STATUSCODE], "1");
    EXPECT_EQ(f[SCTS], a[SCTS]);
    EXPECT_EQ(f[DESTADDR], dest);

    f = ask(&c, CANCEL, {{CANCELMODE, "2"}, {DESTADDR, dest}, {SCTS, a[SCTS]}});
    EXPECT_FALSE(f.has(ERRORCODE)) << f.raw;
    f = ask(&c, ENQUIRE, {{DESTADDR, dest}, {SCTS, a[SCTS]}});
    EXPECT_EQ(f[ERRORCODE], "7") << f.raw;
    f = ask(&c, ENQUIRE, {{DESTADDR, dest}, {SCTS, b[SCTS]}});
    EXPECT_EQ(f[STATUSCODE], "1") << f.raw;

    f = ask(&c, CANCEL, {{CANCELMODE, "1"}});
    EXPECT_FALSE(f.has(ERRORCODE)) << f.raw;
    f = ask(&c, ENQUIRE, {{DESTADDR, dest}, {SCTS, b[SCTS]}});
    EXPECT_EQ(f[ERRORCODE], "7") << f.raw;
}

// Once the total queue limit is reached the core takes no more: a submission is answered
// with error 9 and names no message, never positively (`out' never connects, so what is
// accepted stays queued).
TEST_F(Cimd2, SubmissionOverTheQueueLimitGetsError9)
{
    close(smsc_.fd);
    smsc_.fd = -1;
    general_ = "MAXTOTALQUEUESIZE=3\n";
    ASSERT_NO_FATAL_FAILURE(start());
    PeerConn c;
    ASSERT_NO_FATAL_FAILURE(client(&c));
    ASSERT_NO_FATAL_FAILURE(login(&c));

    // The total is recounted once a second: submissions go on until it catches up.
    int accepted = 0;
    bool refused = false;
    EXPECT_TRUE(wait_until(
        [&] {
            CimdFrame r = ask(&c, SUBMIT, {{DESTADDR, "46700011"}, {USERDATA, "more"}});
            if (!r.ok)
                return true;
            if (!r.has(ERRORCODE)) {
                EXPECT_EQ(r[SCTS].size(), 12u) << r.raw;
                accepted++;
                return false;
            }
            EXPECT_EQ(r[ERRORCODE], "9") << r.raw;
            EXPECT_EQ(r[ERRORTEXT], "Too many queued messages.");
            EXPECT_FALSE(r.has(SCTS)) << r.raw;
            EXPECT_FALSE(r.has(DESTADDR)) << r.raw;
            refused = true;
            return true;
        },
        30s))
        << logs();
    EXPECT_TRUE(refused) << logs();
    EXPECT_GE(accepted, 3);
}

// What the gateway submits to the SMSC for the forms a client's message may take, then
// a poll for waiting messages and a message of the SMSC taken in and delivered to the
// client. A text holding the frame's end byte (GSM "¥" is ETX) is never sent raw.
TEST_F(Cimd2, SubmissionsPollingAndDelivery)
{
    ASSERT_NO_FATAL_FAILURE(start("POLLRECEIVE=1\n"));
    PeerConn smsc;
    ASSERT_NO_FATAL_FAILURE(smsc_accept(&smsc));
    ASSERT_NO_FATAL_FAILURE(smsc_login(&smsc));
    CimdFrame poll = smsc_expect(&smsc, DELIVERY_REQUEST);
    ASSERT_TRUE(poll.ok);
    EXPECT_EQ(poll[DLRMODE], "1");
    ASSERT_TRUE(smsc.io.send(55, poll.trn));

    PeerConn c;
    ASSERT_NO_FATAL_FAILURE(client(&c));
    ASSERT_NO_FATAL_FAILURE(login(&c));
    struct Case {
        const char *what;
        CimdParams params;
        std::map<int, std::string> want; // at the SMSC; "" means absent
    } cases[] = {
        {"GSM text", {{USERDATA, "Hello"}}, {{USERDATA, "Hello"}, {USERDATABINARY, ""}, {VPREL, ""}, {VPABS, ""}}},
        {"UCS-2", {{DCS, "8"}, {USERDATABINARY, "04100411"}},
         {{USERDATABINARY, "04100411"}, {USERDATA, ""}, {DCS, "8"}}},
        {"8-bit with a header", {{DCS, "4"}, {UDH, "050003070201"}, {USERDATABINARY, "0102FF"}},
         {{UDH, "050003070201"}, {USERDATABINARY, "0102FF"}, {USERDATA, ""}}},
        {"relative validity", {{USERDATA, "vp"}, {VPREL, "11"}}, {{VPREL, "11"}, {VPABS, ""}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        CimdParams p = {{DESTADDR, "46700002"}};
        p.insert(p.end(), k.params.begin(), k.params.end());
        CimdFrame f = ask(&c, SUBMIT, p);
        ASSERT_FALSE(f.has(ERRORCODE)) << f.raw << logs();
        CimdFrame s = smsc_expect(&smsc, SUBMIT);
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s[DESTADDR], "46700002");
        for (const auto &[no, value] : k.want) {
            if (value.empty()) {
                EXPECT_FALSE(s.has(no)) << no << " in " << s.raw;
            } else {
                EXPECT_EQ(s[no], value) << no << " in " << s.raw;
            }
        }
        ASSERT_TRUE(smsc.io.send(53, s.trn, {{SCTS, "261213101010"}}));
    }

    // GSM "¥" (code 3, here in a 7-bit text the client gave as bytes) is the frame's ETX:
    // it travels as its combination.
    CimdFrame f =
        ask(&c, SUBMIT, {{DESTADDR, "46700002"}, {DCS, "0"}, {USERDATABINARY, "610379"}});
    ASSERT_FALSE(f.has(ERRORCODE)) << f.raw;
    CimdFrame s = smsc_expect(&smsc, SUBMIT);
    EXPECT_EQ(s[USERDATA], "a_Y-y") << s.raw;
    ASSERT_TRUE(smsc.io.send(53, s.trn, {{SCTS, "261213101011"}}));

    // A message of the SMSC for the client.
    ASSERT_TRUE(smsc.io.send(DELIVER, 4, {{DESTADDR, "46900001"}, {ORIGADDR, "4622"},
                                          {SCTS, "261213101500"}, {USERDATA, "inbound"}}));
    CimdFrame r = smsc_expect(&smsc, 70);
    EXPECT_EQ(r.trn, 4);
    EXPECT_FALSE(r.has(ERRORCODE)) << r.raw << logs();
    CimdFrame d = next(&c, 30000);
    ASSERT_EQ(d.op, DELIVER) << d.raw << logs();
    EXPECT_EQ(d[DESTADDR], "46900001");
    EXPECT_EQ(d[ORIGADDR], "4622");
    EXPECT_EQ(d[USERDATA], "inbound");
    EXPECT_EQ(d[SCTS].size(), 12u);
    ASSERT_TRUE(c.io.send(70, d.trn));
}

// The characters of the GSM tables in two messages, as GSM codes, as characters and as an
// independent CIMD2 client writes them.
struct TableText {
    std::string gsm, utf8, wire;
};

std::vector<TableText> table_texts()
{
    std::vector<TableText> texts(2);
    for (const CimdChar &c : cimd_chars_load()) {
        TableText &t = texts[c.gsm.size() == 1 ? 0 : 1];
        t.gsm += c.gsm;
        t.utf8 += c.utf8;
        t.wire += c.wire;
    }
    return texts;
}

// Nothing in a value but what the table writes: no control byte besides the line ends.
bool only_line_ends(const std::string &v)
{
    for (unsigned char ch : v)
        if ((ch < 0x20 && ch != '\n' && ch != '\r') || ch == 0x7F)
            return false;
    return true;
}

// Text as the independent client writes it, from a client application and from the SMSC,
// reaches a node SMPP SMSC as the same GSM characters.
TEST_F(Cimd2, CombinationsAreReadAsTheirCharacters)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer node;
    std::string port = node.listen("smpp_smsc.js");
    ASSERT_FALSE(port.empty());
    routes_ = "%4680 smpp\n";
    ASSERT_NO_FATAL_FAILURE(start("", "", "CONNECTOR smpp <\nPROTOCOL=SMPP\nTYPE=OUTGOING\n"
                                          "ADDRESS=127.0.0.1:" + port +
                                          "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\n>\n"));
    std::vector<TableText> texts = table_texts();
    ASSERT_EQ(texts[1].gsm.size(), 20u) << "the character table was not read";
    PeerConn smsc;
    ASSERT_NO_FATAL_FAILURE(smsc_accept(&smsc));
    ASSERT_NO_FATAL_FAILURE(smsc_login(&smsc));
    PeerConn c;
    ASSERT_NO_FATAL_FAILURE(client(&c));
    ASSERT_NO_FATAL_FAILURE(login(&c));

    std::map<std::string, std::string> want; // destination: the GSM codes
    for (size_t i = 0; i < texts.size(); i++) {
        std::string dst = "4680000" + std::to_string(i);
        CimdFrame f = ask(&c, SUBMIT, {{DESTADDR, dst}, {USERDATA, texts[i].wire}});
        ASSERT_FALSE(f.has(ERRORCODE)) << f.raw << logs();
        want[dst] = hex_upper(texts[i].gsm);
    }
    ASSERT_TRUE(smsc.io.send(DELIVER, 4, {{DESTADDR, "46800009"}, {ORIGADDR, "4622"},
                                          {SCTS, "261213101500"}, {USERDATA, texts[0].wire}}));
    CimdFrame r = smsc_expect(&smsc, 70);
    EXPECT_FALSE(r.has(ERRORCODE)) << r.raw << logs();
    want["46800009"] = hex_upper(texts[0].gsm);

    for (size_t i = 0; i < want.size(); i++) {
        auto got = node.expect("submit_sm", 30s);
        ASSERT_FALSE(got.empty()) << all_logs();
        EXPECT_EQ(got["sm"], want[got["dst"]]) << got["dst"];
    }
}

// Messages of an SMPP ESME holding every GSM character reach a CIMD2 SMSC (the gateway as
// its client) and a CIMD2 client application (the gateway as its SMSC) in the forms the
// independent client writes, which peers that read only those forms take character for
// character. A message whose source holds STX could not be framed: it is refused at intake
// as an invalid source, never reaches the SMSC, and the next message goes out whole.
TEST_F(Cimd2, GsmCharactersAreWrittenAsCombinations)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    int smppport = free_port();
    ASSERT_GT(smppport, 0);
    ASSERT_NO_FATAL_FAILURE(start("", "", "CONNECTOR smpp <\nPROTOCOL=SMPP\nTYPE=INCOMING\n"
                                          "ADDRESS=127.0.0.1:" + std::to_string(smppport) +
                                          "\nINSTANCES=1\nUSERS=" +
                                          (dir_ / "users.txt").string() + "\n>\n"));
    std::vector<CimdChar> rows = cimd_chars_load();
    std::vector<TableText> texts = table_texts();
    ASSERT_EQ(texts[1].gsm.size(), 20u) << "the character table was not read";
    PeerConn smsc;
    ASSERT_NO_FATAL_FAILURE(smsc_accept(&smsc));
    ASSERT_NO_FATAL_FAILURE(smsc_login(&smsc));
    PeerConn c;
    ASSERT_NO_FATAL_FAILURE(client(&c));
    ASSERT_NO_FATAL_FAILURE(login(&c));
    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(smppport), "client", secret_, "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();

    for (const TableText &t : texts) {
        SCOPED_TRACE(t.utf8);
        esme.send("submit 4611 46700006 " + hex_upper(t.gsm));
        ASSERT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0") << logs();
        CimdFrame s = smsc_expect(&smsc, SUBMIT);
        ASSERT_TRUE(s.ok);
        bool ok = false;
        EXPECT_EQ(cimd_chars_decode(rows, s[USERDATA], &ok), t.utf8) << s.raw;
        EXPECT_TRUE(ok) << s.raw;
        EXPECT_TRUE(only_line_ends(s[USERDATA])) << s.raw;
        ASSERT_TRUE(smsc.io.send(53, s.trn, {{SCTS, "261213101010"}}));

        esme.send("submit 4611 46900006 " + hex_upper(t.gsm));
        ASSERT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0") << logs();
        CimdFrame d = next(&c, 30000);
        ASSERT_EQ(d.op, DELIVER) << d.raw << logs();
        EXPECT_EQ(cimd_chars_decode(rows, d[USERDATA], &ok), t.utf8) << d.raw;
        EXPECT_TRUE(ok) << d.raw;
        EXPECT_TRUE(only_line_ends(d[USERDATA])) << d.raw;
        ASSERT_TRUE(c.io.send(70, d.trn));
    }

    esme.send("submit 46\x02" "11 46700007 " + hex_upper("refused"));
    auto refused = esme.expect("submit_sm_resp", 20s);
    ASSERT_EQ(refused["status"], "10") << logs(); // ESME_RINVSRCADR
    esme.send("submit 4611 46700008 " + hex_upper("after"));
    ASSERT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0") << logs();
    CimdFrame s = smsc_expect(&smsc, SUBMIT);
    EXPECT_EQ(s[USERDATA], "after") << s.raw;
    ASSERT_TRUE(smsc.io.send(53, s.trn, {{SCTS, "261213101011"}}));
    ASSERT_TRUE(wait_until([&] { return contains(all_logs(), " 008:46700008 "); }, 20s))
        << all_logs();
}

// A message already at the SMSC: its own user's enquiry finds it there (another user's
// does not), and its cancel goes on to the SMSC as CANCEL_MESSAGE under the SMSC's SCTS,
// never as a new submission.
TEST_F(Cimd2, ForwardedMessageIsEnquiredAndCancelledAtTheSmsc)
{
    ASSERT_NO_FATAL_FAILURE(start("SAVE_SMSCIDS=1\n", "SAVE_SMSCIDS_IN=1\n"));
    PeerConn smsc;
    ASSERT_NO_FATAL_FAILURE(smsc_accept(&smsc));
    ASSERT_NO_FATAL_FAILURE(smsc_login(&smsc));
    PeerConn c, o;
    ASSERT_NO_FATAL_FAILURE(client(&c));
    ASSERT_NO_FATAL_FAILURE(login(&c));
    ASSERT_NO_FATAL_FAILURE(client(&o));
    ASSERT_NO_FATAL_FAILURE(login(&o, "other", "pw2"));
    const std::string dest = "46700004";
    CimdFrame a = ask(&c, SUBMIT, {{DESTADDR, dest}, {USERDATA, "fwd"}, {STATUSREPORTREQ, "62"}});
    ASSERT_FALSE(a.has(ERRORCODE)) << a.raw;
    CimdFrame s = smsc_expect(&smsc, SUBMIT);
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(smsc.io.send(53, s.trn, {{DESTADDR, dest}, {SCTS, "261213111111"}}));

    CimdFrame f;
    ASSERT_TRUE(wait_until([&] {
        f = ask(&c, ENQUIRE, {{DESTADDR, dest}, {SCTS, a[SCTS]}});
        return f.has(ERRORCODE) || f.has(DISCHARGETIME);
    }, 20s)) << f.raw << all_logs();
    EXPECT_FALSE(f.has(ERRORCODE)) << f.raw;
    EXPECT_EQ(f[SCTS], a[SCTS]);
    EXPECT_EQ(f[DISCHARGETIME].size(), 12u) << f.raw;
    f = ask(&o, ENQUIRE, {{DESTADDR, dest}, {SCTS, a[SCTS]}});
    EXPECT_EQ(f[ERRORCODE], "7") << f.raw;
    f = ask(&o, CANCEL, {{CANCELMODE, "2"}, {DESTADDR, dest}, {SCTS, a[SCTS]}});
    EXPECT_FALSE(f.has(ERRORCODE)) << f.raw;

    f = ask(&c, CANCEL, {{CANCELMODE, "2"}, {DESTADDR, dest}, {SCTS, a[SCTS]}});
    EXPECT_FALSE(f.has(ERRORCODE)) << f.raw;
    CimdFrame cancel = smsc_expect(&smsc, CANCEL);
    ASSERT_TRUE(cancel.ok) << all_logs();
    EXPECT_EQ(cancel[DESTADDR], dest);
    EXPECT_EQ(cancel[SCTS], "261213111111");
    EXPECT_EQ(cancel[CANCELMODE], "2");
    ASSERT_TRUE(smsc.io.send(56, cancel.trn));
    // Nothing else reaches the SMSC: the cancel was the other user's no more than once.
    CimdFrame more = smsc.io.frame(2000);
    EXPECT_FALSE(more.ok && more.op != ALIVE && more.op != DELIVERY_REQUEST) << more.raw;
}

// End to end: a node SMPP ESME's message asking for a receipt goes out over CIMD2; the
// SMSC answers with its SCTS and later reports delivery, and the ESME gets its receipt
// for the id it was given.
TEST_F(Cimd2, SmppEsmeGetsTheReceiptOfTheCimd2Smsc)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    int smppport = free_port();
    ASSERT_GT(smppport, 0);
    ASSERT_NO_FATAL_FAILURE(start("", "", "CONNECTOR smpp <\nPROTOCOL=SMPP\nTYPE=INCOMING\n"
                                          "ADDRESS=127.0.0.1:" + std::to_string(smppport) +
                                          "\nINSTANCES=1\nUSERS=" +
                                          (dir_ / "users.txt").string() + "\n>\n"));
    PeerConn smsc;
    ASSERT_NO_FATAL_FAILURE(smsc_accept(&smsc));
    ASSERT_NO_FATAL_FAILURE(smsc_login(&smsc));
    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(smppport), "client", secret_, "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();
    esme.send("submitrd 4600000 46700005 " + hex_upper("end to end"));
    auto resp = esme.expect("submit_sm_resp", 20s);
    ASSERT_EQ(resp["status"], "0") << logs();

    CimdFrame s = smsc_expect(&smsc, SUBMIT);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s[DESTADDR], "46700005");
    EXPECT_EQ(s[ORIGADDR], "4600000");
    EXPECT_EQ(s[USERDATA], "end to end");
    EXPECT_EQ(s[STATUSREPORTREQ], "62");
    ASSERT_TRUE(smsc.io.send(53, s.trn, {{DESTADDR, "46700005"}, {SCTS, "261213121212"}}));
    ASSERT_TRUE(smsc.io.send(STATUS_REPORT, 2,
                             {{DESTADDR, "46700005"}, {ORIGADDR, "4600000"}, {SCTS, "261213121212"},
                              {STATUSCODE, "4"}, {DISCHARGETIME, "261213121300"}}));
    CimdFrame r = smsc_expect(&smsc, 73);
    EXPECT_FALSE(r.has(ERRORCODE)) << r.raw;
    std::map<std::string, std::string> receipt;
    ASSERT_TRUE(wait_until([&] {
        receipt = esme.expect("deliver_sm", 1s);
        return receipt["esm"] == "4";
    }, 30s)) << all_logs();
    EXPECT_EQ(receipt["receipted"], resp["message_id"]) << all_logs();
    EXPECT_NE(receipt["sm"].find(hex_upper("stat:DELIVRD")), std::string::npos);
}

// End to end the other way: a scripted CIMD2 client's message asking for a report goes out
// over SMPP to the node SMSC, whose receipt returns as DELIVER_STATUS_REPORT under the SCTS
// the client was given. The client then enquires about it and about a second message that
// is still open at the SMSC, and cancels that one by destination and SCTS: the cancel goes
// on as cancel_sm for the SMSC's id.
TEST_F(Cimd2, Cimd2ClientThroughSmppSmscGetsItsReportAndCancels)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer node;
    std::string port = node.listen("smpp_smsc.js");
    ASSERT_FALSE(port.empty());
    node.send("idprefix FW");
    ASSERT_FALSE(node.expect("ok").empty());
    close(smsc_.fd); // the CIMD2 SMSC plays no part
    smsc_.fd = -1;
    routes_ = "%4680 smpp\n";
    ASSERT_NO_FATAL_FAILURE(start("", "SAVE_SMSCIDS_IN=1\n",
                                  "CONNECTOR smpp <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                                      port + "\nINSTANCES=1\nDLR_SUPPORT=1\nSAVE_SMSCIDS=1\n"
                                      "USERNAME=gw\nPASSWORD=pw\n>\n"));
    PeerConn c;
    ASSERT_NO_FATAL_FAILURE(client(&c));
    ASSERT_NO_FATAL_FAILURE(login(&c));

    // The first message, with its receipt.
    node.send("receipts DELIVRD 2");
    ASSERT_FALSE(node.expect("ok").empty());
    const std::string dest = "46800001";
    CimdFrame a = ask(&c, SUBMIT, {{DESTADDR, dest}, {ORIGADDR, "4611"}, {USERDATA, "report me"},
                                   {STATUSREPORTREQ, "62"}});
    ASSERT_FALSE(a.has(ERRORCODE)) << a.raw << logs();
    auto got = node.expect("submit_sm", 30s);
    ASSERT_FALSE(got.empty()) << all_logs();
    EXPECT_EQ(got["dst"], dest);
    EXPECT_EQ(got["src"], "4611");
    EXPECT_NE(got["regdel"], "0");
    EXPECT_EQ(got["sm"], hex_upper("report me"));
    CimdFrame report = next(&c, 30000);
    ASSERT_EQ(report.op, STATUS_REPORT) << report.raw << all_logs();
    EXPECT_EQ(report[DESTADDR], dest);
    EXPECT_EQ(report[SCTS], a[SCTS]);
    EXPECT_EQ(report[STATUSCODE], "4");
    EXPECT_EQ(report[DISCHARGETIME].size(), 12u) << report.raw;
    ASSERT_TRUE(c.io.send(73, report.trn));
    CimdFrame f = ask(&c, ENQUIRE, {{DESTADDR, dest}, {SCTS, a[SCTS]}});
    EXPECT_FALSE(f.has(ERRORCODE)) << f.raw << all_logs();
    EXPECT_EQ(f[SCTS], a[SCTS]);
    EXPECT_EQ(f[STATUSCODE], "4") << f.raw;

    // The second message asks for no receipt: open at the SMSC, then cancelled there.
    CimdFrame b = ask(&c, SUBMIT, {{DESTADDR, dest}, {ORIGADDR, "4611"}, {USERDATA, "cancel me"}});
    ASSERT_FALSE(b.has(ERRORCODE)) << b.raw;
    EXPECT_NE(b[SCTS], a[SCTS]);
    ASSERT_FALSE(node.expect("submit_sm", 30s).empty()) << all_logs();
    // The keyword store learns the SMSC's id with the submit's answer.
    ASSERT_TRUE(wait_until([&] { return logs().find("kw_out `FW1002") != std::string::npos; }, 30s))
        << all_logs();
    f = ask(&c, ENQUIRE, {{DESTADDR, dest}, {SCTS, b[SCTS]}});
    EXPECT_FALSE(f.has(ERRORCODE)) << f.raw;
    EXPECT_EQ(f[SCTS], b[SCTS]);
    EXPECT_NE(f[STATUSCODE], "4") << f.raw;
    f = ask(&c, CANCEL, {{CANCELMODE, "2"}, {DESTADDR, dest}, {SCTS, b[SCTS]}});
    EXPECT_FALSE(f.has(ERRORCODE)) << f.raw;
    auto cancel = node.expect("cancel_sm", 30s);
    ASSERT_FALSE(cancel.empty()) << all_logs();
    EXPECT_EQ(cancel["message_id"], "FW1002") << all_logs();
}

// A submission the SMSC refuses only for now (error 9 requested operation failed, 5 no
// response from the message center, a NACK of the packet) goes to the SMSC again after a
// pause and is taken once; one refused for good (300 incorrect destination address) fails
// at once; one the SMSC takes at first goes through beside them. All were acknowledged to
// the client.
TEST_F(Cimd2, TemporaryRefusalsAreRetriedFinalOneFails)
{
    ASSERT_NO_FATAL_FAILURE(start());
    PeerConn smsc;
    ASSERT_NO_FATAL_FAILURE(smsc_accept(&smsc));
    ASSERT_NO_FATAL_FAILURE(smsc_login(&smsc));
    PeerConn c;
    ASSERT_NO_FATAL_FAILURE(client(&c));
    ASSERT_NO_FATAL_FAILURE(login(&c));
    const std::string error9 = "46700021", error5 = "46700022", nack = "46700023",
                      final_ = "46700024", honest = "46700025";
    for (const std::string &dest : {error9, error5, nack, final_, honest}) {
        CimdFrame a = ask(&c, SUBMIT, {{DESTADDR, dest}, {USERDATA, "hello"}});
        ASSERT_FALSE(a.has(ERRORCODE)) << a.raw;
    }
    // Each destination's first submission answered as the script says, later ones taken;
    // until the others are taken, then 3 s more for what else comes.
    std::map<std::string, int> asked, taken;
    auto until = std::chrono::steady_clock::now() + 60s;
    bool done = false;
    while (std::chrono::steady_clock::now() < until) {
        CimdFrame f = smsc.io.frame(done ? 3000 : 30000);
        if (!f.ok) {
            ASSERT_TRUE(done) << (f.closed ? "closed" : "nothing came") << "\n" << all_logs();
            break;
        }
        if (f.op == ALIVE || f.op == DELIVERY_REQUEST) {
            smsc.io.send(f.op + 50, f.trn);
            continue;
        }
        if (f.op == LOGOUT && done) { // idle once all went through
            smsc.io.send(LOGOUT + 50, f.trn);
            break;
        }
        ASSERT_EQ(f.op, SUBMIT) << f.raw;
        std::string dest = f[DESTADDR];
        bool first = asked[dest]++ == 0;
        if (dest == final_) {
            ASSERT_TRUE(smsc.io.send(53, f.trn, {{ERRORCODE, "300"}}));
        } else if (first && dest == nack) {
            ASSERT_TRUE(smsc.io.send(99, f.trn));
        } else if (first && dest != honest) {
            ASSERT_TRUE(smsc.io.send(53, f.trn, {{ERRORCODE, dest == error9 ? "9" : "5"}}));
        } else {
            taken[dest]++;
            ASSERT_TRUE(smsc.io.send(53, f.trn, {{DESTADDR, dest}, {SCTS, "261213101011"}}));
        }
        done = taken[error9] > 0 && taken[error5] > 0 && taken[nack] > 0 && taken[honest] > 0;
    }
    for (const std::string &dest : {error9, error5, nack, honest})
        EXPECT_EQ(taken[dest], 1) << dest << "\n" << all_logs();
    EXPECT_EQ(asked[final_], 1) << "a final refusal was tried again";
    // The connector's log: each sent once, the final refusal never.
    auto sent_ok = [&](const std::string &dest) {
        std::istringstream in(log("connector.out"));
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += contains(line, " SEND OK ") && contains(line, " 008:" + dest + " ");
        return n;
    };
    EXPECT_TRUE(wait_until([&] {
        return sent_ok(error9) == 1 && sent_ok(error5) == 1 && sent_ok(nack) == 1 &&
               sent_ok(honest) == 1;
    }, 20s)) << log("connector.out");
    EXPECT_EQ(sent_ok(final_), 0) << log("connector.out");
}

// The SMSC refuses the login: the connection ends and is made again.
TEST_F(Cimd2, LoginRefusedBySmsc)
{
    ASSERT_NO_FATAL_FAILURE(start());
    {
        PeerConn smsc;
        ASSERT_NO_FATAL_FAILURE(smsc_accept(&smsc));
        CimdFrame f = next(&smsc, 30000);
        ASSERT_EQ(f.op, LOGIN) << f.raw;
        ASSERT_TRUE(smsc.io.send(51, f.trn, {{ERRORCODE, "100"}, {ERRORTEXT, "Invalid login"}}));
        EXPECT_TRUE(smsc.io.closed_within(20000)) << all_logs();
    }
    PeerConn again;
    ASSERT_NO_FATAL_FAILURE(smsc_accept(&again));
    ASSERT_NO_FATAL_FAILURE(smsc_login(&again));
    EXPECT_NE(all_logs().find("LOGIN"), std::string::npos);
}

// A bound session to the SMSC is kept alive with ALIVE, without parameters.
TEST_F(Cimd2, KeepAliveToTheSmsc)
{
    ASSERT_NO_FATAL_FAILURE(start("KEEPALIVE=1\n"));
    PeerConn smsc;
    ASSERT_NO_FATAL_FAILURE(smsc_accept(&smsc));
    ASSERT_NO_FATAL_FAILURE(smsc_login(&smsc));
    for (int i = 0; i < 2; i++) {
        CimdFrame f = next(&smsc, 30000);
        ASSERT_EQ(f.op, ALIVE) << f.raw;
        EXPECT_TRUE(f.params.empty()) << f.raw;
        ASSERT_TRUE(smsc.io.send(90, f.trn));
    }
}

// An idle session to the SMSC ends with LOGOUT; the answer closes the connection.
TEST_F(Cimd2, IdleSessionLogsOut)
{
    ASSERT_NO_FATAL_FAILURE(start("IDLETIMEOUT=2\n"));
    PeerConn smsc;
    ASSERT_NO_FATAL_FAILURE(smsc_accept(&smsc));
    ASSERT_NO_FATAL_FAILURE(smsc_login(&smsc));
    CimdFrame bye = smsc_expect(&smsc, LOGOUT);
    ASSERT_TRUE(bye.ok);
    EXPECT_TRUE(bye.params.empty()) << bye.raw;
    ASSERT_TRUE(smsc.io.send(52, bye.trn));
    EXPECT_TRUE(smsc.io.closed_within(20000)) << logs();
}

// Absolute validity, in local time (TZ is fixed), when the relative form is off.
TEST_F(Cimd2, AbsoluteValidity)
{
    ASSERT_NO_FATAL_FAILURE(start("RELATIVE_VP=0\n"));
    PeerConn smsc;
    ASSERT_NO_FATAL_FAILURE(smsc_accept(&smsc));
    ASSERT_NO_FATAL_FAILURE(smsc_login(&smsc));
    PeerConn c;
    ASSERT_NO_FATAL_FAILURE(client(&c));
    ASSERT_NO_FATAL_FAILURE(login(&c));
    time_t before = time(nullptr);
    // VPREL 11 is an hour.
    CimdFrame f = ask(&c, SUBMIT, {{DESTADDR, "46700003"}, {USERDATA, "abs"}, {VPREL, "11"}});
    ASSERT_FALSE(f.has(ERRORCODE)) << f.raw;
    CimdFrame s = smsc_expect(&smsc, SUBMIT);
    time_t after = time(nullptr);
    ASSERT_TRUE(s.ok);
    EXPECT_FALSE(s.has(VPREL)) << s.raw;
    std::string vpabs = s[VPABS];
    ASSERT_EQ(vpabs.size(), 12u) << s.raw;
    bool matched = false;
    for (time_t t = before; t <= after + 1; t++) {
        time_t v = t + 3600;
        struct tm tm;
        gmtime_r(&v, &tm);
        char want[16];
        strftime(want, sizeof want, "%y%m%d%H%M%S", &tm);
        matched = matched || vpabs == want;
    }
    EXPECT_TRUE(matched) << vpabs;
    ASSERT_TRUE(smsc.io.send(53, s.trn, {{SCTS, "261213101010"}}));
}

} // namespace
