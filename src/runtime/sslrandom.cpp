// Random numbers from OpenSSL's generator.
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "runtime/ssl.h"

uint64_t ssl_random(void)
{
    uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&r), sizeof r) == 1)
        return r;
    // random() gives 31 bits a call; three calls cover all 64.
    r = static_cast<uint64_t>(random()) << 33;
    r ^= static_cast<uint64_t>(random()) << 2;
    r ^= static_cast<uint64_t>(random());
    return r;
}

int ssl_random_bytes(void *ptr, int size)
{
    if (size < 0 || (ptr == nullptr && size > 0))
        return 0;
    OPENSSL_init_crypto(0, nullptr);
    return RAND_bytes(static_cast<unsigned char *>(ptr), size);
}
