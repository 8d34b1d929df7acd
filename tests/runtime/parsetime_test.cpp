// Reading protocol date texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "runtime/xtime.h"
#include "support/testutil.h"

namespace {

// Central European time with its daylight-saving rules, no zone files needed.
const char *const cet = "CET-1CEST,M3.5.0,M10.5.0/3";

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

// Texts read one after the other across both changes of daylight saving, and seconds
// within one minute: each is the local time it names.
TEST(CalcParsetime, AcrossDaylightSavingChanges)
{
    TzGuard tz(cet);
    time_t now = local_time(2026, 1, 10, 9, 0, 0);
    const char *texts[] = {"260329015900", "260329015959", "260329030000", "260329030001",
                           "261025015959", "261025030000", "261025030059", "260329015930"};
    for (const char *text : texts) {
        int f[6];
        ASSERT_EQ(sscanf(text, "%2d%2d%2d%2d%2d%2d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]),
                  6);
        EXPECT_EQ(calc_parsetime2(text, PROTOCOL_CIMD2, now),
                  local_time(2000 + f[0], f[1], f[2], f[3], f[4], f[5]))
            << text;
    }
    // The spring change skips an hour: one second apart on the clock.
    EXPECT_EQ(calc_parsetime2("260329030000", PROTOCOL_CIMD2, now) -
                  calc_parsetime2("260329015959", PROTOCOL_CIMD2, now),
              1);
}
