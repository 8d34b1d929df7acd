// Credentials made at test time with the openssl program, for the login checks: a TLS
// session in which the gateway's end asked for and got the peer's certificate (what a
// CERT_FINGERPRINT is checked against), and crypt(3) hashes from `openssl passwd -6`.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct sslinfo_t;

// True when the openssl program runs.
bool openssl_installed();

// `openssl passwd -6 password`: a SHA-512 crypt(3) hash with a fresh salt; "" when the
// program fails.
std::string openssl_passwd6(const std::string &password);

// A self-signed certificate (CN name) with its key in one PEM file dir/name.pem, and the
// certificate alone in dir/name.crt (what a peer names as its SSL_CAFILE); false when the
// openssl program fails. The certificate names the hosts in san (subjectAltName syntax); by
// default the name itself, localhost and 127.0.0.1, the hosts the tests dial.
// rsa: an RSA key instead of P-256 (for suites with RSA key exchange).
bool tls_make_keyfile(const std::string &dir, const std::string &name,
                      const std::string &san = "", bool rsa = false);

// `openssl s_server` on a loopback port with the certificate and key of one PEM file: it
// finishes every handshake its client agrees to and keeps what clients then send in a
// file. Killed by its pid at the end.
class OpensslServer {
public:
    // "" once it listens, else the reason; args are further options of s_server.
    std::string start(const std::string &dir, const std::string &keyfile,
                      const std::vector<std::string> &args = {});
    int port() const { return port_; }
    // What clients sent after their handshakes, as it arrived.
    std::string received() const;
    OpensslServer() = default;
    OpensslServer(const OpensslServer &) = delete;
    OpensslServer &operator=(const OpensslServer &) = delete;
    ~OpensslServer();

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int stdin_ = -1; // kept open: s_server ends at the end of its input
    std::string out_;
};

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
