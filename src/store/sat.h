// Address-translation pools (sat.cpp): one pool per SATPOOL section, whose addresses replace
// the source address of messages, with the mappings (entries) that route the replies to
// those addresses back to the original senders. The entries live in memory per pool, one
// list per destination key, and are copied to the pool store (satdb.cpp), which loads them
// back at start, reads the entry spool files of older installations and writes the XML
// export. The entry record itself: satentry.cpp.
//
// Locks: a pool's lock, then one of its destination lists' lock; the store's own lock is
// taken inside both.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "runtime/tcmap.h"
#include "runtime/vbuftype.h"
#include "store/backend.h"

struct QE;
struct connectorchild_t;
struct dirinfo_t;
struct dynconf3_t;
struct list_t;
struct pbuf_t;
struct tree_t;
struct mutex_t;
struct satlist_t;
struct satpool_t;

// Bits of satentry_t.flags: where copies are stored.
#define SATENTRY_IN_SPOOL 0x1
#define SATENTRY_IN_TC 0x2
#define SATENTRY_IN_LEVELDB 0x4

// Bits of satpool_t.flags.
#define SATPOOL_THREADED 0x1
#define SATPOOL_QUOTEDREPLY 0x2
#define SATPOOL_IGNORE_DESTADDR 0x4
#define SATPOOL_RANDOM 0x8
#define SATPOOL_SOFTFAIL 0x10

// MGP result codes of sat_create and sat_restore.
#define SAT_RESULT_INVALID_DESTADDR 8   // a reply to a pool address that maps to nothing
#define SAT_RESULT_INVALID_SOURCEADDR 9 // a reply from an address that has no mapping
#define SAT_RESULT_NO_ADDRESS 17        // the pool has no address to give

// One mapping of a pool address to an original sender, for one destination. The optional
// texts are buffers that exist only when set.
struct satentry_t {
    int32_t id;                  // carried through the XML export and import
    int32_t flags;               // SATENTRY_IN_*
    int32_t origmessage_charset; // character code of origmessage when saved
    time_t expire;               // wall-clock second at which the mapping ends
    satlist_t *list;             // the owning list; not owned
    vbuf_t sourceaddr;           // the original source address
    vbuf_t sat_sourceaddr;       // the pool address given to the message
    vbuf_t reference;            // the message's id text
    vbuf_t username;             // the message's USERNAME
    vbuf_t *route;               // where replies are routed; owned, optional
    vbuf_t messageid;
    vbuf_t *references;          // owned, optional
    vbuf_t *origmessage;         // the message text in UTF-8; owned, optional
    vbuf_t *sourcefullname;      // owned, optional
    vbuf_t *destfullname;        // owned, optional
    vbuf_t *subject;             // owned, optional
    vbuf_t destaddr;             // the message's destination address
    dirinfo_t *dirinfo;          // spool node of the file it was read from; not owned
    char *filename;              // that spool file; owned, may be NULL
    unsigned char *uuid;         // 16 bytes, the store key; owned, NULL until first saved
};

// The mappings of one pool for one destination key.
struct satlist_t {
    int current;          // index in the pool's addresses where the next search starts
    satpool_t *pool;      // the owning pool
    vbuf_t destaddr;      // the destination key
    list_t *list_expires; // this list's entries by expiry; owns them
    mutex_t *lock;
};

// One pool, from its SATPOOL section.
struct satpool_t {
    int flags;             // SATPOOL_*
    int expire;            // lifetime of a mapping in seconds
    satpool_t *next;       // not used
    tree_t *entries;       // destination key -> satlist_t (owned)
    vbuf_t first_address;  // lowest and highest pool address (length, then bytes)
    vbuf_t last_address;
    pbuf_t *addresses;     // the pool addresses (char *, owned): sorted, or shuffled
    char *name;            // the section name
    mutex_t *lock;
    list_t *list_expires;  // every entry of the pool by expiry; owns none
    TCMAP *source_map;     // "<original source>/<destination key>" -> satentry_t *
    TCMAP *sat_map;        // "<pool address>/<destination key>" -> satentry_t *
};

// One restore: the instance, the message and the address buffers it works on.
struct satinfo_t {
    connectorchild_t *cc;
    QE *qe;
    vbuf_t *sourceaddr; // the lookup source
    vbuf_t *destaddr;   // the lookup address, a pool address until restored
    int rc;
};

// A walk over all entries: format 0 saves each to the store, 1 writes it as XML to fp.
struct satarg_t {
    list_t *list;         // not used by the walks
    time_t now;           // not used by the walks
    int format;
    FILE *fp;
    vbuf_t destaddr;      // destination key for an entry without list
    const char *poolname; // the pool being walked
};

// Gives a candidate address (text) and the argument: non-zero when it may be used.
typedef int (*sat_find_free_func_t)(void *arg, const char *address);

// The largest lifetime of any pool in seconds, for the spool clean-up.
extern int satpool_maxexpire;

// ---- Pools (sat.cpp) --------------------------------------------------------------------

// Creates the pool list on first use (then, with init_db, opens the pool store) and
// creates or updates a pool per SATPOOL section of dc3 (the current configuration when
// NULL). -1 when a section had an invalid ADDRESSRANGE, the store's failure when it did not
// open, else 0.
int satpool_createall(dynconf3_t *dc3, int init_db);
// The pool of that name (borrowed; the pool list owns it), or NULL; NULL for a NULL name.
satpool_t *satpool_find(const char *name);
// Gives the message a pool address as its source and remembers the original source: the
// pool is the user's or the connector's (SATPOOL_CREATE_IN, SATPOOL_CREATE). 0 when the
// address was replaced or nothing had to be done, SAT_RESULT_NO_ADDRESS when the pool had
// no address to give.
int sat_create(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *source, vbuf_t *dest);
// Maps a reply to a pool address back to the original sender (the connector's
// SATPOOL_LOOKUP_IN or SATPOOL_LOOKUP pools). 0, or SAT_RESULT_INVALID_DESTADDR /
// SAT_RESULT_INVALID_SOURCEADDR when the reply is in a pool's range but matches nothing
// (0 with SOFTFAIL).
int sat_restore(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *source, vbuf_t *dest);
// Removes expired mappings of all pools.
void satpools_expire(void);
// Saves every entry when PERSISTFILES is off, then shuts the pool store down.
void satpools_shutdown(void);
// Frees the pool list with every pool, list and entry.
void satpools_free(void);
typedef void (*sat_pool_func_t)(satpool_t *pool, void *arg);
// Calls func for every pool in section order.
void sat_for_all_pools(sat_pool_func_t func, void *arg);
// The number of pool addresses; 0 for NULL.
int satpool_size(const satpool_t *pool);
// Empties key and builds "<address>/<destination key>".
void sat_buildkey(vbuf_t *key, const char *address, const char *destkey);
// 1 when the address lies between the pool's first and last address: a shorter address
// is lower, addresses of one length compare by their bytes.
int satpool_contains(const satpool_t *pool, const char *address);
// Round-robin search for a usable address from index start, each index tried once: the
// index found (with *next the one after it), or -1.
int sat_find_free_number(connectorchild_t *cc, satpool_t *pool, int start, int *next,
                         sat_find_free_func_t func, void *arg);
// Helpers shared by the pools and their store. REQUIRES: the pool's lock.
// The destination key's list (borrowed), made when missing and create is set; else NULL.
satlist_t *sat_getlist_for(satpool_t *pool, const char *destkey, int create);
// A new list of the pool for the destination key, not yet in the pool's tree.
satlist_t *satlist_create(satpool_t *pool, const char *destkey);
// Frees the list with every entry in it.
void satlist_free(void *list);
// Expiry order: earlier first, then by identity, so no two entries compare equal.
int sat_expire_compare(const void *a, const void *b);
// Enters the entry (which has its list) into the pool's two maps / takes it out of those
// that map to it.
void sat_map_add(satpool_t *pool, satentry_t *entry);
void sat_map_drop(satpool_t *pool, satentry_t *entry);
// The entry that map has for "<address>/<destination key>", or NULL.
satentry_t *sat_map_find(TCMAP *map, const char *address, const char *destkey);
// Deletes the entry's spool file, takes it out of the pool's maps, out of the expiry list
// it has not left yet (from_expiry 0: its destination list's, 1: the pool's) and out of
// the store. The entry stays the caller's. REQUIRES: the pool's lock.
void satentry_remove(satentry_t *entry, int from_expiry);

// ---- The entry (satentry.cpp) -------------------------------------------------------------

// A zeroed entry with its embedded texts empty, the caller's (satentry_free).
satentry_t *satentry_create(void);
// Frees its texts, the optional buffers, the file name, the UUID and the record; NULL is
// ignored.
void satentry_free(satentry_t *entry);

// ---- The pool store (satdb.cpp) -----------------------------------------------------------

// Dispatchers to the selected backend's functions.
int sat_db_init(void);
void sat_db_shutdown(void);
// Loads every stored entry into its pool; 0 on success.
int sat_db_loadall(void);
// Gives a new pool its lists and maps / frees them with every entry.
void sat_db_pool_init(satpool_t *pool);
void sat_db_pool_clear(satpool_t *pool);
// Stores the entry (a UUID is made at its first save); 0 or -1. REQUIRES: the pool's lock.
int sat_db_save(satentry_t *entry);
int sat_db_save_data(satentry_t *entry, const vbuf_t *value);
void sat_db_remove(satentry_t *entry, int from_expiry);
void sat_db_remove_entry(satentry_t *entry);
void sat_db_expire(time_t now);
int sat_db_create(connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *source,
                  const char *destkey);
void sat_db_restore(connectorchild_t *cc, satpool_t *pool, satinfo_t *info, const char *sourcekey);
void sat_db_persist(satarg_t *arg);
int sat_db_add_if_new(satpool_t *pool, const char *destkey, satentry_t *entry);
void sat_db_clear(void);
void sat_db_export(void);

// The memory functions, the same for both backends.
void sat_tc_pool_init(satpool_t *pool);
void sat_tc_pool_clear(satpool_t *pool);
int sat_tc_save(satentry_t *entry);
void sat_tc_remove(satentry_t *entry, int from_expiry);
void sat_tc_expire(time_t now);
int sat_tc_create(connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *source,
                  const char *destkey);
void sat_tc_restore(connectorchild_t *cc, satpool_t *pool, satinfo_t *info, const char *sourcekey);
void sat_tc_persist(satarg_t *arg);
// Joins a loaded entry to its pool unless the pool address is mapped for the destination
// key already: 0, or -1 (the entry stays the caller's).
int sat_tc_add_if_new(satpool_t *pool, const char *destkey, satentry_t *entry);

// Tokyo Cabinet backend: the hash file "sat.hdb".
int sat_tc_init(void);
void sat_tc_shutdown(void);
int sat_tc_save_data(satentry_t *entry, const vbuf_t *value);
void sat_tc_remove_entry(satentry_t *entry);
int sat_tc_loadall(void);
void sat_tc_remove_if_empty(void);
// LevelDB backend: the database "sat", carrying over the entries of an old hash file.
int sat_leveldb_init(void);
void sat_leveldb_shutdown(void);
int sat_leveldb_save_data(satentry_t *entry, const vbuf_t *value);
void sat_leveldb_remove_entry(satentry_t *entry);
int sat_leveldb_loadall(void);

// Saves every entry of every pool to the store.
void satpools_persistall(void);
// Writes every entry as a <sat> element to fp, for the XML export.
void sat_export(FILE *fp);
// Reads one entry spool file into the pool it names (or pool, when it names none) and
// deletes the file.
void satentry_load(satpool_t *pool, const char *path, time_t now);
// One stored record: refused (-1) when the key is not a 16-byte UUID or the value does not
// unpack, or when the entry does not join its pool; 0 when it joined.
int sat_add_loaded(const char *key, int keylen, const char *value, int len, int flags, time_t now);
// Adds the entry to the named pool / to pool under the destination key when it may join
// and is new: 0. Otherwise the entry is freed: -1. The entry is no longer the caller's
// either way.
int sat_add_for_pool(const char *poolname, const char *destkey, satentry_t *entry, time_t now);
int sat_add_entry(satpool_t *pool, const char *destaddr, satentry_t *entry, time_t now);
// 1 when a loaded entry may join pool: all keys set, not expired, inside the pool's range.
int sat_entry_can_be_added(satpool_t *pool, const char *destkey, const satentry_t *entry,
                           time_t now);
// Deletes the entry's spool file when PERSISTFILES is on and it has one; 0.
int sat_file_remove(satentry_t *entry);
