// Users that may log in on a connector, held per connector. The user record holds the
// members the connector core reads; the users file, the user database and the login
// procedure come with the users.
#pragma once

struct accessuserholder_t;
struct connectorchild_t;
struct mutex_t;
struct pbuf_t;
struct routelist_t;
struct throttle_t;
struct vbuf_t;

struct accessuser_t {
    char *user;              // user name; compared exactly
    int sessions;            // sessions currently holding this record; guarded by lock
    char *route;             // explicit route for the user's messages (option AUROUTE)
    char *routesat;          // route for address-translation replies (option ROUTESAT)
    routelist_t *routelist;  // the user's own routing file, or NULL
    mutex_t *lock;           // guards the members above
    char *forcesourceaddr;   // source address forced onto the user's messages, or NULL
    // validity-period bounds of the user's messages when above 0; guarded by lock
    int min_vp, max_vp;
    pbuf_t *valid_source_addresses; // of texts: the only source addresses the user may use
    char *client;            // client name; NULL or empty for none
    int flags;               // ACCESSUSER_FLAG_*
    throttle_t *throttle;    // THROUGHPUT limits of the user, or NULL; guarded by lock
};

#define ACCESSUSER_FLAG_RX 0x40 // MODE RX: the user only receives

// Ends one session of the user on the instance; NULL is ignored.
void accessuser_release(connectorchild_t *cc, accessuser_t *au);
// Re-checks the users of the holder (once at start, after the users are loaded); NULL is
// ignored.
void accessuser_verify(accessuserholder_t *holder);
// Frees all users of the holder, its indexes, lock and record; NULL is ignored.
void accessuserholder_free(accessuserholder_t *holder);
// When the user has valid source addresses and the address is not one of them, replaces it
// by the first of them.
void au_validate_source(accessuser_t *au, vbuf_t *source);

// The user named name with one more session (loaded as a temporary user when needed); the
// caller ends the session with accessuser_release. NULL when there is no such user.
accessuser_t *accessuser_getau(connectorchild_t *cc, const char *name);
// Subtracts the default charge of one message from the instance's logged-in user, when
// credits are on for the connector's user database.
void access_charge(connectorchild_t *cc);

// What the user lookups do; tests fill it to stand in for the users.
struct accessuser_dispatch_t {
    accessuser_t *(*getau)(connectorchild_t *cc, const char *name);
    int (*checkcredit_for_pdus)(connectorchild_t *cc, int count, const char *column);
};
extern accessuser_dispatch_t accessuser_dispatch;
// The logged-in user's permission mask, under the user lock; 0 without a user.
int access_getpermission(connectorchild_t *cc);
// 0 when the instance's logged-in user has credits for count messages (column: the credit
// column, NULL for the default), else an MGP result code.
int access_checkcredit_for_pdus(connectorchild_t *cc, int count, const char *column);
// The user's own idle time-out in seconds, 0 for none. REQUIRES: the instance's userlock.
int au_idletimeout(accessuser_t *au);
// 1 when a client from the instance's remote address may connect to a connector whose
// users may come from a database (addresses of users who log in by address always may).
int access_ok_for_anybody(connectorchild_t *cc);
// Logs the client of a new session in by its address when a user logs in that way.
void access_autologin(connectorchild_t *cc);
// The name of the user's own THROTTLE section, NULL for none (borrowed). REQUIRES: the
// instance's userlock.
const char *au_throttlename(accessuser_t *au);
// Locks the instance's logged-in database user in the user table for the given seconds
// (the flood filter uses it); nothing for users from a file.
void access_lock_user(connectorchild_t *cc, int seconds);
