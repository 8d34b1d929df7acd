// Route targets: copies that stand on their own, and rebuilding a target from names.
#include "routing/routetarget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "connector/cclimits.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/mgp.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "support/ccfixture.h"
#include "support/ccregistry.h"
#include "support/testutil.h"

namespace {

struct RouteTargetTest : ::testing::Test {
    static void SetUpTestSuite() { ASSERT_EQ(mgp_init_options(), 0); }
    ConnectorRegistry registry;
    connector_t *a = nullptr;
    void SetUp() override
    {
        a = connector_create("smsc-a");
        registry.add(a);
    }
    void TearDown() override { connector_free(a); }
};

// A keyword session or a later part of a concatenated message must go where the original
// target sends and change what it changes, after the original is gone.
TEST_F(RouteTargetTest, CopyKeepsWhereAndWhatAfterTheOriginalIsFreed)
{
    routetarget_t *target = routetarget_create();
    target->lb = 1;
    target->group = (connectorgroup_t *)&registry; // any address: the group is not owned
    target->pluginarg = xstrdup("arg");
    vbuf_append(&target->username, "carol");
    pbuf_append(target->outs, a);
    pbuf_append(target->options, mgp_option_create_string(150, "set", -1));
    routetarget_t *copy = routetarget_dup(target);
    routetarget_free(target);

    EXPECT_EQ(copy->lb, 1);
    EXPECT_EQ(copy->indexlastout, -1);
    EXPECT_EQ(copy->group, (connectorgroup_t *)&registry);
    EXPECT_STREQ(copy->pluginarg, "arg");
    EXPECT_EQ(buf_text(&copy->username), "carol");
    ASSERT_EQ(pbuf_size(copy->outs), 1);
    EXPECT_EQ(pbuf_getat(copy->outs, 0), a);
    ASSERT_EQ(pbuf_size(copy->options), 1);
    EXPECT_STREQ(mgp_option_get((mgp_option_t *)pbuf_getat(copy->options, 0)), "set");
    routetarget_free(copy);

    routetarget_t *empty = routetarget_dup(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(pbuf_size(empty->outs), 0);
    EXPECT_EQ(empty->group, nullptr);
    routetarget_free(empty);
}

TEST_F(RouteTargetTest, AddoutTakesKnownConnectorsOnly)
{
    TempLogServer logs;
    logs.start();
    routetarget_t *target = routetarget_create();
    struct Case {
        const char *name;
        const char *file;
        bool group;
        int outs;
        const char *warning;
    } cases[] = {
        {"smsc-a", nullptr, false, 1, nullptr},
        {"nosuch", nullptr, false, 1, "rle_addout: route target connector `nosuch' not found, ignored"},
        {"nosuch", "routes", false, 1,
         "rle_addout: route target connector `nosuch' not found in file `routes', ignored"},
        {"smsc-a", "routes", true, 1,
         "rle_addout: route target in file `routes' already contains a group, can't add individual "
         "connector `smsc-a'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.group)
            target->group = (connectorgroup_t *)&registry;
        log_capture();
        EXPECT_EQ(rle_addout(target, c.name, c.file), 0);
        EXPECT_EQ(pbuf_size(target->outs), c.outs);
        std::vector<std::string> lines = captured_lines();
        if (c.warning == nullptr) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(contains(lines[0], c.warning)) << lines[0];
        }
    }
    routetarget_free(target);
}

// Every message routed by one line chooses under its target's lock: the pause of a soft
// queue maximum comes after the lock is released, or one full connector would hold up the
// whole line.
TEST_F(RouteTargetTest, SoftMaximumPausesOutsideTheTargetLock)
{
    const int pause_ms = 1500;
    connector_limits.softmax_pause_msecs = pause_ms;
    TestConnector out(PROTOCOL_SMPP, "out");
    int notify = 0;
    cc_setstate2(out.cc, KAXTHREADSTATE_BOUND, &notify);
    out.conn->maxqueuesize = -1;
    out.conn->maxqueuesize_soft = 0; // an empty queue is already at this maximum
    routetarget_t *target = routetarget_create();
    pbuf_append(target->outs, out.conn);

    // The choice is recorded before the pause.
    connector_t *chosen = expect_choice_before_pause<connector_t *>(
        pause_ms, [&] { return rle_getnext(nullptr, target, nullptr, nullptr); },
        [&] {
            mutex_lock(target->lock);
            int last = target->indexlastout;
            mutex_unlock(target->lock);
            return last == 0;
        });
    EXPECT_EQ(chosen, out.conn);
    routetarget_free(target);
    connector_limits_reset();
}

} // namespace
