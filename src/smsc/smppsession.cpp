// SMPP session: binds as client and as server, queuing of PDUs with sequence numbers,
// enquire_link, unbind, generic_nack and the dispatcher of received PDUs.
#include <cinttypes>
#include <cstring>
#include <vector>

#include "connector/ccfailure.h"
#include "connector/ccbatch.h"
#include "connector/ccintake.h"
#include "connector/ccqueue.h"
#include "connector/ccreceive.h"
#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "connector/connectorqe.h"
#include "connector/proxy.h"
#include "connector/qepdu.h"
#include "message/merge.h"
#include "message/qe.h"
#include "routing/csm.h"
#include "runtime/checksum.h"
#include "runtime/io.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/scope.h"
#include "runtime/seqno.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "smsc/smpp.h"
#include "smsc/smppin.h"
#include "smsc/smppraw.h"
#include "smsc/smppdlr.h"
#include "store/accessuser.h"
#include "store/qedb.h"

bool smpp_is_bind(uint32_t id)
{
    id &= ~SMPP_GENERIC_NACK;
    return id == SMPP_BIND_RECEIVER || id == SMPP_BIND_TRANSMITTER || id == SMPP_BIND_TRANSCEIVER;
}

static bool smpp_is_message(uint32_t id)
{
    return id == SMPP_SUBMIT_SM || id == SMPP_DELIVER_SM || id == SMPP_REPLACE_SM ||
           id == SMPP_SUBMIT_MULTI || id == SMPP_DATA_SM;
}

static void smpp_post_event(connectorchild_t *cc, csm_event_t event, void *arg)
{
    if (cc->csm != nullptr && event != CSM_EVENT_NONE)
        csm_handle_event(cc->csm, event, arg);
}

// ---- Queuing --------------------------------------------------------------------------

int smpp_push_record(connectorthread_t *ct, const smpp_header_t *header, const vbuf_t *body,
                     qepdu_t *qepdu)
{
    connectorchild_t *cc = ct->cc;
    bool request = (header->command_id & SMPP_GENERIC_NACK) == 0;
    if (request && header->command_id != SMPP_UNBIND && cc->proxy_state > PROXY_FREE &&
        (cc_getproxyflags(cc) & PROXY_FLAG_DISCONNECTING)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s not pushing to a disconnecting proxy\n", __func__,
              cc->nameno);
        qepdu_free(qepdu);
        return 0;
    }
    oppending_t *op = oppending_create();
    smpp_build_record(&op->vbuf, header, body);
    // A bind carries a password: its trace stops at the header.
    xpdudump("smpp write", op->vbuf.ptr,
             smpp_is_bind(header->command_id) && request ? SMPP_HEADER_LEN : (int)op->vbuf.len);
    CCLOG(cc, XLOG_DEBUG, "%s: %s cmdid=0x%02x len=%d\n", __func__, cc->nameno,
          (unsigned)header->command_id, (int)op->vbuf.len);
    bool logout_answer = header->command_id == SMPP_UNBIND_RESP;
    op->trn = header->trn;
    op->operation = header->command_id;
    op->qepdu = qepdu;
    if (smpp_is_bind(header->command_id) && request) {
        op->flags |= OPPENDING_FLAG_LOGIN;
        cc->bind_op_sent = (int)header->command_id;
    }
    if (request && smpp_is_message(header->command_id))
        op->flags |= OPPENDING_FLAG_MESSAGE;
    if (header->command_id == SMPP_UNBIND)
        op->flags |= OPPENDING_FLAG_LOGOUT;
    else
        op->flags |= OPPENDING_FLAG_ACTIVITY | (logout_answer ? OPPENDING_FLAG_LOGOUT_ANSWER : 0);
    if (cc_getproxyflags(cc) & PROXY_FLAG_RAW)
        op->flags |= OPPENDING_FLAG_DONE;
    else if (request)
        op->flags |= OPPENDING_FLAG_RESPONSE;
    if (ct->state == 0) {
        // A program's own session (no instance state): its one thread writes.
        if (ct->flags & CT_FLAG_WRITER) {
            if (logout_answer)
                connector_logout_answered(cc);
            int rc = fd_write_vbuf(cc->FD, &op->vbuf);
            oppending_free(op);
            return rc < 0 ? rc : 0;
        }
        // A record completed on another thread goes to the session's writer like every
        // other: written here it could land inside an answer that a full connection cut, or
        // overtake answers still waiting.
        return cc_add_reply_for_session(cc, cc_session(cc), op);
    }
    return ct_add_pending(ct, op);
}

int smpp_push_reply_for_session(connectorchild_t *cc, uint32_t session,
                                const smpp_header_t *header, const vbuf_t *body)
{
    if (cc == nullptr || header == nullptr)
        return -1;
    oppending_t *op = oppending_create();
    smpp_build_record(&op->vbuf, header, body);
    op->trn = header->trn;
    op->operation = header->command_id;
    return cc_add_reply_for_session(cc, session, op);
}

int smpp_push_op(connectorthread_t *ct, uint32_t command_id, smpp_builder_t builder,
                 smpp_build_arg_t *arg)
{
    connectorchild_t *cc = ct->cc;
    smpp_build_arg_t local;
    if (arg == nullptr) {
        memset(&local, 0, sizeof(local));
        smpp_op_init(&local.op, local.buf, sizeof(local.buf));
        arg = &local;
    }
    arg->command_id = command_id;
    arg->op.header.command_id = command_id;
    int rc = builder != nullptr ? builder(ct, arg) : 0;
    if (rc != 0) {
        smpp_op_clear(&arg->op);
        return rc;
    }
    arg->op.header.command_status = 0;
    arg->op.header.trn = cc_trninc(cc);
    arg->op.header.datalen = (int)arg->op.data.len;
    if (connector_logpdu(cc))
        smpp_pdudump2(cc, &arg->op.header, &arg->op, 0,
                      arg->qepdu != nullptr ? arg->qepdu->flags : 0);
    qepdu_t *qepdu = arg->qepdu;
    arg->qepdu = nullptr;
    rc = smpp_push_record(ct, &arg->op.header, &arg->op.data, qepdu);
    smpp_op_clear(&arg->op);
    return rc;
}

// ---- Binding as client ----------------------------------------------------------------

static int smpp_build_bind(connectorthread_t *ct, smpp_build_arg_t *arg)
{
    connector_t *connector = ct->cc->connector;
    smpp_op_t *op = &arg->op;
    int len = 0;
    vbuf_append(&op->system_id, arg->username != nullptr ? arg->username : "");
    vbuf_append(&op->password, arg->password != nullptr ? arg->password : "");
    const char *systype = connector_option_get2(connector, MGP_KEY_SYSTEMTYPE, &len);
    if (systype != nullptr)
        vbuf_append2(&op->system_type, systype, len);
    int version = connector->interfaceversion > 0 ? connector->interfaceversion : 34;
    ct->cc->interfaceversion = version;
    op->interface_version = smpp_version_to_wire(version);
    op->addr_ton = connector_option_getint(connector, MGP_KEY_AUTHTON, 0) & 0xFF;
    op->addr_npi = connector_option_getint(connector, MGP_KEY_AUTHNPI, 0) & 0xFF;
    if (connector->addressrange != nullptr)
        vbuf_append(&op->address_range, connector->addressrange);
    return smpp_op_encode_bind(op);
}

int smpp_op_bind(connectorthread_t *ct, uint32_t command_id, const char *username,
                 const char *password)
{
    smpp_build_arg_t arg;
    memset(&arg, 0, sizeof(arg));
    smpp_op_init(&arg.op, arg.buf, sizeof(arg.buf));
    arg.username = username;
    arg.password = password;
    return smpp_push_op(ct, command_id, smpp_build_bind, &arg);
}

int smpp_login(connectorthread_t *ct, QE *qe)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    if (cc->proxy_state == PROXY_FREE)
        qe = nullptr;
    if (qe != nullptr) {
        int raw = smpp_login_raw(ct, qe);
        if (raw != 0)
            return raw > 0 ? 0 : -1;
    }
    vbuf_t user, password;
    vbuf_init0(&user);
    vbuf_init0(&password);
    connector_get_username_and_password(cc, qe, &user, &password);
    int mode = cc->proxy_state > PROXY_FREE ? (int)ct->bindtype : connector->mode;
    uint32_t command;
    if (mode == BINDTYPE_TX)
        command = SMPP_BIND_TRANSMITTER;
    else if (mode == BINDTYPE_RX)
        command = SMPP_BIND_RECEIVER;
    else {
        int version = connector->interfaceversion > 0 ? connector->interfaceversion : 34;
        command = version > 33 ? SMPP_BIND_TRANSCEIVER : SMPP_BIND_TRANSMITTER;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s connector mode %d ct->bindtype %d => bindmode %d\n", __func__,
          cc->nameno, connector->mode, (int)ct->bindtype, (int)command);
    int rc = smpp_op_bind(ct, command, vbuf_notnull(&user), vbuf_notnull(&password));
    vbuf_freeptr(&user);
    vbuf_freeptr(&password);
    return rc;
}

void smpp_bind(connectorchild_t *cc, uint32_t command_id)
{
    command_id &= ~SMPP_GENERIC_NACK;
    CCLOG(cc, XLOG_DEBUG, "%s: %s in state %d\n", __func__, cc->nameno, (int)cc_getstate(cc));
    cc_setstate(cc, KAXTHREADSTATE_BOUND);
    int bindtype = 0;
    if (command_id == SMPP_BIND_TRANSMITTER)
        bindtype = BINDTYPE_TX;
    else if (command_id == SMPP_BIND_RECEIVER)
        bindtype = BINDTYPE_RX;
    else if (command_id == SMPP_BIND_TRANSCEIVER)
        bindtype = BINDTYPE_TRX;
    if (bindtype == BINDTYPE_RX || bindtype == BINDTYPE_TRX)
        smpp_post_event(cc, CSM_EVENT_CAN_RECEIVE, nullptr);
    cc_setbindtype(cc, bindtype);
    CCLOG(cc, XLOG_DEBUG, "%s: %s now has bind type %d\n", __func__, cc->nameno, bindtype);
}

int smpp_can_receive(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    if (ct->state == KAXTHREADSTATE_CONNECTED && cc->bind_op_sent > 0 &&
        connector->type == CONNECTOR_TYPE_OUT) {
        // The SMSC delivers before its bind_resp arrived: it has accepted the bind.
        smpp_bind(cc, (uint32_t)cc->bind_op_sent);
        ct->state = KAXTHREADSTATE_BOUND;
        int status = 0;
        smpp_post_event(cc, CSM_EVENT_GOT_BIND_RESPONSE, &status);
    }
    int bindtype = cc_getbindtype(cc);
    int ret = 1;
    if (cc_getstate(cc) != KAXTHREADSTATE_BOUND)
        ret = 0;
    else if (connector->type == CONNECTOR_TYPE_IN && bindtype == BINDTYPE_RX)
        ret = 0;
    else if (connector->type == CONNECTOR_TYPE_OUT && bindtype == BINDTYPE_TX)
        ret = 0;
    else if (cc_getflags(cc) & CC_FLAG_MACHINE)
        ret = 0;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s connector mode %d ct->bindtype %d flags 0x%02x => ret %d\n",
          __func__, cc->nameno, connector->mode, bindtype, cc_getflags(cc), ret);
    return ret;
}

// ---- Keepalive and unbind -------------------------------------------------------------

// True while an unbind of ours waits for its answer.
static bool smpp_unbind_outstanding(connectorchild_t *cc)
{
    bool found = false;
    mutex_lock(cc->opssent_lock);
    for (int i = 0; !found && i < pbuf_size(cc->opssent); i++) {
        const opsent_t *os = (const opsent_t *)pbuf_getat(cc->opssent, i);
        found = os != nullptr && (os->flags & OPSENT_FLAG_LOGOUT);
    }
    mutex_unlock(cc->opssent_lock);
    return found;
}

int smpp_op_enquire_link(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    // Once either side asked to unbind the session is ending: the peer may already have
    // stopped reading, and a link check then only draws a generic_nack or a close.
    if (cc_getstate(cc) != KAXTHREADSTATE_BOUND || cc->unbindreceived != 0 ||
        smpp_unbind_outstanding(cc)) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s session unbinding, no enquire_link\n", __func__,
              cc->nameno);
        return 0;
    }
    return smpp_push_op(ct, SMPP_ENQUIRE_LINK, nullptr, nullptr);
}

int smpp_keepalive(connectorthread_t *ct, void *)
{
    return smpp_op_enquire_link(ct);
}

int smpp_op_unbind(connectorthread_t *ct)
{
    return smpp_push_op(ct, SMPP_UNBIND, nullptr, nullptr);
}

int smpp_logout(connectorthread_t *ct)
{
    int rc = smpp_op_unbind(ct);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, ct->cc, logdata_create1(rc == 0, rc));
    return rc;
}

void smpp_post_unbind_response(connectorchild_t *cc, QE *, int trn)
{
    smpp_header_t h = {0, SMPP_UNBIND_RESP, 0, trn};
    oppending_t *op = oppending_create();
    smpp_build_record(&op->vbuf, &h, nullptr);
    op->trn = trn;
    op->operation = SMPP_UNBIND_RESP;
    // Behind the answers queued before it, by the session's writer: the peer closes on it.
    op->flags |= OPPENDING_FLAG_ACTIVITY | OPPENDING_FLAG_LOGOUT_ANSWER;
    cc_add_reply_for_session(cc, cc_session(cc), op);
    cc->unbindreceived = trn;
}

// ---- Binding as server ----------------------------------------------------------------

static int smpp_server_bind(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *resp,
                            csm_event_t *event)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    if (cc_getstate(cc) == KAXTHREADSTATE_BOUND)
        return SMPP_ESME_RALYBND;
    int version = smpp_version_from_wire(op->interface_version);
    cc->interfaceversion = version;
    CCLOG(cc, XLOG_DEBUG, "%s: %s bind version %d\n", __func__, cc->nameno, version);
    if ((connector_getflags(connector, CONNECTOR_FLAGS2) &
         CONNECTOR_FLAG2_INTERFACEVERSION_GIVEN) &&
        connector->interfaceversion > 0 && connector->interfaceversion < version) {
        CCLOG(cc, XLOG_INFO, "%s: %s client connected with interfaceversion %d, maximum %d is allowed\n",
              __func__, cc->nameno, version, connector->interfaceversion);
        return SMPP_ESME_RBINDFAIL;
    }
    int rc = accessuser_login(cc, vbuf_notnull(&op->system_id), vbuf_notnull(&op->password));
    if (rc != 0)
        return SMPP_ESME_RINVPASWD; // the instance goes idle once the answer is out
    // Bound only once the answer is queued (below): a writer that sees the session bound
    // sends queued deliver_sm at once, and the client must get its bind_resp first.
    *event = CSM_EVENT_GOT_BIND_REQUEST;
    int len = 0;
    const char *sysid = connector_option_get2(connector, MGP_KEY_USERNAME, &len);
    if (sysid != nullptr)
        vbuf_append2(&resp->system_id, sysid, len);
    resp->sc_interface_version = version > 33 ? 0x34 : 0x33;
    return 0;
}

// ---- Client bind response -------------------------------------------------------------

static void smpp_bind_response(connectorthread_t *ct, smpp_op_t *op)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    int status = op->header.command_status;
    if (connector->type == CONNECTOR_TYPE_IN) {
        CCLOG(cc, XLOG_WARNING, "%s: %s Invalid bind response from IP %s.\n", __func__,
              cc->nameno, cc->remoteip != nullptr ? cc->remoteip : "");
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 3);
        return;
    }
    if (status != 0) {
        if (cc->proxy_state > PROXY_FREE) {
            cc_setreaderstate(cc, KAXTHREADSTATE_IDLE);
            cc_setidle(cc);
        } else {
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, status);
        }
    } else {
        smpp_bind(cc, op->header.command_id);
        ct->state = KAXTHREADSTATE_BOUND;
        if (vbuf_length(&op->system_id) > 0) {
            mutex_lock(cc->userlock);
            kax_free(cc->systemid);
            cc->systemid = xstrdup(vbuf_notnull(&op->system_id));
            mutex_unlock(cc->userlock);
        }
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc,
                      logdata_create2(1, 0, vbuf_notnull(&op->system_id)));
        cc->failedconnects = 0;
    }
    if (cc->proxy_state > PROXY_FREE && cc->proxyinfo != nullptr) {
        // The client's login waits for this answer: its held entry has served, and the
        // master learns the partner's status.
        mutex_lock(cc->queuelock);
        mutex_lock(cc->proxyinfo->lock);
        QE *held = cc->proxyinfo->login_qe;
        cc->proxyinfo->login_qe = nullptr;
        mutex_unlock(cc->proxyinfo->lock);
        qe_free0(held);
        QE *reply = qe_create();
        qe_option_addint(reply, MGP_KEY_STATUS, status);
        proxy_login_reply(cc, reply, 0);
        mutex_unlock(cc->queuelock);
    }
    cc->reason = status;
    smpp_post_event(cc, CSM_EVENT_GOT_BIND_RESPONSE, &status);
}

// ---- Dispatcher -----------------------------------------------------------------------

static int smpp_handle_message_request(connectorthread_t *ct, smpp_op_t *op,
                                       connectorresp_t *resp, connectorchild_t *pcc)
{
    if (!smpp_can_receive(ct))
        return SMPP_ESME_RINVBNDSTS;
    if (op->esm_class > 0 && (op->esm_class & 0x3C)) {
        int refused = smpp_receipt_refused(ct, op);
        return refused != 0 ? refused : smpp_handle_dlr(ct, op, resp, pcc);
    }
    // The credit check waits for the text: a message costs the parts it goes out as.
    return smpp_handle_submit(ct, op, resp, pcc);
}

// ---- Pipelined intake -----------------------------------------------------------------
// The reader handles every whole PDU it has read before it reads again. A received message
// is taken up to its save, which is staged; its response is kept back, and so is every
// other response to a message of the batch, so that they leave in request order. Before the
// reader reads again (or handles a PDU of another kind) the batch is settled
// (connector/ccintake.h): one wait for the last staged save, then each message in arrival
// order is accepted (logs, report record, copy, queue) or, when its save failed, refused,
// and all responses go out in one write.

// The SMPP status of the core's verdict on a received message.
static int smpp_core_status(int rc)
{
    switch (rc) {
    case 0: return 0;
    case 11:
    case 20: return SMPP_ESME_RSUBMITFAIL;
    case 19: return SMPP_ESME_RINVEXPIRY;
    case 8: return SMPP_ESME_RINVDSTADR;
    case 9: return SMPP_ESME_RINVSRCADR;
    default: return SMPP_ESME_RMSGQFUL;
    }
}

// The response to a message of the batch once its save is settled: the status of the
// core's verdict and, on success, the new message's id; a request whose report could not
// be saved hears "queue full" and sends it again.
static void smpp_intake_answer(connectorthread_t *ct, const intake_held_t *h, int code,
                               vbuf_t *out)
{
    connectorchild_t *cc = ct->cc;
    smpp_op_t resp;
    unsigned char respbuf[512];
    smpp_op_init(&resp, respbuf, sizeof(respbuf));
    resp.header.command_id = (uint32_t)h->operation;
    resp.header.trn = h->trn;
    resp.header.command_status = h->message ? smpp_core_status(code)
                                 : code != 0 ? SMPP_ESME_RMSGQFUL
                                             : 0;
    if (resp.header.command_status == 0)
        smpp_add_message_id(ct, h->qid.id, h->qid.id_s, &resp);
    smpp_op_encode_submit_and_data_response(&resp);
    resp.header.datalen = (int)resp.data.len;
    if (connector_logpdu(cc))
        smpp_pdudump(cc, &resp.header, &resp, 0);
    smpp_build_record(out, &resp.header, &resp.data);
    smpp_op_clear(&resp);
}

// Hands a received message to the core and settles its response: delayed for a proxied
// message (its partner's outcome answers it), else the status of the core's verdict and,
// on success, the new message's id. With held, a message that is saved stops at its staged
// save (held->staged.qe set): its status and id come when the batch is settled.
static int smpp_take_message(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *cresp,
                             connectorchild_t *pcc, int64_t *id, intake_held_t *held)
{
    connectorchild_t *cc = ct->cc;
    QE *qe = cresp->qe;
    smpp_pd_t *pd = nullptr;
    if (pcc != nullptr) {
        qe_rare_t *rare = qe_rare_get(qe);
        pd = smpp_pd_create(cc, op);
        // Counted before the partner may answer it: the end of the session waits for it.
        pd->owed = true;
        proxy_owe(cc);
        rare->proxydata = pd;
        rare->proxydata_free = nullptr;
        rare->post_response = smpp_post_response;
        cresp->delayed = 1;
    }
    char mergeid[64] = "";
    if (merge_in_add(ct, qe, mergeid) == 1) {
        // A part kept for reassembly: answered with the id reassembly gave it; a proxied
        // part is answered when reassembly completes it.
        if (pcc == nullptr && (cresp->respop->header.command_id & ~SMPP_GENERIC_NACK) !=
                                  SMPP_DELIVER_SM) {
            vbuf_init(&cresp->respop->messageid);
            vbuf_append(&cresp->respop->messageid, mergeid);
        }
        return 0;
    }
    qeid_t qid = {};
    vbuf_t *text = &cresp->respop->additional_status_info_text;
    int rc = held != nullptr ? connector_handle_received_staged(cc, qe, &qid, text, &held->staged)
                             : connector_handle_received(cc, qe, &qid, text);
    if (rc == 0 && held != nullptr && held->staged.qe != nullptr) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s qe %s staged\n", __func__, cc->nameno, qid.id_s);
        held->qid = qid;
        return 0;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s taken by the core with %d\n", __func__, cc->nameno,
          qid.id_s, rc);
    int status = smpp_core_status(rc);
    // A refused message is freed without its completion ever running: its client hears
    // the refusal now, or never.
    if (status != 0 && cresp->delayed && pd != nullptr)
        proxy_paid(cc, cc_session(cc)); // pd went with the message
    if (status != 0)
        cresp->delayed = 0;
    if (status == 0 && pcc == nullptr) {
        if (id != nullptr)
            *id = qid.id;
        smpp_add_message_id(ct, qid.id, qid.id_s, cresp->respop);
    }
    return status;
}

static int smpp_process2(connectorthread_t *ct, smpp_op_t *op, int64_t *id,
                         intake_t *intake);

int smpp_process(connectorthread_t *ct, smpp_op_t *op, int64_t *id)
{
    return smpp_process2(ct, op, id, nullptr);
}

// smpp_process; with intake (a received message PDU of a batch) the response joins the
// batch, and a message that is saved stops at its staged save.
static int smpp_process2(connectorthread_t *ct, smpp_op_t *op, int64_t *id,
                         intake_t *intake)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    if (id != nullptr)
        *id = 0;
    ct_update2(ct, 1);
    uint32_t cmd = op->header.command_id;
    bool request = (cmd & SMPP_GENERIC_NACK) == 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s cmd=0x%08lx trn=%d status=%d proxy state %d proxyinfo flags 0x%02x\n",
          __func__, cc->nameno, (unsigned long)cmd, op->header.trn, op->header.command_status,
          (int)cc->proxy_state, cc_getproxyflags(cc));
    if (connector_logpdu(cc))
        smpp_pdudump(cc, &op->header, op, 1);
    int pflags = cc_getproxyflags(cc);
    if (request && cc->proxy_state > PROXY_FREE) {
        if (pflags & (PROXY_FLAG_DISCONNECTING | PROXY_FLAG_LOGGED_OUT)) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s proxy shutting down, skipping this\n", __func__,
                  cc->nameno);
            return -1;
        }
    }
    // A raw pass-through instance relays every PDU, responses included.
    if (pflags & PROXY_FLAG_RAW) {
        connector_intake_flush(ct, intake);
        return smpp_process_raw(ct, op);
    }
    smpp_op_t resp;
    unsigned char respbuf[1024];
    smpp_op_init(&resp, respbuf, sizeof(respbuf));
    resp.header.command_id = cmd | SMPP_GENERIC_NACK;
    resp.header.trn = op->header.trn;
    resp.header.command_status = 0;
    if (connector->esmclass_clearmask != 0 && op->esm_class >= 0)
        op->esm_class &= ~connector->esmclass_clearmask;
    connectorchild_t *pcc = connector_getmyproxycc(cc);
    if (pcc != nullptr && intake != nullptr) {
        // A proxied message is answered by its partner's outcome, from another thread:
        // nothing may be held back in front of it.
        connector_intake_flush(ct, intake);
        intake = nullptr;
    }
    intake_held_t held;
    held.trn = op->header.trn;
    held.operation = (int)(cmd | SMPP_GENERIC_NACK);
    connectorresp_t cresp = {0, nullptr, &resp};
    csm_event_t event = CSM_EVENT_NONE;
    int status = 0;
    int result = op->header.command_status;
    bool answer = request;
    switch (cmd) {
    case SMPP_BIND_RECEIVER:
    case SMPP_BIND_TRANSMITTER:
    case SMPP_BIND_TRANSCEIVER: status = smpp_server_bind(ct, op, &resp, &event); break;
    case SMPP_QUERY_SM:
        status = cc_getstate(cc) == KAXTHREADSTATE_BOUND ? smpp_handle_query(ct, op, &resp)
                                                         : SMPP_ESME_RINVBNDSTS;
        break;
    case SMPP_SUBMIT_SM:
    case SMPP_DELIVER_SM:
    case SMPP_DATA_SM: {
        // In a batch, what the request hands on itself is saved with the batch's saves.
        received_batch_t *outer =
            intake != nullptr ? connector_received_batch_open(&held.reports) : nullptr;
        status = smpp_handle_message_request(ct, op, &cresp, pcc);
        if (intake != nullptr)
            connector_received_batch_open(outer);
        break;
    }
    case SMPP_ALERT_NOTIFICATION: answer = false; break;
    case SMPP_REPLACE_SM_RESP:
    case SMPP_CANCEL_SM_RESP:
    case SMPP_ENQUIRE_LINK_RESP: break;
    case SMPP_UNBIND:
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(1, 0));
        event = CSM_EVENT_GOT_UNBIND_REQUEST;
        break;
    case SMPP_REPLACE_SM:
        status = cc_getstate(cc) == KAXTHREADSTATE_BOUND ? smpp_handle_replace(ct, op, &resp)
                                                         : SMPP_ESME_RINVBNDSTS;
        break;
    case SMPP_CANCEL_SM:
        status = cc_getstate(cc) == KAXTHREADSTATE_BOUND ? smpp_handle_cancel(ct, op, &resp)
                                                         : SMPP_ESME_RINVBNDSTS;
        break;
    case SMPP_ENQUIRE_LINK:
        status = cc_getstate(cc) == KAXTHREADSTATE_BOUND ? 0 : SMPP_ESME_RINVBNDSTS;
        break;
    case SMPP_GENERIC_NACK: break;
    case SMPP_BIND_RECEIVER_RESP:
    case SMPP_BIND_TRANSMITTER_RESP:
    case SMPP_BIND_TRANSCEIVER_RESP: smpp_bind_response(ct, op); break;
    case SMPP_QUERY_SM_RESP: result = smpp_query_resp_state(ct, op); break;
    case SMPP_SUBMIT_SM_RESP:
    case SMPP_DELIVER_SM_RESP:
    case SMPP_DATA_SM_RESP:
        if (op->header.command_status == 0)
            smpp_slowdown_clear(cc);
        if (connector_getflags(connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_HEXID)
            smpp_hex_to_decimal(ct, &op->messageid);
        break;
    case SMPP_UNBIND_RESP:
        cc_setreaderstate(cc, KAXTHREADSTATE_IDLE);
        cc_setstate(cc, KAXTHREADSTATE_CONNECTED);
        cc_setflags(cc, CC_FLAG_ABORT);
        event = CSM_EVENT_GOT_UNBIND_RESPONSE;
        break;
    default:
        if (request) {
            resp.header.command_id = SMPP_GENERIC_NACK;
            status = SMPP_ESME_RINVCMDID;
        }
        break;
    }
    if (cresp.qe != nullptr) {
        status = smpp_take_message(ct, op, &cresp, pcc, id, intake != nullptr ? &held : nullptr);
        cresp.qe = nullptr; // the core's now, or held until its save is settled
    }
    int rc = 0;
    if (held.staged.qe != nullptr) {
        connector_intake_hold(intake, &held);
    } else if (!request) {
        const char *msgid = vbuf_length(&op->messageid) > 0 ? vbuf_notnull(&op->messageid)
                                                             : nullptr;
        connector_handle_response(ct, op->header.trn, (int)(cmd & ~SMPP_GENERIC_NACK),
                                  op->header.command_status, msgid, result, nullptr,
                                  cmd == SMPP_UNBIND_RESP);
    } else if (answer && !cresp.delayed) {
        resp.header.command_status = status;
        switch (resp.header.command_id) {
        case SMPP_BIND_RECEIVER_RESP:
        case SMPP_BIND_TRANSMITTER_RESP:
        case SMPP_BIND_TRANSCEIVER_RESP:
            if (cc->interfaceversion <= 33)
                resp.sc_interface_version = -1;
            smpp_op_encode_bind_resp(&resp);
            break;
        case SMPP_QUERY_SM_RESP: smpp_op_encode_query_response(&resp); break;
        case SMPP_SUBMIT_SM_RESP:
        case SMPP_DELIVER_SM_RESP:
        case SMPP_DATA_SM_RESP: smpp_op_encode_submit_and_data_response(&resp); break;
        default: vbuf_init(&resp.data); break;
        }
        resp.header.datalen = (int)resp.data.len;
        if (connector_logpdu(cc))
            smpp_pdudump(cc, &resp.header, &resp, 0);
        if (status == SMPP_ESME_RINVPASWD && smpp_is_bind(cmd)) {
            // Written at once, not queued: the session ends right here, and a writer drops
            // what is queued for an idle instance, so the client would never learn why.
            vbuf_t rec;
            vbuf_init0(&rec);
            smpp_build_record(&rec, &resp.header, &resp.data);
            rc = fd_write_vbuf(cc->FD, &rec) < 0 ? -1 : 0;
            vbuf_freeptr(&rec);
            cc_setidle(cc);
        } else if (status == 0 && event == CSM_EVENT_GOT_BIND_REQUEST) {
            // Never held in a batch: the session is bound once this answer is queued, and
            // what the batch holds was answered before the bind.
            connector_intake_flush(ct, intake);
            rc = smpp_push_record(ct, &resp.header, &resp.data, nullptr);
            if (rc == 0) {
                smpp_bind(cc, cmd);
                ct->state = KAXTHREADSTATE_BOUND;
            }
        } else if (intake != nullptr) {
            held.operation = (int)resp.header.command_id;
            held.logout = cmd == SMPP_UNBIND;
            vbuf_init0(&held.record);
            smpp_build_record(&held.record, &resp.header, &resp.data);
            connector_intake_hold(intake, &held);
        } else {
            rc = smpp_push_record(ct, &resp.header, &resp.data, nullptr);
        }
        if (rc == 0 && status == 0 && event == CSM_EVENT_GOT_BIND_REQUEST) {
            smpp_post_event(cc, event, nullptr);
            event = CSM_EVENT_BIND_RESPONSE_SENT;
        }
    }
    // Not held after all (no answer, or answered at once): settled now.
    connector_received_batch_settle(&held.reports);
    if (cmd == SMPP_UNBIND)
        cc->unbindreceived = op->header.trn > 0 ? op->header.trn : 1;
    smpp_post_event(cc, event, event == CSM_EVENT_GOT_BIND_RESPONSE ? &status : nullptr);
    smpp_op_clear(&resp);
    return rc;
}

// ---- Reading --------------------------------------------------------------------------

// Answers a PDU that cannot be handled: generic_nack for a broken header, the request's own
// response for a request whose TLV part is malformed.
static int smpp_send_error(connectorthread_t *ct, uint32_t command_id, int trn, int status)
{
    smpp_header_t h = {0, command_id, status, trn};
    if (connector_logpdu(ct->cc))
        smpp_pdudump(ct->cc, &h, nullptr, 0);
    return smpp_push_record(ct, &h, nullptr, nullptr);
}

// The connection buffer of a session: bytes read and not yet handled, from pos on. Kept
// with the reading thread; a new connection of the instance starts it empty.
struct smpp_conn_t {
    vbuf_t in;
    uint32_t pos;
    uint32_t session;
};

static void smpp_conn_free(void *p)
{
    smpp_conn_t *conn = static_cast<smpp_conn_t *>(p);
    if (conn == nullptr)
        return;
    vbuf_freeptr(&conn->in);
    delete conn;
}

static smpp_conn_t *smpp_conn_get(connectorthread_t *ct)
{
    uint32_t session = cc_session(ct->cc);
    smpp_conn_t *conn = static_cast<smpp_conn_t *>(ct->protoinfo);
    if (conn == nullptr) {
        if (ct->protoinfo_free != nullptr)
            return nullptr; // the thread's slot serves something else
        conn = new smpp_conn_t{};
        vbuf_init0(&conn->in);
        conn->session = session;
        ct->protoinfo = conn;
        ct->protoinfo_free = smpp_conn_free;
    } else if (ct->protoinfo_free != smpp_conn_free) {
        return nullptr;
    }
    if (conn->session != session) {
        conn->in.len = 0;
        conn->pos = 0;
        conn->session = session;
    }
    return conn;
}

// The most one read takes from the connection.
static const int SMPP_READ_MAX = 16384;

// Reads more onto the connection buffer: what has arrived, waiting until the deadline for
// it. Keeps the unhandled bytes at the front.
static int smpp_read_more(connectorchild_t *cc, smpp_conn_t *conn, const deadline_t *deadline)
{
    if (conn->pos > 0) {
        uint32_t rest = conn->in.len - conn->pos;
        if (rest > 0)
            memmove(conn->in.ptr, conn->in.ptr + conn->pos, rest);
        conn->in.len = rest;
        conn->pos = 0;
    }
    return smpp_read_available(cc, &conn->in, SMPP_READ_MAX, deadline);
}

// Handles a PDU whose length is out of range: the rest of the stream cannot be framed.
static int smpp_bad_length(connectorchild_t *cc, smpp_header_t *header)
{
    if (connector_logpdu(cc))
        smpp_pdudump(cc, header, nullptr, 1);
    // Written at once, not queued for the writer: the connection ends right after.
    smpp_header_t h = {0, SMPP_GENERIC_NACK, SMPP_ESME_RINVCMDLEN, header->trn};
    vbuf_t rec;
    vbuf_init0(&rec);
    smpp_build_record(&rec, &h, nullptr);
    fd_write_vbuf(cc->FD, &rec);
    vbuf_freeptr(&rec);
    // What follows the header may be its body, and reading it as the next header would act
    // on bytes the peer never meant as one.
    cc_setflags(cc, CC_FLAG_ABORT);
    fd_abort(cc->FD);
    return ZOV_READ_GONE;
}

// A received message PDU, whose response may wait in the batch.
static bool smpp_is_intake(uint32_t cmd)
{
    return cmd == SMPP_SUBMIT_SM || cmd == SMPP_DELIVER_SM || cmd == SMPP_DATA_SM;
}

// A response to a message of ours: handling it writes nothing, so it leaves the batch alone.
static bool smpp_is_message_response(uint32_t cmd)
{
    return cmd == SMPP_SUBMIT_SM_RESP || cmd == SMPP_DELIVER_SM_RESP || cmd == SMPP_DATA_SM_RESP;
}

// The received message PDUs among the whole PDUs of buf; *scanned: the bytes they span.
static int smpp_count_intake(const unsigned char *buf, int len, int *scanned)
{
    int n = 0, at = 0;
    while (len - at >= SMPP_HEADER_LEN) {
        smpp_header_t header = {};
        smpp_parse_header(buf + at, &header);
        if ((unsigned)header.datalen > SMPP_MAX_DATALEN ||
            len - at < SMPP_HEADER_LEN + header.datalen)
            break;
        if (smpp_is_intake(header.command_id))
            n++;
        at += SMPP_HEADER_LEN + header.datalen;
    }
    *scanned = at;
    return n;
}

// The batch reader's state over the connection buffer during one read.
struct smpp_batch_t {
    smpp_conn_t *conn;
    // From the first PDU handled on, nothing waits for the peer: the records of what this
    // read's PDUs change (reports among them) go in one write.
    bool records = false;
};

// The batch reader's frame: a whole PDU taken from the connection buffer, or a header whose
// length is out of range.
struct smpp_frame_t {
    smpp_op_t op;
    unsigned char buf[4096];
    smpp_header_t header; // as framed, also when its body does not parse
    int parsed;           // 0, or the body did not parse
    bool bad_length;      // the stream cannot be framed beyond this header
};
static_assert(sizeof(smpp_frame_t) <= BATCH_FRAME_MAX);

static void smpp_frame_init(void *frame)
{
    auto *f = new (frame) smpp_frame_t;
    smpp_op_init(&f->op, f->buf, sizeof f->buf);
    f->header = {};
    f->parsed = 0;
    f->bad_length = false;
}

static void smpp_frame_clear(void *frame)
{
    auto *f = static_cast<smpp_frame_t *>(frame);
    smpp_op_clear(&f->op);
    f->~smpp_frame_t();
}

// Seconds one read for the rest of a started PDU may wait: a PDU the network split may
// arrive in segments some time apart.
#define SMPP_PDU_REST_SECS 10

// Tenths of a second the next read of a started PDU may wait: SMPP_PDU_REST_SECS, but
// before the client has logged in no longer than its login time has left, so that a bind
// trickled in byte by byte does not hold the instance past LOGINTIMEOUT.
static int smpp_rest_tenths(connectorchild_t *cc)
{
    struct timeval now;
    get_timing_tv(&now);
    int left = cc_login_remaining(cc, now.tv_sec);
    if (left < 0 || left >= SMPP_PDU_REST_SECS)
        return SMPP_PDU_REST_SECS * 10;
    return left * 10;
}

// Takes the next whole PDU from the connection buffer, reading first while it holds none;
// the deadline bounds the wait for a first byte. A PDU partly read is completed by later
// reads, each of which may wait ten seconds.
static int smpp_frame_read(connectorthread_t *ct, void *arg, void *frame,
                           const deadline_t *deadline, bool)
{
    connectorchild_t *cc = ct->cc;
    auto *b = static_cast<smpp_batch_t *>(arg);
    smpp_conn_t *conn = b->conn;
    auto *f = static_cast<smpp_frame_t *>(frame);
    deadline_t rest;
    bool rest_set = false;
    for (;;) {
        const unsigned char *p = conn->in.ptr != nullptr ? conn->in.ptr + conn->pos : nullptr;
        int avail = (int)(conn->in.len - conn->pos);
        int whole = smpp_frame(cc, p, avail, &f->header);
        if (whole < 0) {
            f->bad_length = true;
            return 0;
        }
        if (whole > 0) {
            if (!b->records)
                connector_records_begin();
            b->records = true;
            f->parsed = smpp_parse_operation(cc, &f->op, p, whole);
            conn->pos += (uint32_t)whole;
            return 0;
        }
        // Answers of batches passed on go out before a wait for more input. Only then does
        // the rest of a PDU get its time: the time this reader waited for its own syncs is
        // not the peer's.
        connector_intake_before_read(ct);
        if (avail > 0 && !rest_set) {
            deadline_init(smpp_rest_tenths(cc), &rest);
            rest_set = true;
        }
        int k = smpp_read_more(cc, conn, avail > 0 ? &rest : deadline);
        if (k > 0) {
            rest_set = false; // progress: the rest of a PDU gets its time again
            continue;
        }
        if (avail > 0) {
            CCLOG(cc, XLOG_ERROR, "%s: %s read failed with %d of a PDU read\n", __func__,
                  cc->nameno, avail);
            return ZOV_READ_GONE;
        }
        return k;
    }
}

// A whole PDU, or a header that cannot be framed, is in the buffer. Unlike smpp_frame,
// logs nothing: the read that takes it does.
static bool smpp_frame_buffered(connectorthread_t *, void *arg)
{
    smpp_conn_t *conn = static_cast<smpp_batch_t *>(arg)->conn;
    int avail = (int)(conn->in.len - conn->pos);
    if (conn->in.ptr == nullptr || avail < SMPP_HEADER_LEN)
        return false;
    smpp_header_t header = {};
    smpp_parse_header(conn->in.ptr + conn->pos, &header);
    return (unsigned)header.datalen > SMPP_MAX_DATALEN ||
           avail >= SMPP_HEADER_LEN + header.datalen;
}

// The message PDU taken, even with a body that does not parse, and those whole behind it.
static int smpp_frame_count(connectorthread_t *, void *arg, const void *frame)
{
    smpp_conn_t *conn = static_cast<smpp_batch_t *>(arg)->conn;
    const auto *f = static_cast<const smpp_frame_t *>(frame);
    int scanned = 0;
    int n = conn->in.ptr != nullptr ? smpp_count_intake(conn->in.ptr + conn->pos,
                                                        (int)(conn->in.len - conn->pos),
                                                        &scanned)
                                    : 0;
    return n + (!f->bad_length && smpp_is_intake(f->header.command_id));
}

static batch_kind_t smpp_frame_kind(const void *frame)
{
    const auto *f = static_cast<const smpp_frame_t *>(frame);
    if (f->bad_length || f->parsed != 0)
        return BATCH_END;
    if (smpp_is_intake(f->op.header.command_id))
        return BATCH_INTAKE;
    if (smpp_is_message_response(f->op.header.command_id))
        return BATCH_ON;
    return BATCH_END;
}

static int smpp_frame_handle(connectorthread_t *ct, void *arg, void *frame, intake_t *intake,
                             int64_t *id)
{
    auto *f = static_cast<smpp_frame_t *>(frame);
    if (f->bad_length) {
        smpp_conn_t *conn = static_cast<smpp_batch_t *>(arg)->conn;
        conn->in.len = conn->pos = 0;
        return smpp_bad_length(ct->cc, &f->header);
    }
    if (f->parsed != 0) {
        uint32_t cmd = f->op.header.command_id;
        // A body cut short is no request to answer in kind: generic_nack, as for a length
        // out of range; a broken TLV part gets the request's own response.
        if (f->op.parse_error != 0 && (cmd & SMPP_GENERIC_NACK) == 0)
            return smpp_send_error(ct,
                                   f->op.parse_error == SMPP_ESME_RINVCMDLEN
                                       ? SMPP_GENERIC_NACK
                                       : cmd | SMPP_GENERIC_NACK,
                                   f->op.header.trn, f->op.parse_error);
        return -1;
    }
    return smpp_process2(ct, &f->op, id, intake);
}

static int smpp_frame_pending(void *arg)
{
    smpp_conn_t *conn = static_cast<smpp_batch_t *>(arg)->conn;
    return (int)(conn->in.len - conn->pos);
}

static const batchops_t smpp_batchops = {
    .name = "smpp_readop",
    .frame_init = smpp_frame_init,
    .frame_clear = smpp_frame_clear,
    .read = smpp_frame_read,
    .buffered = smpp_frame_buffered,
    .count = smpp_frame_count,
    .kind = smpp_frame_kind,
    .handle = smpp_frame_handle,
    .profile = nullptr,
    .pending = smpp_frame_pending,
    .answer = smpp_intake_answer,
    .dump = "smpp write",
};

// Handles the whole PDUs that the connection buffer holds, reading first when it holds
// none. 0 when PDUs were handled, else the read's or the handling's result, or the failure
// to answer them.
int smpp_readop(connectorthread_t *ct, const deadline_t *deadline)
{
    smpp_conn_t *conn = smpp_conn_get(ct);
    if (conn == nullptr)
        return ZOV_READ_GONE;
    smpp_batch_t batch = {conn};
    ZOV_CLEANUP(connector_records_end_ptr, &batch.records);
    int settled = 0;
    int rc = connector_read_batch(ct, &smpp_batchops, &batch, deadline, &settled);
    if (rc == 0)
        rc = settled;
    if (conn->pos == conn->in.len)
        conn->in.len = conn->pos = 0;
    return rc;
}
