#include "runtime/shm.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/pbuf.h"
#include "support/testutil.h"

namespace {

// The WARNING and worse lines logged while fn ran, joined.
template <typename F>
std::string captured_log(F fn)
{
    log_capture();
    fn();
    pbuf_t *captured = log_get_captured();
    std::string all;
    for (int i = 0; captured != nullptr && i < pbuf_size(captured); i++)
        all += static_cast<char *>(pbuf_getat(captured, i));
    pbuf_free(captured);
    return all;
}

// Each test gets keys of its own and leaves no segment and no attachment behind.
class ShmTest : public ::testing::Test {
protected:
    // Lines are captured only while a log server runs.
    void SetUp() override { logs_.start(); }
    int new_key()
    {
        static int serial;
        int key = 0x5a000000 | ((getpid() & 0xffff) << 8) | (++serial & 0xff);
        keys_.push_back(key);
        return key;
    }
    void TearDown() override
    {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        for (char *p : attached_)
            shmdt(p);
        shmptr = nullptr;
        for (int key : keys_) {
            int id = shmget(key, 0, 0);
            if (id != -1)
                shmctl(id, IPC_RMID, nullptr);
        }
    }
    char *track(char *p)
    {
        if (p != nullptr)
            attached_.push_back(p);
        return p;
    }
    void untrack(char *p) { std::erase(attached_, p); }

    TempLogServer logs_;
    std::vector<int> keys_;
    std::vector<char *> attached_;
    pid_t child_ = -1;
};

TEST_F(ShmTest, CreateRefusedWhileAnotherProcessIsAttached)
{
    int key = new_key();
    char *p = track(shm_create(key, SHM_SIZE, 1));
    ASSERT_NE(p, nullptr);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(shmget(key, 0, 0), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, (size_t)SHM_SIZE);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600);
    EXPECT_EQ(std::string(p, SHM_SIZE), std::string(SHM_SIZE, '\0'));
    p[0] = 7;
    shm_detach(p);
    untrack(p);

    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    child_ = fork();
    ASSERT_NE(child_, -1);
    if (child_ == 0) {
        close(ready[0]);
        close(go[1]);
        char *q = shm_create(key, SHM_SIZE, 0);
        char c = q != nullptr && q[0] == 7 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) < 0)
            _exit(2);
        if (q != nullptr)
            shm_detach(q);
        _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(c, 'y');

    std::string log = captured_log([&] { EXPECT_EQ(track(shm_create(key, SHM_SIZE, 1)), nullptr); });
    EXPECT_EQ(log, "shm_create: shm already in use\n");
    // A --stop process only attaches, which works beside the attached daemon.
    char *peer = track(shm_create(key, SHM_SIZE, 0));
    ASSERT_NE(peer, nullptr);
    shm_detach(peer);
    untrack(peer);

    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child_, &status, 0), child_);
    child_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The segment left behind without attachments is taken over, zero-filled as a new one:
    // a status left in it (a stop request) must not reach the new daemon.
    p = track(shm_create(key, SHM_SIZE, 1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, SHM_SIZE), std::string(SHM_SIZE, '\0'));
}

TEST_F(ShmTest, DestroyDetachesAndRemovesTheLastLookedUpSegment)
{
    int key = new_key();
    shmptr = shm_create(key, SHM_SIZE, 1);
    ASSERT_NE(shmptr, nullptr);
    int id = shmget(key, 0, 0);
    ASSERT_NE(id, -1);
    shm_destroy();
    EXPECT_EQ(shmptr, nullptr);
    struct shmid_ds ds;
    EXPECT_EQ(shmctl(id, IPC_STAT, &ds), -1);
    shm_destroy();

    // After a failed lookup there is nothing to remove: the older segment stays.
    int kept = new_key();
    char *p = track(shm_create(kept, SHM_SIZE, 1));
    ASSERT_NE(p, nullptr);
    int kept_id = shmget(kept, 0, 0);
    std::string log = captured_log([&] { EXPECT_EQ(shm_create(new_key(), SHM_SIZE, 0), nullptr); });
    EXPECT_EQ(log, "") << "a missing segment without the create flag is not logged";
    shm_destroy();
    EXPECT_EQ(shmctl(kept_id, IPC_STAT, &ds), 0);
}

TEST_F(ShmTest, SegmentOfAnotherSizeUnderTheKeyIsRefused)
{
    struct Case {
        size_t size;
        const char *log;
    };
    const Case cases[] = {
        {4096, "shm_create: segment of key %x has 4096 bytes instead of 1000, refused\n"},
        {500, "shm_create: shmget failed, errno=22\n"},
    };
    for (const Case &c : cases) {
        int key = new_key();
        int id = shmget(key, c.size, IPC_CREAT | IPC_EXCL | 0600);
        ASSERT_NE(id, -1);
        char expected[128];
        snprintf(expected, sizeof(expected), c.log, (unsigned)key);
        for (int createflag : {0, 1}) {
            std::string log = captured_log(
                [&] { EXPECT_EQ(track(shm_create(key, SHM_SIZE, createflag)), nullptr); });
            EXPECT_EQ(log, expected) << c.size << " createflag " << createflag;
        }
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_nattch, 0u);
    }
}

// A segment made beforehand under the daemon's key by somebody else, or open to others, is
// refused: its maker could write the stop, refresh and reload commands to the daemon. It
// stays as it is, and is not removed by the daemon's exit either.
TEST_F(ShmTest, SegmentMadeBeforehandByAnotherUserIsRefused)
{
    struct Case {
        const char *name;
        uid_t maker;     // who makes it (another user needs root here)
        int mode;
        bool owner_set;  // the maker hands the ownership to this process's user
    } cases[] = {
        {"another user, open to all", 65534, 0666, false},
        {"another user, handed over", 65534, 0600, true},
        {"this user, open to all", geteuid(), 0666, false},
        {"this user, open to its group", geteuid(), 0640, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.maker != geteuid() && geteuid() != 0) {
            std::cout << "skipped (making a segment as another user needs root): " << c.name
                      << "\n";
            continue;
        }
        int key = new_key();
        uid_t me = geteuid();
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            if (c.maker != me && (setresgid(c.maker, c.maker, c.maker) != 0 ||
                                         setresuid(c.maker, c.maker, c.maker) != 0))
                _exit(2);
            int id = shmget(key, SHM_SIZE, IPC_CREAT | IPC_EXCL | c.mode);
            char *q = id == -1 ? (char *)-1 : static_cast<char *>(shmat(id, nullptr, 0));
            if (q == (char *)-1)
                _exit(3);
            q[0] = 2; // a stop request waiting for the daemon
            shmdt(q);
            struct shmid_ds ds;
            if (c.owner_set) {
                if (shmctl(id, IPC_STAT, &ds) != 0)
                    _exit(4);
                ds.shm_perm.uid = me;
                if (shmctl(id, IPC_SET, &ds) != 0)
                    _exit(5);
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        int id = shmget(key, 0, 0);
        ASSERT_NE(id, -1);

        std::string log =
            captured_log([&] { EXPECT_EQ(track(shm_create(key, SHM_SIZE, 1)), nullptr); });
        EXPECT_NE(log.find("refused"), std::string::npos) << log;
        shm_destroy();
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0) << "a refused segment is not removed";
        EXPECT_EQ((int)(ds.shm_perm.mode & 0777), c.mode);
        char *q = static_cast<char *>(shmat(id, nullptr, SHM_RDONLY));
        ASSERT_NE(q, (char *)-1);
        EXPECT_EQ(q[0], 2) << "a refused segment is not written";
        shmdt(q);
    }
}

TEST_F(ShmTest, KeyZeroMeansTheDefaultKey)
{
    int id = shmget(SHM_DEFAULT_KEY, SHM_SIZE, IPC_CREAT | IPC_EXCL | 0600);
    if (id == -1)
        GTEST_SKIP() << "a segment under the default key exists already";
    keys_.push_back(SHM_DEFAULT_KEY);
    char *raw = track(static_cast<char *>(shmat(id, nullptr, 0)));
    ASSERT_NE(raw, (char *)-1);
    raw[0] = 42;
    char *p = track(shm_create(0, SHM_SIZE, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 42);
}

} // namespace
