/*
 * Compares byte strings through a replaceable function pointer; texts are measured with strlen
 * first and take the same path.
 */
#include "runtime/secretcmp.h"

#include <cstring>

#include <openssl/crypto.h>

int (*secret_memcmp)(const void *a, const void *b, size_t len) = CRYPTO_memcmp;

int secret_equal(const void *a, size_t alen, const void *b, size_t blen)
{
    // The comparison takes one length, so a larger alen would read past b.
    if (alen != blen)
        return 0;
    return secret_memcmp(a, b, alen) == 0 ? 1 : 0;
}

int secret_streq(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    return secret_equal(a, strlen(a), b, strlen(b));
}
