// Address-translation pools: one per SATPOOL section, with their entries kept in the pool
// store. The entry record (satentry_t) is here with its create and free functions; the
// pools are not built yet: no pool exists.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "runtime/vbuftype.h"

struct QE;
struct connectorchild_t;
struct dirinfo_t;
struct dynconf3_t;
struct satlist_t;
struct satpool_t;

// Bits of satentry_t.flags: where copies are stored.
#define SATENTRY_IN_SPOOL 0x1
#define SATENTRY_IN_TC 0x2
#define SATENTRY_IN_LEVELDB 0x4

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

// A zeroed entry with its embedded texts empty, the caller's (satentry_free).
satentry_t *satentry_create(void);
// Frees its texts, the optional buffers, the file name, the UUID and the record; NULL is
// ignored.
void satentry_free(satentry_t *entry);

// Creates the pool list on first use (then, with init_db, opens the pool store) and
// creates or updates a pool per SATPOOL section; 0 or -1.
int satpool_createall(dynconf3_t *dc3, int init_db);
// Loads the pools' entries from their store; 0 on success.
int sat_db_loadall(void);
// Expires pool entries when there are pools.
void satpools_expire(void);
// Saves the pools to spool files when PERSISTFILES is off, and closes the pool store.
void satpools_shutdown(void);
// Frees all pools.
void satpools_free(void);
// The pool of that name (borrowed; the pool list owns it), or NULL.
satpool_t *satpool_find(const char *name);
// Apply the connector's (incoming: the user's) address-translation pools to the addresses
// of an entry: sat_restore translates a pool address back, sat_create assigns one. 0 or an
// MGP result code.
int sat_restore(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *source, vbuf_t *dest);
int sat_create(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *source, vbuf_t *dest);
// Adds a loaded or imported entry to the pool under the destination key destaddr when it
// may join (not expired, not there yet): 0. Otherwise the entry is freed: -1. The entry is
// no longer the caller's either way.
int sat_add_entry(satpool_t *pool, const char *destaddr, satentry_t *entry, time_t now);
// Saves every entry of every pool to the pool store.
void satpools_persistall(void);
// The largest expiry of all pools in seconds; the spool clean-up keeps pool entry files
// that long plus three days.
extern int satpool_maxexpire;
// Reads one entry spool file into pool (NULL: the pool the file names) and deletes it.
void satentry_load(satpool_t *pool, const char *path, time_t now);
// Writes every entry of every pool as a <sat> element of the XML export.
void sat_export(FILE *fp);
