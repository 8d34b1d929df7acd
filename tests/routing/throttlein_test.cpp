// The receive throttles of an incoming session: the first refusal among the global, the
// connector's and the user's throttles wins; a passing delay holds the session, and a
// terminate during the delay refuses the message.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connector/cclimits.h"
#include "connector/ccstate.h"
#include "routing/throttle.h"
#include "runtime/pbuf.h"
#include "support/ccfixture.h"

namespace {

// One canned answer of the check: the verdict and the delay reported with it. The delay counts
// throttle steps, so 3 at the fixture's 50 ms step is a hold of 150 ms.
struct Verdict {
    int verdict;
    int delay;
};
std::vector<std::string> asked;
Verdict global_verdict;

// Takes the place of the throttling check. A null name is noted as "global", and whatever the
// name, the answer comes from global_verdict, so only the list in asked shows who was consulted.
int answer(const char *name, QE *, int incoming, time_t, throttling_result_t *result)
{
    EXPECT_EQ(incoming, 1);
    asked.push_back(name == nullptr ? "global" : name);
    result->delay = global_verdict.delay;
    return global_verdict.verdict;
}

struct ThrottleInTest : ::testing::Test {
    TestConnector t{PROTOCOL_SMPP, "in1"};
    throttling_result_t result;
    void SetUp() override
    {
        asked.clear();
        global_verdict = {THROTTLING_PASS, 0};
        throttling_ops.check = answer;
        throttling_result_init(&result);
        connector_limits.throttle_step_msecs = 50;
    }
    void TearDown() override
    {
        // The hook and the limits are global and outlive the fixture, so both are put back here.
        throttling_ops.check = nullptr;
        throttling_result_cleanup(&result);
        connector_limits_reset();
    }
};

TEST_F(ThrottleInTest, GlobalRefusalIsReturnedAtOnce)
{
    for (int v : {THROTTLING_REJECT, THROTTLING_DROP, THROTTLING_REROUTE}) {
        SCOPED_TRACE(v);
        // Names pile up across rounds; without this the second verdict would find two entries.
        asked.clear();
        global_verdict = {v, 3};
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(cc_throttle_in(t.cc, nullptr, &result), v);
        // Waiting out the delay of 3 would take 150 ms, so less than 100 ms shows that a refusal
        // skips it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
        EXPECT_EQ(asked, std::vector<std::string>{"global"});
    }
}

TEST_F(ThrottleInTest, PassingDelayHoldsTheSessionAndTerminateRefuses)
{
    global_verdict = {THROTTLING_PASS, 3};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cc_throttle_in(t.cc, nullptr, &result), THROTTLING_PASS);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

    // The flag is set about 60 ms into the 150 ms hold. The check still answers PASS, so the
    // REJECT below comes from the terminate.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        cc_setflags(t.cc, CC_FLAG_TERMINATE);
    });
    EXPECT_EQ(cc_throttle_in(t.cc, nullptr, &result), THROTTLING_REJECT);
    stopper.join();
}

} // namespace
