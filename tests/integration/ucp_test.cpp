// zovd as a process with UCP connectors against scripted peers that frame their own
// records: an outgoing connector logging in to a scripted SMSC and keeping the session
// alive and having its refused messages retried or failed, and an incoming connector
// answering a scripted client, over TCP ("UCP") and TLS ("UCPS") with certificates made at
// test time. Each case runs with the instances on
// their thread loop and on the connector state machine (CSM).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "message/mgpkeys.h"
#include "support/mgpclient.h"
#include "support/netutil.h"
#include "support/peerconn.h"
#include "support/testutil.h"
#include "support/tlspeer.h"
#include "support/ucpwire.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

// A listening loopback socket on a port the kernel picked.
using Listener = PeerListener;
using PeerConn = ::PeerConn<UcpPeerIo>;

int connect_to(int port)
{
    return peer_connect_to(port);
}

struct Param {
    bool csm;
    bool tls;
};

std::string param_name(const testing::TestParamInfo<Param> &p)
{
    return std::string(p.param.csm ? "Csm" : "Threads") + (p.param.tls ? "Tls" : "Tcp");
}

class ZovdUcp : public ZovdProcess, public testing::WithParamInterface<Param> {
protected:
    ZovdUcp() : ZovdProcess(ZOVD_BIN, "zovducp", 0x7D000000) {}

    void SetUp() override
    {
        ZovdProcess::SetUp();
        if (GetParam().tls && !openssl_installed())
            GTEST_SKIP() << "openssl is not installed";
    }

    // General keys for the case: the certificate for TLS, everything logged.
    std::string general()
    {
        std::string g = "LOGLEVEL=DEBUG2\nPDULOG=1\n";
        if (GetParam().tls) {
            EXPECT_TRUE(tls_make_keyfile(dir_.path(), "gateway"));
            EXPECT_TRUE(tls_make_keyfile(dir_.path(), "peer"));
            g += "SSL_KEYFILE=" + (dir_ / "gateway.pem").string() + "\n";
        }
        return g;
    }
    std::string keys()
    {
        return std::string("PROTOCOL=") + (GetParam().tls ? "UCPS" : "UCP") +
               "\nINSTANCES=1\nLOGLEVEL=DEBUG2\nPDULOG=1\n" + (GetParam().csm ? "CSM=1\n" : "");
    }

    // The incoming connector `in' with the user client/secret, on a free port.
    void start_incoming()
    {
        inport_ = free_port();
        ASSERT_GT(inport_, 0);
        write_file(dir_ / "users.txt", "client " + secret_ + "\n");
        config(general() + "CONNECTOR in <\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(inport_) + "\nUSERS=" + (dir_ / "users.txt").string() + "\n" +
               keys() + ">\n");
        start_daemon(0);
    }

    // A client connection to `in'.
    void client(PeerConn *c)
    {
        int fd = -1;
        ASSERT_TRUE(wait_until([&] { return (fd = connect_to(inport_)) >= 0; }, 20s)) << logs();
        if (GetParam().tls) {
            ASSERT_EQ(c->start_tls(fd), "") << logs();
        } else {
            c->io.fd = fd;
        }
    }

    // The next record at the peer, which must come.
    UcpRecord next(PeerConn *c, int ms = 20000)
    {
        UcpRecord r = c->io.record(ms);
        EXPECT_TRUE(r.ok) << (r.closed ? "closed" : "nothing") << "\n" << logs();
        EXPECT_TRUE(r.len_ok && r.checksum_ok) << r.raw;
        return r;
    }

    std::string login(const std::string &user, const std::string &pwd, int trn = 1)
    {
        return ucp_frame(trn, 'O', 60, user + "/6/5/1/" + pwd + "//0100//////");
    }

    // The password appears in no log, in clear or in hex.
    void no_password_in_logs()
    {
        // The connector logs lie in folders below the log folder.
        std::string all = logs();
        std::error_code ec;
        for (const auto &f : std::filesystem::recursive_directory_iterator(dir_ / "log", ec))
            if (f.is_regular_file() && f.path().parent_path() != dir_ / "log")
                all += "== " + f.path().string() + "\n" + read_file(f.path());
        // As text, as PWD carries it, and as the bytes of a hex trace of either.
        auto spaced = [](const std::string &s) {
            std::string h;
            char b[4];
            for (unsigned char ch : s.substr(0, 6)) {
                snprintf(b, sizeof b, "%02x ", ch);
                h += b;
            }
            return h.substr(0, h.size() - 1);
        };
        for (const std::string &form : {secret_, ucp_hex(secret_), spaced(secret_),
                                        spaced(ucp_hex(secret_))}) {
            size_t at = all.find(form);
            EXPECT_EQ(at, std::string::npos)
                << form << " in\n" << all.substr(at < 300 ? 0 : at - 300, 600);
        }
        EXPECT_NE(all.find("SESSION_MANAGEMENT"), std::string::npos) << all; // PDU log on
    }

    int inport_ = 0;
    const std::string secret_ = "Kx9-pass";
};

// A client of our SMSC side: refused before login, logged in with its password, answered
// EC 03 for an operation without a handler; a wrong password is refused with EC 07 and
// the connection ends about a second later.
TEST_P(ZovdUcp, IncomingLogin)
{
    ASSERT_NO_FATAL_FAILURE(start_incoming());
    {
        PeerConn c;
        ASSERT_NO_FATAL_FAILURE(client(&c));
        ASSERT_TRUE(c.io.send(ucp_frame(2, 'O', 51, std::string(33, '/'))));
        UcpRecord r = next(&c);
        EXPECT_EQ(r.trn, 2);
        EXPECT_EQ(r.field(0), "N");
        EXPECT_EQ(r.field(1), "04");
        ASSERT_TRUE(c.io.send(login("client", ucp_hex(secret_), 3)));
        r = next(&c);
        EXPECT_EQ(r.trn, 3);
        EXPECT_EQ(r.ot, 60);
        EXPECT_EQ(r.field(0), "A");
        ASSERT_TRUE(c.io.send(ucp_frame(4, 'O', 58, std::string(33, '/')) +
                              ucp_frame(5, 'O', 31, "0/0539/")));
        r = next(&c);
        EXPECT_EQ(r.trn, 4);
        EXPECT_EQ(r.field(0), "N");
        EXPECT_EQ(r.field(1), "03");
        r = next(&c);
        EXPECT_EQ(r.trn, 5);
        EXPECT_EQ(r.field(0), "A");
    }
    {
        PeerConn c;
        ASSERT_NO_FATAL_FAILURE(client(&c));
        ASSERT_TRUE(c.io.send(login("client", ucp_hex("wrong"), 6)));
        UcpRecord r = next(&c);
        auto answered = std::chrono::steady_clock::now();
        EXPECT_EQ(r.field(0), "N");
        EXPECT_EQ(r.field(1), "07");
        EXPECT_TRUE(c.io.closed_within(20000)) << logs();
        EXPECT_GE(std::chrono::steady_clock::now() - answered, 800ms);
    }
    no_password_in_logs();
}

// Our login to a scripted SMSC: an op 60 with the password in hex, a session that is
// bound only on the SMSC's 'A' (no keep-alive before), then keep-alives when due; an 'N'
// is a failed login that ends the connection.
TEST_P(ZovdUcp, OutgoingLoginAndKeepAlive)
{
    Listener smsc;
    ASSERT_GT(smsc.port, 0);
    config(general() + "CONNECTOR out <\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
           std::to_string(smsc.port) + "\nSTATIC=1\nKEEPALIVE=1\nRETRYTIME=1\nUSERNAME=gw\n" +
           "PASSWORD=" + secret_ + "\n" + keys() +
           (GetParam().tls ? "SSL_CAFILE=" + (dir_ / "peer.crt").string() + "\n" : "") + ">\n");
    start_daemon(0);
    auto accept_login = [&](PeerConn *c) {
        int fd = smsc.accept_within(30000);
        ASSERT_GE(fd, 0) << logs();
        if (GetParam().tls) {
            ASSERT_EQ(c->start_tls(fd, (dir_ / "peer.pem").string()), "") << logs();
        } else {
            c->io.fd = fd;
        }
    };
    {
        PeerConn c;
        ASSERT_NO_FATAL_FAILURE(accept_login(&c));
        UcpRecord r = next(&c);
        EXPECT_EQ(r.ot, 60);
        EXPECT_EQ(r.o_r, 'O');
        EXPECT_EQ(r.field(0), "gw");
        EXPECT_EQ(r.field(3), "1");
        EXPECT_EQ(r.field(4), ucp_hex(secret_));
        // Unbound, nothing but the login goes out.
        UcpRecord early = c.io.record(2500);
        EXPECT_FALSE(early.ok) << early.raw;
        ASSERT_TRUE(c.io.send(ucp_frame(r.trn, 'R', 60, "N/07/No/")));
        EXPECT_TRUE(c.io.closed_within(20000)) << logs();
    }
    {
        PeerConn c;
        ASSERT_NO_FATAL_FAILURE(accept_login(&c));
        UcpRecord r = next(&c);
        ASSERT_EQ(r.ot, 60);
        ASSERT_TRUE(c.io.send(ucp_frame(r.trn, 'R', 60, "A//")));
        for (int i = 0; i < 2; i++) {
            UcpRecord k = next(&c, 30000);
            ASSERT_EQ(k.ot, 31) << k.raw;
            EXPECT_EQ(k.o_r, 'O');
            EXPECT_EQ(k.field(0), "gw");
            EXPECT_EQ(k.field(1), "0539");
            ASSERT_TRUE(c.io.send(ucp_frame(k.trn, 'R', 31, "A//")));
        }
    }
    no_password_in_logs();
}

// An SMSC that refuses a message with 04 (not allowed at this moment) has it again after a
// pause and takes it once; a message refused with 06 (AdC invalid) fails at once; a message
// the SMSC takes at first goes through beside them. All three were acknowledged to the
// client over MGP.
TEST_P(ZovdUcp, TemporaryRefusalIsRetriedFinalOneFails)
{
    Listener smsc;
    ASSERT_GT(smsc.port, 0);
    int mgpport = free_port();
    ASSERT_GT(mgpport, 0);
    write_file(dir_ / "users.txt", "alice secret\n");
    write_file(dir_ / "routes.txt", "%4670 out\n");
    config(general() + "ROUTING=" + (dir_ / "routes.txt").string() +
           "\nCONNECTOR mgp <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(mgpport) + "\nINSTANCES=1\nUSERS=" + (dir_ / "users.txt").string() +
           "\n>\nCONNECTOR out <\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + std::to_string(smsc.port) +
           "\nSTATIC=1\nRETRYTIME=1\nUSERNAME=gw\n" + keys() +
           (GetParam().tls ? "SSL_CAFILE=" + (dir_ / "peer.crt").string() + "\n" : "") + ">\n");
    start_daemon(0);
    PeerConn c;
    int fd = smsc.accept_within(30000);
    ASSERT_GE(fd, 0) << logs();
    if (GetParam().tls) {
        ASSERT_EQ(c.start_tls(fd, (dir_ / "peer.pem").string()), "") << logs();
    } else {
        c.io.fd = fd;
    }

    MgpClient alice;
    ASSERT_TRUE(alice.connect(mgpport));
    ASSERT_EQ(alice.logon("alice", "secret").rc(), 0) << logs();
    const char *temporary = "46700001", *final_ = "46700002", *honest = "46700003";
    std::map<std::string, std::string> ids; // destination -> id
    for (const char *dest : {temporary, final_, honest}) {
        MgpOp r = alice.call(2, {{MGP_KEY_SOURCEADDR, "4600000"}, {MGP_KEY_DESTADDR, dest},
                                 {MGP_KEY_MESSAGE, "hello"}});
        ASSERT_EQ(r.rc(), 0) << logs();
        ids[dest] = r.get(MGP_KEY_ID);
    }
    // The SMSC: each destination's first submission answered as the script says, later ones
    // taken; until the two good ones are taken, then 3 s more for what else comes.
    std::map<std::string, int> asked, taken;
    auto until = std::chrono::steady_clock::now() + 60s;
    bool done = false;
    while (std::chrono::steady_clock::now() < until) {
        UcpRecord r = c.io.record(done ? 3000 : 30000);
        if (!r.ok) {
            ASSERT_TRUE(done) << (r.closed ? "closed" : "nothing came") << "\n" << logs();
            break;
        }
        if (r.ot == 31) {
            ASSERT_TRUE(c.io.send(ucp_frame(r.trn, 'R', 31, "A//")));
            continue;
        }
        ASSERT_EQ(r.o_r, 'O') << r.raw;
        std::string dest = r.field(0);
        int n = asked[dest]++;
        std::string answer = dest == final_ ? "N/06//"
                             : dest == temporary && n == 0 ? "N/04//"
                                                           : "A//" + dest + ":261213101011/";
        if (answer[0] == 'A')
            taken[dest]++;
        ASSERT_TRUE(c.io.send(ucp_frame(r.trn, 'R', r.ot, answer)));
        done = taken[temporary] > 0 && taken[honest] > 0;
    }
    EXPECT_EQ(taken[temporary], 1) << logs();
    EXPECT_EQ(taken[honest], 1);
    EXPECT_EQ(asked[final_], 1) << "a final refusal was tried again";
    auto sent_ok = [&](const char *dest) {
        return count_of(log("connector.out"), " SEND OK 001:" + ids[dest] + " ");
    };
    EXPECT_TRUE(wait_until([&] { return sent_ok(temporary) == 1 && sent_ok(honest) == 1; }, 20s))
        << log("connector.out");
    EXPECT_EQ(sent_ok(final_), 0) << log("connector.out");
}

INSTANTIATE_TEST_SUITE_P(, ZovdUcp,
                         testing::Values(Param{false, false}, Param{true, false},
                                         Param{false, true}, Param{true, true}),
                         param_name);

} // namespace
