// The loopback plumbing of scripted protocol peers: a listener on a kernel-chosen port, a
// connect, and a peer connection that may turn to TLS as client or as server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

struct PeerListener {
    int fd = -1;
    int port = 0;
    PeerListener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, (sockaddr *)&a, &len) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~PeerListener()
    {
        if (fd >= 0)
            close(fd);
    }
    PeerListener(const PeerListener &) = delete;
    PeerListener &operator=(const PeerListener &) = delete;
    // The next connection within ms, or -1.
    int accept_within(int ms)
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return -1;
        return accept(fd, nullptr, nullptr);
    }
};

// A connection to 127.0.0.1:port, or -1. rcvbuf > 0: the receive buffer, set before the
// connect so that the window the peer sees stays that small.
inline int peer_connect_to(int port, int rcvbuf = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One scripted peer's connection, plain or TLS (client or server end); Io has fd and ssl.
template <class Io>
struct PeerConn {
    Io io;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;

    PeerConn() = default;
    PeerConn(const PeerConn &) = delete;
    PeerConn &operator=(const PeerConn &) = delete;
    ~PeerConn()
    {
        if (ssl != nullptr) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (ctx != nullptr)
            SSL_CTX_free(ctx);
        if (io.fd >= 0)
            close(io.fd);
    }
    // TLS over fd: as client, or as server with the certificate and key in pem. "" once the
    // handshake is done, else the reason.
    std::string start_tls(int fd, const std::string &pem = "")
    {
        io.fd = fd;
        ctx = SSL_CTX_new(pem.empty() ? TLS_client_method() : TLS_server_method());
        if (!pem.empty() &&
            (SSL_CTX_use_certificate_file(ctx, pem.c_str(), SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_use_PrivateKey_file(ctx, pem.c_str(), SSL_FILETYPE_PEM) != 1))
            return "certificate";
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        timeval tv = {20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int rc = pem.empty() ? SSL_connect(ssl) : SSL_accept(ssl);
        if (rc != 1) {
            char buf[256];
            ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
            return std::string("handshake: ") + buf;
        }
        io.ssl = ssl;
        return "";
    }
};
