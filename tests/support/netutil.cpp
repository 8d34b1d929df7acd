#include "support/netutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "support/peerconn.h"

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

namespace {
std::mutex held_lock;
std::vector<std::pair<int, int>> held; // port, the socket that holds it
} // namespace

int free_port()
{
    // The port stays bound (SO_REUSEADDR, never listening) for the rest of the test program:
    // a server that also sets SO_REUSEADDR, as zovd and the test peers do, can still bind and
    // listen on it, but the kernel hands it to no other bind(0) or outgoing connection of a
    // test running in parallel, which would otherwise take it before the daemon binds.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (port == 0) {
        close(fd);
        return 0;
    }
    std::lock_guard<std::mutex> g(held_lock);
    held.emplace_back(port, fd);
    return port;
}

void free_port_release(int port)
{
    std::lock_guard<std::mutex> g(held_lock);
    for (auto it = held.begin(); it != held.end(); ++it)
        if (it->first == port) {
            close(it->second);
            held.erase(it);
            return;
        }
}

bool port_accepts(int port)
{
    int fd = peer_connect_to(port);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}
