// TLS and cryptographic helpers over OpenSSL.
#pragma once
#include <cstdint>

// A 64-bit random number from the library's generator, or from random() when it fails.
uint64_t ssl_random(void);
// Fills size bytes with cryptographic random bytes; the library's result (1 on success).
int ssl_random_bytes(void *ptr, int size);
