/*
 * Checks the one-byte checksum as a number and as two hex digits appended to a vbuf, then the hex
 * dump. The dump goes through a temporary log server that echoes to standard output, where it is
 * captured and compared at two log levels.
 */
#include "runtime/checksum.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/log.h"
#include "support/testutil.h"

TEST(Checksum, SumsAndHexDigits)
{
    // A length of -1 sums up to the NUL: 65+66+67 = 198 = 0xC6. An explicit length also counts
    // embedded NULs, and sums wrap at 256, so 0xff+0x02 gives 1.
    EXPECT_EQ(calc_checksum("ABC", -1), 0xC6);
    EXPECT_EQ(calc_checksum("\xff\x02", 2), 0x01);
    EXPECT_EQ(calc_checksum("AB\0CD", 5), (65 + 66 + 67 + 68) & 0xff);
    EXPECT_EQ(calc_checksum("", -1), 0);

    // The frame checksum leaves out the bytes before the offset (the STX).
    vbuf_t vb;
    vbuf_init0(&vb);
    // Octal on purpose: a \x02 escape would swallow A, B and C as further hex digits.
    vbuf_append(&vb, "\002ABC");
    EXPECT_EQ(append_checksum(&vb, 1), 6);
    EXPECT_STREQ(vbuf_tostring(&vb), "\002ABCC6");
    EXPECT_EQ(append_checksum(&vb, 1000), -1);
    EXPECT_EQ(append_checksum(&vb, -1), -1);
    EXPECT_EQ(vbuf_length(&vb), 6);

    vbuf_init(&vb);
    vbuf_append(&vb, "\xff\xfe");
    append_checksum(&vb, 0);
    // 0xff+0xfe = 0x1FD, of which the low byte is written.
    EXPECT_STREQ(vbuf_tostring(&vb) + 2, "FD");
    vbuf_freeptr(&vb);
}

// Runs fn with a log server whose lines are also printed on standard output, and
// returns what was printed.
static std::string logged_lines(int level, void (*fn)())
{
    TempDir dir("checksum_log_");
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

TEST(Checksum, HexOnlyAboveInfo)
{
    std::string out = logged_lines(XLOG_DEBUG, dump_some);
    EXPECT_NE(out.find("xpdudump: pdu 01 AB FF \n"), std::string::npos) << out;
    EXPECT_NE(out.find("xpdudump: 01 \n"), std::string::npos) << out;
    EXPECT_EQ(out.find("empty"), std::string::npos) << out;

    EXPECT_EQ(logged_lines(XLOG_INFO, dump_some), "");
}
