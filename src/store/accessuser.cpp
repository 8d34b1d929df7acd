// STAND-IN: users loaded from the users file or the user database, with logins, session
// counts and the holders of each connector's users.
#include "store/accessuser.h"

// No user is loaded before the users exist, so none is held that could be released.
void accessuser_release(connectorchild_t *, accessuser_t *) {}

void accessuserholder_free(accessuserholder_t *) {}

void accessuser_verify(accessuserholder_t *) {}

// No user carries a list of valid source addresses before the users exist.
void au_validate_source(accessuser_t *, vbuf_t *) {}

accessuser_dispatch_t accessuser_dispatch = {};

accessuser_t *accessuser_getau(connectorchild_t *cc, const char *name)
{
    return accessuser_dispatch.getau != nullptr ? accessuser_dispatch.getau(cc, name) : nullptr;
}

// No credits are kept before the users exist.
void access_charge(connectorchild_t *) {}

// Without users nobody holds a permission.
int access_getpermission(connectorchild_t *) { return 0; }

// Without credits every message may go.
int access_checkcredit_for_pdus(connectorchild_t *cc, int count, const char *column)
{
    if (accessuser_dispatch.checkcredit_for_pdus != nullptr)
        return accessuser_dispatch.checkcredit_for_pdus(cc, count, column);
    return 0;
}

int au_idletimeout(accessuser_t *)
{
    // STAND-IN: the users' own idle time-outs.
    return 0;
}

int access_ok_for_anybody(connectorchild_t *)
{
    // STAND-IN: the address lists of database users.
    return 1;
}

void access_autologin(connectorchild_t *)
{
    // STAND-IN: logins by address.
}

const char *au_throttlename(accessuser_t *)
{
    // STAND-IN: the users' own throttle sections.
    return nullptr;
}

void access_lock_user(connectorchild_t *, int)
{
    // STAND-IN: locking the logged-in database user in the user table.
}
