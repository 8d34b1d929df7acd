// The route log: one record per message the gateway accepted, with where it came from and
// went, its addresses, times, status, SMSC id and charges, and the report status that came
// back; queries by message id read it back. Two stores:
// - SQL (ROUTELOGDB > 0): the tables routelog, messageoption and messagebody (with the
//   TABLE_PREFIX) of the global database profile; the operator's script creates them;
// - otherwise the local message status store (store/qeinfodb.h), kept to ROUTELOGSIZE
//   records.
// Called from connector threads and the report engine at any time; every SQL call fetches
// its own handle of the global profile. The option states of a message (NEW, SAVED,
// UPDATED) tell what the SQL log already holds: the caller's thread holds the message.
#pragma once
#include <atomic>

struct QE;
struct connectorchild_t;
struct dynconf3_t;
struct dlrinfo_t;
struct mgp_oh_t;

// ROUTELOGSIZE (0: the log is off); 100 in SQL mode, where only its being non-zero counts.
extern std::atomic<int> routelog_maxsize;
// 1 while the log is kept in SQL.
extern std::atomic<int> routelogdb;

// Applies routelog_refresh and opens the message status store when the log is not kept
// in SQL; that result, else 0.
int routelog_init(dynconf3_t *dc3);
// In SQL mode checks that the global profile exists and gives a handle; otherwise SQL mode
// goes off for the rest of the run and the local store takes the log.
void routelog_load(void);
// Reads ROUTELOGSIZE and ROUTELOGDB (at start and on every reload). After routelog_init a
// switch to local mode opens the local store; once open it stays open.
void routelog_refresh(dynconf3_t *dc3);
// Closes the message status store.
void routelog_destroy(void);

// Adds the record of a message received on cc: its status, the target connector's name
// (NULL when orphaned), and whether the body and the options are logged with it. A message
// that was stored before (an option SAVED or UPDATED) is updated instead. Marks what it
// wrote SAVED.
void routelog_add(connectorchild_t *cc, QE *qe, int status, const char *target,
                  int with_body, int with_options);

// Updates the record of the message to status, with the connector that now holds it (NULL
// when none) and whether the body and the options are logged with it. Writes the options
// that are NEW or UPDATED and removes the stored ones that were deleted.
void routelog_update(QE *qe, int status, const char *connector, int with_body,
                     int with_options);

// Records the status of a delivery report for the message id. An id that is not a
// message id (decimal digits) is refused.
void routelog_updatestatus(const char *id, dlrinfo_t *dlr);

// Between begin and end (nested: the outermost end) the thread's records in the local
// status store are written together at the end, rather than one write each; lookups and
// changes from any thread see them meanwhile. SQL records are written at once. Only
// around work that does not wait for a peer.
void routelog_batch_begin(void);
void routelog_batch_end(void);

// What a lookup by id returns; freed with routelogentry_free.
struct routelogentry_t {
    char *id;            // owned
    mgp_oh_t *options;   // owned; every option SAVED
};
// The record of the message id (the caller's to free), or NULL: none, a NULL id, or an id
// that is not a message id.
routelogentry_t *routelog_find(const char *id);
void routelogentry_free(routelogentry_t *entry);
void routelogentry_free_ptr(routelogentry_t **entry);

// What adding a record and recording a report status do; tests fill it to see the records
// made instead.
struct routelog_dispatch_t {
    void (*add)(connectorchild_t *cc, QE *qe, int status, const char *target, int with_body,
                int with_options);
    void (*updatestatus)(const char *id, dlrinfo_t *dlr);
};
extern routelog_dispatch_t routelog_dispatch;
