// An outgoing SMTP connector in mail-exchanger mode as the daemon runs it (instance
// thread, send loop, connector core), with its resolver pointed at a dnsmasq on a loopback
// port: the MX records of a.test and b.test name two mail sinks on 127.0.0.2 and 127.0.0.3,
// those of dead.test a host where nothing listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "connector/cclimits.h"
#include "connector/ccqueue.h"
#include "connector/ccstate.h"
#include "connector/connectorinit.h"
#include "daemon/dynconf3.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/connectorinstances.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/dns.h"
#include "runtime/charset.h"
#include "runtime/kaxthread.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/ssl.h"
#include "support/ccfixture.h"
#include "support/ccqueuefixture.h"
#include "support/netutil.h"
#include "support/testutil.h"
#include "support/tlspeer.h"
#include "web/smtp.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;

// Looks in fixed directories instead of PATH, since the sbin directories are often not in an
// ordinary user's PATH. An empty result makes SetUp skip the test.
std::string find_dnsmasq()
{
    for (const char *dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        std::string program = std::string(dir) + "/dnsmasq";
        if (access(program.c_str(), X_OK) == 0)
            return program;
    }
    return "";
}

// A mail server on one address that takes everything; it records per connection what it
// was told: "rcpt <address>", "data", "quit", and with a key file "tls" or "tls-failed"
// after a STARTTLS.
class Sink {
public:
    // port 0: a kernel-chosen one. ok() false when the address could not be bound. pem:
    // certificate and key for STARTTLS, which is then offered.
    Sink(const char *ip, int port, const std::string &pem = "")
    {
        // The context is loaded before any socket exists. If the certificate or key cannot be
        // read, the constructor returns with fd_ still -1 and no thread started, so ok() reports
        // this failure too.
        if (!pem.empty()) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (SSL_CTX_use_certificate_chain_file(ctx_, pem.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, pem.c_str(), SSL_FILETYPE_PEM) != 1)
                return;
        }
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Lets a sink bind a port whose earlier connections are still in TIME_WAIT.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &sin.sin_addr);
        sin.sin_port = htons((uint16_t)port);
        if (bind(fd_, (sockaddr *)&sin, sizeof sin) != 0 || listen(fd_, 8) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        // Reads the port back from the socket, because for port 0 only the kernel knows which one
        // it chose.
        socklen_t len = sizeof sin;
        getsockname(fd_, (sockaddr *)&sin, &len);
        port_ = ntohs(sin.sin_port);
        // Started last: the thread reads fd_ and ctx_ without a lock, so both must have their
        // final values by now.
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~Sink()
    {
        // The order matters. The accept thread is joined first because it adds to conns_; after
        // that the list is stable and its threads can be joined. The socket and the TLS context go
        // last, when no thread uses them any more. Both kinds of thread look at stop_ about every
        // 100 ms while they wait.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (auto &t : conns_)
            t.join();
        if (fd_ >= 0)
            close(fd_);
        SSL_CTX_free(ctx_);
    }
    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    // Every connection's record, one line each: "rcpt 4670@a.test data quit".
    std::vector<std::string> sessions()
    {
        // Returns a copy made under the lock, so a test can go through the records while
        // connections still add to them.
        std::lock_guard<std::mutex> g(m_);
        return sessions_;
    }
    std::string all()
    {
        std::string s;
        for (const auto &x : sessions())
            s += "[" + x + "]";
        return s;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    SSL_CTX *ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> conns_;
    std::mutex m_;
    std::vector<std::string> sessions_;

    void accept_loop()
    {
        while (!stop_) {
            // The timeout brings the loop back to stop_ even when nobody connects; a plain accept
            // would block and hold up the destructor.
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            size_t index;
            {
                // The record is created before the connection's thread starts. The thread gets an
                // index and not a reference, since a later connection may make the vector move its
                // strings.
                std::lock_guard<std::mutex> g(m_);
                index = sessions_.size();
                sessions_.emplace_back();
            }
            conns_.emplace_back([this, c, index] { serve(c, index); });
        }
    }
    void note(size_t index, const std::string &what)
    {
        std::lock_guard<std::mutex> g(m_);
        std::string &s = sessions_[index];
        s += (s.empty() ? "" : " ") + what;
    }
    void serve(int c, size_t index)
    {
        SSL *ssl = nullptr;
        // Every way out of serve() calls this once. SSL_free accepts null, so it also does for
        // connections that never began TLS, and it comes before the descriptor under it is closed.
        auto end = [&] {
            SSL_free(ssl);
            close(c);
        };
        // Captures ssl by reference, so the same calls write plain text before STARTTLS and
        // through TLS once ssl is set.
        auto put = [&](const char *s) {
            return ssl != nullptr ? SSL_write(ssl, s, (int)strlen(s)) > 0
                                  : ::write(c, s, strlen(s)) >= 0;
        };
        put("220 sink\r\n");
        std::string in;
        bool data = false;
        for (;;) {
            size_t nl;
            // Collects input until a whole line is there. One read may bring several lines; the
            // extra ones stay in the string and are handled in later rounds without reading again.
            while ((nl = in.find("\r\n")) == std::string::npos) {
                pollfd p{c, POLLIN, 0};
                // Bytes that OpenSSL has already decrypted no longer make the socket readable.
                // Without this check the loop could wait in poll for data it already has.
                bool pending = ssl != nullptr && SSL_pending(ssl) > 0;
                if (stop_ || (!pending && poll(&p, 1, 100) < 0)) {
                    end();
                    return;
                }
                if (!pending && !(p.revents & (POLLIN | POLLHUP)))
                    continue;
                char buf[4096];
                ssize_t n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf) : read(c, buf, sizeof buf);
                if (n <= 0) {
                    end();
                    return;
                }
                in.append(buf, (size_t)n);
            }
            std::string line = in.substr(0, nl);
            in.erase(0, nl + 2);
            // While the mail's text is coming in, lines are dropped until the single dot, so a
            // body line such as "QUIT" is not taken as a command.
            if (data) {
                if (line == ".") {
                    data = false;
                    note(index, "data");
                    put("250 2.0.0 Ok: queued as S1\r\n");
                }
            } else if (line.rfind("RCPT TO:<", 0) == 0) {
                note(index, "rcpt " + line.substr(9, line.find('>') - 9));
                put("250 ok\r\n");
            } else if (line == "DATA") {
                data = true;
                put("354 go\r\n");
            } else if (line == "QUIT") {
                // Noted before the reply is sent, so the record is complete by the time the client
                // sees the answer. The end of DATA is handled the same way.
                note(index, "quit");
                put("221 bye\r\n");
                end();
                return;
            } else if (ctx_ != nullptr && ssl == nullptr && line.rfind("EHLO ", 0) == 0) {
                // Offered only with a certificate and before TLS has begun. The EHLO sent again
                // inside TLS falls through to the plain "250 ok" and gets no second offer.
                put("250-sink\r\n250 STARTTLS\r\n");
            } else if (ctx_ != nullptr && ssl == nullptr && line == "STARTTLS") {
                // This reply must leave before ssl is set, since put() switches to TLS as soon as
                // it is.
                put("220 go ahead\r\n");
                ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, c);
                bool ok = SSL_accept(ssl) == 1;
                note(index, ok ? "tls" : "tls-failed");
                if (!ok) {
                    end();
                    return;
                }
            } else {
                put("250 ok\r\n");
            }
        }
    }
};

// Sets up two sinks, a private DNS server and one connector in mail-exchanger mode. SetUp does not
// start the sending thread: a test queues its mail first and then calls
// connector_register_outgoing.
struct SmtpMx : testing::Test {
    TempLogServer logs;
    TestConnector t{PROTOCOL_SMTP, "mx"};
    dynconf3_t *conf = nullptr;
    pid_t dnsmasq = -1;
    std::unique_ptr<Sink> a, b;

    void SetUp() override
    {
        std::string program = find_dnsmasq();
        if (program.empty())
            GTEST_SKIP() << "dnsmasq is not installed";
        // A write to a connection the peer has closed then returns an error instead of ending the
        // test process.
        signal(SIGPIPE, SIG_IGN);
        // Both sinks on one port, as the DOMAIN sections give one port to every domain.
        for (int i = 0; i < 20 && (b == nullptr || !b->ok()); i++) {
            // The kernel picks a port that is free on the first address, and the second sink then
            // tries the same one. If it is taken there, both sinks are replaced and a new port is
            // tried, up to 20 times.
            a = std::make_unique<Sink>("127.0.0.2", 0);
            ASSERT_TRUE(a->ok());
            b = std::make_unique<Sink>("127.0.0.3", a->port());
        }
        ASSERT_TRUE(b->ok()) << "no port free on both 127.0.0.2 and 127.0.0.3";
        int dnsport = free_port();
        ASSERT_GT(dnsport, 0);
        // dnsmasq runs apart from the host's setup: no configuration file, no hosts file, no
        // upstream servers, and names under .test answered only from these records. Each domain
        // has an MX record and an address for the host it names.
        std::vector<std::string> args = {
            "dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--pid-file=", "--no-resolv",
            "--no-hosts", "--port=" + std::to_string(dnsport), "--listen-address=127.0.0.1",
            "--bind-interfaces", "--local=/test/", "--mx-host=a.test,mx.a.test,10",
            "--host-record=mx.a.test,127.0.0.2", "--mx-host=b.test,mx.b.test,10",
            "--host-record=mx.b.test,127.0.0.3", "--mx-host=dead.test,mx.dead.test,10",
            "--host-record=mx.dead.test,127.0.0.4"};
        // The pointers lead into the strings of args, which must stay unchanged until the spawn;
        // the list ends with a null as exec requires.
        std::vector<char *> argv;
        for (std::string &s : args)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&dnsmasq, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        // dnsmasq also listens on TCP, so a successful connect shows that it has bound its port.
        // Without the wait the first lookup could come too early.
        ASSERT_TRUE(wait_until([&] { return can_connect(dnsport); }, 10s)) << "dnsmasq did not answer";
        sockaddr_in ns{};
        ns.sin_family = AF_INET;
        ns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ns.sin_port = htons((uint16_t)dnsport);
        dns_set_nameserver(&ns);

        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        ASSERT_EQ(mgp_init_options(), 0);
        connector_init();
        logs.start(XLOG_DEBUG);
        dynconf3_init();
        // A failed domain is held for a second, so that its retry comes within the test.
        write_file(logs.base() + "/server.cfg",
                   "DOMAIN * <\nPORT=" + std::to_string(a->port()) + "\nRETRYTIME=1\n>\n");
        // A non-null conf also tells TearDown that the daemon parts were reached and must be taken
        // down.
        conf = dynconf3_new();
        ASSERT_NE(conf, nullptr);
        dns_init(conf);
        kaxthread_init();
        smtp_func_setup(t.conn);
        connector_setflags(t.conn, CONNECTOR_FLAGS, CONNECTOR_FLAG_MX);
        t.conn->supported_output_encodings = 0x28;
        // A single instance has to serve every domain, which forces the switch between exchangers
        // that the tests look for.
        t.conn->instances = 1;
        t.conn->retrytime = 1;
        t.conn->maxfailedconnects = 0;
        t.conn->loglevel = XLOG_DEBUG;
        // These limits are global to the process; TearDown puts them back with
        // connector_limits_reset.
        connector_limits.outgoing_start_msecs = 0;
        connector_limits.connect_timeout_secs = 5;
        connector_limits.domain_connect_timeout_secs = 5;
        // The fixture's instance is retired so that registration starts the thread.
        pbuf_putat(t.conn->children, 0, nullptr);
        pbuf_append(t.conn->deathrow, t.cc);
        t.conn->current_instances = 0;
    }
    void TearDown() override
    {
        // After a skip or an early failure conf is still null, and only the nameserver setting and
        // the dnsmasq process are left to undo.
        if (conf != nullptr) {
            pbuf_t *children = connector_get_children(t.conn);
            // Children are flagged first and woken afterwards, so that a thread which wakes up
            // finds its flag already set. The count of running instances is then polled under
            // childlock, and the queue and configuration are released after that wait.
            for (int i = 0; children != nullptr && i < pbuf_size(children); i++)
                cc_setflags((connectorchild_t *)pbuf_getat(children, i), CC_FLAG_TERMINATE);
            pbuf_free(children);
            connector_wakeup(t.conn, CSM_EVENT_TERMINATE);
            EXPECT_TRUE(wait_until([&] {
                mutex_lock(t.conn->childlock);
                int n = t.conn->current_instances;
                mutex_unlock(t.conn->childlock);
                return n == 0;
            }, 20s));
            EXPECT_TRUE(kaxthread_shutdown_when_finished());
            free_queued(t.conn);
            connector_limits_reset();
            dns_destroy();
            dynconf3_discard(conf);
            dynconf3_destroy();
        }
        dns_set_nameserver(nullptr);
        // The guard matters: dnsmasq is -1 until the spawn, and kill with -1 signals every process
        // the user may signal. waitpid then collects the child so that no zombie remains.
        if (dnsmasq > 0) {
            kill(dnsmasq, SIGTERM);
            waitpid(dnsmasq, nullptr, 0);
        }
    }
    static bool can_connect(int port)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons((uint16_t)port);
        bool ok = connect(fd, (sockaddr *)&sin, sizeof sin) == 0;
        close(fd);
        return ok;
    }
    // Queues one mail for dest with the domain in its address, which is what decides the
    // exchanger. Returns true when the connector accepted the entry.
    bool queue(const std::string &dest)
    {
        QE *qe = queue_qe();
        qe_option_add(qe, MGP_KEY_SOURCEADDR, "4600@gw.test");
        qe_option_add(qe, MGP_KEY_DESTADDR, dest.c_str());
        qe_option_add(qe, MGP_KEY_MESSAGE, ("to " + dest).c_str());
        qe_option_addint(qe, MGP_KEY_CHARCODE, CHARCODE_LATIN1);
        return connector_addqe(t.conn, qe) == 0;
    }
    // Joins three logs into one text, used for failure messages and also searched by the STARTTLS
    // test.
    std::string mainlog() { return logs.log("connector.mx") + logs.log("general") + logs.log("debug"); }
};

// Continues one character after each match, so overlapping matches would count too.
int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Each mail reaches the exchanger of its domain; a switch of domain logs out (QUIT) before
// the next domain's connection; a domain whose exchanger does not answer is held and tried
// again while the other domains' mail leaves.
TEST_F(SmtpMx, EachDomainToItsExchanger)
{
    ASSERT_TRUE(queue("46700@a.test"));
    ASSERT_TRUE(queue("46701@dead.test"));
    ASSERT_TRUE(queue("46702@b.test"));
    ASSERT_TRUE(queue("46703@a.test"));
    // Sending starts only now, with all four mails waiting, so the instance meets several domains
    // from its first round, the dead one among them.
    ASSERT_EQ(connector_register_outgoing(t.conn), 0);

    // "data" is noted when a mail's closing dot arrives, so this counts mails received in full and
    // not just announced ones.
    auto delivered = [](Sink &s) { return count(s.all(), "data"); };
    ASSERT_TRUE(wait_until([&] { return delivered(*a) == 2 && delivered(*b) == 1; }, 30s))
        << "a: " << a->all() << "\nb: " << b->all() << "\n" << mainlog();
    EXPECT_EQ(count(a->all(), "rcpt 4670"), 2) << a->all();
    EXPECT_EQ(count(a->all(), "@a.test"), 2) << a->all();
    EXPECT_EQ(count(b->all(), "rcpt 46702@b.test"), 1) << b->all();
    EXPECT_EQ(count(b->all(), "@a.test") + count(a->all(), "@b.test"), 0);
    // One instance served both: the session it left for the other domain ended with QUIT.
    EXPECT_GE(count(a->all() + b->all(), "quit"), 1) << a->all() << b->all();

    // A domain whose session ended gets a new one for its next mail.
    ASSERT_TRUE(queue("46704@a.test"));
    // "data" directly after the recipient shows that this very mail was completed, not only that
    // its address was given.
    EXPECT_TRUE(wait_until([&] { return count(a->all(), "rcpt 46704@a.test data") == 1; }, 30s))
        << "a: " << a->all() << "\n" << mainlog();
    EXPECT_GE(a->sessions().size(), 2u) << a->all();

    // The dead domain: refused connections, tried again after its hold, its mail kept.
    EXPECT_TRUE(wait_until([&] { return count(logs.log("connector.mx"), "CONNECT ERR") >= 3; }, 20s))
        << mainlog();
    // Mail for the dead domain must not go to another domain's exchanger while it waits.
    EXPECT_EQ(count(a->all() + b->all(), "dead.test"), 0);
}

// Over STARTTLS an exchanger's certificate must name the exchanger as its MX record does,
// not its address: mx.a.test's certificate names only 127.0.0.2 and is refused, the mail
// for a.test waits; mx.b.test's names mx.b.test and takes the mail for b.test. Both chain
// to SSL_CAFILE.
TEST_F(SmtpMx, StartTlsChecksTheExchangersName)
{
    if (!openssl_installed())
        GTEST_SKIP() << "openssl is not installed";
    TempDir certs("smtpmxtls");
    // This certificate holds the very address the connector connects to, so it would pass if the
    // address were what is compared. The other one holds the exchanger's name.
    ASSERT_TRUE(tls_make_keyfile(certs.path(), "addr", "IP:127.0.0.2"));
    ASSERT_TRUE(tls_make_keyfile(certs.path(), "mx.b.test", "DNS:mx.b.test"));
    std::string ca = certs.path() + "/ca.crt";
    // Putting both certificates in one CA file lets both chains verify, which leaves the name as
    // the only difference between the two sinks.
    write_file(ca, read_file(certs.path() + "/addr.crt") + read_file(certs.path() + "/mx.b.test.crt"));
    t.conn->tls = 2;
    t.conn->sslinfo = ssl_init(nullptr, nullptr, ca.c_str(), 0);
    ASSERT_NE(t.conn->sslinfo, nullptr);
    // SetUp has already written this port into the configuration, so the new sinks must use it
    // again. The old ones are destroyed first to free it on both addresses.
    int port = a->port();
    a.reset();
    b.reset();
    a = std::make_unique<Sink>("127.0.0.2", port, certs.path() + "/addr.pem");
    b = std::make_unique<Sink>("127.0.0.3", port, certs.path() + "/mx.b.test.pem");
    ASSERT_TRUE(a->ok() && b->ok());
    ASSERT_TRUE(queue("46700@a.test"));
    ASSERT_TRUE(queue("46701@b.test"));
    ASSERT_EQ(connector_register_outgoing(t.conn), 0);

    // The three notes in a row show that the handshake succeeded and the mail followed in the same
    // session.
    EXPECT_TRUE(wait_until([&] { return count(b->all(), "tls rcpt 46701@b.test data") == 1; }, 30s))
        << b->all() << "\n" << mainlog();
    EXPECT_TRUE(wait_until([&] { return count(a->all(), "tls-failed") >= 1; }, 30s))
        << a->all() << "\n" << mainlog();
    EXPECT_TRUE(contains(mainlog(), "`mx.a.test' refused: hostname mismatch")) << mainlog();
    // After the refused certificate the sink saw no recipient at all, neither through TLS nor on a
    // plain connection.
    EXPECT_EQ(count(a->all(), "rcpt"), 0) << a->all();
}

}  // namespace

