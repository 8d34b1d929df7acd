// MM7 SOAP documents written as text, MMS header lines of a content entity, and RFC 822
// dates.
#include "web/mm7.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "connector/cccharset.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/xstring.h"
#include "runtime/protocol.h"
#include "runtime/regexp.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "web/mime.h"
#include "web/mms.h"
#include "web/rfc822.h"

namespace {

// Bound to the prefix env at the top of both the request and the reply envelope.
const char soap_env_ns[] = "http://schemas.xmlsoap.org/soap/envelope/";
// connector_append_mm7ns puts the version name directly after this text, so the closing slash has
// to stay.
const char mm7_schema[] = "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/";

struct status_text_t {
    int code;
    const char *text;
};

// mm7_getstatustext scans the whole table, so the order is free but a code must stand here once:
// the last match would win. The longest text, "Multiple Addresses Not Supported", has 32
// characters and just fits the 33 bytes written there.
const status_text_t status_texts[] = {
    {1000, "Success"},
    {1100, "Partial Success"},
    {2000, "Client Error"},
    {2001, "Operation Restricted"},
    {2002, "Address Error"},
    {2003, "Address Not Found"},
    {2004, "Multimedia Content Refused"},
    {2005, "Messageid Not Found"},
    {2006, "Linkedid Not Found"},
    {2007, "Message Format Corrupt"},
    {3000, "Server Error"},
    {3001, "Not Possible"},
    {3002, "Message Rejected"},
    {3003, "Multiple Addresses Not Supported"},
    {4000, "General Service Error"},
    {4001, "Improper Identification"},
    {4002, "Unsupported Version"},
    {4003, "Unsupported Operation"},
    {4004, "Validation Error"},
    {4005, "Service Error"},
    {4006, "Service Unavailable"},
    {4007, "Service Denied"},
};

// <name>escaped text</name> on a line of its own.
void element(vbuf_t *out, const char *indent, const char *name, const char *text)
{
    // Only the text is escaped. The indent and the name go out as they are, so they must be
    // constants that are valid XML.
    vbuf_append(out, indent);
    vbuf_append(out, "<");
    vbuf_append(out, name);
    vbuf_append(out, ">");
    vbuf_appendcdata(out, text);
    vbuf_append(out, "</");
    vbuf_append(out, name);
    vbuf_append(out, ">\n");
}

// One recipient in To: RFC2822Address for an e-mail address, else Number.
void recipient(vbuf_t *out, const char *addr, size_t len)
{
    // The address is bounded by len and need not end in a null byte, which lets the caller pass
    // just the front part of an option value.
    bool mail = memchr(addr, '@', len) != nullptr;
    vbuf_append(out, mail ? "     <RFC2822Address>" : "     <Number displayOnly=\"false\">");
    vbuf_appendcdata2(out, addr, (int)len);
    vbuf_append(out, mail ? "</RFC2822Address>\n" : "</Number>\n");
}

// A time in UTC as the MM7 dateTime; fraction ".000" on request.
void utc_time(vbuf_t *out, time_t t, bool millis)
{
    // struct tm counts years from 1900 and months from 0, hence the two corrections below. Time 0
    // gives "1970-01-01T00:00:00Z", or "1970-01-01T00:00:00.000Z" with millis.
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d%sZ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis ? ".000" : "");
    vbuf_append(out, buf);
}

// A validity period of less than 20 days as a duration: whole days, then the time fields
// that are not zero.
void duration(vbuf_t *out, int v)
{
    char buf[64];
    // 93784 splits into 1 day and a rest of 7384 seconds, which is 2 h, 3 min and 4 s:
    // "P1DT2H3M4S". The caller passes values above zero only, so at least one field follows the P.
    int days = v / 86400, rest = v % 86400;
    int h = rest / 3600, m = rest % 3600 / 60, s = rest % 60;
    int n = snprintf(buf, sizeof(buf), "P");
    if (days > 0)
        n += snprintf(buf + n, sizeof(buf) - n, "%dD", days);
    // The T may stand only in front of a time field. 172800 therefore ends as "P2D", while 90
    // becomes "PT1M30S".
    if (rest > 0) {
        n += snprintf(buf + n, sizeof(buf) - n, "T");
        if (h > 0)
            n += snprintf(buf + n, sizeof(buf) - n, "%dH", h);
        if (m > 0)
            n += snprintf(buf + n, sizeof(buf) - n, "%dM", m);
        if (s > 0)
            snprintf(buf + n, sizeof(buf) - n, "%dS", s);
    }
    vbuf_append(out, buf);
}

// Writes the SenderAddress element in one of two ways. An address configured on the connector
// replaces the message's source altogether, and its element name follows from the address itself.
// Without one the source is written, and the connector's type of number for it picks the name.
void sender_address(vbuf_t *env, connectorchild_t *cc, connector_t *c, QE *qe, const char *source)
{
    const char *configured = c != nullptr ? connector_option_get(c, MGP_KEY_SENDERADDRESS) : nullptr;
    if (configured != nullptr) {
        int type = 0, len = 0;
        mms_getaddrtype(configured, &type, &len);
        // A phone number of up to 6 characters counts as a short code: "12345" would be written as
        // ShortCode, "1234567" as Number. The length is that of the bare address found by
        // mms_getaddrtype, not of the whole configured text.
        const char *name = type == MGP_ADDRTYPE_EMAIL ? "RFC2822Address"
                           : (type == MGP_ADDRTYPE_PN && len <= 6) ? "ShortCode"
                                                                    : "Number";
        // The escaping call below takes a terminated string, so the first len characters are
        // copied out; the copy is freed before returning.
        char *bare = xstrndup(configured, len);
        vbuf_append(env, "   <SenderAddress><");
        vbuf_append(env, name);
        vbuf_append(env, ">");
        vbuf_appendcdata(env, bare);
        vbuf_append(env, "</");
        vbuf_append(env, name);
        vbuf_append(env, "></SenderAddress>\n");
        kax_free(bare);
        return;
    }
    (void)cc;
    // Without a connector there is no type of number to ask for, and -1 leads to Number.
    int ton = c != nullptr ? connector_getaddrton(c, qe, 0, 1, source) : -1;
    const char *name = ton == 6 ? "ShortCode" : "Number";
    vbuf_append(env, "   <SenderAddress>\n    <");
    vbuf_append(env, name);
    vbuf_append(env, " displayOnly=\"false\">");
    vbuf_appendcdata(env, source);
    vbuf_append(env, "</");
    vbuf_append(env, name);
    vbuf_append(env, ">\n   </SenderAddress>\n");
}

} // namespace

// The caller's buffer must hold 33 bytes: up to 32 characters and the closing null byte.
void mm7_getstatustext(int status, char *text)
{
    const char *t = "Unknown";
    for (const auto &s : status_texts)
        if (s.code == status)
            t = s.text;
    snprintf(text, 33, "%s", t);
}

void connector_append_mm7ns(connector_t *connector, vbuf_t *out)
{
    vbuf_append(out, mm7_schema);
    const char *version = "REL-5-MM7-1-2";
    // An interface version set on the connector wins, then the default of the SUBPROTOCOL_TMOBILE
    // dialect, then the general default. An empty setting counts as none, and a null connector
    // gets "REL-5-MM7-1-2".
    if (connector != nullptr) {
        if (connector->interfaceversion_str != nullptr && connector->interfaceversion_str[0] != '\0')
            version = connector->interfaceversion_str;
        else if (connector->protocol == PROTOCOL_MM7 && connector->subprotocol == SUBPROTOCOL_TMOBILE)
            version = "REL-5-MM7-1-3";
    }
    vbuf_append(out, version);
}

// Works in two stages. The SOAP envelope is first written as text into env; then a temporary tree
// of MIME parts is built around it and the record's parts, and mime_encodepart turns that tree
// into headers and body. The tree lives on the stack and borrows the record's parts, so the
// clean-up at the end frees only what was allocated here.
void mms_encodesoap(connectorchild_t *cc, vbuf_t *headers, vbuf_t *body, mms_t *mms,
                    const char *subject, const char *source, const char *dest)
{
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    QE *qe = mms != nullptr ? mms->qe : nullptr;
    bool tmobile = c != nullptr && c->protocol == PROTOCOL_MM7 && c->subprotocol == SUBPROTOCOL_TMOBILE;
    if (source == nullptr)
        source = "";
    if (dest == nullptr)
        dest = "";
    // Built once because the same namespace goes into both the TransactionID and the request
    // element.
    vbuf_t ns;
    vbuf_init0(&ns);
    connector_append_mm7ns(c, &ns);

    vbuf_t *env = vbuf_create(2048, 2048);
    vbuf_append(env, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<env:Envelope xmlns:env=\"");
    vbuf_append(env, soap_env_ns);
    vbuf_append(env, "\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
                     " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
                     " <env:Header>\n");
    // This dialect gets the element in a default namespace, without the ns1 prefix and the
    // xsi:type attribute. The end tag written after the id must follow the same choice, or the
    // document is not well formed.
    if (tmobile) {
        vbuf_append(env, "  <TransactionID xmlns=\"");
        vbuf_appendcdatabuf(env, &ns);
        vbuf_append(env, "\" env:mustUnderstand=\"1\" env:encodingStyle=\"\">");
    } else {
        vbuf_append(env, "  <ns1:TransactionID xmlns:ns1=\"");
        vbuf_appendcdatabuf(env, &ns);
        vbuf_append(env, "\" env:mustUnderstand=\"1\" env:encodingStyle=\"\" xsi:type=\"xsd:string\">");
    }
    vbuf_append(env, qe_id_s(qe));
    vbuf_append(env, tmobile ? "</TransactionID>\n" : "</ns1:TransactionID>\n");
    vbuf_append(env, " </env:Header>\n <env:Body>\n");
    // Also used for the end tag of the request, so the two cannot differ.
    const char *kind = c != nullptr && (int)c->smscop == 2 ? "DeliverReq" : "SubmitReq";
    vbuf_append(env, "  <");
    vbuf_append(env, kind);
    vbuf_append(env, " xmlns=\"");
    vbuf_appendcdatabuf(env, &ns);
    vbuf_append(env, "\">\n");
    element(env, "   ", "MM7Version", "5.3.0");
    const char *relay = qe_option_get(qe, MGP_KEY_MMS_RELAY_SERVER_ID);
    if (relay != nullptr)
        element(env, "   ", "MMSRelayServerID", relay);

    // True when either source of sender_address has something to write. With an empty source and
    // no configured address the element is left out, and if VASPID and VASID are missing too, so
    // is the whole SenderIdentification.
    bool senderaddr = (c != nullptr && connector_option_get(c, MGP_KEY_SENDERADDRESS) != nullptr) ||
                      source[0] != '\0';
    bool vaspid = c != nullptr && c->vaspid != nullptr, vasid = c != nullptr && c->vasid != nullptr;
    if (senderaddr || vaspid || vasid) {
        vbuf_append(env, "   <SenderIdentification>\n");
        if (vaspid)
            element(env, "    ", "VASPID", c->vaspid);
        if (vasid)
            element(env, "    ", "VASID", c->vasid);
        if (senderaddr)
            sender_address(env, cc, c, qe, source);
        vbuf_append(env, "   </SenderIdentification>\n");
    }

    vbuf_append(env, "   <Recipients>\n    <To>\n");
    // The entry's main destination comes first, in the same To element as the extra ones. It is
    // written as passed, so a caller with a "/TYPE=" suffix has to cut it beforehand.
    recipient(env, dest, strlen(dest));
    // One entry for several recipients carries the others as extra destinations: each is a
    // recipient of the request, or the relay would deliver to the first alone.
    const mgp_oh_t *oh = qe->oh;
    for (int i = 0; i < mgp_oh_noptions(oh); i++) {
        auto *o = mgp_oh_at(oh, i);
        if (o == nullptr || o->key != MGP_KEY_EXTRA_DESTADDR || mgp_option_isdeleted(o))
            continue;
        int len = 0;
        const char *v = mgp_option_get2(o, &len);
        if (v == nullptr || len <= 0)
            continue;
        // The MM1 form "number/TYPE=PLMN" names a number; MM7 writes the number alone.
        const char *type = (const char *)memmem(v, (size_t)len, "/TYPE=", 6);
        // The search and the cut work on lengths: "12345/TYPE=PLMN" has the suffix at offset 5, so
        // "12345" is written. A value without the suffix, such as an e-mail address, goes out in
        // full.
        recipient(env, v, type != nullptr ? (size_t)(type - v) : (size_t)len);
    }
    vbuf_append(env, "    </To>\n");
    if (!tmobile)
        vbuf_append(env, "    <Cc></Cc>\n    <Bcc></Bcc>\n");
    vbuf_append(env, "   </Recipients>\n");

    // Kept in a variable because an absolute expiry date below is counted from the same moment as
    // the TimeStamp. Without a sender's time it is the current time.
    time_t stamp = qe_option_gettime(qe, MGP_KEY_SENDERTS, 0);
    if (stamp <= 0)
        stamp = xgetsecs2(__func__);
    vbuf_append(env, "   <TimeStamp>");
    utc_time(env, stamp, true);
    vbuf_append(env, "</TimeStamp>\n");
    // The default of -1 and the test for a value above zero make a missing time and a zero time
    // alike: no element. A connector with CONNECTOR_FLAG_USEDELTIME does not pass the time on in
    // the request either.
    time_t deltime = qe_option_gettime(qe, MGP_KEY_DELTIME, -1);
    if ((c == nullptr || (c->flags & CONNECTOR_FLAG_USEDELTIME) == 0) && deltime > 0) {
        vbuf_append(env, "   <EarliestDeliveryTime>");
        utc_time(env, deltime, false);
        vbuf_append(env, "</EarliestDeliveryTime>\n");
    }
    // With a connector its own rules decide the validity period; otherwise the entry's option is
    // taken. A value of zero or less writes no ExpiryDate.
    int vp = c != nullptr ? connector_get_vp(c, qe) : qe_option_getint(qe, MGP_KEY_VP, CONNECTOR_VP_NOT_SET);
    if (vp > 0) {
        vbuf_append(env, "   <ExpiryDate>");
        // 1727999 is one second short of 20 days. A period of 1728000 is therefore written as the
        // date stamp + 1728000, while 3600 goes to duration and becomes "PT1H".
        if (vp > 1727999)
            utc_time(env, stamp + vp, false);
        else
            duration(env, vp);
        vbuf_append(env, "</ExpiryDate>\n");
    }
    element(env, "   ", "DeliveryReport", "false");
    element(env, "   ", "ReadReply", "false");
    // 0x81 is normal priority and is left out. The range test also guards the table index: 0x80
    // reads entry 0 and 0x82 entry 2, and a value outside would read past the table.
    if (mms != nullptr && mms->priority != 0x81 && mms->priority >= 0x80 && mms->priority <= 0x82)
        element(env, "   ", "Priority", mms_priority[mms->priority - 0x80]);
    if (subject != nullptr)
        element(env, "   ", "Subject", subject);
    element(env, "   ", "DistributionIndicator", "false");
    // The name after "cid:" must equal the id given to the content part below, since this
    // reference is how the receiver finds the MMS content.
    vbuf_append(env, "   <Content allowAdaptations=\"true\" href=\"cid:mmsbody\"/>\n");
    vbuf_append(env, "  </");
    vbuf_append(env, kind);
    vbuf_append(env, ">\n </env:Body>\n</env:Envelope>\n");
    vbuf_freeptr(&ns);

    vbuf_t boundary;
    vbuf_init0(&boundary);
    mms_set_boundary(&boundary, c != nullptr ? c->mimeboundary : nullptr);

    // The soap part only points at env. The buffer is destroyed on its own at the end, and the
    // loop that frees the parts' strings leaves the body alone.
    mimepart_t soap{};
    soap.content_type = xstrdup("text/xml");
    soap.id = xstrdup("mm7-submit");
    soap.body = env;
    mimepart_t content{};
    content.id = xstrdup("mmsbody");
    // Stands in for the list of a record without parts, so that the content part has a valid,
    // empty list to encode.
    pbuf_t noparts;
    pbuf_init(&noparts, 1, 1, PBUF_NOFREE);
    content.parts = mms != nullptr && mms->body.parts != nullptr ? mms->body.parts : &noparts;
    mimepart_t *smil = mms != nullptr ? mime_findsmil(mms->body.parts) : nullptr;
    // When the record has a SMIL part, the content names it as the part to start with. Without
    // one, no related type or start is given.
    if (smil != nullptr) {
        content.related_type = xstrdup("application/smil");
        content.related_start = xstrdup(smil->name);
    }
    mimepart_t top{};
    top.content_type = xstrdup("multipart/related");
    top.related_type = xstrdup("text/xml");
    // The start value is the id of the soap part in angle brackets. Change one and the other has
    // to follow.
    top.related_start = xstrdup("<mm7-submit>");
    pbuf_t children;
    // The list holds addresses of stack variables, hence PBUF_NOFREE. The envelope goes in first,
    // ahead of the content it refers to.
    pbuf_init(&children, 2, 2, PBUF_NOFREE);
    pbuf_append(&children, &soap);
    pbuf_append(&children, &content);
    top.parts = &children;

    // Directs the encoder's output: the header lines of the outermost part go to headers,
    // everything inside it to body.
    mimeinfo_t info;
    info.level = 0;
    info.headers = headers;
    info.vbuf = body;
    info.boundary = &boundary;
    info.cc = cc;
    mime_encodepart(&top, &info);
    vbuf_append(headers, "Accept: application/soap+xml, application/dime, multipart/related, text/*\r\n"
                         "UserAgent: ZOV\r\n"
                         "Cache-Control: no-cache\r\n"
                         "Pragma: no-cache\r\n"
                         "SOAPAction: \"\"\r\n");

    // The transient parts go; the record's own parts stay with it.
    pbuf_destroy(&children);
    pbuf_destroy(&noparts);
    // env came from vbuf_create and is destroyed as a whole, whereas ns and boundary are stack
    // buffers whose contents alone are released.
    vbuf_destroy(env);
    // This loop is why even constant strings were duplicated above: every string field that is set
    // can be freed the same way. Fields not set are null from the {} initialisers.
    for (mimepart_t *p : {&soap, &content, &top}) {
        kax_free(p->content_type);
        kax_free(p->id);
        kax_free(p->related_type);
        kax_free(p->related_start);
    }
    vbuf_freeptr(&boundary);
}

void mms_encodesoap_submitresp(connectorchild_t *cc, vbuf_t *body, int messagetype,
                               const char *transactionid, const char *messageid, int status,
                               const char *mm7version)
{
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    vbuf_t ns;
    vbuf_init0(&ns);
    connector_append_mm7ns(c, &ns);
    // The type decides the element name, in the start tag and the end tag alike, and whether a
    // MessageID may follow.
    bool deliver = messagetype == 135;
    vbuf_append(body, "<?xml version=\"1.0\"?>\n<env:Envelope xmlns:env=\"");
    vbuf_append(body, soap_env_ns);
    vbuf_append(body, "\">\n <env:Header>\n  <mm7:TransactionID xmlns:mm7=\"");
    vbuf_appendcdatabuf(body, &ns);
    vbuf_append(body, "\" env:mustUnderstand=\"1\">");
    // A request that gave no transaction id is answered with "0", so the element is not left
    // empty.
    vbuf_appendcdata(body, transactionid != nullptr ? transactionid : "0");
    vbuf_append(body, "</mm7:TransactionID>\n </env:Header>\n <env:Body>\n  <");
    vbuf_append(body, deliver ? "DeliverRsp" : "SubmitRsp");
    vbuf_append(body, " xmlns=\"");
    vbuf_appendcdatabuf(body, &ns);
    vbuf_append(body, "\">\n");
    // The reply repeats the version the peer used, if the caller knows it, and falls back to
    // "5.6.0".
    element(body, "   ", "MM7Version", mm7version != nullptr ? mm7version : "5.6.0");
    // Larger than the 33 bytes mm7_getstatustext may write.
    char text[40];
    mm7_getstatustext(status, text);
    char code[16];
    snprintf(code, sizeof(code), "%d", status);
    vbuf_append(body, "   <Status>\n");
    element(body, "    ", "StatusCode", code);
    element(body, "    ", "StatusText", text);
    vbuf_append(body, "   </Status>\n");
    // A DeliverRsp carries no MessageID even if the caller has one; in a SubmitRsp it is left out
    // when null.
    if (!deliver && messageid != nullptr)
        element(body, "   ", "MessageID", messageid);
    vbuf_append(body, "  </");
    vbuf_append(body, deliver ? "DeliverRsp" : "SubmitRsp");
    vbuf_append(body, ">\n </env:Body>\n</env:Envelope>\n");
    vbuf_freeptr(&ns);
}

void mms_setmessageclass_value(mms_t *mms, const char *text)
{
    // A null text or a name not listed below keeps this value, so the class is set on every call.
    int b = 0x80;
    if (text != nullptr) {
        if (strcasecmp(text, "auto") == 0)
            b = 0x83;
        else if (strcasecmp(text, "advertisement") == 0)
            b = 0x81;
        else if (strcasecmp(text, "informational") == 0)
            b = 0x82;
    }
    mms_setmessageclass(mms, b);
}

// Splits the text with one regular expression, fills a struct tm and lets the zone choose the
// conversion. "Fri, 02 Jan 1970 01:00:00 +0100" gives 90000 seconds as UTC, less the offset of
// 3600: 86400. Since 0 means failure, callers cannot tell the epoch itself from a bad date.
time_t mm7_parsedate(const char *text)
{
    static const char *const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text == nullptr)
        return 0;
    regexp_matcher_t m{};
    // Some text and a comma, normally the weekday, must come first; it is not compared with the
    // date. Groups 1 to 6 are day, month, year, hour, minute and second, and group 7 is the rest
    // of the line, which may be empty.
    if (matcher_init_regexp(&m, "(?:[^,])+,\\s*([0-9]+)\\s+([^\\s]+)\\s+([0-9]+)\\s+([0-9]+):"
                                "([0-9]+):([0-9]+)\\s*(.*)") != 0)
        return 0;
    time_t result = 0;
    if (matcher_match(&m, text) > 0) {
        struct tm tm{};
        tm.tm_mday = atoi(matcher_result(&m, 1));
        const char *mon = matcher_result(&m, 2);
        // The month must be exactly three letters long, in upper or lower case.
        for (int i = 0; i < 12; i++)
            if (strncasecmp(mon, months[i], 3) == 0 && mon[3] == '\0')
                tm.tm_mon = i;
        tm.tm_year = atoi(matcher_result(&m, 3)) - 1900;
        tm.tm_hour = atoi(matcher_result(&m, 4));
        tm.tm_min = atoi(matcher_result(&m, 5));
        tm.tm_sec = atoi(matcher_result(&m, 6));
        const char *zone = matcher_result(&m, 7);
        // The zone decides the instant; only a date without one is taken as local time.
        if ((zone[0] == '+' || zone[0] == '-') && strspn(zone + 1, "0123456789") >= 4) {
            // The four digits are read as one number and split again: "+0130" gives 130, so 1 hour
            // and 30 minutes, 5400 seconds. The strspn test above makes sure that four digits are
            // there.
            int hhmm = (zone[1] - '0') * 1000 + (zone[2] - '0') * 100 + (zone[3] - '0') * 10 + (zone[4] - '0');
            int offset = (hhmm / 100) * 3600 + (hhmm % 100) * 60;
            // A zone east of UTC is ahead of it, so a plus offset is taken off and a minus offset
            // added.
            result = timegm(&tm) - (zone[0] == '+' ? offset : -offset);
        } else if (strncasecmp(zone, "GMT", 3) == 0 || strncasecmp(zone, "UT", 2) == 0 ||
                   (zone[0] == 'Z' && (zone[1] == '\0' || zone[1] == ' '))) {
            result = timegm(&tm);
        } else {
            // -1 leaves open whether summer time applies, so that it is worked out from the date.
            tm.tm_isdst = -1;
            result = xmktime(&tm);
        }
    }
    matcher_destroy(&m);
    return result;
}

namespace {

int message_type_value(const char *v)
{
    // The position is the code: an entry's index plus 0x80 is the message type, so
    // "m-acknowledge-ind" at index 5 gives 0x85. The order must not change. An unknown name gives
    // -1, which mms_process treats as no usable type.
    static const char *const names[7] = {"m-send-req", "m-send-conf", "m-notification-ind",
                                         "m-notifyresp-ind", "m-retrieve-conf",
                                         "m-acknowledge-ind", "m-delivery-ind"};
    for (int i = 0; i < 7; i++) {
        char dotted[32];
        snprintf(dotted, sizeof(dotted), "%s", names[i]);
        dotted[strlen(dotted) - 4] = '.';
        if (strcasecmp(v, names[i]) == 0 || strcasecmp(v, dotted) == 0)
            return 0x80 + i;
    }
    return -1;
}

} // namespace

void mms_decodeheader(void *field_, void *mms_)
{
    static const char fn[] = "mms_decodeheader";
    auto *field = static_cast<rfc822_headerfield_t *>(field_);
    auto *mms = static_cast<mms_t *>(mms_);
    // Called through untyped pointers, so both are checked first.
    if (field == nullptr || mms == nullptr)
        return;
    const char *name = vbuf_tostring(&field->key);
    const char *value = vbuf_tostring(&field->value);
    if (strcasecmp(name, "Content-Type") == 0)
        return;
    xlog(XLOG_DEBUG2, "%s: Found header %s: %s\n", fn, name, value);
    // May be null. Subject, application id and expiry are stored as options of the entry and are
    // then dropped, while the fields of the record itself are still set.
    QE *qe = mms->qe;
    if (strcasecmp(name, "From") == 0) {
        // The earlier value is released first, so a repeated header line replaces it without a
        // leak. The transaction id below is handled the same way.
        kax_free(mms->from);
        mms->from = xstrdup(value);
    } else if (strcasecmp(name, "Subject") == 0) {
        if (qe != nullptr)
            qe_option_replace(qe, MGP_KEY_SUBJECT, value);
    } else if (strcasecmp(name, "X-MMS-Message-Class") == 0) {
        mms_setmessageclass_value(mms, value);
    } else if (strcasecmp(name, "X-MMS-Message-Type") == 0) {
        mms->messagetype = message_type_value(value);
    } else if (strcasecmp(name, "X-MMS-MMS-Version") == 0) {
        if (strcmp(value, "1.0") == 0) {
            mms->mmsversion = 0x90;
        } else {
            // The version is packed with the major number above the lowest four bits: "1.2"
            // becomes 0x80 + 16 + 2 = 0x92. The remainder keeps each number below 16 but also
            // keeps a minus sign, which the two tests below remove. A missing minor number counts
            // as 0.
            int major = atoi(value) % 16;
            const char *dot = strchr(value, '.');
            int minor = dot != nullptr ? atoi(dot + 1) % 16 : 0;
            if (major < 0)
                major = -major;
            if (minor < 0)
                minor = -minor;
            mms->mmsversion = 0x80 + 16 * major + minor;
        }
        xlog(XLOG_DEBUG, "%s: Incoming MMS Version %d.%d\n", fn, (mms->mmsversion >> 4) & 7,
             mms->mmsversion & 15);
    } else if (strcasecmp(name, "X-MMS-Priority") == 0) {
        // A value that is none of the three leaves the priority as it was.
        if (strcasecmp(value, "low") == 0)
            mms_setpriority(mms, 0x80);
        else if (strcasecmp(value, "normal") == 0)
            mms_setpriority(mms, 0x81);
        else if (strcasecmp(value, "high") == 0)
            mms_setpriority(mms, 0x82);
    } else if (strcasecmp(name, "X-MMS-Read-Reply") == 0) {
        if (strcasecmp(value, "yes") == 0)
            mms_setreadreply(mms, 0x80);
    } else if (strcasecmp(name, "X-MMS-Transaction-ID") == 0) {
        kax_free(mms->transactionid);
        mms->transactionid = xstrdup(value);
    } else if (strcasecmp(name, "X-Wap-Application-Id") == 0) {
        if (qe != nullptr)
            qe_option_replace(qe, MGP_KEY_WAPAPPLICATION, value);
    } else if (strcasecmp(name, "X-MMS-Expiry") == 0) {
        // A PAP push's deliver-before time rules over its content's expiry.
        if (mms->transporttype == 0x90)
            return;
        // A text that is no RFC 822 date, such as a plain number of seconds, gives 0 and is
        // ignored.
        time_t t = mm7_parsedate(value);
        if (t != 0 && qe != nullptr) {
            // The date is stored as seconds from now, so one that has passed gives a negative
            // period. The option holds 32 bits, and a difference beyond that is clamped, not
            // wrapped round.
            time_t vp = t - xgetsecs2(fn);
            qe_option_replaceint(qe, MGP_KEY_VP, vp > INT32_MAX ? INT32_MAX : vp < INT32_MIN ? INT32_MIN : (int32_t)vp);
        }
    }
}
