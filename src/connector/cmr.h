// Same-route memory for message parts: the connector (and route target) chosen for the
// first part of a concatenated message on a CMR connector, kept under the message's
// destination address and concatenation reference so that its other parts leave through
// the same connector. An entry ends with the last part or after CMREXPIRE seconds.
//
// Entries live in one process-wide AVL list made on first use. Lookups and expiry hold its
// permanentlock across find, count and removal; insertions take only its operation mutex.
#pragma once
#include <ctime>

struct QE;
struct connector_t;
struct connectorchild_t;
struct routetarget_t;

struct cmrentry_t {
    char *connectorname;   // outgoing connector chosen; owned
    char *destaddr;        // DESTADDR of the message, or NULL; owned
    int totpdus;           // number of parts
    int pducount;          // parts routed so far; 1 when made
    int ref;               // concatenation reference
    time_t starttime;      // monotonic second when made
    routetarget_t *target; // route target applied to the first part (an empty one when none)
};

// The list's order: reference first, then the destination, where an entry without one
// sorts before every entry with one (a strict weak ordering, so equal keys are exactly the
// same reference and the same or both missing destinations).
int cmr_compare(const void *a, const void *b);
// Frees both texts, the route target and the entry; NULL is ignored.
void cmr_free(cmrentry_t *entry);

// Remembers outgoing (and a copy of target, which stays the caller's) for the other parts
// of qe, when incoming has CMR, qe has a header with more than one part and outgoing is
// given.
void cmr_add_target(QE *qe, connector_t *incoming, connector_t *outgoing,
                    const routetarget_t *target);
void cmr_add(QE *qe, connector_t *incoming, connector_t *outgoing);
// The connector remembered for this part (borrowed), with the remembered route target
// applied to qe; NULL when nothing is remembered or that connector no longer exists.
connector_t *cmr_route(connectorchild_t *cc, QE *qe);
// Drops entries older than CMREXPIRE seconds (nothing when it is 0 or less).
void cmr_expire(void);
// Destroys the list with its entries.
void cmr_destroy(void);
