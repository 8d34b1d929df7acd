#include "support/netutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

SocketPair::SocketPair()
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        ADD_FAILURE() << "socketpair: " << strerror(errno);
        sv[0] = sv[1] = -1;
    }
    peer = sv[1];
    FD = fd_create();
    fd_fb_create(FD, sv[0]);
    fb = static_cast<ZOVSocket *>(FD);
}

SocketPair::~SocketPair()
{
    if (peer >= 0)
        close(peer);
    fd_fb_release(fb);
    fd_free(FD);
}

void SocketPair::send(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = write(peer, bytes.data() + done, bytes.size() - done);
        if (w <= 0) {
            ADD_FAILURE() << "write to the peer end: " << strerror(errno);
            return;
        }
        done += (size_t)w;
    }
}

void SocketPair::hangup()
{
    if (peer >= 0)
        close(peer);
    peer = -1;
}

int SocketPair::pending() const
{
    int n = 0;
    ioctl(fb->fd, FIONREAD, &n);
    return n;
}

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}
