// STAND-IN: the received-message part (smppin.cpp of the messages-received branch)
#include "smsc/smppin.h"

#include "smsc/smpp.h"
#include "smsc/smpppdu.h"

int smpp_handle_submit(connectorthread_t *, smpp_op_t *, connectorresp_t *, connectorchild_t *)
{
    return SMPP_ESME_RSYSERR;
}

void smpp_add_message_id(connectorthread_t *, long long, const char *, smpp_op_t *) {}

void smpp_hex_to_decimal(connectorthread_t *, vbuf_t *) {}
