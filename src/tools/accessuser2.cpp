// The programs' own users, access and credits: the server the program talks to checks those.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "store/accessuser.h"

int access_checkcredit_for_pdus(connectorchild_t *, int, const char *)
{
    return 0;
}

int access_getpermission(connectorchild_t *)
{
    return 0;
}

int access_validate(connectorchild_t *, accessuser_t *)
{
    return 0;
}

accessuser_t *accessuser_getau(connectorchild_t *, const char *)
{
    return nullptr;
}

int accessuser_login(connectorchild_t *, const char *, const char *)
{
    return 0;
}

int accessuser_login2(connectorchild_t *, const char *, const char *, const char *, int, const char *)
{
    return 0;
}

void accessuser_release(connectorchild_t *, accessuser_t *) {}

void accessuser_verify(accessuserholder_t *) {}

void accessuserholder_free(accessuserholder_t *) {}

void au_validate_source(accessuser_t *, vbuf_t *) {}
