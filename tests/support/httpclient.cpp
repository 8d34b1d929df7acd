/*
 * Runs other programs for a test and speaks raw HTTP to a loopback port. run_program() collects a
 * child's output through pipes under one deadline, shell_output() does so through a shell, and
 * ChildProgram keeps a child running beside the test. RawHttp gathers what its socket gives in
 * buffered_: fill() appends to it, line() and bytes() take from its front, and read_reply() builds
 * a reply from those two. Bytes past the end of a reply stay buffered for the next read_reply().
 * connect() or attach() must come before any of them.
 */
#include "support/httpclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

bool program_installed(const std::string &name)
{
    const char *path = getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    // An empty entry, as in "/usr/bin::/bin", is skipped here, though a shell would take it as the
    // current directory.
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

bool system_program_installed(const std::string &name)
{
    return program_installed(name) || access(("/usr/sbin/" + name).c_str(), X_OK) == 0;
}

// In a forked child: runs argv, or ends the child when it cannot.
[[noreturn]] static void exec_argv(const std::vector<std::string> &argv)
{
    // The pointers borrow the strings of argv, which live until the exec replaces the process.
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit rather than exit, so that the child neither runs the test program's exit handlers nor
    // flushes its copied stdio buffers. run_program() then reports code 127.
    _exit(127);
}

std::string shell_output(const std::string &cmd, int *status)
{
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    // This is a wait status, not an exit code: on Linux a command ending with 3 gives 768, and
    // WEXITSTATUS gets the 3 back. When popen fails, *status is left as the caller set it.
    int rc = pclose(p);
    if (status != nullptr)
        *status = rc;
    return out;
}

ChildProgram::ChildProgram(const std::vector<std::string> &argv)
{
    if (argv.empty())
        return;
    // A failed fork leaves -1 in pid. In the child exec_argv never returns, so no test code and no
    // destructor runs there.
    pid = fork();
    if (pid == 0)
        exec_argv(argv);
}

ChildProgram::~ChildProgram()
{
    // The check matters beyond a child that did not start: kill with 0 would signal the whole
    // process group, and with -1 every process it may reach.
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

ProgramRun run_program(const std::vector<std::string> &argv, const std::string &input,
                       std::chrono::milliseconds limit)
{
    ProgramRun run;
    int in[2], out[2], err[2];
    // Close-on-exec drops the child's copies of the pipe ends, while the dup2 copies on 0, 1 and 2
    // stay open. Otherwise the child would hold the write end of its own input and never see it
    // end.
    if (argv.empty() || pipe2(in, O_CLOEXEC) != 0)
        return run;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return run;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        exec_argv(argv);
    }
    // While the parent still held the write ends, reading the output would never reach its end and
    // the loop below would run until the limit.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return run;
    }
    // A blocking write of a large input could wait on a child that is itself waiting for its full
    // output pipe to be read.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    auto end = std::chrono::steady_clock::now() + limit;
    bool timedout = false;
    int open_fds = 2;
    // Counts only the two output pipes: the run is over when both have ended, even if the child
    // left some of its input unread.
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedout = true;
            break;
        }
        // poll passes over a negative descriptor, so an output that has ended may stay in the
        // array as -1.
        struct pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        if (poll(p, in[1] >= 0 ? 3 : 2, (int)left.count()) < 0)
            continue;
        if (in[1] >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(in[1], input.data() + written, input.size() - written);
            if (n > 0)
                written += (size_t)n;
            if (n < 0 || written == input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            // A hang-up can be reported while bytes are still in the pipe, so only a read that
            // gives nothing closes it.
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buf, (size_t)n);
            } else {
                close(i == 0 ? out[0] : err[0]);
                (i == 0 ? out[0] : err[0]) = -1;
                open_fds--;
            }
        }
    }
    // After a timeout some of these are still open; after a normal end the outputs are already -1.
    for (int fd : {in[1], out[0], err[0]})
        if (fd >= 0)
            close(fd);
    if (timedout)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    run.code = !timedout && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

RawHttp::~RawHttp()
{
    if (fd_ >= 0)
        close(fd_);
}

bool RawHttp::connect(int port)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0;
}

bool RawHttp::send(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a
        // SIGPIPE that would end the test program.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

int RawHttp::fill(std::chrono::steady_clock::time_point end)
{
    // The end is a point in time, not a duration, so the many calls behind one reply share a
    // single limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return -1;
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, (int)left.count()) <= 0)
        return -1;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // A receive error, such as a reset, counts as the end of the stream too.
    if (n <= 0)
        return 0;
    buffered_.append(buf, (size_t)n);
    return 1;
}

bool RawHttp::line(std::string *text, std::chrono::steady_clock::time_point end)
{
    for (;;) {
        size_t lf = buffered_.find("\r\n");
        if (lf != std::string::npos) {
            *text = buffered_.substr(0, lf);
            buffered_.erase(0, lf + 2);
            return true;
        }
        // A line not yet complete stays in buffered_, so a failure here loses no bytes.
        if (fill(end) <= 0)
            return false;
    }
}

bool RawHttp::bytes(size_t n, std::string *to, std::chrono::steady_clock::time_point end)
{
    // Nothing is taken until all n bytes are there; with n = 0 it succeeds without reading.
    while (buffered_.size() < n)
        if (fill(end) <= 0)
            return false;
    to->append(buffered_, 0, n);
    buffered_.erase(0, n);
    return true;
}

bool RawHttp::read_reply(RawReply *reply, std::chrono::milliseconds limit)
{
    *reply = RawReply();
    auto end = std::chrono::steady_clock::now() + limit;
    // Built apart and copied out only when complete, so the caller never sees half a reply.
    RawReply r;
    if (!line(&r.statusline, end) || r.statusline.compare(0, 5, "HTTP/") != 0 ||
        r.statusline.size() < 12)
        return false;
    // "HTTP/1.1 200" is 12 characters long, the least accepted above, and its status begins at
    // index 9.
    r.status = atoi(r.statusline.c_str() + 9);
    std::string h;
    for (;;) {
        if (!line(&h, end))
            return false;
        if (h.empty())
            break;
        size_t colon = h.find(':');
        if (colon == std::string::npos)
            return false;
        std::string name = h.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return (char)tolower(c); });
        size_t v = h.find_first_not_of(' ', colon + 1);
        // A header that comes twice keeps only its last value.
        r.headers[name] = v == std::string::npos ? "" : h.substr(v);
    }
    if (r.headers.count("transfer-encoding") && r.headers["transfer-encoding"] == "chunked") {
        r.chunked = true;
        for (;;) {
            std::string size;
            if (!line(&size, end))
                return false;
            // The size is hexadecimal, so "1a" means 26 bytes; strtoul stops at a ";" that begins
            // a chunk extension.
            size_t n = strtoul(size.c_str(), nullptr, 16);
            if (n == 0) {
                // The empty line must follow the last chunk directly: a reply with trailer fields
                // is refused.
                if (!line(&size, end) || !size.empty())
                    return false;
                break;
            }
            // The size does not count the CR LF after the data: in "5\r\nhello\r\n" five bytes go
            // to the body and two are checked here.
            std::string crlf;
            if (!bytes(n, &r.body, end) || !bytes(2, &crlf, end) || crlf != "\r\n")
                return false;
        }
    } else if (r.headers.count("content-length")) {
        if (!bytes(strtoul(r.headers["content-length"].c_str(), nullptr, 10), &r.body, end))
            return false;
    }
    *reply = r;
    return true;
}

bool RawHttp::closed(std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    // Bytes buffered before the call, left behind by an earlier reply, do not count against the
    // server; only new ones do.
    size_t had = buffered_.size();
    for (;;) {
        int got = fill(end);
        if (got == 0)
            return buffered_.size() == had;
        if (got < 0 || buffered_.size() != had)
            return false;
    }
}
