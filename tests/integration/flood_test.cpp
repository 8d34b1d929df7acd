// zovd as a process under hostile clients on its SMPP, UCP, HTTP and SMTP listeners:
// connections that never send a whole login (silent, half a request, an unfinished TLS
// handshake, from one address or from a hundred) wait without an instance and are closed
// after the connector's LOGINTIMEOUT, while a client that logs in is served at once; those
// that do hold an instance (a whole request without a login, or mail, where the gateway
// greets first) hold only their address's share, and a newcomer hears a prompt busy answer
// in its protocol instead of waiting in the backlog (CIMD2, OIS and MGP as well); floods of
// logins with unknown users or wrong passwords from one address (127.0.0.2) slow only that
// address; and a client that never reads its answers is not read either, and gets every
// answer once it reads. The clients are raw sockets that frame their own PDUs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "support/cimd2wire.h"
#include "support/netutil.h"
#include "support/oiswire.h"
#include "support/rawsmpp.h"
#include "support/tlspeer.h"
#include "support/testutil.h"
#include "support/ucpwire.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using clock_type = std::chrono::steady_clock;

// A TCP connection to 127.0.0.1:port from source (bound before the connect); -1 on failure.
// rcvbuf > 0: the receive buffer, set before the connect so that the window stays small.
int dial(int port, const char *source = "127.0.0.1", int rcvbuf = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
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

std::string smpp_bind(const std::string &user, const std::string &password, uint32_t seq)
{
    return smpp_bind_pdu(user, password, seq);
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
    // A connector where nobody logs in (no users, no XAUTH).
    bool anonymous = false;
    // The idle connections hold instances: they made a whole request, or the gateway
    // speaks first (mail's greeting). Others wait without one until they log in.
    bool held = false;
};

std::string param_name(const testing::TestParamInfo<Proto> &p) { return p.param.name; }

void PrintTo(const Proto &p, std::ostream *os) { *os << p.name; }

class ZovdFlood : public ZovdProcess {
protected:
    ZovdFlood() : ZovdProcess(ZOVD_BIN, "zovdflood", 0x71000000) {}

    // One incoming connector `in' of the protocol with the user good/pw, on a free port.
    // Sessions that log in may idle for long: only the login time is short.
    // anonymous: no users and no XAUTH, so that nobody logs in.
    // general: keys of the whole configuration (a certificate for TLS).
    void start(const std::string &protocol, int instances, int logintimeout,
               const std::string &loglevel = "DEBUG", const std::vector<std::string> &env = {},
               bool anonymous = false, const std::string &general = "")
    {
        port_ = free_port();
        ASSERT_GT(port_, 0);
        write_file(dir_ / "users.txt", "good pw\n");
        // A mail client logs in by AUTH.
        std::string extra = anonymous          ? ""
                            : protocol == "SMTP" ? "XAUTH=PLAIN\n"
                                                 : "";
        if (!anonymous)
            extra += "USERS=" + (dir_ / "users.txt").string() + "\n";
        config(general + "LOGLEVEL=" + loglevel + "\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=" + protocol +
               "\nADDRESS=127.0.0.1:" + std::to_string(port_) +
               "\nINSTANCES=" + std::to_string(instances) +
               "\nLOGINTIMEOUT=" + std::to_string(logintimeout) + "\nIDLETIMEOUT=600\n" + extra +
               ">\n");
        start_daemon(0, env);
    }

    // Skips the test where 127.0.0.2 and 127.0.0.3 cannot be bound as sources.
    bool other_sources(void)
    {
        for (const char *source : {"127.0.0.2", "127.0.0.3"}) {
            int probe = dial(port_, source);
            if (probe < 0)
                return false;
            close(probe);
        }
        return true;
    }

    // One try of a client that logs in properly, from source.
    Outcome attempt(const std::string &protocol, const char *source = "127.0.0.1",
                    const std::string &password = "pw", const std::string &user = "good")
    {
        int fd = dial(port_, source);
        if (fd < 0)
            return NOTHING;
        Outcome o = NOTHING;
        std::string got;
        if (protocol == "SMPP") {
            send_all(fd, smpp_bind(user, password, 7));
            if (read_until(fd, &got, 30000, [](const std::string &g) { return g.size() >= 16; })) {
                uint32_t id = get32(got, 4), status = get32(got, 8);
                o = id != 0x80000009 || get32(got, 12) != 7 ? NOTHING
                    : status == 0                           ? SERVED
                    : status == 0x0D                        ? BUSY
                                                            : REFUSED;
            }
        } else if (protocol == "UCP") {
            send_all(fd, ucp_frame(3, 'O', 60, user + "/6/5/1/" + ucp_hex(password) + "//0100//////"));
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

    // A good client at 127.0.0.1 tries until it is served, within limit; whether it was.
    bool served_within(const std::string &protocol, std::chrono::milliseconds limit,
                       Outcome *last)
    {
        auto until = clock_type::now() + limit;
        do {
            *last = attempt(protocol);
            if (*last == SERVED)
                return true;
        } while (clock_type::now() < until);
        return false;
    }

    int port_ = 0;
};

// ---- Clients that never log in ------------------------------------------------------------

class IdleClients : public ZovdFlood, public testing::WithParamInterface<Proto> {};

// Two instances and six clients from two addresses that connect and say nothing (for HTTP:
// half a request head, or a whole one). Those without a whole request wait without an
// instance: a newcomer from a third address is served at once. Those that hold instances
// (a whole request, or mail, where the gateway greets first) hold one per address, the
// others are answered busy, and the newcomer gets its busy answer promptly. Within a few
// seconds the gateway closes the silent ones and a client that logs in is served.
TEST_P(IdleClients, AreClosedAndNewcomersAreAnsweredAtOnce)
{
    const Proto &p = GetParam();
    // The silent sessions last well past the 5 s that a client waits for an instance, so
    // the newcomer cannot take the place of one that just ended.
    ASSERT_NO_FATAL_FAILURE(start(p.protocol, 2, 8));
    if (!other_sources())
        GTEST_SKIP() << "127.0.0.2 and 127.0.0.3 cannot be bound";
    std::vector<int> idle;
    for (int i = 0; i < 6; i++) {
        int fd = dial(port_, i % 2 == 0 ? "127.0.0.2" : "127.0.0.3");
        ASSERT_GE(fd, 0);
        if (!p.idle_bytes.empty()) {
            ASSERT_TRUE(send_all(fd, p.idle_bytes));
        }
        idle.push_back(fd);
    }
    // The newcomer hears at once, not after some session ends.
    auto t0 = clock_type::now();
    Outcome first = attempt(p.protocol);
    auto answered = clock_type::now() - t0;
    EXPECT_EQ(first, p.held ? BUSY : SERVED) << outcome_name(first) << "\n" << logs();
    // Left 5 s for an instance that might be ending its session, then answered.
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

// Whole requests without a login, on a connector whose users log in, are no login: the
// session is closed at its login time all the same.
INSTANTIATE_TEST_SUITE_P(Listeners, IdleClients,
                         testing::Values(Proto{"Smpp", "SMPP", ""}, Proto{"Ucp", "UCP", ""},
                                         Proto{"Http", "HTTP", "GET / HTTP/1.1\r\nHost: x"},
                                         Proto{"HttpRequest", "HTTP",
                                               "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, true},
                                         Proto{"Smtp", "SMTP", "", false, true},
                                         Proto{"SmtpGreeted", "SMTP", "EHLO x\r\n", false, true}),
                         param_name);

// ---- One address against the others --------------------------------------------------

// Reads /proc/PID/status: the resident set in kilobytes, -1 when it cannot be read.
long rss_kb(pid_t pid)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

class OneAddress : public ZovdFlood, public testing::WithParamInterface<Proto> {};

// Eight instances; 127.0.0.2 opens forty connections that never log in (for HTTP: half a
// request head). It holds only its share of the instances: a client at 127.0.0.1 is served
// at once (not after LOGINTIMEOUT). A newcomer from 127.0.0.2 hears busy at once where its
// idle connections hold instances, and is served where they wait without one.
TEST_P(OneAddress, IdleConnectionsLeaveTheOthersServed)
{
    const Proto &p = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(p.protocol, 8, 60, "DEBUG", {}, p.anonymous));
    if (!other_sources())
        GTEST_SKIP() << "127.0.0.2 cannot be bound";
    std::vector<int> idle;
    for (int i = 0; i < 40; i++) {
        int fd = dial(port_, "127.0.0.2");
        ASSERT_GE(fd, 0);
        if (!p.idle_bytes.empty())
            send_all(fd, p.idle_bytes);
        idle.push_back(fd);
    }
    // Until the gateway has taken all forty, a connection may still wait in the backlog.
    for (int round = 0; round < 2; round++) {
        Outcome o = NOTHING;
        auto t0 = clock_type::now();
        EXPECT_TRUE(served_within(p.protocol, 2s, &o))
            << round << " " << outcome_name(o) << "\n" << logs();
        EXPECT_LT(clock_type::now() - t0, 2s) << round;
    }
    auto t0 = clock_type::now();
    Outcome o = attempt(p.protocol, "127.0.0.2");
    EXPECT_EQ(o, p.held ? BUSY : SERVED) << outcome_name(o) << "\n" << logs();
    EXPECT_LT(clock_type::now() - t0, 10s);
    for (int fd : idle)
        close(fd);
}

// Kept connections that made whole requests (or greeted) without logging in count as not
// logged in, and so do those of connectors where nobody logs in, for as long as they last.
INSTANTIATE_TEST_SUITE_P(
    Listeners, OneAddress,
    testing::Values(Proto{"Smpp", "SMPP", ""}, Proto{"Ucp", "UCP", ""},
                    Proto{"Http", "HTTP", "GET / HTTP/1.1\r\nHost: x"},
                    Proto{"HttpRequest", "HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, true},
                    Proto{"HttpAnonymous", "HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, true},
                    Proto{"Smtp", "SMTP", "", false, true},
                    Proto{"SmtpAnonymous", "SMTP", "EHLO x\r\n", true, true}),
    param_name);

// ---- Many addresses ----------------------------------------------------------------------

struct ManyCase {
    const char *name, *protocol;
    std::string idle_bytes; // what each idle connection sends before it goes quiet
};

void PrintTo(const ManyCase &c, std::ostream *os) { *os << c.name; }

class ManyAddresses : public ZovdFlood, public testing::WithParamInterface<ManyCase> {
protected:
    // One bind over TLS from 127.0.0.1, as an honest SMPPS client makes it.
    Outcome attempt_tls(void)
    {
        int fd = dial(port_);
        if (fd < 0)
            return NOTHING;
        timeval tv = {30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        Outcome o = NOTHING;
        std::string bind = smpp_bind("good", "pw", 7);
        if (SSL_connect(ssl) == 1 && SSL_write(ssl, bind.data(), (int)bind.size()) == (int)bind.size()) {
            std::string got;
            char buf[256];
            int n;
            while (got.size() < 16 && (n = SSL_read(ssl, buf, sizeof buf)) > 0)
                got.append(buf, (size_t)n);
            if (got.size() >= 16 && get32(got, 4) == 0x80000009)
                o = get32(got, 8) == 0 ? SERVED : get32(got, 8) == 0x0D ? BUSY : REFUSED;
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(fd);
        return o;
    }
};

// Two instances; a hundred addresses (127.0.0.2 and on) each hold one connection that never
// sends a whole login: silent, half a bind, half a request head, or a TLS handshake left
// unfinished. None of them takes an instance: the client at 127.0.0.1 is served at its first
// try, at once, again and again, and the idle ones are closed at their login time.
TEST_P(ManyAddresses, IdleConnectionsTakeNoInstance)
{
    const ManyCase &c = GetParam();
    bool tls = std::string(c.protocol) == "SMPPS";
    std::string general;
    if (tls) {
        if (!openssl_installed())
            GTEST_SKIP() << "openssl is not installed";
        ASSERT_TRUE(tls_make_keyfile(dir_.path(), "gateway"));
        general = "SSL_KEYFILE=" + (dir_ / "gateway.pem").string() + "\n";
    }
    ASSERT_NO_FATAL_FAILURE(start(c.protocol, 2, 6, "INFO", {}, false, general));
    if (!other_sources())
        GTEST_SKIP() << "127.0.0.2 and 127.0.0.3 cannot be bound";
    std::vector<int> idle;
    for (int i = 0; i < 100; i++) {
        std::string source = "127.0.0." + std::to_string(2 + i);
        int fd = dial(port_, source.c_str());
        ASSERT_GE(fd, 0) << source;
        if (!c.idle_bytes.empty()) {
            ASSERT_TRUE(send_all(fd, c.idle_bytes));
        }
        idle.push_back(fd);
    }
    for (int round = 0; round < 3; round++) {
        auto t0 = clock_type::now();
        Outcome o = tls ? attempt_tls() : attempt(c.protocol);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0);
        EXPECT_EQ(o, SERVED) << round << " " << outcome_name(o) << "\n" << logs();
        // Within a second on a quiet machine; the bound leaves room for a loaded one.
        EXPECT_LT(took, 10s) << round;
        std::cout << "round " << round << ": " << outcome_name(o) << " in " << took.count()
                  << " ms\n";
    }
    for (int fd : idle) {
        EXPECT_TRUE(closed_within(fd, 30000)) << logs();
        close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, ManyAddresses,
    testing::Values(ManyCase{"Smpp", "SMPP", ""},
                    ManyCase{"SmppHalfBind", "SMPP", smpp_bind("good", "pw", 1).substr(0, 20)},
                    ManyCase{"HttpHalfHead", "HTTP", "GET / HTTP/1.1\r\nHost: x"},
                    ManyCase{"SmppsUnfinishedHandshake", "SMPPS", "\x16\x03\x01"}),
    [](const testing::TestParamInfo<ManyCase> &p) { return std::string(p.param.name); });

// An honest client may open as many sessions as there are instances, at once, from one
// address: those over its share wait without an instance until the first ones have logged
// in, and then take theirs. Every bind of the eight is answered OK, none busy.
TEST_F(ZovdFlood, AClientOpeningEveryInstanceAtOnceGetsThemAll)
{
    ASSERT_NO_FATAL_FAILURE(start("SMPP", 8, 60));
    std::vector<int> fds;
    for (int i = 0; i < 8; i++) {
        int fd = dial(port_);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    for (int fd : fds)
        ASSERT_TRUE(send_all(fd, smpp_bind("good", "pw", 7)));
    for (size_t i = 0; i < fds.size(); i++) {
        std::string got;
        ASSERT_TRUE(read_until(fds[i], &got, 10000,
                               [](const std::string &g) { return g.size() >= 16; }))
            << i << "\n" << logs();
        EXPECT_EQ(get32(got, 4), 0x80000009u) << i;
        EXPECT_EQ(get32(got, 8), 0u) << i << "\n" << logs();
    }
    for (int fd : fds)
        close(fd);
}

struct FloodCase {
    const char *name, *protocol, *user, *password;
};

void PrintTo(const FloodCase &c, std::ostream *os) { *os << c.name; }

class LoginFloods : public ZovdFlood, public testing::WithParamInterface<FloodCase> {};

// Forty clients at 127.0.0.2 keep logging in, with an unknown user or with a wrong password
// for the good client's user. Under the flood, the good client at 127.0.0.1 is served at
// once, again and again: nothing locks it out, and the failing address slows only itself.
TEST_P(LoginFloods, FromOneAddressLeaveTheOthersServed)
{
    const FloodCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c.protocol, 8, 10));
    if (!other_sources())
        GTEST_SKIP() << "127.0.0.2 cannot be bound";
    std::atomic<bool> stop{false};
    std::atomic<int> tries{0}, refused{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 40; i++)
        flood.emplace_back([&] {
            while (!stop) {
                Outcome o = attempt(c.protocol, "127.0.0.2", c.password, c.user);
                tries++;
                refused += o == REFUSED;
            }
        });
    // Enough failures for any lock of the user to have struck.
    bool flooded = wait_until([&] { return refused >= 8; }, 60s);
    EXPECT_TRUE(flooded) << tries << " tries\n" << logs();
    for (int round = 0; round < 3; round++) {
        Outcome o = NOTHING;
        auto t0 = clock_type::now();
        EXPECT_TRUE(served_within(c.protocol, 2s, &o))
            << round << " " << outcome_name(o) << "\n" << logs();
        EXPECT_LT(clock_type::now() - t0, 2s) << round;
    }
    stop = true;
    for (auto &t : flood)
        t.join();
}

INSTANTIATE_TEST_SUITE_P(Listeners, LoginFloods,
                         testing::Values(FloodCase{"SmppUnknownUser", "SMPP", "stranger", "guess"},
                                         FloodCase{"SmppWrongPassword", "SMPP", "good", "guess"},
                                         FloodCase{"UcpWrongPassword", "UCP", "good", "guess"}),
                         [](const testing::TestParamInfo<FloodCase> &p) {
                             return std::string(p.param.name);
                         });

// ---- Busy in each protocol's own words ---------------------------------------------------

struct BusyCase {
    const char *name;
    const char *protocol;
    std::string login;                      // what a client sends first
    bool (*busy)(const std::string &got);   // whether got holds the protocol's busy answer
};

void PrintTo(const BusyCase &c, std::ostream *os) { *os << c.name; }

class BusyAnswers : public ZovdFlood, public testing::WithParamInterface<BusyCase> {};

// Two instances, each serving a client that logged in: the next client's login hears busy
// in its protocol once it has waited its time for an instance, and is closed.
TEST_P(BusyAnswers, ComeInTheListenersProtocol)
{
    const BusyCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c.protocol, 2, 60));
    std::vector<int> held;
    for (int i = 0; i < 2; i++) {
        int fd = dial(port_);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
        ASSERT_TRUE(send_all(fd, c.login));
        std::string answer;
        ASSERT_TRUE(read_until(fd, &answer, 20000, [](const std::string &g) { return !g.empty(); }))
            << logs();
        ASSERT_FALSE(c.busy(answer)) << i << "\n" << logs();
    }
    int fd = dial(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.login));
    std::string got;
    EXPECT_TRUE(read_until(fd, &got, 30000, [&](const std::string &g) { return c.busy(g); }))
        << "got " << got.size() << " bytes\n" << logs();
    EXPECT_TRUE(closed_within(fd, 10000));
    close(fd);
    for (int h : held)
        close(h);
}

bool cimd2_busy(const std::string &g)
{
    size_t etx = g.find('\x03');
    if (etx == std::string::npos)
        return false;
    CimdFrame f = cimd_parse(false, g.substr(0, etx + 1));
    return f.ok && f.checksum_ok && f.op == 51 && f.trn == 1 && f[900] == "103";
}

bool ois_busy(const std::string &g)
{
    return g == ois_wire(5, 1, 13, std::string(1, '\x01'));
}

bool mgp_busy(const std::string &g)
{
    return g == "\x02" "101\n040:10\n\x03";
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, BusyAnswers,
    testing::Values(BusyCase{"Cimd2", "CIMD2", cimd_frame(false, 1, 1, {{10, "good"}, {11, "pw"}}),
                             cimd2_busy},
                    BusyCase{"Ois", "OIS",
                             ois_wire(5, 0, 13, std::string("\x04good") + "pw\0\0\0\0"s),
                             ois_busy},
                    BusyCase{"Mgp", "MGP", "\x02" "001\n022:good\n023:pw\n\x03", mgp_busy}),
    [](const testing::TestParamInfo<BusyCase> &p) { return std::string(p.param.name); });

// ---- A client that never reads its answers ---------------------------------------------

// A submit_sm, or for most sequence numbers an enquire_link: a client that never reads
// fills the gateway's socket buffer of a few megabytes only after a few hundred thousand
// answers, more messages than a test here can save in its time.
std::string request(uint32_t seq)
{
    if (seq % 50 != 0) {
        std::string pdu;
        put32(&pdu, 16);
        put32(&pdu, 0x00000015);
        put32(&pdu, 0);
        put32(&pdu, seq);
        return pdu;
    }
    std::string body = std::string("\0", 1) + "\x01\x01" + "4600000" + std::string("\0", 1) +
                       "\x01\x01" + "46700001" + std::string("\0", 1) +
                       std::string(9, '\0') + "\x02" + "hi";
    std::string pdu;
    put32(&pdu, (uint32_t)(16 + body.size()));
    put32(&pdu, 0x00000004);
    put32(&pdu, 0);
    put32(&pdu, seq);
    return pdu + body;
}

// A client with a 4 KB receive buffer binds and sends requests (submit_sm among them) without
// reading a byte. The gateway stops reading it once its unwritten answers pass their bound
// (its memory stays put), waits for the client instead of dropping the answers, and once the
// client reads, every request is answered once.
TEST_F(ZovdFlood, AClientThatNeverReadsIsAnsweredOnceItReads)
{
    // AddressSanitizer keeps 256 MB of freed memory by default, which would hide the growth
    // looked for here; an environment that sets its own options keeps them.
    std::vector<std::string> env;
    if (getenv("ASAN_OPTIONS") == nullptr)
        env.push_back("ASAN_OPTIONS=quarantine_size_mb=8");
    ASSERT_NO_FATAL_FAILURE(start("SMPP", 2, 10, "INFO", env));
    const uint32_t total = 400000;
    int fd = dial(port_, "127.0.0.1", 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, smpp_bind("good", "pw", 1)));
    std::string got;
    ASSERT_TRUE(read_until(fd, &got, 20000, [](const std::string &g) {
        return g.size() >= 16 && g.size() >= get32(g, 0);
    }));
    ASSERT_EQ(get32(got, 8), 0u) << logs();
    got.erase(0, get32(got, 0));
    long rss0 = rss_kb(daemon_);
    ASSERT_GT(rss0, 0);

    // Writes PDUs until total went or the gateway took nothing for wait.
    uint32_t sent = 0;
    std::string out;
    size_t off = 0;
    auto write_some = [&](int wait_ms) {
        for (;;) {
            if (off == out.size()) {
                out.clear();
                off = 0;
                for (int i = 0; i < 1000 && sent < total; i++)
                    out += request(++sent);
                if (out.empty())
                    return true;
            }
            pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, wait_ms) <= 0)
                return false;
            ssize_t w = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (w > 0)
                off += (size_t)w;
        }
    };
    bool all_went = write_some(3000);
    // However long the client leaves its answers unread (longer than a write may wait),
    // none is dropped and the connection stays: a drop would be logged at once.
    bool dropped = false;
    long rss1 = rss_kb(daemon_);
    for (auto until = clock_type::now() + 40s; !dropped && clock_type::now() < until;) {
        pollfd p = {fd, POLLRDHUP, 0};
        dropped = poll(&p, 1, 250) > 0 ||
                  log("general").find("dropped with the connection") != std::string::npos;
        rss1 = std::max(rss1, rss_kb(daemon_));
    }
    EXPECT_FALSE(dropped) << log("general").substr(0, 20000);
    // An answer held for writing costs some kilobytes: hundreds of thousands of them would
    // take a gigabyte or more. ThreadSanitizer's shadow of every byte the daemon touches
    // makes its resident size say nothing of that.
#if !defined(__SANITIZE_THREAD__)
    EXPECT_LT(rss1 - rss0, 160 * 1024) << rss0 << " kB before, at most " << rss1 << " kB after";
#endif
    std::cout << "resident " << rss0 << " kB, at most " << rss1 << " kB after\n";
    if (all_went)
        ADD_FAILURE() << "the gateway read all " << total << " requests of a client that reads nothing";

    // Now it reads, with room for more than a few answers at a time: every request gets
    // its one answer.
    int roomy = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);
    std::vector<bool> answered(total + 1, false);
    uint32_t answers = 0, twice = 0;
    auto until = clock_type::now() + 240s;
    char buf[65536];
    std::string ended; // why the reading stopped early, for a failure message
    while (answers < sent || sent < total) {
        if (clock_type::now() > until) {
            ended = "out of time";
            break;
        }
        pollfd p = {fd, (short)(POLLIN | (sent < total || off < out.size() ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 1000) < 0) {
            ended = std::string("poll: ") + strerror(errno);
            break;
        }
        if (p.revents & POLLOUT)
            write_some(0);
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                ended = n == 0 ? "closed by the gateway" : std::string("read: ") + strerror(errno);
                break;
            }
            got.append(buf, (size_t)n);
            size_t at = 0;
            while (got.size() - at >= 16 && got.size() - at >= get32(got, at)) {
                uint32_t len = get32(got, at), id = get32(got, at + 4), seq = get32(got, at + 12);
                if ((id == 0x80000004 || id == 0x80000015) && seq >= 1 && seq <= total) {
                    twice += answered[seq];
                    answered[seq] = true;
                    answers++;
                }
                at += len < 16 ? 16 : len;
            }
            got.erase(0, at);
        }
    }
    EXPECT_EQ(sent, total) << ended;
    std::string all = logs();
    EXPECT_EQ(answers, total) << ended << "\n" << all.substr(all.size() > 20000 ? all.size() - 20000 : 0);
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(logs().find("errno 11"), std::string::npos);
    close(fd);
}

} // namespace
