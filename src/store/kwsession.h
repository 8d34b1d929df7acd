// Keyword sessions: for a pair of source and destination address, where the last message
// that matched a keyword routing line went, so that the rest of the conversation follows it.
// All sessions live in one in-memory list (one session per pair); the backend selected at
// start (kwsession_db_setbackend, store/backend.h) keeps copies so that they survive a
// restart: the Tokyo Cabinet hash file "<spool>/kwsession.hdb" or the LevelDB database
// "<spool>/leveldb/kwsession", which also reads and drains an old "kwsession.hdb". Record:
// key the session's 16-byte uuid; value the session as storage_pack_kwsession writes it.
//
// A routing search holds the session it found (busy) until it gives it back. A held session
// is never freed: neither the expiry pass nor a lookup that finds it expired takes it out,
// and a new target given to it while held is swapped in, the old one staying valid until
// the last holder gives the session back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "runtime/vbuftype.h"

struct dirinfo_t;
struct routetarget_t;

// Bits of kwsession_t.flags: where copies are stored.
#define KWSESSION_IN_SPOOL 0x1
#define KWSESSION_IN_TC 0x2
#define KWSESSION_IN_LEVELDB 0x4

#define KWSESSION_UUID_SIZE 16

struct kwsession_t {
    int32_t id;             // carried through the XML export and import; 0 from routing
    int32_t lifetime;       // seconds a use extends the session by
    int32_t flags;          // KWSESSION_IN_*
    int32_t busy;           // routing searches holding it; never below 0
    time_t expires;         // wall-clock seconds
    routetarget_t *target;  // owned, may be NULL; read it through kwsession_target when listed
    dirinfo_t *dirinfo;     // spool node of the file it was read from; not owned
    char *filename;         // that spool file; owned, may be NULL
    vbuf_t sourceaddr;
    vbuf_t destaddr;
    unsigned char *uuid;    // 16 bytes, the store key; owned, NULL until first saved
};

// The wall clock of expiry and renewal; NULL reads time(). Tests set it.
extern time_t (*kwsession_clock)(void);

// ---- Records ---------------------------------------------------------------------------

// An empty session (all zero, empty address buffers), the caller's.
kwsession_t *kwsession_create0(void);
// A session for the pair, without target; the caller's.
kwsession_t *kwsession_create(const char *sourceaddr, const char *destaddr);
// With removeit set, first deletes the session's stored copies (kwsession_db_remove); then
// frees the session and its target. NULL is ignored.
void kwsession_free2(kwsession_t *session, int removeit);
void kwsession_free(kwsession_t *session);

// ---- Sessions ----------------------------------------------------------------------------

// Creates the session list and opens the backend; the backend's result.
int kwsessions_init(void);
// Loads the backend's records, then the legacy file "kwsessions.dat" of the configuration
// directory (deleted after reading); the backend's failure, else 0.
int kwsessions_load(void);
// Opens or refreshes the session of the pair with a copy of target and lifetime seconds;
// nothing when an address is missing.
void kwsession_add(const char *sourceaddr, const char *destaddr, const routetarget_t *target,
                   int lifetime);
// The pair's live session marked busy (borrowed until kwsession_update or
// kwsession_release gives it back), or NULL.
kwsession_t *kwsession_find(const char *sourceaddr, const char *destaddr);
// The target of a session the caller holds (kwsession_find); borrowed until the caller
// gives the session back, even when kwsession_add swaps in another one meanwhile.
routetarget_t *kwsession_target(kwsession_t *session);
// Renews the session's expiry by its lifetime (saving it when PERSISTFILES is on) and gives
// it back; NULL is ignored.
void kwsession_update(kwsession_t *session);
// Gives the session back without renewing it; NULL is ignored.
void kwsession_release(kwsession_t *session);
// Removes expired sessions that nobody holds, with their stored copies.
void kwsessions_expire(void);
// Saves every session when PERSISTFILES is off, frees them and closes the backend.
void kwsessions_shutdown(void);
// Writes every session as a <keywordsession> element of the XML export.
void kwsession_export(FILE *fp);
// Puts a loaded session into the list (taking it over). A target without connector or group
// drops the session (freed without touching the store): -1. Else 0.
int kwsessions_add_entry(kwsession_t *session);
// Reads one session spool file (handed over by the spool loader) into the list, saves the
// session to the store and deletes the file.
void kwsession_load(const char *path, dirinfo_t *dirinfo);
// Writes the session to the store (kwsession_db_save); 0 or -1. The caller holds the
// session or it is not listed.
int kwsession_save(kwsession_t *session);
// Saves every listed session; the last non-zero result, else 0.
int kwsessions_save_all(void);

// ---- The backend vector, in slot order -----------------------------------------------------
// Filled once at start by kwsession_db_setbackend, read without locks. Before any selection
// the slots hold what selecting Tokyo Cabinet puts there.
extern int (*kwsession_db_backend_init)(void);
extern void (*kwsession_db_backend_shutdown)(void);
extern void (*kwsession_db_backend_add)(const char *sourceaddr, const char *destaddr,
                                        const routetarget_t *target, int lifetime);
extern int (*kwsession_db_backend_save)(kwsession_t *session);
extern kwsession_t *(*kwsession_db_backend_find)(const char *sourceaddr, const char *destaddr);
extern void (*kwsession_db_backend_update)(kwsession_t *session);
extern void (*kwsession_db_backend_release)(kwsession_t *session);
extern int (*kwsession_db_backend_remove)(kwsession_t *session);
extern int (*kwsession_db_backend_loadall)(void);
extern int (*kwsession_db_backend_expire)(time_t now);
extern void (*kwsession_db_backend_cleanup)(void);
extern void (*kwsession_db_backend_clear)(void);

// ---- Dispatchers (an empty slot gives 0, NULL or nothing) ----------------------------------
int kwsession_db_init(void);
void kwsession_db_shutdown(void);
int kwsession_db_loadall(void);
void kwsession_db_add(const char *sourceaddr, const char *destaddr, const routetarget_t *target,
                      int lifetime);
kwsession_t *kwsession_db_find(const char *sourceaddr, const char *destaddr);
int kwsession_db_save(kwsession_t *session);
void kwsession_db_update(kwsession_t *session);
void kwsession_db_release(kwsession_t *session);
// Sessions removed.
int kwsession_db_expire(time_t now);
// The backend's clean-up of old records, when it has one (every expiry pass).
void kwsession_db_cleanup(void);
void kwsession_db_clear(void);
// Nothing: the sessions are exported by kwsession_export.
void kwsession_db_export(FILE *fp);
// Deletes the spool file (flag 1) and the backend's copies (flags 2 and 4); 0 or -1.
int kwsession_db_remove(kwsession_t *session);
// Rebuilds a session from a backend record (key: its 16-byte uuid) with the given flags and
// puts it into the list. -1 for a key that is no uuid or a value that does not decode.
int kwsession_db_add_from_data(const char *key, size_t keylen, const char *value, size_t len,
                               int flags);

// ---- Memory functions of both backends ----------------------------------------------------
void kwsession_add_internal(const char *sourceaddr, const char *destaddr,
                            const routetarget_t *target, int lifetime);
kwsession_t *kwsession_find_internal(const char *sourceaddr, const char *destaddr);
void kwsession_update_internal(kwsession_t *session);
void kwsession_release_internal(kwsession_t *session);
int kwsession_expire_internal(time_t now);

// ---- Backends ------------------------------------------------------------------------------
int kwsession_tc_init(void);
void kwsession_tc_shutdown(void);
int kwsession_tc_save(kwsession_t *session);
int kwsession_tc_remove(kwsession_t *session);
int kwsession_tc_loadall(void);
// Deletes the hash file when it holds no records (the LevelDB backend drains it).
void kwsession_tc_remove_if_empty(void);

int kwsession_leveldb_init(void);
void kwsession_leveldb_shutdown(void);
int kwsession_leveldb_save(kwsession_t *session);
int kwsession_leveldb_remove(kwsession_t *session);
int kwsession_leveldb_loadall(void);
