// OpenSSL's MD5 and HMAC behind the names the stores and the mail connectors call. The
// plain MD5 functions are deprecated in OpenSSL 3 in favour of EVP, whose context is
// allocated; MD5_CTX is a plain record that callers keep on the stack, so the plain
// functions stay.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "runtime/md5.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

void MD5Init(MD5_CTX *context)
{
    MD5_Init(context);
}

void MD5Update(MD5_CTX *context, const unsigned char *inBuf, unsigned int inLen)
{
    if (inBuf != nullptr && inLen > 0)
        MD5_Update(context, inBuf, inLen);
}

void MD5Final(unsigned char hash[16], MD5_CTX *context)
{
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5_Final(digest, context);
    if (hash != nullptr)
        memcpy(hash, digest, sizeof digest);
}

void hmac_md5(const unsigned char *text, int text_len, const unsigned char *key, int key_len,
              unsigned char digest[16])
{
    static const unsigned char none = 0;
    unsigned int len = 0;
    // HMAC() wants a key pointer even for an empty key.
    HMAC(EVP_md5(), key != nullptr && key_len > 0 ? key : &none, key_len > 0 ? key_len : 0,
         text != nullptr && text_len > 0 ? text : &none, text_len > 0 ? (size_t)text_len : 0,
         digest, &len);
}
