/*
 * Checks the two-line hint for a bad option and the exit when an option lacks its argument.
 */
#include "runtime/cmdline.h"

#include <gtest/gtest.h>

#include <string>

TEST(CommandLine, Helpers)
{
    testing::internal::CaptureStdout();
    fail_invalidoption("zovstat", "-q");
    checkarg("-f", 1, 3);  // an argument follows: returns
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Invalid option -q\nRun \"zovstat --help\" for more information on options.\n");
    // Index 2 is the last of 3; EXPECT_EXIT runs the exiting call in a child.
    EXPECT_EXIT(checkarg("-f", 2, 3), testing::ExitedWithCode(1), "");
}
