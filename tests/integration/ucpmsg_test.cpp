// zovd carrying messages over UCP both ways: a node SMPP ESME submits through an outgoing
// UCP connector to a scripted SMSC, whose notifications come back as receipts; a scripted
// UCP client submits through an outgoing SMPP connector to the node SMSC, whose receipts
// come back as 53 in both text styles; and a client asks about and deletes what it sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "support/httpclient.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/ucpwire.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

// The data part of a 5x record from its 33 fields by number (1 ADC ... 33 RES5).
std::string fields5x(const std::map<int, std::string> &set)
{
    std::string d;
    for (int i = 1; i <= 33; i++) {
        auto it = set.find(i);
        d += (it != set.end() ? it->second : "") + "/";
    }
    return d;
}

std::string unhex(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out += (char)std::stoi(s.substr(i, 2), nullptr, 16);
    return out;
}

int listen_loopback(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, (sockaddr *)&a, &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class ZovdUcpMsg : public ZovdProcess {
protected:
    ZovdUcpMsg() : ZovdProcess(ZOVD_BIN, "zovducpmsg", 0x7D100000) {}
    void TearDown() override
    {
        for (int fd : fds_)
            close(fd);
        ZovdProcess::TearDown();
    }
    // The next record at the peer, which must come.
    UcpRecord next(UcpPeerIo *io, int ms = 30000)
    {
        UcpRecord r = io->record(ms);
        EXPECT_TRUE(r.ok) << (r.closed ? "closed" : "nothing") << "\n" << logs();
        EXPECT_TRUE(r.len_ok && r.checksum_ok) << r.raw;
        return r;
    }
    // A logged-in client on port as user.
    void client(UcpPeerIo *io, int port, const std::string &user)
    {
        int fd = -1;
        ASSERT_TRUE(wait_until([&] { return (fd = connect_to(port)) >= 0; }, 20s)) << logs();
        fds_.push_back(fd);
        io->fd = fd;
        ASSERT_TRUE(io->send(ucp_frame(1, 'O', 60, user + "/6/5/1/" + ucp_hex("pw") + "//0100//////")));
        UcpRecord r = next(io);
        ASSERT_EQ(r.field(0), "A") << r.raw;
    }
    // A 51 of a client; the reply.
    UcpRecord submit51(UcpPeerIo *io, int trn, const std::string &oadc, const std::string &adc,
                       const std::string &text, const std::string &nrq = "",
                       const std::string &nt = "")
    {
        EXPECT_TRUE(io->send(ucp_frame(trn, 'O', 51,
                                       fields5x({{1, adc}, {2, oadc}, {4, nrq}, {6, nt},
                                                 {19, "3"}, {21, ucp_hex(text)}}))));
        UcpRecord r = next(io);
        EXPECT_EQ(r.trn, trn);
        EXPECT_EQ(r.o_r, 'R');
        return r;
    }
    std::vector<int> fds_;
};

// An ESME's GSM, UCS-2 and three-part messages asking for reports go out as 51 to the
// scripted SMSC, which answers with its time stamps and later notifies DST 0 or 2; each
// receipt reaches the ESME with the id it was given and the right state.
TEST_F(ZovdUcpMsg, SmppEsmeThroughUcpSmscAndReportsBack)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    int smscport = 0;
    int lfd = listen_loopback(&smscport);
    ASSERT_GE(lfd, 0);
    fds_.push_back(lfd);
    int inport = free_port();
    write_file(dir_ / "users.txt", "esme secret\n");
    write_file(dir_ / "routes.txt", "%4670 out\n");
    config("ROUTING=" + (dir_ / "routes.txt").string() + "\nLOGLEVEL=DEBUG\n" +
           "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(inport) + "\nINSTANCES=1\nUSERS=" + (dir_ / "users.txt").string() +
           "\n>\nCONNECTOR out <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
           std::to_string(smscport) + "\nINSTANCES=1\nSTATIC=1\nDLR_SUPPORT=1\nUSERNAME=gw\n" +
           "WINDOWSIZE=10\nLOGLEVEL=DEBUG2\nPDULOG=1\n>\n");
    start_daemon(0);

    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport), "esme", "secret", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();

    pollfd p = {lfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << logs();
    UcpPeerIo smsc;
    smsc.fd = accept(lfd, nullptr, nullptr);
    fds_.push_back(smsc.fd);

    struct Piece {
        const char *what;
        std::string dst, dcs, esm, bytes; // as the ESME submits it
        std::string mt, nb, msg, xser;    // as the 51 must carry it
    } pieces[] = {
        {"GSM", "46701", "0", "0", ucp_hex("Hello"), "3", "", ucp_hex("Hello"), "020100"},
        // Cyrillic has no Latin-1 form: it stays UCS-2.
        {"UCS-2", "46702", "8", "0", "041F0440", "4", "0032", "041F0440", "020108"},
        {"part 1 of 3", "46703", "0", "64", "050003A70301" + ucp_hex("one"), "3", "",
         ucp_hex("one"), "0106050003A70301020100"},
        {"part 2 of 3", "46703", "0", "64", "050003A70302" + ucp_hex("two"), "3", "",
         ucp_hex("two"), "0106050003A70302020100"},
        {"part 3 of 3", "46703", "0", "64", "050003A70303" + ucp_hex("six"), "3", "",
         ucp_hex("six"), "0106050003A70303020100"},
    };
    std::map<std::string, std::string> id_of_scts; // the SMSC's stamp -> the ESME's id
    std::vector<std::string> stamps;
    int n = 0;
    for (const Piece &c : pieces) {
        SCOPED_TRACE(c.what);
        esme.send("submitx 4600 " + c.dst + " " + c.dcs + " " + c.esm + " 1 " + c.bytes);
        auto resp = esme.expect("submit_sm_resp", 20s);
        ASSERT_EQ(resp["status"], "0") << logs();
        UcpRecord r = next(&smsc);
        ASSERT_EQ(r.ot, 51) << r.raw;
        EXPECT_EQ(r.raw, ucp_frame(r.trn, 'O', 51,
                                   fields5x({{1, c.dst}, {2, "4600"}, {4, "1"}, {6, "3"}, {8, "1"},
                                             {19, c.mt}, {20, c.nb}, {21, c.msg}, {31, c.xser}})))
            << logs();
        char scts[16];
        snprintf(scts, sizeof scts, "0112251200%02d", ++n);
        stamps.push_back(scts);
        id_of_scts[scts] = resp["message_id"];
        ASSERT_TRUE(smsc.send(ucp_frame(r.trn, 'R', 51, "A//" + c.dst + ":" + scts + "/")));
    }
    // Notifications: the first delivered, the others not.
    for (size_t i = 0; i < stamps.size(); i++) {
        const Piece &c = pieces[i];
        std::string dst = i == 0 ? "0" : "2";
        ASSERT_TRUE(smsc.send(ucp_frame(
            (int)(10 + i), 'O', 53,
            fields5x({{1, c.dst}, {2, "4600"}, {15, stamps[i]}, {16, dst}, {17, i == 0 ? "000" : "108"},
                      {18, "011225120500"}, {19, "3"}, {21, ucp_hex("Message for you")}}))));
        UcpRecord a = next(&smsc);
        EXPECT_EQ(a.ot, 53);
        EXPECT_EQ(a.field(0), "A") << a.raw;
    }
    std::map<std::string, std::string> state_of;
    for (size_t i = 0; i < stamps.size(); i++) {
        auto d = esme.expect("deliver_sm", 30s);
        ASSERT_FALSE(d.empty()) << logs();
        EXPECT_EQ(d["esm"], "4");
        state_of[d["receipted"]] = unhex(d["sm"]);
    }
    for (size_t i = 0; i < stamps.size(); i++) {
        const std::string &id = id_of_scts[stamps[i]];
        ASSERT_TRUE(state_of.count(id)) << "no receipt for " << pieces[i].what << " id " << id;
        EXPECT_NE(state_of[id].find(i == 0 ? "stat:DELIVRD" : "stat:UNDELIV"), std::string::npos)
            << pieces[i].what << ": " << state_of[id];
    }
}

// An HTTP client's addresses with "/" (and a line with ETX) never become UCP fields of their
// own: such a message is refused at the outgoing UCP connector and never reaches the
// SMSC, whose first 51 is the sound message sent after it.
TEST_F(ZovdUcpMsg, HttpValuesWithSlashesNeverBecomeUcpFields)
{
    if (!program_installed("curl"))
        GTEST_SKIP() << "curl is not installed";
    int smscport = 0;
    int lfd = listen_loopback(&smscport);
    ASSERT_GE(lfd, 0);
    fds_.push_back(lfd);
    int webport = free_port();
    write_file(dir_ / "users.txt", "app secret\n");
    write_file(dir_ / "routes.txt", "web out\n");
    config("ROUTING=" + (dir_ / "routes.txt").string() + "\nLOGLEVEL=DEBUG\n" +
           "CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(webport) + "\nINSTANCES=1\nUSERS=" + (dir_ / "users.txt").string() +
           "\n>\nCONNECTOR out <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
           std::to_string(smscport) + "\nINSTANCES=1\nSTATIC=1\nLOGLEVEL=DEBUG2\nPDULOG=1\n>\n");
    start_daemon(0);
    pollfd p = {lfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << logs();
    UcpPeerIo smsc;
    smsc.fd = accept(lfd, nullptr, nullptr);
    fds_.push_back(smsc.fd);

    auto send = [&](const std::string &query) {
        std::string url = "http://127.0.0.1:" + std::to_string(webport) +
                          "/bin/send?USERNAME=app&PASSWORD=secret&" + query;
        ProgramRun r = run_program({"curl", "-sS", "--max-time", "60", url});
        EXPECT_EQ(r.code, 0) << r.err;
    };
    ASSERT_TRUE(wait_until([&] {
        ProgramRun r = run_program({"curl", "-s", "-o", "/dev/null", "--max-time", "5",
                                    "http://127.0.0.1:" + std::to_string(webport) + "/"});
        return r.code == 0;
    }, 20s)) << logs();
    send("DESTADDR=4670%2F123&SOURCEADDR=12%2F34&MESSAGE=slashes");
    send("DESTADDR=4670124&SOURCEADDR=12%0334&MESSAGE=etx");
    send("DESTADDR=4670125&SOURCEADDR=1234&MESSAGE=sound");
    UcpRecord r = next(&smsc);
    ASSERT_EQ(r.ot, 51) << r.raw;
    EXPECT_EQ(r.fields.size(), 33u) << r.raw;
    EXPECT_EQ(r.field(0), "4670125") << r.raw;
    EXPECT_EQ(r.field(1), "1234") << r.raw;
    EXPECT_EQ(unhex(r.field(20)), "sound") << r.raw;
    ASSERT_TRUE(smsc.send(ucp_frame(r.trn, 'R', 51, "A//4670125:131226120000/")));
    // The connector's own log lies in a folder below the log folder; logs are written by
    // their own thread, so the line may come a little after the message.
    auto logged = [&] {
        std::string all;
        std::error_code ec;
        for (const auto &f : std::filesystem::recursive_directory_iterator(dir_ / "log", ec))
            if (f.is_regular_file())
                all += read_file(f.path());
        return contains(all, "refused: its ADC holds a \"/\"");
    };
    EXPECT_TRUE(wait_until(logged, 20s)) << logs();
}

// A client's 51 asking for notification goes out over SMPP; the node SMSC's receipt comes
// back as a 53 with DST, RSN and the text of the connector's style. The client of
// ACISIONMODE gets the template text addressed to its user name.
TEST_F(ZovdUcpMsg, UcpClientThroughSmppSmscGetsNotifications)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer smsc;
    std::string port = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(port.empty());
    smsc.send("receipts DELIVRD 2");
    ASSERT_FALSE(smsc.expect("ok").empty());
    int inport = free_port(), acport = free_port();
    write_file(dir_ / "users.txt", "client pw\n");
    write_file(dir_ / "routes.txt", "%4670 out\n");
    auto incoming = [&](const std::string &name, int p, const std::string &extra) {
        return "CONNECTOR " + name + " <\nPROTOCOL=UCP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(p) + "\nINSTANCES=1\nUSERS=" + (dir_ / "users.txt").string() +
               "\nLOGLEVEL=DEBUG2\n" + extra + ">\n";
    };
    config("ROUTING=" + (dir_ / "routes.txt").string() + "\nLOGLEVEL=DEBUG\n" +
           incoming("in", inport, "") + incoming("ina", acport, "ACISIONMODE=1\n") +
           "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + port +
           "\nINSTANCES=1\nDLR_SUPPORT=1\nUSERNAME=gw\nPASSWORD=pw\n>\n");
    start_daemon(0);

    struct Case {
        int port;
        const char *what;
    } cases[] = {{inport, "plain"}, {acport, "acision"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UcpPeerIo io;
        ASSERT_NO_FATAL_FAILURE(client(&io, c.port, "client"));
        UcpRecord a = submit51(&io, 2, "4600", "467011", "Hi there", "1", "3");
        ASSERT_EQ(a.field(0), "A") << a.raw << logs();
        std::string sm = a.field(2);
        ASSERT_EQ(sm.rfind("467011:", 0), 0u) << a.raw;
        std::string scts = sm.substr(7);
        auto got = smsc.expect("submit_sm", 30s);
        EXPECT_EQ(got["dst"], "467011");
        UcpRecord n53 = next(&io);
        ASSERT_EQ(n53.ot, 53) << n53.raw << logs();
        EXPECT_EQ(n53.field(14), scts) << "SCTS is the client's id";
        EXPECT_EQ(n53.field(15), "0") << "DST";
        EXPECT_EQ(n53.field(16), "000") << "RSN";
        std::string text = unhex(n53.field(20));
        if (c.port == inport) {
            // AdC names whom the notification is for: the message's originator.
            EXPECT_EQ(n53.field(0), "4600") << n53.raw;
            EXPECT_EQ(n53.field(1), "467011") << n53.raw;
            EXPECT_EQ(text, "Message for 467011, with identification " + scts + " reached final status");
        } else {
            EXPECT_EQ(n53.field(0), "client");
            EXPECT_EQ(text.rfind("Message for 467011, with identification " + scts +
                                     " has been delivered on ", 0),
                      0u)
                << text;
        }
        EXPECT_TRUE(io.send(ucp_frame(n53.trn, 'R', 53, "A//")));
    }
}

// Queued messages of a client: an inquiry lists its own (not another user's), a delete
// removes one and says so, another user's message stays; a total queue limit refuses a
// submission with EC 04, never with 'A'.
TEST_F(ZovdUcpMsg, InquiryAndDeleteOfQueuedMessages)
{
    int inport = free_port(), deadport = free_port();
    write_file(dir_ / "users.txt", "client pw\nother pw\n");
    write_file(dir_ / "routes.txt", "%4670 out\n");
    config("ROUTING=" + (dir_ / "routes.txt").string() + "\nLOGLEVEL=DEBUG\nMAXTOTALQUEUESIZE=3\n" +
           "CONNECTOR in <\nPROTOCOL=UCP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(inport) + "\nINSTANCES=2\nUSERS=" + (dir_ / "users.txt").string() +
           "\nSAVE_SMSCIDS_IN=1\nLOGLEVEL=DEBUG2\n>\n" +
           "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
           std::to_string(deadport) + "\nINSTANCES=1\nRETRYTIME=60\nUSERNAME=gw\nPASSWORD=pw\n>\n");
    start_daemon(0);
    UcpPeerIo me, other;
    ASSERT_NO_FATAL_FAILURE(client(&me, inport, "client"));
    ASSERT_NO_FATAL_FAILURE(client(&other, inport, "other"));
    std::string s1 = submit51(&me, 2, "4600", "467020", "one").field(2).substr(7);
    std::string s2 = submit51(&me, 3, "4600", "467020", "two").field(2).substr(7);
    std::string s3 = submit51(&other, 2, "4600", "467020", "three").field(2).substr(7);
    ASSERT_FALSE(s1.empty());
    EXPECT_NE(s1, s2);
    // The outgoing instance takes a message out of the queue while it tries its dead peer:
    // the inquiry comes once it gave it back, and the next try is a minute away.
    ASSERT_TRUE(wait_until([&] { return contains(log("connector.out"), "DISCONNECT OK"); }, 30s))
        << logs();

    // Inquiry: two answers and the positive result; nothing of the other user's.
    ASSERT_TRUE(me.send(ucp_frame(4, 'O', 55, fields5x({{1, "467020"}, {2, "4600"}}))));
    std::multiset<std::string> texts;
    bool acked = false;
    for (int i = 0; i < 3; i++) {
        UcpRecord r = next(&me);
        if (r.ot == 55) {
            EXPECT_EQ(r.field(0), "A") << r.raw;
            acked = true;
            continue;
        }
        ASSERT_EQ(r.ot, 57) << r.raw;
        texts.insert(unhex(r.field(20)));
        EXPECT_TRUE(me.send(ucp_frame(r.trn, 'R', 57, "A//")));
    }
    EXPECT_TRUE(acked);
    EXPECT_EQ(texts, (std::multiset<std::string>{"BUFFERED MESSAGES FOR 467020:" + s1,
                                                 "BUFFERED MESSAGES FOR 467020:" + s2}));

    // Delete of its own first message, of the other user's and of one that does not exist:
    // only its own is answered on; the other user's gets the same silence as the missing
    // one, so nothing tells that another user has a message waiting.
    ASSERT_TRUE(me.send(ucp_frame(5, 'O', 56, fields5x({{1, "467020"}, {2, "4600"},
                                                        {21, ucp_hex(s1 + " " + s3 +
                                                                     " 010199000000")}}))));
    texts.clear();
    acked = false;
    for (int i = 0; i < 2; i++) {
        UcpRecord r = next(&me);
        if (r.ot == 56) {
            EXPECT_EQ(r.field(0), "A") << r.raw;
            acked = true;
            continue;
        }
        ASSERT_EQ(r.ot, 58) << r.raw;
        texts.insert(unhex(r.field(20)));
        EXPECT_TRUE(me.send(ucp_frame(r.trn, 'R', 58, "A//")));
    }
    EXPECT_TRUE(acked);
    EXPECT_EQ(texts, (std::multiset<std::string>{"MESSAGE DELETED 467020:" + s1}));
    UcpRecord more = me.record(2000);
    EXPECT_FALSE(more.ok) << more.raw;
    // The other user's message is still queued, and only it is.
    ASSERT_TRUE(other.send(ucp_frame(3, 'O', 55, fields5x({{1, "467020"}, {2, "4600"}}))));
    texts.clear();
    for (int i = 0; i < 2; i++) {
        UcpRecord r = next(&other);
        if (r.ot == 57) {
            texts.insert(unhex(r.field(20)));
            EXPECT_TRUE(other.send(ucp_frame(r.trn, 'R', 57, "A//")));
        }
    }
    EXPECT_EQ(texts, (std::multiset<std::string>{"BUFFERED MESSAGES FOR 467020:" + s3}));

    // A modify of its own queued message is taken; of another user's, or without ADC, not.
    auto modify = [&](UcpPeerIo *io, int trn, const std::string &adc, const std::string &scts) {
        EXPECT_TRUE(io->send(ucp_frame(trn, 'O', 54, fields5x({{1, adc}, {2, "4600"}, {15, scts},
                                                               {19, "3"}, {21, ucp_hex("new")}}))));
        UcpRecord r = next(io);
        EXPECT_EQ(r.ot, 54) << r.raw;
        return r.field(0) == "A" ? std::string("A") : r.field(1);
    };
    EXPECT_EQ(modify(&me, 6, "467020", s2), "A") << logs();
    EXPECT_EQ(modify(&other, 4, "467020", s2), "27");
    EXPECT_EQ(modify(&me, 7, "", s2), "27");

    // The queue limit: once it is reached a submission is refused with EC 04, never 'A'.
    // The total is recounted once a second: submissions go on until it catches up.
    bool refused = false;
    int trn = 10;
    EXPECT_TRUE(wait_until(
        [&] {
            UcpRecord r = submit51(&me, trn, "4600", "467021", "more");
            trn = trn % 90 + 10;
            if (r.field(0) == "N") {
                EXPECT_EQ(r.field(1), "04") << r.raw;
                refused = true;
            }
            return refused || !r.ok;
        },
        30s))
        << logs();
    EXPECT_TRUE(refused) << logs();
}

// Messages already forwarded over SMPP: the inquiry goes on as query_sm and the delete as
// cancel_sm; the client gets the answer texts and then the final 'A' of its request.
TEST_F(ZovdUcpMsg, InquiryAndDeleteOfForwardedMessages)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer smsc;
    std::string port = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(port.empty());
    smsc.send("idprefix FW");
    ASSERT_FALSE(smsc.expect("ok").empty());
    int inport = free_port();
    write_file(dir_ / "users.txt", "client pw\n");
    write_file(dir_ / "routes.txt", "%4670 out\n");
    config("ROUTING=" + (dir_ / "routes.txt").string() + "\nLOGLEVEL=DEBUG2\n" +
           "CONNECTOR in <\nPROTOCOL=UCP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(inport) + "\nINSTANCES=1\nUSERS=" + (dir_ / "users.txt").string() +
           "\nSAVE_SMSCIDS_IN=1\n>\n" +
           "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + port +
           "\nINSTANCES=1\nSAVE_SMSCIDS=1\nUSERNAME=gw\nPASSWORD=pw\n>\n");
    start_daemon(0);
    UcpPeerIo me;
    ASSERT_NO_FATAL_FAILURE(client(&me, inport, "client"));
    std::string s1 = submit51(&me, 2, "4600", "467030", "one").field(2).substr(7);
    ASSERT_FALSE(smsc.expect("submit_sm", 30s).empty()) << logs();
    // The keyword store learns the SMSC's id with the submit's answer.
    ASSERT_TRUE(wait_until([&] { return logs().find("kw_out `FW") != std::string::npos; }, 30s))
        << logs();

    auto answers = [&](int ot, int answer_ot, std::vector<std::string> *texts) {
        bool acked = false;
        for (int i = 0; i < 2; i++) {
            UcpRecord r = next(&me);
            if (r.ot == ot) {
                EXPECT_EQ(r.field(0), "A") << r.raw;
                acked = true;
                continue;
            }
            EXPECT_EQ(r.ot, answer_ot) << r.raw;
            texts->push_back(unhex(r.field(20)));
            EXPECT_TRUE(me.send(ucp_frame(r.trn, 'R', answer_ot, "A//")));
        }
        return acked;
    };
    ASSERT_TRUE(me.send(ucp_frame(3, 'O', 55, fields5x({{1, "467030"}, {2, "4600"}}))));
    auto q = smsc.expect("query_sm", 30s);
    EXPECT_EQ(q["message_id"].rfind("FW", 0), 0u) << logs();
    std::vector<std::string> texts;
    EXPECT_TRUE(answers(55, 57, &texts)) << logs();
    EXPECT_EQ(texts, std::vector<std::string>{"BUFFERED MESSAGES FOR 467030:" + s1});

    ASSERT_TRUE(me.send(ucp_frame(4, 'O', 56, fields5x({{1, "467030"}, {2, "4600"}, {21, ucp_hex(s1)}}))));
    auto c = smsc.expect("cancel_sm", 30s);
    EXPECT_EQ(c["message_id"], q["message_id"]) << logs();
    texts.clear();
    EXPECT_TRUE(answers(56, 58, &texts)) << logs();
    EXPECT_EQ(texts, std::vector<std::string>{"MESSAGE DELETED 467030:" + s1});
}

// An inquiry about a message forwarded to a UCP SMSC: UCP has no operation for a query, so
// the forwarded query fails instead of reaching the subscriber as a message, and the
// client still gets its answer and the final 'A'.
TEST_F(ZovdUcpMsg, QueryForwardedToUcpFailsAndTheClientIsAnswered)
{
    int smscport = 0;
    int lfd = listen_loopback(&smscport);
    ASSERT_GE(lfd, 0);
    fds_.push_back(lfd);
    int inport = free_port();
    write_file(dir_ / "users.txt", "client pw\n");
    write_file(dir_ / "routes.txt", "%4670 out\n");
    config("ROUTING=" + (dir_ / "routes.txt").string() + "\nLOGLEVEL=DEBUG2\n" +
           "CONNECTOR in <\nPROTOCOL=UCP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(inport) + "\nINSTANCES=1\nUSERS=" + (dir_ / "users.txt").string() +
           "\nSAVE_SMSCIDS_IN=1\n>\n" +
           "CONNECTOR out <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
           std::to_string(smscport) + "\nINSTANCES=1\nSTATIC=1\nSAVE_SMSCIDS=1\nUSERNAME=gw\n>\n");
    start_daemon(0);
    pollfd p = {lfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << logs();
    UcpPeerIo smsc;
    smsc.fd = accept(lfd, nullptr, nullptr);
    fds_.push_back(smsc.fd);

    UcpPeerIo me;
    ASSERT_NO_FATAL_FAILURE(client(&me, inport, "client"));
    std::string s1 = submit51(&me, 2, "4600", "467040", "one").field(2).substr(7);
    UcpRecord r = next(&smsc);
    ASSERT_EQ(r.ot, 51) << r.raw;
    ASSERT_TRUE(smsc.send(ucp_frame(r.trn, 'R', 51, "A//467040:011225120000/")));
    ASSERT_TRUE(wait_until([&] { return logs().find("kw_out `011225120000") != std::string::npos; }, 30s))
        << logs();

    ASSERT_TRUE(me.send(ucp_frame(3, 'O', 55, fields5x({{1, "467040"}, {2, "4600"}}))));
    std::vector<std::string> texts;
    bool acked = false;
    for (int i = 0; i < 2; i++) {
        UcpRecord a = next(&me);
        if (a.ot == 55) {
            EXPECT_EQ(a.field(0), "A") << a.raw;
            acked = true;
            continue;
        }
        EXPECT_EQ(a.ot, 57) << a.raw;
        texts.push_back(unhex(a.field(20)));
        EXPECT_TRUE(me.send(ucp_frame(a.trn, 'R', 57, "A//")));
    }
    EXPECT_TRUE(acked) << logs();
    EXPECT_EQ(texts, std::vector<std::string>{"BUFFERED MESSAGES FOR 467040"});
    UcpRecord stray = smsc.record(1000);
    EXPECT_FALSE(stray.ok) << "the query reached the SMSC: " << stray.raw;
}

} // namespace
