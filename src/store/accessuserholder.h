// The user set of one connector, shared by the users, users-file and user-table code.
#pragma once
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "store/accessuser.h"

struct dbprofile_t;

struct accessuserholder_t {
    std::map<std::string, accessuser_t *> accessusers; // live users, owned here
    // Users replaced by a reload, newest last. Those with sessions stay, each freed with its
    // last session, so a name replaced twice keeps both older records alive. (A users file
    // is read into a set of its own and replaces the live users only once it read whole:
    // logins meanwhile find the users as they were.)
    std::map<std::string, std::vector<accessuser_t *>> deadusers;
    char *dbname = nullptr;
    dbprofile_t *dbprofile = nullptr;
    mutex_t *lock = nullptr;
    std::map<std::string, accessuser_t *> authip; // peer address + 2 port bytes -> user
    // The AUTHIP entries each dead user had when it was replaced, in key order: a reading
    // that gives the user other entries ends its sessions.
    std::map<const accessuser_t *, std::vector<std::string>> authip_of_dead;
    // The optional columns of the user table (AUCOL_*) found in the table itself, -1 until
    // looked up; looked up again after each setting of the table (connector_set_userdb).
    std::atomic<int> columns{-1};
    // Set when a user's row, read again, revoked the user (gone, expired or locked): the
    // user's sessions are ended at the next chance without locks (accessuser_end_revoked).
    std::atomic<bool> revoke_pending{false};
};

// The optional columns of the user table, added by later schema versions.
#define AUCOL_EXPIRES 0x1
#define AUCOL_CRYPT 0x2
#define AUCOL_VALID_SOURCES 0x4
#define AUCOL_THROTTLE 0x8

// The holder of the instance's connector, or NULL.
accessuserholder_t *au_holder_of(connectorchild_t *cc);
// accessuserholder_clear. REQUIRES: the holder's lock.
void accessuserholder_clear_locked(accessuserholder_t *holder);
// Frees the replaced users that no session holds: kept until their successors were
// compared with them, they are of no use after that. REQUIRES: the holder's lock.
void accessuserholder_prune_dead_locked(accessuserholder_t *holder);
// accessuser_getau_db and smsc_updateuser_login for a peer address the caller copied
// before it took the holder's lock (they would otherwise take the instance's userlock,
// which comes first in the lock order).
accessuser_t *au_getau_db_from(connectorchild_t *cc, const char *remoteip, const char *name,
                               const char *password, int with_ip, int check_password);
int au_updateuser_login_from(connectorchild_t *cc, const char *remoteip, accessuser_t *au,
                             const char *column, time_t when);

// The record of the named table user as its row is now, for a reload's check of the user's
// bound sessions: 0 with *fresh (the caller's; its address list read for the connector) or
// NULL when the row is gone, renamed or expired; -1 when the table could not be read (the
// sessions are then left as they are). REQUIRES: no lock.
int au_reread_db(connector_t *connector, dbprofile_t *profile, const char *name,
                 accessuser_t **fresh);
// Ends the sessions of the connector whose users were revoked (ACCESSUSER_FLAG_REVOKED).
// REQUIRES: neither the holder's lock nor the connector's childlock, nor any user's lock.
void accessuser_end_revoked(connector_t *connector);
