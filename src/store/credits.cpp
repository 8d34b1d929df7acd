// STAND-IN: credits and charging (the balance query of the user table).
#include "store/credits.h"

#include "runtime/vbuftype.h"

void access_get_charge_balance(connectorchild_t *, vbuf_t *buffer, const char *, const char *)
{
    vbuf_truncateat(buffer, buffer->ptr);
}
