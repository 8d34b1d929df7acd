// The delivery-report store on real files in a temporary spool directory, with both
// backends: saved reports come back after a restart and removed ones do not, refused
// records leave the store, unreadable ones are reported and kept, and the compaction of
// the hash file never brings a deleted report back nor loses a saved one. A small engine
// of the test's own takes the loaded records.
#include "store/dlrdb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "message/dlr.h"
#include "message/mgp.h"
#include "message/storage.h"
#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "support/rawstore.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// What the report engine does with loaded records, as far as the store needs it: the age
// and size rule of its filter, and a cache by id that keeps the first of an id.
struct TestEngine {
    std::map<std::string, dlr_t *> cached;
    long maxsize = -1;
    std::function<void(dlr_t *)> on_cache;
};
TestEngine *engine = nullptr;

int engine_allow_load(dlr_t *dlr, time_t now)
{
    if (dlr->expires < now - 86400)
        return 0;
    return engine->maxsize < 0 || (long)engine->cached.size() < engine->maxsize;
}

void engine_cache_from_load(dlr_t *dlr)
{
    if (engine->cached.count(dlr->id)) {
        dlr_free(dlr);
        return;
    }
    dlr->flags |= DLR_FLAG_STORED;
    dlr->busy = 0;
    engine->cached[dlr->id] = dlr;
    if (engine->on_cache)
        engine->on_cache(dlr);
}

class DlrStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(mgp_init_options(), 0); }
    void SetUp() override
    {
        logs_.start(XLOG_DEBUG);
        saved_spooldir_ = spooldir;
        spooldir = xstrdup(spool_.c_str());
        engine = &engine_;
        saved_loader_ = dlr_db_loader;
        dlr_db_loader = {engine_allow_load, engine_cache_from_load};
    }
    void TearDown() override
    {
        dlr_db_shutdown();
        forget();
        dlr_db_loader = saved_loader_;
        engine = nullptr;
        // Later tests find the vector as before any selection.
        dlr_db_setbackend(BACKEND_TC);
        kax_free(spooldir);
        spooldir = saved_spooldir_;
    }

    void open(backend_t backend)
    {
        dlr_db_setbackend(backend);
        ASSERT_EQ(dlr_db_init(), 0);
    }
    void forget()
    {
        for (auto &entry : engine_.cached)
            dlr_free(entry.second);
        engine_.cached.clear();
    }
    // Closes the store, drops what the engine held, and opens and loads the store again,
    // as a restart does; the ids loaded.
    std::set<std::string> restart(backend_t backend, int readonly = 0)
    {
        dlr_db_shutdown();
        forget();
        dlr_db_setbackend(backend);
        EXPECT_EQ(dlr_db_init(), 0);
        EXPECT_EQ(dlr_db_loadall(readonly), 0);
        std::set<std::string> ids;
        for (auto &entry : engine_.cached)
            ids.insert(entry.first);
        return ids;
    }
    dlr_t *loaded(const std::string &id)
    {
        auto it = engine_.cached.find(id);
        return it != engine_.cached.end() ? it->second : nullptr;
    }
    // A record as the engine makes it, expiring at now + expires_in.
    static dlr_t *report(const char *id, time_t expires_in = 3600)
    {
        dlr_t *dlr = dlr_create();
        dlr->id = xstrdup(id);
        dlr->created = time(nullptr);
        dlr->expires = dlr->created + expires_in;
        dlr->status = 1;
        dlr->destaddr = xstrdup("4917000");
        typed_address_set(dlr->destaddrin, "017000", MGP_ADDRTON_NATIONAL, MGP_ADDRNPI_ISDN);
        dlr->keyword = xstrdup("00abc");
        dlr->keyword_without_0 = dlr->keyword + 2;
        dlr->connectorname = xstrdup("in");
        dlr->parts = pbuf_create(4, 0, nullptr);
        pbuf_append(dlr->parts, xstrdup("part-1"));
        dlr->flags = DLR_FLAG_CHANGED;
        return dlr;
    }
    // Saves a new record and frees the in-memory copy.
    static void stored(const char *id, time_t expires_in = 3600)
    {
        dlr_t *dlr = report(id, expires_in);
        EXPECT_EQ(dlr_db_save(dlr), 0);
        dlr_free(dlr);
    }
    std::string general() const { return logs_.log("general"); }
    fs::path spool(const char *name) const { return fs::path(spool_.path()) / name; }

    TempLogServer logs_;
    TempDir spool_{"zovspool"};
    char *saved_spooldir_ = nullptr;
    dlr_db_loader_t saved_loader_{};
    TestEngine engine_;
};

class DlrStoreBoth : public DlrStore, public ::testing::WithParamInterface<backend_t> {
protected:
    int location() const { return GetParam() == BACKEND_TC ? DLR_FLAG_FROM_TC : DLR_FLAG_FROM_LEVELDB; }
};

std::string packed(const dlr_t *dlr)
{
    TestBuf buf;
    storage_pack_dlr(&buf.b, dlr);
    return buf.str();
}

} // namespace

// Saved reports come back after a restart with their content and the marks of the backend
// holding them; a second save replaces the first; removed reports do not come back, and
// removing a record never saved leaves the stored one of its id alone.
TEST_P(DlrStoreBoth, ReportsSurviveARestart)
{
    const backend_t backend = GetParam();
    open(backend);
    dlr_t *a = report("101");
    dlr_t *b = report("102");
    dlr_t *c = report("103");
    for (dlr_t *dlr : {a, b, c}) {
        ASSERT_EQ(dlr_db_save(dlr), 0);
        EXPECT_EQ(dlr->flags & (DLR_FLAG_STORED | DLR_FLAG_CHANGED | location()),
                  DLR_FLAG_STORED | location());
    }
    kax_free(a->keyword);
    a->keyword = xstrdup("0777");
    a->keyword_without_0 = a->keyword + 1;
    a->flags |= DLR_FLAG_FREEIT; // this process's mark only
    ASSERT_EQ(dlr_db_save(a), 0);
    EXPECT_EQ(dlr_db_remove(c), 0);
    dlr_t *unsaved = report("102"); // same id, but this record never reached the store
    EXPECT_EQ(dlr_db_remove(unsaved), 0);
    for (dlr_t *dlr : {a, b, c, unsaved})
        dlr_free(dlr);

    EXPECT_EQ(restart(backend), (std::set<std::string>{"101", "102"}));
    dlr_t *got = loaded("101");
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got->keyword, "0777");
    EXPECT_STREQ(got->keyword_without_0, "777");
    EXPECT_STREQ(got->destaddr, "4917000");
    EXPECT_STREQ(got->connectorname, "in");
    ASSERT_EQ(pbuf_size(got->parts), 1);
    EXPECT_STREQ((const char *)pbuf_getat(got->parts, 0), "part-1");
    EXPECT_EQ(got->flags & (DLR_FLAG_STORED | DLR_FLAG_CHANGED | DLR_FLAG_FROM_TC |
                            DLR_FLAG_FROM_LEVELDB),
              DLR_FLAG_STORED | location())
        << "a loaded record is marked as stored where it was read, and unchanged";
    EXPECT_EQ(got->flags & DLR_FLAG_FREEIT, 0);

    // Removing a loaded record takes it out of the store for good.
    EXPECT_EQ(dlr_db_remove(loaded("102")), 0);
    EXPECT_EQ(restart(backend), (std::set<std::string>{"101"}));
    dlr_db_shutdown();
    EXPECT_FALSE(has_raw(backend, "dlr", "102"));
    EXPECT_FALSE(has_raw(backend, "dlr", "103"));
}

// Records the engine refuses (too old, beyond its size) are dropped; a load that may write
// deletes them from the store, a read-only load leaves the store as it was.
TEST_P(DlrStoreBoth, RefusedRecordsLeaveTheStoreUnlessReadOnly)
{
    const backend_t backend = GetParam();
    open(backend);
    stored("201", -86400 - 3600); // long expired
    stored("202");
    stored("203");
    stored("204");

    EXPECT_EQ(restart(backend, 1), (std::set<std::string>{"202", "203", "204"}));
    dlr_db_shutdown();
    EXPECT_TRUE(has_raw(backend, "dlr", "201")) << "a read-only load wrote to the store";

    EXPECT_EQ(restart(backend), (std::set<std::string>{"202", "203", "204"}));
    dlr_db_shutdown();
    EXPECT_FALSE(has_raw(backend, "dlr", "201")) << "an expired record stayed in the store";

    engine_.maxsize = 1;
    std::set<std::string> first = restart(backend);
    ASSERT_EQ(first.size(), 1u);
    engine_.maxsize = -1;
    EXPECT_EQ(restart(backend), first) << "records beyond the size stayed in the store";
}

// A record that does not decode is logged with its key and refuses the load (and so the
// start; a read-only load reports it and goes on), and neither kind of load deletes or
// compacts it away: a damaged record never empties the store.
TEST_P(DlrStoreBoth, UndecodableRecordIsLoggedRefusedAndKept)
{
    const backend_t backend = GetParam();
    open(backend);
    stored("301");
    dlr_t *dlr = report("302");
    const std::string whole = packed(dlr);
    dlr_free(dlr);
    std::string cut = whole.substr(0, whole.size() - 3); // the last field cut short
    dlr_db_shutdown();
    const std::map<std::string, std::string> bad = {
        {"302", cut},
        {"303", "short"},                            // not even the head
        {std::string(60, '9'), whole}, // a key no id can be
    };
    for (const auto &[key, value] : bad)
        put_raw(backend, "dlr", key, value);

    for (int readonly : {0, 1}) {
        dlr_db_shutdown();
        forget();
        dlr_db_setbackend(backend);
        ASSERT_EQ(dlr_db_init(), 0);
        // A start is refused; a read-only run (an export) reads what it can.
        EXPECT_EQ(dlr_db_loadall(readonly), readonly ? 0 : -1) << "readonly " << readonly;
        dlr_db_shutdown();
        EXPECT_TRUE(has_raw(backend, "dlr", "301"));
        for (const auto &[key, value] : bad)
            EXPECT_TRUE(has_raw(backend, "dlr", key)) << "record `" << key.substr(0, 8)
                                                << "' was deleted, readonly " << readonly;
    }
    EXPECT_TRUE(contains(general(), "record `302' does not decode")) << general();
    EXPECT_TRUE(contains(general(), "record `303' does not decode")) << general();
    EXPECT_TRUE(contains(general(), "is no report id")) << general();
}

INSTANTIATE_TEST_SUITE_P(Backends, DlrStoreBoth, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                             return std::string(info.param == BACKEND_TC ? "TokyoCabinet"
                                                                         : "LevelDB");
                         });

// A rebuild file left behind by an interrupted start may hold reports deleted since: the
// next load starts it afresh, so they never come back.
TEST_F(DlrStore, LeftoverRebuildFileIsStartedAfresh)
{
    open(BACKEND_TC);
    stored("401");
    stored("402");
    dlr_db_shutdown();
    dlr_t *deleted = report("403");
    put_raw(BACKEND_TC, "dlr-rebuild", "403", packed(deleted));
    dlr_free(deleted);

    EXPECT_EQ(restart(BACKEND_TC), (std::set<std::string>{"401", "402"}));
    EXPECT_EQ(restart(BACKEND_TC), (std::set<std::string>{"401", "402"}));
    EXPECT_FALSE(fs::exists(spool("dlr-rebuild.hdb")));
}

// Without a rebuild file the load goes on uncompacted: every record loads and none is
// lost; refused ones leave at a later load that can compact.
TEST_F(DlrStore, NoRebuildFileMeansNoCompactionAndNoLoss)
{
    open(BACKEND_TC);
    stored("501");
    stored("502", -86400 - 3600);
    fs::create_directory(spool("dlr-rebuild.hdb"));
    write_file(spool("dlr-rebuild.hdb") / "in-the-way", "x");

    EXPECT_EQ(restart(BACKEND_TC), (std::set<std::string>{"501"}));
    EXPECT_TRUE(contains(general(), "loading without compaction")) << general();
    dlr_db_shutdown();
    EXPECT_TRUE(has_raw(BACKEND_TC, "dlr", "501"));
    EXPECT_TRUE(has_raw(BACKEND_TC, "dlr", "502"));

    fs::remove_all(spool("dlr-rebuild.hdb"));
    EXPECT_EQ(restart(BACKEND_TC), (std::set<std::string>{"501"}));
    dlr_db_shutdown();
    EXPECT_FALSE(has_raw(BACKEND_TC, "dlr", "502"));
}

// The engine saves and removes while it takes loaded records: those writes reach the file
// that the compaction leaves, so a change is not lost and a removed record not revived,
// also for records the load has already copied.
TEST_F(DlrStore, WritesDuringTheLoadSurviveTheCompaction)
{
    open(BACKEND_TC);
    for (const char *id : {"601", "602", "603"})
        stored(id);
    engine_.on_cache = [this](dlr_t *) {
        if (engine_.cached.size() != 3)
            return; // every record copied by now
        dlr_t *changed = loaded("601");
        changed->keyword[4] = 'd'; // same length: rewritten in place, not visited again
        EXPECT_EQ(dlr_db_save(changed), 0);
        EXPECT_EQ(dlr_db_remove(loaded("602")), 0);
    };
    restart(BACKEND_TC);
    engine_.on_cache = nullptr;
    EXPECT_EQ(restart(BACKEND_TC), (std::set<std::string>{"601", "603"}));
    ASSERT_NE(loaded("601"), nullptr);
    EXPECT_STREQ(loaded("601")->keyword, "00abd");
}

// Under LevelDB the old hash file is read, each of its records leaves it at its first save
// into LevelDB or at its removal, and the file goes with its last record.
TEST_F(DlrStore, OldHashFileIsDrainedUnderLevelDB)
{
    open(BACKEND_TC);
    stored("701");
    stored("702");
    stored("703");

    EXPECT_EQ(restart(BACKEND_LEVELDB), (std::set<std::string>{"701", "702", "703"}));
    EXPECT_EQ(loaded("701")->flags & DLR_FLAG_FROM_TC, DLR_FLAG_FROM_TC);
    ASSERT_EQ(dlr_db_save(loaded("701")), 0);
    EXPECT_EQ(loaded("701")->flags & DLR_FLAG_FROM_LEVELDB, DLR_FLAG_FROM_LEVELDB);
    EXPECT_EQ(dlr_db_remove(loaded("702")), 0);
    EXPECT_TRUE(fs::exists(spool("dlr.hdb"))) << "703 is still in it";
    // Unsaved and unremoved, 703 comes back from the old file.
    EXPECT_EQ(restart(BACKEND_LEVELDB), (std::set<std::string>{"701", "703"}));
    EXPECT_EQ(loaded("701")->flags & (DLR_FLAG_FROM_TC | DLR_FLAG_FROM_LEVELDB),
              DLR_FLAG_FROM_LEVELDB);
    ASSERT_EQ(dlr_db_save(loaded("703")), 0);
    EXPECT_FALSE(fs::exists(spool("dlr.hdb")));
    EXPECT_EQ(restart(BACKEND_LEVELDB), (std::set<std::string>{"701", "703"}));
}

int failing_save(dlr_t *)
{
    return -1;
}

int remove_calls = 0;
int counting_remove(dlr_t *)
{
    remove_calls++;
    return 0;
}

// The dispatchers follow the selected vector: empty slots answer 0 or NULL and change no
// flag, a failed save changes no flag, removal asks the backend only for stored records.
// Writes in a thread's batch wait until its end (or a flush or sync of that thread), and
// whichever write of a record came last is the one that lands: a write of another thread
// meanwhile, at once or in a batch of its own, is never undone by the older one that waited.
TEST_F(DlrStore, BatchedWritesLandAtTheEndAndTheNewestWins)
{
    open(BACKEND_LEVELDB);
    auto save_with = [](const char *id, const char *keyword) {
        dlr_t *dlr = report(id);
        kax_free(dlr->keyword);
        dlr->keyword = xstrdup(keyword);
        dlr->keyword_without_0 = dlr->keyword;
        EXPECT_EQ(dlr_db_save(dlr), 0);
        dlr_free(dlr);
    };
    stored("300");
    dlr_db_batch_begin();
    dlr_db_batch_begin();
    save_with("301", "older");
    save_with("302", "older");
    save_with("303", "waits");
    dlr_t *gone = report("300");
    gone->flags |= DLR_FLAG_STORED | DLR_FLAG_FROM_LEVELDB;
    EXPECT_EQ(dlr_db_remove(gone), 0);
    dlr_free(gone);
    dlr_db_batch_end();
    std::thread([&] {
        // At once: takes the waiting write's place.
        dlr_t *r = report("301");
        r->flags |= DLR_FLAG_STORED | DLR_FLAG_FROM_LEVELDB;
        EXPECT_EQ(dlr_db_remove(r), 0);
        dlr_free(r);
        // In a batch of its own, written by its sync.
        dlr_db_batch_begin();
        save_with("302", "newer");
        EXPECT_EQ(dlr_db_sync(), 0);
        dlr_db_batch_end();
    }).join();
    // What reached the store so far: the other thread's writes, none of this batch's.
    std::set<std::string> ids = restart(BACKEND_LEVELDB);
    EXPECT_EQ(ids, (std::set<std::string>{"300", "302"}));
    ASSERT_NE(loaded("302"), nullptr);
    EXPECT_STREQ(loaded("302")->keyword, "newer");
    dlr_db_batch_end();
    EXPECT_EQ(restart(BACKEND_LEVELDB), (std::set<std::string>{"302", "303"}));
    EXPECT_STREQ(loaded("302")->keyword, "newer");
    EXPECT_STREQ(loaded("303")->keyword, "waits");
}

// A batch that fills while its thread holds the report engine's lock is not written then
// (that write would stop every other thread's lookups), but as soon as the lock is let go,
// before the batch ends.
TEST_F(DlrStore, BatchThatFillsUnderTheEngineLockIsWrittenWhenItIsLetGo)
{
    open(BACKEND_LEVELDB);
    std::set<std::string> all;
    dlr_db_batch_begin();
    dlr_db_defer_flush(1);
    for (int i = 0; i < 40; i++) {
        std::string id = std::to_string(800 + i);
        dlr_t *dlr = report(id.c_str());
        EXPECT_EQ(dlr_db_save(dlr), 0);
        dlr_free(dlr);
        all.insert(id);
    }
    EXPECT_EQ(restart(BACKEND_LEVELDB), std::set<std::string>{});
    dlr_db_defer_flush(0);
    EXPECT_EQ(restart(BACKEND_LEVELDB), all);
    dlr_db_batch_end();
}

// Threads writing the same records at once, some in batches (of more writes than one batch
// write takes) and some at once, saves and removals mixed: after them each record is as
// its last write left it. A test lock orders the writes of each record, so that "last" is
// defined; the store's batches are what may reorder them.
TEST_F(DlrStore, ConcurrentBatchesLeaveEachRecordAsItsLastWrite)
{
    open(BACKEND_LEVELDB);
    const int nthreads = 8, nids = 40, rounds = 60;
    std::mutex order[nids];
    std::vector<int> last(nids, 0); // under order[i]: the last write's number, 0: removed
    std::vector<int> seq(nids, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < nthreads; t++)
        threads.emplace_back([&, t] {
            bool batched = t % 2 == 0;
            for (int r = 0; r < rounds; r++) {
                if (batched && r % 3 == 0)
                    dlr_db_batch_begin();
                for (int i = (t * 7) % nids, n = 0; n < nids; i = (i + 1) % nids, n++) {
                    std::string id = std::to_string(500 + i);
                    std::lock_guard<std::mutex> g(order[i]);
                    int v = ++seq[i];
                    dlr_t *dlr = report(id.c_str());
                    if ((v + t) % 5 == 0) {
                        dlr->flags |= DLR_FLAG_STORED | DLR_FLAG_FROM_LEVELDB;
                        EXPECT_EQ(dlr_db_remove(dlr), 0);
                        last[i] = 0;
                    } else {
                        kax_free(dlr->keyword);
                        dlr->keyword = xstrdup(("k" + std::to_string(v)).c_str());
                        dlr->keyword_without_0 = dlr->keyword;
                        EXPECT_EQ(dlr_db_save(dlr), 0);
                        last[i] = v;
                    }
                    dlr_free(dlr);
                }
                if (batched && r % 3 == 2)
                    dlr_db_batch_end();
            }
        });
    for (std::thread &t : threads)
        t.join();
    restart(BACKEND_LEVELDB);
    for (int i = 0; i < nids; i++) {
        SCOPED_TRACE("record " + std::to_string(500 + i));
        dlr_t *got = loaded(std::to_string(500 + i));
        if (last[i] == 0) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got->keyword, ("k" + std::to_string(last[i])).c_str());
        }
    }
}

TEST_F(DlrStore, DispatchersFollowTheVector)
{
    dlr_db_setbackend(BACKEND_LEVELDB);
    EXPECT_EQ(dlr_db_backend_extract, dlr_extract_in_kwmap);
    EXPECT_EQ(dlr_db_backend_extractbyid, nullptr);
    EXPECT_EQ(dlr_db_backend_cleanup, nullptr);
    EXPECT_EQ(dlr_db_queue_internally(), 1);

    dlr_t *dlr = report("801");
    dlr_db_backend_save = nullptr;
    EXPECT_EQ(dlr_db_save(dlr), 0);
    EXPECT_EQ(dlr->flags, DLR_FLAG_CHANGED);
    dlr_db_backend_save = failing_save;
    EXPECT_EQ(dlr_db_save(dlr), -1);
    EXPECT_EQ(dlr->flags, DLR_FLAG_CHANGED);

    remove_calls = 0;
    dlr_db_backend_remove = counting_remove;
    EXPECT_EQ(dlr_db_remove(dlr), 0);
    EXPECT_EQ(remove_calls, 0) << "a record never saved reached the backend";
    dlr->flags |= DLR_FLAG_STORED;
    EXPECT_EQ(dlr_db_remove(dlr), 0);
    EXPECT_EQ(remove_calls, 1);

    dlr_db_backend_init = nullptr;
    dlr_db_backend_loadall = nullptr;
    dlr_db_backend_extract = nullptr;
    EXPECT_EQ(dlr_db_init(), 0);
    EXPECT_EQ(dlr_db_loadall(0), 0);
    EXPECT_EQ(dlr_db_extract(nullptr, "abc", 3), nullptr);
    EXPECT_EQ(dlr_db_extractbyid("801"), nullptr);
    dlr_db_cleanup();
    dlr_db_expire();
    dlr_db_delete(nullptr);
    dlr_db_delete_for_user(nullptr, nullptr);
    dlr_db_clear();
    dlr_free(dlr);
    dlr_db_backend_shutdown = nullptr;
}
