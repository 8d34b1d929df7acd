/*
 * Makes TLS peers and password hashes for tests by running the openssl program through the shell
 * or as a forked child. tls_make_keyfile writes the certificate files that TlsPeerSession loads
 * and that can also serve as the keyfile of OpensslServer. The session runs both ends of a
 * handshake inside this process over a socket pair, while OpensslServer is a separate process
 * reached through a loopback port. Both start methods return an empty string on success and
 * otherwise a reason, and the destructors release whatever a start that stopped halfway had
 * acquired.
 */
#include "support/tlspeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "runtime/ssl.h"
#include "support/netutil.h"
#include "support/testutil.h"

bool openssl_installed()
{
    return std::system("openssl version >/dev/null 2>&1") == 0;
}

std::string openssl_passwd6(const std::string &password)
{
    // The password goes through standard input, so no quoting of it is needed.
    TempDir dir("passwd");
    std::string in = dir.path() + "/pw";
    write_file(in, password + "\n");
    // The shell opens the file only after popen has returned, so dir has to live until pclose has
    // waited for the command.
    std::string cmd = "openssl passwd -6 -stdin < '" + in + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return "";
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    // A failed command gives "" even if it had printed something, so a caller never takes partial
    // output for a hash.
    if (pclose(p) != 0)
        return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

bool tls_make_keyfile(const std::string &dir, const std::string &name, const std::string &san,
                      bool rsa)
{
    std::string names = !san.empty() ? san : "DNS:" + name + ",DNS:localhost,IP:127.0.0.1";
    std::string key = rsa ? "rsa:2048" : "ec -pkeyopt ec_paramgen_curve:P-256";
    // The steps are chained with &&, so one failing step makes the result false. The arguments
    // become shell text: dir and san must hold no single quote, and name must be a plain word.
    // -nodes leaves the key unencrypted, so nothing asks for a passphrase.
    std::string cmd = "cd '" + dir + "' && openssl req -x509 -newkey " + key +
                      " -nodes -keyout " + name + ".k -out " + name + ".crt -days 2 -subj /CN=" +
                      name + " -addext 'subjectAltName=" + names + "' >/dev/null 2>&1 && cat " +
                      name + ".crt " + name + ".k > '" + name + ".pem' && rm -f " + name + ".k";
    return std::system(cmd.c_str()) == 0;
}

std::string OpensslServer::start(const std::string &dir, const std::string &keyfile,
                                 const std::vector<std::string> &args)
{
    port_ = free_port();
    if (port_ <= 0)
        return "no free port";
    out_ = dir + "/s_server." + std::to_string(port_);
    int in[2];
    if (pipe(in) != 0)
        return "pipe failed";
    std::vector<std::string> argv = {"openssl", "s_server", "-quiet", "-accept",
                                     "127.0.0.1:" + std::to_string(port_), "-cert", keyfile};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
        int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in[0], 0);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char *> a;
        for (auto &x : argv)
            a.push_back(x.data());
        a.push_back(nullptr);
        execvp(a[0], a.data());
        // Reached only when exec fails; _exit leaves without running the exit handlers or flushing
        // the stdio buffers copied from the test process.
        _exit(127);
    }
    close(in[0]);
    // Stored before the fork result is checked, so the destructor closes the write end after a
    // failed fork too.
    stdin_ = in[1];
    if (pid_ < 0)
        return "fork failed";
    // A probe connection that sends nothing is one failed handshake to it; it goes on.
    bool up = wait_until(
        [&] {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons((uint16_t)port_);
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(fd, (sockaddr *)&sin, sizeof sin) == 0;
            close(fd);
            // A child that has already ended also stops the polling, so a bad option is reported
            // at once and not after 20 seconds.
            return ok || waitpid(pid_, nullptr, WNOHANG) != 0;
        },
        std::chrono::seconds(20));
    // If the poll stopped because waitpid reaped the child, the pid no longer exists and kill with
    // signal 0 fails; that tells an early exit from a successful connect.
    if (!up || kill(pid_, 0) != 0)
        return "s_server did not listen: " + received();
    return "";
}

// Reads the file anew on each call, so a later call can return more. Standard error goes to the
// same file, which is why start can quote it as the reason for a failure.
std::string OpensslServer::received() const
{
    return out_.empty() ? "" : read_file(out_);
}

OpensslServer::~OpensslServer()
{
    // The test keeps -1 away from kill, which would take it as every process the user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0)
        close(stdin_);
}

std::string TlsPeerSession::start(const std::string &dir)
{
    if (!tls_make_keyfile(dir, "tlsserver") || !tls_make_keyfile(dir, "tlsclient"))
        return "openssl cannot make the certificates";
    // The gateway's end asks for the client's certificate (its CA file is that certificate).
    server_ = ssl_init((dir + "/tlsserver.pem").c_str(), nullptr,
                       (dir + "/tlsclient.pem").c_str(), 0);
    client_ = ssl_init((dir + "/tlsclient.pem").c_str(), nullptr,
                       (dir + "/tlsserver.crt").c_str(), 0);
    if (server_ == nullptr || client_ == nullptr)
        return "ssl_init failed";
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0)
        return "socketpair failed";
    // A handshake needs answers from both ends, so the client's end runs in a second thread while
    // this one serves. peer_ may be read only after the join.
    std::thread t([this] {
        peer_ = ssl_new(client_, fds_[1], 1, "tlsserver", nullptr, nullptr, nullptr);
    });
    ours = ssl_new(server_, fds_[0], 0, nullptr, nullptr, nullptr, nullptr);
    t.join();
    if (ours == nullptr || peer_ == nullptr)
        return "the TLS handshake failed";
    TestBuf fp;
    if (ssl_get_peer_cert(ours, &fp.b) != 1)
        return "the gateway's end got no peer certificate";
    fingerprint = fp.str();
    return "";
}

TlsPeerSession::~TlsPeerSession()
{
    // The sessions go first, while their descriptors and the sslinfo_t they were made from still
    // exist.
    ssl_destroy(ours);
    ssl_destroy(peer_);
    for (int fd : fds_)
        if (fd >= 0)
            close(fd);
    sslinfo_free(server_);
    sslinfo_free(client_);
}
