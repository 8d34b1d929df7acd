// The Corvane cluster link: gateway nodes greet each other over nng push/pull sockets,
// optionally negotiate AES keys under RSA, discover further nodes through their peers and
// replicate named PN counters (grow-only totals per node) that the credits code uses to
// share balances. One link per node, from cv_init to cv_shutdown.
//
// Threads: the link's worker (one pass over all peers per second), nng's receive
// completion, and callers of these functions. Lock order: the node lock, then the counter
// lock, then a peer's lock. The counter callback runs with none of them held.
#pragma once
#include <cstdint>

struct corvane_t;
struct mgp_oh_t;

typedef uint32_t nodeid_t;

// One share of a shared counter as passed to and from the credits code.
struct cv_counter_value_t {
    const char *name; // not owned
    nodeid_t nodeid;  // the node whose share this is
    uint32_t flags;   // bit 0: sent as a confirmation
    double p;         // increments, only grows
    double n;         // decrements, only grows
};

// Called for every received share that changed this node's copy, on nng's receive thread,
// after the link's locks are released: it may run SQL and take the caller's own locks.
typedef void (*cv_counter_cb_t)(corvane_t *gn, const cv_counter_value_t *value);

struct mgp_gencorvaneinfo_t {
    int rc;       // the MGP result, left 0
    mgp_oh_t *oh; // the reply to fill
};

// me: "host:port[, rsa=file]"; listen: "host:port" or NULL for the ME address. A new link,
// or NULL (no text, node id 0, or a set-up step failed; logged).
corvane_t *cv_init(const char *me, nodeid_t nodeid, const char *listen);
// peer: "host:port[, rsa=file]", a configured (trusted) node. 0 when added, else -1.
int cv_contact(corvane_t *gn, const char *peer);
// Stops and frees the link, clears *gn; finalises nng once no link is left.
void cv_shutdown(corvane_t **gn);
// 1 plus the peers in state ACTIVE; 0 for no link.
long cv_cluster_size(corvane_t *gn);
// Records this node's (or any node's) share as the credits code knows it.
void cv_set_counter(corvane_t *gn, const cv_counter_value_t *value);
void cv_set_counter_cb(corvane_t *gn, cv_counter_cb_t cb);
// Appends the status report to info->oh; nothing for no link.
void cv_generate_mgp(corvane_t *gn, mgp_gencorvaneinfo_t *info);
