// LevelDB stores in a read-only run: the engine rewrites a database at every open, so the
// store is read from a private copy whose writes never reach the spool. Synced writes
// share one sync per group: each is durable or refused with its whole group, and plain
// writes are not overtaken by staged ones.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "runtime/seqno.h"
#include "runtime/vbuftype.h"
#include "runtime/xstring.h"
#include "store/ldb.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

class LdbReadonly : public testing::Test {
protected:
    void SetUp() override
    {
        saved_ = spooldir;
        spooldir = xstrdup(spool_.c_str());
        const char *tmp = getenv("TMPDIR");
        if (tmp != nullptr)
            saved_tmp_ = tmp;
        had_tmp_ = tmp != nullptr;
        setenv("TMPDIR", scratch_.c_str(), 1);
    }
    void TearDown() override
    {
        spool_readonly = 0;
        kax_free(spooldir);
        spooldir = saved_;
        if (had_tmp_)
            setenv("TMPDIR", saved_tmp_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    // Every file below the spool with its content and modification time.
    std::map<std::string, std::string> files() const
    {
        std::map<std::string, std::string> out;
        for (const auto &e : fs::recursive_directory_iterator(spool_.path())) {
            std::string content = e.is_regular_file() ? read_file(e.path()) : "/";
            out[fs::relative(e.path(), spool_.path()).string()] =
                std::to_string(fs::last_write_time(e.path()).time_since_epoch().count()) + " " +
                content;
        }
        return out;
    }
    static std::string get(leveldb_t *db, const char *key)
    {
        vbuf_t value;
        vbuf_init0(&value);
        EXPECT_EQ(ldb_read_vbuf2(db, key, -1, &value), 0);
        std::string out(vbuf_notnull(&value), (size_t)vbuf_length(&value));
        vbuf_freeptr(&value);
        return out;
    }
    static int count(leveldb_t *db) { return ldb_foreach(db, nullptr, nullptr); }

    TempDir spool_{"zovspool"};
    TempDir scratch_{"zovscratch"};
    char *saved_ = nullptr;
    std::string saved_tmp_;
    bool had_tmp_ = false;
};

TEST_F(LdbReadonly, StoreIsReadFromAPrivateCopyAndLeftAsItWas)
{
    leveldb_t *db = ldb_open("store");
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(ldb_update_record3(db, "k1", 2, "v1", 2), 0);
    ldb_close(db);
    auto before = files();

    spool_readonly = 1;
    db = ldb_open("store");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(get(db, "k1"), "v1");
    // Written into the copy, where the run may read it back.
    ASSERT_EQ(ldb_update_record3(db, "k2", 2, "v2", 2), 0);
    EXPECT_EQ(get(db, "k2"), "v2");
    // A store that does not exist is an empty one, and is not made in the spool.
    leveldb_t *missing = ldb_open("missing");
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(count(missing), 0);
    EXPECT_EQ(ldb_open2("absent", nullptr, 0), nullptr);
    ldb_close(missing);
    ldb_close(db);

    EXPECT_EQ(files(), before);
    EXPECT_TRUE(fs::is_empty(scratch_.path()));

    spool_readonly = 0;
    db = ldb_open("store");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(get(db, "k1"), "v1");
    EXPECT_EQ(get(db, "k2"), "");
    ldb_close(db);
}

TEST_F(LdbReadonly, NoLeveldbDirectoryIsMadeInAnEmptySpool)
{
    spool_readonly = 1;
    leveldb_t *db = ldb_open("store");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(count(db), 0);
    ldb_close(db);
    EXPECT_TRUE(fs::is_empty(spool_.path()));
    EXPECT_TRUE(fs::is_empty(scratch_.path()));
}

class LdbGroup : public testing::Test {
protected:
    void SetUp() override
    {
        saved_ = spooldir;
        spooldir = xstrdup(spool_.c_str());
        db_ = ldb_open("store");
        ASSERT_NE(db_, nullptr);
    }
    void TearDown() override
    {
        ldb_group_write_fault = nullptr;
        ldb_close(db_);
        kax_free(spooldir);
        spooldir = saved_;
    }
    void reopen()
    {
        ldb_close(db_);
        db_ = ldb_open("store");
        ASSERT_NE(db_, nullptr);
    }
    std::string get(const std::string &key)
    {
        vbuf_t value;
        vbuf_init0(&value);
        EXPECT_EQ(ldb_read_vbuf2(db_, key.c_str(), -1, &value), 0);
        std::string out(vbuf_notnull(&value), (size_t)vbuf_length(&value));
        vbuf_freeptr(&value);
        return out;
    }
    ldb_ticket_t stage(const std::string &key, const std::string &value)
    {
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append(&v, value.c_str());
        ldb_ticket_t ticket = 0;
        EXPECT_EQ(ldb_stage_record(db_, key.c_str(), -1, &v, &ticket), 0);
        EXPECT_NE(ticket, 0u);
        vbuf_freeptr(&v);
        return ticket;
    }

    TempDir spool_{"zovspool"};
    char *saved_ = nullptr;
    leveldb_t *db_ = nullptr;
};

std::atomic<int> group_writes{0};
std::atomic<bool> fail_groups{false};
int count_group(leveldb_t *)
{
    group_writes++;
    return fail_groups ? 1 : 0;
}
// Refuses every third group write.
int fail_every_third(leveldb_t *)
{
    return group_writes++ % 3 == 2;
}

// fail_every_third, whose first group is held until every writer has begun (at most 10 s):
// the others stage meanwhile, so that the next group is shared however the threads run.
std::atomic<int> writers_started{0};
int writers_expected = 0;
int fail_every_third_once_all_began(leveldb_t *db)
{
    if (group_writes == 0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (writers_started < writers_expected && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    }
    return fail_every_third(db);
}

// A store of messages or reports carries the message-id counter in its own sync, and the
// limit is no record of it; any other store syncs the counter first. Reopened over a
// counter file that lost the unsynced write, the store raises the counter above the limit.
TEST_F(LdbGroup, HeldStoreSyncCarriesTheCounter)
{
    TempDir counter{"zovcounter"};
    static std::atomic<int> counter_syncs;
    struct Restore {
        ~Restore()
        {
            seqno_sync_fault = nullptr;
            test_seqno_reopen(nullptr, 0);
        }
    } restore;
    ASSERT_EQ(test_seqno_reopen(counter.c_str(), 1), 0);
    const std::string before = read_file(counter / "seqno2");
    counter_syncs = 0;
    seqno_sync_fault = [] {
        counter_syncs++;
        return 0;
    };
    leveldb_t *held = ldb_open_held("reports");
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(seqno_reserve(4), 0);
    const std::string limit = read_file(counter / "seqno2");
    ASSERT_EQ(ldb_update_record3(held, "r1", -1, "v", 1), 0);
    EXPECT_EQ(ldb_sync(held), 0);
    EXPECT_EQ(counter_syncs, 0) << "the counter was synced before the store";
    EXPECT_EQ(ldb_foreach_all(held, nullptr, nullptr), 1);
    ASSERT_EQ(seqno_reserve(8), 0);
    EXPECT_EQ(ldb_sync(db_), 0);
    EXPECT_EQ(counter_syncs, 1) << "a store that carries nothing left the counter unsynced";

    ldb_close(held);
    qe_seqno_shutdown();
    write_file(counter / "seqno2", before);
    ASSERT_EQ(test_seqno_reopen(counter.c_str(), 1), 0);
    held = ldb_open_held("reports");
    ASSERT_NE(held, nullptr);
    int64_t next = 0;
    ASSERT_EQ(xgetseqno(&next, nullptr), 0);
    EXPECT_GT(next, std::stoll(limit)) << "an id below the carried limit is handed out again";
    ldb_close(held);
}

// Writes staged together go out in one group; once the last is decided every earlier one
// is too, each with its own result, and a refused group leaves nothing behind.
TEST_F(LdbGroup, StagedWritesShareOneGroupAndItsOutcome)
{
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "refused" : "written");
        std::string prefix = fail ? "f" : "w";
        group_writes = 0;
        fail_groups = fail;
        ldb_group_write_fault = count_group;
        std::vector<ldb_ticket_t> tickets;
        for (int i = 0; i < 3; i++)
            tickets.push_back(stage(prefix + std::to_string(i), "v" + std::to_string(i)));
        EXPECT_EQ(get(prefix + "0"), "") << "read back before its group was written";
        EXPECT_EQ(ldb_wait_record(db_, tickets.back()), fail ? -1 : 0);
        EXPECT_EQ(group_writes, 1);
        for (ldb_ticket_t t : tickets)
            EXPECT_EQ(ldb_wait_record(db_, t), fail ? -1 : 0);
        EXPECT_EQ(group_writes, 1);
        reopen();
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(get(prefix + std::to_string(i)), fail ? "" : "v" + std::to_string(i));
    }
    // The database takes the next group after a refused one.
    ldb_group_write_fault = nullptr;
    EXPECT_EQ(ldb_wait_record(db_, stage("after", "x")), 0);
    EXPECT_EQ(get("after"), "x");
    // A ticket no group of this handle holds is refused rather than waited for forever.
    EXPECT_EQ(ldb_wait_record(db_, 1000000), -1);
}

// Threads writing synced records at once: every write reported durable is there after
// a reopen, and every one refused (its group failed) is not.
TEST_F(LdbGroup, ConcurrentSyncedWritesAreDurableOrRefusedWithTheirGroup)
{
    group_writes = 0;
    ldb_group_write_fault = fail_every_third_once_all_began;
    const int threads = 8, each = 150;
    writers_started = 0;
    writers_expected = threads;
    std::vector<std::vector<int>> results(threads, std::vector<int>(each));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            vbuf_t v;
            vbuf_init0(&v);
            writers_started++;
            for (int i = 0; i < each; i++) {
                std::string key = std::to_string(t) + "." + std::to_string(i);
                vbuf_init(&v);
                vbuf_append(&v, ("value " + key).c_str());
                results[t][i] = ldb_update_record_synced(db_, key.c_str(), -1, &v);
            }
            vbuf_freeptr(&v);
        });
    for (std::thread &th : pool)
        th.join();
    ldb_group_write_fault = nullptr;
    EXPECT_LT(group_writes, threads * each) << "no write shared a group";
    reopen();
    int refused = 0;
    for (int t = 0; t < threads; t++)
        for (int i = 0; i < each; i++) {
            std::string key = std::to_string(t) + "." + std::to_string(i);
            ASSERT_TRUE(results[t][i] == 0 || results[t][i] == -1);
            refused += results[t][i] != 0;
            EXPECT_EQ(get(key), results[t][i] == 0 ? "value " + key : "") << key;
        }
    EXPECT_GT(refused, 0);
}

// A plain write or delete of a key whose staged put is not written yet comes after it.
TEST_F(LdbGroup, PlainWriteOfAStagedKeyIsNotOvertaken)
{
    struct Case {
        const char *name;
        const char *value;  // nullptr: delete
        const char *left;
    } cases[] = {{"delete", nullptr, ""}, {"put", "plain", "plain"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ldb_ticket_t ticket = stage(c.name, "staged");
        EXPECT_EQ(ldb_update_record3(db_, c.name, -1, c.value, c.value ? (int)strlen(c.value) : 0),
                  0);
        EXPECT_EQ(ldb_wait_record(db_, ticket), 0);
        EXPECT_EQ(get(c.name), c.left);
        reopen();
        EXPECT_EQ(get(c.name), c.left);
    }
    // Deleted together: a key with a staged put goes behind it, the others in one write.
    EXPECT_EQ(ldb_update_record3(db_, "plain", -1, "v", 1), 0);
    EXPECT_EQ(ldb_update_record3(db_, "kept", -1, "v", 1), 0);
    ldb_ticket_t ticket = stage("staged", "v");
    EXPECT_EQ(ldb_delete_keys(db_, {"plain", "staged", ""}), 0);
    EXPECT_EQ(ldb_wait_record(db_, ticket), 0);
    reopen();
    EXPECT_EQ(get("plain"), "");
    EXPECT_EQ(get("staged"), "");
    EXPECT_EQ(get("kept"), "v");
    EXPECT_EQ(ldb_delete_keys(nullptr, {"kept"}), -1);
}

// A forward reader answers as a lookup would, whatever the order of the keys asked and
// however far apart they lie, also for keys written after it was made (the end of a
// chain that grew during the walk).
TEST_F(LdbGroup, ForwardReaderReadsAsALookupInAnyOrder)
{
    for (int i = 10; i < 60; i += 2) {
        std::string key = std::to_string(i);
        ASSERT_EQ(ldb_update_record3(db_, key.c_str(), -1, key.c_str(), (int)key.size()), 0);
    }
    ldb_forward_reader_t reader(db_);
    ASSERT_EQ(ldb_update_record3(db_, "61", -1, "late", 4), 0);
    struct Case {
        const char *key;
        const char *value;  // "": missing
    } cases[] = {
        {"10", "10"}, {"12", "12"}, {"13", ""},  {"14", "14"},  // in order, a gap
        {"40", "40"},                                            // further than a few steps
        {"20", "20"},                                            // back
        {"22", "22"}, {"58", "58"}, {"61", "late"},              // written after the reader
        {"10", "10"}, {"9", ""},    {"99", ""},
    };
    vbuf_t value;
    vbuf_init0(&value);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(reader.read(c.key, &value), 0);
        EXPECT_EQ(std::string(vbuf_notnull(&value), (size_t)vbuf_length(&value)), c.value);
    }
    vbuf_freeptr(&value);
    ldb_forward_reader_t none(nullptr);
    vbuf_t untouched;
    vbuf_init0(&untouched);
    EXPECT_EQ(none.read("10", &untouched), 0);
    EXPECT_EQ(vbuf_length(&untouched), 0);
    vbuf_freeptr(&untouched);
}

} // namespace

namespace {

class LdbOpen : public SpoolTest {
protected:
    fs::path store(const char *name) const { return fs::path(spool_.path()) / "leveldb" / name; }
    // The store's files but the engine's diagnostics and lock, with their contents.
    std::map<std::string, std::string> files(const char *name) const
    {
        std::map<std::string, std::string> out;
        for (const auto &e : fs::directory_iterator(store(name))) {
            std::string file = e.path().filename().string();
            if (file != "LOG" && file != "LOG.old" && file != "LOCK")
                out[file] = read_file(e.path());
        }
        return out;
    }
};

// A store is made where there is none, or only an empty folder; one whose files are there
// but do not open is refused and left as it is, and only the repair asked for brings its
// records back. A clean close leaves the records in tables, none in a log.
TEST_F(LdbOpen, StoreIsMadeOnlyWhereNoneWasAndRepairedOnlyOnRequest)
{
    fs::create_directories(store("empty"));
    leveldb_t *db = ldb_open("empty");
    ASSERT_NE(db, nullptr);
    ldb_close(db);
    EXPECT_TRUE(fs::exists(store("empty") / "CURRENT"));

    db = ldb_open("qe");
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 100; i++) {
        std::string key = std::to_string(1000 + i);
        ASSERT_EQ(ldb_update_record3(db, key.data(), (int)key.size(), "value", 5), 0);
    }
    ldb_close(db);
    for (const auto &[file, bytes] : files("qe")) {
        if (fs::path(file).extension() == ".log") {
            EXPECT_TRUE(bytes.empty()) << file << " still holds records after a clean close";
        }
    }

    fs::remove(store("qe") / "CURRENT");
    auto before = files("qe");
    EXPECT_EQ(ldb_open("qe"), nullptr);
    EXPECT_EQ(ldb_open2("qe", nullptr, 0), nullptr);
    EXPECT_TRUE(files("qe") == before) << "a store that did not open was changed";

    EXPECT_EQ(ldb_repair("nosuchstore"), -1);
    ASSERT_EQ(ldb_repair("qe"), 0);
    db = ldb_open("qe");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(ldb_foreach_all(db, nullptr, nullptr), 100);
    ldb_close(db);
}

}  // namespace
