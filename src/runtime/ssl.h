// TLS and cryptographic helpers over OpenSSL. A context (sslinfo_t) is made once per
// connector from its key file, key password, CA file and minimum protocol version; a
// session is made per connection on a connected descriptor and attached to the connection
// handle (runtime/io.h), whose reads and writes then go through it. An outgoing session
// always checks its peer: the certificate must chain to the CA file, or without one to the
// system's trust store, and name the host dialled; otherwise the handshake fails and the
// reason is logged. An incoming session offers TLS 1.2 and later with forward-secret AEAD
// suites only, and with a CA file requires a client certificate that chains to it. The CA
// file is reloaded when it changes on disk.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include "runtime/tcp.h"
#include "runtime/vbuftype.h"

struct ssl_ctx_st;
struct deadline_t;

// One TLS context, shared by all instances of a connector.
struct sslinfo_t {
    ssl_ctx_st *sslctx;  // owned
    int min_proto;       // minimum protocol version number, 0 = library default
    time_t current;      // modification time of the CA file when it was last loaded
    char *caname;        // full path of the CA file, or NULL
    int system_trust;    // the system's trust store is loaded (outgoing, no CA file)
};

// A context for the key file (certificate chain and private key, PEM; relative paths lie
// below ZOVDIR), its password, a CA file that peers must chain to, and a minimum version.
// Without a key file the context carries no certificate (enough for clients). NULL on failure.
sslinfo_t *ssl_init(const char *keyfile, const char *password, const char *cafile,
                    int ssl_min_proto);
void sslinfo_free(sslinfo_t *obj);

// Sessions are the library's SSL objects, held opaque (void *) in the handle.
// TLS on the connected descriptor fd: client when is_outgoing (host, a name or an address,
// is what the certificate must name and the name sent for SNI; none fails), server otherwise (up to 10 one-second waits for the client, ended
// early when stopfunc(obj) returns non-zero). On success ssl_version (when given) receives
// the protocol version and the cipher ("TLSv1.3: TLS_AES_256_GCM_SHA384"). NULL on failure.
void *ssl_new(sslinfo_t *sslinfo, int fd, int is_outgoing, const char *host,
              vbuf_t *ssl_version, zov_func_stop_t stopfunc, void *obj);
void ssl_destroy(void *session);
// The server's side of a session on fd, for a caller that waits for the client itself: the
// descriptor is made non-blocking and the handshake is driven by ssl_accept_step. NULL on
// failure.
void *ssl_accept_start(sslinfo_t *sslinfo, int fd);
// One step of the server handshake: 1 established, 0 when the descriptor must first be
// ready for *events (POLLIN or POLLOUT), -1 when it failed.
int ssl_accept_step(void *session, short *events);
// The session's protocol version and cipher, as ssl_new gives them, into ssl_version.
void ssl_describe(void *session, vbuf_t *ssl_version);
// One read: a count, 0 when the peer closed, -1 with errno EAGAIN when no whole record is
// there yet (read again), or -1 with another errno when the session failed.
int ssl_read(void *session, void *buf, int size);
// Writes all size bytes, waiting while the socket is full until the deadline passes (NULL:
// no waiting); size, or the failing result.
int ssl_write(void *session, const void *buf, int size, const deadline_t *deadline);
// Decrypted bytes waiting in the session.
int ssl_pending(void *session);
// 1 and the SHA-1 fingerprint of the peer's certificate as 40 upper-case hex digits in cert
// (emptied first); 0 when the peer sent none.
int ssl_get_peer_cert(void *session, vbuf_t *cert);

// A 64-bit random number from the library's generator, for shuffles and unique names; when
// the generator fails, a distinct but foreseeable number (logged): never for a secret.
uint64_t ssl_random(void);
// Fills size bytes with cryptographic random bytes; the library's result (1 on success).
int ssl_random_bytes(void *ptr, int size);
// SHA-256 of nbytes bytes into the 32-byte digest.
void ssl_sha256_digest(const void *bytes, size_t nbytes, unsigned char *digest);

// Protocol version number of a version name ("SSL3" 0x300, "TLS" and "TLS1" 0x301 ...
// "TLS1_3" 0x304; exact case); 0 for any other text or NULL.
int ssl_version_by_name(const char *ssl_proto);
