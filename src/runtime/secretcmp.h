// Comparing secrets (passwords, digests of them, challenge responses) in a time that does
// not depend on where they differ, so that a peer cannot find a secret byte by byte by
// timing its answers.
#pragma once

#include <cstddef>

// 1 when the two byte strings are equal. Only the lengths may show in the time taken.
int secret_equal(const void *a, size_t alen, const void *b, size_t blen);
// The same for two texts; NULL equals nothing, not even NULL.
int secret_streq(const char *a, const char *b);

// The comparison the two use (OpenSSL's CRYPTO_memcmp); tests wrap it to see it used.
extern int (*secret_memcmp)(const void *a, const void *b, size_t len);
