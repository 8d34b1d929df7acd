// SMSC timestamps: a map from destination to its last stamp and a list of the same entries
// in stamp order, so that trimming takes old ones from the front.
#include "store/scts.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <unordered_map>

#include "runtime/listtype.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/xtime.h"
#include "store/backend.h"

// One allocation: the stamp, then the destination as text with its terminator. The length
// is kept because an address read from the network may hold a NUL; the trim list must
// still tell two such destinations apart.
struct scts_entry_t {
    time_t scts;
    size_t len;
    char destaddr[1];
};

static std::unordered_map<std::string, scts_entry_t *> *scts_map;
static list_t *scts_list; // owns the entries
static mutex_t *scts_mutex;

scts_init_func_t scts_db_backend_init = scts_tc_init;
scts_shutdown_func_t scts_db_backend_shutdown = scts_tc_shutdown;
scts_for_func_t scts_db_backend_for = scts_tc_for;
scts_trim_func_t scts_db_backend_trim = scts_tc_trim;
scts_clear_func_t scts_db_backend_clear = nullptr;

static time_t scts_clock_wall(void)
{
    return xgetsecs2("scts_tc_trim");
}

time_t (*scts_clock)(void) = scts_clock_wall;

void scts_db_setbackend(backend_t backend)
{
    if (backend != BACKEND_TC && backend != BACKEND_LEVELDB)
        return;
    scts_db_backend_init = scts_tc_init;
    scts_db_backend_shutdown = scts_tc_shutdown;
    scts_db_backend_for = scts_tc_for;
    scts_db_backend_trim = scts_tc_trim;
    scts_db_backend_clear = nullptr;
}

int scts_db_init(void)
{
    return scts_db_backend_init != nullptr ? scts_db_backend_init() : 0;
}

time_t scts_db_for(const vbuf_t *destaddr, time_t now)
{
    return scts_db_backend_for != nullptr ? scts_db_backend_for(destaddr, now) : 0;
}

void scts_db_trim(void)
{
    if (scts_db_backend_trim != nullptr)
        scts_db_backend_trim();
}

void scts_db_shutdown(void)
{
    if (scts_db_backend_shutdown != nullptr)
        scts_db_backend_shutdown();
}

void scts_db_clear(void)
{
    if (scts_db_backend_clear != nullptr)
        scts_db_backend_clear();
}

// Stamp first, then destination: a total order, so that extracting an entry by itself
// finds that entry and no other.
static int scts_entry_compare(const void *item, const void *key)
{
    auto *a = static_cast<const scts_entry_t *>(item);
    auto *b = static_cast<const scts_entry_t *>(key);
    if (a->scts != b->scts)
        return a->scts < b->scts ? -1 : 1;
    int c = memcmp(a->destaddr, b->destaddr, a->len < b->len ? a->len : b->len);
    if (c != 0)
        return c;
    return a->len == b->len ? 0 : (a->len < b->len ? -1 : 1);
}

static void scts_entry_free(void *item)
{
    kax_free(item);
}

int scts_tc_init(void)
{
    if (scts_mutex != nullptr)
        return 0;
    scts_list = list_create(LISTTYPE_AVL_KELTO, scts_entry_compare, scts_entry_free);
    if (scts_list == nullptr)
        return -1;
    scts_map = new std::unordered_map<std::string, scts_entry_t *>();
    scts_mutex = mutex_create();
    return 0;
}

void scts_tc_shutdown(void)
{
    xlog(XLOG_DEBUG2, "%s: enter scts_map at %p\n", "scts_tc_shutdown", (void *)scts_map);
    if (scts_mutex == nullptr)
        return;
    // A caller still inside finishes first.
    mutex_lock(scts_mutex);
    mutex_unlock(scts_mutex);
    mutex_destroy(scts_mutex);
    scts_mutex = nullptr;
    list_destroy(scts_list);
    scts_list = nullptr;
    delete scts_map;
    scts_map = nullptr;
}

time_t scts_tc_for(const vbuf_t *destaddr, time_t now)
{
    static const char fn[] = "scts_tc_for";
    // Not open (before start-up or after shutdown): nothing to remember the stamp in.
    if (scts_mutex == nullptr)
        return now;
    std::string key(vbuf_notnull(destaddr), (size_t)vbuf_length(destaddr));
    time_t stamp = now;

    mutex_lock(scts_mutex);
    auto found = scts_map->find(key);
    if (found != scts_map->end()) {
        scts_entry_t *old = found->second;
        list_extract(scts_list, old);
        if (old->scts >= now) {
            stamp = old->scts + 1;
            xlog(XLOG_DEBUG2, "%s: moving to scts %ld for %s\n", fn, (long)stamp, key.c_str());
        }
        kax_free(old);
    }
    xlog(XLOG_DEBUG, "%s: destaddr %s gets scts %ld\n", fn, key.c_str(), (long)stamp);

    auto *entry =
        static_cast<scts_entry_t *>(kax_malloc(offsetof(scts_entry_t, destaddr) + key.size() + 1));
    entry->scts = stamp;
    entry->len = key.size();
    memcpy(entry->destaddr, key.data(), key.size());
    entry->destaddr[key.size()] = '\0';
    (*scts_map)[key] = entry;
    list_insert(scts_list, entry);
    mutex_unlock(scts_mutex);
    return stamp;
}

void scts_tc_trim(void)
{
    // The main loop calls this every second: an empty store costs neither clock nor lock.
    if (list_size(scts_list) == 0)
        return;
    time_t now = scts_clock();
    xlog(XLOG_DEBUG2, "%s: trimming UCP scts list, size %d, now is %ld\n", "scts_tc_trim",
         list_size(scts_list), (long)now);
    mutex_lock(scts_mutex);
    scts_entry_t *entry;
    while ((entry = static_cast<scts_entry_t *>(list_extractfirst(scts_list))) != nullptr) {
        if (entry->scts > now - 2) {
            list_insert(scts_list, entry);
            break;
        }
        scts_map->erase(std::string(entry->destaddr, entry->len));
        kax_free(entry);
    }
    mutex_unlock(scts_mutex);
}
