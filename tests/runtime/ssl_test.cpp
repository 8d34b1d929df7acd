/*
 * Runs the TLS layer through real handshakes over loopback, our server against our client and each
 * of them against the openssl tool, and checks verification, data transfer, time-outs, key files
 * and log lines. The suite set-up makes one set of certificates, and the tests build their
 * contexts from those files by short name. In a paired test a second thread accepts and handshakes
 * as the server while the test's own thread connects as the client, because each side waits for
 * the other's messages. That thread is joined before the server's results are compared. Contexts
 * are declared ahead of the pair that uses them, so they outlive both connections.
 */
#include "runtime/ssl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "support/testutil.h"

namespace {

// Certificates made once for the suite: a CA with a server and a client certificate
// (each file holds the chain and the key), a second CA with a client of its own, a
// self-signed server, a server key file with an encrypted key and one whose key belongs
// to another certificate.
class Certs {
public:
    // The steps are chained with &&, so the first failure skips the rest and leaves ok_ false,
    // which SetUp turns into a test failure. Order matters: the leaf certificates need their CA's
    // files, and the encrypted and mismatched files are built from the server and client files
    // made before them.
    Certs()
    {
        ok_ = sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                 "-subj '/CN=Test CA' -addext basicConstraints=critical,CA:TRUE "
                 "-addext keyUsage=critical,keyCertSign,cRLSign") &&
              sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca2.key -out ca2.pem -days 2 "
                 "-subj '/CN=Other CA' -addext basicConstraints=critical,CA:TRUE "
                 "-addext keyUsage=critical,keyCertSign,cRLSign") &&
              leaf("server", "ca", "subjectAltName=DNS:localhost,IP:127.0.0.1") &&
              leaf("client", "ca", "extendedKeyUsage=clientAuth") &&
              leaf("client2", "ca2", "extendedKeyUsage=clientAuth") &&
              sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.crt "
                 "-days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost && "
                 "cat self.crt self.key > self.pem") &&
              sh("openssl pkey -in server.key -aes256 -passout pass:secret -out enc.key && "
                 "cat server.crt enc.key > enc.pem") &&
              sh("cat server.crt client.key > mismatch.pem");
    }
    bool ok() const { return ok_; }
    std::string path(const char *name) const { return (dir_ / name).string(); }
    const std::string &dir() const { return dir_.path(); }
    // SHA-1 fingerprint as the openssl tool prints it, without the colons.
    std::string fingerprint(const char *crt) const
    {
        std::string out = capture("openssl x509 -noout -fingerprint -sha1 -in " + path(crt));
        // Keeps what follows the '=' and drops the separators: "Fingerprint=AB:CD" becomes "ABCD".
        // Without a '=' the npos + 1 wraps to 0 and the whole output goes through the filter, so a
        // failed command that prints nothing gives "".
        out = out.substr(out.find('=') + 1);
        std::string hex;
        for (char c : out)
            if (isxdigit(static_cast<unsigned char>(c)))
                hex += c;
        return hex;
    }

private:
    // Runs in the temporary directory, so the commands can use bare file names. The inner
    // parentheses make the redirection cover a whole && chain, not just its last command; the
    // output is dropped, so a failure shows as false and nothing else.
    bool sh(const std::string &cmd) const
    {
        return system(("cd " + dir_.path() + " && (" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
    }
    // Makes a key and a signing request, has the CA sign it, and joins certificate and key into
    // name.pem, the form the contexts load. The extension goes through a file given at signing,
    // since the signing step does not by default take extensions over from the request.
    bool leaf(const char *name, const char *ca, const char *ext) const
    {
        std::string n = name;
        return sh("openssl req -newkey rsa:2048 -nodes -keyout " + n + ".key -out " + n +
                  ".csr -subj /CN=localhost && printf '%s\\n' '" + ext + "' > " + n +
                  ".ext && openssl x509 -req -in " + n + ".csr -CA " + ca + ".pem -CAkey " + ca +
                  ".key -CAcreateserial -days 2 -extfile " + n + ".ext -out " + n +
                  ".crt && cat " + n + ".crt " + n + ".key > " + n + ".pem");
    }
    // Collects standard output until fread returns 0. A command that could not be started gives
    // the same empty string as one that printed nothing.
    std::string capture(const std::string &cmd) const
    {
        std::string out;
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr)
            return out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
        return out;
    }
    TempDir dir_{"zovssl"};
    bool ok_ = false;
};

// Lives from SetUpTestSuite to TearDownTestSuite. Info reads it when given a file name, so such
// contexts belong inside SslTest cases.
Certs *g_certs;

// A loopback listener on a port the kernel picked.
struct Listener {
    int fd = -1;
    int port = 0;
    // The zeroed address asks for port 0, and getsockname, called after bind, reads back the port
    // the kernel chose. If a step fails, port stays 0. Once listen has succeeded a client can
    // connect before accept_one is called, because the kernel queues the connection; several tests
    // connect first and accept later.
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 8) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    // The next connection, or -1 when none comes within 10 seconds.
    int accept_one() const
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 10000) == 1 ? accept(fd, nullptr, nullptr) : -1;
    }
};

// The caller owns the returned descriptor; on failure it is closed here and -1 comes back.
int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connection handle over a descriptor; the owner's reference is dropped at the end.
struct Conn {
    FaxData *FD = fd_create();
    TestBuf version;
    explicit Conn(int fd) { fd_fb_create(FD, fd); }
    // The release goes through FD, so it has to come before fd_free.
    ~Conn()
    {
        fd_fb_release(static_cast<ZOVSocket *>(FD));
        fd_free(FD);
    }
    ZOVSocket *fb() { return static_cast<ZOVSocket *>(FD); }
    // True for a result of exactly 1. An outgoing value of 1 takes the client's part, with host as
    // the name to check in the server's certificate; 0 takes the server's part. The negotiated
    // protocol and cipher end up in version, and stop is called with obj while the handshake
    // waits.
    bool tls(sslinfo_t *info, int outgoing, const char *host = "localhost",
             zov_func_stop_t stop = nullptr, void *obj = nullptr)
    {
        return fd_ssl_new(FD, info, outgoing, host, &version.b, stop, obj) == 1;
    }
    // Returns the line without its newline. A negative result comes back as text such as "<-2>",
    // so a failed comparison prints the error code instead of an empty string.
    std::string line(int tenths = 50)
    {
        char buf[256];
        deadline_t d;
        deadline_init(tenths, &d);
        int n = fd_read_line(FD, buf, sizeof buf - 1, &d);
        if (n >= 0)
            return std::string(buf);
        std::string err = "<";
        err += std::to_string(n);
        err += '>';
        return err;
    }
    // The peer certificate's fingerprint in the form Certs::fingerprint returns, so the two can be
    // compared directly; "" when there is none.
    std::string peer()
    {
        TestBuf cert;
        return ssl_get_peer_cert(fb()->ssl, &cert.b) == 1 ? cert.str() : "";
    }
};

// Owns a context built from files in the certificate directory; a nullptr name is passed on as
// nullptr. The temporary path strings live until ssl_init has returned. p is null when loading
// failed, which the tests assert against where a later step would hide it.
struct Info {
    sslinfo_t *p;
    Info(const char *keyfile, const char *cafile, int min_proto = 0,
         const char *password = nullptr)
        : p(ssl_init(keyfile != nullptr ? g_certs->path(keyfile).c_str() : nullptr, password,
                     cafile != nullptr ? g_certs->path(cafile).c_str() : nullptr, min_proto))
    {
    }
    ~Info() { sslinfo_free(p); }
};

// Our server and our client over loopback: the server side runs in a thread and hands
// its connection to serve() once the handshake is over (nullptr when it failed).
struct Pair {
    Listener l;
    // Set by the server thread, like server_ok, so both are read after join(), or from within
    // serve on that same thread.
    std::unique_ptr<Conn> server;
    std::unique_ptr<Conn> client;
    bool server_ok = false;
    bool client_ok = false;
    std::thread t;

    // Returns when the client's handshake is over, while serve may still be running in the thread.
    // The lambda keeps this, so the pair must stay where it is until join(). The client connects
    // without waiting for the thread, since the listener already queues connections.
    template <typename F>
    void run(sslinfo_t *sinfo, sslinfo_t *cinfo, const char *host, F serve)
    {
        t = std::thread([this, sinfo, serve] {
            server = std::make_unique<Conn>(l.accept_one());
            server_ok = server->tls(sinfo, 0);
            serve(server_ok ? server.get() : nullptr);
        });
        client = std::make_unique<Conn>(connect_loopback(l.port));
        client_ok = client->tls(cinfo, 1, host);
    }
    // The joinable check lets a test join early and the destructor call this again.
    void join()
    {
        if (t.joinable())
            t.join();
    }
    // A failed ASSERT returns from the test with the thread still running. Joining here lets it
    // finish before the members it uses go away, and avoids the process termination that
    // destroying a joinable std::thread causes.
    ~Pair() { join(); }
};

// A child process with its standard input and output on pipes; stopped by its pid.
struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    std::string seen;

    // pin feeds the child's standard input, pout takes its output. argv holds pointers into the
    // strings of args, which stay valid up to the exec. If the exec fails, _exit leaves without
    // running the test program's exit handlers or flushing its copied buffers a second time.
    explicit Child(const std::vector<std::string> &args)
    {
        int pin[2], pout[2];
        if (pipe(pin) != 0 || pipe(pout) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(pin[0], 0);
            dup2(pout[1], 1);
            // Errors share the pipe with normal output, so they land in seen and appear in the
            // failure message.
            dup2(pout[1], 2);
            close(pin[1]);
            close(pout[0]);
            std::vector<char *> argv;
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        // The parent drops its copies of the child's ends. Otherwise a read of out would never see
        // the end of the output after the child exits.
        close(pin[0]);
        close(pout[1]);
        in = pin[1];
        out = pout[0];
    }
    ~Child()
    {
        // The check matters because kill with pid -1 signals all processes this user may signal.
        // The waitpid that follows blocks until the child has ended and leaves no zombie.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        close(in);
        close(out);
    }
    // Reads the output until found(output) holds (true) or 10 seconds pass.
    bool wait_for(const std::function<bool(const std::string &)> &found)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            // Tested before polling, since the text may already have arrived with an earlier call.
            // seen keeps growing across calls, so found gets the whole output so far and not just
            // the newest piece.
            if (found(seen))
                return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{out, POLLIN, 0};
            // A time-out and an interrupted poll both go round again; the remaining time is worked
            // out anew, so the total stays bounded.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[1024];
            ssize_t n = read(out, buf, sizeof buf);
            // The child closed its output, so no more text can come and the answer is final.
            if (n <= 0)
                return found(seen);
            seen.append(buf, static_cast<size_t>(n));
        }
    }
};

class SslTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A write to a socket or pipe whose reader has gone then returns an error instead of
        // killing the whole test program, which the tests with failing handshakes depend on.
        signal(SIGPIPE, SIG_IGN);
        g_certs = new Certs();
    }
    static void TearDownTestSuite()
    {
        delete g_certs;
        g_certs = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(g_certs->ok()) << "making test certificates failed";
        // The log server starts before the capture because lines are captured while one runs.
        logs.start();
        log_capture();
    }
    TempLogServer logs;
};

}  // namespace

TEST_F(SslTest, OurServerAndClientVerifyEachOtherAndCarryData)
{
    Info sinfo("server.pem", "ca.pem");
    Info cinfo("client.pem", "ca.pem");
    ASSERT_NE(sinfo.p, nullptr);
    ASSERT_NE(cinfo.p, nullptr);
    // A megabyte in one write: the server's descriptor is non-blocking, so the write must
    // wait for the socket to drain instead of failing part way.
    std::string big(1 << 20, '\0');
    // The pattern repeats every 23 bytes, which does not divide a power of two, so lost or
    // repeated blocks show up: a shift of 16384 bytes moves it by 16384 - 712 * 23 = 8 letters.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>('a' + i % 23);
    std::string server_got, client_cert_seen;
    Pair pair;
    pair.run(sinfo.p, cinfo.p, "localhost", [&](Conn *c) {
        if (c == nullptr)
            return;
        server_got = c->line();
        client_cert_seen = c->peer();
        // A small send buffer fills quickly, which forces the megabyte write to wait many times.
        int small = 4096;
        setsockopt(c->fb()->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        fd_write(c->FD, big.data(), static_cast<int>(big.size()));
    });
    ASSERT_TRUE(pair.client_ok);
    std::string version = pair.client->version.str();
    EXPECT_EQ(version.rfind("TLSv1.3: TLS_", 0), 0u) << version;
    // "TLSv1.3: " is 9 characters long, so the search starts at the cipher name and proves that no
    // space or newline follows it.
    EXPECT_EQ(version.find_first_of(" \n", 9), std::string::npos) << version;
    EXPECT_EQ(fd_write(pair.client->FD, "hello\n", -1), 0);
    std::string got(big.size(), '\0');
    deadline_t d;
    deadline_init(100, &d);
    int n = xbreadt(pair.client->fb(), got.data(), static_cast<int>(got.size()), &d);
    // The strings filled by the server thread are compared below, so the thread has to be finished
    // first.
    pair.join();
    EXPECT_TRUE(pair.server_ok);
    EXPECT_EQ(server_got, "hello");
    ASSERT_EQ(n, static_cast<int>(big.size()));
    EXPECT_TRUE(got == big);
    EXPECT_EQ(pair.client->peer(), g_certs->fingerprint("server.crt"));
    EXPECT_EQ(client_cert_seen, g_certs->fingerprint("client.crt"));
    EXPECT_EQ(pair.server->version.str(), pair.client->version.str());
    EXPECT_TRUE(captured_lines().empty());
}

// The server echoes line by line while the client writes in one thread and reads in another, so
// both directions of one session are in use at the same time. A longest line has 9 + 200 = 209
// characters, which fits the 256-byte buffer of Conn::line.
TEST_F(SslTest, OneThreadReadsWhileAnotherWritesTheSameSession)
{
    Info sinfo("server.pem", nullptr);
    Info cinfo(nullptr, "ca.pem");
    const int lines = 300;
    Pair pair;
    pair.run(sinfo.p, cinfo.p, "localhost", [&](Conn *c) {
        for (int i = 0; c != nullptr && i < lines; i++) {
            // line() strips the newline, so it is put back for the echo.
            std::string l = c->line() + "\n";
            if (fd_write(c->FD, l.data(), static_cast<int>(l.size())) != 0)
                break;
        }
    });
    ASSERT_TRUE(pair.client_ok);
    std::thread writer([&] {
        for (int i = 0; i < lines; i++) {
            std::string l = "line " + std::to_string(i) + " " + std::string(200, 'x') + "\n";
            if (fd_write(pair.client->FD, l.data(), static_cast<int>(l.size())) != 0)
                break;
        }
    });
    int good = 0;
    for (int i = 0; i < lines; i++)
        if (pair.client->line() == "line " + std::to_string(i) + " " + std::string(200, 'x'))
            good++;
    writer.join();
    pair.join();
    EXPECT_EQ(good, lines);
}

// A TLS write that finds the socket full waits for room: a peer that reads gets every
// byte, a peer that takes nothing fails the write at the handle's write time-out.
TEST_F(SslTest, LargeWriteWaitsForRoomUntilTheTimeout)
{
    Info sinfo("server.pem", nullptr);
    Info cinfo(nullptr, "ca.pem");
    std::string data(4 << 20, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7 % 251);
    for (bool reads : {true, false}) {
        SCOPED_TRACE(reads);
        std::atomic<bool> done{false};
        std::string got;
        Pair pair;
        pair.run(sinfo.p, cinfo.p, "localhost", [&](Conn *c) {
            if (c == nullptr)
                return;
            // The peer that takes nothing must still keep its connection open, or the write would
            // fail on a closed connection and not on the time-out. It waits for done, with 30
            // seconds as the upper limit.
            if (!reads) {
                wait_until([&] { return done.load(); }, std::chrono::seconds(30));
                return;
            }
            TestBuf vb;
            deadline_t d;
            deadline_init(300, &d);
            if (fd_read_until(c->FD, &vb.b, 0x80, (int)data.size(), &d) == (int)data.size())
                got = vb.str();
        });
        ASSERT_TRUE(pair.client_ok);
        ZOVSocket *fb = pair.client->fb();
        int small = 4096;
        ASSERT_EQ(setsockopt(fb->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        char c;
        EXPECT_EQ(xbreadt(fb, &c, 1, nullptr), -1);  // non-blocking from here on
        // The unit is tenths of a second: 3 gives the 300 ms that the test demands below as the
        // least time taken.
        if (!reads)
            fb->write_timeout = 3;
        auto start = std::chrono::steady_clock::now();
        int rc = xbwrite(fb, data.data(), (int)data.size());
        auto took = std::chrono::steady_clock::now() - start;
        // Set before the join, which would otherwise sit out the silent server's 30-second wait.
        done = true;
        pair.join();
        if (reads) {
            EXPECT_EQ(rc, (int)data.size());
            EXPECT_TRUE(got == data) << "received " << got.size() << " bytes";
        } else {
            // Either an error or a partial count is accepted, as long as the write does not claim
            // the full size.
            EXPECT_NE(rc, (int)data.size());
            EXPECT_GE(took, std::chrono::milliseconds(300));
            EXPECT_LT(took, std::chrono::seconds(3));
        }
    }
}

// Each case runs one handshake and compares both verdicts separately, because they can differ: a
// client whose certificate the server refuses still reports success. A server context without a CA
// file accepts clients that show no certificate, as the case dialled by address proves.
TEST_F(SslTest, RefusedPeers)
{
    struct Case {
        const char *what;
        const char *skey, *sca;   // server context
        const char *ckey, *cca;   // client context
        const char *host;         // dialled name
        bool client_ok, server_ok;
    } cases[] = {
        {"server from another CA", "self.pem", nullptr, "client.pem", "ca.pem", "localhost",
         false, false},
        // The CA applies to a client without a certificate of its own, too.
        {"CA without key file", "self.pem", nullptr, nullptr, "ca2.pem", "localhost", false,
         false},
        {"certificate of another host", "server.pem", nullptr, nullptr, "ca.pem",
         "other.example", false, false},
        {"dialled by address", "server.pem", nullptr, nullptr, "ca.pem", "127.0.0.1", true, true},
        // Without a CA file the system's trust store decides, and it knows no test CA.
        {"no CA file", "server.pem", nullptr, nullptr, nullptr, "localhost", false, false},
        {"self-signed without a CA file", "self.pem", nullptr, "client.pem", nullptr,
         "localhost", false, false},
        {"no host name to check", "server.pem", nullptr, nullptr, "ca.pem", "", false, false},
        {"client without certificate", "server.pem", "ca.pem", nullptr, "ca.pem", "localhost",
         true, false},
        {"client from another CA", "server.pem", "ca.pem", "client2.pem", "ca.pem", "localhost",
         true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Info sinfo(c.skey, c.sca);
        Info cinfo(c.ckey, c.cca);
        ASSERT_NE(sinfo.p, nullptr);
        ASSERT_NE(cinfo.p, nullptr);
        Pair pair;
        // With TLS 1.3 the client finishes before the server has checked its certificate.
        pair.run(sinfo.p, cinfo.p, c.host, [](Conn *) {});
        pair.join();
        EXPECT_EQ(pair.client_ok, c.client_ok);
        EXPECT_EQ(pair.server_ok, c.server_ok);
    }
}

TEST_F(SslTest, ReplacedCaFileTakesEffectWithoutRestart)
{
    // A copy of its own, so that rewriting it leaves the shared ca.pem alone for the other tests.
    std::string trust = g_certs->path("trust.pem");
    write_file(trust, read_file(g_certs->path("ca.pem")));
    Info sinfo("server.pem", "trust.pem");
    Info first("client.pem", "ca.pem");
    Info second("client2.pem", "ca.pem");
    // Both clients trust ca.pem, which signed the server's certificate, so the result turns on
    // whether the server accepts the client's certificate. The server context stays the same
    // throughout, and that is the point of the test.
    auto accepted = [&](sslinfo_t *client) {
        Pair pair;
        pair.run(sinfo.p, client, "localhost", [](Conn *) {});
        pair.join();
        return pair.server_ok;
    };
    EXPECT_TRUE(accepted(first.p));
    EXPECT_FALSE(accepted(second.p));

    write_file(trust, read_file(g_certs->path("ca2.pem")));
    // Puts the modification time 10 seconds ahead, so the change is visible even when the rewrite
    // falls within the same second as the first version.
    struct timespec times[2] = {{time(nullptr) + 10, 0}, {time(nullptr) + 10, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, trust.c_str(), times, 0), 0);
    EXPECT_TRUE(accepted(second.p));
    // The new file replaces the old set: the first CA is trusted no more.
    EXPECT_FALSE(accepted(first.p));

    // A file that no longer loads keeps the set in use.
    write_file(trust, "not a certificate\n");
    // 20 seconds ahead, so the time also differs from the one set for the second version. Without
    // that the broken file might go unnoticed and the check below would prove nothing.
    times[0].tv_sec = times[1].tv_sec = time(nullptr) + 20;
    ASSERT_EQ(utimensat(AT_FDCWD, trust.c_str(), times, 0), 0);
    EXPECT_TRUE(accepted(second.p));
}

TEST_F(SslTest, KeyFiles)
{
    // The bare names in the table go straight to ssl_init and not through Info, so they are found
    // by way of this variable.
    EnvGuard zovdir("ZOVDIR", g_certs->dir().c_str());
    // Kept in variables because the table stores pointers into these strings.
    std::string enc = g_certs->path("enc.pem");
    std::string mismatch = g_certs->path("mismatch.pem");
    struct Case {
        const char *keyfile, *password, *cafile;
        std::string log;  // a line that the failure must log; "" for success
    } cases[] = {
        {"server.pem", nullptr, "ca.pem", ""},  // relative to ZOVDIR
        {enc.c_str(), "secret", nullptr, ""},
        {nullptr, nullptr, nullptr, ""},
        {enc.c_str(), "wrong", nullptr, "Could not read the private key from file `" + enc},
        // No password: refused, not asked for on a terminal.
        {enc.c_str(), nullptr, nullptr, "Could not read the private key from file `" + enc},
        {mismatch.c_str(), nullptr, nullptr,
         "ssl_use_keyfile: Private key in file `" + mismatch + "' is invalid.\n"},
        {"missing.pem", nullptr, nullptr,
         "ssl_use_keyfile: Read cert failed " + g_certs->path("missing.pem")},
        {"server.pem", nullptr, "missing-ca.pem",
         "ssl_use_keyfile: SSL_CTX_load_verify_locations `" + g_certs->path("missing-ca.pem") +
             "' failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.keyfile != nullptr ? c.keyfile : "(none)") + " " +
                     (c.password != nullptr ? c.password : "(none)"));
        // Starts a new capture for each case, so lines of an earlier failure cannot satisfy or
        // spoil this one.
        log_capture();
        sslinfo_t *info = ssl_init(c.keyfile, c.password, c.cafile, 0);
        std::string lines;
        for (const auto &l : captured_lines())
            lines += l;
        // Success must also be silent. A failure has to contain the expected text, but may log
        // more around it.
        if (c.log.empty()) {
            EXPECT_NE(info, nullptr);
            EXPECT_EQ(lines, "");
        } else {
            EXPECT_EQ(info, nullptr);
            EXPECT_TRUE(contains(lines, c.log)) << lines;
        }
        sslinfo_free(info);
    }

    // The decrypted key serves a handshake.
    Info sinfo("enc.pem", nullptr, 0, "secret");
    Info cinfo(nullptr, "ca.pem");
    Pair pair;
    std::string got;
    pair.run(sinfo.p, cinfo.p, "localhost", [&](Conn *c) {
        if (c != nullptr)
            got = c->line();
    });
    ASSERT_TRUE(pair.client_ok);
    EXPECT_EQ(fd_write(pair.client->FD, "over enc\n", -1), 0);
    pair.join();
    EXPECT_EQ(got, "over enc");
}

TEST_F(SslTest, SilentClientIsDroppedQuietlyOnStop)
{
    Info sinfo("server.pem", nullptr);
    Listener l;
    // The kernel completes the TCP connection, but nothing is ever sent on it, so the server's
    // handshake waits for a first message that does not come.
    int raw = connect_loopback(l.port);
    Conn server(l.accept_one());
    std::atomic<int> asked{0};
    // Without captures the lambda converts to a plain function pointer, so the counter travels
    // through obj. Returning 1 asks for the stop, and a count of 1 afterwards shows that the first
    // answer was obeyed.
    auto stop = [](void *obj) {
        ++*static_cast<std::atomic<int> *>(obj);
        return 1;
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(server.tls(sinfo.p, 0, nullptr, stop, &asked));
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(asked.load(), 1);
    // One one-second wait before the stop is asked.
    EXPECT_LT(secs, 10.0);
    EXPECT_EQ(server.fb()->ssl, nullptr);
    EXPECT_TRUE(captured_lines().empty());
    // Closed last, so the handshake above ended because of the stop and not because the client
    // went away.
    close(raw);
}

TEST_F(SslTest, BrokenRecordsFromThePeerEndTheReadAtOnce)
{
    Info sinfo("server.pem", nullptr);
    Info cinfo(nullptr, "ca.pem");
    // The connection stays open unless the case closes it: a read that took the broken
    // record for an incomplete one would wait for the deadline.
    struct Case {
        // The headers contain zero bytes, so their length 5 is given explicitly; a plain C string
        // would end early. The last two header bytes are the record length: 0x0020 is the 32 bytes
        // that follow, while 0x0100 promises 256 and just 10 come.
        std::string bytes;
        bool close;
    } cases[] = {
        // Application data that does not decrypt.
        {std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'A'), false},
        // A length beyond any record the protocol allows.
        {std::string("\x17\x03\x03\xff\xff", 5) + std::string(64, 'B'), false},
        // A record cut short by the end of the connection.
        {std::string("\x17\x03\x03\x01\x00", 5) + std::string(10, 'C'), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes.size());
        Pair pair;
        pair.run(sinfo.p, cinfo.p, "localhost", [&c](Conn *server) {
            if (server == nullptr)
                return;
            // Straight onto the socket, around the session.
            EXPECT_EQ(write(server->fb()->fd, c.bytes.data(), c.bytes.size()),
                      static_cast<ssize_t>(c.bytes.size()));
            // The connection object stays in the pair after serve returns, so the descriptor
            // remains open unless this ends the sending direction.
            if (c.close)
                shutdown(server->fb()->fd, SHUT_WR);
        });
        ASSERT_TRUE(pair.client_ok);
        char buf[100];
        deadline_t d;
        deadline_init(100, &d);
        auto start = std::chrono::steady_clock::now();
        // -2 reports a broken or ended connection, unlike the -1 that a read gets when nothing has
        // arrived yet.
        EXPECT_EQ(xbreadt(pair.client->fb(), buf, sizeof buf, &d), -2);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  5.0);
        pair.join();
    }
}

TEST_F(SslTest, OurClientAgainstOpensslServer)
{
    struct Case {
        const char *version_flag;  // s_server's protocol
        // The protocol's own version numbers: 0x303 is TLS 1.2 and 0x304 is TLS 1.3, while 0 sets
        // no minimum here. The last case leaves no common version, so the handshake must fail.
        int min_proto;             // ours
        bool ok;
    } cases[] = {
        {"-tls1_3", 0, true},
        {"-tls1_2", 0x303, true},
        {"-tls1_2", 0x304, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version_flag);
        Info cinfo("client.pem", "ca.pem", c.min_proto);
        // Port 0 lets the tool find a free port, which it then prints. -Verify makes it demand our
        // client certificate, and -rev sends each line back reversed, so "hello" returns as
        // "olleh".
        Child server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                      g_certs->path("server.pem"), "-CAfile", g_certs->path("ca.pem"), "-Verify",
                      "1", "-verify_return_error", "-rev", c.version_flag});
        // "ACCEPT 127.0.0.1:PORT" once it listens.
        int port = 0;
        ASSERT_TRUE(server.wait_for([&](const std::string &out) {
            size_t a = out.find("ACCEPT ");
            size_t nl = a == std::string::npos ? a : out.find('\n', a);
            // Waits for the end of the line, because a read can stop in the middle of the port
            // number and a shortened one would be taken for the real port.
            if (nl == std::string::npos)
                return false;
            port = atoi(out.c_str() + out.rfind(':', nl) + 1);
            return true;
        })) << server.seen;
        Conn conn(connect_loopback(port));
        ASSERT_EQ(conn.tls(cinfo.p, 1), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(fd_write(conn.FD, "hello\n", -1), 0);
        EXPECT_EQ(conn.line(), "olleh");
        EXPECT_EQ(conn.peer(), g_certs->fingerprint("server.crt"));
    }
}

TEST_F(SslTest, OurServerAgainstOpensslClient)
{
    Info sinfo("server.pem", "ca.pem");
    struct Case {
        const char *cert;  // the client's certificate
        bool ok;
    } cases[] = {{"client.pem", true}, {"client2.pem", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cert);
        Listener l;
        std::string got;
        bool server_ok = false;
        // The server runs in a thread because its handshake blocks until the client process talks.
        // The port is already listening, so the client may start before accept_one is reached.
        std::thread t([&] {
            Conn conn(l.accept_one());
            server_ok = conn.tls(sinfo.p, 0);
            if (!server_ok)
                return;
            got = conn.line();
            fd_write(conn.FD, "pong\n", -1);
        });
        Child client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(l.port),
                      "-servername", "localhost", "-verify_hostname", "localhost", "-CAfile",
                      g_certs->path("ca.pem"), "-verify_return_error", "-cert",
                      g_certs->path(c.cert), "-quiet"});
        // The pipe holds the line until the client has finished its handshake and reads its input.
        EXPECT_EQ(write(client.in, "ping\n", 5), 5);
        t.join();
        EXPECT_EQ(server_ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(got, "ping");
            // The server thread has ended by now, but the client process may not have printed the
            // answer yet, so its output is awaited.
            EXPECT_TRUE(client.wait_for([](const std::string &out) { return contains(out, "pong"); })) << client.seen;
        }
    }
}

TEST(SslDigest, Sha256)
{
    struct Case {
        std::string in, hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto &c : cases) {
        unsigned char d[32];
        ssl_sha256_digest(c.in.data(), c.in.size(), d);
        // 64 digits and a terminator. Each snprintf writes two digits and a terminator that the
        // next one overwrites; the last starts at 62 and ends the string at index 64. The %02x
        // keeps leading zeros, such as the "01" in the digest of "abc".
        char hex[65];
        for (int i = 0; i < 32; i++)
            snprintf(hex + 2 * i, 3, "%02x", d[i]);
        EXPECT_EQ(std::string(hex), c.hex) << c.in;
    }
}
