// Fetching the next message of an instance: ct_getqeorwait returns the first queued message
// that the instance may send now (connector HOLD and FORCED_CLOSE, the user's rights,
// hold-until and deferred-delivery times, bindings to instances, clients and addresses,
// per-domain sessions, merging of parts, preferred routes, outgoing throttles), or waits on
// the instance's condition for at most a second when there is none.
//
// The whole fetch runs under the instance's condition lock (cc_condlock). An enqueue wakes
// one instance that waits for a message (connector_wakeone), after inserting; a fetch that
// finds nothing does not wait when a message was queued since it began, so no message
// waits for the one-second poll while an able instance is idle. An instance woken for a
// message that it cannot take passes the wake-up on.
#pragma once
#include <sys/time.h>

#include "connector/connector.h"

struct QE;
struct list_t;

// Fetch flags (ct_getqeorwait, connector_getqeorwait, qe_match_t.flags).
#define FETCH_FLAG_WAIT 0x1        // wait (at most a second) when nothing is found
#define FETCH_FLAG_IGNOREHOLD 0x2  // ignore HOLD and hold-until times: empties a queue
#define FETCH_FLAG_SECONDLIST 0x10 // internal: second list of the fetch; the store is not asked
#define FETCH_FLAG_DELTIME 0x20    // internal: apply the deferred-delivery cut-off
#define FETCH_FLAG_PROXY 0x40      // internal: in a proxy session; only bound messages
#define FETCH_FLAG_ONLYWAIT 0x80   // do not fetch, only wait
#define FETCH_FLAG_CONDLOCKED 0x100 // the caller holds the instance's condition (cc_condlock)

// Result of a per-domain fetch: a message whose domain could get a new session and that
// domain, with one session reserved on it.
struct qe_match_out_t {
    QE *anotherdomain;
    domaininfo_t *domaininfo;
};

// Criteria and working state of one fetch (also of listings and searches).
struct qe_match_t {
    int aclen;
    int flags;
    int isadmin;
    int maxsize;
    int nbusy;
    int size;
    time_t deltime; // deferred-delivery cut-off in seconds; 0 none
    struct timeval newest;
    struct timeval hold_now; // on the clock of holds
    struct timeval oldest;
    connectorchild_t *cc;
    connector_t *target;
    char *ac;
    char *dest;
    char *id;
    char *source;
    vbuf_t *requser;
    list_t *list;
    mgp_oh_t *oh;
    QE *qe;
    vbuf_t username;
    qe_match_out_t *result;
    struct timeval *next; // earliest hold-until seen, for the wait; may be NULL
    // The queue's last entry, read with the search (NULL: unknown); stop is set when an
    // entry held for later shows that no later one is due.
    void *last;
    int stop;
    char *my_ip;
    pbuf_t other_ips;
    void (*foreach_func)(QE *qe, void *arg);
    void *foreach_arg;
    vbuf_t client;
};

// Fills the criteria of a fetch by cc at now, the time of day (for DELTIME); holds are
// compared with the clock of holds (fetch_hold_clock). next (optional) is lowered to
// hold-until times seen. Free with qe_match_free.
void qe_match_init(qe_match_t *match, connectorchild_t *cc, int flags,
                   const struct timeval *now, struct timeval *next);
void qe_match_free(qe_match_t *match);
// 1 when the fetching instance of match may send the message now.
int qe_oktosend(QE *qe, qe_match_t *match);
// Per-domain connectors: 1 when the message belongs to the instance's current domain
// session and that domain may take a mail now. Otherwise 0, having reserved (once per
// fetch) a session on the message's own domain when it has room, in match->result.
int connector_domainok(connectorchild_t *cc, QE *qe, qe_match_t *match);

// 1 when the instance may send at all (FORCED_CLOSE, HOLD, the user's rights, proxy state).
int connectorchild_can_send(connectorchild_t *cc);
// The clock that holds (QE holduntil) are compared with: xgettime_hold, or a test's own.
extern void (*fetch_hold_clock)(struct timeval *tv);
// Waits on the instance's condition: a second, or until next (a hold) when that is sooner.
// REQUIRES: the caller holds the condition (cc_condlock).
void connector_waitfornext(connectorchild_t *cc, const struct timeval *next);
// The same for an instance that searched its queues for a message and found none it could
// take: it counts as waiting for a message, and does not wait when a message was queued
// since mark (connector_enqueue_mark, read before the search).
// REQUIRES: the caller holds the condition (cc_condlock).
void connector_waitformessage(connectorchild_t *cc, const struct timeval *next, unsigned mark);
// The outgoing throttles on a fetched message: 1 when they consumed it (rerouted, finished
// or held back into the queue), 0 when it is to be sent.
int cc_throttle_out(connectorchild_t *cc, QE *qe, const struct timeval *now);
// The next message of one list (NULL: only the store), now the caller's; NULL for none.
// *domain receives a mail domain to switch to (per-domain connectors).
QE *cc_getnextqe(connectorchild_t *cc, list_t *list, int flags, const int connector_flags[3],
                 const struct timeval *now, struct timeval *next, domaininfo_t **domain);

// The next message of the instance, now the caller's, or NULL (after waiting with
// FETCH_FLAG_WAIT). connector_flags NULL: read here. next: in/out, may be NULL.
QE *connector_getqeorwait(connectorchild_t *cc, int flags, domaininfo_t **domain,
                          const struct timeval *now, const int *connector_flags,
                          struct timeval *next);
// The same with the thread view's time, next time and connector flags.
QE *ct_getqeorwait(connectorthread_t *ct, int flags, domaininfo_t **domain);
