// Random numbers from OpenSSL's generator.
#include <atomic>
#include <ctime>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "runtime/log.h"
#include "runtime/ssl.h"

uint64_t ssl_random(void)
{
    uint64_t r = 0;
    if (ssl_random_bytes(&r, (int)sizeof r) == 1)
        return r;
    // No secret may come from here (secrets take ssl_random_bytes, which fails instead):
    // shuffles and unique names need distinct numbers only. A counter run through a mixing
    // function gives them without a generator that someone could seed-guess.
    static std::atomic<uint64_t> counter{0};
    xlog(XLOG_ERROR, "%s: the random generator failed\n", __func__);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t z = counter.fetch_add(0x9e3779b97f4a7c15ULL) + (uint64_t)ts.tv_nsec;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

int ssl_random_bytes(void *ptr, int size)
{
    if (size < 0 || (ptr == nullptr && size > 0))
        return 0;
    OPENSSL_init_crypto(0, nullptr);
    return RAND_bytes(static_cast<unsigned char *>(ptr), size) == 1 ? 1 : 0;
}
