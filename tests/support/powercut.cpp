/*
 * Builds the child's settings as strings, extending the LD_PRELOAD and ASAN_OPTIONS inherited from
 * the test process instead of dropping them.
 */
#include "support/powercut.h"

#include <cstdlib>

std::vector<std::string> powercut_env(const std::string &lib, const std::string &dir, int after,
                                      const std::string &mark, const std::string &arm)
{
    const char *asan = getenv("ASAN_OPTIONS");
    const char *preload = getenv("LD_PRELOAD");
    bool other = preload != nullptr && *preload != '\0';
    // The library goes first so that its functions are found before those of other preloads: p.so
    // over an inherited x.so gives "p.so:x.so".
    std::vector<std::string> env = {
        "LD_PRELOAD=" + lib + (other ? ":" + std::string(preload) : ""),
        "POWERCUT_DIR=" + dir,
        "POWERCUT_AFTER=" + std::to_string(after),
        "ASAN_OPTIONS=" + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
            "verify_asan_link_order=0",
    };
    if (!mark.empty())
        env.push_back("POWERCUT_MARK=" + mark);
    // Without this variable the library starts armed and counts from the first sync.
    if (!arm.empty())
        env.push_back("POWERCUT_ARM=" + arm);
    return env;
}
