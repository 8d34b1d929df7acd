/*
 * Checks connecting, listening, accepting and address records against real kernel sockets, so
 * nothing is mocked. A listener is opened on a port the kernel picks, the port is read back from
 * the socket and turned into text, and that text is handed to the connect functions. Failure cases
 * are built the same way, from ports that are bound but not listening, already taken, or listening
 * with a full queue. Address records must be zeroed before use, and their name buffers are freed
 * at the end of each test that uses them.
 */
#include "runtime/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "runtime/io.h"
#include "runtime/vbufappend.h"
#include "support/testutil.h"

namespace {

// Returns the bound port in host byte order, or -1 if getsockname fails. sockaddr_storage is large
// enough for either family, and the family picks which port field is read.
int local_port(int fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (getsockname(fd, (struct sockaddr *)&ss, &len) < 0)
        return -1;
    return ntohs(ss.ss_family == AF_INET ? ((struct sockaddr_in *)&ss)->sin_port
                                         : ((struct sockaddr_in6 *)&ss)->sin6_port);
}

// A listener on host with a kernel-chosen port, and that port as a vbuf.
struct Listener {
    // Starts out empty so that the destructor has a defined value to clear even when open() fails
    // or is not called.
    fdinfo_t info = {0, nullptr};
    TestBuf port;
    bool open(const char *host)
    {
        if (tcp_make_listener(host, "0", &info) != 0)
            return false;
        // The connect functions take the port as decimal text, so the number the kernel chose in
        // place of "0" is appended as digits.
        vbuf_appendint(&port.b, local_port(info.fds[0]));
        return true;
    }
    ~Listener() { fdinfo_clear(&info); }
};

// Binds to ::1 instead of only creating a socket, because a host can support AF_INET6 sockets and
// still have no IPv6 loopback address.
bool ipv6_loopback()
{
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0)
        return false;
    struct sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(s, (struct sockaddr *)&a, sizeof(a)) == 0;
    close(s);
    return ok;
}

// Needed before a stack record is first passed on: the memset clears the address and its length,
// then the name buffer gets its own initialisation.
void zero_ipaddr(zov_ipaddr_t *a)
{
    memset(a, 0, sizeof(*a));
    vbuf_init0(&a->name);
}

TEST(Tcp, ConnectAndAcceptOnLoopback)
{
    struct Case {
        const char *host;
        const char *peer;
        int timeout;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", 3},
        {"127.0.0.1", "127.0.0.1", 0},
        {"::1", "::1", 3},
    };
    for (const Case &c : cases) {
        if (strchr(c.host, ':') != nullptr && !ipv6_loopback())
            continue;  // no IPv6 here
        Listener l;
        ASSERT_TRUE(l.open(c.host)) << c.host;
        ASSERT_EQ(l.info.nfd, 1);
        zov_ipaddr_t actual;
        zero_ipaddr(&actual);
        int fd = tcp_make_connection_unblocked(c.host, &l.port.b, nullptr, 0, nullptr, &actual,
                                               c.timeout, nullptr, nullptr);
        ASSERT_GE(fd, 0) << c.host;
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // blocking again
        int nodelay = 0;
        socklen_t len = sizeof(nodelay);
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
        EXPECT_NE(nodelay, 0);
        char name[64];
        ipaddr_name(&actual, name, sizeof(name), 1);
        EXPECT_STREQ(name, c.peer);

        // Three bytes leave room for two digits and the terminator, so port 45678 must come back
        // as "45".
        char ip[64], port[3];
        zov_ipaddr_t peer;
        zero_ipaddr(&peer);
        // Accepting after the connect in the same thread does not deadlock: the kernel finishes
        // the handshake through the listen queue before accept is called.
        int afd = fd_accept(l.info.fds[0], ip, sizeof(ip), &peer, port, sizeof(port));
        ASSERT_GE(afd, 0);
        EXPECT_STREQ(ip, c.peer);
        EXPECT_EQ(std::string(port), std::to_string(local_port(fd)).substr(0, 2));  // cut
        char text[64] = "";
        xinet_ntoa((struct sockaddr *)&peer.addr, text, sizeof(text));
        EXPECT_STREQ(text, c.peer);
        // Bytes written on the connecting end and read on the accepted one show that both
        // descriptors belong to the same connection.
        ASSERT_EQ(write(fd, "ping", 4), 4);
        char buf[4];
        EXPECT_EQ(read(afd, buf, 4), 4);
        close(afd);
        close(fd);
        vbuf_freeptr(&actual.name);
        vbuf_freeptr(&peer.name);
    }
}

TEST(Tcp, KnownAddressGetsThePortAndIsCopied)
{
    Listener l;
    ASSERT_TRUE(l.open("127.0.0.1"));
    zov_ipaddr_t known, actual;
    zero_ipaddr(&known);
    zero_ipaddr(&actual);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    // Port 1 is only a placeholder; the check on actual below expects the listener's port in its
    // place.
    a.sin_port = htons(1);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ipaddr_set(&known, (struct sockaddr *)&a, sizeof(a));
    vbuf_append(&known.name, "gateway");
    // The .invalid domain is reserved and never resolves, so success shows that the known address
    // was used and the host name was not looked up.
    int fd = tcp_make_connection_unblocked("unused.invalid", &l.port.b, nullptr, 0, &known,
                                           &actual, 3, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(ipaddr_compare(&known, &actual), 1);
    EXPECT_EQ(buf_text(&actual.name), "gateway");
    EXPECT_EQ(((struct sockaddr_in *)&actual.addr)->sin_port, htons(local_port(l.info.fds[0])));
    TestBuf bad;
    // Above 65535, the highest port, so the call must fail even though a known address is
    // supplied.
    vbuf_append(&bad.b, "70000");
    EXPECT_EQ(tcp_make_connection3("x", &bad.b, nullptr, 0, &known), -1);
    vbuf_freeptr(&known.name);
    vbuf_freeptr(&actual.name);
}

TEST(Tcp, ClosedPortFailsAtOnce)
{
    // A port that was just free and is not listening.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding without listening keeps the port reserved, so no other process can start a listener
    // on it while the loop expects refusals. The socket therefore stays open until the loop is
    // done.
    ASSERT_EQ(bind(s, (struct sockaddr *)&a, sizeof(a)), 0);
    TestBuf port;
    vbuf_appendint(&port.b, local_port(s));
    for (int timeout : {5, 0}) {
        auto start = std::chrono::steady_clock::now();
        // Cleared so that a value left by an earlier call cannot satisfy the errno check.
        errno = 0;
        EXPECT_EQ(tcp_make_connection_unblocked("127.0.0.1", &port.b, nullptr, 0, nullptr, nullptr,
                                                timeout, nullptr, nullptr),
                  -1);
        EXPECT_EQ(errno, ECONNREFUSED);
        // Refused at once; waiting out the 5 seconds would be the fault.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    close(s);
    TestBuf bad;
    vbuf_append(&bad.b, "http");  // not numeric
    EXPECT_EQ(tcp_make_connection("127.0.0.1", &bad.b), -1);
}

int stop_calls;
// Counts its calls and returns the int behind obj: 0 lets the connect go on waiting, 1 ends it.
int stop_after_first(void *obj)
{
    stop_calls++;
    return *(int *)obj;
}

TEST(Tcp, PendingConnectTimesOutOrStops)
{
    // A listener whose accept queue is full drops further handshakes: the connect hangs.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, (struct sockaddr *)&a, sizeof(a)), 0);
    // On Linux a backlog of 0 still admits one connection, which the filler below takes up and
    // which is never accepted.
    ASSERT_EQ(listen(s, 0), 0);
    TestBuf port;
    vbuf_appendint(&port.b, local_port(s));
    int filler = tcp_make_connection_unblocked("127.0.0.1", &port.b, nullptr, 0, nullptr,
                                               nullptr, 1, nullptr, nullptr);
    ASSERT_GE(filler, 0);
    // With stop 0 the limit is 1 second, so the wait runs out after one slice. With stop 1 the
    // limit is 60 seconds, and the callback's first return value must end it.
    for (int stop : {0, 1}) {
        stop_calls = 0;
        auto start = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(tcp_make_connection_unblocked("127.0.0.1", &port.b, nullptr, 0, nullptr, nullptr,
                                                stop ? 60 : 1, stop_after_first, &stop),
                  -1);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(stop_calls, 1);
        // Only the timeout run has a defined errno here; the stopped run is checked by its result
        // and duration.
        if (!stop) {
            EXPECT_EQ(errno, ETIMEDOUT);
        }
        // One one-second slice either way; a stop that is not heeded waits 60.
        EXPECT_GE(took, std::chrono::milliseconds(900));
        EXPECT_LT(took, std::chrono::seconds(10));
    }
    close(filler);
    close(s);
}

TEST(Tcp, SourceAddressAndPort)
{
    Listener l;
    ASSERT_TRUE(l.open("127.0.0.1"));
    // Source port 0 leaves the choice to the kernel, so only the source address is fixed.
    int fd = tcp_make_connection2("127.0.0.1", &l.port.b, "127.0.0.1", 0);
    ASSERT_GE(fd, 0);
    close(fd);
    // The listener's own port is taken on the only source address.
    TempLogServer logs;
    // Capture is set up before the failing call so that its message is among the lines searched
    // afterwards.
    logs.start();
    log_capture();
    EXPECT_EQ(tcp_make_connection2("127.0.0.1", &l.port.b, "127.0.0.1",
                                   local_port(l.info.fds[0])),
              -1);
    bool logged = false;
    for (const std::string &line : captured_lines())
        logged |= contains(line, "bind failed for fd");
    EXPECT_TRUE(logged);
}

TEST(Tcp, ListenerOnAllAddressesAndPortInUse)
{
    Listener all;
    // A null host asks for all addresses, which can give more than one socket; the checks below
    // therefore loop over nfd.
    ASSERT_TRUE(all.open(nullptr));
    EXPECT_EQ(fdinfo_isopen(&all.info), 1);
    TestBuf list;
    fdinfo_print(&all.info, &list.b);
    // Builds the expected text from the descriptors in order, joined by slashes: 5 and 6 give
    // "5/6".
    std::string want = std::to_string(all.info.fds[0]);
    for (int i = 1; i < all.info.nfd; i++)
    {
        want += '/';
        want += std::to_string(all.info.fds[i]);
    }
    EXPECT_EQ(list.str(), want);
    if (ipv6_loopback()) {
        EXPECT_EQ(all.info.nfd, 2);
    }
    int n = 0;
    struct pollfd *p = fdinfo_pollfd(&all.info, &n);
    ASSERT_EQ(n, all.info.nfd);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(p[i].fd, all.info.fds[i]);
        EXPECT_EQ(p[i].events, POLLIN);
    }
    // Takes the pointer's address so that it can be reset to null as well as freed.
    fdinfo_free_ptr(&p);
    EXPECT_EQ(p, nullptr);

    Listener first;
    ASSERT_TRUE(first.open("127.0.0.1"));
    fdinfo_t second = {0, nullptr};
    TempLogServer logs;
    logs.start();
    log_capture();
    EXPECT_EQ(tcp_make_listener("127.0.0.1", vbuf_tostring(&first.port.b), &second), -1);
    EXPECT_EQ(second.nfd, 0);
    EXPECT_EQ(second.fds, nullptr);
    EXPECT_EQ(fdinfo_isopen(&second), 0);
    bool logged = false;
    // The text searched for contains 98, which is EADDRINUSE on Linux; other systems number it
    // differently.
    for (const std::string &line : captured_lines())
        logged |= contains(line, "tcp_make_listener: bind failed errno=98");
    EXPECT_TRUE(logged);
    EXPECT_EQ(tcp_make_listener("127.0.0.1", "notaport", &second), -1);
    // The destructor clears the same info again at the end of the test, so clearing twice has to
    // work.
    fdinfo_clear(&all.info);
    EXPECT_EQ(fdinfo_isopen(&all.info), 0);
}

TEST(Tcp, AddressRecords)
{
    zov_ipaddr_t a, b;
    zero_ipaddr(&a);
    zero_ipaddr(&b);
    char buf[32];
    // The record holds no address yet, so the result must begin with "?, rc "; rfind with position
    // 0 tests just the start, leaving the code after it open.
    ipaddr_name(&a, buf, sizeof(buf), 1);
    EXPECT_EQ(std::string(buf).rfind("?, rc ", 0), 0u) << buf;
    struct sockaddr_in6 v6 = {};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    ipaddr_set(&a, (struct sockaddr *)&v6, sizeof(v6));
    EXPECT_EQ(ipaddr_compare(&a, &b), 0);
    ipaddr_copy(&b, &a);
    EXPECT_EQ(ipaddr_compare(&a, &b), 1);
    ipaddr_name(&a, buf, sizeof(buf), 1);
    EXPECT_STREQ(buf, "::1");
    // Size 2 holds one character and the terminator, so "::1" is cut to ":".
    ipaddr_name(&a, buf, 2, 1);
    EXPECT_STREQ(buf, ":");
    // A length beyond the record is refused, not copied.
    ipaddr_set(&b, (struct sockaddr *)&v6, sizeof(b.addr) + 1);
    // b held a copy of ::1 until now, so a zero length shows that the refused call also emptied
    // the record.
    EXPECT_EQ(b.addrlen, 0u);
    ipaddr_set(&a, nullptr, 0);
    // Both records are empty at this point, and two empty records count as equal.
    EXPECT_EQ(ipaddr_compare(&a, &b), 1);
    // No expectation follows; the call only has to return without touching the null record.
    ipaddr_set(nullptr, (struct sockaddr *)&v6, sizeof(v6));

    struct sockaddr_un_like {
        sa_family_t family;
        char path[8];
    } unix_addr = {AF_UNIX, "x"};
    char text[8] = "keep";
    // The family is neither IPv4 nor IPv6, so the caller's text must be left as it was.
    xinet_ntoa((struct sockaddr *)&unix_addr, text, sizeof(text));
    EXPECT_STREQ(text, "keep");
    vbuf_freeptr(&a.name);
    vbuf_freeptr(&b.name);
}

}  // namespace
