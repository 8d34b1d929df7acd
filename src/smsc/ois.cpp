// OIS session: the protocol slots, the requests built per PDU, reading a frame and
// dispatching it, and taking in a received message.
#include "smsc/ois.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "connector/ccaddress.h"
#include "connector/ccbatch.h"
#include "connector/cccharset.h"
#include "connector/ccfailure.h"
#include "connector/ccintake.h"
#include "connector/ccplugin.h"
#include "connector/ccqueue.h"
#include "connector/ccreceive.h"
#include "connector/ccsplit.h"
#include "connector/ccstate.h"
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
#include "routing/throttle.h"
#include "runtime/checksum.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/profiling.h"
#include "runtime/seqno.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "store/accessuser.h"

// Message ids travel in 31 bits: a peer may read a four-byte value as signed.
#define OIS_ID_MASK 0x7FFFFFFF

static const char zero_time[] = "00000000000000";

int ois_func_setup(connector_t *connector)
{
    if (connector == nullptr)
        return 0;
    connector->func_login = ois_login;
    connector->func_send = ois_send;
    connector->func_readoperation = ois_readop;
    connector->func_keepalive = nullptr;
    connector->func_logout = nullptr;
    connector->func_pollreceive = nullptr;
    connector->func_trninfo_init = nullptr;
    connector->func_clear_trn = nullptr;
    connector->func_trninfo_free = nullptr;
    connector->func_update_id = nullptr;
    connector->func_update_retries = nullptr;
    return 0;
}

static void ois_post_event(connectorchild_t *cc, csm_event_t event, void *arg)
{
    if (cc->csm != nullptr && event != CSM_EVENT_NONE)
        csm_handle_event(cc->csm, event, arg);
}

// ---- Sending --------------------------------------------------------------------------

// The frame in hexadecimal at DEBUG, with a LOGIN's password bytes hidden.
static void dump_frame(const ois_op_t *op, const vbuf_t *frame)
{
    if (op->header.zov_op != OIS_OP_LOGIN) {
        xpdudump("ois_push_op: pdu", frame->ptr, (int)frame->len);
        return;
    }
    std::string copy((const char *)frame->ptr, frame->len);
    int pwlen = vbuf_length(&op->password);
    if (pwlen <= (int)copy.size())
        copy.replace(copy.size() - (size_t)pwlen, (size_t)pwlen, (size_t)pwlen, '*');
    xpdudump("ois_push_op: pdu", copy.data(), (int)copy.size());
}

int ois_push_op(connectorthread_t *ct, ois_op_t *op, qepdu_t *qepdu, int message, int received)
{
    connectorchild_t *cc = ct->cc;
    if (op->header.zov_op < 0)
        op->header.zov_op = op->header.result * OIS_RESPONSE + op->header.operation;
    if (op->header.result == 0) {
        op->header.trn = (uint32_t)cc_trninc(cc);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s op %d (%s) gets new trn %u\n", __func__, cc->nameno,
              op->header.zov_op, ois_opname(op->header.zov_op), op->header.trn);
    }
    oppending_t *pend = oppending_create();
    if (ois_encode_pdu(op, &pend->vbuf) != 0) {
        CCLOG(cc, XLOG_WARNING, "%s: %s operation %d trn %u: a value does not fit its field\n",
              __func__, cc->nameno, op->header.zov_op, op->header.trn);
        oppending_free(pend);
        return 11;
    }
    ois_pdudump(cc, op, received);
    dump_frame(op, &pend->vbuf);
    CCLOG(cc, XLOG_DEBUG, "%s: %s operation=%d is_reply=%d length=%d\n", __func__, cc->nameno,
          op->header.operation, op->header.result, (int)pend->vbuf.len);
    if (ct->state == KAXTHREADSTATE_NULL) {
        int rc = fd_write_vbuf(cc->FD, &pend->vbuf);
        oppending_free(pend);
        qepdu_free(qepdu);
        return rc < 0 ? rc : 0;
    }
    pend->trn = (int)op->header.trn;
    pend->operation = (unsigned long)op->header.zov_op;
    pend->qepdu = qepdu;
    pend->flags |= OPPENDING_FLAG_ACTIVITY;
    if (message)
        pend->flags |= OPPENDING_FLAG_MESSAGE;
    if (op->header.result == 0)
        pend->flags |= OPPENDING_FLAG_RESPONSE;
    if (op->header.zov_op == OIS_OP_LOGIN)
        pend->flags |= OPPENDING_FLAG_LOGIN;
    // The PDU went with the operation whatever the outcome: never a positive result,
    // which would tell the caller that the PDU is still its own.
    int rc = ct_add_pending(ct, pend);
    return rc > 0 ? -1 : rc;
}

int ois_op_login(connectorthread_t *ct, const char *user, int len)
{
    connectorchild_t *cc = ct->cc;
    ois_op_t op;
    char buf[256];
    ois_op_init(&op, buf, sizeof buf);
    op.header.operation = OIS_OP_LOGIN;
    vbuf_append2(&op.username, user, len);
    int plen = 0;
    const char *pw = connector_option_get2(cc->connector, MGP_KEY_PASSWORD, &plen);
    if (pw == nullptr)
        plen = 0;
    plen = plen < OIS_PASSWORD_LEN ? plen : OIS_PASSWORD_LEN;
    vbuf_append2(&op.password, pw, plen);
    vbuf_memset(&op.password, ' ', OIS_PASSWORD_LEN - plen);
    int rc = ois_push_op(ct, &op, nullptr, 0, 0);
    memset(op.password.ptr, 0, op.password.len);
    ois_op_clear(&op);
    return rc;
}

int ois_login(connectorthread_t *ct, QE *)
{
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "ois_login: %s\n", cc->nameno);
    int len = 0;
    const char *user = connector_option_get2(cc->connector, MGP_KEY_USERNAME, &len);
    if (user != nullptr && len > 0)
        return ois_op_login(ct, user, len);
    cc_setstate(cc, KAXTHREADSTATE_BOUND);
    ct->state = KAXTHREADSTATE_BOUND;
    cc->failedconnects = 0;
    // Under the state machine the login is complete as it stands.
    int status = 0;
    ois_post_event(cc, CSM_EVENT_GOT_BIND_RESPONSE, &status);
    return 0;
}

// Header bytes and text of the PDU in text; 11 when there is neither.
static int pdu_text(connectorchild_t *cc, qepdu_t *pdu, vbuf_t *text, bool *has_udh)
{
    vbuf_t udh;
    vbuf_init0(&udh);
    int rc = pdu->udh != nullptr ? udh_generate(pdu->udh, &udh) : 0;
    CCLOG(cc, XLOG_DEBUG2, "%s: udhlen=%d\n", cc->nameno, vbuf_length(&udh));
    *has_udh = vbuf_length(&udh) > 0;
    vbuf_appendbuf(text, &udh);
    vbuf_freeptr(&udh);
    vbuf_append2(text, pdu->msg.ptr, (int)pdu->msg.len);
    if (rc != 0 || vbuf_length(text) == 0)
        return 11;
    return 0;
}

// The source as sent: "0" for none.
static void put_source(connectorchild_t *cc, QE *qe, qepdu_t *pdu, ois_op_t *op)
{
    if (vbuf_length(&pdu->sourceaddr) > 0)
        vbuf_appendbuf(&op->orig_addr, &pdu->sourceaddr);
    else
        vbuf_append(&op->orig_addr, "0");
    const char *s = vbuf_notnull(&op->orig_addr);
    op->orig_addr_ton = connector_getaddrton(cc->connector, qe, 0, 1, s);
    op->orig_addr_npi = connector_getaddrnpi(cc->connector, qe, 0, 1, s);
}

static void put_dest(connectorchild_t *cc, QE *qe, qepdu_t *pdu, ois_op_t *op)
{
    vbuf_appendbuf(&op->msisdn, &pdu->destaddr);
    const char *d = vbuf_notnull(&op->msisdn);
    op->dest_addr_ton = connector_getaddrton(cc->connector, qe, 1, 1, d);
    op->dest_addr_npi = connector_getaddrnpi(cc->connector, qe, 1, 1, d);
}

static int build_submit(connectorthread_t *ct, qepdu_t *pdu, ois_op_t *op)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    QE *qe = pdu->qe;
    bool has_udh = false;
    if (pdu_text(cc, pdu, &op->sm_text, &has_udh) != 0)
        return 11;
    op->sm_text_size_c = vbuf_length(&op->sm_text);
    put_dest(cc, qe, pdu, op);
    op->dup_msg_behavior = 2;
    op->sme_ref_no = (uint32_t)(qe->id_private & OIS_ID_MASK);
    op->priority = connector_getpriovalue(cc, qe, 1, 0);
    put_source(cc, qe, pdu, op);
    int vp = connector_get_vp(connector, qe);
    if (vp > 0) {
        op->vp_type = 2;
        op->vp_relative = gsm340_calcvp(vp);
    } else {
        op->vp_type = 0;
    }
    int dcs = qe_calculate_dcs(ct, qe, pdu->charcode);
    op->dcs = dcs > 0 ? dcs : 0;
    op->status_report_request = pdu->dlr > 0 ? 255 : 0;
    op->protocol_id = connector_getprotocolid(connector, qe, 0);
    int options = 0;
    if (qe_option_getint(qe, MGP_KEY_REPLYPATH, 0) > 0)
        options |= 0x01;
    if (has_udh)
        options |= 0x02;
    options += qe_option_getint(qe, MGP_KEY_CHARCODE, 0) != 0 ? 0x10 : 0x08;
    op->submission_options = options;
    op->sub_logical_sme_number = 0;
    op->optional_field_ind = 0;
    return 0;
}

static int build_deliver(connectorthread_t *ct, qepdu_t *pdu, ois_op_t *op)
{
    connectorchild_t *cc = ct->cc;
    QE *qe = pdu->qe;
    bool has_udh = false;
    vbuf_t plain, escaped;
    vbuf_init0(&plain);
    vbuf_init0(&escaped);
    int rc = pdu_text(cc, pdu, &plain, &has_udh);
    if (rc == 0) {
        ois_encode_message(&escaped, plain.ptr, (int)plain.len);
        op->sm_text_size_c = vbuf_length(&escaped);
        // The count has one byte: a text that escapes to more fails, never cut.
        if (op->sm_text_size_c > OIS_MAX_TEXT)
            rc = 11;
        else
            ois_pack_text(vbuf_notnull(&escaped), op->sm_text_size_c, &op->sm_text);
    }
    vbuf_freeptr(&plain);
    vbuf_freeptr(&escaped);
    if (rc != 0)
        return rc;
    put_dest(cc, qe, pdu, op);
    op->smsc_ref_no = (uint32_t)(qe->id_private & OIS_ID_MASK);
    put_source(cc, qe, pdu, op);
    int dcs = qe_calculate_dcs(ct, qe, pdu->charcode);
    op->dcs = dcs > 0 ? dcs : 0;
    op->protocol_id = connector_getprotocolid(cc->connector, qe, 0);
    op->additional_info = has_udh ? 3 : 1;
    vbuf_append(&op->accept_time, zero_time);
    vbuf_append(&op->invoke_time, zero_time);
    return 0;
}

int ois_send(connectorthread_t *ct, qepdu_t *qepdu)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    QE *qe = qepdu->qe;
    int smscop = qe_option_getint(qe, MGP_KEY_SMSCOP, (int)connector->smscop);
    int msgtype = qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
    CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s smscop %d msgtype %d\n", __func__, cc->nameno,
          qe_id_s(qe), smscop, msgtype);
    // OIS has nothing that queries, deletes or modifies a message: sent as a message it
    // would reach the subscriber as a new text.
    if (msgtype == MGP_MSGTYPE_QUERY || msgtype == MGP_MSGTYPE_DELETE ||
        msgtype == MGP_MSGTYPE_MODIFY) {
        CCLOG(cc, XLOG_INFO, "%s: %s OIS cannot carry qe %s of message type %d, it fails\n",
              __func__, cc->nameno, qe_id_s(qe), msgtype);
        return 11;
    }
    if (smscop != 1 && smscop != 2) {
        CCLOG(cc, XLOG_INFO, "%s: %s OIS has no SMSC operation %d, qe %s fails\n", __func__,
              cc->nameno, smscop, qe_id_s(qe));
        return 11;
    }
    ois_op_t op;
    char buf[256];
    ois_op_init(&op, buf, sizeof buf);
    int rc;
    if (smscop == 2) {
        op.header.operation = OIS_OP_EXTSUBMITSM;
        rc = build_submit(ct, qepdu, &op);
    } else if (connector->type == CONNECTOR_TYPE_IN) {
        op.header.operation = OIS_OP_DELIVERSM;
        rc = build_deliver(ct, qepdu, &op);
    } else {
        op.header.operation = OIS_OP_SUBMITSM;
        rc = build_submit(ct, qepdu, &op);
    }
    if (rc != 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s qe %s is empty or its text does not fit, it fails\n",
              __func__, cc->nameno, qe_id_s(qe));
    } else {
        rc = ois_push_op(ct, &op, qepdu, 1, 0);
    }
    ois_op_clear(&op);
    return rc;
}

// ---- Taking in a message ----------------------------------------------------------------

static const char *text_or_null(const vbuf_t *v)
{
    return vbuf_length(v) > 0 ? vbuf_notnull(v) : nullptr;
}

int ois_handle_submit(connectorthread_t *ct, ois_op_t *op, QE **qep)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    *qep = nullptr;
    throttle_control_cc(cc);
    if (connectors_totalqueuesizeexceeded(connector, ct))
        return OIS_RESULT_NOT_QUEUED;
    QE *qe = connector_createqe(cc);
    int forced = 0;
    if (connector_setaddresses(cc, qe, text_or_null(&op->orig_addr), text_or_null(&op->msisdn),
                               &forced) != 0) {
        qe_free0(qe);
        return OIS_RESULT_NOT_QUEUED;
    }
    qe_parsedcs(qe, op->dcs);
    // A type or plan of 0 is not given: the connector's forced or default value stays.
    connector_setaddrton(connector, qe, 0, 0,
                         !forced && op->orig_addr_ton > 0 ? op->orig_addr_ton : -1);
    connector_setaddrnpi(connector, qe, 0, 0,
                         !forced && op->orig_addr_npi > 0 ? op->orig_addr_npi : -1);
    connector_setaddrton(connector, qe, 1, 0, op->dest_addr_ton > 0 ? op->dest_addr_ton : -1);
    connector_setaddrnpi(connector, qe, 1, 0, op->dest_addr_npi > 0 ? op->dest_addr_npi : -1);
    if (op->priority == 0)
        qe_option_replaceint(qe, MGP_KEY_PRIORITY, 1);
    if (op->protocol_id >= 0)
        qe_option_replaceint(qe, MGP_KEY_PROTOCOLID, op->protocol_id);
    connector_checkvp(cc, qe, op->vp_type == 2 ? gsm340_parsevp(op->vp_relative)
                                               : CONNECTOR_VP_NOT_SET);
    bool udh = false;
    for (int v : {op->submission_options, op->additional_info}) {
        if (v < 0)
            continue;
        if (v & 0x01)
            qe_option_replaceint(qe, MGP_KEY_REPLYPATH, 1);
        if (v & 0x02)
            udh = true;
    }
    if (op->status_report_request > 0)
        qe_option_replaceint(qe, MGP_KEY_DLR, 1);

    vbuf_t text;
    vbuf_init0(&text);
    if (op->header.zov_op == OIS_OP_DELIVERSM)
        ois_unpack_text(op->sm_text.ptr, vbuf_length(&op->sm_text), op->sm_text_size_c, &text);
    else
        vbuf_appendbuf(&text, &op->sm_text);
    int udhlen = 0;
    if (udh) {
        if (text.len > 0)
            qe_update_udh(qe, text.ptr, &udhlen, (int)text.len, 0);
        if (qe->udh == nullptr || udhlen <= 0) {
            CCLOG(cc, XLOG_INFO, "%s: %s user data header does not parse\n", __func__,
                  cc->nameno);
            vbuf_freeptr(&text);
            qe_free0(qe);
            return OIS_RESULT_NOT_QUEUED;
        }
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s len=%d, udhlen=%d\n", __func__, cc->nameno, (int)text.len,
          udhlen);
    connector_formatmessage_in(cc, qe, (const char *)text.ptr + udhlen, (int)text.len - udhlen);
    vbuf_freeptr(&text);
    int rc = connector_plugin(cc, 1, qe, nullptr);
    if (rc != 0) {
        qe_free0(qe);
        return rc < 0 ? OIS_RESULT_PLUGIN : rc;
    }
    *qep = qe;
    return OIS_RESULT_OK;
}

// ---- Reading ----------------------------------------------------------------------------
// The reader handles every whole frame already read before it reads again. A received
// message is taken up to its save, which is staged; its response is kept back, and so is
// every other response of the batch, so that they leave in request order. Before the reader
// reads again (or handles a frame whose answer or session change must come after the batch)
// the batch is settled (connector/ccintake.h): each message in arrival order is accepted
// or, when its save failed, refused, and all responses go out in one write.

// A received message, whose response may wait in the batch.
static bool ois_is_intake_op(int response, int operation)
{
    return response == 0 && (operation == OIS_OP_SUBMITSM || operation == OIS_OP_DELIVERSM);
}

static bool ois_is_intake(const ois_op_t *op)
{
    return ois_is_intake_op(op->header.result, op->header.operation);
}

// What the connection has read and no reader has taken: whether a whole frame is there, so
// that reading it does not wait, and (intake not NULL) how many received messages the
// whole frames hold.
static bool ois_buffered(connectorchild_t *cc, int *intake)
{
    unsigned char buf[ZOVSOCKET_BUFSIZE];
    int n = std::min(fd_unread(cc->FD, buf, (int)sizeof buf), (int)sizeof buf);
    bool whole = false;
    if (intake != nullptr)
        *intake = 0;
    for (int at = 0; n - at >= OIS_HEADER_LEN;) {
        const unsigned char *h = buf + at;
        // The body length closes the header: a frame is whole once its body is in.
        int len = OIS_HEADER_LEN + (h[8] | h[9] << 8);
        if (n - at < len)
            break;
        whole = true;
        if (intake == nullptr)
            break;
        if (ois_is_intake_op(h[4], h[5]))
            (*intake)++;
        at += len;
    }
    return whole;
}

// A response to trn of the operation whose response is zov_op, refusing until told else.
static void ois_reply_init(ois_op_t *reply, char *buf, int size, uint32_t trn, int zov_op)
{
    ois_op_init(reply, buf, size);
    reply->header.result = 1;
    reply->header.operation = (uint8_t)(zov_op - OIS_RESPONSE);
    reply->header.trn = trn;
    reply->header.zov_op = zov_op;
    reply->result = OIS_RESULT_REFUSED;
}

// A SUBMITSM's acceptance names the message it queued.
static void ois_reply_accept(ois_op_t *reply, int64_t id)
{
    reply->result = OIS_RESULT_OK;
    if (reply->header.zov_op == OIS_OP_SUBMITSM_RESP) {
        reply->smsc_ref_no = (uint32_t)(id & OIS_ID_MASK);
        vbuf_append(&reply->accept_time, zero_time);
    }
}

// Appends the encoded response to out and logs it.
static void ois_append_reply(connectorchild_t *cc, ois_op_t *reply, vbuf_t *out)
{
    connector_append_answer(cc, reply, out, ois_encode_pdu, ois_pdudump, __func__, "response",
                            (long)reply->header.trn, "frame");
}

// The response to a message of the batch once its save is settled: accepted with the id
// that names it, or refused as a message the core did not take.
static void ois_intake_answer(connectorthread_t *ct, const intake_held_t *h, int code,
                              vbuf_t *out)
{
    ois_op_t reply;
    char buf[256];
    ois_reply_init(&reply, buf, sizeof buf, (uint32_t)h->trn, h->operation);
    if (code == 0)
        ois_reply_accept(&reply, h->qid.id);
    ois_append_reply(ct->cc, &reply, out);
    ois_op_clear(&reply);
}

static int ois_process2(connectorthread_t *ct, ois_op_t *op, int64_t *id, intake_t *intake);

// A login's password does not stay behind in the frame's storage.
static void ois_frame_op_clear(ois_op_t *op)
{
    if (op->password.len > 0)
        memset(op->password.ptr, 0, op->password.len);
    ois_op_clear(op);
}

// The batch reader's frame: the operation and the bytes it decodes into.
struct ois_batch_codec_t {
    using op_t = ois_op_t;
    static constexpr auto op_init = ois_op_init;
    static constexpr auto op_clear = ois_frame_op_clear;
    static constexpr auto read = ois_read_operation;
    static constexpr auto buffered = ois_buffered;
    static constexpr auto is_intake = ois_is_intake;
    static constexpr auto process = ois_process2;
};
using ois_frame = batch_opframe<ois_batch_codec_t>;

static batch_kind_t ois_frame_kind(const void *frame)
{
    const ois_op_t *op = ois_frame::op(frame);
    if (ois_is_intake(op))
        return BATCH_INTAKE;
    // A response to a request of ours writes nothing; the one to our login changes the
    // session.
    if (op->header.result != 0 && op->header.zov_op != OIS_OP_LOGIN_RESP)
        return BATCH_ON;
    return BATCH_END;
}

static void ois_frame_profile(connectorthread_t *ct, const void *frame, int64_t id,
                              profiling_t *prof)
{
    const ois_op_t *op = ois_frame::op(frame);
    profiling_complete_op(prof, ois_opname(op->header.operation), " for user ",
                          op->header.zov_op == OIS_OP_LOGIN ? &op->username : nullptr, id,
                          ct->cc->nameno);
}

static const batchops_t ois_batchops =
    ois_frame::table("ois_readop", ois_frame_kind, ois_frame::handle, ois_frame_profile,
                     ois_intake_answer, "ois_push_op: pdu");

// Reads a frame by the deadline and handles it, then every further whole frame that is
// already read, before reading again.
int ois_readop(connectorthread_t *ct, const deadline_t *deadline)
{
    return connector_read_batch(ct, &ois_batchops, nullptr, deadline, nullptr);
}

// A LOGIN from an application; true when it was accepted. The password is padded with
// blanks to its six bytes on the wire: the padding is not part of it.
static bool ois_login_in(connectorthread_t *ct, ois_op_t *op)
{
    connectorchild_t *cc = ct->cc;
    std::string user(vbuf_notnull(&op->username), vbuf_length(&op->username));
    std::string password(vbuf_notnull(&op->password), vbuf_length(&op->password));
    while (!password.empty() && password.back() == ' ')
        password.pop_back();
    int rc = accessuser_login(cc, user.c_str(), password.c_str());
    std::fill(password.begin(), password.end(), '\0');
    if (rc != 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s login of `%s' refused (%d)\n", __func__, cc->nameno,
              user.c_str(), rc);
        return false;
    }
    cc_setstate(cc, KAXTHREADSTATE_BOUND);
    ct->state = KAXTHREADSTATE_BOUND;
    cc_setbindtype(cc, BINDTYPE_TRX);
    ct_update(ct);
    return true;
}

// A response from the peer.
static void ois_process_resp(connectorthread_t *ct, ois_op_t *op)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    // An answer without a RESULT accepted nothing.
    int status = op->result >= 0 ? op->result : OIS_RESULT_REFUSED;
    if (op->header.zov_op == OIS_OP_LOGIN_RESP) {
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
            connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(LOGDATA_OK, 0));
            cc_setstate(cc, KAXTHREADSTATE_BOUND);
            ct->state = KAXTHREADSTATE_BOUND;
            cc->failedconnects = 0;
        }
        cc->reason = status;
    }
    char idbuf[16];
    const char *smscid = nullptr;
    if (status == 0 && op->smsc_ref_no > 0) {
        snprintf(idbuf, sizeof idbuf, "%u", op->smsc_ref_no);
        smscid = idbuf;
    }
    connector_handle_response(ct, (int)op->header.trn, op->header.operation, status, smscid,
                              status, nullptr, 0);
    if (op->header.zov_op == OIS_OP_LOGIN_RESP) {
        // After the match: a refused login ends the connection and with it the window.
        if (status != 0)
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, status);
        ois_post_event(cc, CSM_EVENT_GOT_BIND_RESPONSE, &status);
    }
}

int ois_process(connectorthread_t *ct, ois_op_t *op, int64_t *id)
{
    return ois_process2(ct, op, id, nullptr);
}

// ois_process; with intake (a received message of a batch) the response joins the batch,
// and a message that is saved stops at its staged save.
static int ois_process2(connectorthread_t *ct, ois_op_t *op, int64_t *id, intake_t *intake)
{
    if (id != nullptr)
        *id = 0;
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    ct_update2(ct, 1);
    CCLOG(cc, XLOG_DEBUG, "%s: %s operation %d (%s) trn %u\n", __func__, cc->nameno,
          op->header.zov_op, ois_opname(op->header.zov_op), op->header.trn);
    ois_pdudump(cc, op, 1);
    if (op->header.result != 0) {
        ois_process_resp(ct, op);
        return 0;
    }

    ois_op_t reply;
    char buf[256];
    ois_reply_init(&reply, buf, sizeof buf, op->header.trn, op->header.operation + OIS_RESPONSE);
    QE *qe = nullptr;
    bool refused_login = false;
    csm_event_t event = CSM_EVENT_NONE;
    switch (op->header.zov_op) {
    case OIS_OP_SUBMITSM:
    case OIS_OP_DELIVERSM:
        // An application sends only once logged in where the connector has users; a
        // session of a connector without users is bound from its start.
        if (connector->type == CONNECTOR_TYPE_IN && ct->state != KAXTHREADSTATE_BOUND) {
            CCLOG(cc, XLOG_INFO, "%s: %s message before login refused\n", __func__, cc->nameno);
            break;
        }
        if (cc_check_credits(cc) != 0)
            break;
        reply.result = ois_handle_submit(ct, op, &qe);
        break;
    case OIS_OP_LOGIN:
        if (ois_login_in(ct, op)) {
            reply.result = OIS_RESULT_OK;
            event = CSM_EVENT_GOT_BIND_REQUEST;
        } else {
            refused_login = true;
        }
        break;
    default: break; // EXTSUBMITSM and everything else is not served
    }

    if (qe != nullptr) {
        qeid_t qid = {};
        intake_held_t held;
        int handled = intake != nullptr
                          ? connector_handle_received_staged(cc, qe, &qid, nullptr, &held.staged)
                          : connector_handle_received(cc, qe, &qid, nullptr);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s connector_handle_received returned %d for qe `%s'\n",
              __func__, cc->nameno, handled, qid.id_s);
        if (handled != 0) {
            reply.result = OIS_RESULT_REFUSED;
        } else {
            if (id != nullptr)
                *id = qid.id;
            if (held.staged.qe != nullptr) {
                // Accepted only once its save is durable: the response waits in the batch.
                held.trn = (int)op->header.trn;
                held.operation = reply.header.zov_op;
                held.qid = qid;
                connector_intake_hold(intake, &held);
                ois_op_clear(&reply);
                return 0;
            }
            // Accepted only now, with the message queued.
            ois_reply_accept(&reply, qid.id);
        }
    }
    int rc = 0;
    if (intake != nullptr) {
        intake_held_t held;
        held.trn = (int)op->header.trn;
        held.operation = reply.header.zov_op;
        vbuf_init0(&held.record);
        ois_append_reply(cc, &reply, &held.record);
        connector_intake_hold(intake, &held);
        ois_op_clear(&reply);
        return 0;
    }
    if (refused_login) {
        // Written at once, not queued: the session goes idle right after, and a writer
        // drops what is queued for an idle session, so the client would never learn why
        // its session ends.
        connectorthread_t *direct = connectorthread_create(cc, 0);
        rc = ois_push_op(direct, &reply, nullptr, 0, 0);
        connectorthread_free(direct);
        if (cc_getstate(cc) != KAXTHREADSTATE_IDLE)
            cc_setidle(cc);
        ois_post_event(cc, CSM_EVENT_READ_FATAL, nullptr);
    } else {
        rc = ois_push_op(ct, &reply, nullptr, 0, 0);
        ois_post_event(cc, event, nullptr);
        if (event == CSM_EVENT_GOT_BIND_REQUEST)
            ois_post_event(cc, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
    }
    ois_op_clear(&reply);
    return rc;
}
