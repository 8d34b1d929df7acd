// Connector groups: reading CONNECTORGROUP sections, choosing members by weight or in
// failover order, full queues, reloads, GETGROUPINFO and the soft-maximum pause.
#include "routing/connectorgroup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/cclimits.h"
#include "connector/ccstate.h"
#include "daemon/dynconf3.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/kaxthread.h"
#include "runtime/mutex.h"
#include "support/ccfixture.h"
#include "support/ccregistry.h"
#include "support/testutil.h"

namespace {

struct ConnectorGroupTest : ::testing::Test {
    void SetUp() override
    {
        logs_.start(XLOG_INFO);
        std::filesystem::create_directories(logs_.dir());
        dynconf3_init();
        ASSERT_EQ(mgp_init_options(), 0);
        for (const char *name : {"m1", "m2", "m3"}) {
            auto &m = members_.emplace_back(std::make_unique<TestConnector>(PROTOCOL_SMPP, name));
            registry_.add(m->conn);
            m->conn->maxqueuesize = -1; // no limits, as the section reader leaves them
            m->conn->maxqueuesize_soft = -1;
            int notify = 0;
            cc_setstate2(m->cc, KAXTHREADSTATE_BOUND, &notify);
        }
    }
    void TearDown() override
    {
        connectorgroups_cleanup();
        connector_limits_reset();
        registry_.empty_queues();
        members_.clear();
        for (dynconf3_t *conf : confs_)
            dynconf3_discard(conf);
        dynconf3_destroy();
    }
    connector_t *m(int i) { return members_[i - 1]->conn; }
    // Reads the sections into groups; the result of connectorgroup_create_all.
    int load(const std::string &text)
    {
        write_file(std::filesystem::path(logs_.base()) / "server.cfg", text);
        dynconf3_t *conf = dynconf3_new();
        EXPECT_NE(conf, nullptr);
        if (conf == nullptr)
            return -2;
        confs_.push_back(conf);
        return connectorgroup_create_all(conf);
    }
    static std::string group(const char *name, const char *type,
                             const std::vector<const char *> &connectors)
    {
        std::string s = std::string("CONNECTORGROUP ") + name + " <\n";
        if (type != nullptr)
            s += std::string("TYPE=") + type + "\n";
        for (const char *c : connectors)
            s += std::string("CONNECTOR=") + c + "\n";
        return s + ">\n";
    }
    // Names of the next n choices of the group (without a message).
    std::string choices(const char *name, int n)
    {
        connectorgroup_t *g = connectorgroup_get(name);
        std::string out;
        for (int i = 0; i < n; i++) {
            connector_t *c = connectorgroup_get_next_target(g, nullptr, nullptr);
            out += std::string(out.empty() ? "" : " ") + (c != nullptr ? c->name : "-");
        }
        return out;
    }
    void force_close(int i) { connector_setflags(m(i), CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE); }
    static std::string preferred(QE *qe)
    {
        std::string out;
        for (int i = 0; i < pbuf_size(qe_rare(qe)->preferredroute); i++)
            out += std::string(out.empty() ? "" : " ") +
                   static_cast<connector_t *>(pbuf_getat(qe_rare(qe)->preferredroute, i))->name;
        return out;
    }

    TempLogServer logs_{"log"};
    ConnectorRegistry registry_;
    std::vector<std::unique_ptr<TestConnector>> members_;
    std::vector<dynconf3_t *> confs_;
};

TEST_F(ConnectorGroupTest, WeightedRoundRobin)
{
    struct Case {
        std::vector<const char *> connectors;
        int gcd, max_weight, total_weight;
        const char *sequence;
    } cases[] = {
        {{"m1:2", "m2:4"}, 2, 4, 6, "m2 m1 m2 m2 m1 m2"},
        {{"m1:1", "m2:3"}, 1, 3, 4, "m2 m2 m1 m2 m2 m2 m1 m2"},
        {{"m1", "m2", "m3"}, 1, 1, 3, "m1 m2 m3 m1"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(load(group("lb", "LB", c.connectors)), 0);
        connectorgroup_t *g = connectorgroup_get("lb");
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->type, CONNECTORGROUP_TYPE_LB);
        EXPECT_EQ(g->gcd, c.gcd);
        EXPECT_EQ(g->max_weight, c.max_weight);
        EXPECT_EQ(g->total_weight, c.total_weight);
        int n = 1 + (int)std::count(c.sequence, c.sequence + strlen(c.sequence), ' ');
        EXPECT_EQ(choices("lb", n), c.sequence);
    }
}

TEST_F(ConnectorGroupTest, FailoverPrefersEarlierMembersAndFallsBack)
{
    ASSERT_EQ(load(group("fo", "FAILOVER", {"m1", "m2", "m3"})), 0);
    connectorgroup_t *g = connectorgroup_get("fo");
    EXPECT_EQ(choices("fo", 3), "m1 m1 m1");

    QE *qe = qe_create();
    int error = 5;
    force_close(1);
    EXPECT_EQ(connectorgroup_get_next_target(g, qe, &error), m(2));
    EXPECT_EQ(preferred(qe), "m1");
    EXPECT_STREQ(qe_option_get(qe, MGP_KEY_GROUP), "fo");
    EXPECT_EQ(error, 0);

    // A member in ERROR is passed over like a closed one.
    int notify = 0;
    cc_setstate2(members_[1]->cc, KAXTHREADSTATE_ERROR, &notify);
    EXPECT_EQ(connectorgroup_get_next_target(g, qe, &error), m(3));
    EXPECT_EQ(preferred(qe), "m1 m2");

    // None usable: the first member that is not gone, whatever its state.
    force_close(3);
    EXPECT_EQ(connectorgroup_get_next_target(g, qe, &error), m(1));
    EXPECT_EQ(preferred(qe), "");
    connector_setflags(m(1), CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);
    EXPECT_EQ(connectorgroup_get_next_target(g, qe, &error), m(2));
    qe_free0(qe);
}

// Routing names a group as it names a connector; each routing starts from clean marks.
TEST_F(ConnectorGroupTest, RoutingTargetByName)
{
    ASSERT_EQ(load(group("fo", "FAILOVER", {"m1", "m2"})), 0);
    QE *qe = qe_create();
    force_close(1);
    int error = -1;
    EXPECT_EQ(connector_get_routing_target("fo", qe, &error), m(2));
    EXPECT_EQ(preferred(qe), "m1");
    EXPECT_EQ(error, 0);
    EXPECT_EQ(connector_get_routing_target("m3", qe, &error), m(3));
    EXPECT_EQ(preferred(qe), "");
    EXPECT_EQ(qe_option_get(qe, MGP_KEY_GROUP), nullptr);
    EXPECT_EQ(connector_get_routing_target("nothing", qe, nullptr), nullptr);
    qe_free0(qe);
}

TEST_F(ConnectorGroupTest, FullQueues)
{
    ASSERT_EQ(load(group("fo", "FAILOVER", {"m1", "m2"})), 0);
    connectorgroup_t *g = connectorgroup_get("fo");
    m(1)->maxqueuesize = 0; // an empty queue is already at this maximum

    time_t now = 0;
    EXPECT_EQ(connector_maxqueuesize_reached(m(1), &now), 1);
    EXPECT_NE(now, 0);
    EXPECT_EQ(connector_maxqueuesize_reached(m(2), nullptr), 0);

    QE *qe = qe_create();
    int error = -1;
    EXPECT_EQ(connectorgroup_get_next_target(g, qe, &error), m(2));
    EXPECT_EQ(preferred(qe), "m1");
    EXPECT_EQ(error, 0);

    // Every member full: the fallback takes it, and that is no error.
    m(2)->maxqueuesize = 0;
    error = -1;
    EXPECT_EQ(connectorgroup_get_next_target(g, qe, &error), m(1));
    EXPECT_EQ(error, 0);
    qe_free0(qe);
}

TEST_F(ConnectorGroupTest, SectionFaultsAreSkippedOrDefaulted)
{
    // Weight 0 leaves the member out, 5000 becomes 999, an unknown connector is skipped.
    ASSERT_EQ(load(group("g", "LB", {"m1:0", "m2:5000", "ghost:3", "m3:7"})), 0);
    connectorgroup_t *g = connectorgroup_get("g");
    ASSERT_EQ(pbuf_size(g->items), 2);
    auto item = [&](int i) { return static_cast<connectoritem_t *>(pbuf_getat(g->items, i)); };
    EXPECT_EQ(item(0)->connector, m(2));
    EXPECT_EQ(item(0)->weight, 999);
    EXPECT_EQ(item(1)->connector, m(3));
    EXPECT_EQ(item(1)->weight, 7);
    EXPECT_EQ(g->max_weight, 999);
    EXPECT_EQ(g->total_weight, 1006);

    // An unknown or missing type gives FAILOVER and fails a check run.
    for (const char *type : {"ROUNDROBIN", (const char *)nullptr}) {
        EXPECT_EQ(load(group("g", type, {"m1", "m2"})), -1);
        EXPECT_EQ(connectorgroup_get("g")->type, CONNECTORGROUP_TYPE_FAILOVER);
        EXPECT_EQ(choices("g", 2), "m1 m1");
    }
}

TEST_F(ConnectorGroupTest, ReloadRestartsTheSchedule)
{
    ASSERT_EQ(load(group("lb", "LB", {"m1:800", "m2:900"})), 0);
    connectorgroup_t *g = connectorgroup_get("lb");
    EXPECT_EQ(choices("lb", 3), "m2 m1 m2"); // the schedule stands at weight 900 now
    // Lower weights: the next choices find members at once, in the new proportions.
    ASSERT_EQ(load(group("lb", "LB", {"m1:1", "m2:1"})), 0);
    EXPECT_EQ(connectorgroup_get("lb"), g); // the same group, kept for routing targets
    EXPECT_EQ(choices("lb", 4), "m1 m2 m1 m2");
}

TEST_F(ConnectorGroupTest, RemovedGroupIsListedButNotFound)
{
    ASSERT_EQ(load(group("a", "LB", {"m1:2", "m2"}) + group("b", "FAILOVER", {"m3"})), 0);
    ASSERT_EQ(load(group("a", "LB", {"m1:2", "m2"})), 0);
    EXPECT_NE(connectorgroup_get("a"), nullptr);
    EXPECT_EQ(connectorgroup_get("b"), nullptr);
    EXPECT_EQ(connectorgroup_exists("b"), 0);
    EXPECT_EQ(connector_get_routing_target("b", nullptr, nullptr), nullptr);

    mgp_oh_t oh;
    mgp_oh_init(&oh, 16);
    EXPECT_EQ(mgp_gengroupinfo(&oh), 0);
    std::string listed;
    for (int i = 0; i < mgp_oh_noptions(&oh); i++) {
        auto *o = static_cast<mgp_option_t *>(pbuf_getat(&oh.options, i));
        listed += std::string(mgp_getkeyword(o->key)) + "=" + mgp_option_get(o) + " ";
    }
    EXPECT_EQ(listed, "NAME=a TYPE=0 INSTANCE=0 CONNECTORNAME=m1 PRIORITY=2 "
                      "INSTANCE=1 CONNECTORNAME=m2 PRIORITY=1 "
                      "NAME=b TYPE=1 INSTANCE=0 CONNECTORNAME=m3 PRIORITY=1 ");
    mgp_oh_destroy(&oh);

    int names = 0;
    connectorgroup_foreach([](vbuf_t *, pbuf_t *, void *arg) { (*static_cast<int *>(arg))++; },
                           &names);
    EXPECT_EQ(names, 2);
}

// The weights must not send messages to a member that cannot take them while a lighter
// member can.
TEST_F(ConnectorGroupTest, LoadBalancingSkipsClosedHeavyMember)
{
    ASSERT_EQ(load(group("lb", "LB", {"m1:1", "m2:3"})), 0);
    force_close(2);
    EXPECT_EQ(choices("lb", 4), "m1 m1 m1 m1");
}

// The soft-maximum pause happens after the group's lock is released, so that other
// threads routing through the group are not held up by it.
TEST_F(ConnectorGroupTest, SoftMaximumPausesOutsideTheGroupLock)
{
    const int pause_ms = 1500;
    connector_limits.softmax_pause_msecs = pause_ms;
    ASSERT_EQ(load(group("lb", "LB", {"m1"})), 0);
    connectorgroup_t *g = connectorgroup_get("lb");
    m(1)->maxqueuesize_soft = 0;

    // The choice is made (current moves) before the pause.
    connector_t *chosen = expect_choice_before_pause<connector_t *>(
        pause_ms, [&] { return connectorgroup_get_next_target(g, nullptr, nullptr); },
        [&] {
            mutex_lock(g->lock);
            int current = g->current;
            mutex_unlock(g->lock);
            return current == 0;
        });
    EXPECT_EQ(chosen, m(1));
}

} // namespace
