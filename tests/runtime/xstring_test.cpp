#include "runtime/xstring.h"
#include <gtest/gtest.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/httpclient.h"
#include "support/testutil.h"

namespace {

// A heap copy of exactly s.size() bytes plus the NUL, so AddressSanitizer reports any
// read past the terminator (a std::string may keep short texts inline, hiding it).
std::unique_ptr<char[]> exact(const std::string &s)
{
    std::unique_ptr<char[]> p(new char[s.size() + 1]);
    memcpy(p.get(), s.data(), s.size());
    p[s.size()] = 0;
    return p;
}

TEST(XStringHex, EncodeForms)
{
    const unsigned char bytes[] = {0x01, 0xAB, 0x00, 0xff};
    char buf[32];
    EXPECT_EQ(hex_encode2(buf, bytes, 2), 4);
    EXPECT_STREQ(buf, "01AB");
    EXPECT_EQ(hex_encode2(buf, bytes, 4), 8);
    EXPECT_STREQ(buf, "01AB00FF");
    hex_encode3(buf, bytes, 2);
    EXPECT_STREQ(buf, "01 AB");
    hex_encode3(buf, bytes, 1);
    EXPECT_STREQ(buf, "01");
}

TEST(XStringHex, EncodeDegenerateArguments)
{
    const unsigned char bytes[] = {0x01};
    char buf[8];
    EXPECT_EQ(hex_encode2(nullptr, bytes, 1), 0);
    for (int len : {0, -1, INT_MAX / 2 + 1, INT_MAX}) {
        strcpy(buf, "junk");
        EXPECT_EQ(hex_encode2(buf, bytes, len), 0) << len;
        EXPECT_STREQ(buf, "") << len;
    }
    strcpy(buf, "junk");
    EXPECT_EQ(hex_encode2(buf, nullptr, 1), 0);
    EXPECT_STREQ(buf, "");
    hex_encode3(nullptr, bytes, 1); // no crash
    strcpy(buf, "junk");
    hex_encode3(buf, nullptr, 1);
    EXPECT_STREQ(buf, "");
    strcpy(buf, "junk");
    hex_encode3(buf, bytes, 0);
    EXPECT_STREQ(buf, "");
}

TEST(XStringHex, Decode2Table)
{
    struct Case {
        const char *in;
        int len;
        int ret;
        std::string out; // expected bytes when ret > 0
    } cases[] = {
        {"4G41", 4, 2, std::string("\x00\x41", 2)},
        {"4142", 4, 2, "AB"},
        {"61fF", 4, 2, "a\xff"},
        {"414", 3, 0, ""},
        {"", 0, 0, ""},
        {"4142", 2, 1, "A"},
    };
    for (const Case &c : cases) {
        unsigned char out[8];
        memset(out, 0x55, sizeof(out));
        EXPECT_EQ(hex_decode2(c.in, out, c.len), c.ret) << c.in << " " << c.len;
        if (c.len % 2 != 0) {
            EXPECT_EQ(out[0], 0x55) << "odd length must leave out untouched";
            continue;
        }
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), c.ret), c.out) << c.in;
        EXPECT_EQ(out[c.ret], 0) << c.in;
    }
}

TEST(XStringHex, DecodeBadArguments)
{
    unsigned char out[4] = {0x55, 0x55, 0x55, 0x55};
    EXPECT_EQ(hex_decode2("41", out, -2), -1);
    EXPECT_EQ(hex_decode2("41", out, INT_MIN), -1);
    EXPECT_EQ(out[0], 0x55);
    EXPECT_EQ(hex_decode2("41", nullptr, 2), 0);
    EXPECT_EQ(hex_decode2(nullptr, out, 2), 0);
    EXPECT_EQ(out[0], 0);
    out[0] = 0x55;
    EXPECT_EQ(hex_decode(nullptr, out), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(hex_decode("41", nullptr), 0);
}

TEST(XStringHex, DecodeStopsAtNulWhatEverTheLength)
{
    // A length from a file or a peer may claim more than the text holds.
    auto in = exact("414");
    unsigned char out[8];
    EXPECT_EQ(hex_decode2(in.get(), out, 1000), 1);
    EXPECT_EQ(out[0], 'A');
    EXPECT_EQ(out[1], 0);
    auto in2 = exact("41");
    EXPECT_EQ(hex_decode2(in2.get(), out, 1 << 30), 1);
    EXPECT_EQ(out[0], 'A');
}

TEST(XStringHex, DecodeInPlaceAndWholeText)
{
    char text[] = "48656c6C6f";
    EXPECT_EQ(hex_decode(text, text), 5);
    EXPECT_STREQ(text, "Hello");
    char odd[] = "486";
    EXPECT_EQ(hex_decode(odd, odd), 0);
    EXPECT_STREQ(odd, "486");
}

TEST(XStringHex, ValidHexMessage)
{
    struct {
        const char *text;
        int valid;
    } cases[] = {{"", 1},       {nullptr, 1}, {"abc", 0}, {"0aFf", 1},
                 {"0g", 0},     {"12 4", 0},  {"41\n", 0}, {"\xc3\xa4", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(valid_hexmessage(c.text), c.valid) << (c.text ? c.text : "(null)");
}

// Bytes that came back from a parser as UTF-8 characters below U+0100; anything else is
// refused whole, a sequence cut off by the end of the text among it.
TEST(XStringLatin1, Utf8ToLatin1ExactTable)
{
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    } cases[] = {
        {"", true, ""},
        {"abc", true, "abc"},
        {"caf\xC3\xA9", true, "caf\xE9"},
        {"\xC2\x80\xC3\xBF", true, "\x80\xFF"},
        {std::string("a\0b", 3), true, std::string("a\0b", 3)},
        {"\xC4\x80", false, ""},      // U+0100
        {"\xE2\x82\xAC", false, ""}, // the euro sign
        {"ab\xC3", false, ""},        // cut off
        {"\xC3\x41", false, ""},      // no continuation byte
        {"\xA9", false, ""},          // a stray continuation byte
    };
    for (const Case &c : cases) {
        std::string out = "junk";
        EXPECT_EQ(utf8_to_latin1_exact(c.in, &out), c.ok) << testing::PrintToString(c.in);
        EXPECT_EQ(out, c.out) << testing::PrintToString(c.in);
    }
}

TEST(XStringHex, XitoxFields)
{
    struct {
        unsigned int val;
        int ndigits;
        int pad;
        const char *before;
        const char *after;
    } cases[] = {
        {0x1F, 4, '0', "", "001F"},
        {0x12345, 6, '0', "", "002345"},
        {0xABC, 2, '0', "", "BC"},
        {0x1F, 4, ' ', "", "  1F"},
        {0, 3, '0', "", "000"},
        {0xFFFF, 4, '0', "", "FFFF"},
        {0x1F, -4, '0', "XXXXXXX", "001FXXX"}, // no NUL after a negative width
        {0x2A, 0, '.', "abc", ".2A"},          // width of the text already there
        {0x2A, 0, '.', "", ""},
    };
    for (const auto &c : cases) {
        char buf[16];
        strcpy(buf, c.before);
        EXPECT_EQ(xitox(c.val, buf, c.ndigits, c.pad), buf);
        EXPECT_STREQ(buf, c.after) << std::hex << c.val << " " << std::dec << c.ndigits;
    }
    EXPECT_EQ(xitox(1, nullptr, 4, '0'), nullptr);
}

TEST(XStringBase64, EncodeTable)
{
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {std::string("\0", 1), "AA=="},
        {"A", "QQ=="},
        {"AB", "QUI="},
        {"ABC", "QUJD"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto &c : cases) {
        TestBuf b;
        xsto64(c.in.data(), (int)c.in.size(), &b.b);
        EXPECT_EQ(b.str(), c.out);
    }
}

TEST(XStringBase64, EncodeLineBreaks)
{
    for (int n : {54, 55, 108}) {
        std::string in(n, '\0');
        TestBuf b;
        xsto64(in.data(), n, &b.b);
        std::string out = b.str();
        std::string expect;
        for (int i = 0; i < n / 54; i++)
            expect += std::string(72, 'A') + "\r\n";
        if (n % 54 != 0)
            expect += "AA==";
        EXPECT_EQ(out, expect) << n;
    }
    TestBuf b;
    vbuf_append(&b.b, "keep");
    xsto64(nullptr, 3, &b.b);
    xsto64("abc", 0, &b.b);
    xsto64("abc", -1, &b.b);
    EXPECT_EQ(b.str(), "keep");
    xsto64("abc", 3, nullptr); // no crash
}

// Each input as one line of hex; the oracle's answers the same way, one line each.
std::vector<std::string> oracle(const std::string &cmd, const std::vector<std::string> &inputs)
{
    std::string lines;
    for (const auto &in : inputs)
        lines += hex_upper(in) + "\n";
    ProgramRun run = run_program({"sh", "-c", cmd}, lines);
    EXPECT_EQ(run.code, 0) << cmd << "\n" << run.err;
    const std::string &out = run.out;
    std::vector<std::string> answers;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string h = out.substr(start, nl - start), bytes;
        for (size_t k = 0; k + 1 < h.size(); k += 2)
            bytes += (char)std::stoi(h.substr(k, 2), nullptr, 16);
        answers.push_back(bytes);
    }
    return answers;
}

std::string crlf_to_lf(std::string s)
{
    for (size_t i; (i = s.find("\r\n")) != std::string::npos;)
        s.erase(i, 1);
    return s;
}

// Node's decoder skips what lies outside the alphabet as RFC 2045 asks (it also takes the
// URL-safe "-" and "_", which mail never carries: the table has none).
TEST(XStringBase64, DecodeAgreesWithNode)
{
    if (!program_installed("node"))
        GTEST_SKIP() << "node is not installed";
    const std::vector<std::string> inputs = {
        "QUJD", "QUJD\r\nQUJD", " \tQUJD", "QUI", "QUJDQU", "Q", "", "=QUJD", "QU=D", "QQ==QUJD",
        // line breaks and other bytes inside a group, as webmail and broken relays write
        "SGVsbG8gd29y\r\nbGQ=", "SGVs\r\nbG8gd29ybGQ=", "SGVsbG8g\r\nd29\r\nybGQ=",
        "SGVsbG8*gd29ybGQ=", "SG!Vs bG 8=", "SGVsb\xc3\xa9G8", "Q\xc3JD", "4oKs\r\n4oKs\r\n",
        "SGVsbG8=\r\nZm9v", "SGVsbA", "SGVsbA=", "SGVsbG8gd29ybGQ==\r\nZm9v",
    };
    auto want = oracle("node -e \"require('readline').createInterface({input: process.stdin})"
                       ".on('line', (l) => console.log(Buffer.from(Buffer.from(l, 'hex')"
                       ".toString('latin1'), 'base64').toString('hex')))\"",
                       inputs);
    ASSERT_EQ(want.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); i++) {
        auto in = exact(inputs[i]);
        TestBuf b;
        EXPECT_EQ(xsfrom64(in.get(), &b.b), (int)want[i].size()) << inputs[i];
        EXPECT_EQ(hex_upper(b.str()), hex_upper(want[i])) << inputs[i];
    }
}

TEST(XStringBase64, DecodeAppendsAndReturnsTotalLength)
{
    TestBuf b;
    vbuf_append(&b.b, "xy");
    EXPECT_EQ(xsfrom64("QUJD", &b.b), 5);
    EXPECT_EQ(b.str(), "xyABC");
    EXPECT_EQ(xsfrom64(nullptr, &b.b), 5);
    EXPECT_EQ(xsfrom64("QUJD", nullptr), 0);
}

TEST(XStringBase64, RoundTripAllBytes)
{
    std::string in;
    for (int i = 0; i < 3 * 256; i++)
        in += (char)(i * 7 % 256);
    for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(53), size_t(54), in.size()}) {
        TestBuf enc, dec;
        xsto64(in.data(), (int)n, &enc.b);
        xsfrom64(reinterpret_cast<char *>(enc.b.ptr), &dec.b);
        EXPECT_EQ(dec.str(), in.substr(0, n)) << n;
    }
}

TEST(XStringCodecs, InputInsideTheTargetBuffer)
{
    // Growing the target moves its data; each codec must read its input from a copy.
    std::string plain(2000, '='), b64(4000, 'Q');
    {
        TestBuf b, want;
        vbuf_append(&b.b, plain.c_str());
        xsto64(plain.data(), (int)plain.size(), &want.b);
        xsto64(b.b.ptr, (int)b.b.len, &b.b);
        EXPECT_EQ(b.str(), plain + want.str());
    }
    {
        TestBuf b, want;
        vbuf_append(&b.b, plain.c_str());
        xtoqp(plain.data(), (int)plain.size(), &want.b);
        xtoqp(b.b.ptr, (int)b.b.len, &b.b);
        EXPECT_EQ(b.str(), plain + want.str());
    }
    {
        TestBuf b, want;
        vbuf_append(&b.b, b64.c_str());
        xsfrom64(b64.c_str(), &want.b);
        xsfrom64(reinterpret_cast<char *>(b.b.ptr), &b.b);
        EXPECT_EQ(b.str(), b64 + want.str());
    }
    {
        std::string qp;
        for (int i = 0; i < 1500; i++)
            qp += "=41";
        TestBuf b;
        vbuf_append(&b.b, qp.c_str());
        xfromqp(reinterpret_cast<char *>(b.b.ptr), &b.b, 0);
        EXPECT_EQ(b.str(), qp + std::string(1500, 'A'));
    }
}

TEST(XStringQp, EncodeTable)
{
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"ab \nc", "ab =\r\n\r\nc="},
        {"ab\t\n", "ab\t=\r\n\r\n"},
        {"a=b", "a=3Db="},
        {"\nFrom x", "\r\n=46rom x="},
        {"From x", "From x="}, // no line end before it
        {"\nFrom", "\r\nFrom="}, // "From" without the space
        {"a\r\nb", "a\r\nb="},
        {"a\rb\r", "a=0Db=0D="},
        {".a\n.b", "=2Ea\r\n=2Eb="},
        {"a.b", "a.b="},
        {std::string("\x00\x01\x7f\x80\xff\t~", 7), "=00=01=7F=80=FF\t~="},
        {"\n", "\r\n"},
    };
    for (const auto &c : cases) {
        TestBuf b;
        EXPECT_EQ(xtoqp(c.in.data(), (int)c.in.size(), &b.b), (int)c.out.size());
        EXPECT_EQ(b.str(), c.out) << c.in;
    }
}

TEST(XStringQp, EncodeSoftBreaks)
{
    TestBuf b;
    std::string in(80, 'x');
    xtoqp(in.data(), 80, &b.b);
    EXPECT_EQ(b.str(), std::string(73, 'x') + "=\r\n" + std::string(7, 'x') + "=");

    // After a soft break the next line starts afresh: "." and "From " are protected.
    TestBuf c;
    std::string in2 = std::string(73, 'x') + ".y";
    xtoqp(in2.data(), (int)in2.size(), &c.b);
    EXPECT_EQ(c.str(), std::string(73, 'x') + "=\r\n=2Ey=");
    TestBuf d;
    std::string in3 = std::string(73, 'x') + "From z";
    xtoqp(in3.data(), (int)in3.size(), &d.b);
    EXPECT_EQ(d.str(), std::string(73, 'x') + "=\r\n=46rom z=");

    TestBuf e;
    vbuf_append(&e.b, "k");
    EXPECT_EQ(xtoqp(nullptr, 5, &e.b), 1);
    EXPECT_EQ(xtoqp("abc", -5, &e.b), 1);
    EXPECT_EQ(xtoqp("abc", 3, nullptr), 0);
}

// Python's own quoted-printable reader (the module's pure form: the C one keeps white
// space before a line end and takes "= " before it for text) reads RFC 2045 6.7: a soft
// break may have blanks before its line end, blanks before a hard line end go, and "="
// without two hex digits stays as written. It gives LF for each line end.
TEST(XStringQp, DecodeAgreesWithPython)
{
    if (!program_installed("python3"))
        GTEST_SKIP() << "python3 is not installed";
    const std::vector<std::string> inputs = {
        "a=3Db", "a=\r\nb", "a=\nb", "=41=4a=4A", "a=G1b", "=ZZ", "ab=4", "a=4g", "a=x\r\n", "a  \r\nb", "a \t\nb", "= \r\nx", "a= \t\r\nb",
        "abc  ", "a =3D b", "a=\r\n=\r\nb", "=\r\n", "K=F6ln ist sch=F6n,  \r\n  zweite Zeile",
        // RFC 2045's own examples
        "Now's the time =\r\nfor all folk to come=\r\n to the aid of their country.",
        "Now's the time for all folk to come to the aid of their country.",
    };
    auto want = oracle("python3 -c \"import sys, io, binascii, quopri\n"
                       "quopri.a2b_qp = None\n"
                       "for line in sys.stdin:\n"
                       "    out = io.BytesIO()\n"
                       "    quopri.decode(io.BytesIO(bytes.fromhex(line.strip())), out)\n"
                       "    print(out.getvalue().hex())\"",
                       inputs);
    ASSERT_EQ(want.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); i++) {
        auto in = exact(inputs[i]);
        TestBuf b;
        xfromqp(in.get(), &b.b, 0);
        EXPECT_EQ(hex_upper(crlf_to_lf(b.str())), hex_upper(want[i])) << inputs[i];
    }
}

// Encoded words: "_" is a space; there are no line ends. A "=" that ends the text is a soft
// break, as our encoder writes it (Python's C decoder reads it so too; its pure one keeps it).
TEST(XStringQp, DecodeInHeadersAndAtTheEnd)
{
    struct {
        const char *in;
        int inheader;
        std::string out;
    } cases[] = {
        {"a_b", 1, "a b"}, {"a_b", 0, "a_b"}, {"caf=E9_=ZZ", 1, "caf\xe9 =ZZ"}, {"a =ZZ ", 1, "a =ZZ "},
        {"ab=", 0, "ab"}, {"x= \t", 0, "x"}, {"=", 0, ""}, {"=E9=", 0, "\xe9"}, {"a=\r", 0, "a=\r"},
    };
    for (const auto &c : cases) {
        auto in = exact(c.in);
        TestBuf b;
        EXPECT_EQ(xfromqp(in.get(), &b.b, c.inheader), (int)c.out.size()) << c.in;
        EXPECT_EQ(b.str(), c.out) << c.in;
    }
    TestBuf b;
    EXPECT_EQ(xfromqp(nullptr, &b.b, 0), 0);
    EXPECT_EQ(xfromqp("a", nullptr, 0), 0);
}

TEST(XStringQp, RoundTripWithoutLineEnds)
{
    // Every byte but NUL and LF survives encoding and decoding, across soft breaks.
    std::string in;
    for (int i = 0; i < 1500; i++) {
        int c = 1 + (i * 37 + i / 7) % 255;
        in += c == '\n' ? 'F' : (char)c;
        if (i % 100 == 0)
            in += "\rFrom ";
    }
    TestBuf enc, dec;
    xtoqp(in.data(), (int)in.size(), &enc.b);
    xfromqp(reinterpret_cast<char *>(enc.b.ptr), &dec.b, 0);
    EXPECT_EQ(dec.str(), in);
    // No encoded line is longer than 76 characters.
    std::string e = enc.str();
    size_t start = 0;
    for (size_t pos; (pos = e.find("\r\n", start)) != std::string::npos; start = pos + 2)
        EXPECT_LE(pos - start, 76u);
}

// A line holds 73 characters before a soft break; the cases sit at that limit, with every
// kind of line end. A bare LF is a line end like CR LF, so it comes back as CR LF.
TEST(XStringQp, RoundTripsAtTheLineLimit)
{
    const std::string x70(70, 'x'), x71(71, 'x'), x72(72, 'x'), x73(73, 'x');
    struct {
        std::string in;
        std::string back; // "": the input itself
    } cases[] = {
        {x71 + "\r\nb", ""},
        {x72 + "\r\nb", ""},
        {x73 + "\r\nb", ""},
        {x72 + "\r\n", ""},
        {x72 + "\r\n\r\n" + x72 + "\r\n", ""},
        {x70 + "=\r\nb", ""},  // an encoded byte reaches the limit
        {x71 + " \r\nb", ""},  // white space before the line end
        {x72 + "\r", ""},
        {x72 + "\rb", ""},
        {x71 + "\r\r\nb", ""},
        {"a\rb\r", ""},
        {"\r", ""},
        {x72 + "\nb", x72 + "\r\nb"},
        {x71 + "\n", x71 + "\r\n"},
        {"a\n\rb\n", "a\r\n\rb\r\n"},
    };
    for (const auto &c : cases) {
        TestBuf enc, dec;
        xtoqp(c.in.data(), (int)c.in.size(), &enc.b);
        xfromqp(reinterpret_cast<char *>(enc.b.ptr), &dec.b, 0);
        std::string e = enc.str();
        EXPECT_EQ(dec.str(), c.back.empty() ? c.in : c.back) << e;
        // On the wire a CR only comes as part of CR LF, and no line passes 76 characters.
        size_t start = 0;
        for (size_t i = 0; i < e.size(); i++) {
            if (e[i] != '\r')
                continue;
            EXPECT_TRUE(i + 1 < e.size() && e[i + 1] == '\n') << e;
            EXPECT_LE(i - start, 76u) << e;
            start = i + 2;
        }
        EXPECT_LE(e.size() - start, 76u) << e;
    }
}

TEST(XStringTrim, XtrimAndLeftJustify)
{
    struct {
        const char *in;
        const char *xtrim;
        const char *justify;
    } cases[] = {
        {"  a b  ", "a b", "a b"},
        {"\t\r\n\v\f a \n", "a", "\t\r\n\v\f a \n"},
        {" \ta\t ", "a", "\ta\t"},
        {"   ", "", ""},
        {"", "", ""},
        {"x", "x", "x"},
    };
    for (const auto &c : cases) {
        char buf[32];
        xtrim(c.in, buf);
        EXPECT_STREQ(buf, c.xtrim) << c.in;
        strcpy(buf, c.in);
        xtrim(buf, buf); // in place
        EXPECT_STREQ(buf, c.xtrim) << c.in;
        strcpy(buf, c.in);
        left_justify(buf);
        EXPECT_STREQ(buf, c.justify) << c.in;
    }
    char buf[4] = "abc";
    xtrim(nullptr, buf);
    EXPECT_STREQ(buf, "");
    xtrim("a", nullptr);
    left_justify(nullptr);
}

TEST(XStringTrim, SkipSpaceAndClean)
{
    const char *t = " \t\r\nabc ";
    EXPECT_EQ(skip_space(t), t + 4);
    EXPECT_EQ(*skip_space("   "), '\0');
    EXPECT_EQ(skip_space(static_cast<const char *>(nullptr)), nullptr);

    struct {
        const char *msg;
        int start, stop;
        int newstart, newstop;
    } cases[] = {
        {"  ab  ", 0, 6, 2, 4},
        {"  ab  ", 1, 5, 2, 4},
        {"x ab x", 1, 5, 2, 4},
        {"      ", 0, 6, 6, 6}, // all white space: equal bounds
        {"ab", 2, 1, 2, 2},      // reversed range is empty
        {"ab", -3, 2, 0, 2},
    };
    for (const auto &c : cases) {
        int s = -99, e = -99;
        xstrclean(c.msg, c.start, c.stop, &s, &e);
        EXPECT_EQ(s, c.newstart) << c.msg << " " << c.start;
        EXPECT_EQ(e, c.newstop) << c.msg << " " << c.start;
    }
    xstrclean("a", 0, 1, nullptr, nullptr);
}

TEST(XStringTrim, Getword)
{
    char buf[32];
    const char *text = "key=value=x";
    const char *rest = xsgetword(text, '=', buf);
    EXPECT_STREQ(buf, "key");
    EXPECT_EQ(rest, text + 4);
    rest = xsgetword(rest, '=', buf);
    EXPECT_STREQ(buf, "value");
    EXPECT_EQ(xsgetword(rest, '=', buf), nullptr);
    EXPECT_STREQ(buf, "x");
    // A NUL separator must not hand back a pointer past the text.
    EXPECT_EQ(xsgetword("abc", 0, buf), nullptr);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(xsgetword(static_cast<const char *>(nullptr), '=', buf), nullptr);
    EXPECT_EQ(xsgetword("a=b", '=', nullptr), nullptr);
}

TEST(XStringTrim, CaseMapping)
{
    char buf[16];
    xtolower("AbC1\xc4", buf);
    EXPECT_STREQ(buf, "abc1\xc4");
    xtoupper("AbC1z", buf);
    EXPECT_STREQ(buf, "ABC1Z");
    xtoupper(nullptr, buf);
    EXPECT_STREQ(buf, "");
    strcpy(buf, "x");
    xtolower(nullptr, buf);
    EXPECT_STREQ(buf, "");
    xtolower("A", nullptr);
    xtoupper("A", nullptr);
}

TEST(XStringHelpers, NotNullAndStrndup)
{
    EXPECT_STREQ(xgetnotnull(nullptr), "");
    const char *s = "abc";
    EXPECT_EQ(xgetnotnull(s), s);

    char *p = xstrndup("a\0bcd", 3); // content may hold NUL bytes
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, "a\0b\0", 4), 0);
    kax_free(p);

    p = xstrndup(nullptr, 8);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i <= 8; i++)
        EXPECT_EQ(p[i], 0) << i;
    kax_free(p);

    for (int len : {-1, INT_MIN}) {
        p = xstrndup("abc", len);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, "");
        kax_free(p);
    }
}

TEST(XStringHelpers, Predicates)
{
    struct {
        const char *text;
        int wild;
    } wild[] = {{"abc", 0}, {"a*", 1}, {"?", 1}, {"x[", 1}, {"]", 1}, {"", 0}, {nullptr, 0}};
    for (const auto &c : wild)
        EXPECT_EQ(xstr_containswildcard(c.text), c.wild) << (c.text ? c.text : "(null)");

    struct {
        const char *string, *suffix;
        int ends;
    } ends[] = {{"x.so", ".so", 1}, {".so", ".so", 0}, {"x.so", "", 1}, {"", "", 0},
                {"x.so", ".SO", 0}, {"so", "x.so", 0}, {nullptr, "a", 0}, {"a", nullptr, 0}};
    for (const auto &c : ends)
        EXPECT_EQ(string_ends_with(c.string, c.suffix), c.ends)
            << xgetnotnull(c.string) << "|" << xgetnotnull(c.suffix);

    struct {
        const char *s1, *s2;
        int len1, eq;
    } eqs[] = {{"abcdef", "abc", 3, 1}, {"abcdef", "abc", 4, 0}, {"abd", "abc", 3, 0},
               {"ab", "abc", 2, 0},     {"x", "", 0, 1},         {"abc", "abc", -1, 0},
               {nullptr, "", 0, 0},     {"a", nullptr, 1, 0}};
    for (const auto &c : eqs)
        EXPECT_EQ(string_equals(c.s1, c.s2, c.len1), c.eq)
            << xgetnotnull(c.s1) << "|" << xgetnotnull(c.s2) << "|" << c.len1;

    char item[] = "abc";
    EXPECT_EQ(string_compare(item, "abc"), 1);
    EXPECT_EQ(string_compare(item, "abd"), 0);
    EXPECT_EQ(string_compare(item, nullptr), 0);
    EXPECT_EQ(string_compare(nullptr, "abc"), 0);
}

TEST(XStringWildcard, MatchTable)
{
    struct {
        const char *pattern, *str;
        int match;
    } cases[] = {
        {"a*c", "abbc", 1},
        {"a?c", "ac", 0},
        {"a?c", "abc", 1},
        {"[!a-c]x", "dx", 1},
        {"[!a-c]x", "bx", 0},
        {"[]]", "]", 1},
        {"[!]]", "]", 0},
        {"[!]]", "a", 1},
        {"[a-]", "-", 1},
        {"[a-]", "a", 1},
        {"[-a]", "-", 1},
        {"[a-c]", "b", 1},
        {"[a-c]", "-", 0},
        {"[c-a]", "-", 1}, // a descending "range" is three plain members
        {"[c-a]", "b", 0},
        {"[c-a]", "a", 1},
        {"[\x01-\xff]", "\xc0", 0}, // signed comparison: 0x01 > 0xff, no range
        {"[\x01-\xff]", "\xff", 1},
        {"abc*", "abc", 1},
        {"abc", "abc", 1},
        {"abc", "abcd", 0},
        {"abc", "ab", 0},
        {"ABC", "abc", 0},
        {"", "", 1},
        {"", "a", 0},
        {"*", "", 1},
        {"*", "anything", 1},
        {"**", "x", 1},
        {"*?", "", 0},
        {"*?", "a", 1},
        {"*??", "a", 0},
        {"*?*", "a", 1},
        {"a*b*c", "aXbYbZc", 1},
        {"a*b*c", "aXbYbZ", 0},
        {"*ab", "aab", 1},
        {"*ab?", "xab", 0},
        {"*[0-9]", "abc7", 1},
        {"*[0-9]x", "a1b2x", 1},
        {"49*", "4912345", 1},
        {"49*", "4812345", 0},
        {"*.example.*", "www.example.org", 1},
        {"\\*", "\\x", 1}, // no escape character
    };
    for (const auto &c : cases)
        EXPECT_EQ(xstr_wildcardmatch(c.pattern, c.str), c.match) << c.pattern << " ~ " << c.str;
    EXPECT_EQ(xstr_wildcardmatch(nullptr, "a"), 0);
    EXPECT_EQ(xstr_wildcardmatch("a", nullptr), 0);
}

TEST(XStringWildcard, UnclosedSetNeverMatches)
{
    const char *patterns[] = {"[", "[a", "[]", "[!]", "[!", "a[b", "*[a-", "*[a-b", "[a-z"};
    for (const char *p : patterns) {
        auto pat = exact(p);
        for (const char *s : {"", "a", "ab", "[a", "]"})
            EXPECT_EQ(xstr_wildcardmatch(pat.get(), s), 0) << p << " ~ " << s;
    }
}

TEST(XStringWildcard, HostilePatternsStayCheap)
{
    // Many stars before a failing literal made a backtracking matcher exponential;
    // a very long pattern must not exhaust the stack either.
    std::string pattern;
    for (int i = 0; i < 60; i++)
        pattern += "*a";
    pattern += "*b";
    std::string text(3000, 'a');
    EXPECT_EQ(xstr_wildcardmatch(pattern.c_str(), text.c_str()), 0);
    EXPECT_EQ(xstr_wildcardmatch(pattern.c_str(), (text + "b").c_str()), 1);

    std::string stars(200000, '*');
    EXPECT_EQ(xstr_wildcardmatch(stars.c_str(), text.c_str()), 1);
    std::string sets;
    for (int i = 0; i < 20000; i++)
        sets += "*[a]";
    EXPECT_EQ(xstr_wildcardmatch(sets.c_str(), text.c_str()), 0);
    EXPECT_EQ(xstr_wildcardmatch(sets.c_str(), std::string(20000, 'a').c_str()), 1);
}

} // namespace
