/*
 * Exercises two layers over PCRE2: matchers, which keep a compiled pattern together with the
 * groups of the latest match, and substitution lists, which pass a text through s/// commands one
 * after another. A matcher has to be initialised and matched before its results mean anything, and
 * each new match replaces them. A list is built by appending commands and can then be run
 * repeatedly, each run replacing the output. Bad patterns and surplus groups are checked through
 * captured log lines as well as return values.
 */
#include "runtime/regexp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "runtime/charset.h"
#include "runtime/log.h"
#include "support/testutil.h"

namespace {

// Frees the matcher even when an ASSERT_ leaves the test early. The destructor also runs after a
// failed init, so init has to leave m in a state that matcher_destroy accepts.
struct Matcher {
    regexp_matcher_t m;
    ~Matcher() { matcher_destroy(&m); }
};

// Captured WARNING-and-worse log lines while the object lives.
struct CapturedLog {
    TempLogServer logs;
    CapturedLog()
    {
        logs.start();
        log_capture();
    }
    std::vector<std::string> take() { return captured_lines(); }
};

// Owns a list and its output. The list starts as null because sublist_append creates it with the
// first command it accepts. A length of -1 means the command ends at its NUL.
struct SubList {
    sublist_t *list = nullptr;
    TestBuf out;
    ~SubList() { sublist_free(list); }
    SubList &add(const char *cmd, int len = -1)
    {
        sublist_append(&list, cmd, len);
        return *this;
    }
    // Returns how many commands ran, not how many replacements they made.
    int run(const char *subject) { return sublist_exec(list, subject, &out.b); }
};

}  // namespace

// ---- matcher ----

TEST(RegexpMatcher, BuiltinPatterns)
{
    // rc is the highest group that took part plus one, counting the whole match as group 0. A bare
    // host sets group 3 last and gives 4, though group 2 is unset; with a port, group 5 makes it
    // 6. ROUTE_LIST has two alternatives: a "!" line fills groups 1 to 4, a "%" line groups 5 to
    // 9.
    struct Case {
        int which;
        const char *subject;
        int rc;
        std::map<int, std::string> groups; // groups not listed must be empty
    } cases[] = {
        {REGEXP_MATCHER_ACLENTRY, "10.0.0.0/8\tREJECT  spam", 6,
         {{0, "10.0.0.0/8\tREJECT  spam"}, {1, "10.0.0.0/8"}, {2, "\tREJECT  spam"},
          {3, "REJECT"}, {4, "  spam"}, {5, "spam"}}},
        {REGEXP_MATCHER_HOST_PORT, "[2001:db8::1]:8080", 6,
         {{0, "[2001:db8::1]:8080"}, {1, "[2001:db8::1]"}, {2, "2001:db8::1"}, {4, ":8080"},
          {5, "8080"}}},
        {REGEXP_MATCHER_HOST_PORT, "smsc.example.org", 4,
         {{0, "smsc.example.org"}, {1, "smsc.example.org"}, {3, "smsc.example.org"}}},
        {REGEXP_MATCHER_MAPPING_ENTRY, "", 1, {}},
        {REGEXP_MATCHER_MAPPING_ENTRY, "   ", 1, {{0, "   "}}},
        {REGEXP_MATCHER_MAPPING_ENTRY, "0x41 0x61  ", 3,
         {{0, "0x41 0x61  "}, {1, "0x41"}, {2, "0x61"}}},
        {REGEXP_MATCHER_ROUTE_PREFIX, "> 4917", 3, {{0, "> 4917"}, {1, ">"}, {2, "4917"}}},
        {REGEXP_MATCHER_ROUTE_LIST, "!default  x y", 5,
         {{0, "!default  x y"}, {1, "!default  x y"}, {2, "!"}, {3, "default"}, {4, "x y"}}},
        {REGEXP_MATCHER_ROUTE_LIST, "%4917 smsc1 opt", 10,
         {{0, "%4917 smsc1 opt"}, {5, "%4917 smsc1 opt"}, {6, "%"}, {7, "4917"}, {8, "smsc1"},
          {9, "opt"}}},
        {REGEXP_MATCHER_USERLIST, "alice secret conn1 conn2", 4,
         {{0, "alice secret conn1 conn2"}, {1, "alice"}, {2, "secret"}, {3, "conn1 conn2"}}},
        {REGEXP_MATCHER_WORD_WORD, "one two three", 3, {{0, "one two"}, {1, "one"}, {2, "two"}}},
        {REGEXP_MATCHER_WORD_REST, "cmd the rest", 3,
         {{0, "cmd the rest"}, {1, "cmd"}, {2, "the rest"}}},
        {REGEXP_MATCHER_KEY_EQ_VALUE, "  key = value ", 3,
         {{0, "  key = value "}, {1, "key"}, {2, "value"}}},
        {REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST, "charset=utf-8; q=1", 5,
         {{0, "charset=utf-8; q=1"}, {1, "charset"}, {2, "utf-8"}, {3, "; q=1"}, {4, "q=1"}}},
        {REGEXP_MATCHER_LIST_HEAD, " a1, b2 c3", 2, {{0, " a1, "}, {1, "a1"}}},
        {REGEXP_MATCHER_VALUE_SEMI_REST, "text/plain", 2, {{0, "text/plain"}, {1, "text/plain"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.which) + " `" + c.subject + "'");
        Matcher m;
        ASSERT_EQ(matcher_init(&m.m, c.which), 0);
        EXPECT_EQ(matcher_match(&m.m, c.subject), c.rc);
        // Slots at and beyond rc are read too: they must give an empty string.
        for (int k = 0; k < REGEXP_MATCHER_RESULTS; k++) {
            auto it = c.groups.find(k);
            EXPECT_EQ(matcher_result(&m.m, k), it == c.groups.end() ? "" : it->second) << k;
        }
    }
}

// The host comes from group 2 when bracketed and from group 3 when bare. The second match on the
// same matcher shows that the old port does not linger: it reads as null, and as the default -1
// when asked for as a number.
TEST(RegexpMatcher, HostAndPort)
{
    Matcher m;
    ASSERT_EQ(matcher_init(&m.m, REGEXP_MATCHER_HOST_PORT), 0);
    ASSERT_GT(matcher_match(&m.m, "[2001:db8::1]:8080"), 0);
    EXPECT_STREQ(matcher_result_host(&m.m), "2001:db8::1");
    EXPECT_STREQ(matcher_result_port(&m.m), "8080");
    EXPECT_EQ(matcher_result_int(&m.m, 5, -1), 8080);
    ASSERT_GT(matcher_match(&m.m, "smsc.example.org"), 0);
    EXPECT_STREQ(matcher_result_host(&m.m), "smsc.example.org");
    EXPECT_EQ(matcher_result_port(&m.m), nullptr);
    EXPECT_EQ(matcher_result_int(&m.m, 5, -1), -1);
}

TEST(RegexpMatcher, AnchoredAtStartOnly)
{
    Matcher m;
    ASSERT_EQ(matcher_init_regexp(&m.m, "([0-9]+)"), 0);
    EXPECT_EQ(matcher_match(&m.m, "123abc"), 2);
    EXPECT_STREQ(matcher_result(&m.m, 1), "123");
    // A match further into the subject does not count, and the old results are gone.
    EXPECT_EQ(matcher_match(&m.m, "abc123"), -1);
    EXPECT_STREQ(matcher_result(&m.m, 0), "");
    EXPECT_STREQ(matcher_result(&m.m, 1), "");
    // Only subject_len bytes are read, NUL or not.
    const char buf[] = {'4', '5', '6', '7'};
    EXPECT_EQ(matcher_match2(&m.m, buf, 2), 2);
    EXPECT_STREQ(matcher_result(&m.m, 0), "45");
}

TEST(RegexpMatcher, ResultAccessors)
{
    Matcher m;
    ASSERT_EQ(matcher_init_regexp(&m.m, "(-?[0-9]*)/([^/]*)/(x)?"), 0);
    // The default 99 stands in for an empty group and for 99999999999, which does not fit in an
    // int.
    struct {
        const char *subject;
        int want;
    } cases[] = {{"42/a/", 42}, {"-7/a/", -7}, {"/a/", 99}, {"99999999999/a/", 99}};
    for (const auto &c : cases) {
        ASSERT_GT(matcher_match(&m.m, c.subject), 0) << c.subject;
        EXPECT_EQ(matcher_result_int(&m.m, 1, 99), c.want) << c.subject;
    }
    ASSERT_GT(matcher_match(&m.m, "1/word/"), 0);
    EXPECT_EQ(matcher_result_int(&m.m, 2, 99), 99); // not a number
    EXPECT_EQ(matcher_result_int(&m.m, 3, 99), 99); // did not take part
    EXPECT_STREQ(matcher_result(&m.m, 3), "");
    EXPECT_EQ(buf_text(matcher_result_vbuf(&m.m, 2)), "word");
    // Index 16 is one past the last slot. The two accessors differ here: the buffer form gives
    // null, the string form an empty string.
    EXPECT_EQ(matcher_result_vbuf(&m.m, 16), nullptr);
    EXPECT_STREQ(matcher_result(&m.m, 16), "");
    EXPECT_EQ(matcher_result(nullptr, 0), nullptr);
    EXPECT_EQ(matcher_result_vbuf(nullptr, 0), nullptr);
    EXPECT_EQ(matcher_result_int(nullptr, 0, 5), 5);
    EXPECT_EQ(matcher_result_host(nullptr), nullptr);
    // Null arguments give the same -1 as a plain mismatch, so the return value alone cannot tell
    // them apart.
    EXPECT_EQ(matcher_match(&m.m, nullptr), -1);
    EXPECT_EQ(matcher_match(nullptr, "x"), -1);
}

TEST(RegexpMatcher, BadPatternIsLoggedAndRefused)
{
    CapturedLog log;
    Matcher m;
    EXPECT_EQ(matcher_init_regexp(&m.m, "([a-"), -1);
    // The null regexp is what makes the following match return -1. That match logs nothing itself,
    // since exactly one line is expected.
    EXPECT_EQ(m.m.regexp, nullptr);
    EXPECT_EQ(matcher_match(&m.m, "abc"), -1);
    std::vector<std::string> lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(contains(lines[0], "matcher_init_regexp: regexp at 0x")) << lines[0];
    EXPECT_TRUE(contains(lines[0], "errorpos 4: `missing terminating ]")) << lines[0];

    Matcher n;
    EXPECT_EQ(matcher_init(&n.m, REGEXP_MATCHER_COUNT), -1);
    EXPECT_EQ(matcher_init(&n.m, -1), -1);
    EXPECT_EQ(matcher_init_regexp(&n.m, nullptr), -1);
    EXPECT_EQ(matcher_init_regexp(nullptr, "a"), -1);
    matcher_destroy(nullptr);
}

TEST(RegexpMatcher, MoreThanSixteenGroupsAreCut)
{
    CapturedLog log;
    Matcher m;
    // 17 groups and the whole match make 18 results for 16 slots. Slots 0 to 15 keep the whole
    // match and groups 1 to 15, so "o" is the last one kept and "p" and "q" are lost, yet the
    // match succeeds.
    ASSERT_EQ(matcher_init_regexp(&m.m, "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)(o)(p)(q)"), 0);
    EXPECT_EQ(matcher_match(&m.m, "abcdefghijklmnopq"), 16);
    EXPECT_STREQ(matcher_result(&m.m, 15), "o");
    std::vector<std::string> lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "matcher_match2: got 18 results, only using the first 16\n");
}

// Catastrophic backtracking stops at the match limit instead of running for ages.
TEST(RegexpMatcher, HostilePatternHitsTheLimit)
{
    Matcher m;
    ASSERT_EQ(matcher_init_regexp(&m.m, "(a|aa)+$"), 0);
    // The run of 60 can be split into ones and twos in a vast number of ways, and the final b
    // makes $ fail for each of them.
    std::string subject(60, 'a');
    subject += 'b';
    auto start = std::chrono::steady_clock::now();
    int rc = matcher_match(&m.m, subject.c_str());
    EXPECT_TRUE(rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
                rc == PCRE2_ERROR_HEAPLIMIT)
        << rc;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // The same limit inside a list counts as a failed command, so nothing is written.
    SubList s;
    s.add("s/(a|aa)+$/x/");
    EXPECT_EQ(s.run(subject.c_str()), 0);
    EXPECT_EQ(s.out.str(), "");
}

// ---- substitution lists (expected texts worked out by hand) ----

TEST(Sublist, AppliesCommandsInOrder)
{
    SubList s;
    // "0049 170-123" becomes "+49 170-123" and then "+49170123".
    s.add("s/^00/+/").add("s/[^0-9+]//g");
    EXPECT_EQ(s.run("0049 170-123"), 2);
    EXPECT_EQ(s.out.str(), "+49170123");
    // No match still counts as a substitution that ran.
    EXPECT_EQ(s.run("+49 170"), 2);
    EXPECT_EQ(s.out.str(), "+49170");
}

TEST(Sublist, SyntaxAndFlags)
{
    // The character after s is the delimiter; slash, colon and comma work, a bar does not. In the
    // row with length 7 the command ends after "g", so "junk" is not seen.
    struct {
        const char *cmd;
        int len;
        const char *subject;
        int count;
        const char *out;
    } cases[] = {
        {"s:a:b:gi", -1, "Banana AAA", 1, "Bbnbnb bbb"},
        {"s/a/b/", -1, "banana", 1, "bbnana"},
        {"s/a/b", -1, "banana", 1, "bbnana"},                  // no flags part
        {"s,a,b,gx", -1, "banana", 1, "bbnbnb"},               // unknown flag ignored
        {"s/a/b/gjunk", 7, "banana", 1, "bbnbnb"},             // only cmd_len bytes
        {"s/([0-9]+)/<$1>$$/g", -1, "a1b22", 1, "a<1>$b<22>$"}, // groups and $$
        {"s/(?<n>x)/${n}${n}/", -1, "axb", 1, "axxb"},
        {"s///", -1, "abc", 1, "abc"},                           // empty regex matches
        {"s/a/b/", -1, "", 1, ""},
        {"s|a|b|", -1, "banana", 0, ""},                         // not a command
        {"x/a/b/", -1, "banana", 0, ""},
        {"s/a/b/c/", -1, "banana", 1, "bbnana"},                 // "c/" are flags
    };
    for (const auto &c : cases) {
        SubList s;
        s.add(c.cmd, c.len);
        EXPECT_EQ(s.run(c.subject), c.count) << c.cmd;
        EXPECT_EQ(s.out.str(), c.out) << c.cmd;
    }
    // A command with bad syntax is dropped without even creating the list.
    SubList dropped;
    dropped.add("s|a|b|");
    EXPECT_EQ(dropped.list, nullptr);
}

TEST(Sublist, FailedCommandLeavesTextAndIsNotCounted)
{
    // $9 names a group the pattern does not have: the command fails when applied.
    SubList s;
    s.add("s/(a)/$9/").add("s/b/B/");
    EXPECT_EQ(s.run("abc"), 1);
    EXPECT_EQ(s.out.str(), "aBc");

    // A failing last command keeps the output of the commands before it.
    SubList t;
    t.add("s/b/B/").add("s/(a)/$9/");
    EXPECT_EQ(t.run("abc"), 1);
    EXPECT_EQ(t.out.str(), "aBc");

    // When no command succeeds the output is empty, not a copy of the subject, so a caller that
    // wants the original text must check for 0.
    SubList only;
    only.add("s/(a)/$9/");
    EXPECT_EQ(only.run("abc"), 0);
    EXPECT_EQ(only.out.str(), "");
}

TEST(Sublist, BadRegexIsLoggedAndNeverApplies)
{
    CapturedLog log;
    SubList s;
    s.add("s/([a-/x/").add("s/c/C/");
    ASSERT_NE(s.list, nullptr);
    // Unlike a command with bad syntax, one with a bad regex keeps its place in the list and is
    // passed over on each run.
    EXPECT_EQ(pbuf_size(&s.list->subs), 2);
    EXPECT_EQ(s.run("abc"), 1);
    EXPECT_EQ(s.out.str(), "abC");
    std::vector<std::string> lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(contains(lines[0], "sublist_append: regexp `([a-' of `s/([a-/x/'")) << lines[0];
}

TEST(Sublist, OutputLongerThanInput)
{
    SubList s;
    s.add("s/x/0123456789012345678901234567890123456789/g");
    std::string subject(200, 'x');
    EXPECT_EQ(s.run(subject.c_str()), 1);
    std::string want;
    for (int k = 0; k < 200; k++)
        want += "0123456789012345678901234567890123456789";
    EXPECT_EQ(s.out.str(), want);
}

// Each empty-pattern global rule inserts its replacement between every two characters:
// seven of them would turn 64 bytes into about 500 MB. A rule whose result would add more
// than 1 MiB to the subject fails like any failing rule.
TEST(Sublist, GrowthIsBoundedAndTheRuleThatPassesTheBoundFails)
{
    SubList s;
    // Nine bytes go in at n + 1 places, so n bytes become 10n + 9. The last three rules all fail
    // on the same 649999 bytes.
    for (int i = 0; i < 7; i++)
        s.add("s//123456789/g");
    std::string subject(64, 'a');
    // 64 -> 649 -> 6499 -> 64999 -> 649999 bytes; the fifth would be 6.5 MB.
    EXPECT_EQ(s.run(subject.c_str()), 4);
    EXPECT_EQ(s.out.str().size(), 649999u);

    // Exactly 1 MiB more than the subject is allowed; one byte beyond is not, and the
    // rules after the failed one still run on the text before it.
    const size_t mib = 1024 * 1024;
    // 1024 times 1025 is 1049600, exactly 1 MiB above the 1024-byte subject. Adding "z" then fails
    // although that rule adds one byte, so growth is measured from the original subject, not from
    // each rule's input. Swapping r for y keeps the size and passes.
    std::string cmd = "s/x/" + std::string(1025, 'r') + "/g";
    SubList edge;
    edge.add(cmd.c_str()).add("s/$/z/").add("s/^r/y/");
    EXPECT_EQ(edge.run(std::string(1024, 'x').c_str()), 2);
    std::string out = edge.out.str();
    EXPECT_EQ(out.size(), 1024 + mib);
    EXPECT_EQ(out.substr(0, 2), "yr");
    EXPECT_EQ(out.back(), 'r');
}

TEST(Sublist, NullArguments)
{
    TestBuf out;
    vbuf_append(&out.b, "stale");
    // Even without a list the old output is cleared.
    EXPECT_EQ(sublist_exec(nullptr, "abc", &out.b), 0);
    EXPECT_EQ(out.str(), "");
    sublist_append(nullptr, "s/a/b/", -1);
    sublist_t *list = nullptr;
    sublist_append(&list, nullptr, -1);
    EXPECT_EQ(list, nullptr);
    sublist_free(nullptr);
}
