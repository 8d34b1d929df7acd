// Reloading a running zovd through its control segment: a changed LOGLEVEL takes effect,
// and a server.cfg that does not parse leaves the running configuration in place.
#include <fcntl.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace {

using namespace std::chrono_literals;

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}

class Reload : public testing::Test {
protected:
    void SetUp() override
    {
        // A segment key of its own per test process.
        key_ = 0x7B000000 | (getpid() & 0x3FFFFF);
        std::filesystem::create_directory(dir_ / "log");
    }

    void TearDown() override
    {
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            if (!exited(daemon_, 20s)) {
                kill(daemon_, SIGKILL);
                waitpid(daemon_, nullptr, 0);
            }
        }
        int id = shmget(key_, 0, 0);
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
    }

    void config(const std::string &lines)
    {
        write_file(dir_ / "server.cfg", "SHMKEY=" + std::to_string(key_) + "\n" + lines);
    }

    std::string log(const char *file) const { return read_file(dir_ / "log" / file); }

    // Runs zovd with args in the test directory; standard output goes to name.out.
    pid_t spawn(const std::vector<std::string> &args, const std::string &name)
    {
        std::string out = (dir_ / (name + ".out")).string();
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; e++)
            if (strncmp(*e, "ZOV", 3) != 0)
                env.push_back(*e);
        env.push_back("ZOVDIR=" + dir_.path());
        env.push_back("ZOVLOGDIR=" + (dir_ / "log").string());
        std::vector<std::string> argv_s = {ZOVD_BIN};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char *> argv, envp;
        for (std::string &a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        pid_t pid = fork();
        if (pid == 0) {
            int in = open("/dev/null", O_RDONLY);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || fd < 0 || chdir(dir_.c_str()) != 0)
                _exit(126);
            dup2(in, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            execve(ZOVD_BIN, argv.data(), envp.data());
            _exit(127);
        }
        return pid;
    }

    // Waits for pid to end (true), reaping it.
    bool exited(pid_t pid, std::chrono::milliseconds limit, int *code = nullptr)
    {
        int status = 0;
        bool done = wait_until(
            [&] {
                pid_t r = waitpid(pid, &status, WNOHANG);
                return r == pid || (r < 0 && errno != EINTR);
            },
            limit);
        if (done && code != nullptr)
            *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return done;
    }

    void start()
    {
        daemon_ = spawn({"--fg"}, "daemon");
        ASSERT_TRUE(wait_until([&] { return contains(log("general"), "zovd started"); }, 20s))
            << log("general") << read_file(dir_ / "daemon.out");
    }

    // zovd --reload; its exit code, its output in *out.
    int reload(std::string *out)
    {
        pid_t pid = spawn({"--reload"}, "reload");
        int code = -1;
        if (!exited(pid, 70s, &code)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        *out = read_file(dir_ / "reload.out");
        return code;
    }

    // Writes a request into the daemon's control byte and waits until the daemon has served
    // it (the byte changed); the byte then, or -1.
    int request(char value)
    {
        int id = shmget(key_, 0, 0);
        if (id < 0)
            return -1;
        void *p = shmat(id, nullptr, 0);
        if (p == (void *)-1)
            return -1;
        volatile char *byte = static_cast<volatile char *>(p);
        *byte = value;
        wait_until([&] { return *byte != value; }, 60s);
        int now = *byte;
        shmdt(p);
        return now;
    }

    TempDir dir_{"zovdreload"};
    int key_ = 0;
    pid_t daemon_ = -1;
};

const char debug_line[] = "| DEBUG    ";

TEST_F(Reload, AChangedLogLevelTakesEffect)
{
    config("LOGLEVEL=INFO\n");
    start();
    EXPECT_FALSE(contains(log("debug"), debug_line));

    config("LOGLEVEL=DEBUG\n");
    std::string out;
    EXPECT_EQ(reload(&out), 0) << out;
    EXPECT_TRUE(contains(out, " ok!\nServer refreshed.\n")) << out;
    EXPECT_TRUE(wait_until([&] { return contains(log("debug"), debug_line); }, 10s))
        << log("general");
}

TEST_F(Reload, ABrokenServerCfgKeepsTheRunningConfiguration)
{
    config("LOGLEVEL=INFO\n");
    start();

    // Written into the segment directly: a second zovd would stop at the broken file
    // itself before it asked the daemon for anything.
    config("LOGLEVEL=DEBUG\nNO_SUCH_KEY=1\n");
    EXPECT_EQ(request(4), 1);
    // The reload is over once the byte went back; its lines reach the files with the next
    // flush of the log. Nothing was applied.
    EXPECT_TRUE(wait_until([&] { return contains(log("general"), "Parse failed on row 3"); }, 10s))
        << log("general");
    std::string general = log("general");
    EXPECT_EQ(count(general, "server_refresh: started"), 1) << general;
    EXPECT_FALSE(contains(log("debug"), debug_line));

    // The daemon runs on and takes the next good configuration.
    config("LOGLEVEL=DEBUG\n");
    EXPECT_EQ(request(4), 1);
    EXPECT_TRUE(wait_until([&] { return contains(log("debug"), debug_line); }, 10s))
        << log("general");
    EXPECT_EQ(count(log("general"), "server_refresh: started"), 2);

    kill(daemon_, SIGTERM);
    int code = -1;
    ASSERT_TRUE(exited(daemon_, 20s, &code));
    daemon_ = -1;
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(contains(log("general"), "zovd will shut down"));
}

}  // namespace
