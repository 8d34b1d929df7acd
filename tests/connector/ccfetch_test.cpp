// Fetching the next message: hold, hold-until, deferred delivery, instance, client and
// address bindings, the instance's right to send, preferred routes and the wait.
#include "connector/ccfetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccqueue.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "daemon/dynconf3.h"
#include "message/qe.h"
#include "routing/throttle.h"
#include "runtime/dns.h"
#include "runtime/listtype.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/tree.h"
#include "runtime/xstring.h"
#include "runtime/xtime.h"
#include "store/accessuser.h"
#include "support/ccqueuefixture.h"
#include "support/loopproto.h"
#include "support/testutil.h"

namespace {

constexpr int KEY_DESTADDR = 8;
constexpr int KEY_DELTIME = 20;
constexpr int KEY_REMOTEIP_OUT = 218;
constexpr int KEY_XCLIENT = 231;
constexpr int KEY_NOTE = 97;

struct timeval tv_at(time_t secs, long usecs = 0)
{
    struct timeval tv;
    tv.tv_sec = secs;
    tv.tv_usec = usecs;
    return tv;
}

// The clock of holds, as the fetches below set it: the time each fetches at.
struct timeval g_hold_now;
void test_hold_clock(struct timeval *tv) { *tv = g_hold_now; }

QE *named_qe(const char *name, const char *xuser = nullptr, int instance = -1)
{
    QE *qe = queue_qe(xuser, instance);
    qe_option_add(qe, KEY_NOTE, name);
    // Due at once whatever time the test fetches at.
    qe->holduntil = tv_at(0);
    return qe;
}

// Fetches without waiting until nothing comes; the names in fetch order. The messages are
// freed.
std::vector<std::string> fetch_all(connectorchild_t *cc, int flags, const struct timeval &now,
                                   struct timeval *next = nullptr)
{
    std::vector<std::string> names;
    g_hold_now = now;
    while (QE *qe = connector_getqeorwait(cc, flags, nullptr, &now, nullptr, next)) {
        const char *n = qe_option_get(qe, KEY_NOTE);
        names.push_back(n != nullptr ? n : "?");
        qe_free0(qe);
    }
    return names;
}

// The same through the list fetch on the shared list, as the emptying of a queue does it.
std::vector<std::string> empty_list(QueueConnector &q, int flags, const struct timeval &now)
{
    int words[3];
    connector_get_all_flags(q.c, words);
    std::vector<std::string> names;
    g_hold_now = now;
    while (QE *qe = cc_getnextqe(q.c->dummychild, q.queue(" "), flags, words, &now, nullptr,
                                 nullptr)) {
        names.push_back(qe_option_get(qe, KEY_NOTE));
        qe_free0(qe);
    }
    return names;
}

class CcFetchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        record_wakeups();
        fetch_hold_clock = test_hold_clock;
    }
    void TearDown() override
    {
        stop_wakeups();
        fetch_hold_clock = xgettime_hold;
    }
};

} // namespace

// HOLD keeps everything; emptying the queue (0x2) takes all, also messages held until
// later, but with USEDELTIME still leaves those whose delivery time lies ahead.
TEST_F(CcFetchTest, HoldAndEmptyingTheQueue)
{
    QueueConnector q(CONNECTOR_TYPE_OUT);
    const struct timeval now = tv_at(1000);
    QE *held = named_qe("held");
    held->holduntil = tv_at(5000);
    connector_addqe(q.c, held);
    QE *later = named_qe("deltime");
    qe_option_addtime(later, KEY_DELTIME, 1060);
    connector_addqe(q.c, later);
    connector_addqe(q.c, named_qe("plain"));

    connector_setflags(q.c, CONNECTOR_FLAGS, CONNECTOR_FLAG_HOLD | CONNECTOR_FLAG_USEDELTIME);
    EXPECT_TRUE(fetch_all(q.cc[0], 0, now).empty());
    EXPECT_TRUE(fetch_all(q.cc[0], FETCH_FLAG_IGNOREHOLD, now).empty());
    EXPECT_TRUE(empty_list(q, 0, now).empty());
    EXPECT_EQ(empty_list(q, FETCH_FLAG_IGNOREHOLD, now),
              (std::vector<std::string>{"plain", "held"}));
    // Without USEDELTIME the delivery time is no concern of the fetch.
    connector_clearflags(q.c, CONNECTOR_FLAGS, CONNECTOR_FLAG_HOLD | CONNECTOR_FLAG_USEDELTIME);
    EXPECT_EQ(fetch_all(q.cc[0], 0, now), (std::vector<std::string>{"deltime"}));
}

// A message whose DELTIME lies a minute ahead waits for that minute under USEDELTIME.
TEST_F(CcFetchTest, DeferredDeliveryWaitsForItsTime)
{
    QueueConnector q(CONNECTOR_TYPE_OUT);
    connector_setflags(q.c, CONNECTOR_FLAGS, CONNECTOR_FLAG_USEDELTIME);
    QE *qe = named_qe("deferred");
    qe_option_addtime(qe, KEY_DELTIME, 1060);
    connector_addqe(q.c, qe);
    EXPECT_TRUE(fetch_all(q.cc[0], 0, tv_at(1059)).empty());
    EXPECT_EQ(fetch_all(q.cc[0], 0, tv_at(1060)), (std::vector<std::string>{"deferred"}));
}

// Held messages due in 300 and 700 ms: nothing now, and the next time is the earlier one.
TEST_F(CcFetchTest, HoldUntilLowersTheNextTime)
{
    QueueConnector q(CONNECTOR_TYPE_OUT);
    QE *a = named_qe("a");
    a->holduntil = tv_at(1000, 700000);
    QE *b = named_qe("b");
    b->holduntil = tv_at(1000, 300000);
    connector_addqe(q.c, a);
    connector_addqe(q.c, b);
    struct timeval next = tv_at(1001);
    EXPECT_TRUE(fetch_all(q.cc[0], 0, tv_at(1000), &next).empty());
    EXPECT_EQ(next.tv_sec, 1000);
    EXPECT_EQ(next.tv_usec, 300000);
    EXPECT_EQ(fetch_all(q.cc[0], 0, tv_at(1000, 300000)), (std::vector<std::string>{"b"}));
}

// Entries held for later end the search once they are of the queue's last priority, and
// not before: a due entry of a later priority is still found, and the next time is the
// earliest hold of all.
TEST_F(CcFetchTest, HeldEntriesEndTheSearchOnlyInTheLastPriority)
{
    QueueConnector q(CONNECTOR_TYPE_OUT);
    struct entry_t {
        const char *name;
        int priority;
        long usecs; // held until 1000 s plus these; -1: due
    };
    const entry_t entries[] = {{"held3a", 3, 500000}, {"held3b", 3, 700000}, {"due5", 5, -1},
                               {"held5a", 5, 200000}, {"held5b", 5, 900000}};
    for (const entry_t &e : entries) {
        QE *qe = named_qe(e.name);
        qe_option_addint(qe, MGP_KEY_QPRIORITY, e.priority);
        if (e.usecs >= 0)
            qe->holduntil = tv_at(1000, e.usecs);
        connector_addqe(q.c, qe);
    }
    struct timeval next = tv_at(1001);
    EXPECT_EQ(fetch_all(q.cc[0], 0, tv_at(1000), &next), (std::vector<std::string>{"due5"}));
    EXPECT_EQ(next.tv_sec, 1000);
    EXPECT_EQ(next.tv_usec, 200000);
    next = tv_at(1001);
    EXPECT_EQ(fetch_all(q.cc[0], 0, tv_at(1000, 600000), &next),
              (std::vector<std::string>{"held3a", "held5a"}));
    EXPECT_EQ(next.tv_usec, 700000);
}

// The wait lasts until the earliest hold-until time, plus a millisecond.
TEST_F(CcFetchTest, WaitLastsUntilTheEarliestHoldUntil)
{
    QueueConnector q(CONNECTOR_TYPE_OUT);
    fetch_hold_clock = xgettime_hold;
    struct timeval now;
    xgettime_hold(&now);
    QE *qe = named_qe("soon");
    qe->holduntil = now;
    qe->holduntil.tv_usec += 300000;
    if (qe->holduntil.tv_usec >= 1000000) {
        qe->holduntil.tv_sec++;
        qe->holduntil.tv_usec -= 1000000;
    }
    connector_addqe(q.c, qe);
    // The caller would wait ten seconds; the held message cuts that to 0.3.
    struct timeval next = now;
    next.tv_sec += 10;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connector_getqeorwait(q.cc[0], FETCH_FLAG_WAIT, nullptr, &now, nullptr, &next),
              nullptr);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(3));
}

// Instance bindings: a bound message goes to its instance only; an instance in a proxy
// session takes bound messages only.
TEST_F(CcFetchTest, InstanceBindings)
{
    QueueConnector q(CONNECTOR_TYPE_OUT);
    const struct timeval now = tv_at(1000);
    connector_addqe(q.c, named_qe("for1", nullptr, 1));
    connector_addqe(q.c, named_qe("any"));
    q.cc[0]->proxy_state = PROXY_SLAVE;
    EXPECT_TRUE(fetch_all(q.cc[0], 0, now).empty());
    q.cc[0]->proxy_state = PROXY_FREE;
    EXPECT_EQ(fetch_all(q.cc[0], 0, now), (std::vector<std::string>{"any"}));
    EXPECT_EQ(fetch_all(q.cc[1], 0, now), (std::vector<std::string>{"for1"}));
}

// Client names: a user with client c1 takes only c1's messages; a user without a client
// name never takes a message that has one.
TEST_F(CcFetchTest, ClientRule)
{
    struct Case {
        const char *user_client;
        std::vector<std::string> taken;
    } cases[] = {
        {"c1", {"c1"}},
        {nullptr, {"none"}},
        {"c3", {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.user_client ? k.user_client : "(no client)");
        QueueConnector q(CONNECTOR_TYPE_IN);
        for (const char *c : {"c1", "c2"}) {
            QE *qe = named_qe(c, "alice");
            qe_option_add(qe, KEY_XCLIENT, c);
            connector_addqe(q.c, qe);
        }
        connector_addqe(q.c, named_qe("none", "alice"));
        accessuser_t au{};
        au.user = const_cast<char *>("alice");
        au.client = const_cast<char *>(k.user_client);
        connector_set_username(q.cc[0], "alice");
        q.cc[0]->au = &au;
        EXPECT_EQ(fetch_all(q.cc[0], 0, tv_at(1000)), k.taken);
        q.cc[0]->au = nullptr;
        connector_set_username(q.cc[0], nullptr);
    }
}

// Whether an instance may send at all.
TEST_F(CcFetchTest, InstanceMaySend)
{
    QueueConnector out(CONNECTOR_TYPE_OUT);
    QueueConnector in(CONNECTOR_TYPE_IN, "in1");
    EXPECT_EQ(connectorchild_can_send(out.cc[0]), 1);
    EXPECT_EQ(connectorchild_can_send(in.cc[0]), 0); // nobody logged in

    accessuser_t au{};
    au.user = const_cast<char *>("rxuser");
    au.flags = ACCESSUSER_FLAG_RX;
    in.cc[0]->au = &au;
    EXPECT_EQ(connectorchild_can_send(in.cc[0]), 0);
    cc_setflags(in.cc[0], CC_FLAG_ONE);
    EXPECT_EQ(connectorchild_can_send(in.cc[0]), 1);
    // The ONE flag lets one message through and is then cleared.
    connector_addqe(in.c, named_qe("one"));
    connector_addqe(in.c, named_qe("two"));
    EXPECT_EQ(fetch_all(in.cc[0], 0, tv_at(1000)), (std::vector<std::string>{"one"}));
    EXPECT_EQ(cc_getflags(in.cc[0]) & CC_FLAG_ONE, 0);
    in.cc[0]->au = nullptr;

    connector_setflags(out.c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
    EXPECT_EQ(connectorchild_can_send(out.cc[0]), 0);
}

// A message addressed back to this instance's peer address is taken.
TEST_F(CcFetchTest, RemoteAddressOfTheMessage)
{
    QueueConnector q(CONNECTOR_TYPE_OUT);
    QE *qe = named_qe("mine");
    qe_option_add(qe, KEY_REMOTEIP_OUT, "10.0.0.1");
    connector_addqe(q.c, qe);
    q.cc[0]->remoteip = xstrdup("10.0.0.1");
    EXPECT_EQ(fetch_all(q.cc[0], 0, tv_at(1000)), (std::vector<std::string>{"mine"}));
}

// A message whose preferred route works again moves there instead of being sent here.
TEST_F(CcFetchTest, PreferredRouteTakesTheMessageBack)
{
    QueueConnector here(CONNECTOR_TYPE_OUT, "here");
    QueueConnector back(CONNECTOR_TYPE_OUT, "back");
    QE *qe = named_qe("moved");
    qe_rare_get(qe)->preferredroute = pbuf_create(2, 2, PBUF_NOFREE);
    pbuf_append(qe_rare(qe)->preferredroute, back.c);
    connector_addqe(here.c, qe);
    cc_setstate(back.cc[0], KAXTHREADSTATE_DEAD);
    cc_setstate(back.cc[1], KAXTHREADSTATE_DEAD);
    EXPECT_EQ(connector_getstate(back.c) & 0xf, KAXTHREADSTATE_DEAD);

    // Not usable: sent here after all. Usable: moved.
    EXPECT_EQ(fetch_all(here.cc[0], 0, tv_at(1000)), (std::vector<std::string>{"moved"}));
    qe = named_qe("moved");
    qe_rare_get(qe)->preferredroute = pbuf_create(2, 2, PBUF_NOFREE);
    pbuf_append(qe_rare(qe)->preferredroute, back.c);
    connector_addqe(here.c, qe);
    cc_setstate(back.cc[0], KAXTHREADSTATE_CONNECTED);
    EXPECT_TRUE(fetch_all(here.cc[0], 0, tv_at(1000)).empty());
    EXPECT_EQ(fetch_all(back.cc[0], 0, tv_at(1000)), (std::vector<std::string>{"moved"}));
}

// An instance waiting for work is woken by a message that arrives, well before its
// one-second wait runs out.
TEST_F(CcFetchTest, WaitingInstanceWakesWhenAMessageArrives)
{
    stop_wakeups();
    LoopConnector lc("loopq");
    lc.connector->type = CONNECTOR_TYPE_OUT;
    std::promise<void> started;
    std::chrono::steady_clock::time_point got_at;
    std::thread fetcher([&] {
        started.set_value();
        for (;;) {
            ct_update(lc.ct);
            QE *qe = ct_getqeorwait(lc.ct, FETCH_FLAG_WAIT, nullptr);
            if (qe != nullptr) {
                got_at = std::chrono::steady_clock::now();
                qe_free0(qe);
                return;
            }
        }
    });
    started.get_future().wait();
    auto sent_at = std::chrono::steady_clock::now();
    connector_addqe(lc.connector, named_qe("wake"));
    fetcher.join();
    // A wake-up takes a few milliseconds; without one the wait runs out its whole second.
    EXPECT_LT(got_at - sent_at, std::chrono::milliseconds(900));
    // The connector's queues go with it; empty ones only.
    list_t *list = connector_getqueue(lc.cc, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(list_size(list), 0);
    list_destroy(list);
}

namespace {

int verdict_now;
int delay_now;
const char *reroute_now;

int throttle_answer(const char *, QE *, int, time_t, throttling_result_t *result)
{
    result->delay = delay_now;
    if (reroute_now != nullptr)
        vbuf_append(&result->reroute_to, reroute_now);
    return verdict_now;
}

} // namespace

// The outgoing throttles' verdicts on a fetched message.
TEST_F(CcFetchTest, OutgoingThrottleVerdicts)
{
    struct Case {
        const char *what;
        int verdict;
        int delay;
        const char *reroute;
        bool sent;     // the fetch returns it
        int left_here; // still queued here
        int moved;     // queued on q2
    } cases[] = {
        {"pass", THROTTLING_PASS, 0, nullptr, true, 0, 0},
        {"reroute to itself", THROTTLING_REROUTE, 0, "q1", true, 0, 0},
        {"reroute", THROTTLING_REROUTE, 0, "q2", false, 0, 1},
        {"reroute nowhere", THROTTLING_REROUTE, 0, "nowhere", false, 0, 0},
        {"reject", THROTTLING_REJECT, 0, nullptr, false, 0, 0},
        {"drop", THROTTLING_DROP, 0, nullptr, false, 0, 0},
        {"delay", THROTTLING_PASS, 5, nullptr, false, 1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        QueueConnector q1(CONNECTOR_TYPE_OUT, "q1");
        QueueConnector q2(CONNECTOR_TYPE_OUT, "q2");
        tree_t *saved = connector_tree;
        connector_tree = tree_create(TREE_NOFREE);
        for (connector_t *c : {q1.c, q2.c}) {
            vbuf_t key;
            vbuf_init0(&key);
            vbuf_append(&key, c->name);
            tree_setvalue(connector_tree, &key, c);
            vbuf_freeptr(&key);
        }
        verdict_now = k.verdict;
        delay_now = k.delay;
        reroute_now = k.reroute;
        throttling_ops.check = throttle_answer;

        connector_addqe(q1.c, named_qe("m"));
        const struct timeval now = tv_at(1000);
        EXPECT_EQ(fetch_all(q1.cc[0], 0, now).size(), k.sent ? 1u : 0u);
        EXPECT_EQ(list_size(q1.queue(" ")), k.left_here);
        EXPECT_EQ(list_size(q2.queue(" ")), k.moved);
        if (k.left_here) {
            QE *held = static_cast<QE *>(list_extractfirst(q1.queue(" ")));
            EXPECT_EQ(held->holduntil.tv_sec, 1005);
            qe_free0(held);
        }

        throttling_ops.check = nullptr;
        tree_free(connector_tree);
        connector_tree = saved;
    }
}

// Per-domain connectors: the current session's domain goes first; a message for another
// domain is handed out with that domain, one session reserved on it, while it has room.
TEST_F(CcFetchTest, PerDomainFetch)
{
    TempDir dir;
    EnvGuard zovdir("ZOVDIR", dir.c_str());
    dynconf3_init();
    write_file(dir / "server.cfg", "");
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    dns_init(conf);

    QueueConnector q(CONNECTOR_TYPE_OUT, "mail");
    q.c->protocol = PROTOCOL_SMTP;
    connector_setflags(q.c, CONNECTOR_FLAGS, CONNECTOR_FLAG_MX);
    for (const char *to : {"b@y.org", "a@x.org", "c@y.org"}) {
        QE *qe = named_qe(to);
        qe_option_add(qe, KEY_DESTADDR, to);
        connector_addqe(q.c, qe);
    }
    domaininfo_t *x = dns_getlockeddomain("x.org", "");
    dns_domainunlock(x);
    q.cc[0]->domaininfo = x;
    const struct timeval now = tv_at(1000);

    domaininfo_t *to = nullptr;
    QE *qe = connector_getqeorwait(q.cc[0], 0, &to, &now, nullptr, nullptr);
    ASSERT_NE(qe, nullptr);
    EXPECT_STREQ(qe_option_get(qe, KEY_NOTE), "a@x.org");
    EXPECT_EQ(to, nullptr);
    qe_free0(qe);

    qe = connector_getqeorwait(q.cc[0], 0, &to, &now, nullptr, nullptr);
    ASSERT_NE(qe, nullptr);
    EXPECT_STREQ(qe_option_get(qe, KEY_NOTE), "b@y.org");
    ASSERT_NE(to, nullptr);
    EXPECT_STREQ(to->domainname, "y.org");
    EXPECT_EQ(to->sessions, 1);
    qe_rare_get(qe)->domaininfo = nullptr;
    qe_free0(qe);

    // No room for another session on y.org: nothing for this instance.
    to->sessions = to->maxsessions;
    domaininfo_t *none = nullptr;
    EXPECT_EQ(connector_getqeorwait(q.cc[0], 0, &none, &now, nullptr, nullptr), nullptr);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(to->sessions, to->maxsessions);

    // The queue is emptied with the connector; its messages point at domains that go next.
    q.cc[0]->domaininfo = nullptr;
    while (QE *left = static_cast<QE *>(list_extractfirst(q.queue(" "))))
        qe_free0(left);
    dns_destroy();
    dynconf3_discard(conf);
    dynconf3_destroy();
}
