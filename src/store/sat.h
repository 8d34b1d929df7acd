// Address-translation pools: one per SATPOOL section, with their entries kept in the pool
// store. None is built yet: no pool exists.
#pragma once

struct QE;
struct connectorchild_t;
struct dynconf3_t;
struct satpool_t;
struct vbuf_t;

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
