// The UCP send slot: the operation for one message piece, built and queued in the window.
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/qepdu.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/log.h"
#include "smsc/ucp.h"
#include "smsc/ucpmsg.h"

int ucp_send(connectorthread_t *ct, qepdu_t *qepdu)
{
    connectorchild_t *cc = ct->cc;
    if (qepdu == nullptr || qepdu->qe == nullptr)
        return UCP_SEND_NOT_QUEUED;
    QE *qe = qepdu->qe;
    int ismsgop = 0;
    int ot = ucp_choose_operation(ct, qe, &ismsgop);
    CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s operation %d\n", __func__, cc->nameno, qe_id_s(qe), ot);
    if (ot < 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s qe %s of message type %d has no UCP operation, failed\n",
              __func__, cc->nameno, qe_id_s(qe),
              qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL));
        return UCP_SEND_NOT_QUEUED;
    }
    ucp_op_t op;
    char buf[4096];
    ucp_op_init(&op, buf, sizeof buf);
    op.header.o_r = 'O';
    op.header.operation = ot;
    int rc = 0;
    switch (ot) {
    case UCP_CALL_INPUT: rc = ucp_op_call_input(ct, qepdu, &op); break;
    case UCP_CALL_INPUT_SUPP: rc = ucp_op_call_input_supp(ct, qepdu, &op); break;
    case UCP_SMS_MSG_TRANSFER: rc = ucp_op_sms_msg_transfer(ct, qepdu, &op); break;
    case UCP_SUBMIT_SHORT_MESSAGE: rc = ucp_op_submit_short_message(ct, qepdu, &op); break;
    case UCP_DELIVERY_SHORT_MESSAGE: rc = ucp_op_delivery_short_message(ct, qepdu, &op); break;
    case UCP_DELIVERY_NOTIFICATION: rc = ucp_op_delivery_notification(ct, qepdu, &op); break;
    case UCP_DELETE_MESSAGE: rc = ucp_op_delete_message(ct, qepdu, &op); break;
    case UCP_RESPONSE_INQUIRY_MESSAGE: rc = ucp_op_response_inquiry_message(ct, qepdu, &op); break;
    case UCP_RESPONSE_DELETE_MESSAGE: rc = ucp_op_response_delete_message(ct, qepdu, &op); break;
    default: rc = UCP_SEND_NOT_QUEUED; break;
    }
    if (rc == 0) {
        // A value with "/" would go out as further fields (an address "4670/123" as
        // destination 4670 and originator 123), STX or ETX would cut the record: whatever
        // protocol the message came in by, it cannot be sent as UCP.
        int bad = ucp_op_badfield(&op);
        if (bad != 0) {
            const char *name = ucp_fieldname(bad);
            CCLOG(cc, XLOG_WARNING,
                  "%s: %s qe %s refused: its %s holds a \"/\" or a control byte, which UCP "
                  "cannot carry\n",
                  __func__, cc->nameno, qe_id_s(qe), name != nullptr ? name : "field");
            rc = UCP_SEND_REFUSED;
        }
    }
    if (rc != 0) {
        ucp_op_clear(&op);
        return rc; // not taken: the core frees the piece
    }
    int push = ucp_push_record(ct, &op, qepdu, ismsgop);
    ucp_op_clear(&op);
    if (push == 0)
        return 0;
    CCLOG(cc, XLOG_INFO, "%s: %s qe %s could not be queued for sending (%d)\n", __func__,
          cc->nameno, qe_id_s(qe), push);
    // The push took the piece whatever it says: a positive result would have the core free
    // it a second time.
    return push < 0 ? push : -1;
}
