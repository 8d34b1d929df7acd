#include "support/tlspeer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "runtime/ssl.h"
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
    std::string cmd = "openssl passwd -6 -stdin < '" + in + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return "";
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    if (pclose(p) != 0)
        return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

bool tls_make_keyfile(const std::string &dir, const std::string &name)
{
    std::string cmd = "cd '" + dir +
                      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                      "-nodes -keyout " + name + ".k -out " + name + ".c -days 2 -subj /CN=" +
                      name + " >/dev/null 2>&1 && cat " + name + ".c " + name + ".k > '" + name +
                      ".pem' && rm -f " + name + ".c " + name + ".k";
    return std::system(cmd.c_str()) == 0;
}

std::string TlsPeerSession::start(const std::string &dir)
{
    if (!tls_make_keyfile(dir, "tlsserver") || !tls_make_keyfile(dir, "tlsclient"))
        return "openssl cannot make the certificates";
    // The gateway's end asks for the client's certificate (its CA file is that certificate).
    server_ = ssl_init((dir + "/tlsserver.pem").c_str(), nullptr,
                       (dir + "/tlsclient.pem").c_str(), 0);
    client_ = ssl_init((dir + "/tlsclient.pem").c_str(), nullptr, nullptr, 0);
    if (server_ == nullptr || client_ == nullptr)
        return "ssl_init failed";
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0)
        return "socketpair failed";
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
    ssl_destroy(ours);
    ssl_destroy(peer_);
    for (int fd : fds_)
        if (fd >= 0)
            close(fd);
    sslinfo_free(server_);
    sslinfo_free(client_);
}
