/*
 * Gives a test connector a real stream connection without a network: one end of a socket pair
 * becomes the instance's FD, and the test drives the other, peer. send() and hangup() play the
 * client, and received() drains what reached the peer. next_line() reads at the instance's own end
 * instead, so it uses up input the instance would otherwise have read.
 */
#include "support/httpconn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "runtime/io.h"
#include "runtime/mutex.h"

HttpConn::HttpConn(protocol_t protocol, const char *name) : t(protocol, name)
{
    t.conn->type = CONNECTOR_TYPE_IN;
    t.conn->idletimeout = 30;
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_fb_create(t.cc->FD, sv[0]);
    peer = sv[1];
}

HttpConn::~HttpConn()
{
    if (peer >= 0)
        close(peer);
    // The owner's reference closes the socket.
    fd_fb_release(static_cast<ZOVSocket *>(t.cc->FD));
}

void HttpConn::send(const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(peer, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        ASSERT_GT(n, 0) << "send failed, errno " << errno;
        off += (size_t)n;
    }
}

void HttpConn::hangup()
{
    // Only the writing direction is shut, so the instance reads an end of stream while its answers
    // can still be fetched with received().
    shutdown(peer, SHUT_WR);
}

std::string HttpConn::received()
{
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    return out;
}

std::string HttpConn::next_line()
{
    deadline_t d;
    deadline_init(1, &d);
    char line[8192];
    int n = fd_read_line(t.cc->FD, line, (int)sizeof line - 1, &d);
    return n > 0 ? std::string(line, (size_t)n) : std::string();
}
