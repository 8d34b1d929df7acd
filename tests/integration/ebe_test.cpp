// zovd as a process with a program-per-message connector: messages of the npm smpp ESME
// run the connector's program through the fork helper; an ADDRESS changed by --reload runs
// the new program; after zovd --stop no helper, worker or program is left.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process group and parent of pid from /proc; false when it is gone or a zombie.
bool proc_alive(const fs::path &dir, int *ppid, int *pgrp)
{
    std::string stat = read_file(dir / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    rest >> state >> *ppid >> *pgrp;
    return state != "Z";
}

// Living processes in the process group.
int group_members(pid_t pgid)
{
    int n = 0;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        int ppid = 0, pgrp = 0;
        if (proc_alive(e.path(), &ppid, &pgrp) && pgrp == pgid)
            n++;
    }
    return n;
}

// The child of parent whose title starts with title, or -1.
pid_t child_titled(pid_t parent, const std::string &title)
{
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        int ppid = 0, pgrp = 0;
        if (!proc_alive(e.path(), &ppid, &pgrp) || ppid != parent)
            continue;
        if (read_file(e.path() / "cmdline").rfind(title, 0) == 0)
            return std::stoi(e.path().filename().string());
    }
    return -1;
}

class EbeProcess : public ZovdProcess {
protected:
    EbeProcess() : ZovdProcess(ZOVD_BIN, "zovdebe", 0x7E000000) {}

    int inport_ = 0;

    std::string program(const std::string &name, const std::string &body)
    {
        fs::path p = dir_ / name;
        write_file(p, "#!/bin/sh\n" + body);
        chmod(p.c_str(), 0755);
        return p.string();
    }
    void configure(const std::string &address)
    {
        config("ROUTING=" + (dir_ / "routes.txt").string() + "\n" +
               "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(inport_) + "\nINSTANCES=1\nUSERS=" +
               (dir_ / "users.txt").string() +
               "\n>\nCONNECTOR prog <\nPROTOCOL=EBE\nTYPE=OUTGOING\nADDRESS=" + address +
               "\nINSTANCES=2\n>\n");
    }
};

TEST_F(EbeProcess, EsmeMessagesRunTheProgramUntilTheStop)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    inport_ = free_port();
    ASSERT_GT(inport_, 0);
    write_file(dir_ / "users.txt", "esme secret\n");
    write_file(dir_ / "routes.txt", "%4670 prog\n");
    std::string first = program("first.sh", "cat > \"$EBE_TEST_DIR/first\"\n");
    std::string second = program("second.sh", "cat > \"$EBE_TEST_DIR/second\"\n");
    configure(first);
    ASSERT_NO_FATAL_FAILURE(start_daemon(0, {"EBE_TEST_DIR=" + dir_.path()}));
    pid_t helper = child_titled(daemon_, "zovd - fork helper");
    ASSERT_GT(helper, 0) << logs();

    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport_), "esme", "secret", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();
    esme.send("submit 4600000 46700001 " + hex_upper("to the program"));
    EXPECT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0");
    // The program read the message, its text in hex.
    EXPECT_TRUE(wait_until([&] {
        return contains(read_file(dir_ / "first"), hex_upper("to the program"));
    }, 30s)) << logs();

    // The new ADDRESS is the program of the next message.
    configure(second);
    pid_t r = spawn({"--reload"}, (dir_ / "reload.out").string());
    ASSERT_EQ(wait_exit(r, 70s), 0) << read_file(dir_ / "reload.out");
    esme.send("submit 4600000 46700002 " + hex_upper("after the reload"));
    EXPECT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0");
    EXPECT_TRUE(wait_until([&] {
        return contains(read_file(dir_ / "second"), hex_upper("after the reload"));
    }, 30s)) << logs();
    EXPECT_EQ(read_file(dir_ / "first").find(hex_upper("after the reload")), std::string::npos);
    EXPECT_GT(group_members(helper), 1) << "no worker runs";

    pid_t stop = spawn({"--stop"}, (dir_ / "stop.out").string());
    EXPECT_EQ(wait_exit(stop, 70s), 0) << read_file(dir_ / "stop.out");
    EXPECT_EQ(wait_exit(daemon_, 70s), 0) << logs();
    daemon_ = -1;
    EXPECT_TRUE(wait_until([&] { return group_members(helper) == 0; }, 20s))
        << "helper, workers or programs left";
}

} // namespace
