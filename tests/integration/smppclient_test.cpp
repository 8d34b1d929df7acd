// zovd as a process under a raw SMPP client that is slow to read its answers, on a session
// of threads (a reader and a writer) and on one of the connector state machine (CSM=1, one
// thread reads and writes): the answers leave in the order of their requests, the unbind's
// answer last, also where the SMSC's answers are relayed (PROXYRAW); a client that never
// reads is not read either, so what it sends waits in its own socket rather than in zovd's
// memory; and a session that ends because a reload locked its user answers what it accepted
// before it closes, so that the set of messages the client was told were accepted is the
// set that reaches the SMSC.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/sockios.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/netutil.h"
#include "support/peerconn.h"
#include "support/rawsmpp.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr uint32_t kBindTransceiver = 0x00000009;

// Milliseconds left until until, at least 0.
int ms_left(clock_type::time_point until)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now());
    return left.count() > 0 ? (int)left.count() : 0;
}

std::string submit(uint32_t seq, const std::string &text)
{
    return smpp_pdu(kSmppSubmitSm, 0, seq, smpp_message_body("4600000", "46700001", text));
}

// The short message of a submit_sm body (or its message_payload); "" when the body does
// not hold one.
std::string short_message(const std::string &b)
{
    size_t at = 0;
    auto cstring = [&] {
        size_t end = b.find('\0', at);
        at = end == std::string::npos ? b.size() + 1 : end + 1;
    };
    cstring();   // service_type
    at += 2;     // ton, npi
    cstring();   // source_addr
    at += 2;     // ton, npi
    cstring();   // destination_addr
    at += 3;     // esm_class, protocol_id, priority_flag
    cstring();   // schedule_delivery_time
    cstring();   // validity_period
    at += 4;     // registered_delivery, replace_if_present, data_coding, sm_default_msg_id
    if (at >= b.size())
        return "";
    size_t len = (unsigned char)b[at++];
    if (at + len > b.size())
        return "";
    if (len > 0)
        return b.substr(at, len);
    for (at += len; at + 4 <= b.size();) {
        size_t tag = ((unsigned char)b[at] << 8) | (unsigned char)b[at + 1];
        size_t n = ((unsigned char)b[at + 2] << 8) | (unsigned char)b[at + 3];
        if (at + 4 + n > b.size())
            return "";
        if (tag == 0x0424)
            return b.substr(at + 4, n);
        at += 4 + n;
    }
    return "";
}

// The client's end of its session, written and read without blocking: bytes to write wait
// in out, what arrives is framed into got (zovd's enquire_links answered on the way).
struct Esme {
    int fd = -1;
    std::string out;
    size_t off = 0;
    uint64_t written = 0; // bytes the socket took
    SmppFramer in;
    std::vector<SmppPdu> got;
    bool closed = false;

    ~Esme()
    {
        if (fd >= 0)
            close(fd);
    }
    // Connects to port with the given receive buffer (0: the system's), set before the
    // connect so that the window stays small, binds as user with password and turns the
    // socket non-blocking; the bind's status, or -1.
    int bind(int port, int rcvbuf, const std::string &user, const std::string &password)
    {
        fd = peer_connect_to(port, rcvbuf);
        if (fd < 0)
            return -1;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        out = smpp_bind_pdu(user, password, 1);
        auto until = clock_type::now() + 20s;
        while (got.empty() && !closed && clock_type::now() < until) {
            flush();
            wait(100, true);
            drain();
        }
        if (got.empty() || got[0].cmd != (kBindTransceiver | kSmppResp))
            return -1;
        int status = (int)got[0].status;
        got.clear();
        return status;
    }
    bool pending() const { return off < out.size(); }
    // Writes what the socket takes; false when the connection failed.
    bool flush()
    {
        while (pending()) {
            ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            off += (size_t)n;
            written += (uint64_t)n;
        }
        out.clear();
        off = 0;
        return true;
    }
    // Reads what is there; false once the connection ended or the stream broke.
    bool drain()
    {
        char buf[65536];
        while (!closed) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return !in.bad();
            if (n <= 0) {
                closed = true;
                break;
            }
            in.add(buf, (size_t)n);
            SmppPdu p;
            while (in.next(&p)) {
                if (p.cmd == kSmppEnquireLink)
                    out += smpp_pdu(kSmppEnquireLink | kSmppResp, 0, p.seq);
                else
                    got.push_back(p);
            }
        }
        return false;
    }
    // Waits up to ms for room to write (while out holds bytes) or, with want_in, for bytes
    // to read; false when neither came.
    bool wait(int ms, bool want_in)
    {
        pollfd p = {fd, (short)((want_in ? POLLIN : 0) | (pending() ? POLLOUT : 0)), 0};
        return poll(&p, 1, ms) > 0;
    }
    // Writes out without reading until it all went or the socket took nothing for ms.
    void write_unread(int ms)
    {
        while (flush() && pending())
            if (!wait(ms, false))
                return;
    }
    // Reads (writing the rest of out) until done() holds, the connection ends or the time is
    // up; whether done() held.
    template <typename Done> bool read_until(Done done, std::chrono::milliseconds limit)
    {
        auto until = clock_type::now() + limit;
        while (!done()) {
            if (closed || in.bad() || ms_left(until) == 0)
                return false;
            flush();
            wait(std::min(ms_left(until), 200), true);
            drain();
        }
        return true;
    }
};

// The submit answers of got must be those of seqs first..last in that order, each with
// status 0: "" when they are, else the first difference.
std::string answers_in_order(const std::vector<SmppPdu> &got, uint32_t first, uint32_t last)
{
    uint32_t want = first;
    for (size_t i = 0; i < got.size(); i++) {
        const SmppPdu &p = got[i];
        if (p.cmd != (kSmppSubmitSm | kSmppResp))
            continue;
        std::ostringstream why;
        if (want > last)
            why << "an answer to seq " << p.seq << " after the last one";
        else if (p.seq != want)
            why << "answer " << i << " is to seq " << p.seq << ", expected " << want;
        else if (p.status != 0)
            why << "seq " << p.seq << " answered with status " << p.status;
        if (!why.str().empty())
            return why.str();
        want++;
    }
    if (want != last + 1)
        return "answers up to seq " + std::to_string(want - 1) + " of " + std::to_string(last);
    return "";
}

// Reads /proc/PID/status: the resident set in kilobytes, -1 when it cannot be read.
long rss_kb(pid_t pid)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// The bytes waiting in the send queue (send) or the receive queue of the loopback TCP
// socket whose local port is local and remote port remote (zovd's end of a client's
// connection); -1 if none is found.
long socket_queue(int local, int remote, bool send)
{
    std::istringstream lines(read_file("/proc/net/tcp"));
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string sl, laddr, raddr, st, queues;
        f >> sl >> laddr >> raddr >> st >> queues;
        auto port_of = [](const std::string &a) {
            size_t colon = a.find(':');
            return colon == std::string::npos ? -1 : (int)std::stol(a.substr(colon + 1), nullptr, 16);
        };
        size_t colon = queues.find(':');
        if (port_of(laddr) == local && port_of(raddr) == remote && colon != std::string::npos)
            return std::stol(send ? queues.substr(0, colon) : queues.substr(colon + 1), nullptr, 16);
    }
    return -1;
}

int local_port(int fd)
{
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    return ntohs(a.sin_port);
}

// An SMSC that answers every bind, enquire_link and unbind, and every submit_sm with a
// message id, on as many connections as zovd opens; it keeps each short message it got.
class ScriptedSmsc {
public:
    ScriptedSmsc() : thread_([this] { run(); }) {}
    ~ScriptedSmsc()
    {
        stop_ = true;
        thread_.join();
    }
    int port() const { return listener_.port; }
    // How often each text came.
    std::map<std::string, int> texts()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return texts_;
    }
    bool broken()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return broken_;
    }

private:
    struct Conn {
        int fd;
        SmppFramer in;
        std::string out;
    };

    void run()
    {
        std::vector<Conn> conns;
        uint32_t ids = 0;
        while (!stop_) {
            std::vector<pollfd> fds = {{listener_.fd, POLLIN, 0}};
            for (const Conn &c : conns)
                fds.push_back({c.fd, (short)(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
            if (poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int fd = accept(listener_.fd, nullptr, nullptr);
                if (fd >= 0) {
                    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
                    conns.push_back({fd, {}, {}});
                }
            }
            for (size_t i = 0; i + 1 < fds.size(); i++) {
                Conn &c = conns[i];
                bool gone = false;
                if (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
                    char buf[65536];
                    ssize_t n = read(c.fd, buf, sizeof buf);
                    if (n <= 0 && !(n < 0 && errno == EAGAIN))
                        gone = true;
                    else if (n > 0)
                        c.in.add(buf, (size_t)n);
                    SmppPdu p;
                    while (c.in.next(&p)) {
                        if (p.cmd == kSmppSubmitSm) {
                            std::lock_guard<std::mutex> hold(lock_);
                            texts_[short_message(p.body)]++;
                            c.out += smpp_pdu(p.cmd | kSmppResp, 0, p.seq,
                                              "S" + std::to_string(++ids) + '\0');
                        } else if (p.cmd == 0x1 || p.cmd == 0x2 || p.cmd == kBindTransceiver) {
                            c.out += smpp_pdu(p.cmd | kSmppResp, 0, p.seq, std::string("smsc\0", 5));
                        } else if (p.cmd == kSmppEnquireLink || p.cmd == kSmppUnbind) {
                            c.out += smpp_pdu(p.cmd | kSmppResp, 0, p.seq);
                        }
                    }
                    if (c.in.bad()) {
                        std::lock_guard<std::mutex> hold(lock_);
                        broken_ = true;
                        gone = true;
                    }
                }
                while (!gone && !c.out.empty()) {
                    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                    if (n < 0) {
                        gone = errno != EAGAIN;
                        break;
                    }
                    c.out.erase(0, (size_t)n);
                }
                if (gone) {
                    close(c.fd);
                    c.fd = -1;
                }
            }
            std::erase_if(conns, [](const Conn &c) { return c.fd < 0; });
        }
        for (Conn &c : conns)
            close(c.fd);
    }

    PeerListener listener_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::map<std::string, int> texts_;
    bool broken_ = false;
    std::thread thread_; // last: it starts once the rest is there
};

struct Mode {
    const char *name;
    bool csm;
    // The client's messages go straight on to the SMSC (PROXYRAW): their answers are the
    // SMSC's, written late, from the partner session's thread.
    bool proxied = false;
};

void PrintTo(const Mode &m, std::ostream *os) { *os << m.name; }

class SmppClient : public ZovdProcess, public testing::WithParamInterface<Mode> {
protected:
    SmppClient() : ZovdProcess(ZOVD_BIN, "zovdsmppclient", 0x6D000000) {}

    // zovd with the incoming connector `in' (user esme/secret) on a free port, in the mode
    // of the test, and the outgoing connector `out' to smsc_port, to which the client's
    // messages are routed ("9": nobody answers, so they wait in its queue), or relayed.
    void start(const std::string &smsc_port, const std::vector<std::string> &env = {})
    {
        port_ = free_port();
        ASSERT_GT(port_, 0);
        write_file(dir_ / "users.txt", "esme secret\n");
        write_file(dir_ / "routes.txt", "%4670 out\n");
        config("ROUTING=" + (dir_ / "routes.txt").string() +
               "\nCONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(port_) + "\nINSTANCES=2\nIDLETIMEOUT=600\nUSERS=" +
               (dir_ / "users.txt").string() + "\n" + (GetParam().csm ? "CSM=1\n" : "") +
               (GetParam().proxied ? "PROXYRAW=out\n" : "") +
               ">\nCONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
               smsc_port + "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\n>\n");
        start_daemon(0, env);
    }

    std::string tail_of_logs() const
    {
        std::string all = logs();
        return all.substr(all.size() > 20000 ? all.size() - 20000 : 0);
    }

    int port_ = 0;
};

class SmppClientAnswers : public SmppClient {};

// The client sends thousands of submit_sm without reading (their answers are more than the
// sockets hold), then unbind, then reads: one answer per submit_sm in the order of the
// requests, all of them before the unbind's answer, in a stream that frames throughout.
// Relayed, the answers are the SMSC's, and the unbind is answered once the SMSC's session
// is logged out.
TEST_P(SmppClientAnswers, LeaveInTheOrderOfTheRequestsAndTheUnbindsLast)
{
    ScriptedSmsc smsc;
    ASSERT_GT(smsc.port(), 0);
    ASSERT_NO_FATAL_FAILURE(start(GetParam().proxied ? std::to_string(smsc.port()) : "9"));
    Esme esme;
    ASSERT_EQ(esme.bind(port_, 4096, "esme", "secret"), 0) << logs();
    const uint32_t n = 5000;
    for (uint32_t seq = 2; seq < n + 2; seq++)
        esme.out += submit(seq, "m" + std::to_string(seq));
    esme.out += smpp_pdu(kSmppUnbind, 0, n + 2);
    esme.write_unread(2000);

    bool unbound = esme.read_until(
        [&] { return !esme.got.empty() && esme.got.back().cmd == (kSmppUnbind | kSmppResp); },
        60s);
    EXPECT_FALSE(esme.in.bad()) << esme.in.why;
    ASSERT_TRUE(unbound) << esme.got.size() << " PDUs read, the last 0x" << std::hex
                         << (esme.got.empty() ? 0 : esme.got.back().cmd) << std::dec
                         << (esme.closed ? ", then closed" : "") << "\n" << tail_of_logs();
    EXPECT_EQ(esme.got.back().seq, n + 2);
    EXPECT_EQ(answers_in_order(esme.got, 2, n + 1), "") << tail_of_logs();
    EXPECT_EQ(esme.got.size(), (size_t)n + 1);
}

// The client writes submit_sm for as long as its socket takes them, reading nothing. zovd
// reads them only while the answers it wrote fit into its connection (the kernel's send
// queue); past that it holds the answers of a bounded number in its memory and reads no
// more, so that the rest waits in the sockets. Then the client reads: one answer per
// submit_sm, in order.
TEST_P(SmppClient, AClientThatNeverReadsIsReadOnlyABoundedPart)
{
#if defined(__SANITIZE_THREAD__)
    // Read this slowly, the flood outlasts the session's write time-out, and the
    // connection whose queues the test weighs is gone by then.
    GTEST_SKIP() << "the thread sanitizer reads the flood too slowly";
#endif
    // AddressSanitizer keeps 256 MB of freed memory by default, which would hide the growth
    // looked for here; an environment that sets its own options keeps them.
    std::vector<std::string> env;
    if (getenv("ASAN_OPTIONS") == nullptr)
        env.push_back("ASAN_OPTIONS=quarantine_size_mb=8");
    ASSERT_NO_FATAL_FAILURE(start("9", env));
    Esme esme;
    ASSERT_EQ(esme.bind(port_, 4096, "esme", "secret"), 0) << logs();
    // What the client's own socket holds stays small: what it wrote is then what zovd
    // read, give or take zovd's receive queue.
    int small = 4096;
    setsockopt(esme.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    long rss0 = rss_kb(daemon_);
    ASSERT_GT(rss0, 0);

    const uint32_t most = 200000;
    const std::string text(40, 'x');
    const size_t pdu_size = submit(2, text).size();
    uint32_t sent = 0;
    for (bool stalled = false; !stalled && sent < most;) {
        for (int i = 0; i < 1000 && sent < most; i++)
            esme.out += submit(2 + sent++, text);
        esme.write_unread(1500);
        stalled = esme.pending();
    }
    // The socket took nothing for a while, so the queues stay put: the submits zovd read
    // are those written less those in the client's send queue and zovd's receive queue,
    // and of their answers those in zovd's send queue and the client's receive queue left
    // zovd's memory.
    int client_unsent = 0, client_unread = 0;
    ASSERT_EQ(ioctl(esme.fd, SIOCOUTQ, &client_unsent), 0);
    ASSERT_EQ(ioctl(esme.fd, FIONREAD, &client_unread), 0);
    long zovd_unread = socket_queue(port_, local_port(esme.fd), false);
    long zovd_unsent = socket_queue(port_, local_port(esme.fd), true);
    ASSERT_GE(zovd_unread, 0);
    ASSERT_GE(zovd_unsent, 0);
    long rss1 = rss_kb(daemon_);
    long taken = ((long)esme.written - client_unsent - zovd_unread) / (long)pdu_size;
    EXPECT_LT(sent, most) << "zovd read every submit_sm of a client that reads nothing";

    bool all = esme.read_until([&] { return esme.got.size() >= sent; }, 120s);
    EXPECT_FALSE(esme.in.bad()) << esme.in.why;
    EXPECT_TRUE(all) << esme.got.size() << " of " << sent << " answered\n" << tail_of_logs();
    EXPECT_EQ(answers_in_order(esme.got, 2, sent + 1), "");

    long in_kernel = 0, bytes = zovd_unsent + client_unread;
    for (const SmppPdu &p : esme.got) {
        bytes -= 16 + (long)p.body.size();
        if (bytes < 0)
            break;
        in_kernel++;
    }
    long held = taken - in_kernel;
    std::cout << "written " << sent << " submits; zovd read " << taken << ", " << in_kernel
              << " answers in the sockets, " << held << " held; resident " << rss0 << " kB, then "
              << rss1 << " kB\n";
    // The bound's worth of answers (64 KiB, some thousands), not tens of thousands.
    EXPECT_LT(held, 20000);
    // Each message read waits in the queue of `out', some kilobytes under the sanitizers;
    // answers held besides would add to it, and unread requests kept in memory more still.
    EXPECT_LT((rss1 - rss0) * 1024, std::max(taken, 1L) * 4096)
        << rss0 << " kB before, " << rss1 << " kB after " << taken << " submits";
}

// The client pipelines submit_sm; after some answers came, the user's password changes and
// zovd is reloaded, which ends the session. Every submit_sm whose message reached the SMSC
// was answered (status 0) before the connection closed, and every one so answered reached
// it, once.
TEST_P(SmppClient, ASessionWhoseUserIsLockedAnswersWhatItAcceptedBeforeItEnds)
{
    ScriptedSmsc smsc;
    ASSERT_GT(smsc.port(), 0);
    ASSERT_NO_FATAL_FAILURE(start(std::to_string(smsc.port())));
    Esme esme;
    ASSERT_EQ(esme.bind(port_, 4096, "esme", "secret"), 0) << logs();

    // While the reload runs the client reads nothing: the answers of what the session
    // accepted meanwhile wait in zovd when the session ends.
    const uint32_t window = 300, most = 200000, reload_after = 500;
    uint32_t next = 2;
    pid_t reload = -1;
    bool reloaded = false;
    int code = -1;
    auto until = clock_type::now() + 60s;
    while (!esme.closed && !esme.in.bad() && ms_left(until) > 0) {
        uint32_t answered = (uint32_t)esme.got.size();
        while (next < most && next - 2 < answered + window) {
            esme.out += submit(next, "t" + std::to_string(next));
            next++;
        }
        if (reload < 0 && answered >= reload_after) {
            write_file(dir_ / "users.txt", "esme changed\n");
            reload = spawn({"--reload"}, (dir_ / "reload.out").string());
        }
        if (reload > 0 && !reloaded)
            reloaded = wait_exited(reload, 0ms, &code);
        esme.flush();
        esme.wait(50, reload < 0 || reloaded);
        if (reload < 0 || reloaded)
            esme.drain();
    }
    ASSERT_TRUE(esme.closed) << "the session did not end\n" << tail_of_logs();
    EXPECT_FALSE(esme.in.bad()) << esme.in.why;
    ASSERT_GT(reload, 0);
    if (!reloaded)
        code = wait_exit(reload, 70s);
    EXPECT_EQ(code, 0) << read_file(dir_ / "reload.out");

    std::set<std::string> acked;
    std::map<uint32_t, int> answers;
    for (const SmppPdu &p : esme.got) {
        if (p.cmd != (kSmppSubmitSm | kSmppResp))
            continue;
        answers[p.seq]++;
        if (p.status == 0)
            acked.insert("t" + std::to_string(p.seq));
    }
    for (const auto &[seq, count] : answers)
        EXPECT_EQ(count, 1) << "seq " << seq;
    std::cout << next - 2 << " submits written, " << acked.size() << " accepted\n";

    // One more message, from a session with the new password: the queue goes in order, so
    // once it arrived at the SMSC every message accepted before it did.
    Esme again;
    ASSERT_EQ(again.bind(port_, 0, "esme", "changed"), 0) << logs();
    again.out += submit(2, "marker");
    ASSERT_TRUE(again.read_until([&] { return !again.got.empty(); }, 20s)) << tail_of_logs();
    ASSERT_EQ(again.got[0].status, 0u);
    std::map<std::string, int> received;
    bool arrived = wait_until([&] {
        received = smsc.texts();
        if (received.count("marker") == 0)
            return false;
        for (const std::string &t : acked)
            if (received.count(t) == 0)
                return false;
        return true;
    }, 60s);
    EXPECT_FALSE(smsc.broken());
    ASSERT_TRUE(arrived) << received.size() << " texts at the SMSC\n" << tail_of_logs();
    received.erase("marker");
    std::vector<std::string> unanswered, twice;
    for (const auto &[t, count] : received) {
        if (acked.count(t) == 0)
            unanswered.push_back(t);
        if (count > 1)
            twice.push_back(t);
    }
    EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " stored without an answer, first "
                                    << unanswered.front();
    EXPECT_TRUE(twice.empty()) << twice.size() << " sent twice, first " << twice.front();
}

INSTANTIATE_TEST_SUITE_P(Modes, SmppClientAnswers,
                         testing::Values(Mode{"Threads", false}, Mode{"StateMachine", true},
                                         Mode{"ThreadsProxied", false, true},
                                         Mode{"StateMachineProxied", true, true}),
                         [](const testing::TestParamInfo<Mode> &p) {
                             return std::string(p.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Modes, SmppClient,
                         testing::Values(Mode{"Threads", false}, Mode{"StateMachine", true}),
                         [](const testing::TestParamInfo<Mode> &p) {
                             return std::string(p.param.name);
                         });

} // namespace
