// zovd as a process ending the sessions of an SMPP client that keeps a hundred submits in
// flight, at a refresh (zovd --refresh) and at a stop (SIGTERM): the client hears the
// answer to every submit the gateway kept, then an unbind, and only then the close; what
// it was not answered was not kept either, so that what it sends again is never there
// twice. The messages wait in the queue of a connector that never connects; what was kept
// is read from the incoming connector's RECEIVE OK lines. A client that reads nothing does
// not hold up the stop. MGP and HTTP clients with requests in flight, and an SMTP client
// between mails, are ended the same way at a refresh: every request the gateway kept
// answered, then (SMTP) 421, then the close.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/mgpclient.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/peerconn.h"
#include "support/rawsmpp.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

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
        fd = peer_connect_to(port, rcvbuf);
        return fd >= 0 && smpp_bind_esme(fd, 1, &in);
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
    // connects: what `in' accepted stays queued. in_keys: more keys of `in'; more: more
    // connectors.
    void start(const std::string &in_keys = "", const std::string &more = "")
    {
        port_ = free_port();
        ASSERT_GT(port_, 0);
        for (const char *name : {"mgp", "web", "mail"}) {
            ports_[name] = free_port();
            ASSERT_GT(ports_[name], 0);
        }
        write_file(dir_ / "users.txt", "esme secret\n");
        write_file(dir_ / "routes.txt", "%46 sink\n");
        std::string users = "\nUSERS=" + (dir_ / "users.txt").string();
        auto in = [&](const char *name, const char *protocol, int port, const std::string &keys) {
            return std::string("CONNECTOR ") + name + " <\nPROTOCOL=" + protocol +
                   "\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(port) +
                   "\nINSTANCES=2\nIDLETIMEOUT=600" + keys + "\n>\n";
        };
        config("ROUTING=" + (dir_ / "routes.txt").string() + "\n" +
               in("in", "SMPP", port_, users + in_keys) + in("mgp", "MGP", ports_["mgp"], users) +
               in("web", "HTTP", ports_["web"], users) +
               in("mail", "SMTP", ports_["mail"], "\nLOCALDOMAINS=example.com\nLOCALIPS=127.0.0.1") +
               "CONNECTOR sink <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:9\n"
               "INSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\nRETRYTIME=300\n>\n" + more);
        start_daemon(0);
    }

    // The message ids of the RECEIVE OK lines of connector name (their key 1).
    std::set<std::string> received(const std::string &name = "in") const
    {
        std::set<std::string> got;
        std::string text = log("connector." + name);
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

    // A refresh through zovd --refresh, which must succeed.
    void refresh()
    {
        pid_t pid = spawn({"--refresh"}, (dir_ / "control.out").string());
        EXPECT_EQ(wait_exit(pid, 70s), 0) << read_file(dir_ / "control.out");
    }

    int port_ = 0;
    std::map<std::string, int> ports_;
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

// The same for a session run by the connector's state machine.
TEST_F(SessionEnd, RefreshEndsAStateMachineSessionTheSameWay)
{
    ASSERT_NO_FATAL_FAILURE(start("\nCSM=1"));
    Esme esme;
    ASSERT_TRUE(esme.bind(port_)) << tail();
    std::thread client([&] { esme.run(60s); });
    ASSERT_TRUE(wait_until([&] { return esme.accepted.load() >= 300; }, 30s)) << tail();
    refresh();
    client.join();
    check_ending(esme, received());
    // Sessions begin again after the refresh.
    Esme again;
    EXPECT_TRUE(again.bind(port_)) << tail();
    stop_daemon();
}

// A session relayed to an SMSC, its PDUs passed on as they are (PROXYRAW) or as messages
// (PROXY), on session threads or on the state machine, at a refresh or at a stop: the
// SMSC's answers to what was relayed reach the client, the SMSC and the client are unbound,
// and the client is closed. What the SMSC got is what it answered.
struct ProxyEnd {
    const char *name;
    const char *key; // PROXYRAW or PROXY
    bool machine;
    bool stop;
};

void PrintTo(const ProxyEnd &c, std::ostream *os)
{
    *os << c.name;
}

class ProxySessionEnd : public SessionEnd, public testing::WithParamInterface<ProxyEnd> {};

TEST_P(ProxySessionEnd, PartnersAnswersReachTheClientThenBothSidesAreUnbound)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    const ProxyEnd &c = GetParam();
    NodePeer smsc;
    std::string smsc_port = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(smsc_port.empty());
    std::string csm = c.machine ? "\nCSM=1" : "\nCSM=0";
    ASSERT_NO_FATAL_FAILURE(start("\n" + std::string(c.key) + "=out1" + csm,
                                  "CONNECTOR out1 <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                                      smsc_port + "\nINSTANCES=2\nUSERNAME=gw\nPASSWORD=pw" + csm +
                                      "\n>\n"));
    Esme esme;
    ASSERT_TRUE(esme.bind(port_)) << tail();
    std::thread client([&] { esme.run(60s); });
    ASSERT_TRUE(wait_until([&] { return esme.accepted.load() >= 300; }, 30s)) << tail();
    if (c.stop)
        kill(daemon_, SIGTERM);
    else
        refresh();
    client.join();
    if (c.stop) {
        // Its logs are whole once it has ended.
        EXPECT_EQ(wait_exit(daemon_, 60s), 0) << tail();
        daemon_ = -1;
    }
    int submits = 0;
    bool unbound = false;
    std::string line, others; // what the SMSC got besides messages
    while (!unbound && smsc.line(&line, 20s)) {
        if (line.rfind("submit_sm ", 0) == 0)
            submits++;
        else
            others += line + "\n";
        unbound = line.rfind("unbind ", 0) == 0;
    }
    EXPECT_TRUE(unbound) << "the SMSC's session was not unbound: " << others << tail();
    // What the client was told against what the SMSC answered: the raw relay passes the
    // SMSC's ids on, which it numbers from 1001 in the order the messages came; the
    // message relay gives the client the gateway's own ids, which the connector's log
    // pairs with the messages it kept.
    std::set<std::string> kept;
    if (c.key == std::string("PROXYRAW")) {
        for (int i = 1; i <= submits; i++)
            kept.insert(std::to_string(1000 + i));
    } else {
        kept = received();
        EXPECT_EQ((int)kept.size(), submits);
    }
    check_ending(esme, kept);
    if (!c.stop) {
        // Relayed sessions begin again after the refresh.
        Esme again;
        EXPECT_TRUE(again.bind(port_)) << tail();
        stop_daemon();
    }
    EXPECT_EQ(log("general").find("did not end in time"), std::string::npos) << tail();
}

INSTANTIATE_TEST_SUITE_P(Cases, ProxySessionEnd,
                         testing::Values(ProxyEnd{"RawOnThreadsAtRefresh", "PROXYRAW", false, false},
                                         ProxyEnd{"RawOnThreadsAtStop", "PROXYRAW", false, true},
                                         ProxyEnd{"RawOnStateMachineAtRefresh", "PROXYRAW", true, false},
                                         ProxyEnd{"RawOnStateMachineAtStop", "PROXYRAW", true, true},
                                         ProxyEnd{"MessagesOnStateMachineAtRefresh", "PROXY", true, false},
                                         ProxyEnd{"MessagesOnStateMachineAtStop", "PROXY", true, true}),
                         [](const testing::TestParamInfo<ProxyEnd> &info) {
                             return std::string(info.param.name);
                         });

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

// A client of a text protocol that keeps kWindow requests in flight on one connection, one
// more for every answer, until the gateway closes it. parse takes one whole answer from the
// front of what was read: false while none is whole, *id the id of an accepted request and
// "" for a refusal, *bad set for an answer that does not parse.
struct Pipeline {
    static constexpr int kWindow = 50;
    int fd = -1;
    std::function<std::string(int)> request;
    std::function<bool(std::string &, std::string *, bool *)> parse;
    std::string in, out;
    int sent = 0, answered = 0, refused = 0;
    std::set<std::string> ids;
    bool bad = false, closed = false, reset = false;
    std::atomic<int> accepted{0};

    ~Pipeline()
    {
        if (fd >= 0)
            close(fd);
    }

    // Runs until the close (or limit); the connection is made and logged in already.
    void run(std::chrono::seconds limit)
    {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        bool writing = true;
        auto until = clock_type::now() + limit;
        while (!closed && clock_type::now() < until) {
            while (writing && sent - answered < kWindow)
                out += request(sent++);
            while (writing && !out.empty()) {
                ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
                if (n < 0) {
                    // Half closed by the gateway, or gone: what it wrote is still read.
                    writing = errno == EAGAIN || errno == EWOULDBLOCK;
                    break;
                }
                out.erase(0, (size_t)n);
            }
            pollfd pf = {fd, (short)(POLLIN | (writing && !out.empty() ? POLLOUT : 0)), 0};
            poll(&pf, 1, 100);
            char buf[65536];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0)
                in.append(buf, (size_t)n);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                reset = n < 0;
                closed = true;
            }
            std::string id;
            while (!bad && parse(in, &id, &bad)) {
                answered++;
                if (id.empty())
                    refused++;
                else if (ids.insert(id).second)
                    accepted++;
            }
        }
    }
};

// What a pipelining client was told against what the gateway kept: every acknowledged
// request kept and every kept one acknowledged, none refused, the close without a reset.
// Whether requests were left in flight depends on where the session was (a server that
// reads one batch at a time may end it with none).
void check_ending(const Pipeline &c, const std::set<std::string> &kept)
{
    EXPECT_TRUE(c.closed) << "the session was not closed";
    EXPECT_FALSE(c.reset) << "the connection was reset, not closed";
    EXPECT_FALSE(c.bad) << "an answer that does not parse: " << c.in.substr(0, 200);
    EXPECT_EQ(c.refused, 0);
    std::string unacked, lost;
    for (const std::string &id : kept)
        if (c.ids.count(id) == 0)
            unacked += " " + id;
    for (const std::string &id : c.ids)
        if (kept.count(id) == 0)
            lost += " " + id;
    EXPECT_EQ(unacked, "") << "kept but never acknowledged (" << c.ids.size() << " acknowledged)";
    EXPECT_EQ(lost, "") << "acknowledged but not kept";
}

// One MGP answer frame from the front of in: STX, the operation's three digits, option
// lines "key:value" (the key in three digits), ETX.
bool mgp_answer(std::string &in, std::string *id, bool *bad)
{
    size_t etx = in.find('\003');
    if (etx == std::string::npos)
        return false;
    std::string frame = in.substr(0, etx);
    in.erase(0, etx + 1);
    while (!in.empty() && (in[0] == '\r' || in[0] == '\n'))
        in.erase(0, 1);
    std::map<int, std::string> keys;
    size_t at = frame.find('\n');
    if (frame.rfind("\002102", 0) != 0 || at == std::string::npos) {
        *bad = true;
        return false;
    }
    for (size_t end; (end = frame.find('\n', at + 1)) != std::string::npos || at + 1 < frame.size();
         at = end) {
        std::string line = frame.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            keys[atoi(line.substr(0, colon).c_str())] = line.substr(colon + 1);
        if (end == std::string::npos)
            break;
    }
    *id = keys[40] == "0" ? keys[1] : "";
    return true;
}

// One HTTP response from the front of in, its body sized by Content-Length or chunked; a
// /bin/send body holds the fields id, 0 and OK, one per line, for an accepted message.
bool http_answer(std::string &in, std::string *id, bool *bad)
{
    size_t head = in.find("\r\n\r\n");
    if (head == std::string::npos)
        return false;
    std::string lower = in.substr(0, head);
    for (char &ch : lower)
        ch = (char)tolower((unsigned char)ch);
    std::string body;
    size_t end = head + 4;
    size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) {
        size_t len = strtoul(lower.c_str() + cl + 18, nullptr, 10);
        if (in.size() < end + len)
            return false;
        body = in.substr(end, len);
        end += len;
    } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        for (;;) {
            size_t eol = in.find("\r\n", end);
            if (eol == std::string::npos)
                return false;
            size_t len = strtoul(in.c_str() + end, nullptr, 16);
            if (in.size() < eol + 2 + len + 2)
                return false;
            body += in.substr(eol + 2, len);
            end = eol + 2 + len + 2;
            if (len == 0)
                break;
        }
    } else {
        *bad = true;
        return false;
    }
    std::string status = in.substr(0, in.find("\r\n"));
    in.erase(0, end);
    size_t nl = body.find('\n');
    bool ok = status.find(" 200 ") != std::string::npos && nl != std::string::npos &&
              body.compare(nl, 3, "\n0\n") == 0;
    *id = ok ? body.substr(0, nl) : "";
    return true;
}

TEST_F(SessionEnd, RefreshAnswersWhatMgpAndHttpClientsSentThenCloses)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Pipeline mgp, web;
    mgp.fd = peer_connect_to(ports_["mgp"]);
    ASSERT_GE(mgp.fd, 0);
    std::string logon = mgp_frame(1, {"22:esme", "23:secret"});
    ASSERT_EQ(send(mgp.fd, logon.data(), logon.size(), MSG_NOSIGNAL), (ssize_t)logon.size());
    mgp.request = [](int i) {
        return mgp_frame(2, {"2:4600000", "8:4670000", "16:6d" + std::to_string(30 + i % 10)});
    };
    bool logged_on = false;
    mgp.parse = [&](std::string &in, std::string *id, bool *bad) {
        if (!logged_on) {
            // The LOGON's answer comes first: not a message.
            size_t etx = in.find('\003');
            if (etx == std::string::npos)
                return false;
            *bad = in.rfind("\002101", 0) != 0 || in.find("\n040:0") > etx;
            in.erase(0, etx + 1);
            logged_on = true;
        }
        return mgp_answer(in, id, bad);
    };
    web.fd = peer_connect_to(ports_["web"]);
    ASSERT_GE(web.fd, 0);
    web.request = [](int i) {
        return "GET /bin/send?USERNAME=esme&PASSWORD=secret&DESTADDR=4670000&MESSAGE=w" +
               std::to_string(i) + " HTTP/1.1\r\nHost: gw\r\n\r\n";
    };
    web.parse = http_answer;
    std::thread a([&] { mgp.run(60s); }), b([&] { web.run(60s); });
    EXPECT_TRUE(wait_until([&] { return mgp.accepted.load() >= 100 && web.accepted.load() >= 100; }, 30s))
        << tail();
    refresh();
    a.join();
    b.join();
    {
        SCOPED_TRACE("MGP");
        check_ending(mgp, received("mgp"));
    }
    {
        SCOPED_TRACE("HTTP");
        check_ending(web, received("web"));
    }
    stop_daemon();
}

// An SMTP client sending one mail after another: the session ends between two of its
// commands, the mails answered 250 are those kept, and 421 comes before the close.
TEST_F(SessionEnd, RefreshEndsAnSmtpSessionWith421)
{
    ASSERT_NO_FATAL_FAILURE(start());
    int fd = peer_connect_to(ports_["mail"]);
    ASSERT_GE(fd, 0);
    std::string in;
    // The next reply (its last line), "" when the connection ended first.
    auto reply = [&]() -> std::string {
        for (;;) {
            for (size_t at = 0, end; (end = in.find("\r\n", at)) != std::string::npos; at = end + 2) {
                if (end - at >= 4 && in[at + 3] == ' ') {
                    std::string line = in.substr(at, end - at);
                    in.erase(0, end + 2);
                    return line;
                }
            }
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return "";
            in.append(buf, (size_t)n);
        }
    };
    auto cmd = [&](const std::string &line) {
        std::string l = line + "\r\n";
        if (send(fd, l.data(), l.size(), MSG_NOSIGNAL) != (ssize_t)l.size())
            return std::string();
        return reply();
    };
    ASSERT_EQ(reply().substr(0, 3), "220");
    ASSERT_EQ(cmd("EHLO c").substr(0, 3), "250");
    std::set<std::string> acked;
    std::string last;
    std::atomic<int> mails{0};
    std::thread client([&] {
        for (int i = 0; last.empty() || last[0] == '2' || last[0] == '3'; i++) {
            if ((last = cmd("MAIL FROM:<a@b.org>")).rfind("250", 0) != 0 ||
                (last = cmd("RCPT TO:<4670000@example.com>")).rfind("250", 0) != 0 ||
                (last = cmd("DATA")).rfind("354", 0) != 0 ||
                (last = cmd("Subject: m\r\n\r\nmail " + std::to_string(i) + "\r\n.")).rfind("250", 0) != 0)
                break;
            size_t at = last.find("(id=");
            if (at != std::string::npos)
                acked.insert(last.substr(at + 4, last.find(')', at) - at - 4));
            mails++;
        }
    });
    ASSERT_TRUE(wait_until([&] { return mails.load() >= 20; }, 30s)) << tail();
    refresh();
    client.join();
    EXPECT_EQ(last.substr(0, 4), "421 ") << last;
    EXPECT_EQ(reply(), "") << "the connection stayed open";
    close(fd);
    EXPECT_EQ(acked, received("mail"));
    stop_daemon();
}

} // namespace
