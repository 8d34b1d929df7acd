// Reading protocol date texts and XML dateTime values.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "runtime/xtime.h"
#include "support/testutil.h"
#include "web/mmstype.h"
#include "web/xmltime.h"

namespace {

// Central European time with its daylight-saving rules, no zone files needed.
const char *const cet = "CET-1CEST,M3.5.0,M10.5.0/3";

struct ParseInfo {
    parseinfo_t pi;
    ParseInfo() { EXPECT_EQ(parseinfo_init(&pi, nullptr), 0); }
    ~ParseInfo() { parseinfo_cleanup(&pi); }
};

}  // namespace

TEST(CalcParsetime, ProtocolTexts)
{
    TzGuard tz(cet);
    time_t winter = local_time(2026, 1, 10, 9, 0, 0);
    struct {
        const char *text;
        int protocol;
        time_t want;
    } cases[] = {
        {"0503261407", PROTOCOL_UCP, local_time(2026, 3, 5, 14, 7, 0)},
        {"050326140709", PROTOCOL_UCP, local_time(2026, 3, 5, 14, 7, 9)},
        {"260305140709", PROTOCOL_CIMD2, local_time(2026, 3, 5, 14, 7, 9)},
        {"691231235959", PROTOCOL_CIMD2, local_time(2069, 12, 31, 23, 59, 59)},
        {"700101000000", PROTOCOL_CIMD2, local_time(1970, 1, 1, 0, 0, 0)},
        {"260305140709trailing", PROTOCOL_CIMD2, local_time(2026, 3, 5, 14, 7, 9)},
        {"20260305140709", PROTOCOL_SMPP, local_time(2026, 3, 5, 14, 7, 9)},
        {"19991231235959", PROTOCOL_SMPP, local_time(1999, 12, 31, 23, 59, 59)},
        // A four-digit year stays in its century.
        {"19500101120000", PROTOCOL_SMPP, local_time(1950, 1, 1, 12, 0, 0)},
        // Seconds and zone of a 16-character SMPP time are not read.
        {"260305140709004+", PROTOCOL_SMPP, local_time(2026, 3, 5, 14, 7, 0)},
        {"2026-03-05 14:07:09", PROTOCOL_HTTP, local_time(2026, 3, 5, 14, 7, 9)},
        {"2026-03-05 14:07:09", PROTOCOL_NONE, local_time(2026, 3, 5, 14, 7, 9)},
        // A summer date read in winter is summer time.
        {"260715120000", PROTOCOL_CIMD2, local_time(2026, 7, 15, 12, 0, 0)},
        // Texts without the protocol's form.
        {"", PROTOCOL_CIMD2, 0},
        {"26030514070", PROTOCOL_CIMD2, 0},
        {"2603a5140709", PROTOCOL_CIMD2, 0},
        {"050326140", PROTOCOL_UCP, 0},
        {"2026-03-05T14:07:09", PROTOCOL_HTTP, 0},
        {"20260305140709", PROTOCOL_HTTP, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(calc_parsetime2(c.text, c.protocol, winter), c.want)
            << c.text << " protocol " << c.protocol;
    // 13 characters read as YYMMDDhhmm for SMPP.
    EXPECT_EQ(calc_parsetime2("2603051407abc", PROTOCOL_SMPP, winter),
              local_time(2026, 3, 5, 14, 7, 0));
    EXPECT_EQ(calc_parsetime2(nullptr, PROTOCOL_UCP, winter), 0);
    EXPECT_EQ(calc_parsetime("260305140709", PROTOCOL_CIMD2), local_time(2026, 3, 5, 14, 7, 9));
}

TEST(XmlParseTime, ZonesAndForms)
{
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
    int relative = -1, usecs = -1;
    ASSERT_EQ(xml_parse_date("2026-07-01T12:00:00+02:00", &tm, &relative, &usecs, &info.pi), 0);
    EXPECT_EQ(relative, 0);
    EXPECT_EQ(usecs, 0);
    // The local broken-down time of that moment: noon in summer time.
    EXPECT_EQ(tm.tm_hour, 12);
    EXPECT_EQ(tm.tm_mday, 1);
    EXPECT_EQ(mktime(&tm), utc_time(2026, 7, 1, 10, 0, 0));

    relative = -1;
    EXPECT_EQ(xml_parse_date("not a date", &tm, &relative, &usecs, &info.pi), -1);
    EXPECT_EQ(relative, 0);
    EXPECT_EQ(xml_parse_date("2026-07-01T12:00:00Z", &tm, &relative, &usecs, nullptr), -1);

    // Durations are read as before, with or without the parse state.
    ASSERT_EQ(xml_parse_date("P1DT2H", &tm, &relative, &usecs, &info.pi), 0);
    EXPECT_EQ(relative, 1);
    EXPECT_EQ(tm.tm_mday, 1);
    EXPECT_EQ(tm.tm_hour, 2);
}
