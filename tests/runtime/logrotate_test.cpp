// std::regex trips a false -Wmaybe-uninitialized inside libstdc++ at -O1.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/profiling.h"
#include "runtime/log.h"
#include "runtime/pbuf.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// A log server over a temporary log directory, driven by an injected clock.
class LogRotateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_clock = test_clock;
        test_clock_secs = local_time(2026, 3, 3, 10, 59, 58);
        start();
    }
    void start()
    {
        logs_.start();
        fs::create_directories(logs_.dir());
    }
    // A fresh log server, started at the clock's present time, over an empty directory.
    void restart()
    {
        logs_.restart();
        fs::create_directories(logs_.dir());
    }
    std::string log(const std::string &file) { return logs_.log(file); }
    bool exists(const std::string &file) { return fs::exists(logs_.dir() / file); }

    TempLogServer logs_{"log"};
};

const char version_line_re[] =
    R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \|[0-9A-F]{16}\| INFO     )"
    R"(zovd running \(version 8\.0\.15\.ru9532/2026-03-09, Linux 64-bit, x86\)\n$)";

TEST_F(LogRotateTest, ParseRotateValues)
{
    struct Case {
        const char *text;
        int result;
        rotate_params_t expect;  // for result 0: the untouched start values
    } cases[] = {
        {"100m:3", 2, {0, 104857600, 3}},
        {"1d", 1, {86400, 0, 7}},
        {"0", 1, {0, 0, 7}},
        {"1G", 1, {1, 0, 7}},  // no colon: a period, and G is no period unit
        {"30", 1, {30, 0, 7}},
        {"2h", 1, {7200, 0, 7}},
        {"1W", 1, {604800, 0, 7}},
        {"5x", 1, {5, 0, 7}},
        {" 5m ", 1, {300, 0, 7}},
        {"10k : 2", 2, {0, 10240, 2}},
        {"2K:0", 2, {0, 2048, 0}},
        {"1g:2147483647", 2, {0, 1073741824, INT_MAX}},
        {"7q:1", 2, {0, 7, 1}},
        {"0:4", 2, {0, 0, 4}},
        {"2147483647", 1, {INT_MAX, 0, 7}},
        // Syntax errors leave the parameters alone.
        {"", 0, {7, 7, 7}},
        {"abc", 0, {7, 7, 7}},
        {"0m", 0, {7, 7, 7}},
        {"0 ", 0, {7, 7, 7}},
        {"5 m", 0, {7, 7, 7}},
        {"5m:", 0, {7, 7, 7}},
        {":3", 0, {7, 7, 7}},
        {"5m:3 ", 0, {7, 7, 7}},
        {"5m:-1", 0, {7, 7, 7}},
        {"5m:3:4", 0, {7, 7, 7}},
        {"1g:2147483648", 0, {7, 7, 7}},  // a count beyond an int
        {"1g:2147483649", 0, {7, 7, 7}},
        {"2147483648", 0, {7, 7, 7}},          // a period beyond an int
        {"99999999999999999999m:1", 0, {7, 7, 7}},  // a size beyond 64 bits
        {"9000000000g:1", 0, {7, 7, 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        rotate_params_t p = {7, 7, 7};
        EXPECT_EQ(log_parse_rotate_values("ROTATELOGS", c.text, &p), c.result);
        EXPECT_EQ(p.secs, c.expect.secs);
        EXPECT_EQ(p.size, c.expect.size);
        EXPECT_EQ(p.count, c.expect.count);
    }
    rotate_params_t p = {7, 7, 7};
    EXPECT_EQ(log_parse_rotate_values("ROTATELOGS", nullptr, &p), 0);
    EXPECT_EQ(log_parse_rotate_values("ROTATELOGS", "1d", nullptr), 0);
}

TEST_F(LogRotateTest, ParseWarningsMarkThePlace)
{
    log_capture();
    rotate_params_t p = {0, 0, 0};
    log_parse_rotate_values("ROTATELOGS", "5m:3x", &p);
    log_parse_rotate_values("ROTATELOGS_DEBUG", "1G", &p);
    pbuf_t *captured = log_get_captured();
    ASSERT_NE(captured, nullptr);
    ASSERT_EQ(pbuf_size(captured), 2);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(captured, 0)),
                 "dynconf_parse_rotate_values: Syntax error in ROTATELOGS: 5m:3***x\n");
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(captured, 1)),
                 "dynconf_time_unit: unknown unit 'G'\n");
    pbuf_free(captured);
}

// general.3 is dropped, the others move up one, and the new file starts with the version.
TEST_F(LogRotateTest, SizeRotationShiftsNumberedFiles)
{
    log_update_rotate_values2("300:3", nullptr);
    write_file(logs_.dir() / "general.1", "one\n");
    write_file(logs_.dir() / "general.2", "two\n");
    write_file(logs_.dir() / "general.3", "three\n");
    std::string a(400, 'a'), b(400, 'b');
    xlog(XLOG_ERROR, "%s: %s\n", "size_test", a.c_str());
    EXPECT_EQ(log("general.3"), "two\n");
    EXPECT_EQ(log("general.2"), "one\n");
    EXPECT_TRUE(contains(log("general.1"), a));
    EXPECT_TRUE(std::regex_match(log("general"), std::regex(version_line_re))) << log("general");
    EXPECT_FALSE(exists("general.4"));

    // At most one size rotation per second.
    xlog(XLOG_ERROR, "%s: %s\n", "size_test", b.c_str());
    EXPECT_TRUE(contains(log("general"), b));
    test_clock_secs++;
    xlog(XLOG_ERROR, "%s: small\n", "size_test");
    EXPECT_TRUE(contains(log("general.1"), b));
    EXPECT_TRUE(contains(log("general.1"), "size_test: small"));
    EXPECT_TRUE(contains(log("general.2"), a));
    EXPECT_EQ(log("general.3"), "one\n");
    EXPECT_TRUE(std::regex_match(log("general"), std::regex(version_line_re)));
}

TEST_F(LogRotateTest, SizeLimitIsStrict)
{
    log_update_rotate_values2("300:3", nullptr);
    // Every line here is 26 + 1 + 19 + 9 + 5 = 60 bytes.
    write_file(logs_.dir() / "general", std::string(240, 'x'));
    xlog(XLOG_ERROR, "%s\n", "b: x");
    EXPECT_EQ(fs::file_size(logs_.dir() / "general"), 300u);
    EXPECT_FALSE(exists("general.1"));
    test_clock_secs++;
    xlog(XLOG_ERROR, "%s\n", "b: y");
    EXPECT_TRUE(exists("general.1"));
}

TEST_F(LogRotateTest, SizeRotationCounts)
{
    std::string big(400, 'a');
    // A count of 0 keeps one old file, ".0".
    log_update_rotate_values2("300:0", nullptr);
    xlog(XLOG_ERROR, "%s: %s first\n", "count_test", big.c_str());
    test_clock_secs++;
    xlog(XLOG_ERROR, "%s: %s second\n", "count_test", big.c_str());
    EXPECT_TRUE(contains(log("general.0"), "second"));
    EXPECT_FALSE(contains(log("general.0"), "first"));
    EXPECT_FALSE(exists("general.1"));

    // The largest count costs no more than the old files present.
    restart();
    log_update_rotate_values2("300:2147483647", nullptr);
    write_file(logs_.dir() / "general.1", "old\n");
    xlog(XLOG_ERROR, "%s: %s\n", "count_test", big.c_str());
    EXPECT_EQ(log("general.2"), "old\n");
    EXPECT_TRUE(contains(log("general.1"), big));
}

// Unset ROTATELOGS: 1 GiB and ten old files.
TEST_F(LogRotateTest, DefaultRotationAtOneGibibyte)
{
    logserver_free();
    std::ofstream(logs_.dir() / "general").close();
    fs::resize_file(logs_.dir() / "general", 1073741824);  // sparse
    for (int n = 1; n <= 10; n++)
        write_file(logs_.dir() / ("general." + std::to_string(n)), std::to_string(n) + "\n");
    start();
    xlog(XLOG_ERROR, "%s: tips over\n", "default_test");
    EXPECT_GT(fs::file_size(logs_.dir() / "general.1"), 1073741824u);
    EXPECT_EQ(log("general.2"), "1\n");
    EXPECT_EQ(log("general.10"), "9\n");
    EXPECT_FALSE(exists("general.11"));
}

// The debug log follows ROTATELOGS unless ROTATELOGS_DEBUG says otherwise.
TEST_F(LogRotateTest, DebugLogRotationSetting)
{
    struct Case {
        const char *rotatelogs_debug;
        bool debug_rotated;
    } cases[] = {{nullptr, true}, {"", true}, {"1h", false}, {"100m:2", false}, {"0m", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rotatelogs_debug ? c.rotatelogs_debug : "NULL");
        restart();
        log_update_rotate_values2("300:3", c.rotatelogs_debug);
        log_setlevels2(XLOG_DEBUG, XLOG_DEBUG, XLOG_DEBUG, XLOG_DEBUG);
        xlog(XLOG_ERROR, "%s: %s\n", "debug_test", std::string(400, 'd').c_str());
        EXPECT_TRUE(exists("general.1"));
        EXPECT_EQ(exists("debug.1"), c.debug_rotated);
    }
}

// A connector's own size limit applies to its connector and PDU logs only.
TEST_F(LogRotateTest, ConnectorOwnSizeLimit)
{
    rotate_params_t own = {0, 300, 1};
    rotate_params_t own_period = {3600, 0, 0};
    std::string big(400, 'c');
    log_update_rotate_values2("300:3", nullptr);
    const char *b = big.c_str();
    xlog_cb3(nullptr, nullptr, "abc", &own, XLOG_FAC_PDU | XLOG_INFO, "%s: %s\n", "own", b);
    xlog_cb3(nullptr, nullptr, "main", &own, XLOG_FAC_DB | XLOG_INFO, "%s: %s\n", "own", b);
    xlog_cb3(nullptr, nullptr, "per", &own_period, XLOG_FAC_CONNECTOR | XLOG_INFO, "%s: %s\n",
             "own", b);
    xlogconnector(XLOG_FAC_CONNECTOR | XLOG_INFO, "abc", &own, (big + "\n").c_str(), 0);
    EXPECT_TRUE(exists("pdu.abc.1"));
    EXPECT_TRUE(exists("connector.abc.1"));
    EXPECT_TRUE(exists("db.main.1"));  // the global 300 bytes
    EXPECT_FALSE(exists("connector.per.1"));  // its own period: no size limit

    restart();  // global limit 1 GiB: the database log keeps growing
    xlog_cb3(nullptr, nullptr, "main", &own, XLOG_FAC_DB | XLOG_INFO, "%s: %s\n", "own", b);
    EXPECT_FALSE(exists("db.main.1"));
}

// At the first line (or flush) after a local period boundary the process-wide logs move
// aside with the start of the period that ended; service logs stay.
TEST_F(LogRotateTest, PeriodRotation)
{
    struct Case {
        const char *setting;
        time_t start, after;
        const char *suffix;
        bool by_flush;
    } cases[] = {
        {"1h", local_time(2026, 3, 3, 10, 59, 58), local_time(2026, 3, 3, 11, 0, 1),
         "20260303100000", false},
        {"1d", local_time(2026, 3, 3, 23, 59, 58), local_time(2026, 3, 4, 0, 0, 1), "20260303",
         true},
    };
    profiling_enabled = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        test_clock_secs = c.start;
        restart();
        log_update_rotate_values2(c.setting, nullptr);
        log_setlevels2(XLOG_DEBUG, XLOG_DEBUG, XLOG_DEBUG, XLOG_DEBUG);
        xlog(XLOG_INFO, "%s: before\n", "period_test");
        xlog(XLOG_FAC_PROFILING | XLOG_INFO, "%s: before\n", "period_test");
        xlog(XLOG_FAC_CORVANE | XLOG_INFO, "%s: before\n", "period_test");
        xlog_cb2(nullptr, nullptr, "svc", XLOG_FAC_SERVICE | XLOG_INFO, "%s: before\n",
                 "period_test");
        test_clock_secs = c.start + 1;
        logserver_flush();
        xlog(XLOG_INFO, "%s: same period\n", "period_test");
        EXPECT_FALSE(exists(std::string("general.") + c.suffix));

        test_clock_secs = c.after;
        if (c.by_flush)
            logserver_flush();
        xlog(XLOG_INFO, "%s: after\n", "period_test");
        std::string old = log(std::string("general.") + c.suffix);
        EXPECT_TRUE(contains(old, "period_test: before"));
        EXPECT_TRUE(contains(old, "period_test: same period"));
        EXPECT_FALSE(contains(old, "period_test: after"));
        EXPECT_TRUE(contains(log("general"), "period_test: after"));
        EXPECT_FALSE(contains(log("general"), "period_test: before"));
        EXPECT_TRUE(contains(log(std::string("debug.") + c.suffix), "period_test: before"));
        EXPECT_TRUE(contains(log(std::string("profiling.") + c.suffix), "period_test: before"));
        EXPECT_TRUE(contains(log(std::string("corvane.") + c.suffix), "period_test: before"));
        EXPECT_TRUE(contains(log("service.svc"), "period_test: before"));
        EXPECT_FALSE(exists(std::string("service.svc.") + c.suffix));

        // Nothing more within the new period.
        test_clock_secs = c.after + 5;
        xlog(XLOG_INFO, "%s: later\n", "period_test");
        logserver_flush();
        EXPECT_FALSE(contains(log(std::string("general.") + c.suffix), "later"));
    }
}

// xlogconnector checks the connector's own period (else the global one) on the file's own
// bookkeeping; a global size limit leaves such a file alone.
TEST_F(LogRotateTest, ConnectorLogPeriod)
{
    struct Case {
        const char *global;
        rotate_params_t own;
    } cases[] = {{"100m:3", {3600, 0, 0}}, {"1h", {0, 0, 0}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.global);
        test_clock_secs = local_time(2026, 3, 3, 10, 59, 58);
        restart();
        log_update_rotate_values2(c.global, nullptr);
        rotate_params_t own = c.own;
        xlogconnector(XLOG_FAC_CONNECTOR | XLOG_INFO, "abc", &own, "first\n", 0);
        test_clock_secs = local_time(2026, 3, 3, 11, 0, 1);
        logserver_flush();
        EXPECT_EQ(log("connector.abc"), "first\n");
        xlogconnector(XLOG_FAC_CONNECTOR | XLOG_INFO, "abc", &own, "second\n", test_clock_secs);
        EXPECT_EQ(log("connector.abc.20260303100000"), "first\n");
        EXPECT_EQ(log("connector.abc"), "second\n");
        test_clock_secs += 60;
        xlogconnector(XLOG_FAC_CONNECTOR | XLOG_INFO, "abc", &own, "third\n", 0);
        EXPECT_EQ(log("connector.abc"), "second\nthird\n");
    }
}

// Each of a connector's own rotations reads the offset from UTC again, so after a change to
// summer time its day ends at local midnight again from the next day on.
TEST_F(LogRotateTest, ConnectorPeriodFollowsDaylightSaving)
{
    TzGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
    test_clock_secs = local_time(2026, 3, 28, 12, 0, 0);
    restart();
    log_update_rotate_values2("100m:3", nullptr);
    rotate_params_t own = {86400, 0, 0};
    auto line = [&](time_t t, const char *text) {
        test_clock_secs = t;
        xlogconnector(XLOG_FAC_CONNECTOR | XLOG_INFO, "abc", &own, text, 0);
    };
    line(local_time(2026, 3, 28, 12, 0, 0), "a\n");
    line(local_time(2026, 3, 29, 0, 0, 1), "b\n");
    EXPECT_EQ(log("connector.abc.20260328"), "a\n");
    // The day of the change was begun under winter time: it ends at 01:00 summer time.
    line(local_time(2026, 3, 30, 0, 0, 1), "c\n");
    line(local_time(2026, 3, 30, 1, 0, 1), "d\n");
    EXPECT_EQ(log("connector.abc.20260329"), "b\nc\n");
    line(local_time(2026, 3, 31, 0, 0, 1), "e\n");
    EXPECT_EQ(log("connector.abc.20260330"), "d\n");
    EXPECT_EQ(log("connector.abc"), "e\n");
}

// A connector's lines after the first skip the log lock; a changed global setting must
// still reach the next line: a size limit, or a period that then ends.
TEST_F(LogRotateTest, ConnectorLinesFollowChangedSettings)
{
    struct Case {
        const char *setting;
        const char *rotated;
        int advance;  // seconds the clock moves before the last line
    } cases[] = {{"300:3", "connector.abc.1", 0},
                 {"1h", "connector.abc.20260303100000", 3}};
    std::string big(400, 'x');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        test_clock_secs = local_time(2026, 3, 3, 10, 59, 58);
        restart();
        xlogconnector(XLOG_FAC_CONNECTOR | XLOG_INFO, "abc", nullptr, "first\n", 0);
        xlogconnector(XLOG_FAC_CONNECTOR | XLOG_INFO, "abc", nullptr, "second\n", 0);
        log_update_rotate_values2(c.setting, nullptr);
        xlogconnector(XLOG_FAC_CONNECTOR | XLOG_INFO, "abc", nullptr, (big + "\n").c_str(), 0);
        test_clock_secs += c.advance;
        xlogconnector(XLOG_FAC_CONNECTOR | XLOG_INFO, "abc", nullptr, "last\n", 0);
        EXPECT_TRUE(contains(log(c.rotated), "second\n" + big + "\n")) << log(c.rotated);
        EXPECT_EQ(log("connector.abc"), "last\n");
    }
}

// Connector threads write at once, each to its own connector's log and all to a shared one
// that rotates by size meanwhile: every line arrives whole, once, in each writer's order.
TEST_F(LogRotateTest, ConcurrentConnectorLinesStayWholeAndInOrder)
{
    const int writers = 4, lines = 2000;
    rotate_params_t shared_own = {0, 64 * 1024, 3};
    auto line_of = [](int w, int n) {
        return "w" + std::to_string(w) + " n" + std::to_string(n) + " " +
               std::string((size_t)(n % 97), 'p') + "\n";
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++)
        threads.emplace_back([&, w] {
            std::string own_name = "w" + std::to_string(w);
            for (int n = 0; n < lines; n++) {
                std::string line = line_of(w, n);
                xlogconnector(XLOG_FAC_CONNECTOR | XLOG_INFO, own_name.c_str(), nullptr,
                              line.c_str(), 0);
                xlogconnector(XLOG_FAC_CONNECTOR | XLOG_INFO, "shared", &shared_own,
                              line.c_str(), 0);
            }
        });
    for (std::thread &t : threads)
        t.join();

    for (int w = 0; w < writers; w++) {
        std::string expect;
        for (int n = 0; n < lines; n++)
            expect += line_of(w, n);
        EXPECT_EQ(log("connector.w" + std::to_string(w)), expect) << "writer " << w;
    }
    ASSERT_TRUE(exists("connector.shared.1"));  // the limit was passed while they wrote
    EXPECT_FALSE(exists("connector.shared.2"));  // at most once a second
    std::string all = log("connector.shared.1") + log("connector.shared");
    std::vector<int> next(writers, 0);
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a cut line at the end";
        std::string line = all.substr(at, end + 1 - at);
        at = end + 1;
        int w = -1, n = -1;
        ASSERT_EQ(sscanf(line.c_str(), "w%d n%d ", &w, &n), 2) << line;
        ASSERT_TRUE(w >= 0 && w < writers) << line;
        ASSERT_EQ(n, next[w]) << "writer " << w << " out of order or lost";
        ASSERT_EQ(line, line_of(w, n));
        next[w]++;
    }
    for (int w = 0; w < writers; w++)
        EXPECT_EQ(next[w], lines) << "writer " << w;
}

}  // namespace
