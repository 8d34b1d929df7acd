#include "runtime/punycode.h"

#include <gtest/gtest.h>

#include "support/httpclient.h"
#include "support/testutil.h"

#include <string>
#include <vector>

namespace {

struct sample_t {
    const char *puny;
    std::vector<punycode_uint> cps;
};

// The sample strings of RFC 3492, section 7.1 (checked against an independent codec).
const sample_t samples[] = {
    // (A) Arabic (Egyptian)
    {"egbpdaj6bu4bxfgehfvwxn",
     {0x0644, 0x064A, 0x0647, 0x0645, 0x0627, 0x0628, 0x062A, 0x0643, 0x0644, 0x0645, 0x0648,
      0x0634, 0x0639, 0x0631, 0x0628, 0x064A, 0x061F}},
    // (B) Chinese (simplified)
    {"ihqwcrb4cv8a8dqg056pqjye",
     {0x4ED6, 0x4EEC, 0x4E3A, 0x4EC0, 0x4E48, 0x4E0D, 0x8BF4, 0x4E2D, 0x6587}},
    // (C) Chinese (traditional)
    {"ihqwctvzc91f659drss3x8bo0yb",
     {0x4ED6, 0x5011, 0x7232, 0x4EC0, 0x9EBD, 0x4E0D, 0x8AAA, 0x4E2D, 0x6587}},
    // (D) Czech
    {"Proprostnemluvesky-uyb24dma41a",
     {0x0050, 0x0072, 0x006F, 0x010D, 0x0070, 0x0072, 0x006F, 0x0073, 0x0074, 0x011B, 0x006E,
      0x0065, 0x006D, 0x006C, 0x0075, 0x0076, 0x00ED, 0x010D, 0x0065, 0x0073, 0x006B, 0x0079}},
    // (E) Hebrew
    {"4dbcagdahymbxekheh6e0a7fei0b",
     {0x05DC, 0x05DE, 0x05D4, 0x05D4, 0x05DD, 0x05E4, 0x05E9, 0x05D5, 0x05D8, 0x05DC, 0x05D0,
      0x05DE, 0x05D3, 0x05D1, 0x05E8, 0x05D9, 0x05DD, 0x05E2, 0x05D1, 0x05E8, 0x05D9, 0x05EA}},
    // (F) Hindi
    {"i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd",
     {0x092F, 0x0939, 0x0932, 0x094B, 0x0917, 0x0939, 0x093F, 0x0928, 0x094D, 0x0926,
      0x0940, 0x0915, 0x094D, 0x092F, 0x094B, 0x0902, 0x0928, 0x0939, 0x0940, 0x0902,
      0x092C, 0x094B, 0x0932, 0x0938, 0x0915, 0x0924, 0x0947, 0x0939, 0x0948, 0x0902}},
    // (G) Japanese
    {"n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa",
     {0x306A, 0x305C, 0x307F, 0x3093, 0x306A, 0x65E5, 0x672C, 0x8A9E, 0x3092, 0x8A71, 0x3057,
      0x3066, 0x304F, 0x308C, 0x306A, 0x3044, 0x306E, 0x304B}},
    // (H) Korean
    {"989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c",
     {0xC138, 0xACC4, 0xC758, 0xBAA8, 0xB4E0, 0xC0AC, 0xB78C, 0xB4E4,
      0xC774, 0xD55C, 0xAD6D, 0xC5B4, 0xB97C, 0xC774, 0xD574, 0xD55C,
      0xB2E4, 0xBA74, 0xC5BC, 0xB9C8, 0xB098, 0xC88B, 0xC744, 0xAE4C}},
    // (I) Russian
    {"b1abfaaepdrnnbgefbadotcwatmq2g4l",
     {0x043F, 0x043E, 0x0447, 0x0435, 0x043C, 0x0443, 0x0436, 0x0435, 0x043E, 0x043D,
      0x0438, 0x043D, 0x0435, 0x0433, 0x043E, 0x0432, 0x043E, 0x0440, 0x044F, 0x0442,
      0x043F, 0x043E, 0x0440, 0x0443, 0x0441, 0x0441, 0x043A, 0x0438}},
    // (J) Spanish
    {"PorqunopuedensimplementehablarenEspaol-fmd56a",
     {0x0050, 0x006F, 0x0072, 0x0071, 0x0075, 0x00E9, 0x006E, 0x006F, 0x0070, 0x0075,
      0x0065, 0x0064, 0x0065, 0x006E, 0x0073, 0x0069, 0x006D, 0x0070, 0x006C, 0x0065,
      0x006D, 0x0065, 0x006E, 0x0074, 0x0065, 0x0068, 0x0061, 0x0062, 0x006C, 0x0061,
      0x0072, 0x0065, 0x006E, 0x0045, 0x0073, 0x0070, 0x0061, 0x00F1, 0x006F, 0x006C}},
    // (K) Vietnamese
    {"TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g",
     {0x0054, 0x1EA1, 0x0069, 0x0073, 0x0061, 0x006F, 0x0068, 0x1ECD, 0x006B, 0x0068, 0x00F4,
      0x006E, 0x0067, 0x0074, 0x0068, 0x1EC3, 0x0063, 0x0068, 0x1EC9, 0x006E, 0x00F3, 0x0069,
      0x0074, 0x0069, 0x1EBF, 0x006E, 0x0067, 0x0056, 0x0069, 0x1EC7, 0x0074}},
    // (L) 3<nen>B<gumi><kinpachi><sensei>
    {"3B-ww4c5e180e575a65lsy2b", {0x0033, 0x5E74, 0x0042, 0x7D44, 0x91D1, 0x516B, 0x5148, 0x751F}},
    // (M) <amuro><namie>-with-SUPER-MONKEYS
    {"-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n",
     {0x5B89, 0x5BA4, 0x5948, 0x7F8E, 0x6075, 0x002D, 0x0077, 0x0069,
      0x0074, 0x0068, 0x002D, 0x0053, 0x0055, 0x0050, 0x0045, 0x0052,
      0x002D, 0x004D, 0x004F, 0x004E, 0x004B, 0x0045, 0x0059, 0x0053}},
    // (N) Hello-Another-Way-<sorezore><no><basho>
    {"Hello-Another-Way--fc4qua05auwb3674vfr0b",
     {0x0048, 0x0065, 0x006C, 0x006C, 0x006F, 0x002D, 0x0041, 0x006E, 0x006F,
      0x0074, 0x0068, 0x0065, 0x0072, 0x002D, 0x0057, 0x0061, 0x0079, 0x002D,
      0x305D, 0x308C, 0x305E, 0x308C, 0x306E, 0x5834, 0x6240}},
    // (O) <hitotsu><yane><no><shita>2
    {"2-u9tlzr9756bt3uc0v", {0x3072, 0x3068, 0x3064, 0x5C4B, 0x6839, 0x306E, 0x4E0B, 0x0032}},
    // (P) Maji<de>Koi<suru>5<byou><mae>
    {"MajiKoi5-783gue6qz075azm5e",
     {0x004D, 0x0061, 0x006A, 0x0069, 0x3067, 0x004B, 0x006F, 0x0069, 0x3059, 0x308B, 0x0035,
      0x79D2, 0x524D}},
    // (Q) <pafii>de<runba>
    {"de-jg4avhby1noc0d", {0x30D1, 0x30D5, 0x30A3, 0x30FC, 0x0064, 0x0065, 0x30EB, 0x30F3, 0x30D0}},
    // (R) <sono><supiido><de>
    {"d9juau41awczczp", {0x305D, 0x306E, 0x30B9, 0x30D4, 0x30FC, 0x30C9, 0x3067}},
    // (S) -> $1.00 <-
    {"-> $1.00 <--",
     {0x002D, 0x003E, 0x0020, 0x0024, 0x0031, 0x002E, 0x0030, 0x0030, 0x0020, 0x003C, 0x002D}},
};

std::string encode(const std::vector<punycode_uint> &in, const unsigned char *flags = nullptr,
                   punycode_status *status = nullptr, punycode_uint room = 256)
{
    std::vector<char> out(room + 1);
    punycode_uint len = room;
    punycode_status st =
        punycode_encode((punycode_uint)in.size(), in.data(), flags, &len, out.data());
    if (status)
        *status = st;
    return st == punycode_success ? std::string(out.data(), len) : std::string();
}

std::vector<punycode_uint> decode(const std::string &in, punycode_status *status = nullptr,
                                  std::vector<unsigned char> *flags = nullptr,
                                  punycode_uint room = 256)
{
    std::vector<punycode_uint> out(room + 1);
    std::vector<unsigned char> f(room + 1);
    punycode_uint len = room;
    punycode_status st = punycode_decode((punycode_uint)in.size(), in.data(), &len, out.data(),
                                         flags ? f.data() : nullptr);
    if (status)
        *status = st;
    if (st != punycode_success)
        return {};
    out.resize(len);
    if (flags)
        flags->assign(f.begin(), f.begin() + len);
    return out;
}

}  // namespace

TEST(Punycode, Rfc3492Samples)
{
    for (const auto &s : samples) {
        punycode_status st;
        EXPECT_EQ(encode(s.cps, nullptr, &st), s.puny);
        EXPECT_EQ(st, punycode_success);
        EXPECT_EQ(decode(s.puny, &st), s.cps) << s.puny;
        EXPECT_EQ(st, punycode_success);
    }
}

TEST(Punycode, OutputRoomIsExact)
{
    for (const auto &s : samples) {
        std::string puny = s.puny;
        punycode_status st;
        EXPECT_EQ(encode(s.cps, nullptr, &st, (punycode_uint)puny.size()), puny);
        encode(s.cps, nullptr, &st, (punycode_uint)puny.size() - 1);
        EXPECT_EQ(st, punycode_big_output) << puny;
        EXPECT_EQ(decode(puny, &st, nullptr, (punycode_uint)s.cps.size()), s.cps);
        decode(puny, &st, nullptr, (punycode_uint)s.cps.size() - 1);
        EXPECT_EQ(st, punycode_big_output) << puny;
    }
}

// Mixed-case annotation: the flags force the case of basic letters and mark the last
// digit of a non-basic code point; decoding gives the flags back.
TEST(Punycode, CaseFlagsRoundTrip)
{
    const sample_t &spanish = samples[9];
    ASSERT_STREQ(spanish.puny, "PorqunopuedensimplementehablarenEspaol-fmd56a");
    std::vector<unsigned char> flags(spanish.cps.size(), 0);
    EXPECT_EQ(encode(spanish.cps, flags.data()),
              "porqunopuedensimplementehablarenespaol-fmd56a");
    std::vector<unsigned char> got;
    EXPECT_EQ(decode(spanish.puny, nullptr, &got), spanish.cps);
    for (size_t k = 0; k < got.size(); k++)
        EXPECT_EQ(got[k], k == 0 || k == 33) << k;  // "P" and "E"
    EXPECT_EQ(encode(spanish.cps, got.data()), spanish.puny);

    // An upper-case flag on a non-basic code point shows as an upper-case last digit.
    const sample_t &russian = samples[8];
    std::vector<unsigned char> rflags(russian.cps.size(), 0);
    rflags[russian.cps.size() - 1] = 1;
    std::string puny = encode(russian.cps, rflags.data());
    EXPECT_NE(puny, russian.puny);
    EXPECT_EQ(decode(puny, nullptr, &got), russian.cps);
    EXPECT_EQ(got, rflags);
}

TEST(Punycode, RefusesBadInput)
{
    struct {
        std::string in;
        punycode_status want;
    } cases[] = {
        {"caf\xe9-x", punycode_bad_input},      // non-ASCII basic code point
        {"abc-!!", punycode_bad_input},         // not a digit
        {"abc-9", punycode_bad_input},          // ends inside a number
        {"99999999999a", punycode_overflow},    // more than 32 bits
    };
    for (const auto &c : cases) {
        punycode_status st;
        decode(c.in, &st);
        EXPECT_EQ(st, c.want) << c.in;
    }
    // Values that are no Unicode scalar value have no UTF-8 form: a surrogate, one past
    // U+10FFFF, and the largest 32-bit value the digits can reach.
    for (punycode_uint cp : {0xD800u, 0xDFFFu, 0x110000u, 0x7FFFFFFFu}) {
        punycode_status st;
        std::string puny = encode({'a', cp}, nullptr, &st);
        ASSERT_EQ(st, punycode_success) << cp;
        decode(puny, &st);
        EXPECT_EQ(st, punycode_bad_input) << puny;
    }
    punycode_status st;
    EXPECT_EQ(decode(encode({'a', 0x10FFFF}), &st), (std::vector<punycode_uint>{'a', 0x10FFFF}));
}

// Whole domain names as libidn2's own command-line tool reads them for a lookup
// (IDNA2008, UTS #46 non-transitional): the same A-label for any case or width, and the
// same refusals. Decoding must give what the tool decodes, and refuse what it refuses.
TEST(PunycodeDomain, AgreesWithIdn2)
{
    if (!program_installed("idn2"))
        GTEST_SKIP() << "idn2 is not installed";
    const std::vector<std::string> toascii = {
        "B\xc3\xbc" "cher.example", "B\xc3\x9c" "CHER.example", "fa\xc3\x9f.de", "\xc3\x96" "BB.at",
        "\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\xa3.de", "\xe6\x97\xa5\xe6\x9c\xac.jp", "example.com",
        "xn--bcher-kva.example", "XN--BCHER-KVA.example",
        "-abc.de", "a\xe2\x80\x8d" "b.de", "\xe2\x98\x83.net", "xn--ls8h.la", "xn--zz.de",
        "xn--bcher-kva.xn---",
    };
    const std::vector<std::string> toutf8 = {
        "xn--bcher-kva.example", "XN--BCHER-KVA.example", "xn--fa-hia.de", "xn--wgv71a.jp",
        "plain.example", "xn--ls8h.la", "xn--zz.de", "xn--bcher-kva.xn---", "xn--a.de",
    };
    // One tool run per name: the tool stops at the first name it refuses.
    auto tool = [](const std::string &opts, const std::vector<std::string> &names) {
        std::string in;
        for (const auto &n : names)
            in += n + "\n";
        ProgramRun run = run_program({"sh", "-c",
                                      "while IFS= read -r l; do LC_ALL=C.UTF-8 idn2 --quiet " + opts +
                                          " -- \"$l\" 2>/dev/null || echo '!'; done"},
                                     in);
        EXPECT_EQ(run.code, 0) << run.err;
        const std::string &out = run.out;
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(out.substr(start, nl - start));
        EXPECT_EQ(lines.size(), names.size()) << out;
        lines.resize(names.size());
        return lines;
    };
    auto ascii = tool("-N", toascii);
    for (size_t i = 0; i < toascii.size(); i++) {
        TestBuf b;
        const char *error = nullptr;
        int rc = punycode_domain_toascii(toascii[i].data(), (int)toascii[i].size(), &b.b, &error);
        if (ascii[i] == "!") {
            EXPECT_EQ(rc, -1) << toascii[i];
            EXPECT_NE(error, nullptr) << toascii[i];
            EXPECT_EQ(b.str(), "") << toascii[i];
        } else {
            EXPECT_EQ(rc, 0) << toascii[i] << ": " << (error != nullptr ? error : "");
            EXPECT_EQ(b.str(), ascii[i]) << toascii[i];
        }
    }
    // A name decodes when the tool decodes it and also takes it for a lookup (the lookup
    // checks that the A-label is the one its U-label encodes to).
    auto decoded = tool("-N -d", toutf8);
    auto lookup = tool("-N", toutf8);
    for (size_t i = 0; i < toutf8.size(); i++) {
        TestBuf b;
        const char *error = nullptr;
        int rc = punycode_domain_toutf8(toutf8[i].data(), (int)toutf8[i].size(), &b.b, &error);
        if (decoded[i] == "!" || lookup[i] == "!") {
            EXPECT_EQ(rc, -1) << toutf8[i];
            EXPECT_NE(error, nullptr) << toutf8[i];
        } else {
            EXPECT_EQ(rc, 0) << toutf8[i] << ": " << (error != nullptr ? error : "");
            EXPECT_EQ(b.str(), decoded[i]) << toutf8[i];
        }
    }
    TestBuf b;
    const char *error = nullptr;
    EXPECT_EQ(punycode_domain_toascii("", 0, &b.b, &error), -1);
    EXPECT_EQ(punycode_domain_toascii("a\0b.de", 6, &b.b, &error), -1);
}

// What one side hands on in UTF-8, the other writes back as the same ASCII name; a name of
// characters that UTS #46 ignores is no name. The last two came from a fuzzer.
TEST(PunycodeDomain, WhatIsReadIsWrittenBack)
{
    for (const std::string name : {"xn--bcher-kva.example", "xn--wgv71a.jp", "plain.example",
                                   "xn--bmkre"}) {
        TestBuf utf8, ascii;
        const char *error = nullptr;
        if (punycode_domain_toutf8(name.data(), (int)name.size(), &utf8.b, &error) != 0)
            continue; // refused: nothing to write back
        ASSERT_EQ(punycode_domain_toascii(utf8.b.ptr ? (const char *)utf8.b.ptr : "",
                                          (int)utf8.b.len, &ascii.b, &error),
                  0)
            << name << " read as " << utf8.str();
        EXPECT_EQ(ascii.str(), name);
    }
    for (const std::string name : {"\xef\xb8\x8e", "\xef\xb8\x8e.\xe2\x80\x8b"}) {
        TestBuf b;
        const char *error = nullptr;
        EXPECT_EQ(punycode_domain_toascii(name.data(), (int)name.size(), &b.b, &error), -1) << name;
        EXPECT_EQ(punycode_domain_toutf8(name.data(), (int)name.size(), &b.b, &error), -1) << name;
    }
}
