// The delivery-report store: copies of the report engine's records (dlr_t), so that
// reports still pending survive a restart. The engine decides when a record is saved or
// removed and calls the dispatchers below; each calls the slot of the backend selected at
// start (dlr_db_setbackend, store/backend.h). An empty slot gives 0, NULL or nothing.
//
// Backends: the Tokyo Cabinet hash file "<spool>/dlr.hdb", compacted at every load
// through "<spool>/dlr-rebuild.hdb", and the LevelDB database "<spool>/leveldb/dlr",
// which also reads and drains an old "dlr.hdb". Record: key the record's id; value the
// record as storage_pack_dlr writes it. Lookups by keyword are the engine's own in-memory
// search for both backends (records are kept in memory, dlr_db_queue_internally is 1).
//
// Every record remembers where it has a copy (DLR_FLAG_STORED, DLR_FLAG_FROM_TC,
// DLR_FLAG_FROM_LEVELDB); removal asks only those backends. A stored record that does not
// decode is logged with its key and left where it is, never loaded and never deleted.
#pragma once
#include <cstdint>
#include <ctime>

#include "store/backend.h"

struct connectorchild_t;
struct dlr_t;
struct dlrfindarg_t;
struct dlr_query_t;
struct pbuf_t;
struct vbuf_t;

// ---- The backend vector, in slot order ---------------------------------------------------
// Filled once at start by the setter, read without locks. Before any selection the slots
// hold what selecting Tokyo Cabinet puts there. Tests may fill slots of their own.
extern int (*dlr_db_backend_init)(void);
extern void (*dlr_db_backend_shutdown)(void);
extern int (*dlr_db_backend_save)(dlr_t *dlr);
extern dlr_t *(*dlr_db_backend_extractbyid)(const char *id);
extern dlr_t *(*dlr_db_backend_extract)(dlrfindarg_t *arg, const char *keyword, int len);
extern int (*dlr_db_backend_remove)(dlr_t *dlr);
extern int (*dlr_db_backend_loadall)(int readonly);
extern void (*dlr_db_backend_cleanup)(void);
extern void (*dlr_db_backend_expire)(void);
extern void (*dlr_db_backend_delete)(dlr_query_t *query);
extern void (*dlr_db_backend_delete_for_user)(connectorchild_t *cc, pbuf_t *list);
extern void (*dlr_db_backend_clear)(void);
extern int (*dlr_db_backend_sync)(void);

// Where loading hands the records it read: the report engine's load filter and cache.
// Tests put functions of their own here.
struct dlr_db_loader_t {
    // 1 when the record may be loaded at now, else 0 (the record is then dropped).
    int (*allow_load)(dlr_t *dlr, time_t now);
    // Takes the record over.
    void (*cache_from_load)(dlr_t *dlr);
};
extern dlr_db_loader_t dlr_db_loader;

// ---- Dispatchers -------------------------------------------------------------------------

// Opens the selected backend: 0, or non-zero when the store cannot be used.
int dlr_db_init(void);
void dlr_db_shutdown(void);
// Writes the record (keyed by its id). On 0 the record is marked stored and unchanged; a
// failure (-1) changes no flag. 0 without writing when the slot is empty.
int dlr_db_save(dlr_t *dlr);
// dlr_db_save in three steps, so that the engine packs and writes a record without its
// lock, while the record is held (no other thread saves or frees it meanwhile):
// dlr_db_pack_record fills value with the record and the flags given (0, or -1 when it
// cannot be packed); dlr_db_put_record
// writes it under key and touches no record; dlr_db_record_saved marks the record stored
// as dlr_db_save does. Only when dlr_db_can_split says so (the LevelDB store is open);
// otherwise dlr_db_save.
int dlr_db_can_split(void);
int dlr_db_pack_record(dlr_t *dlr, int32_t flags, vbuf_t *value);
int dlr_db_put_record(const char *key, vbuf_t *value);
void dlr_db_record_saved(dlr_t *dlr);
// The engine's search of its keyword index; the caller holds the engine's lock. NULL when
// nothing matches. Borrowed: the engine holds the record.
dlr_t *dlr_db_extract(dlrfindarg_t *arg, const char *keyword, int len);
// Deletes the stored copy; only for a record marked stored (else 0).
int dlr_db_remove(dlr_t *dlr);
// Makes every save and removal made so far durable (a batch of the calling thread's
// written first): 0, -1 when that failed, or when a batch's write failed since the last
// sync. Saves outside a batch reach the system at once (a crash of the process loses
// none); this is for what must also
// survive the machine, before something else counts on it. Calls of several threads at
// once share one sync. The sync makes the message-id counter durable too; an empty slot
// syncs the counter alone.
int dlr_db_sync(void);
// Between begin and end (nested: the outermost end) the LevelDB store keeps the thread's
// saves and removals and writes them together, in one write, at the end, or earlier at a
// dlr_db_flush or dlr_db_sync of the thread. A save or removal by another thread meanwhile
// replaces the waiting one. Only then do they reach the system. The other backend writes
// at once.
void dlr_db_batch_begin(void);
void dlr_db_batch_end(void);
void dlr_db_flush(void);
// 1 inside such a batch of the LevelDB store: a save then waits in memory, with no write.
int dlr_db_in_batch(void);
// While on (nested), a batch that fills is not written: the thread holds the report
// engine's lock, and the write would keep every other thread's lookups waiting. The last
// off writes a batch that filled meanwhile.
void dlr_db_defer_flush(int on);
// Loads every stored record into the engine, dropping those the engine refuses; unless
// readonly they are also deleted from the store. 0, or non-zero when the store became
// unusable.
int dlr_db_loadall(int readonly);
// 1: records live in the engine's memory, the store keeps copies.
int dlr_db_queue_internally(void);
// Slots no backend of this system fills: NULL or nothing.
dlr_t *dlr_db_extractbyid(const char *id);
// The backend's clean-up of old records, when it has one (every expiry pass).
void dlr_db_cleanup(void);
void dlr_db_expire(void);
void dlr_db_delete(dlr_query_t *query);
void dlr_db_delete_for_user(connectorchild_t *cc, pbuf_t *list);
void dlr_db_clear(void);

// ---- Backends ----------------------------------------------------------------------------
// REQUIRES for the save and remove functions: the caller holds the record (or the engine's
// lock), since they set its flags.

int dlr_tc_init(void);
void dlr_tc_shutdown(void);
int dlr_tc_save(dlr_t *dlr);
int dlr_tc_remove(dlr_t *dlr);
int dlr_tc_loadall(int readonly);
// Deletes the hash file when it holds no records (the LevelDB backend drains it).
void dlr_tc_remove_if_empty(void);

int dlr_leveldb_init(void);
void dlr_leveldb_shutdown(void);
int dlr_leveldb_save(dlr_t *dlr);
int dlr_leveldb_remove(dlr_t *dlr);
int dlr_leveldb_loadall(int readonly);
int dlr_leveldb_sync(void);
