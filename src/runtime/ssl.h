// TLS and cryptographic helpers over OpenSSL.
#pragma once
#include <cstdint>

// A 64-bit random number from the library's generator, or from random() when it fails.
uint64_t ssl_random(void);
// Fills size bytes with cryptographic random bytes; the library's result (1 on success).
int ssl_random_bytes(void *ptr, int size);

// Protocol version number of a version name ("SSL3" 0x300, "TLS" and "TLS1" 0x301 ...
// "TLS1_3" 0x304; exact case); 0 for any other text or NULL.
int ssl_version_by_name(const char *ssl_proto);
