// The message store: a copy of every queued message, so that the queues survive a restart.
// Callers use the dispatchers (qe_db_save, qe_db_remove ...); each calls the slot of the
// backend selected at start (qe_db_setbackend, store/backend.h). An empty slot gives 0,
// NULL or nothing.
//
// Backends: the Tokyo Cabinet hash file "<spool>/qe.hdb", the LevelDB database
// "<spool>/leveldb/qe" (which also reads and drains an old "qe.hdb"), and a named service
// (its functions are store/services.h). Record: key the message id text; value the
// connector's name, a NUL byte, then the message as storage_pack_qe writes it.
//
// Every message remembers where it has a copy (QE_FLAG_STORED_TC, QE_FLAG_STORED_LEVELDB,
// QE_FLAG_STORED_SERVICE); removal asks only those backends. QE_FLAG_NOSAVE messages are
// never written.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "store/backend.h"

struct QE;
struct connector_t;
struct connectorchild_t;
struct qe_match_t;
struct reroute_arg_t;
struct vbuf_t;

// What the loader does with one rebuilt message: it takes the message over. name is the
// connector stored with it ("" for none).
typedef void (*qe_load_func_t)(QE *qe, const char *name, void *arg);
// What qe_db_pack_and_store hands the packed record to; 0 or -1.
typedef int (*qe_store_func_t)(connector_t *connector, QE *qe, vbuf_t *value);
// A test of qe_db_collect: 1 when the message belongs in the collection.
typedef int (*qe_collect_func_t)(QE *qe, void *arg);

// ---- The backend vector, in slot order ---------------------------------------------------
// Filled once at start by the setter, read without locks. Before any selection the slots
// hold what selecting Tokyo Cabinet puts there. Tests may fill slots of their own.
extern int (*qe_db_backend_init)(void);
extern void (*qe_db_backend_shutdown)(void);
extern int (*qe_db_backend_save)(connector_t *connector, QE *qe, vbuf_t *work);
extern int (*qe_db_backend_remove)(QE *qe, int flag);
extern void (*qe_db_backend_release)(QE *qe);
extern int (*qe_db_backend_loadall)(void);
extern void (*qe_db_backend_cleanup)(void);
extern int (*qe_db_backend_export)(FILE *file);
extern QE *(*qe_db_backend_next)(connectorchild_t *cc, qe_match_t *match);
extern int (*qe_db_backend_queuesize)(connector_t *connector);
extern int (*qe_db_backend_queuesize_cc)(connectorchild_t *cc);
extern int (*qe_db_backend_collect)(connectorchild_t *cc, qe_collect_func_t func,
                                    const char *connector, const char *username,
                                    qe_match_t *match);
extern QE *(*qe_db_backend_extractid)(connector_t *connector, void *node);
extern QE *(*qe_db_backend_find)(qe_match_t *match);
extern int (*qe_db_backend_move)(connectorchild_t *cc, void *arg);
extern int (*qe_db_backend_clear)(void);
extern int (*qe_db_backend_expire)(void);
extern int (*qe_db_backend_reroute)(reroute_arg_t *arg);

// ---- Dispatchers -------------------------------------------------------------------------

// Open, load into the connectors' queues, and close. A non-zero result of qe_db_init or
// qe_db_loadall stops start-up. REQUIRES: the connectors exist (loading queues on them).
int qe_db_init(void);
int qe_db_loadall(void);
void qe_db_shutdown(void);
// The backend's clean-up of old records, when it has one.
void qe_db_cleanup(void);
// Writes every stored message (and the orphans) as XML. Only reads the store.
int qe_export(FILE *file);

// 1 when queued messages live in the connectors' memory queues (file backends), 0 when
// the store holds them (a service).
int qe_db_queue_internally(void);
// Saves the message as queued on connector (NULL: none, it loads as an orphan). work
// receives the packed record (NULL: a buffer of this call). 0 once durable, or -1 when not
// saved (a backend without a staged form: its own result); a QE_FLAG_NOSAVE message gives
// 0 unwritten.
int qe_db_save(connector_t *connector, QE *qe, vbuf_t *work);
// Group commit: a staged save is written by the next group write, which makes every save
// staged before it durable with one sync, so that concurrent savers share it; qe_db_save
// is a staged save and its wait. Stages the save of qe: 0 with *ticket set, or -1 when it
// could not be staged (nothing written, *ticket untouched). A QE_FLAG_NOSAVE message gives
// 0 and a ticket that is durable already.
//   LevelDB: the record joins the open group of the database (store/ldb.h). Tokyo Cabinet:
// the record is put at once, unsynced; the next sync covers it. A backend without a staged
// form (a service, or a save slot filled by a test) saves at once and gives a ticket that
// is done. The stored flag is set when staged, so that a removal reaches the store and is
// ordered behind the staged put (a removal before the put is written joins the next group
// and waits for it). A message the hash file still holds is saved to LevelDB at once (the
// old copy may go only when the new one is durable).
typedef uint64_t qe_db_ticket_t;
int qe_db_save_staged(connector_t *connector, QE *qe, vbuf_t *work, qe_db_ticket_t *ticket);
// Waits until the group write that holds the ticket's save is done, joining it as its
// leader or as a follower: 0 when the save is durable, -1 when that write failed (every
// save of its group failed with it; the message keeps its stored flag, and a removal of
// it is harmless) or the ticket is none of the open store.
//   Order: groups of one store are written in staging order, so once the wait for a ticket
// has returned, every ticket staged before it on the same store is decided too and its
// wait returns at once. The result is that of the given ticket only: a caller that staged
// several saves waits for the last and then asks each earlier ticket for its own result,
// which then costs no waiting. (Only after thousands of failed groups since it was staged
// is an old ticket reported failed without knowing: refused, never wrongly accepted.)
int qe_db_save_wait(qe_db_ticket_t ticket);
// Bulk saves (a stop's flush, a reroute, an import): between qe_db_batch_begin and
// qe_db_batch_end, qe_db_save on the calling thread only stages its save and gives 0, and
// the end waits once for all of them, so that a whole queue costs a few syncs instead of
// one each. Only for messages no peer is waiting to hear "accepted" for: until the end a
// message so saved may not be durable yet (one saved before keeps its old record until
// then). Batches nest; the outermost end waits. The end logs each save the store refused
// and gives their number (0: all durable). Other threads' saves are not affected.
void qe_db_batch_begin(void);
int qe_db_batch_end(void);
// Removes the stored copy; only when the message has a stored flag (else 0). flag is
// handed to the backend.
int qe_db_remove(QE *qe, int flag);
// Between these two, removals from the LevelDB store on the calling thread are written
// together at the outermost end (or every 64): the records stay readable until then, and
// one that cannot be removed is loaded and sent again at the next start. A save of an id
// whose removal waits writes the removal first. Other threads are not affected.
void qe_db_removals_begin(void);
void qe_db_removals_end(void);
// Gives up the in-memory copy of a message the store now holds.
void qe_db_release(QE *qe);
// The next stored message that the criteria accept, now the caller's; NULL for none.
QE *qe_db_next(connectorchild_t *cc, qe_match_t *match);
// Messages of the connector, or of the instance's user, held in the store.
int qe_db_queuesize(connector_t *connector);
int qe_db_queuesize_cc(connectorchild_t *cc);
// The store's side of listing, extraction by id, search, move, clearing, expiry and
// reroute. No backend of this system holds them: 0 or NULL.
int qe_db_collect(connectorchild_t *cc, qe_collect_func_t func, const char *connector,
                  const char *username, qe_match_t *match);
QE *qe_db_extractid(connector_t *connector, void *node);
QE *qe_db_find(qe_match_t *match);
int qe_db_move(connectorchild_t *cc, void *arg);
int qe_db_clear(void);
int qe_db_expire(void);
int qe_db_reroute(reroute_arg_t *arg);

// ---- Helpers (also used by the reassembly and the service store) -------------------------

// Gives the message the next message id when it has none. 0 also when it had one; -1
// when no id could be made.
int qe_db_getid(QE *qe);
// Gives a message read back from a store or the queue file the id text it was saved under,
// a UUID included, with a queue number of its own. -1 for an empty id or one too long.
int qe_db_setid(QE *qe, const char *id, int len);
// Builds the record value (connector name, NUL, packed message) into value and calls
// store. -1 without calling it when the message has no id.
int qe_db_pack_and_store(connector_t *connector, QE *qe, vbuf_t *value, qe_store_func_t store);
// Rebuilds a message created now from a record value; the caller's, or NULL when the
// value does not rebuild. *name (when given) gets the connector name, borrowed from value.
QE *qe_db_unpack_qe(const char *value, int len, const char **name);
// Rebuilds a message from a record (its id from the key), adds flags to it and hands it
// to func. 0, or -1 when it does not rebuild (nothing handed on).
int qe_db_add_from_data(const char *key, int keylen, const char *value, int len,
                        qe_load_func_t func, void *arg, int flags);
// The two halves of qe_db_add_from_data around the rebuild: whether a record's key can be
// a message's id (a key with a NUL is logged), and handing qe (taken; rebuilt from the
// record, name borrowed from its value) with its id from the key and flags added to func.
bool qe_db_key_usable(const char *key, int keylen);
void qe_db_hand_over(QE *qe, const char *name, const char *key, int keylen,
                     qe_load_func_t func, void *arg, int flags);
// Saves every queued message of every connector still configured: the last non-zero
// save result, else 0.
int qe_db_save_all(void);

// ---- Backends ----------------------------------------------------------------------------

int qe_tc_init(void);
void qe_tc_shutdown(void);
int qe_tc_save(connector_t *connector, QE *qe, vbuf_t *work);
int qe_tc_remove(QE *qe, int flag);
int qe_tc_loadall(void);
int qe_tc_export(FILE *file);
// Deletes the hash file when it holds no records (the LevelDB backend drains it).
void qe_tc_remove_if_empty(void);

int qe_leveldb_init(void);
void qe_leveldb_shutdown(void);
int qe_leveldb_save(connector_t *connector, QE *qe, vbuf_t *work);
int qe_leveldb_remove(QE *qe, int flag);
int qe_leveldb_loadall(void);
int qe_leveldb_export(FILE *file);
