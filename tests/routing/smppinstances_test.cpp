// Outgoing SMPP instances as the daemon runs them (the instance thread, its reader and the
// SMPP driver) against the node SMSC of tests/peers: idle logout and reconnect for the next
// message, and an SMSC that goes away in the middle of a load and comes back.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "connector/ccqueue.h"
#include "connector/cclimits.h"
#include "connector/ccstate.h"
#include "connector/connectorinit.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/connectorinstances.h"
#include "runtime/kaxthread.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/url.h"
#include "smsc/smpp.h"
#include "support/ccfixture.h"
#include "support/ccqueuefixture.h"
#include "support/nodepeer.h"
#include "support/testutil.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr long kFirstDst = 46700000;

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The logout slot of the test: the SMSC's answer is read (and the session aborted by the
// reader) before the slot returns, as happens whenever the answer is quick.
int slow_logout(connectorthread_t *ct)
{
    int rc = smpp_logout(ct);
    if (rc == 0)
        wait_until([&] { return (cc_getflags(ct->cc) & CC_FLAG_ABORT) != 0; }, 5000ms);
    return rc;
}

// One outgoing SMPP connector "out1" whose instances run as threads; the fixture's own
// instance is retired so that registration starts them all. TearDown ends every thread.
struct SmppInstances : testing::Test {
    TempLogServer logs;
    TestConnector t{PROTOCOL_SMPP, "out1"};
    std::unique_ptr<NodePeer> smsc;
    std::string port;

    void SetUp() override
    {
        if (!node_installed())
            GTEST_SKIP() << "node is not installed";
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(mgp_init_options(), 0);
        connector_init();
        logs.start(XLOG_DEBUG);
        kaxthread_init();
        smpp_func_setup(t.conn);
        connector_option_add(t.conn, MGP_KEY_USERNAME, "gw");
        connector_option_add(t.conn, MGP_KEY_PASSWORD, "pw");
        t.conn->mode = BINDTYPE_TRX;
        t.conn->interfaceversion = 34;
        t.conn->first_trn = 1;
        t.conn->opsmaxoutstanding = 10;
        t.conn->opsmaxpending = 10;
        t.conn->opsentexpires = 30;
        t.conn->messagelength = 160;
        t.conn->longmessage = 4;
        t.conn->instances = 1;
        t.conn->loglevel = XLOG_DEBUG;
        connector_limits.outgoing_start_msecs = 0;
        connector_limits.gentleclose_secs = 2;
        connector_limits.closereader_turns = 30;
        connector_limits.connect_timeout_secs = 5;
        pbuf_putat(t.conn->children, 0, nullptr);
        pbuf_append(t.conn->deathrow, t.cc);
        t.conn->current_instances = 0;
        ASSERT_TRUE(start_smsc());
        t.conn->full_url = url_create(("127.0.0.1:" + port).c_str());
        ASSERT_NE(t.conn->full_url, nullptr);
    }
    void TearDown() override
    {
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
        }, 20000ms));
        EXPECT_TRUE(kaxthread_shutdown_when_finished());
        free_queued(t.conn);
        connector_limits_reset();
    }
    // Starts the SMSC, on the port of the last one when there was one.
    bool start_smsc()
    {
        smsc = std::make_unique<NodePeer>();
        if (!smsc->start("smpp_smsc.js", port.empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{port}))
            return false;
        std::string got = smsc->expect("listening")["port"];
        if (got.empty() || (!port.empty() && got != port))
            return false;
        port = got;
        return true;
    }
    // Queues the message for destination kFirstDst + n; false when the connector refused it.
    bool queue(int n)
    {
        QE *qe = queue_qe();
        qe_option_add(qe, MGP_KEY_SOURCEADDR, "4671111");
        qe_option_add(qe, MGP_KEY_DESTADDR, std::to_string(kFirstDst + n).c_str());
        qe_option_add(qe, MGP_KEY_MESSAGE, ("message " + std::to_string(n)).c_str());
        return connector_addqe(t.conn, qe) == 0;
    }
    // The destination number of the next submit_sm the SMSC reports within limit, -1 when
    // none came.
    int next_submit(std::chrono::milliseconds limit)
    {
        auto m = smsc->expect("submit_sm", limit);
        if (m.empty())
            return -1;
        return (int)(std::stol(m["dst"]) - kFirstDst);
    }
    connectorchild_t *instance() { return connector_getchild(t.conn, 0); }
    std::string mainlog()
    {
        return logs.log("connector.out1") + logs.log("general") + logs.log("debug");
    }
};

// An instance logged out for idleness comes back as soon as a message waits. The SMSC's
// unbind_resp is read before the logout slot returns: that is the end of the session, not
// a lost connection, so the instance is not held for its RETRYTIME (300 s here) and no
// failed connect is counted.
TEST_F(SmppInstances, IdleLogoutThenTheNextMessageGoesAtOnce)
{
    t.conn->idletimeout = 1;
    t.conn->retrytime = 300;
    t.conn->func_logout = slow_logout;
    ASSERT_TRUE(queue(1));
    ASSERT_EQ(connector_register_outgoing(t.conn), 0);
    ASSERT_EQ(next_submit(10000ms), 1) << mainlog();
    ASSERT_FALSE(smsc->expect("unbind", 10000ms).empty()) << mainlog();
    ASSERT_FALSE(smsc->expect("close", 10000ms).empty()) << mainlog();
    connectorchild_t *cc = instance();
    ASSERT_NE(cc, nullptr);
    ASSERT_TRUE(wait_until([&] { return !connector_isconnected(cc); }, 10000ms)) << mainlog();

    ASSERT_TRUE(queue(2));
    EXPECT_EQ(next_submit(10000ms), 2) << mainlog();
    mutex_lock(cc->threadlock); // as a successful read clears it
    EXPECT_EQ(cc->failedconnects, 0);
    mutex_unlock(cc->threadlock);
    EXPECT_EQ(count(mainlog(), "-> 0x03"), 0) << "the instance went to ERROR\n" << mainlog();
}

// The SMSC goes away in the middle of a load and comes back on its port once both
// instances have failed to connect. With RETRYTIME 1 the instances send again within
// seconds of its return (the failed host's own pause, which doubles with every failure,
// does not hold them back), and every message the connector took reaches the SMSC, some
// perhaps twice (those it had received but not answered when it went).
TEST_F(SmppInstances, SmscBackAfterAnOutageGetsEveryMessageAtOnce)
{
    constexpr int kMessages = 400;
    t.conn->instances = 2;
    t.conn->retrytime = 1;
    t.conn->maxfailedconnects = 0; // no long pause: only RETRYTIME counts here
    for (int i = 0; i < kMessages; i++)
        ASSERT_TRUE(queue(i));
    ASSERT_EQ(connector_register_outgoing(t.conn), 0);

    std::map<int, int> got;
    auto take = [&](std::chrono::milliseconds limit) {
        int n = next_submit(limit);
        if (n >= 0)
            got[n]++;
        return n;
    };
    while (got.size() < kMessages / 4)
        ASSERT_GE(take(10000ms), 0) << got.size() << " delivered\n" << mainlog();
    kill(smsc->pid, SIGKILL);
    // What it had taken before it went.
    while (take(2000ms) >= 0) {
    }
    ASSERT_LT(got.size(), (size_t)kMessages) << "the load ended before the SMSC went";
    auto refused = [&] { return count(logs.log("connector.out1"), "CONNECT ERR"); };
    ASSERT_TRUE(wait_until([&] { return refused() >= 2; }, 20000ms)) << mainlog();

    ASSERT_TRUE(start_smsc());
    auto back = Clock::now();
    ASSERT_GE(take(10000ms), 0) << "nothing sent within 10 s of the SMSC's return\n"
                                << mainlog();
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back)
                  .count();
    RecordProperty("first_delivery_ms", (int)ms);
    while (got.size() < kMessages && take(20000ms) >= 0) {
    }
    std::string missing;
    for (int i = 0; i < kMessages; i++)
        if (got.count(i) == 0)
            missing += " " + std::to_string(i);
    EXPECT_EQ(missing, "") << "taken and never delivered\n" << mainlog();
}

} // namespace
