/*
 * Checks a sliding-window event limit with times passed in as plain numbers, so the results do not
 * depend on a clock.
 */
#include "connector/errorfilter.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrorFilter, CountsEventsWithinTheWindow)
{
    error_filter_t *f = error_filter_create(60, 3);
    EXPECT_EQ(error_filter(f, 100), 0);
    EXPECT_EQ(error_filter(f, 110), 0);
    EXPECT_EQ(error_filter(f, 120), 1); // 120 - 100 < 60
    // Asking records nothing.
    EXPECT_EQ(error_filter_above_limit(f, 159), 1);
    // The window's far edge is exclusive: 160 - 100 is exactly 60, so the three events no longer
    // count as above the limit.
    EXPECT_EQ(error_filter_above_limit(f, 160), 0);
    // Recording 170 leaves 110 as the oldest of the last three events.
    EXPECT_EQ(error_filter(f, 170), 0); // 170 - 110 is not below 60
    error_filter_free(f);
}

TEST(ErrorFilter, CountOfOneAndOddArguments)
{
    error_filter_t *f = error_filter_create(0, 0); // both become 1
    EXPECT_EQ(f->interval, 1);
    EXPECT_EQ(f->maxcount, 1);
    error_filter_free(f);

    // With a count of 1 a single event already fills the window.
    f = error_filter_create(10, 1);
    EXPECT_EQ(error_filter(f, 1000), 1);
    EXPECT_EQ(error_filter_above_limit(f, 1009), 1);
    EXPECT_EQ(error_filter_above_limit(f, 1010), 0);
    error_filter_free(f);

    // With a null filter, recording an event reports the limit as reached, while only asking
    // reports it as not reached.
    EXPECT_EQ(error_filter(nullptr, 1), 1);
    EXPECT_EQ(error_filter_above_limit(nullptr, 1), 0);
    error_filter_mark(nullptr, 1);
    error_filter_free(nullptr);
}

} // namespace
