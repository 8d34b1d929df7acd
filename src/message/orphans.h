// Orphans: messages whose connector has gone, held until they can be routed again. Not
// built yet: the list stays empty.
#pragma once

struct QE;
struct dynconf3_t;

// Makes the empty list; at start-up before connectors exist.
void orphans_init(void);
// Reads ORPHANSSIZE; at start and on refresh.
void orphans_refresh(dynconf3_t *dc3);
// Routes every orphan whose hold time has passed.
void orphans_reroute(void);
// Finishes orphans whose validity has run out.
void orphans_expire(void);
// Saves every orphan to the store and empties the list; at shutdown.
void orphans_flush(void);
// Destroys the list.
void orphans_cleanup(void);
// Takes the message over (persist: also into the store); the caller no longer owns it.
void orphan_add(QE *qe, int persist);

// What orphan_add does until orphans are built (the message is freed when empty); tests
// fill it to see the messages handed over.
struct orphans_dispatch_t {
    void (*add)(QE *qe, int persist);
};
extern orphans_dispatch_t orphans_dispatch;
