// STAND-IN: the GSM modem driver and its SMS PDU codec.
#include "smsc/gsm.h"

int gsm_encode(const char *, vbuf_t *, int, int)
{
    return 0;
}
