// MD5 (RFC 1321) for password and checksum digests of the stores, and HMAC-MD5
// (RFC 2104) for the CRAM-MD5 login of the mail connectors. OpenSSL computes both; the
// context is OpenSSL's own MD5_CTX, so this header and <openssl/md5.h> go together.
#pragma once
#include <openssl/md5.h>

void MD5Init(MD5_CTX *context);
void MD5Update(MD5_CTX *context, const unsigned char *inBuf, unsigned int inLen);
// Pads and finishes; the 16-byte digest goes to hash (NULL: the digest is dropped).
void MD5Final(unsigned char hash[16], MD5_CTX *context);

// The 16-byte HMAC-MD5 of text under key; a key over 64 bytes is first replaced by its
// MD5 digest. Negative lengths count as 0.
void hmac_md5(const unsigned char *text, int text_len, const unsigned char *key, int key_len,
              unsigned char digest[16]);
