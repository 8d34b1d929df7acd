// Users that may log in on a connector, held per connector. The user record holds the
// members the connector core reads; the users file, the user database and the login
// procedure come with the users.
#pragma once

struct accessuserholder_t;
struct connectorchild_t;
struct mutex_t;
struct pbuf_t;
struct routelist_t;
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
