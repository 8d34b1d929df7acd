// Tokyo Cabinet files of the stores: hash files "<spool>/<name>.hdb" and B+tree files
// "<spool>/<name>.bdb", opened thread-safe and tuned alike for every store, so that each
// store only deals with keys and values. Each store owns its handle and its own lock.
//
// A file whose content is not a database of the expected kind (wrong format, bad header,
// shorter than a header) is moved aside to "<path>.broken", so that the store can start
// afresh next time. A failure that may pass (a lock held by another process, too many
// open files, no permission, no memory) only fails the open and leaves the file alone:
// moving it would throw away good records.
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
#define TC_INIT_KEEP_BROKEN 0x2  // leave a damaged file where it is

// The hash file path of a store name (the buffer is emptied first).
void tc_getdbpath(const char *name, vbuf_t *buf);

// Opens (or creates) the hash file of name. 0 with *hdbp set; 0 with *hdbp NULL when
// TC_INIT_EXISTING is given and the file does not exist; -1 on failure.
int tc_init2(const char *name, TCHDB **hdbp, int64_t xmsiz, int flags);
int tc_init(const char *name, TCHDB **hdbp, int64_t xmsiz);
// The same for a B+tree file, with an optional key order (NULL: byte order). Only
// TC_INIT_EXISTING applies; a damaged file is always moved aside.
int tc_init_b(const char *name, TCBDB **bdbp, int64_t xmsiz, TCCMP cmp, int flags);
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
