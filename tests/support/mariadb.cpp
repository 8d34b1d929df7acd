// The test programs' MariaDB server.
#include "support/mariadb.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "support/netutil.h"

namespace {

const char *const kInstallDb = "/usr/bin/mariadb-install-db";
const char *const kServer = "/usr/sbin/mariadbd";
const char *const kAdmin = "/usr/bin/mariadb-admin";
const char *const kClient = "/usr/bin/mariadb";

// The children's environment: each server gets its own TMPDIR, since a starting server
// removes the temporary-table files it finds there, also those of a server of another
// test program. The locale is left out, as a fresh machine has none: what the servers and
// clients do must not depend on the one the tests happen to run under.
std::vector<std::string> child_env_strings;
std::vector<char *> child_env;

void set_child_env(const std::string &tmpdir)
{
    child_env_strings.clear();
    for (char **e = environ; *e != nullptr; e++)
        if (strncmp(*e, "TMPDIR=", 7) != 0 && strncmp(*e, "LANG=", 5) != 0 &&
            strncmp(*e, "LANGUAGE=", 9) != 0 && strncmp(*e, "LC_", 3) != 0)
            child_env_strings.push_back(*e);
    child_env_strings.push_back("TMPDIR=" + tmpdir);
    child_env.clear();
    for (std::string &e : child_env_strings)
        child_env.push_back(e.data());
    child_env.push_back(nullptr);
}

// Runs argv with stdout to out_path (or /dev/null) and stderr to err_path; its exit code,
// -1 when it could not run or died from a signal.
int run(const std::vector<std::string> &argv, const std::string &out_path,
        const std::string &err_path)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.empty() ? "/dev/null" : out_path.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execve(args[0], args.data(), child_env.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The end of a file, for a failure message.
std::string tail_of(const std::string &path)
{
    std::string text;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        fclose(f);
    }
    return text.size() > 600 ? text.substr(text.size() - 600) : text;
}

struct Holder {
    std::mutex lock;
    bool tried = false;
    bool ok = false;
    std::string why;
    pid_t pid = -1;
    std::string base;
    MariaDbServer server;

    ~Holder() { stop(); }

    // Ends the server and waits for it (SIGKILL after 20 s); the data stays.
    void stop_server()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pid = -1;
    }

    void stop()
    {
        stop_server();
        if (!base.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(base, ec);
            base.clear();
        }
    }

    // Whether the server's socket takes a connection: cheap enough to poll often.
    bool socket_listens()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (server.socket.size() >= sizeof a.sun_path) {
            close(fd);
            return false;
        }
        memcpy(a.sun_path, server.socket.c_str(), server.socket.size() + 1);
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }

    bool ping()
    {
        return run({kAdmin, "--no-defaults", "--socket=" + server.socket, "-uroot",
                    "--connect-timeout=2", "ping"},
                   "", base + "/admin.log") == 0;
    }

    // Starts mariadbd on the prepared directory and waits until it answers; false with the
    // reason in why when it ends or does not answer in time.
    bool launch()
    {
        std::string log = base + "/server.log";
        pid = fork();
        if (pid < 0) {
            why = "fork failed";
            return false;
        }
        if (pid == 0) {
            // A test program that is killed takes its server with it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int in = open("/dev/null", O_RDONLY);
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            std::string d = "--datadir=" + server.dir, s = "--socket=" + server.socket,
                        p = "--port=" + std::to_string(server.port);
            // The character set is given, not left to the build's default, so that tables
            // without one read the same on every machine.
            const char *argv[] = {kServer, "--no-defaults", "--user=root", d.c_str(), s.c_str(),
                                  p.c_str(), "--bind-address=127.0.0.1", "--skip-log-bin",
                                  "--character-set-server=latin1", "--collation-server=latin1_swedish_ci",
                                  nullptr};
            execve(kServer, const_cast<char **>(argv), child_env.data());
            _exit(127);
        }
        // Generous: on a loaded machine several test programs start their servers at once.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(socket_listens() && ping())) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                why = "mariadbd ended at start; its log: " + tail_of(log);
                return false;
            }
            if (std::chrono::steady_clock::now() > end) {
                why = "mariadbd did not answer within 60 s; its log: " + tail_of(log);
                stop_server();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    void start()
    {
        if (!mariadb_installed(&why))
            return;
        char tmpl[] = "/tmp/zovmariadbXXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            why = "mkdtemp failed";
            return;
        }
        base = tmpl;
        server.dir = base + "/data";
        std::filesystem::create_directory(base + "/tmp");
        set_child_env(base + "/tmp");
        server.socket = server.dir + "/s.sock";
        std::string log = base + "/server.log";
        if (run({kInstallDb, "--no-defaults", "--user=root", "--datadir=" + server.dir,
                 "--auth-root-authentication-method=socket", "--skip-test-db"},
                log, log) != 0) {
            why = "mariadb-install-db failed: " + tail_of(log);
            stop();
            return;
        }
        // Another program may take the chosen port before the server binds it: the server
        // then ends at once, and a new port is tried.
        for (int attempt = 0;; attempt++) {
            server.port = free_port();
            if (launch())
                break;
            if (attempt < 4 && why.find("Address already in use") != std::string::npos)
                continue;
            stop();
            return;
        }
        ok = true;
    }
};

Holder &holder()
{
    static Holder h;
    return h;
}

} // namespace

bool mariadb_installed(std::string *why)
{
    for (const char *bin : {kInstallDb, kServer, kAdmin, kClient})
        if (access(bin, X_OK) != 0) {
            if (why != nullptr)
                *why = std::string(bin) + " is not installed";
            return false;
        }
    return true;
}

const MariaDbServer *mariadb_server(std::string *why)
{
    Holder &h = holder();
    std::lock_guard<std::mutex> g(h.lock);
    if (!h.tried) {
        h.tried = true;
        h.start();
    }
    if (!h.ok) {
        if (why != nullptr)
            *why = h.why;
        return nullptr;
    }
    return &h.server;
}

int mariadb_stop()
{
    Holder &h = holder();
    std::lock_guard<std::mutex> g(h.lock);
    if (!h.ok)
        return -1;
    h.stop_server();
    return 0;
}

int mariadb_start(std::string *why)
{
    Holder &h = holder();
    std::lock_guard<std::mutex> g(h.lock);
    if (!h.ok || h.pid > 0) {
        if (why != nullptr)
            *why = h.ok ? "the server is running" : "no server was set up";
        return -1;
    }
    if (!h.launch()) {
        if (why != nullptr)
            *why = h.why;
        return -1;
    }
    return 0;
}

int mariadb_root_sql(const std::string &sql, std::string *out)
{
    const MariaDbServer *s = mariadb_server();
    if (s == nullptr)
        return -1;
    Holder &h = holder();
    std::string out_path = h.base + "/client.out";
    // The tests write their SQL in UTF-8; without a locale the client would take it as latin1
    // and the server would store every non-ASCII byte converted once more.
    int rc = run({kClient, "--no-defaults", "--default-character-set=utf8mb4", "--socket=" + s->socket,
                  "-uroot", "-N", "-B", "-e", sql},
                 out_path, h.base + "/client.log");
    if (out != nullptr) {
        FILE *f = fopen(out_path.c_str(), "r");
        out->clear();
        if (f != nullptr) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                out->append(buf, n);
            fclose(f);
        }
    }
    return rc;
}
