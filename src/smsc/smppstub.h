// SMPP receipts, handled by a later part of the driver and called from the session's
// dispatcher and the message builders.
#pragma once

struct connectorresp_t;
struct connectorthread_t;
struct smpp_op_t;

// A receipt (esm_class with bits 0x3C) in submit_sm, deliver_sm or data_sm: the status to
// answer with.
int smpp_handle_dlr(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp);
struct qepdu_t;
// The receipt text of a receipt piece into text; its TLVs (message_state,
// receipted_message_id, network_error_code) into op for command.
struct vbuf_t;
void smpp_dlr_text(connectorthread_t *ct, qepdu_t *qepdu, vbuf_t *text);
void smpp_dlr_set_optionals(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu,
                            unsigned command);
