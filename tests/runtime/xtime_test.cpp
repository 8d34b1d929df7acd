/*
 * Pins down the time helpers by exact output: protocol-specific date strings, wall and monotonic
 * clocks, timeval arithmetic and the one-octet GSM validity period. The formatting tests set a
 * zone with TzGuard before building their time with local_time, so the expected digits hold on a
 * machine in another zone. Clock tests compare two readings and allow for a second ticking over
 * between them. The time offset outlives the call that sets it, so tests that change it put it
 * back to 0.
 */
#include "runtime/xtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "runtime/log.h"
#include "runtime/memory.h"
#include "support/testutil.h"

namespace {

// Copies the text into a std::string before the buffer is freed, so the result stays valid after
// the vbuf is gone.
std::string prototime(time_t secs, int protocol, const char *tz = nullptr, int flags = 0)
{
    vbuf_t vb;
    vbuf_init0(&vb);
    calc_prototime(&vb, secs, protocol, tz, flags);
    std::string s(vbuf_tostring(&vb));
    vbuf_freeptr(&vb);
    return s;
}

}  // namespace

TEST(XtimeProtoTime, FormatsEachProtocol)
{
    TzGuard tz("CET-1");
    time_t t = local_time(2026, 3, 5, 14, 7, 9);
    EXPECT_EQ(prototime(t, PROTOCOL_UCP), "0503261407");
    EXPECT_EQ(prototime(t, PROTOCOL_UCP, nullptr, CALC_PROTOTIME_SECONDS), "050326140709");
    EXPECT_EQ(prototime(t, PROTOCOL_CIMD2), "260305140709");
    // Without a zone argument the SMPP suffix comes from the local zone: CET-1 is one hour east of
    // UTC, four quarter hours, hence "04+". A given zone is appended as it stands.
    EXPECT_EQ(prototime(t, PROTOCOL_SMPP), "2603051407090" "04+");
    EXPECT_EQ(prototime(t, PROTOCOL_SMPP, "08-"), "2603051407090" "08-");
    // GSM swaps the two digits of each pair, so 26 03 05 becomes 62 30 50. Its zone defaults to
    // "00" even though the local zone is an hour ahead.
    EXPECT_EQ(prototime(t, PROTOCOL_GSM), "623050417090" "00");
    EXPECT_EQ(prototime(t, PROTOCOL_GSM, "21"), "623050417090" "21");
    EXPECT_EQ(prototime(t, PROTOCOL_HTTP), "2026-03-05 14:07:09");
    EXPECT_EQ(prototime(t, PROTOCOL_MM7), "2026-03-05 14:07:09");
}

TEST(XtimeProtoTime, SmppZoneInQuarterHours)
{
    // POSIX TZ strings count west of UTC as positive, so the sign flips: EST5 is five hours
    // behind, 5 * 4 = 20 quarters, "20-".
    struct {
        const char *tz;
        const char *zone;
    } cases[] = {
        {"UTC0", "00+"},
        {"EST5", "20-"},
        {"IST-5:30", "22+"},
        {"NST3:30", "14-"},
        {"XPT-0:20", "01+"},  // 20 minutes: one whole quarter, the rest dropped
    };
    for (const auto &c : cases) {
        TzGuard tz(c.tz);
        time_t t = local_time(2026, 3, 5, 14, 7, 9);
        EXPECT_EQ(prototime(t, PROTOCOL_SMPP), std::string("2603051407090") + c.zone) << c.tz;
    }
}

TEST(XtimeProtoTime, UsesTheRealYearOutsideThisCentury)
{
    TzGuard tz("UTC0");
    time_t t = local_time(1999, 12, 31, 23, 59, 58);
    EXPECT_EQ(prototime(t, PROTOCOL_UCP), "3112992359");
    EXPECT_EQ(prototime(t, PROTOCOL_CIMD2), "991231235958");
    EXPECT_EQ(prototime(t, PROTOCOL_GSM), "992113329585" "00");
    EXPECT_EQ(prototime(t, PROTOCOL_NONE), "1999-12-31 23:59:58");
    time_t t2 = local_time(2070, 1, 2, 3, 4, 5);
    EXPECT_EQ(prototime(t2, PROTOCOL_CIMD2), "700102030405");
    EXPECT_EQ(prototime(t2, PROTOCOL_NONE), "2070-01-02 03:04:05");
}

TEST(XtimeProtoTime, SmppRelative)
{
    // 90061 is 86400 + 3600 + 60 + 1, so day, hour, minute and second each come out as 1. The
    // trailing R marks a relative time.
    EXPECT_EQ(prototime(90061, PROTOCOL_SMPP, nullptr, CALC_PROTOTIME_RELATIVE),
              "000001010101000R");
    // one 372-day year, one 31-day month, 2 days, 3:04:05
    time_t t = 32140800 + 2678400 + 2 * 86400 + 3 * 3600 + 4 * 60 + 5;
    EXPECT_EQ(prototime(t, PROTOCOL_SMPP, "ignored", CALC_PROTOTIME_RELATIVE),
              "010102030405000R");
    // only the low 31 bits count
    EXPECT_EQ(prototime((time_t)0x80000000LL + 61, PROTOCOL_SMPP, nullptr,
                        CALC_PROTOTIME_RELATIVE),
              "000000000101000R");
}

TEST(XtimeProtoTime, AppendsToExistingContent)
{
    TzGuard tz("UTC0");
    vbuf_t vb;
    vbuf_init0(&vb);
    vbuf_append(&vb, "VP=");
    int n = calc_prototime(&vb, 0, PROTOCOL_CIMD2, nullptr, 0);
    // The return value is the length of the whole buffer, 3 for "VP=" plus 12 digits, not just
    // what was appended.
    EXPECT_EQ(n, 15);
    EXPECT_STREQ(vbuf_tostring(&vb), "VP=700101000000");
    vbuf_freeptr(&vb);
}

TEST(XtimeTimestamp, LocalTimeAndReentrancy)
{
    TzGuard tz("CET-1");
    // A broken-down time the caller holds from localtime() must survive our calls.
    time_t other = local_time(2001, 2, 3, 4, 5, 6);
    // localtime() returns a pointer to storage shared within the process, so a helper that used it
    // internally would overwrite what held points to.
    struct tm *held = localtime(&other);
    struct tm copy = *held;

    vbuf_t vb;
    vbuf_init0(&vb);
    gettimestamp(&vb, local_time(2026, 3, 5, 14, 7, 9));
    calc_prototime(&vb, local_time(2030, 6, 7, 8, 9, 10), PROTOCOL_UCP, nullptr, 0);
    EXPECT_STREQ(vbuf_tostring(&vb), "20260305140709" "0706300809");
    EXPECT_EQ(memcmp(held, &copy, sizeof copy), 0);

    // tid 0 is now plus the offset
    vbuf_init(&vb);  // empties it
    set_time_offset(86400 * 365 * 10);
    gettimestamp(&vb, 0);
    set_time_offset(0);
    EXPECT_EQ(vbuf_length(&vb), 14);
    // The first four characters are the year, which the ten-year offset has pushed past 2030.
    EXPECT_GT(atoi(std::string(vbuf_tostring(&vb), 4).c_str()), 2030);
    vbuf_freeptr(&vb);
}

TEST(XtimeClocks, OffsetAppliesToWallClockOnly)
{
    time_t before = xgetsecs2("test");
    set_time_offset(3600);
    time_t shifted = xgetsecs2("test");
    time_t secs;
    // Starting at -1 makes the range checks below fail if a call leaves its output unset.
    int usecs = -1, msecs = -1;
    xgettime2(&secs, &usecs);
    struct timespec ts;
    time_t mono = get_timing_secs(&ts);
    time_t coarse = get_timing_secs(nullptr);
    xgettime(nullptr, &msecs);
    set_time_offset(0);

    EXPECT_GE(shifted - before, 3600);
    EXPECT_LE(shifted - before, 3601);
    EXPECT_GE(secs, shifted);
    EXPECT_GE(usecs, 0);
    EXPECT_LT(usecs, 1000000);
    EXPECT_GE(msecs, 0);
    EXPECT_LT(msecs, 1000);
    EXPECT_EQ(mono, ts.tv_sec);
    EXPECT_LE(coarse, mono + 1);
    EXPECT_GE(coarse, mono - 1);
    // the monotonic clock counts from boot, not from the epoch plus the offset
    EXPECT_LT(mono, before);
}

// A stamp made with the fine clock is never ahead of the seconds read just after it, also
// across the turn of a second (where a coarser clock still shows the old one).
TEST(XtimeClocks, SecondsNeverLagAStampMadeBefore)
{
    time_t start = xgetsecs2("test");
    long behind = 0;
    for (;;) {
        time_t stamp;
        xgettime2(&stamp, nullptr);
        time_t now = xgetsecs2("test");
        behind += now < stamp;
        // Waiting for start + 2 guarantees that the loop crosses a turn of the second, wherever in
        // a second it began.
        if (stamp >= start + 2)
            break;
    }
    EXPECT_EQ(behind, 0);
}

TEST(XtimeClocks, PauseWaitsAtLeastTheTime)
{
    struct timeval t0, t1, d;
    get_timing_tv(&t0);
    xpause(0);
    xpause(20);
    get_timing_tv(&t1);
    tv_diff(&t0, &t1, &d);
    // Only a lower bound is checked, because the scheduler may wake the thread late.
    EXPECT_GE(d.tv_sec * 1000000L + d.tv_usec, 20000);
}

TEST(XtimeTimeval, CompareDiffAdd)
{
    struct timeval a, b, d;
    // tv_assign takes milliseconds while tv_assign2 takes microseconds, so a and b differ by a
    // single microsecond.
    tv_assign(&a, 5, 250);
    EXPECT_EQ(a.tv_usec, 250000);
    tv_assign2(&b, 5, 250001);
    EXPECT_LT(tv_compare(&a, &b), 0);
    EXPECT_GT(tv_compare(&b, &a), 0);
    EXPECT_EQ(tv_compare(&a, &a), 0);
    EXPECT_LT(tv_compare(nullptr, &a), 0);
    EXPECT_GT(tv_compare(&a, nullptr), 0);
    EXPECT_EQ(tv_compare(nullptr, nullptr), 0);

    // Seconds and microseconds share the sign of the difference: 3.1 to 1.9 gives -1 and -200000,
    // and 1.9 to 1.1 gives 0 and -800000, where only the microseconds show the sign.
    struct {
        long fs, fu, ts, tu, ds, du;
    } diffs[] = {
        {1, 900000, 3, 100000, 1, 200000},
        {3, 100000, 1, 900000, -1, -200000},
        {1, 900000, 1, 100000, 0, -800000},
        {2, 0, 5, 500000, 3, 500000},
    };
    for (const auto &c : diffs) {
        struct timeval from, to;
        tv_assign2(&from, c.fs, c.fu);
        tv_assign2(&to, c.ts, c.tu);
        tv_diff(&from, &to, &d);
        EXPECT_EQ(d.tv_sec, c.ds) << c.fs << "." << c.fu << " -> " << c.ts << "." << c.tu;
        EXPECT_EQ(d.tv_usec, c.du) << c.fs << "." << c.fu << " -> " << c.ts << "." << c.tu;
    }
    // A null operand counts as time zero, on either side.
    tv_diff(nullptr, &b, &d);
    EXPECT_EQ(tv_compare(&d, &b), 0);
    tv_diff(&a, nullptr, &d);
    EXPECT_EQ(d.tv_sec, -5);
    EXPECT_EQ(d.tv_usec, -250000);

    struct timeval extra;
    // The microseconds exceed a whole second on purpose: 5.25 + 1 + 1.75 must normalise to exactly
    // 8 seconds.
    tv_assign2(&extra, 1, 1750000);
    tv_add(&a, &extra);
    EXPECT_EQ(a.tv_sec, 8);
    EXPECT_EQ(a.tv_usec, 0);
    tv_add(&a, nullptr);
    tv_add(nullptr, &extra);
    EXPECT_EQ(a.tv_sec, 8);
}

TEST(XtimeTimeval, Parse)
{
    struct {
        const char *text;
        int ok;
        long secs, usecs;
    } cases[] = {
        {"1.5", 1, 1, 500000},
        {"2", 1, 2, 0},
        {"0.29", 1, 0, 290000},  // no binary-fraction loss
        {"0.000001", 1, 0, 1},
        {"3.1234569", 1, 3, 123456},  // truncated, not rounded
        {".5", 1, 0, 500000},
        {"9223372036854775807", 1, LONG_MAX, 0},
        {"9223372036854775808", 0, 0, 0},  // does not fit
        {"99999999999999999999999.5", 0, 0, 0},
        {"", 0, 0, 0},
        {"abc", 0, 0, 0},
        {".", 0, 0, 0},
        {"-1", 0, 0, 0},
        {"-0.5", 0, 0, 0},
    };
    for (const auto &c : cases) {
        // The 77 is a marker: a rejected text must leave tv_sec as it was.
        struct timeval tv = {77, 77};
        EXPECT_EQ(tv_parse(&tv, c.text), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(tv.tv_sec, c.secs) << c.text;
            EXPECT_EQ(tv.tv_usec, c.usecs) << c.text;
        } else {
            EXPECT_EQ(tv.tv_sec, 77) << c.text;
        }
    }
    struct timeval tv;
    EXPECT_EQ(tv_parse(&tv, nullptr), 0);
}

TEST(XtimeValidity, ParseAndCalc)
{
    // The step grows with the value: 5 minutes up to 143, 30 minutes up to 167, days up to 196,
    // then weeks. So 144 is 43200 + 1800 = 45000 and 197 is 5 * 604800 = 3024000. Values outside 0
    // to 255 give 0, which no valid octet yields.
    struct {
        int vp, secs;
    } parse[] = {{0, 300},       {143, 43200},   {144, 45000},      {167, 86400},
                 {168, 172800},  {196, 2592000}, {197, 3024000},    {255, 38102400},
                 {-1, 0},        {256, 0}};
    for (const auto &c : parse)
        EXPECT_EQ(gsm340_parsevp(c.vp), c.secs) << c.vp;

    // Requests round down to the nearest period: 44000 gives 143 (43200), and 31 days gives 196
    // (30 days) because 197 already means 35. Zero and negative requests give 0, the 300-second
    // minimum, and oversized ones stop at 255.
    struct {
        long secs;
        int vp;
    } calc[] = {{-5, 0},         {0, 0},          {300, 0},         {600, 1},
                {43199, 142},    {43200, 143},    {44000, 143},     {86399, 166},
                {86400, 167},    {88200, 167},    {2678399, 196},   {2678400, 196},
                {3023999, 196},  {3024000, 197},  {38102400, 255},  {100000000, 255}};
    for (const auto &c : calc)
        EXPECT_EQ(gsm340_calcvp(c.secs), c.vp) << c.secs;

    // Every octet maps back to itself: the chosen period never exceeds the request.
    for (int vp = 0; vp <= 255; vp++)
        EXPECT_EQ(gsm340_calcvp(gsm340_parsevp(vp)), vp) << vp;
}
