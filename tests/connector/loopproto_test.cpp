// The loop protocol through the protocol slots of a connector, against the scripted peer.
#include "support/loopproto.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <iterator>
#include <memory>
#include <utility>

#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "connector/qepdu.h"
#include "runtime/io.h"
#include "runtime/tcp.h"
#include "runtime/vbufappend.h"
#include "support/looppeer.h"

namespace {

// A PDU on the heap as the splitter makes it; the send slot takes it unless it refuses it.
static int send_pdu(connector_t *conn, connectorthread_t *ct, const std::string &dest,
                    const std::string &text)
{
    qepdu_t *pdu = loopproto_pdu(dest, text);
    int result = conn->func_send(ct, pdu);
    if (result > 0)
        qepdu_free(pdu);
    return result;
}

// The loop connector with helpers that drive its slots as the instance threads do.
class LoopProto : public testing::Test {
protected:
    LoopConnector lc;
    connector_t *conn = lc.connector;
    connectorchild_t *cc = lc.cc;
    loopproto_t *lp = lc.lp;
    std::unique_ptr<LoopPeer> peer;

    // A window wide enough that the encoding tests need not read answers in between.
    void SetUp() override
    {
        conn->opsmaxoutstanding = 10;
        ct_update2(lc.ct, 1);
    }
    void TearDown() override { peer.reset(); }

    void start_peer(LoopPeerScript script)
    {
        peer = std::make_unique<LoopPeer>(std::exchange(lc.peer, -1),
                                          std::vector<LoopPeerScript>{std::move(script)});
    }
    int login() { return conn->func_login(lc.ct, nullptr); }
    int send(const std::string &dest, const std::string &text)
    {
        return send_pdu(conn, lc.ct, dest, text);
    }
    // One operation within tenths of a second.
    int read(int tenths = 100)
    {
        deadline_t deadline;
        deadline_init(tenths, &deadline);
        return conn->func_readoperation(lc.ct, &deadline);
    }
    int pending()
    {
        int n = 0;
        ioctl(lc.peer, FIONREAD, &n);
        return n;
    }
};

TEST(LoopProtoLogin, Answers)
{
    struct Case {
        LoopPeerScript script;
        int want;
    };
    Case ok{{}, 0};
    Case refused{{}, 7};
    refused.script.login_error = 7;
    Case hangup{{}, ZOV_READ_GONE}; // the peer closes instead of answering
    hangup.script.close_at = 1;
    int n = 0;
    for (const Case &c : {ok, refused, hangup}) {
        SCOPED_TRACE(n++);
        LoopConnector lc;
        lc.lp->user = "alice";
        lc.lp->password = "pw";
        LoopPeer p(std::exchange(lc.peer, -1), {c.script});
        EXPECT_EQ(lc.connector->func_login(lc.ct, nullptr), c.want);
        ASSERT_TRUE(p.wait_lines(1));
        EXPECT_EQ(p.lines(), std::vector<std::string>{"LOGIN alice pw"});
        loopproto_seen_t seen = loopproto_seen(lc.lp);
        ASSERT_EQ(seen.logins.size(), 1u);
        EXPECT_EQ(seen.logins[0].result, c.want);
        EXPECT_EQ(seen.logins[0].user, "alice");
    }
}

// Each SEND carries the next transaction number and the text in hex; the answers come
// back in order and name the transaction they answer.
TEST_F(LoopProto, SendsAndReadsAckAndNack)
{
    LoopPeerScript script;
    script.send_status = {0, 17, 0};
    start_peer(script);
    ASSERT_EQ(login(), 0);
    const std::string binary("\x00\xff\n \x1b", 5);
    EXPECT_EQ(send("4912345", "Hello"), 0);
    EXPECT_EQ(send("4912346", binary), 0);
    EXPECT_EQ(send("4912347", ""), 0);

    ASSERT_TRUE(peer->wait_lines(4));
    EXPECT_EQ(peer->lines(), (std::vector<std::string>{"LOGIN loop secret",
                                                        "SEND 1 4912345 48656C6C6F",
                                                        "SEND 2 4912346 00FF0A201B",
                                                        "SEND 3 4912347 -"}));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(read(), 0) << i;

    loopproto_seen_t seen = loopproto_seen(lp);
    ASSERT_EQ(seen.sent.size(), 3u);
    EXPECT_EQ(seen.sent[1].trn, 2);
    EXPECT_EQ(seen.sent[1].text, binary);
    EXPECT_EQ(seen.sent[2].dest, "4912347");
    ASSERT_EQ(seen.responses.size(), 3u);
    struct Want {
        int trn, status;
        const char *smscid;
    };
    const Want want[] = {{1, 0, "S1"}, {2, 17, ""}, {3, 0, "S2"}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(seen.responses[i].trn, want[i].trn) << i;
        EXPECT_EQ(seen.responses[i].status, want[i].status) << i;
        EXPECT_EQ(seen.responses[i].smscid, want[i].smscid) << i;
    }
    EXPECT_EQ(cc->trn, 4);
    EXPECT_TRUE(seen.unparsed.empty());
}

// A destination that cannot travel in one field is refused before anything is written,
// and it takes no transaction number.
TEST_F(LoopProto, RefusesDestinationsThatBreakTheLine)
{
    for (const char *dest : {"", "49 123", "49\n123", "49\t1"}) {
        EXPECT_EQ(send(dest, "x"), LOOPPROTO_BAD_DEST) << dest;
    }
    EXPECT_EQ(cc->trn, 1);
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(send("49123", "x"), 0);
    EXPECT_EQ(cc->trn, 2);
}

TEST_F(LoopProto, ReadsDeliverInjectedByThePeer)
{
    LoopPeerScript script;
    script.writes = {{1, loopproto_deliver_line(41, "4917000", "Hi \xe4")}};
    start_peer(script);
    ASSERT_EQ(login(), 0);
    ASSERT_EQ(read(), 0);
    loopproto_seen_t seen = loopproto_seen(lp);
    ASSERT_EQ(seen.delivered.size(), 1u);
    EXPECT_EQ(seen.delivered[0].trn, 41);
    EXPECT_EQ(seen.delivered[0].source, "4917000");
    EXPECT_EQ(seen.delivered[0].text, "Hi \xe4");
}

// A line whose end has not arrived when the deadline passes is finished by the next read,
// not lost and not read as two lines.
TEST_F(LoopProto, LineCutByTheDeadlineIsKept)
{
    lc.send_peer("DELIVER 7 491");
    EXPECT_EQ(read(1), ZOV_READ_TIMEOUT);
    lc.send_peer("23 6869\r\n");
    EXPECT_EQ(read(), 0);
    loopproto_seen_t seen = loopproto_seen(lp);
    ASSERT_EQ(seen.delivered.size(), 1u);
    EXPECT_EQ(seen.delivered[0].source, "49123");
    EXPECT_EQ(seen.delivered[0].text, "hi");
}

TEST_F(LoopProto, MalformedLinesAreSetAside)
{
    const char *lines[] = {"ACK x S1", "ACK 1", "NACK 1 bad", "DELIVER 1 49 4G",
                           "DELIVER 1 49 ABC", "OK", "PONG extra", "hello", ""};
    for (const char *line : lines) {
        lc.send_peer(std::string(line) + "\n");
        EXPECT_EQ(read(), -1) << line;
    }
    loopproto_seen_t seen = loopproto_seen(lp);
    EXPECT_EQ(seen.unparsed.size(), std::size(lines));
    EXPECT_TRUE(seen.responses.empty());
    EXPECT_TRUE(seen.delivered.empty());
    EXPECT_EQ(seen.pongs, 0);
}

TEST_F(LoopProto, KeepAliveAndLogout)
{
    start_peer({});
    ASSERT_EQ(login(), 0);
    EXPECT_EQ(conn->func_keepalive(lc.ct), 0);
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(conn->func_logout(lc.ct), 0);
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(read(), ZOV_READ_GONE);
    EXPECT_EQ(peer->lines(), (std::vector<std::string>{"LOGIN loop secret", "PING", "BYE"}));
    loopproto_seen_t seen = loopproto_seen(lp);
    EXPECT_EQ(seen.pings, 1);
    EXPECT_EQ(seen.pongs, 1);
    EXPECT_EQ(seen.logouts, 1);
    EXPECT_EQ(seen.byes, 1);
}

// The peer reads the second SEND and closes without answering: the first answer is still
// read, then the reader learns that the connection is gone, and writes fail.
TEST_F(LoopProto, PeerClosingMidSession)
{
    LoopPeerScript script;
    script.close_at = 3;
    start_peer(script);
    ASSERT_EQ(login(), 0);
    EXPECT_EQ(send("491", "a"), 0);
    EXPECT_EQ(send("492", "b"), 0);
    ASSERT_TRUE(peer->wait_ended(1));
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(read(), ZOV_READ_GONE);
    EXPECT_LT(send("493", "c"), 0);
    loopproto_seen_t seen = loopproto_seen(lp);
    ASSERT_EQ(seen.responses.size(), 1u);
    EXPECT_EQ(seen.responses[0].trn, 1);
    EXPECT_LT(seen.sent.back().result, 0);
}

// Over TCP the listener serves one session after the other, each by its own script: a
// refused login, then a session that works.
TEST(LoopPeerTcp, SessionsFollowTheirScripts)
{
    LoopPeerScript refuse;
    refuse.login_error = 3;
    LoopPeer peer({refuse, LoopPeerScript{}});
    ASSERT_NE(peer.port(), 0);

    LoopConnector lc;
    connector_t *conn = lc.connector;
    connectorchild_t *cc = lc.cc;
    auto hang_up = [&] { fd_fb_release(static_cast<ZOVSocket *>(cc->FD)); };
    hang_up(); // this test connects over TCP instead
    vbuf_t port;
    vbuf_init0(&port);
    vbuf_appendint(&port, peer.port());
    auto connect = [&] {
        int fd = tcp_make_connection("127.0.0.1", &port);
        ASSERT_GE(fd, 0);
        fd_fb_create(cc->FD, fd);
        cc->trn = 1;
        conn->func_trninfo_init(cc);
    };

    connect();
    EXPECT_EQ(conn->func_login(lc.ct, nullptr), 3);
    hang_up();
    ASSERT_TRUE(peer.wait_ended(1));

    connect();
    EXPECT_EQ(conn->func_login(lc.ct, nullptr), 0);
    EXPECT_EQ(send_pdu(conn, lc.ct, "4930", "tcp"), 0);
    deadline_t deadline;
    deadline_init(100, &deadline);
    EXPECT_EQ(conn->func_readoperation(lc.ct, &deadline), 0); // clears trn 1
    hang_up();
    ASSERT_TRUE(peer.wait_ended(2));

    EXPECT_EQ(peer.sessions(), 2);
    EXPECT_EQ(peer.lines(0), std::vector<std::string>{"LOGIN loop secret"});
    EXPECT_EQ(peer.lines(1),
              (std::vector<std::string>{"LOGIN loop secret", "SEND 1 4930 746370"}));
    loopproto_seen_t seen = loopproto_seen(lc.lp);
    ASSERT_EQ(seen.responses.size(), 1u);
    EXPECT_EQ(seen.responses[0].smscid, "S1");
    EXPECT_EQ(seen.trninfo_inits, 2);
    ASSERT_EQ(seen.cleared.size(), 1u);
    vbuf_freeptr(&port);
}

} // namespace
