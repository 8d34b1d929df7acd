// STAND-IN: users loaded from the users file or the user database, with logins and
// session counts.
#include "store/accessuser.h"

// No user is loaded before the users exist, so none is held that could be released.
void accessuser_release(connectorchild_t *, accessuser_t *) {}

// No user carries a list of valid source addresses before the users exist.
void au_validate_source(accessuser_t *, vbuf_t *) {}
