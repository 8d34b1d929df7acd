// zovd as a process with OIS connectors between scripted peers that frame their own
// operations: a client application on the incoming connector `in' and an SMSC behind the
// outgoing connector `out'. Messages to 4670... go to the SMSC; messages of the SMSC to
// 4690... go to the client's user, to 4680... to the user of the SMPP connector `smpp'.
// No OIS implementation but ours exists to test against: these peers are written from the
// frame layout, so they show that both sides agree with it and with each other.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "message/mgpkeys.h"
#include "support/mgpclient.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/oiswire.h"
#include "support/peerconn.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

enum Op { SUBMITSM = 0, DELIVERSM = 9, LOGIN = 13, EXTSUBMITSM = 15 };

using Listener = PeerListener;
using PeerConn = ::PeerConn<OisPeerIo>;

const std::string zeros(14, '0');

class ZovdOis : public ZovdProcess {
protected:
    ZovdOis() : ZovdProcess(ZOVD_BIN, "zovdois", 0x73000000) {}

    // Starts zovd with `in' (user client), `out' to the scripted SMSC and an MGP connector
    // `mgp' without users. out_login: `out' logs in as gw.
    void start(bool out_login = true, const std::string &more = "")
    {
        inport_ = free_port();
        mgpport_ = free_port();
        ASSERT_GT(inport_, 0);
        ASSERT_GT(mgpport_, 0);
        ASSERT_GT(smsc_.port, 0);
        write_file(dir_ / "users.txt", "client " + client_pw_ + "\n");
        write_file(dir_ / "ops.txt", "ops secret ADMIN\n");
        write_file(dir_ / "routes.txt",
                   "%4670 out\n%4690 in USERNAME=client\n%4680 smpp USERNAME=client\n");
        std::string keys = "PROTOCOL=OIS\nLOGLEVEL=DEBUG2\nPDULOG=1\n";
        config("LOGLEVEL=DEBUG2\nPDULOG=1\nROUTELOGSIZE=1000\nROUTING=" +
               (dir_ / "routes.txt").string() + "\nCONNECTOR in <\nTYPE=INCOMING\n" +
               // Four: two clients of the test may wait at once for their login (one
               // address holds half the instances before its clients log in).
               "ADDRESS=127.0.0.1:" + std::to_string(inport_) + "\nINSTANCES=4\nUSERS=" +
               (dir_ / "users.txt").string() + "\n" + keys + ">\nCONNECTOR out <\n" +
               "TYPE=OUTGOING\nADDRESS=127.0.0.1:" + std::to_string(smsc_.port) +
               "\nINSTANCES=1\nSTATIC=1\nRETRYTIME=1\n" +
               (out_login ? "USERNAME=gw\nPASSWORD=" + out_pw_ + "\n" : std::string()) + keys +
               ">\nCONNECTOR mgp <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(mgpport_) + "\nINSTANCES=2\nUSERS=" + (dir_ / "ops.txt").string() +
               "\n>\n" + more);
        start_daemon(0);
    }

    void client(PeerConn *c)
    {
        int fd = -1;
        ASSERT_TRUE(wait_until([&] { return (fd = peer_connect_to(inport_)) >= 0; }, 20s))
            << logs();
        c->io.fd = fd;
    }

    void smsc_accept(PeerConn *c)
    {
        int fd = smsc_.accept_within(30000);
        ASSERT_GE(fd, 0) << logs();
        c->io.fd = fd;
    }

    OisFrame next(PeerConn *c, int ms = 20000)
    {
        OisFrame f = c->io.frame(ms);
        EXPECT_TRUE(f.ok) << (f.closed ? "closed" : "nothing") << "\n" << all_logs();
        return f;
    }

    // Sends a request and returns the body of its answer, which must carry the same trn
    // and operation.
    std::string ask(PeerConn *c, int op, const std::string &body)
    {
        uint32_t trn = trn_ += 3;
        EXPECT_TRUE(c->io.send(trn, 0, op, body));
        OisFrame f = next(c);
        EXPECT_EQ(f.trn, trn);
        EXPECT_EQ(f.resp, 1);
        EXPECT_EQ(f.op, op);
        return f.body;
    }

    std::string login_body(const std::string &user, const std::string &pw)
    {
        return std::string(1, (char)user.size()) + user + pw;
    }

    // The SMSC side: LOGIN as gw with the password cut or padded with blanks to six
    // bytes, accepted.
    void smsc_login(PeerConn *c)
    {
        OisFrame f = next(c, 30000);
        ASSERT_EQ(f.op, LOGIN) << hex_upper(f.raw);
        ASSERT_EQ(f.resp, 0);
        EXPECT_EQ(f.body, "\x02" "gw" + (out_pw_ + "      ").substr(0, 6));
        ASSERT_TRUE(c->io.send(f.trn, 1, LOGIN, std::string(1, '\0')));
    }

    std::string all_logs() const
    {
        std::string all = logs();
        std::error_code ec;
        for (const auto &f : std::filesystem::recursive_directory_iterator(dir_ / "log", ec))
            if (f.is_regular_file() && f.path().parent_path() != dir_ / "log")
                all += "== " + f.path().string() + "\n" + read_file(f.path());
        return all;
    }

    // Neither password is in a log: as text, nor as the bytes of a hex trace.
    void no_password_in_logs()
    {
        std::string all = all_logs();
        auto spaced = [](const std::string &s, const char *fmt) {
            std::string h;
            char b[4];
            for (unsigned char ch : s) {
                snprintf(b, sizeof b, fmt, ch);
                h += b;
            }
            return h.substr(0, h.size() - 1);
        };
        for (const std::string &pw : {out_pw_.substr(0, 6), client_pw_})
            for (const std::string &form : {pw, spaced(pw, "%02x "), spaced(pw, "%02X ")}) {
                size_t at = all.find(form);
                EXPECT_EQ(at, std::string::npos)
                    << form << " in\n" << all.substr(at < 300 ? 0 : at - 300, 600);
            }
        EXPECT_NE(all.find("PASSWORD:***"), std::string::npos); // the PDU log is on
    }

    Listener smsc_;
    int inport_ = 0, mgpport_ = 0;
    uint32_t trn_ = 0x7FFFFFF0u; // the client's numbers run past 2^31
    std::string out_pw_ = "Kx9-pass";
    const std::string client_pw_ = "Qz7wy";
};

// The whole road: the gateway logs in to the SMSC; a client is refused a message before
// its login and a login with a wrong password (which ends its connection), logs in with
// its password padded to six bytes, is refused EXTSUBMITSM, and submits. The SMSC gets
// the message under the reference the client was given and answers with a reference of
// 2^31 and more; its DELIVERSM reaches the client escaped and packed, and the SMSC hears
// RESULT 0 for it.
TEST_F(ZovdOis, ClientAndSmscBothWays)
{
    ASSERT_NO_FATAL_FAILURE(start());
    PeerConn smsc;
    ASSERT_NO_FATAL_FAILURE(smsc_accept(&smsc));
    ASSERT_NO_FATAL_FAILURE(smsc_login(&smsc));

    PeerConn c;
    ASSERT_NO_FATAL_FAILURE(client(&c));
    EXPECT_EQ(ask(&c, SUBMITSM, ois_submit_body("46700001", "4611", "early")), "\x01");
    {
        PeerConn bad;
        ASSERT_NO_FATAL_FAILURE(client(&bad));
        EXPECT_EQ(ask(&bad, LOGIN, login_body("client", "wrong ")), "\x01");
        EXPECT_TRUE(bad.io.closed_within(20000)) << all_logs();
    }
    EXPECT_EQ(ask(&c, LOGIN, login_body("client", client_pw_ + " ")), std::string(1, '\0'));
    EXPECT_EQ(ask(&c, EXTSUBMITSM, ois_submit_body("46700001", "4611", "ext")), "\x01");

    // Validity 11 is an hour; a report is asked for; the reply path is set.
    std::string resp = ask(&c, SUBMITSM, ois_submit_body("46700001", "4611", "hi there", 1, 11, 0x09));
    OisBody r{resp};
    ASSERT_EQ(r.num(1), 0u) << hex_upper(resp) << all_logs();
    uint32_t ref = r.num(4);
    EXPECT_EQ(r.bytes(14), zeros);
    EXPECT_FALSE(r.bad);
    EXPECT_GT(ref, 0u);
    EXPECT_LT(ref, 0x80000000u);

    OisFrame s = next(&smsc);
    ASSERT_EQ(s.op, SUBMITSM) << hex_upper(s.raw);
    OisSubmit sub = ois_read_submit(s.body);
    ASSERT_TRUE(sub.ok) << hex_upper(s.body);
    EXPECT_EQ(sub.dest, "46700001");
    EXPECT_EQ(sub.src, "4611");
    EXPECT_EQ(sub.text, "hi there");
    EXPECT_EQ(sub.count, 8u);
    EXPECT_EQ(sub.dup, 2u);
    EXPECT_EQ(sub.smeref, ref);
    EXPECT_EQ(sub.srr, 0u); // OIS connectors offer no reports
    EXPECT_EQ(sub.vptype, 2u);
    EXPECT_EQ(sub.vprel, 11u);
    EXPECT_EQ(sub.options & 0x03, 0x01u);
    ASSERT_TRUE(smsc.io.send(s.trn, 1, SUBMITSM,
                             std::string(1, '\0') + ois_le(0x80000001u, 4) + zeros));

    ASSERT_TRUE(smsc.io.send(77, 0, DELIVERSM, ois_deliver_body("46900001", "4670002", "hello back")));
    OisFrame d = next(&c, 30000);
    ASSERT_EQ(d.op, DELIVERSM) << hex_upper(d.raw);
    EXPECT_EQ(d.resp, 0);
    OisDeliver del = ois_read_deliver(d.body);
    ASSERT_TRUE(del.ok) << hex_upper(d.body);
    EXPECT_EQ(del.dest, "46900001");
    EXPECT_EQ(del.src, "4670002");
    EXPECT_EQ(del.text, "hello back");
    EXPECT_EQ(del.count, 10u);
    EXPECT_EQ(del.addinfo, 1u);
    EXPECT_EQ(del.accept, zeros);
    EXPECT_EQ(del.invoke, zeros);
    EXPECT_LT(del.ref, 0x80000000u);
    ASSERT_TRUE(c.io.send(d.trn, 1, DELIVERSM, std::string(1, '\0')));

    OisFrame a = next(&smsc);
    EXPECT_EQ(a.trn, 77u);
    EXPECT_EQ(a.resp, 1);
    EXPECT_EQ(a.op, DELIVERSM);
    EXPECT_EQ(a.body, std::string(1, '\0'));

    // A header marked only in ADDITIONALINFO (bit 1): 06 05 04 0B 84 23 F0, ports 2948 and
    // 9200, escaped as the text's first 13 characters.
    const std::string udh_text = "^F^E^D^K~D#`pport";
    ASSERT_TRUE(smsc.io.send(78, 0, DELIVERSM,
                             ois_deliver_body("46900001", "4670002", udh_text, 2, 0, 2)));
    a = next(&smsc);
    EXPECT_EQ(a.trn, 78u);
    EXPECT_EQ(a.body, std::string(1, '\0')) << all_logs();
    d = next(&c, 30000);
    ASSERT_EQ(d.op, DELIVERSM) << hex_upper(d.raw);
    del = ois_read_deliver(d.body);
    ASSERT_TRUE(del.ok) << hex_upper(d.body);
    EXPECT_EQ(del.text, udh_text);
    EXPECT_EQ(del.addinfo, 3u);
    ASSERT_TRUE(c.io.send(d.trn, 1, DELIVERSM, std::string(1, '\0')));
    // The SMSC's reference is kept whole.
    EXPECT_TRUE(wait_until([&] { return all_logs().find("2147483649") != std::string::npos; }, 10s));
    no_password_in_logs();
}

// The SMSC refuses the login: the connection ends and is made again. A short password
// goes padded with blanks.
TEST_F(ZovdOis, LoginRefusedBySmsc)
{
    out_pw_ = "pw";
    ASSERT_NO_FATAL_FAILURE(start());
    {
        PeerConn smsc;
        ASSERT_NO_FATAL_FAILURE(smsc_accept(&smsc));
        OisFrame f = next(&smsc, 30000);
        ASSERT_EQ(f.op, LOGIN);
        ASSERT_TRUE(smsc.io.send(f.trn, 1, LOGIN, "\x01"));
        EXPECT_TRUE(smsc.io.closed_within(20000)) << all_logs();
    }
    PeerConn again;
    ASSERT_NO_FATAL_FAILURE(smsc_accept(&again));
    ASSERT_NO_FATAL_FAILURE(smsc_login(&again));
}

// Without a user name the connector sends at once, without LOGIN. A query, delete or
// modification routed to it fails without a frame, as does a destination that does not
// fit its field; the message after them is the first the SMSC sees.
TEST_F(ZovdOis, OnlyMessagesThatFitAreSent)
{
    ASSERT_NO_FATAL_FAILURE(start(false));
    PeerConn smsc;
    ASSERT_NO_FATAL_FAILURE(smsc_accept(&smsc));
    // Queries, deletes and modifications by SMSC id are the operator's.
    MgpClient m;
    ASSERT_TRUE(m.connect(mgpport_));
    ASSERT_EQ(m.logon("ops", "secret").rc(), 0) << all_logs();
    for (const char *type : {"13", "14", "17"}) {
        MgpOp r = m.call(2, {{MGP_KEY_SOURCEADDR, "4600000"}, {MGP_KEY_DESTADDR, "46700001"},
                             {MGP_KEY_MSGTYPE, type}, {MGP_KEY_MESSAGE, "not a message"}});
        ASSERT_EQ(r.rc(), 0) << type << all_logs();
    }
    MgpOp r = m.call(2, {{MGP_KEY_SOURCEADDR, "4600000"},
                         {MGP_KEY_DESTADDR, "4670" + std::string(21, '1')},
                         {MGP_KEY_MESSAGE, "too long an address"}});
    ASSERT_EQ(r.rc(), 0) << all_logs();
    // Each has failed before the last goes in.
    EXPECT_TRUE(wait_until([&] {
        std::string all = all_logs();
        return all.find("OIS cannot carry qe 3 of message type 17") != std::string::npos &&
               all.find("does not fit its field") != std::string::npos;
    }, 30s)) << all_logs();
    r = m.call(2, {{MGP_KEY_SOURCEADDR, "4600000"}, {MGP_KEY_DESTADDR, "46700002"},
                   {MGP_KEY_MESSAGE, "after"}});
    ASSERT_EQ(r.rc(), 0);
    OisFrame s = next(&smsc, 30000);
    ASSERT_EQ(s.op, SUBMITSM) << hex_upper(s.raw);
    OisSubmit sub = ois_read_submit(s.body);
    EXPECT_EQ(sub.dest, "46700002");
    EXPECT_EQ(sub.text, "after");
    EXPECT_EQ(sub.src, "4600000");
    ASSERT_TRUE(smsc.io.send(s.trn, 1, SUBMITSM, std::string(1, '\0') + ois_le(5, 4) + zeros));
}

// On a connector without users a session needs no login: its message is taken at once.
// A frame cut off ends its session, and so does a login result sent to the gateway.
TEST_F(ZovdOis, NoLoginWhereTheConnectorHasNoUsers)
{
    int openport = free_port();
    ASSERT_GT(openport, 0);
    ASSERT_NO_FATAL_FAILURE(start(true, "CONNECTOR open <\nPROTOCOL=OIS\nTYPE=INCOMING\n"
                                        "ADDRESS=127.0.0.1:" + std::to_string(openport) +
                                        "\nINSTANCES=3\n>\n"));
    PeerConn smsc;
    ASSERT_NO_FATAL_FAILURE(smsc_accept(&smsc));
    ASSERT_NO_FATAL_FAILURE(smsc_login(&smsc));
    PeerConn c;
    int fd = -1;
    ASSERT_TRUE(wait_until([&] { return (fd = peer_connect_to(openport)) >= 0; }, 20s));
    c.io.fd = fd;
    std::string resp = ask(&c, SUBMITSM, ois_submit_body("46700007", "4611", "open door"));
    ASSERT_EQ(resp.size(), 19u) << hex_upper(resp) << all_logs();
    EXPECT_EQ(resp[0], '\0');
    OisFrame s = next(&smsc);
    ASSERT_EQ(s.op, SUBMITSM) << hex_upper(s.raw);
    EXPECT_EQ(ois_read_submit(s.body).text, "open door");
    EXPECT_EQ(ois_read_submit(s.body).smeref, OisBody{resp.substr(1, 4)}.num(4));

    // A frame that stops halfway leaves no way to find the next one: the session ends.
    for (const std::string &part : {std::string("\x01\0\0", 3), ois_wire(1, 0, 0, "abc").substr(0, 12)}) {
        PeerConn cut;
        fd = peer_connect_to(openport);
        ASSERT_GE(fd, 0);
        cut.io.fd = fd;
        ASSERT_TRUE(cut.io.send(part));
        EXPECT_TRUE(cut.io.closed_within(20000)) << hex_upper(part) << all_logs();
    }
    // A login result from a client is a protocol violation: not answered, the session ends.
    PeerConn odd;
    fd = peer_connect_to(openport);
    ASSERT_GE(fd, 0);
    odd.io.fd = fd;
    ASSERT_TRUE(odd.io.send(4, 1, LOGIN, std::string(1, '\0')));
    OisFrame none = odd.io.frame(20000);
    EXPECT_FALSE(none.ok) << hex_upper(none.raw);
    EXPECT_TRUE(none.closed) << all_logs();
    EXPECT_NE(all_logs().find("Invalid bind response from IP 127.0.0.1."), std::string::npos);
}

// End to end: a node SMPP ESME's message reaches the scripted OIS SMSC, and the SMSC's
// DELIVERSM comes back to the ESME.
TEST_F(ZovdOis, SmppEsmeThroughTheOisSmsc)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    int smppport = free_port();
    ASSERT_GT(smppport, 0);
    write_file(dir_ / "smppusers.txt", "client pw\n");
    ASSERT_NO_FATAL_FAILURE(start(true, "CONNECTOR smpp <\nPROTOCOL=SMPP\nTYPE=INCOMING\n"
                                        "ADDRESS=127.0.0.1:" + std::to_string(smppport) +
                                        "\nINSTANCES=1\nUSERS=" +
                                        (dir_ / "smppusers.txt").string() + "\n>\n"));
    PeerConn smsc;
    ASSERT_NO_FATAL_FAILURE(smsc_accept(&smsc));
    ASSERT_NO_FATAL_FAILURE(smsc_login(&smsc));
    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(smppport), "client", "pw", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();
    esme.send("submit 4600000 46700005 " + hex_upper("end to end"));
    auto resp = esme.expect("submit_sm_resp", 20s);
    ASSERT_EQ(resp["status"], "0") << all_logs();

    OisFrame s = next(&smsc, 30000);
    ASSERT_EQ(s.op, SUBMITSM) << hex_upper(s.raw);
    OisSubmit sub = ois_read_submit(s.body);
    ASSERT_TRUE(sub.ok) << hex_upper(s.body);
    EXPECT_EQ(sub.dest, "46700005");
    EXPECT_EQ(sub.src, "4600000");
    EXPECT_EQ(sub.text, "end to end");
    ASSERT_TRUE(smsc.io.send(s.trn, 1, SUBMITSM, std::string(1, '\0') + ois_le(9, 4) + zeros));

    ASSERT_TRUE(smsc.io.send(5, 0, DELIVERSM, ois_deliver_body("46800001", "46700005", "and back")));
    OisFrame a = next(&smsc);
    EXPECT_EQ(a.op, DELIVERSM);
    EXPECT_EQ(a.body, std::string(1, '\0')) << all_logs();
    auto got = esme.expect("deliver_sm", 30s);
    ASSERT_FALSE(got.empty()) << all_logs();
    EXPECT_EQ(got["dst"], "46800001");
    EXPECT_EQ(got["src"], "46700005");
    EXPECT_EQ(got["sm"], hex_upper("and back"));
}

} // namespace
