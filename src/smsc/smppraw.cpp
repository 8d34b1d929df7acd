// Raw proxy pass-through: PDUs relayed header and body unchanged between a client's session
// and a partner session; requests renumbered on the partner side and their responses mapped
// back through the partner instance's sequence-number map.
#include "smsc/smppraw.h"

#include <cstring>
#include <ctime>
#include <vector>

#include "connector/cccurrent.h"
#include "connector/ccqueue.h"
#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/ccwindow.h"
#include "connector/cclimits.h"
#include "connector/connector.h"
#include "connector/proxy.h"
#include "connector/qepdu.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/ratecounter.h"
#include "runtime/memory.h"
#include "runtime/vbuftype.h"
#include "routing/csm.h"
#include "smsc/smpp.h"
#include "store/accessuser.h"

namespace {

// A map entry, stored by value in the instance's TCMAP under the number used on this side.
// The sender is named by connector, slot and session generation, never by pointer, so a
// response that comes after the sender left is dropped instead of written through a freed
// record or into a later client's connection.
struct rawtrn_t {
    int trn;                // the sequence number the request arrived with
    connector_t *connector; // the sender's connector
    int instance;           // the sender's slot
    uint32_t session;       // the sender's session when the request came
    time_t created;         // for forgetting entries whose response never comes
};

// The sender of a relayed request, carried by its QE until the request is written.
struct rawsender_t {
    int trn;
    connector_t *connector;
    int instance;
    uint32_t session;
};

void put_header(unsigned char *b, const smpp_header_t *h, int bodylen)
{
    uint32_t w[4] = {(uint32_t)(16 + bodylen), h->command_id, (uint32_t)h->command_status,
                     (uint32_t)h->trn};
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            b[4 * i + j] = (unsigned char)(w[i] >> (24 - 8 * j));
}

// Answers op with a bare header (enquire_link_resp, a refused bind): 0, or -1 when the
// write failed.
int answer_header(connectorthread_t *ct, const smpp_op_t *op, uint32_t command_id, int status)
{
    smpp_header_t h = op->header;
    h.command_id = command_id;
    h.command_status = status;
    vbuf_t none;
    vbuf_init0(&none);
    int rc = smpp_push_record(ct, &h, &none, nullptr);
    vbuf_freeptr(&none);
    return rc < 0 ? -1 : 0;
}

// Drops entries older than the limit, and the oldest ones beyond the count limit, so that
// requests whose responses never come do not grow the map for the session's lifetime.
// REQUIRES: info->lock held.
void trnmap_forget_old(connectorchild_t *cc, TCMAP *map)
{
    time_t now = time(nullptr);
    int maxage = connector_limits.proxy_trn_maxage_secs;
    tcmapiterinit(map);
    int ksiz;
    const void *key;
    std::vector<int> stale;
    while ((key = tcmapiternext(map, &ksiz)) != nullptr) {
        int vsiz;
        const auto *e = (const rawtrn_t *)tcmapget(map, key, ksiz, &vsiz);
        if (e != nullptr && now - e->created >= maxage)
            stale.push_back(*(const int *)key);
    }
    for (int k : stale) {
        CCLOG(cc, XLOG_INFO, "%s: %s forgetting trn %d: no response came\n", __func__,
              cc->nameno, k);
        tcmapout(map, &k, sizeof(k));
    }
    // The map keeps insertion order: the first records are the oldest.
    while ((int)tcmaprnum(map) >= connector_limits.proxy_trn_maxcount) {
        tcmapiterinit(map);
        key = tcmapiternext(map, &ksiz);
        if (key == nullptr)
            break;
        tcmapout(map, key, ksiz);
    }
}

void rawsender_free(void *p) { kax_free(p); }

} // namespace

void smpp_unpack_raw(QE *qe, const smpp_op_t *op)
{
    qe_option_replaceint(qe, MGP_KEY_SMSCOP, (int)(op->header.command_id & ~SMPP_GENERIC_NACK));
    if (op->more_messages_to_send >= 0)
        qe_option_replaceint(qe, MGP_KEY_MMS, op->more_messages_to_send);
    if (op->registered_delivery > 0)
        qe_option_replaceint(qe, MGP_KEY_DLR, op->registered_delivery);
    if (op->data_coding > 0)
        qe_option_replaceint(qe, MGP_KEY_DCS, op->data_coding);
    if (vbuf_length(&op->system_id) > 0)
        qe_option_set_vbuf(qe, MGP_KEY_USERNAME, &op->system_id);
    if (vbuf_length(&op->password) > 0)
        qe_option_set_vbuf(qe, MGP_KEY_PASSWORD, &op->password);
    if (vbuf_length(&op->sourceaddr) > 0)
        qe_option_set_vbuf(qe, MGP_KEY_SOURCEADDR, &op->sourceaddr);
    if (vbuf_length(&op->destaddr) > 0)
        qe_option_set_vbuf(qe, MGP_KEY_DESTADDR, &op->destaddr);
    if (op->interface_version > 0)
        qe_option_replaceint(qe, MGP_KEY_INTERFACEVERSION, op->interface_version);
}

QE *smpp_build_raw_qe(connectorthread_t *ct, const smpp_op_t *op, int request)
{
    connectorchild_t *cc = ct->cc;
    QE *qe = qe_create();
    qe_option_replaceint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_RAW);
    unsigned char hb[16];
    int bodylen = vbuf_length(&op->data);
    put_header(hb, &op->header, bodylen);
    qe_option_replace2(qe, MGP_KEY_SMPP_PDU_HEADER, (const char *)hb, 16);
    if (bodylen > 0)
        qe_option_set_vbuf(qe, MGP_KEY_SMPP_PDU_BODY, &op->data);
    smpp_unpack_raw(qe, op);
    if (request) {
        auto *s = (rawsender_t *)kax_calloc(1, sizeof(rawsender_t));
        s->trn = op->header.trn;
        s->connector = cc->connector;
        s->instance = cc->instance;
        s->session = cc_session(cc);
        qe_rare_t *rare = qe_rare_get(qe);
        rare->proxydata = s;
        rare->proxydata_free = rawsender_free;
    }
    return qe;
}

// The answer to a client's unbind on a session of the state machine, once its partners are
// logged out: queued behind the answers before it, and then the machine ends the session.
static void smpp_post_unbind_response_machine(connectorchild_t *cc, QE *qe, int trn)
{
    smpp_post_unbind_response(cc, qe, trn);
    csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_REQUEST, nullptr);
}

int smpp_process_raw(connectorthread_t *ct, smpp_op_t *op)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    uint32_t cmd = op->header.command_id;
    switch (cmd) {
    case SMPP_BIND_RECEIVER:
    case SMPP_BIND_TRANSMITTER:
    case SMPP_BIND_TRANSCEIVER: {
        int version = smpp_version_from_wire(op->interface_version);
        cc->interfaceversion = version;
        if ((connector_getflags(connector, CONNECTOR_FLAGS2) &
             CONNECTOR_FLAG2_INTERFACEVERSION_GIVEN) &&
            connector->interfaceversion > 0 && version > connector->interfaceversion) {
            CCLOG(cc, XLOG_INFO, "client connected with interfaceversion %d, maximum %d is allowed\n",
                  version, connector->interfaceversion);
            return answer_header(ct, op, cmd | SMPP_GENERIC_NACK, SMPP_ESME_RBINDFAIL) < 0 ? 13 : 0;
        }
        if (cc_getstate(cc) == KAXTHREADSTATE_BOUND)
            return answer_header(ct, op, cmd | SMPP_GENERIC_NACK, SMPP_ESME_RALYBND) < 0 ? 13 : 0;
        // The client's credentials are checked here before anything of it reaches a partner:
        // the partner sessions run under the gateway's own logins, so a partner would accept
        // any client that reached it.
        int rc = accessuser_login(cc, vbuf_notnull(&op->system_id), vbuf_notnull(&op->password));
        if (rc != 0) {
            CCLOG(cc, XLOG_INFO, "%s: %s bind of `%s' refused (%d)\n", __func__, cc->nameno,
                  vbuf_notnull(&op->system_id), rc);
            answer_header(ct, op, cmd | SMPP_GENERIC_NACK, SMPP_ESME_RINVPASWD);
            return -1;
        }
        CCLOG(cc, XLOG_INFO, "%s: %s bind of `%s' version %d\n", __func__, cc->nameno,
              vbuf_notnull(&op->system_id), version);
        smpp_bind(cc, cmd);
        ct->state = KAXTHREADSTATE_BOUND;
        if (cc->csm != nullptr)
            csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
        return proxy_login(cc, smpp_build_raw_qe(ct, op, 1), op->header.trn,
                           smpp_post_login_response);
    }
    case SMPP_BIND_RECEIVER_RESP:
    case SMPP_BIND_TRANSMITTER_RESP:
    case SMPP_BIND_TRANSCEIVER_RESP: {
        // A partner answered the bind this side sent with its own credentials.
        if (cc->proxyinfo != nullptr) {
            mutex_lock(cc->proxyinfo->flaglock);
            cc->proxyinfo->flags &= ~PROXY_FLAG_RAW_RELAY;
            mutex_unlock(cc->proxyinfo->flaglock);
        }
        int status = op->header.command_status;
        if (status == 0) {
            smpp_bind(cc, SMPP_BIND_TRANSCEIVER);
            ct->state = KAXTHREADSTATE_BOUND;
        }
        int fatal = status == 0x0E || status == 0x0F || status == 0x53;
        QE *answer = smpp_build_raw_qe(ct, op, 0);
        // The core tells an acceptance from a refusal by STATUS.
        qe_option_replaceint(answer, MGP_KEY_STATUS, status);
        proxy_login_reply(cc, answer, fatal);
        if (cc->csm != nullptr)
            csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_RESPONSE, &status);
        return 0;
    }
    case SMPP_ENQUIRE_LINK:
        return answer_header(ct, op, SMPP_ENQUIRE_LINK_RESP, 0) < 0 ? 13 : 0;
    case SMPP_ENQUIRE_LINK_RESP: return 0;
    case SMPP_UNBIND_RESP:
        // This side's own unbind was answered (a client's unbind is answered by the core):
        // the session ends now rather than when the wait for this answer runs out.
        proxy_logout_reply(cc);
        if (cc->csm != nullptr)
            csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
        return 0;
    case SMPP_UNBIND:
        if (connector->type != CONNECTOR_TYPE_IN) {
            // Answered now, and only this session ends. On a partner's session the unbind
            // comes from its SMSC: relayed, it would end the client's session while other
            // partners still serve it, and nothing would ever answer it. The state machine
            // ends the session itself; on a session thread the reader does once the answer
            // is out.
            smpp_post_unbind_response(cc, nullptr, op->header.trn);
            if (cc->csm != nullptr)
                csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_REQUEST, nullptr);
            return proxy_logout(cc, nullptr, op->header.trn, nullptr);
        }
        // A client's unbind is answered once the partners are logged out: by then the
        // answers to what it relayed before are queued, and its answer goes behind them.
        return proxy_logout(cc, smpp_build_raw_qe(ct, op, 0), op->header.trn,
                            cc->csm != nullptr ? smpp_post_unbind_response_machine
                                               : smpp_post_unbind_response);
    default: break;
    }
    if ((cmd & SMPP_GENERIC_NACK) == 0) {
        if (cc_getstate(cc) != KAXTHREADSTATE_BOUND) {
            CCLOG(cc, XLOG_INFO, "%s: %s request 0x%lx before a bind, not relayed\n", __func__,
                  cc->nameno, (unsigned long)cmd);
            return -1;
        }
        // A request about an earlier message goes to the partner that has it.
        connector_t *preferred = nullptr;
        if (cmd == SMPP_QUERY_SM || cmd == SMPP_REPLACE_SM || cmd == SMPP_CANCEL_SM) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s cancel of message id `%s'\n", __func__, cc->nameno,
                  vbuf_notnull(&op->messageid));
            preferred = proxy_get_for_messageid(cc, vbuf_notnull(&op->messageid));
        }
        QE *qe = smpp_build_raw_qe(ct, op, 1);
        int instance = -1;
        connector_t *target = proxy_nextroutingtarget(cc, qe, &instance, preferred);
        if (target == nullptr) {
            xlog(XLOG_INFO, "no proxy connector!\n");
            qe_free0(qe);
            // Refused now: left unanswered, the client would wait out its own time-out.
            answer_header(ct, op, cmd | SMPP_GENERIC_NACK, SMPP_ESME_RMSGQFUL);
            return -1;
        }
        qe_option_replaceint(qe, MGP_KEY_INSTANCE, instance);
        time_t now = time(nullptr);
        qstats_inc(connector->qstats, now);
        qstats_inc(cc->qstats, now);
        CCLOG(cc, XLOG_DEBUG, "%s: %s command %lx routing to %s,%d\n", __func__, cc->nameno,
              (unsigned long)cmd, target->name, instance);
        // The queue consumes the entry whatever its verdict; a refusal is answered here.
        if (connector_addqe_and_log(cc, target, qe, 0x401, nullptr) != 0)
            answer_header(ct, op, cmd | SMPP_GENERIC_NACK, SMPP_ESME_RMSGQFUL);
        return 0;
    }
    // A response: only the session that sent the request may receive it.
    proxyinfo_t *info = cc->proxyinfo;
    rawtrn_t e;
    bool found = false;
    if (info != nullptr) {
        mutex_lock(info->lock);
        int key = op->header.trn;
        int vsiz;
        const void *v = info->trnmap != nullptr ? tcmapget(info->trnmap, &key, sizeof(key), &vsiz)
                                                : nullptr;
        if (v != nullptr && vsiz == (int)sizeof(e)) {
            memcpy(&e, v, sizeof(e));
            tcmapout(info->trnmap, &key, sizeof(key));
            found = true;
        }
        mutex_unlock(info->lock);
    }
    if (!found) {
        CCLOG(cc, XLOG_INFO, "%s: %s response 0x%lx trn %d matches no request, dropped\n",
              __func__, cc->nameno, (unsigned long)cmd, op->header.trn);
        return 0;
    }
    connectorchild_t *target = connector_getchild(e.connector, e.instance);
    if (target == nullptr)
        return 0;
    smpp_header_t h = op->header;
    h.trn = e.trn;
    if (smpp_push_reply_for_session(target, e.session, &h, &op->data) < 0)
        CCLOG(cc, XLOG_INFO, "%s: %s session of %s,%d ended, response trn %d dropped\n",
              __func__, cc->nameno, e.connector->name, e.instance, e.trn);
    return 0;
}

void smpp_post_login_response(connectorchild_t *cc, QE *qe, int trn)
{
    int bindtype = cc_getbindtype(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s trn %d for mode %d\n", __func__, cc->nameno, trn, bindtype);
    int hlen = 0;
    const char *hb = qe != nullptr ? qe_option_get2(qe, MGP_KEY_SMPP_PDU_HEADER, &hlen) : nullptr;
    smpp_header_t ph = {0, SMPP_BIND_TRANSCEIVER, 0, 0};
    const bool has_header = hb != nullptr && hlen == 16;
    if (has_header)
        smpp_parse_header((const unsigned char *)hb, &ph);
    smpp_op_t resp;
    smpp_op_init(&resp, nullptr, 0);
    switch (bindtype) {
    case BINDTYPE_RX: resp.header.command_id = SMPP_BIND_RECEIVER_RESP; break;
    case BINDTYPE_TRX: resp.header.command_id = SMPP_BIND_TRANSCEIVER_RESP; break;
    case BINDTYPE_TX: resp.header.command_id = SMPP_BIND_TRANSMITTER_RESP; break;
    default: resp.header.command_id = ph.command_id | SMPP_GENERIC_NACK; break;
    }
    // An answer without a partner's header is the core's refusal when no partner answered
    // the login.
    resp.header.command_status = qe == nullptr || has_header
                                     ? ph.command_status
                                     : qe_option_getint(qe, MGP_KEY_STATUS, SMPP_ESME_RBINDFAIL);
    resp.header.trn = trn;
    int len = 0;
    const char *sysid = connector_option_get2(cc->connector, MGP_KEY_USERNAME, &len);
    if (sysid != nullptr)
        vbuf_append2(&resp.system_id, sysid, len);
    if (cc->interfaceversion > 33)
        resp.sc_interface_version = 0x34;
    // Written by the client's writer, and only into the session that asked: the partner's
    // answer comes on another thread, maybe after the client left.
    oppending_t *op = oppending_create();
    if (smpp_op_encode(&resp, &op->vbuf, cc->interfaceversion) >= 0) {
        op->trn = trn;
        op->operation = (int)resp.header.command_id;
        cc_add_reply_for_session(cc, cc_session(cc), op);
    } else {
        oppending_free(op);
    }
    smpp_op_clear(&resp);
    qe_free0(qe);
    if (cc->csm != nullptr)
        csm_handle_event(cc->csm, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
}

// The gateway's unbind to a client whose partners are gone, trn its sequence number: queued
// like an answer, so that it goes out behind the answers queued before it.
static void smpp_post_unbind_request(connectorchild_t *cc, QE *qe, int trn)
{
    qe_free0(qe);
    smpp_header_t h = {0, SMPP_UNBIND, 0, trn};
    oppending_t *op = oppending_create();
    smpp_build_record(&op->vbuf, &h, nullptr);
    op->trn = trn;
    op->operation = SMPP_UNBIND;
    op->flags |= OPPENDING_FLAG_ACTIVITY;
    cc_add_reply_for_session(cc, cc_session(cc), op);
}

int smpp_raw_end_session(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    op.header.command_id = SMPP_UNBIND;
    op.header.trn = cc_trninc(cc);
    // Not a request of the client's: the partner's answer to it is nobody's to relay.
    QE *logout = smpp_build_raw_qe(ct, &op, 0);
    smpp_op_clear(&op);
    return proxy_end_session(cc, logout, cc_trninc(cc), smpp_post_unbind_request);
}

int smpp_send_raw(connectorthread_t *ct, qepdu_t *qepdu, int maptrn)
{
    connectorchild_t *cc = ct->cc;
    QE *qe = qepdu->qe;
    if (qe == nullptr || qe_option_getint(qe, MGP_KEY_MSGTYPE, -1) != MGP_MSGTYPE_RAW ||
        cc->proxyinfo == nullptr ||
        (cc->proxy_state == PROXY_FREE && !(cc_getproxyflags(cc) & PROXY_FLAG_RAW)))
        return 0;
    int hlen = 0;
    const char *hb = qe_option_get2(qe, MGP_KEY_SMPP_PDU_HEADER, &hlen);
    if (cc_getstate(cc) != KAXTHREADSTATE_BOUND &&
        !(cc_getproxyflags(cc) & PROXY_FLAG_RAW_RELAY)) {
        // The partner session binds with this connector's own credentials first.
        mutex_lock(cc->proxyinfo->flaglock);
        cc->proxyinfo->flags |= PROXY_FLAG_RAW_RELAY;
        mutex_unlock(cc->proxyinfo->flaglock);
        smpp_login(ct, nullptr);
    }
    if (hb == nullptr || hlen != 16)
        return 0;
    smpp_header_t h;
    smpp_parse_header((const unsigned char *)hb, &h);
    int blen = 0;
    const char *bb = qe_option_get2(qe, MGP_KEY_SMPP_PDU_BODY, &blen);
    vbuf_t body;
    vbuf_init0(&body);
    if (bb != nullptr && blen > 0)
        vbuf_append2(&body, bb, blen);
    if (smpp_is_bind(h.command_id) && (h.command_id & SMPP_GENERIC_NACK) == 0) {
        // This side binds with its own credentials: the client's bind is not relayed, and
        // its entry is done with once its lock is released (else nobody would free it).
        connector_clearcurrent(cc, qe);
        qe->op_after_unlock = QE_OP_FREE;
        vbuf_freeptr(&body);
        qepdu_free(qepdu);
        return 1;
    }
    if ((h.command_id & SMPP_GENERIC_NACK) == 0) {
        int arrived = h.trn;
        h.trn = cc_trninc(cc);
        auto *s = (rawsender_t *)qe_rare(qe)->proxydata;
        if (maptrn && s != nullptr) {
            proxyinfo_t *info = cc->proxyinfo;
            mutex_lock(info->lock);
            if (info->trnmap == nullptr)
                info->trnmap = tcmapnew();
            trnmap_forget_old(cc, info->trnmap);
            rawtrn_t e = {s->trn, s->connector, s->instance, s->session, time(nullptr)};
            int key = h.trn;
            tcmapput(info->trnmap, &key, sizeof(key), &e, sizeof(e));
            mutex_unlock(info->lock);
            CCLOG(cc, XLOG_DEBUG, "%s: %s saving mapping from %d to %d and target %s,%d\n",
                  __func__, cc->nameno, arrived, h.trn, s->connector->name, s->instance);
        }
    }
    // The window owns the piece from here, and frees it when the write fails: a failure
    // must not send the caller on to the normal path with it.
    int rc = smpp_push_record(ct, &h, &body, qepdu);
    vbuf_freeptr(&body);
    return rc < 0 ? -1 : 1;
}

int smpp_login_raw(connectorthread_t *ct, QE *qe)
{
    qepdu_t *p = qepdu_create();
    p->qe = qe;
    int rc = smpp_send_raw(ct, p, 0);
    if (rc == 0)
        qepdu_free(p);
    return rc;
}
