// Users and sessions on instances: the user logged in on an incoming instance and its
// name, the count of sessions each user has open per peer address on a connector, the
// user's own routes copied into its entries, and the credentials with which an outgoing
// instance logs in.
//
// Locks: the instance's userlock guards au, username, remoteip, remoteport and systemid;
// the connector's sessions_lock the session maps; the user's lock its own members.
// Lock order: userlock before sessions_lock, userlock before the user's lock.
#pragma once
#include "connector/connector.h"
#include "runtime/tcmap.h"

struct QE;
struct accessuser_t;
struct pbuf_t;
struct vbuf_t;

// The sessions of one user on a connector: peer address text -> zovuser_ips_t (owned).
struct zovuser_sessions_t {
    TCMAP *ips;
};

// Sessions of one user from one peer address. A count may fall to 0; the entry stays.
struct zovuser_ips_t {
    int count;
};

// ---- The user of an instance ----------------------------------------------------------

// Makes au the instance's user and its name the instance's user name.
void connector_set_au(connectorchild_t *cc, accessuser_t *au);
// Takes the user off the instance, releases it and clears the user name.
void connector_logout(connectorchild_t *cc);
// Replaces the user name with a copy of name (NULL clears it); NULL cc is ignored.
void connector_set_username(connectorchild_t *cc, const char *name);
// The same; REQUIRES: the caller holds cc->userlock.
void connector_set_username_locked(connectorchild_t *cc, const char *name);
// Empties buffer, then copies the user name into it: for incoming instances only, so an
// outgoing instance (or NULL) yields an empty name.
void connector_get_username(connectorchild_t *cc, vbuf_t *buffer);
// Appends the user name and password with which an outgoing instance logs in: the two
// halves of the connector's SMPP OAuth access token "user-password", else USERNAME and
// PASSWORD of the connector (or of qe where the connector has none).
void connector_get_username_and_password(connectorchild_t *cc, QE *qe, vbuf_t *username,
                                         vbuf_t *password);
// Copies the user's route, routing file name and address-translation route into the
// entry's AUROUTE, AUROUTELIST and ROUTESAT; nothing without a user.
void cc_set_au_routes(connectorchild_t *cc, QE *qe);

// ---- Session counts -------------------------------------------------------------------

// One more session of the instance's user from the instance's peer address; nothing for
// an instance without a user or a peer address.
void cc_add_session(connectorchild_t *cc);
// One session less, on an existing count only.
void cc_remove_session(connectorchild_t *cc);
// Appends a copy (char *, the caller's to free) of every other address from which the
// instance's user has sessions open. REQUIRES: the caller holds cc->userlock.
void cc_get_other_ips(connectorchild_t *cc, pbuf_t *pbuf);

// Lookups, borrowed. REQUIRES: the caller holds the connector's sessions_lock (and
// cc->userlock where cc is passed).
// The user's entry; NULL without a user or when the user has none.
zovuser_sessions_t *zovuser_sessions_lookup(connectorchild_t *cc);
// The address's entry; NULL for a NULL address or none.
zovuser_ips_t *zovuser_ips_lookup(zovuser_sessions_t *sessions, const char *ip);
// The entry of the instance's user and peer address, made (count 0) with do_create;
// NULL without a user or an address, or when missing and not to be made.
zovuser_ips_t *zovuser_ips_lookup_or_create(connectorchild_t *cc, int do_create);

// Frees every address entry and the record; NULL is ignored.
void zovuser_sessions_free(zovuser_sessions_t *sessions);
// Frees all session counts of the connector and destroys sessions_lock (for
// connector_free).
void connector_sessions_free(connector_t *connector);
