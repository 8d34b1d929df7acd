#include "runtime/masquerade.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#define MASQ_CHUNK 9     // characters of the clear text per chunk
#define MASQ_DIGITS 10   // digits of a masqueraded chunk

// The rotation count and word of a key; false for a key longer than five bytes.
static bool masq_key(const char *key, int *rotation, uint32_t *word)
{
    if (key == nullptr)
        return false;
    size_t len = strnlen(key, 6);
    if (len > 5)
        return false;
    *rotation = len > 0 ? (unsigned char)key[0] & 31 : 0;
    *word = 0;
    // Each byte counts as signed: one of 0x80 or above sets every bit above its place.
    for (size_t i = 1; i < len; i++)
        *word |= (uint32_t)(int32_t)(int8_t)key[i] << (8 * (i - 1));
    return true;
}

static uint32_t rotl32(uint32_t v, int n) { return n == 0 ? v : (v << n) | (v >> (32 - n)); }
static uint32_t rotr32(uint32_t v, int n) { return n == 0 ? v : (v >> n) | (v << (32 - n)); }

// The leading digits of in[0..len) as a number; false when it does not begin with a
// digit or the number passes 32 bits.
static bool read_number(const char *in, int len, uint32_t *value)
{
    if (len <= 0 || in[0] < '0' || in[0] > '9')
        return false;
    uint64_t v = 0;
    for (int i = 0; i < len && in[i] >= '0' && in[i] <= '9'; i++) {
        v = v * 10 + (uint64_t)(in[i] - '0');
        if (v > UINT32_MAX)
            return false;
    }
    *value = (uint32_t)v;
    return true;
}

int masquerade(const char *key, const char *in, int inlen, char *out, int *outlen)
{
    int rotation;
    uint32_t word;
    if (!masq_key(key, &rotation, &word))
        return -1;
    if (in == nullptr || inlen < 0 || outlen == nullptr || (out == nullptr && *outlen > 0))
        return -2;
    int room = *outlen;
    int written = 0;
    for (int pos = 0; pos < inlen; pos += MASQ_CHUNK) {
        int len = inlen - pos < MASQ_CHUNK ? inlen - pos : MASQ_CHUNK;
        bool last = pos + len >= inlen;
        // Room for what this chunk writes, not just for the clear chunk.
        if (room - written < MASQ_DIGITS + (last ? 1 : 0))
            return -3;
        uint32_t value;
        if (!read_number(in + pos, len, &value))
            return -2;
        if (last)
            out[written++] = (char)('0' + len);
        char digits[16];
        snprintf(digits, sizeof(digits), "%010u", (unsigned)(rotl32(value, rotation) ^ word));
        memcpy(out + written, digits, MASQ_DIGITS);
        written += MASQ_DIGITS;
    }
    *outlen = written;
    return 0;
}

int demasquerade(const char *key, const char *in, int inlen, char *out, int *outlen)
{
    int rotation;
    uint32_t word;
    if (!masq_key(key, &rotation, &word))
        return -1;
    if (in == nullptr || inlen < 0 || outlen == nullptr || (out == nullptr && *outlen > 0))
        return -2;
    int room = *outlen;
    int written = 0;
    int pos = 0;
    while (pos < inlen) {
        int len = MASQ_CHUNK;
        if (inlen - pos <= MASQ_DIGITS + 1) {
            // The last chunk: its clear length, then exactly ten digits.
            len = in[pos] - '0';
            pos++;
            if (len < 1 || len > MASQ_CHUNK || inlen - pos != MASQ_DIGITS)
                return -2;
        }
        if (room - written < len)
            return -2;
        uint32_t value;
        if (!read_number(in + pos, MASQ_DIGITS, &value))
            return -2;
        value = rotr32(value ^ word, rotation);
        // A value wider than its chunk comes from another key or a forged text.
        char digits[16];
        if (snprintf(digits, sizeof(digits), "%0*u", len, (unsigned)value) != len)
            return -2;
        memcpy(out + written, digits, (size_t)len);
        written += len;
        pos += MASQ_DIGITS;
    }
    *outlen = written;
    return 0;
}
