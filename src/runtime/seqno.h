// Message ids: a 64-bit number unique across restarts and across the gateway nodes of one
// installation (node × 10^15 + a counter), with its text form: the decimal number or,
// when UUID is on, a random UUID. The counter lives in the file "seqno2" in the spool
// directory, which holds a reserved limit written and synced ahead of use, once per
// window of IDWINDOW ids: every id handed out lies below the limit on disk, so a start
// after a crash continues above every id that may have been used. Counters of older
// installations (LevelDB "seqno", Tokyo Cabinet "seqno.hdb", plain "seqno" files) are
// read once and carried over. Only the daemon has message ids.
#pragma once
#include <cstddef>
#include <cstdint>

#include "store/backend.h"

struct dynconf3_t;

#define SEQNO_NODE_FACTOR INT64_C(1000000000000000)
#define SEQNO_MAX_NODEID 8999
// Size of the text buffer that xgetseqno fills.
#define SEQNO_TEXT_SIZE 40

// The schema version of the DBPROFILE database, -1 until known; UUID ids need 46.
extern int globalprofile_schema;

// The restart value of the counter given on the daemon's command line (--seqno); -1: none.
extern int64_t seqno_start;

// What qe_seqno_init reads from the configuration and the command line.
struct seqno_settings_t {
    int64_t nodeid;     // NODEID
    int64_t window;     // IDWINDOW
    int use_uuid;       // UUID
    int schema;         // the database's schema version
    backend_t backend;  // BACKEND_LEVELDB: a LevelDB counter is carried over
    int64_t restart;    // --seqno: the next id's counter; -1: none
};

// Sets up the counter at start: 0, or -1 when no id could be made safely (the counter
// file cannot be opened, read or written, or an older counter exists but cannot be read).
// backend is the store selected by BACKEND_SEQNO. Paths lie in the spool directory.
int qe_seqno_init(dynconf3_t *config, backend_t backend);
int qe_seqno_init2(const seqno_settings_t *settings);
// The next id into *id and its text (SEQNO_TEXT_SIZE bytes) into text; either may be
// NULL. 0, or -1 when the counter is not open or its reservation could not be written
// (no id is handed out then).
int xgetseqno(int64_t *id, char *text);
// Reserves n ids for the calling thread with at most one counter write, for a reader that
// knows how many messages its batch holds: its next n calls of xgetseqno take them without
// a write of their own. Ids stay unique and rise within the thread; ids of the thread's
// reservation that are never taken are skipped. 0, or -1 as for xgetseqno (nothing reserved).
int seqno_reserve(int64_t n);
// Syncs the counter's writes that were left unsynced (a reservation of seqno_reserve without
// IDWINDOW). Every store calls it before its own sync, so that no record carrying one of
// their ids is durable before them. 0, or -1 when the sync failed (the store's sync must
// then fail too; the next call tries again).
int seqno_sync(void);
// Tests: non-zero makes seqno_sync fail as a failed sync would.
extern int (*seqno_sync_fault)(void);

// A store of messages or reports can carry the counter in its own synced write instead of
// waiting for the counter's sync first: one sync then makes both its records and the
// limit above their ids durable. The store keeps the limit under this key, which is no
// message id.
#define SEQNO_CARRY_KEY "#seqno"
// Whether a store's key is SEQNO_CARRY_KEY, which walks of the store's records pass over.
inline bool seqno_is_carry_key(const void *key, size_t keylen)
{
    return keylen == sizeof SEQNO_CARRY_KEY - 1 &&
           __builtin_memcmp(key, SEQNO_CARRY_KEY, keylen) == 0;
}
// Before the store's synced write: the number of the counter's last unsynced write, with
// its limit as text into text (SEQNO_TEXT_SIZE bytes) for the SEQNO_CARRY_KEY record; 0
// when every write is synced (nothing to carry).
uint64_t seqno_carry(char *text);
// After the store's synced write that carried carry succeeded: those counter writes are
// durable.
void seqno_carried(uint64_t carry);
// At a store's open, before any id is handed out: the limit its SEQNO_CARRY_KEY record
// holds (len bytes of text); the counter goes on above it, and the counter file says so
// (synced) before this returns. 0, or -1 when the text is no limit or the counter could not
// be saved. Without an open counter (programs that hand out no id) nothing happens.
int seqno_floor(const char *text, size_t len);
// Saves and closes.
void qe_seqno_shutdown(void);

// NODEID, or 0 (logged) when it is above SEQNO_MAX_NODEID.
int get_nodeid(dynconf3_t *config);
int qe_seqno_get_nodeid(dynconf3_t *config);

int64_t seqno_nodeno(int64_t id);
int64_t seqno_nodemask(int64_t node);
