// Substitution lists checked against pcre2test, the PCRE2 project's own driver: for each
// case the text that sublist_exec produces must be the text pcre2test prints for the same
// pattern, replacement and options, and a command fails in one exactly when it fails in
// the other.
#include "runtime/regexp.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "support/testutil.h"

namespace {

struct Pcre2testCase {
    const char *regex;
    const char *replacement;  // PCRE2 syntax, as our commands take it; no commas
    const char *flags;
    const char *subject;      // printable ASCII, so that pcre2test prints it as it is
};

struct Pcre2testResult {
    bool ran = false;      // pcre2test printed a result or a failure
    bool failed = false;   // "Failed: error ..."
    std::string text;      // the substituted text when not failed
    std::string output;    // everything pcre2test printed, for messages
};

std::string find_on_path(const char *name)
{
    const char *path = getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

// Runs pcre2test on one case. Our module hands the replacement to pcre2_substitute as it
// stands (no extended syntax) and pcre2test does the same with replace=, so it is passed
// unchanged. The "[1024]" buffer size in front keeps an empty replacement from switching
// the substitution off and a leading "[n]" of ours from being read as a size. Subject
// bytes go as \x{hh} escapes, which pcre2test neither trims nor interprets further.
Pcre2testResult run_pcre2test(const std::string &pcre2test, const TempDir &dir,
                              const Pcre2testCase &c)
{
    std::string flags = c.flags;
    std::string pattern = std::string("/") + c.regex + "/replace=[1024]" + c.replacement;
    if (flags.find('g') != std::string::npos)
        pattern += ",global";
    if (flags.find('i') != std::string::npos)
        pattern += ",caseless";
    std::string subject;
    char hex[16];
    for (const char *p = c.subject; *p != '\0'; p++) {
        snprintf(hex, sizeof hex, "\\x{%02x}", (unsigned char)*p);
        subject += hex;
    }
    if (subject.empty())
        subject.push_back('\\'); // a lone backslash is the empty subject; an empty line ends the test
    std::filesystem::path input = dir / "case.txt";
    write_file(input, pattern + "\n" + subject + "\n");

    Pcre2testResult r;
    std::string cmd = pcre2test + " -q '" + input.string() + "' 2>&1";
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        r.output.append(buf, n);
    int status = pclose(f);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return r;

    // The echoed pattern starts with '/' and the echoed subject with blanks and
    // backslashes, so the result is the one line of the form " <count>: <text>".
    std::stringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        size_t k = line.find_first_not_of(' ');
        if (k == std::string::npos)
            continue;
        if (line.compare(k, 8, "Failed: ") == 0) {
            r.ran = r.failed = true;
            return r;
        }
        size_t digits = k;
        while (digits < line.size() && isdigit((unsigned char)line[digits]))
            digits++;
        if (digits > k && line.compare(digits, 2, ": ") == 0) {
            r.ran = true;
            r.text = line.substr(digits + 2);
            return r;
        }
    }
    return r;
}

}  // namespace

TEST(SublistPcre2test, SameTextsAsPcre2test)
{
    std::string pcre2test = find_on_path("pcre2test");
    if (pcre2test.empty())
        GTEST_SKIP() << "pcre2test is not on PATH";

    const Pcre2testCase cases[] = {
        {"a", "b", "", "banana"},                          // first match only
        {"a", "b", "g", "banana"},                         // every match
        {"a", "b", "gi", "Banana AAA"},                    // caseless and global
        {"[a-c]+", "X", "i", "zzABCabc"},                  // caseless class, first only
        {"^00", "+", "", "0049 170 0012"},                 // start anchor
        {"^", ">", "g", "abc"},                            // ^ holds once even with g
        {"[0-9]$", "#", "g", "a1b2"},                      // end anchor
        {"\\s+$", "", "", "trail   "},                     // empty replacement
        {"[^0-9+]", "", "g", "+49 (170) 123-45"},
        {"([0-9]+)", "<$1>$$", "g", "a1b22"},              // group reference and $$
        {"(\\w+)@(\\w+)", "$2 at ${1}!", "", "mail bob@host now"},
        {"(?<n>x)", "${n}${n}", "", "axb"},                // named group
        {"(a)", "\\1", "g", "banana"},                     // backslash is literal here
        {"x*", "-", "g", "abc"},                           // empty matches between bytes
        {"", "", "", "abc"},                               // empty regex
        {" +", "_", "", "  a b  "},                        // blanks kept at both ends
        {"zz", "y", "g", "banana"},                        // no match: text unchanged
        {"a", "b", "", ""},                                // empty subject
        {"(a)", "$9", "", "abc"},                          // unknown group: fails
        {"(a)|b", "[$1]", "g", "ab"},                      // unset group: fails
    };
    TempDir dir("zovpcre2test");
    for (const auto &c : cases) {
        std::string cmd = std::string("s/") + c.regex + "/" + c.replacement + "/" + c.flags;
        SCOPED_TRACE(cmd + " on `" + c.subject + "'");
        Pcre2testResult want = run_pcre2test(pcre2test, dir, c);
        ASSERT_TRUE(want.ran) << want.output;

        sublist_t *list = nullptr;
        sublist_append(&list, cmd.c_str(), -1);
        ASSERT_NE(list, nullptr);
        TestBuf out;
        int count = sublist_exec(list, c.subject, &out.b);
        sublist_free(list);
        if (want.failed) {
            EXPECT_EQ(count, 0) << want.output;
            EXPECT_EQ(out.str(), "");
        } else {
            EXPECT_EQ(count, 1) << want.output;
            EXPECT_EQ(out.str(), want.text) << want.output;
        }
    }
}
