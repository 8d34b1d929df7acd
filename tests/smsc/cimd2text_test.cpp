/*
 * Checks the conversion of text between the CIMD2 wire form and GSM codes, Latin-1 and UTF-8. A
 * table of characters from an independent client is run through the encoder and the decoder one by
 * one, then decoded again as one long string. Hand-written cases cover what that table does not:
 * stray underscores, cut combinations, raw Latin-1 and control bytes. The decoder's return value
 * names the character code of its output, so each decoding check looks at both the code and the
 * bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/charset.h"
#include "runtime/vbuftype.h"
#include "smsc/cimd2text.h"
#include "support/cimd2chars.h"

namespace {

// Owns one vbuf for the length of a scope, so a failed check cannot leak it. The string is built
// from the stored length because GSM text may hold zero bytes: '@' is code 0.
struct Out {
    Out() { vbuf_init0(&v); }
    ~Out() { vbuf_freeptr(&v); }
    std::string str() const { return std::string((const char *)v.ptr, v.len); }
    vbuf_t v;
};

// Every character of the GSM tables as an independent client writes it, and back.
TEST(Cimd2Text, GsmCharactersTravelAsTheIndependentClientWritesThem)
{
    std::vector<CimdChar> rows = cimd_chars_load();
    // Pins the row count, since an empty or shortened table would let the loop below pass without
    // testing anything.
    ASSERT_EQ(rows.size(), 137u) << "the character table was not read";
    std::string all_gsm, all_wire;
    for (const CimdChar &c : rows) {
        SCOPED_TRACE(c.utf8 + " " + c.wire);
        Out w;
        EXPECT_EQ(cimd2_text_from_gsm(c.gsm.data(), (int)c.gsm.size(), &w.v), 0);
        EXPECT_EQ(w.str(), c.wire);
        Out g;
        EXPECT_EQ(cimd2_text_decode(c.wire.data(), (int)c.wire.size(), &g.v), CHARCODE_GSM7);
        EXPECT_EQ(g.str(), c.gsm);
        all_gsm += c.gsm;
        all_wire += c.wire;
    }
    // With all rows joined there is nothing between the combinations, so a decoder that reads one
    // character too many or too few shows up here.
    Out g;
    EXPECT_EQ(cimd2_text_decode(all_wire.data(), (int)all_wire.size(), &g.v), CHARCODE_GSM7);
    EXPECT_EQ(g.str(), all_gsm);
}

TEST(Cimd2Text, ReceivedTextOutsideTheCombinations)
{
    const struct {
        const char *what;
        std::string wire;
        int code;
        std::string text;
    } cases[] = {
        {"ASCII characters as themselves", "@[\"~`x", CHARCODE_UTF8,
         "@[\"~`x"},
        {"the same without the grave accent stays GSM", "@[\"~", CHARCODE_GSM7,
         std::string("\x00\x1B\x3C\x22\x1B\x3D", 6)},
        {"an underscore that starts no combination", "a_b_Z_", CHARCODE_GSM7,
         "a\x11" "b\x11Z\x11"},
        {"a cut combination at the end", "x_O", CHARCODE_GSM7, "x\x11O"},
        {"Latin-1 bytes with a GSM code", "\xC4\xE9", CHARCODE_GSM7, "\x5B\x05"},
        {"Latin-1 bytes without one turn the text to UTF-8", "_gd\xC0_XX(", CHARCODE_UTF8,
         "\xCE\x94\xC3\x80{"},
        {"an extension code the table lacks reads as its own character", "_XXA\xC0",
         CHARCODE_UTF8, "A\xC3\x80"},
        {"control bytes other than line ends are no text", "a\x01\x02\n\r\x7F\x85", CHARCODE_GSM7,
         "a??\n\r??"},
    };
    // One character without a GSM code turns the whole text to UTF-8, including combinations
    // already read: in "_gd\xC0_XX(" the first becomes CE 94, C0 becomes C3 80 and the last
    // becomes "{". Without such a character an underscore that starts nothing is GSM code 0x11, so
    // "x_O" gives x, 0x11, O.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Out o;
        EXPECT_EQ(cimd2_text_decode(k.wire.data(), (int)k.wire.size(), &o.v), k.code);
        EXPECT_EQ(o.str(), k.text);
    }
}

TEST(Cimd2Text, TextWrittenFromLatin1OrRefused)
{
    const struct {
        const char *what;
        std::string latin1;
        int rc;
        std::string wire;
    } cases[] = {
        {"GSM characters as combinations, the rest as Latin-1 bytes, TAB as a blank",
         "\xC0_@[\xA3\t`\xFF", 0, "\xC0_--_Oa_XX<_L- `\xFF"},
        {"line ends as they are", "a\r\nb", 0, "a\r\nb"},
        {"a no-break space as its byte, not as a blank", "a\xA0" "b", 0, "a\xA0" "b"},
        {"a control byte", "a\x01", -1, ""},
        {"a C1 control byte", "a\x85", -1, ""},
        {"DEL", "\x7F", -1, ""},
    };
    // In the first case '_' goes out as "_--", so that a reader cannot take it for the start of a
    // combination; '@' becomes "_Oa", '[' becomes "_XX<" and the pound sign "_L-".
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Out o;
        EXPECT_EQ(cimd2_text_from_latin1(k.latin1.data(), (int)k.latin1.size(), &o.v), k.rc);
        // After a refusal only the return code is checked, so these cases promise nothing about
        // the buffer.
        if (k.rc == 0) {
            EXPECT_EQ(o.str(), k.wire);
        }
    }
    Out o;
    EXPECT_EQ(cimd2_text_from_gsm("a\x80", 2, &o.v), -1) << "no GSM code";
    // What is written reads back as the character written.
    Out back;
    EXPECT_EQ(cimd2_text_decode("a\xA0", 2, &back.v), CHARCODE_UTF8);
    EXPECT_EQ(back.str(), "a\xC2\xA0");
}

} // namespace
