// UCP/EMI session: the protocol slots, op 60 login as client and as SMSC, keep-alive 31,
// reading and dispatching records, sending through the window, and replies decided later.
#include "smsc/ucp.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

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
#include "connector/proxy.h"
#include "connector/qepdu.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/csm.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/profiling.h"
#include "runtime/seqno.h"
#include "runtime/vbufappend.h"
#include "smsc/ucplogin.h"
#include "smsc/ucpops.h"
#include "smsc/ucptrn.h"
#include "store/accessuser.h"
#include "store/qedb.h"

int ucp_func_setup(connector_t *connector)
{
    if (connector == nullptr)
        return 0;
    connector->func_login = ucp_login;
    connector->func_send = ucp_send;
    connector->func_readoperation = ucp_readop;
    connector->func_keepalive = ucp_op_mt_alert;
    connector->func_trninfo_init = ucp_trninfo_init;
    connector->func_clear_trn = ucp_clear_trn;
    connector->func_trninfo_free = ucp_trninfo_free;
    connector->func_logout = nullptr;
    connector->func_pollreceive = nullptr;
    connector->func_update_id = nullptr;
    connector->func_update_retries = ucp_update_retries;
    return 0;
}

// The errors with which an SMSC refuses a message only for now: 01 (checksum error, the
// record was damaged on its way), 04 (operation not allowed at this moment: what SMSCs
// answer a sender past its rate) and 104 (the SMSC's queue is full; the code this gateway
// itself answers for SMPP "queue full" and "throttled"). Every other error is final.
static bool ucp_error_is_temporary(int ec)
{
    return ec == 1 || ec == 4 || ec == 104;
}

void ucp_update_retries(connectorchild_t *cc, int level, int command, int status)
{
    if (cc == nullptr)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s level %d command %d status %d\n", __func__, cc->nameno,
          level, command, status);
    if (level != 0 && ucp_error_is_temporary(status))
        connector_slowdown(cc, status, 0);
}

static void ucp_post_event(connectorchild_t *cc, csm_event_t event, void *arg)
{
    if (cc->csm != nullptr && event != CSM_EVENT_NONE)
        csm_handle_event(cc->csm, event, arg);
}

// A negative result with ec; an SM text already there stays.
static void ucp_set_nak(ucp_op_t *reply, int ec)
{
    reply->a_or_n = 'N';
    reply->field_ec = ec;
}

// ---- Delayed-reply record -------------------------------------------------------------

ucp_pd_t *ucp_pd_create(int trn, int operation, const char *destaddr, const char *scts)
{
    auto *pd = (ucp_pd_t *)kax_calloc(1, sizeof(ucp_pd_t));
    pd->trn = trn;
    pd->operation = operation;
    vbuf_init0(&pd->destaddr);
    vbuf_init0(&pd->scts);
    if (destaddr != nullptr)
        vbuf_append(&pd->destaddr, destaddr);
    if (scts != nullptr)
        vbuf_append(&pd->scts, scts);
    pd->instance = -1;
    return pd;
}

void ucp_pd_setcc(ucp_pd_t *pd, connectorchild_t *cc)
{
    if (pd == nullptr)
        return;
    pd->cc = cc;
    pd->connector = cc != nullptr ? cc->connector : nullptr;
    pd->instance = cc != nullptr ? cc->instance : -1;
    pd->session = cc != nullptr ? cc_session(cc) : 0;
}

void ucp_pd_free(void *p)
{
    auto *pd = static_cast<ucp_pd_t *>(p);
    if (pd == nullptr)
        return;
    vbuf_freeptr(&pd->destaddr);
    vbuf_freeptr(&pd->scts);
    kax_free(pd);
}

// ---- Sending --------------------------------------------------------------------------

int ucp_push_record(connectorthread_t *ct, ucp_op_t *op, qepdu_t *qepdu, int ismsgop)
{
    connectorchild_t *cc = ct->cc;
    int is_response = op->header.o_r == 'R';
    int trn = op->header.trn;
    if (!is_response) {
        trn = ucp_trninc(ct);
        if (trn < 0) {
            qepdu_free(qepdu);
            return -1;
        }
        op->header.trn = trn;
    }
    oppending_t *pend = oppending_create();
    if (ucp_op_encode(op, &pend->vbuf, is_response) != 0) {
        CCLOG(cc, XLOG_WARNING, "%s: %s operation %d trn %d does not fit a record\n", __func__,
              cc->nameno, op->header.operation, trn);
        if (!is_response)
            ucp_clear_trn(cc, trn);
        oppending_free(pend);
        qepdu_free(qepdu);
        return -1;
    }
    if (connectorchild_logcheck(cc, XLOG_DEBUG2)) {
        // The login's password never reaches a log line.
        vbuf_t shown;
        vbuf_init0(&shown);
        vbuf_append2(&shown, pend->vbuf.ptr + 1, UCP_HEADER_LEN);
        ucp_mask_data(&shown, op->header.operation, op->header.o_r, (const char *)op->data.ptr,
                      (int)op->data.len);
        vbuf_append2(&shown, pend->vbuf.ptr + pend->vbuf.len - 3, 2);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s buf=<%s>\n", __func__, cc->nameno, vbuf_notnull(&shown));
        vbuf_freeptr(&shown);
    }
    ucp_pdudump(cc, op, 0);
    CCLOG(cc, XLOG_DEBUG, "%s: %s len=%d trn=%d ct-state %d cc-state %d\n", __func__,
          cc->nameno, (int)pend->vbuf.len, trn, (int)ct->state, (int)cc_getstate(cc));
    if (ct->state != KAXTHREADSTATE_NULL) {
        pend->trn = trn;
        pend->operation = (unsigned long)op->header.operation;
        pend->qepdu = qepdu;
        if (ismsgop)
            pend->flags |= OPPENDING_FLAG_MESSAGE;
        if (!is_response)
            pend->flags |= OPPENDING_FLAG_RESPONSE;
        if (op->header.operation == UCP_SESSION_MANAGEMENT && !is_response)
            pend->flags |= OPPENDING_FLAG_LOGIN;
        else
            pend->flags |= OPPENDING_FLAG_ACTIVITY;
        return ct_add_pending(ct, pend);
    }
    int rc = fd_write_vbuf(cc->FD, &pend->vbuf);
    if (rc < 0)
        CCLOG(cc, XLOG_WARNING, "%s: %s write of trn %d failed (%d)\n", __func__, cc->nameno,
              trn, rc);
    oppending_free(pend);
    qepdu_free(qepdu);
    return rc < 0 ? -1 : 0;
}

// Encodes a result (op->header.o_r 'R') and queues it for the writer of session on cc,
// the session the request came in; a reply for an ended session is dropped, never sent
// to a later client of the instance. 0, or -1 when dropped or not encodable.
static int ucp_push_reply_for_session(connectorchild_t *cc, uint32_t session, ucp_op_t *op)
{
    oppending_t *pend = oppending_create();
    if (ucp_op_encode(op, &pend->vbuf, 1) != 0) {
        oppending_free(pend);
        return -1;
    }
    pend->trn = op->header.trn;
    pend->operation = (unsigned long)op->header.operation;
    pend->flags |= OPPENDING_FLAG_ACTIVITY;
    int rc = cc_add_reply_for_session(cc, session, pend);
    if (rc == 0)
        ucp_pdudump(cc, op, 0);
    return rc;
}

// ---- Login to an SMSC -----------------------------------------------------------------

static void append_hex_upper(vbuf_t *out, const char *s, int len)
{
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < len; i++) {
        unsigned char c = (unsigned char)s[i];
        vbuf_appendbyte(out, digits[c >> 4]);
        vbuf_appendbyte(out, digits[c & 15]);
    }
}

int ucp_login(connectorthread_t *ct, QE *qe)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    vbuf_t user, password;
    vbuf_init0(&user);
    vbuf_init0(&password);
    connector_get_username_and_password(cc, qe, &user, &password);
    if (vbuf_length(&password) == 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s no password, bound without login\n", __func__,
              cc->nameno);
        vbuf_freeptr(&user);
        vbuf_freeptr(&password);
        cc_setstate(cc, KAXTHREADSTATE_BOUND);
        ct->state = KAXTHREADSTATE_BOUND;
        cc->failedconnects = 0;
        // Under the state machine the login is complete as it stands.
        int status = 0;
        ucp_post_event(cc, CSM_EVENT_GOT_BIND_RESPONSE, &status);
        return 0;
    }
    ucp_op_t op;
    char buf[1024];
    ucp_op_init(&op, buf, sizeof(buf));
    op.header.operation = UCP_SESSION_MANAGEMENT;
    op.header.o_r = 'O';
    if (vbuf_length(&user) > 0)
        vbuf_appendbuf(&op.field_oadc, &user);
    else
        vbuf_append(&op.field_oadc, "0");
    int len = 0;
    const char *v = connector_option_get2(connector, MGP_KEY_AUTHTON, &len);
    if (v != nullptr)
        vbuf_append2(&op.field_oton, v, len);
    v = connector_option_get2(connector, MGP_KEY_AUTHNPI, &len);
    if (v != nullptr)
        vbuf_append2(&op.field_onpi, v, len);
    op.field_styp = 1;
    append_hex_upper(&op.field_pwd, vbuf_notnull(&password), (int)vbuf_length(&password));
    v = connector_option_get2(connector, MGP_KEY_INTERFACEVERSION, &len);
    if (v != nullptr && len > 0)
        vbuf_append2(&op.field_vers, v, len);
    else
        vbuf_append(&op.field_vers, "0100");
    int pid = connector_getprotocolid(connector, nullptr, -1);
    op.field_opid = pid >= 0 ? pid : -1;
    // The clear password is not kept longer than needed.
    memset(password.ptr, 0, password.len);
    vbuf_freeptr(&password);
    vbuf_freeptr(&user);
    int rc = ucp_push_record(ct, &op, nullptr, 0);
    memset(op.field_pwd.ptr, 0, op.field_pwd.len);
    ucp_op_clear(&op);
    return rc;
}

int ucp_op_mt_alert(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", __func__, cc->nameno);
    ucp_op_t op;
    char buf[1024];
    ucp_op_init(&op, buf, sizeof(buf));
    op.header.operation = UCP_MT_ALERT;
    op.header.o_r = 'O';
    int len = 0;
    const char *user = connector_option_get2(cc->connector, MGP_KEY_USERNAME, &len);
    if (user != nullptr && len > 0)
        vbuf_append2(&op.field_adc, user, len);
    else
        vbuf_append(&op.field_adc, "0");
    vbuf_append(&op.field_npid, "0539");
    int rc = ucp_push_record(ct, &op, nullptr, 0);
    ucp_op_clear(&op);
    return rc;
}

// ---- Pipelined intake -----------------------------------------------------------------
// The reader handles every whole record already read before it reads again. A received
// message is taken up to its save, which is staged; its reply is kept back, and so is every
// other reply of the batch, so that they leave in request order; a 53's report is staged
// with them. Before the reader reads again (or handles a record of another kind) the batch
// is settled (connector/ccintake.h): one wait for the last staged save, then each message
// in arrival order is accepted or, when its save failed, refused, and all replies go out in
// one write.

// The header of the result to operation trn/operation.
static void ucp_result_header(ucp_op_t *reply, int trn, int operation)
{
    reply->header.trn = trn;
    reply->header.operation = operation;
    reply->header.o_r = 'R';
}

// The refusal of a record whose message or report the core did not take: EC 04 with the
// core's code in SM.
static void ucp_core_refusal(ucp_op_t *reply, int code)
{
    ucp_set_nak(reply, 4);
    if (vbuf_length(&reply->field_sm) == 0)
        vbuf_appendint(&reply->field_sm, code);
}

// Appends the encoded reply to out and logs it.
static void ucp_append_reply(connectorchild_t *cc, ucp_op_t *reply, vbuf_t *out)
{
    auto encode = [](ucp_op_t *op, vbuf_t *rec) { return ucp_op_encode(op, rec, 1); };
    connector_append_answer(cc, reply, out, encode, ucp_pdudump, __func__, "reply",
                            (long)reply->header.trn, "record");
}

// The reply to a message of the batch once its save is settled: 'A' with the ADC and SCTS
// that name it, or the refusal of a message or report the core did not take.
static void ucp_intake_answer(connectorthread_t *ct, const intake_held_t *h, int code,
                              vbuf_t *out)
{
    ucp_op_t reply;
    char buf[512];
    ucp_op_init(&reply, buf, sizeof(buf));
    ucp_result_header(&reply, h->trn, h->operation);
    if (code == 0) {
        reply.a_or_n = 'A';
        vbuf_append(&reply.field_adc, h->echo[0].c_str());
        vbuf_append(&reply.field_scts, h->echo[1].c_str());
    } else {
        ucp_core_refusal(&reply, code);
    }
    ucp_append_reply(ct->cc, &reply, out);
    ucp_op_clear(&reply);
}

// A received message or report, whose reply may wait in the batch.
static bool ucp_is_intake_op(char o_r, int operation)
{
    if (o_r != 'O')
        return false;
    switch (operation) {
    case UCP_CALL_INPUT:
    case UCP_CALL_INPUT_SUPP:
    case UCP_SMS_MSG_TRANSFER:
    case UCP_SUBMIT_SHORT_MESSAGE:
    case UCP_DELIVERY_SHORT_MESSAGE:
    case UCP_RESPONSE_INQUIRY_MESSAGE:
    case UCP_DELIVERY_NOTIFICATION: return true;
    default: return false;
    }
}

static bool ucp_is_intake(const ucp_op_t *op)
{
    return ucp_is_intake_op(op->header.o_r, op->header.operation);
}

// The bytes of the record that starts (at its STX) at p, when all n > 0 of them are there;
// 0 while it is incomplete, -1 for a header that cannot be framed. *o_r and *ot: its
// header's.
static int ucp_frame_len(const unsigned char *p, int n, char *o_r, int *ot)
{
    if (n < 1 + UCP_HEADER_LEN)
        return 0;
    const unsigned char *h = p + 1;
    long len = 0;
    for (int i = 3; i < 8; i++) {
        if (h[i] < '0' || h[i] > '9')
            return -1;
        len = len * 10 + (h[i] - '0');
    }
    if (len < UCP_MIN_LEN || len > UCP_MAX_LEN)
        return -1;
    *o_r = (char)h[9];
    *ot = h[11] >= '0' && h[11] <= '9' && h[12] >= '0' && h[12] <= '9'
              ? (h[11] - '0') * 10 + (h[12] - '0')
              : -1;
    // STX, the header, then LEN - 13 bytes: the fields, the checksum and ETX.
    int whole = 1 + UCP_HEADER_LEN + (int)len - 13;
    return n >= whole ? whole : 0;
}

// What the connection has read and no reader has taken: whether a whole record (or a
// header that cannot be framed, whose read fails at once) is there, so that reading it
// does not wait, and (intake not NULL) how many received messages and reports the whole
// records hold.
static bool ucp_buffered(connectorchild_t *cc, int *intake)
{
    unsigned char buf[ZOVSOCKET_BUFSIZE];
    int n = std::min(fd_unread(cc->FD, buf, (int)sizeof(buf)), (int)sizeof(buf));
    bool first = false;
    if (intake != nullptr)
        *intake = 0;
    for (int at = 0; at < n;) {
        const unsigned char *stx =
            (const unsigned char *)memchr(buf + at, UCP_STX, (size_t)(n - at));
        if (stx == nullptr)
            break;
        char o_r = 0;
        int ot = -1;
        int k = ucp_frame_len(stx, n - (int)(stx - buf), &o_r, &ot);
        if (k < 0)
            return true;
        if (k == 0)
            break;
        first = true;
        if (intake == nullptr)
            break;
        if (ucp_is_intake_op(o_r, ot))
            (*intake)++;
        at = (int)(stx - buf) + k;
    }
    return first;
}

static int ucp_process_op2(connectorthread_t *ct, ucp_op_t *op, int64_t *id,
                           intake_t *intake);

// The batch reader's frame: the record and the bytes it decodes into. A read takes no more
// from the connection while whole records are there: those are the batch.
struct ucp_batch_codec_t {
    using op_t = ucp_op_t;
    static constexpr auto op_init = ucp_op_init;
    static constexpr auto op_clear = ucp_op_clear;
    static constexpr auto read = ucp_read_operation;
    static constexpr auto buffered = ucp_buffered;
    static constexpr auto is_intake = ucp_is_intake;
};
using ucp_frame = batch_opframe<ucp_batch_codec_t>;

static batch_kind_t ucp_frame_kind(const void *frame)
{
    const ucp_op_t *op = ucp_frame::op(frame);
    if (ucp_is_intake(op))
        return BATCH_INTAKE;
    // A result of ours writes nothing; session management changes the session.
    if (op->header.o_r == 'R' && op->header.operation != UCP_SESSION_MANAGEMENT)
        return BATCH_ON;
    return BATCH_END;
}

// What the record's handling returns does not end the batch: a refusal is answered in it.
static int ucp_frame_handle(connectorthread_t *ct, void *, void *frame, intake_t *intake,
                            int64_t *id)
{
    connectorchild_t *cc = ct->cc;
    ucp_op_t *op = ucp_frame::op(frame);
    if (intake != nullptr) {
        ct_update2(ct, 1);
        CCLOG(cc, XLOG_DEBUG, "%s: %s operation=%d\n", __func__, cc->nameno,
              op->header.operation);
        ucp_pdudump(cc, op, 1);
        ucp_process_op2(ct, op, id, intake);
    } else {
        ucp_process(ct, op, id);
    }
    return 0;
}

static void ucp_frame_profile(connectorthread_t *ct, const void *frame, int64_t id,
                              profiling_t *prof)
{
    if (!profiling_enabled)
        return;
    const ucp_op_t *op = ucp_frame::op(frame);
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "incoming ");
    vbuf_append(&text, ucp_opname(op->header.operation));
    if (op->header.o_r == 'R')
        vbuf_append(&text, "_RESP");
    vbuf_append(&text, " on ");
    vbuf_append(&text, ct->cc->nameno);
    if (id != 0) {
        vbuf_append(&text, " with message ");
        vbuf_appendint64(&text, id);
    }
    profiling_complete(prof, &text);
    vbuf_freeptr(&text);
}

static const batchops_t ucp_batchops = ucp_frame::table(
    "ucp_readop", ucp_frame_kind, ucp_frame_handle, ucp_frame_profile, ucp_intake_answer, nullptr);

// Reads a record by the deadline and handles it, then every further whole record that is
// already read, before reading again; the batch's replies go out before the return.
int ucp_readop(connectorthread_t *ct, const deadline_t *deadline)
{
    return connector_read_batch(ct, &ucp_batchops, nullptr, deadline, nullptr);
}

int ucp_process(connectorthread_t *ct, ucp_op_t *op, int64_t *id)
{
    connectorchild_t *cc = ct->cc;
    if (id != nullptr)
        *id = 0;
    ct_update2(ct, 1);
    CCLOG(cc, XLOG_DEBUG, "%s: %s operation=%d\n", __func__, cc->nameno, op->header.operation);
    ucp_pdudump(cc, op, 1);
    if (op->header.o_r == 'O')
        return ucp_process_op(ct, op, id);
    return ucp_process_resp(ct, op);
}

// ---- Results --------------------------------------------------------------------------

int ucp_process_resp(connectorthread_t *ct, ucp_op_t *op)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    int operation = op->header.operation;
    bool login = operation == UCP_SESSION_MANAGEMENT;
    if (login && connector->type == CONNECTOR_TYPE_IN) {
        // We are the SMSC here: nobody asked this client for a login result.
        mutex_lock(cc->userlock);
        CCLOG(cc, XLOG_WARNING, "%s: %s Invalid bind response from IP %s.\n", __func__,
              cc->nameno, cc->remoteip != nullptr ? cc->remoteip : "");
        mutex_unlock(cc->userlock);
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 4);
        return 0;
    }
    // A negative result without a usable EC still is a refusal: taken as a syntax error
    // rather than as success.
    int ec = op->a_or_n == 'A' ? 0 : (op->field_ec > 0 ? op->field_ec : 2);
    const char *smscid = vbuf_length(&op->field_scts) > 0 ? vbuf_notnull(&op->field_scts)
                                                          : nullptr;
    const char *errbuf = vbuf_length(&op->field_sm) > 0 ? vbuf_notnull(&op->field_sm) : nullptr;
    if (login && ec == 0) {
        cc_setstate(cc, KAXTHREADSTATE_BOUND);
        ct->state = KAXTHREADSTATE_BOUND;
        cc->failedconnects = 0;
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(1, 0));
    }
    if (!login && operation != UCP_MT_ALERT && ec == 0)
        connector_slowdown_clear(cc); // a message went through: the next refusal starts anew
    connector_handle_response(ct, op->header.trn, operation, ec, smscid, ec, errbuf, false);
    // Reported after the match: a refused login ends the connection, and with it the
    // window the result is looked up in.
    if (login && ec != 0)
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, ec);
    if (login)
        ucp_post_event(cc, CSM_EVENT_GOT_BIND_RESPONSE, &ec);
    return 0;
}

// ---- Operations -----------------------------------------------------------------------

// An op 60 from a client. *refused: the login was refused (the session ends after the
// reply); *accepted: the client is logged in.
static void ucp_login_in(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp,
                         bool *refused, bool *accepted)
{
    connectorchild_t *cc = ct->cc;
    ucp_op_t *reply = resp->respop;
    // A session keeps the user it logged in as: a later login, whoever it names, would
    // have the next messages charged to and owned by another user. A connector without
    // users binds its sessions at once, and a client's login there is still answered.
    if (cc_user_logged_in(cc)) {
        CCLOG(cc, XLOG_INFO, "%s: %s already logged in, login of `%s' refused\n", __func__,
              cc->nameno, vbuf_notnull(&op->field_oadc));
        ucp_set_nak(reply, 4);
        return;
    }
    if (op->field_styp != 1) {
        CCLOG(cc, XLOG_WARNING, "%s: %s unsupported STYP %d\n", __func__, cc->nameno,
              op->field_styp);
        ucp_set_nak(reply, 3);
        return;
    }
    vbuf_t password;
    vbuf_init0(&password);
    if (ucp_pwd_decode(vbuf_notnull(&op->field_pwd), (int)vbuf_length(&op->field_pwd),
                       &password) != 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s password of `%s' is not hexadecimal\n", __func__,
              cc->nameno, vbuf_notnull(&op->field_oadc));
        ucp_set_nak(reply, 7);
        *refused = true;
        vbuf_freeptr(&password);
        return;
    }
    const char *user = vbuf_notnull(&op->field_oadc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s login proxy state %d\n", __func__, cc->nameno,
          (int)ct->proxy_state);
    int rc = accessuser_login(cc, user, vbuf_notnull(&password));
    if (rc == 0) {
        cc_setstate(cc, KAXTHREADSTATE_BOUND);
        ct->state = KAXTHREADSTATE_BOUND;
        *accepted = true;
        ucp_post_event(cc, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
        if (ct->proxy_state == PROXY_CONNECTED && connector_getmyproxycc(cc) != nullptr) {
            QE *qe = qe_create();
            qe_option_addint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_LOGIN);
            qe_option_add(qe, MGP_KEY_USERNAME, user);
            qe_option_addvbuf(qe, MGP_KEY_PASSWORD, &password);
            resp->delayed = 1;
            proxy_login(cc, qe, op->header.trn, ucp_post_login_response);
        } else {
            reply->a_or_n = 'A';
        }
    } else if (rc > 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s login of `%s' refused (%d)\n", __func__, cc->nameno, user,
              rc);
        ucp_set_nak(reply, 7);
        *refused = true;
    } else {
        resp->delayed = 1;
    }
    memset(password.ptr, 0, password.len);
    vbuf_freeptr(&password);
    ct_update(ct);
}

int ucp_process_op(connectorthread_t *ct, ucp_op_t *op, int64_t *id)
{
    return ucp_process_op2(ct, op, id, nullptr);
}

// The reply of a record of the batch joins it (held: the reports its handling staged).
static void ucp_hold_reply(connectorchild_t *cc, intake_t *intake, intake_held_t *held,
                           ucp_op_t *reply)
{
    held->trn = reply->header.trn;
    held->operation = reply->header.operation;
    vbuf_init0(&held->record);
    ucp_append_reply(cc, reply, &held->record);
    connector_intake_hold(intake, held);
}

// ucp_process_op; with intake (a received message or report of a batch) the reply joins
// the batch, and a message that is saved stops at its staged save.
static int ucp_process_op2(connectorthread_t *ct, ucp_op_t *op, int64_t *id,
                           intake_t *intake)
{
    connectorchild_t *cc = ct->cc;
    if (intake != nullptr && connector_getmyproxycc(cc) != nullptr) {
        // A proxied message is answered by its partner's outcome, from another thread:
        // nothing may be held back in front of it.
        connector_intake_flush(ct, intake);
        intake = nullptr;
    }
    intake_held_t held;
    int operation = op->header.operation;
    int trn = op->header.trn;
    ucp_op_t reply;
    char buf[4096];
    ucp_op_init(&reply, buf, sizeof(buf));
    reply.header.trn = trn;
    reply.header.operation = operation;
    reply.header.o_r = 'R';
    reply.a_or_n = 0;
    connectorresp_t resp = {0, nullptr, &reply};

    // A record that cannot be taken (checksum, syntax, unknown operation) is answered with
    // its error before anything else: none of its fields is used.
    int refusal = op->syntax_ec != 0 ? op->syntax_ec : ucp_accept_incoming(ct, operation);
    if (refusal != 0) {
        ucp_set_nak(&reply, refusal);
        if (intake != nullptr) {
            ucp_hold_reply(cc, intake, &held, &reply);
            ucp_op_clear(&reply);
            return 0;
        }
        int rc = ucp_push_record(ct, &reply, nullptr, 0);
        ucp_op_clear(&reply);
        return rc;
    }
    bool refused = false, accepted = false;
    switch (operation) {
    case UCP_CALL_INPUT:
    case UCP_CALL_INPUT_SUPP:
    case UCP_SMS_MSG_TRANSFER:
    case UCP_SUBMIT_SHORT_MESSAGE:
    case UCP_DELIVERY_SHORT_MESSAGE:
        // Credits are checked once the text is known: a message costs its parts.
        ucp_handle_submit(ct, op, &resp, trn, operation);
        break;
    case UCP_RESPONSE_INQUIRY_MESSAGE:
        ucp_handle_submit(ct, op, &resp, trn, operation);
        if (resp.qe != nullptr)
            qe_option_replaceint(resp.qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_QUERY_RESP);
        break;
    case UCP_DELIVERY_NOTIFICATION: {
        // In a batch, the report is saved with the batch's saves.
        received_batch_t *outer =
            intake != nullptr ? connector_received_batch_open(&held.reports) : nullptr;
        bool waits = false;
        ucp_handle_dlr(cc, op, &waits);
        if (intake != nullptr)
            connector_received_batch_open(outer);
        reply.a_or_n = 'A';
        resp.delayed = waits;
        break;
    }
    case UCP_MT_ALERT: reply.a_or_n = 'A'; break;
    case UCP_MODIFY_SHORT_MESSAGE: ucp_handle_modify(ct, op, &resp, trn); break;
    case UCP_INQUIRY_MESSAGE: ucp_handle_inquiry(cc, op, &resp, trn); break;
    case UCP_DELETE_MESSAGE: ucp_handle_delete(cc, op, &resp, trn); break;
    case UCP_SESSION_MANAGEMENT: ucp_login_in(ct, op, &resp, &refused, &accepted); break;
    default: break; // no handler: EC 03 below
    }

    int handled = 0;
    if (resp.qe != nullptr) {
        qeid_t qid = {};
        handled = intake != nullptr ? connector_handle_received_staged(
                                          cc, resp.qe, &qid, &reply.field_sm, &held.staged)
                                    : connector_handle_received(cc, resp.qe, &qid,
                                                                &reply.field_sm);
        resp.qe = nullptr; // the core's now, or held until its save is settled
        CCLOG(cc, XLOG_DEBUG2, "%s: %s connector_handle_received returned %d for qe `%s'\n",
              __func__, cc->nameno, handled, qid.id_s);
        if (handled != 0) {
            // A refused message is freed without its completion ever running: its client
            // hears the refusal now, or never.
            ucp_core_refusal(&reply, handled);
        } else if (id != nullptr) {
            *id = qid.id;
        }
        if (handled == 0 && held.staged.qe != nullptr) {
            // Its 'A' waits for the save.
            held.trn = trn;
            held.operation = operation;
            held.qid = qid;
            held.echo[0] = vbuf_notnull(&reply.field_adc);
            held.echo[1] = vbuf_notnull(&reply.field_scts);
            connector_intake_hold(intake, &held);
            ucp_op_clear(&reply);
            return 0;
        }
    }
    int rc = 0;
    if (resp.delayed && handled == 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s reply to trn %d operation %d delayed\n", __func__,
              cc->nameno, trn, operation);
    } else {
        if (reply.a_or_n == 0)
            ucp_set_nak(&reply, 3);
        if (refused) {
            // Written at once, not queued: the instance goes idle right after, and a writer
            // drops what is queued for an idle instance, so the client would never learn
            // why its session ends.
            connectorthread_t *direct = connectorthread_create(cc, 0);
            rc = ucp_push_record(direct, &reply, nullptr, 0);
            connectorthread_free(direct);
        } else if (intake != nullptr) {
            ucp_hold_reply(cc, intake, &held, &reply);
        } else {
            rc = ucp_push_record(ct, &reply, nullptr, 0);
        }
    }
    // Not held after all (no reply, or replied at once): settled now.
    connector_received_batch_settle(&held.reports);
    if (refused) {
        sleep(1);
        cc_setidle(cc);
        // The state machine reads on whatever the instance state says: the session ends
        // there as it does for a connection lost.
        ucp_post_event(cc, CSM_EVENT_READ_FATAL, nullptr);
    } else if (accepted && !resp.delayed) {
        ucp_post_event(cc, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
    }
    ucp_op_clear(&reply);
    return rc;
}

// ---- Delayed replies ------------------------------------------------------------------

void ucp_answer_receipt(void *arg, int rc)
{
    auto *pd = static_cast<ucp_pd_t *>(arg);
    if (pd == nullptr)
        return;
    connectorchild_t *cc = pd->cc;
    // A slot that holds another record means this one was retired (and may be freed); an
    // ended session is not answered: its SMSC sends the notification again.
    if (cc != nullptr && connector_getchild(pd->connector, pd->instance) == cc && !cc_isidle(cc)) {
        ucp_op_t reply;
        char buf[256];
        ucp_op_init(&reply, buf, sizeof(buf));
        ucp_result_header(&reply, pd->trn, pd->operation);
        if (rc == 0)
            reply.a_or_n = 'A';
        else
            ucp_core_refusal(&reply, 7);
        if (ucp_push_reply_for_session(cc, pd->session, &reply) != 0)
            CCLOG(cc, XLOG_INFO, "%s: %s reply to trn %d dropped\n", __func__, cc->nameno, pd->trn);
        ucp_op_clear(&reply);
    }
    ucp_pd_free(pd);
}

void ucp_post_response(connectorchild_t *cc1, QE *qe, int status)
{
    if (qe_rare(qe)->proxydata == nullptr)
        return;
    auto *pd = static_cast<ucp_pd_t *>(qe->rare->proxydata);
    connectorchild_t *cc = connector_getmyproxycc(cc1);
    if (cc == nullptr)
        cc = pd->cc;
    if (cc == nullptr) {
        xlog(XLOG_INFO, "%s: no instance to answer qe %s\n", __func__, qe_id_s(qe));
        return;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s operation %d status %d\n", __func__, cc->nameno,
          qe_id_s(qe), pd->operation, status);
    ucp_post_response2(cc, qe, status);
}

// Clears the delayed-reply data of qe and frees it.
static void ucp_pd_detach(QE *qe)
{
    qe_rare_t *rare = qe->rare;
    if (rare == nullptr)
        return;
    auto *pd = static_cast<ucp_pd_t *>(rare->proxydata);
    if (rare->proxydata_free != nullptr)
        rare->proxydata_free(pd);
    else
        ucp_pd_free(pd);
    rare->proxydata = nullptr;
    rare->proxydata_free = nullptr;
    rare->post_response = nullptr;
}

// The delayed result for qe's ucp_pd_t on cc: 'A' for status 0, else 'N' with ec, or with
// the proxied error of status when ec is 0.
static void ucp_send_delayed(connectorchild_t *cc, QE *qe, int status, int ec)
{
    if (cc == nullptr || qe_rare(qe)->proxydata == nullptr)
        return;
    auto *pd = static_cast<ucp_pd_t *>(qe->rare->proxydata);
    uint32_t session;
    if (pd->cc == cc) {
        // The slot holding another record means this instance was retired meanwhile and
        // may be freed: nothing is written through it.
        if (connector_getchild(pd->connector, pd->instance) != cc) {
            xlog(XLOG_INFO, "%s: instance %d is gone, no reply for qe %s\n", __func__,
                 pd->instance, qe_id_s(qe));
            ucp_pd_detach(qe);
            return;
        }
        session = pd->session;
    } else {
        session = cc_session(cc);
    }
    ucp_op_t reply;
    char buf[1024];
    ucp_op_init(&reply, buf, sizeof(buf));
    ucp_result_header(&reply, pd->trn, pd->operation);
    if (status == 0) {
        reply.a_or_n = 'A';
        vbuf_appendbuf(&reply.field_adc, &pd->destaddr);
        vbuf_appendbuf(&reply.field_scts, &pd->scts);
    } else {
        ucp_set_nak(&reply, ec != 0 ? ec : connector_proxied_error(cc, status, 27, &reply.field_sm));
    }
    if (ucp_push_reply_for_session(cc, session, &reply) != 0)
        CCLOG(cc, XLOG_INFO, "%s: %s reply to trn %d operation %d dropped\n", __func__,
              cc->nameno, pd->trn, pd->operation);
    ucp_op_clear(&reply);
    ucp_pd_detach(qe);
}

void ucp_post_response2(connectorchild_t *cc, QE *qe, int status)
{
    ucp_send_delayed(cc, qe, status, 0);
}

void ucp_post_login_response(connectorchild_t *cc, QE *qe, int trn)
{
    if (cc == nullptr) {
        qe_free0(qe);
        return;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", __func__, cc->nameno);
    QE *answer = qe != nullptr ? qe : qe_create();
    // An answer without STATUS is the core's refusal when no partner answered at all: the
    // client hears a refused login, not an acceptance.
    int status = qe_option_getint(answer, MGP_KEY_STATUS, INT_MIN);
    bool unanswered = status == INT_MIN;
    ucp_pd_t *pd = ucp_pd_create(trn, UCP_SESSION_MANAGEMENT, nullptr, nullptr);
    ucp_pd_setcc(pd, cc);
    qe_rare_t *rare = qe_rare_get(answer);
    rare->proxydata = pd;
    rare->proxydata_free = ucp_pd_free;
    // Only a partner's acceptance logs the client in. The local user check bound it
    // already; a refused client goes back to unbound, so that it cannot submit while its
    // session is wound down.
    if (status == 0)
        cc_setstate(cc, KAXTHREADSTATE_BOUND);
    else if (cc_getstate(cc) == KAXTHREADSTATE_BOUND)
        cc_setstate(cc, KAXTHREADSTATE_CONNECTED);
    ucp_send_delayed(cc, answer, status, unanswered ? 7 : 0);
    ucp_post_event(cc, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
    qe_free0(answer);
}

void push_reply(connectorchild_t *cc, int trn, int operation)
{
    if (cc == nullptr)
        return;
    ucp_op_t reply;
    char buf[256];
    ucp_op_init(&reply, buf, sizeof(buf));
    reply.header.trn = trn;
    reply.header.operation = operation;
    reply.header.o_r = 'R';
    reply.a_or_n = 'A';
    if (ucp_push_reply_for_session(cc, cc_session(cc), &reply) != 0)
        CCLOG(cc, XLOG_INFO, "%s: %s reply to trn %d operation %d dropped\n", __func__,
              cc->nameno, trn, operation);
    ucp_op_clear(&reply);
}
