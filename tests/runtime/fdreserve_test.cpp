// The descriptor limit and the reserve: with every descriptor taken, a waiting client is
// accepted with the reserve and closed at once, and the reserve is there for the next one.
// Each test runs in a process of its own (CTest), so lowering the limit touches no other.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "runtime/fdreserve.h"

namespace {

// A loopback listener on a port the kernel picks; its port into *port.
int listener(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 8) != 0)
        return -1;
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int dial(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the peer of fd closes within 10 s.
bool closed_by_peer(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 10000) == 1 && read(fd, &c, 1) == 0;
}

TEST(FdReserve, RaisesTheLimitAndRefusesWhenDescriptorsRunOut)
{
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max < 256)
        GTEST_SKIP() << "hard descriptor limit below 256";
    rl.rlim_cur = 128;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    ASSERT_EQ(fd_limit_init(), 0);
    struct rlimit now;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, rl.rlim_max);

    // Down to a small limit again, then every descriptor taken.
    now.rlim_cur = 128;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &now), 0);
    int port = 0;
    int lfd = listener(&port);
    ASSERT_GE(lfd, 0);
    int first = dial(port), second = dial(port);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        taken.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    EXPECT_LT(accept(lfd, nullptr, nullptr), 0);

    // Each waiting client is taken and closed with the reserve; then there is none left.
    EXPECT_EQ(fd_accept_refuse(lfd), 1);
    EXPECT_TRUE(closed_by_peer(first));
    EXPECT_EQ(fd_accept_refuse(lfd), 1);
    EXPECT_TRUE(closed_by_peer(second));
    EXPECT_EQ(fd_accept_refuse(lfd), 0);

    for (int fd : taken)
        close(fd);
    fd_limit_cleanup();
    EXPECT_EQ(fd_accept_refuse(lfd), 0); // no reserve: nothing taken
    close(first);
    close(second);
    close(lfd);
}

} // namespace
