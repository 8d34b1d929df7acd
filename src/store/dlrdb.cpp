// The delivery-report store: its backend vector, the dispatchers, and the Tokyo Cabinet
// and LevelDB backends.
#include "store/dlrdb.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "message/dlr.h"
#include "message/queuetypedefs.h"
#include "message/storage.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/periodic.h"
#include "runtime/seqno.h"
#include "runtime/vbuftype.h"
#include "store/ldb.h"
#include "store/tc.h"

#define DLR_DB_NAME "dlr"
#define DLR_DB_REBUILD "dlr-rebuild"
// A typical record packs without a heap block.
#define DLR_DB_INLINE 1024
#define DLR_LOG_DEBUG (XLOG_FAC_DLR | XLOG_DEBUG)
#define DLR_LOG_INFO (XLOG_FAC_DLR | XLOG_INFO)
#define DLR_LOG_WARNING (XLOG_FAC_DLR | XLOG_WARNING)
#define DLR_LOG_ERROR (XLOG_FAC_DLR | XLOG_ERROR)

// ---- The vector ----------------------------------------------------------------------------

int (*dlr_db_backend_init)(void) = dlr_tc_init;
void (*dlr_db_backend_shutdown)(void) = dlr_tc_shutdown;
int (*dlr_db_backend_save)(dlr_t *) = dlr_tc_save;
dlr_t *(*dlr_db_backend_extractbyid)(const char *) = nullptr;
dlr_t *(*dlr_db_backend_extract)(dlrfindarg_t *, const char *, int) = dlr_extract_in_kwmap;
int (*dlr_db_backend_remove)(dlr_t *) = dlr_tc_remove;
int (*dlr_db_backend_loadall)(int) = dlr_tc_loadall;
void (*dlr_db_backend_cleanup)(void) = nullptr;
void (*dlr_db_backend_expire)(void) = nullptr;
void (*dlr_db_backend_delete)(dlr_query_t *) = nullptr;
void (*dlr_db_backend_delete_for_user)(connectorchild_t *, pbuf_t *) = nullptr;
void (*dlr_db_backend_clear)(void) = nullptr;
// The hash file's writes reach the system at once; nothing syncs it per report.
int (*dlr_db_backend_sync)(void) = nullptr;

dlr_db_loader_t dlr_db_loader = {dlr_allow_load, dlr_cache_from_load};

static int queue_internally = 1;

void dlr_db_setbackend(backend_t backend)
{
    if (backend != BACKEND_TC && backend != BACKEND_LEVELDB)
        return;
    bool tc = backend == BACKEND_TC;
    dlr_db_backend_init = tc ? dlr_tc_init : dlr_leveldb_init;
    dlr_db_backend_shutdown = tc ? dlr_tc_shutdown : dlr_leveldb_shutdown;
    dlr_db_backend_save = tc ? dlr_tc_save : dlr_leveldb_save;
    dlr_db_backend_extractbyid = nullptr;
    dlr_db_backend_extract = dlr_extract_in_kwmap;
    dlr_db_backend_remove = tc ? dlr_tc_remove : dlr_leveldb_remove;
    dlr_db_backend_loadall = tc ? dlr_tc_loadall : dlr_leveldb_loadall;
    dlr_db_backend_cleanup = nullptr;
    dlr_db_backend_expire = nullptr;
    dlr_db_backend_delete = nullptr;
    dlr_db_backend_delete_for_user = nullptr;
    dlr_db_backend_clear = nullptr;
    dlr_db_backend_sync = tc ? nullptr : dlr_leveldb_sync;
    queue_internally = 1;
}

// ---- Dispatchers ---------------------------------------------------------------------------

int dlr_db_init(void)
{
    return dlr_db_backend_init != nullptr ? dlr_db_backend_init() : 0;
}

void dlr_db_shutdown(void)
{
    if (dlr_db_backend_shutdown != nullptr)
        dlr_db_backend_shutdown();
}

int dlr_db_save(dlr_t *dlr)
{
    if (dlr == nullptr || dlr_db_backend_save == nullptr)
        return 0;
    int result = dlr_db_backend_save(dlr);
    if (result == 0) {
        dlr->flags &= ~DLR_FLAG_CHANGED;
        dlr->flags |= DLR_FLAG_STORED;
    }
    return result;
}

int dlr_db_sync(void)
{
    // A store without a sync of its own still leaves the ids its caller hands out durable.
    return dlr_db_backend_sync != nullptr ? dlr_db_backend_sync() : seqno_sync();
}

dlr_t *dlr_db_extractbyid(const char *id)
{
    return dlr_db_backend_extractbyid != nullptr ? dlr_db_backend_extractbyid(id) : nullptr;
}

dlr_t *dlr_db_extract(dlrfindarg_t *arg, const char *keyword, int len)
{
    return dlr_db_backend_extract != nullptr ? dlr_db_backend_extract(arg, keyword, len)
                                             : nullptr;
}

int dlr_db_remove(dlr_t *dlr)
{
    if (dlr == nullptr || !(dlr->flags & DLR_FLAG_STORED) || dlr_db_backend_remove == nullptr)
        return 0;
    return dlr_db_backend_remove(dlr);
}

int dlr_db_loadall(int readonly)
{
    return dlr_db_backend_loadall != nullptr ? dlr_db_backend_loadall(readonly) : 0;
}

int dlr_db_queue_internally(void)
{
    return queue_internally;
}

void dlr_db_cleanup(void)
{
    if (dlr_db_backend_cleanup != nullptr)
        dlr_db_backend_cleanup();
}

void dlr_db_expire(void)
{
    if (dlr_db_backend_expire != nullptr)
        dlr_db_backend_expire();
}

void dlr_db_delete(dlr_query_t *query)
{
    if (dlr_db_backend_delete != nullptr)
        dlr_db_backend_delete(query);
}

void dlr_db_delete_for_user(connectorchild_t *cc, pbuf_t *list)
{
    if (dlr_db_backend_delete_for_user != nullptr)
        dlr_db_backend_delete_for_user(cc, list);
}

void dlr_db_clear(void)
{
    if (dlr_db_backend_clear != nullptr)
        dlr_db_backend_clear();
}

// ---- Records -------------------------------------------------------------------------------

// A key that can be a record's id: the id is a C string, so no NUL inside, and no longer
// than a message id.
static bool dlr_db_key_is_id(const char *key, size_t len)
{
    return key != nullptr && len > 0 && len < QE_ID_SIZE && memchr(key, 0, len) == nullptr;
}

static bool dlr_db_has_id(const dlr_t *dlr)
{
    return dlr != nullptr && dlr->id != nullptr && dlr->id[0] != '\0';
}

// Packs the record with flags for saving into value; -1 (logged for fn) for a record
// without an id, which could never be found or removed again.
static int dlr_db_pack(const char *fn, dlr_t *dlr, int32_t flags, vbuf_t *value)
{
    if (!dlr_db_has_id(dlr)) {
        xlog(DLR_LOG_ERROR, "%s: record without id not saved\n", fn);
        return -1;
    }
    xlog(DLR_LOG_DEBUG, "%s: enter id %s\n", fn, dlr->id);
    storage_pack_dlr_flags(value, dlr, flags);
    return 0;
}

// A record read back from a store, the caller's; NULL (logged with its key) when the key
// is no id or the value does not decode.
static dlr_t *dlr_db_unpack(const char *fn, const char *key, size_t keylen, const char *value,
                            size_t len)
{
    int shown = keylen > 64 ? 64 : (int)keylen;
    if (!dlr_db_key_is_id(key, keylen)) {
        xlog(DLR_LOG_ERROR, "%s: record with key `%.*s' (%zu bytes) is no report id, skipped\n",
             fn, shown, key, keylen);
        return nullptr;
    }
    dlr_t *dlr = dlr_create();
    dlr->id = static_cast<char *>(kax_malloc(keylen + 1));
    memcpy(dlr->id, key, keylen);
    dlr->id[keylen] = '\0';
    if (len > (size_t)INT32_MAX || storage_unpack_dlr(dlr, value, (int)len) != 0) {
        xlog(DLR_LOG_ERROR, "%s: record `%s' does not decode (%zu bytes), skipped and kept\n",
             fn, dlr->id, len);
        dlr_free(dlr);
        return nullptr;
    }
    // Saved while marked for removal, it would come back unfindable and never cleared.
    dlr->flags &= ~DLR_FLAGS_PROCESS;
    return dlr;
}

// The counts of one load, for the progress line and the summary.
struct dlr_load_t {
    const char *fn;
    int readonly;
    time_t now;
    long long loaded;
    long long skipped;
    long long bad;
};

static void dlr_load_progress(const dlr_load_t *load)
{
    char suffix[96];
    snprintf(suffix, sizeof suffix, ", %lld loaded %lld skipped", load->loaded, load->skipped);
    periodic_log("loading DLRs from the database", suffix);
}

// Hands a record that decoded to the engine when keep (the engine's answer to
// allow_load), marked as held by the backend of flag; else frees it.
static void dlr_load_one(dlr_load_t *load, dlr_t *dlr, bool keep, int flag)
{
    if (!keep) {
        load->skipped++;
        dlr_free(dlr);
        return;
    }
    load->loaded++;
    dlr->flags |= flag;
    dlr_db_loader.cache_from_load(dlr);
}

static void dlr_load_summary(const dlr_load_t *load, const char *where)
{
    if (load->bad > 0)
        xlog(DLR_LOG_WARNING, "%s: %lld records could not be read; they stay in %s\n", load->fn,
             load->bad, where);
}

// ---- Tokyo Cabinet -------------------------------------------------------------------------

static TCHDB *dlr_tc = nullptr;
static mutex_t *dlr_tc_lock = nullptr;
// Under LevelDB the hash file goes once drained, while connector threads may save and
// remove: this lock, which lives as long as the process, keeps the handle from going
// between a thread's test of it and its use. Taken before dlr_tc_lock.
static std::mutex dlr_tc_handle_lock;
// While the hash file is walked it is not closed, even when the walk drains it.
static int dlr_tc_walking = 0;
// The rebuild file while a load compacts into it (under dlr_tc_handle_lock). Writes made
// meanwhile go to it too, since it replaces the hash file at the end of the load.
static TCHDB *dlr_tc_rebuild = nullptr;
static bool dlr_tc_rebuild_failed = false;

// Opens "dlr.hdb"; with existing_only a missing file is no error, but one that is there
// and does not open is: its reports would be lost.
static int dlr_tc_init2(int existing_only)
{
    int result = tc_init2(DLR_DB_NAME, &dlr_tc, 0, TC_INIT_HELD | (existing_only ? TC_INIT_EXISTING : 0));
    if (dlr_tc != nullptr && dlr_tc_lock == nullptr)
        dlr_tc_lock = mutex_create();
    return result;
}

int dlr_tc_init(void)
{
    std::lock_guard<std::mutex> handle(dlr_tc_handle_lock);
    return dlr_tc_init2(0);
}

void dlr_tc_shutdown(void)
{
    std::lock_guard<std::mutex> handle(dlr_tc_handle_lock);
    mutex_destroy(dlr_tc_lock);
    dlr_tc_lock = nullptr;
    tc_close(dlr_tc);
    dlr_tc = nullptr;
}

int dlr_tc_save(dlr_t *dlr)
{
    static const char fn[] = "dlr_tc_save";
    std::lock_guard<std::mutex> handle(dlr_tc_handle_lock);
    if (dlr_tc == nullptr || dlr == nullptr)
        return 0;
    char inline_buf[DLR_DB_INLINE];
    vbuf_t value;
    vbuf_initbuf(&value, inline_buf, sizeof inline_buf);
    if (dlr_db_pack(fn, dlr, dlr->flags, &value) != 0)
        return -1;
    int idlen = (int)strlen(dlr->id);
    mutex_lock(dlr_tc_lock);
    bool ok = tc_put(dlr_tc, dlr->id, idlen, vbuf_notnull(&value), vbuf_length(&value));
    int ecode = ok ? 0 : tchdbecode(dlr_tc);
    if (ok && dlr_tc_rebuild != nullptr &&
        !tc_put(dlr_tc_rebuild, dlr->id, idlen, vbuf_notnull(&value), vbuf_length(&value)))
        dlr_tc_rebuild_failed = true;
    mutex_unlock(dlr_tc_lock);
    vbuf_freeptr(&value);
    if (!ok) {
        xlog(DLR_LOG_ERROR, "%s: could not save dlr %s: error %d: %s\n", fn, dlr->id, ecode,
             tchdberrmsg(ecode));
        return -1;
    }
    dlr->flags |= DLR_FLAG_FROM_TC;
    return 0;
}

int dlr_tc_remove(dlr_t *dlr)
{
    static const char fn[] = "dlr_tc_remove";
    std::lock_guard<std::mutex> handle(dlr_tc_handle_lock);
    if (dlr_tc == nullptr || dlr == nullptr || !(dlr->flags & DLR_FLAG_FROM_TC) ||
        !dlr_db_has_id(dlr))
        return 0;
    xlog(DLR_LOG_DEBUG, "%s: enter id %s\n", fn, dlr->id);
    int idlen = (int)strlen(dlr->id);
    mutex_lock(dlr_tc_lock);
    bool ok = tchdbout(dlr_tc, dlr->id, idlen);
    int ecode = ok ? 0 : tchdbecode(dlr_tc);
    // Else the rename at the end of the load would bring the record back.
    if (dlr_tc_rebuild != nullptr && !tchdbout(dlr_tc_rebuild, dlr->id, idlen) &&
        tchdbecode(dlr_tc_rebuild) != TCENOREC)
        dlr_tc_rebuild_failed = true;
    mutex_unlock(dlr_tc_lock);
    if (ok || ecode == TCENOREC)
        return 0;
    xlog(DLR_LOG_ERROR, "%s: could not remove dlr %s: error %d: %s\n", fn, dlr->id, ecode,
         tchdberrmsg(ecode));
    return -1;
}

void dlr_tc_remove_if_empty(void)
{
    if (dlr_tc_walking)
        return;
    std::lock_guard<std::mutex> handle(dlr_tc_handle_lock);
    tc_close_and_remove_empty(&dlr_tc, &dlr_tc_lock, DLR_DB_NAME);
}

// The rebuild file, empty; NULL (logged) when it cannot be had, and the load then goes
// without compaction. One left by an interrupted load may hold records deleted since, so
// it is never added to.
static TCHDB *dlr_tc_open_rebuild(const char *fn)
{
    vbuf_t path;
    vbuf_init0(&path);
    tc_getdbpath(DLR_DB_REBUILD, &path);
    bool gone = unlink(vbuf_notnull(&path)) == 0 || errno == ENOENT;
    if (!gone)
        xlog(DLR_LOG_ERROR, "%s: could not delete the old `%s': %s\n", fn, vbuf_notnull(&path),
             strerror(errno));
    vbuf_freeptr(&path);
    TCHDB *rebuild = nullptr;
    if (!gone || tc_init2(DLR_DB_REBUILD, &rebuild, 0, TC_INIT_KEEP_BROKEN) != 0 ||
        rebuild == nullptr) {
        xlog(DLR_LOG_WARNING, "%s: no rebuild file, loading without compaction\n", fn);
        return nullptr;
    }
    if (tchdbrnum(rebuild) != 0) { // another process wrote it between our delete and open
        xlog(DLR_LOG_WARNING, "%s: rebuild file is not empty, loading without compaction\n", fn);
        tc_close(rebuild);
        return nullptr;
    }
    return rebuild;
}

// Copies one record into the rebuild file; false when that failed.
static bool dlr_tc_copy(TCHDB *rebuild, const char *key, int ksiz, const char *value, int vsiz)
{
    mutex_lock(dlr_tc_lock);
    bool ok = tc_put(rebuild, key, ksiz, value, vsiz);
    mutex_unlock(dlr_tc_lock);
    return ok;
}

// Ends a compaction: the rebuild file replaces the hash file when it holds every record
// that is to stay, else it is dropped and the hash file stays as it was. The result of
// opening the hash file again.
static int dlr_tc_finish_rebuild(const char *fn, TCHDB *rebuild, bool complete)
{
    vbuf_t from, to;
    vbuf_init0(&from);
    vbuf_init0(&to);
    tc_getdbpath(DLR_DB_REBUILD, &from);
    tc_getdbpath(DLR_DB_NAME, &to);
    std::lock_guard<std::mutex> handle(dlr_tc_handle_lock);
    complete = complete && !dlr_tc_rebuild_failed;
    dlr_tc_rebuild = nullptr;
    dlr_tc_rebuild_failed = false;
    tc_close(rebuild);
    int result = 0;
    if (!complete) {
        xlog(DLR_LOG_ERROR, "%s: rebuild incomplete, `%s' kept as it was\n", fn,
             vbuf_notnull(&to));
        unlink(vbuf_notnull(&from));
    } else {
        tc_close(dlr_tc);
        dlr_tc = nullptr;
        if (rename(vbuf_notnull(&from), vbuf_notnull(&to)) != 0) {
            xlog(DLR_LOG_ERROR, "%s: could not rename `%s' to `%s': %s\n", fn,
                 vbuf_notnull(&from), vbuf_notnull(&to), strerror(errno));
            unlink(vbuf_notnull(&from));
        }
        result = dlr_tc_init2(0);
    }
    vbuf_freeptr(&from);
    vbuf_freeptr(&to);
    return result;
}

// Loads the hash file into the engine; unless readonly it is compacted on the way, so that
// refused records leave it. Records that do not decode are logged and kept.
static int dlr_tc_load(const char *fn, int readonly)
{
    if (dlr_tc == nullptr)
        return 0;
    xlog(DLR_LOG_DEBUG, "%s: dlr database has %lld entries\n", fn,
         (long long)tchdbrnum(dlr_tc));
    TCHDB *rebuild = readonly ? nullptr : dlr_tc_open_rebuild(fn);
    {
        std::lock_guard<std::mutex> handle(dlr_tc_handle_lock);
        dlr_tc_rebuild = rebuild;
        dlr_tc_rebuild_failed = false;
    }
    dlr_load_t load = {fn, readonly, time(nullptr), 0, 0, 0};
    // A record the walk could not read or copy would be lost by the rename.
    bool complete = true;
    uint64_t stored = tchdbrnum(dlr_tc);
    uint64_t walked = 0;
    // The engine may save or remove through this store while it takes a record, so the
    // walk holds no lock; it runs at start before any connector thread works.
    dlr_tc_walking++;
    tchdbiterinit(dlr_tc);
    int ksiz = 0;
    while (char *key = static_cast<char *>(tchdbiternext(dlr_tc, &ksiz))) {
        walked++;
        int vsiz = 0;
        char *value = static_cast<char *>(tchdbget(dlr_tc, key, ksiz, &vsiz));
        if (value == nullptr) {
            xlog(DLR_LOG_ERROR, "%s: record `%.*s' could not be read: %s\n", fn,
                 ksiz > 64 ? 64 : ksiz, key, tchdberrmsg(tchdbecode(dlr_tc)));
            complete = false;
            free(key);
            continue;
        }
        dlr_t *dlr = dlr_db_unpack(fn, key, (size_t)ksiz, value, (size_t)vsiz);
        if (dlr == nullptr)
            load.bad++;
        // Copied before the engine has it: a save it makes now replaces the copy.
        bool keep = dlr == nullptr || dlr_db_loader.allow_load(dlr, load.now);
        if (keep && rebuild != nullptr && !dlr_tc_copy(rebuild, key, ksiz, value, vsiz))
            complete = false;
        if (dlr != nullptr)
            dlr_load_one(&load, dlr, keep, DLR_FLAG_FROM_TC);
        dlr_load_progress(&load);
        free(value);
        free(key);
    }
    int ecode = tchdbecode(dlr_tc);
    if (ecode != TCESUCCESS && ecode != TCENOREC) {
        xlog(DLR_LOG_ERROR, "%s: walk ended early: error %d: %s\n", fn, ecode,
             tchdberrmsg(ecode));
        complete = false;
    }
    // Fewer records than the header counts: a damaged file that the walk could not get
    // through. The file is left as it is and the start refused, as for any unreadable one.
    // One short after a kill is the save or removal the kill cut in two, not damage.
    if (walked + (tc_left_open(dlr_tc) ? 1 : 0) < stored) {
        xlog(DLR_LOG_ERROR, "%s: `%s.hdb' holds %llu records but only %llu could be read\n", fn,
             DLR_DB_NAME, (unsigned long long)stored, (unsigned long long)walked);
        complete = false;
    }
    if (load.bad > 0)
        complete = false;
    dlr_tc_walking--;
    int result = rebuild != nullptr ? dlr_tc_finish_rebuild(fn, rebuild, complete) : 0;
    dlr_load_summary(&load, "`" DLR_DB_NAME ".hdb'");
    // A read-only run (an export) writes what it can read and leaves the file as it is; a
    // start does not go on without the reports it could not read.
    if (!complete && !readonly)
        result = -1;
    xlog(DLR_LOG_INFO, "%s: loaded %lld entries\n", fn,
         dlr_tc != nullptr ? (long long)tchdbrnum(dlr_tc) : 0LL);
    return result;
}

int dlr_tc_loadall(int readonly)
{
    return dlr_tc_load("dlr_tc_loadall", readonly);
}

// ---- LevelDB -------------------------------------------------------------------------------

// ---- Writes in batches ----------------------------------------------------------------------
// Inside a thread's batch a save or removal waits in its key's stripe and goes with the
// batch's one write. Another thread's write of the same key replaces it there (and, in a
// batch of its own, makes that batch write it too), or written at once takes it out: the
// newest write of a key is always the one that lands.

namespace {

struct dlr_pending_t {
    std::string value; // empty: a removal
};

constexpr size_t DLR_STRIPES = 256;
std::mutex dlr_ldb_stripes[DLR_STRIPES];
std::unordered_map<std::string, dlr_pending_t> dlr_ldb_pending[DLR_STRIPES]; // under the stripe
std::atomic<int> dlr_ldb_npending{0};
// A batch's write failed: the next sync reports it, since what it was to make durable is
// not all written.
std::atomic<bool> dlr_ldb_lost{false};

struct dlr_thread_batch_t {
    int depth = 0;
    int defer = 0; // a full batch waits: the thread holds the report engine's lock
    std::vector<std::string> keys; // whose pending writes this thread made or replaced
};
thread_local dlr_thread_batch_t dlr_ldb_batch;
// A batch that holds this many writes is written before it takes more: its write holds the
// stripes of all of them at once, and that number must stay small.
constexpr size_t DLR_BATCH_MAX = 32;

size_t dlr_stripe_of(std::string_view key)
{
    return std::hash<std::string_view>{}(key) % DLR_STRIPES;
}

} // namespace

static leveldb_t *dlr_ldb = nullptr;

static void dlr_ldb_flush(void);

// Writes value under key (NULL or empty: removes it), or leaves it in the thread's batch.
static int dlr_ldb_write(const char *key, const void *value, int len)
{
    std::string k(key);
    size_t stripe = dlr_stripe_of(k);
    {
        std::lock_guard<std::mutex> g(dlr_ldb_stripes[stripe]);
        auto &pending = dlr_ldb_pending[stripe];
        auto p = dlr_ldb_npending > 0 ? pending.find(k) : pending.end();
        if (dlr_ldb_batch.depth == 0) {
            int rc = ldb_update_record3(dlr_ldb, key, -1, value, len);
            if (p != pending.end()) {
                pending.erase(p);
                dlr_ldb_npending--;
            }
            return rc;
        }
        std::string v = value != nullptr && len > 0
                            ? std::string((const char *)value, (size_t)len)
                            : std::string();
        if (p == pending.end()) {
            pending.emplace(k, dlr_pending_t{std::move(v)});
            dlr_ldb_npending++;
        } else {
            p->second.value = std::move(v);
        }
        dlr_ldb_batch.keys.push_back(std::move(k));
    }
    if (dlr_ldb_batch.keys.size() >= DLR_BATCH_MAX && dlr_ldb_batch.defer == 0)
        dlr_ldb_flush();
    return 0;
}

// Writes the pending writes of the thread's batch in one write. Their stripes are held
// from taking them until they are out of the pending maps.
static void dlr_ldb_flush(void)
{
    std::vector<std::string> keys;
    keys.swap(dlr_ldb_batch.keys);
    if (keys.empty())
        return;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<size_t> stripes;
    for (const std::string &k : keys)
        stripes.push_back(dlr_stripe_of(k));
    ldb_lock_stripes(dlr_ldb_stripes, &stripes);
    leveldb_writebatch_t *batch = leveldb_writebatch_create();
    int n = 0;
    for (const std::string &k : keys) {
        auto &pending = dlr_ldb_pending[dlr_stripe_of(k)];
        auto p = pending.find(k);
        if (p == pending.end())
            continue; // written already by another of its writers
        if (p->second.value.empty())
            leveldb_writebatch_delete(batch, k.data(), k.size());
        else
            leveldb_writebatch_put(batch, k.data(), k.size(), p->second.value.data(),
                                   p->second.value.size());
        pending.erase(p);
        n++;
    }
    dlr_ldb_npending -= n;
    if (n > 0 && ldb_write_batch(dlr_ldb, batch) != 0) {
        xlog(DLR_LOG_ERROR, "%s: could not write %d report records\n", "dlr_leveldb_flush", n);
        dlr_ldb_lost = true;
    }
    leveldb_writebatch_destroy(batch);
    ldb_unlock_stripes(dlr_ldb_stripes, stripes);
}

void dlr_db_batch_begin(void)
{
    dlr_ldb_batch.depth++;
}

void dlr_db_batch_end(void)
{
    if (dlr_ldb_batch.depth > 0 && --dlr_ldb_batch.depth == 0)
        dlr_ldb_flush();
}

void dlr_db_flush(void)
{
    dlr_ldb_flush();
}

int dlr_db_in_batch(void)
{
    return dlr_ldb != nullptr && dlr_ldb_batch.depth > 0 ? 1 : 0;
}

void dlr_db_defer_flush(int on)
{
    if (on) {
        dlr_ldb_batch.defer++;
    } else if (dlr_ldb_batch.defer > 0 && --dlr_ldb_batch.defer == 0 &&
               dlr_ldb_batch.keys.size() >= DLR_BATCH_MAX) {
        dlr_ldb_flush();
    }
}

int dlr_leveldb_init(void)
{
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    {
        std::lock_guard<std::mutex> handle(dlr_tc_handle_lock);
        if (dlr_tc_init2(1) != 0)
            return -1;
    }
    dlr_ldb = ldb_open_held(DLR_DB_NAME);
    if (dlr_ldb == nullptr)
        return -1;
    dlr_tc_remove_if_empty();
    return 0;
}

void dlr_leveldb_shutdown(void)
{
    dlr_tc_shutdown();
    xlog(XLOG_DEBUG, "%s: enter with db at %p\n", __func__, (void *)dlr_ldb);
    ldb_close(dlr_ldb);
    dlr_ldb = nullptr;
}

int dlr_leveldb_sync(void)
{
    if (dlr_ldb == nullptr)
        return 0;
    dlr_ldb_flush();
    // Report records carry message ids: the store's sync carries their counter too.
    if (ldb_sync(dlr_ldb) != 0)
        return -1;
    return dlr_ldb_lost.exchange(false) ? -1 : 0;
}

// One copy only: the old hash file's would come back at the next start.
static void dlr_leveldb_drop_tc_copy(dlr_t *dlr)
{
    if (!(dlr->flags & DLR_FLAG_FROM_TC))
        return;
    // Not before the LevelDB copy is written.
    dlr_ldb_flush();
    dlr_tc_remove(dlr);
    dlr_tc_remove_if_empty();
}

int dlr_leveldb_save(dlr_t *dlr)
{
    static const char fn[] = "dlr_leveldb_save";
    if (dlr_ldb == nullptr || dlr == nullptr)
        return 0;
    char inline_buf[DLR_DB_INLINE];
    vbuf_t value;
    vbuf_initbuf(&value, inline_buf, sizeof inline_buf);
    if (dlr_db_pack(fn, dlr, dlr->flags, &value) != 0)
        return -1;
    int result = dlr_ldb_write(dlr->id, value.ptr, (int)value.len);
    vbuf_freeptr(&value);
    if (result != 0)
        return result;
    dlr->flags |= DLR_FLAG_FROM_LEVELDB;
    dlr_leveldb_drop_tc_copy(dlr);
    return 0;
}

int dlr_db_can_split(void)
{
    return dlr_db_backend_save == dlr_leveldb_save && dlr_ldb != nullptr ? 1 : 0;
}

int dlr_db_pack_record(dlr_t *dlr, int32_t flags, vbuf_t *value)
{
    return dlr_db_pack(__func__, dlr, flags, value);
}

int dlr_db_put_record(const char *key, vbuf_t *value)
{
    if (dlr_ldb == nullptr || key == nullptr)
        return 0;
    return dlr_ldb_write(key, value != nullptr ? value->ptr : nullptr,
                         value != nullptr ? (int)value->len : 0);
}

void dlr_db_record_saved(dlr_t *dlr)
{
    dlr->flags &= ~DLR_FLAG_CHANGED;
    dlr->flags |= DLR_FLAG_STORED | DLR_FLAG_FROM_LEVELDB;
    dlr_leveldb_drop_tc_copy(dlr);
}

int dlr_leveldb_remove(dlr_t *dlr)
{
    if (dlr == nullptr)
        return 0;
    dlr_leveldb_drop_tc_copy(dlr);
    if (!(dlr->flags & DLR_FLAG_FROM_LEVELDB) || !dlr_db_has_id(dlr))
        return 0;
    xlog(DLR_LOG_DEBUG, "%s: enter id %s\n", __func__, dlr->id);
    return dlr_ldb_write(dlr->id, nullptr, 0);
}

static int dlr_leveldb_load_one(const char *key, size_t keylen, const char *value,
                                size_t valuelen, time_t, void *arg)
{
    auto *load = static_cast<dlr_load_t *>(arg);
    dlr_t *dlr = dlr_db_unpack(load->fn, key, keylen, value, valuelen);
    if (dlr == nullptr) {
        load->bad++;
    } else {
        bool keep = dlr_db_loader.allow_load(dlr, load->now);
        dlr_load_one(load, dlr, keep, DLR_FLAG_FROM_LEVELDB);
        // The walk reads a snapshot: deleting behind it is safe.
        if (!keep && !load->readonly)
            ldb_update_record3(dlr_ldb, key, (int)keylen, nullptr, 0);
    }
    dlr_load_progress(load);
    return 1;
}

int dlr_leveldb_loadall(int readonly)
{
    static const char fn[] = "dlr_leveldb_loadall";
    xlog(XLOG_DEBUG, "%s: enter\n", fn);
    int result = dlr_tc_load(fn, readonly);
    // Drained by earlier saves and removals, or emptied by the compaction: gone now.
    dlr_tc_remove_if_empty();
    dlr_load_t load = {fn, readonly, time(nullptr), 0, 0, 0};
    bool whole = ldb_foreach_all(dlr_ldb, dlr_leveldb_load_one, &load) >= 0;
    dlr_load_summary(&load, "the database");
    // Reports that cannot be read are reports lost: the start is refused instead (a
    // read-only run only reports them, as above).
    if ((!whole || load.bad > 0) && !readonly) {
        vbuf_t path;
        vbuf_init0(&path);
        ldb_build_path(&path, DLR_DB_NAME);
        xlog(DLR_LOG_ERROR, "%s: `%s' could not be read whole; the database is left as it is\n",
             fn, vbuf_notnull(&path));
        vbuf_freeptr(&path);
        return -1;
    }
    // The old hash file could not be opened again: the records loaded from it could no
    // longer be removed there, and would come back at the next start.
    return result;
}
