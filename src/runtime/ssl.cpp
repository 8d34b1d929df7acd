// TLS contexts and sessions over OpenSSL, and the SHA-256 digest.
#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "runtime/dirs.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/periodic.h"
#include "runtime/ssl.h"
#include "runtime/xtime.h"

namespace {

std::once_flag g_ssl_once;
// Guards the CA reload of every context: the check of the file time, the swap of the
// context's store and the sessions' hold on it.
std::mutex g_ca_lock;
// Session index of the lock that keeps a reader and a writer out of the same SSL object.
int g_lock_index = -1;

void ssl_library_start(void)
{
    std::call_once(g_ssl_once, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                                OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                            nullptr);
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr);
        g_lock_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    });
}

// Logs every entry of the library's error queue at ERROR.
void ssl_log_queue(const char *fn)
{
    unsigned long e;
    char text[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, text, sizeof text);
        xlog(XLOG_ERROR, "%s: %s\n", fn, text);
    }
}

void ssl_log_error(const char *op, int rc, int kind)
{
    int saved_errno = errno;
    xlog(XLOG_DEBUG2, "%s: SSL_get_error(%d) returned %d\n", op, rc, kind);
    if (rc == 0 && kind == SSL_ERROR_ZERO_RETURN) {
        xlog(XLOG_DEBUG2, "%s: rc == SSL_ERROR_ZERO_RETURN, nothing more to report\n", op);
        return;
    }
    std::string head = std::string(op) + ": rc=" + std::to_string(kind) +
                       " ret=" + std::to_string(rc);
    if (saved_errno > 0)
        head += " errno=" + std::to_string(saved_errno);
    bool any = false;
    unsigned long e;
    char text[256];
    vbuf_t line;
    vbuf_init0(&line);
    while ((e = ERR_get_error()) != 0) {
        any = true;
        ERR_error_string_n(e, text, sizeof text);
        vbuf_truncateat(&line, line.ptr);
        vbuf_append(&line, head.c_str());
        vbuf_append(&line, " error=");
        vbuf_append(&line, text);
        periodic_entry(nullptr, XLOG_WARNING, &line);
    }
    if (rc == 0 && kind == SSL_ERROR_SYSCALL) {
        xlog(XLOG_DEBUG2, "%s: ignoring SSL_ERROR_SYSCALL\n", op);
    } else if (!any) {
        vbuf_truncateat(&line, line.ptr);
        vbuf_append(&line, head.c_str());
        periodic_entry(nullptr, XLOG_WARNING, &line);
    }
    vbuf_freeptr(&line);
    errno = saved_errno;
}

// Pass-phrase source of an encrypted key. Without a configured password it gives none, so
// that an encrypted key fails instead of the library asking on the terminal.
int ssl_password_cb(char *buf, int size, int rwflag, void *userdata)
{
    (void)rwflag;
    xlog(XLOG_DEBUG2, "%s: enter\n", "ssl_password_cb");
    const char *password = static_cast<const char *>(userdata);
    if (password == nullptr || buf == nullptr || size <= 0)
        return 0;
    size_t len = strlen(password);
    if (len > static_cast<size_t>(size - 1))
        len = static_cast<size_t>(size - 1);
    memcpy(buf, password, len);
    buf[len] = '\0';
    // The length of what was copied: the library reads that many bytes of buf.
    return static_cast<int>(len);
}

int ssl_verify_cb(int ok, X509_STORE_CTX *store)
{
    if (!ok) {
        char subject[256] = "";
        X509 *cert = X509_STORE_CTX_get_current_cert(store);
        if (cert != nullptr)
            X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
        int err = X509_STORE_CTX_get_error(store);
        xlog(XLOG_DEBUG2, "%s: verify error:num=%d:%s:depth=%d:%s\n", "ssl_verify_cb", err,
             X509_verify_cert_error_string(err), X509_STORE_CTX_get_error_depth(store), subject);
    }
    return ok;
}

// A relative path lies below the configuration directory.
std::string ssl_full_path(const char *path)
{
    if (path[0] == '/')
        return path;
    char *base = zovdir_init();
    std::string full = std::string(base != nullptr ? base : ".") + "/" + path;
    kax_free(base);
    return full;
}

int ssl_load_key(SSL_CTX *ctx, const char *fn, const char *keyfile, const char *password)
{
    std::string path = ssl_full_path(keyfile);
    if (SSL_CTX_use_certificate_chain_file(ctx, path.c_str()) != 1) {
        xlog(XLOG_ERROR, "%s: Read cert failed %s\n", fn, path.c_str());
        ssl_log_queue(fn);
        return -1;
    }
    // The key is read here with the password handed straight to the reader, so no pointer
    // to the caller's password stays in the context.
    EVP_PKEY *pkey = nullptr;
    BIO *bio = BIO_new_file(path.c_str(), "r");
    if (bio != nullptr) {
        pkey = PEM_read_bio_PrivateKey(bio, nullptr, ssl_password_cb,
                                       const_cast<char *>(password));
        BIO_free(bio);
    }
    if (pkey == nullptr) {
        xlog(XLOG_ERROR,
             "%s: Could not read the private key from file `%s'. Is the `RSA PRIVATE KEY' "
             "section missing?\n",
             fn, path.c_str());
        ssl_log_queue(fn);
        return -1;
    }
    // A key of another certificate is refused here (the library would refuse it on use with
    // a less telling error).
    X509 *cert = SSL_CTX_get0_certificate(ctx);
    int ok = cert != nullptr && X509_check_private_key(cert, pkey) == 1 &&
             SSL_CTX_use_PrivateKey(ctx, pkey) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(pkey);
    if (!ok) {
        xlog(XLOG_ERROR, "%s: Private key in file `%s' is invalid.\n", fn, path.c_str());
        ssl_log_queue(fn);
        return -1;
    }
    return 0;
}

// Loads the CA file into the context and makes peer verification mandatory.
int ssl_load_ca(sslinfo_t *info, const char *fn, const char *cafile)
{
    std::string path = ssl_full_path(cafile);
    xlog(XLOG_DEBUG2, "%s: load root bundle from `%s'\n", fn, path.c_str());
    struct stat st;
    if (stat(path.c_str(), &st) != 0 ||
        SSL_CTX_load_verify_locations(info->sslctx, path.c_str(), nullptr) != 1) {
        xlog(XLOG_ERROR, "%s: SSL_CTX_load_verify_locations `%s' failed\n", fn, path.c_str());
        ssl_log_queue(fn);
        return -1;
    }
    SSL_CTX_set_verify(info->sslctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       ssl_verify_cb);
    info->caname = xstrdup(path.c_str());
    info->current = st.st_mtime;
    return 0;
}

// The key file and then the CA file. The CA is loaded whether or not a key file is given,
// so that a client without a certificate of its own still checks its peer.
int ssl_use_keyfile(sslinfo_t *info, const char *keyfile, const char *password,
                    const char *cafile)
{
    static const char fn[] = "ssl_use_keyfile";
    if (keyfile != nullptr && *keyfile != '\0' &&
        ssl_load_key(info->sslctx, fn, keyfile, password) != 0)
        return -1;
    if (cafile != nullptr && *cafile != '\0' && ssl_load_ca(info, fn, cafile) != 0)
        return -1;
    return 0;
}

// Reloads the CA file when its time differs from the one loaded (an older file moved into
// place counts too). The new set replaces the old one whole; a failure keeps the old set.
// Caller holds g_ca_lock.
void ssl_reload_ca(sslinfo_t *info)
{
    static const char fn[] = "ssl_new";
    struct stat st;
    if (info->caname == nullptr || stat(info->caname, &st) != 0 ||
        st.st_mtime == info->current)
        return;
    xlog(XLOG_DEBUG, "%s: SSL_CTX_load_verify_locations reloading `%s'\n", fn, info->caname);
    X509_STORE *store = X509_STORE_new();
    if (store == nullptr || X509_STORE_load_file(store, info->caname) != 1) {
        xlog(XLOG_ERROR, "%s: SSL_CTX_load_verify_locations `%s' failed\n", fn, info->caname);
        ssl_log_queue(fn);
        X509_STORE_free(store);
        return;
    }
    // Sessions hold their own reference to the store they started with (ssl_new).
    SSL_CTX_set1_cert_store(info->sslctx, store);
    X509_STORE_free(store);
    info->current = st.st_mtime;
}

void ssl_seed(void)
{
    if (RAND_status() == 1)
        return;
    static const char *const files[] = {"/var/adm/wtmpx", "/var/adm/messages"};
    for (const char *f : files) {
        RAND_load_file(f, 20000);
        if (RAND_status() == 1)
            return;
    }
    pid_t pid = getpid();
    RAND_add(&pid, sizeof pid, 0.0);
    if (RAND_status() == 1)
        return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    RAND_add(&tv, sizeof tv, 0.0);
    if (RAND_status() != 1)
        xlog(XLOG_ERROR, "%s: Entropy is missing...\n", "ssl_new");
}

int set_blocking(int fd, bool blocking)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    int want = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return want == flags ? 0 : fcntl(fd, F_SETFL, want);
}

// What an incoming session offers: TLS 1.2 and later, and in TLS 1.2 only forward-secret
// AEAD suites; static-RSA key exchange and the CBC suites with SHA-1 are left out. TLS 1.3
// suites are the library's own.
const char SSL_SERVER_CIPHERS[] = "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL";

bool is_ip_literal(const char *host)
{
    unsigned char addr[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

mutex_t *session_lock(SSL *ssl)
{
    return static_cast<mutex_t *>(SSL_get_ex_data(ssl, g_lock_index));
}

// Server handshake: the descriptor stays non-blocking and the client has 10 one-second
// waits to deliver its part. rc is set when SSL_accept was reached.
bool ssl_server_handshake(SSL *ssl, int fd, zov_func_stop_t stopfunc, void *obj, int *rc,
                          int *kind)
{
    bool reached = false;
    short events = POLLIN;
    for (int pass = 0; pass < 10; pass++) {
        struct pollfd pfd = {fd, events, 0};
        int n = poll(&pfd, 1, 1000);
        if (n > 0) {
            reached = true;
            ERR_clear_error();
            *rc = SSL_accept(ssl);
            if (*rc > 0)
                break;
            *kind = SSL_get_error(ssl, *rc);
            if (*kind == SSL_ERROR_WANT_READ)
                events = POLLIN;
            else if (*kind == SSL_ERROR_WANT_WRITE)
                events = POLLOUT;
            else
                break;
            if (stopfunc != nullptr && stopfunc(obj) != 0)
                break;
        } else if (stopfunc != nullptr && stopfunc(obj) != 0) {
            break;
        }
    }
    return reached;
}

}  // namespace

sslinfo_t *ssl_init(const char *keyfile, const char *password, const char *cafile,
                    int ssl_min_proto)
{
    static const char fn[] = "ssl_init";
    xlog(XLOG_DEBUG, "%s: enter for keyfile `%s' and min proto %d\n", fn,
         keyfile != nullptr ? keyfile : "", ssl_min_proto);
    ssl_library_start();
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr) {
        xlog(XLOG_DEBUG, "%s: SSL CTX failed\n", fn);
        ssl_log_queue(fn);
        return nullptr;
    }
    auto *info = static_cast<sslinfo_t *>(kax_calloc(1, sizeof(sslinfo_t)));
    info->sslctx = ctx;
    info->min_proto = ssl_min_proto;
    if (ssl_use_keyfile(info, keyfile, password, cafile) != 0) {
        sslinfo_free(info);
        return nullptr;
    }
    return info;
}

void sslinfo_free(sslinfo_t *obj)
{
    if (obj == nullptr)
        return;
    kax_free(obj->caname);
    SSL_CTX_free(obj->sslctx);
    kax_free(obj);
}

namespace {

// A session on fd with the context's CA set and minimum version, not yet shaken hands;
// NULL (logged) on failure.
SSL *ssl_session_create(sslinfo_t *sslinfo, int fd, int is_outgoing)
{
    static const char fn[] = "ssl_new";
    if (sslinfo == nullptr || sslinfo->sslctx == nullptr) {
        xlog(XLOG_DEBUG, "%s: null ctx gives null ssl\n", fn);
        return nullptr;
    }
    ssl_library_start();
    ssl_seed();

    SSL *ssl;
    {
        std::lock_guard<std::mutex> guard(g_ca_lock);
        ssl_reload_ca(sslinfo);
        // Without a CA file an outgoing session trusts what the system trusts. Loaded on the
        // first one, so that contexts that only accept never read the store; no outgoing
        // session of this context exists before, so none verifies while the store grows.
        if (is_outgoing && sslinfo->caname == nullptr && !sslinfo->system_trust) {
            if (SSL_CTX_set_default_verify_paths(sslinfo->sslctx) != 1) {
                xlog(XLOG_ERROR, "%s: the system's trust store could not be loaded\n", fn);
                ssl_log_queue(fn);
            }
            sslinfo->system_trust = 1;
        }
        ssl = SSL_new(sslinfo->sslctx);
        // The session keeps the CA set it started with even when a reload replaces it.
        if (ssl != nullptr && sslinfo->caname != nullptr) {
            X509_STORE *store = SSL_CTX_get_cert_store(sslinfo->sslctx);
            if (SSL_set1_verify_cert_store(ssl, store) != 1 ||
                SSL_set1_chain_cert_store(ssl, store) != 1) {
                SSL_free(ssl);
                ssl = nullptr;
            }
        }
    }
    if (ssl == nullptr) {
        ssl_log_queue(fn);
        return nullptr;
    }
    mutex_t *lock = mutex_create();
    SSL_set_ex_data(ssl, g_lock_index, lock);
    ERR_clear_error();
    // A minimum the library refuses must not leave the session open to older versions.
    if (sslinfo->min_proto != 0 && SSL_set_min_proto_version(ssl, sslinfo->min_proto) != 1) {
        ssl_log_error("SSL_set_min_proto_version", 0, SSL_ERROR_SSL);
        ssl_destroy(ssl);
        return nullptr;
    }
    if (SSL_set_fd(ssl, fd) != 1) {
        ssl_log_error("SSL_set_fd", 0, SSL_ERROR_SSL);
        ssl_destroy(ssl);
        return nullptr;
    }
    return ssl;
}

// The server's side of a session: never below TLS 1.2 whatever SSL_MIN_PROTO says, our
// suites, and the descriptor non-blocking. false (logged) on failure.
bool ssl_server_setup(SSL *ssl, sslinfo_t *sslinfo, int fd)
{
    int min = std::max(sslinfo->min_proto, TLS1_2_VERSION);
    if (SSL_set_min_proto_version(ssl, min) != 1) {
        ssl_log_error("SSL_set_min_proto_version", 0, SSL_ERROR_SSL);
        return false;
    }
    if (SSL_set_cipher_list(ssl, SSL_SERVER_CIPHERS) != 1) {
        ssl_log_error("SSL_set_cipher_list", 0, SSL_ERROR_SSL);
        return false;
    }
    SSL_set_dh_auto(ssl, 1);
    if (set_blocking(fd, false) != 0) {
        ssl_log_error("fcntl", -1, SSL_ERROR_SYSCALL);
        return false;
    }
    return true;
}

} // namespace

void ssl_describe(void *session, vbuf_t *ssl_version)
{
    if (ssl_version == nullptr)
        return;
    vbuf_truncateat(ssl_version, ssl_version->ptr);
    if (session == nullptr)
        return;
    SSL *ssl = static_cast<SSL *>(session);
    vbuf_append(ssl_version, SSL_get_version(ssl));
    const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl);
    if (cipher != nullptr) {
        vbuf_append(ssl_version, ": ");
        vbuf_append(ssl_version, SSL_CIPHER_get_name(cipher));
    }
    vbuf_chop(ssl_version, '\n');
}

void *ssl_accept_start(sslinfo_t *sslinfo, int fd)
{
    SSL *ssl = ssl_session_create(sslinfo, fd, 0);
    if (ssl != nullptr && !ssl_server_setup(ssl, sslinfo, fd)) {
        ssl_destroy(ssl);
        return nullptr;
    }
    return ssl;
}

int ssl_accept_step(void *session, short *events)
{
    SSL *ssl = static_cast<SSL *>(session);
    ERR_clear_error();
    int rc = SSL_accept(ssl);
    if (rc == 1)
        return 1;
    int kind = SSL_get_error(ssl, rc);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        *events = kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return 0;
    }
    ERR_clear_error();
    return -1;
}

void *ssl_new(sslinfo_t *sslinfo, int fd, int is_outgoing, const char *host,
              vbuf_t *ssl_version, zov_func_stop_t stopfunc, void *obj)
{
    static const char fn[] = "ssl_new";
    xlog(XLOG_DEBUG, "%s: enter sslinfo at %p fd %d for host `%s'\n", fn,
         static_cast<void *>(sslinfo), fd, host != nullptr ? host : "");
    SSL *ssl = ssl_session_create(sslinfo, fd, is_outgoing);
    if (ssl == nullptr)
        return nullptr;
    auto fail = [&](const char *op, int rc, int kind) -> void * {
        ssl_log_error(op, rc, kind);
        ssl_destroy(ssl);
        return nullptr;
    };

    int rc = -1;
    int kind = SSL_ERROR_NONE;
    if (is_outgoing) {
        // The peer is always checked: its chain must lead to the CA file or the system's
        // trust store, and its certificate must name the host dialled. A chain alone would
        // let any certificate holder of that CA stand in for the peer.
        if (host == nullptr || *host == '\0') {
            xlog(XLOG_ERROR, "%s: no host name to check the peer's certificate against\n", fn);
            return fail("SSL_set1_host", 0, SSL_ERROR_SSL);
        }
        bool ip = is_ip_literal(host);
        // No server name for an address (RFC 6066 3): the certificate names it instead.
        if (!ip) {
            int r = static_cast<int>(SSL_set_tlsext_host_name(ssl, host));
            if (r != 1) {
                xlog(XLOG_DEBUG, "%s: SSL_set_tlsext_host_name with host `%s' returned %d\n", fn,
                     host, r);
                return fail("SSL_set_tlsext_host_name", 0, SSL_ERROR_SSL);
            }
        }
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host) : SSL_set1_host(ssl, host);
        if (ok != 1)
            return fail("SSL_set1_host", 0, SSL_ERROR_SSL);
        SSL_set_verify(ssl, SSL_VERIFY_PEER, ssl_verify_cb);
        if (set_blocking(fd, true) != 0)
            return fail("fcntl", -1, SSL_ERROR_SYSCALL);
        rc = SSL_connect(ssl);
        xlog(XLOG_DEBUG2, "%s: SSL_connect returned %d\n", fn, rc);
        if (rc != 1) {
            kind = SSL_get_error(ssl, rc);
            long vr = SSL_get_verify_result(ssl);
            if (vr != X509_V_OK)
                xlog(XLOG_ERROR, "%s: certificate of `%s' refused: %s\n", fn, host,
                     X509_verify_cert_error_string(vr));
        }
    } else {
        if (!ssl_server_setup(ssl, sslinfo, fd)) {
            ssl_destroy(ssl);
            return nullptr;
        }
        if (!ssl_server_handshake(ssl, fd, stopfunc, obj, &rc, &kind)) {
            ssl_destroy(ssl);
            return nullptr;
        }
    }
    // Only 1 is an established session; 0 is a handshake the peer shut down.
    if (rc != 1)
        return fail(is_outgoing ? "SSL_connect" : "SSL_accept", rc, kind);

    ssl_describe(ssl, ssl_version);
    return ssl;
}

void ssl_destroy(void *session)
{
    if (session == nullptr)
        return;
    SSL *ssl = static_cast<SSL *>(session);
    mutex_t *lock = session_lock(ssl);
    SSL_free(ssl);
    mutex_destroy(lock);
}

int ssl_read(void *session, void *buf, int size)
{
    if (session == nullptr || (buf == nullptr && size > 0) || size < 0) {
        errno = EINVAL;
        return -1;
    }
    if (size == 0)
        return 0;
    SSL *ssl = static_cast<SSL *>(session);
    mutex_t *lock = session_lock(ssl);
    mutex_lock(lock);
    ERR_clear_error();
    errno = 0;
    int rc = SSL_read(ssl, buf, size);
    int kind = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
    if (rc <= 0 && kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE)
        ssl_log_error("ssl_read", rc, kind);
    mutex_unlock(lock);
    if (rc > 0)
        return rc;
    switch (kind) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        // A record not yet complete: the reader waits for input and reads again.
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        errno = 0;
        return 0;
    case SSL_ERROR_SYSCALL:
        if (rc == 0 || errno == 0) {
            errno = 0;
            return 0;
        }
        return -1;
    default:
        // A broken or forged record ends the session; reading again would only fail again.
        errno = EPROTO;
        return -1;
    }
}

int ssl_write(void *session, const void *buf, int size, const deadline_t *deadline)
{
    if (session == nullptr || (buf == nullptr && size > 0) || size < 0)
        return -1;
    if (size == 0)
        return 0;
    SSL *ssl = static_cast<SSL *>(session);
    mutex_t *lock = session_lock(ssl);
    int fd = SSL_get_fd(ssl);
    for (;;) {
        mutex_lock(lock);
        ERR_clear_error();
        errno = 0;
        int rc = SSL_write(ssl, buf, size);
        int kind = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
        bool interrupted = kind == SSL_ERROR_SYSCALL && errno == EINTR;
        bool wait = kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE;
        if (rc != size && !wait && !interrupted)
            ssl_log_error("ssl_write", rc, kind);
        mutex_unlock(lock);
        if (interrupted)
            continue;
        if (!wait)
            return rc;
        // A non-blocking socket that is full: the same write is repeated once it drains,
        // as long as the deadline allows.
        struct timeval left;
        if (deadline == nullptr || deadline_remains(deadline, &left) < 0) {
            xlog(XLOG_WARNING, "%s: no room to write %d bytes within the time-out, fd=%d\n",
                 "ssl_write", size, fd);
            return rc;
        }
        long long ms = (long long)left.tv_sec * 1000 + (left.tv_usec + 999) / 1000;
        struct pollfd pfd = {fd, static_cast<short>(kind == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN),
                             0};
        int n = poll(&pfd, 1, (int)std::min(ms, (long long)INT_MAX));
        if (n < 0 && errno != EINTR) {
            ssl_log_error("ssl_write", rc, kind);
            return rc;
        }
        if (n > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
            (pfd.revents & pfd.events) == 0) {
            ssl_log_error("ssl_write", rc, kind);
            return rc;
        }
    }
}

int ssl_pending(void *session)
{
    if (session == nullptr)
        return 0;
    SSL *ssl = static_cast<SSL *>(session);
    mutex_t *lock = session_lock(ssl);
    mutex_lock(lock);
    int n = SSL_pending(ssl);
    mutex_unlock(lock);
    return n;
}

int ssl_get_peer_cert(void *session, vbuf_t *cert)
{
    if (cert != nullptr)
        vbuf_truncateat(cert, cert->ptr);
    if (session == nullptr)
        return 0;
    X509 *peer = SSL_get1_peer_certificate(static_cast<SSL *>(session));
    if (peer == nullptr)
        return 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    int ok = X509_digest(peer, EVP_sha1(), md, &len);
    X509_free(peer);
    if (ok != 1)
        return 0;
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < len && cert != nullptr; i++) {
        vbuf_appendbyte(cert, hex[md[i] >> 4]);
        vbuf_appendbyte(cert, hex[md[i] & 0x0f]);
    }
    return 1;
}

void ssl_sha256_digest(const void *bytes, size_t nbytes, unsigned char *digest)
{
    if (digest == nullptr)
        return;
    ssl_library_start();
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    unsigned int len = 0;
    if (md == nullptr || EVP_Digest(bytes != nullptr ? bytes : "", bytes != nullptr ? nbytes : 0,
                                    digest, &len, md, nullptr) != 1)
        memset(digest, 0, 32);
    EVP_MD_free(md);
}
