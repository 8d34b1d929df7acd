// The keyword store's storage: its backend vector, the dispatchers, the rotating Tokyo
// Cabinet files and the LevelDB database.
#include "store/kwstoredb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/confkeys.h"
#include "daemon/dynconf3.h"
#include "message/kwstore.h"
#include "message/storage.h"
#include "runtime/log.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"
#include "store/ldb.h"
#include "store/tc.h"

#define KWSTORE_DB_NAME "kwstore"
#define KWSTORE_INDEX_SUFFIX ".idx.sourcedest.lex"
// Inline space for packing one new entry (Tokyo Cabinet) and for a key's whole record
// (LevelDB), so that a usual record needs no heap block.
#define KWSTORE_TC_INLINE 4096
#define KWSTORE_LDB_INLINE 4000
#define KWSTORE_DEFAULT_ROTATE_SIZE 536870912LL
#define KWSTORE_DEFAULT_ROTATE_COUNT 5
#define KWSTORE_DEFAULT_ROTATE "500M:5"
// Seconds between two looks at the size of the current file.
#define KWSTORE_ROTATE_CHECK_INTERVAL 5

// ---- The vector ----------------------------------------------------------------------------
// Empty until a backend is selected: without one the store keeps nothing.

int (*kwstore_db_backend_init)(void) = nullptr;
void (*kwstore_db_backend_shutdown)(void) = nullptr;
void (*kwstore_db_backend_refresh)(dynconf3_t *) = nullptr;
int (*kwstore_db_backend_add)(kwentry_t *, const char *, const char *, const char *,
                              int) = nullptr;
pbuf_t *(*kwstore_db_backend_get)(const char *, const char *, const char *, int) = nullptr;
void (*kwstore_db_backend_remove)(const char *, const char *, const char *, int) = nullptr;
void (*kwstore_db_backend_clear)(void) = nullptr;
void (*kwstore_db_backend_expire)(void) = nullptr;
pbuf_t *(*kwstore_db_backend_get_entries)(void *, const vbuf_t *) = nullptr;
int (*kwstore_db_backend_update_record)(void *, const vbuf_t *, const vbuf_t *) = nullptr;

void kwstore_db_setbackend(backend_t backend)
{
    if (backend != BACKEND_TC && backend != BACKEND_LEVELDB)
        return;
    bool tc = backend == BACKEND_TC;
    kwstore_db_backend_init = tc ? kwstore_tc_init : kwstore_leveldb_init;
    kwstore_db_backend_shutdown = tc ? kwstore_tc_shutdown : kwstore_leveldb_shutdown;
    kwstore_db_backend_refresh = tc ? kwstore_tc_refresh : kwstore_leveldb_refresh;
    kwstore_db_backend_add = tc ? kwstore_tc_add : kwstore_leveldb_add;
    kwstore_db_backend_get = tc ? kwstore_tc_get : kwstore_leveldb_get;
    kwstore_db_backend_remove = tc ? kwstore_tc_remove : kwstore_leveldb_remove;
    kwstore_db_backend_clear = nullptr;
    // The generations age the Tokyo Cabinet files; LevelDB entries age one by one.
    kwstore_db_backend_expire = tc ? nullptr : kwstore_leveldb_expire;
    kwstore_db_backend_get_entries = tc ? kwstore_tc_get_entries : kwstore_leveldb_get_entries;
    kwstore_db_backend_update_record =
        tc ? kwstore_tc_update_record : kwstore_leveldb_update_record;
}

// ---- Dispatchers ---------------------------------------------------------------------------

int kwstore_db_init(void)
{
    return kwstore_db_backend_init != nullptr ? kwstore_db_backend_init() : 0;
}

void kwstore_db_shutdown(void)
{
    if (kwstore_db_backend_shutdown != nullptr)
        kwstore_db_backend_shutdown();
}

void kwstore_db_refresh(dynconf3_t *dc3)
{
    if (kwstore_db_backend_refresh != nullptr)
        kwstore_db_backend_refresh(dc3);
}

int kwstore_db_add(kwentry_t *entry, const char *source_in, const char *dest_in,
                   const char *kw_in, int use_source)
{
    if (kwstore_db_backend_add == nullptr)
        return 0;
    return kwstore_db_backend_add(entry, source_in, dest_in, kw_in, use_source);
}

pbuf_t *kwstore_db_get(const char *source_in, const char *dest_in, const char *kw_in,
                       int use_source)
{
    if (kwstore_db_backend_get == nullptr)
        return nullptr;
    return kwstore_db_backend_get(source_in, dest_in, kw_in, use_source);
}

void kwstore_db_remove(const char *source_in, const char *dest_in, const char *kw_in,
                       int use_source)
{
    if (kwstore_db_backend_remove != nullptr)
        kwstore_db_backend_remove(source_in, dest_in, kw_in, use_source);
}

void kwstore_db_expire(void)
{
    if (kwstore_db_backend_expire != nullptr)
        kwstore_db_backend_expire();
}

void kwstore_db_clear(void)
{
    if (kwstore_db_backend_clear != nullptr)
        kwstore_db_backend_clear();
}

pbuf_t *kwstore_db_get_entries(void *dbarg, const vbuf_t *key)
{
    if (kwstore_db_backend_get_entries == nullptr)
        return nullptr;
    return kwstore_db_backend_get_entries(dbarg, key);
}

int kwstore_db_update_record(void *dbarg, const vbuf_t *key, const vbuf_t *record)
{
    if (kwstore_db_backend_update_record == nullptr)
        return 0;
    return kwstore_db_backend_update_record(dbarg, key, record);
}

// ---- Tokyo Cabinet -------------------------------------------------------------------------

// The current file (generation 1); only under kwstore_tc_current_lock.
static TCHDB *kwstore_tc_db = nullptr;
// Work on the current file; taken before kwstore_tc_older_lock. Both live as long as the
// process, so that a late caller never meets a destroyed lock.
static std::mutex kwstore_tc_current_lock;
// The walk over the older files and their renaming.
static std::mutex kwstore_tc_older_lock;
static std::atomic<int64_t> kwstore_tc_rotatesize{KWSTORE_DEFAULT_ROTATE_SIZE};
static std::atomic<int> kwstore_tc_rotatecount{KWSTORE_DEFAULT_ROTATE_COUNT};
static std::atomic<time_t> kwstore_tc_lastcheck{0};

// The store name of a generation ("kwstore-2"), as the Tokyo Cabinet wrappers take it.
static std::string kwstore_tc_name(int generation)
{
    return std::string(KWSTORE_DB_NAME) + "-" + std::to_string(generation);
}

static std::string kwstore_tc_path(int generation)
{
    vbuf_t path;
    vbuf_init0(&path);
    tc_getdbpath(kwstore_tc_name(generation).c_str(), &path);
    std::string result = vbuf_notnull(&path);
    vbuf_freeptr(&path);
    return result;
}

static bool kwstore_tc_exists(int generation, struct stat *st)
{
    return stat(kwstore_tc_path(generation).c_str(), st) == 0;
}

int64_t kwstore_tc_rotate_size(void)
{
    return kwstore_tc_rotatesize;
}

int kwstore_tc_rotate_count(void)
{
    return kwstore_tc_rotatecount;
}

void kwstore_init_table(void)
{
    static const char fn[] = "kwstore_init_table";
    std::string name = kwstore_tc_name(1);
    TCHDB *db = nullptr;
    // The engine maps only the head of the file (tc.h): a larger map would have to be
    // reserved on disk whole, up to a gigabyte, to keep a full disk from ending the
    // process at a write into it. The file is not moved aside when it cannot be opened
    // (tc.h), so there is no point in trying again.
    if (tc_init(name.c_str(), &db, 0) != 0 || db == nullptr) {
        xlog(XLOG_CRITICAL, "%s: could not reopen kwstore, will now exit!\n", fn);
        exit(1);
    }
    xlog(XLOG_DEBUG, "%s: opened %s as db %p\n", fn, name.c_str(), (void *)db);
    kwstore_tc_db = db;
}

int kwstore_tc_init(void)
{
    std::lock_guard<std::mutex> current(kwstore_tc_current_lock);
    std::lock_guard<std::mutex> older(kwstore_tc_older_lock);
    if (kwstore_tc_db == nullptr)
        kwstore_init_table();
    kwstore_tc_lastcheck = 0;
    return 0;
}

void kwstore_tc_shutdown(void)
{
    static const char fn[] = "kwstore_tc_shutdown";
    xlog(XLOG_DEBUG2, "%s: enter\n", fn);
    std::lock_guard<std::mutex> current(kwstore_tc_current_lock);
    if (kwstore_tc_db == nullptr)
        return;
    xlog(XLOG_DEBUG, "%s: closing db %p\n", fn, (void *)kwstore_tc_db);
    tc_close(kwstore_tc_db);
    kwstore_tc_db = nullptr;
}

void kwstore_tc_refresh(dynconf3_t *dc3)
{
    int64_t size = KWSTORE_DEFAULT_ROTATE_SIZE;
    int count = KWSTORE_DEFAULT_ROTATE_COUNT;
    vbuf_t *text = nullptr;
    dynconf3_get_string_value(dc3, CONF_KWSTORE_ROTATE_SIZE, &text);
    const char *value = vbuf_length(text) > 0 ? vbuf_notnull(text) : KWSTORE_DEFAULT_ROTATE;
    int64_t vals[2] = {0, 0};
    int nvals = 0;
    char unit = 0;
    if (dynconf_parse_rotate_values("KWSTORE_ROTATE_SIZE", value, vals, &nvals, &unit) == 0) {
        size = vals[0] * dynconf_size_unit(unit);
        if (nvals == 2)
            count = vals[1] < 1 ? 1 : (int)vals[1];
    }
    vbuf_destroy_ptr(&text);
    kwstore_tc_rotatesize = size;
    kwstore_tc_rotatecount = count;
    xlog(XLOG_DEBUG, "%s: rotatesize %lld, count %d\n", __func__, (long long)size, count);
}

pbuf_t *kwstore_tc_get_entries(void *dbarg, const vbuf_t *key)
{
    auto *db = static_cast<TCHDB *>(dbarg);
    if (db == nullptr || key == nullptr)
        return nullptr;
    int vsiz = 0;
    void *value = tchdbget(db, vbuf_notnull(key), vbuf_length(key), &vsiz);
    if (value == nullptr)
        return nullptr;
    pbuf_t *entries = storage_unpack_kwstore_entries(static_cast<const char *>(value), vsiz, key);
    free(value);
    return entries;
}

int kwstore_tc_update_record(void *dbarg, const vbuf_t *key, const vbuf_t *record)
{
    static const char fn[] = "kwstore_tc_update_record";
    auto *db = static_cast<TCHDB *>(dbarg);
    if (db == nullptr || key == nullptr)
        return -1;
    int len = vbuf_length(record);
    xlog(XLOG_DEBUG, "%s: will put for key `%s' len=%d\n", fn, vbuf_notnull(key), len);
    bool ok;
    if (len == 0)
        ok = tchdbout(db, vbuf_notnull(key), vbuf_length(key)) || tchdbecode(db) == TCENOREC;
    else
        ok = tchdbput(db, vbuf_notnull(key), vbuf_length(key), vbuf_notnull(record), len);
    if (!ok) {
        int ecode = tchdbecode(db);
        xlog(XLOG_WARNING, "%s: could not write key `%s': error %d: %s\n", fn,
             vbuf_notnull(key), ecode, tchdberrmsg(ecode));
        return -1;
    }
    return 0;
}

void kwstore_process_all(int cmd, const vbuf_t *key, const char *kw_in,
                         const kwentry_t *kwentry_in, pbuf_t **found)
{
    static const char fn[] = "kwstore_process_all";
    std::unique_lock<std::mutex> current(kwstore_tc_current_lock);
    xlog(XLOG_DEBUG2, "%s: entered lock %p db %p\n", fn, (void *)&kwstore_tc_current_lock,
         (void *)kwstore_tc_db);
    if (kwstore_tc_db == nullptr)
        return;
    if (kwstore_process_record(kwstore_tc_db, cmd, key, kw_in, kwentry_in, found))
        return;
    if (cmd == PROCESS_UPDATE)
        xlog(XLOG_INFO, "%s: no update in first, continuing\n", fn);
    // Hand over hand: no rotation can come between the current file and the older ones,
    // which would show a file twice or hide one; new entries may go on meanwhile.
    std::lock_guard<std::mutex> older(kwstore_tc_older_lock);
    current.unlock();
    int i = 2;
    struct stat st;
    for (; kwstore_tc_exists(i, &st); i++) {
        std::string name = kwstore_tc_name(i);
        TCHDB *db = nullptr;
        if (tc_open(name.c_str(), &db) != 0 || db == nullptr) {
            xlog(XLOG_ERROR, "%s: open %s, failed\n", fn, name.c_str());
            continue;
        }
        int matched = kwstore_process_record(db, cmd, key, kw_in, kwentry_in, found);
        tc_close(db);
        if (matched) {
            if (cmd == PROCESS_UPDATE)
                xlog(XLOG_INFO, "%s: update in %d ok\n", fn, i);
            break;
        }
    }
    xlog(XLOG_DEBUG2, "%s: exit i=%d\n", fn, i);
}

// Renames generation from (and its index file) to generation to.
static void kwstore_move_generation(int from, int to)
{
    static const char fn[] = "kwstore_rotate_files";
    if (from == to)
        return;
    std::string path = kwstore_tc_path(from);
    std::string next = kwstore_tc_path(to);
    xlog(XLOG_DEBUG, "%s: renaming %s to %s\n", fn, path.c_str(), next.c_str());
    if (rename(path.c_str(), next.c_str()) != 0)
        xlog(XLOG_ERROR, "%s: could not rename %s: %s\n", fn, path.c_str(), strerror(errno));
    std::string index = path + KWSTORE_INDEX_SUFFIX;
    std::string next_index = next + KWSTORE_INDEX_SUFFIX;
    if (rename(index.c_str(), next_index.c_str()) != 0 && errno != ENOENT)
        xlog(XLOG_ERROR, "%s: could not rename %s: %s\n", fn, index.c_str(), strerror(errno));
}

void kwstore_rotate_files(void)
{
    static const char fn[] = "kwstore_rotate_files";
    xlog(XLOG_DEBUG2, "%s: enter\n", fn);
    struct stat st;
    int n = 0;
    while (kwstore_tc_exists(n + 1, &st))
        n++;
    xlog(XLOG_DEBUG2, "%s: enter2 i=%d\n", fn, n);
    time_t now = time(nullptr);
    int expires = kwstore_expires();
    int count = kwstore_tc_rotatecount;
    std::vector<int> kept; // ascending
    for (int i = n; i >= 1; i--) {
        if (!kwstore_tc_exists(i, &st))
            continue;
        if (st.st_mtime + expires < now || i >= count) {
            std::string path = kwstore_tc_path(i);
            xlog(XLOG_INFO, "%s: deleting %s\n", fn, path.c_str());
            if (unlink(path.c_str()) != 0)
                xlog(XLOG_ERROR, "%s: could not delete %s: %s\n", fn, path.c_str(),
                     strerror(errno));
            unlink((path + KWSTORE_INDEX_SUFFIX).c_str());
            continue;
        }
        kept.insert(kept.begin(), i);
    }
    // Every kept generation moves up by one. An expired one in between (an older file
    // whose last update is more recent) leaves a gap that the walk over the older files,
    // which stops at the first missing number, would not cross: the generations above it
    // close the gap. Those move down first, in ascending order, then the ones below the
    // gap up, in descending order, so that no rename meets a file still in place.
    size_t below = 0;
    while (below < kept.size() && kept[below] == (int)below + 1)
        below++;
    for (size_t j = below; j < kept.size(); j++)
        kwstore_move_generation(kept[j], (int)j + 2);
    for (size_t j = below; j-- > 0;)
        kwstore_move_generation(kept[j], (int)j + 2);
}

void kwstore_check_rotate(time_t now)
{
    static const char fn[] = "kwstore_check_rotate";
    time_t last = kwstore_tc_lastcheck;
    if (now - last < KWSTORE_ROTATE_CHECK_INTERVAL)
        return;
    if (!kwstore_tc_lastcheck.compare_exchange_strong(last, now))
        return; // another thread looks now
    std::lock_guard<std::mutex> current(kwstore_tc_current_lock);
    if (kwstore_tc_db == nullptr || (int64_t)tchdbfsiz(kwstore_tc_db) < kwstore_tc_rotatesize)
        return;
    xlog(XLOG_DEBUG, "%s: rotate_size exceeded\n", fn);
    std::lock_guard<std::mutex> older(kwstore_tc_older_lock);
    xlog(XLOG_INFO, "%s: will rotate\n", fn);
    tc_close(kwstore_tc_db);
    kwstore_tc_db = nullptr;
    kwstore_rotate_files();
    kwstore_init_table();
}

// The number of entries under key in db.
static int kwstore_tc_count(TCHDB *db, const vbuf_t *key)
{
    pbuf_t *entries = kwstore_tc_get_entries(db, key);
    int n = pbuf_size(entries);
    pbuf_free(entries);
    return n;
}

int kwstore_tc_add(kwentry_t *entry, const char *, const char *, const char *kw_in, int)
{
    static const char fn[] = "kwstore_tc_add";
    if (entry == nullptr)
        return -1;
    if (entry->kw_out != nullptr) {
        kwstore_process_all(PROCESS_UPDATE, &entry->key, kw_in, entry, nullptr);
        kwstore_check_rotate(time(nullptr));
        return 0;
    }
    char inline_buf[KWSTORE_TC_INLINE];
    vbuf_t packed;
    vbuf_initbuf(&packed, inline_buf, sizeof inline_buf);
    storage_pack_kwentry(&packed, entry);
    const char *key = vbuf_notnull(&entry->key);
    int result = 0;
    {
        std::lock_guard<std::mutex> current(kwstore_tc_current_lock);
        int max = kwstore_maxentries();
        if (kwstore_tc_db == nullptr) {
            result = -1;
        } else if (max > 0 && kwstore_tc_count(kwstore_tc_db, &entry->key) >= max) {
            xlog(XLOG_DEBUG, "%s: already %d records for key %s, new entry ignored\n", fn, max,
                 key);
            result = -1;
        } else if (!tchdbputcat(kwstore_tc_db, key, vbuf_length(&entry->key),
                                vbuf_notnull(&packed), vbuf_length(&packed))) {
            xlog(XLOG_WARNING, "%s: putcat failed for key=%s with error %d\n", fn, key,
                 tchdbecode(kwstore_tc_db));
            result = -1;
        }
    }
    vbuf_freeptr(&packed);
    return result;
}

pbuf_t *kwstore_tc_get(const char *source_in, const char *dest_in, const char *kw_in,
                       int use_source)
{
    vbuf_t key;
    vbuf_init0(&key);
    kwstore_build_key(&key, source_in, dest_in, use_source);
    pbuf_t *found = nullptr;
    kwstore_process_all(PROCESS_GET, &key, kw_in, nullptr, &found);
    vbuf_freeptr(&key);
    return found;
}

void kwstore_tc_remove(const char *, const char *, const char *, int) {}

// ---- LevelDB -------------------------------------------------------------------------------

static leveldb_t *kwstore_ldb = nullptr;

// Appending reads a key's record, extends it and writes it back, and an update rewrites it:
// each holds the lock of the key's stripe, or two threads adding to one key would lose an
// entry. Reads take no lock (LevelDB gives each one a whole value).
#define KWSTORE_LDB_STRIPES 64
static std::mutex kwstore_ldb_stripes[KWSTORE_LDB_STRIPES];

static std::mutex &kwstore_ldb_stripe(const vbuf_t *key)
{
    std::string_view bytes(vbuf_notnull(key), (size_t)vbuf_length(key));
    return kwstore_ldb_stripes[std::hash<std::string_view>{}(bytes) % KWSTORE_LDB_STRIPES];
}

int kwstore_leveldb_init(void)
{
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    // The generation file is opened as with Tokyo Cabinet, though nothing here uses it.
    kwstore_tc_init();
    kwstore_ldb = ldb_open(KWSTORE_DB_NAME);
    return kwstore_ldb != nullptr ? 0 : -1;
}

void kwstore_leveldb_shutdown(void)
{
    kwstore_tc_shutdown();
    xlog(XLOG_DEBUG, "%s: enter with db at %p\n", __func__, (void *)kwstore_ldb);
    ldb_close(kwstore_ldb);
    kwstore_ldb = nullptr;
}

void kwstore_leveldb_refresh(dynconf3_t *dc3)
{
    kwstore_tc_refresh(dc3);
}

int kwstore_leveldb_add(kwentry_t *entry, const char *, const char *, const char *kw_in, int)
{
    if (entry == nullptr || kwstore_ldb == nullptr || vbuf_length(&entry->key) == 0)
        return -1;
    std::lock_guard<std::mutex> stripe(kwstore_ldb_stripe(&entry->key));
    if (entry->kw_out != nullptr) {
        kwstore_process_record(kwstore_ldb, PROCESS_UPDATE, &entry->key, kw_in, entry, nullptr);
        return 0;
    }
    char inline_buf[KWSTORE_LDB_INLINE];
    vbuf_t value;
    vbuf_initbuf(&value, inline_buf, sizeof inline_buf);
    int result = ldb_read_vbuf(kwstore_ldb, &entry->key, &value);
    if (result == 0) {
        storage_pack_kwentry(&value, entry);
        result = ldb_update_record(kwstore_ldb, &entry->key, &value);
    }
    vbuf_freeptr(&value);
    return result;
}

pbuf_t *kwstore_leveldb_get(const char *source_in, const char *dest_in, const char *kw_in,
                            int use_source)
{
    vbuf_t key;
    vbuf_init0(&key);
    kwstore_build_key(&key, source_in, dest_in, use_source);
    pbuf_t *found = nullptr;
    if (kwstore_ldb != nullptr)
        kwstore_process_record(kwstore_ldb, PROCESS_GET, &key, kw_in, nullptr, &found);
    vbuf_freeptr(&key);
    return found;
}

void kwstore_leveldb_remove(const char *, const char *, const char *, int) {}

pbuf_t *kwstore_leveldb_get_entries(void *dbarg, const vbuf_t *key)
{
    auto *db = static_cast<leveldb_t *>(dbarg);
    if (db == nullptr || key == nullptr)
        return nullptr;
    char inline_buf[KWSTORE_LDB_INLINE];
    vbuf_t value;
    vbuf_initbuf(&value, inline_buf, sizeof inline_buf);
    pbuf_t *entries = nullptr;
    if (ldb_read_vbuf(db, key, &value) == 0 && vbuf_length(&value) > 0)
        entries = storage_unpack_kwstore_entries(vbuf_notnull(&value), vbuf_length(&value), key);
    vbuf_freeptr(&value);
    return entries;
}

int kwstore_leveldb_update_record(void *dbarg, const vbuf_t *key, const vbuf_t *record)
{
    return ldb_update_record(static_cast<leveldb_t *>(dbarg), key, record);
}

// ---- Ageing --------------------------------------------------------------------------------
// The database has no generations to drop, so every entry ages on its own: one older than
// KWSTORE_EXPIRES (by its sent_at) goes, and a key whose entries have all gone is deleted.
// Each expiry pass looks at a bounded number of records, going on where the last one
// stopped and starting over at the end, so that a large store costs the main loop little.

#define KWSTORE_LDB_SWEEP_RECORDS 1000

// Where the next pass starts: just above the last key looked at (empty: the first key).
// Only the main loop's expiry passes use it.
static std::string kwstore_ldb_sweep_from;

struct kwstore_sweep_t {
    time_t oldest; // an entry sent before this has aged
    int visited;
    int removed;
    std::string last;
};

static bool kwstore_entry_aged(const kwentry_t *entry, time_t oldest)
{
    return entry->sent_at < oldest;
}

// The record of key without its aged entries, written back under the key's stripe lock
// (re-read there: an entry appended meanwhile stays). The number of entries removed.
static int kwstore_leveldb_drop_aged(const vbuf_t *key, time_t oldest)
{
    std::lock_guard<std::mutex> stripe(kwstore_ldb_stripe(key));
    char inline_buf[KWSTORE_LDB_INLINE];
    vbuf_t value;
    vbuf_initbuf(&value, inline_buf, sizeof inline_buf);
    int removed = 0;
    if (ldb_read_vbuf(kwstore_ldb, key, &value) == 0 && vbuf_length(&value) > 0) {
        pbuf_t *entries =
            storage_unpack_kwstore_entries(vbuf_notnull(&value), vbuf_length(&value), key);
        vbuf_t kept, all;
        vbuf_init0(&kept);
        vbuf_init0(&all);
        for (int i = 0; i < pbuf_size(entries); i++) {
            auto *entry = static_cast<kwentry_t *>(pbuf_getat(entries, i));
            storage_pack_kwentry(&all, entry);
            if (kwstore_entry_aged(entry, oldest))
                removed++;
            else
                storage_pack_kwentry(&kept, entry);
        }
        // A record that does not read back whole is left as it is: rewriting it would drop
        // what could not be read.
        if (vbuf_length(&all) != vbuf_length(&value))
            removed = 0;
        if (removed > 0 && ldb_update_record(kwstore_ldb, key, &kept) != 0)
            removed = 0;
        vbuf_freeptr(&all);
        vbuf_freeptr(&kept);
        pbuf_free(entries);
    }
    vbuf_freeptr(&value);
    return removed;
}

static int kwstore_leveldb_sweep_one(const char *key, size_t keylen, const char *value,
                                     size_t valuelen, time_t, void *arg)
{
    auto *sweep = static_cast<kwstore_sweep_t *>(arg);
    sweep->visited++;
    sweep->last.assign(key, keylen);
    vbuf_t k;
    vbuf_init0(&k);
    vbuf_append2(&k, key, (int)keylen);
    pbuf_t *entries = valuelen <= (size_t)INT32_MAX
                          ? storage_unpack_kwstore_entries(value, (int)valuelen, &k)
                          : nullptr;
    bool any = false;
    for (int i = 0; i < pbuf_size(entries) && !any; i++)
        any = kwstore_entry_aged(static_cast<kwentry_t *>(pbuf_getat(entries, i)),
                                 sweep->oldest);
    pbuf_free(entries);
    if (any)
        sweep->removed += kwstore_leveldb_drop_aged(&k, sweep->oldest);
    vbuf_freeptr(&k);
    return sweep->visited < KWSTORE_LDB_SWEEP_RECORDS ? 1 : 0;
}

void kwstore_leveldb_expire_at(time_t now)
{
    if (kwstore_ldb == nullptr)
        return;
    kwstore_sweep_t sweep = {now - kwstore_expires(), 0, 0, {}};
    const std::string &from = kwstore_ldb_sweep_from;
    ldb_foreach_from(kwstore_ldb, from.data(), from.size(), kwstore_leveldb_sweep_one, &sweep);
    if (sweep.visited < KWSTORE_LDB_SWEEP_RECORDS) {
        kwstore_ldb_sweep_from.clear(); // the end: the next pass starts over
    } else {
        // The smallest key above the last one.
        kwstore_ldb_sweep_from = sweep.last;
        kwstore_ldb_sweep_from.push_back('\0');
    }
    if (sweep.removed > 0)
        xlog(XLOG_DEBUG, "%s: %d aged entries removed from %d records\n", __func__,
             sweep.removed, sweep.visited);
}

void kwstore_leveldb_expire(void)
{
    kwstore_leveldb_expire_at(time(nullptr));
}
