/*
 * Prepares a daemon for tests of the command-line tools and runs those tools against it. start
 * writes users, routes, the daemon's configuration and a client.cfg into one directory, all built
 * around the same free loopback port, and then launches the daemon. queue_messages fills it over
 * an MGP connection. Tools find the directory through ZOVDIR, set either by run, which executes
 * them directly, or in the shell line that command builds.
 */
#include "support/toolsdaemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "message/mgpkeys.h"
#include "support/mgpclient.h"
#include "support/netutil.h"

namespace {

std::string shell_word(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

ToolsDaemon::ToolsDaemon(const char *zovd, const char *dirprefix, int keybase)
    : ZovdProcess(zovd, dirprefix, keybase)
{
}

void ToolsDaemon::start(const std::string &sections, const std::string &general)
{
    port_ = free_port();
    // A fatal assertion returns from start only, so the caller goes on with no daemon running.
    ASSERT_GT(port_, 0);
    write_file(dir_ / "users.txt", "admin secret ADMIN\nalice secret\n");
    // The route names smsc alone; spare gets the same settings below, but this file sends nothing
    // to it.
    write_file(dir_ / "routes.txt", "%4699 smsc\n");
    auto out = [](const char *name) {
        return std::string("CONNECTOR ") + name +
               " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:9\nINSTANCES=1\nUSERNAME=gw\n"
               "PASSWORD=pw\n>\n";
    };
    // general comes before the connectors and sections after them, so a test can add top-level
    // settings or further blocks.
    config(general + "ROUTING=" + (dir_ / "routes.txt").string() + "\nROUTELOGSIZE=100\n" +
           "CONNECTOR mgp <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(port_) + "\nINSTANCES=4\nUSERS=" + (dir_ / "users.txt").string() +
           "\n>\n" + out("smsc") + out("spare") + sections);
    // The login matches the admin line of users.txt, and the port is the one the mgp connector
    // listens on.
    write_file(dir_ / "client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(port_) +
                                        "\nUSERNAME=admin\nPASSWORD=secret\n");
    start_daemon(0);
}

std::vector<std::string> ToolsDaemon::queue_messages(int n)
{
    std::vector<std::string> ids;
    MgpClient c;
    EXPECT_TRUE(c.connect(port_));
    EXPECT_EQ(c.logon("admin", "secret").rc(), 0) << logs();
    for (int i = 0; i < n; i++) {
        MgpOp r = c.call(2, {{MGP_KEY_SOURCEADDR, "4600000"},
                             {MGP_KEY_DESTADDR, "469900" + std::to_string(i)},
                             {MGP_KEY_MESSAGE, "queued " + std::to_string(i)}});
        EXPECT_EQ(r.rc(), 0) << logs();
        // EXPECT does not leave the loop, so ids has n entries even after a failed call, and entry
        // i belongs to the message "queued i" sent to 469900i, for example 4699002 for i = 2.
        ids.push_back(r.get(MGP_KEY_ID));
    }
    c.call(3);
    return ids;
}

int ToolsDaemon::run(const std::string &bin, const std::vector<std::string> &args, std::string *out)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        // Both streams share one pipe, so out holds normal output and error messages in the order
        // they were written.
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        // Set in the child after the fork, so the test's own environment stays as it was.
        setenv("ZOVDIR", dir_.c_str(), 1);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(bin.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    // The loop below ends only when no write end is open, so the parent's copy has to go first.
    close(fds[1]);
    out->clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out->append(buf, (size_t)n);
    close(fds[0]);
    // The 60 seconds start after the output has ended; the reading itself has no limit.
    return wait_exit(pid, std::chrono::seconds(60));
}

std::string ToolsDaemon::command(const std::string &bin, const std::vector<std::string> &args) const
{
    // Every part is quoted, so the result can be handed as one command line to a shell, as
    // TmuxTerm::start expects.
    std::string cmd = "env ZOVDIR=" + shell_word(dir_.path()) + " " + shell_word(bin);
    for (const std::string &a : args)
        cmd += " " + shell_word(a);
    return cmd;
}
