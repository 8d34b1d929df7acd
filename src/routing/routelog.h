// The route log: one record per routed message with its current status, kept in the
// message-status store or in the database. Not built yet: the log is off.
#pragma once

struct QE;
struct connectorchild_t;
struct dynconf3_t;

// Applies routelog_refresh and opens the message-status store when the log is not kept
// in the database; that result, else 0.
int routelog_init(dynconf3_t *dc3);
// Checks that the database route log has a handle of the global profile.
void routelog_load(void);
// Reads ROUTELOGSIZE and ROUTELOGDB.
void routelog_refresh(dynconf3_t *dc3);
// Closes the message-status store.
void routelog_destroy(void);
// The record of a message received on cc: its status, the target connector's name (NULL
// when orphaned), and whether the body and the options are logged with it.
void routelog_add(connectorchild_t *cc, QE *qe, int status, const char *target,
                  int with_body, int with_options);

// Updates the record of the message to status, with the connector that now holds it (NULL
// when none) and whether the body and the options are logged with it.
void routelog_update(QE *qe, int status, const char *connector, int with_body,
                     int with_options);

struct dlrinfo_t;
struct mgp_oh_t;
// Records the status of a delivery report for the message id.
void routelog_updatestatus(const char *id, dlrinfo_t *dlr);

// What a lookup by id returns; freed with routelogentry_free.
struct routelogentry_t {
    char *id;
    mgp_oh_t *options;
};
// The record of the message id (the caller's), or NULL.
routelogentry_t *routelog_find(const char *id);
void routelogentry_free(routelogentry_t *entry);
void routelogentry_free_ptr(routelogentry_t **entry);

// What adding a record does; tests fill it to see the records made.
struct routelog_dispatch_t {
    void (*add)(connectorchild_t *cc, QE *qe, int status, const char *target, int with_body,
                int with_options);
    void (*updatestatus)(const char *id, dlrinfo_t *dlr);
};
extern routelog_dispatch_t routelog_dispatch;
