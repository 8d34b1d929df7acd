// Failed logins by address: the back-off an address earns grows with its failures up to a
// ceiling, a success forgives only the failures of its own name, an IPv6 peer counts as its
// /64, the tables stay bounded without forgetting everything at once, and a name's lock
// after failures holds for the address they came from only.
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
        loginguard_failed("10.0.0.1", "in", "bob");
        int got = loginguard_backoff("10.0.0.1");
        EXPECT_LE(got, want);
        EXPECT_GT(got, want - 500);
    }
    // Other addresses pay nothing for it.
    EXPECT_EQ(loginguard_backoff("10.0.0.2"), 0);
    EXPECT_EQ(loginguard_backoff(nullptr), 0);
    // bob's success forgives bob's failures: the address starts afresh.
    loginguard_succeeded("10.0.0.1", "in", "bob");
    EXPECT_EQ(loginguard_backoff("10.0.0.1"), 0);
    loginguard_failed("10.0.0.1", "in", "bob");
    EXPECT_LE(loginguard_backoff("10.0.0.1"), 1000);
}

// A peer with an account of its own guesses other users' passwords: logging in as itself
// between guesses does not take away the back-off the guesses earned.
TEST_F(LoginGuardTest, OwnSuccessKeepsTheBackoffOfGuessesAtOthers)
{
    loginguard_limits.base_msecs = 1000;
    loginguard_limits.max_msecs = 60000;
    for (const char *victim : {"alice", "bob", "carol"})
        loginguard_failed("10.0.0.1", "in", victim);
    loginguard_failed("10.0.0.1", "in", "mallory"); // a typo of its own
    int before = loginguard_backoff("10.0.0.1");
    EXPECT_GT(before, 7000); // four failures: 8 s
    loginguard_succeeded("10.0.0.1", "in", "mallory");
    // Three failures stay: 4 s from the last failure.
    EXPECT_GT(loginguard_backoff("10.0.0.1"), 3000);
    // The same name on another connector is another name.
    loginguard_succeeded("10.0.0.1", "other", "alice");
    EXPECT_GT(loginguard_backoff("10.0.0.1"), 3000);
    loginguard_succeeded("10.0.0.1", "in", "alice");
    loginguard_succeeded("10.0.0.1", "in", "bob");
    EXPECT_LE(loginguard_backoff("10.0.0.1"), 1000);
}

// Every address of a /64 shares one back-off and one lock (a host gets a whole /64); the
// next /64, IPv4 peers and IPv4 written as IPv6 are counted on their own.
TEST_F(LoginGuardTest, Ipv6PeersCountAsTheirSlash64)
{
    loginguard_limits.base_msecs = 5000;
    const time_t t = 1000000;
    loginguard_failed("2001:db8:1:2::1", "in", "bob");
    for (int i = 0; i < 4; i++)
        loginguard_user_failed("in", "bob", "2001:db8:1:2:aaaa::1", t);
    struct Case {
        const char *ip;
        bool shares;
    } cases[] = {
        {"2001:db8:1:2::1", true},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:0db8:0001:0002:0:0:0:9", true},
        {"2001:db8:1:2::9%lo", true},
        {"2001:db8:1:3::1", false},
        {"2001:db8:1::1", false},
        {"10.0.0.1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(loginguard_backoff(c.ip) > 0, c.shares);
        EXPECT_EQ(loginguard_user_locked("in", "bob", c.ip, t), c.shares ? 1 : 0);
    }
    EXPECT_EQ(loginguard_group("::ffff:10.0.0.7"), "10.0.0.7");
    loginguard_failed("::ffff:10.0.0.7", "in", "bob");
    EXPECT_GT(loginguard_backoff("10.0.0.7"), 0);
}

// A flood of failures from ever new addresses (and for ever new names) fills the tables:
// the oldest entries go, a few at a time, while the recent ones stay and locks are the
// last to go. The guard never starts afresh for everybody at once.
TEST_F(LoginGuardTest, FullTablesDropTheOldestOnly)
{
    loginguard_limits.base_msecs = 60000;
    loginguard_limits.max_msecs = 60000;
    loginguard_limits.max_entries = 64;
    const time_t t = 1000000;
    // A lock earned first, then a flood of names from the same address.
    for (int i = 0; i < 4; i++)
        loginguard_user_failed("in", "bob", "10.9.9.9", t);
    auto addr = [](int i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250); };
    for (int i = 0; i < 1000; i++) {
        loginguard_failed(addr(i).c_str(), "in", "x");
        loginguard_user_failed("in", ("name" + std::to_string(i)).c_str(), "10.9.9.9", t);
        // The newest entries are always there: at most an eighth of the table went.
        for (int back = 0; back < 48 && back <= i; back++)
            ASSERT_GT(loginguard_backoff(addr(i - back).c_str()), 0) << i << " " << back;
    }
    // The first addresses are forgotten; the table holds no more than its bound.
    int kept = 0;
    for (int i = 0; i < 1000; i++)
        kept += loginguard_backoff(addr(i).c_str()) > 0;
    EXPECT_LE(kept, 64);
    EXPECT_EQ(loginguard_backoff(addr(0).c_str()), 0);
    EXPECT_EQ(loginguard_user_locked("in", "bob", "10.9.9.9", t), 1);
}

TEST_F(LoginGuardTest, BackoffRunsOut)
{
    loginguard_limits.base_msecs = 30;
    loginguard_failed("10.0.0.1", "in", "bob");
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
