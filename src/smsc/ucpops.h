// UCP message handlers called by the session's dispatcher for operations a client or an
// SMSC sends: submissions, delivery notifications and message management. Each fills the
// reply in resp (a_or_n, EC, SM), hands a new message back in resp->qe, or marks the reply
// delayed. A reply left undecided (a_or_n 0) is sent as EC 03.
#pragma once
#include "smsc/ucp.h"

// 01, 03, 30, 51, 52, 57 (login and credits are checked before); 0.
int ucp_handle_submit(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp, int trn,
                      int operation);
// A received 53; the dispatcher answers 'A' whatever it gives.
int ucp_handle_dlr(connectorchild_t *cc, ucp_op_t *op);
// 54, 55, 56; 0.
int ucp_handle_modify(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp, int trn);
int ucp_handle_inquiry(connectorchild_t *cc, ucp_op_t *op, connectorresp_t *resp, int trn);
int ucp_handle_delete(connectorchild_t *cc, ucp_op_t *op, connectorresp_t *resp, int trn);
