// Failed logins by address: the back-off an address earns grows with its failures up to a
// ceiling and ends at its first success, and a user's lock after failures holds for the
// address they came from only.
#include "store/loginguard.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/testutil.h"

namespace {

class LoginGuardTest : public testing::Test {
protected:
    void SetUp() override
    {
        saved_ = loginguard_limits;
        loginguard_clear();
    }
    void TearDown() override
    {
        loginguard_limits = saved_;
        loginguard_clear();
    }
    loginguard_limits_t saved_;
};

TEST_F(LoginGuardTest, BackoffDoublesPerFailureUpToItsCeiling)
{
    loginguard_limits.base_msecs = 1000;
    loginguard_limits.max_msecs = 5000;
    EXPECT_EQ(loginguard_backoff("10.0.0.1"), 0);
    // Failure n earns base * 2^(n-1), at most the ceiling (read back just after, so a few
    // milliseconds may have gone).
    const int expected[] = {1000, 2000, 4000, 5000, 5000};
    for (int want : expected) {
        loginguard_failed("10.0.0.1");
        int got = loginguard_backoff("10.0.0.1");
        EXPECT_LE(got, want);
        EXPECT_GT(got, want - 500);
    }
    // Other addresses pay nothing for it.
    EXPECT_EQ(loginguard_backoff("10.0.0.2"), 0);
    EXPECT_EQ(loginguard_backoff(nullptr), 0);
    // A success starts the address afresh.
    loginguard_succeeded("10.0.0.1");
    EXPECT_EQ(loginguard_backoff("10.0.0.1"), 0);
    loginguard_failed("10.0.0.1");
    EXPECT_LE(loginguard_backoff("10.0.0.1"), 1000);
}

TEST_F(LoginGuardTest, BackoffRunsOut)
{
    loginguard_limits.base_msecs = 30;
    loginguard_failed("10.0.0.1");
    EXPECT_GT(loginguard_backoff("10.0.0.1"), 0);
    EXPECT_TRUE(wait_until([] { return loginguard_backoff("10.0.0.1") == 0; },
                           std::chrono::milliseconds(3000)));
}

TEST_F(LoginGuardTest, UserLockHoldsForTheFailingAddressOnly)
{
    const time_t t = 1000000;
    // Three failures do not lock; the fourth does, there.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(loginguard_user_failed("in", "bob", "10.0.0.1", t), 0);
    EXPECT_EQ(loginguard_user_locked("in", "bob", "10.0.0.1", t), 0);
    EXPECT_EQ(loginguard_user_failed("in", "bob", "10.0.0.1", t), 1);
    EXPECT_EQ(loginguard_user_locked("in", "bob", "10.0.0.1", t), 1);
    // The same user from elsewhere, on another connector, or another user: not locked.
    EXPECT_EQ(loginguard_user_locked("in", "bob", "10.0.0.2", t), 0);
    EXPECT_EQ(loginguard_user_locked("other", "bob", "10.0.0.1", t), 0);
    EXPECT_EQ(loginguard_user_locked("in", "alice", "10.0.0.1", t), 0);
    // Failures during the lock do not extend it; it ends lock_secs after it began.
    EXPECT_EQ(loginguard_user_failed("in", "bob", "10.0.0.1", t + 30), 0);
    EXPECT_EQ(loginguard_user_locked("in", "bob", "10.0.0.1", t + 59), 1);
    EXPECT_EQ(loginguard_user_locked("in", "bob", "10.0.0.1", t + 60), 0);
    // A success clears the count: three more failures do not lock again.
    loginguard_user_succeeded("in", "bob", "10.0.0.1");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(loginguard_user_failed("in", "bob", "10.0.0.1", t + 61), 0);
    EXPECT_EQ(loginguard_user_locked("in", "bob", "10.0.0.1", t + 61), 0);
}

} // namespace
