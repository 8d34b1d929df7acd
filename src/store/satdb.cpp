// The address-translation pool store: the in-memory maps and lists of the pools, the
// copies of their entries in the Tokyo Cabinet hash file "sat" or the LevelDB database
// "sat", the loading of those copies and of old entry spool files, and the XML export.
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "daemon/zovd.h"
#include "message/storage.h"
#include "runtime/dirs.h"
#include "runtime/listtype.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/periodic.h"
#include "runtime/tree.h"
#include "runtime/vbufappend.h"
#include "runtime/xstring.h"
#include "store/dirinfo.h"
#include "store/ldb.h"
#include "store/sat.h"
#include "store/tc.h"

#define SAT_DB_NAME "sat"
#define SAT_UUID_SIZE 16
// A typical entry packs without a heap block.
#define SAT_DB_INLINE 4096
#define SAT_MAP_BUCKETS 102400

// ---- The vector ----------------------------------------------------------------------------

static int (*sat_db_backend_init)(void) = sat_tc_init;
static void (*sat_db_backend_shutdown)(void) = sat_tc_shutdown;
static int (*sat_db_backend_save_data)(satentry_t *, const vbuf_t *) = sat_tc_save_data;
static void (*sat_db_backend_remove_entry)(satentry_t *) = sat_tc_remove_entry;
static int (*sat_db_backend_loadall)(void) = sat_tc_loadall;

void sat_db_setbackend(backend_t backend)
{
    if (backend != BACKEND_TC && backend != BACKEND_LEVELDB)
        return;
    bool tc = backend == BACKEND_TC;
    sat_db_backend_init = tc ? sat_tc_init : sat_leveldb_init;
    sat_db_backend_shutdown = tc ? sat_tc_shutdown : sat_leveldb_shutdown;
    sat_db_backend_save_data = tc ? sat_tc_save_data : sat_leveldb_save_data;
    sat_db_backend_remove_entry = tc ? sat_tc_remove_entry : sat_leveldb_remove_entry;
    sat_db_backend_loadall = tc ? sat_tc_loadall : sat_leveldb_loadall;
}

// ---- Dispatchers ---------------------------------------------------------------------------

int sat_db_init(void) { return sat_db_backend_init(); }
void sat_db_shutdown(void) { sat_db_backend_shutdown(); }
int sat_db_loadall(void) { return sat_db_backend_loadall(); }
void sat_db_pool_init(satpool_t *pool) { sat_tc_pool_init(pool); }
void sat_db_pool_clear(satpool_t *pool) { sat_tc_pool_clear(pool); }
int sat_db_save(satentry_t *entry) { return sat_tc_save(entry); }
int sat_db_save_data(satentry_t *entry, const vbuf_t *value)
{
    return sat_db_backend_save_data(entry, value);
}
void sat_db_remove(satentry_t *entry, int from_expiry) { sat_tc_remove(entry, from_expiry); }
void sat_db_remove_entry(satentry_t *entry) { sat_db_backend_remove_entry(entry); }
void sat_db_expire(time_t now) { sat_tc_expire(now); }
int sat_db_create(connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *source, const char *destkey)
{
    return sat_tc_create(cc, qe, pool, source, destkey);
}
void sat_db_restore(connectorchild_t *cc, satpool_t *pool, satinfo_t *info, const char *sourcekey)
{
    sat_tc_restore(cc, pool, info, sourcekey);
}
void sat_db_persist(satarg_t *arg) { sat_tc_persist(arg); }
int sat_db_add_if_new(satpool_t *pool, const char *destkey, satentry_t *entry)
{
    return sat_tc_add_if_new(pool, destkey, entry);
}
void sat_db_clear(void) {}
void sat_db_export(void) {}

// ---- Pool structures -----------------------------------------------------------------------

int sat_expire_compare(const void *a, const void *b)
{
    auto *x = static_cast<const satentry_t *>(a);
    auto *y = static_cast<const satentry_t *>(b);
    if (x->expire != y->expire)
        return x->expire < y->expire ? -1 : 1;
    return x == y ? 0 : (x < y ? -1 : 1);
}

static void sat_entry_free_item(void *item) { satentry_free(static_cast<satentry_t *>(item)); }
// The pool's list shares its entries with the destination lists, which own them.
static void sat_entry_keep_item(void *) {}

satlist_t *satlist_create(satpool_t *pool, const char *destkey)
{
    auto *list = static_cast<satlist_t *>(kax_calloc(1, sizeof(satlist_t)));
    list->pool = pool;
    vbuf_init0(&list->destaddr);
    vbuf_append(&list->destaddr, destkey);
    list->lock = mutex_create();
    list->list_expires = list_create(LISTTYPE_AVL_KELTO, sat_expire_compare, sat_entry_free_item);
    int size = satpool_size(pool);
    list->current = (pool->flags & SATPOOL_RANDOM) && size > 0 ? rand() % size : 0;
    return list;
}

void satlist_free(void *element)
{
    auto *list = static_cast<satlist_t *>(element);
    if (list == nullptr)
        return;
    list_destroy(list->list_expires);
    mutex_destroy(list->lock);
    vbuf_freeptr(&list->destaddr);
    kax_free(list);
}

void sat_tc_pool_init(satpool_t *pool)
{
    pool->list_expires = list_create(LISTTYPE_AVL_KELTO, sat_expire_compare, sat_entry_keep_item);
    pool->entries = tree_create(satlist_free);
    pool->source_map = tcmapnew2(SAT_MAP_BUCKETS);
    pool->sat_map = tcmapnew2(SAT_MAP_BUCKETS);
}

void sat_tc_pool_clear(satpool_t *pool)
{
    while (list_extractfirst(pool->list_expires) != nullptr) {
    }
    list_destroy(pool->list_expires);
    pool->list_expires = nullptr;
    tree_free_ptr(&pool->entries);
    if (pool->source_map != nullptr)
        tcmapdel(pool->source_map);
    if (pool->sat_map != nullptr)
        tcmapdel(pool->sat_map);
    pool->source_map = pool->sat_map = nullptr;
}

// ---- Saving and walking --------------------------------------------------------------------

int sat_tc_save(satentry_t *entry)
{
    if (entry == nullptr || entry->list == nullptr)
        return -1;
    if (entry->uuid == nullptr) {
        entry->uuid = static_cast<unsigned char *>(kax_malloc(SAT_UUID_SIZE));
        uuid_generate(entry->uuid);
    }
    char inline_buf[SAT_DB_INLINE];
    vbuf_t value, poolname;
    vbuf_initbuf(&value, inline_buf, sizeof inline_buf);
    vbuf_init0(&poolname);
    vbuf_append(&poolname, entry->list->pool->name);
    storage_pack_sat(&value, entry, &entry->list->destaddr, &poolname);
    int result = sat_db_save_data(entry, &value);
    vbuf_freeptr(&poolname);
    vbuf_freeptr(&value);
    return result;
}

static void sat_xml_text(vbuf_t *out, const char *name, const vbuf_t *value)
{
    if (value == nullptr || vbuf_length(value) == 0)
        return;
    vbuf_append(out, "<");
    vbuf_append(out, name);
    vbuf_append(out, ">");
    vbuf_appendcdatabuf(out, value);
    vbuf_append(out, "</");
    vbuf_append(out, name);
    vbuf_append(out, ">\n");
}

static void sat_xml_string(vbuf_t *out, const char *name, const char *value)
{
    vbuf_t buf;
    vbuf_init0(&buf);
    vbuf_append(&buf, value != nullptr ? value : "");
    sat_xml_text(out, name, &buf);
    vbuf_freeptr(&buf);
}

static void sat_xml_number(vbuf_t *out, const char *name, long long value)
{
    if (value == 0)
        return;
    char line[128];
    snprintf(line, sizeof line, "<%s>%lld</%s>\n", name, value, name);
    vbuf_append(out, line);
}

// The <sat> element of one entry, built whole so that it reaches the stream in one piece.
static void sat_xml_entry(FILE *fp, const char *poolname, const satentry_t *entry)
{
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_append(&out, "<sat>\n");
    sat_xml_string(&out, "pool", poolname);
    sat_xml_text(&out, "destaddr", entry->list != nullptr ? &entry->list->destaddr : nullptr);
    sat_xml_number(&out, "id", entry->id);
    sat_xml_number(&out, "origmessage_charset", entry->origmessage_charset);
    sat_xml_number(&out, "expire", (long long)entry->expire);
    sat_xml_text(&out, "sourceaddr", &entry->sourceaddr);
    sat_xml_text(&out, "sat_sourceaddr", &entry->sat_sourceaddr);
    sat_xml_text(&out, "reference", &entry->reference);
    sat_xml_text(&out, "username", &entry->username);
    sat_xml_text(&out, "route", entry->route);
    sat_xml_text(&out, "messageid", &entry->messageid);
    sat_xml_text(&out, "references", entry->references);
    if (entry->origmessage != nullptr && vbuf_length(entry->origmessage) > 0) {
        vbuf_append(&out, "<origmessage encoding='hex'>");
        vbuf_appendhex2(&out, vbuf_notnull(entry->origmessage), vbuf_length(entry->origmessage));
        vbuf_append(&out, "</origmessage>\n");
    }
    sat_xml_text(&out, "sourcefullname", entry->sourcefullname);
    sat_xml_text(&out, "destfullname", entry->destfullname);
    sat_xml_text(&out, "subject", entry->subject);
    sat_xml_text(&out, "origdestaddr", &entry->destaddr);
    vbuf_append(&out, "</sat>\n");
    fwrite(vbuf_notnull(&out), 1, (size_t)vbuf_length(&out), fp);
    vbuf_freeptr(&out);
}

static void sat_persist_entry(void *item, void *arg)
{
    auto *entry = static_cast<satentry_t *>(item);
    auto *walk = static_cast<satarg_t *>(arg);
    if (walk->format == 0)
        sat_db_save(entry);
    else if (walk->fp != nullptr)
        sat_xml_entry(walk->fp, walk->poolname, entry);
}

static void sat_persist_pool(satpool_t *pool, void *arg)
{
    auto *walk = static_cast<satarg_t *>(arg);
    mutex_lock(pool->lock);
    walk->poolname = pool->name;
    list_foreach(pool->list_expires, sat_persist_entry, walk);
    mutex_unlock(pool->lock);
}

void sat_tc_persist(satarg_t *arg)
{
    sat_for_all_pools(sat_persist_pool, arg);
}

void satpools_persistall(void)
{
    satarg_t arg = {};
    vbuf_init0(&arg.destaddr);
    arg.format = 0;
    sat_db_persist(&arg);
    vbuf_freeptr(&arg.destaddr);
}

static void sat_count_pool(satpool_t *, void *arg) { ++*static_cast<int *>(arg); }

void sat_export(FILE *fp)
{
    int pools = 0;
    sat_for_all_pools(sat_count_pool, &pools);
    xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: enter, %d pools\n", __func__, pools);
    satarg_t arg = {};
    vbuf_init0(&arg.destaddr);
    arg.format = 1;
    arg.fp = fp;
    sat_db_persist(&arg);
    vbuf_freeptr(&arg.destaddr);
}

// ---- Loading -------------------------------------------------------------------------------

int sat_entry_can_be_added(satpool_t *pool, const char *destkey, const satentry_t *entry, time_t now)
{
    if (pool == nullptr || entry == nullptr || destkey == nullptr || destkey[0] == '\0' ||
        vbuf_length(&entry->sourceaddr) == 0 || vbuf_length(&entry->sat_sourceaddr) == 0 ||
        entry->expire == -1)
        return 0;
    if (now >= entry->expire) {
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: expired (expire=%ld, now=%ld)\n", __func__,
             (long)entry->expire, (long)now);
        return 0;
    }
    if (!satpool_contains(pool, vbuf_notnull(&entry->sat_sourceaddr))) {
        xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: ignoring old SAT record with address %s\n", __func__,
             vbuf_notnull(&entry->sat_sourceaddr));
        return 0;
    }
    return 1;
}

int sat_tc_add_if_new(satpool_t *pool, const char *destkey, satentry_t *entry)
{
    satlist_t *list = sat_getlist_for(pool, destkey, 1);
    mutex_lock(list->lock);
    if (sat_map_find(pool->sat_map, vbuf_notnull(&entry->sat_sourceaddr), destkey) != nullptr) {
        mutex_unlock(list->lock);
        xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: read duplicate mapping from %s to %s\n", __func__,
             vbuf_notnull(&entry->sat_sourceaddr), vbuf_notnull(&entry->sourceaddr));
        return -1;
    }
    entry->list = list;
    sat_map_add(pool, entry);
    if (entry->id == 0)
        sat_db_save(entry);
    list_insert(list->list_expires, entry);
    list_insert(pool->list_expires, entry);
    mutex_unlock(list->lock);
    return 0;
}

int sat_add_entry(satpool_t *pool, const char *destaddr, satentry_t *entry, time_t now)
{
    if (entry == nullptr)
        return -1;
    if (!sat_entry_can_be_added(pool, destaddr, entry, now)) {
        satentry_free(entry);
        return -1;
    }
    mutex_lock(pool->lock);
    int result = sat_db_add_if_new(pool, destaddr, entry);
    mutex_unlock(pool->lock);
    if (result != 0)
        satentry_free(entry);
    return result;
}

int sat_add_for_pool(const char *poolname, const char *destkey, satentry_t *entry, time_t now)
{
    satpool_t *pool = satpool_find(poolname);
    if (pool == nullptr) {
        satentry_free(entry);
        return -1;
    }
    return sat_add_entry(pool, destkey, entry, now);
}

int sat_add_loaded(const char *key, int keylen, const char *value, int len, int flags, time_t now)
{
    static const char fn[] = "sat_add_loaded";
    periodic_log("loaded SAT entry from the database", nullptr);
    // The key is the 16-byte UUID the entry is saved under again; any other key would be
    // cut short or read past.
    if (key == nullptr || keylen != SAT_UUID_SIZE) {
        xlog(XLOG_FAC_SAT | XLOG_ERROR, "%s: record with a key of %d bytes is no SAT entry, ignored\n",
             fn, keylen);
        return -1;
    }
    vbuf_t poolname, destkey;
    vbuf_init0(&poolname);
    vbuf_init0(&destkey);
    satentry_t *entry = storage_unpack_sat(value, len, &poolname, &destkey);
    int result = -1;
    if (entry != nullptr) {
        entry->uuid = static_cast<unsigned char *>(kax_malloc(SAT_UUID_SIZE));
        memcpy(entry->uuid, key, SAT_UUID_SIZE);
        entry->flags |= flags;
        result = sat_add_for_pool(vbuf_notnull(&poolname), vbuf_notnull(&destkey), entry, now);
    }
    vbuf_freeptr(&poolname);
    vbuf_freeptr(&destkey);
    return result;
}

// ---- Tokyo Cabinet -------------------------------------------------------------------------

static TCHDB *sat_tc = nullptr;
static mutex_t *sat_tc_lock = nullptr;
// Under LevelDB the hash file goes once drained while connector threads save and remove:
// this lock, which lives as long as the process, keeps the handle from going between a
// thread's test of it and its use. Taken before sat_tc_lock.
static std::mutex sat_tc_handle_lock;

// REQUIRES: sat_tc_handle_lock.
static int sat_tc_open(int existing_only)
{
    // A file that is there and does not open is an error either way: its entries are.
    int result = tc_init2(SAT_DB_NAME, &sat_tc, 0, existing_only ? TC_INIT_EXISTING : 0);
    if (sat_tc != nullptr && sat_tc_lock == nullptr)
        sat_tc_lock = mutex_create();
    return result;
}

int sat_tc_init(void)
{
    std::lock_guard<std::mutex> handle(sat_tc_handle_lock);
    if (sat_tc != nullptr)
        return 0;
    return sat_tc_open(0);
}

void sat_tc_shutdown(void)
{
    std::lock_guard<std::mutex> handle(sat_tc_handle_lock);
    mutex_destroy(sat_tc_lock);
    sat_tc_lock = nullptr;
    tc_close(sat_tc);
    sat_tc = nullptr;
}

int sat_tc_save_data(satentry_t *entry, const vbuf_t *value)
{
    std::lock_guard<std::mutex> handle(sat_tc_handle_lock);
    if (sat_tc == nullptr || entry == nullptr || entry->uuid == nullptr)
        return -1;
    mutex_lock(sat_tc_lock);
    bool ok = tc_put(sat_tc, entry->uuid, SAT_UUID_SIZE, vbuf_notnull(value), vbuf_length(value));
    mutex_unlock(sat_tc_lock);
    if (!ok) {
        xlog(XLOG_FAC_SAT | XLOG_ERROR, "%s: could not save sat from `%s' to `%s'\n", __func__,
             vbuf_notnull(&entry->sourceaddr),
             entry->list != nullptr ? vbuf_notnull(&entry->list->destaddr) : "");
        return -1;
    }
    entry->flags |= SATENTRY_IN_TC;
    return 0;
}

void sat_tc_remove_entry(satentry_t *entry)
{
    if (entry == nullptr || !(entry->flags & SATENTRY_IN_TC) || entry->uuid == nullptr)
        return;
    std::lock_guard<std::mutex> handle(sat_tc_handle_lock);
    if (sat_tc != nullptr) {
        mutex_lock(sat_tc_lock);
        if (!tchdbout(sat_tc, entry->uuid, SAT_UUID_SIZE) && tchdbecode(sat_tc) != TCENOREC)
            xlog(XLOG_FAC_SAT | XLOG_ERROR, "%s: could not remove sat\n", __func__);
        mutex_unlock(sat_tc_lock);
    }
    entry->flags &= ~SATENTRY_IN_TC;
}

void sat_tc_remove_if_empty(void)
{
    std::lock_guard<std::mutex> handle(sat_tc_handle_lock);
    tc_close_and_remove_empty(&sat_tc, &sat_tc_lock, SAT_DB_NAME);
}

// Loads the hash file into the pools; when a record was dropped, the file is made anew
// from the pools so that the dropped ones leave it.
static int sat_tc_load(int existing_only)
{
    std::vector<std::pair<std::string, std::string>> records;
    {
        std::lock_guard<std::mutex> handle(sat_tc_handle_lock);
        if (sat_tc == nullptr && sat_tc_open(existing_only) != 0)
            return -1;
        if (sat_tc == nullptr)
            return 0;
        // Read first: joining an entry saves it again, which must not run inside the walk.
        mutex_lock(sat_tc_lock);
        uint64_t stored = tchdbrnum(sat_tc);
        tchdbiterinit(sat_tc);
        int ksiz = 0;
        while (char *key = static_cast<char *>(tchdbiternext(sat_tc, &ksiz))) {
            int vsiz = 0;
            char *value = static_cast<char *>(tchdbget(sat_tc, key, ksiz, &vsiz));
            records.emplace_back(std::string(key, (size_t)ksiz),
                                 value != nullptr ? std::string(value, (size_t)vsiz) : std::string());
            free(value);
            free(key);
        }
        mutex_unlock(sat_tc_lock);
        // Fewer records than the header counts: the file is damaged, and written anew it
        // would lose the entries the walk did not reach.
        if (records.size() < stored && !spool_readonly) {
            xlog(XLOG_FAC_SAT | XLOG_ERROR, "%s: `" SAT_DB_NAME ".hdb' holds %llu records but "
                 "only %zu could be read; the file is left as it is\n", __func__,
                 (unsigned long long)stored, records.size());
            return -1;
        }
    }
    time_t now = time(nullptr);
    int dropped = 0;
    for (const auto &record : records)
        if (sat_add_loaded(record.first.data(), (int)record.first.size(), record.second.data(),
                           (int)record.second.size(), SATENTRY_IN_TC, now) != 0)
            dropped++;
    periodic_log(nullptr, nullptr);
    if (dropped == 0)
        return 0;
    if (spool_readonly) {
        xlog(XLOG_FAC_SAT | XLOG_WARNING, "%s: %d records dropped, they stay in `" SAT_DB_NAME
             ".hdb'\n", __func__, dropped);
        return 0;
    }
    int result;
    {
        std::lock_guard<std::mutex> handle(sat_tc_handle_lock);
        mutex_lock(sat_tc_lock);
        result = tc_recreate(SAT_DB_NAME, &sat_tc);
        mutex_unlock(sat_tc_lock);
    }
    xlog(XLOG_FAC_SAT | XLOG_INFO, "%s: %d records dropped, `" SAT_DB_NAME "' written anew\n",
         __func__, dropped);
    if (result == 0)
        satpools_persistall();
    return result;
}

int sat_tc_loadall(void)
{
    return sat_tc_load(1);
}

// ---- LevelDB -------------------------------------------------------------------------------

static leveldb_t *sat_ldb = nullptr;

int sat_leveldb_init(void)
{
    xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: enter\n", __func__);
    {
        std::lock_guard<std::mutex> handle(sat_tc_handle_lock);
        if (sat_tc_open(1) != 0)
            return -1;
    }
    if (sat_ldb == nullptr)
        sat_ldb = ldb_open(SAT_DB_NAME);
    return sat_ldb != nullptr ? 0 : -1;
}

void sat_leveldb_shutdown(void)
{
    sat_tc_shutdown();
    xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: enter with db at %p\n", __func__, (void *)sat_ldb);
    ldb_close(sat_ldb);
    sat_ldb = nullptr;
}

int sat_leveldb_save_data(satentry_t *entry, const vbuf_t *value)
{
    if (sat_ldb == nullptr || entry == nullptr || entry->uuid == nullptr)
        return -1;
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: save entry from `%s' to `%s' with %d bytes of data\n",
         __func__, vbuf_notnull(&entry->sourceaddr),
         entry->list != nullptr ? vbuf_notnull(&entry->list->destaddr) : "", vbuf_length(value));
    if (ldb_update_record3(sat_ldb, reinterpret_cast<const char *>(entry->uuid), SAT_UUID_SIZE,
                           vbuf_notnull(value), vbuf_length(value)) != 0)
        return -1;
    entry->flags |= SATENTRY_IN_LEVELDB;
    return 0;
}

void sat_leveldb_remove_entry(satentry_t *entry)
{
    if (entry == nullptr)
        return;
    if ((entry->flags & SATENTRY_IN_TC) && !spool_readonly) {
        sat_tc_remove_entry(entry);
        sat_tc_remove_if_empty();
    }
    if ((entry->flags & SATENTRY_IN_LEVELDB) && entry->uuid != nullptr) {
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: remove entry\n", __func__);
        if (ldb_update_record3(sat_ldb, reinterpret_cast<const char *>(entry->uuid), SAT_UUID_SIZE,
                               nullptr, 0) == 0)
            entry->flags &= ~SATENTRY_IN_LEVELDB;
    }
}

static int sat_leveldb_load_one(const char *key, size_t keylen, const char *value, size_t valuelen,
                                time_t now, void *)
{
    if (keylen > (size_t)INT32_MAX || valuelen > (size_t)INT32_MAX)
        return 1;
    sat_add_loaded(key, (int)keylen, value, (int)valuelen, SATENTRY_IN_LEVELDB, now);
    return 1;
}

int sat_leveldb_loadall(void)
{
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: enter\n", __func__);
    if (sat_ldb == nullptr && sat_leveldb_init() != 0)
        return -1;
    if (sat_tc_load(1) != 0)
        return -1;
    sat_tc_remove_if_empty();
    int walked = ldb_foreach_all(sat_ldb, sat_leveldb_load_one, nullptr);
    periodic_log(nullptr, nullptr);
    if (walked < 0 && !spool_readonly) {
        xlog(XLOG_FAC_SAT | XLOG_ERROR, "%s: `%s' could not be read whole; the database is left "
             "as it is\n", __func__, SAT_DB_NAME);
        return -1;
    }
    return 0;
}

// ---- Entry spool files ---------------------------------------------------------------------

int sat_file_remove(satentry_t *entry)
{
    if (!persistfiles || entry == nullptr || entry->filename == nullptr)
        return 0;
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: using filename %s\n", __func__, entry->filename);
    dirinfo_unlink(entry->dirinfo, entry->filename);
    kax_free(entry->filename);
    entry->filename = nullptr;
    return 0;
}

void satentry_load(satpool_t *pool, const char *path, time_t now)
{
    static const char fn[] = "satentry_load";
    FILE *fp = path != nullptr ? fopen(path, "r") : nullptr;
    if (fp == nullptr) {
        xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: could not open SAT entry file %s\n", fn,
             path != nullptr ? path : "");
        return;
    }
    static const struct {
        const char *key;
        vbuf_t satentry_t::*member;
    } texts[] = {{"sourceaddr", &satentry_t::sourceaddr}, {"sat", &satentry_t::sat_sourceaddr},
                 {"username", &satentry_t::username},     {"reference", &satentry_t::reference},
                 {"messageid", &satentry_t::messageid},   {"origdestaddr", &satentry_t::destaddr}};
    static const struct {
        const char *key;
        vbuf_t *satentry_t::*member;
    } optional[] = {{"references", &satentry_t::references},
                    {"route", &satentry_t::route},
                    {"sourcefullname", &satentry_t::sourcefullname},
                    {"destfullname", &satentry_t::destfullname},
                    {"subject", &satentry_t::subject}};
    satentry_t *entry = satentry_create();
    std::string poolname, destkey;
    vbuf_t line;
    vbuf_init0(&line);
    while (vbuf_gets(&line, fp) >= 0) {
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: read: %s\n", fn, vbuf_notnull(&line));
        std::string text(vbuf_notnull(&line), (size_t)vbuf_length(&line));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        size_t colon = text.find(": ");
        if (colon == std::string::npos)
            continue;
        std::string key = text.substr(0, colon), value = text.substr(colon + 2);
        if (key == "poolname") {
            poolname = value;
        } else if (key == "destaddr") {
            destkey = value;
        } else if (key == "origmessage") {
            std::string bytes;
            if (hex_decode_exact(value, &bytes)) {
                vbuf_destroy(entry->origmessage);
                entry->origmessage = vbuf_createbuf2(bytes.data(), (int)bytes.size());
            }
        } else if (key == "origmessage_charset") {
            entry->origmessage_charset = (int32_t)strtol(value.c_str(), nullptr, 10);
        } else if (key == "expire") {
            entry->expire = (time_t)strtoll(value.c_str(), nullptr, 10);
        } else {
            for (const auto &t : texts)
                if (key == t.key) {
                    vbuf_init(&(entry->*t.member));
                    vbuf_append2(&(entry->*t.member), value.data(), (int)value.size());
                }
            for (const auto &t : optional)
                if (key == t.key) {
                    vbuf_destroy(entry->*t.member);
                    entry->*t.member = vbuf_createbuf2(value.data(), (int)value.size());
                }
        }
    }
    vbuf_freeptr(&line);
    fclose(fp);
    if (!poolname.empty() && (pool == nullptr || poolname != pool->name))
        pool = satpool_find(poolname.c_str());
    if (pool != nullptr) {
        entry->flags |= SATENTRY_IN_SPOOL;
        sat_add_entry(pool, destkey.c_str(), entry, now);
    } else {
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: can't find SAT pool %s wanted in file %s\n", fn,
             poolname.c_str(), path);
        satentry_free(entry);
    }
    if (!spool_readonly && unlink(path) != 0 && errno != ENOENT)
        xlog(XLOG_FAC_SAT | XLOG_ERROR, "%s: could not delete %s: %s\n", fn, path, strerror(errno));
    periodic_log("loaded SAT entry", nullptr);
}
