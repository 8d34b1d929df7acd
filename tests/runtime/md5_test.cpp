/*
 * Checks MD5 and HMAC-MD5 against published digests and against OpenSSL's own MD5. Small helpers
 * run one digest each and return it as lowercase hex, so that the tests compare text and a
 * mismatch prints readably. A digest takes three steps in order on one context: init, any number
 * of updates, then final, which writes 16 bytes. HMAC is a single call over a text and a key, each
 * with its length.
 */
#include "runtime/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
// The digest context is OpenSSL's: both headers go together in one file.
#include <openssl/md5.h>

#include <cstring>
#include <string>

namespace {

std::string hex(const unsigned char *d, size_t n = 16)
{
    // The high half of a byte is printed first: 0x4f gives "4f". The bytes are unsigned, so both
    // indexes stay within 0 to 15.
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t k = 0; k < n; k++) {
        s += digits[d[k] >> 4];
        s += digits[d[k] & 15];
    }
    return s;
}

std::string md5_hex(const std::string &data)
{
    MD5_CTX ctx;
    unsigned char out[16];
    MD5Init(&ctx);
    MD5Update(&ctx, (const unsigned char *)data.data(), (unsigned int)data.size());
    MD5Final(out, &ctx);
    return hex(out);
}

std::string evp_md5_hex(const std::string &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
    // function that returns a string.
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr), 1);
    return hex(out, len);
}

std::string hmac_hex(const std::string &text, const std::string &key)
{
    unsigned char out[16];
    hmac_md5((const unsigned char *)text.data(), (int)text.size(),
             (const unsigned char *)key.data(), (int)key.size(), out);
    return hex(out);
}

}  // namespace

// RFC 1321 test suite; digests as md5sum prints them.
TEST(Md5, Rfc1321Vectors)
{
    // The million-byte case goes through a single update call and fills exactly 15625 blocks of 64
    // bytes, so the padding gets a block of its own.
    struct {
        std::string in;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456"
         "7890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(md5_hex(c.in), c.digest) << "length " << c.in.size();
}

// Every length around the padding boundaries, fed at once and in uneven pieces, against
// OpenSSL's MD5.
TEST(Md5, MatchesOpenSslAtEveryLengthAndSplit)
{
    // 37 is odd, so the first 256 bytes are all different; a byte skipped or taken twice changes
    // the input. 300 bytes span four whole blocks and part of a fifth.
    std::string data;
    for (int k = 0; k < 300; k++)
        data += (char)(k * 37 + 11);
    for (size_t len = 0; len <= data.size(); len++) {
        std::string in = data.substr(0, len);
        std::string want = evp_md5_hex(in);
        ASSERT_EQ(md5_hex(in), want) << "length " << len;
        MD5_CTX ctx;
        unsigned char out[16];
        MD5Init(&ctx);
        // The pieces run 1, 4, 7 and so on to 70, then 3, 6 up to 72, then 5, so block borders
        // fall at shifting places inside them and some pieces exceed a block. The last piece is
        // cut to what is left; length 0 makes no update call.
        for (size_t pos = 0, step = 1; pos < len; pos += step, step = step % 70 + 3)
            MD5Update(&ctx, (const unsigned char *)in.data() + pos,
                      (unsigned int)std::min(step, len - pos));
        MD5Final(out, &ctx);
        ASSERT_EQ(hex(out), want) << "length " << len << " in pieces";
    }
}

// RFC 2202 test cases; digests as `openssl dgst -md5 -hmac` prints them.
TEST(HmacMd5, Rfc2202Vectors)
{
    // The 25 bytes 0x01 to 0x19.
    std::string key4;
    for (int k = 1; k <= 25; k++)
        key4 += (char)k;
    struct {
        std::string key, text;
        const char *digest;
    } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {key4, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hmac_hex(c.text, c.key), c.digest) << c.text;
}

TEST(HmacMd5, LongKeyActsAsItsDigest)
{
    std::string key(80, '\xaa');
    unsigned char keydigest[16];
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, (const unsigned char *)key.data(), (unsigned int)key.size());
    MD5Final(keydigest, &ctx);
    std::string text = "Test Using Larger Than Block-Size Key - Hash Key First";
    // The digest is binary and may hold a zero byte, so the key string is built with its length
    // given.
    EXPECT_EQ(hmac_hex(text, key), hmac_hex(text, std::string((char *)keydigest, 16)));
    // One block is the longest key used as it is; one byte more is hashed first.
    EXPECT_EQ(hmac_hex(text, std::string(64, 'k')), "42ba6c844b81e8333b5d327e797b94e3");
    EXPECT_EQ(hmac_hex(text, std::string(65, 'k')), "0c87aa65e78964a778bada8ec4a747cf");
}
