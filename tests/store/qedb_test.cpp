// The message store on real files in a temporary spool directory, with both file
// backends: what is saved comes back into the connectors' queues after a restart, what is
// removed or never to be stored does not, and records that cannot be read are reported
// and kept.
#include "store/qedb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccqueue.h"
#include "connector/ccretry.h"
#include "connector/ccstate.h"
#include "connector/connectorinit.h"
#include "connector/connectorqueue.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/orphans.h"
#include "message/qe.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/dirs.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/memory.h"
#include "runtime/seqno.h"
#include "runtime/tree.h"
#include "runtime/vbuftype.h"
#include "store/ldb.h"
#include "store/tc.h"
#include "support/ccqueuefixture.h"
#include "support/ccregistry.h"
#include "support/rawstore.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> orphaned;

void note_orphan(void *qe, void *)
{
    orphaned.push_back(qe_id_s((QE *)qe));
}

// What qe_export writes, whole.
std::string exported()
{
    FILE *file = tmpfile();
    if (file == nullptr) {
        ADD_FAILURE() << "no temporary file";
        return "";
    }
    EXPECT_EQ(qe_export(file), 0);
    rewind(file);
    std::string xml;
    char buf[65536];
    while (size_t n = fread(buf, 1, sizeof buf, file))
        xml.append(buf, n);
    fclose(file);
    return xml;
}

class QeStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_DEBUG2);
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        mgp_init_options();
        test_seqno_open();
        saved_spooldir_ = spooldir;
        spooldir = xstrdup(spool_.c_str());
        registry_.add(out_.c);
        orphans_init();
    }
    void TearDown() override
    {
        qe_db_shutdown();
        free_queued(out_.c);
        orphans_cleanup();
        // Later tests find the vector as before any selection.
        qe_db_setbackend(BACKEND_TC);
        kax_free(spooldir);
        spooldir = saved_spooldir_;
    }

    void open(backend_t backend)
    {
        qe_db_setbackend(backend);
        ASSERT_EQ(qe_db_init(), 0);
    }
    // Closes the store, drops the queues and opens and loads the store again, as a
    // restart does; the ids now queued on "out".
    std::set<std::string> restart(backend_t backend)
    {
        qe_db_shutdown();
        free_queued(out_.c);
        // The orphans' memory copies go; their stored copies stay.
        orphans_cleanup();
        orphans_init();
        qe_db_setbackend(backend);
        EXPECT_EQ(qe_db_init(), 0);
        EXPECT_EQ(qe_db_loadall(), 0);
        orphaned.clear();
        orphans_foreach(note_orphan, nullptr, 1);
        std::set<std::string> ids;
        for (QE *qe : queued_entries(out_.c))
            ids.insert(qe_id_s(qe));
        return ids;
    }
    QE *message(const char *dest)
    {
        QE *qe = qe_create();
        EXPECT_EQ(qe_db_getid(qe), 0);
        qe_option_add(qe, MGP_KEY_DESTADDR, dest);
        qe_option_add(qe, MGP_KEY_MESSAGE, "hello");
        return qe;
    }
    // Saves a new message as queued on connector and frees the in-memory copy; its id.
    std::string stored(connector_t *connector, int msgtype = MGP_MSGTYPE_NORMAL)
    {
        QE *qe = message("4917000");
        qe_option_replaceint(qe, MGP_KEY_MSGTYPE, msgtype);
        EXPECT_EQ(qe_db_save(connector, qe, nullptr), 0);
        std::string id = qe_id_s(qe);
        qe_free0(qe);
        return id;
    }
    QE *queued(const std::string &id)
    {
        for (QE *qe : queued_entries(out_.c))
            if (id == qe_id_s(qe))
                return qe;
        return nullptr;
    }
    // Takes the queued message out and frees it with its stored copy, as finishing does.
    void finish(const std::string &id)
    {
        for (QE *qe : take_queued(out_.c)) {
            if (id == qe_id_s(qe))
                qe_free2(qe, 1);
            else
                connector_add_to_user(out_.c, qe, 0, 0);
        }
    }
    std::string general() const { return logs_.log("general"); }
    fs::path hashfile() const { return fs::path(spool_.path()) / "qe.hdb"; }

    TempLogServer logs_;
    TempDir spool_{"zovspool"};
    char *saved_spooldir_ = nullptr;
    ConnectorRegistry registry_;
    QueueConnector out_{CONNECTOR_TYPE_OUT, "out"};
};

class QeStoreBoth : public QeStore, public ::testing::WithParamInterface<backend_t> {};

} // namespace

// Saved messages come back into their connector's queue with their options and the flag
// of the backend holding them; a finished one and a never-store one do not.
TEST_P(QeStoreBoth, SavedMessagesComeBackIntoTheirQueue)
{
    const backend_t backend = GetParam();
    const int flag = backend == BACKEND_TC ? QE_FLAG_STORED_TC : QE_FLAG_STORED_LEVELDB;
    open(backend);
    std::string kept = stored(out_.c);
    std::string finished = stored(out_.c);
    QE *nosave = message("4917001");
    nosave->flags |= QE_FLAG_NOSAVE;
    EXPECT_EQ(qe_db_save(out_.c, nosave, nullptr), 0);
    EXPECT_EQ(nosave->flags & flag, 0) << "a never-store message was stored";
    std::string never = qe_id_s(nosave);
    qe_free2(nosave, 1);

    EXPECT_EQ(restart(backend), (std::set<std::string>{kept, finished}));
    QE *qe = queued(kept);
    ASSERT_NE(qe, nullptr);
    EXPECT_STREQ(qe_option_get(qe, MGP_KEY_DESTADDR), "4917000");
    EXPECT_STREQ(qe_option_get(qe, MGP_KEY_MESSAGE), "hello");
    EXPECT_EQ(qe->flags & flag, flag);

    finish(finished);
    EXPECT_EQ(restart(backend), (std::set<std::string>{kept}));
    qe_db_shutdown();
    EXPECT_FALSE(has_raw(backend, "qe", never));
    EXPECT_FALSE(has_raw(backend, "qe", finished));
}

// A restart puts every stored message back into the queue it left, in queue order: by
// queue priority, then by id (the hold-until time is the load's own for all of them), what
// ever the order the store hands the records over in. Messages of several connectors and
// users, bound to an instance, with a report pending, retried and of every priority.
TEST_P(QeStoreBoth, ReloadRefillsEveryQueueInQueueOrder)
{
    const backend_t backend = GetParam();
    QueueConnector in(CONNECTOR_TYPE_IN, "in");
    QueueConnector second(CONNECTOR_TYPE_OUT, "second");
    registry_.add(in.c);
    registry_.add(second.c);
    struct Entry {
        QueueConnector *to;
        const char *user; // XUSERNAME, the queue of an incoming connector
        int qprio;        // -1: the default 3
        int instance;     // -1: none
        bool report;      // a report is pending
        bool retried;     // held for a later retry when it was saved
    };
    const Entry table[] = {
        {&out_, nullptr, -1, -1, false, false},
        {&out_, nullptr, 1, -1, true, false},
        {&out_, nullptr, 5, -1, false, true},
        {&out_, nullptr, -1, 1, false, false},
        {&out_, nullptr, 1, -1, false, true},
        {&in, "alice", -1, -1, true, false},
        {&in, "bob", 0, -1, false, false},
        {&in, "alice", 0, -1, false, true},
        {&in, "alice", -1, -1, false, false},
        {&second, nullptr, 9, -1, true, false},
        {&second, nullptr, 2, -1, false, false},
    };
    open(backend);
    // Expected: per connector and queue key, (priority, id) of each message.
    std::map<std::pair<connector_t *, std::string>, std::vector<std::pair<int, int64_t>>> expected;
    time_t now = time(nullptr);
    for (const Entry &e : table) {
        QE *qe = message("4917000");
        if (e.user != nullptr)
            qe_option_replace(qe, MGP_KEY_XUSERNAME, e.user);
        if (e.qprio >= 0)
            qe_option_replaceint(qe, MGP_KEY_QPRIORITY, e.qprio);
        if (e.instance >= 0)
            qe_option_replaceint(qe, MGP_KEY_INSTANCE, e.instance);
        if (e.report)
            qe_option_replaceint(qe, MGP_KEY_DLR, 1);
        if (e.retried) {
            qe->tries = 2;
            qe->retry_offset = 30;
            qe->holduntil.tv_sec = now + 3600;
        }
        expected[{e.to->c, e.user != nullptr && e.instance < 0 ? e.user : " "}].push_back(
            {e.qprio >= 0 ? e.qprio : 3, qe->id_private});
        ASSERT_EQ(connector_add_to_user(e.to->c, qe, 1, 0), 0);
    }
    for (auto &[where, entries] : expected)
        std::sort(entries.begin(), entries.end());

    qe_db_shutdown();
    for (QueueConnector *q : {&out_, &in, &second})
        free_queued(q->c);
    qe_db_setbackend(backend);
    ASSERT_EQ(qe_db_init(), 0);
    ASSERT_EQ(qe_db_loadall(), 0);

    std::map<std::pair<connector_t *, std::string>, std::vector<std::pair<int, int64_t>>> loaded;
    for (const auto &[where, entries] : expected) {
        list_t *list = connector_getqueue_for(where.first, 0, nullptr, nullptr);
        if (where.second != " ") {
            vbuf_t key;
            vbuf_init0(&key);
            vbuf_append(&key, where.second.c_str());
            list = static_cast<list_t *>(tree_getvalue(where.first->queues, &key));
            vbuf_freeptr(&key);
        }
        ASSERT_NE(list, nullptr) << where.second;
        std::vector<QE *> in_order;
        list_foreach(
            list, [](void *item, void *arg) { static_cast<std::vector<QE *> *>(arg)->push_back(static_cast<QE *>(item)); },
            &in_order);
        for (QE *qe : in_order)
            loaded[where].push_back({qe_option_getint(qe, MGP_KEY_QPRIORITY, 3), qe->id_private});
    }
    EXPECT_EQ(loaded, expected);
    size_t total = 0;
    for (QueueConnector *q : {&out_, &in, &second})
        total += queued_entries(q->c).size();
    EXPECT_EQ(total, std::size(table)) << "a message loaded twice or into a stray queue";
    qe_db_shutdown();
    for (QueueConnector *q : {&in, &second})
        free_queued(q->c);
}

// A login is dropped for good; a message of an unknown connector, or of none, is an
// orphan at every start and the export still writes it.
TEST_P(QeStoreBoth, LoginsAreDroppedAndUnknownConnectorsGiveOrphans)
{
    const backend_t backend = GetParam();
    open(backend);
    QueueConnector gone(CONNECTOR_TYPE_OUT, "gone"); // never registered: unknown by name
    std::string login = stored(out_.c, MGP_MSGTYPE_LOGIN);
    std::string orphan = stored(gone.c);
    std::string nameless = stored(nullptr);

    EXPECT_TRUE(restart(backend).empty());
    EXPECT_EQ(std::set<std::string>(orphaned.begin(), orphaned.end()),
              (std::set<std::string>{orphan, nameless}));
    EXPECT_TRUE(contains(general(), "qe " + orphan + " is orphaned, can't find connector `gone'"));
    EXPECT_TRUE(restart(backend).empty());
    EXPECT_EQ(orphaned.size(), 2u) << "orphans are kept in the store";
    qe_db_shutdown();
    EXPECT_FALSE(has_raw(backend, "qe", login)) << "a login was kept in the store";
    qe_db_setbackend(backend);
    ASSERT_EQ(qe_db_init(), 0);

    std::string xml = exported();
    EXPECT_TRUE(contains(xml, orphan)) << xml;
    EXPECT_TRUE(contains(xml, nameless)) << xml;
}

// A record that does not rebuild is logged with its key and refuses the load (and so the
// start); it stays where it is, and neither loading nor exporting rewrites the file.
TEST_P(QeStoreBoth, UnreadableRecordRefusesTheLoadAndIsKept)
{
    const backend_t backend = GetParam();
    open(backend);
    std::string good = stored(out_.c);
    qe_db_shutdown();
    put_raw(backend, "qe", "4711", std::string("out\0\0\0", 6)); // the 4-byte field cut short

    qe_db_setbackend(backend);
    ASSERT_EQ(qe_db_init(), 0);
    EXPECT_EQ(qe_db_loadall(), -1);
    EXPECT_TRUE(contains(general(), "record `4711'")) << general();

    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(qe_export(file), 0);
    fclose(file);
    qe_db_shutdown();
    EXPECT_TRUE(has_raw(backend, "qe", "4711")) << "an unreadable record was thrown away";
    EXPECT_TRUE(has_raw(backend, "qe", good)) << "a readable record was rewritten away";
}

// Messages with UUID ids come back as distinct entries: the queue tells them apart, so
// that taking one out never takes another.
TEST_P(QeStoreBoth, UuidMessagesLoadAsDistinctEntries)
{
    const backend_t backend = GetParam();
    open(backend);
    std::set<std::string> uuids;
    for (const char *uuid : {"0f0e0d0c-0000-4000-8000-000000000001",
                             "0f0e0d0c-0000-4000-8000-000000000002",
                             "0f0e0d0c-0000-4000-8000-000000000003"}) {
        QE *qe = message("4917000");
        snprintf(qe->id_s, sizeof qe->id_s, "%s", uuid); // as the counter gives UUIDs
        ASSERT_EQ(qe_db_save(out_.c, qe, nullptr), 0);
        qe_free0(qe);
        uuids.insert(uuid);
    }
    EXPECT_EQ(restart(backend), uuids);
    std::vector<QE *> entries = queued_entries(out_.c);
    ASSERT_EQ(entries.size(), 3u);
    for (QE *a : entries)
        for (QE *b : entries)
            EXPECT_EQ(queuecompare(a, b) == 0, a == b) << qe_id_s(a) << " " << qe_id_s(b);
    // Finishing one removes that one's stored copy only.
    finish("0f0e0d0c-0000-4000-8000-000000000002");
    uuids.erase("0f0e0d0c-0000-4000-8000-000000000002");
    EXPECT_EQ(restart(backend), uuids);
}

// Threads stage several saves each and wait once, for the last: every earlier ticket is
// decided by then, every save is durable, and all come back after a restart.
TEST_P(QeStoreBoth, ConcurrentStagedSavesAreAllLoadedAfterRestart)
{
    const backend_t backend = GetParam();
    const int flag = backend == BACKEND_TC ? QE_FLAG_STORED_TC : QE_FLAG_STORED_LEVELDB;
    open(backend);
    const int threads = 8, rounds = 20, batch = 3;
    std::vector<std::vector<std::string>> ids(threads);
    std::vector<int> failures(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            for (int r = 0; r < rounds; r++) {
                QE *qes[batch];
                qe_db_ticket_t tickets[batch];
                for (int i = 0; i < batch; i++) {
                    qes[i] = message("4917000");
                    if (qe_db_save_staged(out_.c, qes[i], nullptr, &tickets[i]) != 0)
                        failures[t]++;
                    if (!(qes[i]->flags & flag))
                        failures[t]++;
                }
                if (qe_db_save_wait(tickets[batch - 1]) != 0)
                    failures[t]++;
                for (int i = 0; i < batch; i++) {
                    if (qe_db_save_wait(tickets[i]) != 0)
                        failures[t]++;
                    ids[t].push_back(qe_id_s(qes[i]));
                    qe_free0(qes[i]);
                }
            }
        });
    for (std::thread &th : pool)
        th.join();
    std::set<std::string> all;
    for (int t = 0; t < threads; t++) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        all.insert(ids[t].begin(), ids[t].end());
    }
    ASSERT_EQ(all.size(), (size_t)(threads * rounds * batch));
    EXPECT_EQ(restart(backend), all);
}

// A removal right after a staged save, before its wait, is ordered behind the put.
TEST_P(QeStoreBoth, StagedSaveThenRemoveLeavesNoRecord)
{
    const backend_t backend = GetParam();
    open(backend);
    std::string kept = stored(out_.c);
    QE *qe = message("4917001");
    qe_db_ticket_t ticket = 0;
    ASSERT_EQ(qe_db_save_staged(out_.c, qe, nullptr, &ticket), 0);
    EXPECT_EQ(qe_db_remove(qe, 0), 0);
    EXPECT_EQ(qe_db_save_wait(ticket), 0);
    qe_free0(qe);
    EXPECT_EQ(restart(backend), std::set<std::string>{kept});
}

// Removals made inside a batch are written together when its outermost end comes, more
// than one write's worth among them; a message saved again under an id whose removal
// waits keeps its new record.
TEST_F(QeStore, RemovalsOfABatchGoTogetherAtItsEnd)
{
    open(BACKEND_LEVELDB);
    std::string kept = stored(out_.c);
    std::vector<QE *> gone;
    for (int i = 0; i < 70; i++) {
        gone.push_back(message("4917001"));
        ASSERT_EQ(qe_db_save(out_.c, gone.back(), nullptr), 0);
    }
    QE *again = message("4917002");
    ASSERT_EQ(qe_db_save(out_.c, again, nullptr), 0);
    qe_db_removals_begin();
    qe_db_removals_begin();
    for (QE *qe : gone) {
        EXPECT_EQ(qe_db_remove(qe, 0), 0);
        EXPECT_FALSE(qe->flags & QE_FLAG_STORED_LEVELDB);
        qe_free0(qe);
    }
    EXPECT_EQ(qe_db_remove(again, 0), 0);
    ASSERT_EQ(qe_db_save(out_.c, again, nullptr), 0);
    qe_db_removals_end();
    qe_db_removals_end();
    std::string again_id = qe_id_s(again);
    qe_free0(again);
    EXPECT_EQ(restart(BACKEND_LEVELDB), (std::set<std::string>{kept, again_id}));
}

namespace {
int group_writes;
int count_group(leveldb_t *)
{
    group_writes++;
    return 0;
}
} // namespace

// The stop's flush of a queue that was never saved stages every message and waits for the
// store once: a hundred thousand messages cost a few syncs, not one each (which took
// minutes, past a supervisor's patience), and every one is in the store afterwards.
TEST_P(QeStoreBoth, StopFlushOfALargeQueueWaitsOnceForTheStore)
{
    const backend_t backend = GetParam();
    open(backend);
    const int count = 100000;
    std::set<std::string> ids;
    for (int i = 0; i < count; i++) {
        QE *qe = message("4917000");
        ids.insert(qe_id_s(qe));
        ASSERT_EQ(connector_add_to_user(out_.c, qe, 0, 0), 0);
    }
    group_writes = 0;
    ldb_group_write_fault = count_group;
    auto start = std::chrono::steady_clock::now();
    queues_flush(1);
    auto took = std::chrono::steady_clock::now() - start;
    ldb_group_write_fault = nullptr;
    // A few seconds with sanitizers; one sync per message takes minutes.
    EXPECT_LT(took, std::chrono::seconds(30));
    if (backend == BACKEND_LEVELDB) {
        EXPECT_LE(group_writes, 2);
    }
    qe_db_shutdown();
    std::set<std::string> stored;
    for (const auto &record : all_raw(spool_.path(), backend, "qe"))
        stored.insert(record.first);
    EXPECT_EQ(stored, ids);
}

// Without a window a reservation's counter write is not synced on its own: the store's
// synced write carries the limit, so that one sync makes the records and the limit above
// their ids durable. A counter file that lost the write to a power cut goes on above the
// carried limit at the next open, and the limit is no message of the store.
TEST_P(QeStoreBoth, UnsyncedCounterTravelsInTheStoresSync)
{
    const backend_t backend = GetParam();
    TempDir counter{"zovcounter"};
    struct Restore {
        ~Restore()
        {
            seqno_sync_fault = nullptr;
            test_seqno_reopen(nullptr, 0);
        }
    } restore;
    ASSERT_EQ(test_seqno_reopen(counter.path().c_str(), 1), 0);
    const fs::path file = counter / "seqno2";
    const std::string before = read_file(file);
    static std::atomic<int> counter_syncs;
    counter_syncs = 0;
    seqno_sync_fault = [] {
        counter_syncs++;
        return 0;
    };
    open(backend);
    ASSERT_EQ(seqno_reserve(3), 0);
    std::vector<QE *> qes;
    std::set<std::string> ids;
    qe_db_ticket_t last = 0;
    for (int i = 0; i < 3; i++) {
        qes.push_back(message("4917000"));
        ASSERT_EQ(qe_db_save_staged(out_.c, qes.back(), nullptr, &last), 0);
        ids.insert(qe_id_s(qes.back()));
    }
    EXPECT_EQ(qe_db_save_wait(last), 0);
    for (QE *qe : qes)
        qe_free0(qe);
    EXPECT_EQ(counter_syncs, 0) << "the counter was synced before the store";
    EXPECT_EQ(seqno_sync(), 0);
    EXPECT_EQ(counter_syncs, 0) << "the store's sync did not count for the counter";

    qe_db_shutdown();
    qe_seqno_shutdown();
    write_file(file, before);
    ASSERT_EQ(test_seqno_reopen(counter.path().c_str(), 1), 0);
    EXPECT_EQ(restart(backend), ids);
    QE *next = message("4917000");
    EXPECT_GT(std::stoll(qe_id_s(next)), std::stoll(*ids.rbegin()))
        << "an id of a stored message is handed out again";
    qe_free0(next);
    if (backend == BACKEND_TC) {
        // Drained under LevelDB, the old hash file still runs empty and goes.
        EXPECT_EQ(restart(BACKEND_LEVELDB), ids);
        for (const std::string &id : ids)
            finish(id);
        EXPECT_FALSE(fs::exists(hashfile()));
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, QeStoreBoth, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                             return std::string(info.param == BACKEND_TC ? "TokyoCabinet"
                                                                         : "LevelDB");
                         });

// Under LevelDB an old hash file is read and drained: its messages load with the hash-file
// flag, each leaves the file when finished or saved anew, and the file goes with the last.
TEST_F(QeStore, OldHashFileIsDrainedUnderLevelDB)
{
    open(BACKEND_TC);
    std::string a = stored(out_.c), b = stored(out_.c), c = stored(out_.c);
    EXPECT_EQ(restart(BACKEND_LEVELDB), (std::set<std::string>{a, b, c}));
    EXPECT_EQ(queued(a)->flags & (QE_FLAG_STORED_TC | QE_FLAG_STORED_LEVELDB), QE_FLAG_STORED_TC);

    finish(a);
    EXPECT_TRUE(fs::exists(hashfile()));
    // Saved again it has one copy, in LevelDB.
    EXPECT_EQ(qe_db_save(out_.c, queued(b), nullptr), 0);
    EXPECT_EQ(queued(b)->flags & (QE_FLAG_STORED_TC | QE_FLAG_STORED_LEVELDB),
              QE_FLAG_STORED_LEVELDB);
    EXPECT_TRUE(fs::exists(hashfile()));
    for (QE *qe : take_queued(out_.c)) {
        if (c == qe_id_s(qe)) {
            EXPECT_EQ(qe_db_remove(qe, 0), 0) << "the absent LevelDB key is no error";
        }
        connector_add_to_user(out_.c, qe, 0, 0);
    }
    EXPECT_FALSE(fs::exists(hashfile())) << "the drained hash file is still there";
    EXPECT_EQ(restart(BACKEND_LEVELDB), (std::set<std::string>{b}));
}

// Dropping the last record of an old hash file while loading it: the file goes after the
// walk, not under it.
TEST_F(QeStore, OldHashFileOfOneLoginGoesAfterTheLoad)
{
    open(BACKEND_TC);
    stored(out_.c, MGP_MSGTYPE_LOGIN);
    EXPECT_TRUE(restart(BACKEND_LEVELDB).empty());
    EXPECT_FALSE(fs::exists(hashfile()));
}

// An empty old hash file goes at the LevelDB open; a missing one is no error.
TEST_F(QeStore, EmptyOldHashFileGoesAtOpen)
{
    open(BACKEND_TC);
    qe_db_shutdown();
    ASSERT_TRUE(fs::exists(hashfile()));
    open(BACKEND_LEVELDB);
    EXPECT_FALSE(fs::exists(hashfile()));
    qe_db_shutdown();
    open(BACKEND_LEVELDB);
}

// A hash file that is no database never gives an empty store: both backends refuse to
// open (and so the start), name the file, and leave it where it is, also when the start
// is tried again.
TEST_F(QeStore, DamagedHashFileRefusesTheOpenAndStays)
{
    open(BACKEND_LEVELDB);
    stored(out_.c);
    qe_db_shutdown();
    const std::string junk(600, 'x');
    for (backend_t backend : {BACKEND_TC, BACKEND_LEVELDB}) {
        SCOPED_TRACE(backend == BACKEND_TC ? "TC" : "LevelDB");
        write_file(hashfile(), junk);
        for (int round = 0; round < 2; round++) {
            logs_.restart();
            qe_db_setbackend(backend);
            EXPECT_EQ(qe_db_init(), -1);
            std::string log = general();
            EXPECT_TRUE(contains(log, "could not open qe database, path=" + hashfile().string()))
                << log;
            qe_db_shutdown();
            EXPECT_EQ(read_file(hashfile()), junk);
            EXPECT_FALSE(fs::exists(hashfile().string() + ".broken"));
        }
    }
}

// A hash file whose records are overwritten inside: the walk stops short of the count in
// the header, and the load is refused with the path instead of coming back smaller.
TEST_F(QeStore, HashFileDamagedInsideRefusesTheLoad)
{
    open(BACKEND_TC);
    for (int i = 0; i < 50; i++)
        stored(out_.c);
    qe_db_shutdown();
    std::string bytes = read_file(hashfile());
    // Records follow what an empty store's file holds (header, buckets, free-block pool).
    TCHDB *empty = nullptr;
    ASSERT_EQ(tc_init("empty", &empty, 0), 0);
    tc_close(empty);
    size_t records = (size_t)fs::file_size(fs::path(spool_.path()) / "empty.hdb");
    ASSERT_GT(bytes.size(), records + 1024);
    for (size_t i = records + (bytes.size() - records) / 3; i < bytes.size(); i += 7)
        bytes[i] = (char)(bytes[i] ^ 0x5a);
    write_file(hashfile(), bytes);

    qe_db_setbackend(BACKEND_TC);
    ASSERT_EQ(qe_db_init(), 0);
    EXPECT_EQ(qe_db_loadall(), -1);
    EXPECT_TRUE(contains(general(), "`" + hashfile().string() + "' holds 50 records"))
        << general();
    qe_db_shutdown();
    // The engine marks its own header (the flags byte) when it meets a damaged record;
    // every other byte stays.
    std::string after = read_file(hashfile());
    ASSERT_EQ(after.size(), bytes.size());
    after[33] = bytes[33];
    EXPECT_TRUE(after == bytes) << "the file was rewritten";
}

// A kill -9 may come between the engine's change of a record and of the count in its
// header: a file left open and counting one record more than it holds loads, while the
// same shortfall in a file closed cleanly, or a larger one, is damage and refuses the load.
TEST_F(QeStore, CountOneOffAfterAKillLoadsAndMoreIsRefused)
{
    struct Case {
        const char *name;
        bool left_open;
        int extra;
        int want;
    };
    const Case cases[] = {
        {"left open, one more counted", true, 1, 0},
        {"left open, two more counted", true, 2, -1},
        {"closed, one more counted", false, 1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins with a new store, which the spool's record must not hold.
        fs::remove(hashfile());
        fs::remove(fs::path(spool_.path()) / "held-stores");
        open(BACKEND_TC);
        for (int i = 0; i < 20; i++)
            stored(out_.c);
        qe_db_shutdown();
        // The header: the flags byte at 33 (bit 0: open), the record count at 48 (8 bytes,
        // most significant first).
        std::string bytes = read_file(hashfile());
        ASSERT_GT(bytes.size(), 56u);
        ASSERT_EQ((unsigned char)bytes[55], 20);
        bytes[55] = (char)(20 + c.extra);
        if (c.left_open)
            bytes[33] = (char)(bytes[33] | 1);
        write_file(hashfile(), bytes);

        logs_.restart();
        qe_db_setbackend(BACKEND_TC);
        ASSERT_EQ(qe_db_init(), 0);
        EXPECT_EQ(qe_db_loadall(), c.want) << general();
        qe_db_shutdown();
    }
}

TCHDB *raw_qe;
int put_raw_qe(connector_t *, QE *qe, vbuf_t *value)
{
    return tchdbput(raw_qe, qe->id_s, (int)strlen(qe->id_s), vbuf_notnull(value),
                    vbuf_length(value))
               ? 0
               : -1;
}

// A hash file larger than the engine's usual map of 64 MB, as a stopped daemon leaves it,
// most of its records past the map behind a removed record's free block. The load maps it
// whole and goes back to the usual map after: every message comes back in queue order, and
// an export hands the records over in the file's order. The logins among them are removed
// while the walk goes on (more records than the loader holds in flight), enough of them
// for the engine to defragment the file under the walk, moving records it has not reached
// into the free block behind it: none may be missed. Afterwards the file is written
// through the usual map, with room reserved ahead of its end against a full disk, and
// what was saved loads at the next start.
TEST_F(QeStore, HashFileLargerThanTheMapLoadsWholeAndIsWrittenAfter)
{
    // 1000 logins: the store's engine defragments a step after every 256 removals.
    const int before_hole = 300, after_hole = 8000, login_every = 8;
    std::vector<std::string> dests; // in the file's order
    std::set<std::string> ids;
    ASSERT_EQ(tc_init("qe", &raw_qe, 0), 0);
    vbuf_t value;
    vbuf_init0(&value);
    for (int i = 0; i < before_hole + after_hole; i++) {
        if (i == before_hole) {
            const std::string filler(64 << 20, 'f');
            ASSERT_TRUE(tchdbput(raw_qe, "filler", 6, filler.data(), (int)filler.size()));
        }
        char dest[16];
        snprintf(dest, sizeof dest, "d%06d", i);
        QE *qe = message(dest);
        qe_option_replaceint(qe, MGP_KEY_QPRIORITY, i % 3);
        if (i > before_hole && i % login_every == 0) {
            qe_option_replaceint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_LOGIN);
        } else {
            dests.push_back(dest);
            ids.insert(qe_id_s(qe));
        }
        ASSERT_EQ(qe_db_pack_and_store(out_.c, qe, &value, put_raw_qe), 0);
        qe_free0(qe);
    }
    vbuf_freeptr(&value);
    // Removed last, or the engine would put the records after it into its free block.
    ASSERT_TRUE(tchdbout(raw_qe, "filler", 6));
    tc_close(raw_qe);
    ASSERT_GT(fs::file_size(hashfile()), (uint64_t)(72 << 20));

    EXPECT_EQ(restart(BACKEND_TC), ids);
    // Queue order: the time a message was rebuilt at comes before its id.
    std::vector<QE *> queue = queued_entries(out_.c);
    for (size_t i = 1; i < queue.size(); i++)
        ASSERT_LT(queuecompare(queue[i - 1], queue[i]), 0) << "out of order at " << i;
    EXPECT_LE(mapped_bytes(hashfile()), (uint64_t)(64 << 20)) << "the big map stayed";

    std::string xml = exported();
    size_t at = 0;
    for (const std::string &dest : dests) {
        size_t found = xml.find(dest, at);
        ASSERT_NE(found, std::string::npos) << dest << " missing or out of order";
        at = found;
    }

    int64_t ahead = allocated_bytes(hashfile()) - (int64_t)fs::file_size(hashfile());
    std::string saved = stored(out_.c);
    ids.insert(saved);
    EXPECT_GE(allocated_bytes(hashfile()) - (int64_t)fs::file_size(hashfile()),
              ahead + (512 << 10))
        << "no room reserved ahead of the end";
    EXPECT_EQ(restart(BACKEND_TC), ids);
    qe_db_shutdown();
    std::set<std::string> kept;
    for (const auto &record : all_raw(spool_.path(), BACKEND_TC, "qe"))
        kept.insert(record.first);
    EXPECT_EQ(kept, ids) << "logins left in the file";
}

// The record value: connector name, NUL, a 4-byte field, then the options; the key gives
// the id.
TEST_F(QeStore, RecordValueNeedsNameNulAndTheFourByteField)
{
    struct Case {
        std::string what, key, value;
        bool rebuilds;
    } cases[] = {
        {"no NUL", "17", "out", false},
        {"three bytes after the NUL", "17", std::string("out\0\0\0\0", 7), false},
        {"exactly four bytes after the NUL", "17", std::string("out\0\0\0\0\0", 8), true},
        {"no name", "18", std::string("\0\0\0\0\0", 5), true},
        {"a key too long for an id", std::string(64, '7'), std::string("out\0\0\0\0\0", 8), false},
        {"a key holding a NUL", std::string("17\0" "9", 4), std::string("out\0\0\0\0\0", 8), false},
        {"options that do not read", "17", std::string("out\0\0\0\0\0\xff", 9), false},
    };
    struct Got {
        std::string id, name;
        int flags;
        int options;
    };
    auto count_options = [](QE *qe) {
        int n = 0;
        qe_foreach_option(qe, [](mgp_option_t *, void *arg) { ++*static_cast<int *>(arg); }, &n);
        return n;
    };
    QE *empty = qe_create_at(1000);
    const int bare = count_options(empty) + 1; // and the id
    qe_free0(empty);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<Got> got;
        auto take = [](QE *qe, const char *name, void *arg) {
            int options = 0;
            qe_foreach_option(qe, [](mgp_option_t *, void *n) { ++*static_cast<int *>(n); },
                              &options);
            static_cast<std::vector<Got> *>(arg)->push_back(
                {qe_id_s(qe), name, qe->flags, options});
            qe_free0(qe);
        };
        int r = qe_db_add_from_data(k.key.data(), (int)k.key.size(), k.value.data(),
                                    (int)k.value.size(), take, &got, QE_FLAG_STORED_TC);
        EXPECT_EQ(r, k.rebuilds ? 0 : -1);
        ASSERT_EQ(got.size(), k.rebuilds ? 1u : 0u);
        if (k.rebuilds) {
            EXPECT_EQ(got[0].id, k.key);
            EXPECT_EQ(got[0].name, k.value.c_str());
            EXPECT_EQ(got[0].flags & QE_FLAG_STORED_TC, QE_FLAG_STORED_TC);
            EXPECT_EQ(got[0].options, bare);
        }
    }
}

// Messages queued without saving are all written by a save of everything, and load again.
TEST_F(QeStore, SaveAllWritesEveryQueuedMessage)
{
    open(BACKEND_LEVELDB);
    std::set<std::string> ids;
    for (int i = 0; i < 3; i++) {
        QE *qe = message("4917000");
        ids.insert(qe_id_s(qe));
        ASSERT_EQ(connector_add_to_user(out_.c, qe, 0, 0), 0);
    }
    EXPECT_EQ(qe_db_save_all(), 0);
    EXPECT_EQ(restart(BACKEND_LEVELDB), ids);
}

// The dispatchers call the selected backend's slot, and an empty slot gives 0 or NULL.
namespace {
int removes;
int count_remove(QE *, int)
{
    removes++;
    return 0;
}
} // namespace

TEST_F(QeStore, DispatchFollowsTheSelectedVector)
{
    qe_db_use_service(nullptr);
    EXPECT_EQ(qe_db_queue_internally(), 0);
    EXPECT_EQ(qe_db_backend_init, nullptr);
    EXPECT_EQ(qe_db_init(), 0);
    EXPECT_EQ(qe_db_loadall(), 0);
    EXPECT_EQ(qe_export(nullptr), 0);
    qe_db_setbackend(BACKEND_LEVELDB);
    EXPECT_EQ(qe_db_queue_internally(), 1);
    EXPECT_EQ(qe_db_backend_release, nullptr);
    EXPECT_EQ(qe_db_backend_queuesize, nullptr);
    EXPECT_EQ(qe_db_next(nullptr, nullptr), nullptr);
    EXPECT_EQ(qe_db_queuesize(out_.c), 0);
    EXPECT_EQ(qe_db_expire(), 0);

    // Removal asks the backend only for a message stored somewhere.
    qe_db_backend_remove = count_remove;
    removes = 0;
    QE *qe = message("4917000");
    EXPECT_EQ(qe_db_remove(qe, 0), 0);
    EXPECT_EQ(removes, 0);
    for (int flag : {QE_FLAG_STORED_TC, QE_FLAG_STORED_LEVELDB, QE_FLAG_STORED_SERVICE}) {
        qe->flags = flag;
        qe_db_remove(qe, 0);
    }
    EXPECT_EQ(removes, 3);
    qe_free0(qe);
}

// A message keeps the id it has; one without gets the counter's next.
TEST_F(QeStore, GetidDrawsFromTheCounterOnlyWithoutAnId)
{
    QE *a = message("1"), *b = message("2");
    EXPECT_GT(qe_id_i(b), qe_id_i(a));
    std::string before = qe_id_s(a);
    EXPECT_EQ(qe_db_getid(a), 0);
    EXPECT_EQ(before, qe_id_s(a));
    qe_free0(a);
    qe_free0(b);
}

namespace {
int refuse_group(leveldb_t *)
{
    return 1;
}
} // namespace

// The reroute of a whole stored queue saves every message again with one wait for the
// store, and each is stored once, on the connector it went to.
TEST_F(QeStore, RerouteOfAStoredQueueWaitsOnceForTheStore)
{
    open(BACKEND_LEVELDB);
    const int count = 2000;
    std::set<std::string> ids;
    qe_db_batch_begin();
    for (int i = 0; i < count; i++) {
        QE *qe = message("4917000");
        // Routed again from the connector it came in on, back to "out".
        qe_option_add(qe, MGP_KEY_ROUTE, "out");
        qe_option_add(qe, MGP_KEY_CONNECTOR, "out");
        ids.insert(qe_id_s(qe));
        ASSERT_EQ(connector_add_to_user(out_.c, qe, 1, 0), 0);
    }
    ASSERT_EQ(qe_db_batch_end(), 0);
    group_writes = 0;
    ldb_group_write_fault = count_group;
    connector_reroute_queue(out_.c, 0);
    ldb_group_write_fault = nullptr;
    EXPECT_LE(group_writes, 2);
    EXPECT_EQ(queued_entries(out_.c).size(), (size_t)count);
    EXPECT_EQ(restart(BACKEND_LEVELDB), ids);
}

// A bulk save whose group write fails names every message it could not save and counts
// them; a save after it waits for its own write again.
TEST_F(QeStore, FailedBulkSaveReportsEachMessage)
{
    open(BACKEND_LEVELDB);
    ldb_group_write_fault = refuse_group;
    std::vector<std::string> ids;
    qe_db_batch_begin();
    qe_db_batch_begin();
    for (int i = 0; i < 3; i++) {
        QE *qe = message("4917004");
        EXPECT_EQ(qe_db_save(out_.c, qe, nullptr), 0);
        ids.push_back(qe_id_s(qe));
        qe_free0(qe);
    }
    EXPECT_EQ(qe_db_batch_end(), 0) << "an inner end waited";
    EXPECT_EQ(qe_db_batch_end(), 3);
    ldb_group_write_fault = nullptr;
    for (const std::string &id : ids)
        EXPECT_TRUE(contains(general(), "could not save message " + id)) << id;
    std::string later = stored(out_.c);
    EXPECT_EQ(restart(BACKEND_LEVELDB), std::set<std::string>{later});
}

// A LevelDB group whose write fails refuses every save in it: none is reported durable,
// the plain save gives its message back without the stored flag, and the next group is
// written as usual.
TEST_F(QeStore, FailedGroupRefusesEverySaveInIt)
{
    open(BACKEND_LEVELDB);
    ldb_group_write_fault = refuse_group;
    std::vector<QE *> staged;
    std::vector<qe_db_ticket_t> tickets;
    for (int i = 0; i < 3; i++) {
        staged.push_back(message("4917002"));
        tickets.push_back(0);
        ASSERT_EQ(qe_db_save_staged(out_.c, staged.back(), nullptr, &tickets.back()), 0);
    }
    EXPECT_EQ(qe_db_save_wait(tickets[1]), -1);
    for (qe_db_ticket_t t : tickets)
        EXPECT_EQ(qe_db_save_wait(t), -1);
    QE *plain = message("4917003");
    EXPECT_EQ(qe_db_save(out_.c, plain, nullptr), -1);
    EXPECT_EQ(plain->flags & QE_FLAG_STORED_LEVELDB, 0);
    ldb_group_write_fault = nullptr;
    EXPECT_TRUE(contains(general(), "ldb_group_write: could not save 3 records"));

    std::string later = stored(out_.c);
    for (QE *qe : staged)
        qe_free0(qe);
    qe_free0(plain);
    EXPECT_EQ(restart(BACKEND_LEVELDB), std::set<std::string>{later});
}
