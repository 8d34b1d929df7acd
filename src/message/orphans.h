// Orphans: messages the gateway accepted but cannot place on a connector (no route, or
// their connector is gone). They wait in one gateway-wide list, in arrival order, until a
// configuration change (a reload, or the next start) lets them be routed again, their
// validity runs out, an administrator or their user clears them. The list has no size
// limit: a removed connector's whole queue waits here, however long, and nothing that was
// accepted is dropped (ORPHANSSIZE -1 only refuses new messages without a route, at the
// enqueue). An orphan that is cleared is finished as orphaned (MGP status 9); one that
// expires, as expired.
//
// The list owns its messages: they leave it only by being routed, finished, or freed at
// shutdown (their stored copies stay, so a restart finds them again). Every operation
// runs under the list's permanent lock; messages are finished and routed only after they
// have been taken out, with the lock released.
//
// Finishing and routing are done by the connector core, which registers its functions
// here (orphans_set_ops, from connector_init) before any orphan exists.
#pragma once
#include <cstdint>

struct QE;
struct connector_t;
struct connectorchild_t;
struct list_t;
struct qeid_t;
struct vbuf_t;
enum connector_event_t : int32_t;

// Permission bits that make the user clearing orphans an administrator.
#define ORPHANS_ADMIN_PERMISSION 0xbffff
// connector_doroute2 flag of a rerouted orphan: no receive log, route log or copy again.
#define ORPHANS_REROUTE_FLAGS 0x100

// What the connector core lends the orphans. Every member is required.
struct orphans_ops_t {
    // The connector of that name (borrowed), NULL when none.
    connector_t *(*getbyname)(const char *name);
    // The connector's instance -1 (borrowed).
    connectorchild_t *(*getdummychild)(connector_t *connector);
    // Finishes qe (consumed) in the name of cc.
    void (*terminateqe)(connectorchild_t *cc, QE *qe, connector_event_t event, int eventflags,
                        int status, int errcode);
    // Routes qe (consumed) as received on cc; a message without target comes back through
    // orphan_add.
    int (*doroute2)(connectorchild_t *cc, QE *qe, int flags, qeid_t *id);
    // Finishes an expired qe (consumed) in the name of cc.
    void (*doexpire)(QE *qe, connectorchild_t *cc);
    // Takes every message out of list and frees it without its stored copy; with flush
    // each is saved to the message store first.
    void (*queue_clear)(connectorchild_t *cc, list_t *list, int flush);
    // True when the user logged in on cc has every bit of wanted.
    int (*havepermission)(connectorchild_t *cc, int wanted);
    // The user logged in on cc into buffer (emptied first; empty for none).
    void (*get_username)(connectorchild_t *cc, vbuf_t *buffer);
};
// Copies the table; NULL forgets it (operations that need it then do nothing, and leave
// the messages where they are).
void orphans_set_ops(const orphans_ops_t *ops);

// Makes the empty list; at start-up before connectors exist.
void orphans_init(void);
// Destroys the list at shutdown. Messages still in it are freed without their stored
// copies.
void orphans_cleanup(void);

// Takes qe over; with saveit it is first saved to the message store (as queued on no
// connector, so that a restart loads it as an orphan again). Before orphans_init (or
// after orphans_cleanup) only the stored copy is kept. REQUIRES: the caller does not hold
// the list locked (orphans_foreach without do_unlock).
void orphan_add(QE *qe, int saveit);
// Finishes the orphans whose validity has run out. The main loop's expiry step; the scan
// runs on the first call and then on every eleventh.
void orphans_expire(void);
// Routes again every orphan whose hold-until time has passed; held ones stay in place.
void orphans_reroute(void);
// Finishes as orphaned, in the name of cc, every orphan (the user on cc is an
// administrator) or those whose USERNAME or XUSERNAME is the user's on cc (none when cc
// has no user). 0.
int orphans_clear(connectorchild_t *cc);
// Empties the list at shutdown: with flush every message is saved to the message store
// first; each is freed without its stored copy.
void orphans_flush(int flush);

typedef void (*orphans_foreach_func_t)(void *qe, void *arg);
typedef int (*orphans_match_func_t)(void *qe, const void *arg);
// Locks the list and runs func over every message in arrival order; the messages stay
// the list's. With do_unlock 0 the list stays locked and the caller must call
// orphans_unlock. func must not call other orphan operations.
void orphans_foreach(orphans_foreach_func_t func, void *arg, int do_unlock);
void orphans_unlock(void);
// The first message for which func is non-zero, taken out of the list (the caller's), or
// NULL.
QE *orphans_extract(orphans_match_func_t func, const void *arg);
