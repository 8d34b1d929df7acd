// Connector records, the per-connector log checks, and what the daemon does to all
// connectors at once: close, pause for a refresh, release, expire, shut down.
// Until the connector core exists there are no connectors: the records carry only the
// members that the runtime reads, connector_foreach visits nothing, and the passes over
// all connectors have nothing to do.
#pragma once
#include "runtime/log.h"
#include "runtime/pbuf.h"

struct connector_t {
    char *name;
    int loglevel;
    int dlr_loglevel;
    rotate_params_t *rotate_params;
};

struct FaxData;
struct deadline_t;
struct vbuf_t;

struct connectorchild_t {
    connector_t *connector;
    int instance;
    FaxData *FD = nullptr;     // the instance's connection, NULL when none
    char *nameno = nullptr;    // the instance name for logs
    int interface_version = 0; // the session's SMPP version (33, 34, 50), 0 before a bind
};

typedef void (*connector_foreach_func_t)(connectorchild_t *cc, void *arg);

// True (1) when the connector's own level lets a line of this level through.
int connector_logcheck(connector_t *connector, int level);
int connectorchild_logcheck(void *cc, int level);
void connector_foreach(connector_foreach_func_t func, void *arg);

// Closes the sessions of all instances except the initiator; with terminate also ends the
// instance threads.
void connector_gentlecloseall(int terminate, connectorchild_t *initiator);
// Pauses every instance except the initiator at its refresh point and appends every
// instance to *children (creating the array when none is given); 1 when all paused.
int connector_lockall(connectorchild_t *initiator, pbuf_t **children);
// Releases every instance of children except the initiator.
void connector_unlockall(connectorchild_t *initiator, pbuf_t *children);
// Ends every instance of every connector at daemon stop and waits for their threads;
// whether any connector was signalled in the last pass.
int connector_shutdown(void);
// Frees the connectors' runtime data at shutdown.
void connectors_clear(void);
// The periodic expiry pass over all connector queues.
void connector_checkexpire(void);
// Re-checks the users that may log in on every configured connector.
void connector_verifyall(void);

// Reads exactly length more bytes from the instance's connection onto vbuf: 0 when
// complete, the number still missing when the deadline passed, -2 when the connection is
// gone. The deadline is renewed once, with the time left at the start, when the first bytes
// arrive.
int cc_interruptable_read(connectorchild_t *cc, vbuf_t *vbuf, int length,
                          const deadline_t *deadline);
// The PDU log targets of the instance: bit 1 the PDU log file, bit 2 the PDU log table.
int connector_logpdu(connectorchild_t *cc);
// One row of the PDU log table.
void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const char *command, const char *fields);
