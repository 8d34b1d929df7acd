#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "runtime/vbufappend.h"
#include "store/backend.h"
#include "store/ldb.h"
#include "store/qeinfodb.h"
#include "store/tc.h"
#include "message/storage.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

struct Status {
    bool found = false;
    int status = 0;
    time_t startsecs = 0;
    std::string user;
};

class QeinfoTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(mgp_init_options(), 0); }
    void SetUp() override
    {
        logs_.start(XLOG_INFO);
        saved_ = spooldir;
        spooldir = xstrdup(spool_.c_str());
    }
    void TearDown() override
    {
        qeinfo_db_shutdown();
        qeinfo_db_setbackend(BACKEND_TC);
        qeinfo_ldb_write = real_write_;
        kax_free(spooldir);
        spooldir = saved_;
    }

    void open(backend_t backend)
    {
        qeinfo_db_setbackend(backend);
        ASSERT_EQ(qeinfo_db_init(), 0);
    }
    void restart()
    {
        qeinfo_db_shutdown();
        ASSERT_EQ(qeinfo_db_init(), 0);
    }

    // Stores the status of a message with this id, start time and user (NULL: none).
    static int update(const char *id, int status, time_t start = 0, const char *user = nullptr,
                      int userkey = MGP_KEY_USERNAME)
    {
        QE *qe = qe_create();
        qe_option_add(qe, MGP_KEY_ID, id);
        // A UUID is no number: the id text is set as the message-id counter sets it.
        snprintf(qe->id_s, sizeof qe->id_s, "%s", id);
        if (start != 0)
            qe_option_addtime(qe, MGP_KEY_STARTSECS, start);
        if (user != nullptr)
            qe_option_add(qe, userkey, user);
        int rc = qeinfo_db_update(qe, status);
        qe_free0(qe);
        return rc;
    }

    static Status find(const char *id)
    {
        qeinfo_t info;
        qeinfo_init(&info);
        Status s;
        s.found = qeinfo_db_find(id, &info) == 1;
        s.status = info.status;
        s.startsecs = info.startsecs;
        s.user = buf_text(&info.username);
        qeinfo_destroy(&info);
        return s;
    }

    // The ids among these that have a record.
    static std::vector<std::string> present(std::initializer_list<const char *> ids)
    {
        std::vector<std::string> out;
        for (const char *id : ids)
            if (find(id).found)
                out.push_back(id);
        return out;
    }

    // Every key of the LevelDB database with its value (status records as "*"), read with
    // the store closed; the store is opened again afterwards.
    std::map<std::string, std::string> ldb_keys()
    {
        qeinfo_db_shutdown();
        std::map<std::string, std::string> keys;
        leveldb_t *db = ldb_open2("qeinfo", nullptr, 0);
        EXPECT_NE(db, nullptr);
        ldb_foreach(
            db,
            [](const char *k, size_t kl, const char *v, size_t vl, time_t, void *arg) {
                std::string key(k, kl);
                bool chain = key == "first" || key == "last" || key.rfind("next-", 0) == 0;
                (*(std::map<std::string, std::string> *)arg)[key] = chain ? std::string(v, vl) : "*";
                return 1;
            },
            &keys);
        ldb_close(db);
        EXPECT_EQ(qeinfo_db_init(), 0);
        return keys;
    }

    fs::path spool(const std::string &name) const { return spool_ / name; }

    TempLogServer logs_;
    TempDir spool_{"zovspool"};
    char *saved_ = nullptr;
    int (*real_write_)(leveldb_t *, leveldb_writebatch_t *) = qeinfo_ldb_write;
};

using Keys = std::map<std::string, std::string>;
using Ids = std::vector<std::string>;

class QeinfoBothTest : public QeinfoTest, public testing::WithParamInterface<backend_t> {
protected:
    void SetUp() override
    {
        QeinfoTest::SetUp();
        open(GetParam());
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, QeinfoBothTest, testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const testing::TestParamInfo<backend_t> &p) {
                             return p.param == BACKEND_TC ? "TC" : "LevelDB";
                         });

TEST_P(QeinfoBothTest, FirstUpdateCreatesLaterChangesOnlyChange)
{
    ASSERT_EQ(update("5", MGP_STATUS_QUEUED, 1000, "alice"), 0);
    Status s = find("5");
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.status, MGP_STATUS_QUEUED);
    EXPECT_EQ(s.startsecs, 1000);
    EXPECT_EQ(s.user, "alice");

    ASSERT_EQ(update("6", MGP_STATUS_QUEUED, 1001), 0);
    // The start time stays, the user follows the message (XUSERNAME first).
    ASSERT_EQ(update("5", MGP_STATUS_INPROCESS, 2000, "bob", MGP_KEY_XUSERNAME), 0);
    ASSERT_EQ(qeinfo_db_set_status("5", MGP_STATUS_DELIVERED), 0);
    s = find("5");
    EXPECT_EQ(s.status, MGP_STATUS_DELIVERED);
    EXPECT_EQ(s.startsecs, 1000);
    EXPECT_EQ(s.user, "bob");

    // Unknown ids are left alone.
    EXPECT_EQ(qeinfo_db_set_status("77", MGP_STATUS_DELIVERED), 0);
    EXPECT_FALSE(find("77").found);
    EXPECT_FALSE(find(nullptr).found);

    // Changes do not count as records: two records, a limit of two, nothing goes.
    qeinfo_db_trim(2, 5000);
    EXPECT_EQ(present({"5", "6"}), (Ids{"5", "6"}));

    if (GetParam() == BACKEND_LEVELDB) {
        EXPECT_EQ(ldb_keys(), (Keys{{"5", "*"}, {"6", "*"}, {"first", "5"}, {"next-5", "6"},
                                    {"last", "6"}}));
    }
    // Records survive a restart.
    restart();
    EXPECT_EQ(find("5").status, MGP_STATUS_DELIVERED);
}

// A known outcome is not replaced by a later "relayed", "orphaned" or "unknown" (a
// receipt handled before its message's submit response finished), while a queued message
// (a retry) and another outcome still change it.
TEST_P(QeinfoBothTest, KnownOutcomeStaysAgainstALaterRelayed)
{
    ASSERT_EQ(update("8", MGP_STATUS_QUEUED, 1000), 0);
    ASSERT_EQ(qeinfo_db_set_status("8", MGP_STATUS_DELIVERED), 0);
    for (int later : {MGP_STATUS_RELAYED, MGP_STATUS_ORPHANED, MGP_STATUS_UNKNOWN}) {
        ASSERT_EQ(update("8", later, 1000), 0);
        EXPECT_EQ(find("8").status, MGP_STATUS_DELIVERED) << later;
    }
    ASSERT_EQ(update("8", MGP_STATUS_FAILED, 1000), 0);
    EXPECT_EQ(find("8").status, MGP_STATUS_FAILED);
    ASSERT_EQ(update("8", MGP_STATUS_QUEUED, 1000), 0);
    ASSERT_EQ(update("8", MGP_STATUS_RELAYED, 1000), 0);
    EXPECT_EQ(find("8").status, MGP_STATUS_RELAYED);
}

TEST_P(QeinfoBothTest, TrimRunsOncePerSecond)
{
    for (const char *id : {"1", "2", "3"})
        ASSERT_EQ(update(id, MGP_STATUS_QUEUED, 100), 0);
    qeinfo_db_trim(2, 100);
    EXPECT_EQ(present({"1", "2", "3"}), (Ids{"2", "3"}));

    ASSERT_EQ(update("4", MGP_STATUS_QUEUED, 100), 0);
    qeinfo_db_trim(2, 100);  // same second
    qeinfo_db_trim(2, 99);   // earlier
    EXPECT_EQ(present({"2", "3", "4"}), (Ids{"2", "3", "4"}));
    qeinfo_db_trim(2, 101);
    EXPECT_EQ(present({"2", "3", "4"}), (Ids{"3", "4"}));
}

TEST_F(QeinfoTest, TcTrimsShorterIdsFirst)
{
    open(BACKEND_TC);
    for (const char *id : {"1000", "999", "1001"})
        ASSERT_EQ(update(id, MGP_STATUS_QUEUED, 100), 0);
    qeinfo_db_trim(1, 100);
    EXPECT_EQ(present({"999", "1000", "1001"}), (Ids{"1001"}));
}

TEST_F(QeinfoTest, LeveldbTrimMovesTheHeadOfTheChain)
{
    open(BACKEND_LEVELDB);
    for (const char *id : {"1", "2", "3"})
        ASSERT_EQ(update(id, MGP_STATUS_QUEUED, 100), 0);
    qeinfo_db_trim(2, 100);
    EXPECT_EQ(ldb_keys(), (Keys{{"2", "*"}, {"3", "*"}, {"first", "2"}, {"next-2", "3"},
                                {"last", "3"}}));
}

// The count taken at open covers the status records only, and a trim that empties the
// chain leaves it ready for the next record, so that trimming keeps working across
// restarts.
TEST_F(QeinfoTest, LeveldbCountAndChainHoldAcrossRestartsAndFullTrims)
{
    open(BACKEND_LEVELDB);
    for (const char *id : {"1", "2", "3", "4"})
        ASSERT_EQ(update(id, MGP_STATUS_QUEUED, 100), 0);
    restart();
    qeinfo_db_trim(4, 101);  // four records, limit four: nothing to remove
    EXPECT_EQ(present({"1", "2", "3", "4"}), (Ids{"1", "2", "3", "4"}));
    qeinfo_db_trim(2, 102);
    EXPECT_EQ(present({"1", "2", "3", "4"}), (Ids{"3", "4"}));

    qeinfo_db_trim(0, 103);
    EXPECT_EQ(present({"3", "4"}), Ids{});
    EXPECT_EQ(ldb_keys(), Keys{});  // also a restart

    for (const char *id : {"5", "6", "7"})
        ASSERT_EQ(update(id, MGP_STATUS_QUEUED, 104), 0);
    EXPECT_EQ(ldb_keys(), (Keys{{"5", "*"}, {"6", "*"}, {"7", "*"}, {"first", "5"},
                                {"next-5", "6"}, {"next-6", "7"}, {"last", "7"}}));
    qeinfo_db_trim(1, 105);
    EXPECT_EQ(present({"5", "6", "7"}), (Ids{"7"}));
    qeinfo_db_trim(0, 106);
    EXPECT_EQ(present({"7"}), Ids{});
}

// A record of the B+tree file of an earlier run is found there, moves to LevelDB when it
// changes, and the old file shrinks with the LevelDB trims until it is deleted.
TEST_F(QeinfoTest, LeveldbCarriesTheOldFileOver)
{
    open(BACKEND_TC);
    for (const char *id : {"1", "2", "3", "4"})
        ASSERT_EQ(update(id, MGP_STATUS_QUEUED, 100 + atoi(id), "old"), 0);
    qeinfo_db_shutdown();

    open(BACKEND_LEVELDB);
    Status s = find("2");
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.user, "old");

    ASSERT_EQ(update("2", MGP_STATUS_DELIVERED, 999), 0);
    ASSERT_EQ(qeinfo_db_set_status("3", MGP_STATUS_FAILED), 0);
    EXPECT_EQ(qeinfo_db_set_status("9", MGP_STATUS_FAILED), 0);
    s = find("2");
    EXPECT_EQ(s.status, MGP_STATUS_DELIVERED);
    EXPECT_EQ(s.startsecs, 102);
    EXPECT_EQ(s.user, "old");
    EXPECT_EQ(find("3").status, MGP_STATUS_FAILED);
    // Both carried-over records joined the chain; the old file kept only the others.
    EXPECT_EQ(ldb_keys(), (Keys{{"2", "*"}, {"3", "*"}, {"first", "2"}, {"next-2", "3"},
                                {"last", "3"}}));
    qeinfo_db_shutdown();
    open(BACKEND_TC);
    EXPECT_EQ(present({"1", "2", "3", "4"}), (Ids{"1", "4"}));
    qeinfo_db_shutdown();

    // LevelDB holds two, so a limit of three leaves room for one old record.
    open(BACKEND_LEVELDB);
    qeinfo_db_trim(3, 200);
    EXPECT_EQ(present({"1", "2", "3", "4"}), (Ids{"2", "3", "4"}));
    EXPECT_TRUE(fs::exists(spool("qeinfo.bdb")));
    qeinfo_db_trim(2, 201);
    EXPECT_EQ(present({"1", "2", "3", "4"}), (Ids{"2", "3"}));
    EXPECT_FALSE(fs::exists(spool("qeinfo.bdb")));

    // An empty old file goes at open.
    qeinfo_db_shutdown();
    open(BACKEND_TC);
    qeinfo_db_shutdown();
    ASSERT_TRUE(fs::exists(spool("qeinfo.bdb")));
    open(BACKEND_LEVELDB);
    EXPECT_FALSE(fs::exists(spool("qeinfo.bdb")));
}

// Updates and trims from several threads keep the chain and the count together: after
// them a trim to nothing leaves no key behind.
TEST_F(QeinfoTest, LeveldbConcurrentUpdatesKeepTheChainWhole)
{
    open(BACKEND_LEVELDB);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; i++) {
                std::string id = std::to_string(t * 1000 + i);
                update(id.c_str(), MGP_STATUS_QUEUED, 100 + i);
                qeinfo_db_set_status(id.c_str(), MGP_STATUS_DELIVERED);
                qeinfo_db_trim(120, 100 + i);
            }
        });
    for (std::thread &t : threads)
        t.join();
    restart();
    qeinfo_db_trim(0, 1000);
    EXPECT_EQ(ldb_keys(), Keys{});
}

// The chain as the keys hold it, from "first" on. Checks that it reaches every record once
// and nothing else: a record outside it would never be trimmed, one in it twice would be
// counted twice.
void expect_one_whole_chain(const Keys &keys)
{
    std::set<std::string> records;
    for (const auto &[key, value] : keys)
        if (value == "*")
            records.insert(key);
    std::set<std::string> linked;
    std::string last;
    auto first = keys.find("first");
    for (std::string at = first != keys.end() ? first->second : ""; !at.empty();) {
        ASSERT_TRUE(linked.insert(at).second) << "twice in the chain: " << at;
        last = at;
        auto next = keys.find("next-" + at);
        at = next != keys.end() ? next->second : "";
    }
    EXPECT_EQ(linked, records);
    auto lastkey = keys.find("last");
    EXPECT_EQ(lastkey != keys.end() ? lastkey->second : "", last);
    for (const auto &[key, value] : keys) {
        if (key.rfind("next-", 0) == 0) {
            EXPECT_TRUE(linked.count(key.substr(5))) << "a link from outside the chain: " << key;
        }
    }
}

// Events for many messages from several threads at once, most of them meeting other
// threads on the same message: first ones that create a record, then changes and report
// statuses, with or without a trim removing the oldest records meanwhile. Every record
// lands in the chain exactly once, none is written back after its removal, and the count
// stays that of the chain.
// With batches, a thread's events wait in their stripes and go in one write at the end of
// each batch of 7, while other threads change and trim the same records.
TEST_F(QeinfoTest, LeveldbConcurrentEventsLandOnceInTheChain)
{
    const int nthreads = 8, nids = 64, rounds = 30;
    for (auto [trimming, batched] : {std::pair{false, false}, {true, false}, {false, true},
                                     {true, true}}) {
        SCOPED_TRACE(trimming ? "trimming meanwhile" : "no trim");
        SCOPED_TRACE(batched ? "in batches" : "one write each");
        open(BACKEND_LEVELDB);
        std::atomic<bool> done{false};
        std::thread trimmer([&] {
            for (time_t now = 1000; trimming && !done; now++)
                qeinfo_db_trim(nids / 4, now);
        });
        std::vector<std::thread> threads;
        for (int t = 0; t < nthreads; t++)
            threads.emplace_back([t, batched] {
                std::string user = "user" + std::to_string(t);
                int events = 0;
                for (int r = 0; r < rounds; r++)
                    for (int i = 0; i < nids; i++) {
                        if (batched && events % 7 == 0)
                            qeinfo_db_batch_begin();
                        std::string id = std::to_string((i + t * 5) % nids + 1);
                        if ((r + t) % 3 == 2)
                            qeinfo_db_set_status(id.c_str(), MGP_STATUS_DELIVERED);
                        else
                            update(id.c_str(), MGP_STATUS_QUEUED, 100 + t, user.c_str());
                        if (batched && ++events % 7 == 0)
                            qeinfo_db_batch_end();
                    }
                if (batched && events % 7 != 0)
                    qeinfo_db_batch_end();
            });
        for (std::thread &t : threads)
            t.join();
        done = true;
        trimmer.join();

        Keys keys = ldb_keys();
        expect_one_whole_chain(keys);
        int records = 0;
        for (int i = 1; i <= nids; i++) {
            Status s = find(std::to_string(i).c_str());
            if (!s.found)
                continue;
            records++;
            EXPECT_GE(s.startsecs, 100);
            EXPECT_LT(s.startsecs, 100 + nthreads);
            EXPECT_EQ(s.user.rfind("user", 0), 0u) << s.user;
        }
        if (!trimming) {
            EXPECT_EQ(records, nids);
        }
        // The count agrees with the chain: a limit of its size removes nothing, one less
        // removes exactly the head.
        qeinfo_db_trim(records, 5000);
        EXPECT_EQ(ldb_keys(), keys);
        if (records > 0) {
            qeinfo_db_trim(records - 1, 5001);
            EXPECT_FALSE(find(keys.at("first").c_str()).found);
        }
        qeinfo_db_trim(0, 5002);
        EXPECT_EQ(ldb_keys(), Keys{});
        qeinfo_db_shutdown();
        fs::remove_all(spool("leveldb"));
    }
}

// Threads flushing batches of new records at once have them linked and written together;
// a refused write refuses every batch it carried and leaves the chain whole, the records
// of the batches written after it linked behind the last record written before it.
TEST_F(QeinfoTest, LeveldbBatchesFlushedAtOnceKeepOneChainThroughRefusedWrites)
{
    open(BACKEND_LEVELDB);
    static std::atomic<int> writes, flushing;
    static int (*real)(leveldb_t *, leveldb_writebatch_t *);
    static constexpr int nthreads = 8, batches = 40, each = 3;
    real = real_write_;
    writes = 0;
    flushing = 0;
    qeinfo_ldb_write = [](leveldb_t *db, leveldb_writebatch_t *b) {
        int n = ++writes;
        // The first write waits for every thread to come to its flush, so that on a loaded
        // machine too the others queue behind it and a later write carries their batches.
        if (n == 1)
            wait_until([] { return flushing >= nthreads; });
        return n % 4 == 0 ? -1 : real(db, b);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < nthreads; t++)
        threads.emplace_back([t] {
            for (int b = 0; b < batches; b++) {
                qeinfo_db_batch_begin();
                for (int i = 0; i < each; i++) {
                    std::string id = std::to_string((t * batches + b) * each + i + 1);
                    update(id.c_str(), MGP_STATUS_QUEUED, 100);
                }
                flushing++;
                qeinfo_db_batch_end();
            }
        });
    for (std::thread &t : threads)
        t.join();
    qeinfo_ldb_write = real_write_;
    EXPECT_LT(writes, nthreads * batches) << "no write carried two threads' batches";
    Keys keys = ldb_keys();
    expect_one_whole_chain(keys);
    int records = 0;
    for (const auto &[key, value] : keys)
        records += value == "*";
    EXPECT_GT(records, 0);
    EXPECT_LT(records, nthreads * batches * each);
    EXPECT_EQ(records % each, 0) << "a batch was written in part";
    // The count is the chain's: a limit of its size removes nothing.
    qeinfo_db_trim(records, 5000);
    EXPECT_EQ(ldb_keys(), keys);
}

// A write the engine refuses leaves nothing of its event: not a record without its link,
// not a link or an end of the chain without its record, not half a trim; and what the
// store keeps in memory (the end of the chain, the count) stays with what was written.
TEST_F(QeinfoTest, LeveldbRefusedWriteLeavesNothingOfItsEvent)
{
    open(BACKEND_LEVELDB);
    for (const char *id : {"1", "2"})
        ASSERT_EQ(update(id, MGP_STATUS_QUEUED, 100), 0);
    const Keys before = ldb_keys();

    static std::atomic<int> attempts;
    qeinfo_ldb_write = [](leveldb_t *, leveldb_writebatch_t *) {
        attempts++;
        return -1;
    };
    struct Event {
        const char *what;
        std::function<int()> run;
        int rc;
    };
    const Event events[] = {
        {"a new record", [] { return update("3", MGP_STATUS_QUEUED, 100); }, -1},
        {"a change", [] { return update("1", MGP_STATUS_DELIVERED, 100); }, -1},
        {"a report status", [] { return qeinfo_db_set_status("2", MGP_STATUS_FAILED); }, -1},
        {"a trim", [] { qeinfo_db_trim(1, 200); return 0; }, 0},
        {"a trim to nothing", [] { qeinfo_db_trim(0, 201); return 0; }, 0},
    };
    for (const Event &e : events) {
        SCOPED_TRACE(e.what);
        attempts = 0;
        EXPECT_EQ(e.run(), e.rc);
        EXPECT_EQ(attempts, 1);  // one write for the whole event
    }
    qeinfo_ldb_write = real_write_;
    EXPECT_FALSE(find("3").found);
    EXPECT_EQ(find("1").status, MGP_STATUS_QUEUED);
    EXPECT_EQ(find("2").status, MGP_STATUS_QUEUED);

    // Before any restart, so that the end of the chain and the count are those in memory.
    ASSERT_EQ(update("4", MGP_STATUS_QUEUED, 100), 0);
    qeinfo_db_trim(2, 202);
    Keys after = before;
    after.erase("1");
    after.erase("next-1");
    after["first"] = "2";
    after["next-2"] = "4";
    after["4"] = "*";
    after["last"] = "4";
    EXPECT_EQ(ldb_keys(), after);
}

// A thread's batch: its events are seen at once by lookups and changes of other threads, and
// written in one write at its end, the changes others made meanwhile included, with the new
// records linked in the order they came. A refused write leaves nothing of the batch.
TEST_F(QeinfoTest, LeveldbBatchIsSeenAtOnceAndWrittenInOneWrite)
{
    open(BACKEND_LEVELDB);
    ASSERT_EQ(update("1", MGP_STATUS_QUEUED, 100), 0);
    static std::atomic<int> writes;
    static int (*real)(leveldb_t *, leveldb_writebatch_t *);
    real = real_write_;
    qeinfo_ldb_write = [](leveldb_t *db, leveldb_writebatch_t *b) {
        writes++;
        return real(db, b);
    };
    writes = 0;
    qeinfo_db_batch_begin();
    qeinfo_db_batch_begin(); // nested: only the outermost end writes
    ASSERT_EQ(update("3", MGP_STATUS_QUEUED, 101, "ann"), 0);
    ASSERT_EQ(update("2", MGP_STATUS_QUEUED, 102), 0);
    ASSERT_EQ(update("1", MGP_STATUS_INPROCESS, 100), 0);
    qeinfo_db_batch_end();
    std::thread other([] {
        Status s = find("3");
        EXPECT_TRUE(s.found);
        EXPECT_EQ(s.status, MGP_STATUS_QUEUED);
        EXPECT_EQ(s.user, "ann");
        EXPECT_EQ(find("1").status, MGP_STATUS_INPROCESS);
        EXPECT_EQ(qeinfo_db_set_status("3", MGP_STATUS_DELIVERED), 0);
    });
    other.join();
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(find("3").status, MGP_STATUS_DELIVERED);
    qeinfo_db_batch_end();
    EXPECT_EQ(writes, 1);
    qeinfo_ldb_write = real_write_;
    EXPECT_EQ(ldb_keys(), (Keys{{"1", "*"}, {"2", "*"}, {"3", "*"}, {"first", "1"},
                                {"next-1", "3"}, {"next-3", "2"}, {"last", "2"}}));
    EXPECT_EQ(find("3").status, MGP_STATUS_DELIVERED);
    EXPECT_EQ(find("1").status, MGP_STATUS_INPROCESS);
    // The count took the new records in: a limit of two removes exactly the oldest.
    qeinfo_db_trim(2, 200);
    EXPECT_EQ(present({"1", "2", "3"}), (Ids{"2", "3"}));

    const Keys before = ldb_keys();
    qeinfo_ldb_write = [](leveldb_t *, leveldb_writebatch_t *) {
        writes++;
        return -1;
    };
    writes = 0;
    qeinfo_db_batch_begin();
    ASSERT_EQ(update("4", MGP_STATUS_QUEUED, 103), 0);
    ASSERT_EQ(update("2", MGP_STATUS_FAILED), 0);
    qeinfo_db_batch_end();
    EXPECT_EQ(writes, 1);
    qeinfo_ldb_write = real_write_;
    EXPECT_FALSE(find("4").found);
    EXPECT_EQ(find("2").status, MGP_STATUS_QUEUED);
    EXPECT_EQ(ldb_keys(), before);
    ASSERT_EQ(update("5", MGP_STATUS_QUEUED, 104), 0);
    EXPECT_EQ(ldb_keys().at("next-2"), "5");
}

// A database as every earlier build left it: status records under their ids, the chain of
// their order beside them. It is read, changed and trimmed as it is.
TEST_F(QeinfoTest, LeveldbReadsTheDatabaseOfAnEarlierBuild)
{
    leveldb_t *db = ldb_open("qeinfo");
    ASSERT_NE(db, nullptr);
    const std::vector<std::pair<std::string, std::string>> written = {
        {"first", "10"}, {"next-10", "11"}, {"last", "11"}};
    for (const auto &[key, value] : written)
        ASSERT_EQ(ldb_update_record3(db, key.data(), (int)key.size(), value.data(),
                                     (int)value.size()),
                  0);
    for (const char *id : {"10", "11"}) {
        qeinfo_t info;
        qeinfo_init(&info);
        info.status = MGP_STATUS_QUEUED;
        info.startsecs = 100 + atoi(id);
        vbuf_append(&info.username, "old");
        TestBuf value;
        storage_pack_qeinfo(&value.b, &info);
        qeinfo_destroy(&info);
        ASSERT_EQ(ldb_update_record2(db, id, -1, &value.b), 0);
    }
    ldb_close(db);

    open(BACKEND_LEVELDB);
    Status s = find("10");
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.status, MGP_STATUS_QUEUED);
    EXPECT_EQ(s.startsecs, 110);
    EXPECT_EQ(s.user, "old");
    ASSERT_EQ(qeinfo_db_set_status("11", MGP_STATUS_DELIVERED), 0);
    ASSERT_EQ(update("12", MGP_STATUS_QUEUED, 112), 0);
    qeinfo_db_trim(2, 200);
    EXPECT_EQ(present({"10", "11", "12"}), (Ids{"11", "12"}));
    EXPECT_EQ(find("11").status, MGP_STATUS_DELIVERED);
    EXPECT_EQ(ldb_keys(), (Keys{{"11", "*"}, {"12", "*"}, {"first", "11"}, {"next-11", "12"},
                                {"last", "12"}}));
}

// Ids as they arrive: decimal ids from the counter, or UUIDs whose byte order is the
// reverse of their arrival, so that trimming by the order of the ids would keep the wrong
// ones.
std::string arrival_id(bool uuid, int n)
{
    if (!uuid)
        return std::to_string(n * 7); // 7, 14 ... 63: lengths change on the way
    char c = "fedcba9876543210"[n % 16];
    return std::string(8, c) + "-0000-4000-8000-0000000000" + (n < 10 ? "0" : "") +
           std::to_string(n);
}

class QeinfoArrivalTest : public QeinfoTest,
                          public testing::WithParamInterface<std::tuple<backend_t, bool>> {
protected:
    void SetUp() override
    {
        QeinfoTest::SetUp();
        open(std::get<0>(GetParam()));
    }
    std::string id(int n) const { return arrival_id(std::get<1>(GetParam()), n); }
    // The ids of arrivals from..to that have a record.
    Ids kept(int from, int to)
    {
        Ids out;
        for (int n = from; n <= to; n++)
            if (find(id(n).c_str()).found)
                out.push_back(id(n));
        return out;
    }
    Ids ids(std::initializer_list<int> ns) const
    {
        Ids out;
        for (int n : ns)
            out.push_back(id(n));
        return out;
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, QeinfoArrivalTest,
                         testing::Combine(testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<backend_t, bool>> &p) {
                             return std::string(std::get<0>(p.param) == BACKEND_TC ? "TC" : "LevelDB") +
                                    (std::get<1>(p.param) ? "Uuid" : "Decimal");
                         });

// The store keeps its size across restarts, and what goes is what arrived first, whatever
// the ids look like. A change of an old record does not make it new.
TEST_P(QeinfoArrivalTest, TrimmedToItsSizeOldestFirstAcrossRestarts)
{
    for (int n = 1; n <= 5; n++)
        ASSERT_EQ(update(id(n).c_str(), MGP_STATUS_QUEUED, 100), 0);
    ASSERT_EQ(qeinfo_db_set_status(id(1).c_str(), MGP_STATUS_DELIVERED), 0);
    restart();
    qeinfo_db_trim(3, 101);
    EXPECT_EQ(kept(1, 5), ids({3, 4, 5}));

    for (int n = 6; n <= 7; n++)
        ASSERT_EQ(update(id(n).c_str(), MGP_STATUS_QUEUED, 102), 0);
    ASSERT_EQ(update(id(3).c_str(), MGP_STATUS_DELIVERED, 102), 0);
    restart();
    qeinfo_db_trim(3, 103);
    EXPECT_EQ(kept(1, 7), ids({5, 6, 7}));
    EXPECT_EQ(find(id(7).c_str()).status, MGP_STATUS_QUEUED);

    // Down to nothing and on again: the store still trims.
    qeinfo_db_trim(0, 104);
    EXPECT_EQ(kept(1, 7), Ids{});
    restart();
    for (int n = 8; n <= 10; n++)
        ASSERT_EQ(update(id(n).c_str(), MGP_STATUS_QUEUED, 105), 0);
    qeinfo_db_trim(1, 106);
    EXPECT_EQ(kept(8, 10), ids({10}));
}

// A B+tree file of an earlier build has no arrival order for UUID ids: at open its records
// are ordered by their start time, decimal ids (the older kind) going first, and both
// backends trim it that way (LevelDB as the old file it drains).
TEST_F(QeinfoTest, OldFileOfUuidsIsTrimmedByStartTime)
{
    for (backend_t backend : {BACKEND_TC, BACKEND_LEVELDB}) {
        SCOPED_TRACE(backend == BACKEND_TC ? "TC" : "LevelDB");
        TCBDB *bdb = nullptr;
        ASSERT_EQ(tc_init_b("qeinfo", &bdb, 0,
                            [](const char *a, int al, const char *b, int bl, void *) {
                                return qeinfo_compare(a, al, b, bl);
                            },
                            0),
                  0);
        // Arrivals by start time: 42, u(3), u(1), u(4), u(2).
        std::vector<std::pair<std::string, time_t>> records = {
            {arrival_id(true, 1), 300}, {arrival_id(true, 2), 500}, {arrival_id(true, 3), 200},
            {arrival_id(true, 4), 400}, {"42", 100}};
        for (const auto &[key, start] : records) {
            qeinfo_t info;
            qeinfo_init(&info);
            info.startsecs = start;
            TestBuf value;
            storage_pack_qeinfo(&value.b, &info);
            ASSERT_TRUE(tcbdbput(bdb, key.data(), (int)key.size(), value.b.ptr, (int)value.b.len));
        }
        tc_close_b(bdb);

        open(backend);
        auto left = [] {
            Ids out;
            for (const char *id : {"42"})
                if (find(id).found)
                    out.push_back(id);
            for (int n = 1; n <= 4; n++)
                if (find(arrival_id(true, n).c_str()).found)
                    out.push_back(arrival_id(true, n));
            return out;
        };
        qeinfo_db_trim(3, 1000);
        EXPECT_EQ(left(), (Ids{arrival_id(true, 1), arrival_id(true, 2), arrival_id(true, 4)}));
        restart();
        qeinfo_db_trim(1, 1001);
        EXPECT_EQ(left(), (Ids{arrival_id(true, 2)}));
        qeinfo_db_trim(0, 1002);
        EXPECT_EQ(left(), Ids{});
        qeinfo_db_shutdown();
        // Emptied, the file goes (with LevelDB at once, with TC's own store never).
        EXPECT_EQ(fs::exists(spool("qeinfo.bdb")), backend == BACKEND_TC);
        fs::remove_all(spool("qeinfo.bdb"));
        fs::remove_all(spool("leveldb"));
    }
}

// Under LevelDB, UUID records of the old file that are carried over leave their order key
// behind: it is no record, and the old file still goes once its records have.
TEST_F(QeinfoTest, CarriedOverUuidsLeaveNoRecordBehind)
{
    open(BACKEND_TC);
    for (int n = 1; n <= 3; n++)
        ASSERT_EQ(update(arrival_id(true, n).c_str(), MGP_STATUS_QUEUED, 100), 0);
    qeinfo_db_shutdown();
    open(BACKEND_LEVELDB);
    for (int n = 1; n <= 3; n++)
        ASSERT_EQ(qeinfo_db_set_status(arrival_id(true, n).c_str(), MGP_STATUS_DELIVERED), 0);
    // Three in LevelDB, none left in the old file: a limit of three removes nothing.
    qeinfo_db_trim(3, 200);
    EXPECT_FALSE(fs::exists(spool("qeinfo.bdb")));
    for (int n = 1; n <= 3; n++)
        EXPECT_EQ(find(arrival_id(true, n).c_str()).status, MGP_STATUS_DELIVERED) << n;
}

// The keys that keep the order are no message ids: a query or a report naming one finds
// nothing and changes nothing, and the order stays as it was.
TEST_P(QeinfoBothTest, OrderKeysAreNoIds)
{
    const std::string uuid = arrival_id(true, 1);
    ASSERT_EQ(update("1", MGP_STATUS_QUEUED, 100), 0);
    ASSERT_EQ(update(uuid.c_str(), MGP_STATUS_QUEUED, 100), 0);
    ASSERT_EQ(update("2", MGP_STATUS_QUEUED, 100), 0);
    for (const char *key : {"first", "last", "next-1", "~qeinfo-arrival-order-00000000000000000001"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(find(key).found);
        EXPECT_EQ(qeinfo_db_set_status(key, MGP_STATUS_DELIVERED), 0);
        EXPECT_FALSE(find(key).found);
    }
    if (GetParam() == BACKEND_LEVELDB) {
        EXPECT_EQ(update("first", MGP_STATUS_DELIVERED), -1);
        EXPECT_EQ(ldb_keys(), (Keys{{"1", "*"}, {"2", "*"}, {uuid, "*"}, {"first", "1"},
                                    {"next-1", uuid}, {"next-" + uuid, "2"}, {"last", "2"}}));
    }
    qeinfo_db_trim(3, 101);
    EXPECT_EQ(present({"1", uuid.c_str(), "2"}), (Ids{"1", uuid, "2"}));
}

// A record that does not read is logged and taken as empty: a query does not find it, and
// the next status written replaces it.
TEST_P(QeinfoBothTest, UnreadableRecordIsLoggedAndReplaced)
{
    ASSERT_EQ(update("5", MGP_STATUS_QUEUED, 100), 0);
    qeinfo_db_shutdown();
    const std::string broken("\x3d\x00\x01", 3); // STATUS with one byte of its four
    if (GetParam() == BACKEND_TC) {
        TCBDB *bdb = nullptr;
        ASSERT_EQ(tc_init_b("qeinfo", &bdb, 0,
                            [](const char *a, int al, const char *b, int bl, void *) {
                                return qeinfo_compare(a, al, b, bl);
                            },
                            0),
                  0);
        ASSERT_TRUE(tcbdbput(bdb, "5", 1, broken.data(), (int)broken.size()));
        tc_close_b(bdb);
    } else {
        leveldb_t *db = ldb_open("qeinfo");
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(ldb_update_record3(db, "5", 1, broken.data(), (int)broken.size()), 0);
        ldb_close(db);
    }
    ASSERT_EQ(qeinfo_db_init(), 0);
    EXPECT_FALSE(find("5").found);
    EXPECT_TRUE(contains(logs_.log("general"), "record of `5' does not read (3 bytes)"))
        << logs_.log("general");
    ASSERT_EQ(qeinfo_db_set_status("5", MGP_STATUS_DELIVERED), 0);
    Status s = find("5");
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.status, MGP_STATUS_DELIVERED);
    if (GetParam() == BACKEND_LEVELDB) {
        // Replaced in place: still one record in the chain.
        EXPECT_EQ(ldb_keys(), (Keys{{"5", "*"}, {"first", "5"}, {"last", "5"}}));
    }
}

TEST_F(QeinfoTest, EmptySlotsAnswerZero)
{
    // Only the two file backends install anything, and neither fills clear.
    for (backend_t b : {BACKEND_TC, BACKEND_LEVELDB}) {
        qeinfo_db_setbackend(b);
        qeinfo_db_setbackend(BACKEND_SERVICE);
        EXPECT_EQ(qeinfo_backend_init, b == BACKEND_TC ? qeinfo_tc_init : qeinfo_leveldb_init);
        EXPECT_EQ(qeinfo_backend_clear, nullptr);
    }
    qeinfo_backend_init = nullptr;
    qeinfo_backend_shutdown = nullptr;
    qeinfo_backend_update = nullptr;
    qeinfo_backend_set_status = nullptr;
    qeinfo_backend_find = nullptr;
    qeinfo_backend_trim = nullptr;
    EXPECT_EQ(qeinfo_db_init(), 0);
    EXPECT_EQ(update("1", MGP_STATUS_QUEUED), 0);
    EXPECT_EQ(qeinfo_db_set_status("1", MGP_STATUS_QUEUED), 0);
    EXPECT_FALSE(find("1").found);
    qeinfo_db_trim(0, 1);
    qeinfo_db_clear();
    qeinfo_db_shutdown();
    EXPECT_TRUE(fs::is_empty(spool_.path()));
}

}  // namespace
