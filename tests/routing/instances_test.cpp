// Instance threads over real loopback sockets with the loop protocol: incoming instances
// taking turns at one listener, idle time-outs, refused addresses, and outgoing instances
// that connect, keep alive, reconnect and honour holds.
#include "routing/connectorinstances.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "connector/ccconnect.h"
#include "connector/ccqueue.h"
#include "connector/cclimits.h"
#include "connector/ccstate.h"
#include "message/mgp.h"
#include "routing/busyanswer.h"
#include "runtime/kaxthread.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/tcp.h"
#include "runtime/url.h"
#include "store/accessuser.h"
#include "store/ipaccess.h"
#include "support/ccfixture.h"
#include "support/ccqueuefixture.h"
#include "support/looppeer.h"
#include "support/loopproto.h"
#include "support/netutil.h"
#include "support/testutil.h"
#include "support/usertable.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

long elapsed_ms(Clock::time_point since)
{
    return (long)std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

// A client of an incoming connector: a plain loopback socket.
struct Client {
    int fd = -1;
    explicit Client(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Client() { hangup(); }
    bool say(const std::string &text)
    {
        return write(fd, text.data(), text.size()) == (ssize_t)text.size();
    }
    // The next line the gateway sends (without its LF), "" when none came within limit.
    std::string line(milliseconds limit)
    {
        std::string got;
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char c;
            if (read(fd, &c, 1) != 1)
                break;
            if (c == '\n')
                return got;
            got += c;
        }
        return "";
    }
    void hangup()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    void deliver(int trn, const std::string &text)
    {
        std::string line = loopproto_deliver_line(trn, "4711", text);
        ASSERT_EQ(write(fd, line.data(), line.size()), (ssize_t)line.size());
    }
    // True once the gateway has closed the connection (EOF), within limit.
    bool closed_by_peer(milliseconds limit)
    {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char c;
                ssize_t n = read(fd, &c, 1);
                if (n <= 0)
                    return true;
            }
        }
        return false;
    }
};

// The loop protocol's login leaves the session connected; a driver binds it on success.
connector_login_func_t loop_login = nullptr;
int binding_login(connectorthread_t *ct, QE *qe)
{
    int rc = loop_login(ct, qe);
    if (rc == 0)
        cc_setstate(ct->cc, KAXTHREADSTATE_BOUND);
    return rc;
}

// A loop-protocol connector whose instances run as threads; the fixture's own instance is
// retired so that registration starts them all. TearDown ends every thread.
struct InstancesTest : ::testing::Test {
    TempLogServer logs;
    TestConnector t{PROTOCOL_SMPP, "conn1"};
    loopproto_t *lp = nullptr;

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(mgp_init_options(), 0);
        logs.start(XLOG_DEBUG);
        kaxthread_init();
        lp = loopproto_setup(t.conn);
        loop_login = t.conn->func_login;
        t.conn->func_login = binding_login;
        connector_limits.outgoing_start_msecs = 0;
        connector_limits.gentleclose_secs = 2;
        connector_limits.closereader_turns = 30;
        connector_limits.connect_timeout_secs = 5;
        // The fixture's instance never runs: it waits on deathrow like a retired one.
        pbuf_putat(t.conn->children, 0, nullptr);
        pbuf_append(t.conn->deathrow, t.cc);
        t.conn->current_instances = 0;
        t.conn->opsmaxoutstanding = 10;
        t.conn->opsmaxpending = 10;
        t.conn->loglevel = XLOG_DEBUG;
    }
    bool torn_down = false;
    void TearDown() override
    {
        if (torn_down)
            return;
        torn_down = true;
        pbuf_t *children = connector_get_children(t.conn);
        for (int i = 0; children != nullptr && i < pbuf_size(children); i++)
            cc_setflags((connectorchild_t *)pbuf_getat(children, i), CC_FLAG_TERMINATE);
        pbuf_free(children);
        connector_wakeup(t.conn, CSM_EVENT_TERMINATE);
        EXPECT_TRUE(wait_until([&] {
            mutex_lock(t.conn->childlock);
            int n = t.conn->current_instances;
            mutex_unlock(t.conn->childlock);
            return n == 0;
        }, milliseconds(20000)));
        // An instance leaves the count before its thread has queued itself for joining.
        EXPECT_TRUE(kaxthread_shutdown_when_finished());
        free_queued(t.conn);
        fdinfo_clear(&t.conn->fd);
        loopproto_free_ptr(&lp);
        connector_limits_reset();
    }
    void use_url(const std::string &text)
    {
        url_free_ptr(&t.conn->full_url);
        t.conn->full_url = url_create(text.c_str());
        ASSERT_NE(t.conn->full_url, nullptr) << text;
    }
    // Registers an incoming connector on a kernel-chosen loopback port; the port.
    int listen_incoming(int instances)
    {
        t.conn->type = CONNECTOR_TYPE_IN;
        t.conn->instances = instances;
        use_url("127.0.0.1:" + std::to_string(free_port()));
        EXPECT_EQ(connector_register_incoming(t.conn), 0);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        EXPECT_GE(t.conn->fd.nfd, 1);
        getsockname(t.conn->fd.fds[0], (sockaddr *)&a, &len);
        return ntohs(a.sin_port);
    }
    int delivered_by(const std::string &text)
    {
        for (const auto &d : loopproto_seen(lp).delivered)
            if (d.text == text)
                return d.instance;
        return -1;
    }
    bool wait_delivered(const std::string &text, milliseconds limit = milliseconds(10000))
    {
        return wait_until([&] { return delivered_by(text) >= 0; }, limit);
    }
    // The connector log (events) and the general log (instance lines).
    std::string mainlog() { return logs.log("connector.conn1") + logs.log("general") + logs.log("debug"); }
    bool wait_logged(const std::string &what)
    {
        return wait_until([&] { return contains(mainlog(), what); });
    }
};

// ---- Incoming ------------------------------------------------------------------------

TEST_F(InstancesTest, TwoInstancesServeTwoClientsAndAThirdIsClosedPromptly)
{
    int port = listen_incoming(2);
    Client a(port), b(port);
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);
    a.deliver(1, "from a");
    b.deliver(1, "from b");
    ASSERT_TRUE(wait_delivered("from a"));
    ASSERT_TRUE(wait_delivered("from b"));
    EXPECT_NE(delivered_by("from a"), delivered_by("from b"));

    // Both instances are busy: a third client is left a moment for one of them to end its
    // session, then closed (this protocol has no busy answer) rather than left waiting.
    Client c(port);
    ASSERT_GE(c.fd, 0);
    c.deliver(1, "from c");
    EXPECT_FALSE(wait_delivered("from c", milliseconds(1500)));
    EXPECT_TRUE(wait_until([&] {
        pollfd p{c.fd, POLLIN, 0};
        char byte;
        return poll(&p, 1, 50) > 0 && read(c.fd, &byte, 1) <= 0;
    }, milliseconds(20000)));
    EXPECT_FALSE(wait_delivered("from c", milliseconds(100)));

    // The first session ends; its instance takes its turn again and serves the next client.
    int first = delivered_by("from a");
    a.hangup();
    Client d(port);
    ASSERT_GE(d.fd, 0);
    d.deliver(1, "from d");
    ASSERT_TRUE(wait_delivered("from d"));
    EXPECT_EQ(delivered_by("from d"), first);
    int inuse = 0;
    connector_instances_inuse(t.conn, &inuse, nullptr);
    EXPECT_EQ(inuse, 2);
}

TEST_F(InstancesTest, SilentClientIsCutOffAfterTheIdleTimeout)
{
    t.conn->idletimeout = 1;
    int port = listen_incoming(1);
    Client a(port);
    ASSERT_GE(a.fd, 0);
    a.deliver(1, "hello");
    ASSERT_TRUE(wait_delivered("hello"));
    auto start = Clock::now();
    EXPECT_TRUE(a.closed_by_peer(milliseconds(15000)));
    EXPECT_GE(elapsed_ms(start), 300);
    EXPECT_TRUE(wait_logged("timed out with idletimeout 1")) << mainlog();

    // The instance is back at the listener for the next client.
    Client b(port);
    b.deliver(2, "again");
    EXPECT_TRUE(wait_delivered("again"));
}

TEST_F(InstancesTest, UserIsCutOffAfterItsOwnIdleTimeout)
{
    UserTable table;
    bool skip = false;
    std::string why = table.create(logs.base(), &skip);
    if (skip)
        GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    ASSERT_TRUE(UserTable::add_user("idle-user", "password='pw', idletimeout=1", {{"*", "127.0.0.1"}}));
    ASSERT_TRUE(UserTable::add_user("busy-user", "password='pw'", {{"*", "127.0.0.1"}}));
    connector_set_userdb(t.conn, "users");
    int port = listen_incoming(2); // the connector itself has no idle time-out

    // The connector is SMPP to its listener's waiting room, which hands a client on once
    // a PDU header's 16 bytes are in: the names make each login line that long.
    Client busy(port), idle(port);
    ASSERT_GE(busy.fd, 0);
    ASSERT_GE(idle.fd, 0);
    ASSERT_TRUE(busy.say("LOGIN busy-user pw\n"));
    ASSERT_TRUE(idle.say("LOGIN idle-user pw\n"));
    EXPECT_EQ(busy.line(milliseconds(10000)), "OK");
    EXPECT_EQ(idle.line(milliseconds(10000)), "OK");
    auto start = Clock::now();
    EXPECT_TRUE(idle.closed_by_peer(milliseconds(15000)));
    EXPECT_GE(elapsed_ms(start), 300);
    EXPECT_TRUE(wait_logged("user `idle-user' timed out")) << mainlog();
    // The user without a time-out of its own stays connected.
    EXPECT_FALSE(busy.closed_by_peer(milliseconds(300)));
    busy.hangup();
    // Stop the instances before the profile goes.
    TearDown();
    accessuserholder_free(t.conn->auh);
    t.conn->auh = nullptr;
    table.destroy();
    torn_down = true;
}

// A client parked by an instance that accepts at once, before the busy answerer's thread has
// run, is kept for its address's turn, not closed.
TEST_F(InstancesTest, ClientParkedAsTheInstancesStartIsKept)
{
    listen_incoming(2);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    sockaddr_storage addr{};
    reinterpret_cast<sockaddr_in *>(&addr)->sin_family = AF_INET;
    connector_busyanswer_park(t.conn, pair[0], "127.0.0.1", "1", &addr, sizeof(sockaddr_in));
    // Kept on the list or taken by an instance, but open.
    pollfd p{pair[1], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the parked client was closed";
    close(pair[1]);
}

TEST_F(InstancesTest, RefusedAddressIsLoggedAndClosed)
{
    t.conn->aah = pbuf_create(0, 0, ipaccess_entry_free);
    ASSERT_EQ(ipaccess_add(t.conn->aah, "127.0.0.2", -1), 0);
    int port = listen_incoming(1);
    Client a(port);
    ASSERT_GE(a.fd, 0);
    a.deliver(1, "refused");
    EXPECT_TRUE(a.closed_by_peer(milliseconds(10000)));
    EXPECT_EQ(delivered_by("refused"), -1);
    EXPECT_TRUE(wait_logged("Connection from 127.0.0.1 rejected.")) << mainlog();
    EXPECT_TRUE(wait_logged("CONNECT ERR (info=\"10 127.0.0.1\")")) << mainlog();
    EXPECT_FALSE(contains(mainlog(), "CONNECT OK")) << mainlog();
    int inuse = 0;
    connector_instances_inuse(t.conn, &inuse, nullptr);
    EXPECT_EQ(inuse, 0);
}

TEST_F(InstancesTest, LowerInstancesEndsSurplusThreadsAtTheirNextTurn)
{
    listen_incoming(2);
    ASSERT_TRUE(wait_until([&] { return t.conn->current_instances == 2; }));
    mutex_lock(t.conn->flaglock); // as a reload changes it
    t.conn->instances = 1;
    mutex_unlock(t.conn->flaglock);
    EXPECT_TRUE(wait_until([&] {
        mutex_lock(t.conn->childlock);
        int n = t.conn->current_instances;
        mutex_unlock(t.conn->childlock);
        return n == 1;
    }, milliseconds(10000)));
    EXPECT_EQ(connector_getchild(t.conn, 1), nullptr);
    EXPECT_NE(connector_getchild(t.conn, 0), nullptr);
}

// A line without listening sockets waits out its turn instead of returning at once.
TEST_F(InstancesTest, TurnWithoutSocketsWaitsInsteadOfSpinning)
{
    t.conn->type = CONNECTOR_TYPE_IN;
    connectorchild_t *cc = connector_createchild(t.conn);
    mutex_lock(t.conn->lock);
    int unlocked = 0;
    auto start = Clock::now();
    EXPECT_EQ(cc_poll(cc, 300, &unlocked), -1);
    EXPECT_GE(elapsed_ms(start), 250);
    EXPECT_EQ(unlocked, 1);
    if (!unlocked)
        mutex_unlock(t.conn->lock);
    pbuf_putat(t.conn->children, cc->instance, nullptr);
    pbuf_append(t.conn->deathrow, cc);
    t.conn->current_instances = 0;
}

// ---- Outgoing ------------------------------------------------------------------------

TEST_F(InstancesTest, StaticInstanceConnectsKeepsAliveAndReconnects)
{
    LoopPeerScript first;
    first.close_at = 3; // closes on the second PING
    LoopPeer peer({first, LoopPeerScript{}});
    use_url("127.0.0.1:" + std::to_string(peer.port()));
    t.conn->instances = 1;
    t.conn->persistent_instances = 1;
    t.conn->keepalive = 1;
    connector_setflags(t.conn, CONNECTOR_FLAGS, CONNECTOR_FLAG_STATIC);
    ASSERT_EQ(connector_register_outgoing(t.conn), 0);

    ASSERT_TRUE(peer.wait_lines(3, 0)) << mainlog();
    EXPECT_EQ(peer.lines(0)[0], "LOGIN loop secret");
    EXPECT_EQ(peer.lines(0)[1], "PING");
    // The peer went away; the instance logs in again on a new session.
    ASSERT_TRUE(peer.wait_lines(1, 1, milliseconds(15000)));
    EXPECT_EQ(peer.lines(1)[0], "LOGIN loop secret");
}

// The peer goes down and comes back on its port. Every refused connect is a failure after
// which the instance waits RETRYTIME before the next try (the address's own pause, cut
// short here, does not add to it), so the tries while the peer is down stay few; once the
// peer is back, the instance logs in again by itself.
TEST_F(InstancesTest, StaticInstanceBacksOffWhileThePeerIsDownAndReconnectsWhenItIsBack)
{
    t.conn->instances = 1;
    t.conn->persistent_instances = 1;
    t.conn->retrytime = 1;
    connector_setflags(t.conn, CONNECTOR_FLAGS, CONNECTOR_FLAG_STATIC);
    auto refused = [&] { return count(logs.log("connector.conn1"), "CONNECT ERR"); };
    int port = 0;
    {
        LoopPeer first({LoopPeerScript{}});
        port = first.port();
        use_url("127.0.0.1:" + std::to_string(port));
        t.conn->full_url->blocked_for = 1; // the address pauses 2 s after its first failure
        ASSERT_EQ(connector_register_outgoing(t.conn), 0);
        ASSERT_TRUE(first.wait_lines(1, 0)) << mainlog();
    }
    auto down = Clock::now();
    ASSERT_TRUE(wait_until([&] { return refused() >= 2; }, milliseconds(10000))) << mainlog();

    LoopPeer second({LoopPeerScript{}}, port);
    ASSERT_EQ(second.port(), port);
    ASSERT_TRUE(second.wait_lines(1, 0, milliseconds(20000))) << mainlog();
    EXPECT_EQ(second.lines(0)[0], "LOGIN loop secret");
    long secs = elapsed_ms(down) / 1000 + 1;
    // At most one try a second (a refused try logs two lines); without the pauses it would
    // be thousands.
    ASSERT_TRUE(wait_until([&] { return count(mainlog(), "CONNECT OK") >= 2; })) << mainlog();
    EXPECT_LE(refused(), 2 * secs + 2) << mainlog();
}

// A session that the gateway itself aborts (as a refresh closes every session) ends the
// reader's read with "connection gone". That is no failure of the connection: the STATIC
// instance logs in again at once, not after its RETRYTIME.
TEST_F(InstancesTest, SessionAbortedByTheGatewayIsNoFailedConnect)
{
    LoopPeer peer({LoopPeerScript{}});
    use_url("127.0.0.1:" + std::to_string(peer.port()));
    t.conn->instances = 1;
    t.conn->persistent_instances = 1;
    t.conn->retrytime = 300;
    connector_setflags(t.conn, CONNECTOR_FLAGS, CONNECTOR_FLAG_STATIC);
    ASSERT_EQ(connector_register_outgoing(t.conn), 0);
    ASSERT_TRUE(peer.wait_lines(1, 0)) << mainlog();
    connectorchild_t *cc = connector_getchild(t.conn, 0);
    ASSERT_NE(cc, nullptr);
    ASSERT_TRUE(wait_until([&] { return cc_getstate(cc) == KAXTHREADSTATE_BOUND; }));

    cc_setflags(cc, CC_FLAG_ABORT);
    ASSERT_TRUE(peer.wait_ended(1));
    ASSERT_TRUE(peer.wait_lines(1, 1, milliseconds(10000))) << mainlog();
    EXPECT_EQ(peer.lines(1)[0], "LOGIN loop secret");
}

// A refused login counts as a failed connect: the instance pauses for MAXFAILEDSLEEP before
// it tries again, instead of hammering the peer.
TEST_F(InstancesTest, FailedLoginBacksOffBeforeReconnecting)
{
    LoopPeerScript refuse;
    refuse.login_error = 5;
    LoopPeer peer({refuse, LoopPeerScript{}});
    use_url("127.0.0.1:" + std::to_string(peer.port()));
    t.conn->instances = 1;
    t.conn->persistent_instances = 1;
    t.conn->maxfailedconnects = 1;
    t.conn->maxfailedsleep = 2;
    connector_setflags(t.conn, CONNECTOR_FLAGS, CONNECTOR_FLAG_STATIC);
    ASSERT_EQ(connector_register_outgoing(t.conn), 0);
    ASSERT_TRUE(peer.wait_ended(1));
    auto refused = Clock::now();
    ASSERT_TRUE(peer.wait_lines(1, 1, milliseconds(20000))) << mainlog();
    EXPECT_GE(elapsed_ms(refused), 900);
    EXPECT_EQ(peer.lines(1)[0], "LOGIN loop secret");
}

// A protocol whose outgoing sessions have no driver in this build serves no session: that
// is a failed connect, after which the instance waits RETRYTIME like any other, and the
// reason is logged once, instead of the loop entering the protocol again at once for ever.
TEST_F(InstancesTest, OutgoingInstanceWithoutADriverWaitsBetweenTries)
{
    t.conn->protocol = PROTOCOL_DLL;
    t.conn->instances = 1;
    t.conn->retrytime = 30;
    ASSERT_EQ(connector_register_outgoing(t.conn), 0);
    connectorchild_t *cc = nullptr;
    ASSERT_TRUE(wait_until([&] {
        cc = connector_getchild(t.conn, 0);
        return cc != nullptr && cc_getstate(cc) == KAXTHREADSTATE_ERROR;
    })) << mainlog();
    size_t at = mainlog().size();
    auto tries = [&] { return count(logs.log("connector.conn1"), "CONNECT ERR"); };
    EXPECT_FALSE(wait_until([&] { return tries() > 1; }, milliseconds(1500)));
    // One turn of the instance's loop a second while it waits.
    EXPECT_LE(count(mainlog().substr(at), "connector_disconnect"), 10);
    EXPECT_EQ(count(logs.log("general"), "could not serve a session"), 1) << mainlog();
}

TEST_F(InstancesTest, OnDemandInstanceWithoutWorkNeverConnects)
{
    LoopPeer peer({LoopPeerScript{}});
    use_url("127.0.0.1:" + std::to_string(peer.port()));
    t.conn->instances = 1;
    ASSERT_EQ(connector_register_outgoing(t.conn), 0);
    EXPECT_FALSE(wait_until([&] { return peer.sessions() > 0; }, milliseconds(1500)));
}

// An on-demand instance connects for a queued message, but not while its connector is held.
TEST_F(InstancesTest, HeldConnectorDoesNotConnectForQueuedWork)
{
    LoopPeer peer({LoopPeerScript{}});
    use_url("127.0.0.1:" + std::to_string(peer.port()));
    t.conn->instances = 1;
    connector_hold(nullptr, t.conn, 1);
    ASSERT_EQ(connector_addqe(t.conn, queue_qe()), 0);
    ASSERT_EQ(connector_register_outgoing(t.conn), 0);
    EXPECT_FALSE(wait_until([&] { return peer.sessions() > 0; }, milliseconds(1500)));
    connector_hold(nullptr, t.conn, 0);
    ASSERT_TRUE(peer.wait_lines(1, 0));
    EXPECT_EQ(peer.lines(0)[0], "LOGIN loop secret");
}

} // namespace
