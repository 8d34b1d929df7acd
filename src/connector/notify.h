// Notifiers: short messages that a connector sends through another connector when one of
// its instances changes state, its queue grows, a user floods or a throttle acts. Each
// NOTIFY value of a connector section is one notifier, and each fires at most once per
// its interval.
//
// NOTIFY value: TYPE ":" INTERVAL ":" CONNECTOR ":" DESTADDR [":" NAME "=" VALUE {"," ...}]
// with TYPE "STATECHANGE", "FLOOD", "THROTTLE" or "QUEUESIZE>" and a threshold, INTERVAL
// seconds with an optional unit "s" or "m", and options named by MGP keywords that are
// not system keywords.
//
// Locking: a notifier's lock guards not_before, firing and the sending; it is released
// while the message is routed, so routing may itself trigger notifiers.
#pragma once
#include <cstdint>
#include <ctime>

#include "connector/connector.h"
#include "message/mgp.h"
#include "runtime/vbuftype.h"

struct QE;
struct mutex_t;
struct pbuf_t;

enum notifier_type_t : int32_t {
    NOTIFIER_STATE_CHANGE = 0,
    NOTIFIER_QUEUE_SIZE_OVER = 1,
    NOTIFIER_FLOOD = 2,
    NOTIFIER_THROTTLE = 3,
};
#define NOTIFIER_NTYPES 4

struct notifier_t {
    int32_t interval;  // seconds between two notifications
    int32_t value;     // queue size threshold (NOTIFIER_QUEUE_SIZE_OVER only)
    time_t not_before; // wall-clock second before which it stays quiet; 0 at creation
    mutex_t *lock;     // guards not_before, firing and the sending
    vbuf_t connector;  // name of the connector that carries the message
    vbuf_t destaddr;   // destination address of the message
    mgp_oh_t oh;       // extra options put into the message
    // 1 while its message is being routed: a trigger met on the way (the message queued
    // on the very connector the notifier watches) is not a new occasion to fire.
    int firing;
};

// An empty notifier: interval 0, room for 4 options. notifier_free accepts NULL.
notifier_t *notifier_create(void);
void notifier_free(notifier_t *notifier);
// Parses one NOTIFY value into notifier; *kind gets its type. 0, or -1 (logged at ERROR).
int notifier_parse_from_str(notifier_t *notifier, const char *text, notifier_type_t *kind);
// One notifier from one NOTIFY value, the caller's; NULL for NULL or a value that does not
// parse.
notifier_t *notifier_create_from_str(const char *text, notifier_type_t *kind);
// The notifiers of the connector's NOTIFY values (vbuf_t texts): an array indexed by kind
// whose slots are none or arrays of that kind's notifiers in value order; the caller's,
// freed with pbuf_free (which frees the slots and the notifiers). NULL for no values, and
// NULL (no notifiers at all) when any value does not parse.
pbuf_t *notifier_create_from_list(connector_t *connector, pbuf_t *values);

// The four triggers: each sends the message of every notifier of its kind on the
// instance's connector that is due. notify_queue_size is called as an entry is added to
// one of the connector's queues (the entry counts); status is the throttle's status text.
void notify_state_change(connectorchild_t *cc, thread_state_t new_state);
void notify_queue_size(connectorchild_t *cc);
void notify_flood(connectorchild_t *cc, const char *destaddr);
void notify_throttle(connectorchild_t *cc, const char *status);

// The message of one notifier of each kind, created on cc and sent with notifier_notify.
// REQUIRES: notifier->lock.
void notifier_state_change(notifier_t *notifier, connectorchild_t *cc, thread_state_t new_state);
void notifier_queue_size(notifier_t *notifier, connectorchild_t *cc, int size);
void notifier_flood(notifier_t *notifier, connectorchild_t *cc, const char *destaddr);
void notifier_throttle(notifier_t *notifier, connectorchild_t *cc, const char *status);
// Addresses qe (consumed) to the notifier's connector and destination with its options
// and routes it there; a missing or removed connector drops it silently. The lock is
// released while the entry is routed. REQUIRES: notifier->lock.
void notifier_notify(notifier_t *notifier, connectorchild_t *cc, QE *qe);

// The wall clock of the triggers (xgetsecs2 when now is empty); tests drive it.
struct notify_ops_t {
    time_t (*now)(void);
};
extern notify_ops_t notify_ops;
