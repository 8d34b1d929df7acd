// A graceful stop of the real zovd with a large queue, for each file backend of the message
// store. The messages are written straight into the store (the fast way to queue many) for
// an outgoing connector whose SMSC is down; after its third failed connect the instance
// routes its whole queue again, saving each message once more, and SIGTERM comes in the
// middle of that. The stop must end cleanly, without waiting for the whole queue, and the
// store must still hold every message, across a second start and stop too. A stop that
// closed the store under the instance still saving crashed here.
// ZOV_SHUTDOWN_MESSAGES sets the count (300000 for the full run); the default keeps the test
// well under a minute under the sanitizers.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/storage.h"
#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "runtime/vbuftype.h"
#include "store/ldb.h"
#include "store/qedb.h"
#include "store/tc.h"
#include "support/netutil.h"
#include "support/rawstore.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDefaultMessages = 20000;
// Above every id the daemon's own counter gives in these runs.
constexpr long long kFirstId = 900000000000LL;

int message_count()
{
    const char *env = getenv("ZOV_SHUTDOWN_MESSAGES");
    int n = env != nullptr ? atoi(env) : 0;
    return n > 0 ? n : kDefaultMessages;
}

class Shutdown : public ZovdProcess, public testing::WithParamInterface<const char *> {
protected:
    Shutdown() : ZovdProcess(ZOVD_BIN, "zovdshutdown", 0x76000000) {}

    bool tc() const { return std::string(GetParam()) == "TC"; }

    // Runs fn with the store layer pointed at the test's spool directory.
    template <typename F>
    void in_spool(F fn) const
    {
        char *saved = spooldir;
        std::string spool = (dir_ / "spool").string();
        std::filesystem::create_directories(spool);
        spooldir = xstrdup(spool.c_str());
        fn();
        kax_free(spooldir);
        spooldir = saved;
    }

    // count messages for the connector "out", as the daemon stores them: the id text as the
    // key, the connector's name, a NUL and the packed message as the value. One batch (no
    // sync per record): the store is closed before any daemon reads it.
    void fill(int count, const std::string &subject = "") const
    {
        in_spool([&] {
            TCHDB *hdb = nullptr;
            leveldb_t *db = nullptr;
            leveldb_writebatch_t *batch = nullptr;
            if (tc()) {
                ASSERT_EQ(tc_init("qe", &hdb, 0), 0);
            } else {
                db = ldb_open("qe");
                ASSERT_NE(db, nullptr);
                batch = leveldb_writebatch_create();
            }
            for (int i = 0; i < count; i++) {
                QE *qe = qe_create();
                std::string dst = std::to_string(46700000000LL + i);
                qe_option_add(qe, MGP_KEY_SOURCEADDR, "4600000");
                qe_option_add(qe, MGP_KEY_DESTADDR, dst.c_str());
                qe_option_add(qe, MGP_KEY_MESSAGE, "queued while the SMSC is away");
                qe_option_add(qe, MGP_KEY_CONNECTOR, "in");
                if (!subject.empty())
                    qe_option_add(qe, MGP_KEY_SUBJECT, subject.c_str());
                TestBuf value;
                vbuf_append(&value.b, "out");
                vbuf_appendbyte(&value.b, 0);
                storage_pack_qe(&value.b, qe);
                qe_free0(qe);
                std::string key = std::to_string(kFirstId + i);
                if (tc())
                    ASSERT_TRUE(tchdbput(hdb, key.data(), (int)key.size(),
                                         vbuf_notnull(&value.b), vbuf_length(&value.b)));
                else
                    leveldb_writebatch_put(batch, key.data(), key.size(), vbuf_notnull(&value.b),
                                           (size_t)vbuf_length(&value.b));
            }
            if (tc()) {
                tc_close(hdb);
                return;
            }
            leveldb_writeoptions_t *wo = leveldb_writeoptions_create();
            char *err = nullptr;
            leveldb_write(db, wo, batch, &err);
            leveldb_writeoptions_destroy(wo);
            leveldb_writebatch_destroy(batch);
            ldb_close(db);
            ASSERT_EQ(err, nullptr) << err;
        });
    }

    // The ids of the records in the message store, read with zovd stopped.
    std::set<long long> stored() const
    {
        std::set<long long> ids;
        in_spool([&] {
            if (tc()) {
                TCHDB *hdb = nullptr;
                ASSERT_EQ(tc_init2("qe", &hdb, 0, TC_INIT_EXISTING), 0);
                ASSERT_NE(hdb, nullptr);
                tchdbiterinit(hdb);
                int ksiz = 0;
                while (char *k = static_cast<char *>(tchdbiternext(hdb, &ksiz))) {
                    ids.insert(std::stoll(std::string(k, (size_t)ksiz)));
                    free(k);
                }
                tc_close(hdb);
            } else {
                leveldb_t *db = ldb_open2("qe", nullptr, 0);
                ASSERT_NE(db, nullptr);
                ldb_foreach(
                    db,
                    [](const char *key, size_t keylen, const char *, size_t, time_t, void *arg) {
                        static_cast<std::set<long long> *>(arg)->insert(
                            std::stoll(std::string(key, keylen)));
                        return 1;
                    },
                    &ids);
                ldb_close(db);
            }
        });
        return ids;
    }

    // Starts zovd and waits until it has loaded the store and says it started.
    void start(int round, int count)
    {
        daemon_ = spawn({"--fg"}, (dir_ / "daemon.out").string());
        // Loading is the long part: give it time in proportion, for a loaded machine.
        auto limit = 60s + std::chrono::milliseconds(count);
        ASSERT_TRUE(wait_until(
            [&] { return count_of(log("general"), "zovd started") > round; }, limit))
            << logs();
    }

    // server.cfg: the message store of the parameter and an outgoing connector whose SMSC
    // is down, with extra settings before the connectors.
    void configure(const std::string &extra = "")
    {
        int inport = free_port();
        int deadport = free_port(); // nobody listens: the queue stays
        ASSERT_GT(inport, 0);
        ASSERT_GT(deadport, 0);
        // A rerouted message goes back to the same connector.
        write_file(dir_ / "routes.txt", "%467 out\n");
        config(std::string("BACKEND_QE=") + GetParam() + "\n" + extra +
               "ROUTING=" + (dir_ / "routes.txt").string() + "\n" +
               "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(inport) + "\nINSTANCES=1\n>\n" +
               "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
               std::to_string(deadport) +
               "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\nRETRYTIME=1\n>\n");
    }

    // SIGTERM, and the daemon must end by itself, cleanly.
    void stop(int count)
    {
        kill(daemon_, SIGTERM);
        int code = wait_exit(daemon_, 60s + std::chrono::milliseconds(count));
        daemon_ = -1;
        ASSERT_EQ(code, 0) << "the stop did not end cleanly\n" << read_file(dir_ / "daemon.out");
    }
};

TEST_P(Shutdown, LargeQueueSurvivesAStopWhole)
{
    int count = message_count();
    ASSERT_NO_FATAL_FAILURE(configure());
    fill(count);
    ASSERT_EQ(stored().size(), (size_t)count);

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        start(round, count);
        // After its third failed connect the instance moves its whole queue back through
        // the routes, saving each message again: the stop comes in the middle of that.
        ASSERT_TRUE(wait_until(
            [&] {
                return count_of(log("connector.out"), "maxfailedconnects reached") > round;
            },
            60s))
            << logs();
        stop(count);
        std::set<long long> ids = stored();
        EXPECT_EQ(ids.size(), (size_t)count) << logs();
        EXPECT_EQ(ids.empty() ? 0 : *ids.begin(), kFirstId);
        EXPECT_EQ(ids.empty() ? 0 : *ids.rbegin(), kFirstId + count - 1);
    }
}

// A stop with a large queue ends within seconds, well before a supervisor's kill, and the
// store then holds every message. With PERSISTFILES 0 the stop writes the whole queue to
// the message store, its saves sharing their syncs (one sync per message took minutes);
// with it on every message is stored already.
TEST_P(Shutdown, StopWithALargeQueueEndsWithinSeconds)
{
    int count = message_count();
    fill(count);
    const char *settings[] = {"PERSISTFILES=0\n", "PERSISTFILES=1\n"};
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(settings[round]);
        ASSERT_NO_FATAL_FAILURE(configure(settings[round]));
        ASSERT_NO_FATAL_FAILURE(start(round, count));
        auto begin = std::chrono::steady_clock::now();
        kill(daemon_, SIGTERM);
        // Seconds with sanitizers on a loaded machine; supervisors give 60 to 90.
        int code = wait_exit(daemon_, 30s);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - begin);
        daemon_ = -1;
        ASSERT_EQ(code, 0) << "the stop took more than 30 s or did not end cleanly\n" << logs();
        std::printf("%s PERSISTFILES=%d: %d messages, the stop took %lld ms\n", GetParam(),
                    round, count, (long long)took.count());
        EXPECT_EQ(stored().size(), (size_t)count) << logs();
    }
}

// A stop that saves the queues (PERSISTFILES 0) leaves every message whole in the message
// store, which the next start loads: a line file has no room for a value with blanks, and
// its copy would have replaced the stored one.
TEST_P(Shutdown, SavedQueuesKeepOptionValuesWithBlanks)
{
    ASSERT_NO_FATAL_FAILURE(configure("PERSISTFILES=0\n"));
    const std::string subject = "three words here";
    fill(3, subject);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        start(round, 3);
        stop(3);
        EXPECT_FALSE(std::filesystem::exists(dir_ / "queues.dat"));
        auto records = all_raw((dir_ / "spool").string(), tc() ? BACKEND_TC : BACKEND_LEVELDB, "qe");
        ASSERT_EQ(records.size(), 3u) << logs();
        for (const auto &[key, value] : records) {
            const char *name = nullptr;
            QE *qe = qe_db_unpack_qe(value.data(), (int)value.size(), &name);
            ASSERT_NE(qe, nullptr) << key;
            EXPECT_STREQ(name, "out");
            const char *got = qe_option_get(qe, MGP_KEY_SUBJECT);
            EXPECT_EQ(std::string(got != nullptr ? got : "(none)"), subject) << key;
            qe_free0(qe);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, Shutdown, testing::Values("LEVELDB", "TC"),
                         [](const auto &info) { return std::string(info.param); });

class LeftSegment : public ZovdProcess {
protected:
    LeftSegment() : ZovdProcess(ZOVD_BIN, "zovdleft", 0x76000000) {}
    // The status byte of the segment, or -1 when there is none.
    int status() const
    {
        int id = shmget(key_, 0, 0);
        if (id < 0)
            return -1;
        void *p = shmat(id, nullptr, SHM_RDONLY);
        if (p == (void *)-1)
            return -1;
        int value = *static_cast<volatile char *>(p);
        shmdt(p);
        return value;
    }
};

// A kill -9 in the middle of a stop leaves the segment behind with its stop request. The
// next start takes it over as a new one and marks it running, instead of stopping by itself
// after one second.
TEST_F(LeftSegment, StartAfterAKilledStopKeepsRunning)
{
    config("");
    int id = shmget(key_, 1000, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    void *p = shmat(id, nullptr, 0);
    ASSERT_NE(p, (void *)-1);
    *static_cast<char *>(p) = 2; // stop requested
    shmdt(p);

    start_daemon(0);
    EXPECT_TRUE(wait_until([&] { return status() == 1; }, 30s))
        << "status " << status() << "\n" << logs();
    // Marked running, it no longer stops by itself: it stops when told to.
    stop_daemon();
}

} // namespace
