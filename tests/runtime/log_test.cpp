// std::regex trips a false -Wmaybe-uninitialized inside libstdc++ at -O1.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "runtime/log.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/profiling.h"
#include "plugin/plugin.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// Matches 26 characters and one space. It has no anchor of its own, so a pattern that must start
// at the line's beginning puts "^" before it.
const char stamp_re[] = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )";
// Sixteen upper-case hex digits, two for each of eight handle bytes, between bars and followed by
// a space.
const char tid_re[] = R"(\|[0-9A-F]{16}\| )";

// A running log server over a temporary ZOVDIR whose log directory is ZOVLOGDIR "logs",
// with the levels and rotation of a configuration that sets nothing.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override { logs_.start(); }
    void restart() { logs_.restart(); }
    std::string log(const char *file) { return logs_.log(file); }

    // GoogleTest builds a new fixture object for each test, so no two tests share a server.
    TempLogServer logs_;
};

// Returns the int behind obj and ignores the second argument, so a test picks the callback's
// answer by the object it passes.
int pass_cb(void *obj, int) { return *static_cast<int *>(obj); }

// The layout of a line per facility: time stamp, thread id and level name where the
// facility has them, then the caller's text unchanged.
TEST_F(LogTest, LineLayoutPerFacility)
{
    // Without this the profiling row would find no line, since that facility is gated by this
    // flag.
    profiling_enabled = 1;
    struct Case {
        int flags;
        const char *name;
        const char *file;
        // False for connector, PDU and plugin lines, which go from the time stamp straight to the
        // level name.
        bool tid;
        // Padded with spaces to nine characters so that the text lines up; null where the facility
        // prints no level.
        const char *level;
    } cases[] = {
        {XLOG_ERROR, nullptr, "general", true, "ERROR    "},
        {XLOG_FAC_CONNECTOR | XLOG_INFO, "abc", "connector.abc", false, "INFO     "},
        {XLOG_FAC_PDU | XLOG_WARNING, "abc", "pdu.abc", false, "WARNING  "},
        {XLOG_FAC_PLUGIN | XLOG_CRITICAL, "pl", "plugin.pl", false, "CRITICAL "},
        {XLOG_FAC_DB | XLOG_INFO, "main", "db.main", true, nullptr},
        {XLOG_FAC_SERVICE | XLOG_INFO, "svc", "service.svc", true, nullptr},
        {XLOG_FAC_EEI | XLOG_INFO, "cl", "eei.cl", true, nullptr},
        {XLOG_FAC_PROFILING | XLOG_DEBUG, nullptr, "profiling", true, nullptr},
        {XLOG_FAC_CORVANE | XLOG_FATAL, nullptr, "corvane", true, "FATAL    "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        xlog_cb3(nullptr, nullptr, c.name, nullptr, c.flags, "%s: value %d\n", "layout_test", 42);
        // For the connector row this gives the stamp, then "INFO     layout_test: value 42" and
        // the newline, with no thread id between.
        std::string re = std::string("^") + stamp_re + (c.tid ? tid_re : "") +
                         (c.level ? c.level : "") + "layout_test: value 42\n$";
        // regex_match must cover the whole file, so a second line or a stray byte fails the row
        // too.
        EXPECT_TRUE(std::regex_match(log(c.file), std::regex(re))) << log(c.file);
    }
}

TEST_F(LogTest, ThreadIdIsTheHandleBytesInMemoryOrder)
{
    // Logged from this same thread, because the expected id below is built from pthread_self().
    xlog(XLOG_INFO, "%s: x\n", "tid_test");
    pthread_t self = pthread_self();
    unsigned char bytes[sizeof self];
    memcpy(bytes, &self, sizeof self);
    char expect[64] = "|";
    // Each pass appends two digits at the current terminator; the size 3 leaves room for the new
    // one. On a little-endian machine the low byte comes first: a handle of 0x00007F0102030400
    // reads 00040302017F0000.
    for (size_t i = 0; i < 8 && i < sizeof self; i++)
        snprintf(expect + strlen(expect), 3, "%02X", bytes[i]);
    strcat(expect, "| ");
    EXPECT_NE(log("general").find(expect), std::string::npos) << log("general");
}

TEST_F(LogTest, TimeStampWithAndWithoutYear)
{
    log_clock = test_clock;
    test_clock_secs = local_time(2026, 3, 3, 9, 5, 7);
    test_clock_usecs = 42;
    char buf[LOG_TIMESTAMP_SIZE];
    time_t now = 0;
    // The result counts the terminating null: the text has 26 characters, so 27.
    EXPECT_EQ(log_gettime(buf, &now), 27);
    EXPECT_STREQ(buf, "2026-03-03 09:05:07.000042");
    EXPECT_EQ(now, test_clock_secs);
    xlog(XLOG_INFO, "%s: a\n", "stamp_test");

    // From here on stamps have a month name instead of year and month number, with the day padded
    // by a space to two columns.
    logserver_initvalues2(0, 0);
    // The time pointer is optional. The length is again text plus null, 22 + 1.
    EXPECT_EQ(log_gettime(buf, nullptr), 23);
    EXPECT_STREQ(buf, "Mar  3 09:05:07.000042");
    xlog(XLOG_INFO, "%s: b\n", "stamp_test");

    std::string text = log("general");
    // rfind with position 0 can only match at the start, so this checks the first line's prefix:
    // lines already written keep their old stamp.
    EXPECT_EQ(text.rfind("2026-03-03 09:05:07.000042 |", 0), 0u) << text;
    // The leading newline ties the short stamp to the start of a later line.
    EXPECT_NE(text.find("\nMar  3 09:05:07.000042 |"), std::string::npos) << text;
}

// Which lines reach "general" and "debug" for given levels.
TEST_F(LogTest, FacilityRoutingByLevel)
{
    // The four levels are in the argument order of log_setlevels2. A larger number lets more
    // detail through: at 4 an INFO line passes and a DEBUG line does not.
    struct Case {
        int general, connector, dlr, sat;
        int flags;
        bool in_general, in_debug;
    } cases[] = {
        {4, 4, 4, 4, XLOG_DEBUG, false, false},
        {4, 4, 4, 4, XLOG_INFO, true, false},
        {5, 5, 5, 5, XLOG_DEBUG, false, true},
        {5, 5, 5, 5, XLOG_INFO, true, true},
        {5, 5, 5, 5, XLOG_DEBUG2, false, false},
        {4, 4, 5, 4, XLOG_FAC_DLR | XLOG_DEBUG, false, true},
        {4, 4, 4, 5, XLOG_FAC_SAT | XLOG_DEBUG, false, true},
        {4, 4, 5, 4, XLOG_FAC_SAT | XLOG_DEBUG, false, false},
        // A facility level only widens what the general level lets through.
        {4, 4, 2, 4, XLOG_FAC_DLR | XLOG_INFO, true, false},
        {2, 2, 2, 2, XLOG_INFO, false, false},
        // The connector level is the connectors' default; it opens the debug log.
        {4, 5, 4, 4, XLOG_ERROR, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " levels " << c.general << "/"
                                        << c.connector << "/" << c.dlr << "/" << c.sat);
        // Each row needs empty files, or the searches below would find the same text left by an
        // earlier row.
        restart();
        log_setlevels2(c.general, c.connector, c.dlr, c.sat);
        xlog(c.flags, "%s: routed\n", "routing_test");
        std::string general = log("general");
        std::string debug = log("debug");
        EXPECT_EQ(general.find("routing_test: routed") != std::string::npos, c.in_general)
            << general;
        EXPECT_EQ(debug.find("routing_test: routed") != std::string::npos, c.in_debug) << debug;
        // Delivery-report and address-pool lines are general lines with their level name.
        if (c.in_debug && (c.flags & XLOG_FAC_MASK) != 0) {
            // The pattern can name DEBUG outright because the facility rows that reach the debug
            // log are all logged at XLOG_DEBUG. A row with another level would need its own name
            // here.
            EXPECT_TRUE(std::regex_search(
                debug, std::regex(std::string(stamp_re) + tid_re + "DEBUG    routing_test")));
        }
    }
}

// Levels given on the command line stay in force at the first reading only.
TEST_F(LogTest, SetLevelsFromConfiguration)
{
    // Start from the most detailed levels, so that a reading which resets them shows in
    // log_get_level().
    log_setlevels2(XLOG_DEBUG2, XLOG_DEBUG2, XLOG_DEBUG2, XLOG_DEBUG2);
    log_setlevels(nullptr, 1, 1);
    EXPECT_EQ(log_get_level(), XLOG_DEBUG2);
    log_setlevels(nullptr, 1, 0);  // nothing configured: INFO, debug output off
    EXPECT_EQ(log_get_level(), XLOG_INFO);
    xlog(XLOG_INFO, "%s: plain\n", "levels_test");
    // The debug file may be missing or may exist without the line; both pass. The existence check
    // comes first so that a missing file is not read.
    EXPECT_FALSE(fs::exists(logs_.dir() / "debug") &&
                 log("debug").find("levels_test: plain") != std::string::npos);
    EXPECT_NE(log("general").find("levels_test: plain"), std::string::npos);
}

TEST_F(LogTest, CallbacksAndOwnLevels)
{
    // The three answers a callback can give here: refuse, accept, and a nonzero value that is not
    // 1.
    int no = 0, yes = 1, two = 2;
    xlog_cb(pass_cb, &no, nullptr, XLOG_ERROR, "%s: silenced\n", "cb_test");
    // A line is written only when the callback returns exactly 1, so 2 drops it like 0 does.
    xlog_cb(pass_cb, &two, nullptr, XLOG_ERROR, "%s: not exactly one\n", "cb_test");
    // A consenting callback does not lift the level check: the general level is INFO here, so the
    // DEBUG line is dropped.
    xlog_cb(pass_cb, &yes, nullptr, XLOG_DEBUG, "%s: above the general level\n", "cb_test");
    xlog_cb(pass_cb, &yes, nullptr, XLOG_ERROR, "%s: written\n", "cb_test");
    xlog_cb2(pass_cb, &no, "abc", XLOG_FAC_CONNECTOR | XLOG_ERROR, "%s: silenced\n", "cb_test");
    // With no callback there is nothing to refuse the line, and the name picks the file
    // connector.abc.
    xlog_cb2(nullptr, nullptr, "abc", XLOG_FAC_CONNECTOR | XLOG_ERROR, "%s: named\n", "cb_test");
    // Matching the whole file also proves that the three dropped lines left no trace.
    EXPECT_TRUE(std::regex_match(log("general"), std::regex(std::string("^") + stamp_re + tid_re +
                                                            "ERROR    cb_test: written\n$")));
    EXPECT_TRUE(std::regex_match(
        log("connector.abc"),
        std::regex(std::string("^") + stamp_re + "ERROR    cb_test: named\n$")));

    // The EEI client's own level decides, not the general level.
    log_setlevels2(XLOG_FATAL, XLOG_FATAL, XLOG_FATAL, XLOG_FATAL);
    // The client only points at this buffer, so it must outlive both xlog_eei calls and is
    // destroyed by the test afterwards.
    vbuf_t *name = vbuf_createbuf("cl");
    eei_client_t client{};
    client.loglevel = XLOG_WARNING;
    client.name = name;
    xlog_eei(&client, XLOG_INFO, "%s: too detailed\n", "eei_test");
    xlog_eei(&client, XLOG_WARNING, "%s: written\n", "eei_test");
    vbuf_destroy(name);
    EXPECT_TRUE(std::regex_match(log("eei.cl"), std::regex(std::string("^") + stamp_re + tid_re +
                                                           "eei_test: written\n$")));

    // Group, throttle and HTTP lines are always written.
    vbuf_t *g = vbuf_createbuf("g1");
    xlog_group(g, "%s: grouped\n", "group_test");
    // The general levels are still FATAL from above, so a DEBUG2 line that arrives shows that no
    // level was applied.
    xlog_throttle(g, XLOG_DEBUG2, "%s: throttled\n", "throttle_test");
    vbuf_destroy(g);
    xlog_http("h1", XLOG_DEBUG2, "%s: fetched\n", "http_test");
    EXPECT_TRUE(std::regex_match(log("group.g1"), std::regex(std::string("^") + stamp_re + tid_re +
                                                             "group_test: grouped\n$")));
    EXPECT_NE(log("throttle.g1").find("throttle_test: throttled"), std::string::npos);
    EXPECT_NE(log("http.h1").find("http_test: fetched"), std::string::npos);
}

TEST_F(LogTest, ProfilingLinesPassWhileProfilingIsOn)
{
    // Must come before the flag is set: this is the line that has to be dropped.
    xlog(XLOG_FAC_PROFILING | XLOG_DEBUG, "%s: hidden\n", "prof_test");
    profiling_enabled = 1;
    // DEBUG2 is more detailed than the default INFO level, so the flag alone lets this line
    // through.
    xlog(XLOG_FAC_PROFILING | XLOG_DEBUG2, "%s: shown\n", "prof_test");
    std::string text = log("profiling");
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("prof_test: shown"), std::string::npos);
}

// Text from a peer cannot add lines: control bytes become visible escapes.
TEST_F(LogTest, ControlBytesAreEscaped)
{
    // The literal is split after \x01 because a hex escape takes every hex digit that follows;
    // joined, "\x01c" would be the single byte 0x1C. The newline that ends the format is kept as
    // the line's end.
    xlog(XLOG_ERROR, "%s: peer said %s\n", "escape_test", "a\r\nb\x01" "c\td\x7f");
    EXPECT_TRUE(std::regex_match(
        log("general"),
        std::regex(std::string("^") + stamp_re + tid_re +
                   R"(ERROR    escape_test: peer said a\\r\\nb\\x01c\\td\\x7F\n$)")));

    // The text is written without stamp or level. Its inner newline is escaped and only the last
    // one ends the line.
    xlogconnector(XLOG_FAC_CONNECTOR | XLOG_INFO, "abc", nullptr, "line with\nnewline\n", 0);
    EXPECT_EQ(log("connector.abc"), "line with\\nnewline\n");

    // A long message leaves the stack buffer and is still escaped whole.
    std::string big(5000, 'x');
    // Leaves 4000 x before the newline and 5000 - 4001 = 999 after it.
    big[4000] = '\n';
    // Clears the earlier line from "general", which would otherwise make the newline count 2.
    restart();
    xlog(XLOG_ERROR, "%s: %s\n", "escape_test", big.c_str());
    std::string text = log("general");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_NE(text.find(std::string(3999, 'x') + "\\n" + std::string(999, 'x') + "\n"),
              std::string::npos);
}

TEST_F(LogTest, CaptureKeepsWarningsAndWorse)
{
    EXPECT_EQ(log_get_captured(), nullptr);
    log_capture();
    xlog(XLOG_ERROR, "%s: broken %d\n", "capture_test", 7);
    xlog(XLOG_INFO, "%s: fine\n", "capture_test");
    xlog(XLOG_FAC_CONNECTOR | XLOG_WARNING, "%s: careful\n", "capture_test");
    // Hands the list to the caller, who frees it, and ends the capture: the second call below
    // returns null.
    pbuf_t *captured = log_get_captured();
    ASSERT_NE(captured, nullptr);
    // The INFO line is not kept. ASSERT stops the test here, before an element that is not there
    // is read.
    ASSERT_EQ(pbuf_size(captured), 2);
    // Captured text is the formatted message alone, without stamp, thread id or level, in the
    // order logged.
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(captured, 0)), "capture_test: broken 7\n");
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(captured, 1)), "capture_test: careful\n");
    pbuf_free(captured);
    EXPECT_EQ(log_get_captured(), nullptr);
}

TEST(LogLevelNames, FromString)
{
    // Names match by exact case. Text that is not recognised, the empty string included, gives 3,
    // the same as WARNING; only a null pointer gives -1.
    struct Case {
        const char *text;
        int level;
    } cases[] = {{"DEBUG2", 6}, {"DEBUG", 5},    {"INFO", 4},    {"WARNING", 3},
                 {"ERROR", 2},  {"CRITICAL", 1}, {"info", 3},    {"FATAL", 3},
                 {"", 3},       {"DEBUG3", 3},   {nullptr, -1}};
    for (const Case &c : cases)
        EXPECT_EQ(getloglevelfromstr(c.text), c.level) << (c.text ? c.text : "NULL");
}

// Uses no fixture, because LogTest would already have started a server before the first call.
TEST(LogServer, CallsBeforeStartAndAfterEndWriteNothing)
{
    TempDir base("zovlogtest");
    EnvGuard dir("ZOVDIR", base.c_str());
    EnvGuard logdir("ZOVLOGDIR", nullptr);
    xlog(XLOG_FATAL, "%s: before\n", "life_test");
    xlog_http("h", XLOG_FATAL, "%s: before\n", "life_test");
    xlogconnector(XLOG_FAC_CONNECTOR, "abc", nullptr, "before\n", 0);
    logserver_flush();
    // Not even the directory may appear, so the early calls must stop before they touch the file
    // system.
    EXPECT_FALSE(fs::exists(base / "log"));

    logserver_alloc();
    xlog(XLOG_FATAL, "%s: during\n", "life_test");
    logserver_free();
    xlog(XLOG_FATAL, "%s: after\n", "life_test");
    std::string text = read_file(base / "log" / "general");
    EXPECT_NE(text.find("during"), std::string::npos);
    EXPECT_EQ(text.find("after"), std::string::npos);
}

TEST(LogServer, LogDirectoryFromEnvironment)
{
    TempDir tmp("zovlogtest");
    fs::path base = tmp.path();
    std::string absolute = (base / "abs").string();
    // Unset means "log" under ZOVDIR, a relative path is taken from ZOVDIR, and an absolute one is
    // used as it stands.
    struct Case {
        const char *setting;
        fs::path expect;
    } cases[] = {{nullptr, base / "log"},
                 {"rel/sub", base / "rel/sub"},
                 {absolute.c_str(), base / "abs"}};
    EnvGuard dir("ZOVDIR", tmp.c_str());
    // Makes only the parent of "rel/sub"; the last directory is left for the log server to create.
    fs::create_directories(base / "rel");
    for (const Case &c : cases) {
        // Set before logserver_alloc() and undone at the end of each pass, so every server starts
        // with its own row's setting.
        EnvGuard logdir("ZOVLOGDIR", c.setting);
        logserver_alloc();
        xlog(XLOG_ERROR, "%s: here\n", "dir_test");
        logserver_free();
        EXPECT_NE(read_file(c.expect / "general").find("dir_test: here"), std::string::npos)
            << c.expect;
        // The log directory is open to its owner alone, mode 0700.
        EXPECT_EQ(fs::status(c.expect).permissions() & fs::perms::all, fs::perms::owner_all);
    }

    // A directory that cannot be made: a note on standard error, nothing written.
    EnvGuard bad("ZOVLOGDIR", "/dev/null/log");
    logserver_alloc();
    // Capturing starts after logserver_alloc(), so the note must come from the first line logged,
    // not from the start of the server.
    testing::internal::CaptureStderr();
    xlog(XLOG_ERROR, "%s: lost\n", "dir_test");
    std::string err = testing::internal::GetCapturedStderr();
    logserver_free();
    EXPECT_EQ(err, "log_getfilename: Can't create log directory `/dev/null/log'\n");
}

// A file moved away by another tool comes back after a quiet spell.
TEST_F(LogTest, ReopensAfterQuietSpell)
{
    log_clock = test_clock;
    // The clock moves only when the test moves it, which makes the gaps between lines exact.
    test_clock_secs = 1000000;
    xlog(XLOG_ERROR, "%s: one\n", "reopen_test");
    // A rename does not disturb an open file: the server goes on writing to it under its new name.
    fs::rename(logs_.dir() / "general", logs_.dir() / "moved");
    // A gap of five seconds is still too short, so "two" follows the moved file.
    test_clock_secs += 5;
    xlog(XLOG_ERROR, "%s: two\n", "reopen_test");
    // Six seconds after the last line is long enough: "three" goes to a new "general".
    test_clock_secs += 6;
    xlog(XLOG_ERROR, "%s: three\n", "reopen_test");
    std::string moved = log("moved");
    EXPECT_NE(moved.find("two"), std::string::npos);
    EXPECT_EQ(moved.find("three"), std::string::npos);
    EXPECT_NE(log("general").find("reopen_test: three"), std::string::npos);
}

// Lines of concurrent writers never interleave.
TEST_F(LogTest, ConcurrentWritersKeepLinesWhole)
{
    // Being constexpr, lines can be used in the lambda without a capture. With four threads the
    // number stays one digit, as the pattern below expects.
    constexpr int threads = 4, lines = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([t] {
            for (int i = 0; i < lines; i++)
                xlog(XLOG_INFO, "%s: thread %d line %d %s\n", "mt_test", t, i,
                     "padding padding padding padding padding");
        });
    // All writers must be done before the file is read, or the count would fall short.
    for (auto &w : workers)
        w.join();
    std::istringstream in(log("general"));
    // Has no newline at the end because getline strips it. Built once, outside the loop over 800
    // lines.
    std::regex re(std::string("^") + stamp_re + tid_re +
                  "INFO     mt_test: thread \\d line \\d+ "
                  "padding padding padding padding padding$");
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        EXPECT_TRUE(std::regex_match(line, re)) << line;
        count++;
    }
    // 4 * 200 = 800. The match above catches mixed lines; the count catches lost ones.
    EXPECT_EQ(count, threads * lines);
}

}  // namespace
