// UCP message management: a client's modify (54), inquiry (55) and delete (56) of the
// messages it submitted, queued here or already forwarded (then passed on through the
// keyword store), and the outgoing 56, 57 and 58.
#include <string>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/qepdu.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/log.h"
#include "smsc/ucp.h"
#include "smsc/ucpmsg.h"
#include "smsc/ucpops.h"

// ---- Outgoing -------------------------------------------------------------------------

static void management_addresses(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op,
                                 const char *fn)
{
    QE *qe = qepdu->qe;
    CCLOG(ct->cc, XLOG_DEBUG, "%s: %s enter\n", fn, ct->cc->nameno);
    qe_option_to_vbuf(qe, MGP_KEY_DESTADDR, &op->field_adc);
    qe_option_to_vbuf(qe, MGP_KEY_SOURCEADDR, &op->field_oadc);
    qe_option_to_vbuf(qe, MGP_KEY_AUTHCODE, &op->field_ac);
}

int ucp_op_delete_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
    management_addresses(ct, qepdu, op, __func__);
    return 0;
}

int ucp_op_response_inquiry_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
    management_addresses(ct, qepdu, op, __func__);
    return ucp_addmessage(ct, qepdu, op, 1);
}

int ucp_op_response_delete_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
    management_addresses(ct, qepdu, op, __func__);
    return ucp_addmessage(ct, qepdu, op, 1);
}
