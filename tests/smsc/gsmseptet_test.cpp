// GSM 7-bit packing: known packed forms, fill bits, the octet cap and the round trip.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "connector/cccharset.h"
#include "runtime/vbuftype.h"
#include "smsc/gsmseptet.h"

namespace {

struct SeptetCase {
    const char *text;
    int align;
    const char *hex;
    int semioctets;
};

// Worked out bit by bit: 7 bits per character from bit 0 upward after the fill bits.
const SeptetCase kCases[] = {
    {"hellohello", 0, "E8329BFD4697D9EC37", 18},
    {"Test", 0, "D4F29C0E", 7},           // a last half octet is kept
    {"ABCDEFGH", 0, "41E19058341E91", 14}, // eight septets fill seven octets exactly
    {"A", 1, "82", 2},                    // one fill bit, as after a six-octet header
    {"abcdefg", 3, "088BC7E4B2F90C", 13},
};

std::string decode_hex(const char *hex, int count, int align)
{
    std::string out((size_t)count + 1, '\x7f');
    int n = gsm_decode(hex, out.data(), count, align);
    EXPECT_EQ(n, count);
    EXPECT_EQ(out[(size_t)count], '\0');
    out.resize((size_t)count);
    return out;
}

} // namespace

TEST(GsmSeptet, PacksAndUnpacksBothForms)
{
    for (const SeptetCase &c : kCases) {
        SCOPED_TRACE(c.text);
        int len = (int)strlen(c.text);
        vbuf_t out;
        vbuf_init0(&out);
        EXPECT_EQ(gsm_encode(c.text, &out, len, c.align), c.semioctets);
        EXPECT_STREQ(vbuf_notnull(&out), c.hex);
        EXPECT_EQ(decode_hex(c.hex, len, c.align), c.text);
        // Lower-case hexadecimal reads the same.
        std::string lower = c.hex;
        for (char &ch : lower)
            ch = (char)tolower((unsigned char)ch);
        EXPECT_EQ(decode_hex(lower.c_str(), len, c.align), c.text);

        unsigned char raw[GSM_SEPTET_MAXOCTETS];
        int n = gsm_encode2(c.text, raw, len, c.align);
        EXPECT_EQ(n * 2, (int)strlen(c.hex));
        EXPECT_EQ(n, gsm_septet_octets(len, c.align));
        std::string back((size_t)len + 1, 0);
        EXPECT_EQ(gsm_decode2(raw, back.data(), len, c.align), len);
        back.resize((size_t)len);
        EXPECT_EQ(back, c.text);
        vbuf_freeptr(&out);
    }
}

TEST(GsmSeptet, EmptyInputAndCountsBelowOne)
{
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_EQ(gsm_encode(nullptr, &out, 5, 0), 0);
    EXPECT_EQ(gsm_encode("abc", &out, 0, 0), 0);
    EXPECT_EQ(vbuf_length(&out), 0);
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(gsm_decode("FFFF", buf, 0, 0), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(gsm_decode("FFFF", buf, -3, 0), 0);
    int v = -1;
    const char *p = "a7ZZ";
    EXPECT_EQ(get_octet_val(p, &v), p + 2);
    EXPECT_EQ(v, 0xA7);
    vbuf_freeptr(&out);
}

TEST(GsmSeptet, BitSevenIsIgnoredAndOutputIsCappedAt1024Octets)
{
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_EQ(gsm_encode("\xC1", &out, 1, 0), 2); // 0xC1 packs as 'A'
    EXPECT_STREQ(vbuf_notnull(&out), "41");
    vbuf_init(&out);
    std::string many(2000, 'x');
    // 1170 septets are 8190 bits: the most that fit 1024 octets.
    EXPECT_EQ(gsm_encode(many.c_str(), &out, (int)many.size(), 0), 2048);
    EXPECT_EQ(vbuf_length(&out), 2 * GSM_SEPTET_MAXOCTETS);
    vbuf_freeptr(&out);
}

TEST(GsmSeptet, AlphanumericAddressCarriesItsSemiOctetCount)
{
    vbuf_t out;
    vbuf_init0(&out);
    encode_alphanumeric_address("Test", &out);
    EXPECT_STREQ(vbuf_notnull(&out), "07D4F29C0E");
    vbuf_init(&out);
    encode_alphanumeric_address("hellohello", &out);
    EXPECT_STREQ(vbuf_notnull(&out), "12E8329BFD4697D9EC37");
    vbuf_freeptr(&out);
}
