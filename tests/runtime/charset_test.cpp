#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/charset.h"

namespace {

TEST(Charset, DefaultAlphabet)
{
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
    std::vector<int> want(128, -1);
    want[0x14] = '^';
    want[0x1B] = ' ';
    want[0x28] = '{';
    want[0x29] = '}';
    want[0x2F] = '\\';
    want[0x3C] = '[';
    want[0x3D] = '~';
    want[0x3E] = ']';
    want[0x40] = '|';
    want[0x65] = 0x20AC;
    for (int g = 0; g < 128; g++)
        EXPECT_EQ(gsm_to_iso88591_2[g], want[g]) << std::hex << g;
}

TEST(Charset, Latin1ToGsmInvertsTheAlphabet)
{
    int mapped = 0;
    for (int c = 0; c < 256; c++) {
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
            EXPECT_EQ(first, 0x20);
        } else {
            EXPECT_EQ(second, -1) << c;
            EXPECT_EQ(gsm_to_unicode[first], c) << c;
        }
    }
    // 117 Latin-1 characters of the default alphabet, 8 behind the escape, and U+00A0.
    EXPECT_EQ(mapped, 126);
    for (int c : {0x00, 0x09, 0x0C, 0x1B, 0x60, 0x7F, 0x80, 0xA2, 0xE7})
        EXPECT_EQ(iso88591_to_gsm[c], -1) << std::hex << c;
    EXPECT_EQ(iso88591_to_gsm[0xA4], 0x24);
    EXPECT_EQ(iso88591_to_gsm[' '], 0x20);
}

TEST(Charset, SevenBitTable)
{
    for (int c = 0; c < 256; c++)
        EXPECT_EQ(sevenbit_to_gsm[c], c < 0x80 ? iso88591_to_gsm[c] : -1) << c;
    EXPECT_EQ(iso88591_to_gsm[0xE9], 0x05);
}

std::vector<int> read_ucs2(std::initializer_list<int> in)
{
    std::vector<unsigned char> bytes(in.begin(), in.end());
    conv_t conv;
    conv_init(&conv, bytes.data(), (int)bytes.size());
    std::vector<int> out;
    int ch;
    while ((ch = get_ucs2(&conv)) >= 0)
        out.push_back(ch);
    return out;
}

TEST(Charset, GetUcs2)
{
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
    const unsigned char in[] = {0xFE, 0xFF, 0x00, 0x41, 0xD8, 0x3D, 0xDE, 0x00, 0x00};
    std::vector<int> got;
    auto collect = [](void *obj, int ch) { ((std::vector<int> *)obj)->push_back(ch); };
    ucs2_foreach(in, sizeof(in), collect, &got);
    EXPECT_EQ(got, (std::vector<int>{0x41, 0x1F600}));
    ucs2_foreach(nullptr, 4, collect, &got);
    ucs2_foreach(in, sizeof(in), nullptr, &got);
    EXPECT_EQ(got.size(), 2u);
}

} // namespace
