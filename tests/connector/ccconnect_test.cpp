// Connecting and disconnecting instances against real loopback peers: the host walk of a
// URL, TLS, WAITFOR, the ERROR pause, the source port, the end of a session with its reader
// thread, the hold gate, the interruptible read and the clearing of sent logins.
#include "connector/ccconnect.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccfailure.h"
#include "connector/cclimits.h"
#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "daemon/dynconf3.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "routing/csm.h"
#include "runtime/dns.h"
#include "runtime/io.h"
#include "runtime/kaxthread.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/ssl.h"
#include "runtime/url.h"
#include "support/ccfixture.h"
#include "support/looppeer.h"
#include "support/loopproto.h"
#include "support/netutil.h"
#include "support/testutil.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct timeval fake_now = {5000, 0};
void fake_clock(struct timeval *tv)
{
    *tv = fake_now;
}

long elapsed_ms(Clock::time_point since)
{
    return (long)std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

// A loopback port that refuses connections: bound by the kernel's choice, then closed.
int refused_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, (sockaddr *)&a, sizeof a);
    getsockname(s, (sockaddr *)&a, &len);
    close(s);
    return ntohs(a.sin_port);
}

std::string local(int port)
{
    return "127.0.0.1:" + std::to_string(port);
}

int count_lines(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// An outgoing loop-protocol connector whose logs go to a temporary directory; the failure
// path's clock is the test's, the fixed waits are short.
struct ConnectTest : ::testing::Test {
    TempLogServer logs;
    TestConnector t{PROTOCOL_MGP, "out1"};
    loopproto_t *lp = nullptr;

    void SetUp() override
    {
        // As in zovd: a TLS write to a peer that hung up is a failed write, not a signal.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(mgp_init_options(), 0);
        logs.start(XLOG_INFO);
        lp = loopproto_setup(t.conn);
        t.conn->first_trn = 1;
        t.conn->opsmaxoutstanding = 1;
        connector_failure_ops = {fake_clock};
        connector_limits.waitfor_tenths = 3;
        connector_limits.error_pause_msecs = 20;
        connector_limits.connect_timeout_secs = 5;
    }
    void TearDown() override
    {
        connector_disconnect(t.cc);
        loopproto_free_ptr(&lp);
        connector_limits_reset();
        connector_failure_ops = {};
        refresh_sleep = 0;
    }
    void use_url(const std::string &text)
    {
        url_free_ptr(&t.conn->full_url);
        t.conn->full_url = url_create(text.c_str());
        ASSERT_NE(t.conn->full_url, nullptr) << text;
    }
    int inuse()
    {
        int n = 0;
        connector_instances_inuse(t.conn, &n, nullptr);
        return n;
    }
    std::string conlog() { return logs.log("connector.out1"); }
    void set_sourceport(const std::string &text)
    {
        connector_option_delete(t.conn, MGP_KEY_TCPSOURCEPORT);
        connector_option_add(t.conn, MGP_KEY_TCPSOURCEPORT, text.c_str());
    }
    bool has_connection(connectorchild_t *cc)
    {
        ZOVSocket *fb = fd_fb_get(cc->FD);
        bool open = fb_isvalid(fb);
        fd_fb_release(fb);
        return open;
    }
};

TEST_F(ConnectTest, RefusedFirstHostFallsThroughToTheSecond)
{
    LoopPeer peer({LoopPeerScript{}});
    int dead = refused_port();
    use_url("|" + local(dead) + "|" + local(peer.port()));

    ASSERT_EQ(connector_connect(t.cc), 0);
    EXPECT_EQ(cc_getstate(t.cc), KAXTHREADSTATE_CONNECTED);
    EXPECT_EQ(inuse(), 1);
    EXPECT_STREQ(t.cc->remoteport, std::to_string(peer.port()).c_str());
    EXPECT_STREQ(t.cc->remoteip, "127.0.0.1");
    EXPECT_NE(cc_getflags(t.cc) & CC_FLAG_FRESH_CONNECTION, 0);
    ASSERT_TRUE(peer.wait_lines(1));
    EXPECT_EQ(peer.lines()[0], "LOGIN loop secret");
    std::string log = conlog();
    EXPECT_EQ(count_lines(log, "CONNECT ERR"), 1) << log;
    EXPECT_EQ(count_lines(log, "CONNECT ERR (info=\"-111 127.0.0.1\")"), 1) << log;
    EXPECT_EQ(count_lines(log, "CONNECT OK"), 1) << log;

    connector_disconnect(t.cc);
    EXPECT_TRUE(peer.wait_ended(1));
    EXPECT_EQ(inuse(), 0);
    EXPECT_EQ(count_lines(conlog(), "DISCONNECT OK"), 1);
}

TEST_F(ConnectTest, EveryHostRefusedFailsTheConnect)
{
    use_url("|" + local(refused_port()) + "|" + local(refused_port()));
    EXPECT_EQ(connector_connect(t.cc), -1);
    EXPECT_EQ(inuse(), 0);
    EXPECT_EQ(t.cc->lasterror, ECONNREFUSED);
    EXPECT_EQ(t.cc->lastlevel, 0);
    EXPECT_EQ(count_lines(conlog(), "CONNECT ERR (info=\"-111 127.0.0.1\")"), 2);
}

TEST_F(ConnectTest, RefusedLoginIsALoginFailure)
{
    LoopPeerScript refuse;
    refuse.login_error = 5;
    LoopPeer peer({refuse});
    use_url(local(peer.port()));
    EXPECT_EQ(connector_connect(t.cc), -1);
    EXPECT_EQ(t.cc->lasterror, 5);
    EXPECT_EQ((int)t.cc->lastcommand, (int)CONNECTOR_EVENT_LOGIN);
    EXPECT_FALSE(has_connection(t.cc));
    EXPECT_EQ(inuse(), 0);
    EXPECT_TRUE(peer.wait_ended(1));
}

// Per-domain delivery connects to the addresses of the instance's mail domain.
TEST_F(ConnectTest, MailDomainAddresses)
{
    write_file(logs.base() + "/server.cfg", "");
    dynconf3_init();
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    dns_init(conf);
    connector_setflags(t.conn, CONNECTOR_FLAGS, CONNECTOR_FLAG_MX);
    LoopPeer peer({LoopPeerScript{}});
    auto domain = [](int port) {
        domaininfo_t *d = dns_getlockeddomain("127.0.0.1", std::to_string(port).c_str());
        dns_domainunlock(d);
        return d;
    };

    // No domain on the instance: nothing to connect to.
    use_url(local(peer.port()));
    EXPECT_EQ(connector_connect(t.cc), -1);
    EXPECT_EQ(t.cc->lasterror, 1);
    EXPECT_EQ(peer.sessions(), 0);

    cc_setstate(t.cc, KAXTHREADSTATE_IDLE);
    t.cc->domaininfo = domain(peer.port());
    ASSERT_EQ(connector_connect(t.cc), 0);
    EXPECT_STREQ(t.cc->remoteip, "127.0.0.1");
    EXPECT_TRUE(peer.wait_lines(1));
    connector_disconnect(t.cc);
    EXPECT_EQ(t.cc->domaininfo, nullptr);

    // Every address dead: the domain is reported dead, and the instance lets it go.
    cc_setstate(t.cc, KAXTHREADSTATE_IDLE);
    t.cc->domaininfo = domain(refused_port());
    EXPECT_EQ(connector_connect(t.cc), -1);
    EXPECT_EQ(t.cc->lasterror, 1); // the domain's status, not the socket's error
    EXPECT_EQ(t.cc->domaininfo, nullptr);

    dns_destroy();
    dynconf3_discard(conf);
    dynconf3_destroy();
}

// ---- TLS ----------------------------------------------------------------------------

// A self-signed identity made for the test run.
struct TlsIdentity {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    TlsIdentity()
    {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        // A client checks the address it dialled against the certificate's names.
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION *san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name,
                                                  "IP:127.0.0.1");
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
        X509_sign(cert, key, EVP_sha256());
    }
    ~TlsIdentity()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// A loopback TLS listener serving one connection: after the handshake it reads one line,
// answers "OK" and waits for the client to close.
class TlsServer {
public:
    explicit TlsServer(const TlsIdentity &id)
    {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, id.cert);
        SSL_CTX_use_PrivateKey(ctx_, id.key);
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listener_, (sockaddr *)&a, sizeof a);
        listen(listener_, 1);
        getsockname(listener_, (sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsServer()
    {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }
    std::string line() const { return line_; }
    bool handshake_ok() const { return handshake_ok_; }

private:
    void serve()
    {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0)
            return;
        SSL *ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            handshake_ok_ = true;
            std::string got;
            char c;
            while (SSL_read(ssl, &c, 1) == 1 && c != '\n')
                got.push_back(c);
            line_ = got;
            SSL_write(ssl, "OK\n", 3);
            while (SSL_read(ssl, &c, 1) == 1) {
            }
        }
        SSL_free(ssl);
        close(fd);
    }
    SSL_CTX *ctx_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> handshake_ok_{false};
    std::string line_; // written before the answer, read after the login saw it
};

TEST_F(ConnectTest, TlsHandshakeOnlyWhenTheConnectorStartsIt)
{
    TlsIdentity id;
    TempDir dir("ccconnect");
    std::string ca = dir.path() + "/ca.crt";
    FILE *f = fopen(ca.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, id.cert);
    fclose(f);

    // A server the system's trust store does not know never hears the login.
    {
        t.conn->sslinfo = ssl_init(nullptr, nullptr, nullptr, 0);
        ASSERT_NE(t.conn->sslinfo, nullptr);
        TlsServer server(id);
        use_url("https://" + local(server.port()));
        EXPECT_EQ(connector_connect(t.cc), -1);
        EXPECT_EQ(t.cc->lasterror, 13);
        EXPECT_FALSE(has_connection(t.cc));
        EXPECT_EQ(server.line(), "");
        sslinfo_free(t.conn->sslinfo);
        cc_setstate(t.cc, KAXTHREADSTATE_IDLE); // no pause after the failure
    }
    t.conn->sslinfo = ssl_init(nullptr, nullptr, ca.c_str(), 0);
    ASSERT_NE(t.conn->sslinfo, nullptr);

    // With its certificate as the CA file the handshake runs, and the login travels inside
    // the session.
    {
        TlsServer server(id);
        use_url("https://" + local(server.port()));
        ASSERT_EQ(connector_connect(t.cc), 0);
        EXPECT_TRUE(server.handshake_ok());
        EXPECT_EQ(server.line(), "LOGIN loop secret");
        ZOVSocket *fb = fd_fb_get(t.cc->FD);
        EXPECT_NE(fb->ssl, nullptr);
        fd_fb_release(fb);
        connector_disconnect(t.cc);
    }
    // With tls above 0 the protocol starts TLS itself later: the line stays plain.
    {
        LoopPeer peer({LoopPeerScript{}});
        t.conn->tls = 1;
        use_url("https://" + local(peer.port()));
        ASSERT_EQ(connector_connect(t.cc), 0);
        ASSERT_TRUE(peer.wait_lines(1));
        EXPECT_EQ(peer.lines()[0], "LOGIN loop secret");
        connector_disconnect(t.cc);
        t.conn->tls = 0;
    }
    // A peer that does not speak TLS fails the connect with status 13.
    {
        LoopPeerScript hangup;
        hangup.close_at = 0;
        LoopPeer peer({hangup});
        use_url("https://" + local(peer.port()));
        size_t logins = loopproto_seen(lp).logins.size();
        EXPECT_EQ(connector_connect(t.cc), -1);
        EXPECT_EQ(t.cc->lasterror, 13);
        EXPECT_NE(cc_getstate(t.cc), KAXTHREADSTATE_CONNECTED);
        EXPECT_FALSE(has_connection(t.cc));
        EXPECT_EQ(inuse(), 0);
        EXPECT_EQ(loopproto_seen(lp).logins.size(), logins);
    }
}

TEST_F(ConnectTest, WaitforTextBeforeTheLogin)
{
    t.conn->waitfor = xstrdup("READY>");
    // The text arrives, split over a line of noise: connected and logged in.
    {
        LoopPeerScript ready;
        ready.writes = {{0, "noise READ"}, {0, "Y>"}};
        LoopPeer peer({ready});
        use_url(local(peer.port()));
        ASSERT_EQ(connector_connect(t.cc), 0);
        EXPECT_EQ(cc_getstate(t.cc), KAXTHREADSTATE_CONNECTED);
        ASSERT_TRUE(peer.wait_lines(1));
        connector_disconnect(t.cc);
    }
    // It never arrives: the connect fails after the (shortened) limit.
    {
        LoopPeer peer({LoopPeerScript{}});
        use_url(local(peer.port()));
        auto start = Clock::now();
        EXPECT_EQ(connector_connect(t.cc), -1);
        EXPECT_GE(elapsed_ms(start), 300);
        EXPECT_EQ(t.cc->lasterror, ETIMEDOUT);
        EXPECT_FALSE(has_connection(t.cc));
        EXPECT_TRUE(peer.wait_ended(1));
        EXPECT_TRUE(peer.lines().empty());
        EXPECT_NE(logs.log("general").find("waitfor failed, `READY>'"), std::string::npos);
    }
}

TEST_F(ConnectTest, ErrorInstanceWaitsForItsTime)
{
    LoopPeer peer({LoopPeerScript{}});
    use_url(local(peer.port()));
    struct timeval mono;
    get_timing_tv(&mono);
    struct {
        long maxfailed_from_now;
        int rc;
        thread_state_t after;
    } cases[] = {
        {100, -1, KAXTHREADSTATE_ERROR}, // untouched: no connection, not in use
        {-1, 0, KAXTHREADSTATE_CONNECTED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.maxfailed_from_now);
        cc_setstate(t.cc, KAXTHREADSTATE_ERROR);
        t.cc->maxfailedtime = mono.tv_sec + c.maxfailed_from_now;
        auto start = Clock::now();
        EXPECT_EQ(connector_connect(t.cc), c.rc);
        EXPECT_EQ(cc_getstate(t.cc), c.after);
        if (c.rc != 0) {
            EXPECT_GE(elapsed_ms(start), connector_limits.error_pause_msecs);
            EXPECT_EQ(inuse(), 0);
            EXPECT_EQ(peer.sessions(), 0);
        }
    }
    EXPECT_TRUE(peer.wait_lines(1));
}

// The source port is TCPSOURCEPORT plus the instance number, and must be a port.
TEST_F(ConnectTest, SourcePortOfTheInstance)
{
    LoopPeer peer({LoopPeerScript{}});
    use_url(local(peer.port()));
    connector_createchild(t.conn);
    connectorchild_t *cc2 = connector_createchild(t.conn);
    ASSERT_EQ(cc2->instance, 2);

    int want = free_port();
    ASSERT_GT(want, 2);
    free_port_release(want);
    set_sourceport(std::to_string(want - 2));
    ASSERT_EQ(connector_connect(cc2), 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(cc2->FD->fd, (sockaddr *)&a, &len), 0);
    EXPECT_EQ(ntohs(a.sin_port), want);
    connector_disconnect(cc2);
    ASSERT_TRUE(peer.wait_ended(1));

    // A number past the last port fails the connect instead of binding a wrapped port.
    struct {
        const char *option;
        const char *logged;
    } bad[] = {{"65535", "gives source port 65537"}, {"-3", "gives source port -3"}};
    for (const auto &c : bad) {
        SCOPED_TRACE(c.option);
        set_sourceport(c.option);
        cc_setstate(cc2, KAXTHREADSTATE_IDLE);
        EXPECT_EQ(connector_connect(cc2), -1);
        EXPECT_EQ(cc2->lasterror, EINVAL);
        EXPECT_EQ(inuse(), 0);
        std::string general = logs.log("general");
        std::string line =
            "(out1,2) TCPSOURCEPORT " + std::string(c.option) + " with instance 2 " + c.logged;
        EXPECT_NE(general.find(line), std::string::npos) << general;
    }
    EXPECT_EQ(peer.sessions(), 1);
}

// ---- Ending a session ---------------------------------------------------------------

// An instance with a connection over a socket pair, a peer address, a system id and a user.
struct OpenSession {
    int peer = -1;
    explicit OpenSession(connectorchild_t *cc)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd_fb_create(cc->FD, sv[0]);
        peer = sv[1];
        cc->remoteip = xstrdup("192.0.2.7");
        cc->remoteport = xstrdup("2775");
        cc->systemid = xstrdup("sys");
        cc->username = xstrdup("user");
        cc->nopssentsession = 4;
        cc->bind_op_sent = 9;
        cc_setstate(cc, KAXTHREADSTATE_BOUND);
        cc_register_instance(cc);
    }
    ~OpenSession() { close(peer); }
    bool peer_saw_end() const
    {
        char c;
        return recv(peer, &c, 1, MSG_DONTWAIT) == 0;
    }
};

TEST_F(ConnectTest, DisconnectLeavesNothingAndHoldsAfterIncomingSessions)
{
    struct {
        const char *name;
        int type;
        int sourceport;
        int sleep;
        long hold;
    } cases[] = {
        {"incoming", CONNECTOR_TYPE_IN, 0, 5, 5005},
        {"incoming without REFRESH_SLEEP", CONNECTOR_TYPE_IN, 0, 0, 0},
        {"outgoing", CONNECTOR_TYPE_OUT, 0, 5, 0},
        {"outgoing on a source port", CONNECTOR_TYPE_OUT, 7000, 5, 5005},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        t.conn->type = c.type;
        set_sourceport(std::to_string(c.sourceport));
        refresh_sleep = c.sleep;
        t.conn->holduntil = {0, 0};
        OpenSession s(t.cc);
        ASSERT_EQ(inuse(), 1);

        EXPECT_EQ(connector_disconnect(t.cc), 0);
        EXPECT_EQ(cc_getstate(t.cc), KAXTHREADSTATE_IDLE);
        EXPECT_FALSE(has_connection(t.cc));
        EXPECT_TRUE(s.peer_saw_end());
        EXPECT_EQ(t.cc->remoteip, nullptr);
        EXPECT_EQ(t.cc->remoteport, nullptr);
        EXPECT_EQ(t.cc->systemid, nullptr);
        EXPECT_EQ(t.cc->username, nullptr);
        EXPECT_EQ(t.cc->nopssentsession, 0);
        EXPECT_EQ(t.cc->bind_op_sent, -1);
        EXPECT_EQ(inuse(), 0);
        EXPECT_EQ((long)t.conn->holduntil.tv_sec, c.hold);
    }
    // A second disconnect finds nothing to do and logs no second end of session.
    connector_disconnect(t.cc);
    EXPECT_EQ(count_lines(conlog(), "DISCONNECT OK"), 4);
    // A longer hold (a retry rule's, set by the failure that closed the session) stands.
    t.conn->holduntil = {9000, 0};
    connector_disconnect(t.cc);
    EXPECT_EQ((long)t.conn->holduntil.tv_sec, 9000);
}

// A reader thread of the test: it ends on the abort bit, or (stubborn) never.
struct Reader {
    connectorchild_t *cc;
    bool stubborn;
    pthread_t handle{};
    kaxthread_t record{};

    Reader(connectorchild_t *instance, bool never_ends) : cc(instance), stubborn(never_ends)
    {
        cc_setreaderstate(cc, KAXTHREADSTATE_CONNECTED);
        record.thread = &handle;
        pthread_create(&handle, nullptr, run, this);
        cc->readerthread = &record;
    }
    static void *run(void *arg)
    {
        Reader *r = static_cast<Reader *>(arg);
        while (r->stubborn || !(cc_getflags(r->cc) & CC_FLAG_ABORT))
            usleep(1000);
        cc_setreaderstate(r->cc, KAXTHREADSTATE_DEAD);
        return nullptr;
    }
    void *join()
    {
        void *result = nullptr;
        pthread_join(handle, &result);
        return result;
    }
};

TEST_F(ConnectTest, GentleCloseStopsTheReaderThenDisconnects)
{
    OpenSession s(t.cc);
    Reader reader(t.cc, false);
    auto start = Clock::now();
    connector_gentleclose(t.cc);
    EXPECT_LT(elapsed_ms(start), 5000);
    EXPECT_EQ(reader.join(), nullptr);
    EXPECT_EQ(t.cc->readerthread, nullptr);
    EXPECT_EQ(cc_getstate(t.cc), KAXTHREADSTATE_IDLE);
    EXPECT_TRUE(s.peer_saw_end());
}

TEST_F(ConnectTest, ReaderThatNeverEndsIsCancelled)
{
    connector_limits.closereader_turns = 3;
    kaxthread_init();
    Reader reader(t.cc, true);
    auto start = Clock::now();
    cc_closereader(t.cc);
    EXPECT_GE(elapsed_ms(start), 300);
    EXPECT_EQ(reader.join(), PTHREAD_CANCELED);
    EXPECT_EQ(t.cc->readerthread, nullptr);
    EXPECT_EQ(cc_getreaderstate(t.cc), KAXTHREADSTATE_DEAD);
    kaxthread_shutdown();
}

// ---- The hold gate ------------------------------------------------------------------

TEST_F(ConnectTest, HoldGatePausesAtMostOneTurn)
{
    connector_limits.hold_pause_msecs = 300;
    struct {
        const char *name;
        long ahead_ms; // holduntil - now
        int rc;
        long min_ms, max_ms; // the pause
    } cases[] = {
        {"2.5 s ahead: one turn", 2500, 1, 300, 2400},
        {"0.2 s ahead: what is left", 200, 1, 200, 2000},
        {"passed", -10, 0, 0, 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cc_setstate(t.cc, KAXTHREADSTATE_ERROR);
        t.cc->lasterror = 7;
        struct timeval ahead = {c.ahead_ms / 1000, (c.ahead_ms % 1000) * 1000};
        timeradd(&fake_now, &ahead, &t.conn->holduntil);
        auto start = Clock::now();
        // The passed case reads the failure path's clock.
        EXPECT_EQ(connector_blocked(t.cc, c.rc == 0 ? nullptr : &fake_now), c.rc);
        long took = elapsed_ms(start);
        EXPECT_GE(took, c.min_ms);
        EXPECT_LT(took, c.max_ms);
        EXPECT_EQ(cc_getstate(t.cc), c.rc == 0 ? KAXTHREADSTATE_IDLE : KAXTHREADSTATE_ERROR);
        EXPECT_EQ(t.cc->lasterror, c.rc == 0 ? 0 : 7);
    }
}

// ---- The interruptible read ---------------------------------------------------------

struct ReadTest : ConnectTest {
    int peer = -1;
    TestBuf buf;
    void SetUp() override
    {
        ConnectTest::SetUp();
        connector_limits.read_slice_msecs = 50;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd_fb_create(t.cc->FD, sv[0]);
        peer = sv[1];
    }
    void TearDown() override
    {
        close(peer);
        ConnectTest::TearDown();
    }
    void send(const std::string &bytes)
    {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
};

TEST_F(ReadTest, MissingBytesGoneAndTerminate)
{
    deadline_t deadline;
    // 4 of 10 before the deadline: 6 missing, the 4 kept.
    send("abcd");
    deadline_init(3, &deadline);
    EXPECT_EQ(cc_interruptable_read(t.cc, &buf.b, 10, &deadline), 6);
    EXPECT_EQ(buf.str(), "abcd");
    // The rest arrives: complete.
    send("efghij");
    deadline_init(3, &deadline);
    EXPECT_EQ(cc_interruptable_read(t.cc, &buf.b, 6, &deadline), 0);
    EXPECT_EQ(buf.str(), "abcdefghij");
    EXPECT_EQ(cc_interruptable_read(t.cc, &buf.b, 0, &deadline), 0);
    // Without a limit the terminate bit ends the read within a slice.
    cc_setflags(t.cc, CC_FLAG_TERMINATE);
    auto start = Clock::now();
    EXPECT_EQ(cc_interruptable_read(t.cc, &buf.b, 10, nullptr), 10);
    EXPECT_LT(elapsed_ms(start), 2000);
    cc_clearflags(t.cc, CC_FLAG_TERMINATE);
    // The peer closes.
    send("xy");
    shutdown(peer, SHUT_WR);
    deadline_init(50, &deadline);
    EXPECT_EQ(cc_interruptable_read(t.cc, &buf.b, 10, &deadline), ZOV_READ_GONE);
    // No connection at all.
    connector_disconnect(t.cc);
    EXPECT_EQ(cc_interruptable_read(t.cc, &buf.b, 10, &deadline), ZOV_READ_GONE);
}

TEST_F(ReadTest, TimeLimitCountsFromTheFirstByte)
{
    // Half a second in all, but the first byte comes late and the rest later still: the
    // limit starts again with the first byte.
    std::thread writer([this] {
        usleep(300 * 1000);
        send("12345");
        usleep(300 * 1000);
        send("67890");
    });
    deadline_t deadline;
    deadline_init(5, &deadline);
    EXPECT_EQ(cc_interruptable_read(t.cc, &buf.b, 10, &deadline), 0);
    writer.join();
    EXPECT_EQ(buf.str(), "1234567890");
}

// ---- Sent logins and logouts --------------------------------------------------------

TEST_F(ConnectTest, ClearingLoginsAndLogoutsCompactsTheWindow)
{
    // A machine waiting for its logout's answer: a cleared logout stands for that answer.
    t.cc->csm = csm_create(t.cc->cond);
    ASSERT_NE(t.cc->csm, nullptr);
    t.cc->csm->state = CSM_STATE_UNBIND_SENT;
    const int flags[] = {OPSENT_FLAG_LOGIN, 0, OPSENT_FLAG_LOGOUT, OPSENT_FLAG_LOGIN, 0};
    for (int i = 0; i < 5; i++) {
        opsent_t *os = static_cast<opsent_t *>(kax_calloc(1, sizeof(opsent_t)));
        os->flags = flags[i];
        os->trn = i;
        pbuf_append(t.cc->opssent, os);
    }
    auto trns = [&] {
        std::vector<int> out;
        for (int i = 0; i < pbuf_size(t.cc->opssent); i++)
            out.push_back(static_cast<opsent_t *>(pbuf_getat(t.cc->opssent, i))->trn);
        return out;
    };
    EXPECT_EQ(cc_clear_logins(t.cc), 3);
    EXPECT_EQ(trns(), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(t.cc->csm->state, CSM_STATE_UNBIND_SENT);
    EXPECT_EQ(cc_clear_logouts(t.cc), 2);
    EXPECT_EQ(trns(), (std::vector<int>{1, 4}));
    EXPECT_EQ(t.cc->csm->state, CSM_STATE_DISCONNECTED);
    // Nothing left to drop: no answer for the machine.
    t.cc->csm->state = CSM_STATE_UNBIND_SENT;
    EXPECT_EQ(cc_clear_logouts(t.cc), 2);
    EXPECT_EQ(t.cc->csm->state, CSM_STATE_UNBIND_SENT);
}

} // namespace
