// Messages leaving their queue other than by being sent: the retry of a failed message
// (MAXTRIES, never-retried kinds, FAILOVER with REDIRECT, REROUTE_ON_FAIL), the decision
// between retry and failure by the retry rules, the expiry pass, and the reroute of a
// failed connector's queue (FAILOVER_ALL, to itself, routed again, orphans, quiet time),
// also as the long pause after MAXFAILEDCONNECTS does it. Through real queues.
#include "connector/ccretry.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "connector/ccfailure.h"
#include "connector/cclimits.h"
#include "connector/ccqueue.h"
#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/connectorinit.h"
#include "connector/connectorqe.h"
#include "message/orphans.h"
#include "message/qe.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/io.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/pbuf.h"
#include "runtime/xtime.h"
#include "support/ccqueuefixture.h"
#include "support/ccregistry.h"
#include "support/testutil.h"

namespace {

// The operation of the failed request, as the retry rules see it.
const mgp_operation_t OP_SEND = (mgp_operation_t)4;

const int KEY_VP = 18;
const int KEY_MSGTYPE = 25;
const int KEY_ROUTE = 38;
const int KEY_MESSAGEMODE = 42;
const int KEY_CONNECTOR = 59;
const int KEY_STARTSECS = 93;
const int KEY_REASON = 103;
const int KEY_REASONTEXT = 170;

const bool lists_registered = [] {
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
    return true;
}();

// Final statuses of finished messages, by id.
std::map<int64_t, int> finished;
void record_final(connectorchild_t *, QE *qe, int status)
{
    finished[qe_id_i(qe)] = status;
}

int any_orphan(void *, const void *)
{
    return 1;
}

struct timeval fake_now = {1000, 0};
void fake_clock(struct timeval *tv)
{
    *tv = fake_now;
}

time_t wallclock()
{
    time_t secs = 0;
    int usecs = 0;
    xgettime2(&secs, &usecs);
    return secs;
}

time_t holdclock()
{
    struct timeval tv;
    xgettime_hold(&tv);
    return tv.tv_sec;
}

// Outgoing connectors a, b and c, findable by name, with two instances each; the log
// goes to a temporary directory, orphans wait in their list, the failure path runs
// on a fake clock.
class RetryTest : public testing::Test {
protected:
    TempLogServer logs;
    TempDir dir;
    std::unique_ptr<ConnectorRegistry> registry;
    std::unique_ptr<QueueConnector> a, b, c;

    void SetUp() override
    {
        ASSERT_TRUE(lists_registered);
        ASSERT_EQ(mgp_init_options(), 0);
        logs.start(XLOG_INFO);
        connector_init();
        registry = std::make_unique<ConnectorRegistry>();
        a = std::make_unique<QueueConnector>(CONNECTOR_TYPE_OUT, "a");
        b = std::make_unique<QueueConnector>(CONNECTOR_TYPE_OUT, "b");
        c = std::make_unique<QueueConnector>(CONNECTOR_TYPE_OUT, "c");
        for (QueueConnector *q : {a.get(), b.get(), c.get()})
            registry->add(q->c);
        finished.clear();
        orphans_init();
        fake_now = {1000, 0};
        connector_failure_ops = {fake_clock};
    }
    void TearDown() override
    {
        orphans_cleanup();
        connector_failure_ops = {};
        connector_limits_reset();
        c.reset();
        b.reset();
        a.reset();
        registry.reset();
    }

    QE *message()
    {
        QE *qe = queue_qe();
        qe_rare_get(qe)->dlr_post_response = record_final;
        return qe;
    }
    // The retry rules of connector q: one line of a scheme file.
    void rule(QueueConnector &q, const std::string &line)
    {
        std::string path = (dir / ("scheme-" + std::string(q.c->name))).string();
        write_file(path, line + "\n");
        pbuf_t *names = pbuf_create(1, 1, PBUF_NOFREE);
        pbuf_append(names, (void *)path.c_str());
        list_destroy(q.c->retryscheme);
        q.c->retryscheme = connector_retryscheme_loadlist(names);
        pbuf_free(names);
    }
    // The one message queued on q, taken out, or NULL when the queue does not hold exactly one.
    static QE *only(QueueConnector &q)
    {
        std::vector<QE *> all = take_queued(q.c);
        if (all.size() == 1)
            return all[0];
        for (QE *qe : all)
            qe_free0(qe);
        return nullptr;
    }
    std::string conlog(const char *name) const { return logs.log(std::string("connector.") + name); }
};

// A message-level failure with a rule that asks for a retry: MAXTRIES 3 requeues the first
// two failures, each later and behind earlier retries of the connector, and finishes the
// third as failed. The pause is 10 s also when the wall clock was stepped back an hour
// before the second failure: it is an interval.
TEST_F(RetryTest, MaxTriesRequeuesThenFinishes)
{
    rule(*a, "M* * 30 0 0 10 1"); // any command and error: retry after a 10 second hold
    a->c->qemaxtries = 3;
    connectorchild_t *cc = a->cc[0];
    QE *qe = message();
    int64_t id = qe_id_i(qe);
    struct StepBack {
        ~StepBack() { set_time_offset(0); }
    } step_back;
    for (int i = 1; i <= 2; i++) {
        SCOPED_TRACE(i);
        if (i == 2)
            set_time_offset(-3600);
        time_t before = holdclock();
        connector_retry_or_terminate(cc, qe, OP_SEND, CONNECTOR_EVENT_SEND, 0, 17,
                                     "nack");
        qe = only(*a);
        ASSERT_NE(qe, nullptr);
        EXPECT_EQ(qe->tries, i);
        EXPECT_EQ(qe->retry_offset, i);
        EXPECT_GE(qe->holduntil.tv_sec, before + 10);
        EXPECT_LE(qe->holduntil.tv_sec, holdclock() + 10);
        EXPECT_EQ(qe_option_getint(qe, KEY_REASON, 0), 17);
        EXPECT_STREQ(qe_option_get(qe, KEY_REASONTEXT), "nack");
        EXPECT_TRUE(finished.empty());
    }
    connector_retry_or_terminate(cc, qe, OP_SEND, CONNECTOR_EVENT_SEND, 0, 17, "nack");
    EXPECT_TRUE(take_queued(a->c).empty());
    EXPECT_EQ(finished[id], MGP_STATUS_FAILED);
    EXPECT_TRUE(contains(conlog("a"), "maxtries reached")) << conlog("a");
    // The offsets count per connector.
    EXPECT_EQ(connector_get_retry_offset(b->c), 1);
    EXPECT_EQ(connector_get_retry_offset(nullptr), 0);
}

// What the retry flags of the matching rule make of a failed message: retried or finished
// with the peer's status, and a failure that counts closes the instance.
TEST_F(RetryTest, RetryRulesDecideBetweenRetryAndFailure)
{
    struct Case {
        const char *name;
        const char *rule; // "" none
        bool retried;
        int closes;
    };
    const Case cases[] = {
        {"no rule", "", false, 0},
        {"retry", "M* * 30 0 0 0 1", true, 0},
        {"retry and count", "M* * 30 0 0 0 5", true, 1},
        {"count only", "M* * 30 0 0 0 4", false, 1},
        {"rule of another command", "M99 * 30 0 0 0 1", false, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        rule(*a, k.rule);
        a->cc[0]->failedconnects = 0;
        finished.clear();
        QE *qe = message();
        int64_t id = qe_id_i(qe);
        connector_retry_or_terminate(a->cc[0], qe, OP_SEND, CONNECTOR_EVENT_SEND, 0,
                                     17, nullptr);
        QE *back = only(*a);
        EXPECT_EQ(back != nullptr, k.retried);
        if (!k.retried) {
            EXPECT_EQ(finished[id], MGP_STATUS_FAILED);
        }
        EXPECT_EQ(a->cc[0]->failedconnects, k.closes); // a counted failure closes
        qe_free0(back);
    }
    // A message bound to a proxy partner is finished even when the rule asks for a retry.
    rule(*a, "M* * 30 0 0 0 1");
    finished.clear();
    QE *qe = message();
    qe->flags |= QE_FLAG_PROXYBOUND;
    int64_t id = qe_id_i(qe);
    connector_retry_or_terminate(a->cc[0], qe, OP_SEND, CONNECTOR_EVENT_SEND, 0, 17,
                                 nullptr);
    EXPECT_EQ(finished[id], MGP_STATUS_FAILED);
    EXPECT_TRUE(take_queued(a->c).empty());
}

// MAXTRIES 0 never gives up on the count; logins, MESSAGEMODE 2 and proxy-bound messages
// are never retried.
TEST_F(RetryTest, NeverRetriedKinds)
{
    QE *qe = message();
    for (int i = 1; i <= 5; i++) {
        connector_retryqe(a->cc[0], qe);
        qe = only(*a);
        ASSERT_NE(qe, nullptr) << i;
        EXPECT_EQ(qe->tries, i);
    }
    qe_free0(qe);

    struct Case {
        const char *name;
        void (*mark)(QE *qe);
    };
    const Case cases[] = {
        {"login", [](QE *q) { qe_option_addint(q, KEY_MSGTYPE, MGP_MSGTYPE_LOGIN); }},
        {"message mode 2", [](QE *q) { qe_option_addint(q, KEY_MESSAGEMODE, 2); }},
        {"bound to a proxy partner", [](QE *q) { q->flags |= QE_FLAG_PROXYBOUND; }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        QE *m = message();
        k.mark(m);
        int64_t id = qe_id_i(m);
        connector_retryqe(a->cc[0], m);
        EXPECT_TRUE(take_queued(a->c).empty());
        EXPECT_EQ(finished[id], MGP_STATUS_FAILED);
    }
}

// Where a retried message goes: FAILOVER after that connector's REDIRECT; a FAILOVER that
// names no connector leaves it; REROUTE_ON_FAIL routes it again (here by its ROUTE).
TEST_F(RetryTest, FailoverAndRerouteOnFail)
{
    a->c->failover = xstrdup("b");
    b->c->settings->redirect = xstrdup("c");
    connector_retryqe(a->cc[0], message());
    EXPECT_TRUE(take_queued(a->c).empty());
    EXPECT_TRUE(take_queued(b->c).empty());
    QE *qe = only(*c);
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe->tries, 1);
    EXPECT_EQ(qe->retry_offset, 1); // the target's counter
    qe_free0(qe);

    free_char_ptr(&a->c->failover);
    a->c->failover = xstrdup("nowhere");
    connector_retryqe(a->cc[0], message());
    qe = only(*a);
    EXPECT_NE(qe, nullptr);
    qe_free0(qe);

    free_char_ptr(&a->c->failover);
    connector_setflags(a->c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REROUTE_ON_FAIL);
    qe = message();
    qe_option_add(qe, KEY_ROUTE, "b");
    connector_retryqe(a->cc[0], qe);
    qe = only(*b);
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe->tries, 1);
    qe_free0(qe);
}

// The expiry pass finishes what ran out of validity, moves expire_at to the earliest
// expiry left (2147483647 when none), skips a connector before its expire_at, and leaves
// removed connectors alone.
TEST_F(RetryTest, ExpiryPass)
{
    time_t now = wallclock();
    auto with_vp = [&](QueueConnector &q, time_t start, int vp) {
        QE *qe = message();
        qe_option_addint64(qe, KEY_STARTSECS, start);
        if (vp > 0)
            qe_option_addint(qe, KEY_VP, vp);
        int64_t id = qe_id_i(qe);
        connector_addqe(q.c, qe);
        return id;
    };
    int64_t expired = with_vp(*a, now - 100, 50);
    with_vp(*a, now, 1000);
    with_vp(*a, now, 500);
    with_vp(*a, now, 0); // no validity period: never expires
    int64_t on_removed = with_vp(*b, now - 100, 50);
    connector_setflags(b->c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);
    int64_t not_due = with_vp(*c, now - 100, 50);
    c->c->expire_at = now + 3600;

    connector_checkexpire();
    EXPECT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[expired], MGP_STATUS_EXPIRED);
    EXPECT_TRUE(contains(conlog("a"), "EXPIRE OK")) << conlog("a");
    EXPECT_EQ(queued_entries(a->c).size(), 3u);
    EXPECT_EQ(a->c->expire_at, now + 500);
    EXPECT_EQ(finished.count(on_removed), 0u);
    EXPECT_EQ(finished.count(not_due), 0u);

    // Nothing left that expires.
    for (QE *qe : take_queued(a->c)) {
        if (qe_option_getint(qe, KEY_VP, 0) > 0)
            qe_free0(qe);
        else
            connector_addqe(a->c, qe);
    }
    a->c->expire_at = 0;
    connector_checkexpire();
    EXPECT_EQ(a->c->expire_at, 2147483647);
    EXPECT_EQ(queued_entries(a->c).size(), 1u);
}

// The queue of a failed connector moves to its FAILOVER_ALL connector, which remembers it
// as the preferred route; with FAILOVER_ALL_TO_SELF it is requeued on itself with no
// preferred route; an invalid FAILOVER_ALL is logged and each message routed again from
// the connector it came in on; what nothing takes becomes an orphan.
TEST_F(RetryTest, RerouteOfAQueue)
{
    struct Case {
        const char *name;
        const char *failover_all; // NULL none
        bool to_self;
        std::vector<const char *> routes; // ROUTE of each message ("" none), all from "c"
        // where each message ends: "a", "b", "c" or "orphan"
        std::vector<std::string> ends;
        bool preferred; // a recorded as the preferred route of moved ones
    };
    const Case cases[] = {
        {"failover_all", "b", false, {"", ""}, {"b", "b"}, true},
        {"to self", nullptr, true, {""}, {"a"}, false},
        {"invalid failover_all", "gone", false, {"b", ""}, {"b", "orphan"}, false},
        {"no failover_all", nullptr, false, {"c"}, {"c"}, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        free_char_ptr(&a->c->failover_all);
        if (k.failover_all != nullptr)
            a->c->failover_all = xstrdup(k.failover_all);
        if (k.to_self)
            connector_setflags(a->c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FAILOVER_ALL_TO_SELF);
        else
            connector_clearflags(a->c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FAILOVER_ALL_TO_SELF);
        a->c->last_reroute = 0;
        std::vector<int64_t> ids;
        for (const char *route : k.routes) {
            QE *qe = message();
            if (*route != '\0') {
                qe_option_add(qe, KEY_ROUTE, route);
                qe_option_add(qe, KEY_CONNECTOR, "c");
            }
            ids.push_back(qe_id_i(qe));
            connector_addqe(a->c, qe);
        }
        connector_reroute_queue(a->c, 0);

        std::map<int64_t, std::string> where;
        std::map<int64_t, QE *> found;
        for (auto [name, q] : {std::pair{"a", a.get()}, {"b", b.get()}, {"c", c.get()}})
            for (QE *qe : take_queued(q->c)) {
                where[qe_id_i(qe)] = name;
                found[qe_id_i(qe)] = qe;
            }
        while (QE *qe = orphans_extract(any_orphan, nullptr)) {
            where[qe_id_i(qe)] = "orphan";
            found[qe_id_i(qe)] = qe;
        }
        for (size_t i = 0; i < ids.size(); i++) {
            EXPECT_EQ(where[ids[i]], k.ends[i]) << i;
            QE *qe = found[ids[i]];
            if (qe == nullptr)
                continue;
            if (k.preferred) {
                ASSERT_EQ(pbuf_size(qe_rare(qe)->preferredroute), 1);
                EXPECT_EQ(pbuf_getat(qe_rare(qe)->preferredroute, 0), a->c);
            } else {
                EXPECT_EQ(pbuf_size(qe_rare(qe)->preferredroute), 0);
            }
        }
        for (auto &[id, qe] : found)
            qe_free0(qe);
    }
    EXPECT_TRUE(contains(logs.log("general"), "connector a has invalid failover_all connector `gone'"))
        << logs.log("general");
}

// A queue is rerouted at most once within the quiet time: a second request inside it does
// nothing, one after it acts.
TEST_F(RetryTest, RerouteQuietTime)
{
    a->c->failover_all = xstrdup("b");
    connector_limits.reroute_quiet_secs = 2;
    const struct {
        int at;
        bool moves;
    } steps[] = {{1000, true}, {1002, false}, {1003, true}};
    for (auto step : steps) {
        SCOPED_TRACE(step.at);
        fake_now.tv_sec = step.at;
        connector_addqe(a->c, message());
        connector_reroute_queue(a->c, 0);
        EXPECT_EQ(free_queued(b->c), step.moves ? 1 : 0);
        EXPECT_EQ(free_queued(a->c), step.moves ? 0 : 1);
    }
}

// MAXFAILEDCONNECTS counted connection failures in a row: the long pause disconnects the
// instance, pauses it for MAXFAILEDSLEEP and moves the queue to the FAILOVER_ALL
// connector.
TEST_F(RetryTest, MaxFailedConnectsFailsTheQueueOver)
{
    a->c->failover_all = xstrdup("b");
    a->c->retrytime = 30;
    a->c->maxfailedconnects = 2;
    a->c->maxfailedsleep = 60;
    connectorchild_t *cc = a->cc[0];
    cc->failedconnects = 0;
    QE *qe = message();
    int64_t id = qe_id_i(qe);
    connector_addqe(a->c, qe);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_fb_create(cc->FD, sv[0]);
    cc_setstate(cc, KAXTHREADSTATE_CONNECTED);
    for (int i = 1; i <= 2; i++) {
        SCOPED_TRACE(i);
        connector_update_retries(cc, 0, 0, 1);
        connector_handle_failed(cc, CONNECTOR_EVENT_CONNECT, 0, 1);
        EXPECT_EQ(cc_getstate(cc), KAXTHREADSTATE_ERROR);
    }
    char byte;
    EXPECT_EQ(recv(sv[1], &byte, 1, MSG_DONTWAIT), 0); // the session was closed
    close(sv[1]);
    EXPECT_EQ((long)cc->maxfailedtime, 1060);
    EXPECT_TRUE(take_queued(a->c).empty());
    QE *moved = only(*b);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(qe_id_i(moved), id);
    ASSERT_EQ(pbuf_size(qe_rare(moved)->preferredroute), 1);
    EXPECT_EQ(pbuf_getat(qe_rare(moved)->preferredroute, 0), a->c);
    EXPECT_TRUE(finished.empty());
    qe_free0(moved);
}

} // namespace
