// The start-up load of a message store: the records of a walk are rebuilt into messages on
// helper threads and handed to the loader on the walking thread (or, with qe_loader_walk,
// on the thread that started the walk), one by one and in the order of the walk, as
// qe_db_add_from_data would have handed them. Rebuilding touches a message's memory for
// the first time, which was most of a start's load on one thread.
#pragma once

#include "store/qedb.h"

struct qe_loader_t;

// Called on the walking thread for a record that does not rebuild (a key that cannot be
// an id, or a value that does not decode), in the order of the walk.
typedef void (*qe_load_bad_func_t)(const char *key, int keylen, void *arg);

// A loader handing each rebuilt message with flags added to func(qe, name, arg); the
// caller's, ended by qe_loader_finish.
qe_loader_t *qe_loader_create(qe_load_func_t func, void *arg, int flags, qe_load_bad_func_t bad,
                              void *badarg);
// Takes a copy of one record. May hand earlier records to func (or bad) on this thread
// before it returns, and waits when the helpers are that far behind.
void qe_loader_add(qe_loader_t *loader, const char *key, int keylen, const char *value,
                   int len);
// A walk that feeds the loader through qe_loader_add.
typedef void (*qe_loader_walk_func_t)(qe_loader_t *loader, void *arg);
// Runs walk(loader, arg) on a thread of its own while this thread hands the records over,
// in the order of the walk, so that reading the store and queueing the messages overlap;
// returns once the walk has returned (its thread ended) and every record is handed over.
// Without a thread the walk runs here, handing over as it goes. The walk waits when the
// hand-over is that far behind. REQUIRES: nothing that func or bad does waits for the
// walk to end (for a lock that the walk holds from one record to the next).
void qe_loader_walk(qe_loader_t *loader, qe_loader_walk_func_t walk, void *arg);
// Hands every record left over, ends the helpers and frees the loader; the number of
// records that did not rebuild.
int qe_loader_finish(qe_loader_t *loader);
