// CIMD2 and SMSCI session: the protocol slots, the request built for one PDU, sending
// through the window, reading a frame and dispatching it, and the answers to responses.
#include "smsc/cimd2.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "connector/ccaddress.h"
#include "connector/ccbatch.h"
#include "connector/cccharset.h"
#include "connector/ccfailure.h"
#include "connector/ccintake.h"
#include "connector/ccreceive.h"
#include "connector/ccslowdown.h"
#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "connector/connectorqe.h"
#include "connector/qepdu.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "message/udh.h"
#include "routing/csm.h"
#include "runtime/charset.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/profiling.h"
#include "runtime/protocol.h"
#include "runtime/seqno.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "smsc/cimd2text.h"
#include "store/accessuser.h"

int cimd2_func_setup(connector_t *connector)
{
    if (connector == nullptr)
        return 0;
    connector->func_login = cimd2_op_login;
    connector->func_logout = cimd2_op_logout;
    connector->func_send = cimd2_send;
    connector->func_readoperation = cimd2_readop;
    connector->func_pollreceive = cimd2_op_pollreceive;
    connector->func_keepalive = cimd2_op_keepalive;
    connector->func_trninfo_init = nullptr;
    connector->func_clear_trn = nullptr;
    connector->func_trninfo_free = nullptr;
    connector->func_update_id = nullptr;
    connector->func_update_retries = cimd2_update_retries;
    return 0;
}

void cimd2_update_retries(connectorchild_t *cc, int level, int command, int status)
{
    if (cc == nullptr)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s level %d command %d status %d\n", __func__, cc->nameno,
          level, command, status);
    if (level != 0 && (status == CIMD2_STATUS_NACK || status == 4 || status == 5 || status == 9))
        connector_slowdown(cc, status, 0);
}

void cimd2_add_error(cimd2_op_t *resp, int code, const char *text)
{
    resp->field_errorcode = code;
    if (vbuf_length(&resp->field_errortext) == 0 && text != nullptr)
        vbuf_append(&resp->field_errortext, text);
}

static void cimd2_post_event(connectorchild_t *cc, csm_event_t event, void *arg)
{
    if (cc->csm != nullptr && event != CSM_EVENT_NONE)
        csm_handle_event(cc->csm, event, arg);
}

// ---- Sending --------------------------------------------------------------------------

static bool is_message_op(int operation)
{
    return operation == CIMD2_OP_SUBMIT_MESSAGE || operation == CIMD2_OP_DELIVER_MESSAGE ||
           operation == CIMD2_OP_DELIVER_STATUS_REPORT;
}

// Hands an encoded frame to the connection: written at once when the thread view has no
// state (qepdu freed), else queued through the window with its transaction number,
// operation, PDU and flags. 0 or a negative write result; pend and qepdu are taken.
int cimd2_push_buf(connectorthread_t *ct, cimd2_op_t *op, oppending_t *pend, qepdu_t *qepdu)
{
    connectorchild_t *cc = ct->cc;
    const int operation = op->header.operation;
    bool logout_answer = operation == CIMD2_OP_LOGOUT + 50;
    if (ct->state == KAXTHREADSTATE_NULL) {
        if (logout_answer)
            connector_logout_answered(cc);
        int rc = fd_write_vbuf(cc->FD, &pend->vbuf);
        oppending_free(pend);
        qepdu_free(qepdu);
        return rc < 0 ? rc : 0;
    }
    pend->trn = op->header.trn;
    pend->operation = (unsigned long)operation;
    pend->qepdu = qepdu;
    if (is_message_op(operation))
        pend->flags |= OPPENDING_FLAG_MESSAGE;
    if (operation <= 50)
        pend->flags |= OPPENDING_FLAG_RESPONSE;
    if (operation != CIMD2_OP_LOGOUT)
        pend->flags |= OPPENDING_FLAG_ACTIVITY;
    if (operation == CIMD2_OP_LOGIN)
        pend->flags |= OPPENDING_FLAG_LOGIN;
    if (operation == CIMD2_OP_LOGOUT)
        pend->flags |= OPPENDING_FLAG_LOGOUT;
    if (logout_answer)
        pend->flags |= OPPENDING_FLAG_LOGOUT_ANSWER;
    // The PDU went with the operation whatever the outcome: never a positive result,
    // which would tell the caller that the PDU is still its own.
    int rc = ct_add_pending(ct, pend);
    return rc > 0 ? -1 : rc;
}

// Logs and encodes op, then hands it on. 11 when the frame cannot carry it (a value holds
// the frame's end byte), qepdu left to the caller as the send slot's contract has it.
static int cimd2_push_encoded(connectorthread_t *ct, cimd2_op_t *op, qepdu_t *qepdu)
{
    connectorchild_t *cc = ct->cc;
    oppending_t *pend = oppending_create();
    if (cimd2_encode_pdu(op, &pend->vbuf, cc->connector->subprotocol) != 0) {
        CCLOG(cc, XLOG_WARNING,
              "%s: %s operation %d trn %d cannot be framed (a value holds a control byte)\n",
              __func__, cc->nameno, (int)op->header.operation, op->header.trn);
        oppending_free(pend);
        return 11;
    }
    cimd2_pdudump(cc, op, 0);
    return cimd2_push_buf(ct, op, pend, qepdu);
}

int cimd2_push_op(connectorthread_t *ct, cimd2_builder_t builder, cimd2_op_t *op,
                  qepdu_t *qepdu)
{
    if (builder != nullptr) {
        int rc = builder(ct, qepdu, op);
        if (rc != 0)
            return rc;
    }
    op->header.trn = cc_trninc(ct->cc);
    return cimd2_push_encoded(ct, op, qepdu);
}

// An error text may come from elsewhere (a plug-in's refusal): a control byte in it would
// keep the whole answer from going out.
static void cimd2_clean_errortext(cimd2_op_t *op)
{
    for (uint32_t i = 0; i < op->field_errortext.len; i++)
        if (op->field_errortext.ptr[i] < 0x20 || op->field_errortext.ptr[i] == 0x7F)
            op->field_errortext.ptr[i] = ' ';
}

int cimd2_push_response(connectorthread_t *ct, cimd2_op_t *op)
{
    cimd2_clean_errortext(op);
    return cimd2_push_encoded(ct, op, nullptr);
}

// Appends the encoded response op to out and logs it; 11 (out as it was) when it cannot
// be framed.
static int cimd2_append_response(connectorchild_t *cc, cimd2_op_t *op, vbuf_t *out)
{
    cimd2_clean_errortext(op);
    if (cimd2_encode_pdu(op, out, cc->connector->subprotocol) != 0) {
        CCLOG(cc, XLOG_WARNING,
              "%s: %s response %d trn %d cannot be framed (a value holds a control byte)\n",
              __func__, cc->nameno, (int)op->header.operation, op->header.trn);
        return 11;
    }
    cimd2_pdudump(cc, op, 0);
    return 0;
}

// A request without a message.
static int cimd2_push_simple(connectorthread_t *ct, int operation, int dlrmode)
{
    cimd2_op_t op;
    char buf[256];
    cimd2_op_init(&op, buf, sizeof buf);
    op.header.operation = (cimd2_op_no_t)operation;
    op.field_dlrmode = dlrmode;
    int rc = cimd2_push_op(ct, nullptr, &op, nullptr);
    cimd2_op_clear(&op);
    return rc;
}

int cimd2_op_login(connectorthread_t *ct, QE *)
{
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s\n", __func__, cc->nameno);
    cimd2_op_t op;
    char buf[256];
    cimd2_op_init(&op, buf, sizeof buf);
    op.header.operation = CIMD2_OP_LOGIN;
    int len = 0;
    const char *v = connector_option_get2(cc->connector, MGP_KEY_USERNAME, &len);
    if (v != nullptr)
        vbuf_append2(&op.field_useridentity, v, len);
    v = connector_option_get2(cc->connector, MGP_KEY_PASSWORD, &len);
    if (v != nullptr)
        vbuf_append2(&op.field_password, v, len);
    int rc = cimd2_push_op(ct, nullptr, &op, nullptr);
    memset(op.field_password.ptr, 0, op.field_password.len);
    cimd2_op_clear(&op);
    return rc;
}

int cimd2_op_logout(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s\n", __func__, cc->nameno);
    int rc = cimd2_push_simple(ct, CIMD2_OP_LOGOUT, -1);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(LOGDATA_OK, rc));
    return rc;
}

int cimd2_op_keepalive(connectorthread_t *ct)
{
    CCLOG(ct->cc, XLOG_DEBUG, "%s: %s\n", __func__, ct->cc->nameno);
    return cimd2_push_simple(ct, CIMD2_OP_ALIVE, -1);
}

int cimd2_op_pollreceive(connectorthread_t *ct, void *)
{
    CCLOG(ct->cc, XLOG_DEBUG, "%s: %s\n", __func__, ct->cc->nameno);
    cimd2_push_simple(ct, CIMD2_OP_DELIVERY_REQUEST, 1);
    return 0;
}

static void put_time(vbuf_t *out, time_t t)
{
    vbuf_init(out);
    calc_prototime(out, t, PROTOCOL_CIMD2, nullptr, 0);
}

// Source of a message request: alphanumeric when its outgoing type of number is 5.
static void put_source(connectorchild_t *cc, QE *qe, qepdu_t *pdu, cimd2_op_t *op)
{
    if (vbuf_length(&pdu->sourceaddr) == 0)
        return;
    if (connector_getaddrton(cc->connector, qe, 0, 1, vbuf_notnull(&pdu->sourceaddr)) == 5)
        vbuf_appendbuf(&op->field_origaddr_alphanum, &pdu->sourceaddr);
    else
        vbuf_appendbuf(&op->field_origaddr, &pdu->sourceaddr);
}

// UDH, user data and DCS of a message request. Text goes in the protocol's text form;
// -1 when it holds a character that form cannot carry (nothing is sent then).
static int put_userdata(connectorthread_t *ct, QE *qe, qepdu_t *pdu, cimd2_op_t *op)
{
    if (pdu->udh != nullptr)
        udh_generatehex(pdu->udh, &op->field_udh);
    int rc = 0;
    if (pdu->charcode == CHARCODE_8BIT || pdu->charcode == CHARCODE_UCS2) {
        vbuf_appendhex2(&op->field_userdata_binary, pdu->msg.ptr, (int)pdu->msg.len);
    } else if (pdu->msg.len > 0) {
        if (pdu->charcode == CHARCODE_LATIN1) {
            rc = cimd2_text_from_latin1(pdu->msg.ptr, (int)pdu->msg.len, &op->field_userdata);
        } else if (pdu->charcode == CHARCODE_UTF8) {
            // Only a connector told to write UTF-8 gets here: the bytes as they are, for
            // the peer that reads them so; the frame writer still refuses control bytes.
            vbuf_append2(&op->field_userdata, pdu->msg.ptr, (int)pdu->msg.len);
            for (uint32_t i = 0; i < op->field_userdata.len; i++)
                if (op->field_userdata.ptr[i] == CIMD2_TAB)
                    op->field_userdata.ptr[i] = ' ';
        } else {
            rc = cimd2_text_from_gsm(pdu->msg.ptr, (int)pdu->msg.len, &op->field_userdata);
        }
    }
    int dcs = qe_calculate_dcs(ct, qe, pdu->charcode);
    op->field_dcs = dcs > 0 ? dcs : 0;
    return rc;
}

static int build_submit(connectorthread_t *ct, QE *qe, qepdu_t *pdu, cimd2_op_t *op)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    vbuf_appendbuf(&op->field_destaddr, &pdu->destaddr);
    put_source(cc, qe, pdu, op);
    if (connector_getpriovalue(cc, qe, 0, 1) > 0)
        op->field_priority = 1;
    if (put_userdata(ct, qe, pdu, op) != 0)
        return -1;
    time_t now = ct->now.wallclock.tv_sec;
    int vp = connector_get_vp(connector, qe);
    if (vp > 0) {
        if (ct->connector_flags[1] & CONNECTOR_FLAG2_RELATIVE_VP)
            op->field_vprel = gsm340_calcvp(vp);
        else
            put_time(&op->field_vpabs, now + vp);
    }
    time_t deltime = qe_option_gettime(qe, MGP_KEY_DELTIME, 0);
    if (!(ct->connector_flags[0] & CONNECTOR_FLAG_USEDELTIME) && deltime > 0) {
        if (ct->connector_flags[2] & CONNECTOR_FLAG3_RELATIVE_DELTIME) {
            time_t diff = deltime - qe_option_gettime(qe, MGP_KEY_STARTSECS, now);
            if (diff > 0)
                op->field_deltimerel = gsm340_calcvp((long)diff);
        } else {
            put_time(&op->field_deltimeabs, deltime);
        }
    }
    int pid = connector_getprotocolid(connector, qe, -1);
    if (pid >= 0)
        op->field_protocolid = pid;
    if (qe_option_getint(qe, MGP_KEY_REPLYPATH, 0) > 0)
        op->field_replypath = 1;
    int v = qe_option_getint(qe, MGP_KEY_TARIFFCLASS, -1);
    if (v >= 0)
        op->field_tariff_class = v;
    v = qe_option_getint(qe, MGP_KEY_SERVICEDESCRIPTION, -1);
    if (v >= 0)
        op->field_service_description = v;
    if (pdu->dlr > 0)
        op->field_status_report_req = (pdu->dlr & 0x02) ? 63 : 62;
    return 0;
}

static int build_deliver(connectorthread_t *ct, QE *qe, qepdu_t *pdu, cimd2_op_t *op)
{
    vbuf_appendbuf(&op->field_destaddr, &pdu->destaddr);
    put_source(ct->cc, qe, pdu, op);
    put_time(&op->field_scts,
             qe_option_gettime(qe, MGP_KEY_STARTSECS, ct->now.wallclock.tv_sec));
    if (put_userdata(ct, qe, pdu, op) != 0)
        return -1;
    int pid = connector_getprotocolid(ct->cc->connector, qe, -1);
    if (pid >= 0)
        op->field_protocolid = pid;
    return 0;
}

static void build_status_report(connectorthread_t *ct, QE *qe, qepdu_t *pdu, cimd2_op_t *op)
{
    vbuf_appendbuf(&op->field_destaddr, &pdu->destaddr);
    int len = 0;
    const char *id = qe_option_get2(qe, MGP_KEY_MESSAGEIDIN, &len);
    if (id != nullptr)
        vbuf_append2(&op->field_scts, id, len);
    op->field_statuscode =
        cimd2_statusfrommgp(qe_option_getint(qe, MGP_KEY_STATUS, MGP_STATUS_UNKNOWN));
    op->field_statuserrorcode =
        (op->field_statuscode == 1 || op->field_statuscode == 4) ? 0 : 20;
    time_t when = qe_option_gettime(qe, MGP_KEY_DONETS, 0);
    if (when <= 0)
        when = qe_option_gettime(qe, MGP_KEY_SUBMITTS, 0);
    if (when <= 0)
        when = ct->now.wallclock.tv_sec;
    put_time(&op->field_dischargetime, when);
    if (ct->connector_flags[1] & CONNECTOR_FLAG2_SOURCEADDR_IN_DLR)
        put_source(ct->cc, qe, pdu, op);
}

// Enquiry and cancel name the message by its destination and SCTS: the SMSC's id that a
// forwarded cancel carries in MESSAGEID, else MESSAGEIDIN. Without it a cancel would go
// out as mode 0, every message to the destination.
static void build_enquire(QE *qe, cimd2_op_t *op, bool cancel)
{
    int len = 0;
    const char *v = qe_option_get2(qe, MGP_KEY_DESTADDR, &len);
    if (v != nullptr)
        vbuf_append2(&op->field_destaddr, v, len);
    v = qe_option_get2(qe, MGP_KEY_MESSAGEID, &len);
    if (v == nullptr || len <= 0)
        v = qe_option_get2(qe, MGP_KEY_MESSAGEIDIN, &len);
    if (v != nullptr)
        vbuf_append2(&op->field_scts, v, len);
    if (!cancel)
        return;
    bool dest = vbuf_length(&op->field_destaddr) > 0, scts = vbuf_length(&op->field_scts) > 0;
    op->field_cancelmode =
        qe_option_getint(qe, MGP_KEY_CANCELMODE, dest && scts ? 2 : (!dest ? 1 : 0));
}

int cimd2_send(connectorthread_t *ct, qepdu_t *qepdu)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    QE *qe = qepdu->qe;
    int smscop = qe_option_getint(qe, MGP_KEY_SMSCOP, (int)connector->smscop);
    int msgtype = qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
    CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s smscop %d msgtype %d\n", __func__, cc->nameno,
          qe_id_s(qe), smscop, msgtype);
    cimd2_op_t op;
    char buf[256];
    cimd2_op_init(&op, buf, sizeof buf);
    // A query, delete or modify never reaches the subscriber as a new message: CIMD2 has
    // no modify, so that one fails.
    if (smscop == 8 || msgtype == MGP_MSGTYPE_QUERY) {
        op.header.operation = CIMD2_OP_ENQUIRE_MESSAGE_STATUS;
        build_enquire(qe, &op, false);
    } else if (smscop == 6 || msgtype == MGP_MSGTYPE_DELETE) {
        op.header.operation = CIMD2_OP_CANCEL_MESSAGE;
        build_enquire(qe, &op, true);
    } else if (smscop == 7 || msgtype == MGP_MSGTYPE_MODIFY) {
        CCLOG(cc, XLOG_INFO, "%s: %s no CIMD2 operation modifies a message, qe %s fails\n",
              __func__, cc->nameno, qe_id_s(qe));
        cimd2_op_clear(&op);
        return 11;
    } else if (msgtype == MGP_MSGTYPE_DLR) {
        op.header.operation = CIMD2_OP_DELIVER_STATUS_REPORT;
        build_status_report(ct, qe, qepdu, &op);
    } else {
        if ((ct->connector_flags[0] & CONNECTOR_FLAG_REJECT_EMPTY) && qepdu->msg.len == 0 &&
            qepdu->udh == nullptr) {
            CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message %s on the way out\n", __func__,
                  cc->nameno, qe_id_s(qe));
            cimd2_op_clear(&op);
            return 11;
        }
        int built;
        if (connector->type == CONNECTOR_TYPE_IN) {
            op.header.operation = CIMD2_OP_DELIVER_MESSAGE;
            built = build_deliver(ct, qe, qepdu, &op);
        } else {
            op.header.operation = CIMD2_OP_SUBMIT_MESSAGE;
            built = build_submit(ct, qe, qepdu, &op);
        }
        if (built != 0) {
            CCLOG(cc, XLOG_WARNING,
                  "%s: %s qe %s fails: its text holds a character CIMD2 text cannot carry\n",
                  __func__, cc->nameno, qe_id_s(qe));
            cimd2_op_clear(&op);
            return 11;
        }
    }
    int rc = cimd2_push_op(ct, nullptr, &op, qepdu);
    cimd2_op_clear(&op);
    return rc;
}

// ---- Reading --------------------------------------------------------------------------
// The reader handles every whole frame already read before it reads again. A received
// message is taken up to its save, which is staged, and a status report's report is
// staged with it; their responses are kept back in the batch (connector/ccintake.h) with
// every other response of it, so that they leave in request order, in one write, once
// the batch's saves are durable. LOGIN, LOGOUT and the other requests settle the batch
// first: their answers, or what they change in the session, come after it.

// A received message or report, whose response may wait in the batch.
static bool cimd2_is_intake(int operation)
{
    return operation == CIMD2_OP_SUBMIT_MESSAGE || operation == CIMD2_OP_DELIVER_MESSAGE ||
           operation == CIMD2_OP_DELIVER_STATUS_REPORT;
}

// The operation of the whole frame that starts (at its start byte) at p, when all n of its
// bytes are there: CIMD2's fixed header and its ETX, or SMSCI's header up to its TAB and
// its CR. 0 while it is incomplete (or too odd to tell: the read then takes its time).
static int cimd2_frame_len(const unsigned char *p, int n, bool smsci, int *operation)
{
    int head;
    if (smsci) {
        const void *tab = memchr(p + 1, CIMD2_TAB, (size_t)std::min(n - 1, SMSCI_MAX_HEADER));
        if (tab == nullptr)
            return 0;
        head = (int)((const unsigned char *)tab - p) + 1;
    } else {
        head = 1 + CIMD2_HEADER_LEN;
        if (n < head)
            return 0;
    }
    const void *end = memchr(p + head, smsci ? SMSCI_END : CIMD2_ETX, (size_t)(n - head));
    if (end == nullptr)
        return 0;
    // Two digits, or in SMSCI one, before the ':'.
    *operation = -1;
    if (p[1] >= '0' && p[1] <= '9') {
        int k = 1 + (p[2] >= '0' && p[2] <= '9');
        if (p[1 + k] == ':')
            *operation = k == 1 ? p[1] - '0' : (p[1] - '0') * 10 + (p[2] - '0');
    }
    return (int)((const unsigned char *)end - p) + 1;
}

// What the connection has read and no reader has taken: whether a whole frame is there, so
// that reading it does not wait, and (intake not NULL) how many received messages and
// reports the whole frames hold.
static bool cimd2_buffered(connectorchild_t *cc, int *intake)
{
    const bool smsci =
        cc->connector != nullptr && cc->connector->subprotocol == SUBPROTOCOL_SMSCI;
    unsigned char buf[ZOVSOCKET_BUFSIZE];
    int n = std::min(fd_unread(cc->FD, buf, (int)sizeof(buf)), (int)sizeof(buf));
    bool first = false;
    if (intake != nullptr)
        *intake = 0;
    for (int at = 0; at < n;) {
        const unsigned char *start = (const unsigned char *)memchr(
            buf + at, smsci ? SMSCI_START : CIMD2_STX, (size_t)(n - at));
        if (start == nullptr)
            break;
        int operation = -1;
        int k = cimd2_frame_len(start, n - (int)(start - buf), smsci, &operation);
        if (k == 0)
            break;
        first = true;
        if (intake == nullptr)
            break;
        if (cimd2_is_intake(operation))
            (*intake)++;
        at = (int)(start - buf) + k;
    }
    return first;
}

// The response to a message of the batch once its save is settled: accepted with the
// destination and SCTS that name it, or refused as a message the core did not take.
static void cimd2_intake_answer(connectorthread_t *ct, const intake_held_t *h, int code,
                                vbuf_t *out)
{
    cimd2_op_t reply;
    char buf[512];
    cimd2_op_init(&reply, buf, sizeof buf);
    reply.header.operation = (cimd2_op_no_t)h->operation;
    reply.header.trn = h->trn;
    if (code == 0) {
        vbuf_append2(&reply.field_destaddr, h->echo[0].data(), (int)h->echo[0].size());
        vbuf_append2(&reply.field_scts, h->echo[1].data(), (int)h->echo[1].size());
    } else {
        cimd2_add_error(&reply, 9, h->message ? "Message rejected." : "Report not saved.");
    }
    cimd2_append_response(ct->cc, &reply, out);
    cimd2_op_clear(&reply);
}

static int cimd2_process2(connectorthread_t *ct, cimd2_op_t *op, int64_t *id, intake_t *intake);

// The batch reader's frame: the operation and the bytes it decodes into.
struct cimd2_batch_codec_t {
    using op_t = cimd2_op_t;
    static constexpr auto op_init = cimd2_op_init;
    static constexpr auto op_clear = cimd2_op_clear;
    static constexpr auto read = cimd2_read_operation;
    static constexpr auto buffered = cimd2_buffered;
    static bool is_intake(const cimd2_op_t *op) { return cimd2_is_intake(op->header.operation); }
    static constexpr auto process = cimd2_process2;
};
using cimd2_frame = batch_opframe<cimd2_batch_codec_t>;

static batch_kind_t cimd2_frame_kind(const void *frame)
{
    const int operation = cimd2_frame::op(frame)->header.operation;
    if (cimd2_is_intake(operation))
        return BATCH_INTAKE;
    // A response to a request of ours writes nothing; those to a login or logout change
    // the session.
    if (operation >= 50 && operation != CIMD2_OP_LOGIN_RESP && operation != CIMD2_OP_LOGOUT_RESP)
        return BATCH_ON;
    return BATCH_END;
}

static void cimd2_frame_profile(connectorthread_t *ct, const void *frame, int64_t id,
                                profiling_t *prof)
{
    const cimd2_op_t *op = cimd2_frame::op(frame);
    profiling_complete_op(prof, cimd2_opname(op->header.operation), " for ",
                          op->header.operation == CIMD2_OP_LOGIN ? &op->field_useridentity
                                                                 : nullptr,
                          id, ct->cc->nameno);
}

static const batchops_t cimd2_batchops =
    cimd2_frame::table("cimd2_readop", cimd2_frame_kind, cimd2_frame::handle, cimd2_frame_profile,
                       cimd2_intake_answer, nullptr);

int cimd2_readop(connectorthread_t *ct, const deadline_t *deadline)
{
    return connector_read_batch(ct, &cimd2_batchops, nullptr, deadline, nullptr);
}

// A LOGIN from an application; true when it was accepted.
static bool cimd2_login_in(connectorthread_t *ct, cimd2_op_t *op, cimd2_op_t *reply)
{
    connectorchild_t *cc = ct->cc;
    // A session keeps the user it logged in as: a later login, whoever it names, would
    // have the next messages charged to and owned by another user. A connector without
    // users binds its sessions at once, and a client's login there is still answered.
    if (cc_user_logged_in(cc)) {
        CCLOG(cc, XLOG_INFO, "%s: %s already logged in, login of `%s' refused\n", __func__,
              cc->nameno, vbuf_notnull(&op->field_useridentity));
        cimd2_add_error(reply, 1, "Already logged in.");
        return false;
    }
    int rc = accessuser_login(cc, vbuf_notnull(&op->field_useridentity),
                              vbuf_notnull(&op->field_password));
    if (rc != 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s login of `%s' refused (%d)\n", __func__, cc->nameno,
              vbuf_notnull(&op->field_useridentity), rc);
        cimd2_add_error(reply, 100, "Invalid login");
        return false;
    }
    cc_setstate(cc, KAXTHREADSTATE_BOUND);
    ct->state = KAXTHREADSTATE_BOUND;
    cc_setbindtype(cc, BINDTYPE_TRX);
    ct_update(ct);
    return true;
}

// Operations other than LOGIN and LOGOUT need a logged-in session on our SMSC side.
static bool cimd2_refuse_unbound(connectorthread_t *ct, cimd2_op_t *reply)
{
    if (ct->state == KAXTHREADSTATE_BOUND)
        return false;
    CCLOG(ct->cc, XLOG_INFO, "%s: %s operation before login refused\n", __func__,
          ct->cc->nameno);
    cimd2_add_error(reply, 1, "Not logged in.");
    return true;
}

static bool has_control_byte(const vbuf_t *v)
{
    for (uint32_t i = 0; i < v->len; i++)
        if (v->ptr[i] < 0x20 || v->ptr[i] == 0x7F)
            return true;
    return false;
}

// An address with a control byte is no address, and the answers that name the message
// would have to echo it into the frame: such a request is refused before anything else.
static bool cimd2_refuse_address(connectorchild_t *cc, cimd2_op_t *op, cimd2_op_t *reply)
{
    const char *which = nullptr;
    if (has_control_byte(&op->field_destaddr)) {
        which = "destination";
        cimd2_add_error(reply, 300, "Incorrect destination address");
    } else if (has_control_byte(&op->field_origaddr) ||
               has_control_byte(&op->field_origaddr_alphanum)) {
        which = "originator";
        cimd2_add_error(reply, 306, "Incorrect originator address");
    }
    if (which != nullptr)
        CCLOG(cc, XLOG_INFO, "%s: %s operation %d refused: a control byte in its %s address\n",
              __func__, cc->nameno, (int)op->header.operation, which);
    return which != nullptr;
}

// A response from the peer.
static void cimd2_process_resp(connectorthread_t *ct, cimd2_op_t *op, csm_event_t *event,
                               int *eventarg)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    int operation = op->header.operation;
    int status = op->field_errorcode > 0 ? op->field_errorcode : 0;
    if (operation == CIMD2_OP_NACK) {
        // Whatever it carries, a NACK refuses the packet it names: never its acceptance.
        status = CIMD2_STATUS_NACK;
        CCLOG(cc, XLOG_INFO, "%s: %s packet %d not acknowledged by the peer\n", __func__,
              cc->nameno, op->header.trn);
    } else if (status == 0 && is_message_op(operation - 50)) {
        connector_slowdown_clear(cc); // a message went through: the next refusal starts anew
    }
    if (operation == CIMD2_OP_LOGIN_RESP) {
        if (connector->type == CONNECTOR_TYPE_IN) {
            // We are the SMSC here: nobody asked this client for a login result.
            mutex_lock(cc->userlock);
            CCLOG(cc, XLOG_WARNING, "%s: %s Invalid bind response from IP %s.\n", __func__,
                  cc->nameno, cc->remoteip != nullptr ? cc->remoteip : "");
            mutex_unlock(cc->userlock);
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 1);
            return;
        }
        if (status == 0) {
            cc_setstate(cc, KAXTHREADSTATE_BOUND);
            ct->state = KAXTHREADSTATE_BOUND;
            cc->failedconnects = 0;
            connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(LOGDATA_OK, 0));
        }
        *event = CSM_EVENT_GOT_BIND_RESPONSE;
        *eventarg = status;
    } else if (operation == CIMD2_OP_LOGOUT_RESP) {
        cc_setreaderstate(cc, KAXTHREADSTATE_IDLE);
        cc_setstate(cc, KAXTHREADSTATE_CONNECTED);
        cc_setflags(cc, CC_FLAG_ABORT);
        *event = CSM_EVENT_GOT_UNBIND_RESPONSE;
    } else if (operation == CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP) {
        cimd2_handle_enquire_message_status_resp(cc, op);
    }
    const char *smscid = vbuf_length(&op->field_scts) > 0 ? vbuf_notnull(&op->field_scts) : nullptr;
    const char *errtext =
        vbuf_length(&op->field_errortext) > 0 ? vbuf_notnull(&op->field_errortext) : nullptr;
    connector_handle_response(ct, op->header.trn, operation - 50, status, smscid, status,
                              errtext, operation == CIMD2_OP_LOGOUT_RESP);
    // After the match: a refused login ends the connection and with it the window.
    if (operation == CIMD2_OP_LOGIN_RESP && status != 0)
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, status);
}

int cimd2_process(connectorthread_t *ct, cimd2_op_t *op, int64_t *id)
{
    return cimd2_process2(ct, op, id, nullptr);
}

// cimd2_process; with intake (a received message or report of a batch) the response joins
// the batch, and a message that is saved stops at its staged save.
static int cimd2_process2(connectorthread_t *ct, cimd2_op_t *op, int64_t *id, intake_t *intake)
{
    if (id != nullptr)
        *id = 0;
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    const int operation = op->header.operation;
    const int trn = op->header.trn;
    ct_update2(ct, 1);
    CCLOG(cc, XLOG_DEBUG, "%s: %s op %d (%s)\n", __func__, cc->nameno, operation,
          cimd2_opname(operation));
    cimd2_pdudump(cc, op, 1);
    csm_event_t event = CSM_EVENT_NONE;
    int eventarg = 0;
    if (operation >= 50) {
        cimd2_process_resp(ct, op, &event, &eventarg);
        cimd2_post_event(cc, event, &eventarg);
        return 0;
    }

    if (intake != nullptr && connector_getmyproxycc(cc) != nullptr) {
        // A proxied message is answered by its partner's outcome, from another thread:
        // nothing may be held back in front of it.
        connector_intake_flush(ct, intake);
        intake = nullptr;
    }
    intake_held_t held;
    held.trn = trn;
    held.operation = operation + 50;
    cimd2_op_t reply;
    char buf[1024];
    cimd2_op_init(&reply, buf, sizeof buf);
    reply.header.operation = (cimd2_op_no_t)(operation + 50);
    reply.header.trn = trn;
    cimd2resp_t resp = {nullptr, &reply};
    bool waits = false;
    int dispatch = operation;
    if (operation != CIMD2_OP_LOGIN && operation != CIMD2_OP_LOGOUT &&
        cimd2_refuse_address(cc, op, &reply))
        dispatch = -1; // answered with the error alone
    switch (dispatch) {
    case CIMD2_OP_LOGIN:
        if (cimd2_login_in(ct, op, &reply))
            event = CSM_EVENT_GOT_BIND_REQUEST;
        break;
    case CIMD2_OP_LOGOUT:
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(LOGDATA_OK, 0));
        event = CSM_EVENT_GOT_UNBIND_REQUEST;
        break;
    case CIMD2_OP_SUBMIT_MESSAGE:
    case CIMD2_OP_DELIVER_MESSAGE:
        if (ct->state != KAXTHREADSTATE_BOUND || connector->mode == BINDTYPE_TX)
            cimd2_add_error(&reply, 1, "Bound as TX, won't accept incoming messages.");
        else // credits are checked once the text is known: a message costs its parts
            cimd2_handle_submit(ct, op, &resp, operation == CIMD2_OP_DELIVER_MESSAGE);
        break;
    case CIMD2_OP_ENQUIRE_MESSAGE_STATUS:
        if (!cimd2_refuse_unbound(ct, &reply))
            cimd2_handle_enquire_message_status(ct, op, &resp);
        break;
    case CIMD2_OP_DELIVERY_REQUEST:
        if (!cimd2_refuse_unbound(ct, &reply))
            cimd2_handle_delivery_request(cc, op, &resp);
        break;
    case CIMD2_OP_CANCEL_MESSAGE:
        if (!cimd2_refuse_unbound(ct, &reply))
            cimd2_handle_cancel_message(ct, op, &resp);
        break;
    case CIMD2_OP_DELIVER_STATUS_REPORT:
        if (cimd2_refuse_unbound(ct, &reply))
            break;
        // An application may inject reports only where the connector allows it.
        if (connector->type == CONNECTOR_TYPE_IN &&
            !(connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_ALLOW_INJECT_DLR)) {
            CCLOG(cc, XLOG_INFO, "%s: %s refusing a status report from the application\n",
                  __func__, cc->nameno);
            cimd2_add_error(&reply, 9, "Status reports not accepted.");
            break;
        }
    {
        // In a batch, the report is saved with the batch's saves.
        received_batch_t *outer =
            intake != nullptr ? connector_received_batch_open(&held.reports) : nullptr;
        cimd2_handle_dlr(cc, op, &waits);
        if (intake != nullptr)
            connector_received_batch_open(outer);
        break;
    }
    default: break; // SET, GET, ALIVE and unknown codes: an empty response
    }

    if (resp.qe != nullptr) {
        qeid_t qid = {};
        int handled = intake != nullptr
                          ? connector_handle_received_staged(cc, resp.qe, &qid,
                                                             &reply.field_errortext, &held.staged)
                          : connector_handle_received(cc, resp.qe, &qid, &reply.field_errortext);
        resp.qe = nullptr; // the core's now, or held until its save is settled
        CCLOG(cc, XLOG_DEBUG2, "%s: %s connector_handle_received returned %d for qe `%s'\n",
              __func__, cc->nameno, handled, qid.id_s);
        if (handled == MGP_RETCODE_INVALID_DEST)
            cimd2_add_error(&reply, 300, "Incorrect destination address");
        else if (handled == MGP_RETCODE_INVALID_SOURCE)
            cimd2_add_error(&reply, 306, "Incorrect originator address");
        else if (handled != 0)
            cimd2_add_error(&reply, 9, "Message rejected.");
        else if (id != nullptr)
            *id = qid.id;
        if (handled == 0 && held.staged.qe != nullptr) {
            // Its response waits for the save.
            held.qid = qid;
            held.echo[0].assign(vbuf_notnull(&reply.field_destaddr),
                                vbuf_length(&reply.field_destaddr));
            held.echo[1].assign(vbuf_notnull(&reply.field_scts),
                                vbuf_length(&reply.field_scts));
            connector_intake_hold(intake, &held);
            cimd2_op_clear(&reply);
            return 0;
        }
    }
    if (reply.field_errorcode > 0 && operation == CIMD2_OP_SUBMIT_MESSAGE) {
        // A refused submission names no message.
        vbuf_init(&reply.field_destaddr);
        vbuf_init(&reply.field_scts);
    }
    // A report that waits for its submit response is answered once its report went on.
    int rc = 0;
    if (!waits && intake != nullptr) {
        held.logout = operation == CIMD2_OP_LOGOUT;
        vbuf_init0(&held.record);
        cimd2_append_response(cc, &reply, &held.record);
        connector_intake_hold(intake, &held);
    } else if (!waits) {
        rc = cimd2_push_response(ct, &reply);
    }
    // Not held after all (a report that waits): settled now.
    connector_received_batch_settle(&held.reports);
    if (operation == CIMD2_OP_LOGOUT)
        cc->unbindreceived = trn > 0 ? trn : 1;
    cimd2_post_event(cc, event, nullptr);
    if (event == CSM_EVENT_GOT_BIND_REQUEST)
        cimd2_post_event(cc, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
    cimd2_op_clear(&reply);
    return rc;
}
