/*
 * Creates, fills and frees two kinds of address record: one embeds its two text buffers, the other
 * owns a separately allocated text. Both free functions release the texts before the record that
 * holds them.
 */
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

void address_free_element(void *address) { address_free((address_t *)address); }

void address_free(address_t *address)
{
    if (address == nullptr)
        return;
    vbuf_freeptr(&address->orig);
    vbuf_freeptr(&address->formatted);
    kax_free(address);
}

typed_address_t *typed_address_create(void)
{
    return (typed_address_t *)kax_calloc(1, sizeof(typed_address_t));
}

void typed_address_set(typed_address_t *obj, const char *addr, int32_t ton, int32_t npi)
{
    if (obj == nullptr)
        return;
    // The old text goes before addr is copied, so addr must not point into it.
    vbuf_destroy_ptr(&obj->address);
    if (addr != nullptr)
        obj->address = vbuf_createbuf(addr);
    obj->ton = ton;
    obj->npi = npi;
}

void typed_address_free(typed_address_t *obj)
{
    if (obj == nullptr)
        return;
    vbuf_destroy(obj->address);
    kax_free(obj);
}
