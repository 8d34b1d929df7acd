/*
 * Checks conversion of text between character sets: recode picks one encoding out of an allowed
 * set and appends to a buffer, xstrcharset and xstrcharset2 convert to a named charset, and
 * xstrshrink narrows UCS-2 text or refuses. Tables of byte strings drive most of it. A std::string
 * built with an explicit length keeps NUL bytes that a plain literal would cut off, so a new row
 * that needs zero bytes has to give one.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/charset.h"
#include "runtime/memory.h"
#include "runtime/vbuftype.h"

namespace {

// Bits that are or-ed into the set recode may choose from. The CHARCODE_ constants in the tables
// name the charset of the input instead.
constexpr int GSM = MGP_ENCODING_GSM_DEFAULT;
constexpr int LAT = MGP_ENCODING_LATIN1;
constexpr int U8 = MGP_ENCODING_UTF8;
constexpr int U16 = MGP_ENCODING_UTF16;
constexpr int JSON = MGP_ENCODING_UTF8_JSON;

// The preference runs GSM, then Latin-1, then the Unicode forms. The byte 0xE7 (c with cedilla)
// has no GSM code, so GSM | LAT moves on to Latin-1, while GSM alone puts a space in its place.
// With no usable encoding in the set nothing is appended.
TEST(Recode, ChoosesTheFirstFittingEncoding)
{
    struct Case {
        std::string in;
        int from, allowed;
        std::string want;
        // What recode returns to tell the chosen encoding: 1 GSM, 3 Latin-1, 4 UTF-16, 32 for both
        // plain and JSON-escaped UTF-8, 0 none.
        int result;
    } cases[] = {
        {"hello", CHARCODE_LATIN1, GSM | LAT, "hello", 1},
        {"\xE7", CHARCODE_LATIN1, GSM | LAT, "\xE7", 3},
        {"\xE7", CHARCODE_LATIN1, GSM, " ", 1},
        {"a\xE2\x82\xAC" "b", CHARCODE_UTF8, GSM, std::string("a\x1B\x65" "b"), 1},
        {"\xCE\xA9", CHARCODE_UTF8, GSM | LAT | U8, "\x15", 1},
        // UTF-16 only when strictly shorter than UTF-8.
        {"\xE4\xB8\xAD\xE6\x96\x87", CHARCODE_UTF8, U8 | U16, "\x4E\x2D\x65\x87", 4},
        {"a\xC3\xA9", CHARCODE_UTF8, U8 | U16, "a\xC3\xA9", 32},
        {"\xC3\xA9", CHARCODE_UTF8, U8 | U16, "\xC3\xA9", 32},
        {"\xF0\x9F\x98\x80", CHARCODE_UTF8, U16, std::string("\xD8\x3D\xDE\x00", 4), 4},
        {"a\"\xE9", CHARCODE_LATIN1, U8 | JSON, "a\"\xC3\xA9", 32},
        {"a\"\xE9", CHARCODE_LATIN1, JSON | U16, "a\\\"\\u00E9", 32},
        {"\xE4\xB8\xAD", CHARCODE_UTF8, GSM | U16, "\x4E\x2D", 4},
        // The stripped forms: one space per run of characters the encoding lacks.
        {"a\xE4\xB8\xAD\xE6\x96\x87" "b\xE2\x82\xAC", CHARCODE_UTF8, GSM,
         std::string("a b\x1B\x65", 5), 1},
        {"\xE4\xB8\xAD" "a", CHARCODE_UTF8, GSM, " a", 1},
        {"\xE4\xB8\xAD\xE6\x96\x87" "a\xE2\x82\xAC", CHARCODE_UTF8, LAT, " a ", 3},
        {"a", CHARCODE_LATIN1, MGP_ENCODING_RAW | MGP_ENCODING_HEX | MGP_ENCODING_GSM_PACKED, "", 0},
        {"", CHARCODE_LATIN1, GSM, "", 1},
        {"a", CHARCODE_NUMERIC, GSM, "", 1},
        // GSM input: an unmapped extension code ends the text, a second escape is a space,
        // a byte above 0x7F is skipped and cancels the escape.
        {"\x41\x1B\x41\x42", CHARCODE_GSM7, LAT, "A", 3},
        {"\x41\x1B\x1B\x42", CHARCODE_GSM7, LAT, "A B", 3},
        // The form feed is an extension character like the others.
        {"a\x1B\x0A" "b", CHARCODE_GSM7, GSM, "a\x1B\x0A" "b", 1},
        {"\x41\x1B\x80\x28\x1B", CHARCODE_GSM7, LAT, "A(", 3},
        {std::string("\x00\x09\x1B\x65", 4), CHARCODE_GSM7, U8, "@\xC3\x87\xE2\x82\xAC", 32},
        {std::string("\xFF\xFE\x41\x00\x3D\xD8", 6), CHARCODE_UCS2, U8, "A", 32},
        // Invalid UTF-8 ends the text; an overlong slash does not come through.
        {"ab\xC0\xAF" "cd", CHARCODE_UTF8, GSM, "ab", 1},
    };
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
        const Case &c = cases[k];
        vbuf_t b;
        vbuf_init0(&b);
        // The marker shows that recode appends: whatever a row yields, even nothing, has to come
        // after the text already there.
        vbuf_append(&b, ">");
        int r = recode(c.in.data(), (int)c.in.size(), c.from, &b, c.allowed);
        EXPECT_EQ(r, c.result) << "case " << k;
        EXPECT_EQ(std::string((const char *)b.ptr, b.len), ">" + c.want) << "case " << k;
        vbuf_freeptr(&b);
    }
}

// A text longer than any inline buffer, and a text read from the very buffer the result
// is appended to (which may move while it grows).
TEST(Recode, LongTextsAndTextInsideTheOutput)
{
    std::string text;
    for (int k = 0; k < 700; k++)
        text += "a\xE2\x82\xAC"; // a and the euro sign: three bytes, three GSM codes
    std::string gsm;
    for (int k = 0; k < 700; k++)
        gsm += "a\x1B\x65";
    vbuf_t b;
    vbuf_init0(&b);
    EXPECT_EQ(recode(text.data(), (int)text.size(), CHARCODE_UTF8, &b, GSM), 1);
    EXPECT_EQ(std::string((const char *)b.ptr, b.len), gsm);
    vbuf_init(&b);
    vbuf_append2(&b, text.data(), (int)text.size());
    // Pointer and length are evaluated before the call, so the input stays the first 2800 bytes
    // (700 times 4) while 2100 GSM bytes are added behind them, even though b.len changes.
    EXPECT_EQ(recode(b.ptr, (int)b.len, CHARCODE_UTF8, &b, GSM | LAT), 1);
    EXPECT_EQ(std::string((const char *)b.ptr, b.len), text + gsm);
    vbuf_freeptr(&b);
}

// The whole GSM alphabet goes to UTF-8 and back to the same codes.
TEST(Recode, GsmAlphabetRoundTrip)
{
    std::string gsm;
    // 0x1B is left out in both loops because it is the escape and no character of its own: a
    // doubled escape reads as a space and would come back as 0x20.
    for (int g = 0; g < 128; g++)
        if (g != 0x1B)
            gsm.push_back((char)g);
    for (int g = 0; g < 128; g++)
        if (gsm_to_iso88591_2[g] >= 0 && g != 0x1B)
            gsm += std::string("\x1B") + (char)g;
    vbuf_t *utf8 = xstrcharset(gsm.data(), (int)gsm.size(), CHARCODE_GSM7, CHARCODE_UTF8);
    vbuf_t *back = xstrcharset(utf8->ptr, (int)utf8->len, CHARCODE_UTF8, CHARCODE_GSM7);
    EXPECT_EQ(std::string((const char *)back->ptr, back->len), gsm);
    vbuf_destroy(utf8);
    vbuf_destroy(back);
}

// Here the caller names the target. Equal charsets copy the bytes, NUL included; CHARCODE_UNKNOWN
// takes GSM when the text fits (the euro sign becomes 1B 65) and otherwise Latin-1 (E7); a target
// such as 99 leaves the buffer empty.
TEST(Recode, Xstrcharset2)
{
    struct Case {
        std::string in;
        int from, to;
        std::string want;
    } cases[] = {
        {std::string("x\0\xFF", 3), CHARCODE_LATIN1, CHARCODE_LATIN1, std::string("x\0\xFF", 3)},
        {"\xE9", CHARCODE_LATIN1, CHARCODE_UTF8, "\xC3\xA9"},
        {"\xE9", CHARCODE_LATIN1, CHARCODE_UCS2, std::string("\x00\xE9", 2)},
        {"\xE2\x82\xAC", CHARCODE_UTF8, CHARCODE_UNKNOWN, "\x1B\x65"},
        {"\xC3\xA7", CHARCODE_UTF8, CHARCODE_UNKNOWN, "\xE7"},
        {"\xC3\xA9", CHARCODE_UTF8, CHARCODE_GSM7, "\x05"},
        {"\x05\x10", CHARCODE_GSM7, CHARCODE_LATIN1, "\xE9 "},
        {"a", CHARCODE_LATIN1, CHARCODE_8BIT, ""},
        {"a", CHARCODE_LATIN1, CHARCODE_NUMERIC, ""},
        {"a", CHARCODE_LATIN1, 99, ""},
    };
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
        const Case &c = cases[k];
        vbuf_t b;
        vbuf_init0(&b);
        xstrcharset2(c.in.data(), (int)c.in.size(), c.from, c.to, &b);
        EXPECT_EQ(std::string((const char *)b.ptr, b.len), c.want) << "case " << k;
        vbuf_freeptr(&b);
    }
}

// Where recode would put a space, xstrshrink fails the whole call. The input is big-endian: 03 A9
// 20 AC is omega and euro, which GSM holds as 15 1B 65 and Latin-1 refuses because of the omega.
// The euro alone passes as A4 in Latin-1, but not in CHARCODE_8BIT.
TEST(Recode, Xstrshrink)
{
    struct Case {
        std::string ucs2;
        int desired;
        bool ok;
        std::string want;
    } cases[] = {
        {"\x03\xA9\x20\xAC", CHARCODE_GSM7, true, "\x15\x1B\x65"},
        {"\x03\xA9\x20\xAC", CHARCODE_LATIN1, false, ""},
        {"\x20\xAC", CHARCODE_LATIN1, true, "\xA4"},
        {std::string("\x00\x61\x00\x7C\x00\xE9", 6), CHARCODE_GSM7, true, "\x61\x1B\x40\x05"},
        {std::string("\x00\xE7", 2), CHARCODE_GSM7, false, ""},
        {std::string("\x00\xE7", 2), CHARCODE_LATIN1, true, "\xE7"},
        {std::string("\xFE\xFF\x00\xE9", 4), CHARCODE_8BIT, true, "\xE9"},
        {"\x20\xAC", CHARCODE_8BIT, false, ""},
        {"\xD8\x3D\xDE\x00", CHARCODE_LATIN1, false, ""},
        {std::string("\x00\x41\x00", 3), CHARCODE_LATIN1, false, ""},
        {"", CHARCODE_GSM7, true, ""},
    };
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
        const Case &c = cases[k];
        // Start values that show what a failed call touches: out must turn null, while len and
        // code keep their -5.
        char *out = (char *)"untouched";
        int len = -5, code = -5;
        int r = xstrshrink(c.ucs2.data(), (int)c.ucs2.size(), &out, &len, c.desired, &code);
        if (!c.ok) {
            EXPECT_EQ(r, -1) << "case " << k;
            EXPECT_EQ(out, nullptr) << "case " << k;
            EXPECT_EQ(len, -5) << "case " << k;
            EXPECT_EQ(code, -5) << "case " << k;
            continue;
        }
        ASSERT_EQ(r, 0) << "case " << k;
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out, len), c.want) << "case " << k;
        EXPECT_EQ(out[len], '\0');
        EXPECT_EQ(code, c.desired);
        kax_free(out);
    }
    char *out = (char *)"untouched";
    // Null input still clears out, and the call copes with null len and code pointers.
    EXPECT_EQ(xstrshrink(nullptr, 2, &out, nullptr, CHARCODE_GSM7, nullptr), -1);
    EXPECT_EQ(out, nullptr);
}

} // namespace
