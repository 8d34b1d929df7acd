// The keyword store's storage (the front is message/kwstore.h): records of packed entries
// under the keys the front builds. The dispatchers below call the slots of the backend
// selected at start (kwstore_db_setbackend, store/backend.h); the slots start empty, and an
// empty slot gives 0, NULL or nothing.
//
// Tokyo Cabinet: one hash file per generation, "<spool>/kwstore-1.hdb" the current file
// that new entries go to, "kwstore-2.hdb" and up older ones, read and updated but never
// added to. The current file is rotated into the older generations once it has reached
// KWSTORE_ROTATE_SIZE (checked after updates, at most every 5 seconds); a generation goes
// when it is older than KWSTORE_EXPIRES or beyond the count of files kept. Entries age
// only that way. A companion index file ("<file>.idx.sourcedest.lex") follows its file.
//
// LevelDB: the database "<spool>/leveldb/kwstore", no generations: each entry ages on its
// own, removed by the expiry passes once it is older than KWSTORE_EXPIRES (by the time it
// was made). Appends and updates of one key are serialised by a lock per stripe of keys, so
// that two threads adding to the same key never lose an entry.
#pragma once
#include <cstdint>
#include <ctime>

#include "store/backend.h"

struct dynconf3_t;
struct kwentry_t;
struct pbuf_t;
struct vbuf_t;

// ---- The backend vector, in slot order ---------------------------------------------------
// Filled once at start by the setter, read without locks. Tests may fill slots of their own.
extern int (*kwstore_db_backend_init)(void);
extern void (*kwstore_db_backend_shutdown)(void);
extern void (*kwstore_db_backend_refresh)(dynconf3_t *dc3);
extern int (*kwstore_db_backend_add)(kwentry_t *entry, const char *source_in,
                                     const char *dest_in, const char *kw_in, int use_source);
extern pbuf_t *(*kwstore_db_backend_get)(const char *source_in, const char *dest_in,
                                         const char *kw_in, int use_source);
extern void (*kwstore_db_backend_remove)(const char *source_in, const char *dest_in,
                                         const char *kw_in, int use_source);
extern void (*kwstore_db_backend_clear)(void);
extern void (*kwstore_db_backend_expire)(void);
extern pbuf_t *(*kwstore_db_backend_get_entries)(void *dbarg, const vbuf_t *key);
extern int (*kwstore_db_backend_update_record)(void *dbarg, const vbuf_t *key,
                                               const vbuf_t *record);

// ---- Dispatchers -------------------------------------------------------------------------

// Opens the selected backend: 0, or -1 when it cannot be used.
int kwstore_db_init(void);
void kwstore_db_shutdown(void);
// Re-reads the backend's settings (the rotation of the Tokyo Cabinet files).
void kwstore_db_refresh(dynconf3_t *dc3);
// Stores the entry under entry->key: appended when it has no kw_out, else it replaces the
// stored entry whose kw is kw_in. 0 success, -1 refused (KWSTORE_MAXENTRIES) or failed.
// The entry stays the caller's.
int kwstore_db_add(kwentry_t *entry, const char *source_in, const char *dest_in,
                   const char *kw_in, int use_source);
// Copies of the entries under the key of the addresses whose kw is kw_in (all of them for
// NULL): an array freeing them, or NULL.
pbuf_t *kwstore_db_get(const char *source_in, const char *dest_in, const char *kw_in,
                       int use_source);
// Does nothing with either backend.
void kwstore_db_remove(const char *source_in, const char *dest_in, const char *kw_in,
                       int use_source);
// The main loop calls expire on every expiry pass (LevelDB: ages entries; Tokyo Cabinet: an
// empty slot, its files age by rotation). clear: an empty slot with both backends.
void kwstore_db_expire(void);
void kwstore_db_clear(void);
// The entries stored under key in the file or database dbarg: an array freeing them, or
// NULL when there is none.
pbuf_t *kwstore_db_get_entries(void *dbarg, const vbuf_t *key);
// Puts record under key in dbarg, or deletes the key when record is NULL or empty. 0 or -1.
int kwstore_db_update_record(void *dbarg, const vbuf_t *key, const vbuf_t *record);

// ---- Tokyo Cabinet -----------------------------------------------------------------------
// Lock order: the current-file lock, then the older-files lock.

int kwstore_tc_init(void);
void kwstore_tc_shutdown(void);
// Reads KWSTORE_ROTATE_SIZE ("500M:5" when empty): the size in bytes with an optional unit
// letter, and after ":" the number of files kept (below 1: 1). A syntax error keeps
// 536870912 and 5.
void kwstore_tc_refresh(dynconf3_t *dc3);
int kwstore_tc_add(kwentry_t *entry, const char *source_in, const char *dest_in,
                   const char *kw_in, int use_source);
pbuf_t *kwstore_tc_get(const char *source_in, const char *dest_in, const char *kw_in,
                       int use_source);
void kwstore_tc_remove(const char *source_in, const char *dest_in, const char *kw_in,
                       int use_source);
// dbarg is a TCHDB.
pbuf_t *kwstore_tc_get_entries(void *dbarg, const vbuf_t *key);
int kwstore_tc_update_record(void *dbarg, const vbuf_t *key, const vbuf_t *record);
// Opens the current file (generation 1); exits the process (code 1) when it cannot be
// opened (the reason is logged at ERROR).
// REQUIRES: both locks, or no other thread in the store.
void kwstore_init_table(void);
// Runs cmd (kwstore_process_record) on the current file and then on the older ones, up to
// the first file where an entry with kw_in matched.
void kwstore_process_all(int cmd, const vbuf_t *key, const char *kw_in,
                         const kwentry_t *kwentry_in, pbuf_t **found);
// Rotates when the current file has reached the rotation size; does nothing when the last
// check was at most 4 seconds before now.
void kwstore_check_rotate(time_t now);
// Shifts generation i to i+1 from the highest down, deleting expired ones and those at or
// beyond the count kept. REQUIRES: both locks, the current file closed.
void kwstore_rotate_files(void);
// The rotation setting now in force.
int64_t kwstore_tc_rotate_size(void);
int kwstore_tc_rotate_count(void);

// ---- LevelDB -----------------------------------------------------------------------------

int kwstore_leveldb_init(void);
void kwstore_leveldb_shutdown(void);
void kwstore_leveldb_refresh(dynconf3_t *dc3);
int kwstore_leveldb_add(kwentry_t *entry, const char *source_in, const char *dest_in,
                        const char *kw_in, int use_source);
pbuf_t *kwstore_leveldb_get(const char *source_in, const char *dest_in, const char *kw_in,
                            int use_source);
void kwstore_leveldb_remove(const char *source_in, const char *dest_in, const char *kw_in,
                            int use_source);
// dbarg is a leveldb_t.
pbuf_t *kwstore_leveldb_get_entries(void *dbarg, const vbuf_t *key);
int kwstore_leveldb_update_record(void *dbarg, const vbuf_t *key, const vbuf_t *record);
// One expiry pass at the time now: removes the entries sent before now - KWSTORE_EXPIRES
// from a bounded number of records, going on where the last pass stopped; a record left
// without entries is deleted. REQUIRES: the caller is the only one running passes.
void kwstore_leveldb_expire_at(time_t now);
void kwstore_leveldb_expire(void);
