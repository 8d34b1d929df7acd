// Calls of the SMPP session into the receipt part, not built yet.
#include "smsc/smppstub.h"

#include "connector/qepdu.h"
#include "runtime/vbuftype.h"
#include "smsc/smpp.h"

int smpp_handle_dlr(connectorthread_t *, smpp_op_t *, connectorresp_t *)
{
    // STAND-IN: receipts received (smpp_handle_dlr of the receipt part)
    return SMPP_ESME_RINVCMDID;
}

void smpp_dlr_text(connectorthread_t *, qepdu_t *qepdu, vbuf_t *text)
{
    // STAND-IN: the receipt text of the receipt part
    vbuf_appendbuf(text, &qepdu->msg);
}

void smpp_dlr_set_optionals(connectorthread_t *, smpp_op_t *, qepdu_t *, unsigned)
{
    // STAND-IN: message_state, receipted_message_id and network_error_code of receipts
}
