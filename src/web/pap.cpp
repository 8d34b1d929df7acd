// WAP PAP documents written as text, and the reading of PAP, SI and SL documents.
#include "web/pap.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <strings.h>

#include "connector/ccdlr.h"
#include "connector/cccharset.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/protocol.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "web/mime.h"
#include "web/mms.h"
#include "web/rfc822.h"
#include "web/xmltime.h"

namespace {

struct status_text_t {
    int code;
    const char *text;
};

// pap_getstatustext searches this table from the top. It copies into 40-byte buffers, so a text
// may have at most 39 characters; the longest here has 34.
const status_text_t status_texts[] = {
    {1000, "Ok"},
    {1001, "Accepted"},
    {2000, "Bad Request"},
    {2001, "Forbidden"},
    {2002, "Address Error"},
    {2003, "Address Not Found"},
    {2004, "Pushid Not Found"},
    {2005, "Capabilities Mismatch"},
    {2006, "Required Capabilites Not Supported"},
    {2007, "Duplicate Pushid"},
    {2008, "Cancellation Not Possible"},
    {3000, "Internal Server Error"},
    {3001, "Not Implemented"},
    {3002, "Version Not Supported"},
    {3003, "Not Possible"},
    {3004, "Capabilites Matching Not Supported"},
    {3005, "Multiple Addresses Not Supported"},
    {3006, "Transformation Failure"},
    {3007, "Delivery Method Not Possible"},
    {3008, "Capabilities Not Available"},
    {3009, "Network Not Available"},
    {3010, "Bearer Not Available"},
    {3011, "Replacement Not Supported"},
    {4000, "Service Failure"},
    {4001, "Service Unavailable"},
    {5000, "Mobile Client Aborted"},
};

const char pap10_doctype[] =
    "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\" "
    "\"http://www.wapforum.org/DTD/pap_1.0.dtd\">\n";

// name="escaped value"
void attribute(vbuf_t *out, const char *name, const char *value)
{
    // The leading space lets a call follow straight after an element name or another attribute.
    // Callers must therefore leave the start tag open and close it themselves after the last
    // attribute.
    vbuf_append(out, " ");
    vbuf_append(out, name);
    vbuf_append(out, "=\"");
    vbuf_appendcdata(out, value);
    vbuf_append(out, "\"");
}

// Appends t in UTC as a PAP timestamp; t = 0 gives 1970-01-01T00:00:00Z. push_message uses it for
// delivery times and mms_encodepap for the Date header.
void utc_time(vbuf_t *out, time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    vbuf_append(out, buf);
}

// Writes a delivery report as a bare XML document with its own Content-Type header, without the
// multipart wrapping that mms_encodepap builds for a push.
void result_notification(vbuf_t *headers, vbuf_t *body, QE *qe)
{
    // Indexed by the entry's status value, so the order of the rows matters. Status 5 gives code
    // 2001 with state "expired", and status 8 gives 1001 with "pending".
    static const struct {
        int code;
        const char *state;
    } states[12] = {
        {2001, "undeliverable"}, {1000, "delivered"}, {1001, "pending"}, {2000, "rejected"},
        {2001, "aborted"},       {2001, "expired"},   {2001, "rejected"}, {2001, "aborted"},
        {1001, "pending"},       {2000, "undeliverable"}, {1001, "pending"},
        {2001, "undeliverable"},
    };
    int status = qe_option_getint(qe, MGP_KEY_STATUS, 0);
    // Keeps the index inside the 12 rows. A status of 12 or -1 is reported like status 0, as
    // "undeliverable" with code 2001.
    if (status < 0 || status > 11)
        status = 0;
    vbuf_append(headers, "Content-Type: application/xml\r\n");
    vbuf_append(body, "<?xml version=\"1.0\"?>\n");
    vbuf_append(body, pap10_doctype);
    vbuf_append(body, "<pap product-name=\"ZOV\">\n<resultnotification-message");
    // Prefers the message id stored with the entry, and falls back to the entry's own id so that
    // push-id is written either way.
    const char *pushid = qe_option_get(qe, MGP_KEY_MESSAGEIDIN);
    attribute(body, "push-id", pushid != nullptr ? pushid : qe_id_s(qe));
    char code[16];
    snprintf(code, sizeof(code), "%d", states[status].code);
    attribute(body, "code", code);
    attribute(body, "message-state", states[status].state);
    vbuf_append(body, ">\n <address");
    // The address element is written even without a destination; its value is then empty.
    const char *dest = qe_option_get(qe, MGP_KEY_DESTADDR);
    attribute(body, "address-value", dest != nullptr ? dest : "");
    vbuf_append(body, "/>\n <quality-of-service priority=\"medium\" delivery-method=\"unconfirmed\"/>\n"
                      "</resultnotification-message>\n</pap>");
}

// <address address-value="..."/> with the address type PAP asks for.
void push_address(vbuf_t *doc, const char *dest)
{
    vbuf_append(doc, " <address address-value=\"");
    // The address and its type suffix are put together in a temporary buffer first, so that both
    // pass through the same escaping append on their way into the attribute.
    vbuf_t addr;
    vbuf_init0(&addr);
    mms_ensureaddrtype(&addr, dest);
    vbuf_appendcdatabuf(doc, &addr);
    vbuf_freeptr(&addr);
    vbuf_append(doc, "\"/>\n");
}

// Writes one push-message element for the entry. cc may be null; the validity time then comes from
// the entry alone and no delivery notification is requested.
void push_message(vbuf_t *doc, connectorchild_t *cc, QE *qe, const char *dest)
{
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    vbuf_append(doc, "<push-message");
    attribute(doc, "push-id", qe_id_s(qe));
    int vp = c != nullptr ? connector_get_vp(c, qe) : qe_option_getint(qe, MGP_KEY_VP, CONNECTOR_VP_NOT_SET);
    // vp is a number of seconds from now, while PAP wants an absolute time. With vp 3600 at
    // 12:00:00Z the attribute says 13:00:00Z; a vp of 0 gives the current time, and a negative or
    // unset one leaves the attribute out.
    if (vp >= 0 && vp != CONNECTOR_VP_NOT_SET) {
        vbuf_append(doc, " deliver-before-timestamp=\"");
        utc_time(doc, xgetsecs2("mms_encodepap") + vp);
        vbuf_append(doc, "\"");
    }
    time_t deltime = qe_option_gettime(qe, MGP_KEY_DELTIME, -1);
    // Unlike vp, deltime is already an absolute time and is written as it stands. The default of
    // -1 fails the test, so an entry without one gets no attribute. A connector with
    // CONNECTOR_FLAG_USEDELTIME also suppresses it.
    if ((c == nullptr || (c->flags & CONNECTOR_FLAG_USEDELTIME) == 0) && deltime > 0) {
        vbuf_append(doc, " deliver-after-timestamp=\"");
        utc_time(doc, deltime);
        vbuf_append(doc, "\"");
    }
    // Notification is asked for only when connector_dlrvalue gives a positive value. The entry's
    // own address goes before the connector's, and without either the attribute is left out.
    if (cc != nullptr && connector_dlrvalue(cc, qe, nullptr, nullptr) > 0) {
        const char *to = qe_option_get(qe, MGP_KEY_DLRADDRESS);
        if (to == nullptr && c != nullptr)
            to = connector_option_get(c, MGP_KEY_DLRADDRESS);
        if (to != nullptr)
            attribute(doc, "ppg-notify-requested-to", to);
    }
    vbuf_append(doc, ">\n");
    push_address(doc, dest);
    // One entry for several recipients carries the others as extra destinations: the push
    // goes to each, or the proxy would deliver to the first alone.
    for (int i = 0; i < mgp_oh_noptions(qe->oh); i++) {
        auto *o = mgp_oh_at(qe->oh, i);
        // Deleted options can still be in the list, so they are skipped here together with options
        // of other kinds.
        if (o == nullptr || o->key != MGP_KEY_EXTRA_DESTADDR || mgp_option_isdeleted(o))
            continue;
        int len = 0;
        const char *v = mgp_option_get2(o, &len);
        // The option value comes with a length, so it is copied into a string to give push_address
        // the terminated text it expects.
        if (v != nullptr && len > 0)
            push_address(doc, std::string(v, (size_t)len).c_str());
    }
    // The index is the entry's priority value: 0 is medium, 1 high and 2 low. A value outside that
    // range gives an empty priority attribute.
    static const char *const priorities[3] = {"medium", "high", "low"};
    int prio = qe_option_getint(qe, MGP_KEY_PRIORITY, 0);
    vbuf_append(doc, " <quality-of-service priority=\"");
    vbuf_append(doc, prio >= 0 && prio <= 2 ? priorities[prio] : "");
    vbuf_append(doc, "\" delivery-method=\"unconfirmed\"/>\n</push-message>\n");
}

// Appends a heap-allocated header field that holds its own copies of name and value, so callers
// may free their buffers at once. mms_encodepap keeps these in a PBUF_NOFREE list and releases the
// fields itself after encoding.
void add_header(pbuf_t *headers, const char *name, const char *value)
{
    auto *f = (rfc822_headerfield_t *)kax_calloc(1, sizeof(rfc822_headerfield_t));
    vbuf_init0(&f->key);
    vbuf_init0(&f->value);
    vbuf_append(&f->key, name);
    vbuf_append(&f->value, value);
    pbuf_append(headers, f);
}

} // namespace

// text must have room for 40 bytes, since that size is fixed in both snprintf calls. A code
// outside the table, such as 4999, gives "Error 4999, something".
void pap_getstatustext(int status, char *text)
{
    for (const auto &s : status_texts)
        if (s.code == status) {
            snprintf(text, 40, "%s", s.text);
            return;
        }
    snprintf(text, 40, "Error %d, something", status);
}

// Appends to out without clearing it first, so the caller supplies an initialised buffer. A null
// address appends nothing.
void mms_ensureaddrtype(vbuf_t *out, const char *address)
{
    if (address == nullptr)
        return;
    vbuf_append(out, address);
    // An address that already carries a type is kept as it is; otherwise a second suffix would be
    // added.
    if (strstr(address, "/TYPE") != nullptr)
        return;
    // The detected type picks the suffix. An e-mail address gets none, nor does an address of
    // another type that contains '@'. Whatever else is left is taken for a phone number and gets
    // PLMN.
    int type = 0, len = 0;
    mms_getaddrtype(address, &type, &len);
    if (type == MGP_ADDRTYPE_IPV4)
        vbuf_append(out, "/TYPE=IPV4");
    else if (type == MGP_ADDRTYPE_IPV6)
        vbuf_append(out, "/TYPE=IPV6");
    else if (type == MGP_ADDRTYPE_PN)
        vbuf_append(out, "/TYPE=PLMN");
    else if (type != MGP_ADDRTYPE_EMAIL && strchr(address, '@') == nullptr)
        vbuf_append(out, "/TYPE=PLMN");
}

// Builds a multipart/related body whose first part is the PAP control document and whose second is
// the MMS itself. Top-level headers go to headers and the content to body. The parts live on the
// stack and point at each other, so everything they refer to must stay valid until mime_encodepart
// returns.
void mms_encodepap(connectorchild_t *cc, vbuf_t *headers, vbuf_t *body, mms_t *mms,
                   const char *defaultboundary, const char *source, const char *dest)
{
    QE *qe = mms != nullptr ? mms->qe : nullptr;
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    // Message type 5 is a delivery report, which is sent as plain XML, so it leaves before any of
    // the multipart structures are set up.
    if (qe_option_getint(qe, MGP_KEY_MSGTYPE, 0) == 5) {
        result_notification(headers, body, qe);
        return;
    }
    bool ismms = mms != nullptr && qe_option_getint(qe, MGP_KEY_MSGTYPE, 0) == 7;
    vbuf_t boundary;
    vbuf_init0(&boundary);
    mms_set_boundary(&boundary, defaultboundary);

    vbuf_t *doc = vbuf_create(1024, 1024);
    vbuf_append(doc, "<?xml version=\"1.0\"?>\n");
    vbuf_append(doc, pap10_doctype);
    vbuf_append(doc, "<pap product-name=\"ZOV\">\n");
    // For other message types the pap element stays empty and no second part is added below.
    if (ismms)
        push_message(doc, cc, qe, dest);
    vbuf_append(doc, "</pap>\n");
    mimepart_t control{};
    control.content_type = xstrdup("application/xml");
    control.body = doc;

    pbuf_t children;
    // The list holds pointers to the local control and entity variables, so it must not free its
    // items.
    pbuf_init(&children, 2, 2, PBUF_NOFREE);
    pbuf_append(&children, &control);
    mimepart_t entity{};
    pbuf_t noparts;
    pbuf_init(&noparts, 1, 1, PBUF_NOFREE);
    if (ismms) {
        // The message may still hold only its binary form; it is parsed here because both the SMIL
        // search and the encoding need the parts.
        if (pbuf_size(mms->body.parts) == 0)
            mms_parse_binarybody(mms);
        // With a SMIL part the message is sent as related content that names that part as its
        // start. Without one it is sent as mixed, except on a CMGPAP connector, which gets
        // multipart/related.
        mimepart_t *smil = mime_findsmil(mms->body.parts);
        if (smil != nullptr) {
            entity.content_type = xstrdup("application/vnd.wap.multipart.related");
            entity.related_type = xstrdup("application/smil");
            entity.related_start = xstrdup(smil->name);
        } else {
            entity.content_type = xstrdup(c != nullptr && c->protocol == PROTOCOL_CMGPAP
                                              ? "multipart/related"
                                              : "application/vnd.wap.multipart.mixed");
        }
        // The parts are borrowed from the message and are not freed below. The empty local list
        // stands in when the message has none, so entity.parts is never null here.
        entity.parts = mms->body.parts != nullptr ? mms->body.parts : &noparts;
        entity.headers = pbuf_create(10, 10, PBUF_NOFREE);
        char version[16];
        // The high four bits hold the major version and the low four the minor one; masking with 7
        // drops the top bit. Both 0x12 and 0x92 give "1.2".
        snprintf(version, sizeof(version), "%d.%d", (mms->mmsversion >> 4) & 7, mms->mmsversion & 15);
        add_header(entity.headers, "Mime-Version", "1.0");
        add_header(entity.headers, "X-MMS-Message-Type", "m-send-req");
        add_header(entity.headers, "X-MMS-MMS-Version", version);
        add_header(entity.headers, "X-MMS-Transaction-ID", qe_id_s(qe));
        // A class of -1 means none was set, and the header is left out. The masks strip the top
        // bit and keep the index within 0 to 3, so 0x81 selects entry 1.
        if (mms->messageclass != -1)
            add_header(entity.headers, "X-MMS-Message-Class", mms_class[(mms->messageclass & 0x7F) & 3]);
        const char *subject = qe_option_get(qe, MGP_KEY_SUBJECT);
        if (subject != nullptr)
            add_header(entity.headers, "Subject", subject);
        if (source != nullptr && source[0] != '\0') {
            vbuf_t from;
            vbuf_init0(&from);
            mms_ensureaddrtype(&from, source);
            add_header(entity.headers, "From", vbuf_tostring(&from));
            vbuf_freeptr(&from);
        }
        // The real recipients are in the address elements of the control document, so the MMS
        // headers carry only this fixed text.
        add_header(entity.headers, "To", "Undisclosed-recipients");
        if (mms->date > 0) {
            vbuf_t date;
            vbuf_init0(&date);
            utc_time(&date, mms->date);
            add_header(entity.headers, "Date", vbuf_tostring(&date));
            vbuf_freeptr(&date);
        }
        pbuf_append(&children, &entity);
    }
    mimepart_t top{};
    top.content_type = xstrdup("multipart/related");
    top.related_type = xstrdup("application/xml");
    top.parts = &children;

    mimeinfo_t info;
    info.level = 0;
    info.headers = headers;
    info.vbuf = body;
    info.boundary = &boundary;
    info.cc = cc;
    mime_encodepart(&top, &info);

    // The list was created with PBUF_NOFREE, so each field and its two buffers are released by
    // hand, and only after encoding has read them.
    for (int i = 0; i < pbuf_size(entity.headers); i++) {
        auto *f = (rfc822_headerfield_t *)pbuf_getat(entity.headers, i);
        vbuf_freeptr(&f->key);
        vbuf_freeptr(&f->value);
        kax_free(f);
    }
    pbuf_free(entity.headers);
    pbuf_destroy(&children);
    pbuf_destroy(&noparts);
    vbuf_destroy(doc);
    // Only the strings owned by the parts are freed here. The control body was released through
    // doc, and the entity's parts may belong to the message.
    for (mimepart_t *p : {&control, &entity, &top}) {
        kax_free(p->content_type);
        kax_free(p->id);
        kax_free(p->related_type);
        kax_free(p->related_start);
    }
    vbuf_freeptr(&boundary);
}

// Appends a complete PAP answer to body. A push or cancel response carries its result in a child
// element, while the other kinds put code and desc on the response element itself.
void mms_encodepap_reply(connectorchild_t *cc, vbuf_t *body, int kind, int status, int major,
                         int minor, const char *pushid, const char *messageid)
{
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    CCLOG(cc, XLOG_DEBUG, "%s: %s paptype %02x, status %d, messageid %s\n", "mms_encodepap_reply",
          cc != nullptr ? cc->nameno : "", kind, status, messageid != nullptr ? messageid : "(null)");
    // The version appears twice, in the public identifier and in the DTD file name, so both must
    // come from the same string: 2 and 0 give "PAP 2.0" and "pap_2.0.dtd".
    char v[32];
    snprintf(v, sizeof(v), "%d.%d", major, minor);
    vbuf_append(body, "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP ");
    vbuf_append(body, v);
    vbuf_append(body, "//EN\" \"http://www.wapforum.org/DTD/pap_");
    vbuf_append(body, v);
    vbuf_append(body, ".dtd\">\n<pap product-name=\"ZOV\">\n<");
    // A kind outside this list is answered as a badmessage-response, which gets no push-id.
    const char *name = kind == PAP_PUSH_RESPONSE                 ? "push"
                       : kind == PAP_CANCEL_RESPONSE             ? "cancel"
                       : kind == PAP_RESULTNOTIFICATION_RESPONSE ? "resultnotification"
                       : kind == PAP_STATUSQUERY_RESPONSE        ? "statusquery"
                       : kind == PAP_CCQ_RESPONSE                ? "ccq"
                                                                 : "badmessage";
    vbuf_append(body, name);
    vbuf_append(body, "-response");
    bool nested = kind == PAP_PUSH_RESPONSE || kind == PAP_CANCEL_RESPONSE;
    if ((nested || kind == PAP_RESULTNOTIFICATION_RESPONSE) && pushid != nullptr)
        attribute(body, "push-id", pushid);
    // Closes the outer start tag and opens the result element, so the attributes that follow land
    // on the child. In the other case they continue on the response element, which is still open.
    if (nested) {
        vbuf_append(body, ">\n <");
        vbuf_append(body, kind == PAP_PUSH_RESPONSE ? "response-result" : "cancel-result");
    }
    // Only a success code in the 1000 range on a CMGPAP connector returns the message id.
    if (status >= 1000 && status <= 1999 && c != nullptr && c->protocol == PROTOCOL_CMGPAP &&
        messageid != nullptr)
        attribute(body, "message-id", messageid);
    char code[16], text[40];
    snprintf(code, sizeof(code), "%d", status);
    pap_getstatustext(status, text);
    attribute(body, "code", code);
    attribute(body, "desc", text);
    // Ends whichever element is open. For a push or cancel response that is the result child, and
    // the outer element is closed just below.
    vbuf_append(body, "/>\n");
    if (nested) {
        vbuf_append(body, "</");
        vbuf_append(body, name);
        vbuf_append(body, "-response>\n");
    }
    vbuf_append(body, "</pap>");
}

// ---- Reading ----

namespace {

// Returns a copy made with xstrdup, which the caller owns and releases with kax_free; the libxml2
// string needs xmlFree instead. The result is null when the attribute is missing, and an empty
// string when it is present but empty.
char *prop(const xmlNode *node, const char *name)
{
    xmlChar *v = xmlGetProp(node, (const xmlChar *)name);
    if (v == nullptr)
        return nullptr;
    char *copy = xstrdup((const char *)v);
    xmlFree(v);
    return copy;
}

bool named(const xmlNode *node, const char *name)
{
    return node != nullptr && node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, (const xmlChar *)name) == 0;
}

// Takes ownership of value and frees what the slot held before. A null value clears the slot, so a
// call with a missing attribute erases the old text.
void replace(char **slot, char *value)
{
    kax_free(*slot);
    *slot = value;
}

// Records the PAP code for the answer and returns -1, so that a reader can fail in one statement.
int papfail(parseinfo_t *st, int status)
{
    st->papstatus = status;
    return -1;
}

// Copies the result attributes into st. A missing one leaves the earlier value in place, while a
// code that is not a number becomes 0.
void read_result(const xmlNode *node, parseinfo_t *st)
{
    char *code = prop(node, "code");
    if (code != nullptr)
        st->papstatus = (int)strtol(code, nullptr, 10);
    kax_free(code);
    char *desc = prop(node, "desc");
    if (desc != nullptr)
        replace(&st->statustext, desc);
    char *id = prop(node, "message-id");
    if (id != nullptr)
        replace(&st->messageid, id);
}

// Adds one recipient to st->mms, so new_record must have run first. A missing address-value fails
// with 2000. "12345" becomes "12345/TYPE=PLMN"; a value with '@' or a type is kept.
int read_address(const xmlNode *node, parseinfo_t *st)
{
    char *v = prop(node, "address-value");
    if (v == nullptr) {
        xlog(XLOG_DEBUG2, "%s: Missing contents!\n", "mms_parse_xml");
        return papfail(st, 2000);
    }
    std::string a = v;
    kax_free(v);
    if (a.find('@') == std::string::npos && a.find("/TYPE=") == std::string::npos)
        a += "/TYPE=PLMN";
    mms_add_name(&st->mms->to, a.c_str(), (int)a.size());
    return 0;
}

mms_t *new_record(parseinfo_t *st, int msgtype)
{
    mms_t *mms = mms_create();
    mms->qe = st->qe;
    // The record is hung on st at once, so it can still be reached from there when a later step of
    // the reading fails.
    st->mms = mms;
    if (st->qe != nullptr)
        qe_option_replaceint(st->qe, MGP_KEY_MSGTYPE, msgtype);
    return mms;
}

// Reads a push into a new record. The refusals for replacement and progress notes come before the
// record is created; bad timestamps and addresses fail later and leave a partly filled record in
// st->mms.
int read_push(const xmlNode *node, parseinfo_t *st)
{
    static const char fn[] = "mms_parse_xml";
    if (xmlHasProp(node, (const xmlChar *)"replace-push-id") != nullptr)
        return papfail(st, 3011);
    char *notify = prop(node, "ppg-notify-requested-to");
    if (notify != nullptr) {
        xlog(XLOG_DEBUG, "%s: Got unsupported flag ppg-notify-requested-to\n", fn);
        // Although the log calls the flag unsupported, the address is kept in st->dlrurl, which
        // now owns the string.
        replace(&st->dlrurl, notify);
    }
    char *progress = prop(node, "progress-notes-requested");
    if (progress != nullptr) {
        xlog(XLOG_DEBUG, "%s: Got unsupported flag progress-notes-requested\n", fn);
        // Only "true", in upper or lower case, refuses the message with 3001; other values are
        // logged and the reading goes on.
        bool yes = strcasecmp(progress, "true") == 0;
        kax_free(progress);
        if (yes)
            return papfail(st, 3001);
    }
    mms_t *mms = new_record(st, 7);
    mms->messagetype = 0x90;
    xlog(XLOG_DEBUG, "X-MMS-Message-Type: %x\n", mms->messagetype);
    if (st->qe != nullptr)
        qe_option_replaceint(st->qe, MGP_KEY_MSGSUBTYPE, 0x80);
    replace(&mms->pushid, prop(node, "push-id"));
    char *before = prop(node, "deliver-before-timestamp");
    if (before != nullptr) {
        time_t t = xml_parse_time(before, st);
        kax_free(before);
        if (t <= 0)
            return papfail(st, 2000);
        // Turns the absolute deadline back into the relative validity that push_message starts
        // from. With now at 1000, a deadline of 4600 gives 3600 seconds, and one already past
        // gives 0.
        if (st->qe != nullptr)
            qe_option_replaceint(st->qe, MGP_KEY_VP, t > st->now ? (int32_t)(t - st->now) : 0);
    }
    char *after = prop(node, "deliver-after-timestamp");
    if (after != nullptr) {
        time_t t = xml_parse_time(after, st);
        kax_free(after);
        if (t <= 0)
            return papfail(st, 2000);
        if (st->qe != nullptr)
            qe_option_replacetime(st->qe, MGP_KEY_DELTIME, t);
        // This buffer serves the log line only; the entry stores the absolute time t.
        vbuf_t local;
        vbuf_init0(&local);
        calc_prototime(&local, t, -1, nullptr, 0);
        xlog(XLOG_DEBUG, "%s: Deliver after %s\n", fn, vbuf_tostring(&local));
        vbuf_freeptr(&local);
    }
    for (const xmlNode *c = node->children; c != nullptr; c = c->next) {
        if (named(c, "address")) {
            // The first bad address ends the reading, but the recipients added before it stay in
            // the record.
            if (read_address(c, st) < 0)
                return -1;
        } else if (named(c, "quality-of-service")) {
            // An unknown priority is ignored and leaves the record's priority unchanged.
            char *p = prop(c, "priority");
            if (p != nullptr) {
                if (strcasecmp(p, "high") == 0)
                    mms_setpriority(mms, 0x82);
                else if (strcasecmp(p, "medium") == 0 || strcasecmp(p, "normal") == 0)
                    mms_setpriority(mms, 0x81);
                else if (strcasecmp(p, "low") == 0)
                    mms_setpriority(mms, 0x80);
            }
            kax_free(p);
        }
    }
    return 0;
}

int read_notification(const xmlNode *node, parseinfo_t *st)
{
    // Several PAP states share one internal status: "timeout" counts as expired, and both
    // "aborted" and "cancelled" as canceled.
    static const struct {
        const char *name;
        int status;
    } states[] = {
        {"rejected", MGP_STATUS_REJECTED},   {"pending", MGP_STATUS_QUEUED},
        {"delivered", MGP_STATUS_DELIVERED}, {"undeliverable", MGP_STATUS_ORPHANED},
        {"expired", MGP_STATUS_EXPIRED},     {"aborted", MGP_STATUS_CANCELED},
        {"timeout", MGP_STATUS_EXPIRED},     {"cancelled", MGP_STATUS_CANCELED},
    };
    // The record must exist before the address loop below, because read_address adds to st->mms.
    mms_t *mms = new_record(st, 5);
    read_result(node, st);
    replace(&mms->pushid, prop(node, "push-id"));
    replace(&mms->from, prop(node, "sender-address"));
    char *state = prop(node, "message-state");
    if (state != nullptr) {
        // Set before the search, so that a state missing from the table ends as unknown. Without
        // the attribute the status stays as mms_create left it.
        mms->status = MGP_STATUS_UNKNOWN;
        for (const auto &s : states)
            if (strcasecmp(state, s.name) == 0)
                mms->status = s.status;
        kax_free(state);
    }
    for (const xmlNode *c = node->children; c != nullptr; c = c->next)
        if (named(c, "address") && read_address(c, st) < 0)
            return -1;
    return 0;
}

} // namespace

// Takes the version from the DTD's public identifier. Without an internal subset, or when the
// identifier does not contain " PAP ", the version in st is left untouched.
void pap_readversion(xmlDoc *doc, parseinfo_t *st)
{
    xmlDtd *dtd = xmlGetIntSubset(doc);
    if (dtd == nullptr || dtd->ExternalID == nullptr)
        return;
    const char *id = (const char *)dtd->ExternalID;
    if (strstr(id, " PAP ") == nullptr)
        return;
    // The test above guarantees a space, so strrchr cannot return null. From "-//WAPFORUM//DTD PAP
    // 1.0//EN" this leaves "1.0//EN"; atoi stops at the dot and gives major 1, and the text after
    // the dot gives minor 0.
    const char *v = strrchr(id, ' ') + 1;
    st->papmajor = atoi(v);
    const char *dot = strchr(v, '.');
    st->papminor = dot != nullptr ? atoi(dot + 1) : 0;
    xlog(XLOG_DEBUG, "%s: PAP Version %d.%d\n", "mms_parse_xml", st->papmajor, st->papminor);
}

// Walks the children of the pap element and hands each known one to its reader. Returns 0, or -1
// with st->papstatus set. If several known elements follow each other, the last one read decides
// st->messagetype.
int pap_parse(const xmlNode *root, parseinfo_t *st)
{
    static const char fn[] = "mms_parse_xml";
    char *product = prop(root, "product-name");
    if (product != nullptr)
        xlog(XLOG_DEBUG, "%s: Got pap.productname='%s'\n", fn, product);
    kax_free(product);
    // Marks that no known element has been seen yet; if it is still -1 after the loop, the
    // document is refused with 2000.
    st->messagetype = -1;
    for (const xmlNode *c = root->children; c != nullptr; c = c->next) {
        int rc = 0;
        if (named(c, "push-message")) {
            st->messagetype = PAP_PUSH_MESSAGE;
            rc = read_push(c, st);
        } else if (named(c, "push-response")) {
            st->messagetype = PAP_PUSH_RESPONSE;
            replace(&st->pushid, prop(c, "push-id"));
            // The push-id sits on the response itself but code and desc on its response-result
            // child, matching what mms_encodepap_reply writes. The badmessage and notification
            // responses carry them directly.
            for (const xmlNode *r = c->children; r != nullptr; r = r->next)
                if (named(r, "response-result"))
                    read_result(r, st);
        } else if (named(c, "badmessage-response")) {
            st->messagetype = PAP_BADMESSAGE_RESPONSE;
            read_result(c, st);
        } else if (named(c, "cancel-message")) {
            // For cancel, statusquery and ccq messages only the type is recorded; their attributes
            // and children are not read.
            st->messagetype = PAP_CANCEL_MESSAGE;
        } else if (named(c, "resultnotification-message")) {
            st->messagetype = PAP_RESULTNOTIFICATION_MESSAGE;
            rc = read_notification(c, st);
        } else if (named(c, "resultnotification-response")) {
            st->messagetype = PAP_RESULTNOTIFICATION_RESPONSE;
            read_result(c, st);
        } else if (named(c, "statusquery-message")) {
            st->messagetype = PAP_STATUSQUERY_MESSAGE;
        } else if (named(c, "ccq-message")) {
            st->messagetype = PAP_CCQ_MESSAGE;
        }
        if (rc < 0)
            return -1;
    }
    if (st->messagetype == -1)
        return papfail(st, 2000);
    return 0;
}

// Stores the link and the text of an SI document in st. It returns 0 even when no indication is
// found, and with several indications the later values replace the earlier ones.
int pap_parse_si(const xmlNode *root, parseinfo_t *st)
{
    static const char fn[] = "mms_parse_xml";
    for (const xmlNode *c = root->children; c != nullptr; c = c->next) {
        if (!named(c, "indication"))
            continue;
        char *href = prop(c, "href");
        if (href != nullptr) {
            xlog(XLOG_DEBUG, "%s: Got href='%s'\n", fn, href);
            replace(&st->href, href);
        }
        // The description can be split over several text and CDATA nodes, so the pieces are joined
        // in document order. Text inside nested elements is not included.
        std::string text;
        bool any = false;
        for (const xmlNode *t = c->children; t != nullptr; t = t->next)
            if ((t->type == XML_TEXT_NODE || t->type == XML_CDATA_SECTION_NODE) && t->content != nullptr) {
                text += (const char *)t->content;
                any = true;
            }
        // Without a text node the earlier contentname is kept; an empty CDATA section could still
        // replace it with an empty string.
        if (any) {
            xlog(XLOG_DEBUG, "%s: Got description='%s'\n", fn, text.c_str());
            replace(&st->contentname, xstrdup(text.c_str()));
        }
    }
    return 0;
}

// In an SL document the link is on the root element, not on a child as in SI. A missing href
// leaves st->href unchanged and still returns 0.
int pap_parse_sl(const xmlNode *root, parseinfo_t *st)
{
    char *href = prop(root, "href");
    if (href != nullptr)
        replace(&st->href, href);
    return 0;
}
