// A scripted peer's end of a connection, plain or over TLS: the byte plumbing that the
// record- and frame-level peers of the tests share.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <chrono>
#include <string>

// fd, with ssl over it when set (not owned).
struct PeerIo {
    int fd = -1;
    SSL *ssl = nullptr;
    std::string pending; // read and not yet taken

    bool send(const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            int n = ssl != nullptr ? SSL_write(ssl, bytes.data() + done, (int)(bytes.size() - done))
                                   : (int)write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                return false;
            done += (size_t)n;
        }
        return true;
    }

    // Reads what arrives within ms into pending; -1 when the connection ended, 0 when
    // nothing came, else the bytes read.
    int fill(int ms)
    {
        if (ssl == nullptr || SSL_pending(ssl) == 0) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0)
                return 0;
        }
        char buf[4096];
        int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf) : (int)read(fd, buf, sizeof buf);
        if (n <= 0)
            return -1;
        pending.append(buf, (size_t)n);
        return n;
    }

    // True when the connection ends within ms; what arrives meanwhile is kept.
    bool closed_within(int ms)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            if (fill((int)left.count()) < 0)
                return true;
        }
    }
};
