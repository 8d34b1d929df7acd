// Reloading a running zovd through its control segment: a changed LOGLEVEL takes effect,
// and a server.cfg that does not parse leaves the running configuration in place.
#include <signal.h>
#include <sys/shm.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

class Reload : public ZovdProcess {
protected:
    // A segment key of its own per test process.
    Reload() : ZovdProcess(ZOVD_BIN, "zovdreload", 0x7B000000) { stop_at_teardown_ = true; }

    // Runs zovd with args in the test directory; standard output and error go to name.out.
    pid_t spawn(const std::vector<std::string> &args, const std::string &name)
    {
        return ZovdProcess::spawn(args, (dir_ / (name + ".out")).string());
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
        int code = wait_exit(pid, 70s);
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
    EXPECT_EQ(count_of(general, "server_refresh: started"), 1) << general;
    EXPECT_FALSE(contains(log("debug"), debug_line));

    // The daemon runs on and takes the next good configuration.
    config("LOGLEVEL=DEBUG\n");
    EXPECT_EQ(request(4), 1);
    EXPECT_TRUE(wait_until([&] { return contains(log("debug"), debug_line); }, 10s))
        << log("general");
    EXPECT_EQ(count_of(log("general"), "server_refresh: started"), 2);

    kill(daemon_, SIGTERM);
    int code = -1;
    ASSERT_TRUE(wait_exited(daemon_, 20s, &code));
    daemon_ = -1;
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(contains(log("general"), "zovd will shut down"));
}

}  // namespace
