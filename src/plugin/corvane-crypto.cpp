// Key material of the link: RSA key pairs from PEM files, per-peer AES-128 keys named by
// their SHA-256 digest, RSA-OAEP for the key offer with an RSA-PSS signature of the
// offering node, and AES-128-GCM for the traffic, so that a changed byte is refused.
// Key bytes and decrypted texts never go to a log; digests may.
#include <cstdio>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "plugin/corvane-int.h"
#include "runtime/log.h"

// level: WARNING for what this node does, DEBUG where what a peer sent failed (the
// caller warns about that once in a while).
static void log_openssl_error(const char *func, int level = XLOG_WARNING)
{
    // ERR_get_error takes the oldest entry of this thread's queue. The rest is dropped below, or a
    // later unrelated failure would log it.
    unsigned long e = ERR_get_error();
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    xlog(level, "%s: error: %s\n", func, text);
    ERR_clear_error();
}

void cv_sha256(const uint8_t *in, size_t len, uint8_t out[32])
{
    SHA256(in, len, out);
}

static void free_key_in(cv_peer_info_t *info)
{
    // The OpenSSL free functions accept null and both pointers are null afterwards, so this may
    // run with no key loaded or twice in a row.
    EVP_PKEY_CTX_free(info->rsa_ctx_in);
    EVP_PKEY_free(info->rsa_key_in);
    info->rsa_ctx_in = nullptr;
    info->rsa_key_in = nullptr;
}

static void free_key_out(cv_peer_info_t *info)
{
    EVP_PKEY_CTX_free(info->rsa_ctx_out);
    EVP_PKEY_free(info->rsa_key_out);
    info->rsa_ctx_out = nullptr;
    info->rsa_key_out = nullptr;
}

void cv_peer_info_free(cv_peer_info_t *info)
{
    if (info == nullptr)
        return;
    free_key_in(info);
    free_key_out(info);
    // OPENSSL_cleanse is used since a plain memset on memory that is not read again may be
    // optimised away. The struct itself stays with the caller.
    OPENSSL_cleanse(info->aes_key_bytes_in, sizeof info->aes_key_bytes_in);
    OPENSSL_cleanse(info->aes_key_bytes_out, sizeof info->aes_key_bytes_out);
}

int cv_set_rsa_key(cv_peer_info_t *info, const char *pem, size_t len, int is_private)
{
    // Emptied first, so that a key that fails to load does not leave the text of the old one. For
    // the same reason pem must not point into this string.
    info->rsa_key_public_pem.clear();
    // The BIO reads pem in place without a copy, so the text has to stay valid until BIO_free.
    BIO *bio = BIO_new_mem_buf(pem, (int)len);
    if (bio == nullptr)
        return 0;
    int ok = 0;
    if (is_private) {
        // The old key goes before the new one is read: after a failure there is none, not the
        // previous one.
        free_key_in(info);
        info->rsa_key_in = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        if (info->rsa_key_in == nullptr) {
            xlog(XLOG_WARNING, "%s: could not read private key\n", __func__);
            ERR_clear_error();
        } else if ((info->rsa_ctx_in = EVP_PKEY_CTX_new(info->rsa_key_in, nullptr)) == nullptr) {
            xlog(XLOG_WARNING, "%s: could not create context for private key\n", __func__);
            free_key_in(info);
        } else {
            // The public text is derived from the private key and so belongs to it. If that fails
            // it stays empty, while the key can still decrypt and sign.
            BIO *out = BIO_new(BIO_s_mem());
            if (out == nullptr || PEM_write_bio_PUBKEY(out, info->rsa_key_in) != 1) {
                log_openssl_error(__func__);
            } else {
                char *data = nullptr;
                // data points into the BIO's own memory, hence the text is taken before BIO_free.
                long n = BIO_get_mem_data(out, &data);
                info->rsa_key_public_pem.assign(data, (size_t)n);
            }
            BIO_free(out);
            // Set for a private key alone; loading a public key leaves the flags as they are.
            info->flags |= CV_FLAG_TRUSTED;
            ok = 1;
        }
    } else {
        free_key_out(info);
        info->rsa_key_out = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
        if (info->rsa_key_out == nullptr) {
            xlog(XLOG_WARNING, "%s: could not read public key\n", __func__);
            ERR_clear_error();
        } else if ((info->rsa_ctx_out = EVP_PKEY_CTX_new(info->rsa_key_out, nullptr)) ==
                   nullptr) {
            xlog(XLOG_WARNING, "%s: could not create context for public key\n", __func__);
            free_key_out(info);
        } else {
            // Kept exactly as given, not encoded again from the parsed key.
            info->rsa_key_public_pem.assign(pem, len);
            ok = 1;
        }
    }
    BIO_free(bio);
    return ok;
}

int cv_set_rsa_key_from_file(cv_peer_info_t *info, const char *file, int is_private)
{
    FILE *f = fopen(file, "rb");
    // Returning here leaves loaded keys untouched. A file that opens but holds no usable key drops
    // the old one in cv_set_rsa_key.
    if (f == nullptr) {
        xlog(XLOG_WARNING, "%s: cannot open file `%s'\n", __func__, file);
        return 0;
    }
    std::string pem;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        pem.append(buf, n);
    fclose(f);
    return cv_set_rsa_key(info, pem.data(), pem.size(), is_private);
}

int cv_new_aes_key(cv_peer_info_t *info)
{
    // On failure the digest is not renewed. The digest names the key, so the two have to change
    // together.
    if (RAND_bytes(info->aes_key_bytes_out, sizeof info->aes_key_bytes_out) != 1)
        return -1;
    cv_sha256(info->aes_key_bytes_out, sizeof info->aes_key_bytes_out, info->aes_digest_out);
    return 0;
}

std::string cv_rsa_encrypt_aes_key(cv_peer_info_t *peer)
{
    std::string out;
    EVP_PKEY_CTX *ctx = peer->rsa_ctx_out;
    int rc;
    size_t outlen = 0;
    // Without a public key for the peer the result is empty, which cv_add_key_offer takes as no
    // offer.
    if (ctx == nullptr)
        return out;
    // The context lives as long as the key and is used again, so each call starts with init. The
    // padding can be set only after that, because it belongs to the started operation.
    if ((rc = EVP_PKEY_encrypt_init(ctx)) <= 0) {
        xlog(XLOG_DEBUG2, "%s:%d: rc %d\n", __func__, __LINE__, rc);
        log_openssl_error(__func__);
        return out;
    }
    if ((rc = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING)) <= 0) {
        xlog(XLOG_DEBUG2, "%s:%d: rc %d\n", __func__, __LINE__, rc);
        log_openssl_error(__func__);
        return out;
    }
    // The call without an output buffer only asks for the size, 256 bytes with a 2048-bit key. The
    // second call encrypts and sets the actual length.
    if ((rc = EVP_PKEY_encrypt(ctx, nullptr, &outlen, peer->aes_key_bytes_out, 16)) <= 0) {
        xlog(XLOG_DEBUG2, "%s:%d: rc %d\n", __func__, __LINE__, rc);
        log_openssl_error(__func__);
        return out;
    }
    out.resize(outlen);
    if ((rc = EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char *>(out.data()), &outlen,
                               peer->aes_key_bytes_out, 16)) <= 0) {
        xlog(XLOG_DEBUG2, "%s:%d: rc %d\n", __func__, __LINE__, rc);
        log_openssl_error(__func__);
        out.clear();
        return out;
    }
    out.resize(outlen);
    xlog(XLOG_DEBUG2, "%s: %d bytes keys => %ld bytes RSA encrypted\n", __func__, 16, (long)outlen);
    return out;
}

int cv_rsa_decrypt(cv_peer_info_t *own, const uint8_t *in, size_t len, std::string *out)
{
    EVP_PKEY_CTX *ctx = own->rsa_ctx_in;
    if (ctx == nullptr) {
        xlog(XLOG_DEBUG2, "%s: ctx is null\n", __func__);
        return -1;
    }
    int rc;
    if ((rc = EVP_PKEY_decrypt_init(ctx)) <= 0) {
        xlog(XLOG_DEBUG2, "%s: EVP_PKEY_decrypt_init failed with rc %d\n", __func__, rc);
        log_openssl_error(__func__, XLOG_DEBUG);
        return -1;
    }
    if ((rc = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING)) <= 0) {
        xlog(XLOG_DEBUG2, "%s: EVP_PKEY_CTX_set_rsa_padding failed with rc %d\n", __func__, rc);
        log_openssl_error(__func__, XLOG_DEBUG);
        return -1;
    }
    size_t outlen = 0;
    if ((rc = EVP_PKEY_decrypt(ctx, nullptr, &outlen, in, len)) <= 0) {
        xlog(XLOG_DEBUG2, "%s: EVP_PKEY_decrypt failed with rc %d\n", __func__, rc);
        log_openssl_error(__func__, XLOG_DEBUG);
        return -1;
    }
    // The size asked for is an upper bound. With a 2048-bit key it can be 256, while an encrypted
    // AES key leaves 16 bytes after the second call, hence the resize at the end.
    out->resize(outlen);
    if ((rc = EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char *>(out->data()), &outlen, in,
                               len)) <= 0) {
        xlog(XLOG_DEBUG2, "%s: EVP_PKEY_decrypt failed with rc %d\n", __func__, rc);
        log_openssl_error(__func__, XLOG_DEBUG);
        out->clear();
        return -1;
    }
    out->resize(outlen);
    return 0;
}

int cv_aes_gcm(const uint8_t key[16], const uint8_t iv[16], const uint8_t *in, size_t len,
               int encrypt, std::string *out)
{
    // in must not point into *out, which is emptied here and resized below.
    out->clear();
    // For decryption in is the encrypted text followed by the tag. With fewer bytes than a tag the
    // subtraction below would wrap round to a huge size.
    if (!encrypt && len < CV_AES_TAG_SIZE)
        return -1;
    size_t body = encrypt ? len : len - CV_AES_TAG_SIZE;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr)
        return -1;
    // The steps form one chain in which the first failure leaves rc at -1 and all paths share the
    // clean-up. The order matters: a received tag is set before EVP_CipherFinal_ex, which compares
    // it, and a new tag is read after it, which completes it.
    int rc = -1;
    int len1 = 0, len2 = 0;
    // Room for the text, one spare block and the tag, cut to the real size on success.
    out->resize(body + 16 + CV_AES_TAG_SIZE);
    unsigned char *o = reinterpret_cast<unsigned char *>(out->data());
    int r;
    // Key and vector come in a second init because GCM expects a 12-byte vector by default; the
    // length of 16 has to be set before the vector is read.
    if ((r = EVP_CipherInit_ex2(ctx, EVP_aes_128_gcm(), nullptr, nullptr, encrypt, nullptr)) != 1 ||
        (r = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr)) != 1 ||
        (r = EVP_CipherInit_ex2(ctx, nullptr, key, iv, encrypt, nullptr)) != 1) {
        xlog(XLOG_DEBUG2, "%s: EVP_CipherInit_ex2 at %d returned %d\n", __func__, __LINE__, r);
    } else if ((r = EVP_CipherUpdate(ctx, o, &len1, in, (int)body)) != 1) {
        xlog(XLOG_DEBUG2, "%s: EVP_CipherUpdate at %d returned %d and len1 %d\n", __func__,
             __LINE__, r, len1);
    } else if (!encrypt &&
               (r = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, CV_AES_TAG_SIZE,
                                        const_cast<uint8_t *>(in + body))) != 1) {
        xlog(XLOG_DEBUG2, "%s: EVP_CTRL_GCM_SET_TAG at %d returned %d\n", __func__, __LINE__, r);
    } else if ((r = EVP_CipherFinal_ex(ctx, o + len1, &len2)) != 1) {
        // A changed byte anywhere, or another key or vector: nothing of it is used.
        xlog(XLOG_DEBUG2, "%s: EVP_CipherFinal_ex at %d returned %d and len2 = %d\n", __func__,
             __LINE__, r, len2);
    } else if (encrypt && (r = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, CV_AES_TAG_SIZE,
                                                   o + len1 + len2)) != 1) {
        xlog(XLOG_DEBUG2, "%s: EVP_CTRL_GCM_GET_TAG at %d returned %d\n", __func__, __LINE__, r);
    } else {
        // GCM does not pad: 100 bytes encrypt to 100 plus the tag and decrypt to 100 again.
        out->resize((size_t)(len1 + len2) + (encrypt ? CV_AES_TAG_SIZE : 0));
        rc = 0;
    }
    if (rc != 0) {
        // When decrypting, EVP_CipherUpdate has already put text into out before the tag is
        // compared. It is wiped, not just cut off, so that no unchecked text remains.
        OPENSSL_cleanse(out->data(), out->size());
        out->clear();
    }
    ERR_clear_error();
    EVP_CIPHER_CTX_free(ctx);
    return rc;
}

// What a key offer's signature covers: the op byte, the sender's node record as sent, the
// offer's details and the encrypted key, each behind its length. Binding the record keeps
// an offer from being passed off under another node's name, the details from being sent
// to another node or again later, the key from having the signature moved to another key.
static void offer_digest(int op, const std::string &me_value, const std::string &info,
                         const std::string &aes_key, uint8_t out[32])
{
    std::string in(1, (char)op);
    for (const std::string *part : {&me_value, &info, &aes_key}) {
        // Without the lengths the parts "ab", "c" and "a", "bc" would give the same digest.
        uint32_t n = (uint32_t)part->size();
        in.append(reinterpret_cast<const char *>(&n), 4);
        in += *part;
    }
    cv_sha256(reinterpret_cast<const uint8_t *>(in.data()), in.size(), out);
}

static EVP_PKEY_CTX *pss_ctx(EVP_PKEY *key, bool sign)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    if (ctx == nullptr)
        return nullptr;
    // The settings need a started operation, so init comes first. With SHA-256 set, the callers
    // must pass the 32-byte digest, not the message. Signing and verifying share the salt length
    // of 32 by going through here; a signature with another salt length would be refused.
    if ((sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_init(ctx)) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 32) <= 0) {
        // Freed here, so that null is the one sign of failure; otherwise the caller frees the
        // context.
        EVP_PKEY_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

std::string cv_sign_offer(cv_peer_info_t *own, int op, const std::string &me_value,
                          const std::string &info, const std::string &aes_key)
{
    std::string sig;
    // An empty result means not signed, both here and after an OpenSSL failure.
    if (own->rsa_key_in == nullptr)
        return sig;
    uint8_t md[32];
    offer_digest(op, me_value, info, aes_key, md);
    EVP_PKEY_CTX *ctx = pss_ctx(own->rsa_key_in, true);
    size_t siglen = 0;
    if (ctx == nullptr || EVP_PKEY_sign(ctx, nullptr, &siglen, md, sizeof md) <= 0) {
        log_openssl_error(__func__);
        EVP_PKEY_CTX_free(ctx);
        return sig;
    }
    // siglen is the largest possible size here; the signing call sets the real one.
    sig.resize(siglen);
    if (EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char *>(sig.data()), &siglen, md, sizeof md) <= 0) {
        log_openssl_error(__func__);
        sig.clear();
    } else {
        sig.resize(siglen);
    }
    EVP_PKEY_CTX_free(ctx);
    return sig;
}

bool cv_verify_offer(cv_peer_info_t *peer, int op, const std::string &me_value,
                     const std::string &info, const std::string &aes_key, const std::string &sig)
{
    // The strings must be the received bytes as they are. A record encoded again with any
    // difference changes the digest and the check fails.
    if (peer->rsa_key_out == nullptr || sig.empty())
        return false;
    uint8_t md[32];
    offer_digest(op, me_value, info, aes_key, md);
    EVP_PKEY_CTX *ctx = pss_ctx(peer->rsa_key_out, false);
    // EVP_PKEY_verify returns 0 for a wrong signature and a negative number for other errors, so
    // only 1 counts as a match.
    bool ok = ctx != nullptr &&
              EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char *>(sig.data()), sig.size(),
                              md, sizeof md) == 1;
    // A mismatch can leave entries in the error queue that a later log_openssl_error would report
    // as its own.
    ERR_clear_error();
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

bool cv_add_key_offer(std::string *msg, int op, cv_peer_info_t *own, cv_peer_info_t *peer,
                      uint64_t made_us, uint32_t flags)
{
    // Encrypted before anything is appended, so a false result leaves msg unchanged. The key is
    // the one in peer->aes_key_bytes_out, so cv_new_aes_key has to come before this.
    std::string k = cv_rsa_encrypt_aes_key(peer);
    if (k.empty())
        return false;
    // Built apart from msg because it is signed as well as sent. The signature leaves out its
    // first 8 bytes, so the checking side must start the record at the same point.
    std::string me;
    cv_peer_add_peer_info(&me, CV_FIELD_ME, own, (peer->flags & CV_FLAG_PEER_HAS_NO_KEY) == 0, true);
    cv_offer_info_t oi;
    oi.recipient_url = peer->url;
    oi.recipient_nodeid = peer->nodeid;
    oi.made_us = made_us;
    oi.flags = flags;
    // Encoded once: the same bytes are signed and sent, so the two cannot differ.
    std::string info = cv_offer_info_encode(oi);
    *msg += me;
    cv_peer_add_field(msg, CV_FIELD_KEY_OFFER_INFO, info.data(), (long)info.size());
    // Signed, so that the peer knows the key is this node's and not a stranger's.
    std::string sig = cv_sign_offer(own, op, me.substr(8), info, k);
    // Without a signature the field is left out; cv_verify_offer answers false for an empty one.
    if (!sig.empty())
        cv_peer_add_field(msg, CV_FIELD_AES_KEY_SIGNATURE, sig.data(), (long)sig.size());
    cv_peer_add_field(msg, CV_FIELD_AES_KEY, k.data(), (long)k.size());
    return true;
}

void cv_drop_public_key(cv_peer_info_t *info)
{
    // Key, context and text go together, or the text would describe a key that is no longer
    // loaded.
    free_key_out(info);
    info->rsa_key_public_pem.clear();
}

std::string cv_plain_buffer(const std::string &content)
{
    size_t n = content.size();
    // Four length bytes, the content, then zeros up to a multiple of 16, with at least one zero at
    // the end: 11 bytes of content give 16, 12 give 32.
    std::string buf((n + 20) / 16 * 16, '\0');
    uint32_t n32 = (uint32_t)n;
    memcpy(buf.data(), &n32, 4);
    memcpy(buf.data() + 4, content.data(), n);
    return buf;
}

bool cv_plain_content(const std::string &decrypted, size_t fieldlen, std::string *content)
{
    // The length field itself must be there before it is read.
    if (decrypted.size() < 4)
        return false;
    uint32_t n;
    memcpy(&n, decrypted.data(), 4);
    // Added in 64 bits, since a length of 0xFFFFFFFF plus 4 would wrap to 3 in 32 bits and pass.
    // In a 16-byte buffer a length of 12 is accepted and 13 refused.
    if ((uint64_t)n + 4 > decrypted.size()) {
        xlog(XLOG_DEBUG, "%s: field with length %ld cannot contain %d bytes of plain text\n",
             __func__, (long)fieldlen, (int)n);
        return false;
    }
    // What follows the n bytes is padding and is dropped without being looked at. A length of 0
    // gives empty content and still returns true.
    content->assign(decrypted, 4, n);
    return true;
}
