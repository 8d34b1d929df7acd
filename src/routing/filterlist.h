// Filter lists: files of lines "result<TAB>conditions"; a lookup gives the result of the
// first line whose conditions all hold for a message. Charge lists are filter lists. Each
// list is read on its first lookup and again on the first lookup after a refresh.
//
// Locking: each list has a read-write lock (lookups read, loading and refresh write); the
// registry has a mutex of its own, since users read from a database at login name their
// lists from many connector threads.
#pragma once

#include "runtime/vbuftype.h"

struct QE;
struct mutex_t;
struct pbuf_t;
struct rwlock_t;

// One line of a filter list.
struct conditional_result_t {
    pbuf_t *conditions; // condition list (conditions.h), owned
    vbuf_t result;
};

#define FILTERLIST_FLAG_LOADED 0x1 // every line was read
#define FILTERLIST_FLAG_FAILED 0x2 // the last reading failed: not read again before a refresh

struct filterlist_t {
    int flags;        // FILTERLIST_FLAG_*, under lock
    pbuf_t *condlist; // conditional_result_t in file order, owned; under lock
    char *filename;   // as named; owned
    rwlock_t *lock;
};

// Marks every registered list unread (and forgets failed readings), so that each is read
// again on its next lookup. Called on every configuration reload.
void filterlists_refresh(void);

// The filter list of that name, borrowed (registered unloaded when new); NULL for NULL or
// before filterlists_init. A relative name lies under the configuration directory.
filterlist_t *filterlist_findbyname(const char *name);
// Fills result with the result text of the first line of the list whose conditions hold
// for qe and returns 1; 0 when none holds, the list cannot be loaded, or list or qe is NULL.
int filterlist_match(filterlist_t *list, QE *qe, vbuf_t *result);
// Create and free the registry of filter lists. The lists live until cleanup: connectors
// and users keep pointers to them.
void filterlists_init(void);
void filterlists_cleanup(void);
