#include "runtime/dirs.h"
#include "runtime/seqno.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/dynconf3.h"
#include "daemon/zovd.h"
#include "runtime/pbuf.h"
#include "store/ldb.h"
#include "store/tc.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

const int64_t F = SEQNO_NODE_FACTOR;

class SeqnoTest : public testing::Test {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_INFO);
        saved_spool_ = spooldir;
        saved_zov_ = zovdir;
        spooldir = xstrdup(spool_.c_str());
        zovdir = xstrdup(logs_.base().c_str());
    }
    void TearDown() override
    {
        qe_seqno_shutdown();
        kax_free(spooldir);
        kax_free(zovdir);
        spooldir = saved_spool_;
        zovdir = saved_zov_;
    }

    static seqno_settings_t settings(int64_t node = 3, int64_t window = 1,
                                     backend_t backend = BACKEND_LEVELDB)
    {
        return seqno_settings_t{node, window, 0, 47, backend, -1};
    }
    static int64_t next_id(std::string *text = nullptr)
    {
        int64_t id = -1;
        char buf[SEQNO_TEXT_SIZE];
        EXPECT_EQ(xgetseqno(&id, buf), 0);
        if (text != nullptr)
            *text = buf;
        return id;
    }
    // Opens with s, hands out one id and closes again.
    static int64_t first_id_with(const seqno_settings_t &s)
    {
        EXPECT_EQ(qe_seqno_init2(&s), 0);
        int64_t id = next_id();
        qe_seqno_shutdown();
        return id;
    }
    fs::path spool(const std::string &name) const { return spool_ / name; }
    // Runs f in a child process: what f returned, or -1 when the child failed. The store
    // engine starts a thread of its own on first use (a closing compaction, say); a test
    // that forks writers keeps its own process without one, since a child forked from a
    // process of several threads may not start threads under the thread sanitizer.
    static int64_t in_child(const std::function<int64_t()> &f)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return -1;
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            int64_t v = f();
            bool ok = !::testing::Test::HasFailure() && write(fds[1], &v, sizeof v) == sizeof v;
            _exit(ok ? 0 : 1);
        }
        close(fds[1]);
        int64_t v = -1;
        if (read(fds[0], &v, sizeof v) != sizeof v)
            v = -1;
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? v : -1;
    }
    // The legacy Tokyo Cabinet counter "seqno.hdb" with a 4- or 8-byte value.
    static void write_tc_counter(int64_t value, int size)
    {
        TCHDB *hdb = nullptr;
        ASSERT_EQ(tc_init("seqno", &hdb, 0), 0);
        int32_t v32 = (int32_t)value;
        const void *p = size == 4 ? (const void *)&v32 : (const void *)&value;
        ASSERT_TRUE(tchdbput(hdb, "seqno", 5, p, size));
        tc_close(hdb);
    }
    static void write_ldb_counter(const char *value)
    {
        leveldb_t *db = ldb_open("seqno");
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(ldb_update_record3(db, "seqno", -1, value, (int)strlen(value)), 0);
        ldb_close(db);
    }

    TempLogServer logs_;
    TempDir spool_{"zovseqno"};
    char *saved_spool_ = nullptr;
    char *saved_zov_ = nullptr;
};

TEST_F(SeqnoTest, RestartContinuesAboveTheReservedLimit)
{
    struct Case {
        int64_t window;
        int64_t next;
    } cases[] = {{1, 3 * F + 12}, {100, 3 * F + 102}, {0, 3 * F + 11}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.window);
        fs::remove(spool("seqno2"));
        seqno_settings_t s = settings(3, c.window);
        ASSERT_EQ(qe_seqno_init2(&s), 0);
        std::string text;
        EXPECT_EQ(next_id(&text), 3 * F + 1);
        EXPECT_EQ(text, "3000000000000001");
        for (int i = 2; i <= 10; i++)
            EXPECT_EQ(next_id(), 3 * F + i);
        qe_seqno_shutdown();
        EXPECT_EQ(first_id_with(s), c.next);
    }
}

// A reservation writes the counter once for the whole batch; its ids come in order
// without another write, and a reservation left from before a reopen is void.
TEST_F(SeqnoTest, ReservationCoversABatchWithOneWrite)
{
    auto counter = [&] { return read_file(spool("seqno2").string()); };
    seqno_settings_t s = settings(3, 1);
    ASSERT_EQ(qe_seqno_init2(&s), 0);
    EXPECT_EQ(next_id(), 3 * F + 1);
    ASSERT_EQ(seqno_reserve(50), 0);
    std::string limit = counter();
    EXPECT_EQ(limit.substr(0, limit.find('\n')), std::to_string(3 * F + 52));
    for (int i = 2; i <= 51; i++)
        EXPECT_EQ(next_id(), 3 * F + i);
    EXPECT_EQ(counter(), limit);
    // A reservation the thread already holds writes nothing.
    ASSERT_EQ(seqno_reserve(10), 0);
    EXPECT_NE(counter(), limit);
    limit = counter();
    ASSERT_EQ(seqno_reserve(10), 0);
    EXPECT_EQ(counter(), limit);
    EXPECT_EQ(next_id(), 3 * F + 52);
    qe_seqno_shutdown();
    ASSERT_EQ(qe_seqno_init2(&s), 0);
    EXPECT_EQ(next_id(), 3 * F + 63);
    EXPECT_EQ(seqno_reserve(0), 0);
    EXPECT_EQ(next_id(), 3 * F + 64);
    qe_seqno_shutdown();
    EXPECT_EQ(seqno_reserve(5), -1);
}

// Once half of a window is taken the next window is written ahead, so that the ids go on
// without a stop for the sync; a restart continues above the limit written ahead.
TEST_F(SeqnoTest, NextWindowIsWrittenAheadAtHalfWay)
{
    auto limit = [&] {
        std::string text = read_file(spool("seqno2").string());
        return text.substr(0, text.find('\n'));
    };
    seqno_settings_t s = settings(3, 10);
    ASSERT_EQ(qe_seqno_init2(&s), 0);
    for (int i = 1; i <= 4; i++)
        EXPECT_EQ(next_id(), 3 * F + i);
    EXPECT_EQ(limit(), std::to_string(3 * F + 11));
    EXPECT_EQ(next_id(), 3 * F + 5);
    EXPECT_TRUE(wait_until([&] { return limit() == std::to_string(3 * F + 21); }));
    // Every id up to the new limit comes without another write, in order.
    for (int i = 6; i <= 15; i++)
        EXPECT_EQ(next_id(), 3 * F + i);
    EXPECT_TRUE(wait_until([&] { return limit() == std::to_string(3 * F + 31); }));
    qe_seqno_shutdown();
    EXPECT_EQ(first_id_with(s), 3 * F + 32);
}

TEST_F(SeqnoTest, NodeIdTakesTheNodePart)
{
    dynconf3_init();
    write_file(logs_.base() + "/server.cfg", "NODEID=3\nIDWINDOW=1\n");
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(get_nodeid(conf), 3);
    ASSERT_EQ(qe_seqno_init(conf, BACKEND_LEVELDB), 0);
    for (int i = 1; i <= 5; i++)
        EXPECT_EQ(next_id(), 3 * F + i);
    qe_seqno_shutdown();
    dynconf3_discard(conf);
    dynconf3_destroy();

    // A new node keeps the counter.
    EXPECT_EQ(first_id_with(settings(5)), 5 * F + 7);
    EXPECT_TRUE(contains(logs_.log("general"), "qe_seqno_init: NODEID changed from 3 to 5"));

    log_capture();
    EXPECT_EQ(first_id_with(settings(9000)), 9);
    std::vector<std::string> log = captured_lines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "qe_seqno_init: NODEID can not be higher than 8999 => value 9000 ignored\n");
}

TEST_F(SeqnoTest, RestartValueHoldsUntilUsed)
{
    seqno_settings_t s = settings();
    ASSERT_EQ(qe_seqno_init2(&s), 0);
    for (int i = 0; i < 20; i++)
        next_id();
    qe_seqno_shutdown();
    // Only an older counter is left; a restart value replaces it and deletes it.
    fs::remove(spool("seqno2"));
    write_tc_counter(77, 8);

    s.restart = 500;
    ASSERT_EQ(qe_seqno_init2(&s), 0);
    qe_seqno_shutdown();  // stopped before any id was handed out
    EXPECT_FALSE(fs::exists(spool("seqno.hdb")));
    EXPECT_EQ(first_id_with(settings()), 3 * F + 500);
}

TEST_F(SeqnoTest, OlderCountersAreCarriedOver)
{
    struct Case {
        const char *source;
        backend_t backend;
        int64_t next;
    } cases[] = {
        {"spool file", BACKEND_LEVELDB, 3 * F + 1235},
        {"configuration file", BACKEND_TC, 3 * F + 1235},
        {"leveldb", BACKEND_LEVELDB, 3 * F + 1235},
        {"leveldb", BACKEND_TC, 3 * F + 1},  // read only with the LevelDB backend
        {"tc 8", BACKEND_TC, 3 * F + 1235},
        {"tc 4", BACKEND_LEVELDB, 3 * F + 1235},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + std::to_string(c.backend));
        fs::remove_all(spool("leveldb"));
        for (const char *f : {"seqno2", "seqno.hdb", "seqno"})
            fs::remove(spool(f));
        std::string source = c.source;
        if (source == "spool file")
            write_file(spool("seqno"), "1234\n");
        else if (source == "configuration file")
            write_file(logs_.base() + "/seqno", "1234\n");
        else if (source == "leveldb")
            write_ldb_counter("1234");
        else
            write_tc_counter(1234, source == "tc 8" ? 8 : 4);

        seqno_settings_t s = settings(3, 1, c.backend);
        ASSERT_EQ(qe_seqno_init2(&s), 0);
        // The carried-over value is saved before the plain files go.
        if (c.next != 3 * F + 1) {
            EXPECT_EQ(read_file(spool("seqno2")), "3000000000001234\n");
        }
        EXPECT_FALSE(fs::exists(spool("seqno")));
        EXPECT_FALSE(fs::exists(logs_.base() + "/seqno"));
        EXPECT_EQ(next_id(), c.next);
        qe_seqno_shutdown();
    }
}

TEST_F(SeqnoTest, UuidIdsNeedSchema46)
{
    seqno_settings_t s = settings();
    s.use_uuid = 1;
    ASSERT_EQ(qe_seqno_init2(&s), 0);
    std::string t1, t2;
    int64_t id1 = next_id(&t1);
    int64_t id2 = next_id(&t2);
    EXPECT_EQ(id2, id1 + 1);
    EXPECT_EQ(t1.size(), 36u);
    EXPECT_EQ(t1[8], '-');
    EXPECT_NE(t1, t2);
    qe_seqno_shutdown();

    s.schema = 45;
    log_capture();
    ASSERT_EQ(qe_seqno_init2(&s), 0);
    std::vector<std::string> log = captured_lines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(contains(log[0], "qe_seqno_init: global option UUID requires database schema 46 "
                                 "or later, but the database has schema 45."));
    std::string text;
    EXPECT_EQ(std::to_string(next_id(&text)), text);
}

// Starting from 0 would hand out ids a second time: an unreadable counter fails the start.
TEST_F(SeqnoTest, UnreadableCounterFailsTheStart)
{
    seqno_settings_t s = settings();
    s.restart = -1;

    write_file(spool("seqno2"), "garbage\n");
    EXPECT_EQ(qe_seqno_init2(&s), -1);
    s.restart = 10;  // an explicit restart replaces it
    EXPECT_EQ(first_id_with(s), 3 * F + 10);
    s.restart = -1;

    fs::remove(spool("seqno2"));
    write_ldb_counter("1234");
    write_file(spool("leveldb/seqno/CURRENT"), "garbage");
    EXPECT_EQ(qe_seqno_init2(&s), -1);
    fs::remove_all(spool("leveldb"));

    write_file(spool("seqno.hdb"), std::string(600, 'x'));
    EXPECT_EQ(qe_seqno_init2(&s), -1);
    EXPECT_TRUE(fs::exists(spool("seqno.hdb")));  // kept for the operator, not moved aside
    fs::remove(spool("seqno.hdb"));

    // A plain counter file that exists but cannot be opened (here a symlink loop) would
    // be deleted after the start and its counter lost.
    fs::create_symlink("seqno", spool("seqno"));
    EXPECT_EQ(qe_seqno_init2(&s), -1);
    EXPECT_TRUE(fs::is_symlink(spool("seqno")));
    fs::remove(spool("seqno"));

    kax_free(spooldir);
    spooldir = xstrdup((spool_.path() + "/missing").c_str());
    EXPECT_EQ(qe_seqno_init2(&s), -1);
    int64_t id = 0;
    EXPECT_EQ(xgetseqno(&id, nullptr), -1);
}

// A reservation that cannot be written hands out no id; the same id comes once the disk
// takes writes again.
TEST_F(SeqnoTest, FailedReservationHandsOutNoId)
{
    pid_t pid = fork();
    if (pid == 0) {
        seqno_settings_t s = settings(0, 1);
        s.restart = 9;  // the file holds "8\n"
        if (qe_seqno_init2(&s) != 0)
            _exit(10);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl;
        getrlimit(RLIMIT_FSIZE, &rl);
        rlim_t soft = rl.rlim_cur;
        rl.rlim_cur = 2;  // "10\n" does not fit
        setrlimit(RLIMIT_FSIZE, &rl);
        int64_t id = 0;
        if (xgetseqno(&id, nullptr) != -1)
            _exit(11);
        rl.rlim_cur = soft;
        setrlimit(RLIMIT_FSIZE, &rl);
        if (xgetseqno(&id, nullptr) != 0 || id != 9)
            _exit(12);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

std::atomic<int> counter_syncs{0};
std::atomic<bool> counter_sync_fails{false};
int count_counter_sync()
{
    counter_syncs++;
    return counter_sync_fails ? 1 : 0;
}

// Without a window a reader's reservation is written at once and synced by the stores
// before their own syncs: a group of records is refused while the counter cannot be
// synced, and written once it can. With a window the reservation is synced at once.
TEST_F(SeqnoTest, ReservationWithoutWindowIsSyncedBeforeTheStores)
{
    seqno_settings_t s = settings(3, 1);
    ASSERT_EQ(qe_seqno_init2(&s), 0);
    leveldb_t *db = ldb_open("store");
    ASSERT_NE(db, nullptr);
    auto stage_and_wait = [&](const char *key) {
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append(&v, "record");
        ldb_ticket_t ticket = 0;
        EXPECT_EQ(ldb_stage_record(db, key, -1, &v, &ticket), 0);
        vbuf_freeptr(&v);
        return ldb_wait_record(db, ticket);
    };
    counter_syncs = 0;
    counter_sync_fails = true;
    seqno_sync_fault = count_counter_sync;
    ASSERT_EQ(seqno_reserve(5), 0);
    EXPECT_EQ(counter_syncs, 0) << "the reader waited for a sync of its own";
    std::string limit = read_file(spool("seqno2").string());
    EXPECT_EQ(limit.substr(0, limit.find('\n')), std::to_string(3 * F + 6));
    EXPECT_EQ(stage_and_wait("a"), -1);
    EXPECT_EQ(counter_syncs, 1);
    counter_sync_fails = false;
    EXPECT_EQ(stage_and_wait("b"), 0);
    EXPECT_EQ(counter_syncs, 2);
    // Nothing left unsynced: the next group does not sync the counter again.
    EXPECT_EQ(stage_and_wait("c"), 0);
    EXPECT_EQ(counter_syncs, 2);
    ldb_close(db);
    qe_seqno_shutdown();

    s = settings(3, 10);
    ASSERT_EQ(qe_seqno_init2(&s), 0);
    ASSERT_EQ(seqno_reserve(50), 0);
    EXPECT_EQ(seqno_sync(), 0);
    EXPECT_EQ(counter_syncs, 2);
    seqno_sync_fault = nullptr;
}

// A limit a store carried raises the counter before the first id, also one of another
// NODEID (counted in this node's range); a lower one changes nothing, and text that is no
// limit refuses the store. The counter file holds the raised limit at once.
TEST_F(SeqnoTest, LimitCarriedByAStoreRaisesTheCounter)
{
    struct Case {
        const char *limit;
        int rc;
        int64_t next;
    } cases[] = {{"3000000000000500", 0, 3 * F + 501},
                 {"5000000000000700", 0, 3 * F + 701},
                 {"3000000000000002", 0, 3 * F + 11},
                 {"", -1, 3 * F + 11},
                 {"12x", -1, 3 * F + 11},
                 {"99999999999999999999999", -1, 3 * F + 11}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.limit);
        write_file(spool("seqno2"), std::to_string(3 * F + 10) + "\n");
        seqno_settings_t s = settings(3, 1);
        ASSERT_EQ(qe_seqno_init2(&s), 0);
        EXPECT_EQ(seqno_floor(c.limit, strlen(c.limit)), c.rc);
        qe_seqno_shutdown();
        EXPECT_EQ(first_id_with(s), c.next) << "the raised limit was not saved";
    }
    // Without an open counter there is nothing to raise.
    EXPECT_EQ(seqno_floor("3000000000000900", 16), 0);
}

// A child hands out ids from one or several threads, each id reported after it was got,
// and is killed at some point; every id is unique and rises within its thread, and the
// next start continues above every id the child reported.
TEST_F(SeqnoTest, IdsStayUniqueAcrossKill9)
{
    struct Case {
        backend_t backend;
        int64_t window;
        int threads;
        int batch; // above 1: ids are reserved that many at a time, and not all taken
    } cases[] = {{BACKEND_LEVELDB, 1, 1, 1}, {BACKEND_LEVELDB, 64, 1, 1}, {BACKEND_TC, 1, 1, 1},
                 {BACKEND_TC, 64, 1, 1},     {BACKEND_LEVELDB, 1, 8, 1},  {BACKEND_TC, 1, 8, 1},
                 {BACKEND_LEVELDB, 0, 8, 1}, {BACKEND_LEVELDB, 1, 1, 9},  {BACKEND_LEVELDB, 1, 8, 9},
                 {BACKEND_TC, 1, 8, 5},      {BACKEND_LEVELDB, 64, 8, 9}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.backend) + " window " + std::to_string(c.window) +
                     " threads " + std::to_string(c.threads) + " batch " +
                     std::to_string(c.batch));
        fs::remove_all(spool("leveldb"));
        for (const char *f : {"seqno2", "seqno.hdb"})
            fs::remove(spool(f));
        // Start from the counter an older installation left in the store.
        if (c.backend == BACKEND_LEVELDB)
            ASSERT_EQ(in_child([] {
                          write_ldb_counter("5000");
                          return (int64_t)0;
                      }),
                      0);
        else
            write_tc_counter(5000, 8);
        seqno_settings_t s = settings(2, c.window, c.backend);
        const size_t wanted = 37 * (size_t)c.threads;

        for (int round = 0; round < 2; round++) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                if (qe_seqno_init2(&s) != 0)
                    _exit(1);
                // One write per id: the pipe keeps writes of this size whole.
                auto run = [&](int64_t thread) {
                    for (int64_t round = 0;; round++) {
                        // A batch may end with ids of its reservation left over, which the
                        // next one takes first.
                        int take = c.batch > 1 ? c.batch - (int)(round % 3) : 1;
                        if (c.batch > 1 && seqno_reserve(c.batch) != 0)
                            _exit(3);
                        for (int i = 0; i < take; i++) {
                            int64_t report[2] = {thread, 0};
                            if (xgetseqno(&report[1], nullptr) != 0 ||
                                write(fds[1], report, sizeof report) != sizeof report)
                                _exit(2);
                        }
                    }
                };
                std::vector<std::thread> pool;
                for (int t = 1; t < c.threads; t++)
                    pool.emplace_back(run, t);
                run(0);
            }
            close(fds[1]);
            std::vector<std::vector<int64_t>> by_thread(c.threads);
            std::vector<int64_t> ids;
            int64_t report[2];
            while (ids.size() < wanted + (size_t)round * 20 &&
                   read(fds[0], report, sizeof report) == sizeof report) {
                ids.push_back(report[1]);
                by_thread.at(report[0]).push_back(report[1]);
            }
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            while (read(fds[0], report, sizeof report) == sizeof report) {
                ids.push_back(report[1]);
                by_thread.at(report[0]).push_back(report[1]);
            }
            close(fds[0]);
            ASSERT_GE(ids.size(), wanted);
            for (const auto &mine : by_thread)
                for (size_t i = 1; i < mine.size(); i++)
                    ASSERT_GT(mine[i], mine[i - 1]);
            std::sort(ids.begin(), ids.end());
            EXPECT_GT(ids.front(), 2 * F + 5000);
            EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an id twice";

            int64_t next = in_child([&s] { return first_id_with(s); });
            ASSERT_GT(next, 0);
            EXPECT_GT(next, ids.back());
            int64_t span = std::max<int64_t>(c.window, (int64_t)c.threads * c.batch);
            EXPECT_LE(next, ids.back() + 3 * span + 2);
        }
    }
}

}  // namespace
