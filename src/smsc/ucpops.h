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
// A received notification (53). *waits: it waits in memory for its message's submit
// result, and its answer is written by ucp_answer_receipt once its report went on.
int ucp_handle_dlr(connectorchild_t *cc, ucp_op_t *op, bool *waits = nullptr);
// The delayed answer to a notification that waited (arg: a ucp_pd_t, freed here): 'A' once
// its report went on (rc 0), else a refusal so that the SMSC sends it again.
void ucp_answer_receipt(void *arg, int rc);
// 54, 55, 56; 0.
int ucp_handle_modify(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp, int trn);
int ucp_handle_inquiry(connectorchild_t *cc, ucp_op_t *op, connectorresp_t *resp, int trn);
int ucp_handle_delete(connectorchild_t *cc, ucp_op_t *op, connectorresp_t *resp, int trn);
