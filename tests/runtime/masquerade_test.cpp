#include "runtime/masquerade.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Runs f over heap copies of exactly the input and the output room, so that ASan sees any
// byte read or written past either. Returns the result code; *text gets the output.
template <typename F>
int run(F f, const char *key, const std::string &in, int room, std::string *text)
{
    std::unique_ptr<char[]> out(new char[room > 0 ? room : 1]);
    int outlen = room;
    std::unique_ptr<char[]> exact(new char[in.size() > 0 ? in.size() : 1]);
    in.copy(exact.get(), in.size());
    int rc = f(key, exact.get(), (int)in.size(), out.get(), &outlen);
    if (rc == 0)
        *text = std::string(out.get(), outlen);
    return rc;
}

std::string masq(const char *key, const std::string &in, int room = 64)
{
    std::string text;
    int rc = run(masquerade, key, in, room, &text);
    return rc == 0 ? text : std::to_string(rc);
}

std::string demasq(const char *key, const std::string &in, int room = 64)
{
    std::string text;
    int rc = run(demasquerade, key, in, room, &text);
    return rc == 0 ? text : std::to_string(rc);
}

TEST(Masquerade, KnownValues)
{
    struct Case {
        const char *key;
        const char *in;
        const char *out;
    } cases[] = {
        // A first byte that is a multiple of 32 and no other bytes: only reformatted.
        {"@", "123456789012", "0123456789" "3" "0000000012"},
        {"@", "000000001", "9" "0000000001"},
        {"!\x01", "5", "1" "0000000011"},                  // rotate by 1, XOR 1
        {"\x3f\x01", "1", "1" "2147483649"},               // rotate by 31: bit 0 to bit 31
        {" \x80", "0", "1" "4294967168"},                  // 0x80 sets every higher bit
        {" \x01\x80", "0", "1" "4294934529"},              // 0xFFFF8001
        {"", "42", "2" "0000000042"},
        {"@", "", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(masq(c.key, c.in), c.out) << c.in;
        EXPECT_EQ(demasq(c.key, c.out), c.in) << c.out;
    }
}

TEST(Masquerade, RoundTrips)
{
    const char *keys[] = {"AbCdE", "\xff\xfe\x80\x7f\x01", "x", "12345"};
    const char *texts[] = {"1",
                           "000000000",
                           "4670123456",
                           "00461701234567890",
                           "123456789123456789",
                           "1234567891234567891",
                           "999999999999999999999999999"};
    for (const char *key : keys) {
        for (const char *text : texts) {
            std::string in = text;
            size_t chunks = (in.size() + 8) / 9;
            std::string m = masq(key, in, (int)(chunks * 10 + 1));
            EXPECT_EQ(m.size(), chunks * 10 + 1) << key << " " << text;
            EXPECT_NE(m, in);
            EXPECT_EQ(demasq(key, m, (int)in.size()), in) << key << " " << text;
        }
    }
}

TEST(Masquerade, Refusals)
{
    EXPECT_EQ(masq("123456", "1"), "-1");
    EXPECT_EQ(demasq("123456", "10000000001"), "-1");
    EXPECT_EQ(masq("@", "+4670"), "-2");
    EXPECT_EQ(masq("@", "123456789x12"), "-2");
    // Output room: the whole of each chunk's ten digits (and the length digit) must fit.
    EXPECT_EQ(masq("@", "123456789", 10), "-3");
    EXPECT_EQ(masq("@", "123456789", 11), "9" "0123456789");
    EXPECT_EQ(masq("@", "123456789012", 20), "-3");
    EXPECT_EQ(masq("@", "123456789012", 0), "-3");
    EXPECT_EQ(demasq("@", "0123456789" "3" "0000000012", 11), "-2");
}

TEST(Masquerade, MalformedMasqueradedText)
{
    const char *bad[] = {
        "1",                                 // a length and no digits
        "3000000001",                        // nine digits after the length
        "0000000000" "3" "00000",            // short last chunk
        "0000000000" "0000000000",           // twenty: the last chunk has no length
        "0000000000" "3" "0000000000" "1",   // one too many
        "0" "0000000001",                    // length 0
        "a" "0000000001",                    // length not a digit
        "3" "x000000001",                    // digits do not begin
        "3" "9999999999",                    // more than 32 bits
        "1" "0000000012",                    // 12 does not fit one digit
        "1234567890" "1" "0000000001",       // 1234567890 does not fit nine digits
    };
    for (const char *text : bad)
        EXPECT_EQ(demasq("@", text), "-2") << text;
}

}  // namespace
