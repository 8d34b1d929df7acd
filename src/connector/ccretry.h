// Queued messages that leave their queue other than by being sent: the periodic expiry
// pass, the retry of one message after a failed attempt (with MAXTRIES, FAILOVER,
// REDIRECT and REROUTE_ON_FAIL), the failover target of a connector, and the reroute of a
// whole queue when its connector fails for good.
#pragma once
#include <ctime>

#include "connector/connector.h"

struct QE;
struct pbuf_t;

// One expiry pass over one connector.
struct expire_info_t {
    time_t now;           // wall-clock seconds of the pass
    time_t next;          // earliest expiry still ahead; 2147483647 when none
    pbuf_t *result;       // the expired messages taken out, not owning
    connector_t *connector;
};

// One reroute of a connector's queue.
struct reroute_arg_t {
    int orphan_unknown;             // handed through to the store
    connector_t *origConnector;     // the failed connector
    connector_t *failoverConnector; // its failover target, or NULL
    pbuf_t *to_reroute;             // the messages taken out, not owning
};

// Finishes, on their connector's instance -1, the queued messages whose validity ran out,
// on every connector not removed whose expire_at has come; then lets the store expire
// what it holds. The main loop runs it.
// (Declared in connector.h: void connector_checkexpire(void);)

// Finishes one expired message (consumed) in the name of cc.
void connector_doexpire(QE *qe, connectorchild_t *cc);

// Hands a message that failed on cc back to the queues for another attempt, or finishes
// it as failed with "maxtries reached" when it may not be tried again (MAXTRIES reached,
// MESSAGEMODE 2, a login, bound to a proxy instance). A message joined from parts is
// retried part by part. Consumed; NULL is ignored. REQUIRES: no opssent_lock held.
void connector_retryqe(connectorchild_t *cc, QE *qe);

// The next retry offset of the connector (1 for its first retry); 0 for NULL.
int64_t connector_get_retry_offset(connector_t *connector);

// The connector that takes the queue of connector when it fails (FAILOVER_ALL_TO_SELF:
// itself; else FAILOVER_ALL), after its REDIRECT; borrowed, NULL for none.
connector_t *connector_failover_target(connector_t *connector);

// Moves every queued message of connector to its failover target, or routes each again
// from the connector it came in on; what nothing takes becomes an orphan. Does nothing
// when the same queue was rerouted within connector_limits.reroute_quiet_secs.
void connector_reroute_queue(connector_t *connector, int orphan_unknown);
// As connector_reroute_queue, run by the instance cc (NULL: none). Once cc is told to end,
// the messages not yet rerouted go back to the connector's queue as they are, their stored
// copies untouched: a stop does not wait while a long queue is saved again one by one.
void connector_reroute_queue_by(connectorchild_t *cc, connector_t *connector,
                                int orphan_unknown);

// Requeues one message of a failed connector as arg says: 1 when requeued (consumed), 0
// when no connector takes it (still the caller's).
int connector_reroute_qe(QE *qe, reroute_arg_t *arg);
