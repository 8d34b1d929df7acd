/*
 * Exercises device lock files on real paths: taking, refusing and releasing a lock, judging lock
 * files that already exist, and racing for one. The fixture makes an empty file to act as the
 * device and works out where its lock must appear, so the tests can read or plant the lock file
 * directly. A lock counts as held unless its content names a process that is certainly gone.
 */
#include "runtime/devlock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// A stand-in device below a sub-directory of /dev, whose lock lands in the real lock
// directory; both are removed at the end.
class DevLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip leaves SetUp before dev_ is set, which is how TearDown knows there is nothing to
        // remove.
        if (access("/var/lock", W_OK) != 0 || access("/dev/shm", W_OK) != 0)
            GTEST_SKIP() << "needs a writable /var/lock and /dev/shm";
        // The pid separates test programs running at once, the serial the tests within one.
        static int serial;
        std::string base = "zovlock-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        dev_ = "/dev/shm/" + base;
        // The slash below /dev turns into an underscore: /dev/shm/x is locked by LCK..shm_x.
        lock_ = "/var/lock/LCK..shm_" + base;
        write_file(dev_, "");
    }
    void TearDown() override
    {
        if (dev_.empty())
            return;
        unlink(lock_.c_str());
        unlink(dev_.c_str());
    }
    static std::string pid_text(pid_t pid)
    {
        char text[16];
        // Ten zero-padded digits and a newline, the exact content create_lock writes.
        snprintf(text, sizeof(text), "%010d\n", (int)pid);
        return text;
    }
    std::string dev_;
    std::string lock_;
};

TEST_F(DevLockTest, TakeHoldAndRelease)
{
    EXPECT_EQ(is_locked(dev_.c_str()), 0);
    ASSERT_EQ(create_lock(dev_.c_str()), 0);
    EXPECT_EQ(read_file(lock_), pid_text(getpid()));
    struct stat st;
    ASSERT_EQ(stat(lock_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    EXPECT_EQ(is_locked(dev_.c_str()), 1);
    // The holder itself is refused too; the lock is not re-entrant.
    EXPECT_EQ(create_lock(dev_.c_str()), -1);
    remove_lock(dev_.c_str());
    EXPECT_FALSE(fs::exists(lock_));
    EXPECT_EQ(create_lock(dev_.c_str()), 0);
}

TEST_F(DevLockTest, MissingDevice)
{
    std::string gone = dev_ + "-absent";
    EXPECT_EQ(is_locked(gone.c_str()), -1);
    EXPECT_EQ(create_lock(gone.c_str()), -1);
    EXPECT_EQ(is_locked(nullptr), -1);
    remove_lock(gone.c_str());
}

TEST_F(DevLockTest, ExistingLockFiles)
{
    // A child that has exited and been reaped gives a pid without a process. Without the waitpid
    // it would remain a zombie, whose pid still exists.
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0)
        _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);

    struct Case {
        std::string content;
        int locked;  // is_locked
    } cases[] = {
        {pid_text(dead), 0},          // stale: the process is gone
        {"0000000000\n", 0},          // no process at all
        {pid_text(getppid()), 1},     // another live process
        {"  4711", 1},                // nothing after the number: still being written
        {"abc\n", 1},                 // not a number
        {"-1\n", 1},
        {"", 1},
    };
    for (const Case &c : cases) {
        write_file(lock_, c.content);
        EXPECT_EQ(is_locked(dev_.c_str()), c.locked) << c.content;
        // is_locked also deletes a stale lock file, so the file survives only when the answer is
        // 1.
        EXPECT_EQ(fs::exists(lock_), c.locked != 0) << c.content;

        // Planted again because the is_locked call above may have removed it, and create_lock must
        // cope with a stale file by itself.
        write_file(lock_, c.content);
        if (c.locked) {
            EXPECT_EQ(create_lock(dev_.c_str()), -1) << c.content;
            EXPECT_EQ(read_file(lock_), c.content);
        } else {
            EXPECT_EQ(create_lock(dev_.c_str()), 0) << c.content;
            EXPECT_EQ(read_file(lock_), pid_text(getpid()));
        }
    }
}

// Processes that all find the device free at once: exactly one gets the lock.
TEST_F(DevLockTest, OneWinnerAmongRacingProcesses)
{
    const int n = 8;
    // go starts all children together, results carries one verdict byte from each, and release
    // lets them exit.
    int go[2], results[2], release[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(release), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each child must drop its inherited write ends, or its reads would never see end of
            // file when the parent closes.
            close(go[1]);
            close(release[1]);
            char c;
            (void)!read(go[0], &c, 1);  // returns at the parent's close
            char rc = create_lock(dev_.c_str()) == 0 ? 'Y' : 'N';
            (void)!write(results[1], &rc, 1);
            // Stay alive so that the winner's lock is not stale for the others.
            (void)!read(release[0], &c, 1);
            _exit(0);
        }
        children.push_back(pid);
    }
    close(go[0]);
    // With the parent's write end closed, the reads below fail rather than hang if children die
    // without reporting.
    close(results[1]);
    close(release[0]);
    close(go[1]);
    int winners = 0;
    for (int i = 0; i < n; i++) {
        char rc = 0;
        ASSERT_EQ(read(results[0], &rc, 1), 1);
        winners += rc == 'Y';
    }
    // Closed only after all verdicts are in, so the winner lives through every attempt.
    close(release[1]);
    for (pid_t pid : children)
        waitpid(pid, nullptr, 0);
    close(results[0]);
    EXPECT_EQ(winners, 1);
}

}  // namespace
