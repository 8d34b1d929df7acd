// Keyword sessions: routing decisions remembered per pair of addresses, kept in their own
// store. The session record (kwsession_t) is here with its create and free functions; the
// sessions live in memory only: nothing is loaded or saved yet.
#pragma once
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

struct kwsession_t {
    int32_t id;             // carried through the XML export and import; 0 from routing
    int32_t lifetime;       // seconds a use extends the session by
    int32_t flags;          // KWSESSION_IN_*
    int32_t busy;           // routing searches holding it; never below 0
    time_t expires;         // wall-clock seconds
    routetarget_t *target;  // owned, may be NULL
    dirinfo_t *dirinfo;     // spool node of the file it was read from; not owned
    char *filename;         // that spool file; owned, may be NULL
    vbuf_t sourceaddr;
    vbuf_t destaddr;
    unsigned char *uuid;    // 16 bytes, the store key; owned, NULL until first saved
};

// An empty session (all zero, empty address buffers), the caller's.
kwsession_t *kwsession_create0(void);
// With removeit set, first deletes the session's stored copies (kwsession_db_remove); then
// frees the session and its target. NULL is ignored.
void kwsession_free2(kwsession_t *session, int removeit);
// Writes the session to the session store; 0 or -1. The session stays the caller's.
int kwsession_save(kwsession_t *session);
// Deletes the stored copies of a session; 0 or -1.
int kwsession_db_remove(kwsession_t *session);

// Creates the session list; 0. Sessions stay in memory until the keywords store exists.
int kwsessions_init(void);
// Opens or refreshes the session of the pair with a copy of target and lifetime seconds;
// nothing when an address is missing.
void kwsession_add(const char *sourceaddr, const char *destaddr, const routetarget_t *target,
                   int lifetime);
// The pair's live session marked busy (borrowed until kwsession_update or
// kwsession_release gives it back), or NULL.
kwsession_t *kwsession_find(const char *sourceaddr, const char *destaddr);
// Renews the session's expiry by its lifetime and gives it back; NULL is ignored.
void kwsession_update(kwsession_t *session);
// Gives the session back without renewing it; NULL is ignored.
void kwsession_release(kwsession_t *session);

// Loads the sessions from their store, then from the legacy session file; 0 or the
// store's failure.
int kwsessions_load(void);
// Expires sessions whose time has passed.
void kwsessions_expire(void);
// Flushes, frees and closes the sessions and their store.
void kwsessions_shutdown(void);
// The backend's clean-up of old records, when it has one.
void kwsession_db_cleanup(void);
// Reads one session spool file into the sessions and deletes it; dirinfo is its spool node.
void kwsession_load(const char *path, dirinfo_t *dirinfo);
// Writes every session as a <keywordsession> element of the XML export.
void kwsession_export(FILE *fp);
