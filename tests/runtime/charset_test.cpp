/*
 * Checks the character-set tables and conversions against hand-written values and against iconv as
 * an independent reference. The lookup tables between GSM, 7-bit text and Latin-1 come first, then
 * the readers that take one code point at a time from 16-bit or UTF-8 input, then the conversions
 * of whole buffers. Small helpers drain a reader into a vector or collect a conversion's output in
 * a string, so that each case is a plain comparison. The GSM round trip relies on the tables
 * tested before it to tell which characters must survive.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "runtime/charset.h"
#include "runtime/vbuftype.h"

namespace {

TEST(Charset, DefaultAlphabet)
{
    // Code 0x1B holds -2 because it is the escape to the extension table, not a character of its
    // own.
    struct Case {
        int code, cp;
    } cases[] = {
        {0x00, '@'},   {0x01, 0xA3},   {0x02, '$'},    {0x09, 0xC7},   {0x0A, '\n'},
        {0x0D, '\r'},  {0x10, 0x394},  {0x11, '_'},    {0x1A, 0x39E},  {0x1B, -2},
        {0x1F, 0xC9},  {0x24, 0xA4},   {0x40, 0xA1},   {0x5B, 0xC4},   {0x5F, 0xA7},
        {0x60, 0xBF},  {0x61, 'a'},    {0x7E, 0xFC},   {0x7F, 0xE0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gsm_to_unicode[c.code], c.cp) << std::hex << c.code;
}

TEST(Charset, ExtensionTable)
{
    // Every entry not set below must be -1, so a stray mapping fails as surely as a missing one.
    std::vector<int> want(128, -1);
    want[0x0A] = 0x0C;
    want[0x14] = '^';
    want[0x1B] = ' ';
    want[0x28] = '{';
    want[0x29] = '}';
    want[0x2F] = '\\';
    want[0x3C] = '[';
    want[0x3D] = '~';
    want[0x3E] = ']';
    want[0x40] = '|';
    // The euro sign does not fit in a byte, so despite the table's name its entries can exceed
    // 0xFF, and a conversion to Latin-1 has to check the range before storing one.
    want[0x65] = 0x20AC;
    for (int g = 0; g < 128; g++)
        EXPECT_EQ(gsm_to_iso88591_2[g], want[g]) << std::hex << g;
}

TEST(Charset, Latin1ToGsmInvertsTheAlphabet)
{
    int mapped = 0;
    for (int c = 0; c < 256; c++) {
        // The first table gives the GSM code, or a negative value when there is none. If it gives
        // the escape 0x1B, the second table holds the code that follows; otherwise the second is
        // -1. For example, the form feed 0x0C is 0x1B and then 0x0A.
        int first = iso88591_to_gsm[c];
        int second = iso88591_to_gsm2[c];
        if (first < 0) {
            EXPECT_EQ(second, -1) << c;
            continue;
        }
        mapped++;
        if (first == 0x1B) {
            ASSERT_GE(second, 0) << c;
            EXPECT_EQ(gsm_to_iso88591_2[second], c) << c;
        } else if (c == 0xA0) {
            // The no-break space shares the code of the ordinary space, so it is the one mapping
            // that cannot be inverted.
            EXPECT_EQ(first, 0x20);
        } else {
            EXPECT_EQ(second, -1) << c;
            EXPECT_EQ(gsm_to_unicode[first], c) << c;
        }
    }
    // 117 Latin-1 characters of the default alphabet, 9 behind the escape (the form feed
    // among them), and U+00A0.
    EXPECT_EQ(mapped, 127);
    // Several of these byte values are valid GSM codes with another meaning, such as 0x09 for
    // capital C cedilla, so they must not pass through unchanged.
    for (int c : {0x00, 0x09, 0x1B, 0x60, 0x7F, 0x80, 0xA2, 0xE7})
        EXPECT_EQ(iso88591_to_gsm[c], -1) << std::hex << c;
    EXPECT_EQ(iso88591_to_gsm2[0x0C], 0x0A);
    EXPECT_EQ(iso88591_to_gsm[0xA4], 0x24);
    EXPECT_EQ(iso88591_to_gsm[' '], 0x20);
}

TEST(Charset, SevenBitTable)
{
    for (int c = 0; c < 256; c++)
        EXPECT_EQ(sevenbit_to_gsm[c], c < 0x80 ? iso88591_to_gsm[c] : -1) << c;
    // This character has a GSM code in the Latin-1 table, which shows that the 7-bit table refuses
    // the upper half on purpose and not for want of a mapping.
    EXPECT_EQ(iso88591_to_gsm[0xE9], 0x05);
}

std::vector<int> read_ucs2(std::initializer_list<int> in)
{
    std::vector<unsigned char> bytes(in.begin(), in.end());
    conv_t conv;
    conv_init(&conv, bytes.data(), (int)bytes.size());
    std::vector<int> out;
    int ch;
    // A negative value marks the end of the input; code points are never negative.
    while ((ch = get_ucs2(&conv)) >= 0)
        out.push_back(ch);
    return out;
}

TEST(Charset, GetUcs2)
{
    // Without a mark the input is read as big-endian, and an odd last byte is dropped. Surrogate
    // halves pair in either order: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A
    // mark is judged after the current byte order is applied, so in little-endian text the bytes
    // FE FF read as FFFE and switch the order, while FF FE read as FEFF and are skipped.
    struct Case {
        std::vector<int> out;
        std::vector<int> want;
    } cases[] = {
        {read_ucs2({0xFF, 0xFE, 0x41, 0x00}), {0x41}},
        {read_ucs2({0xFE, 0xFF, 0x00, 0x41}), {0x41}},
        {read_ucs2({0x00, 0x41}), {0x41}},
        {read_ucs2({0x00, 0x41, 0x00}), {0x41}},
        {read_ucs2({}), {}},
        {read_ucs2({0xD8, 0x3D, 0xDE, 0x00}), {0x1F600}},
        {read_ucs2({0xDE, 0x00, 0xD8, 0x3D}), {0x1F600}},
        {read_ucs2({0xD8, 0x40, 0xDC, 0x00}), {0x20000}},
        {read_ucs2({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}), {0x1F600}},
        // Unpaired halves are lost; a second half of one kind replaces the first.
        {read_ucs2({0xD8, 0x3D}), {}},
        {read_ucs2({0xD8, 0x3D, 0x00, 0x41}), {0x41}},
        {read_ucs2({0xD8, 0x00, 0xD8, 0x3D, 0xDE, 0x00}), {0x1F600}},
        // Marks inside the text: FEFF is skipped, FFFE switches the byte order.
        {read_ucs2({0x00, 0x41, 0xFE, 0xFF, 0x00, 0x42}), {0x41, 0x42}},
        {read_ucs2({0x00, 0x41, 0xFF, 0xFE, 0x42, 0x00}), {0x41, 0x42}},
        {read_ucs2({0xFF, 0xFE, 0x41, 0x00, 0xFE, 0xFF, 0x00, 0x42}), {0x41, 0x42}},
        {read_ucs2({0xFF, 0xFE, 0x41, 0x00, 0xFF, 0xFE, 0x42, 0x00}), {0x41, 0x42}},
    };
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); k++)
        EXPECT_EQ(cases[k].out, cases[k].want) << "case " << k;
}

TEST(Charset, Ucs2Foreach)
{
    // The ninth byte is half a unit and must not reach the callback.
    const unsigned char in[] = {0xFE, 0xFF, 0x00, 0x41, 0xD8, 0x3D, 0xDE, 0x00, 0x00};
    std::vector<int> got;
    auto collect = [](void *obj, int ch) { ((std::vector<int> *)obj)->push_back(ch); };
    ucs2_foreach(in, sizeof(in), collect, &got);
    EXPECT_EQ(got, (std::vector<int>{0x41, 0x1F600}));
    // A null input, even with a non-zero length, and a null callback are both ignored, so the two
    // values collected above stay the only ones.
    ucs2_foreach(nullptr, 4, collect, &got);
    ucs2_foreach(in, sizeof(in), nullptr, &got);
    EXPECT_EQ(got.size(), 2u);
}

// The reference conversion; ok is false when iconv refuses the input.
std::string iconv_conv(const char *from, const char *to, const std::string &in, bool *ok = nullptr)
{
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, (iconv_t)-1) << from << " -> " << to;
    // Four output bytes for each input byte cover the widest case used here, an ASCII byte turned
    // into UTF-32; the 16 are slack.
    std::string out(in.size() * 4 + 16, '\0');
    char *ip = (char *)in.data(), *op = out.data();
    size_t il = in.size(), ol = out.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    // Success needs both a good return value and no input left over. On a refusal the text
    // converted so far is still returned.
    if (ok != nullptr)
        *ok = r != (size_t)-1 && il == 0;
    out.resize(out.size() - ol);
    return out;
}

// Runs a conversion into a fresh buffer and returns what it appended.
template <typename F>
std::string run(F f)
{
    vbuf_t b;
    vbuf_init0(&b);
    f(&b);
    // The string is built from pointer and length because the output may contain NUL bytes, as in
    // 00 41 for a 16-bit A.
    std::string out((const char *)b.ptr, b.len);
    vbuf_freeptr(&b);
    return out;
}

std::vector<unsigned> read_utf8(const std::string &in)
{
    conv_t conv;
    conv_init(&conv, in.data(), (int)in.size());
    std::vector<unsigned> out;
    unsigned ch;
    // The same value marks the end of the text and a malformed sequence, so a caller cannot tell
    // them apart. It lies far above the last code point, 0x10FFFF.
    while ((ch = get_utf8(&conv)) != (unsigned)-1)
        out.push_back(ch);
    return out;
}

TEST(Charset, GetUtf8)
{
    // A byte-order mark is skipped when text follows it but returned as U+FEFF when it is the
    // whole input. A malformed sequence ends the reading for good: in 41 C3 28 42 the final B is
    // never delivered.
    struct Case {
        std::string in;
        std::vector<unsigned> want;
    } cases[] = {
        {"\xEF\xBB\xBF\x41", {0x41}},
        {"\xEF\xBB\xBF", {0xFEFF}},
        {"\x41\xC3\x28\x42", {0x41}},
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {'a', 0xE9, 0x20AC, 0x1F600}},
        {"\xF4\x8F\xBF\xBF", {0x10FFFF}},
        {"\xED\x9F\xBF", {0xD7FF}},
        {"a\x80", {'a'}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(read_utf8(c.in), c.want);

    // Every alternative spelling and every cut-off sequence ends the text, as it does for
    // iconv; the NUL and the slash must not be reachable through an overlong form.
    const char *bad[] = {
        "\xC0\x80",             "\xC0\xAF",         "\xC1\xBF",         "\xE0\x80\xAF",
        "\xE0\x9F\xBF",        "\xF0\x80\x80\xAF", "\xF0\x8F\xBF\xBF", "\xED\xA0\x80",
        "\xED\xBF\xBF",        "\xF4\x90\x80\x80", "\xF7\xBF\xBF\xBF", "\xF8\x88\x80\x80\x80",
        "\xFC\x84\x80\x80\x80\x80", "\xFE",    "\xFF",              "\xC3",
        "\xE2\x82",             "\xF0\x9F\x98",    "\xE2\x28\xAC",
    };
    for (const char *b : bad) {
        // The leading x shows that good text before the bad sequence is still delivered.
        std::string in = std::string("x") + b;
        EXPECT_EQ(read_utf8(in), std::vector<unsigned>{'x'}) << in;
        bool ok = true;
        iconv_conv("UTF-8", "UTF-32BE", in, &ok);
        EXPECT_FALSE(ok) << in;
    }
    // A cut-off sequence is refused without looking past the given length.
    const unsigned char heap[] = {0x41, 0xE2, 0x82, 0xAC};
    conv_t conv;
    // The two bytes that would complete the euro sign lie just behind the given length of 2, so a
    // reader that ran over would return 0x20AC instead of the end value.
    conv_init(&conv, heap, 2);
    EXPECT_EQ(get_utf8(&conv), 0x41u);
    EXPECT_EQ(get_utf8(&conv), (unsigned)-1);
}

// All of Latin-1 against iconv, in every direction the conversions offer.
TEST(Charset, Latin1AgainstIconv)
{
    std::string latin1;
    for (int c = 0; c < 256; c++)
        latin1.push_back((char)c);
    std::string utf8 = iconv_conv("ISO-8859-1", "UTF-8", latin1);
    std::string ucs2 = iconv_conv("ISO-8859-1", "UCS-2BE", latin1);
    // 256 characters of two bytes each; the calls below pass 512 as a literal length and depend on
    // it.
    ASSERT_EQ(ucs2.size(), 512u);
    int n = (int)latin1.size();
    EXPECT_EQ(run([&](vbuf_t *b) { conv_latin1_to_ucs2(latin1.data(), n, b); }), ucs2);
    EXPECT_EQ(run([&](vbuf_t *b) { conv_ucs2_to_utf8(ucs2.data(), 512, b); }), utf8);
    EXPECT_EQ(run([&](vbuf_t *b) { conv_ucs2_to_latin1(ucs2.data(), 512, b); }), latin1);
    EXPECT_EQ(run([&](vbuf_t *b) { conv_utf8_to_latin1(utf8.data(), (int)utf8.size(), b, '?'); }),
              latin1);
    EXPECT_EQ(run([&](vbuf_t *b) { conv_utf8_to_ucs2(utf8.data(), (int)utf8.size(), b); }), ucs2);
}

// A sample of the basic plane and of the planes above it against iconv. The two marks
// U+FEFF and U+FFFE are left out: the readers treat them as byte-order marks.
TEST(Charset, UnicodeAgainstIconv)
{
    std::string bmp32, all32;
    auto put32 = [](std::string &s, unsigned cp) {
        for (int sh = 24; sh >= 0; sh -= 8)
            s.push_back((char)(cp >> sh));
    };
    for (unsigned cp = 0x20; cp <= 0xFFFF; cp += 37) {
        // Surrogate values are not characters, so UTF-32 cannot carry them.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFEFF || cp == 0xFFFE)
            continue;
        put32(bmp32, cp);
    }
    put32(bmp32, 0xFFFD);
    all32 = bmp32;
    for (unsigned cp = 0x10000; cp <= 0x10FFFF; cp += 4099)
        put32(all32, cp);
    put32(all32, 0x10FFFF);

    // The basic plane is compared on its own because UCS-2 in iconv has no surrogate pairs; the
    // full sample further down uses UTF-16 instead.
    std::string bmp_utf8 = iconv_conv("UTF-32BE", "UTF-8", bmp32);
    std::string bmp_ucs2 = iconv_conv("UTF-32BE", "UCS-2BE", bmp32);
    EXPECT_EQ(run([&](vbuf_t *b) { conv_utf8_to_ucs2(bmp_utf8.data(), (int)bmp_utf8.size(), b); }),
              bmp_ucs2);
    EXPECT_EQ(run([&](vbuf_t *b) { conv_ucs2_to_utf8(bmp_ucs2.data(), (int)bmp_ucs2.size(), b); }),
              bmp_utf8);

    std::string utf8 = iconv_conv("UTF-32BE", "UTF-8", all32);
    std::string utf16 = iconv_conv("UTF-32BE", "UTF-16BE", all32);
    // Guards against a sample that never leaves the basic plane. The second loop gives 256
    // characters and U+10FFFF one more, at four bytes each: 1028 bytes, above the 800 required.
    ASSERT_GT(utf16.size(), bmp_ucs2.size() + 4 * 200);
    EXPECT_EQ(run([&](vbuf_t *b) { conv_utf8_to_ucs2(utf8.data(), (int)utf8.size(), b); }), utf16);
    EXPECT_EQ(run([&](vbuf_t *b) { conv_ucs2_to_utf8(utf16.data(), (int)utf16.size(), b); }), utf8);
}

TEST(Charset, SingleConversions)
{
    auto bytes = [](std::initializer_list<int> l) { return std::string(l.begin(), l.end()); };
    // Each conversion runs while the array is being built, so a failure is reported by its index.
    // In the first case the bar takes two bytes, 1B 40, and the carriage return is dropped. In the
    // escape case, 41 and 80 map to nothing and the escape stays in force until 28 gives the
    // brace; the pair 1B 1B then gives a space, and 09 is read from the default alphabet again.
    struct Case {
        std::string got, want;
    } cases[] = {
        {run([](vbuf_t *b) { conv_iso88591_to_gsm("a|b\r\n", 5, b, '?'); }),
         bytes({0x61, 0x1B, 0x40, 0x62, 0x0A})},
        {run([](vbuf_t *b) { conv_7bit_to_gsm("a|b\r\n", 5, b, '?'); }),
         bytes({0x61, 0x1B, 0x40, 0x62, 0x0A})},
        // No GSM form: TAB, the grave accent, small c cedilla; 0xE9 has one, 7-bit text not.
        {run([](vbuf_t *b) { conv_iso88591_to_gsm("\t`\xE7\xE9\xA0", 5, b, '?'); }),
         bytes({'?', '?', '?', 0x05, 0x20})},
        {run([](vbuf_t *b) { conv_7bit_to_gsm("\xE9" "a", 2, b, '?'); }), "?a"},
        {run([](vbuf_t *b) { conv_utf8_to_gsm("{", 1, b, '?'); }), bytes({0x1B, 0x28})},
        {run([](vbuf_t *b) { conv_utf8_to_gsm("\xCE\xA9\xE2\x82\xAC\xC3\xA9", 7, b, '?'); }),
         bytes({'?', '?', 0x05})},
        {run([](vbuf_t *b) { conv_gsm_to_iso88591("\x10", 1, b, '?'); }), "?"},
        {run([](vbuf_t *b) { conv_gsm_to_iso88591("\x1B\x65", 2, b, '?'); }), "?"},
        // The escape holds over dropped codes until one maps.
        {run([](vbuf_t *b) { conv_gsm_to_iso88591("A\x1B\x41\x80\x28\x1B\x1B\x09", 8, b, '?'); }),
         "A{ \xC7"},
        {run([](vbuf_t *b) { conv_gsm_to_iso88591("a\x1B\x0A" "b", 4, b, '?'); }), "a\fb"},
        {run([](vbuf_t *b) {
             // This conversion takes no replacement character. Characters outside Latin-1 vanish
             // at the start of the text, and the run of two between A and B becomes a single
             // space.
             conv_ucs2_to_latin1("\x4E\x2D\x00\x41\x4E\x2D\x4E\x2E\x00\x42", 10, b);
         }),
         "A B"},
        // Above U+FFFF: a surrogate pair, not the low 16 bits.
        {run([](vbuf_t *b) { conv_utf8_to_ucs2("\xEF\xBB\xBF\xF0\x9F\x98\x80", 7, b); }),
         bytes({0xD8, 0x3D, 0xDE, 0x00})},
        {run([](vbuf_t *b) { conv_utf8_to_ucs2("A\xEF\xBB\xBF", 4, b); }), bytes({0x00, 0x41})},
        // Input cut short inside a character, and an odd 16-bit length.
        {run([](vbuf_t *b) { conv_utf8_to_ucs2("A\xE2\x82\xAC", 3, b); }), bytes({0x00, 0x41})},
        {run([](vbuf_t *b) { conv_utf8_to_latin1("\xC3\xA9\xE2\x82\xACZ\xC0\x80Z", 9, b, '?'); }),
         "\xE9?Z"},
        {run([](vbuf_t *b) { conv_ucs2_to_utf8("\xD8\x3D\xDE\x00\x00\x41\x00", 7, b); }),
         "\xF0\x9F\x98\x80" "A"},
        {run([](vbuf_t *b) {
             // All four calls share one buffer, so a single byte written for a null input by one
             // of them would fail the case.
             conv_ucs2_to_utf8(nullptr, 4, b);
             conv_utf8_to_gsm(nullptr, 4, b, '?');
             conv_gsm_to_iso88591(nullptr, 4, b, '?');
             conv_latin1_to_ucs2(nullptr, 4, b);
         }),
         ""},
    };
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); k++)
        EXPECT_EQ(cases[k].got, cases[k].want) << "case " << k;
}

// Every Latin-1 character goes to GSM and back unchanged, or becomes the replacement
// character when the alphabet lacks it.
TEST(Charset, GsmRoundTrip)
{
    for (int c = 0; c < 256; c++) {
        // Built with an explicit count so that the NUL character is a text of one byte.
        std::string latin1(1, (char)c);
        std::string utf8 = iconv_conv("ISO-8859-1", "UTF-8", latin1);
        std::string gsm =
            run([&](vbuf_t *b) { conv_utf8_to_gsm(utf8.data(), (int)utf8.size(), b, '?'); });
        if (iso88591_to_gsm[c] < 0) {
            EXPECT_EQ(gsm, "?") << c;
            continue;
        }
        if (c != '\r') { // dropped by the Latin-1 conversion
            // The UTF-8 and Latin-1 routes to GSM must agree. The carriage return is exempt
            // because the UTF-8 route keeps it, as the trip back below confirms.
            EXPECT_EQ(gsm, run([&](vbuf_t *b) { conv_iso88591_to_gsm(latin1.data(), 1, b, '?'); }))
                << c;
        }
        std::string back =
            run([&](vbuf_t *b) { conv_gsm_to_iso88591(gsm.data(), (int)gsm.size(), b, '?'); });
        EXPECT_EQ(back, c == 0xA0 ? " " : latin1) << c;
    }
}

TEST(Charset, Names)
{
    // Code 0 has a name of its own, spelled in capitals, while a code without a name, such as 5 or
    // -1, gives "Unknown".
    struct Case {
        int code;
        const char *name;
    } names[] = {{0, "UNKNOWN"},     {1, "GSM-7"}, {2, "8BIT"},  {3, "ISO-8859-1"},
                 {4, "UCS2"},        {16, "NUMERIC"}, {32, "UTF8"}, {5, "Unknown"}, {-1, "Unknown"}};
    for (const auto &n : names)
        EXPECT_STREQ(charset_name(n.code), n.name);
    // Numbers follow the C prefixes, so 0x10 is 16 and 010 is 8, and trailing characters as in 4x
    // make the text invalid. Names ignore case and may omit the hyphen. Parsing does not invert
    // charset_name: NUMERIC and UNKNOWN are refused.
    struct Parse {
        const char *text;
        int want;
    } parses[] = {
        {"utf-8", 32},  {"Utf8", 32},     {"UTF-8", 32},  {"0x10", 16},    {"010", 8},
        {"", 0},        {"7", 7},         {"ia5", 1},     {"gsm-7", 1},    {"GSM7", 1},
        {"8bit", 2},    {"latin-1", 3},   {"Latin1", 3},  {"iso-8859-1", 3}, {"ucs-2", 4},
        {"UCS2", 4},    {"NUMERIC", -1},  {"UNKNOWN", -1}, {"4x", -1},     {"utf-16", -1},
        {nullptr, -1},
    };
    // The message needs the null check because a null C string must not be streamed.
    for (const auto &p : parses)
        EXPECT_EQ(charcode_parse(p.text), p.want) << (p.text ? p.text : "(null)");
}

} // namespace
