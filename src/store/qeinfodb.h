// The message status store: per message id a small status record (status, start time,
// user) that the route log keeps when it is not kept in SQL, so that queries by id can be
// answered. The store holds at most a configured number of records; trimming removes the
// oldest ones.
//
// Two backends, chosen once at start (qeinfo_db_setbackend, store/backend.h):
// - Tokyo Cabinet: the B+tree file "qeinfo.bdb" in the spool directory, ordered by
//   qeinfo_compare, so that for decimal ids the first record is the oldest. Records of
//   other ids (UUIDs) have an order key beside them that gives their arrival, so that
//   trimming removes the oldest of them too, not the lowest.
// - LevelDB: the database "qeinfo", where the insertion order is a chain of keys beside
//   the records: "first" (oldest id), "next-<id>" (the id stored after <id>), "last"
//   (newest id). It also reads the B+tree file of an earlier run: a record found only
//   there moves to LevelDB when it next changes, and the old file is trimmed together with
//   LevelDB and deleted once empty.
//
// Record key: the message id as decimal text; value: storage_pack_qeinfo.
#pragma once
#include <ctime>

struct QE;
struct qeinfo_t;
typedef struct leveldb_t leveldb_t;
typedef struct leveldb_writebatch_t leveldb_writebatch_t;

// ---- Dispatchers -----------------------------------------------------------------------
// Each calls the slot of the selected backend; an empty slot gives 0 (or does nothing).

// Opens the store; non-zero stops the start.
int qeinfo_db_init(void);
void qeinfo_db_shutdown(void);
// Creates or updates the record of the message (its ID) with the status; the start time
// is taken from the message while the record has none, the user when the message has one
// (qeinfo_update). 0, or -1 when nothing was written (no id, no store, a write error).
int qeinfo_db_update(QE *qe, int status);
// Sets the status of an existing record; an id without record is left alone (0).
int qeinfo_db_set_status(const char *id, int status);
// 1 with info filled when the id has a record, else 0. REQUIRES: info initialised
// (qeinfo_init); its old content is released and replaced.
int qeinfo_db_find(const char *id, qeinfo_t *info);
// Keeps at most max records, removing the oldest. now is the start time of the message
// just added: at most one trim runs per second of it.
void qeinfo_db_trim(int max, time_t now);
// No backend fills this slot.
void qeinfo_db_clear(void);
// Between begin and end (nested: the outermost end) the thread's changes of the LevelDB
// store wait and are written together at the end, in one write. Lookups and changes from
// any thread see them meanwhile. Changes of the other backend are written at once.
void qeinfo_db_batch_begin(void);
void qeinfo_db_batch_end(void);

// ---- Backend vector --------------------------------------------------------------------
// Filled by qeinfo_db_setbackend before qeinfo_db_init; until then it holds the Tokyo
// Cabinet functions. Written only during start, read without a lock.
extern int (*qeinfo_backend_init)(void);
extern void (*qeinfo_backend_shutdown)(void);
extern int (*qeinfo_backend_update)(QE *qe, int status);
extern int (*qeinfo_backend_set_status)(const char *id, int status);
extern int (*qeinfo_backend_find)(const char *id, qeinfo_t *info);
extern void (*qeinfo_backend_trim)(int max, time_t now);
extern void (*qeinfo_backend_clear)(void);

// ---- Tokyo Cabinet backend -------------------------------------------------------------
// The file is used under one mutex. Without an open file every operation does nothing.
int qeinfo_tc_init(void);
void qeinfo_tc_shutdown(void);
int qeinfo_tc_update(QE *qe, int status);
int qeinfo_tc_set_status(const char *id, int status);
int qeinfo_tc_find(const char *id, qeinfo_t *info);
void qeinfo_tc_trim(int max, time_t now);
// Closes and deletes the file when it holds no records.
void qeinfo_tc_remove_if_empty(void);

// ---- LevelDB backend -------------------------------------------------------------------
// Every change writes its keys (the record, and for a record new to LevelDB its link and
// "last") in one batch, so that a failed write leaves nothing of it. No lock covers a whole
// change: one lock per stripe of ids over reading and writing back a record, a short lock
// over linking a new record, and one trim at a time; lookups read without a lock.
int qeinfo_leveldb_init(void);
void qeinfo_leveldb_shutdown(void);
int qeinfo_leveldb_update(QE *qe, int status);
int qeinfo_leveldb_set_status(const char *id, int status);
int qeinfo_leveldb_find(const char *id, qeinfo_t *info);
void qeinfo_leveldb_trim(int max, time_t now);
// The one write of a change's batch: 0, or -1 when the engine refused it (logged), and then
// nothing of the batch was written. Tests replace it to make writes fail.
extern int (*qeinfo_ldb_write)(leveldb_t *db, leveldb_writebatch_t *batch);
