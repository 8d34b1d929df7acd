#include "store/ldb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/dirs.h"
#include "runtime/log.h"
#include "runtime/seqno.h"
#include "runtime/vbuftype.h"
#include "runtime/xtime.h"
#include "store/groupwait.h"
#include "store/heldstores.h"

// Shared by all open databases; stores open and close at start, refresh and shutdown,
// the lock only keeps the count honest if two of them ever do so at once.
// The process whose first open started the engine's background thread.
static pid_t ldb_engine_pid = 0;

static std::mutex ldb_count_lock;
static int ldb_count;
static leveldb_readoptions_t *ldb_roptions;
// Whole walks (the start-up load) read every block once: kept out of the block cache, they
// neither grow it nor push out the blocks that lookups use.
static leveldb_readoptions_t *ldb_roptions_walk;
static leveldb_writeoptions_t *ldb_woptions;
static leveldb_writeoptions_t *ldb_woptions_sync;

int (*ldb_group_write_fault)(leveldb_t *db) = nullptr;

// The group commit of one handle. Synced writes are staged into the open group; its
// leader (the first waiter to find no group in flight) takes the whole group, writes it
// as one synced batch outside the lock, and wakes its waiters and one waiter of the next
// group, who leads that one. Groups are written strictly one after the other, numbered
// from 1, so that done covers every group up to it.
struct ldb_group_t {
    std::mutex lock;
    std::condition_variable written; // a group was written (a closing handle waits)
    group_waiters_t waiters;         // of the group in flight and the open one
    leveldb_writebatch_t *pending = leveldb_writebatch_create();  // the open group
    leveldb_writebatch_t *writing = leveldb_writebatch_create();  // the one in flight
    std::vector<std::string> pending_keys;
    std::vector<std::string> writing_keys;
    // Keys in the open group or the one in flight, with the newest group that holds each:
    // a plain write of such a key must not overtake them.
    std::unordered_map<std::string, uint64_t> staged;
    uint64_t open = 1;
    uint64_t done = 0;
    bool in_flight = false;
    group_fails_t fails;
    // A store of messages or reports: its synced writes carry the message-id counter.
    bool carry = false;

    ~ldb_group_t()
    {
        leveldb_writebatch_destroy(pending);
        leveldb_writebatch_destroy(writing);
    }
};

// The groups by handle; a handle opened elsewhere has none and writes synced at once.
static std::shared_mutex ldb_groups_lock;
static std::unordered_map<leveldb_t *, std::unique_ptr<ldb_group_t>> ldb_groups;

static ldb_group_t *ldb_group(leveldb_t *db)
{
    std::shared_lock<std::shared_mutex> guard(ldb_groups_lock);
    auto it = ldb_groups.find(db);
    return it != ldb_groups.end() ? it->second.get() : nullptr;
}

void ldb_build_path(vbuf_t *buf, const char *name)
{
    if (buf == nullptr)
        return;
    vbuf_init(buf);
    if (spooldir != nullptr && *spooldir != '\0') {
        vbuf_append(buf, spooldir);
        vbuf_append(buf, "/leveldb");
        struct stat st;
        if (!spool_readonly && stat(vbuf_notnull(buf), &st) != 0)
            mkdir(vbuf_notnull(buf), 0770);
        vbuf_append(buf, "/");
    }
    vbuf_append(buf, name != nullptr ? name : "");
}

// The scratch directories of a read-only run, by the handle opened in them.
static std::unordered_map<leveldb_t *, std::string> ldb_scratch;

// The engine rewrites a database whenever it opens one (a new log, a new manifest, the old
// ones deleted), and has no read-only mode. A read-only run therefore opens a private copy
// of the store in a scratch directory, or an empty one when the store does not exist, and
// drops it at close: the spool keeps every file as it was. The lock and the engine's own
// log are not copied; the copy gets its own. Returns the scratch path, "" on failure.
static std::string ldb_scratch_copy(const char *source, bool exists)
{
    static const char fn[] = "ldb_scratch_copy";
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zovldbXXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        xlog(XLOG_ERROR, "%s: can't make a scratch directory `%s': %s\n", fn, dir.c_str(),
             strerror(errno));
        return "";
    }
    if (!exists)
        return dir;
    namespace fs = std::filesystem;
    std::error_code ec;
    // Stepped with increment(ec): the range form throws on a read error of the directory.
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
        std::string file = it->path().filename().string();
        if (file == "LOCK" || file == "LOG" || file == "LOG.old")
            continue;
        bool regular = it->is_regular_file(ec);
        if (ec || !regular)
            continue;
        if (!fs::copy_file(it->path(), fs::path(dir) / file, ec))
            break;
    }
    if (ec) {
        xlog(XLOG_ERROR, "%s: can't copy `%s' to `%s': %s\n", fn, source, dir.c_str(),
             ec.message().c_str());
        fs::remove_all(dir, ec);
        return "";
    }
    return dir;
}

// A database exists when its directory holds anything at all: an empty directory is what
// a first start (or an earlier run that failed before writing) leaves.
static bool ldb_exists(const char *path)
{
    std::error_code ec;
    std::filesystem::directory_iterator it(path, ec);
    if (ec)
        return ec != std::errc::no_such_file_or_directory;
    return it != std::filesystem::directory_iterator();
}

// A bloom filter in every table: a lookup of a key that is not there (a new message's
// records, whose ids are asked for before they are first written) then skips the tables'
// blocks instead of reading one in every table that might hold it. Made once and kept for
// the life of the process, as every database opened with it needs it until it is closed.
static leveldb_filterpolicy_t *ldb_bloom(void)
{
    static leveldb_filterpolicy_t *policy = leveldb_filterpolicy_create_bloom(10);
    return policy;
}

static leveldb_t *ldb_open3(const char *name, leveldb_comparator_t *cmp, int create, bool held)
{
    static const char fn[] = "ldb_open2";
    if (name == nullptr || *name == '\0')
        return nullptr;
    vbuf_t path;
    vbuf_init0(&path);
    ldb_build_path(&path, name);
    bool exists = ldb_exists(vbuf_notnull(&path));
    if ((!create && !exists) || (held && !exists && held_store_check(vbuf_notnull(&path)) != 0)) {
        vbuf_freeptr(&path);
        return nullptr;
    }
    std::string held_path = held ? vbuf_notnull(&path) : "";
    std::string scratch;
    if (spool_readonly) {
        scratch = ldb_scratch_copy(vbuf_notnull(&path), exists);
        if (scratch.empty()) {
            vbuf_freeptr(&path);
            return nullptr;
        }
        vbuf_init(&path);
        vbuf_append(&path, scratch.c_str());
    }
    leveldb_options_t *options = leveldb_options_create();
    // A database is made only where there was none: one whose files are there but do not
    // open (its CURRENT gone, say) would otherwise be started afresh over the old tables.
    leveldb_options_set_create_if_missing(options, create && !exists ? 1 : 0);
    // A damaged log or table refuses the open instead of being skipped record by record.
    leveldb_options_set_paranoid_checks(options, 1);
    leveldb_options_set_filter_policy(options, ldb_bloom());
    if (cmp != nullptr)
        leveldb_options_set_comparator(options, cmp);
    char *err = nullptr;
    {
        // The engine's one background thread starts with the first open of the process; a
        // child forked after that has none (see ldb_close).
        pid_t none = 0;
        __atomic_compare_exchange_n(&ldb_engine_pid, &none, getpid(), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
    }
    leveldb_t *db = leveldb_open(options, vbuf_notnull(&path), &err);
    leveldb_options_destroy(options);
    xlog(XLOG_DEBUG, "%s: leveldb_open returned db `%s' at %p in `%s'\n", fn, name, (void *)db,
         vbuf_notnull(&path));
    if (err != nullptr) {
        // Without create a missing database was caught above: what fails here exists and
        // cannot be opened (corrupt, locked by another process, no descriptors), which
        // the operator must hear about either way.
        xlog(XLOG_ERROR, "%s: leveldb_open returned error `%s' for `%s'\n", fn, err,
             vbuf_notnull(&path));
        leveldb_free(err);
        if (db != nullptr)
            leveldb_close(db);
        db = nullptr;
    }
    vbuf_freeptr(&path);
    std::lock_guard<std::mutex> guard(ldb_count_lock);
    if (db == nullptr) {
        std::error_code ec;
        if (!scratch.empty())
            std::filesystem::remove_all(scratch, ec);
        return nullptr;
    }
    if (!scratch.empty())
        ldb_scratch[db] = scratch;
    if (!held_path.empty())
        held_store_add(held_path);
    {
        std::unique_lock<std::shared_mutex> groups(ldb_groups_lock);
        auto group = std::make_unique<ldb_group_t>();
        group->carry = held;
        ldb_groups[db] = std::move(group);
    }
    if (ldb_count++ == 0) {
        ldb_roptions = leveldb_readoptions_create();
        ldb_roptions_walk = leveldb_readoptions_create();
        leveldb_readoptions_set_fill_cache(ldb_roptions_walk, 0);
        // A walk loads a store whole: a block that does not match its checksum is damage.
        leveldb_readoptions_set_verify_checksums(ldb_roptions_walk, 1);
        ldb_woptions = leveldb_writeoptions_create();
        ldb_woptions_sync = leveldb_writeoptions_create();
        leveldb_writeoptions_set_sync(ldb_woptions_sync, 1);
    }
    return db;
}

leveldb_t *ldb_open2(const char *name, leveldb_comparator_t *cmp, int create)
{
    return ldb_open3(name, cmp, create, false);
}

leveldb_t *ldb_open(const char *name)
{
    return ldb_open3(name, nullptr, 1, false);
}

leveldb_t *ldb_open_held(const char *name)
{
    leveldb_t *db = ldb_open3(name, nullptr, 1, true);
    if (db == nullptr)
        return nullptr;
    // The limit this store carried may lie above the counter file's, which was not synced.
    vbuf_t limit;
    vbuf_init0(&limit);
    int rc = ldb_read_vbuf2(db, SEQNO_CARRY_KEY, -1, &limit);
    if (rc == 0 && limit.len > 0)
        rc = seqno_floor(vbuf_notnull(&limit), limit.len);
    vbuf_freeptr(&limit);
    if (rc != 0) {
        vbuf_t path;
        vbuf_init0(&path);
        ldb_build_path(&path, name);
        xlog(XLOG_ERROR, "%s: the message-id limit in `%s' could not be taken over\n", __func__,
             vbuf_notnull(&path));
        vbuf_freeptr(&path);
        ldb_close(db);
        return nullptr;
    }
    return db;
}

static int ldb_group_write(leveldb_t *db, ldb_group_t *g, std::unique_lock<std::mutex> &lk);

// Puts the message-id counter's limit into a synced write of a store that carries it: the
// number of the counter write it covers, for seqno_carried once the write succeeded; 0 when
// the store carries none or nothing is left to carry.
static uint64_t ldb_put_carry(const ldb_group_t *g, leveldb_writebatch_t *batch)
{
    if (g == nullptr || !g->carry)
        return 0;
    char limit[SEQNO_TEXT_SIZE];
    uint64_t carry = seqno_carry(limit);
    if (carry != 0)
        leveldb_writebatch_put(batch, SEQNO_CARRY_KEY, sizeof SEQNO_CARRY_KEY - 1, limit,
                               strlen(limit));
    return carry;
}

void ldb_close(leveldb_t *db)
{
    if (db == nullptr)
        return;
    std::unique_ptr<ldb_group_t> group;
    {
        std::unique_lock<std::shared_mutex> groups(ldb_groups_lock);
        auto it = ldb_groups.find(db);
        if (it != ldb_groups.end()) {
            group = std::move(it->second);
            ldb_groups.erase(it);
        }
    }
    // Staged writes nobody waited for still reach the database.
    if (group != nullptr) {
        std::unique_lock<std::mutex> lk(group->lock);
        group->written.wait(lk, [&] { return !group->in_flight; });
        if (!group->pending_keys.empty())
            ldb_group_write(db, group.get(), lk);
    }
    bool scratch_copy;
    {
        std::lock_guard<std::mutex> guard(ldb_count_lock);
        scratch_copy = ldb_scratch.count(db) != 0;
    }
    // A clean close leaves the records in tables, which carry checksums, and an empty log:
    // the log alone cannot tell a damaged tail from a write cut short by a crash, and
    // drops it without a word. The engine flushes its memory table before any range
    // compaction; a range past every key then compacts nothing more.
    // A child forked after the engine's thread started has none, and a compaction would
    // wait for it for ever: it closes as a crash would leave the store.
    if (!scratch_copy && __atomic_load_n(&ldb_engine_pid, __ATOMIC_ACQUIRE) == getpid()) {
        static const char past[] = "\xff\xff\xff\xff\xff\xff\xff\xff\xff";
        leveldb_compact_range(db, past, sizeof past - 2, past, sizeof past - 1);
    }
    leveldb_close(db);
    std::lock_guard<std::mutex> guard(ldb_count_lock);
    auto scratch = ldb_scratch.find(db);
    if (scratch != ldb_scratch.end()) {
        std::error_code ec;
        std::filesystem::remove_all(scratch->second, ec);
        ldb_scratch.erase(scratch);
    }
    if (ldb_count > 0 && --ldb_count == 0) {
        leveldb_readoptions_destroy(ldb_roptions);
        leveldb_readoptions_destroy(ldb_roptions_walk);
        ldb_roptions_walk = nullptr;
        leveldb_writeoptions_destroy(ldb_woptions);
        leveldb_writeoptions_destroy(ldb_woptions_sync);
        ldb_roptions = nullptr;
        ldb_woptions = nullptr;
        ldb_woptions_sync = nullptr;
    }
}

static int ldb_keylen(const char *key, int keylen)
{
    if (key == nullptr)
        return 0;
    return keylen < 0 ? (int)strlen(key) : keylen;
}

int ldb_read_vbuf2(leveldb_t *db, const char *key, int keylen, vbuf_t *target)
{
    static const char fn[] = "ldb_read_vbuf2";
    keylen = ldb_keylen(key, keylen);
    if (db == nullptr || keylen == 0 || target == nullptr)
        return 0;
    vbuf_init(target);
    char *err = nullptr;
    size_t vallen = 0;
    char *value = leveldb_get(db, ldb_roptions, key, (size_t)keylen, &vallen, &err);
    if (err != nullptr) {
        xlog(XLOG_ERROR, "%s: leveldb_get for `%.*s' returned error `%s'\n", fn, keylen, key, err);
        leveldb_free(err);
        leveldb_free(value);
        return -1;
    }
    if (value == nullptr)
        return 0;
    int rc = 0;
    if (vallen > INT_MAX) {
        xlog(XLOG_ERROR, "%s: value of `%.*s' is too large (%zu bytes)\n", fn, keylen, key,
             vallen);
        rc = -1;
    } else {
        vbuf_append2(target, value, (int)vallen);
    }
    leveldb_free(value);
    return rc;
}

int ldb_read_vbuf(leveldb_t *db, const vbuf_t *key, vbuf_t *target)
{
    if (key == nullptr)
        return 0;
    return ldb_read_vbuf2(db, (const char *)key->ptr, (int)key->len, target);
}

// Writes the open group as one synced batch and wakes its waiters; returns whether it was
// saved. Called by its leader with the group's lock held, which is released on return.
static int ldb_group_write(leveldb_t *db, ldb_group_t *g, std::unique_lock<std::mutex> &lk)
{
    static const char fn[] = "ldb_group_write";
    uint64_t number = g->open++;
    std::swap(g->pending, g->writing);
    std::swap(g->pending_keys, g->writing_keys);
    g->in_flight = true;
    lk.unlock();
    char *err = nullptr;
    bool ok;
    if (ldb_group_write_fault != nullptr && ldb_group_write_fault(db) != 0) {
        ok = false;
        xlog(XLOG_ERROR, "%s: could not save %zu records: write refused\n", fn,
             g->writing_keys.size());
    } else if (!g->carry && seqno_sync() != 0) {
        // The message ids in these records would not survive a power cut.
        ok = false;
        xlog(XLOG_ERROR, "%s: could not save %zu records: the message-id counter is not synced\n",
             fn, g->writing_keys.size());
    } else {
        // The counter's limit above the ids in these records is durable with them, in the
        // same sync.
        uint64_t carry = ldb_put_carry(g, g->writing);
        leveldb_write(db, ldb_woptions_sync, g->writing, &err);
        ok = err == nullptr;
        if (!ok) {
            xlog(XLOG_ERROR, "%s: could not save %zu records: %s\n", fn, g->writing_keys.size(),
                 err);
            leveldb_free(err);
        } else if (carry != 0) {
            seqno_carried(carry);
        }
    }
    leveldb_writebatch_clear(g->writing);
    lk.lock();
    for (const std::string &key : g->writing_keys) {
        auto it = g->staged.find(key);
        if (it != g->staged.end() && it->second == number)
            g->staged.erase(it);
    }
    g->writing_keys.clear();
    if (!ok)
        g->fails.add(number, number);
    g->done = number;
    g->in_flight = false;
    static thread_local group_woken_t woken;
    g->waiters.take(number, g->fails, &woken);
    g->written.notify_all();
    lk.unlock();
    group_wake(&woken);
    return ok ? 0 : -1;
}

// Adds a put (value non-empty) or a delete to the open group; caller holds g->lock.
static uint64_t ldb_group_add(ldb_group_t *g, const char *key, int keylen, const void *value,
                              int valuelen)
{
    if (value != nullptr && valuelen > 0)
        leveldb_writebatch_put(g->pending, key, (size_t)keylen, (const char *)value,
                               (size_t)valuelen);
    else
        leveldb_writebatch_delete(g->pending, key, (size_t)keylen);
    g->pending_keys.emplace_back(key, (size_t)keylen);
    g->staged[g->pending_keys.back()] = g->open;
    return g->open;
}

static int ldb_group_wait(leveldb_t *db, ldb_group_t *g, uint64_t ticket)
{
    std::unique_lock<std::mutex> lk(g->lock);
    for (;;) {
        if (ticket <= g->done)
            return g->fails.failed(ticket) ? -1 : 0;
        // No group of this handle: nobody would ever write it.
        if (ticket > g->open || (ticket == g->open && g->pending_keys.empty()))
            return -1;
        // With none in flight, the open group is this ticket's.
        if (!g->in_flight)
            return ldb_group_write(db, g, lk);
        group_waiter_t w(ticket);
        g->waiters.add(&w);
        lk.unlock();
        uint32_t state = group_wait(&w);
        if (state != GROUP_LEAD)
            return state == GROUP_SAVED ? 0 : -1;
        lk.lock();
    }
}

static int ldb_update(leveldb_t *db, const leveldb_writeoptions_t *options, const char *key,
                      int keylen, const void *value, int valuelen)
{
    static const char fn[] = "ldb_update_record3";
    keylen = ldb_keylen(key, keylen);
    if (db == nullptr || keylen == 0)
        return 0;
    // A key with a staged write goes behind it, into the next group: written directly it
    // could reach the database first and be undone by the staged one.
    if (ldb_group_t *g = ldb_group(db)) {
        std::unique_lock<std::mutex> lk(g->lock);
        if (!g->staged.empty() && g->staged.count(std::string(key, (size_t)keylen)) != 0) {
            uint64_t ticket = ldb_group_add(g, key, keylen, value, valuelen);
            lk.unlock();
            return ldb_group_wait(db, g, ticket);
        }
    }
    char *err = nullptr;
    bool remove = value == nullptr || valuelen <= 0;
    if (remove)
        leveldb_delete(db, options, key, (size_t)keylen, &err);
    else
        leveldb_put(db, options, key, (size_t)keylen, (const char *)value, (size_t)valuelen,
                    &err);
    if (err != nullptr) {
        xlog(XLOG_ERROR, "%s: could not %s record: %s\n", fn, remove ? "delete" : "save", err);
        leveldb_free(err);
        return -1;
    }
    return 0;
}

void ldb_lock_stripes(std::mutex *locks, std::vector<size_t> *stripes)
{
    std::sort(stripes->begin(), stripes->end());
    stripes->erase(std::unique(stripes->begin(), stripes->end()), stripes->end());
    for (size_t i : *stripes)
        locks[i].lock();
}

void ldb_unlock_stripes(std::mutex *locks, const std::vector<size_t> &stripes)
{
    for (auto i = stripes.rbegin(); i != stripes.rend(); ++i)
        locks[*i].unlock();
}

int ldb_delete_keys(leveldb_t *db, const std::vector<std::string> &keys)
{
    if (db == nullptr)
        return -1;
    std::vector<const std::string *> behind; // keys with a staged write
    leveldb_writebatch_t *batch = leveldb_writebatch_create();
    size_t batched = 0;
    {
        ldb_group_t *g = ldb_group(db);
        std::unique_lock<std::mutex> lk;
        if (g != nullptr)
            lk = std::unique_lock<std::mutex>(g->lock);
        for (const std::string &key : keys) {
            if (key.empty())
                continue;
            if (g != nullptr && !g->staged.empty() && g->staged.count(key) != 0) {
                behind.push_back(&key);
            } else {
                leveldb_writebatch_delete(batch, key.data(), key.size());
                batched++;
            }
        }
    }
    int rc = batched > 0 ? ldb_write_batch(db, batch) : 0;
    leveldb_writebatch_destroy(batch);
    for (const std::string *key : behind) {
        if (ldb_update(db, ldb_woptions, key->data(), (int)key->size(), nullptr, 0) != 0)
            rc = -1;
    }
    return rc;
}

int ldb_sync(leveldb_t *db)
{
    if (db == nullptr)
        return -1;
    ldb_group_t *g = ldb_group(db);
    // Records of other stores that carry ids are durable only after the counter.
    if ((g == nullptr || !g->carry) && seqno_sync() != 0)
        return -1;
    leveldb_writebatch_t *batch = leveldb_writebatch_create();
    // One synced write syncs the log behind every write before it; the engine joins the
    // synced writes of several threads into one. The empty key is no record's: deleting
    // it leaves the records as they are.
    uint64_t carried = ldb_put_carry(g, batch);
    if (carried == 0)
        leveldb_writebatch_delete(batch, "", 0);
    char *err = nullptr;
    leveldb_write(db, ldb_woptions_sync, batch, &err);
    leveldb_writebatch_destroy(batch);
    if (err != nullptr) {
        xlog(XLOG_ERROR, "%s: could not sync: %s\n", __func__, err);
        leveldb_free(err);
        return -1;
    }
    if (carried != 0)
        seqno_carried(carried);
    return 0;
}

int ldb_write_batch(leveldb_t *db, leveldb_writebatch_t *batch)
{
    if (db == nullptr)
        return -1;
    char *err = nullptr;
    leveldb_write(db, ldb_woptions, batch, &err);
    if (err == nullptr)
        return 0;
    xlog(XLOG_ERROR, "%s: could not write: %s\n", __func__, err);
    leveldb_free(err);
    return -1;
}

int ldb_update_record3(leveldb_t *db, const char *key, int keylen, const void *value,
                       int valuelen)
{
    return ldb_update(db, ldb_woptions, key, keylen, value, valuelen);
}

int ldb_stage_record(leveldb_t *db, const char *key, int keylen, const vbuf_t *value,
                     ldb_ticket_t *ticket)
{
    *ticket = 0;
    keylen = ldb_keylen(key, keylen);
    if (db == nullptr || keylen == 0)
        return 0;
    if (value == nullptr || value->len == 0)
        return ldb_update(db, ldb_woptions, key, keylen, nullptr, 0);
    ldb_group_t *g = ldb_group(db);
    if (g == nullptr) {
        if (seqno_sync() != 0)
            return -1;
        return ldb_update(db, ldb_woptions_sync, key, keylen, value->ptr, (int)value->len);
    }
    std::lock_guard<std::mutex> lk(g->lock);
    *ticket = ldb_group_add(g, key, keylen, value->ptr, (int)value->len);
    return 0;
}

int ldb_wait_record(leveldb_t *db, ldb_ticket_t ticket)
{
    if (ticket == 0)
        return 0;
    ldb_group_t *g = db != nullptr ? ldb_group(db) : nullptr;
    return g != nullptr ? ldb_group_wait(db, g, ticket) : -1;
}

int ldb_update_record_synced(leveldb_t *db, const char *key, int keylen, const vbuf_t *value)
{
    ldb_ticket_t ticket = 0;
    if (ldb_stage_record(db, key, keylen, value, &ticket) != 0)
        return -1;
    return ldb_wait_record(db, ticket);
}

int ldb_update_record2(leveldb_t *db, const char *key, int keylen, const vbuf_t *value)
{
    if (value == nullptr)
        return ldb_update_record3(db, key, keylen, nullptr, 0);
    return ldb_update_record3(db, key, keylen, value->ptr, (int)value->len);
}

int ldb_update_record(leveldb_t *db, const vbuf_t *key, const vbuf_t *value)
{
    if (key == nullptr)
        return 0;
    return ldb_update_record2(db, (const char *)key->ptr, (int)key->len, value);
}

int ldb_foreach(leveldb_t *db, ldb_foreach_func_t func, void *arg)
{
    return ldb_foreach_from(db, nullptr, 0, func, arg);
}

static int ldb_walk(leveldb_t *db, const char *start, size_t startlen, ldb_foreach_func_t func,
                    void *arg, bool *failed);

int ldb_foreach_from(leveldb_t *db, const char *start, size_t startlen, ldb_foreach_func_t func,
                     void *arg)
{
    bool failed = false;
    return ldb_walk(db, start, startlen, func, arg, &failed);
}

int ldb_foreach_all(leveldb_t *db, ldb_foreach_func_t func, void *arg)
{
    bool failed = false;
    int count = ldb_walk(db, nullptr, 0, func, arg, &failed);
    return failed ? -1 : count;
}

int ldb_repair(const char *name)
{
    static const char fn[] = "ldb_repair";
    if (name == nullptr || *name == '\0' || spool_readonly)
        return -1;
    vbuf_t path;
    vbuf_init0(&path);
    ldb_build_path(&path, name);
    int rc = 0;
    if (!ldb_exists(vbuf_notnull(&path))) {
        xlog(XLOG_ERROR, "%s: there is no database `%s' to repair\n", fn, vbuf_notnull(&path));
        rc = -1;
    } else {
        leveldb_options_t *options = leveldb_options_create();
        char *err = nullptr;
        leveldb_repair_db(options, vbuf_notnull(&path), &err);
        leveldb_options_destroy(options);
        if (err != nullptr) {
            xlog(XLOG_ERROR, "%s: could not repair `%s': %s\n", fn, vbuf_notnull(&path), err);
            leveldb_free(err);
            rc = -1;
        } else {
            xlog(XLOG_WARNING, "%s: repaired `%s'; records that could not be read are gone\n", fn,
                 vbuf_notnull(&path));
        }
    }
    vbuf_freeptr(&path);
    return rc;
}

static int ldb_walk(leveldb_t *db, const char *start, size_t startlen, ldb_foreach_func_t func,
                    void *arg, bool *failed)
{
    static const char fn[] = "ldb_foreach";
    if (db == nullptr)
        return 0;
    time_t now = xgetsecs2(fn);
    int count = 0;
    ldb_group_t *g = ldb_group(db);
    bool carry = g != nullptr && g->carry;
    leveldb_iterator_t *it = leveldb_create_iterator(db, ldb_roptions_walk);
    if (start != nullptr && startlen > 0)
        leveldb_iter_seek(it, start, startlen);
    else
        leveldb_iter_seek_to_first(it);
    for (; leveldb_iter_valid(it); leveldb_iter_next(it)) {
        size_t keylen = 0, vallen = 0;
        const char *key = leveldb_iter_key(it, &keylen);
        // The counter's limit is no record of the store.
        if (carry && seqno_is_carry_key(key, keylen))
            continue;
        count++;
        if (func == nullptr)
            continue;
        const char *value = leveldb_iter_value(it, &vallen);
        if (!func(key, keylen, value, vallen, now, arg))
            break;
    }
    char *err = nullptr;
    leveldb_iter_get_error(it, &err);
    if (err != nullptr) {
        xlog(XLOG_ERROR, "%s: iteration stopped: %s\n", fn, err);
        leveldb_free(err);
        *failed = true;
    }
    leveldb_iter_destroy(it);
    return count;
}

// Keys of a chain are close together in key order but not always adjacent: ids taken and
// never recorded, and other writers' records, lie between them.
static const int LDB_FORWARD_STEPS = 8;

ldb_forward_reader_t::ldb_forward_reader_t(leveldb_t *db)
    : db_(db), it_(db != nullptr ? leveldb_create_iterator(db, ldb_roptions) : nullptr)
{
}

ldb_forward_reader_t::~ldb_forward_reader_t()
{
    if (it_ != nullptr)
        leveldb_iter_destroy(it_);
}

static int ldb_iter_compare(leveldb_iterator_t *it, std::string_view key)
{
    size_t len = 0;
    const char *at = leveldb_iter_key(it, &len);
    return std::string_view(at, len).compare(key);
}

// Puts the iterator on key: true when it holds the key.
bool ldb_forward_reader_t::position(std::string_view key)
{
    if (it_ == nullptr)
        return false;
    for (int step = 0; step < LDB_FORWARD_STEPS && leveldb_iter_valid(it_); step++) {
        int cmp = ldb_iter_compare(it_, key);
        if (cmp == 0)
            return true;
        if (cmp > 0)
            break;
        leveldb_iter_next(it_);
    }
    leveldb_iter_seek(it_, key.data(), key.size());
    return leveldb_iter_valid(it_) && ldb_iter_compare(it_, key) == 0;
}

int ldb_forward_reader_t::read(std::string_view key, vbuf_t *target)
{
    if (db_ == nullptr || key.empty() || target == nullptr)
        return 0;
    if (key.size() > (size_t)INT_MAX)
        return -1;
    if (position(key)) {
        size_t len = 0;
        const char *value = leveldb_iter_value(it_, &len);
        if (len <= (size_t)INT_MAX) {
            vbuf_init(target);
            vbuf_append2(target, value, (int)len);
            return 0;
        }
    }
    // Missing from the iterator's view, or it failed: the engine's own answer.
    return ldb_read_vbuf2(db_, key.data(), (int)key.size(), target);
}
