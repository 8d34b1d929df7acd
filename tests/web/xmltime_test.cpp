// Dates and durations of MM7 and PAP documents.
#include "web/xmltime.h"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <string>

#include "support/testutil.h"
#include "web/mmstype.h"

namespace {

// Central European time with its daylight-saving rules, no zone files needed.
const char *const cet = "CET-1CEST,M3.5.0,M10.5.0/3";

// Ties the parse state to a scope, so it is cleaned up even when an ASSERT leaves the test early.
// The constructor uses EXPECT because ASSERT returns from its function, which a constructor does
// not allow.
struct ParseInfo {
    parseinfo_t pi;
    ParseInfo() { EXPECT_EQ(parseinfo_init(&pi, nullptr), 0); }
    ~ParseInfo() { parseinfo_cleanup(&pi); }
};

}  // namespace

TEST(XmlParseTime, ZonesAndForms)
{
    // One parse state serves all zones and texts, so a refused text must not spoil the parse after
    // it. An offset is subtracted to reach UTC: 14:07:09+01:00 is 13:07:09Z, hence base - 3600,
    // while -05:30 adds 19800 seconds. The fraction .250 is dropped.
    ParseInfo info;
    time_t base = utc_time(2026, 3, 5, 14, 7, 9);
    struct {
        const char *text;
        time_t want;
    } cases[] = {
        {"2026-03-05T14:07:09Z", base},
        {"2026-03-05T14:07:09.250Z", base},
        {"2026-03-05T14:07:09+01:00", base - 3600},
        {"2026-03-05T14:07:09-05:30", base + 5 * 3600 + 1800},
        {"20260305T140709+0100", base - 3600},
        {"2026-03-05T14:07:09+00:00", base},
        {"2026-07-01T12:00:00Z", utc_time(2026, 7, 1, 12, 0, 0)},
        {"1999-03-05T14:07:09Z", -1},  // the pattern reads years from 2000
        {"2026-03-05 14:07:09Z", -1},
        {"garbage", -1},
        {"", -1},
    };
    // The result does not depend on the local zone or its daylight saving.
    for (const char *zone : {"UTC0", cet, "EST5EDT,M3.2.0,M11.1.0"}) {
        TzGuard tz(zone);
        for (const auto &c : cases) {
            EXPECT_EQ(xml_parse_time(c.text, &info.pi), c.want) << c.text << " in " << zone;
            struct tm tm;
            // The second function also fills tm. mktime reads tm as local time, so getting t back
            // proves that the fields, daylight flag included, describe the same moment. After a
            // refusal tm is not looked at.
            time_t t = xml_parse_time2(c.text, &tm, &info.pi);
            if (t != -1) {
                EXPECT_EQ(mktime(&tm), t) << c.text << " in " << zone;
            }
        }
    }
    EXPECT_EQ(xml_parse_time(nullptr, &info.pi), -1);
    EXPECT_EQ(xml_parse_time("2026-03-05T14:07:09Z", nullptr), -1);
}

TEST(XmlParseDate, AbsoluteAndDuration)
{
    TzGuard tz(cet);
    ParseInfo info;
    struct tm tm;
    // Starting from -1 shows that the zeros checked below were written by the call.
    int relative = -1, usecs = -1;
    ASSERT_EQ(xml_parse_date("2026-07-01T12:00:00+02:00", &tm, &relative, &usecs, &info.pi), 0);
    EXPECT_EQ(relative, 0);
    EXPECT_EQ(usecs, 0);
    // The local broken-down time of that moment: noon in summer time.
    EXPECT_EQ(tm.tm_hour, 12);
    EXPECT_EQ(tm.tm_mday, 1);
    EXPECT_EQ(mktime(&tm), utc_time(2026, 7, 1, 10, 0, 0));

    relative = -1;
    // Even a refused text sets relative to 0, so the caller must go by the return value and not by
    // that flag.
    EXPECT_EQ(xml_parse_date("not a date", &tm, &relative, &usecs, &info.pi), -1);
    EXPECT_EQ(relative, 0);
    // An absolute date cannot be read without the parse state, whereas a duration can.
    EXPECT_EQ(xml_parse_date("2026-07-01T12:00:00Z", &tm, &relative, &usecs, nullptr), -1);

    // Durations are read as before, with or without the parse state.
    ASSERT_EQ(xml_parse_date("P1DT2H", &tm, &relative, &usecs, &info.pi), 0);
    EXPECT_EQ(relative, 1);
    EXPECT_EQ(tm.tm_mday, 1);
    EXPECT_EQ(tm.tm_hour, 2);
}

// A leading minus flips every field and each field may have its own sign, so "-P1Y-2M" gives -1
// year and +2 months. M means months before T and minutes after it. Fractions are cut to
// microseconds, not rounded: 1.9999999 stays 1 second and 999999.
TEST(XmlDate, Durations)
{
    struct {
        const char *text;
        int y, mo, d, h, mi, s, us;
    } cases[] = {
        {"P1Y2M3DT4H5M6.25S", 1, 2, 3, 4, 5, 6, 250000},
        {"-P1D", 0, 0, -1, 0, 0, 0, 0},
        {"PT5H3M", 0, 0, 0, 5, 3, 0, 0},
        {"PT3M", 0, 0, 0, 0, 3, 0, 0},
        {"P3M", 0, 3, 0, 0, 0, 0, 0},
        {"P2Y-1M", 2, -1, 0, 0, 0, 0, 0},
        {"-P1Y-2M", -1, 2, 0, 0, 0, 0, 0},
        {"P1Y2Y", 2, 0, 0, 0, 0, 0, 0},  // a repeated field replaces the value
        {"PT3M5H", 0, 0, 0, 5, 3, 0, 0},  // the hour is not order-checked
        {"PT0.29S", 0, 0, 0, 0, 0, 0, 290000},
        {"PT1.9999999S", 0, 0, 0, 0, 0, 1, 999999},
        {"-PT1.5S", 0, 0, 0, 0, 0, -1, -500000},  // the fraction keeps the sign
        {"P1DZ garbage", 0, 0, 1, 0, 0, 0, 0},
        {"P1DT", 0, 0, 1, 0, 0, 0, 0},  // a bare T is ignored
        {"P", 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        struct tm tm;
        // Filling tm with junk makes the expected zeros meaningful: the parser has to clear the
        // fields that the text does not mention.
        memset(&tm, 0x55, sizeof tm);
        int relative = -1, usecs = -1;
        ASSERT_EQ(xml_parse_date(c.text, &tm, &relative, &usecs, nullptr), 0) << c.text;
        EXPECT_EQ(relative, 1) << c.text;
        EXPECT_EQ(tm.tm_year, c.y) << c.text;
        EXPECT_EQ(tm.tm_mon, c.mo) << c.text;
        EXPECT_EQ(tm.tm_mday, c.d) << c.text;
        EXPECT_EQ(tm.tm_hour, c.h) << c.text;
        EXPECT_EQ(tm.tm_min, c.mi) << c.text;
        EXPECT_EQ(tm.tm_sec, c.s) << c.text;
        EXPECT_EQ(usecs, c.us) << c.text;
    }

    // Apart from the order, the designators must stand on their own side of T: "P1H" lacks the T
    // and "PT1D" has a day after it. A second P or T, an unknown letter and a space before the
    // letter are refused too.
    const char *invalid[] = {
        "P1M2Y", "P1D2M", "PT1S2M",  // a field after a later one
        "P1H", "P1S", "PT1Y", "PT1D", "PT1HT", "PP1D", "P1X", "P1 D",
        "P99999999999Y",  // would overflow the field
    };
    for (const char *text : invalid) {
        struct tm tm;
        int relative = -1, usecs = -1;
        EXPECT_EQ(xml_parse_date(text, &tm, &relative, &usecs, nullptr), -1) << text;
    }
}

TEST(XmlDate, NotADuration)
{
    struct tm tm;
    int relative = -1, usecs = 0;
    EXPECT_EQ(xml_parse_date("", &tm, &relative, &usecs, nullptr), -1);
    EXPECT_EQ(xml_parse_date(nullptr, &tm, &relative, &usecs, nullptr), -1);
    // Set back to -1 so that the 0 below comes from this call, which takes the text for an
    // absolute date and then fails for want of a parse state.
    relative = -1;
    EXPECT_EQ(xml_parse_date("2026-03-05T14:07:09Z", &tm, &relative, &usecs, nullptr), -1);
    EXPECT_EQ(relative, 0);
}

// Months are added first and a day past the month's end runs on into the next month instead of
// being clamped: 31 January 2025 plus a month is 31 February, which becomes 3 March, or 2 March in
// leap year 2024. Time carries into days: 22:00 plus 49 hours and 90 minutes is 72:30, three days
// later at 00:30.
TEST(XmlDate, DateAdd)
{
    struct {
        int by, bmo, bd, bh, bmi, bs;  // base: full year, month 1-12
        int dy, dmo, dd, dh, dmi, ds;  // duration
        int ry, rmo, rd, rh, rmi, rs;
    } cases[] = {
        {2025, 1, 31, 10, 0, 0, 0, 1, 0, 0, 0, 0, 2025, 3, 3, 10, 0, 0},
        {2024, 1, 31, 10, 0, 0, 0, 1, 0, 0, 0, 0, 2024, 3, 2, 10, 0, 0},
        {2100, 2, 28, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2100, 3, 1, 0, 0, 0},
        {2000, 2, 28, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2000, 2, 29, 0, 0, 0},
        {2025, 12, 31, 23, 59, 59, 0, 0, 0, 0, 0, 1, 2026, 1, 1, 0, 0, 0},
        {2025, 11, 15, 0, 0, 0, 0, 14, 0, 0, 0, 0, 2027, 1, 15, 0, 0, 0},
        {2025, 4, 30, 0, 0, 0, 1, 0, 1, 0, 0, 0, 2026, 5, 1, 0, 0, 0},
        {2025, 1, 1, 0, 0, 0, 0, 0, 365, 0, 0, 0, 2026, 1, 1, 0, 0, 0},
        {2025, 1, 1, 22, 0, 0, 0, 0, 0, 49, 90, 0, 2025, 1, 4, 0, 30, 0},
        {2025, 1, 1, 0, 0, 0, 0, 0, 1000000, 0, 0, 0, 4762, 11, 29, 0, 0, 0},
        // 2^31-1 days ahead: quick, and no overflow
        {2025, 1, 1, 0, 0, 0, 0, 0, INT_MAX, 0, 0, 0, 5881635, 7, 12, 0, 0, 0},
    };
    for (const auto &c : cases) {
        struct tm base = {}, diff = {}, r;
        // The base is a calendar date, so it takes the struct tm offsets, years from 1900 and
        // months from 0. The duration fields are plain amounts and go in unshifted.
        base.tm_year = c.by - 1900;
        base.tm_mon = c.bmo - 1;
        base.tm_mday = c.bd;
        base.tm_hour = c.bh;
        base.tm_min = c.bmi;
        base.tm_sec = c.bs;
        // The offset must come through unchanged, whatever date the sum lands on.
        base.tm_gmtoff = 7200;
        diff.tm_year = c.dy;
        diff.tm_mon = c.dmo;
        diff.tm_mday = c.dd;
        diff.tm_hour = c.dh;
        diff.tm_min = c.dmi;
        diff.tm_sec = c.ds;
        xml_dateadd(&base, &diff, &r);
        char got[64], want[64];
        snprintf(got, sizeof got, "%d-%d-%d %d:%d:%d", r.tm_year + 1900, r.tm_mon + 1,
                 r.tm_mday, r.tm_hour, r.tm_min, r.tm_sec);
        snprintf(want, sizeof want, "%d-%d-%d %d:%d:%d", c.ry, c.rmo, c.rd, c.rh, c.rmi, c.rs);
        EXPECT_STREQ(got, want);
        EXPECT_EQ(r.tm_gmtoff, 7200);
    }
}

TEST(XmlDate, ParsedDurationAddsToDate)
{
    struct tm diff, base = {}, r;
    int relative, usecs;
    // ASSERT stops the test here on failure, since diff would otherwise be used without a value.
    ASSERT_EQ(xml_parse_date("P1M", &diff, &relative, &usecs, nullptr), 0);
    base.tm_year = 2025 - 1900;
    base.tm_mon = 0;
    base.tm_mday = 31;
    xml_dateadd(&base, &diff, &r);
    // tm_mon counts from 0, so 2 is March.
    EXPECT_EQ(r.tm_mon, 2);
    EXPECT_EQ(r.tm_mday, 3);
}
