// The flood filter: the FLOOD text, refusing the message after the allowed count to one
// destination within the interval (and unbinding the flooder), destinations kept apart,
// and trimming that finds idle destinations even after repeated use of one.
#include <gtest/gtest.h>

#include <string>

#include "connector/ccstate.h"
#include "connector/ccsettings.h"
#include "connector/connector.h"
#include "connector/connectorqe.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "routing/flood.h"
#include "support/ccfixture.h"
#include "support/testutil.h"

namespace {

TEST(FloodParse, Values)
{
    struct Case {
        const char *text;
        bool valid;
    };
    const Case cases[] = {
        {"1m:2", true}, {"10m:5", true}, {"30 : 1", true}, {"2h:100", true},
        {"30", false},  {"1m:", false},  {"abc", false},  {"1x:2", false},
        {"1m:0", false}, // would refuse every message
        {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        flood_t *f = nullptr;
        EXPECT_EQ(flood_create(c.text, &f), c.valid ? 0 : -1);
        EXPECT_EQ(f != nullptr, c.valid);
        flood_free(f);
    }
}

struct FloodTest : ::testing::Test {
    TempLogServer logs;
    TestConnector t{PROTOCOL_SMPP, "in1"};
    const time_t t0 = 100000;

    void SetUp() override
    {
        ASSERT_EQ(mgp_init_options(), 0);
        logs.start(XLOG_INFO);
        flood_t *f = flood_from_string("1m:2");
        ASSERT_NE(f, nullptr);
        t.conn->settings->flood_filter = f;
    }
    flood_t *filter() { return (flood_t *)t.conn->settings->flood_filter; }
    int send(const char *dest, time_t now)
    {
        QE *qe = qe_create();
        if (dest != nullptr)
            qe_option_add(qe, MGP_KEY_DESTADDR, dest);
        int rc = flood_isok(t.cc, qe, now);
        qe_free(qe);
        return rc;
    }
};

TEST_F(FloodTest, ThirdMessageToOneDestinationWithinTheIntervalIsRefused)
{
    EXPECT_EQ(send("111", t0), 0);
    EXPECT_EQ(send("111", t0 + 10), 0);
    EXPECT_EQ(send("222", t0 + 11), 0); // other destinations are apart
    EXPECT_EQ(cc_getflags(t.cc) & CC_FLAG_USER_LOCKED, 0);
    EXPECT_EQ(send("111", t0 + 59), 8);
    EXPECT_NE(cc_getflags(t.cc) & CC_FLAG_USER_LOCKED, 0); // the session unbinds
    EXPECT_EQ(send("222", t0 + 59), 0);
    // The refused message counts too: a minute after the first is not enough now.
    EXPECT_EQ(send("111", t0 + 60), 8);
    // A minute after the last two, the destination is free again.
    EXPECT_EQ(send("111", t0 + 120), 0);
}

// For any allowed count N: N messages to one destination within the interval pass, the
// (N+1)th is refused; once the interval has passed since the oldest, one more fits.
TEST_F(FloodTest, MessageAfterTheAllowedCountIsRefused)
{
    for (int n : {1, 3, 10}) {
        SCOPED_TRACE(n);
        flood_free(filter());
        t.conn->settings->flood_filter = flood_from_string(("20s:" + std::to_string(n)).c_str());
        ASSERT_NE(filter(), nullptr);
        cc_clearflags(t.cc, CC_FLAG_USER_LOCKED);
        for (int i = 0; i < n; i++)
            ASSERT_EQ(send("111", t0 + i), 0) << i;
        EXPECT_EQ(cc_getflags(t.cc) & CC_FLAG_USER_LOCKED, 0);
        EXPECT_EQ(send("111", t0 + n), 8);
        EXPECT_NE(cc_getflags(t.cc) & CC_FLAG_USER_LOCKED, 0);
        EXPECT_EQ(send("222", t0 + n), 0);
        // A whole interval after the first of N, one more fits.
        for (int i = 0; i < n; i++)
            ASSERT_EQ(send("333", t0), 0);
        EXPECT_EQ(send("333", t0 + 20), 0);
    }
}

TEST_F(FloodTest, MissingDestinationIsRefusedAndNoFilterPassesAll)
{
    EXPECT_EQ(send(nullptr, t0), 8);
    flood_free(filter());
    t.conn->settings->flood_filter = nullptr;
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(send("111", t0), 0);
}

TEST_F(FloodTest, TrimRemovesIdleDestinationsAfterRepeatedUse)
{
    // One destination used twice in a row is already the most recent; the list must stay
    // whole so that the trim still reaches it.
    EXPECT_EQ(send("111", t0), 0);
    EXPECT_EQ(send("111", t0), 0);
    EXPECT_EQ(send("222", t0 + 1), 0);
    EXPECT_EQ(send("111", t0 + 2), 8);
    EXPECT_EQ(send("333", t0 + 3), 0);
    EXPECT_EQ(flood_size(filter()), 3);
    // Idle for more than interval + 1 seconds: 222 and 111 go; 333, exactly 61 s idle,
    // stays with the new one.
    EXPECT_EQ(send("444", t0 + 64), 0);
    EXPECT_EQ(flood_size(filter()), 2);
    EXPECT_EQ(send("555", t0 + 200), 0);
    EXPECT_EQ(flood_size(filter()), 1);
}

} // namespace
