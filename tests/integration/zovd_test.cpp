// The zovd program as a process: options and their exit codes, start in the background and
// in the foreground, the refusal of a second copy, --stop and SIGTERM, and a start-up
// failure reported by the daemon child to the waiting parent.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/zovd.h"
#include "runtime/log.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

struct Result {
    int code = -1;  // exit code; -1: did not end in time or died from a signal
    std::string out;
    std::string err;
};

std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

// Children of this process (the daemon left behind by its starting parent comes here too,
// since the test process is a subreaper).
std::vector<pid_t> own_children()
{
    std::vector<pid_t> pids;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return pids;
    while (dirent *e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        char state;
        int ppid;
        if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() &&
            state != 'Z')
            pids.push_back(pid);
    }
    closedir(d);
    return pids;
}

class Zovd : public ZovdProcess {
protected:
    // A key of its own per test process, so that parallel tests never meet.
    Zovd() : ZovdProcess(ZOVD_BIN, "zovdtest", 0x7A000000) {}

    void SetUp() override
    {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        ZovdProcess::SetUp();
        config("");
    }

    void TearDown() override
    {
        for (pid_t pid : own_children())
            kill(pid, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        ZovdProcess::TearDown();
    }

    std::string general_log() const { return log("general"); }

    // Starts zovd with args; standard output and error go to files of the test directory.
    pid_t spawn(const std::vector<std::string> &args, const std::string &name = "run")
    {
        out_ = (dir_ / (name + ".out")).string();
        err_ = (dir_ / (name + ".err")).string();
        return ZovdProcess::spawn(args, out_, err_, extra_env_, as_nobody_);
    }

    Result run(const std::vector<std::string> &args,
               std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        Result r;
        pid_t pid = spawn(args);
        r.code = wait_exit(pid, limit);
        r.out = read_file(out_);
        r.err = read_file(err_);
        return r;
    }

    bool wait_started(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        return wait_until([&] { return contains(general_log(), "zovd started"); }, limit);
    }

    std::vector<std::string> extra_env_;
    bool as_nobody_ = false;
    std::string out_, err_;
};

struct OptionCase {
    std::vector<std::string> args;
    std::string config;  // extra server.cfg lines
    int code;
    bool on_stderr;
    std::string first;  // the first line of that stream; "" to skip
    std::string also;   // a text the stream holds as well; "" to skip
    std::string never;  // a text no stream holds; "" to skip
};

TEST_F(Zovd, OptionsGiveTheirExitCodeAndFirstLine)
{
    const std::string dashes(52, '-');
    const std::string hint = "Run \"zovd --help\" for more information on options.\n";
    const std::vector<OptionCase> cases = {
        {{"--help"}, "", 0, false, dashes,
         "Syntax:\nzovd [options]\n\nOptions:\n--help         Display this help information\n"
         "--refresh      Refresh running server\n",
         "About to stop"},
        // --help acts at once: the --stop after it is never looked at.
        {{"-h", "--stop"}, "", 0, false, dashes, "--initdbconfig Copy settings", "About to stop"},
        {{"-help"}, "", 0, false, dashes, "--threadcount  Count the number", ""},
        {{"--version"}, "", 0, false, dashes,
         "QUILLON 8.0.15.ru9532/2026-03-09 (Linux 64-bit, x86)\n" + dashes +
             "\nSSL support enabled, using OpenSSL version 3.",
         "Syntax:"},
        {{"-v"}, "", 0, false, dashes, "SSL support enabled", ""},
        // The version option has only these two spellings, --yes only the long one.
        {{"-version"}, "", 1, false, "Invalid option -version", hint, "QUILLON"},
        {{"-yes"}, "", 1, false, "Invalid option -yes", hint, ""},
        {{"--fg", "--bogus", "--stop"}, "", 1, false, "Invalid option --bogus", hint,
         "About to stop"},
        {{"-"}, "", 1, false, "Invalid option -", hint, ""},
        {{"--fg", "start"}, "", 1, false, "Invalid option start", hint + "Server not started.\n",
         ""},
        {{"--seqno"}, "", 1, true, "Missing value for --seqno", "", ""},
        // A value that is not a number is refused, not taken as 0.
        {{"--seqno", "12x", "--version"}, "", 1, true, "Invalid value for --seqno: 12x", "",
         "QUILLON"},
        {{"--seqno", "-5"}, "", 1, true, "Invalid value for --seqno: -5", "", ""},
        {{"--seqno", "99999999999999999999"}, "", 1, true,
         "Invalid value for --seqno: 99999999999999999999", "", ""},
        {{"--seqno", "500", "-v"}, "", 0, false, "Seqno will restart at 500", "QUILLON", ""},
        // One dash works for the other options; no daemon runs.
        {{"-stop"}, "", 0, false, "About to stop zovd server... failed!",
         "Is server really running?\n", ""},
        {{"--refresh"}, "", 1, false, "Sending refresh signal to server... failed!",
         "Is server really running?\n", ""},
        {{"-reload"}, "", 1, false, "Sending refresh signal to server... failed!", "", ""},
        // The configuration is read, and the spool directory checked, before a running
        // daemon is contacted.
        {{"--stop"}, "NO_SUCH_KEY_AT_ALL=1\n", 3, true, "", "Parse failed on row 2",
         "About to stop"},
        {{"--stop"}, "SPOOLDIR=/proc/zovd-no-such-dir\n", 1, false,
         "Invalid spool directory: (missing, bad permissions, etc)", "", "About to stop"},
    };
    for (const OptionCase &c : cases) {
        std::string what;
        for (const std::string &a : c.args)
            what += a + " ";
        SCOPED_TRACE(what + "| " + c.config);
        config(c.config);
        Result r = run(c.args);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        const std::string &stream = c.on_stderr ? r.err : r.out;
        if (!c.first.empty()) {
            EXPECT_EQ(first_line(stream), c.first) << stream;
        }
        if (!c.also.empty()) {
            EXPECT_TRUE(contains(stream, c.also)) << stream;
        }
        if (!c.never.empty()) {
            EXPECT_FALSE(contains(r.out + r.err, c.never)) << r.out << r.err;
        }
        EXPECT_FALSE(segment_exists());
    }
}

TEST_F(Zovd, VerifyChecksTheConfigurationWithoutASegment)
{
    Result r = run({"--verify"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(segment_exists());
    EXPECT_FALSE(contains(general_log(), "zovd started"));
}

// A faulty section fails the check run with the line that names the fault; every later
// section is reported as removed.
TEST_F(Zovd, VerifyReportsAFaultySectionAndFails)
{
    config("CONNECTOR good <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:9\n>\n"
           "CONNECTOR mail <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:2775\nDSN=1\n>\n"
           "CONNECTOR later <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:9\n>\n");
    Result r = run({"--verify"});
    EXPECT_NE(r.code, 0) << r.out << r.err;
    std::string general = general_log();
    EXPECT_TRUE(contains(general, "connector `mail' has option `DSN', which can only be used "
                                  "with the protocols SMTP"))
        << general;
    EXPECT_TRUE(contains(general, "removing incorrect connector `later'")) << general;
    EXPECT_FALSE(contains(general, "removing incorrect connector `good'")) << general;
    EXPECT_TRUE(contains(general, "zovd: Not able to create connectors.")) << general;
    EXPECT_FALSE(segment_exists());
}

TEST_F(Zovd, ThreadcountMeasuresTheLimitAndExits)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the count under a small process limit";
    // A small process limit keeps the count small; the leak check needs a thread of its own.
    as_nobody_ = true;
    extra_env_.push_back("ASAN_OPTIONS=detect_leaks=0");
    Result r = run({"--threadcount", "--bogus"});
    if (r.code == 127 || r.code == 126)
        GTEST_SKIP() << "the program cannot be run as nobody here";
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    int n = -1;
    ASSERT_EQ(sscanf(r.err.c_str(), "zov_countthreads: Successfully created %d threads.", &n), 1)
        << r.err;
    EXPECT_GT(n, 0);
    EXPECT_LT(n, 40);
    EXPECT_FALSE(contains(r.out, "Invalid option"));
}

TEST_F(Zovd, StartsInTheBackgroundRefusesASecondCopyAndStops)
{
    Result start = run({});
    // The parent answers only once the daemon child reported a complete start.
    ASSERT_EQ(start.code, 0) << start.out << start.err;
    ASSERT_TRUE(wait_started()) << general_log();
    ASSERT_TRUE(segment_exists());
    std::vector<pid_t> daemons = own_children();
    ASSERT_EQ(daemons.size(), 1u);
    // The estimate of every start: the main thread and the fork helper's watcher.
    EXPECT_TRUE(contains(general_log(), "count_threads: zovd will need 2 threads\n"))
        << general_log();

    Result second = run({"--fg"});
    EXPECT_EQ(second.code, 1);
    char keyline[128];
    snprintf(keyline, sizeof keyline,
             "Permission denied to shared memory segment with key=0x%08x.\n", key_);
    EXPECT_EQ(second.out, std::string("Server could not be started. Is it already running?\n") +
                              keyline + "Display existing segments with \"ipcs -m\".\n");
    EXPECT_TRUE(segment_exists());

    Result stop = run({"--stop"});
    EXPECT_EQ(stop.code, 0);
    EXPECT_TRUE(contains(stop.out, "About to stop zovd server...")) << stop.out;
    EXPECT_TRUE(contains(stop.out, " ok!\nServer stopped.\n")) << stop.out;
    EXPECT_FALSE(segment_exists());
    EXPECT_EQ(wait_exit(daemons[0], std::chrono::seconds(20)), 0);
    EXPECT_TRUE(contains(general_log(), "zovd will shut down"));
}

// A local user who makes the control segment first, open to all, would write the stop,
// refresh and reload commands to the daemon: the daemon does not start on it, and leaves it
// as it found it (a stop request waiting in it included).
TEST_F(Zovd, RefusesAControlSegmentAnotherUserMadeBeforehand)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a segment as another user needs root";
    pid_t maker = fork();
    ASSERT_NE(maker, -1);
    if (maker == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        int id = shmget(key_, ZOVD_SHM_SIZE, IPC_CREAT | IPC_EXCL | 0666);
        char *p = id == -1 ? (char *)-1 : static_cast<char *>(shmat(id, nullptr, 0));
        if (p == (char *)-1)
            _exit(3);
        p[0] = 2;
        shmdt(p);
        _exit(0);
    }
    ASSERT_EQ(wait_exit(maker, std::chrono::seconds(20)), 0);

    Result start = run({"--fg"});
    EXPECT_EQ(start.code, 1) << start.out << start.err;
    EXPECT_EQ(first_line(start.out), "Server could not be started. Is it already running?");
    EXPECT_FALSE(contains(general_log(), "zovd started")) << general_log();
    int id = shmget(key_, 0, 0);
    ASSERT_NE(id, -1) << "the segment is not the daemon's to remove";
    char *p = static_cast<char *>(shmat(id, nullptr, SHM_RDONLY));
    ASSERT_NE(p, (char *)-1);
    EXPECT_EQ(p[0], 2);
    shmdt(p);
}

TEST_F(Zovd, ThreadEstimateCountsInstancesAndTheirPossibleReaders)
{
    // Main thread, four instances and the fork helper's watcher; each instance may add a
    // reader thread unless it runs on the state machine.
    const struct {
        const char *csm;
        const char *line;
    } cases[] = {
        {"0", "count_threads: zovd will need between 6 and 10 threads\n"},
        {"1", "count_threads: zovd will need 6 threads\n"},
    };
    for (const auto &c : cases) {
        config(std::string("CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\n"
                           "ADDRESS=127.0.0.1:9\nINSTANCES=4\nCSM=") +
               c.csm + "\n>\n");
        std::filesystem::remove(dir_ / "log" / "general");
        pid_t pid = spawn({"--fg"});
        ASSERT_TRUE(wait_started()) << general_log();
        EXPECT_TRUE(contains(general_log(), c.line)) << "CSM=" << c.csm << "\n" << general_log();
        kill(pid, SIGTERM);
        EXPECT_EQ(wait_exit(pid, std::chrono::seconds(20)), 0);
    }
}

TEST_F(Zovd, SigtermStopsTheForegroundDaemon)
{
    pid_t pid = spawn({"--fg"});
    ASSERT_TRUE(wait_started()) << general_log();
    EXPECT_TRUE(segment_exists());
    // Blocked signals do not end it: only SIGTERM is a stop request.
    kill(pid, SIGINT);
    kill(pid, SIGHUP);
    kill(pid, SIGPIPE);
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid, std::chrono::seconds(20)), 0);
    EXPECT_FALSE(segment_exists());
}

TEST_F(Zovd, AFailureAfterLeavingTheTerminalReachesTheParent)
{
    config("USE_ZOVUSER_CREDIT=1\n");
    Result r = run({});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "zovd: USE_ZOVUSER_CREDIT requires NODEID to be non-zero.\n");
    // The daemon child ends as well, removing its segment.
    EXPECT_TRUE(wait_until([&] { return own_children().empty(); }, std::chrono::seconds(20)));
    EXPECT_FALSE(segment_exists());
    EXPECT_FALSE(contains(general_log(), "zovd started"));
}

// What the daemon child does after leaving the terminal, and what the waiting parent makes
// of it.
struct PipeCase {
    const char *name;
    void (*daemon)();
    int code;
    const char *out;
};

void started_and_lives_on()
{
    pipe_report_started();
    pause();
}

void fails_with_message()
{
    pipelog(1, XLOG_ERROR, "Can't open the DLR database.\n");
    pipe_finish(1);
    _exit(1);
}

void fails_without_message()
{
    pipe_finish(1);
    _exit(1);
}

void dies_before_reporting()
{
    raise(SIGKILL);
}

// A forked process that lives on (the fork helper) must not keep the parent waiting.
void dies_leaving_a_helper()
{
    if (fork() == 0) {
        pipe_close();
        pause();
        _exit(0);
    }
    raise(SIGKILL);
}

TEST_F(Zovd, TheWaitingParentExitsWithWhatTheDaemonChildReports)
{
    const std::vector<PipeCase> cases = {
        {"started", started_and_lives_on, 0, ""},
        {"message", fails_with_message, 1, "Can't open the DLR database.\n"},
        {"no message", fails_without_message, 1, "Server not started.\n"},
        {"died", dies_before_reporting, 1, ""},
        {"helper", dies_leaving_a_helper, 1, ""},
    };
    for (const PipeCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = (dir_ / "parent.out").string();
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0)
                _exit(126);
            dup2(fd, STDOUT_FILENO);
            disconnect_tty();
            c.daemon();
            _exit(0);
        }
        EXPECT_EQ(wait_exit(pid, std::chrono::seconds(10)), c.code);
        EXPECT_EQ(read_file(out), c.out);
        for (pid_t child : own_children())
            kill(child, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
}

} // namespace
