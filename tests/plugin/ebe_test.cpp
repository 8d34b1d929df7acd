// Program-per-message connectors in the test process: the fork helper is forked from it as
// from the daemon, an EBE connector runs the scripts under tests/plugin/ebe, and each
// message ends as its program's exit says. Also what the helper, its workers and the
// programs hold, and who may talk to the helper.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector/ccstate.h"
#include "message/mgpkeys.h"
#include "plugin/ebehelper.h"
#include "runtime/charset.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/xstring.h"
#include "support/ccfixture.h"
#include "support/httpoutfixture.h"
#include "support/testutil.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The programs' scratch folder (EBE_TEST_DIR in their environment) and a file the test
// process holds open without close-on-exec while the helper is forked.
TempDir *g_dir = nullptr;
int g_marker = -1;

std::string script(const std::string &name)
{
    const char *src = getenv("ZOV_TEST_SRCDIR");
    return std::string(src != nullptr ? src : ".") + "/tests/plugin/ebe/" + name;
}

// fd number -> link target of every descriptor of the process.
std::vector<std::pair<int, std::string>> fds_of(pid_t pid)
{
    std::vector<std::pair<int, std::string>> out;
    std::error_code ec;
    fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto &e : fs::directory_iterator(dir, ec))
        out.emplace_back(std::stoi(e.path().filename().string()),
                         fs::read_symlink(e.path(), ec).string());
    return out;
}

// The children of pid, from /proc.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = read_file(e.path() / "stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == pid)
            out.push_back(std::stoi(name));
    }
    return out;
}

// Living (not zombie) processes in the process group.
int group_members(pid_t pgid)
{
    int n = 0;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        std::string stat = read_file(e.path() / "stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        int ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == pgid && state != "Z")
            n++;
    }
    return n;
}

class Ebe : public HttpOut {
protected:
    static void SetUpTestSuite()
    {
        signal(SIGPIPE, SIG_IGN);
        g_dir = new TempDir("zovebe");
        setenv("EBE_TEST_DIR", g_dir->c_str(), 1);
        g_marker = open((*g_dir / "marker").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(g_marker, 0);
        ASSERT_EQ(ebehelper_init(), 0);
        ASSERT_GT(ebehelper_pid_get(), 0);
    }
    static void TearDownTestSuite()
    {
        pid_t helper = ebehelper_pid_get();
        ebehelper_shutdown();
        // Neither the helper nor anything it started outlives the shutdown (killed ones
        // may linger as zombies until init reaps them).
        EXPECT_TRUE(wait_until([&] { return group_members(helper) == 0; }, 10000ms));
        close(g_marker);
        delete g_dir;
        g_dir = nullptr;
    }

    void SetUp() override
    {
        HttpOut::SetUp();
        ebe_limits = {30, 15, 20};
    }
    void TearDown() override
    {
        HttpOut::TearDown();
        ebe_limits = {30, 15, 20};
    }

    // An EBE connector "ebe1" running the program.
    connector_t *make_ebe(const std::string &program)
    {
        stop();
        auto made = std::make_unique<TestConnector>(PROTOCOL_EBE, "ebe1");
        connector_t *c = made->conn;
        ebe_func_setup(c);
        c->idletimeout = 30;
        c->retrytime = 300;
        c->maxfailedconnects = 0;
        c->instances = 1;
        c->loglevel = XLOG_DEBUG2;
        c->address = xstrdup(program.c_str());
        c->supported_output_encodings = MGP_ENCODING_LATIN1;
        c->default_charcode_text_out = CHARCODE_LATIN1;
        pbuf_putat(c->children, 0, nullptr);
        pbuf_append(c->deathrow, made->cc);
        c->current_instances = 0;
        t = std::move(made);
        return c;
    }
    std::string ebelog() { return logs.log("connector.ebe1") + logs.log("debug"); }
};

struct Case {
    const char *program;
    bool use_response;
    Fate fate;
    int status; // the failed message's status (REASON), or -1
    bool counted; // the failure counts against the instance
};

TEST_F(Ebe, ProgramOutcomes)
{
    ebe_limits.status_secs = 2;
    const Case cases[] = {
        {"ok.sh", true, Fate::Accepted, -1, false},
        {"exit3.sh", false, Fate::Retried, 3, false},
        {"exit1.sh", false, Fate::Failed, 1, false},
        {"killself.sh", false, Fate::Retried, 127, true},
        {"notexec.sh", false, Fate::Retried, 127, true},
        {"sleep.sh", false, Fate::Retried, 127, true},
        {"flood.sh", false, Fate::Accepted, -1, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.program);
        connector_t *c = make_ebe(script(k.program));
        if (k.use_response)
            c->flags2 |= CONNECTOR_FLAG2_USE_RESPONSE;
        start();
        std::string id = queue(entry("hello world"));
        ASSERT_EQ(fate(id, 60s), k.fate) << ebelog();
        if (k.counted) {
            EXPECT_TRUE(wait_until([&] { return counted(); })) << ebelog();
        } else {
            EXPECT_FALSE(counted()) << ebelog();
        }
        if (k.status >= 0) {
            EXPECT_TRUE(contains(ebelog(), "command 1 status " + std::to_string(k.status)))
                << ebelog();
        }
        stop();
    }
    // The program read the message as printed: the id first, a key and a tab per line.
    std::string input = read_file(*g_dir / "input");
    EXPECT_EQ(input.rfind("1\t", 0), 0u) << input;
    EXPECT_TRUE(contains(input, "\t68656C6C6F20776F726C64\n")) << input; // the text in hex
    EXPECT_TRUE(contains(input, "\t4670002\n")) << input;
    std::string log = ebelog();
    EXPECT_TRUE(contains(log, "reached the limit of 1048576 bytes")) << log;
    // USE_RESPONSE: the output is the result text.
    EXPECT_TRUE(contains(log, "SEND OK (info=\"0 OK\")")) << log;
}

TEST_F(Ebe, ProgramHoldsOnlyItsPipesAndStandardError)
{
    make_ebe(script("fds.sh"));
    t->conn->flags2 |= CONNECTOR_FLAG2_USE_RESPONSE;
    start();
    ASSERT_EQ(fate(queue(entry())), Fate::Accepted) << ebelog();
    // The worker is the instance's, kept between messages; it holds its connection alone.
    pid_t helper = ebehelper_pid_get();
    std::vector<pid_t> workers = children_of(helper);
    ASSERT_EQ(workers.size(), 1u);
    for (pid_t p : {helper, workers[0]}) {
        SCOPED_TRACE(p);
        int above2 = 0;
        for (const auto &[fd, target] : fds_of(p)) {
            EXPECT_EQ(target.find("marker"), std::string::npos) << fd << " " << target;
            if (fd > 2) {
                above2++;
                EXPECT_EQ(target.rfind("socket:", 0), 0u) << fd << " " << target;
            }
        }
        EXPECT_EQ(above2, 1);
    }
    // The listing, as the result text: its own look at folders aside, the program holds
    // its two pipes and standard error, and no socket, pipe or file of the gateway.
    std::string log = logs.log("connector.ebe1");
    size_t from = log.find("SEND OK (info=\"");
    ASSERT_NE(from, std::string::npos) << log;
    std::string listing = log.substr(from, log.find('\n', from) - from);
    EXPECT_TRUE(contains(listing, " 0 pipe:")) << listing;
    EXPECT_TRUE(contains(listing, "\\n1 pipe:")) << listing;
    EXPECT_TRUE(contains(listing, "\\n2 ")) << listing;
    // Lines are escaped in the log: "\n" ends each.
    for (size_t at = listing.find("\\n"); at != std::string::npos;
         at = listing.find("\\n", at + 1)) {
        std::string line = listing.substr(at + 2, listing.find("\\n", at + 2) - at - 2);
        if (std::atoi(line.c_str()) <= 2 || line.find(' ') == std::string::npos)
            continue;
        std::string target = line.substr(line.find(' ') + 1);
        EXPECT_TRUE(target.rfind("/proc/", 0) == 0 || fs::is_directory(target)) << line;
    }
}

// Another local process that finds the helper's name in /proc/net/unix is refused before
// it can have a worker forked.
TEST_F(Ebe, OnlyTheDaemonIsServed)
{
    pid_t helper = ebehelper_pid_get();
    // The name of the helper's listening socket; a helper forked a moment ago may not be
    // listening yet.
    auto socket_name = [&] {
        std::string inode, name;
        for (const auto &[fd, target] : fds_of(helper))
            if (fd > 2 && target.rfind("socket:[", 0) == 0)
                inode = target.substr(8, target.size() - 9);
        std::istringstream table(read_file("/proc/net/unix"));
        for (std::string line; !inode.empty() && std::getline(table, line);) {
            std::istringstream f(line);
            std::string num, ref, proto, flags, type, st, ino, path;
            f >> num >> ref >> proto >> flags >> type >> st >> ino >> path;
            if (ino == inode && flags == "00010000") // listening
                name = path;
        }
        return name;
    };
    std::string name;
    wait_until([&] { return !(name = socket_name()).empty(); }, std::chrono::seconds(20));
    ASSERT_EQ(name.size(), 108u) << name;
    ASSERT_EQ(name[0], '@');

    pid_t child = fork();
    if (child == 0) {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path + 1, name.data() + 1, name.size() - 1);
        if (connect(s, (struct sockaddr *)&a, sizeof(a)) != 0)
            _exit(2);
        unsigned char fork_cmd = EBE_CMD_FORK;
        if (write(s, &fork_cmd, 1) != 1)
            _exit(0);
        int32_t pid = 0;
        // A worker would answer with its process id; the helper closes instead.
        _exit(read(s, &pid, sizeof(pid)) == (ssize_t)sizeof(pid) ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not reachable, 3: served";
    EXPECT_TRUE(children_of(helper).empty());
}

// A worker that dies while its program runs costs no message: the message is tried again
// on a new worker.
TEST_F(Ebe, WorkerKilledWhileItsProgramRuns)
{
    make_ebe(script("killedworker.sh"));
    t->conn->retrytime = 1;
    start();
    std::string id = queue(entry());
    std::string worker;
    ASSERT_TRUE(wait_until([&] {
        worker = read_file(*g_dir / "worker");
        return !worker.empty();
    }, 30000ms)) << ebelog();
    pid_t wpid = std::stoi(worker);
    ASSERT_EQ(kill(wpid, SIGKILL), 0);
    EXPECT_EQ(fate(id, 30s), Fate::Retried) << ebelog();
    EXPECT_FALSE(counted());
    EXPECT_TRUE(wait_until([&] { return end_status(id) == MGP_STATUS_DELIVERED; }, 60000ms))
        << ebelog();
}

} // namespace
