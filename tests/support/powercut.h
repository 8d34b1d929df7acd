// The environment that runs a test's child process under the power-cut library
// (tests/support/powercut/powercut.cpp, target zov_powercut): at the after-th sync the
// child loses every write to files under dir that no sync covered, creates mark and dies
// of SIGKILL. Its header says what counts as a sync and what it cannot see.
#pragma once

#include <string>
#include <vector>

// "NAME=value" lines for the child: LD_PRELOAD of lib, POWERCUT_DIR, POWERCUT_AFTER
// (0: track but never cut), POWERCUT_MARK (left out when mark is empty),
// POWERCUT_ARM (syncs count only once that file exists; left out when empty), and
// ASAN_OPTIONS, the test process's own with verify_asan_link_order=0 added, since the
// library comes before an AddressSanitizer runtime. The lines replace the test process's
// variables of the same names: a copy of those left before them would win.
std::vector<std::string> powercut_env(const std::string &lib, const std::string &dir, int after,
                                      const std::string &mark, const std::string &arm = "");

#ifdef ZOV_POWERCUT_LIB
// The same with the library that the build made for this test program.
inline std::vector<std::string> powercut_env(const std::string &dir, int after,
                                             const std::string &mark, const std::string &arm = "")
{
    return powercut_env(ZOV_POWERCUT_LIB, dir, after, mark, arm);
}
#endif
