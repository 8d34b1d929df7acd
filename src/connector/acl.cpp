// Address access lists (not built yet: no list is loaded).
#include "connector/acl.h"

acl_t *acl_load(const char *, acl_type_t)
{
    return nullptr;
}

void acl_destroy(acl_t *) {}
