// Calls of the SMPP session into the receipt, query/cancel/replace and raw proxy parts.
#include "smsc/smppstub.h"

#include "connector/qepdu.h"
#include "runtime/vbuftype.h"
#include "smsc/smpp.h"

int smpp_handle_dlr(connectorthread_t *, smpp_op_t *, connectorresp_t *)
{
    // STAND-IN: receipts received (smpp_handle_dlr of the receipt part)
    return SMPP_ESME_RINVCMDID;
}

int smpp_handle_query(connectorthread_t *, smpp_op_t *, smpp_op_t *)
{
    // STAND-IN: query_sm of the query, cancel and replace part
    return SMPP_ESME_RINVCMDID;
}

int smpp_handle_replace(connectorthread_t *, smpp_op_t *, smpp_op_t *)
{
    // STAND-IN: replace_sm of the query, cancel and replace part
    return SMPP_ESME_RINVCMDID;
}

int smpp_handle_cancel(connectorthread_t *, smpp_op_t *, smpp_op_t *)
{
    // STAND-IN: cancel_sm of the query, cancel and replace part
    return SMPP_ESME_RINVCMDID;
}

int smpp_query_resp_state(connectorthread_t *, smpp_op_t *op)
{
    // STAND-IN: the message state mapping of the receipt part
    return op->header.command_status;
}

int smpp_op_query(connectorthread_t *, qepdu_t *)
{
    // STAND-IN: query_sm of the query, cancel and replace part
    return -1;
}

int smpp_op_cancel(connectorthread_t *, qepdu_t *)
{
    // STAND-IN: cancel_sm of the query, cancel and replace part
    return -1;
}

int smpp_op_replace(connectorthread_t *, qepdu_t *)
{
    // STAND-IN: replace_sm of the query, cancel and replace part
    return -1;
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
