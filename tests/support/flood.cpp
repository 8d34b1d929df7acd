/*
 * Connects to a loopback server and floods it while watching for a reply. One poll loop does both
 * the writing and the reading, so an answer is noticed while output is still going out. Writing
 * stops at the first answer, at the cap or on a send error, after which the loop just reads until
 * the server closes or the deadline passes.
 */
#include "support/flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

int flood_connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int small = 16384;
    // Set before connect, so the small buffer applies from the first byte written.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

FloodResult flood(int fd, const std::string &head, const std::string &repeat, size_t cap,
                  std::chrono::milliseconds limit)
{
    FloodResult r;
    // Many copies per write: a short pattern is not written a few bytes per call.
    std::string block;
    // Whole copies are appended, so the pattern runs on unbroken from block to block: "abc" ends
    // at 21846 copies, 65538 bytes. An empty repeat would never leave this loop.
    while (block.size() < 65536)
        block += repeat;
    std::string pending = head;
    size_t off = 0;
    bool writing = true;
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        // sent may pass cap by part of one write, as it is checked between writes. The deadline
        // restarts to give the server the full limit to answer.
        if (writing && r.sent >= cap) {
            writing = false;
            end = now + limit;
        }
        // A server that neither reads nor answers within limit ends it too.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        if (left.count() <= 0)
            return r;
        pollfd p{fd, (short)(POLLIN | (writing ? POLLOUT : 0)), 0};
        int n = poll(&p, 1, (int)left.count());
        if (n < 0 && errno != EINTR)
            return r;
        if (n <= 0)
            continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t k = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (k > 0) {
                // Just the first bytes of an answer renew the deadline, so a server that trickles
                // output cannot keep the loop alive indefinitely.
                if (!r.answered)
                    end = std::chrono::steady_clock::now() + limit;
                r.answered = true;
                r.answer.append(buf, (size_t)k);
                writing = false;
                continue;
            }
            if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
                r.closed = true;
                return r;
            }
        }
        if (writing && (p.revents & POLLOUT)) {
            // The next block is taken up once the previous piece has gone out completely; a
            // partial write merely advances off. An empty head goes straight to the block.
            if (off == pending.size()) {
                pending = block;
                off = 0;
            }
            // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise
            // SIGPIPE and end the test program.
            ssize_t w = send(fd, pending.data() + off, pending.size() - off,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                off += (size_t)w;
                r.sent += (size_t)w;
                end = std::chrono::steady_clock::now() + limit;
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                // A failed send ends the writing but not the loop, since an answer may still be
                // waiting to be received.
                writing = false;
                end = std::chrono::steady_clock::now() + limit;
            }
        }
    }
}
