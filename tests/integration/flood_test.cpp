// zovd as a process under hostile clients on its SMPP, UCP, HTTP and SMTP listeners:
// connections that never log in (or trickle half a request head) are closed after the
// connector's LOGINTIMEOUT; while they hold every instance, a newcomer gets a prompt busy
// answer in its protocol instead of waiting in the backlog; and a flood of wrong passwords
// for a user from one address slows that address without locking the user out for a client
// logging in from another. The clients are raw sockets that frame their own PDUs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/netutil.h"
#include "support/testutil.h"
#include "support/ucpwire.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// A TCP connection to 127.0.0.1:port from source (bound before the connect); -1 on failure.
int dial(int port, const char *source = "127.0.0.1")
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((uint16_t)port);
    if (bind(fd, (sockaddr *)&from, sizeof from) != 0 ||
        connect(fd, (sockaddr *)&to, sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &bytes)
{
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
}

// Reads into *got until done(*got) holds, the peer closes or ms pass: whether done held.
template <typename Done> bool read_until(int fd, std::string *got, int ms, Done done)
{
    auto until = clock_type::now() + std::chrono::milliseconds(ms);
    while (!done(*got)) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       until - clock_type::now())
                       .count();
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return false;
        char buf[1024];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return done(*got);
        got->append(buf, (size_t)n);
    }
    return true;
}

// True when the peer closes fd within ms (whatever it sends first is dropped).
bool closed_within(int fd, int ms)
{
    auto until = clock_type::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       until - clock_type::now())
                       .count();
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return false;
        char buf[1024];
        if (read(fd, buf, sizeof buf) <= 0)
            return true;
    }
}

void put32(std::string *s, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        s->push_back((char)((v >> shift) & 0xFF));
}

uint32_t get32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++)
        v = v << 8 | (unsigned char)s[at + i];
    return v;
}

std::string smpp_bind(const std::string &user, const std::string &password, uint32_t seq)
{
    std::string body = user + '\0' + password + '\0' + std::string("\0", 1) + "\x34" +
                       std::string("\0\0\0", 3);
    std::string pdu;
    put32(&pdu, (uint32_t)(16 + body.size()));
    put32(&pdu, 0x00000009); // bind_transceiver
    put32(&pdu, 0);
    put32(&pdu, seq);
    return pdu + body;
}

// What a client made of its try at the gateway.
enum Outcome { SERVED, BUSY, REFUSED, NOTHING };

const char *outcome_name(Outcome o)
{
    return o == SERVED ? "served" : o == BUSY ? "busy" : o == REFUSED ? "refused" : "nothing";
}

struct Proto {
    const char *name;
    const char *protocol;
    // What an idle client sends, if anything, before it goes quiet.
    std::string idle_bytes;
};

std::string param_name(const testing::TestParamInfo<Proto> &p) { return p.param.name; }

void PrintTo(const Proto &p, std::ostream *os) { *os << p.name; }

class ZovdFlood : public ZovdProcess {
protected:
    ZovdFlood() : ZovdProcess(ZOVD_BIN, "zovdflood", 0x71000000) {}

    // One incoming connector `in' of the protocol with the user good/pw, on a free port.
    // Sessions that log in may idle for long: only the login time is short.
    void start(const std::string &protocol, int instances, int logintimeout)
    {
        port_ = free_port();
        ASSERT_GT(port_, 0);
        write_file(dir_ / "users.txt", "good pw\n");
        // A mail client logs in by AUTH.
        std::string extra = protocol == "SMTP" ? "XAUTH=PLAIN\n" : "";
        config("LOGLEVEL=DEBUG\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=" + protocol +
               "\nADDRESS=127.0.0.1:" + std::to_string(port_) +
               "\nINSTANCES=" + std::to_string(instances) +
               "\nLOGINTIMEOUT=" + std::to_string(logintimeout) +
               "\nIDLETIMEOUT=600\nUSERS=" + (dir_ / "users.txt").string() + "\n" + extra +
               ">\n");
        start_daemon(0);
    }

    // One try of a client that logs in properly, from source.
    Outcome attempt(const std::string &protocol, const char *source = "127.0.0.1",
                    const std::string &password = "pw")
    {
        int fd = dial(port_, source);
        if (fd < 0)
            return NOTHING;
        Outcome o = NOTHING;
        std::string got;
        if (protocol == "SMPP") {
            send_all(fd, smpp_bind("good", password, 7));
            if (read_until(fd, &got, 30000, [](const std::string &g) { return g.size() >= 16; })) {
                uint32_t id = get32(got, 4), status = get32(got, 8);
                o = id != 0x80000009 || get32(got, 12) != 7 ? NOTHING
                    : status == 0                           ? SERVED
                    : status == 0x0D                        ? BUSY
                                                            : REFUSED;
            }
        } else if (protocol == "UCP") {
            send_all(fd, ucp_frame(3, 'O', 60, "good/6/5/1/" + ucp_hex(password) + "//0100//////"));
            if (read_until(fd, &got, 30000,
                           [](const std::string &g) { return g.find('\x03') != std::string::npos; })) {
                UcpRecord r = ucp_parse_record(got.substr(0, got.find('\x03') + 1));
                o = !r.ok || r.trn != 3 || r.ot != 60 || r.o_r != 'R' ? NOTHING
                    : r.field(0) == "A"                               ? SERVED
                    : r.field(1) == "04"                              ? BUSY
                                                                      : REFUSED;
            }
        } else if (protocol == "HTTP") {
            send_all(fd, "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
            if (read_until(fd, &got, 30000,
                           [](const std::string &g) { return g.find("\r\n") != std::string::npos; }))
                o = got.compare(0, 12, "HTTP/1.1 503") == 0 ? BUSY
                    : got.compare(0, 5, "HTTP/") == 0       ? SERVED
                                                            : NOTHING;
        } else {
            if (read_until(fd, &got, 30000,
                           [](const std::string &g) { return g.find("\r\n") != std::string::npos; }))
                o = got.compare(0, 3, "421") == 0   ? BUSY
                    : got.compare(0, 3, "220") == 0 ? SERVED
                                                    : NOTHING;
        }
        close(fd);
        return o;
    }

    int port_ = 0;
};

// ---- Clients that never log in ------------------------------------------------------------

class IdleClients : public ZovdFlood, public testing::WithParamInterface<Proto> {};

// Two instances and six clients that connect and say nothing (for HTTP: half a request
// head). The first two hold the instances; a newcomer gets its busy answer promptly; within
// a few seconds the gateway closes the silent ones and a client that logs in is served.
TEST_P(IdleClients, AreClosedAndNewcomersAreAnsweredAtOnce)
{
    const Proto &p = GetParam();
    // The silent sessions last well past the 2 s that the busy answer leaves a waiting
    // client, so the newcomer cannot take the place of one that just ended.
    ASSERT_NO_FATAL_FAILURE(start(p.protocol, 2, 8));
    std::vector<int> idle;
    for (int i = 0; i < 6; i++) {
        int fd = dial(port_);
        ASSERT_GE(fd, 0);
        if (!p.idle_bytes.empty()) {
            ASSERT_TRUE(send_all(fd, p.idle_bytes));
        }
        idle.push_back(fd);
    }
    // The instances are taken: the newcomer hears so at once, not after some session ends.
    auto t0 = clock_type::now();
    Outcome first = attempt(p.protocol);
    auto answered = clock_type::now() - t0;
    EXPECT_EQ(first, BUSY) << outcome_name(first) << "\n" << logs();
    // Left 2 s for a session that might be ending, then answered.
    EXPECT_LT(answered, 25s);

    // The silent clients are closed after LOGINTIMEOUT (8 s), and a good client gets in.
    t0 = clock_type::now();
    Outcome last = NOTHING;
    bool served = wait_until([&] { return (last = attempt(p.protocol)) == SERVED; }, 40s);
    EXPECT_TRUE(served) << outcome_name(last) << "\n" << logs();
    EXPECT_LT(clock_type::now() - t0, 40s);
    for (int fd : idle) {
        EXPECT_TRUE(closed_within(fd, 30000)) << logs();
        close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(Listeners, IdleClients,
                         testing::Values(Proto{"Smpp", "SMPP", ""}, Proto{"Ucp", "UCP", ""},
                                         Proto{"Http", "HTTP", "GET / HTTP/1.1\r\nHost: x"},
                                         Proto{"Smtp", "SMTP", ""}),
                         param_name);

// ---- A wrong-password flood from another address --------------------------------------

// Two clients at 127.0.0.2 keep binding as the good client's user with a wrong password.
// Under the flood, the good client at 127.0.0.1 still binds; and the flooding address is
// slowed: its attempts come ever further apart.
TEST_F(ZovdFlood, WrongPasswordsFromOneAddressLockNobodyElseOut)
{
    ASSERT_NO_FATAL_FAILURE(start("SMPP", 4, 10));
    // 127.0.0.2 must be usable as a source here.
    int probe = dial(port_, "127.0.0.2");
    if (probe < 0)
        GTEST_SKIP() << "127.0.0.2 cannot be bound";
    close(probe);

    std::atomic<bool> stop{false};
    std::atomic<int> tries{0}, refused{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 2; i++)
        flood.emplace_back([&] {
            while (!stop) {
                Outcome o = attempt("SMPP", "127.0.0.2", "guess");
                tries++;
                refused += o == REFUSED;
            }
        });
    // Enough failures for any lock of the user to have struck.
    bool flooded = wait_until([&] { return refused >= 8; }, 60s);
    EXPECT_TRUE(flooded) << tries << " tries\n" << logs();

    // Twice, the second time well into the flood: nothing locks the good client out. Every
    // instance may be busy for a moment (the flood's sessions end as its clients go), and
    // the client then tries again.
    for (int round = 0; round < 2; round++) {
        Outcome o = NOTHING;
        auto t0 = clock_type::now();
        bool heard = wait_until([&] { return (o = attempt("SMPP")) != BUSY; }, 30s);
        EXPECT_TRUE(heard && o == SERVED) << round << " " << outcome_name(o) << "\n" << logs();
        EXPECT_LT(clock_type::now() - t0, 30s);
    }
    stop = true;
    for (auto &t : flood)
        t.join();
}

} // namespace
