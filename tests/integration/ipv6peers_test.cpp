// zovd as a process with IPv6 peers whose addresses are long: the checks of a peer's address
// (AUTHIP, IP_DENY, ACCESS, the login guard) decide on the whole address, never on the first
// characters of its text, and logs carry the whole text. The test runs in a network
// namespace of its own, whose loopback interface gets the addresses the clients bind to.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/netutil.h"
#include "support/rawsmpp.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const char *const LISTEN = "2001:db8:ffff::1";
const char *const SOURCES[] = {
    LISTEN,
    "2001:db8:1::abc:1",      // AUTHIP of "long"
    "2001:db8:1::abc",        // AUTHIP of "short": the 15 first characters of the one above
    "2001:db8:1::abc:9",      // not in ACCESS, though its first 15 characters are
    "2001:db8:bad:1:2:3:4:5", // in IP_DENY's /48
    "2001:db8:aaaa:1::1",     // the honest client
    "2001:db8:aaaa:11::1",    // another /64, whose first 15 characters are the honest one's
};

// The kernel's record for an IPv6 address on an interface (linux/ipv6.h's in6_ifreq, which
// clashes with the libc headers).
struct in6_ifreq_t {
    struct in6_addr addr;
    uint32_t prefixlen;
    int ifindex;
};

// The calling thread (and the processes it starts) in a new network namespace whose
// loopback interface is up and holds the addresses; back in the old one when it goes.
class OwnNetwork {
public:
    OwnNetwork()
    {
        old_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (old_ < 0 || unshare(CLONE_NEWNET) != 0) {
            error_ = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
            return;
        }
        entered_ = true;
        int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct ifreq ifr = {};
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
        if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
            error_ = std::string("lo: ") + strerror(errno);
        } else {
            ifr.ifr_flags |= IFF_UP;
            if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
                error_ = std::string("lo up: ") + strerror(errno);
        }
        for (const char *a : SOURCES) {
            in6_ifreq_t req = {};
            req.prefixlen = 128;
            req.ifindex = (int)if_nametoindex("lo");
            if (error_.empty() && (inet_pton(AF_INET6, a, &req.addr) != 1 ||
                                   ioctl(s, SIOCSIFADDR, &req) != 0))
                error_ = std::string("address ") + a + ": " + strerror(errno);
        }
        if (s >= 0)
            close(s);
    }
    ~OwnNetwork()
    {
        if (entered_ && setns(old_, CLONE_NEWNET) != 0)
            ADD_FAILURE() << "setns back: " << strerror(errno);
        if (old_ >= 0)
            close(old_);
    }
    bool entered() const { return entered_; }
    const std::string &error() const { return error_; }

private:
    int old_ = -1;
    bool entered_ = false;
    std::string error_;
};

// A TCP connection from source to [LISTEN]:port; -1 on failure.
int dial6(const char *source, int port)
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in6 from = {}, to = {};
    from.sin6_family = to.sin6_family = AF_INET6;
    inet_pton(AF_INET6, source, &from.sin6_addr);
    inet_pton(AF_INET6, LISTEN, &to.sin6_addr);
    to.sin6_port = htons((uint16_t)port);
    if (bind(fd, (sockaddr *)&from, sizeof from) != 0 ||
        connect(fd, (sockaddr *)&to, sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What became of a bind_transceiver: its status, or -1 when the gateway closed the
// connection (or said nothing within the time).
long smpp_bind(int fd, const std::string &user, const std::string &password)
{
    std::string pdu = smpp_bind_pdu(user, password, 7);
    if (send(fd, pdu.data(), pdu.size(), MSG_NOSIGNAL) != (ssize_t)pdu.size())
        return -1;
    std::string got;
    auto until = clock_type::now() + 30s;
    while (got.size() < 16) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       until - clock_type::now())
                       .count();
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return -1;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return -1;
        got.append(buf, (size_t)n);
    }
    return get32(got, 4) == 0x80000009 ? (long)get32(got, 8) : -1;
}

class ZovdIpv6Peers : public ZovdProcess {
protected:
    ZovdIpv6Peers() : ZovdProcess(ZOVD_BIN, "zovdipv6", 0x72000000) {}

    void SetUp() override
    {
        ZovdProcess::SetUp();
        if (!net_.entered())
            GTEST_SKIP() << "no network namespace of its own: " << net_.error();
        ASSERT_EQ(net_.error(), "");
        port_ = free_port();
        ASSERT_GT(port_, 0);
        write_file(dir_ / "users.txt", "good pw\n"
                                      "long pw AUTHIP=[2001:db8:1::abc:1]:0\n"
                                      "short pw AUTHIP=[2001:db8:1::abc]:0\n");
        config("LOGLEVEL=DEBUG2\nIP_DENY=2001:db8:bad::/48\n"
               "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=[" +
               std::string(LISTEN) + "]:" + std::to_string(port_) +
               "\nINSTANCES=8\nLOGINTIMEOUT=20\nIDLETIMEOUT=600\n"
               "ACCESS=2001:db8:1::abc:1 2001:db8:1::abc 2001:db8:bad::/48 2001:db8:aaaa::/48\n"
               "USERS=" + (dir_ / "users.txt").string() + "\n>\n");
        start_daemon(0);
    }
    void TearDown() override
    {
        ZovdProcess::TearDown();
    }

    // Whether the daemon closes a connection from source without a word within ms.
    bool refused_at_once(const char *source, int ms)
    {
        int fd = dial6(source, port_);
        if (fd < 0)
            return false;
        pollfd p = {fd, POLLIN, 0};
        char c;
        bool closed = poll(&p, 1, ms) == 1 && read(fd, &c, 1) <= 0;
        close(fd);
        return closed;
    }

    OwnNetwork net_; // made before the daemon starts, gone after it ended
    int port_ = 0;
};

TEST_F(ZovdIpv6Peers, ChecksDecideOnTheWholeAddress)
{
    // IP_DENY's /48 holds a peer whose address text is longer than 15 characters.
    EXPECT_TRUE(refused_at_once("2001:db8:bad:1:2:3:4:5", 10000)) << logs();
    // ACCESS names 2001:db8:1::abc, not 2001:db8:1::abc:9 that begins with it.
    EXPECT_TRUE(refused_at_once("2001:db8:1::abc:9", 10000)) << logs();

    // AUTHIP logs in the peer of the whole address only, and the log names it whole.
    int fd = dial6("2001:db8:1::abc:1", port_);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(wait_until([&] { return contains(logs(), "logging in long automagically"); },
                           20s))
        << logs();
    EXPECT_FALSE(contains(logs(), "logging in short automagically")) << logs();
    close(fd);

    // Six wrong binds from another /64 whose address text begins as the honest client's
    // lock that /64 out for the name, not the honest client.
    for (int i = 0; i < 6; i++) {
        int bad = dial6("2001:db8:aaaa:11::1", port_);
        ASSERT_GE(bad, 0);
        EXPECT_NE(smpp_bind(bad, "good", "wrong"), 0);
        close(bad);
    }
    int bad = dial6("2001:db8:aaaa:11::1", port_);
    ASSERT_GE(bad, 0);
    EXPECT_NE(smpp_bind(bad, "good", "pw"), 0) << "the guessing /64 stays locked for the name";
    close(bad);
    int honest = dial6("2001:db8:aaaa:1::1", port_);
    ASSERT_GE(honest, 0);
    EXPECT_EQ(smpp_bind(honest, "good", "pw"), 0) << logs();
    close(honest);
    EXPECT_TRUE(wait_until(
        [&] { return contains(logs(), "from IP 2001:db8:aaaa:11::1 by username good"); }, 20s))
        << logs();
}

} // namespace
