/*
 * Runs smtp-sink as a child program on a free loopback port, with a fresh directory for its mail
 * files, and waits up to 20 seconds for the port to accept.
 */
#include "support/smtpsink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "support/netutil.h"

void SmtpSink::start(const TempDir &top)
{
    using namespace std::chrono_literals;
    dir = top.path() + "/sink";
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    // The umask cuts the mode given to mkdir but not this one, and nobody must be able to write
    // here.
    chmod(dir.c_str(), 0777);
    chmod(top.c_str(), 0755);
    port = free_port();
    std::vector<std::string> argv = {"smtp-sink"};
    // Only root can switch to another user.
    if (getuid() == 0)
        argv.insert(argv.end(), {"-u", "nobody"});
    argv.insert(argv.end(), {"-d", dir + "/%M.", "127.0.0.1:" + std::to_string(port), "10"});
    proc = std::make_unique<ChildProgram>(argv);
    ASSERT_TRUE(wait_until([&] { return port_accepts(port); }, 20s)) << "smtp-sink did not listen";
}
