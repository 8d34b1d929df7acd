// The user set of one connector, shared by the users, users-file and user-table code.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "store/accessuser.h"

struct dbprofile_t;

struct accessuserholder_t {
    std::map<std::string, accessuser_t *> accessusers; // live users, owned here
    // Users replaced by a reload while they had sessions, newest last; each is freed with
    // its last session, so a name replaced twice keeps both older records alive.
    std::map<std::string, std::vector<accessuser_t *>> deadusers;
    char *dbname = nullptr;
    dbprofile_t *dbprofile = nullptr;
    mutex_t *lock = nullptr;
    std::map<std::string, accessuser_t *> authip; // peer address + 2 port bytes -> user
    // True while a users file is read again: the live users are being filled, and a login
    // of a name not read yet still finds the record the last reading made (a user in the
    // middle of the file must not fail its logins for the moment the reading takes).
    bool reading = false;
};

// The holder of the instance's connector, or NULL.
accessuserholder_t *au_holder_of(connectorchild_t *cc);
// accessuserholder_clear. REQUIRES: the holder's lock.
void accessuserholder_clear_locked(accessuserholder_t *holder);
// accessuser_getau_db and smsc_updateuser_login for a peer address the caller copied
// before it took the holder's lock (they would otherwise take the instance's userlock,
// which comes first in the lock order).
accessuser_t *au_getau_db_from(connectorchild_t *cc, const char *remoteip, const char *name,
                               const char *password, int with_ip, int check_password);
int au_updateuser_login_from(connectorchild_t *cc, const char *remoteip, accessuser_t *au,
                             const char *column, time_t when);
