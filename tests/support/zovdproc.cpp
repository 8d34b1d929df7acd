/*
 * Runs the daemon as a child with a directory and a shared memory key of its own, and cleans up
 * both process and segment after the test. A test writes server.cfg with config before it starts
 * the daemon with start_daemon, or with spawn for other arguments. TearDown acts on daemon_ alone:
 * spawn does not set it, so a caller of spawn stores the pid there or reaps the child itself.
 */
#include "support/zovdproc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

bool wait_exited(pid_t pid, std::chrono::milliseconds limit, int *code)
{
    int status = 0;
    bool done = wait_until(
        [&] {
            // An error other than EINTR, such as ECHILD, ends the wait as well, because asking
            // again could not succeed.
            pid_t r = waitpid(pid, &status, WNOHANG);
            return r == pid || (r < 0 && errno != EINTR);
        },
        limit);
    if (done && code != nullptr)
        *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return done;
}

int wait_exit(pid_t pid, std::chrono::milliseconds limit)
{
    int code = -1;
    if (!wait_exited(pid, limit, &code)) {
        // SIGKILL cannot be caught, so the blocking waitpid that follows gets its child.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return code;
}

// The key keeps the low 22 bits of the process id: keybase 0x5A000000 and pid 70000 (0x11170) give
// 0x5A011170. keybase must leave those bits clear, or different processes could get the same key.
ZovdProcess::ZovdProcess(const char *bin, const char *dirprefix, int keybase)
    : bin_(bin), dir_(dirprefix), key_(keybase | (getpid() & 0x3FFFFF))
{
}

void ZovdProcess::SetUp()
{
    std::filesystem::create_directory(dir_ / "log");
}

void ZovdProcess::TearDown()
{
    if (daemon_ > 0 && stop_at_teardown_) {
        kill(daemon_, SIGTERM);
        wait_exit(daemon_, std::chrono::seconds(20));
        daemon_ = -1;
    }
    if (daemon_ > 0) {
        kill(daemon_, SIGKILL);
        wait_exit(daemon_, std::chrono::seconds(20));
        daemon_ = -1;
    }
    // Size 0 without IPC_CREAT only looks the segment up. This comes after the daemon's end, since
    // one killed with SIGKILL cannot remove its segment itself.
    int id = shmget(key_, 0, 0);
    if (id >= 0)
        shmctl(id, IPC_RMID, nullptr);
}

void ZovdProcess::config(const std::string &lines)
{
    write_file(dir_ / "server.cfg", "SHMKEY=" + std::to_string(key_) + "\n" + lines);
}

std::string ZovdProcess::log(const std::string &file) const
{
    return read_file(dir_ / "log" / file);
}

bool ZovdProcess::segment_exists() const { return shmget(key_, 0, 0) >= 0; }

pid_t ZovdProcess::spawn(const std::vector<std::string> &args, const std::string &out,
                         const std::string &err, const std::vector<std::string> &env,
                         bool as_nobody)
{
    std::vector<std::string> own = {"ZOVDIR=" + dir_.path(),
                                    "ZOVLOGDIR=" + (dir_ / "log").string()};
    own.insert(own.end(), env.begin(), env.end());
    std::vector<std::string> env_s = child_environment(own);

    std::vector<std::string> argv_s = {bin_};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // The pointers are taken once the string vectors are complete, as growth would move the
    // strings. Building them before the fork spares the child any allocation, which could hang if
    // another thread held the heap's lock.
    std::vector<char *> argv, envp;
    for (std::string &a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int outfd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int errfd = err.empty() ? outfd : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The output files are opened before chdir, so relative names start from the caller's
        // directory; a relative bin_ would be looked up from dir_.
        if (in < 0 || outfd < 0 || errfd < 0 || chdir(dir_.c_str()) != 0)
            _exit(126);
        dup2(in, 0);
        dup2(outfd, 1);
        dup2(errfd, 2);
        if (as_nobody) {
            // The group changes before the user, because after setuid the process would no longer
            // have the right to change it.
            rlimit lim = {40, 40};
            if (setrlimit(RLIMIT_NPROC, &lim) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                _exit(126);
        }
        execve(bin_.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

std::string ZovdProcess::logs() const
{
    std::string all;
    std::error_code ec;
    for (const auto &f : std::filesystem::directory_iterator(dir_ / "log", ec))
        all += "== " + f.path().filename().string() + "\n" + read_file(f.path());
    return all + "== daemon.out\n" + read_file(dir_ / "daemon.out");
}

void ZovdProcess::start_daemon(int round, const std::vector<std::string> &env)
{
    using namespace std::chrono_literals;
    daemon_ = spawn({"--fg"}, (dir_ / "daemon.out").string(), "", env);
    // The general log grows over restarts: round 0 waits for the first start line, round 1 for the
    // second. A failed ASSERT leaves this method only, so the caller goes on.
    ASSERT_TRUE(wait_until([&] { return count_of(log("general"), "zovd started") > round; }, 30s))
        << logs();
}

void ZovdProcess::stop_daemon()
{
    using namespace std::chrono_literals;
    kill(daemon_, SIGTERM);
    EXPECT_EQ(wait_exit(daemon_, 60s), 0) << logs();
    daemon_ = -1;
}

int ZovdProcess::count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}
