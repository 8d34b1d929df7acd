// zovd as a mail client against peers that misbehave, each beside Postfix's smtp-sink as
// the honest server whose mail must keep moving: a server whose greeting never ends, one
// that hangs up instead of answering the mail text, and mail domains whose name server
// answers badly or not at all (a scripted name server given to zovd by ZOV_NAMESERVER).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "message/mgpkeys.h"
#include "support/mgpclient.h"
#include "support/nameserver.h"
#include "support/netutil.h"
#include "support/smtpsink.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSendMessage = 2, kResp = 100;

// A mail server on loopback that misbehaves one way: kEndless greets with "220-" and then
// sends bytes without a line end for as long as the client reads; kHangUp answers every
// command and hangs up when a mail text has come, instead of answering it.
class BadServer {
public:
    enum Mode { kEndless, kHangUp };
    explicit BadServer(Mode mode) : mode_(mode)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        if (bind(fd_, (sockaddr *)&sin, sizeof sin) == 0 && listen(fd_, 8) == 0 &&
            getsockname(fd_, (sockaddr *)&sin, &len) == 0)
            port_ = ntohs(sin.sin_port);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~BadServer()
    {
        stop_ = true;
        thread_.join();
        for (auto &t : conns_)
            t.join();
        close(fd_);
    }
    int port() const { return port_; }
    // Connections the client has ended (kEndless) and mail texts taken (kHangUp).
    int ended() const { return ended_; }
    int texts() const { return texts_; }

private:
    Mode mode_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> ended_{0}, texts_{0};
    std::thread thread_;
    std::vector<std::thread> conns_;

    void accept_loop()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c >= 0)
                conns_.emplace_back([this, c] { mode_ == kEndless ? endless(c) : hang_up(c); });
        }
    }
    void endless(int c)
    {
        std::string chunk = "220-";
        chunk.append(64 * 1024, 'x');
        while (!stop_) {
            pollfd p{c, POLLOUT, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            if (send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN) {
                ended_++;
                break;
            }
            chunk.assign(64 * 1024, 'x');
        }
        close(c);
    }
    void hang_up(int c)
    {
        auto put = [&](const char *s) { send(c, s, strlen(s), MSG_NOSIGNAL); };
        put("220 bad\r\n");
        std::string in;
        bool data = false;
        while (!stop_) {
            size_t nl = in.find("\r\n");
            if (nl == std::string::npos) {
                pollfd p{c, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                char buf[4096];
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                in.append(buf, (size_t)n);
                continue;
            }
            std::string line = in.substr(0, nl);
            in.erase(0, nl + 2);
            if (data) {
                if (line == ".") {
                    texts_++;
                    break; // no answer: the connection ends
                }
            } else if (line == "DATA") {
                data = true;
                put("354 go on\r\n");
            } else {
                put("250 ok\r\n");
            }
        }
        close(c);
    }
};

class MailFaults : public ZovdProcess {
protected:
    MailFaults() : ZovdProcess(ZOVD_BIN, "zovdmailfaults", 0x7E000000) {}

    SmtpSink sink_;
    int mgp_port_ = 0;
    MgpClient mgp_;

    void SetUp() override
    {
        ZovdProcess::SetUp();
        if (!system_program_installed("smtp-sink"))
            GTEST_SKIP() << "smtp-sink is not installed";
        signal(SIGPIPE, SIG_IGN);
        ASSERT_NO_FATAL_FAILURE(sink_.start(dir_));
    }

    // zovd with the MGP connector `mgp' (user alice), the given connectors and routes.
    void start(const std::string &conns, const std::string &routes,
               const std::vector<std::string> &env = {})
    {
        mgp_port_ = free_port();
        ASSERT_GT(mgp_port_, 0);
        write_file(dir_ / "users.txt", "alice secret\n");
        write_file(dir_ / "routes.txt", routes);
        config("ROUTING=" + (dir_ / "routes.txt").string() +
               "\nCONNECTOR mgp <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(mgp_port_) + "\nINSTANCES=1\nUSERS=" + (dir_ / "users.txt").string() +
               "\n>\n" + conns);
        start_daemon(0, env);
        ASSERT_TRUE(mgp_.connect(mgp_port_));
        ASSERT_EQ(mgp_.logon("alice", "secret").rc(), 0) << logs();
    }
    void submit(const std::string &dest)
    {
        MgpOp r = mgp_.call(kSendMessage, {{MGP_KEY_SOURCEADDR, "4600"},
                                           {MGP_KEY_DESTADDR, dest},
                                           {MGP_KEY_MESSAGE, "to " + dest}});
        EXPECT_EQ(r.op, kSendMessage + kResp);
        EXPECT_EQ(r.rc(), 0) << logs();
    }
    // Mails smtp-sink has taken (one file each).
    int delivered()
    {
        int n = 0;
        for (const auto &e : std::filesystem::directory_iterator(sink_.dir))
            n += e.is_regular_file();
        return n;
    }
    static std::string outgoing(const std::string &name, const std::string &address,
                                const std::string &extra = "")
    {
        return "CONNECTOR " + name + " <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=" + address +
               "\nINSTANCES=1\nDOMAIN=gw.example\nRETRYTIME=1\nLOGLEVEL=INFO\n" + extra + ">\n";
    }
    long rss_kb() const
    {
        std::ifstream status("/proc/" + std::to_string(daemon_) + "/status");
        std::string key;
        long value = 0;
        while (status >> key)
            if (key == "VmRSS:" && status >> value)
                return value;
        return 0;
    }
};

// A greeting that never ends: each connection is closed after a bounded line, zovd's memory
// stays where it was, and the honest server gets all its mail meanwhile.
TEST_F(MailFaults, EndlessReplyLineEndsTheConnection)
{
    BadServer bad(BadServer::kEndless);
    ASSERT_GT(bad.port(), 0);
    ASSERT_NO_FATAL_FAILURE(
        start(outgoing("bad", "127.0.0.1:" + std::to_string(bad.port())) +
                  outgoing("good", "127.0.0.1:" + std::to_string(sink_.port)),
              "%4671 bad\n%4670 good\n"));
    long before = rss_kb();
    for (int i = 0; i < 3; i++)
        submit("4671000" + std::to_string(i) + "@x.org");
    for (int i = 0; i < 10; i++)
        submit("4670000" + std::to_string(i) + "@x.org");
    // Each attempt (RETRYTIME 1) ends its connection at once; unbounded, the first one
    // would read for the whole 30 seconds of the greeting's deadline.
    EXPECT_TRUE(wait_until([&] { return bad.ended() >= 3; }, 20s)) << bad.ended() << logs();
    EXPECT_TRUE(wait_until([&] { return delivered() == 10; }, 60s)) << delivered() << logs();
    EXPECT_LT(rss_kb() - before, 64 * 1024) << "from " << before << " kB";
    EXPECT_TRUE(contains(logs(), "reply line too long, closing the connection")) << logs();
    stop_daemon();
}

// A server that hangs up instead of answering the mail text: each mail counts as refused
// for now (451) and waits its pause; it does not go again at every RETRYTIME.
TEST_F(MailFaults, HangUpAfterTheTextIsATemporaryRefusal)
{
    BadServer bad(BadServer::kHangUp);
    ASSERT_GT(bad.port(), 0);
    ASSERT_NO_FATAL_FAILURE(
        start(outgoing("bad", "127.0.0.1:" + std::to_string(bad.port())) +
                  outgoing("good", "127.0.0.1:" + std::to_string(sink_.port)),
              "%4671 bad\n%4670 good\n"));
    for (int i = 0; i < 5; i++)
        submit("4671000" + std::to_string(i) + "@x.org");
    for (int i = 0; i < 10; i++)
        submit("4670000" + std::to_string(i) + "@x.org");
    ASSERT_TRUE(wait_until([&] { return bad.texts() >= 5; }, 30s)) << bad.texts() << logs();
    EXPECT_TRUE(wait_until([&] { return delivered() == 10; }, 60s)) << delivered() << logs();
    // Counted as no reply, each would come again within the next second or two.
    EXPECT_FALSE(wait_until([&] { return bad.texts() > 5; }, 5s)) << bad.texts();
    EXPECT_EQ(count_of(logs(), "no reply to DATA, counted as 451"), 5) << logs();
    stop_daemon();
}

// Mail domains whose lookups fail every way: an MX host without an address, an alias loop,
// an MX answer cut short, a name server that never answers. Each is paused as a dead
// domain, asked again ever more rarely, and the one instance still carries the mail of
// the domain that works.
TEST_F(MailFaults, BrokenDomainsArePausedAndOthersMove)
{
    FakeNameServer ns;
    ASSERT_TRUE(ns.ok());
    ns.mx["ok.test"] = {{10, "mx.ok.test"}};
    ns.a["mx.ok.test"] = {127, 0, 0, 1};
    ns.mx["nohost.test"] = {{10, "bare.nohost.test"}};
    ns.mx["loop.test"] = {{10, "l1.loop.test"}};
    ns.cname["l1.loop.test"] = "l2.loop.test";
    ns.cname["l2.loop.test"] = "l1.loop.test";
    ns.mx["cut.test"] = {{10, "mx.ok.test"}};
    ns.cut.insert("cut.test");
    ns.silent.insert("silent.test");
    ns.start();
    const std::vector<std::string> broken = {"nohost.test", "loop.test", "cut.test",
                                             "silent.test"};
    ASSERT_NO_FATAL_FAILURE(
        start(outgoing("mx", "MX") + "DOMAIN * <\nPORT=" + std::to_string(sink_.port) +
                  "\nRETRYTIME=1\n>\n",
              "%4671 mx\n%4670 mx\n", {"ZOV_NAMESERVER=" + ns.address()}));
    for (const std::string &d : broken)
        submit("46710@" + d);
    for (int i = 0; i < 10; i++)
        submit("4670000" + std::to_string(i) + "@ok.test");
    EXPECT_TRUE(wait_until([&] { return delivered() == 10; }, 60s)) << delivered() << logs();
    // Every broken domain was looked at, and is paused: RETRYTIME 1, doubling.
    for (const std::string &d : broken)
        EXPECT_TRUE(wait_until([&] { return ns.asked(d) >= 2; }, 30s)) << d << logs();
    EXPECT_FALSE(wait_until([&] {
        for (const std::string &d : broken)
            if (ns.asked(d) > 8)
                return true;
        return false;
    }, 10s)) << ns.asked("nohost.test") << " " << ns.asked("loop.test") << " "
             << ns.asked("cut.test") << " " << ns.asked("silent.test");
    stop_daemon();
}

} // namespace
