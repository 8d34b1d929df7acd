/*
 * Checks how repeated messages are folded into summaries, how progress counters are written and
 * how slow operations are logged. Tests set a fake clock, report texts and then read back the log
 * files of a temporary log server, so time passes without sleeping. A text is logged at its first
 * report, and later ones are only counted until its interval, 10 seconds at first, has run out.
 * Counting works between periodic_init and periodic_clear, which is why tests that need fresh
 * intervals call the pair again inside their loops.
 */
#include "runtime/periodic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "connector/connectorinit.h"
#include "runtime/log.h"
#include "runtime/profiling.h"
#include "runtime/vbuftype.h"
#include "support/testutil.h"

namespace {

// Current time as the repeated-message log sees it through periodic_clock. It moves only when a
// test assigns it.
time_t fake_now;
time_t fake_clock(void) { return fake_now; }

// A log server over a temporary log directory with DEBUG lines on, the fake clock and a
// fresh repeated-message log.
class PeriodicTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_DEBUG);
        fake_now = 1000;
        // The clock is installed before periodic_init so that no entry is timed by the real one.
        periodic_clock = fake_clock;
        periodic_init();
    }
    void TearDown() override
    {
        // Clearing can still write pending summaries, so it comes before the fake clock is removed
        // and while logs_ is alive.
        periodic_clear();
        periodic_clock = nullptr;
        profiling_threshold = -1.0;
    }

    // The messages of a log file: each line without its time stamp and thread id.
    std::vector<std::string> lines(const char *file)
    {
        // The file is opened afresh at each call, so lines written since the last call are seen. A
        // line without the separator is kept whole.
        std::ifstream in(logs_.dir() / file);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            size_t bar = line.find("| ");
            out.push_back(bar == std::string::npos ? line : line.substr(bar + 2));
        }
        return out;
    }
    // The lines of a file that start with prefix.
    std::vector<std::string> matching(const char *file, const std::string &prefix)
    {
        std::vector<std::string> out;
        for (const std::string &l : lines(file))
            if (l.compare(0, prefix.size(), prefix) == 0)
                out.push_back(l);
        return out;
    }
    std::vector<std::string> summaries(const std::string &text)
    {
        // The comma after the text separates a summary from a plain line with the same text.
        return matching("general", "INFO     " + text + ", ");
    }

    static void report(const char *text, connectorchild_t *cc = nullptr, int level = XLOG_ERROR)
    {
        // The buffer is gone right after the call, although the text turns up again in summaries
        // much later. The log therefore cannot lean on the caller's buffer.
        vbuf_t *v = vbuf_createbuf(text);
        periodic_entry(cc, level, v);
        vbuf_destroy(v);
    }

    TempLogServer logs_;
};

TEST_F(PeriodicTest, FirstReportIsLoggedRepeatsAreSummarised)
{
    // The comma operator makes both the clock change and the report part of the loop body: five
    // reports within two seconds, of which the first is logged.
    for (time_t t : {1000, 1000, 1001, 1001, 1002})
        fake_now = t, report("host mx1 unresolved");
    EXPECT_EQ(matching("debug", "DEBUG    host mx1 unresolved").size(), 1u);
    EXPECT_TRUE(summaries("host mx1 unresolved").empty());

    // Ten seconds after the first report the summary is due. The report that finds it due is
    // counted as well: six reports less the one already logged make 5.
    fake_now = 1010;
    report("host mx1 unresolved");
    EXPECT_EQ(summaries("host mx1 unresolved"),
              std::vector<std::string>{
                  "INFO     host mx1 unresolved, 5 more times during the past 10 seconds"});
    EXPECT_EQ(matching("debug", "DEBUG    host mx1 unresolved").size(), 1u);
}

// The flush writes a summary only once it is due and only for two repeats or more; a
// flush does not lengthen the interval.
TEST_F(PeriodicTest, FlushWritesDueSummariesOfRealRepeats)
{
    // reports includes the first one, which is logged by itself. Two reports are thus one repeat,
    // too few for a summary, and three are the least that give one.
    struct Case {
        const char *text;
        int reports;
        const char *summary;
    } cases[] = {
        {"once", 1, nullptr},
        {"twice", 2, nullptr},
        {"thrice", 3, "INFO     thrice, 2 more times during the past 10 seconds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        fake_now = 2000;
        periodic_init();
        for (int i = 0; i < c.reports; i++)
            report(c.text);
        // One second short of the interval, the flush must write nothing. At 2010 the same call
        // writes the summary.
        fake_now = 2009;
        periodic_flush();
        EXPECT_TRUE(summaries(c.text).empty());
        fake_now = 2010;
        periodic_flush();
        std::vector<std::string> want;
        if (c.summary)
            want.push_back(c.summary);
        EXPECT_EQ(summaries(c.text), want);
        periodic_clear();
    }

    periodic_init();
    fake_now = 3000;
    report("db refused");
    report("db refused");
    report("db refused");
    fake_now = 3010;
    periodic_flush();
    // The second interval runs from the flush at 3010, not from this report, so it is due at 3020.
    // Had the flush doubled the interval, nothing would be written before 3030.
    fake_now = 3011;
    report("db refused");
    report("db refused");
    fake_now = 3020;
    periodic_flush();
    EXPECT_EQ(summaries("db refused"),
              (std::vector<std::string>{
                  "INFO     db refused, 2 more times during the past 10 seconds",
                  "INFO     db refused, 2 more times during the past 10 seconds"}));
}

// Reported without pause, the interval doubles at every summary up to one day.
TEST_F(PeriodicTest, IntervalDoublesUpToADay)
{
    // Spans are written in seconds up to at least 120 and in minutes from 160 at the latest, with
    // the fraction dropped: 160 / 60 gives 2 and 1280 / 60 gives 21. Doubling 81920 would pass one
    // day, so the interval stops at 86400 seconds, or 1440 minutes.
    struct Step {
        int delta;
        const char *past;
    } steps[] = {
        {10, "10 seconds"},   {20, "20 seconds"},     {40, "40 seconds"},
        {80, "80 seconds"},   {160, "2 minutes"},     {320, "5 minutes"},
        {640, "10 minutes"},  {1280, "21 minutes"},   {2560, "42 minutes"},
        {5120, "85 minutes"}, {10240, "170 minutes"}, {20480, "341 minutes"},
        {40960, "682 minutes"}, {81920, "1365 minutes"}, {86400, "1440 minutes"},
        {86400, "1440 minutes"},
    };
    fake_now = 10000;
    report("queue full");
    std::vector<std::string> want;
    for (const Step &s : steps) {
        // One repeat before the summary is due, one when it is due.
        fake_now += 1;
        report("queue full");
        // Together with the second already added this makes exactly delta. The report is due now,
        // so it writes the summary with itself as the second repeat and doubles the interval for
        // the next step.
        fake_now += s.delta - 1;
        report("queue full");
        want.push_back(std::string("INFO     queue full, 2 more times during the past ") + s.past);
    }
    EXPECT_EQ(summaries("queue full"), want);
}

// Every flush while an entry is quiet shrinks its interval by a quarter, down to 5 s; the
// next occurrence doubles the shrunk interval.
TEST_F(PeriodicTest, QuietEntriesShrinkTheirInterval)
{
    // Worked example for "d": four doublings give 160, then four quiet flushes give 120, 90, 67
    // and 50, with fractions dropped. The next report doubles 50 to 100 seconds.
    struct Case {
        const char *text;
        int grow;     // summaries due while reported: interval 10 << grow afterwards
        int flushes;  // quiet flushes once due
        const char *past;
    } cases[] = {
        {"a", 4, 1, "4 minutes"},    // 160 -> 120 -> 240
        {"b", 4, 2, "3 minutes"},    // 160 -> 120 -> 90 -> 180
        {"c", 3, 1, "120 seconds"},  // 80 -> 60 -> 120
        {"d", 4, 4, "100 seconds"},  // 160 -> ... 50 -> 100
        {"e", 4, 30, "10 seconds"},  // floor 5 -> 10
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        fake_now = 50000;
        periodic_init();
        report(c.text);
        int delta = 10;
        // Each of these reports is the only repeat of its interval, so it doubles the interval
        // without writing a summary. That keeps the log empty for the single line expected at the
        // end.
        for (int i = 0; i < c.grow; i++) {
            fake_now += delta;
            report(c.text);
            delta *= 2;
        }
        // The entry is due from here on. The clock then stands still, so each flush counts as a
        // quiet one whatever the interval has become.
        fake_now += delta;
        for (int i = 0; i < c.flushes; i++)
            periodic_flush();
        report(c.text);  // due at once: starts the shrunk-and-doubled interval
        // Two repeats inside the new interval are enough for a summary, and its text shows how
        // long that interval is.
        fake_now += 1;
        report(c.text);
        report(c.text);
        // Goes past the longest interval in the table, 240 seconds, so one flush suffices for
        // every case.
        fake_now += 1000;
        periodic_flush();
        EXPECT_EQ(summaries(c.text),
                  std::vector<std::string>{std::string("INFO     ") + c.text +
                                           ", 2 more times during the past " + c.past});
        periodic_clear();
    }
}

TEST_F(PeriodicTest, SummaryStaysInTheFacilityOfTheFirstReport)
{
    // With the levels at INFO a DEBUG line would be lost, so the first report can only appear by
    // way of the profiling facility.
    log_setlevels2(XLOG_INFO, XLOG_INFO, XLOG_INFO, XLOG_INFO);
    profiling_enabled = 1;
    for (int i = 0; i < 4; i++)
        report("slow pool", nullptr, XLOG_FAC_PROFILING | XLOG_ERROR);
    fake_now += 10;
    report("slow pool", nullptr, XLOG_FAC_PROFILING | XLOG_ERROR);
    // Lines in the profiling file carry no level word. Four reports at once and one ten seconds
    // later make one plain line and 4 repeats.
    EXPECT_EQ(lines("profiling"),
              (std::vector<std::string>{"slow pool",
                                        "slow pool, 4 more times during the past 10 seconds"}));
    EXPECT_TRUE(summaries("slow pool").empty());
}

// The first report of an instance's text is a DEBUG line that both the instance's own
// level and the general level must let through.
TEST_F(PeriodicTest, InstanceReportFollowsTheInstanceLevel)
{
    // Texts differ from case to case because the log is not restarted in between: a repeated text
    // would only be counted, not written. In the third case the instance allows even more than
    // DEBUG, but the general level still blocks the line.
    struct Case {
        const char *text;
        int general;
        int connector;
        bool written;
    } cases[] = {
        {"smsc1 refused", XLOG_DEBUG, XLOG_DEBUG, true},
        {"smsc2 refused", XLOG_DEBUG, XLOG_INFO, false},
        {"smsc3 refused", XLOG_INFO, XLOG_DEBUG2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        connector_init(); // registers the instance's log with the repeated-message log
        log_setlevels2(c.general, c.general, c.general, c.general);
        connector_t conn = {};
        conn.name = (char *)"smsc";
        conn.loglevel = c.connector;
        connectorchild_t cc = {};
        cc.connector = &conn;
        report(c.text, &cc, XLOG_ERROR);
        EXPECT_EQ(matching("debug", std::string("DEBUG    ") + c.text).size(), c.written ? 1u : 0u);
    }
}

TEST_F(PeriodicTest, ClearWritesPendingSummariesAndStopsCounting)
{
    report("spool slow");
    report("spool slow");
    report("spool slow");
    report("one repeat");
    report("one repeat");
    fake_now += 1;
    // Just one of the ten seconds has passed, yet the summary is written. It names the full
    // interval, not the time that really went by.
    periodic_clear();
    EXPECT_EQ(summaries("spool slow"),
              std::vector<std::string>{
                  "INFO     spool slow, 2 more times during the past 10 seconds"});
    EXPECT_TRUE(summaries("one repeat").empty());

    // After the clear a report leaves no trace, not even its first line, and flushing or clearing
    // again must do no harm.
    report("after clear");
    periodic_flush();
    periodic_clear();
    EXPECT_TRUE(matching("debug", "DEBUG    after clear").empty());
}

TEST_F(PeriodicTest, ProgressLines)
{
    // A line is due five seconds after the last one: after the line at +3 the call at +7 is silent
    // and the one at +8 writes. A new title closes the old one at once: the call at +3 is still
    // counted for "loaded message", giving 4, and its suffix is not used. A NULL title writes the
    // open count in the same way, and with nothing counted it writes nothing.
    struct Step {
        const char *title;
        const char *suffix;
        int at;
        const char *line;  // written by this call, or NULL
    } steps[] = {
        {"loaded message", nullptr, 0, "INFO     loaded message, counter 1"},
        {"loaded message", nullptr, 1, nullptr},
        {"loaded message", nullptr, 2, nullptr},
        {"loaded entry", " from queue file", 3, "INFO     loaded message, counter 4"},
        {"loaded entry", " from queue file", 7, nullptr},
        {"loaded entry", " from queue file", 8, "INFO     loaded entry from queue file, counter 2"},
        {nullptr, nullptr, 9, "INFO     loaded entry, counter 3"},
        {nullptr, nullptr, 30, nullptr},
    };
    // Reset what earlier callers left, far enough ahead that the first call writes.
    fake_now = 1000000;
    periodic_log(nullptr, nullptr);
    // The reset call can write a line of its own for a leftover title, so lines already present
    // are counted here and cut off before each comparison.
    size_t before = matching("general", "INFO     loaded ").size();
    std::vector<std::string> want;
    for (const Step &s : steps) {
        fake_now = 1000000 + s.at;
        periodic_log(s.title, s.suffix);
        if (s.line)
            want.push_back(s.line);
        std::vector<std::string> got = matching("general", "INFO     loaded ");
        got.erase(got.begin(), got.begin() + before);
        EXPECT_EQ(got, want) << "after the call at +" << s.at;
    }
}

TEST_F(PeriodicTest, ProfilingLogsOperationsAtOrAboveTheThreshold)
{
    struct Case {
        const char *op;
        int enabled;
        double threshold;
        long backdate_usecs;
        bool started;
        const char *pattern;  // of the logged seconds, or NULL when nothing is logged
    } cases[] = {
        {"fast call", 1, 0.0, 0, true, "0."},
        {"short call", 1, 0.5, 400000, true, nullptr},
        {"long call", 1, 0.5, 1500000, true, "1.5"},
        {"profiling off", 0, 0.0, 0, true, nullptr},
        {"never started", 1, 0.0, 0, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.op);
        profiling_enabled = c.enabled;
        profiling_threshold = c.threshold;
        profiling_t p;
        profiling_init(&p);
        if (c.started) {
            profiling_start(&p);
            // Moving the start back makes the call look long without waiting: 1500000 microseconds
            // become 1.5 seconds, above the threshold of 0.5, while 400000 become 0.4 and stay
            // below it.
            p.start_ns -= (int64_t)c.backdate_usecs * 1000;
        }
        vbuf_t *op = vbuf_createbuf(c.op);
        profiling_complete(&p, op);
        vbuf_destroy(op);
        profiling_release(&p);

        std::string tail = std::string("s on: ") + c.op;
        std::vector<std::string> got;
        // Matched by the end of the line, since the time at its start differs from run to run and
        // the file also holds lines of earlier cases.
        for (const std::string &l : lines("profiling"))
            if (l.size() > tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
                got.push_back(l);
        if (!c.pattern) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        // Only the leading digits are fixed. The real time between start and completion adds a
        // little to the backdated part.
        std::string want_head = std::string("spent ") + c.pattern;
        EXPECT_EQ(got[0].compare(0, want_head.size(), want_head), 0) << got[0];
        // Whole seconds, a dot and six digits of microseconds.
        size_t dot = got[0].find('.');
        EXPECT_EQ(got[0].substr(dot + 7), tail) << got[0];
    }

    profiling_enabled = 1;
    profiling_threshold = 0.0;
    profiling_t p;
    profiling_init(&p);
    profiling_start(&p);
    profiling_complete(&p, nullptr);
    profiling_complete(nullptr, nullptr);
    // A NULL operation is logged with nothing after "s on: ". That this is still the last line
    // shows that the call with a NULL record wrote nothing different after it.
    EXPECT_EQ(lines("profiling").back().substr(lines("profiling").back().find("s on:")), "s on: ");
}

}  // namespace
