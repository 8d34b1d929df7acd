// Reopening the log files after an outside rotation, and files that cannot be written: a
// moved file and a removed log directory are let go at the reopen, general and connector
// lines alike; a file that fails is told of once in the general log and once in its own
// first line when it can be written again.
#include "runtime/logreopen.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "runtime/log.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

class LogReopenTest : public ::testing::Test {
protected:
    void SetUp() override { logs_.start(); }
    std::string log(const std::string &file) { return logs_.log(file); }
    fs::path path(const std::string &file) { return logs_.dir() / file; }
    // A general line and a connector line of connector c1, both carrying text.
    static void lines(const char *text)
    {
        xlog(XLOG_INFO, "test: %s\n", text);
        for (int i = 0; i < 3; i++) // the later ones take the connector line's quick path
            xlog_cb2(nullptr, nullptr, "c1", XLOG_FAC_CONNECTOR | XLOG_INFO, "test: %s %d\n", text, i);
    }
    static int count_of(const std::string &text, const std::string &what)
    {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
    TempLogServer logs_;
};

TEST_F(LogReopenTest, MovedFilesAreLetGoAtTheReopen)
{
    lines("before");
    fs::rename(path("general"), path("general.1"));
    fs::rename(path("connector.c1"), path("connector.c1.1"));
    // Until the reopen the open files are written on, wherever they were moved.
    lines("moved");
    logserver_reopen();
    lines("after");
    for (const char *file : {"general", "connector.c1"}) {
        SCOPED_TRACE(file);
        std::string old = log(std::string(file) + ".1"), now = log(file);
        EXPECT_TRUE(contains(old, "test: before")) << old;
        EXPECT_TRUE(contains(old, "test: moved")) << old;
        EXPECT_FALSE(contains(old, "test: after")) << old;
        EXPECT_TRUE(contains(now, "test: after")) << now;
        EXPECT_FALSE(contains(now, "test: moved")) << now;
    }
    EXPECT_TRUE(contains(log("general"), "logserver_reopen: log files reopened"));
}

TEST_F(LogReopenTest, ARemovedLogDirectoryIsMadeAgain)
{
    lines("before");
    fs::remove_all(logs_.dir());
    logserver_reopen();
    lines("after");
    EXPECT_TRUE(contains(log("general"), "test: after"));
    EXPECT_TRUE(contains(log("connector.c1"), "test: after 2"));
}

TEST_F(LogReopenTest, AFileThatCannotBeWrittenIsToldOfOnce)
{
    struct Case {
        const char *what;
        void (*block)(const fs::path &p);
        const char *reason;
    };
    const Case cases[] = {
        {"a directory where the file should be", [](const fs::path &p) { fs::create_directory(p); },
         "Is a directory"},
        // Opens, but every write fails as on a full disk.
        {"a full device", [](const fs::path &p) { fs::create_symlink("/dev/full", p); },
         "No space left on device"},
    };
    xlog(XLOG_INFO, "test: the log directory is made\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = std::string("c") + std::to_string(&c - cases + 2);
        fs::path p = path("connector." + name);
        c.block(p);
        // A caller that logs between a failed call and its look at errno still sees its own.
        for (int i = 0; i < 3; i++) {
            errno = EINPROGRESS;
            xlog_cb2(nullptr, nullptr, name.c_str(), XLOG_FAC_CONNECTOR | XLOG_INFO, "test: lost %d\n", i);
            EXPECT_EQ(errno, EINPROGRESS);
        }
        logserver_flush();
        std::string general = log("general");
        EXPECT_EQ(count_of(general, "log_write: can't write the log file `" + p.string() + "': " +
                                        c.reason),
                  1)
            << general;
        // Writable again: the file's first line says what was lost and why.
        fs::remove(p);
        xlog_cb2(nullptr, nullptr, name.c_str(), XLOG_FAC_CONNECTOR | XLOG_INFO, "test: back\n");
        std::string own = log("connector." + name);
        std::string first = own.substr(0, own.find('\n') + 1);
        EXPECT_TRUE(contains(first, "log_write: lines for `" + p.string() + "' were lost from "))
            << own;
        EXPECT_TRUE(contains(first, std::string("until now: ") + c.reason + "\n")) << own;
        EXPECT_TRUE(contains(own, "test: back")) << own;
        EXPECT_FALSE(contains(own, "test: lost")) << own;
        // Told once: neither note comes again.
        xlog_cb2(nullptr, nullptr, name.c_str(), XLOG_FAC_CONNECTOR | XLOG_INFO, "test: more\n");
        logserver_flush();
        EXPECT_EQ(count_of(log("connector." + name), "were lost"), 1);
        EXPECT_EQ(count_of(log("general"), "can't write the log file `" + p.string()), 1);
    }
}

} // namespace
