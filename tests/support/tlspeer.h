// Credentials made at test time with the openssl program, for the login checks: a TLS
// session in which the gateway's end asked for and got the peer's certificate (what a
// CERT_FINGERPRINT is checked against), and crypt(3) hashes from `openssl passwd -6`.
#pragma once

#include <string>

struct sslinfo_t;

// True when the openssl program runs.
bool openssl_installed();

// `openssl passwd -6 password`: a SHA-512 crypt(3) hash with a fresh salt; "" when the
// program fails.
std::string openssl_passwd6(const std::string &password);

// A self-signed certificate (CN name) with its key in one PEM file dir/name.pem; false when
// the openssl program fails.
bool tls_make_keyfile(const std::string &dir, const std::string &name);

// A TLS session over a socket pair, both ends made with self-signed certificates in dir.
struct TlsPeerSession {
    void *ours = nullptr;     // the gateway's end (an SSL *), for ZOVSocket::ssl
    std::string fingerprint;  // of the peer's certificate, as the gateway's end reads it

    // "" once the handshake is done, else the reason.
    std::string start(const std::string &dir);
    // The peer's end (an SSL *), for a test that reads what the gateway's end wrote.
    void *peer_end() const { return peer_; }
    ~TlsPeerSession();
    TlsPeerSession() = default;
    TlsPeerSession(const TlsPeerSession &) = delete;
    TlsPeerSession &operator=(const TlsPeerSession &) = delete;

private:
    void *peer_ = nullptr;
    sslinfo_t *server_ = nullptr, *client_ = nullptr;
    int fds_[2] = {-1, -1};
};
