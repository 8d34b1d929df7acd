#include "runtime/checksum.h"
#include "runtime/cmdline.h"
#include "runtime/dirs.h"
#include "runtime/url.h"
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
#include "web/xmltime.h"

namespace {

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
    EXPECT_EQ(prototime(t, PROTOCOL_SMPP), "2603051407090" "04+");
    EXPECT_EQ(prototime(t, PROTOCOL_SMPP, "08-"), "2603051407090" "08-");
    EXPECT_EQ(prototime(t, PROTOCOL_GSM), "623050417090" "00");
    EXPECT_EQ(prototime(t, PROTOCOL_GSM, "21"), "623050417090" "21");
    EXPECT_EQ(prototime(t, PROTOCOL_HTTP), "2026-03-05 14:07:09");
    EXPECT_EQ(prototime(t, PROTOCOL_MM7), "2026-03-05 14:07:09");
}

TEST(XtimeProtoTime, SmppZoneInQuarterHours)
{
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
    EXPECT_EQ(n, 15);
    EXPECT_STREQ(vbuf_tostring(&vb), "VP=700101000000");
    vbuf_freeptr(&vb);
}

TEST(XtimeTimestamp, LocalTimeAndReentrancy)
{
    TzGuard tz("CET-1");
    // A broken-down time the caller holds from localtime() must survive our calls.
    time_t other = local_time(2001, 2, 3, 4, 5, 6);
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
    EXPECT_GT(atoi(std::string(vbuf_tostring(&vb), 4).c_str()), 2030);
    vbuf_freeptr(&vb);
}

TEST(XtimeClocks, OffsetAppliesToWallClockOnly)
{
    time_t before = xgetsecs2("test");
    set_time_offset(3600);
    time_t shifted = xgetsecs2("test");
    time_t secs;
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

TEST(XtimeClocks, PauseWaitsAtLeastTheTime)
{
    struct timeval t0, t1, d;
    get_timing_tv(&t0);
    xpause(0);
    xpause(20);
    get_timing_tv(&t1);
    tv_diff(&t0, &t1, &d);
    EXPECT_GE(d.tv_sec * 1000000L + d.tv_usec, 20000);
}

TEST(XtimeTimeval, CompareDiffAdd)
{
    struct timeval a, b, d;
    tv_assign(&a, 5, 250);
    EXPECT_EQ(a.tv_usec, 250000);
    tv_assign2(&b, 5, 250001);
    EXPECT_LT(tv_compare(&a, &b), 0);
    EXPECT_GT(tv_compare(&b, &a), 0);
    EXPECT_EQ(tv_compare(&a, &a), 0);
    EXPECT_LT(tv_compare(nullptr, &a), 0);
    EXPECT_GT(tv_compare(&a, nullptr), 0);
    EXPECT_EQ(tv_compare(nullptr, nullptr), 0);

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
    tv_diff(nullptr, &b, &d);
    EXPECT_EQ(tv_compare(&d, &b), 0);
    tv_diff(&a, nullptr, &d);
    EXPECT_EQ(d.tv_sec, -5);
    EXPECT_EQ(d.tv_usec, -250000);

    struct timeval extra;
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
    struct {
        int vp, secs;
    } parse[] = {{0, 300},       {143, 43200},   {144, 45000},      {167, 86400},
                 {168, 172800},  {196, 2592000}, {197, 3024000},    {255, 38102400},
                 {-1, 0},        {256, 0}};
    for (const auto &c : parse)
        EXPECT_EQ(gsm340_parsevp(c.vp), c.secs) << c.vp;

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

TEST(XtimeXmlDate, Durations)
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

TEST(XtimeXmlDate, NotADuration)
{
    struct tm tm;
    int relative = -1, usecs = 0;
    EXPECT_EQ(xml_parse_date("", &tm, &relative, &usecs, nullptr), -1);
    EXPECT_EQ(xml_parse_date(nullptr, &tm, &relative, &usecs, nullptr), -1);
    relative = -1;
    EXPECT_EQ(xml_parse_date("2026-03-05T14:07:09Z", &tm, &relative, &usecs, nullptr), -1);
    EXPECT_EQ(relative, 0);
}

TEST(XtimeXmlDate, DateAdd)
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
        base.tm_year = c.by - 1900;
        base.tm_mon = c.bmo - 1;
        base.tm_mday = c.bd;
        base.tm_hour = c.bh;
        base.tm_min = c.bmi;
        base.tm_sec = c.bs;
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

TEST(XtimeXmlDate, ParsedDurationAddsToDate)
{
    struct tm diff, base = {}, r;
    int relative, usecs;
    ASSERT_EQ(xml_parse_date("P1M", &diff, &relative, &usecs, nullptr), 0);
    base.tm_year = 2025 - 1900;
    base.tm_mon = 0;
    base.tm_mday = 31;
    xml_dateadd(&base, &diff, &r);
    EXPECT_EQ(r.tm_mon, 2);
    EXPECT_EQ(r.tm_mday, 3);
}

class XtimeDirs : public ::testing::Test {
protected:
    std::string spool(const char *setting)
    {
        char *p = spooldir_init(setting);
        std::string s = p ? p : "(null)";
        kax_free(p);
        return s;
    }
    static bool is_empty_dir(const std::string &path)
    {
        std::error_code ec;
        return std::filesystem::is_directory(path, ec) &&
               std::filesystem::is_empty(path, ec);
    }
    TempDir dir_{"xtime_test_"};
    EnvGuard env_{"ZOVDIR", dir_.c_str()};
    std::string base_ = dir_.path();
};

TEST_F(XtimeDirs, ZovdirFromEnvironment)
{
    char *d = zovdir_init();
    EXPECT_EQ(std::string(d), base_);
    kax_free(d);
    EnvGuard unset("ZOVDIR", nullptr);
    d = zovdir_init();
    EXPECT_STREQ(d, "/etc/zov");
    kax_free(d);
}

TEST_F(XtimeDirs, SpoolDirectoryChoices)
{
    EXPECT_EQ(spool(nullptr), base_ + "/spool");
    EXPECT_EQ(spool(""), base_ + "/spool");
    EXPECT_EQ(spool("myspool"), base_ + "/myspool");
    std::string abs = base_ + "/abs";
    EXPECT_EQ(spool(abs.c_str()), abs);
    for (const char *sub : {"/spool", "/myspool", "/abs"}) {
        std::string path = base_ + sub;
        EXPECT_TRUE(is_empty_dir(path)) << path;  // created, and the probe file removed
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
    }
    // an existing directory is used as it is
    EXPECT_EQ(spool("myspool"), base_ + "/myspool");
}

TEST_F(XtimeDirs, UnusableSpoolDirectory)
{
    std::string file = base_ + "/plainfile";
    FILE *fp = fopen(file.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    // exists but is no directory: no file can be made in it
    EXPECT_EQ(spool("plainfile"), "(null)");
    // cannot be created
    EXPECT_EQ(spool("plainfile/sub"), "(null)");
    if (geteuid() != 0) {
        std::string ro = base_ + "/ro";
        ASSERT_EQ(mkdir(ro.c_str(), 0500), 0);
        EXPECT_EQ(spool("ro"), "(null)");
    }
}

TEST_F(XtimeDirs, UnlinkFilesAndDirectories)
{
    std::string file = base_ + "/f";
    std::string dir = base_ + "/d";
    FILE *fp = fopen(file.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(kax_unlink(file.c_str()), 0);
    EXPECT_EQ(kax_unlink(dir.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(kax_unlink(file.c_str()), -1);
    EXPECT_TRUE(is_empty_dir(base_));
}

TEST(XtimeChecksum, SumsAndHexDigits)
{
    EXPECT_EQ(calc_checksum("ABC", -1), 0xC6);
    EXPECT_EQ(calc_checksum("\xff\x02", 2), 0x01);
    EXPECT_EQ(calc_checksum("AB\0CD", 5), (65 + 66 + 67 + 68) & 0xff);
    EXPECT_EQ(calc_checksum("", -1), 0);

    // The frame checksum leaves out the bytes before the offset (the STX).
    vbuf_t vb;
    vbuf_init0(&vb);
    vbuf_append(&vb, "\002ABC");
    EXPECT_EQ(append_checksum(&vb, 1), 6);
    EXPECT_STREQ(vbuf_tostring(&vb), "\002ABCC6");
    EXPECT_EQ(append_checksum(&vb, 1000), -1);
    EXPECT_EQ(append_checksum(&vb, -1), -1);
    EXPECT_EQ(vbuf_length(&vb), 6);

    vbuf_init(&vb);
    vbuf_append(&vb, "\xff\xfe");
    append_checksum(&vb, 0);
    EXPECT_STREQ(vbuf_tostring(&vb) + 2, "FD");
    vbuf_freeptr(&vb);
}

// Runs fn with a log server whose lines are also printed on standard output, and
// returns what was printed.
static std::string logged_lines(int level, void (*fn)())
{
    TempDir dir("xtime_log_");
    EnvGuard logdir("ZOVLOGDIR", dir.c_str());
    int saved = log_get_level();
    logserver_alloc();
    log_set_level(level);
    logstdout = 1;
    testing::internal::CaptureStdout();
    fn();
    std::string out = testing::internal::GetCapturedStdout();
    logstdout = 0;
    logserver_free();
    log_set_level(saved);
    return out;
}

static void dump_some()
{
    static const unsigned char pdu[] = {0x01, 0xab, 0xff};
    xpdudump("pdu", pdu, 3);
    xpdudump(nullptr, pdu, 1);
    xpdudump("empty", pdu, 0);
}

TEST(XtimeDump, HexOnlyAboveInfo)
{
    std::string out = logged_lines(XLOG_DEBUG, dump_some);
    EXPECT_NE(out.find("xpdudump: pdu 01 AB FF \n"), std::string::npos) << out;
    EXPECT_NE(out.find("xpdudump: 01 \n"), std::string::npos) << out;
    EXPECT_EQ(out.find("empty"), std::string::npos) << out;

    EXPECT_EQ(logged_lines(XLOG_INFO, dump_some), "");
}

TEST(XtimeUrl, Unescape)
{
    struct {
        const char *in;
        int len;  // -1: the whole text
        const char *out;
        int rc;
    } cases[] = {
        {"a+b%21", -1, "a b!", 4},
        {"%4a%4A%7e", -1, "JJ~", 3},
        {"plain", -1, "plain", 5},
        {"ab%2", -1, "ab", 2},      // escape cut by the end
        {"ab%", -1, "ab", 2},
        {"a%21xyz", 2, "a", 1},     // len ends inside the escape: the rest is not read
        {"a+b%21", 4, "a b", 3},
    };
    for (const auto &c : cases) {
        std::string s = c.in;
        int len = c.len < 0 ? (int)s.size() : c.len;
        int rc = unescape_url(s.data(), len);
        EXPECT_EQ(rc, c.rc) << c.in;
        EXPECT_EQ(std::string(s.c_str(), (size_t)rc), c.out) << c.in;
        EXPECT_EQ(strlen(s.c_str()), (size_t)rc) << c.in;
    }
}

TEST(XtimeUrl, UnescapeStaysInsideTheData)
{
    // Exactly len bytes and no terminator: the sanitizer catches any access beyond.
    for (const char *text : {"abc", "x%4", "a+", "%41%"}) {
        size_t len = strlen(text);
        std::unique_ptr<char[]> buf(new char[len]);
        memcpy(buf.get(), text, len);
        int rc = unescape_url(buf.get(), (int)len);
        EXPECT_LE(rc, (int)len) << text;
    }
}

TEST(XtimeCommandLine, Helpers)
{
    testing::internal::CaptureStdout();
    fail_invalidoption("zovstat", "-q");
    checkarg("-f", 1, 3);  // an argument follows: returns
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Invalid option -q\nRun \"zovstat --help\" for more information on options.\n");
    EXPECT_EXIT(checkarg("-f", 2, 3), testing::ExitedWithCode(1), "");
}
