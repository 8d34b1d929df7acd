// Requests to the MMS relay server unpacked into MMS records: the MM7 SOAP entity and the
// PAP push entity, their control documents and their content.
#include "web/mmsrequest.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "connector/ccstate.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/vbufappend.h"
#include "store/qedb.h"
#include "web/httprequest.h"
#include "web/mime.h"
#include "web/mm7.h"
#include "web/mms.h"
#include "web/mmsmime.h"
#include "web/mmstype.h"
#include "web/pap.h"
#include "web/rfc822.h"
#include "web/wbxml.h"

namespace {

// The most of a refused document an error line shows: enough to tell which request it was,
// not a log that a sender of large documents fills.
constexpr int MMS_LOG_EXCERPT = 256;

// The start of a refused document as one log line: control bytes (line breaks included) as
// "\x" and two hexadecimal digits, then its length when it was cut.
std::string log_excerpt(const char *doc, int len)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The limit counts input bytes, so the text can grow to four times that: 256 control bytes
    // give 1024 characters before the length note.
    int n = len < MMS_LOG_EXCERPT ? len : MMS_LOG_EXCERPT;
    for (int i = 0; i < n; i++) {
        // The cast matters: where char is signed, a byte such as 0xC3 would be negative, count as
        // a control byte and index hex out of range. As unsigned it passes unchanged, which keeps
        // UTF-8 text readable.
        unsigned char c = (unsigned char)doc[i];
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += (char)c;
        }
    }
    if (n < len)
        out += "... (" + std::to_string(len) + " bytes)";
    return out;
}

// The result goes to %s in the log lines, where a null pointer would be undefined, so a missing
// connector or name gives an empty text.
const char *nameno(const connectorchild_t *cc)
{
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// A content id or reference without its angle brackets.
std::string bare_id(const char *id)
{
    std::string s = id != nullptr ? id : "";
    // The length is tested first, since front and back are undefined on an empty string. Brackets
    // go only as a pair; a text with just one of them stays as it is.
    if (s.size() >= 2 && s.front() == '<' && s.back() == '>')
        s = s.substr(1, s.size() - 2);
    return s;
}

// The subpart whose content id is ref (brackets aside); with byname also one named ref.
mimepart_t *find_subpart(const mimepart_t *container, const char *ref, bool byname)
{
    if (container->parts == nullptr || ref == nullptr)
        return nullptr;
    // Only direct children are searched, not parts inside a nested multipart. Ids are compared
    // without regard to case, names exactly, and the first part that fits either way wins, so an
    // earlier part's name beats a later part's id.
    const std::string want = bare_id(ref);
    for (int i = 0; i < pbuf_size(container->parts); i++) {
        auto *p = (mimepart_t *)pbuf_getat(container->parts, i);
        if (p->id != nullptr && strcasecmp(bare_id(p->id).c_str(), want.c_str()) == 0)
            return p;
        if (byname && p->name != nullptr && strcmp(p->name, want.c_str()) == 0)
            return p;
    }
    return nullptr;
}

// A null container, a leaf or an index past the end gives null, so callers may ask for a part
// before they know that it exists. The index must not be negative.
mimepart_t *subpart(const mimepart_t *container, int i)
{
    if (container == nullptr || container->parts == nullptr || i >= pbuf_size(container->parts))
        return nullptr;
    return (mimepart_t *)pbuf_getat(container->parts, i);
}

int nsubparts(const mimepart_t *part)
{
    return part != nullptr && part->parts != nullptr ? pbuf_size(part->parts) : 0;
}

// The request's header field name, ": ", the value, an empty line, the body and CR LF:
// the MIME entity that the HTTP request carried.
void rebuild_entity(vbuf_t *out, const rfc822_headerfield_t *ct, const char *body, int len)
{
    // The Content-Type has to go back in front because its boundary parameter is what lets
    // mime_parse2 split the body.
    vbuf_appendbuf(out, &ct->key);
    vbuf_append(out, ": ");
    vbuf_appendbuf(out, &ct->value);
    vbuf_append(out, "\r\n\r\n");
    vbuf_append2(out, body, len);
    vbuf_append(out, "\r\n");
}

// The content of a submission as the entry's MMS body: the container's parts, or a single
// leaf on its own.
void store_body(mimepart_t *content, QE *qe)
{
    if (content->parts != nullptr) {
        mms_encodebody(content->parts, qe);
        return;
    }
    pbuf_t one;
    // The content still belongs to its container, so the list is set up with PBUF_NOFREE: it lends
    // the leaf to mms_encodebody, and destroying the list must not free it.
    pbuf_init(&one, 1, 1, PBUF_NOFREE);
    pbuf_append(&one, content);
    mms_encodebody(&one, qe);
    pbuf_destroy(&one);
}

// A push that names a report URL thereby asks for a report, so the request flag and the address
// are set together. Without a URL neither option is touched.
void set_dlrurl(QE *qe, const parseinfo_t *st)
{
    if (qe == nullptr || st->dlrurl == nullptr)
        return;
    qe_option_replaceint(qe, MGP_KEY_DLR, 1);
    qe_option_replace(qe, MGP_KEY_DLRADDRESS, st->dlrurl);
}

} // namespace

// Rebuilds the MIME entity from the HTTP request, has it split and hands it to mms_decodesoap. The
// HTTP status is 200 even for a refused document, since the verdict travels in mm7status. That is
// written only on failure, so the caller has to preset it. A returned record belongs to the
// caller.
mms_t *mm7_decode(connectorchild_t *cc, http_request_t *req, QE *qe, int *mm7status,
                  char **mm7version)
{
    static const char fn[] = "mm7_decode";
    req->status = 200;
    // A missing SOAPAction is only worth a warning, because nothing below depends on it.
    if (rfc822_findheader(req->headers, "SOAPAction") == nullptr)
        CCLOG(cc, XLOG_WARNING, "%s: %s Missing SOAPAction: header\n", fn, nameno(cc));
    const rfc822_headerfield_t *ct = rfc822_findheader(req->headers, "Content-Type");
    // Without the type there is no boundary to split the body by, so this header is required.
    if (ct == nullptr) {
        CCLOG(cc, XLOG_ERROR, "%s: %s Missing Content-Type: header\n", fn, nameno(cc));
        *mm7status = 2004;
        return nullptr;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s Got Content-Type %s\n", fn, nameno(cc), vbuf_tostring(&ct->value));
    vbuf_t entity;
    // Room for the body plus 512 bytes for the header line and the line ends around it.
    vbuf_init3(&entity, (int)req->data.len + 512, 4096);
    rebuild_entity(&entity, ct, vbuf_notnull(&req->data), (int)req->data.len);
    mimemail_t *mail = mime_parse2(&entity, 0, MGP_MSGTYPE_MMS, 0, 0, nullptr, 0);
    vbuf_freeptr(&entity);
    if (mail == nullptr) {
        CCLOG(cc, XLOG_ERROR, "%s: %s Failed parsing SOAP contents\n", fn, nameno(cc));
        *mm7status = 2004;
        return nullptr;
    }
    mms_t *mms = mms_decodesoap(cc, qe, mail, mm7status, mm7version);
    mimemail_free(mail);
    CCLOG(cc, XLOG_INFO, "%s: %s Got Transaction ID <%s>, mms version %s at %p, mms->body at %p\n",
          fn, nameno(cc), mms != nullptr && mms->transactionid != nullptr ? mms->transactionid : "",
          *mm7version != nullptr ? *mm7version : "unknown", (void *)mms,
          mms != nullptr ? (void *)&mms->body : nullptr);
    return mms;
}

// Reads the SOAP part, finds the content part it refers to and stores that on the entry. Content
// is looked for with message types 128 and 135 only; another document that parses gives a record
// of type -1 with status 4003, and one that fails to parse gives null. A submission whose content
// is missing still returns its record, with 2007 in mm7status, so callers must check the status
// and not just the pointer.
mms_t *mms_decodesoap(connectorchild_t *cc, QE *qe, mimemail_t *mail, int *mm7status,
                      char **mm7version)
{
    static const char fn[] = "mms_decodesoap";
    const int nparts = mail->parts != nullptr ? pbuf_size(mail->parts) : 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s SOAP body has %d parts\n", fn, nameno(cc), nparts);
    // Has to come before the extraction below, which needs at least one part.
    if (nparts == 0) {
        *mm7status = 2007;
        return nullptr;
    }
    // The container leaves the mail here and belongs to this function, so each way out from now on
    // has to free it; the caller's mimemail_free no longer reaches it.
    auto *container = (mimepart_t *)pbuf_extractfirst(mail->parts);
    CCLOG(cc, XLOG_DEBUG, "%s: %s MIME body '%s' has %d parts, start=%s, type=%s\n", fn,
          nameno(cc), container->content_type != nullptr ? container->content_type : "",
          nsubparts(container), container->related_start != nullptr ? container->related_start : "",
          container->related_type != nullptr ? container->related_type : "");
    // A multipart/related may name its root in the start parameter, which is matched against
    // content ids only; without the parameter the first part is the root. A start that matches no
    // part is an error and does not fall back to the first one.
    const mimepart_t *soap = container->related_start != nullptr
                                 ? find_subpart(container, container->related_start, false)
                                 : subpart(container, 0);
    if (soap == nullptr || soap->body == nullptr) {
        CCLOG(cc, XLOG_ERROR, "%s: %s Can't find start entity %s\n", fn, nameno(cc),
              container->related_start != nullptr ? container->related_start : "");
        *mm7status = 2004;
        mimemail_freepart(container);
        return nullptr;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s Parsing SOAP message:\n%.*s\n", fn, nameno(cc),
          (int)soap->body->len, vbuf_notnull(soap->body));
    parseinfo_t st;
    parseinfo_init(&st, qe);
    int rc = mms_parse_xml(vbuf_notnull(soap->body), (int)soap->body->len, &st);
    // The version string changes owner: the caller's old one is freed and st lets go of the new
    // one. This happens before rc is looked at, so the caller has the sender's version even when
    // the document is refused.
    kax_free(*mm7version);
    *mm7version = st.mm7version;
    st.mm7version = nullptr;
    mms_t *mms = st.mms;
    // The parser's own status comes first, and 2007 stands in when it set none. The partly filled
    // record is dropped, so the caller sees null.
    if (rc != 0) {
        *mm7status = st.mm7status != 0 ? st.mm7status : 2007;
        mms_destroy(mms);
        mms = nullptr;
    } else if (mms != nullptr && (mms->messagetype == 128 || mms->messagetype == 135)) {
        mimepart_t *content = nullptr;
        // The content id is preferred, and a part is accepted by its name only when no id was
        // given. With neither, a container of exactly two parts leaves no doubt: the content is
        // the one that is not the SOAP part. With three parts and no reference the content counts
        // as missing.
        const char *ref = st.contentid != nullptr ? st.contentid : st.contentname;
        if (ref != nullptr)
            content = find_subpart(container, ref, st.contentid == nullptr);
        else if (nsubparts(container) == 2)
            content = subpart(container, subpart(container, 0) == soap ? 1 : 0);
        if (content != nullptr) {
            // Without an entry the submission is still decoded and checked, but nothing is stored.
            if (qe != nullptr)
                store_body(content, qe);
            CCLOG(cc, XLOG_DEBUG, "%s: %s Saving transaction id <%s>\n", fn, nameno(cc),
                  mms->transactionid != nullptr ? mms->transactionid : "");
        } else {
            if (ref != nullptr)
                CCLOG(cc, XLOG_ERROR, "%s: %s Can't find mms entity %s\n", fn, nameno(cc), ref);
            else
                CCLOG(cc, XLOG_ERROR, "%s: %s Didn't find any mms contents\n", fn, nameno(cc));
            *mm7status = 2007;
        }
    } else {
        // A reply, a fault or an unknown request: a record for the error answer.
        if (mms == nullptr) {
            // The transaction id moves into the new record so that the error answer can refer to
            // it, and st gives it up to leave a single owner.
            mms = mms_create();
            mms->qe = qe;
            mms->transactionid = st.transactionid;
            st.transactionid = nullptr;
        }
        // Whatever else the document was (a PAP push included), it is nothing this
        // connector takes.
        mms->messagetype = -1;
        *mm7status = 4003;
    }
    // The cleanup waits until here because ref points into st, and soap and content point into the
    // container.
    kax_free(st.href);
    kax_free(st.messageid);
    parseinfo_cleanup(&st);
    mimemail_freepart(container);
    return mms;
}

// The PAP counterpart of mm7_decode, with an HTTP status of 202 whatever the outcome, which is
// reported in papstatus. Body and type are passed on as they came, since mms_decodepap builds a
// MIME entity only when the body is not bare XML.
mms_t *pap_decode(connectorchild_t *cc, http_request_t *req, QE *qe, int *papstatus)
{
    static const char fn[] = "pap_decode";
    req->status = 202;
    const rfc822_headerfield_t *ct = rfc822_findheader(req->headers, "Content-Type");
    if (ct == nullptr) {
        CCLOG(cc, XLOG_ERROR, "%s: %s Missing Content-Type: header\n", fn, nameno(cc));
        *papstatus = 2000;
        return nullptr;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s Got Content-Type %s\n", fn, nameno(cc), vbuf_tostring(&ct->value));
    mms_t *mms = mms_decodepap(cc, qe, vbuf_tostring(&ct->value), vbuf_notnull(&req->data),
                               (int)req->data.len, papstatus);
    CCLOG(cc, XLOG_INFO, "%s: %s Got Transaction ID <%s>\n", fn, nameno(cc),
          mms != nullptr && mms->transactionid != nullptr ? mms->transactionid : "");
    return mms;
}

// Finds the control document, which is the whole body or the first part of a multipart, and lets
// its message type decide what becomes of the second part. Once that document is found papstatus
// is 1000, and a later check that fails overwrites it. The record belongs to the caller; null
// means that the document was refused.
mms_t *mms_decodepap(connectorchild_t *cc, QE *qe, const char *contenttype, const char *body,
                     int len, int *papstatus)
{
    static const char fn[] = "mms_decodepap";
    mimemail_t *mail = nullptr;
    mimepart_t *content = nullptr;
    const char *doc = body;
    int doclen = len;
    // The type may carry parameters ("application/xml; charset=utf-8").
    std::string mainvalue = contenttype != nullptr ? contenttype : "";
    // Without a semicolon find returns npos and substr takes the whole text, so a type with and
    // without parameters works alike.
    mainvalue = mainvalue.substr(0, mainvalue.find(';'));
    // A blank in front of the semicolon would make the comparison below fail.
    while (!mainvalue.empty() && (mainvalue.back() == ' ' || mainvalue.back() == '\t'))
        mainvalue.pop_back();
    // Bare XML is itself the control document, so doc keeps pointing into the caller's body and
    // content stays null. Another type is taken for a multipart and goes through the MIME parser.
    if (strcasecmp(mainvalue.c_str(), "application/xml") != 0) {
        vbuf_t entity;
        vbuf_init3(&entity, 32768, 32768);
        vbuf_append(&entity, "Content-Type: ");
        vbuf_append(&entity, contenttype != nullptr ? contenttype : "");
        vbuf_append(&entity, "\r\n\r\n");
        vbuf_append2(&entity, body, len);
        vbuf_append(&entity, "\r\n");
        mail = mime_parse2(&entity, 0, MGP_MSGTYPE_MMS, 0, 0, nullptr, 0);
        vbuf_freeptr(&entity);
        // The failures of this block share one exit at its end, which sets 2000 and frees the
        // mail.
        const char *failure = nullptr;
        const mimepart_t *container = nullptr, *control = nullptr;
        if (mail == nullptr) {
            failure = "Failed parsing PAP contents";
        } else if (mail->parts == nullptr || pbuf_size(mail->parts) == 0) {
            failure = "Can't find any contents at all";
        } else {
            // Borrowed from the mail and not extracted as in mms_decodesoap, so the mail has to
            // live as long as doc and content are in use.
            container = (const mimepart_t *)pbuf_getat(mail->parts, 0);
            CCLOG(cc, XLOG_DEBUG,
                  "%s: %s MIME body '%s' with type %s in charset %d has %d parts, start=%s, type=%s\n",
                  fn, nameno(cc), container->name != nullptr ? container->name : "",
                  container->content_type != nullptr ? container->content_type : "",
                  container->charset, nsubparts(container),
                  container->related_start != nullptr ? container->related_start : "",
                  container->related_type != nullptr ? container->related_type : "");
            // PAP fixes the order, control document first and content second, so the start
            // parameter is logged but not used to find a part.
            control = subpart(container, 0);
            if (control == nullptr)
                failure = "Can't find any sub entities";
        }
        // An earlier failure has to be ruled out first, since control is null after one.
        if (failure == nullptr &&
            (control->content_type == nullptr || strcmp(control->content_type, "application/xml") != 0 ||
             control->body == nullptr)) {
            CCLOG(cc, XLOG_ERROR, "%s: %s First part is %s, not application/xml\n", fn, nameno(cc),
                  control->content_type != nullptr ? control->content_type : "");
            failure = "";
        }
        if (failure != nullptr) {
            if (*failure != '\0')
                CCLOG(cc, XLOG_ERROR, "%s: %s %s\n", fn, nameno(cc), failure);
            *papstatus = 2000;
            mimemail_free(mail);
            return nullptr;
        }
        doc = vbuf_notnull(control->body);
        doclen = (int)control->body->len;
        content = subpart(container, 1);
    }

    *papstatus = 1000;
    CCLOG(cc, XLOG_DEBUG, "%s: %s Parsing PAP xml:\n%.*s\n", fn, nameno(cc), doclen, doc);
    parseinfo_t st;
    parseinfo_init(&st, qe);
    int rc = mms_parse_xml(doc, doclen, &st);
    // The version is judged before rc, so a 2.1 document gets 3002 even if the parser also failed
    // on it. Version 2.0 and lower ones pass.
    if (st.papmajor > 2 || (st.papmajor == 2 && st.papminor > 0)) {
        CCLOG(cc, XLOG_ERROR, "%s: %s got PAP version %d.%d, but we only support 2.0\n", fn,
              nameno(cc), st.papmajor, st.papminor);
        st.papstatus = 3002;
        rc = -1;
    } else if (rc == 0 && st.mms == nullptr && st.messagetype >= PAP_PUSH_MESSAGE) {
        // Cancel, status and capability queries carry nothing the reader keeps: a bare
        // record lets the server answer them in their own kind.
        st.mms = mms_create();
        st.mms->qe = qe;
    } else if (rc == 0 && st.mms == nullptr) {
        // The document parsed but left no record, and it is none of the PAP messages that can do
        // without one.
        st.papstatus = 2000;
        rc = -1;
    }
    // From here on rc is nonzero whenever mms is null, as the branches above either made a record
    // or set rc. The code after the rc test relies on this and uses mms unchecked.
    mms_t *mms = st.mms;
    if (mms != nullptr) {
        mms->papmajor = st.papmajor;
        mms->papminor = st.papminor;
    }
    if (rc != 0) {
        CCLOG(cc, XLOG_ERROR, "%s: %s could not parse the PAP XML: %s\n", fn, nameno(cc),
              log_excerpt(doc, doclen).c_str());
        *papstatus = st.papstatus != 0 ? st.papstatus : 2000;
        mms_destroy(mms);
        mms = nullptr;
    } else if (st.messagetype == PAP_PUSH_MESSAGE && content != nullptr) {
        // The result is an MMS_BODY_ kind or an MM1 message type, which is why one switch holds
        // both. The call can also change mms: for an MM1 part it resets messagetype and decodes
        // the part's headers into the record.
        int type = mms_bodytype(content, mms);
        switch (type) {
        case MMS_BODY_MULTIPART:
            CCLOG(cc, XLOG_DEBUG, "%s: %s checking part headers at %p\n", fn, nameno(cc),
                  (void *)content);
            // The type so far is saved before the next line overwrites it, so these two lines may
            // not be swapped. The part's own headers are decoded into the record after that.
            mms->transporttype = mms->messagetype;
            mms->messagetype = PAP_PUSH_MESSAGE;
            pbuf_foreach(content->headers, mms_decodeheader, mms);
            if (qe != nullptr)
                store_body(content, qe);
            CCLOG(cc, XLOG_INFO, "%s: %s saving transaction id <%s>\n", fn, nameno(cc),
                  mms->transactionid != nullptr ? mms->transactionid : "");
            set_dlrurl(qe, &st);
            break;
        case MMS_M_NOTIFICATION_IND:
        case MMS_M_DELIVERY_IND:
            CCLOG(cc, XLOG_INFO, "%s: %s got mm1 encoded indication\n", fn, nameno(cc));
            // A ready MM1 message needs no encoding: its bytes become MESSAGE unchanged, and the
            // record takes the message's own type.
            mms->messagetype = type;
            if (qe != nullptr && content->body != nullptr)
                qe_option_replace2(qe, MGP_KEY_MESSAGE, vbuf_notnull(content->body),
                                   (int)content->body->len);
            set_dlrurl(qe, &st);
            break;
        case MMS_BODY_SL:
        case MMS_BODY_SI:
        case MMS_BODY_PROVISIONING:
            mms->messagetype = PAP_PUSH_MESSAGE;
            // These documents need an entry, as mms_parse_wap also fails when qe is null. The
            // record is still returned then, with type -1 to mark the refusal.
            if (mms_parse_wap(cc, qe, content) != 0) {
                *papstatus = 2000;
                mms->messagetype = -1;
            }
            break;
        default:
            // An error status is set only when no type was found at all; for another MM1 type
            // papstatus stays 1000 and messagetype tells the caller what came.
            if (type == -1) {
                CCLOG(cc, XLOG_ERROR, "%s: %s can't find mms entity\n", fn, nameno(cc));
                *papstatus = 2000;
            }
            CCLOG(cc, XLOG_ERROR, "%s: %s got unsupported message type %02x\n", fn, nameno(cc), type);
            mms->messagetype = type;
            break;
        }
    } else if (st.messagetype == PAP_PUSH_MESSAGE) {
        // A push without a second part still comes back as a push with status 1000, but no content
        // is stored here.
        mms->messagetype = PAP_PUSH_MESSAGE;
    } else if (st.messagetype == PAP_RESULTNOTIFICATION_MESSAGE) {
        mms->messagetype = PAP_RESULTNOTIFICATION_MESSAGE;
    } else {
        // An MM7 envelope, SI or SL read as the control document is no PAP request.
        mms->messagetype = st.messagetype >= PAP_PUSH_MESSAGE ? st.messagetype : -1;
        *papstatus = 3001;
    }
    kax_free(st.href);
    kax_free(st.messageid);
    // Nobody takes the MM7 version on this path, so unlike in mms_decodesoap it is freed.
    kax_free(st.mm7version);
    parseinfo_cleanup(&st);
    // Has to come after the last use of doc and content, which point into the mail. For a bare XML
    // body the mail is null here.
    mimemail_free(mail);
    return mms;
}

// Classifies a part by its content type, and an MM1 message by its type byte. It is more than a
// query: the MM1 case writes to mms, which must not be null there. A missing part or an unknown
// type gives -1.
int mms_bodytype(const mimepart_t *part, mms_t *mms)
{
    static const char fn[] = "mms_bodytype";
    if (part == nullptr) {
        xlog(XLOG_DEBUG, "%s:%d: No\n", fn, __LINE__);
        return -1;
    }
    const char *type = part->content_type != nullptr ? part->content_type : "";
    static const char *const multiparts[] = {
        "application/vnd.wap.multipart.mixed", "application/vnd.wap.multipart.related",
        "multipart/mixed", "multipart/related"};
    for (const char *m : multiparts)
        if (strcasecmp(type, m) == 0) {
            xlog(XLOG_DEBUG, "%s:%d: SendReq\n", fn, __LINE__);
            return MMS_BODY_MULTIPART;
        }
    if (strcasecmp(type, "application/vnd.wap.mms-message") == 0) {
        // Reset first, so that a part without a type header yields -1 and not the value left from
        // the control document.
        mms->messagetype = -1;
        pbuf_foreach(part->headers, mms_decodeheader, mms);
        const vbuf_t *b = part->body;
        // An MM1 PDU opens with its message type field, so byte 0 is 8C and byte 1 the type, for
        // instance 82 for M-Notification.ind. A body of this form outranks the type in the part
        // headers, which is used only when the test fails.
        if (b != nullptr && b->len >= 2 && (unsigned char)b->ptr[0] == (0x80 | MMS_FN_MESSAGE_TYPE)) {
            xlog(XLOG_DEBUG, "%s:%d: MM1 PDU of type %02x\n", fn, __LINE__,
                 (unsigned char)b->ptr[1]);
            return (unsigned char)b->ptr[1];
        }
        xlog(XLOG_DEBUG, "%s:%d: MM1 headers of type %d\n", fn, __LINE__, mms->messagetype);
        return mms->messagetype;
    }
    if (strcasecmp(type, "text/vnd.wap.si") == 0) {
        xlog(XLOG_DEBUG, "%s:%d: SI, body=%p\n", fn, __LINE__, (void *)part->body);
        return MMS_BODY_SI;
    }
    if (strcasecmp(type, "text/vnd.wap.sl") == 0) {
        xlog(XLOG_DEBUG, "%s:%d: SL, body=%p\n", fn, __LINE__, (void *)part->body);
        return MMS_BODY_SL;
    }
    if (strcasecmp(type, "application/vnd.wap.connectivity-wbxml") == 0 ||
        strcasecmp(type, "application/x-wap-prov.browser-settings") == 0) {
        xlog(XLOG_DEBUG, "%s:%d: provisioning, body=%p\n", fn, __LINE__, (void *)part->body);
        return MMS_BODY_PROVISIONING;
    }
    xlog(XLOG_DEBUG, "%s:%d: No, content-type=%s\n", fn, __LINE__, type);
    return -1;
}

// Compiles an SI, SL or provisioning document into a binary push and stores it as the entry's
// MESSAGE, which turns the entry into a WAP push. The checks that return -1 come before the entry
// is changed, so a refused document leaves it as it was.
int mms_parse_wap(connectorchild_t *cc, QE *qe, const mimepart_t *part)
{
    static const char fn[] = "mms_parse_wap";
    if (qe == nullptr || part == nullptr || part->body == nullptr)
        return -1;
    wsp_t *wsp = wsp_parsexml(part->body);
    if (wsp == nullptr) {
        CCLOG(cc, XLOG_ERROR, "%s: %s XML parse failed for this data: %s\n", fn, nameno(cc),
              log_excerpt(vbuf_notnull(part->body), (int)part->body->len).c_str());
        return -1;
    }
    const char *type = part->content_type != nullptr ? part->content_type : "";
    if (strcmp(type, "application/x-wap-prov.browser-settings") == 0) {
        qe_option_replaceint(qe, MGP_KEY_DESTPORT, 49999);
        // Setting both values by hand lets browser settings pass the test for a known document
        // type below.
        wsp->wellknown_contenttype = 1;
        wsp->publicid_token = 1;
        // Cutting the buffer at its own start empties it, so the append replaces the content type
        // that the parser had chosen.
        vbuf_truncateat(&wsp->contenttype, wsp->contenttype.ptr);
        vbuf_append(&wsp->contenttype, type);
    }
    if (wsp->wellknown_contenttype == 0) {
        // Without a known public id no code table fits: the push would carry no document.
        CCLOG(cc, XLOG_ERROR, "%s: %s push document of no known document type\n", fn, nameno(cc));
        wsp_free(wsp);
        return -1;
    }
    qe_option_replaceint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_WAPPUSH);
    // Connectivity documents get a source port, and the other types get a charset parameter
    // instead.
    if (strcmp(type, "application/vnd.wap.connectivity-wbxml") == 0)
        qe_option_replaceint(qe, MGP_KEY_SOURCEPORT, 2948);
    else
        vbuf_append2(&wsp->contenttype_params, "\x81\xEA", 2); // charset UTF-8
    // The entry needs its id before qe_id_i reads it, and the transaction id taken from it has to
    // be in place before wsp_compile writes the push.
    qe_db_getid(qe);
    wsp->transactionid = (int)qe_id_i(qe);
    vbuf_t pdu;
    vbuf_init0(&pdu);
    wsp_compile(wsp, &pdu);
    qe_option_replace2(qe, MGP_KEY_MESSAGE, vbuf_notnull(&pdu), vbuf_length(&pdu));
    vbuf_freeptr(&pdu);
    wsp_free(wsp);
    return 0;
}
