// STAND-IN: address access lists loaded from their files.
#include "connector/acl.h"

acl_t *acl_load(const char *, acl_type_t)
{
    return nullptr;
}

void acl_destroy(acl_t *) {}

int security_docheck(connectorchild_t *, const char *, int)
{
    return ACL_ACCESS_OK;
}
