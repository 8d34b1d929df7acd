// The MMS relay server: requests to incoming MM1, EAIF, MM7 and PAP connectors. The caller
// is checked, the request decoded, a submission queued for its recipients (or a PAP result
// notification turned into reports), and the answer written in the protocol's form.
//
// A submission that reached some of its recipients is answered as accepted: a client that
// hears an error sends the MMS again, to the recipients who already have it too. The
// recipients that were refused are logged by mms_submit.
#include "web/mms.h"

#include <string>

#include "connector/ccaddress.h"
#include "connector/cccharset.h"
#include "connector/ccreceive.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/memory.h"
#include "runtime/protocol.h"
#include "runtime/vbufappend.h"
#include "store/accessuser.h"
#include "store/qedb.h"
#include "web/httprequest.h"
#include "web/mm7.h"
#include "web/mmsrequest.h"
#include "web/pap.h"

namespace {

// The MM1 response statuses of the m-send-conf.
const int MM1_RESP_OK = 128;
// The starting value in mmsreply_t; it gives way to MM1_RESP_OK only when mms_submit has accepted
// the message.
const int MM1_RESP_DENIED = 130;

// Chooses the decoder for the request and the form of the reply.
enum mms_dialect_t { DIALECT_MM1, DIALECT_EAIF, DIALECT_MM7, DIALECT_PAP };

// The state of one request.
struct mmsreply_t {
    // Filled in along the way by mms_process and read by the functions that write the answer. Both
    // protocol statuses start at 1000, so a different value shows that some step has named a
    // cause. The strings are copies, because the record they come from may be gone before the
    // reply is written.
    mms_dialect_t dialect;
    int mm7status = 1000;
    int papstatus = 1000;
    int paptype = PAP_BADMESSAGE_RESPONSE;
    int mm1resp = MM1_RESP_DENIED;
    int messagetype = -1;
    int papmajor = 0, papminor = 0;
    std::string messageid;
    std::string pushid;
    std::string transactionid;
    char *mm7version = nullptr; // owned
    vbuf_t errortext;           // what the MM1 decoder said
};

mms_dialect_t dialect_of(const connector_t *c)
{
    // Any protocol not named here is treated as MM1.
    switch (c->protocol) {
    case PROTOCOL_EAIF: return DIALECT_EAIF;
    case PROTOCOL_MM7: return DIALECT_MM7;
    case PROTOCOL_PAP:
    case PROTOCOL_CMGPAP: return DIALECT_PAP;
    case PROTOCOL_MM1:
    default: return DIALECT_MM1;
    }
}

int pap_httpstatus(const connectorchild_t *cc)
{
    return cc->connector->protocol == PROTOCOL_CMGPAP ? 200 : 202;
}

void write_papreply(connectorchild_t *cc, http_request_t *req, const mmsreply_t *r,
                    const char *messageid)
{
    // A request without a document type names no version: the reply names the one served.
    int major = r->papmajor, minor = r->papminor;
    // Version 0.0 is what an unnamed version looks like, and it is answered as 2.0.
    if (major == 0 && minor == 0)
        major = 2;
    // The reply document goes into statustext, which is the response body here. An empty push id
    // is passed as null so that the encoder can tell it from a real one.
    req->response_contenttype = HTTP_CONTENTTYPE_PAP;
    mms_encodepap_reply(cc, &req->statustext, r->paptype, r->papstatus, major, minor,
                        r->pushid.empty() ? nullptr : r->pushid.c_str(), messageid);
}

// The decoder's text as a reason phrase: one line of printable bytes.
void set_reasonphrase(http_request_t *req, const vbuf_t *text)
{
    // An accepted request keeps its normal phrase, as does one where the decoder said nothing.
    if (req->status == 200 || vbuf_length(text) == 0)
        return;
    std::string s(vbuf_notnull(text), vbuf_length(text));
    // A line break left in the phrase would end the status line early and turn the rest into a
    // header line. Each control byte becomes one space, so "bad\r\nfield" has two spaces in the
    // middle. Bytes from 0x80 up are kept.
    for (char &ch : s)
        if ((unsigned char)ch < 0x20 || ch == 0x7F)
            ch = ' ';
    kax_free(req->statusline);
    req->statusline = xstrdup(s.c_str());
}

void error_reply(connectorchild_t *cc, http_request_t *req, mmsreply_t *r)
{
    // Drops whatever was already written to the body, so the error answer starts empty.
    vbuf_truncateat(&req->statustext, req->statustext.ptr);
    switch (r->dialect) {
    case DIALECT_MM7:
        req->status = 400;
        req->response_contenttype = HTTP_CONTENTTYPE_MM7;
        break;
    // The PAP answer carries its cause in the document. The HTTP status stays as mms_process left
    // it: 400, or 401 after a failed login.
    case DIALECT_PAP: write_papreply(cc, req, r, nullptr); break;
    case DIALECT_MM1:
    case DIALECT_EAIF:
        // A 401 has to survive, or the client would not be asked for its login.
        if (req->status != 401)
            req->status = 400;
        req->response_contenttype =
            r->dialect == DIALECT_MM1 ? HTTP_CONTENTTYPE_MM1_MESSAGE : HTTP_CONTENTTYPE_EAIF;
        break;
    }
    set_reasonphrase(req, &r->errortext);
}

// The reply to a submission (or to an m-notifyresp-ind) in the protocol's form.
void submission_reply(connectorchild_t *cc, http_request_t *req, mmsreply_t *r)
{
    switch (r->dialect) {
    case DIALECT_MM1: {
        req->response_contenttype = HTTP_CONTENTTYPE_MM1_MESSAGE;
        // A notification response is acknowledged with an empty body.
        if (r->messagetype == MMS_M_NOTIFYRESP_IND)
            break;
        // The m-send-conf is put together as a temporary entry whose header options hold
        // ready-encoded fields; mms_encode then writes it into the response body. The entry is
        // freed right after.
        QE *conf = qe_create();
        qe_option_replaceint(conf, MGP_KEY_MSGSUBTYPE, MMS_M_SEND_CONF);
        vbuf_t field;
        vbuf_init0(&field);
        mms_encode_tag(&field, MMS_FN_TRANSACTION_ID, r->transactionid.c_str(), -1, 0);
        qe_option_add2(conf, MGP_KEY_HEADER, vbuf_notnull(&field), vbuf_length(&field));
        // One buffer serves all the fields and has to be emptied before the next is encoded, or
        // that option would carry the earlier field as well.
        vbuf_truncateat(&field, field.ptr);
        mms_encode_tag(&field, MMS_FN_RESPONSE_STATUS, nullptr, 0, r->mm1resp);
        qe_option_add2(conf, MGP_KEY_HEADER, vbuf_notnull(&field), vbuf_length(&field));
        // The decoder's text is sent along only with a refusal.
        if (r->mm1resp != MM1_RESP_OK && vbuf_length(&r->errortext) > 0) {
            vbuf_truncateat(&field, field.ptr);
            mms_encode_tag(&field, MMS_FN_RESPONSE_TEXT, vbuf_notnull(&r->errortext),
                           vbuf_length(&r->errortext), 0);
            qe_option_add2(conf, MGP_KEY_HEADER, vbuf_notnull(&field), vbuf_length(&field));
        }
        vbuf_freeptr(&field);
        // Only an accepted message has an id to report. Otherwise the status stays at the 400 set
        // when the request came in.
        if (r->mm1resp == MM1_RESP_OK) {
            qe_option_replace(conf, MGP_KEY_ID, r->messageid.c_str());
            req->status = 200;
        }
        mms_encode(&req->statustext, cc, conf, nullptr, nullptr, nullptr);
        qe_free0(conf);
        break;
    }
    case DIALECT_EAIF:
        req->response_contenttype = HTTP_CONTENTTYPE_EAIF;
        // Acceptance is a 204 without a body, so the message id travels in a header line. A
        // refusal keeps the 400.
        if (r->mm1resp == MM1_RESP_OK) {
            req->status = 204;
            vbuf_append(&req->request_headers, "X-Nokia-Mmsc-message-id: ");
            vbuf_append(&req->request_headers, r->messageid.c_str());
            vbuf_append(&req->request_headers, "\r\n");
        }
        break;
    case DIALECT_MM7:
        // The HTTP status is 200 even for a refused submission; the outcome is in the StatusCode
        // of the document.
        req->status = 200;
        req->response_contenttype = HTTP_CONTENTTYPE_MM7;
        mms_encodesoap_submitresp(cc, &req->statustext, r->messagetype,
                                  r->transactionid.empty() ? nullptr : r->transactionid.c_str(),
                                  r->messageid.empty() ? nullptr : r->messageid.c_str(),
                                  r->mm7status, r->mm7version);
        break;
    case DIALECT_PAP:
        req->status = pap_httpstatus(cc);
        write_papreply(cc, req, r, r->messageid.empty() ? nullptr : r->messageid.c_str());
        break;
    }
}

// Queues a submission; the entry and its record are handed on or freed.
void submit(connectorchild_t *cc, QE *qe, mms_t *mms, mmsreply_t *r)
{
    static const char fn[] = "mms_process";
    connector_checkvp(cc, qe, qe_option_getint(qe, MGP_KEY_VP, CONNECTOR_VP_NOT_SET));
    // The push id is kept with the entry as the incoming message id.
    if (mms->pushid != nullptr)
        qe_option_replace(qe, MGP_KEY_MESSAGEIDIN, mms->pushid);
    const char *from = mms->from != nullptr ? mms->from : "";
    int type = MGP_ADDRTYPE_NONE, len = 0;
    // Besides the type this gives the length of the bare address, and only that many characters
    // become the source. The full text is still logged, so the two can be compared.
    mms_getaddrtype(from, &type, &len);
    CCLOG(cc, XLOG_INFO, "%s: %s source %s -> %.*s, type %d\n", fn, cc->nameno, from, len, from,
          type);
    vbuf_t source;
    vbuf_init0(&source);
    vbuf_append2(&source, from, len);
    if (type != MGP_ADDRTYPE_NONE)
        qe_option_replaceint(qe, MGP_KEY_SOURCEADDRTYPE, type);
    // On this path the entry does not hold the record yet, so both are freed here separately.
    if (connector_formatsource(cc, &source, MGP_MSGTYPE_MMS, nullptr) != 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s source %s refused\n", fn, cc->nameno, from);
        r->mm7status = 2002;
        r->papstatus = 2002;
        r->mm1resp = MM1_RESP_DENIED;
        mms_destroy(mms);
        qe_free0(qe);
        vbuf_freeptr(&source);
        return;
    }
    // From here on the entry carries the record, and whoever ends up with the entry has both.
    qe_rare_get(qe)->mms = mms;
    // The id is drawn before queueing and copied at once, because mms_submit takes the entry over
    // and it must not be read afterwards.
    qe_db_getid(qe);
    r->messageid = qe_id_s(qe);
    int refused = 0;
    int rc = mms_submit(cc, qe, mms, vbuf_tostring(&source), &refused);
    CCLOG(cc, XLOG_DEBUG, "%s: %s mms_submit returned %d\n", fn, cc->nameno, rc);
    if (rc != 0) {
        // Nothing was queued under the id: the answer names none.
        r->messageid.clear();
        r->mm7status = 2002;
        r->papstatus = 2001;
        r->mm1resp = MM1_RESP_DENIED;
    } else {
        r->papstatus = 1001;
        r->mm1resp = MM1_RESP_OK;
        if (refused > 0) {
            CCLOG(cc, XLOG_WARNING, "%s: %s message %s accepted for some recipients, %d refused\n",
                  fn, cc->nameno, r->messageid.c_str(), refused);
            // Only a clean 1000 becomes 1100, so a status named earlier is not overwritten. With
            // one of three recipients refused, the client reads "Partial Success".
            if (r->mm7status == 1000)
                r->mm7status = 1100;
        }
    }
    vbuf_freeptr(&source);
}

// A PAP result notification: one delivery report per recipient, keyed by the push id.
void notification(connectorchild_t *cc, QE *qe, mms_t *mms, mmsreply_t *r)
{
    // Set as accepted in advance and replaced below if mms_submit fails.
    r->papstatus = 1001;
    qe_option_replaceint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_DLR);
    qe_db_getid(qe);
    r->messageid = qe_id_s(qe);
    // Here the record is not handed on with the entry, unlike in submit. The link is cut because
    // the entry goes to mms_submit while the record is destroyed at the end of this function.
    mms->qe = nullptr;
    // Copied before the option is deleted, since the text belongs to the option. A missing address
    // becomes an empty string.
    std::string source = qe_option_get(qe, MGP_KEY_SOURCEADDR) != nullptr
                             ? qe_option_get(qe, MGP_KEY_SOURCEADDR)
                             : "";
    qe_option_delete(qe, MGP_KEY_SOURCEADDR);
    if (mms_submit(cc, qe, mms, source.c_str()) != 0) {
        r->mm7status = 2002;
        r->papstatus = 2001;
    }
    mms_destroy(mms);
}

} // namespace

void mms_pdudump(connectorchild_t *cc, const mms_t *mms)
{
    // A bit mask: 1 writes the record to the log, 2 to the database. With 0 the function returns
    // before building any text.
    int modes = connector_logpdu(cc);
    if (modes == 0 || mms == nullptr)
        return;
    vbuf_t rec;
    vbuf_init0(&rec);
    // Appends "NAME:value", with a space in front unless it is the first field. Null values leave
    // no trace in the record.
    auto text = [&](const char *name, const char *value) {
        if (value == nullptr)
            return;
        if (vbuf_length(&rec) > 0)
            vbuf_appendbyte(&rec, ' ');
        vbuf_append(&rec, name);
        vbuf_appendbyte(&rec, ':');
        vbuf_append(&rec, value);
    };
    // -1 marks a field that was not set and is skipped. Values from 0 to 9 are printed in decimal
    // and others in hexadecimal: 5 stays "5", 128 becomes "0x80".
    auto number = [&](const char *name, int64_t value) {
        if (value == -1)
            return;
        char b[32];
        if (value >= 0 && value < 10)
            snprintf(b, sizeof b, "%d", (int)value);
        else
            snprintf(b, sizeof b, "0x%llX", (unsigned long long)value);
        text(name, b);
    };
    number("TYPE", mms->messagetype);
    text("PUSHID", mms->pushid);
    text("TRANSACTIONID", mms->transactionid);
    if (dialect_of(cc->connector) == DIALECT_PAP) {
        char v[32];
        snprintf(v, sizeof v, "%d.%d", mms->papmajor, mms->papminor);
        text("PAPVERSION", v);
    }
    text("FROM", mms->from);
    text("CONTENT-LOCATION", mms->contentlocation);
    text("MESSAGEID", mms->messageid);
    text("EXPIRYDATE", mms->expirydate);
    number("DLR", mms->dlr);
    // The test for -1 comes before the cast, which would otherwise turn "not set" into 0xFFFFFFFF.
    // The cast itself keeps a negative 32-bit value from being printed with 16 digits.
    number("DATE", mms->date == -1 ? -1 : (int64_t)(uint32_t)mms->date);
    number("MESSAGE-CLASS", mms->messageclass);
    number("MESSAGE-SIZE", mms->messagesize == -1 ? -1 : (int64_t)(uint32_t)mms->messagesize);
    number("MESSAGE-TYPE", mms->messagetype);
    number("MMS-VERSION", mms->mmsversion);
    number("PRIORITY", mms->priority);
    number("READ-REPLY", mms->readreply);
    number("REPORT-ALLOWED", mms->reportallowed);
    number("RESP-STATUS", mms->respstatus);
    number("SENDER-VISIBILITY", mms->sendervisibility);
    number("STATUS", mms->status);
    if (mms->qe != nullptr)
        mms_pdudump_oh(cc, mms->qe->oh, &rec);
    connector_t *c = cc->connector;
    if (modes & 1)
        xlog_cb3(connectorchild_logcheck, cc, c->name, c->rotate_params, XLOG_FAC_PDU | XLOG_INFO,
                 "%s Read %s\n", cc->nameno != nullptr ? cc->nameno : "-", vbuf_tostring(&rec));
    if (modes & 2)
        connector_logpdu_db(cc, 1, -1, -1, "", vbuf_tostring(&rec));
    vbuf_freeptr(&rec);
}

// Checks the caller, decodes the body, acts on the message type and writes the answer into req.
// Failures jump to error, where error_reply words them for the protocol; both ways meet at done
// for the clean-up. Returns 0 when the type was handled, even if the submission itself was
// refused, and -1 when error_reply answered.
int mms_process(http_request_t *req)
{
    static const char fn[] = "mms_process";
    connectorchild_t *cc = req->cc;
    connector_t *connector = cc->connector;
    mmsreply_t r;
    // Set before the first check, since error_reply needs the dialect even for an empty request.
    r.dialect = dialect_of(connector);
    // The buffer has no initialiser in the struct, and the clean-up at done releases it on every
    // path.
    vbuf_init0(&r.errortext);
    // The status for every path that does not set another one.
    req->status = 400;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", fn, cc->nameno);

    // Declared ahead of the first goto, as C++ does not allow a jump past an initialised variable
    // into its scope.
    QE *qe = nullptr;
    mms_t *mms = nullptr;
    int result = -1;
    if (req->data.len == 0) {
        CCLOG(cc, XLOG_ERROR, "%s: %s no body\n", fn, cc->nameno);
        r.mm7status = 2004;
        goto error;
    }
    if (connector->xauth != 0) {
        // The password stays out of every log line.
        CCLOG(cc, XLOG_DEBUG, "%s: %s Trying basic auth, ruser=%s\n", fn, cc->nameno,
              req->authusername != nullptr ? req->authusername : "");
        if (req->authusername == nullptr ||
            accessuser_login(cc, req->authusername,
                             req->authpassword != nullptr ? req->authpassword : "") != 0) {
            CCLOG(cc, XLOG_ERROR, "%s: %s Basic auth failed\n", fn, cc->nameno);
            req->status = 401;
            req->wwwprompt = 1;
            r.mm7status = 2001;
            r.papstatus = 2001;
            goto error;
        }
    }
    // The entry is created only after the login, so a refused caller costs none. Each decoder then
    // fills this entry and returns the record, or null if the body cannot be read.
    qe = connector_createqe(cc);
    switch (r.dialect) {
    case DIALECT_MM7: mms = mm7_decode(cc, req, qe, &r.mm7status, &r.mm7version); break;
    case DIALECT_PAP: mms = pap_decode(cc, req, qe, &r.papstatus); break;
    default: {
        int status = 0;
        mms = mms_decode(qe, (const unsigned char *)vbuf_notnull(&req->data), (int)req->data.len,
                         &status, &r.errortext);
        break;
    }
    }
    if (mms == nullptr) {
        CCLOG(cc, XLOG_ERROR, "%s: %s Could not parse the incoming MMS.\n", fn, cc->nameno);
        goto error;
    }
    if (r.dialect == DIALECT_MM7 && r.mm7status != 1000 && mms->messagetype != -1) {
        // A submission whose content was not found is refused whole: queued without it and
        // answered with an error, it would come again and be queued twice.
        CCLOG(cc, XLOG_ERROR, "%s: %s MM7 request refused with status %d\n", fn, cc->nameno,
              r.mm7status);
        goto error;
    }
    // Everything the reply needs is copied out of the record now, because submit and notification
    // take the record and the entry away.
    r.messagetype = mms->messagetype;
    CCLOG(cc, XLOG_INFO, "%s: %s Got message type 0x%02x\n", fn, cc->nameno, mms->messagetype & 0xFF);
    mms_pdudump(cc, mms);
    r.pushid = mms->pushid != nullptr ? mms->pushid : "";
    r.transactionid = mms->transactionid != nullptr ? mms->transactionid : "";
    r.papmajor = mms->papmajor;
    r.papminor = mms->papminor;

    switch (mms->messagetype) {
    case 128:
    case 130:
    case 134:
    case 135:
    case PAP_PUSH_MESSAGE:
        r.paptype = PAP_PUSH_RESPONSE;
        submit(cc, qe, mms, &r);
        // submit has handed on or freed both; clearing the pointers keeps the clean-up at done
        // from freeing them again.
        qe = nullptr;
        mms = nullptr;
        submission_reply(cc, req, &r);
        result = 0;
        break;
    case MMS_M_NOTIFYRESP_IND:
        // Nothing is queued for a notification response. The entry and the record stay here and
        // are freed at done.
        req->status = 200;
        r.paptype = PAP_BADMESSAGE_RESPONSE;
        submission_reply(cc, req, &r);
        req->status = 200;
        result = 0;
        break;
    case PAP_RESULTNOTIFICATION_MESSAGE:
        notification(cc, qe, mms, &r);
        qe = nullptr;
        mms = nullptr;
        req->status = pap_httpstatus(cc);
        r.paptype = PAP_RESULTNOTIFICATION_RESPONSE;
        write_papreply(cc, req, &r, nullptr);
        result = 0;
        break;
    case PAP_CANCEL_MESSAGE:
    case PAP_STATUSQUERY_MESSAGE:
    case PAP_CCQ_MESSAGE:
        // The response type is the number after that of its request. These three requests are not
        // served and are answered with 3001.
        r.paptype = mms->messagetype + 1;
        r.papstatus = 3001;
        goto error;
    default:
        // A cause the decoder already named (a missing content) is kept.
        if (r.mm7status == 1000)
            r.mm7status = 4003;
        if (r.papstatus == 1000)
            r.papstatus = 3001;
        r.paptype = PAP_BADMESSAGE_RESPONSE;
        goto error;
    }
    goto done;

error:
    error_reply(cc, req, &r);
done:
    // The entry may already hold the record. It is then released along with the entry, and
    // destroying it here as well would free it twice. A record exists only together with an entry,
    // so qe is not null when it is read.
    if (mms != nullptr && qe_rare(qe)->mms == mms)
        mms = nullptr;
    mms_destroy(mms);
    qe_free0(qe);
    kax_free(r.mm7version);
    vbuf_freeptr(&r.errortext);
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit\n", fn, cc->nameno);
    return result;
}

void mms_process_request(http_request_t *req)
{
    if (req->nmethod != HTTP_METHOD_POST) {
        req->status = 400;
        return;
    }
    // The return value is not needed: status, headers and body of the answer are already in req.
    mms_process(req);
}
