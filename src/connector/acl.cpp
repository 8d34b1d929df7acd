// STAND-IN: address access lists loaded from their files.
#include "connector/acl.h"

acl_t *acl_load(const char *, acl_type_t)
{
    return nullptr;
}

void acl_destroy(acl_t *) {}
