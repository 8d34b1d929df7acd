// Per-user queues of a connector and the one way into them. Each connector keeps its
// waiting messages in AVL lists keyed by user (tree `queues`): an outgoing connector has
// the single key " "; an incoming one keeps " " for messages bound to an instance or to
// nobody, and one list per user otherwise. connector_addqe_and_log accepts a routed
// message (logs, route log, report record, copy) and enqueues it; connector_add_to_user is
// the path every other enqueue takes. Also the queue sizes and the queue limits.
//
// Locks: queuelock guards the tree only; a list is changed under its own operation mutex,
// never inside queuelock. A wake-up never takes a lock its waker holds: the instance's own
// condition is signalled as held, and wake-ups asked for under a queuelock run when it is
// released (connector_queueunlock, connector/ccstate.h).
#pragma once
#include "connector/connector.h"
#include "store/qedb.h"

struct QE;
struct list_t;
struct vbuf_t;

// A message id as handed back to a receiver: the text and the number.
struct qeid_t {
    char id_s[40];
    int64_t id;
};

// Flags of connector_addqe_and_log (also handed to the connector log record).
#define ADDQE_FLAG_ORPHANED 0x2    // set here: the message went to the orphans
#define ADDQE_FLAG_NOLOG 0x100     // no receive log, no route log, no copy
#define ADDQE_FLAG_NOROUTELOG 0x400 // no route log

// The queue of key (empty: " "), borrowed; NULL when there is none and createit is 0.
// Without createit, on an incoming connector, a user's lookup also finds " ": returned
// through second when the user's own list exists (and second is given), else as the result.
list_t *connector_getqueue_for(connector_t *connector, int createit, const vbuf_t *key,
                               list_t **second);
// The queue for the message (NULL: for the instance's user); keybuf receives the key used.
list_t *connector_getqueue(connectorchild_t *cc, QE *qe, int createit, list_t **second,
                           vbuf_t *keybuf);

// Inserts the message into its queue in the name of cc, saving it first when saveit is set
// (a message with post_response is not saved). 0, or -1 when the save failed or no queue
// could be made: the message is then freed.
int connector_add_to_list(connectorchild_t *cc, QE *qe, vbuf_t *savebuf, int saveit,
                          int is_new);
// Enqueues the message on the connector and wakes one instance waiting for a message
// (connector_wakeone; the bound instance for INSTANCE). 0; -1 when the memory
// enqueue failed; otherwise the store's save result. The message is no longer the caller's.
int connector_add_to_user(connector_t *connector, QE *qe, int saveit, int is_new);
// connector_add_to_user with PERSISTFILES; 0 for a NULL message.
int connector_addqe(connector_t *connector, QE *qe);
// Accepts a message received on cc and routed to target (NULL: no route). MGP result:
// 0 queued (or orphaned), 1 the enqueue failed, 7 no id, 11 the addressed proxy instance
// cannot take it, 20 no route. The message is consumed on every outcome; qeid (optional)
// receives its id.
int connector_addqe_and_log(connectorchild_t *cc, connector_t *target, QE *qe, int flags,
                            qeid_t *qeid);

// A routed message whose save is staged and not yet known durable. Until the finish the
// message belongs to whoever holds this record: it is in no queue, log or report record.
struct addqe_staged_t {
    connectorchild_t *cc;
    connector_t *target;
    QE *qe; // NULL: nothing waits (the acceptance ran whole, or refused)
    int flags;
    int status;
    int dlrextra;
    int charge; // set by the receive path: charge the user once the message is accepted
    qe_db_ticket_t ticket;
};
// connector_addqe_and_log up to the save, which is staged (qe_db_save_staged) instead of
// waited for. With staged->qe set the result is 0 and the caller owes
// connector_addqe_finish; otherwise nothing waits and the result is final (a message that
// is not saved here runs its whole acceptance at once).
int connector_addqe_staged(connectorchild_t *cc, connector_t *target, QE *qe, int flags,
                           qeid_t *qeid, addqe_staged_t *staged);
// Completes a staged acceptance once its save is settled: saved is qe_db_save_wait's
// result. On 0 runs the logs, the report record, the keyword store, the copy and the
// enqueue; on a failed save frees the message (never queued) and gives 1. The result is
// that of connector_addqe_and_log; 0 when nothing waits.
int connector_addqe_finish(addqe_staged_t *staged, int saved);
// Queues a copy of the received message on the COPY_TO connector, when one is set.
void connector_submit_copy(connectorchild_t *cc, QE *qe);

// ---- Queue sizes and limits -----------------------------------------------------------

// Messages in all the connector's lists; with plus_db_size also those the store holds
// (asked at most once a second).
int connector_queuesize(connector_t *connector, int plus_db_size);
// Sum of connector_queuesize over the connectors not removed.
int connectors_totalqueuesize(void);
// The instance's own list, the shared list and the store's count for its user.
int connectorchild_queuesize(connectorchild_t *cc);
// 1 when the total of all queues exceeds MAXTOTALQUEUESIZE (counted at most once a second);
// above MAXTOTALQUEUESIZE_SOFT pauses 100 ms and gives 0; 0 with IGNOREMAXTOTALQUEUESIZE.
// ct (optional) gives the flags and the time.
int connectors_totalqueuesizeexceeded(connector_t *connector, connectorthread_t *ct);
