#include "runtime/md5.h"

#include <cstring>

static inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

static inline uint32_t load_le32(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
           ((uint32_t)p[3] << 24);
}

static inline void store_le32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

// Per-step shift amounts, four per round.
static const int shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// The additive constants: floor(abs(sin(i + 1)) * 2^32).
static const uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391,
};

static void md5_transform(uint32_t state[4], const unsigned char block[64])
{
    uint32_t x[16];
    for (int k = 0; k < 16; k++)
        x[k] = load_le32(block + 4 * k);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int step = 0; step < 64; step++) {
        int round = step / 16;
        uint32_t f;
        int g;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            g = step;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            g = (5 * step + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * step + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * step) % 16;
            break;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + sines[step] + x[g], shifts[round][step % 4]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5Init(MD5_CTX *context)
{
    if (context == nullptr)
        return;
    memset(context, 0, sizeof *context);
    context->buf[0] = 0x67452301;
    context->buf[1] = 0xefcdab89;
    context->buf[2] = 0x98badcfe;
    context->buf[3] = 0x10325476;
}

void MD5Update(MD5_CTX *context, const unsigned char *inBuf, unsigned int inLen)
{
    if (context == nullptr || inBuf == nullptr || inLen == 0)
        return;
    unsigned int used = (context->i[0] >> 3) & 0x3f;
    uint32_t bits_lo = (uint32_t)inLen << 3;
    context->i[0] += bits_lo;
    if (context->i[0] < bits_lo)
        context->i[1]++;
    context->i[1] += (uint32_t)(inLen >> 29);
    while (inLen > 0) {
        unsigned int n = 64 - used < inLen ? 64 - used : inLen;
        memcpy(context->in + used, inBuf, n);
        used += n;
        inBuf += n;
        inLen -= n;
        if (used == 64) {
            md5_transform(context->buf, context->in);
            used = 0;
        }
    }
}

void MD5Final(unsigned char hash[16], MD5_CTX *context)
{
    if (context == nullptr)
        return;
    unsigned char lenbytes[8];
    store_le32(lenbytes, context->i[0]);
    store_le32(lenbytes + 4, context->i[1]);
    // Pad with 0x80 and zeros to 56 bytes modulo 64, then the length in bits.
    static const unsigned char padding[64] = {0x80};
    unsigned int used = (context->i[0] >> 3) & 0x3f;
    unsigned int padlen = used < 56 ? 56 - used : 120 - used;
    MD5Update(context, padding, padlen);
    MD5Update(context, lenbytes, 8);
    for (int k = 0; k < 4; k++)
        store_le32(context->digest + 4 * k, context->buf[k]);
    if (hash != nullptr)
        memcpy(hash, context->digest, 16);
}

void hmac_md5(const unsigned char *text, int text_len, const unsigned char *key, int key_len,
              unsigned char digest[16])
{
    if (digest == nullptr)
        return;
    if (text == nullptr || text_len < 0)
        text_len = 0;
    if (key == nullptr || key_len < 0)
        key_len = 0;
    unsigned char keyhash[16];
    if (key_len > 64) {
        MD5_CTX kctx;
        MD5Init(&kctx);
        MD5Update(&kctx, key, (unsigned int)key_len);
        MD5Final(keyhash, &kctx);
        key = keyhash;
        key_len = 16;
    }
    unsigned char k_ipad[64] = {}, k_opad[64] = {};
    if (key_len > 0) {
        memcpy(k_ipad, key, (size_t)key_len);
        memcpy(k_opad, key, (size_t)key_len);
    }
    for (int k = 0; k < 64; k++) {
        k_ipad[k] ^= 0x36;
        k_opad[k] ^= 0x5c;
    }
    MD5_CTX ctx;
    unsigned char inner[16];
    MD5Init(&ctx);
    MD5Update(&ctx, k_ipad, 64);
    MD5Update(&ctx, text, (unsigned int)text_len);
    MD5Final(inner, &ctx);
    MD5Init(&ctx);
    MD5Update(&ctx, k_opad, 64);
    MD5Update(&ctx, inner, 16);
    MD5Final(digest, &ctx);
}
