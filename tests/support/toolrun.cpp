/*
 * Runs a program with its standard output on a pipe and gathers that output and the way it ended.
 * start forks and leaves the pid and the pipe's read end in the object; finish drains the pipe,
 * then reaps the child, both under a single deadline. Between the two calls the test is free to
 * act as the program's peer. Standard error is not redirected and stays that of the test.
 */
#include "support/toolrun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/testutil.h"

ToolRun::~ToolRun()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (out >= 0)
        close(out);
}

bool ToolRun::start(const std::string &bin, const std::vector<std::string> &args,
                    const std::vector<std::string> &env)
{
    int p[2];
    if (pipe(p) != 0)
        return false;
    // Environment and argument arrays are built before the fork, so the child makes only plain
    // system calls before execve, even if the test has other threads. The pointers stay valid
    // because args and envs outlive the call.
    std::vector<std::string> envs = child_environment(env);
    std::vector<char *> argv{const_cast<char *>(bin.c_str())};
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (auto &e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        execve(bin.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held a write end, read would never report the end of the output.
    close(p[1]);
    out = p[0];
    return true;
}

ToolResult ToolRun::finish(std::chrono::milliseconds limit)
{
    ToolResult r;
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (out >= 0) {
        // The time left is worked out anew each round, so a program that keeps printing cannot
        // stretch the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd pfd = {out, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, (int)left.count()) <= 0)
            break;
        ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0)
            break;
        r.out.append(buf, (size_t)n);
    }
    if (pid > 0) {
        int status = 0;
        bool ended = false;
        // A program may close its output before it exits, hence the separate wait. If reading used
        // up the limit, this loop is skipped and the child is killed.
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
            poll(nullptr, 0, 10);
        }
        // A child killed here keeps code -1 and signal 0, which tells a timeout from a signal of
        // its own.
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        } else if (WIFEXITED(status)) {
            r.code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            r.signal = WTERMSIG(status);
        }
        // The pid is reaped and may be reused, so the destructor must not signal it.
        pid = -1;
    }
    return r;
}

ToolResult tool_run(const std::string &bin, const std::vector<std::string> &args,
                    const std::vector<std::string> &env, std::chrono::milliseconds limit)
{
    ToolRun run;
    if (!run.start(bin, args, env))
        return {};
    return run.finish(limit);
}
