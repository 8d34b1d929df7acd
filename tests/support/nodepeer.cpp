/*
 * Runs a script under node as a child process and talks to it over two pipes in lines of text.
 * start() forks and wires the pipes, send() writes a line, and expect() takes its lines from
 * line(), which cuts them out of buffered as bytes arrive. Both readers work against a deadline,
 * so a silent child cannot block them for good.
 */
#include "support/nodepeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/testutil.h"

bool node_installed()
{
    return system("command -v node >/dev/null 2>&1") == 0;
}

static std::string peers_dir()
{
    const char *src = getenv("ZOV_TEST_SRCDIR");
    return std::string(src != nullptr ? src : ".") + "/tests/peers";
}

NodePeer::~NodePeer()
{
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    // The guard matters: kill() with pid -1 would signal every process it may reach.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

bool NodePeer::start(const std::string &script, const std::vector<std::string> &args)
{
    int pin[2], pout[2];
    if (pipe(pin) != 0 || pipe(pout) != 0)
        return false;
    std::string path = peers_dir() + "/" + script;
    std::string dir = peers_dir();
    pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        dup2(pin[0], 0);
        dup2(pout[1], 1);
        close(pin[0]);
        close(pin[1]);
        close(pout[0]);
        close(pout[1]);
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        std::vector<char *> argv;
        argv.push_back((char *)"node");
        argv.push_back((char *)path.c_str());
        for (const std::string &a : args)
            argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execvp("node", argv.data());
        // Reached only when exec fails. start() still returns true in the parent, and the failure
        // shows as the end of the child's output.
        _exit(127);
    }
    // With a copy of the child's write end left open here, read() would never report the end of
    // its output.
    close(pin[0]);
    close(pout[1]);
    in = pin[1];
    out = pout[0];
    // This holds for the whole process: writing to a child that has exited then fails with an
    // error, which ends send(), instead of killing the test program.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

std::string NodePeer::listen(const std::string &script, const std::vector<std::string> &args)
{
    if (!start(script, args))
        return "";
    // A timeout gives an empty map, in which the lookup makes an empty port.
    return expect("listening")["port"];
}

void NodePeer::send(const std::string &text)
{
    std::string l = text + "\n";
    size_t done = 0;
    while (done < l.size()) {
        ssize_t w = write(in, l.data() + done, l.size() - done);
        if (w <= 0)
            return;
        done += (size_t)w;
    }
}

bool NodePeer::line(std::string *text, std::chrono::milliseconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Buffered text is searched before the clock is checked, so lines that arrived in one read
        // come out one by one, even after the output has ended.
        size_t nl = buffered.find('\n');
        if (nl != std::string::npos) {
            *text = buffered.substr(0, nl);
            buffered.erase(0, nl + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p = {out, POLLIN, 0};
        if (poll(&p, 1, (int)left.count()) <= 0)
            continue;
        char buf[4096];
        ssize_t r = read(out, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            closed = true;
            return false;
        }
        buffered.append(buf, (size_t)r);
    }
}

std::map<std::string, std::string> NodePeer::expect(const std::string &word,
                                                    std::chrono::milliseconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    std::string text;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // Skipped lines use up the same limit; it does not start anew for each.
        if (left.count() <= 0 || !line(&text, left))
            return {};
        std::istringstream fields(text);
        std::string first;
        fields >> first;
        if (first != word)
            continue;
        std::map<std::string, std::string> m;
        m[""] = first;
        std::string f;
        // "listening port=2775" gives port the value 2775. The split is at the first '=', and a
        // field without one is dropped.
        while (fields >> f) {
            size_t eq = f.find('=');
            if (eq != std::string::npos)
                m[f.substr(0, eq)] = f.substr(eq + 1);
        }
        return m;
    }
}
