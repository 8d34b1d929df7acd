// Rotating the running daemon's logs from outside, as logrotate does: the files are moved
// away, then SIGHUP or a reload makes the daemon let go of them, and its next lines, the
// general log's and a connector's, go to new files under the old names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/netutil.h"
#include "support/rawsmpp.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

class LogRotate : public ZovdProcess {
protected:
    LogRotate() : ZovdProcess(ZOVD_BIN, "zovdlogrotate", 0x6C000000) { stop_at_teardown_ = true; }

    fs::path logpath(const std::string &file) const { return dir_ / "log" / file; }

    // A bind to the incoming connector, which its connector log records; the answer is
    // awaited, so the line is on its way when this returns.
    void poke()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, (sockaddr *)&to, sizeof to), 0);
        std::string pdu = smpp_bind_pdu("app", "pw", 1);
        ASSERT_EQ(send(fd, pdu.data(), pdu.size(), MSG_NOSIGNAL), (ssize_t)pdu.size());
        pollfd p = {fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 30000), 1) << "no answer to the bind";
        close(fd);
    }

    int port_ = 0;
};

TEST_F(LogRotate, MovedLogsAreLetGoOnSighupAndAtAReload)
{
    port_ = free_port();
    ASSERT_GT(port_, 0);
    config("CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(port_) + "\nINSTANCES=1\n>\n");
    daemon_ = spawn({"--fg"}, (dir_ / "daemon.out").string());
    ASSERT_TRUE(wait_until([&] { return contains(log("general"), "zovd started"); }, 30s)) << logs();
    ASSERT_NO_FATAL_FAILURE(poke());
    ASSERT_TRUE(wait_until([&] { return !log("connector.in").empty(); }, 30s)) << logs();

    struct Act {
        const char *what;
        bool reload; // else SIGHUP
    };
    const Act acts[] = {{"SIGHUP", false}, {"--reload", true}};
    for (const Act &act : acts) {
        SCOPED_TRACE(act.what);
        std::string suffix = std::string(".") + std::to_string(&act - acts + 1);
        for (const char *file : {"general", "connector.in"})
            fs::rename(logpath(file), logpath(file + suffix));
        int reopened = count_of(log("general" + suffix), "log files reopened");
        if (act.reload) {
            pid_t pid = spawn({"--reload"}, (dir_ / "reload.out").string());
            ASSERT_EQ(wait_exit(pid, 70s), 0) << read_file(dir_ / "reload.out");
        } else {
            ASSERT_EQ(kill(daemon_, SIGHUP), 0);
        }
        ASSERT_TRUE(wait_until([&] { return contains(log("general"), "log files reopened"); }, 30s))
            << logs();
        std::string moved = log("connector.in" + suffix);
        ASSERT_NO_FATAL_FAILURE(poke());
        ASSERT_TRUE(wait_until([&] { return !log("connector.in").empty(); }, 30s)) << logs();
        // The moved files got nothing of it.
        EXPECT_EQ(count_of(log("general" + suffix), "log files reopened"), reopened);
        EXPECT_EQ(log("connector.in" + suffix), moved);
    }
    // The daemon lived through it all and stops as usual.
    kill(daemon_, SIGTERM);
    EXPECT_EQ(wait_exit(daemon_, 60s), 0) << read_file(dir_ / "daemon.out");
    daemon_ = -1;
    EXPECT_TRUE(contains(log("general"), "zovd will shut down")) << log("general");
}

} // namespace
