#include "message/address.h"

address_t *address_create(void)
{
    address_t *address = (address_t *)kax_malloc(sizeof(address_t));
    if (address == nullptr)
        return nullptr;
    address->msgtype = -1;
    address->addrtype = MGP_ADDRTYPE_PN;
    address->dlr = -1;
    vbuf_init0(&address->orig);
    vbuf_init0(&address->formatted);
    return address;
}

void address_free(address_t *address)
{
    if (address == nullptr)
        return;
    vbuf_freeptr(&address->orig);
    vbuf_freeptr(&address->formatted);
    kax_free(address);
}
