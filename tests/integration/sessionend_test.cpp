// zovd as a process ending the sessions of an SMPP client that keeps a hundred submits in
// flight, at a refresh (zovd --refresh) and at a stop (SIGTERM): the client hears the
// answer to every submit the gateway kept, then an unbind, and only then the close; what
// it was not answered was not kept either, so that what it sends again is never there
// twice. The messages wait in the queue of a connector that never connects; what was kept
// is read from the incoming connector's RECEIVE OK lines. A client that reads nothing does
// not hold up the stop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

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

// A client that submits with a window of kWindow: one submit for every answer, from the
// bind until the gateway unbinds it or closes. It answers the unbind and sends nothing
// after it, as a client should, and reads on until the close.
struct Esme {
    static constexpr int kWindow = 100;
    int fd = -1;
    SmppFramer in;
    std::string out;
    uint32_t next_seq = 2;
    std::map<uint32_t, uint32_t> status;   // of each answered submit
    std::map<uint32_t, std::string> ids;   // the message id each accepted submit was given
    std::set<uint32_t> sent;               // submits written
    int answered_twice = 0;
    bool unbound = false;                  // the gateway's unbind came
    int answers_after_unbind = 0;
    bool closed = false;                   // the gateway closed the connection
    std::atomic<int> accepted{0};

    ~Esme()
    {
        if (fd >= 0)
            close(fd);
    }

    bool flush()
    {
        while (!out.empty()) {
            ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK;
            out.erase(0, (size_t)n);
        }
        return true;
    }

    void submit()
    {
        uint32_t seq = next_seq++;
        sent.insert(seq);
        out += smpp_pdu(kSmppSubmitSm, 0, seq,
                        smpp_message_body("4600000", "4670000", "m" + std::to_string(seq)));
    }

    // Takes what arrived; false once the connection ended.
    bool take()
    {
        char buf[65536];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                closed = true;
                return false;
            }
            if (n < 0)
                return true;
            in.add(buf, (size_t)n);
            SmppPdu p;
            while (in.next(&p)) {
                if (p.cmd == (kSmppSubmitSm | kSmppResp)) {
                    answers_after_unbind += unbound;
                    answered_twice += status.count(p.seq);
                    status[p.seq] = p.status;
                    if (p.status == 0) {
                        ids[p.seq] = p.body.substr(0, p.body.find('\0'));
                        accepted++;
                    }
                    if (!unbound)
                        submit();
                } else if (p.cmd == kSmppUnbind) {
                    unbound = true;
                    out += smpp_pdu(kSmppUnbind | kSmppResp, 0, p.seq);
                } else if (p.cmd == kSmppEnquireLink) {
                    out += smpp_pdu(kSmppEnquireLink | kSmppResp, 0, p.seq);
                }
            }
        }
    }

    // Binds; false when the gateway did not accept the bind. rcvbuf > 0: the receive
    // buffer, set before the connect so that the window stays small.
    bool bind(int port, int rcvbuf = 0)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        if (connect(fd, (sockaddr *)&a, sizeof a) != 0)
            return false;
        std::string bind = smpp_bind_pdu("esme", "secret", 1);
        if (send(fd, bind.data(), bind.size(), MSG_NOSIGNAL) != (ssize_t)bind.size())
            return false;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        auto until = clock_type::now() + 20s;
        SmppPdu p;
        while (clock_type::now() < until) {
            pollfd pf = {fd, POLLIN, 0};
            poll(&pf, 1, 100);
            char buf[256];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n == 0)
                return false;
            if (n > 0)
                in.add(buf, (size_t)n);
            if (in.next(&p))
                return p.cmd == (kBindTransceiver | kSmppResp) && p.status == 0;
        }
        return false;
    }

    // Submits with the window full until the connection ends or limit passes.
    void run(std::chrono::milliseconds limit)
    {
        for (int i = 0; i < kWindow; i++)
            submit();
        auto until = clock_type::now() + limit;
        while (clock_type::now() < until) {
            if (!flush())
                break;
            pollfd pf = {fd, (short)(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
            poll(&pf, 1, 100);
            if (!take())
                break;
        }
    }
};

class SessionEnd : public ZovdProcess {
protected:
    SessionEnd() : ZovdProcess(ZOVD_BIN, "zovdsessionend", 0x6D000000) {}

    // The incoming connector `in' (user esme) routes everything to `sink', which never
    // connects: what `in' accepted stays queued.
    void start()
    {
        port_ = free_port();
        ASSERT_GT(port_, 0);
        write_file(dir_ / "users.txt", "esme secret\n");
        write_file(dir_ / "routes.txt", "%46 sink\n");
        config("ROUTING=" + (dir_ / "routes.txt").string() +
               "\nCONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(port_) + "\nINSTANCES=2\nIDLETIMEOUT=600\nUSERS=" +
               (dir_ / "users.txt").string() +
               "\n>\nCONNECTOR sink <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:9\n"
               "INSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\nRETRYTIME=300\n>\n");
        start_daemon(0);
    }

    // The message ids of `in''s RECEIVE OK lines (their key 1).
    std::set<std::string> received() const
    {
        std::set<std::string> got;
        std::string text = log("connector.in");
        size_t at = 0;
        for (;;) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                break;
            std::string line = text.substr(at, end - at);
            at = end + 1;
            size_t id = line.find(" 001:");
            if (line.find(" RECEIVE OK ") == std::string::npos || id == std::string::npos)
                continue;
            id += 5;
            got.insert(line.substr(id, line.find(' ', id) - id));
        }
        return got;
    }

    // The end of the general log, for failure messages (the connector log is long).
    std::string tail() const
    {
        std::string text = log("general");
        return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
    }

    int port_ = 0;
};

// What the client was told against what the gateway kept: every accepted submit was kept
// and every kept message accepted; nothing answered twice or after the unbind; the unbind
// came, and then the close.
void check_ending(const Esme &esme, const std::set<std::string> &kept)
{
    EXPECT_TRUE(esme.unbound) << "no unbind before the close";
    EXPECT_TRUE(esme.closed) << "the session was not closed";
    EXPECT_EQ(esme.answers_after_unbind, 0);
    EXPECT_EQ(esme.answered_twice, 0);
    EXPECT_FALSE(esme.in.bad()) << esme.in.why;
    int refused = 0;
    for (const auto &[seq, st] : esme.status)
        refused += st != 0;
    EXPECT_EQ(refused, 0);
    std::set<std::string> acked;
    for (const auto &[seq, id] : esme.ids)
        acked.insert(id);
    std::string unacked, lost;
    for (const std::string &id : kept)
        if (acked.count(id) == 0)
            unacked += " " + id;
    for (const std::string &id : acked)
        if (kept.count(id) == 0)
            lost += " " + id;
    EXPECT_EQ(unacked, "") << "kept but never acknowledged (" << acked.size() << " acknowledged)";
    EXPECT_EQ(lost, "") << "acknowledged but not kept";
    EXPECT_LT(esme.status.size(), esme.sent.size()) << "no submit was left in flight";
}

TEST_F(SessionEnd, RefreshAnswersWhatWasKeptThenUnbindsThenCloses)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Esme esme;
    ASSERT_TRUE(esme.bind(port_)) << tail();
    std::thread client([&] { esme.run(60s); });
    ASSERT_TRUE(wait_until([&] { return esme.accepted.load() >= 300; }, 30s)) << tail();
    pid_t pid = spawn({"--refresh"}, (dir_ / "control.out").string());
    EXPECT_EQ(wait_exit(pid, 70s), 0) << read_file(dir_ / "control.out");
    client.join();
    // The log lines of what was kept are written before the answers: all there now.
    check_ending(esme, received());
    stop_daemon();
}

TEST_F(SessionEnd, StopAnswersWhatWasKeptThenUnbindsThenCloses)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Esme esme;
    ASSERT_TRUE(esme.bind(port_)) << tail();
    std::thread client([&] { esme.run(60s); });
    ASSERT_TRUE(wait_until([&] { return esme.accepted.load() >= 300; }, 30s)) << tail();
    kill(daemon_, SIGTERM);
    client.join();
    EXPECT_EQ(wait_exit(daemon_, 60s), 0) << tail();
    daemon_ = -1;
    check_ending(esme, received());
}

// A client that sends and never reads: the gateway stops reading it once its answers pile
// up, and a stop gives up on it after a bounded wait.
TEST_F(SessionEnd, StopDoesNotWaitLongForAClientThatReadsNothing)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Esme esme;
    ASSERT_TRUE(esme.bind(port_, 4096)) << tail();
    // Written until the connection takes no more: the gateway stopped reading.
    std::string chunk;
    for (int i = 0; i < 200; i++)
        chunk += smpp_pdu(kSmppSubmitSm, 0, 1000 + i,
                          smpp_message_body("4600000", "4670000", "x" + std::to_string(i)));
    bool full = false, gone = false;
    std::string out;
    wait_until([&] {
        if (out.empty())
            out = chunk;
        ssize_t n = send(esme.fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            out.erase(0, (size_t)n); // a part written: the rest goes first
            return false;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return gone = true;
        pollfd pf = {esme.fd, POLLOUT, 0};
        return full = poll(&pf, 1, 2000) == 0;
    }, 60s);
    ASSERT_FALSE(gone) << "the gateway closed a client that only stopped reading\n" << tail();
    ASSERT_TRUE(full) << tail();
    auto t0 = clock_type::now();
    kill(daemon_, SIGTERM);
    EXPECT_EQ(wait_exit(daemon_, 60s), 0) << tail();
    daemon_ = -1;
    EXPECT_LT(clock_type::now() - t0, 45s);
}

} // namespace
