// SMPP query_sm, cancel_sm and replace_sm: as a client for queue entries of the types query,
// delete and modify; as a server for the requests of a bound client, which reach only the
// messages that client's user submitted.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connector/ccaddress.h"
#include "connector/cccharset.h"
#include "connector/ccadmin.h"
#include "connector/ccqueue.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "connector/connectorqe.h"
#include "connector/qepdu.h"
#include "message/dlr.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/routelog.h"
#include "runtime/mutex.h"
#include "runtime/vbufappend.h"
#include "smsc/smpp.h"
#include "smsc/smppin.h"
#include "smsc/smppdlr.h"

#define SMPP_ESME_RINVSRCADR 0x0A
#define SMPP_ESME_RINVDSTADR 0x0B
#define SMPP_ESME_RINVMSGID 0x0C
#define SMPP_ESME_RCANCELFAIL 0x11

static std::string op_text(const vbuf_t *v)
{
    const char *s = vbuf_tostring(v);
    return s != nullptr ? std::string(s) : std::string();
}

// The user the peer logged in as; empty when the session has none.
static std::string session_user(connectorchild_t *cc)
{
    std::string user;
    mutex_lock(cc->userlock);
    if (cc->username != nullptr)
        user = cc->username;
    mutex_unlock(cc->userlock);
    return user;
}

// The message id a client's request names, as the gateway keeps it. A HEXID connector gave
// its clients their ids in hexadecimal, so that is how they come back; 0 with the decimal
// text in *id, or -1 for a text that is not hexadecimal (or longer than an id can be).
static int smpp_request_id(connectorchild_t *cc, const vbuf_t *messageid, std::string *id)
{
    *id = op_text(messageid);
    while (!id->empty() && id->back() == '\0')
        id->pop_back();
    if (id->empty() || !(connector_getflags(cc->connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_HEXID))
        return 0;
    if (id->size() > 16 || id->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        CCLOG(cc, XLOG_INFO, "%s: %s message id `%s' is not hexadecimal\n", __func__, cc->nameno,
              id->c_str());
        return -1;
    }
    *id = std::to_string(strtoull(id->c_str(), nullptr, 16));
    return 0;
}

int smpp_query_resp_state(connectorthread_t *, smpp_op_t *op)
{
    if (op->header.command_status != 0)
        return op->header.command_status;
    return smpp_statustomgp(op->message_state);
}

// ---- Sent to an SMSC ------------------------------------------------------------------

int smpp_build_query(connectorthread_t *ct, smpp_build_arg_t *arg)
{
    connectorchild_t *cc = ct->cc;
    qepdu_t *qepdu = arg->qepdu;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter for qe %s\n", __func__, cc->nameno, qe_id_s(qepdu->qe));
    smpp_op_t *op = &arg->op;
    const char *id = qe_option_get(qepdu->qe, MGP_KEY_MESSAGEIDIN);
    if (id != nullptr)
        vbuf_append(&op->messageid, id);
    smpp_add_addresses(ct, op, qepdu);
    smpp_op_encode_query(op);
    return 0;
}

int smpp_build_cancel(connectorthread_t *ct, smpp_build_arg_t *arg)
{
    connectorchild_t *cc = ct->cc;
    qepdu_t *qepdu = arg->qepdu;
    QE *qe = qepdu->qe;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter, qe %s\n", __func__, cc->nameno, qe_id_s(qe));
    smpp_op_t *op = &arg->op;
    smpp_add_servicetype(ct, op, qe);
    const char *id = qe_option_get(qe, MGP_KEY_MESSAGEID);
    if (id != nullptr && *id) {
        // A cancel by id names no destination: the SMSC would match it as a further filter.
        vbuf_truncatehead(&qepdu->destaddr, (uint32_t)vbuf_length(&qepdu->destaddr));
        qe_option_delete(qe, MGP_KEY_DESTADDRTON);
        qe_option_delete(qe, MGP_KEY_DESTADDRNPI);
        if (connector_getflags(cc->connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_HEXID) {
            char buf[32];
            snprintf(buf, sizeof(buf), "%08llX", (unsigned long long)strtoull(id, nullptr, 10));
            vbuf_append(&op->messageid, buf);
        } else {
            vbuf_append(&op->messageid, id);
        }
    }
    // Cancels match the message as it was sent: never swapped like a receipt.
    connector_t *connector = cc->connector;
    int ton = connector_getaddrton(connector, qe, 0, 1, vbuf_notnull(&qepdu->sourceaddr));
    int npi = connector_getaddrnpi(connector, qe, 0, 1, vbuf_notnull(&qepdu->sourceaddr));
    op->sourceaddrton = ton >= 0 ? ton & 0xFF : 0;
    op->sourceaddrnpi = npi >= 0 ? npi & 0xFF : 0;
    ton = connector_getaddrton(connector, qe, 1, 1, vbuf_notnull(&qepdu->destaddr));
    npi = connector_getaddrnpi(connector, qe, 1, 1, vbuf_notnull(&qepdu->destaddr));
    op->destaddrton = ton >= 0 ? ton & 0xFF : 0;
    op->destaddrnpi = npi >= 0 ? npi & 0xFF : 0;
    vbuf_appendbuf(&op->sourceaddr, &qepdu->sourceaddr);
    vbuf_appendbuf(&op->destaddr, &qepdu->destaddr);
    CCLOG(cc, XLOG_INFO, "%s: %s cancel message from `%s' to `%s', messageid `%s'\n", __func__,
          cc->nameno, vbuf_notnull(&op->sourceaddr), vbuf_notnull(&op->destaddr),
          vbuf_notnull(&op->messageid));
    smpp_op_encode_cancel(op);
    return 0;
}

int smpp_build_replace(connectorthread_t *ct, smpp_build_arg_t *arg)
{
    qepdu_t *qepdu = arg->qepdu;
    QE *qe = qepdu->qe;
    smpp_op_t *op = &arg->op;
    const char *id = qe_option_get(qe, MGP_KEY_MESSAGEIDIN);
    if (id != nullptr)
        vbuf_append(&op->messageid, id);
    smpp_add_addresses(ct, op, qepdu);
    smpp_print_delivery_time(ct, op, qe);
    smpp_print_validity_period(ct, op, qe);
    op->registered_delivery = (qepdu->dlr & 1) ? 1 : 0;
    smpp_build_message(ct, op, qepdu, 0);
    // replace_sm has no message_payload: a longer text cannot be sent.
    if (vbuf_length(&op->message_payload) > 0)
        return SMPP_BUILD_INVALID;
    smpp_op_encode_replace(op);
    return 0;
}

int smpp_op_query_sm(connectorthread_t *ct, qepdu_t *qepdu)
{
    return smpp_push_op_qepdu(ct, SMPP_QUERY_SM, smpp_build_query, qepdu);
}

int smpp_op_cancel_sm(connectorthread_t *ct, qepdu_t *qepdu)
{
    return smpp_push_op_qepdu(ct, SMPP_CANCEL_SM, smpp_build_cancel, qepdu);
}

int smpp_op_replace_sm(connectorthread_t *ct, qepdu_t *qepdu)
{
    return smpp_push_op_qepdu(ct, SMPP_REPLACE_SM, smpp_build_replace, qepdu);
}

// ---- Requests of a bound client -------------------------------------------------------

int smpp_handle_query(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *respop)
{
    connectorchild_t *cc = ct->cc;
    std::string id;
    if (smpp_request_id(cc, &op->messageid, &id) != 0)
        return SMPP_ESME_RINVMSGID;
    long long smscid = id.empty() ? 0 : strtoll(id.c_str(), nullptr, 10);
    if (smscid <= 0)
        return SMPP_ESME_RINVMSGID;
    CCLOG(cc, XLOG_DEBUG, "%s: %s smscid=%lld\n", __func__, cc->nameno, smscid);
    int status = MGP_STATUS_UNKNOWN;
    routelogentry_t *entry = routelog_find(id.c_str());
    std::string user = session_user(cc);
    const char *owner = entry != nullptr ? mgp_oh_get(entry->options, MGP_KEY_USERNAME) : nullptr;
    // Another user's message is reported as unknown, the same as one that does not exist.
    if (entry != nullptr && !user.empty() && owner != nullptr && user == owner)
        status = mgp_oh_getint(entry->options, MGP_KEY_STATUS, MGP_STATUS_UNKNOWN);
    else
        CCLOG(cc, XLOG_INFO, "%s: %s can't find message %s\n", __func__, cc->nameno, id.c_str());
    routelogentry_free_ptr(&entry);
    vbuf_appendbuf(&respop->messageid, &op->messageid);
    respop->message_state = smpp_statusfrommgp(status);
    respop->error_code = 0;
    return 0;
}

static void log_delete(connectorchild_t *cc, int level, int errcode, const char *text)
{
    logdata_t *data = logdata_create1(0, errcode);
    vbuf_append(&data->notebuf, text);
    connector_log(level, CONNECTOR_EVENT_DELETE, cc, data);
}

// A queued message that asks for no report has no entry in the report store: it is taken
// from the queue that holds it when it is the session user's and matches the addresses the
// request names, and finished as deleted. 1 when it was, 0 when no such message is queued.
static int smpp_cancel_queued(connectorchild_t *cc, const std::string &id,
                              const std::string &src, const std::string &dst)
{
    std::string user = session_user(cc);
    if (id.empty() || user.empty())
        return 0;
    vbuf_t username;
    vbuf_init0(&username);
    vbuf_append(&username, user.c_str());
    int st = 0;
    connector_t *home = nullptr;
    QE *qe = connector_queue_extractid_anywhere(id.c_str(), &username, 0, &st, &home, nullptr);
    vbuf_freeptr(&username);
    if (qe == nullptr)
        return 0;
    auto same = [qe](const std::string &want, int key, int key2) {
        if (want.empty())
            return true;
        const char *a = qe_option_get(qe, key);
        const char *b = key2 >= 0 ? qe_option_get(qe, key2) : nullptr;
        return (a != nullptr && want == a) || (b != nullptr && want == b);
    };
    if (!same(src, MGP_KEY_SOURCEADDR, -1) || !same(dst, MGP_KEY_DESTADDR, MGP_KEY_ORIGDESTADDR)) {
        if (connector_addqe(home != nullptr ? home : cc->connector, qe) != 0)
            CCLOG(cc, XLOG_ERROR, "%s: %s could not queue qe %s again\n", __func__, cc->nameno,
                  id.c_str());
        return 0;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s cancelling queued qe %s\n", __func__, cc->nameno,
          qe_id_s(qe));
    connectorchild_t *holder = home != nullptr ? connector_getdummychild(home) : nullptr;
    connector_terminateqe2(holder != nullptr ? holder : cc, qe, CONNECTOR_EVENT_DELETE, 0,
                           MGP_STATUS_DELETED, 0, nullptr);
    return 1;
}

int smpp_handle_cancel(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *)
{
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter source `%s' dest `%s' id `%s'\n", __func__, cc->nameno,
          vbuf_notnull(&op->sourceaddr), vbuf_notnull(&op->destaddr),
          vbuf_notnull(&op->messageid));
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    vbuf_appendbuf(&source, &op->sourceaddr);
    vbuf_appendbuf(&dest, &op->destaddr);
    int status = 0;
    int rc = connector_formatsource(cc, &source, MGP_MSGTYPE_DELETE, nullptr);
    if (rc != 0) {
        log_delete(cc, XLOG_INFO, rc, vbuf_notnull(&op->sourceaddr));
        status = SMPP_ESME_RINVSRCADR;
    } else if ((rc = connector_formatdest(cc, &dest, MGP_MSGTYPE_DELETE)) != 0) {
        log_delete(cc, XLOG_INFO, rc, vbuf_notnull(&op->destaddr));
        status = SMPP_ESME_RINVDSTADR;
    }
    std::string src = op_text(&source), dst = op_text(&dest), id;
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    if (status != 0)
        return status;
    if (smpp_request_id(cc, &op->messageid, &id) != 0)
        return SMPP_ESME_RINVMSGID;
    std::string criteria;
    auto add = [&criteria](const char *name, const std::string &v) {
        if (v.empty())
            return;
        if (!criteria.empty())
            criteria += ", ";
        criteria += name;
        criteria += v;
    };
    add("sourceaddr=", src);
    add("destaddr=", dst);
    add("messageid=", id);
    if (criteria.empty())
        return SMPP_ESME_RCANCELFAIL;
    log_delete(cc, XLOG_INFO, 0, criteria.c_str());
    // The search reaches only the messages of the user logged in on this session.
    dlr_messageinfo_array_t *forwarded = nullptr;
    dlr_messageinfo_array_t *cancelled =
        dlr_delete_qe(cc, src.c_str(), dst.c_str(), id.c_str(), &forwarded);
    int ncancelled = cancelled != nullptr ? (int)cancelled->size() : 0;
    int nforwarded = forwarded != nullptr ? (int)forwarded->size() : 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s got %d responses, %d to forward\n", __func__, cc->nameno,
          ncancelled, nforwarded);
    dlr_forward_cancel(cc, forwarded, op->sourceaddrton, op->sourceaddrnpi);
    // Freeing a still queued message's entry deletes the message.
    dlr_messageinfo_array_free(cancelled);
    dlr_messageinfo_array_free(forwarded);
    if (ncancelled + nforwarded == 0 && smpp_cancel_queued(cc, id, src, dst) == 0) {
        // The client must not believe a message is stopped when nothing was.
        CCLOG(cc, XLOG_INFO, "%s: %s nothing to cancel for %s\n", __func__, cc->nameno,
              criteria.c_str());
        return SMPP_ESME_RCANCELFAIL;
    }
    return 0;
}

int smpp_handle_replace(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *)
{
    connectorchild_t *cc = ct->cc;
    std::string id, src = op_text(&op->sourceaddr);
    int idrc = smpp_request_id(cc, &op->messageid, &id);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter messageid=`%s' source=`%s'\n", __func__, cc->nameno,
          id.c_str(), src.c_str());
    if (idrc != 0 || id.empty())
        return SMPP_ESME_RINVMSGID;
    std::string user = session_user(cc);
    if (user.empty())
        return SMPP_ESME_RINVMSGID;
    vbuf_t username;
    vbuf_init0(&username);
    vbuf_append(&username, user.c_str());
    int st = 0;
    connector_t *target = nullptr;
    // Taken out of its queue first: a sender cannot take it while it changes, and queueing
    // the replacement never leaves a second copy behind. A message a sender holds is not in
    // a queue and so cannot be replaced.
    QE *qe = connector_queue_extractid_anywhere(id.c_str(), &username, 0, &st, &target, nullptr);
    vbuf_freeptr(&username);
    if (qe == nullptr)
        return SMPP_ESME_RINVMSGID;
    connector_t *home = target != nullptr ? target : cc->connector;
    const char *qsrc = qe_option_get(qe, MGP_KEY_SOURCEADDR);
    if (!src.empty() && (qsrc == nullptr || src != qsrc)) {
        connector_addqe(home, qe);
        return SMPP_ESME_RINVMSGID;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s found qe %s\n", __func__, cc->nameno, qe_id_s(qe));
    const vbuf_t *bytes = vbuf_length(&op->shortmessage) > 0 ? &op->shortmessage
                                                              : &op->message_payload;
    if (vbuf_length(bytes) > 0) {
        // A refused new text leaves the queued message as it was.
        int oldlen = 0;
        const char *oldp = qe_option_get2(qe, MGP_KEY_MESSAGE, &oldlen);
        std::string old = oldp != nullptr ? std::string(oldp, (size_t)oldlen) : std::string();
        bool had = oldp != nullptr;
        qe_option_delete(qe, MGP_KEY_MESSAGE);
        int rc = smpp_set_message(ct, qe, (const unsigned char *)vbuf_tostring(bytes),
                                  vbuf_length(bytes), 0);
        if (rc != 0) {
            qe_option_delete(qe, MGP_KEY_MESSAGE);
            if (had)
                qe_option_replace2(qe, MGP_KEY_MESSAGE, old.data(), (int)old.size());
            connector_addqe(home, qe);
            return rc;
        }
    }
    dlr_modify_status(cc, qe, op->registered_delivery > 0 ? 1 : 0);
    std::string qid = qe_id_s(qe);
    if (connector_addqe(home, qe) != 0) {
        // The client must not believe a replacement is on its way when it was not kept.
        CCLOG(cc, XLOG_ERROR, "%s: %s could not queue qe %s again\n", __func__, cc->nameno,
              qid.c_str());
        return SMPP_ESME_RSYSERR;
    }
    return 0;
}
