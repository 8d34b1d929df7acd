// The MMS relay client connector.
#include "web/mmsclient.h"

#include <cstring>
#include <strings.h>

#include "connector/ccaddress.h"
#include "connector/ccconnect.h"
#include "connector/cccurrent.h"
#include "connector/ccfailure.h"
#include "connector/ccfetch.h"
#include "connector/ccplugin.h"
#include "connector/ccreceive.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "connector/connectorqe.h"
#include "message/dlr.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "routing/sessionloop.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/protocol.h"
#include "runtime/url.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "web/httpclient.h"
#include "web/httpio.h"
#include "web/httprequest.h"
#include "web/mime.h"
#include "web/mm7.h"
#include "web/mms.h"
#include "web/mmsmime.h"
#include "web/pap.h"
#include "web/rfc822.h"

#define MMS_REPLY_TIMEOUT 25 // seconds

// Turns a plain text entry into a one-part MMS in place: MESSAGE becomes a multipart body, HEADER
// options carry the content type and transaction id, and MSGTYPE becomes 7. If the entry comes
// through mms_dosend again, type 7 matches no conversion branch, so the body is not wrapped twice.
void mms_convertfrom_normal(QE *qe)
{
    static const char fn[] = "mms_convertfrom_normal";
    int len = 0;
    const char *text = qe_option_get2(qe, MGP_KEY_MESSAGE, &len);
    xlog(XLOG_DEBUG, "%s: text of %d bytes: %.*s\n", fn, len, len, text != nullptr ? text : "");
    vbuf_t body;
    vbuf_init0(&body);
    // The entry count of the multipart body. mms_append_part leaves it to its caller, so it has to
    // come before the part.
    vbuf_appendbyte(&body, 1);
    mms_append_part(&body, text != nullptr ? text : "", len, "text.txt", "text/plain");
    qe_option_replace2(qe, MGP_KEY_MESSAGE, vbuf_tostring(&body), vbuf_length(&body));
    vbuf_freeptr(&body);
    // A raw Content-Type field: 0x84 is field code 0x04 with the high bit set, and 0xA3 is
    // well-known media number 0x23, multipart mixed, with the high bit set.
    static const char ct[2] = {(char)0x84, (char)0xA3};
    qe_option_add2(qe, MGP_KEY_HEADER, ct, 2);
    vbuf_t tid;
    vbuf_init0(&tid);
    mms_encode_tag(&tid, MMS_FN_TRANSACTION_ID, qe_id_s(qe), -1, 0);
    qe_option_add2(qe, MGP_KEY_HEADER, vbuf_tostring(&tid), vbuf_length(&tid));
    vbuf_freeptr(&tid);
    qe_option_replaceint(qe, MGP_KEY_MSGTYPE, 7);
}

// Returns 1 once the mail's parts are stored as MMS content and the type is 7. Returns 0, with the
// entry unchanged, when there is no MESSAGE or it does not parse as mail.
int mms_convertfrom_email(connectorchild_t *cc, QE *qe)
{
    int len = 0;
    const char *text = qe_option_get2(qe, MGP_KEY_MESSAGE, &len);
    if (text == nullptr)
        return 0;
    mimemail_t *mail = mime_parse(text, len, 0, MIME_TARGET_LATIN1, nullptr);
    if (mail == nullptr)
        return 0;
    mms_fixaddresstypes(cc, qe);
    mms_encodebody(mail->parts, qe);
    qe_option_replaceint(qe, MGP_KEY_MSGTYPE, 7);
    mimemail_free_ptr(&mail);
    return 1;
}

// Shared reader for the XML replies of MM7 and PAP; pap selects which of the two parsed statuses
// is reported. *messageid is set to an owned text or NULL, and the caller frees it.
static void decode_reply(const char *bytes, int len, int *status, char **messageid, bool pap)
{
    static const char fn[] = "mms_decodereply";
    parseinfo_t st;
    parseinfo_init(&st, nullptr);
    mms_parse_xml(bytes, len, &st);
    if (st.statustext != nullptr)
        xlog(XLOG_DEBUG, "%s: Status text: %s\n", fn, st.statustext);
    *status = pap ? st.papstatus : st.mm7status;
    *messageid = st.messageid;
    // The id now belongs to the caller, so the parse state must let go of it before the cleanup
    // below.
    st.messageid = nullptr;
    // In a PAP reply the push id takes precedence over a message id from the same document, which
    // is freed first.
    if (pap && st.pushid != nullptr) {
        xlog(XLOG_DEBUG, "%s: got messageid %s\n", fn, st.pushid);
        kax_free(*messageid);
        *messageid = xstrdup(st.pushid);
    }
    mms_destroy(st.mms);
    kax_free(st.href);
    kax_free(st.mm7version);
    parseinfo_cleanup(&st);
}

void mms_decodesoapreply(const char *bytes, int len, int *status, char **messageid)
{
    decode_reply(bytes, len, status, messageid, false);
}

void mms_decodepapreply(const char *bytes, int len, int *status, char **messageid)
{
    decode_reply(bytes, len, status, messageid, true);
}

// mms_dosend calls this after any conversion, so the record shows the options in the form that is
// about to be encoded. Empty addresses are left out.
void mms_pdudump_out(connectorchild_t *cc, QE *qe, const char *source, const char *dest)
{
    connector_t *c = cc->connector;
    int modes = connector_logpdu(cc);
    if (modes == 0)
        return;
    vbuf_t rec;
    vbuf_init0(&rec);
    if (source != nullptr && source[0] != '\0') {
        vbuf_append(&rec, "SOURCEADDR:");
        vbuf_append(&rec, source);
    }
    if (dest != nullptr && dest[0] != '\0') {
        vbuf_append(&rec, " DESTADDR:");
        vbuf_append(&rec, dest);
    }
    mms_pdudump_oh(cc, qe->oh, &rec);
    // The modes are separate bits: 1 writes to the PDU log, 2 to the database, and 3 does both
    // with the same text.
    if (modes & 1)
        xlog_cb3(connectorchild_logcheck, cc, c != nullptr ? c->name : nullptr,
                 c != nullptr ? c->rotate_params : nullptr, XLOG_FAC_PDU | XLOG_INFO, "%s Write %s\n",
                 cc->nameno != nullptr ? cc->nameno : "-", vbuf_tostring(&rec));
    if (modes & 2)
        connector_logpdu_db(cc, 0, -1, -1, "", vbuf_tostring(&rec));
    vbuf_freeptr(&rec);
}

// The returned text is borrowed from the response and must be copied before http_response_destroy.
// NULL when there is no response or no such header.
static const char *reply_header(const http_response_t *resp, const char *name)
{
    rfc822_headerfield_t *f = resp != nullptr ? rfc822_findheader(resp->headers, name) : nullptr;
    return f != nullptr ? vbuf_tostring(&f->value) : nullptr;
}

// Judges one number that may come from several layers: 200, 202 and 204 are HTTP statuses, 1000
// and 1001 come from an XML reply, and -128 is the negated MM1 status byte 0x80 (MMS_RESP_OK).
static bool accepted(int status)
{
    return status == 200 || status == 202 || status == 204 || status == 1000 || status == 1001 ||
           status == -128;
}

// Sends one entry over the open connection and waits for its reply. Returns 0 when accepted,
// otherwise -1, with the deciding code in *status. *close is set to 1 when the connection must not
// be reused and is never cleared here, so the caller starts it at 0. A non-NULL url marks a report
// sent to its own address.
int mms_dosend(connectorthread_t *ct, QE *qe, const char *url, int *close, int *status)
{
    static const char fn[] = "mms_dosend";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    // Done before the conversions, because the mail conversion rewrites the address options that
    // are read here.
    int rc = connector_getaddresses(cc, qe, &source, &dest);
    if (rc != 0) {
        *status = rc;
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        return -1;
    }
    int msgtype = qe_option_getint(qe, MGP_KEY_MSGTYPE, 1);
    CCLOG(cc, XLOG_DEBUG, "%s: %s found message type %d \n", fn, cc->nameno, msgtype);
    if (msgtype == 5) {
        qe_option_delete(qe, MGP_KEY_MESSAGE);
    } else if (msgtype == 6) {
        if (mms_convertfrom_email(cc, qe) == 0) {
            *status = 0;
            vbuf_freeptr(&source);
            vbuf_freeptr(&dest);
            return -1;
        }
    } else if (msgtype == 1) {
        mms_convertfrom_normal(qe);
    }
    mms_pdudump_out(cc, qe, vbuf_tostring(&source), vbuf_tostring(&dest));

    // A working copy: it may change below to suit this one reply, while c->protocol holds for
    // later messages too.
    int protocol = c->protocol;
    http_request_t *req = http_request_create();
    req->cc = cc;
    req->nmethod = HTTP_METHOD_POST;
    req->protocol = 11;
    vbuf_t headers;
    vbuf_init0(&headers);
    if (protocol == PROTOCOL_MM7 || protocol == PROTOCOL_PAP || protocol == PROTOCOL_CMGPAP) {
        // The records of the entry's parts are rebuilt from the stored MM1 form.
        if (qe->rare != nullptr)
            mms_destroy_ptr(&qe->rare->mms);
        // This builds a record when the entry has none, so without the destroy above, a record
        // from before the conversion would be encoded.
        mms_createfromqe(qe);
        const char *subject = qe_option_get(qe, MGP_KEY_SUBJECT);
        if (protocol == PROTOCOL_MM7) {
            req->protocol = 10;
            mms_encodesoap(cc, &headers, &req->data, qe_rare(qe)->mms, subject, vbuf_tostring(&source),
                           vbuf_tostring(&dest));
        } else {
            if (protocol == PROTOCOL_CMGPAP)
                req->protocol = 10;
            mms_encodepap(cc, &headers, &req->data, qe_rare(qe)->mms, c->mimeboundary, vbuf_tostring(&source),
                          vbuf_tostring(&dest));
        }
        req->request_contenttype = HTTP_CONTENTTYPE_NONE;
        vbuf_appendbuf(&req->request_headers, &headers);
    } else {
        mms_encode(&req->data, cc, qe, nullptr, &source, &dest);
        req->request_contenttype = HTTP_CONTENTTYPE_MM1_MESSAGE;
    }
    vbuf_freeptr(&headers);
    http_request_add_qe_headers(req, qe);
    http_request_set_url(req, qe_rare(qe)->url, c);
    CCLOG(cc, XLOG_DEBUG, "%s: %s sending %d bytes to host %s path %s\n", fn, cc->nameno,
          (int)req->data.len, vbuf_tostring(&req->host), vbuf_tostring(&req->url));
    http_genauth_basic(req, c, qe_rare(qe)->url);
    http_pdudump(cc, req, 0, 0);
    // Kept aside because the request is freed before the reply is judged.
    bool http10 = req->protocol == 10;
    if (http_send_request(req, cc->FD, 0, nullptr) != 0) {
        http_request_free(req);
        *status = 500;
        *close = 1;
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        return -1;
    }
    http_request_free(req);

    // Set once and shared by all reads below, so a run of 100 replies does not restart the 25
    // seconds.
    deadline_t deadline;
    deadline_init_usecs(MMS_REPLY_TIMEOUT, 0, &deadline);
    http_response_t *resp = http_read_reqresponse(cc, cc->FD, &deadline, nullptr);
    while (resp->status == 100) {
        http_response_destroy(resp);
        resp = http_read_reqresponse(cc, cc->FD, &deadline, nullptr);
    }
    // A report connection leads to another address than the connector's own, so it is not kept for
    // the next message. HTTP/1.0 exchanges, forced closes and failed reads (negative status) end
    // the connection as well.
    if (url != nullptr || http10 || resp->forceclose || resp->status < 0)
        *close = 1;
    CCLOG(cc, XLOG_DEBUG, "%s: %s got response status %d\n", fn, cc->nameno, resp->status);
    int code = resp->status;
    char *messageid = nullptr;
    const char *body = vbuf_tostring(&resp->data);
    int bodylen = (int)resp->data.len;
    // An MM1 reply without a body has no PDU to decode, so its result is looked for in the headers
    // as with EAIF. Without the message id header the HTTP status stands: an empty 204 is still
    // accepted.
    if (protocol == PROTOCOL_MM1 && bodylen == 0)
        protocol = PROTOCOL_EAIF;
    if (protocol == PROTOCOL_MM1 && code >= 200 && code <= 299) {
        int mstatus = 0;
        vbuf_t text;
        vbuf_init0(&text);
        // Decoded without an entry, so the fields of the reply do not end up as options on the
        // message being sent.
        mms_t *conf = mms_decode(nullptr, (const unsigned char *)body, bodylen, &mstatus, &text);
        if (conf == nullptr) {
            // MM1 results are negated to keep them apart from HTTP statuses: a format error 0x83
            // (131) becomes -131, which accepted() refuses.
            code = -mstatus;
            CCLOG(cc, XLOG_WARNING, "%s: %s got MMS parse error %d: %s\n", fn, cc->nameno, mstatus,
                  vbuf_tostring(&text));
        } else {
            CCLOG(cc, XLOG_DEBUG, "%s: %s got mms type %d, respstatus %d\n", fn, cc->nameno,
                  conf->messagetype, conf->respstatus);
            if (conf->messagetype == MMS_M_SEND_CONF) {
                // For example 0x80 gives -128 (accepted) and 0x81 gives -129 (refused). An unset
                // status of -1 gives 1, which is refused too.
                code = -conf->respstatus;
                if (conf->respstatus != MMS_RESP_OK && conf->resptext != nullptr)
                    CCLOG(cc, XLOG_WARNING, "%s: %s MMS Response: %s\n", fn, cc->nameno, conf->resptext);
            }
            if (conf->messageid != nullptr)
                messageid = xstrdup(conf->messageid);
            mms_destroy(conf);
        }
        vbuf_freeptr(&text);
    } else if (protocol == PROTOCOL_EAIF) {
        const char *nokia = reply_header(resp, "X-Nokia-Mmsc-message-id");
        CCLOG(cc, XLOG_DEBUG, "%s: %s got Nokia Message Id `%s'\n", fn, cc->nameno,
              nokia != nullptr ? nokia : "");
        // The presence of this header counts as acceptance: code becomes -128 whatever the HTTP
        // status was.
        if (nokia != nullptr) {
            messageid = xstrdup(nokia);
            if (c->protocol == PROTOCOL_MM1) {
                CCLOG(cc, XLOG_WARNING, "%s: %s Got X-Nokia-Mmsc-message-id header, switching to protocol EAIF.\n",
                      fn, cc->nameno);
                // Changes the connector itself, so later messages are read as EAIF from the start,
                // even when a reply has a body.
                c->protocol = PROTOCOL_EAIF;
            }
            code = -128;
        }
    } else if (protocol == PROTOCOL_MM7) {
        // SOAP faults arrive with HTTP 500, so 5xx bodies are parsed as well and the MM7 status
        // replaces the HTTP one. Other codes, such as 404, stand as they are.
        if ((code >= 200 && code <= 299) || (code >= 500 && code <= 599))
            mms_decodesoapreply(body, bodylen, &code, &messageid);
    } else if (protocol == PROTOCOL_PAP || protocol == PROTOCOL_CMGPAP) {
        if (protocol == PROTOCOL_CMGPAP)
            *close = 1;
        if (code >= 200 && code <= 299) {
            mms_decodepapreply(body, bodylen, &code, &messageid);
            // Outside 1000 to 1999 the id is dropped, so nothing is stored for a push that was
            // refused. A 1002 keeps its id, yet accepted() still counts it as failed.
            if (code < 1000 || code > 1999)
                {
                kax_free(messageid);
                messageid = nullptr;
            }
        }
    }
    // body and the header text point into the response, so it can go only after the last branch
    // has read them.
    http_response_destroy(resp);
    // The relay's id is stored as SMSCID and passed to dlr_update, so that a later delivery report
    // can be matched to this message.
    if (messageid != nullptr) {
        qe_option_replace(qe, MGP_KEY_SMSCID, messageid);
        dlr_update(cc, qe, messageid);
        kax_free(messageid);
    }
    *status = code;
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    return accepted(code) ? 0 : -1;
}

// Each pass fetches one entry, connects if needed, sends it and hands the outcome to
// connector_after_send. The loop ends only when ct_update_for_outgoing sets dobreak.
int mms_serve(connectorthread_t *ct)
{
    static const char fn[] = "mms_serve";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak)
            break;
        if (docontinue)
            continue;
        QE *qe = ct_getqeorwait(ct, FETCH_FLAG_WAIT, nullptr);
        if (qe == nullptr)
            continue;
        // The default of 0 means an entry without a type is refused with 501 below, before
        // mms_dosend could treat it as text.
        int msgtype = qe_option_getint(qe, MGP_KEY_MSGTYPE, 0);
        const char *url = nullptr;
        if (msgtype == 5) {
            const char *dlraddress = qe_option_get(qe, MGP_KEY_DLRADDRESS);
            if (dlraddress != nullptr && *dlraddress != '\0') {
                CCLOG(cc, XLOG_DEBUG, "%s: %s QE %s has DLRADDRESS %s\n", fn, cc->nameno, qe_id_s(qe),
                      url_log_text(dlraddress).c_str());
                // Only an http or https URL, and the request carries none of the
                // connector's credentials (http_genauth_basic); another goes to ADDRESS.
                if (connector_qe_report_url(cc, qe)) {
                    // Borrowed from the entry's DLRADDRESS option, so it is good only as long as
                    // the entry keeps that option. An open connection leads to the connector's
                    // usual host and is dropped, which makes the connect below run for this entry.
                    url = dlraddress;
                    if (connector_isconnected(cc))
                        connector_disconnect(cc);
                }
            }
        } else if (msgtype != 1 && msgtype != 6 && msgtype != 7) {
            connector_retry_or_terminate(cc, qe, (mgp_operation_t)1, CONNECTOR_EVENT_SEND, 0, 501,
                                         "Invalid message type for outgoing MMS");
            continue;
        }
        ct_update(ct);
        if (!connector_isconnected(cc)) {
            // Lent to the instance so that a failed connect is charged to it.
            QE *before = cc_swap_qe(cc, qe);
            int rc = connector_connectqe(ct, qe);
            QE *back = cc_swap_qe(cc, before);
            // back is whatever the instance still holds after the failure. When it is NULL the
            // entry has already been taken over, and there is nothing left to requeue.
            if (rc != 0) {
                if (back != nullptr)
                    retryornotbusy(back, cc);
                continue;
            }
        }
        http_pace_send(c);
        // On a nonzero result the entry is not touched again here, and the loop moves on to the
        // next one.
        if (connector_plugin_before_send2(cc, qe) != 0)
            continue;
        int close = 0, status = 0;
        int rc = mms_dosend(ct, qe, url, &close, &status);
        CCLOG(cc, XLOG_DEBUG, "%s: %s status %s, statuscode=%d\n", fn, cc->nameno, rc == 0 ? "ok" : "failed", status);
        if (rc == 0)
            connector_readok(cc);
        // The entry is handed over here and not used afterwards. A failure passes on the code from
        // mms_dosend, a success passes 0 with the flag that marks everything as acknowledged.
        connector_after_send(ct, qe, 1, rc == 0 ? 0 : status, nullptr, rc == 0 ? AFTERSEND_FLAG_ALL_ACKED : 0);
        ct_update(ct);
        cc->lastop = ct->now.monotonic.tv_sec;
        if (close && connector_isconnected(cc))
            connector_disconnect(cc);
        if (c->msgdelay > 0)
            xpause(c->msgdelay);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit\n", fn, cc->nameno);
    return 0;
}
