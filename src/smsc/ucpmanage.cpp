// UCP message management: a client's modify (54), inquiry (55) and delete (56) of the
// messages it submitted, queued here or already forwarded (then passed on through the
// keyword store), and the outgoing 56, 57 and 58.
#include <sys/time.h>

#include <cstring>
#include <string>
#include <vector>

#include "connector/ccaddress.h"
#include "connector/ccadmin.h"
#include "connector/cccharset.h"
#include "connector/ccdlr.h"
#include "connector/ccfailure.h"
#include "connector/ccfetch.h"
#include "connector/ccqueue.h"
#include "connector/ccreceive.h"
#include "connector/ccroute.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "connector/connectorqe.h"
#include "connector/qepdu.h"
#include "message/dlr.h"
#include "message/kwstore.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/udh.h"
#include "routing/routelog.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/xtime.h"
#include "smsc/ucp.h"
#include "smsc/ucpmsg.h"
#include "smsc/ucpops.h"

// ---- Outgoing -------------------------------------------------------------------------

static void management_addresses(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op,
                                 const char *fn)
{
    QE *qe = qepdu->qe;
    CCLOG(ct->cc, XLOG_DEBUG, "%s: %s enter\n", fn, ct->cc->nameno);
    // The answer goes back in the field order of the request: the QE's destination becomes AdC,
    // its source OAdC. The three fillers below share this step, so a change here alters the
    // outgoing 56, 57 and 58 alike.
    qe_option_to_vbuf(qe, MGP_KEY_DESTADDR, &op->field_adc);
    qe_option_to_vbuf(qe, MGP_KEY_SOURCEADDR, &op->field_oadc);
    qe_option_to_vbuf(qe, MGP_KEY_AUTHCODE, &op->field_ac);
}

int ucp_op_delete_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
    // A delete carries no text, so the address fields and AC are all that is filled in here and
    // nothing can fail.
    management_addresses(ct, qepdu, op, __func__);
    return 0;
}

int ucp_op_response_inquiry_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
    management_addresses(ct, qepdu, op, __func__);
    // The text added here is the one post_answer put into MGP_KEY_MESSAGE when the QE answers a
    // client's inquiry. The result of adding it is the result of the whole operation.
    return ucp_addmessage(ct, qepdu, op, 1);
}

int ucp_op_response_delete_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
    management_addresses(ct, qepdu, op, __func__);
    return ucp_addmessage(ct, qepdu, op, 1);
}

// ---- Texts ----------------------------------------------------------------------------

void ucp_inquiry_text(vbuf_t *out, int acision, const char *dest, const char *messageid)
{
    vbuf_init(out);
    // A null and an empty id both mean that nothing was found. For destination 123 and id 77 the
    // Acision style gives "Message for 123, is buffered 77"; without an id it gives "There are no
    // messages for 123 waiting to be sent".
    bool found = messageid != nullptr && *messageid;
    if (acision) {
        if (found) {
            vbuf_append(out, "Message for ");
            vbuf_append(out, dest);
            vbuf_append(out, ", is buffered ");
            vbuf_append(out, messageid);
        } else {
            vbuf_append(out, "There are no messages for ");
            vbuf_append(out, dest);
            vbuf_append(out, " waiting to be sent");
        }
        return;
    }
    // The fixed style has no separate wording for an empty result: "BUFFERED MESSAGES FOR 123:77"
    // loses its colon and id and ends after the destination.
    vbuf_append(out, "BUFFERED MESSAGES FOR ");
    vbuf_append(out, dest);
    if (found) {
        vbuf_append(out, ":");
        vbuf_append(out, messageid);
    }
}

void ucp_delete_text(vbuf_t *out, int acision, const char *dest, const char *messageid,
                     int status)
{
    vbuf_init(out);
    // Status changes the text in one case, the Acision style with an id. Without an id that style
    // reports a failed deletion even for status 0, because no timestamp can be named.
    bool hasid = messageid != nullptr && *messageid;
    if (acision) {
        vbuf_append(out, "Message for ");
        vbuf_append(out, dest);
        if (hasid) {
            vbuf_append(out, " with timestamp ");
            vbuf_append(out, messageid);
            vbuf_append(out, status == 0 ? " has been deleted" : " deletion failed");
        } else {
            vbuf_append(out, " deletion failed");
        }
        return;
    }
    // The fixed style says the same whether or not the delete succeeded.
    vbuf_append(out, "MESSAGE DELETED ");
    vbuf_append(out, dest);
    if (hasid) {
        vbuf_append(out, ":");
        vbuf_append(out, messageid);
    }
}

static int acision_of(connectorchild_t *cc)
{
    // The comparison reduces the masked bit to 0 or 1, whatever position the flag has.
    return (connector_getflags(cc->connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_ACISIONMODE) != 0;
}

// The answer QE of type msgtype for the client, routed to its connector.
static void post_answer(connectorchild_t *cc, int msgtype, const char *source, const char *dest,
                        const vbuf_t *text, bool inquiry)
{
    QE *qe = connector_createqe(cc);
    qe_option_replaceint(qe, MGP_KEY_MSGTYPE, msgtype);
    int forced = 0;
    if (connector_setaddresses(cc, qe, source != nullptr ? source : "",
                               dest != nullptr ? dest : "", &forced) != 0) {
        // An address that cannot be set drops the answer, and the caller is not told. The final
        // 'A' of the request does not pass through here, so it still goes out.
        qe_free0(qe);
        return;
    }
    qe_option_replace_vbuf(qe, MGP_KEY_MESSAGE, text);
    // Only the session that asked may hear the answer: another instance of the connector
    // may serve another client.
    qe_option_replaceint(qe, MGP_KEY_INSTANCE, cc->instance);
    // Inquiry answers go to the memory queue, are marked Latin-1 and are held back. Delete answers
    // get none of this and are routed as they stand.
    if (inquiry) {
        qe->flags |= QE_FLAG_MEMORYQUEUE;
        qe_option_replaceint(qe, MGP_KEY_CHARCODE, CHARCODE_LATIN1);
        // A little later than now, so that the answers follow the request's own result.
        struct timeval now, extra = {0, 10000};
        // The hold is 10,000 microseconds, that is 10 ms after the current time.
        xgettime_hold(&now);
        tv_add(&now, &extra);
        qe->holduntil = now;
    }
    connector_routeto(cc, qe, 1, cc->connector, nullptr);
}

void ucp_post_inquiry_response(connectorchild_t *cc, const char *source, const char *dest,
                               const char *messageid)
{
    vbuf_t text;
    vbuf_init0(&text);
    // A null or empty messageid is the way to say that nothing is buffered; callers use it once
    // per request, when no message was found at all.
    ucp_inquiry_text(&text, acision_of(cc), dest != nullptr ? dest : "", messageid);
    CCLOG(cc, XLOG_DEBUG, "%s: %s sending inquiry response for destination %s id %s\n",
          __func__, cc->nameno, dest != nullptr ? dest : "", messageid != nullptr ? messageid : "");
    post_answer(cc, MGP_MSGTYPE_QUERY_RESP, source, dest, &text, true);
    vbuf_freeptr(&text);
}

void ucp_post_delete_response(connectorchild_t *cc, const char *source, const char *dest,
                              const char *messageid, int status)
{
    vbuf_t text;
    vbuf_init0(&text);
    // Status 0 stands for a completed delete and any other value for a failed one. The number
    // itself does not appear in the text.
    ucp_delete_text(&text, acision_of(cc), dest != nullptr ? dest : "", messageid, status);
    CCLOG(cc, XLOG_DEBUG, "%s: %s sending delete response for destination %s id %s\n", __func__,
          cc->nameno, dest != nullptr ? dest : "", messageid != nullptr ? messageid : "");
    post_answer(cc, MGP_MSGTYPE_DELETE_RESP, source, dest, &text, false);
    vbuf_freeptr(&text);
}

// ---- Whose message --------------------------------------------------------------------

static std::string session_user(connectorchild_t *cc)
{
    vbuf_t user;
    vbuf_init0(&user);
    connector_get_username(cc, &user);
    // The name is copied into a string before its buffer is freed. A session without a name gives
    // an empty string, which the two ownership tests below refuse.
    std::string u = vbuf_notnull(&user);
    vbuf_freeptr(&user);
    return u;
}

// A forwarded message belongs to user when its route-log record says so.
static bool forwarded_is_users(const char *qeid, const std::string &user)
{
    // An empty user owns nothing. Without this test a record with an empty user name would match a
    // session that has no name.
    if (user.empty() || qeid == nullptr || *qeid == '\0')
        return false;
    routelogentry_t *entry = routelog_find(qeid);
    // A missing record or a record without a user name counts as someone else's message. The
    // comparison is finished before the entry is freed, because owner comes from the entry's
    // options.
    const char *owner = entry != nullptr ? mgp_oh_get(entry->options, MGP_KEY_USERNAME) : nullptr;
    bool mine = owner != nullptr && user == owner;
    routelogentry_free_ptr(&entry);
    return mine;
}

// A queued message of user taken out of its queue, or NULL (not queued, or another's).
static QE *extract_users(const char *qeid, const std::string &user, connector_t **where)
{
    if (user.empty() || qeid == nullptr || *qeid == '\0')
        return nullptr;
    vbuf_t username;
    vbuf_init0(&username);
    vbuf_append(&username, user.c_str());
    int status = 0;
    // The user name goes into the search itself. A message returned here is out of its queue and
    // belongs to the caller, which must queue it again or terminate it, or the message is lost.
    QE *qe = connector_queue_extractid_anywhere(qeid, &username, 0, &status, where, nullptr);
    vbuf_freeptr(&username);
    return qe;
}

// The keyword-store entries of the user's messages from source to dest (kw only when
// given): those still queued (deleted first with deleteit) and those forwarded.
struct found_t {
    std::vector<std::string> local;                               // kw of each
    std::vector<std::pair<std::string, std::string>> forwarded;  // kw, kw_out
};

static void find_users_messages(connectorchild_t *cc, const char *source, const char *dest,
                                const char *kw, int deleteit, found_t *found)
{
    std::string user = session_user(cc);
    // A null kw asks for whatever the store holds for the address pair; an inquiry and a delete
    // without ids use it that way.
    pbuf_t *entries = kwstore_get(cc, source, dest, kw);
    for (int i = 0; i < pbuf_size(entries); i++) {
        auto *e = static_cast<kwentry_t *>(pbuf_getat(entries, i));
        if (e == nullptr || e->kw == nullptr)
            continue;
        const char *qeid = vbuf_notnull(&e->qeid_s);
        // An outgoing keyword marks a message that has already been forwarded. It is not looked
        // for in the queues and not deleted here, even with deleteit; the caller has to pass the
        // request on. Another user's entry is skipped without a trace.
        if (e->kw_out != nullptr) {
            if (forwarded_is_users(qeid, user))
                found->forwarded.emplace_back(e->kw, e->kw_out);
            continue;
        }
        connector_t *where = nullptr;
        // Even a plain inquiry takes the message out of its queue, since extraction is what proves
        // both that it is still waiting and whose it is. Both branches below therefore have to
        // dispose of qe.
        QE *qe = extract_users(qeid, user, &where);
        if (qe == nullptr)
            continue;
        if (deleteit) {
            // The message is ended on behalf of the connector whose queue held it, through that
            // connector's dummy child. The client's own instance stands in when there is no such
            // child.
            connectorchild_t *holder = where != nullptr ? connector_getdummychild(where) : nullptr;
            connector_terminateqe2(holder != nullptr ? holder : cc, qe, CONNECTOR_EVENT_DELETE, 0,
                                   MGP_STATUS_DELETED, 0, nullptr);
        } else if (connector_addqe(where != nullptr ? where : cc->connector, qe) != 0) {
            CCLOG(cc, XLOG_ERROR, "%s: %s could not queue qe %s again\n", __func__, cc->nameno,
                  qeid);
        }
        // The keyword is copied into a string, so the result stays usable after the entries are
        // released.
        found->local.emplace_back(e->kw);
    }
    pbuf_free(entries);
}

// ---- Masters and children -------------------------------------------------------------

static query_master_t *query_master_create(connectorchild_t *cc, int trn, int operation,
                                           const char *source, const char *dest)
{
    // The zeroed memory starts hits at 0; an inquiry then presets it with the number of messages
    // found in the queues.
    auto *m = (query_master_t *)kax_calloc(1, sizeof(query_master_t));
    m->trn = trn;
    m->operation = operation;
    m->lock = mutex_create();
    // The count is one for the handler plus one for each forwarded request. Two forwards give 3,
    // and the master lives until the third call of master_answered.
    m->count = 1; // the handler's hold
    // The addresses are copied because answers can arrive after the handler has returned and the
    // request's fields are gone.
    m->source = xstrdup(source != nullptr ? source : "");
    m->dest = xstrdup(dest != nullptr ? dest : "");
    m->cc = cc;
    m->connector = cc->connector;
    m->instance = cc->instance;
    // The session is kept beside the instance number because an instance can be reused for a later
    // login. Together they tell whether the client that asked is still there.
    m->session = cc_session(cc);
    return m;
}

static void query_master_free(query_master_t *m)
{
    if (m == nullptr)
        return;
    // Whoever calls this must hold neither the lock nor any other use of m: the mutex is destroyed
    // with the master.
    kax_free(m->source);
    kax_free(m->dest);
    mutex_destroy(m->lock);
    kax_free(m);
}

void query_child_free(void *p)
{
    // The untyped parameter lets this serve as proxydata_free. It leaves the master alone, so
    // freeing a child does not drop its hold; that is the work of master_answered.
    auto *child = (query_child_t *)p;
    if (child == nullptr)
        return;
    vbuf_freeptr(&child->messageid);
    kax_free(child);
}

// The client's instance, when it still serves the session the request came in.
static connectorchild_t *master_instance(const query_master_t *m)
{
    // The pointer is compared before m->cc is read. When the instance number now leads to another
    // child, the test ends there and the old pointer is not followed.
    if (connector_getchild(m->connector, m->instance) != m->cc || cc_session(m->cc) != m->session) {
        xlog(XLOG_INFO, "%s: instance %d has ended its session, no answer for trn %d\n",
             __func__, m->instance, m->trn);
        return nullptr;
    }
    return m->cc;
}

// One answer of a forwarded request (or the handler's own end, with id NULL): the answer
// text, then the hold is dropped; the last one sends the final 'A' and frees the master.
// found: a forwarded inquiry found its message; delstatus: the delete's outcome.
static void master_answered(query_master_t *m, const char *id, bool found, int delstatus)
{
    // The lock covers hits, count and the posting, so that answers arriving on different threads
    // are handled one after the other and exactly one of them sees the count reach 0.
    mutex_lock(m->lock);
    connectorchild_t *cc = master_instance(m);
    if (id != nullptr && cc != nullptr) {
        if (m->operation == UCP_INQUIRY_MESSAGE) {
            if (found) {
                // Misses are not answered singly. They show at the end, when hits is still 0 and
                // one "no messages" text is posted for the whole request.
                m->hits++;
                ucp_post_inquiry_response(cc, m->source, m->dest, id);
            }
        } else {
            ucp_post_delete_response(cc, m->source, m->dest, id, delstatus);
        }
    }
    // The hold is dropped even when the session has ended, since otherwise the master would not be
    // freed. Example: an inquiry with two forwards starts at 3; a hit leaves 2 with hits 1, a miss
    // leaves 1, and the handler's own end leaves 0 and sends the final reply.
    bool last = --m->count == 0;
    if (last && cc != nullptr) {
        if (m->operation == UCP_INQUIRY_MESSAGE && m->hits == 0)
            ucp_post_inquiry_response(cc, m->source, m->dest, nullptr);
        push_reply(cc, m->trn, m->operation);
    }
    // The lock is released before the master is freed with it. From here on, the local flag
    // decides: a caller that was not the last must not read m again, because another thread may be
    // freeing it.
    mutex_unlock(m->lock);
    if (last)
        query_master_free(m);
}

// Takes the child off its QE; NULL when it was taken already.
static query_child_t *detach_child(QE *qe)
{
    qe_rare_t *rare = qe->rare;
    if (rare == nullptr)
        return nullptr;
    auto *child = (query_child_t *)rare->proxydata;
    // Clearing the data and both callbacks together makes the answer happen once: a delete
    // registers the same handler for two events, and the second finds no child. The caller now
    // owns the child and must free it, as the QE no longer will.
    rare->proxydata = nullptr;
    rare->proxydata_free = nullptr;
    rare->dlr_post_response = nullptr;
    rare->post_response = nullptr;
    return child;
}

void handle_query_response(connectorchild_t *cc1, QE *qe, int status)
{
    if (qe == nullptr)
        return;
    query_child_t *child = detach_child(qe);
    if (child == nullptr)
        return;
    // The master is alive here because this child's hold is still counted. After master_answered
    // it may be gone, so nothing below that call uses m.
    query_master_t *m = child->master;
    CCLOG(cc1, XLOG_DEBUG2, "%s: %s qe %s status %d count %d hits %d\n", __func__, cc_name(cc1),
          qe_id_s(qe), status, m->count, m->hits);
    // These three states mean that the message is still on its way. Any other status, a final one
    // or an error, counts as a message that is no longer buffered.
    bool hit = status == MGP_STATUS_INPROCESS || status == MGP_STATUS_QUEUED ||
               status == MGP_STATUS_RELAYED;
    master_answered(m, vbuf_notnull(&child->messageid), hit, 0);
    query_child_free(child);
}

void handle_delete_response(connectorchild_t *cc1, QE *qe, int status)
{
    if (qe == nullptr)
        return;
    query_child_t *child = detach_child(qe);
    if (child == nullptr)
        return;
    query_master_t *m = child->master;
    CCLOG(cc1, XLOG_DEBUG2, "%s: %s qe %s status %d count %d\n", __func__, cc_name(cc1),
          qe_id_s(qe), status, m->count);
    int answer = status;
    // A failure is translated for the client's connector, with 27 as the fallback and also as the
    // value when the session has ended. Status 0 passes through unchanged and is what marks the
    // delete as done.
    if (status != 0) {
        mutex_lock(m->lock);
        connectorchild_t *cc = master_instance(m);
        answer = cc != nullptr ? connector_proxied_error(cc, status, 27, nullptr) : 27;
        // The lock is given up before master_answered, which takes it itself. The master cannot
        // disappear in between, since this child has not yet dropped its hold.
        mutex_unlock(m->lock);
    }
    master_answered(m, vbuf_notnull(&child->messageid), false, answer);
    query_child_free(child);
}

// Hands one forwarded request to the core. No lock is held here: the answer may come on
// this very thread. A refused request counts as answered (found nothing, or failed).
static void ucp_forward_query(connectorchild_t *cc, query_master_t *m, int msgtype,
                              const vbuf_t *source, const vbuf_t *dest, const std::string &id,
                              const std::string &kw_out)
{
    QE *qe = connector_createqe(cc);
    qe_option_replaceint(qe, MGP_KEY_MSGTYPE, msgtype);
    // The two kinds differ in what they carry. An inquiry passes the addresses as the client sent
    // them and has them set here, with the keyword in MESSAGEIDIN; a delete passes addresses
    // already formatted, with the keyword in MESSAGEID.
    if (msgtype == MGP_MSGTYPE_QUERY) {
        int forced = 0;
        connector_setaddresses(cc, qe, vbuf_notnull(source), vbuf_notnull(dest), &forced);
        qe_option_replace(qe, MGP_KEY_MESSAGEIDIN, kw_out.c_str());
    } else {
        // Working copies are handed over because source and dest are shared by all forwards of the
        // request and must stay as they are for the next one.
        vbuf_t s, d;
        vbuf_init0(&s);
        vbuf_init0(&d);
        vbuf_appendbuf(&s, source);
        vbuf_appendbuf(&d, dest);
        connector_setformattedaddresses(cc, qe, &s, &d);
        vbuf_freeptr(&s);
        vbuf_freeptr(&d);
        qe_option_replace(qe, MGP_KEY_MESSAGEID, kw_out.c_str());
    }
    auto *child = (query_child_t *)kax_calloc(1, sizeof(query_child_t));
    vbuf_init0(&child->messageid);
    // The child remembers the id the client knows, while kw_out goes to the other side. The answer
    // text can then name the client's id.
    vbuf_append(&child->messageid, id.c_str());
    child->master = m;
    qe_rare_t *rare = qe_rare_get(qe);
    rare->proxydata = child;
    rare->proxydata_free = query_child_free;
    if (msgtype == MGP_MSGTYPE_QUERY) {
        // An inquiry is answered from the report alone; the response to the request gets no
        // handler here because it does not yet say where the message is.
        rare->dlr_post_response = handle_query_response;
    } else {
        // The answer comes as the response's outcome, or at the end of a request that
        // never got one: either way the client hears about this id.
        rare->post_response = handle_delete_response;
        rare->dlr_post_response = handle_delete_response;
    }
    qe->flags |= QE_FLAG_MEMORYQUEUE;
    // From this call on, qe belongs to the core and must not be touched. The callbacks and the
    // child are therefore set before it.
    int rc = connector_handle_received(cc, qe, nullptr, nullptr);
    if (rc != 0) {
        // The core freed the request with its child: nothing else will answer for it.
        CCLOG(cc, XLOG_INFO, "%s: %s forward of `%s' refused (%d)\n", __func__, cc->nameno,
              id.c_str(), rc);
        // The hold of the lost child is dropped here in its place. The master is still valid
        // because the handler has kept its own hold until all forwards are out.
        master_answered(m, id.c_str(), false, 27);
    }
}

// Formats copies of source and destination for msgtype, logging the event; 0, or the EC
// of the refusal (04 source, 06 destination).
static int format_addresses(connectorchild_t *cc, int msgtype, connector_event_t event,
                            const vbuf_t *oadc, const vbuf_t *adc, vbuf_t *source, vbuf_t *dest,
                            const char *extra)
{
    // The copies are formatted in place while the request's own fields stay unchanged. They remain
    // the caller's to free, on refusal too.
    vbuf_appendbuf(source, oadc);
    vbuf_appendbuf(dest, adc);
    // The source is checked first, so a request with two bad addresses is refused with 4 and the
    // destination is not looked at.
    int rc = connector_formatsource(cc, source, msgtype, nullptr);
    if (rc != 0) {
        logdata_t *data = logdata_create1(0, rc);
        // The refusal is logged with the address as the client sent it, since the copy may have
        // been changed by the failed formatting.
        vbuf_append(&data->notebuf, vbuf_notnull(oadc));
        connector_log(XLOG_INFO, event, cc, data);
        return 4;
    }
    rc = connector_formatdest(cc, dest, msgtype);
    if (rc != 0) {
        logdata_t *data = logdata_create1(0, rc);
        vbuf_append(&data->notebuf, vbuf_notnull(adc));
        connector_log(XLOG_INFO, event, cc, data);
        return 6;
    }
    // One entry records the accepted request with formatted addresses, for example "sourceaddr=1,
    // destaddr=2, messageid=77"; the last part is left out when there is no id.
    logdata_t *data = logdata_create1(LOGDATA_OK, 0);
    vbuf_append(&data->notebuf, "sourceaddr=");
    vbuf_appendbuf(&data->notebuf, source);
    vbuf_append(&data->notebuf, ", destaddr=");
    vbuf_appendbuf(&data->notebuf, dest);
    if (extra != nullptr && *extra) {
        vbuf_append(&data->notebuf, ", messageid=");
        vbuf_append(&data->notebuf, extra);
    }
    connector_log(XLOG_INFO, event, cc, data);
    return 0;
}

// ---- Inquiry --------------------------------------------------------------------------

int ucp_handle_inquiry(connectorchild_t *cc, ucp_op_t *op, connectorresp_t *resp, int trn)
{
    CCLOG(cc, XLOG_DEBUG, "%s: %s\n", __func__, cc->nameno);
    ucp_op_t *reply = resp->respop;
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    // The formatted copies serve this check and its log entry. The search and the answers below
    // use the addresses exactly as the client sent them.
    int ec = format_addresses(cc, MGP_MSGTYPE_QUERY, CONNECTOR_EVENT_QUERY, &op->field_oadc,
                              &op->field_adc, &source, &dest, nullptr);
    if (ec != 0) {
        ucp_reply_nak(reply, ec);
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        return 0;
    }
    const char *src = vbuf_nonempty_string(&op->field_oadc);
    const char *dst = vbuf_nonempty_string(&op->field_adc);
    found_t found;
    find_users_messages(cc, src, dst, nullptr, 0, &found);
    CCLOG(cc, XLOG_DEBUG, "%s: %s got %d responses, %d forwarded\n", __func__, cc->nameno,
          (int)found.local.size(), (int)found.forwarded.size());
    query_master_t *m = query_master_create(cc, trn, UCP_INQUIRY_MESSAGE, src, dst);
    // Messages found in the queues count as hits from the start, so that forwards which all miss
    // do not add a "no messages" text after real results.
    m->hits = (int)found.local.size();
    for (const std::string &id : found.local)
        ucp_post_inquiry_response(cc, src, dst, id.c_str());
    // With nothing forwarded the request ends here: the reply goes out directly, and the master,
    // which no one else has seen, is freed without going through master_answered.
    if (found.forwarded.empty()) {
        reply->a_or_n = 'A';
        if (found.local.empty())
            ucp_post_inquiry_response(cc, src, dst, nullptr);
        query_master_free(m);
    } else {
        resp->delayed = 1;
        mutex_lock(m->lock);
        // All forwards are counted before the first is handed over. Counting them one by one would
        // let the count drop while others are still to come.
        m->count += (int)found.forwarded.size();
        mutex_unlock(m->lock);
        for (const auto &f : found.forwarded) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s query remote message id %s\n", __func__, cc->nameno,
                  f.second.c_str());
            ucp_forward_query(cc, m, MGP_MSGTYPE_QUERY, &op->field_oadc, &op->field_adc, f.first,
                              f.second);
        }
        // The master outlives the loop even if each forward was answered on this thread. When they
        // all were, this call is the last one and sends the reply; m must not be used after it.
        master_answered(m, nullptr, false, 0); // the handler's hold
    }
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s done\n", __func__, cc->nameno);
    return 0;
}

// ---- Delete ---------------------------------------------------------------------------

int ucp_handle_delete(connectorchild_t *cc, ucp_op_t *op, connectorresp_t *resp, int trn)
{
    CCLOG(cc, XLOG_DEBUG, "%s: %s\n", __func__, cc->nameno);
    ucp_op_t *reply = resp->respop;
    vbuf_t ids;
    vbuf_init0(&ids);
    // The message field holds the ids in hexadecimal. An empty field is valid and skips the
    // decoding; it leads to the case without ids below.
    if (vbuf_length(&op->field_msg) > 0 &&
        ucp_hex_decode(vbuf_notnull(&op->field_msg), vbuf_length(&op->field_msg), &ids) != 0) {
        vbuf_freeptr(&ids);
        vbuf_append(&reply->field_sm, UCP_INVALID_MESSAGE_TEXT);
        ucp_reply_nak(reply, 4);
        return 0;
    }
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    int ec = format_addresses(cc, MGP_MSGTYPE_DELETE, CONNECTOR_EVENT_DELETE, &op->field_oadc,
                              &op->field_adc, &source, &dest, vbuf_notnull(&ids));
    if (ec != 0) {
        ucp_reply_nak(reply, ec);
        vbuf_freeptr(&ids);
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        return 0;
    }
    std::vector<std::string> wanted;
    std::string all = vbuf_notnull(&ids);
    // The ids are split at single spaces and empty pieces are dropped. "12  34" yields "12" from 0
    // to 2, nothing at 3, then "34" from 4 to 6; at becomes 7, past the size of 6, and the loop
    // ends.
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find(' ', at);
        if (end == std::string::npos)
            end = all.size();
        if (end > at) {
            wanted.push_back(all.substr(at, end - at));
            if (wanted.size() > 1)
                CCLOG(cc, XLOG_DEBUG2, "%s: %s next id is `%s'\n", __func__, cc->nameno,
                      wanted.back().c_str());
        }
        at = end + 1;
    }
    // One empty id stands for no restriction: it becomes a null keyword in the search, which then
    // covers the user's messages between the two addresses.
    if (wanted.empty())
        wanted.emplace_back();

    const char *src = vbuf_notnull(&source);
    const char *dst = vbuf_notnull(&dest);
    // Forwards are gathered over all ids before any goes out, so that the request has one master
    // and gets one final reply.
    std::vector<std::pair<std::string, std::string>> forwards;
    for (const std::string &id : wanted) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s check message id `%s'\n", __func__, cc->nameno, id.c_str());
        found_t found;
        // Unlike the inquiry, this searches with the formatted addresses. Queued messages are
        // already deleted when it returns, which is why their answers are posted with status 0.
        find_users_messages(cc, src, dst, id.empty() ? nullptr : id.c_str(), 1, &found);
        CCLOG(cc, XLOG_DEBUG, "%s: %s got %d responses and %d forwards\n", __func__, cc->nameno,
              (int)found.local.size(), (int)found.forwarded.size());
        // Only the user's own messages are answered on: a message that is not there and
        // another user's get the same silence, so that the answer tells nobody whether
        // someone else has a message waiting.
        for (const std::string &kw : found.local)
            ucp_post_delete_response(cc, src, dst, kw.c_str(), 0);
        for (auto &f : found.forwarded) {
            CCLOG(cc, XLOG_DEBUG,
                  "%s: %s forwarding delete request for %s -> %s, keyword `%s' => `%s'\n",
                  __func__, cc->nameno, src, dst, f.first.c_str(), f.second.c_str());
            forwards.push_back(std::move(f));
        }
    }
    if (forwards.empty()) {
        // The operation is accepted even when no message matched; results for single messages
        // travel in the delete answers.
        reply->a_or_n = 'A';
    } else {
        // Every forward is counted before the first goes out.
        query_master_t *m = query_master_create(cc, trn, UCP_DELETE_MESSAGE, src, dst);
        // No lock is needed for this addition, because no forward knows the master yet.
        m->count += (int)forwards.size();
        resp->delayed = 1;
        for (const auto &f : forwards)
            ucp_forward_query(cc, m, MGP_MSGTYPE_DELETE, &source, &dest, f.first, f.second);
        master_answered(m, nullptr, false, 0);
    }
    vbuf_freeptr(&ids);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s done\n", __func__, cc->nameno);
    return 0;
}

// ---- Modify ---------------------------------------------------------------------------

struct modify_copy_t {
    QE *qe;
};

static void modify_copy_option(mgp_option_t *option, void *arg)
{
    QE *qe = ((modify_copy_t *)arg)->qe;
    switch (option->key) {
    // The temporary message's own bookkeeping is no part of the change.
    case MGP_KEY_ID:
    case MGP_KEY_STATUS:
    case MGP_KEY_STARTSECS:
    case MGP_KEY_STARTMSECS:
    case MGP_KEY_MSGTYPE:
    case MGP_KEY_QPRIORITY:
        return;
    case MGP_KEY_MESSAGE:
        // A change without text keeps the text the queued message has.
        if (vbuf_length(&option->vbuf) == 0)
            return;
        break;
    case MGP_KEY_BILLINGID:
        // An empty billing id is a request to remove it, whereas an empty message above means no
        // change.
        if (vbuf_length(&option->vbuf) == 0) {
            qe_option_delete(qe, MGP_KEY_BILLINGID);
            return;
        }
        break;
    default: break;
    }
    qe_option_replace_vbuf(qe, option->key, &option->vbuf);
}

// Copies the options of the modify's temporary message onto the queued one.
static void ucp_modify_qe(QE *qe, QE *tmp)
{
    modify_copy_t arg = {qe};
    qe_foreach_option(tmp, modify_copy_option, &arg);
    // A change without a header leaves the queued one in place. The new header is duplicated
    // because tmp keeps its own and is freed by the handler.
    if (tmp->udh != nullptr) {
        udh_free(qe->udh);
        qe->udh = udh_duplicate(tmp->udh);
    }
}

static std::string qe_user(QE *qe)
{
    const char *u = qe_option_get(qe, MGP_KEY_USERNAME);
    // A message without a user name reads as an empty string, the same form session_user gives, so
    // that the two can be compared directly.
    return u != nullptr ? u : "";
}

// Not queued here: passes the modify on to the connector that forwarded the message. 0
// with the reply delayed, or the EC.
static int ucp_forward_modify(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp, int trn,
                              const char *source, const char *dest, const char *scts, int wanted)
{
    connectorchild_t *cc = ct->cc;
    std::string user = session_user(cc);
    pbuf_t *entries = kwstore_get(cc, source, dest, scts);
    kwentry_t *entry = nullptr;
    // The first entry that has been forwarded and belongs to the session's user is taken; later
    // ones are not looked at.
    for (int i = 0; i < pbuf_size(entries) && entry == nullptr; i++) {
        auto *e = static_cast<kwentry_t *>(pbuf_getat(entries, i));
        if (e != nullptr && e->kw_out != nullptr && forwarded_is_users(vbuf_notnull(&e->qeid_s), user))
            entry = e;
    }
    if (entry == nullptr) {
        pbuf_free(entries);
        return 27;
    }
    // The stored report request is rewritten only when the client now wants something different
    // from what the entry records.
    if (wanted != entry->dlr) {
        // An id of QE_ID_SIZE or more characters is refused before it is put into the temporary
        // QE.
        if (vbuf_length(&entry->qeid_s) >= QE_ID_SIZE) {
            pbuf_free(entries);
            return 4;
        }
        // This QE is not sent. It carries the old id, addresses and timestamp to the two report
        // functions and is freed right after them.
        QE *tq = qe_create();
        qe_option_add(tq, MGP_KEY_ID, vbuf_notnull(&entry->qeid_s));
        int forced = 0;
        connector_setaddresses(cc, tq, source != nullptr ? source : "", dest, &forced);
        qe_option_replace(tq, MGP_KEY_MESSAGEIDIN, scts);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s temp qe with previous id `%s' scts `%s'\n", __func__,
              cc->nameno, vbuf_notnull(&entry->qeid_s), scts);
        dlr_modify_status(cc, tq, wanted);
        dlr_update(cc, tq, entry->kw_out);
        qe_free0(tq);
    }
    QE *qe = connector_createqe(cc);
    qe_option_replaceint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_MODIFY);
    int forced = 0;
    connector_setaddresses(cc, qe, source != nullptr ? source : "", dest, &forced);
    // The entry is last used here; the entries are released on the next line, so kw_out must be
    // read first.
    qe_option_replace(qe, MGP_KEY_MESSAGEIDIN, entry->kw_out);
    pbuf_free(entries);
    if (wanted != 0)
        qe_option_replaceint(qe, MGP_KEY_DLR, wanted);
    // Until the request is handed to the core it is still owned here, so a text that cannot be
    // parsed has to free it.
    if (ucp_parse_xser_and_msg(cc, qe, op) != 0) {
        qe_free0(qe);
        return 4;
    }
    // The pending record keeps the client's transaction number and instance, from which
    // ucp_post_response can answer once the outcome is known.
    ucp_pd_t *pd = ucp_pd_create(trn, UCP_MODIFY_SHORT_MESSAGE, nullptr, nullptr);
    ucp_pd_setcc(pd, cc);
    qe_rare_t *rare = qe_rare_get(qe);
    rare->proxydata = pd;
    rare->proxydata_free = ucp_pd_free;
    // Answered at the response's outcome, or at the end of a request that never got one.
    rare->post_response = ucp_post_response;
    rare->dlr_post_response = ucp_post_response;
    qe->flags |= QE_FLAG_MEMORYQUEUE;
    int rc = connector_handle_received(cc, qe, nullptr, nullptr);
    if (rc != 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s forwarded modify refused (%d)\n", __func__, cc->nameno, rc);
        return 4;
    }
    // Delayed is set after acceptance alone. On a refusal it stays unset, and the handler's NAK
    // goes out in the direct reply.
    resp->delayed = 1;
    return 0;
}

int ucp_handle_modify(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp, int trn)
{
    connectorchild_t *cc = ct->cc;
    ucp_op_t *reply = resp->respop;
    const char *ac = vbuf_nonempty_string(&op->field_ac);
    const char *dest = vbuf_nonempty_string(&op->field_adc);
    const char *scts = vbuf_nonempty_string(&op->field_scts);
    const char *source = vbuf_nonempty_string(&op->field_oadc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s source `%s' dest `%s' ac `%s' scts `%s'\n", __func__, cc->nameno,
          source != nullptr ? source : "", dest != nullptr ? dest : "", ac != nullptr ? ac : "",
          scts != nullptr ? scts : "");
    bool lrfields = vbuf_length(&op->field_lrad) > 0 || vbuf_length(&op->field_lpid) > 0;
    // Timestamp and destination are required. A negative LRQ with LRAd or LPID is refused, and LRQ
    // 1 needs both: LRQ 1 with LRAd but no LPID gives 27, while LRQ 0 with LRAd passes.
    if (scts == nullptr || dest == nullptr || (op->field_lrq < 0 && lrfields) ||
        (op->field_lrq == 1 &&
         (vbuf_length(&op->field_lrad) == 0 || vbuf_length(&op->field_lpid) == 0))) {
        ucp_reply_nak(reply, 27);
        return 0;
    }
    // The change is parsed into a temporary QE first, so that a bad text is refused before the
    // queued message is touched.
    QE *tmp = qe_create();
    qe_option_delete(tmp, MGP_KEY_STATUS);
    if (ucp_parse_xser_and_msg(cc, tmp, op) != 0) {
        qe_free0(tmp);
        vbuf_append(&reply->field_sm, UCP_INVALID_MESSAGE_TEXT);
        ucp_reply_nak(reply, 4);
        return 0;
    }
    int wanted = connector_should_create_dlr2(cc, op->field_nrq);
    dlr_modify(cc, source, dest, scts, wanted);

    qe_match_t match = {};
    match.flags = 0x4;
    match.source = (char *)source;
    match.dest = (char *)dest;
    match.id = (char *)scts;
    match.ac = (char *)ac;
    match.aclen = ac != nullptr ? (int)strlen(ac) : 0;
    // The search reports through match: qe is the message, no longer in its queue, and target the
    // connector to give it back to. The paths below must each requeue or free it.
    connector_find_qe(&match);
    QE *qe = match.qe;
    if (qe != nullptr && (match.target == nullptr || qe_user(qe) != session_user(cc))) {
        // Another user's message is left as it was, and is not this client's to forward.
        if (match.target != nullptr && connector_addqe(match.target, qe) != 0)
            CCLOG(cc, XLOG_ERROR, "%s: %s could not queue qe %s again\n", __func__, cc->nameno,
                  qe_id_s(qe));
        else if (match.target == nullptr)
            qe_free0(qe);
        qe_free0(tmp);
        ucp_reply_nak(reply, 27);
        return 0;
    }
    if (qe != nullptr) {
        time_t now = ct->now.wallclock.tv_sec;
        dlr_modify_status(cc, qe, wanted);
        // LRQ 0 removes the last-resort address and 1 replaces it; any other value leaves what the
        // message has.
        if (op->field_lrq == 0) {
            qe_option_delete(qe, MGP_KEY_LRADDR);
            qe_option_delete(qe, MGP_KEY_LRPID);
        } else if (op->field_lrq == 1) {
            qe_option_replace_vbuf(qe, MGP_KEY_LRADDR, &op->field_lrad);
            qe_option_replace_vbuf(qe, MGP_KEY_LRPID, &op->field_lpid);
        }
        int secs = ucp_parsevp(&op->field_ddt, now);
        // A new delivery time moves an existing one but does not turn an undeferred message into a
        // deferred one. With now at 1000 and 600 seconds given, DELTIME becomes 1600.
        if (qe_option_gettime(qe, MGP_KEY_DELTIME, 0) > 0 && secs != CONNECTOR_VP_NOT_SET && secs > 0)
            qe_option_replacetime(qe, MGP_KEY_DELTIME, now + secs);
        // An empty VP keeps the validity of the message. A VP that parses to "not set" removes it.
        if (vbuf_length(&op->field_vp) > 0) {
            int vp = ucp_parsevp(&op->field_vp, now);
            if (vp != CONNECTOR_VP_NOT_SET)
                qe_option_replaceint(qe, MGP_KEY_VP, vp);
            else
                qe_option_delete(qe, MGP_KEY_VP);
        }
        ucp_modify_qe(qe, tmp);
        // Queueing comes after all changes, because from then on the message may be picked up for
        // sending and is no longer this handler's.
        if (connector_addqe(match.target, qe) != 0) {
            CCLOG(cc, XLOG_ERROR, "%s: %s could not queue qe %s again\n", __func__, cc->nameno,
                  qe_id_s(qe));
            ucp_reply_nak(reply, 4);
        } else {
            reply->a_or_n = 'A';
        }
    } else {
        // Nothing was found in the queues, so the message may have been forwarded. That path
        // parses op again for its own QE and does not use tmp.
        int ec = ucp_forward_modify(ct, op, resp, trn, source, dest, scts, wanted);
        if (ec != 0)
            ucp_reply_nak(reply, ec);
    }
    qe_free0(tmp);
    return 0;
}
