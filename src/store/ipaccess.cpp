// STAND-IN: the global IP access lists.
#include "store/ipaccess.h"

void ipaccess_refresh(dynconf3_t *) {}

pbuf_t *access_list_create(pbuf_t *)
{
    return nullptr;
}
