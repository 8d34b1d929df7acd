/*
 * Exercises the functions that append formatted or escaped text to a growable buffer, comparing
 * the bytes produced with exact expected strings. A typical test walks a table of cases, gives
 * each case a fresh TestBuf, hands its inner b to the appender and reads the result back through
 * str(). Later tests turn to what spans several appenders: the length cap, input that lies in the
 * very buffer being written to, and a null buffer. Expected values are built as std::string where
 * they hold NUL bytes, since a C string would end at the first one.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/vbufappend.h"
#include "support/httpclient.h"
#include "support/testutil.h"

namespace {

// Builds a string from byte values, so that NUL and bytes above 127 can be listed plainly. A
// literal holding a NUL would be cut there when converted to std::string. Taking int avoids the
// narrowing errors that values such as 0xFF would cause in a list of char.
std::string bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int c : v)
        s.push_back((char)c);
    return s;
}

TEST(VbufAppend, AppendInt0)
{
    // len is a minimum width that counts the minus sign: -7 at width 3 gives "-07", and INT64_MIN
    // at 22 gives the sign, two zeros and 19 digits. A number wider than len is never cut, as 1234
    // at width 2 shows. Width 254 is the largest that works; at 255 nothing is written and the
    // result is 0. INT64_MIN is listed because its magnitude does not fit in int64_t.
    struct Case {
        int64_t val;
        int len;
        std::string want;
    } cases[] = {
        {7, 3, "007"},
        {-7, 3, "-07"},
        {1234, 2, "1234"},
        {0, -1, "0"},
        {0, 0, "0"},
        {5, 1, "5"},
        {42, -1, "42"},
        {7, 2, "07"},
        {999, -1, "999"},
        {1000, -1, "1000"},
        {12, 5, "00012"},
        {-5, 1, "-5"},
        {-5, -1, "-5"},
        {INT64_MAX, -1, "9223372036854775807"},
        {INT64_MIN, -1, "-9223372036854775808"},
        {INT64_MIN, 22, "-009223372036854775808"},
        {7, 255, ""},
        {7, 254, std::string(253, '0') + "7"},
    };
    for (const auto &c : cases) {
        TestBuf b;
        EXPECT_EQ(vbuf_appendint0(&b.b, c.val, c.len), (int)c.want.size());
        EXPECT_EQ(b.str(), c.want) << c.val << " width " << c.len;
    }
    TestBuf b;
    vbuf_appendint(&b.b, -12);
    // 3000000000 does not fit in 32 bits, so a value narrowed to int on the way would show. The
    // two numbers join without a separator.
    vbuf_appendint64(&b.b, 3000000000LL);
    EXPECT_EQ(b.str(), "-123000000000");
}

TEST(VbufAppend, AppendIntHex)
{
    // Too large a width is handled differently here than in the decimal case: 100 is lowered to
    // 64, giving 63 zeros and the digit, instead of writing nothing. Widths of 0 and -1 mean no
    // padding, yet the value 0 still gives one digit.
    struct Case {
        uint64_t val;
        int len;
        std::string want;
    } cases[] = {
        {255, 4, "00FF"},
        {0, 0, "0"},
        {0xABCDEF, -1, "ABCDEF"},
        {UINT64_MAX, 0, "FFFFFFFFFFFFFFFF"},
        {1, 100, std::string(63, '0') + "1"},
    };
    for (const auto &c : cases) {
        TestBuf b;
        vbuf_append_int_hex(&b.b, c.val, c.len);
        EXPECT_EQ(b.str(), c.want) << c.val;
    }
}

TEST(VbufAppend, AppendAmount)
{
    // d counts billionths, so 250000000 prints as .25 once trailing zeros are dropped, while
    // 50000000 needs a leading zero and prints as .05. With i at 0 the sign can only come from d,
    // hence "-0.5" for 0 and -500000000. INT32_MIN has no positive counterpart in 32 bits, which
    // catches code that negates i before printing.
    struct Case {
        int32_t i, d;
        const char *want;
    } cases[] = {
        {3, 0, "3"},
        {0, 250000000, "0.25"},
        {-2, -50000000, "-2.05"},
        {1, 500000000, "1.5"},
        {-1, -500000000, "-1.5"},
        {0, -500000000, "-0.5"},
        {0, 1, "0.000000001"},
        {INT32_MIN, -999999999, "-2147483648.999999999"},
        {0, 0, "0"},
    };
    for (const auto &c : cases) {
        TestBuf b;
        amount_t a{c.i, c.d};
        vbuf_appendamount(&b.b, &a);
        EXPECT_EQ(b.str(), c.want) << c.i << "/" << c.d;
    }
}

TEST(VbufAppend, StringsAndIntegers)
{
    TestBuf b;
    // The null third argument adds nothing, just as the empty middle string in the next call does;
    // that is why -1 and 22 run together as "-122".
    vbuf_append_s_i_s(&b.b, "id=", 5, nullptr);
    vbuf_append_s_i_s_i_s(&b.b, ";", -1, "", 22, "!");
    EXPECT_EQ(b.str(), "id=5;-122!");
}

// Takes the calendar year and a month from 1 to 12, and shifts them to the struct tm convention of
// years since 1900 and months from 0. The fields not set here stay zero. Nothing is normalised, so
// a leap second such as 23:59:60 reaches the formatter unchanged.
struct tm make_tm(int year, int mon, int mday, int hour, int min, int sec, long gmtoff)
{
    struct tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_gmtoff = gmtoff;
    return t;
}

TEST(VbufAppend, DatesWithFullYearAndTimezone)
{
    // t.tm_gmtoff is in seconds east of UTC: 3600 becomes +01:00, -19800 is 5 * 3600 + 30 * 60
    // west and becomes -05:30, and 0 becomes Z. Year 5 checks that the year is padded to four
    // digits.
    struct Case {
        struct tm t;
        char sep;
        bool tz;
        const char *want;
    } cases[] = {
        {make_tm(2026, 3, 3, 9, 5, 7, 3600), 'T', true, "2026-03-03T09:05:07+01:00"},
        {make_tm(2026, 3, 3, 9, 5, 7, 0), 'T', true, "2026-03-03T09:05:07Z"},
        {make_tm(2026, 3, 3, 9, 5, 7, -19800), 'T', true, "2026-03-03T09:05:07-05:30"},
        {make_tm(2026, 12, 31, 23, 59, 60, 0), ' ', false, "2026-12-31 23:59:60"},
        // The century is written as it is, not assumed to be 20.
        {make_tm(1999, 1, 2, 0, 0, 0, 0), ' ', false, "1999-01-02 00:00:00"},
        {make_tm(2100, 1, 2, 0, 0, 0, 0), ' ', false, "2100-01-02 00:00:00"},
        {make_tm(5, 1, 2, 0, 0, 0, 0), ' ', false, "0005-01-02 00:00:00"},
    };
    for (const auto &c : cases) {
        TestBuf b;
        if (c.tz)
            vbuf_appendtm_with_timezone(&b.b, &c.t, c.sep);
        else
            vbuf_appendtm(&b.b, &c.t, c.sep);
        EXPECT_EQ(b.str(), c.want);
    }
}

TEST(VbufAppend, HumanDeltaTime)
{
    // 93784 is 86400 + 2 * 3600 + 3 * 60 + 4, so it uses all four units. Units that are zero are
    // left out, as in 3601 with no minutes, and a count of one takes the singular. Zero seconds
    // writes nothing at all.
    struct Case {
        const char *before;
        int64_t seconds;
        const char *want;
    } cases[] = {
        {"", 93784, "1 day, 2 hours, 3 minutes, 4 seconds"},
        {"", 7200, "2 hours"},
        {"", 0, ""},
        {"", 1, "1 second"},
        {"", 61, "1 minute, 1 second"},
        {"", 172800, "2 days"},
        {"", 3601, "1 hour, 1 second"},
        {"up: ", 120, "up: 2 minutes"},
        // Only what this call wrote is trimmed.
        {"a, ", 0, "a, "},
    };
    for (const auto &c : cases) {
        TestBuf b;
        vbuf_append(&b.b, c.before);
        // The result is the length of the whole buffer, not of the added part: "up: " followed by
        // "2 minutes" returns 13.
        EXPECT_EQ(vbuf_append_human_delta_time(&b.b, c.seconds), (int)strlen(c.want));
        EXPECT_EQ(b.str(), c.want) << c.seconds;
    }
}

TEST(VbufAppend, HexDumpIgnoresMaxlen)
{
    TestBuf b;
    // The limit of 2 would cut the dump to a single byte if it applied; all four input bytes must
    // still give eight digits.
    vbuf_setmaxlen(&b.b, 2);
    const unsigned char data[] = {0x01, 0xAB, 0x00, 0xFF};
    EXPECT_EQ(vbuf_appendhex2(&b.b, data, 4), 8);
    EXPECT_EQ(b.str(), "01AB00FF");
    // A null text returns 0 even though the buffer already holds eight characters.
    EXPECT_EQ(vbuf_appendhex(&b.b, nullptr), 0);

    TestBuf c;
    vbuf_appendhex(&c.b, "Hi");
    vbuf_append_vbuf_hex(&c.b, &b.b); // hex of the hex text
    EXPECT_EQ(c.str(), "4869" "3031414230304646");
}

TEST(VbufAppend, InitFromHex)
{
    // len is what the caller claims, and may differ from the real size of hex. An odd number of
    // digits gives nothing, whether len itself is odd or the text ends early, as with "414" and
    // 1000. A pair with a bad digit becomes a zero byte and decoding goes on, so "4G41" gives 00
    // 41. In the last row the NUL inside the text ends the input before "42".
    struct Case {
        std::string hex; // the NUL after it is part of the input
        int len;
        std::string want;
    } cases[] = {
        {"4142", 4, "AB"},
        {"414", 3, ""},
        {"4142", 3, ""},
        {"", 0, ""},
        {"4142", -2, ""},
        {"4G41", 4, bytes({0x00, 0x41})},
        // A claimed length beyond the text stops at its NUL.
        {"4142", 1000, "AB"},
        {"414", 1000, ""},
        {"41", INT_MAX - 1, "A"},
        {std::string("41\0" "42", 5), 6, "A"},
    };
    for (const auto &c : cases) {
        TestBuf b;
        // Decoding replaces the content instead of adding to it. The old text must be gone even in
        // the rows where the input is refused and the expected result is empty.
        vbuf_append(&b.b, "old content");
        // Exactly sized on the heap, so any overread is caught.
        std::vector<char> in(c.hex.begin(), c.hex.end());
        in.push_back(0);
        EXPECT_EQ(vbuf_init_from_hex(&b.b, in.data(), c.len), (int)c.want.size()) << c.hex;
        EXPECT_EQ(b.str(), c.want) << c.hex;
    }
    // Input with no NUL at all, read for exactly its length.
    std::vector<char> raw = {'6', '1', '6', '2'};
    TestBuf b;
    EXPECT_EQ(vbuf_init_from_hex(&b.b, raw.data(), (int)raw.size()), 2);
    EXPECT_EQ(b.str(), "ab");
    // The buffer holds "ab" at this point, so the check below shows that null input empties it
    // too.
    EXPECT_EQ(vbuf_init_from_hex(&b.b, nullptr, 4), 0);
    EXPECT_EQ(b.str(), "");
}

TEST(VbufAppend, UrlData)
{
    // Letters, digits and the underscore pass through and a space becomes "+". The characters ".",
    // "-" and "~" are escaped as well, which is stricter than RFC 3986 requires. Bytes are escaped
    // one by one with no character set conversion, so \xE4 is %E4.
    struct Case {
        std::string in;
        const char *want;
    } cases[] = {
        {"a b&c=\xE4", "a+b%26c%3D%E4"},
        {".-~_Az09", "%2E%2D%7E_Az09"},
        {bytes({'a', 0, 0xFF}), "a%00%FF"},
    };
    for (const auto &c : cases) {
        TestBuf b;
        vbuf_appendurldata2(&b.b, c.in.data(), (int)c.in.size());
        EXPECT_EQ(b.str(), c.want);
    }
    TestBuf b;
    vbuf_appendurldata(&b.b, "x y");
    vbuf_appendurldata(&b.b, nullptr);
    // Source and target are the same buffer. Only the content from before the call is encoded, so
    // "x+y" gains "x%2By" and the new text is not read again.
    vbuf_append_vbuf_urldata(&b.b, &b.b);
    EXPECT_EQ(b.str(), "x+yx%2By");
}

TEST(VbufAppend, MaxlenCapsEscapedOutput)
{
    // The three escapers share one signature, which lets a single loop check them through a
    // function pointer.
    struct Case {
        const char *name;
        int (*fn)(vbuf_t *, const void *, int);
    } cases[] = {
        {"url", vbuf_appendurldata2},
        {"cdata", vbuf_appendcdata2},
        {"json", vbuf_append_json},
    };
    // 700 bytes exceed the cap of 301 even if none is escaped. As "%26" takes 3 characters and
    // "&amp;" takes 5, and 301 is one more than a multiple of both, the cap falls inside an escape
    // for those two and must still be reached exactly.
    std::string in(700, '&');
    for (const auto &c : cases) {
        TestBuf b;
        vbuf_setmaxlen(&b.b, 301);
        EXPECT_EQ(c.fn(&b.b, in.data(), (int)in.size()), 301) << c.name;
        EXPECT_EQ(b.b.len, 301u) << c.name;
    }
}

TEST(VbufAppend, XmlCharacterData)
{
    // Bytes are taken as ISO-8859-1, where the byte value equals the code point, so \xE9 is
    // written as &#xE9;. Tab, CR and LF become references because an XML parser would otherwise
    // normalise them, to spaces in attributes and to LF for line ends. Both quote characters are
    // escaped, so the output also fits inside an attribute.
    struct Case {
        std::string in;
        const char *want;
    } cases[] = {
        {"\xE9", "&#xE9;"},
        {"\t", "&#x9;"},
        {"\n", "&#xA;"},
        {"<a href=\"x\">&'", "&lt;a href=&quot;x&quot;&gt;&amp;&apos;"},
        {"plain\x7F", "plain\x7F"},
        {"\r", "&#xD;"},
        // Control characters XML 1.0 cannot carry, not even as references.
        {bytes({'a', 0, 'b', 0x01, 0x1B, 0x1F}), "a&#xFFFD;b&#xFFFD;&#xFFFD;&#xFFFD;"},
    };
    for (const auto &c : cases) {
        TestBuf b;
        vbuf_appendcdata2(&b.b, c.in.data(), (int)c.in.size());
        EXPECT_EQ(b.str(), c.want);
    }
    TestBuf b;
    vbuf_appendcdata(&b.b, "<");
    // Appending the buffer to itself escapes the "&" of the existing "&lt;" again, giving
    // "&amp;lt;" behind it.
    vbuf_appendcdatabuf(&b.b, &b.b);
    EXPECT_EQ(b.str(), "&lt;&amp;lt;");

    TestBuf u;
    // Big-endian 16-bit units. The leading FE FF is a byte order mark and leaves no output. D83D
    // DE00 is a surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as one
    // reference.
    std::string ucs2 = bytes({0xFE, 0xFF, 0x00, 0xE9, 0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x3C});
    vbuf_append_ucs2_cdata2(&u.b, ucs2.data(), (int)ucs2.size());
    EXPECT_EQ(u.str(), "&#xE9;&#x1F600;&lt;");

    // The non-character U+FFFF is replaced too.
    TestBuf w;
    std::string odd = bytes({0xFE, 0xFF, 0x00, 0x41, 0xFF, 0xFF});
    vbuf_append_ucs2_cdata2(&w.b, odd.data(), (int)odd.size());
    EXPECT_EQ(w.str(), "A&#xFFFD;");
}

// Every byte and a sample of 16-bit characters, written as character data, make a document
// that xmllint (libxml2) reads: the oracle is not ours.
TEST(VbufAppend, XmlCharacterDataIsAlwaysWellFormed)
{
    if (!program_installed("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    std::string all;
    for (int c = 0; c < 256; c++)
        all += (char)c;
    std::string ucs2 = bytes({0xFE, 0xFF});
    // Values at the edges of what XML 1.0 allows. Order matters: 0xD800 directly followed by
    // 0xDFFF reads as a surrogate pair, U+103FF, so moving either one changes what is tested.
    for (unsigned ch : {0x0u, 0x8u, 0xBu, 0x1Fu, 0x7Fu, 0xD7FFu, 0xD800u, 0xDFFFu, 0xE000u,
                        0xFFFDu, 0xFFFEu, 0xFFFFu}) {
        ucs2 += (char)(ch >> 8);
        ucs2 += (char)(ch & 0xFF);
    }
    TestBuf b;
    // The same bytes go into an attribute value and into element content, because the two places
    // break on different characters: a bare quote ends the attribute but is harmless in content.
    vbuf_append(&b.b, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><d a=\"");
    vbuf_appendcdata2(&b.b, all.data(), (int)all.size());
    vbuf_append(&b.b, "\">");
    vbuf_appendcdata2(&b.b, all.data(), (int)all.size());
    vbuf_append_ucs2_cdata2(&b.b, ucs2.data(), (int)ucs2.size());
    vbuf_append(&b.b, "</d>");
    ProgramRun run = run_program({"xmllint", "--noout", "-"},
                                 std::string((const char *)b.b.ptr, b.b.len));
    EXPECT_EQ(run.code, 0) << run.err;
}

TEST(VbufAppend, Json)
{
    struct Case {
        std::string in;
        const char *want;
    } cases[] = {
        {"\n", "\\n"},
        {"\"", "\\\""},
        {"\xE9", "\\u00E9"},
        {"/\\", "\\/\\\\"},
        {"\b\f\r\t", "\\b\\f\\r\\t"},
        {"\x01\x1F", "\\u0001\\u001F"},
        {"ok \x7F", "ok \x7F"},
        {bytes({0}), "\\u0000"},
    };
    for (const auto &c : cases) {
        TestBuf b;
        vbuf_append_json(&b.b, c.in.data(), (int)c.in.size());
        EXPECT_EQ(b.str(), c.want);
    }
    TestBuf b;
    // A length of -1 means up to the NUL. The second call then escapes the backslash and the quote
    // that the first one wrote, so its part has three backslashes before the quote.
    vbuf_append_json(&b.b, "a\"b", -1);
    vbuf_append_vbuf_json(&b.b, &b.b);
    EXPECT_EQ(b.str(), "a\\\"ba\\\\\\\"b");
}

TEST(VbufAppend, JsonFromUcs2)
{
    struct Case {
        unsigned int ch;
        std::string want;
    } cases[] = {
        {0x1F600, bytes({0xF0, 0x9F, 0x98, 0x80})},
        {0x4E2D, "\\u4E2D"},
        {0xFFFF, "\\uFFFF"},
        {0x41, "A"},
        {0x110000, ""},
    };
    for (const auto &c : cases) {
        TestBuf b;
        vbuf_append_json_from_ucs2_char(&b.b, c.ch);
        EXPECT_EQ(b.str(), c.want) << std::hex << c.ch;
    }
    TestBuf b;
    std::string ucs2 = bytes({0x00, 0x41, 0x4E, 0x2D, 0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x0A});
    vbuf_append_json_from_ucs2(&b.b, ucs2.data(), (int)ucs2.size());
    EXPECT_EQ(b.str(), "A\\u4E2D" + bytes({0xF0, 0x9F, 0x98, 0x80}) + "\\n");
}

TEST(VbufAppend, LongInputCrossesStagingBlocks)
{
    // Each byte grows to six characters, 1800 in total, so an escape lost, split or repeated at a
    // block edge changes the result.
    std::string in(300, '\xE9');
    TestBuf b;
    vbuf_append_json(&b.b, in.data(), (int)in.size());
    std::string want;
    for (int k = 0; k < 300; k++)
        want += "\\u00E9";
    EXPECT_EQ(b.str(), want);
}

TEST(VbufAppend, SingleCharacters)
{
    // UTF-16 comes out big-endian and without a byte order mark. For 0x1F600, subtracting 0x10000
    // leaves 0xF600; its upper ten bits are 0x3D and its lower ten 0x200, giving D83D DE00. A lone
    // surrogate such as 0xD800 is encoded like any other value, not refused.
    struct Case {
        unsigned int ch;
        std::string utf8, utf16;
    } cases[] = {
        {0x41, "A", bytes({0x00, 0x41})},
        {0xE9, bytes({0xC3, 0xA9}), bytes({0x00, 0xE9})},
        {0x20AC, bytes({0xE2, 0x82, 0xAC}), bytes({0x20, 0xAC})},
        {0xD800, bytes({0xED, 0xA0, 0x80}), bytes({0xD8, 0x00})},
        {0x1F600, bytes({0xF0, 0x9F, 0x98, 0x80}), bytes({0xD8, 0x3D, 0xDE, 0x00})},
        {0x20000, bytes({0xF0, 0xA0, 0x80, 0x80}), bytes({0xD8, 0x40, 0xDC, 0x00})},
        {0x10FFFF, bytes({0xF4, 0x8F, 0xBF, 0xBF}), bytes({0xDB, 0xFF, 0xDF, 0xFF})},
        {0x110000, "", ""},
    };
    for (const auto &c : cases) {
        TestBuf a, b;
        vbuf_append_utf8(&a.b, c.ch);
        vbuf_append_utf16(&b.b, c.ch);
        EXPECT_EQ(a.str(), c.utf8) << std::hex << c.ch;
        EXPECT_EQ(b.str(), c.utf16) << std::hex << c.ch;
    }
}

TEST(VbufAppend, Gsm7)
{
    // Characters of the GSM extension table take two bytes, the first being 0x1B. "@" has code 0,
    // so an appended NUL is real output. A character without a code adds nothing, not a
    // substitute: 0xC7 has one, but its lower case form 0xE7 does not, and the case is not changed
    // to make it fit.
    struct Case {
        unsigned int ch;
        std::string want;
    } cases[] = {
        {'{', bytes({0x1B, 0x28})},
        {'^', bytes({0x1B, 0x14})},
        {'|', bytes({0x1B, 0x40})},
        {'A', "A"},
        {'@', bytes({0x00})},
        {'$', bytes({0x02})},
        {'\n', "\n"},
        {0xC7, bytes({0x09})},
        {0xA0, " "},
        {0x03A9, bytes({0x15})},
        {0x0394, bytes({0x10})},
        {0x039E, bytes({0x1A})},
        {0x20AC, bytes({0x1B, 0x65})},
        {0xE7, ""},
        {'`', ""},
        {'\t', ""},
        {0x4E2D, ""},
        {0x03B1, ""},
    };
    for (const auto &c : cases) {
        TestBuf b;
        vbuf_append_gsm7(&b.b, c.ch);
        EXPECT_EQ(b.str(), c.want) << std::hex << c.ch;
    }
}

TEST(VbufAppend, Escaped)
{
    TestBuf b;
    // The escape character is escaped too, although the list "ab" does not name it: "a", "%" and
    // "b" give "%a", "%%" and "%b".
    vbuf_appendescaped(&b.b, "a%b", '%', "ab");
    EXPECT_EQ(b.str(), "%a%%%b");

    TestBuf c;
    std::string in = bytes({'x', '\\', 0, 'y'});
    // Without a list, the escape character and NUL are still escaped. The NUL stays in the output
    // as a raw byte behind its backslash.
    vbuf_appendescaped2(&c.b, in.data(), (int)in.size(), '\\', nullptr);
    EXPECT_EQ(c.str(), bytes({'x', '\\', '\\', '\\', 0, 'y'}));
}

TEST(VbufAppend, Replacing)
{
    // An empty or null needle leaves the text unchanged, and a null replacement deletes the
    // matches. Matching runs left to right without overlap, so "aXXXb" loses its first two X.
    // Replaced text is not searched again, or "X" to "XX" would never end.
    struct Case {
        const char *src, *needle, *rep, *want;
    } cases[] = {
        {"aXbXc", "X", "YY", "aYYbYYc"},
        {"aXbXc", "", "YY", "aXbXc"},
        {"aXbXc", nullptr, "YY", "aXbXc"},
        {"aXXXb", "XX", "-", "a-Xb"},
        {"aXb", "X", nullptr, "ab"},
        {"XX", "X", "XX", "XXXX"},
        {"abc", "abcd", "-", "abc"},
        {"", "X", "Y", ""},
    };
    for (const auto &c : cases) {
        TestBuf b;
        vbuf_append_replacing(&b.b, c.src, -1, c.needle, c.rep);
        EXPECT_EQ(b.str(), c.want) << c.src << " " << (c.needle ? c.needle : "(null)");
    }
    TestBuf b;
    vbuf_append_replacing(&b.b, nullptr, 3, "X", "Y");
    vbuf_append_replacing(&b.b, "aXbX", 3, "X", "Y"); // only the first three bytes
    vbuf_appendbuf_replacing(&b.b, &b.b, "Y", "ZZ");
    EXPECT_EQ(b.str(), "aYbaZZb");
}

TEST(VbufAppend, SmallTransforms)
{
    TestBuf b;
    vbuf_appendstripcr2(&b.b, "a\r\nb\r", -1);
    vbuf_append_lower(&b.b, "AbC-\xC9", -1);
    vbuf_append_lower(&b.b, nullptr, 3);
    EXPECT_EQ(b.str(), "a\nbabc-\xC9"); // the C locale leaves bytes above 127 alone

    TestBuf t;
    // The NUL is data here, so the seven bytes need an explicit length. Deleting three separators
    // leaves four bytes, which is the result below; the scan must pass the NUL to reach the last
    // comma.
    vbuf_append2(&t.b, "a,b;\0c,", 7);
    EXPECT_EQ(vbuf_tr_d(&t.b, ",;"), 4);
    EXPECT_EQ(t.str(), bytes({'a', 'b', 0, 'c'}));
    EXPECT_EQ(vbuf_tr_d(&t.b, nullptr), 0);
    EXPECT_EQ(vbuf_tr_d(nullptr, ","), 0);
}

TEST(VbufAppend, InputInsideTheBufferItself)
{
    // Growing the buffer moves its data; the appenders must not read the old block.
    // The content starts on the heap, so growing frees the old block.
    const char *text = "0123456789abcdefghi\xE9";
    TestBuf b;
    vbuf_append(&b.b, text);
    vbuf_append_json(&b.b, b.b.ptr, (int)b.b.len);
    EXPECT_EQ(b.str(), std::string(text) + "0123456789abcdefghi\\u00E9");

    TestBuf h;
    vbuf_append(&h.b, "abcdefghijklmnopq");
    vbuf_appendhex2(&h.b, h.b.ptr, (int)h.b.len);
    EXPECT_EQ(h.str(), "abcdefghijklmnopq" "6162636465666768696A6B6C6D6E6F7071");

    TestBuf r;
    vbuf_append(&r.b, "aXbXcXdXeXfXgXhXi");
    vbuf_appendbuf_replacing(&r.b, &r.b, "X", "-----");
    EXPECT_EQ(r.str(), "aXbXcXdXeXfXgXhXi" "a-----b-----c-----d-----e-----f-----g-----h-----i");

    // The replacement itself taken from the buffer, read again after each growth.
    TestBuf q;
    vbuf_append(&q.b, "=================");
    // The replacement must stay the 17 characters present before the call. Read from the live
    // buffer up to its NUL, it would take in the text already appended and lengthen at each match.
    vbuf_append_replacing(&q.b, "aXbXcXd", -1, "X", (const char *)q.b.ptr);
    EXPECT_EQ(q.str(), std::string(17, '=') + "a" + std::string(17, '=') + "b" +
                           std::string(17, '=') + "c" + std::string(17, '=') + "d");

    // Hex text decoded in place replaces the content it was read from.
    TestBuf x;
    vbuf_append(&x.b, "41424344454647484950");
    EXPECT_EQ(vbuf_init_from_hex(&x.b, (const char *)x.b.ptr, (int)x.b.len), 10);
    EXPECT_EQ(x.str(), "ABCDEFGHIP");
}

TEST(VbufAppend, NullBufferIsIgnored)
{
    amount_t a{1, 0};
    struct tm t{};
    // The other arguments are valid, so the result of 0 can only come from the null buffer.
    EXPECT_EQ(vbuf_appendint0(nullptr, 5, 2), 0);
    EXPECT_EQ(vbuf_append_int_hex(nullptr, 5, 2), 0);
    EXPECT_EQ(vbuf_appendamount(nullptr, &a), 0);
    EXPECT_EQ(vbuf_appendtm_with_timezone(nullptr, &t, ' '), 0);
    EXPECT_EQ(vbuf_append_human_delta_time(nullptr, 5), 0);
    EXPECT_EQ(vbuf_appendhex2(nullptr, "a", 1), 0);
    EXPECT_EQ(vbuf_init_from_hex(nullptr, "41", 2), 0);
    EXPECT_EQ(vbuf_appendurldata(nullptr, "a"), 0);
    EXPECT_EQ(vbuf_appendcdata(nullptr, "a"), 0);
    EXPECT_EQ(vbuf_append_json(nullptr, "a", -1), 0);
    EXPECT_EQ(vbuf_append_utf8(nullptr, 'a'), 0);
    EXPECT_EQ(vbuf_append_gsm7(nullptr, 'a'), 0);
    EXPECT_EQ(vbuf_appendescaped(nullptr, "a", '%', "a"), 0);
    EXPECT_EQ(vbuf_append_replacing(nullptr, "a", -1, "a", "b"), 0);
}

} // namespace
