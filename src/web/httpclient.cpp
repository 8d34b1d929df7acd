#include "web/httpclient.h"

#include <strings.h>

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

#include "connector/ccaddress.h"
#include "connector/ccconnect.h"
#include "connector/cccurrent.h"
#include "connector/ccfailure.h"
#include "connector/ccfetch.h"
#include "connector/ccplugin.h"
#include "connector/ccreceive.h"
#include "connector/ccslowdown.h"
#include "connector/ccsettings.h"
#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorqe.h"
#include "connector/qepdu.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/csm.h"
#include "routing/sessionloop.h"
#include "routing/throttle.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/refobj.h"
#include "runtime/secret.h"
#include "runtime/url.h"
#include "runtime/xtime.h"
#include "store/cookie.h"
#include "store/oauth.h"
#include "web/hlrlookup.h"
#include "web/httpformat.h"
#include "web/httpio.h"
#include "web/httpoperator.h"
#include "web/httprequest.h"
#include "web/rfc822.h"

void http_func_setup_client(connector_t *connector)
{
    connector->func_update_retries = http_update_retries;
    if (connector->type != CONNECTOR_TYPE_IN) {
        connector->func_send = http_send_qepdu;
        connector->func_readoperation = http_read_data;
    }
    kq_init();
}

void http_cleanup(void)
{
    kq_cleanup();
    hlr_cleanup();
}

void http_url_start_query(vbuf_t *url)
{
    const char *q = url->ptr != nullptr ? static_cast<const char *>(memchr(url->ptr, '?', url->len))
                                        : nullptr;
    if (q == nullptr) {
        vbuf_appendbyte(url, '?');
        return;
    }
    // A target that already carries a query is joined with "&": the pairs must stay apart
    // from the last parameter of the configured URL.
    char last = (char)url->ptr[url->len - 1];
    if (last != '?' && last != '&')
        vbuf_appendbyte(url, '&');
}

// ---- The retry rule -------------------------------------------------------------------

// What the retry rule needs of a reply beside its status. Set by judge around the
// connector_after_send that runs the rule on this same thread; cleared after it.
struct http_reply_hint_t {
    int retry_after; // seconds the reply's Retry-After asks for; -1 when it has none
    bool own_url;    // the entry went to a URL of its own, not to the connector's service
};
static thread_local http_reply_hint_t reply_hint = {-1, false};

// The answers with which a service refuses a request only for now: 408 (it gave up
// waiting for the request), 429 (too many requests), 503 that names when to come back
// (Retry-After), and 502 and 504, which are also the statuses of a reply that could not be
// read and of no reply within IDLETIMEOUT. Status 0 is a request whose session ended
// before its reply came (the state machine closes it after IDLETIMEOUT): no reply either.
static bool http_status_temporary(int status, int retry_after)
{
    return status == 0 || status == 408 || status == 429 || status == HTTP_STATUS_UNREADABLE ||
           status == HTTP_STATUS_NO_REPLY || (status == 503 && retry_after >= 0);
}

void http_update_retries(connectorchild_t *cc, int level, int command, int status)
{
    if (cc == nullptr || level == 0)
        return;
    const http_reply_hint_t hint = reply_hint;
    if (http_status_temporary(status, hint.retry_after)) {
        if (hint.own_url) {
            // Another service's slow-down holds neither the connector nor its provider.
            cc->retryflags = RETRYFLAG_RETRY;
            if (hint.retry_after > cc->holddelay.tv_sec)
                cc->holddelay = {std::min(hint.retry_after, CONNECTOR_SLOWDOWN_ASKED_MAX_SECS), 0};
        } else {
            connector_slowdown(cc, status, hint.retry_after > 0 ? hint.retry_after : 0);
        }
        CCLOG(cc, XLOG_DEBUG, "%s: %s level %d command %d status %d -> retryflags %d\n",
              __func__, cc_name(cc), level, command, status, cc->retryflags);
        return;
    }
    if (status == 401 && !hint.own_url) {
        // The service refused the connector's credentials: as after a failed login, the
        // message waits, the failure counts and the whole connector holds for RETRYTIME.
        cc->retryflags = RETRYFLAG_RETRY | RETRYFLAG_COUNT;
        struct timeval now, until;
        connector_failure_now(&now);
        timeradd(&now, &cc->holddelay, &until);
        connector_raise_hold(cc->connector, &until);
        CCLOG(cc, XLOG_WARNING,
              "%s: %s the service refused the connector's credentials (401): holding for %ld s\n",
              __func__, cc_name(cc), (long)cc->holddelay.tv_sec);
        return;
    }
    int flags = cc->retryflags;
    if (status == 13)
        flags |= RETRYFLAG_RETRY;
    if (status > 100)
        flags |= RETRYFLAG_RETRY;
    if (status == 0 || status >= 400)
        flags |= RETRYFLAG_COUNT;
    if (status >= 400 && status <= 499)
        flags &= ~RETRYFLAG_RETRY;
    // A batch the service answered fails for good; one that never reached it (not
    // written, or its connection broke) is sent again.
    if (cc->connector != nullptr && cc->connector->messages_per_request > 1 && status != 200 &&
        status != 13)
        flags &= ~RETRYFLAG_RETRY;
    cc->retryflags = flags;
    CCLOG(cc, XLOG_DEBUG, "%s: %s level %d command %d status %d -> retryflags %d\n", __func__,
          cc_name(cc), level, command, status, flags);
}

// ---- One request ----------------------------------------------------------------------

// The statuses that accept a request. 201 is among them: a service that created the
// message has taken it, and a retry would deliver it twice.
bool http_status_accepted(int status)
{
    return status == 200 || status == 201 || status == 202 || status == 204;
}

bool http_message_url(const QE *qe)
{
    const url_t *url = qe_rare(qe)->url;
    return url != nullptr && (url->flags & URL_FLAG_MESSAGE) != 0;
}

// The connector's cookies are its provider's session: none go to, or come from, a URL a
// message gave (the reply's cookies would be filed under the provider's host).
static cookiejar_t *jar_for(const QE *qe, cookiejar_t *jar)
{
    return http_message_url(qe) ? nullptr : jar;
}

int http_send(connectorthread_t *ct, QE *qe, int op, cookiejar_t *jar)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    int rc = 0;
    http_request_t *req = nullptr;
    subprotocol_t sub = connector->subprotocol;
    if (sub == SUBPROTOCOL_MOBILEWAY || sub == SUBPROTOCOL_SWAPCOM) {
        rc = connector_getaddresses(cc, qe, &source, &dest);
        if (rc != 0)
            goto done;
    }
    req = http_request_create();
    req->cc = cc;
    http_request_set_url(req, qe_rare(qe)->url, connector);
    oauth_load_access_token(cc);
    switch (sub) {
    case SUBPROTOCOL_JSON: rc = http_gendata_json(req, ct, qe); break;
    case SUBPROTOCOL_DYNAMIC:
    case SUBPROTOCOL_SYNIVERSE_HLR:
    case SUBPROTOCOL_TYNTEC_HLR: rc = http_gendata_dynamic(req, ct, qe); break;
    case SUBPROTOCOL_MOBILEWAY:
        req->nmethod = HTTP_METHOD_POST;
        http_genauth_basic(req, connector, qe_rare(qe)->url);
        rc = http_gendata_mobileway(&req->data, cc, qe, &dest);
        if (rc == 0)
            http_pdudump(cc, req, 0, 0);
        break;
    case SUBPROTOCOL_SWAPCOM:
        req->nmethod = HTTP_METHOD_GET;
        rc = http_gendata_swapcom(&req->url, cc, qe, &source, &dest);
        if (rc == 0)
            http_pdudump(cc, req, 0, 0);
        break;
    default: rc = http_gendata_mgp_all(op, req, ct, qe); break;
    }
    if (rc == 0) {
        http_request_add_qe_headers(req, qe);
        int forceclose = (ct->connector_flags[CONNECTOR_FLAGS] & CONNECTOR_FLAG_FORCECLOSE) != 0;
        if (http_send_request(req, cc->FD, forceclose, jar_for(qe, jar)) != 0)
            rc = 13;
    }
done:
    http_request_free(req);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    return rc;
}

int http_read_response(connectorchild_t *cc, const deadline_t *deadline, int *forceclose,
                       http_response_t **respp, cookiejar_t *jar)
{
    connector_t *connector = cc->connector;
    http_response_t *resp = http_read_reqresponse(cc, cc->FD, deadline, jar);
    while (resp->status == 100) {
        http_response_destroy(resp);
        resp = http_read_reqresponse(cc, cc->FD, deadline, jar);
    }
    if (resp->status < 0 && resp->linestatus >= 200 && resp->linestatus <= 299) {
        // The service said it took the request; only the rest of its reply broke (cut by a
        // close, endless, too large). Failing the entry for good would lose a message the
        // service has, and sending it again would deliver it twice: the status line is the
        // verdict, the body rules below judge what arrived, and the connection, out of step
        // now, closes.
        CCLOG(cc, XLOG_WARNING,
              "%s: %s reply %d, then its body failed (%d); judged by its status\n", __func__,
              cc_name(cc), resp->linestatus, resp->status);
        resp->status = resp->linestatus;
        resp->forceclose = 1;
    }
    if (resp->status == ZOV_READ_TIMEOUT && deadline != nullptr &&
        deadline_remains(deadline, nullptr) == 0)
        resp->status = HTTP_READ_MALFORMED; // a status line that did not parse, in time
    if (resp->forceclose)
        *forceclose = 1;
    *respp = resp;
    if (resp->status < 0)
        return -1;
    http_logpdu_response(cc, resp);
    switch (connector->subprotocol) {
    case SUBPROTOCOL_MOBILEWAY: return http_parse_response_mobileway(cc, resp);
    case SUBPROTOCOL_SWAPCOM: return http_parse_response_swapcom(cc, resp);
    case SUBPROTOCOL_SYNIVERSE_HLR: return http_parse_response_syniverse_hlr(cc, resp);
    case SUBPROTOCOL_TYNTEC_HLR: return http_parse_response_tyntec(cc, resp);
    default: break;
    }
    const char *body = vbuf_notnull(&resp->data);
    if (connector->messages_per_request <= 1) {
        if (resp->data.len >= 2 && body[0] == '-' && body[1] == '1') {
            resp->status = 400;
            return -1;
        }
        return 0;
    }
    if (resp->data.len > 0 && strncasecmp(body, "ok", 2) != 0) {
        CCLOG(cc, XLOG_WARNING, "%s: %s got reply %s\n", __func__, cc_name(cc),
              secret_mask(body).c_str());
        resp->status = 400;
    }
    return 0;
}

void http_save_response_fields(QE *qe, const http_response_t *resp)
{
    const struct {
        int key;
        const vbuf_t *value;
    } fields[] = {{MGP_KEY_SCTS, &resp->id},
                  {MGP_KEY_IMSI, &resp->imsi},
                  {MGP_KEY_MSC, &resp->msc},
                  {MGP_KEY_MCC, &resp->mcc},
                  {MGP_KEY_MNC, &resp->mnc}};
    for (const auto &f : fields) {
        if (vbuf_length(f.value) > 0)
            qe_option_replace2(qe, f.key, (const char *)f.value->ptr, (int)f.value->len);
        else
            qe_option_delete(qe, f.key);
    }
}

// The status a reply counts as: its own, 400 for none, 500 for a lost connection, 504 for
// no reply in time and 502 for one that could not be read (*failed set for those three). A
// reply whose 2xx status line arrived counts as that status (http_read_response).
static int judged_status(const http_response_t *resp, int *failed)
{
    if (resp == nullptr || resp->status == 0)
        return 400;
    if (resp->status < 0) {
        *failed = 1;
        if (resp->status == ZOV_READ_GONE)
            return 500;
        return resp->status == ZOV_READ_TIMEOUT ? HTTP_STATUS_NO_REPLY : HTTP_STATUS_UNREADABLE;
    }
    return resp->status;
}

// The pause a reply's Retry-After asks for in seconds (delta-seconds or an HTTP date),
// 0 for a date gone by; -1 when it has none or it does not read.
static int retry_after_of(const http_response_t *resp)
{
    rfc822_headerfield_t *f =
        resp != nullptr ? rfc822_findheader(resp->headers, "Retry-After") : nullptr;
    if (f == nullptr)
        return -1;
    const char *v = vbuf_notnull(&f->value);
    if (*v >= '0' && *v <= '9') {
        long long secs = 0;
        for (; *v >= '0' && *v <= '9'; v++)
            secs = std::min(secs * 10 + (*v - '0'), (long long)CONNECTOR_SLOWDOWN_ASKED_MAX_SECS);
        while (*v == ' ' || *v == '\t')
            v++;
        return *v == '\0' ? (int)secs : -1;
    }
    time_t when = curl_getdate(v, nullptr);
    if (when < 0)
        return -1;
    time_t now = time(nullptr);
    if (when <= now)
        return 0;
    return (int)std::min<time_t>(when - now, CONNECTOR_SLOWDOWN_ASKED_MAX_SECS);
}

static void profiling_text(vbuf_t *text, connectorchild_t *cc, QE *qe)
{
    vbuf_append(text, "outgoing request");
    if (qe_rare(qe)->url != nullptr) {
        vbuf_append(text, " to ");
        vbuf_append(text, url_log_text(vbuf_notnull(&qe->rare->url->url)).c_str());
    }
    if (qe != nullptr) {
        vbuf_append(text, " for message ");
        vbuf_append(text, qe_id_s(qe));
    }
    vbuf_append(text, " on ");
    vbuf_append(text, cc_name(cc));
}

static void complete_profiling(profiling_t *prof, connectorchild_t *cc, QE *qe)
{
    if (!profiling_enabled)
        return;
    vbuf_t text;
    vbuf_init0(&text);
    profiling_text(&text, cc, qe);
    profiling_complete(prof, &text);
    vbuf_freeptr(&text);
}

// Settles the entry by the reply: accepted (with the reply's fields, and its body as the
// result text under USE_RESPONSE) or handed to the retry rules with the status. True when
// the request failed.
static bool judge(connectorthread_t *ct, QE *qe, int op, int readrc, http_response_t *resp,
                  int passflags, int *statusp)
{
    connectorchild_t *cc = ct->cc;
    int failed = readrc != 0;
    int status = judged_status(resp, &failed);
    *statusp = status;
    if (failed || !http_status_accepted(status)) {
        reply_hint = {retry_after_of(resp), (passflags & HTTP_AFTERSEND_FLAG_OWN_URL) != 0};
        connector_after_send(ct, qe, op, status, nullptr, passflags);
        reply_hint = {-1, false};
        return true;
    }
    connector_readok(cc);
    if (qe_rare(qe)->url == nullptr)
        connector_slowdown_clear(cc); // a request went through: the next refusal starts anew
    http_save_response_fields(qe, resp);
    const char *text = (ct->connector_flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_USE_RESPONSE)
                               ? vbuf_notnull(&resp->data)
                               : nullptr;
    connector_after_send(ct, qe, op, 0, text, passflags | AFTERSEND_FLAG_ALL_ACKED);
    return false;
}

// ---- The send loop --------------------------------------------------------------------

// True when the instance's connection is out of step: bytes that no request asked for wait
// on it (a reply too many, or one to a request given up), or the service has closed it. A
// request written there would take those bytes for its reply. What was read is dropped with
// the connection.
static bool http_out_of_step(connectorchild_t *cc)
{
    if (fd_unread(cc->FD, nullptr, 0) > 0)
        return true;
    ZOVSocket *fb = fd_fb_get(cc->FD);
    if (fb == nullptr)
        return false;
    unsigned char byte;
    int rc = xbreadt(fb, &byte, 1, nullptr); // without a deadline: only what is there
    fd_fb_release(fb);
    if (rc != ZOV_READ_TIMEOUT)
        CCLOG(cc, XLOG_WARNING, "%s: %s %s before the request: reconnecting\n", __func__,
              cc_name(cc),
              rc > 0 ? "the service sent what nobody asked for" : "the service closed the connection");
    return rc != ZOV_READ_TIMEOUT;
}

// Connects for qe (its own URL when it has one). 0, or -1 when the connection failed and
// qe went back for another attempt.
static int connect_for(connectorthread_t *ct, QE *qe)
{
    connectorchild_t *cc = ct->cc;
    // Lent to the instance so that a failed connect is charged to it.
    QE *before = cc_swap_qe(cc, qe);
    int rc = connector_connectqe(ct, qe);
    QE *back = cc_swap_qe(cc, before);
    if (rc != 0 && back != nullptr)
        retryornotbusy(back, cc); // a failure that did not take the entry
    return rc;
}

void http_pace_send(connector_t *connector)
{
    connector_settings_t *settings = nullptr;
    refobj_t *held = connector_settings_get(connector, &settings);
    if (settings != nullptr)
        throttle_control(settings->throttle, THROTTLETYPE_SEND, connector->name);
    refobj_release(held);
}

int http_serve(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    cookiejar_t *jar = cookiejar_create();
    profiling_t prof;
    profiling_init(&prof);
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak)
            break;
        if (docontinue)
            continue;
        if (connector->messages_per_request > 1 && http_batch_due(ct, jar))
            continue;
        int forceclose = (ct->connector_flags[CONNECTOR_FLAGS] & CONNECTOR_FLAG_FORCECLOSE) != 0;
        QE *qe = ct_getqeorwait(ct, FETCH_FLAG_WAIT, nullptr);
        if (qe == nullptr)
            continue;
        int passflags = 0;
        // A report goes to its application's own URL; every other entry where the
        // connector (or its route) points. A batch always goes to the connector's address.
        if (connector->messages_per_request <= 1)
            connector_qe_report_url(cc, qe);
        if (qe_rare(qe)->url != nullptr) {
            // A service of its own: a fresh connection, closed afterwards; its failure is
            // the entry's, not the connector's.
            forceclose = 1;
            passflags |= HTTP_AFTERSEND_FLAG_OWN_URL;
            if (connector_isconnected(cc))
                connector_disconnect(cc);
        }
        if (connector_plugin_before_send2(cc, qe) != 0)
            continue;
        int op = qe_option_getint(qe, MGP_KEY_SMSCOP, (int)connector->smscop);
        if (connector->messages_per_request > 1) {
            http_batch_add(ct, qe, jar);
            continue;
        }
        ct_update(ct);
        if (!ct_should_connect(ct) && http_out_of_step(cc)) {
            connector_disconnect(cc);
            ct_update(ct);
        }
        if (ct_should_connect(ct) && connect_for(ct, qe) != 0)
            continue;
        http_pace_send(connector);
        cookiejar_expire(jar);
        profiling_start(&prof);
        int rc = http_send(ct, qe, op, jar);
        int status = rc;
        if (rc != 0) {
            connector_after_send(ct, qe, op, rc, nullptr, passflags);
            forceclose = 1;
        } else {
            deadline_t deadline;
            deadline_init_usecs(connector->idletimeout, 0, &deadline);
            http_response_t *resp = nullptr;
            int readrc = http_read_response(cc, &deadline, &forceclose, &resp, jar_for(qe, jar));
            cookiejar_expire(jar);
            complete_profiling(&prof, cc, qe);
            if (judge(ct, qe, op, readrc, resp, passflags, &status))
                forceclose = 1;
            http_handle_hlr_syniverse(cc, resp);
            http_response_destroy(resp);
        }
        CCLOG(cc, XLOG_DEBUG, "%s: %s job got status %d MGP status %d\n", __func__, cc_name(cc),
              status, rc);
        ct_update(ct);
        cc->lastop = ct->now.monotonic.tv_sec;
        if (ct->cc_flags & CC_FLAG_BOUNCE) {
            CCLOG(cc, XLOG_INFO, "%s: %s bouncing\n", __func__, cc_name(cc));
            cc_clearflags(cc, CC_FLAG_BOUNCE);
            forceclose = 1;
        }
        if (forceclose && connector_isconnected(cc))
            connector_disconnect(cc);
        if (connector->msgdelay > 0)
            xpause(connector->msgdelay);
    }
    http_batch_release(ct);
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit\n", __func__, cc_name(cc));
    profiling_release(&prof);
    cookiejar_free(jar);
    return 0;
}

// ---- The windowed pair ----------------------------------------------------------------

static void http_out_ct_free(void *p)
{
    auto *st = static_cast<http_out_ct_t *>(p);
    if (st == nullptr)
        return;
    // An entry still in flight is the instance's current entry: the session's end settles it.
    profiling_release(&st->profdata);
    cookiejar_free(st->jar);
    kax_free(st);
}

static unsigned session_of(connectorchild_t *cc)
{
    mutex_lock(cc->trnlock);
    unsigned s = cc->session_generation;
    mutex_unlock(cc->trnlock);
    return s;
}

static void set_disconnect_after(connectorchild_t *cc, time_t when)
{
    csm_t *csm = cc->csm;
    if (csm == nullptr || csm->cond == nullptr)
        return;
    pthread_mutex_lock(&csm->cond->mutex);
    csm->disconnect_after = when;
    pthread_mutex_unlock(&csm->cond->mutex);
}

// The state of the thread; an entry left from a session that has ended was settled by it.
static http_out_ct_t *out_state(connectorthread_t *ct)
{
    auto *st = static_cast<http_out_ct_t *>(ct->protoinfo);
    if (st == nullptr) {
        st = static_cast<http_out_ct_t *>(kax_calloc(1, sizeof(http_out_ct_t)));
        profiling_init(&st->profdata);
        st->jar = cookiejar_create();
        ct->protoinfo = st;
        ct->protoinfo_free = http_out_ct_free;
    }
    if (st->qe != nullptr && st->session != session_of(ct->cc))
        st->qe = nullptr;
    return st;
}

int http_send_qepdu(connectorthread_t *ct, qepdu_t *pdu)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    QE *qe = pdu->qe;
    http_out_ct_t *st = out_state(ct);
    if (http_out_of_step(cc)) {
        // The entry goes back unsent, for the next session.
        qepdu_free(pdu);
        cc_wakeup(cc, CSM_EVENT_UNBIND);
        return ZOV_READ_GONE;
    }
    cookiejar_expire(st->jar);
    st->smscop = qe_option_getint(qe, MGP_KEY_SMSCOP, (int)connector->smscop);
    int rc = http_send(ct, qe, st->smscop, st->jar);
    if (rc != 0)
        return rc; // the caller retries or fails the entry and frees the PDU
    profiling_start(&st->profdata);
    st->qe = qe;
    st->session = session_of(cc);
    // Lent to the instance while its reply is awaited: should the session end first, the
    // core judges it (it was sent, so it is not put back as unsent). An unanswered request
    // ends the session after IDLETIMEOUT.
    cc_lend_sent_qe(cc, qe);
    set_disconnect_after(cc, ct->now.monotonic.tv_sec + (connector->idletimeout > 0 ? connector->idletimeout : 30));
    qepdu_free(pdu);
    cc_wakeup(cc, CSM_EVENT_WINDOW_IS_FULL);
    return 0;
}

int http_read_data(connectorthread_t *ct, const deadline_t *deadline)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    http_out_ct_t *st = out_state(ct);
    if (st->qe == nullptr && deadline == nullptr)
        return -1;
    int forceclose = (ct->connector_flags[CONNECTOR_FLAGS] & CONNECTOR_FLAG_FORCECLOSE) != 0;
    deadline_t idle;
    deadline_init_usecs(connector->idletimeout, 0, &idle);
    // A reply is awaited for IDLETIMEOUT; with nothing asked only what has arrived is read
    // (the engine reads again after every reply, and must not wait here for nothing).
    const deadline_t *limit = st->qe != nullptr ? &idle : deadline;
    http_response_t *resp = nullptr;
    int rc = http_read_response(cc, limit, &forceclose, &resp, jar_for(st->qe, st->jar));
    if (st->qe == nullptr && resp->status == ZOV_READ_TIMEOUT) {
        http_response_destroy(resp);
        return -1;
    }
    bool gone = resp != nullptr && resp->status == ZOV_READ_GONE;
    QE *qe = st->qe;
    if (qe != nullptr) {
        st->qe = nullptr;
        connector_clearcurrent(cc, qe);
        set_disconnect_after(cc, 0);
        complete_profiling(&st->profdata, cc, qe);
        int passflags = qe_rare(qe)->url != nullptr ? HTTP_AFTERSEND_FLAG_OWN_URL : 0;
        if (qe_rare(qe)->url != nullptr)
            forceclose = 1;
        int status = 0;
        if (judge(ct, qe, st->smscop, rc, resp, passflags, &status))
            forceclose = 1;
        CCLOG(cc, XLOG_DEBUG, "%s: %s job got status %d\n", __func__, cc_name(cc), status);
    } else {
        // Nothing was asked: whatever came, the session is out of step.
        if (!gone)
            CCLOG(cc, XLOG_WARNING, "%s: %s the service sent what nobody asked for: closing\n",
                  __func__, cc_name(cc));
        forceclose = 1;
    }
    http_response_destroy(resp);
    // The window is free again in any case; a session that must close is told so too, as
    // the machine only leaves a full window on a response.
    cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
    if (forceclose)
        cc_wakeup(cc, CSM_EVENT_UNBIND);
    if (gone)
        return ZOV_READ_GONE;
    return rc != 0 ? -1 : 0;
}
