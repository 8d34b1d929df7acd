// The text members and data buffer that every driver's operation record has: set empty when
// the record is made (the data on the caller's buffer when one is given) and freed with it.
#pragma once
#include "runtime/vbuftype.h"

template <class Op, class Members>
void op_texts_init(Op *op, const Members &members, void *databuf, int datasize)
{
    for (vbuf_t Op::*m : members)
        vbuf_init0(&(op->*m));
    if (databuf != nullptr && datasize > 0)
        vbuf_initbuf(&op->data, databuf, datasize);
    else
        vbuf_init0(&op->data);
}

template <class Op, class Members>
void op_texts_free(Op *op, const Members &members)
{
    for (vbuf_t Op::*m : members)
        vbuf_freeptr(&(op->*m));
    vbuf_freeptr(&op->data);
}
