// Tokyo Cabinet files of the stores: hash files "<spool>/<name>.hdb" and B+tree files
// "<spool>/<name>.bdb", opened thread-safe and tuned alike for every store, so that each
// store only deals with keys and values. Each store owns its handle and its own lock.
//
// A file that cannot be opened (damaged, locked by another process, no permission, a full
// disk) fails the open, logged at ERROR with its path and the reason, and stays where it
// is: moving it aside would let the next start begin with an empty store. The engine's map
// (64 MB of a hash file unless a store asks otherwise, the head of a B+tree file) is
// reserved on disk at the open, so that a full disk fails the open or a put (tc_put)
// instead of the process.
//
// In a read-only run (spool_readonly) files are opened for reading only, a missing file is
// an empty store (handle NULL), and nothing is created, moved, recreated or deleted.
//
// Also two walks over in-memory maps whose values are pointers.
#pragma once
#include <cstdint>

#include "runtime/tcmap.h"
#include <tcbdb.h>
#include <tchdb.h>
#include <tctdb.h>

struct mutex_t;
struct vbuf_t;

// Flags of tc_init2.
#define TC_INIT_EXISTING 0x1     // open an existing file only; a missing one is no error
#define TC_INIT_KEEP_BROKEN 0x2  // kept for callers: a damaged file is always left alone
// A store of messages or reports, named in the spool's record of the stores it holds
// (heldstores.h): one the record names and that is gone fails the open, also with
// TC_INIT_EXISTING.
#define TC_INIT_HELD 0x4

// The hash file path of a store name (the buffer is emptied first).
void tc_getdbpath(const char *name, vbuf_t *buf);

// Opens (or creates) the hash file of name. 0 with *hdbp set; 0 with *hdbp NULL when
// TC_INIT_EXISTING is given and the file does not exist; -1 on failure.
int tc_init2(const char *name, TCHDB **hdbp, int64_t xmsiz, int flags);
int tc_init(const char *name, TCHDB **hdbp, int64_t xmsiz);
// The same for a B+tree file, with an optional key order (NULL: byte order). Only
// TC_INIT_EXISTING applies.
int tc_init_b(const char *name, TCBDB **bdbp, int64_t xmsiz, TCCMP cmp, int flags);
// tchdbput, for a file opened by tc_init2: the space of the record is reserved on disk
// first where it falls outside what is reserved already (past the map, or after the
// engine cut the file), since the engine does not report a write that a full disk refused
// and would lose the record while answering the put as done. false when refused (a full
// disk, logged with the path) or when the engine failed (its error code says why).
bool tc_put(TCHDB *hdb, const void *key, int ksiz, const void *value, int vsiz);
// Whether the file of a handle from tc_init2 was found open at the open: the process
// before ended without closing it (a crash, a kill -9). The engine changes a record and
// the count in its header at two moments, so a put or removal cut short there leaves the
// count one off what a walk finds.
bool tc_left_open(TCHDB *hdb);
// A walk over every record of a hash file (the start-up load, an export) reads each one
// once, and past the engine's map each read is a system call. tc_map_whole closes the file
// of a handle from tc_init2 and opens it again with a map over the whole file, when the
// file is larger than the map of xmsiz (the store's, as given to tc_init2); *whole says
// whether it did. A file whose blocks cannot all be reserved (a sparse file on a full
// disk) keeps its map: the walk is slower, the start not refused. tc_map_back, after the
// walk, goes back to the map of xmsiz, which gives the big map's memory back. Both carry
// tc_left_open over. 0, or -1 when the file could not be opened again (logged), with
// *hdbp NULL. Between the close and the open the file is not locked against another
// process. REQUIRES: no other thread uses the handle.
int tc_map_whole(const char *name, TCHDB **hdbp, int64_t xmsiz, bool *whole);
int tc_map_back(const char *name, TCHDB **hdbp, int64_t xmsiz);
// Opens an existing hash file for writing, untuned and without thread safety.
int tc_open(const char *name, TCHDB **hdbp);
// Deletes the hash file of name.
int tc_remove(const char *name);

// Close the file and free the handle; NULL is ignored.
void tc_close(TCHDB *hdb);
void tc_close_b(TCBDB *bdb);
void tc_close_table(TCTDB *tdb);

// When the file holds no records: closes it, clears *hdbp, destroys and clears *lockp and
// deletes the file. The store's operations then find no handle and do nothing.
void tc_close_and_remove_empty(TCHDB **hdbp, mutex_t **lockp, const char *name);
void tc_close_and_remove_empty_b(TCBDB **bdbp, mutex_t **lockp, const char *name);

// Closes, deletes and creates the hash file anew; the result of tc_init.
int tc_recreate(const char *name, TCHDB **hdbp);

// Walks over an in-memory map whose values are pointers (8 bytes) under text keys, in
// insertion order, calling func with each pointer. tcmap_foreach uses the map's own
// cursor, so func may remove the entry it was given; tcmap_foreach_ro leaves the map
// untouched, for readers that share it.
typedef void (*tcmap_foreach_func_t)(void *value, void *arg);
void tcmap_foreach(TCMAP *map, tcmap_foreach_func_t func, void *arg);
void tcmap_foreach_ro(const TCMAP *map, tcmap_foreach_func_t func, void *arg);
