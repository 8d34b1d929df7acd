// SMPP operations handled by later parts of the driver, called from the session's
// dispatcher: receipts received, query, replace and cancel.
#pragma once

struct connectorresp_t;
struct connectorthread_t;
struct smpp_op_t;

// A receipt (esm_class with bits 0x3C) in submit_sm, deliver_sm or data_sm: the status to
// answer with.
int smpp_handle_dlr(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp);
// query_sm, replace_sm, cancel_sm of a bound peer (smppqcr.cpp): the status to answer
// with; respop gets the response's fields. Each reaches only the logged-in user's messages.
int smpp_handle_query(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *respop);
int smpp_handle_replace(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *respop);
int smpp_handle_cancel(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *respop);
// The result a query_sm_resp gives to response matching: the MGP status of its
// message_state, or the command status of a refusal (smppqcr.cpp).
int smpp_query_resp_state(connectorthread_t *ct, smpp_op_t *op);
// query_sm, cancel_sm, replace_sm for a message sent earlier (smppqcr.cpp): 0 when queued,
// else the driver's refusal.
struct qepdu_t;
int smpp_op_query(connectorthread_t *ct, qepdu_t *qepdu);
int smpp_op_cancel(connectorthread_t *ct, qepdu_t *qepdu);
int smpp_op_replace(connectorthread_t *ct, qepdu_t *qepdu);
// The receipt text of a receipt piece into text; its TLVs (message_state,
// receipted_message_id, network_error_code) into op for command.
struct vbuf_t;
void smpp_dlr_text(connectorthread_t *ct, qepdu_t *qepdu, vbuf_t *text);
void smpp_dlr_set_optionals(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu,
                            unsigned command);
