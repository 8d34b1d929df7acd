/*
 * Speaks the request and reply formats of several HTTP message services and gathers messages into
 * batches. The per-service functions write into a caller's buffer or interpret a reply, and keep
 * nothing between calls. Batches do share state: qequeue holds one queue for each connector and
 * keyword, guarded by kqlock, so kq_init must run first. http_batch_add fills a queue and
 * http_batch_due finds an old one; either gets it marked busy and hands it to batch_send, which
 * sends, settles the messages and releases it. While the flag is set, other workers may add to the
 * queue but not send it.
 */
#include "web/httpoperator.h"

#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "connector/ccconnect.h"
#include "connector/ccaddress.h"
#include "connector/cccharset.h"
#include "connector/ccplugin.h"
#include "connector/ccqueue.h"
#include "connector/ccreceive.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "connector/connectorqe.h"
#include "message/dlr.h"
#include "message/message.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/udh.h"
#include "routing/mgpserver.h"
#include "routing/sessionloop.h"
#include "runtime/charset.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/regexp.h"
#include "runtime/secret.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "store/cookie.h"
#include "web/httpclient.h"
#include "web/httpio.h"
#include "web/httprequest.h"

namespace {

// A decimal code at the start of text (blanks around it allowed); false when there is
// none or it does not fit an int.
bool read_code(const char *text, size_t len, int *code)
{
    std::string s(text, len);
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    if (b == std::string::npos)
        return false;
    s = s.substr(b, e - b + 1);
    // The whole trimmed text must be digits, so "0 OK" is refused. Nine digits at most, 999999999,
    // stay below INT_MAX, which keeps atoi from overflowing.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 9)
        return false;
    *code = atoi(s.c_str());
    return true;
}

// Calls f(line, length) for each line of the body (ended by LF; a CR before it dropped)
// until f returns false.
template <typename F>
void each_line(const vbuf_t *body, F f)
{
    // A last line without LF is still passed on, and empty lines arrive with length 0. The text
    // handed to f is not terminated, so f must keep to the length.
    const char *p = vbuf_notnull(body);
    const char *end = p + body->len;
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
        const char *stop = nl != nullptr ? nl : end;
        size_t len = (size_t)(stop - p);
        if (len > 0 && p[len - 1] == '\r')
            len--;
        if (!f(p, len))
            return;
        p = nl != nullptr ? nl + 1 : end;
    }
}

// The reply status a body code stands for: 0 means accepted.
int code_status(int code)
{
    // The callers store the result as an HTTP status, so a service's 0 becomes 200; other codes
    // pass through unchanged, 17 as 17.
    return code == 0 ? 200 : code;
}

bool has_line_break(const vbuf_t *v)
{
    return v->len > 0 && (memchr(v->ptr, '\n', v->len) != nullptr || memchr(v->ptr, '\r', v->len) != nullptr);
}

// True when a line of the text (after LF, CR or at its start) begins with "[".
bool opens_section(const vbuf_t *text)
{
    const unsigned char *p = text->ptr;
    for (uint32_t i = 0; p != nullptr && i < text->len; i++) {
        if (p[i] == '[' && (i == 0 || p[i - 1] == '\n' || p[i - 1] == '\r'))
            return true;
    }
    return false;
}

void pair(vbuf_t *buf, const char *name, const void *value, int len)
{
    vbuf_append(buf, name);
    vbuf_appendbyte(buf, '=');
    vbuf_appendurldata2(buf, value, len);
    vbuf_appendbyte(buf, '&');
}

} // namespace

// ---- Mobileway ------------------------------------------------------------------------

int http_gendata_mobileway(vbuf_t *body, connectorchild_t *cc, QE *qe, const vbuf_t *dest)
{
    // The body is read line by line and by "[SECTION]" headers: a value that brought its
    // own line would be read as a key or a section of its own.
    if (has_line_break(dest)) {
        CCLOG(cc, XLOG_WARNING, "%s: %s refusing qe %s: destination with a line break\n",
              __func__, cc_name(cc), qe_id_s(qe));
        return MGP_RETCODE_INVALID_DEST;
    }
    vbuf_t text;
    vbuf_init0(&text);
    connector_formatmessage_out(cc, qe, connector_getcharcode(cc->connector, qe), nullptr, &text);
    // Both refusals come before the first append, so a refused entry leaves body untouched.
    if (opens_section(&text)) {
        CCLOG(cc, XLOG_WARNING, "%s: %s refusing qe %s: a line of the text begins with `['\n",
              __func__, cc_name(cc), qe_id_s(qe));
        vbuf_freeptr(&text);
        return HTTP_OP_REFUSED_TEXT;
    }
    vbuf_append(body, "Version=2.0\n");
    vbuf_append(body, "Subject=");
    vbuf_append(body, qe_id_s(qe));
    vbuf_append(body, "\n\n");
    if (dest->len > 0) {
        vbuf_append(body, "[MSISDN]\nList=");
        vbuf_appendbuf(body, dest);
        vbuf_append(body, "\n\n");
    }
    if (text.len > 0) {
        vbuf_append(body, "[MESSAGE]\nText=");
        vbuf_appendbuf(body, &text);
        vbuf_append(body, "\n\n");
    }
    vbuf_freeptr(&text);
    int msgclass = qe_option_getint(qe, MGP_KEY_MSGCLASS, -1);
    if (msgclass >= 0) {
        vbuf_append(body, "Class=");
        vbuf_appendint(body, msgclass);
        vbuf_append(body, "\n");
    }
    int vp = qe_option_getint(qe, MGP_KEY_VP, 0);
    if (vp > 0) {
        vbuf_append(body, "ValidityPeriod=");
        // Integer division drops the remainder: a vp of 150 gives ValidityPeriod=2m.
        vbuf_appendint(body, vp / 60);
        vbuf_append(body, "m\n");
    }
    return 0;
}

int http_parse_response_mobileway(connectorchild_t *cc, http_response_t *resp)
{
    // The code stands on the line after the one that begins with the body tag, in any letter case.
    // tagged is set by the first of these lines and cleared once the next has been judged, so a 0
    // there gives status 200 and an empty line gives 400. Without a tag line the status stays as
    // it was read.
    bool tagged = false;
    each_line(&resp->data, [&](const char *line, size_t len) {
        if (!tagged) {
            tagged = len >= 6 && strncasecmp(line, "<body>", 6) == 0;
            return true;
        }
        int code = 0;
        if (read_code(line, len, &code)) {
            resp->status = code_status(code);
        } else {
            CCLOG(cc, XLOG_WARNING, "%s: %s no code after <body>: `%.*s'\n", __func__,
                  cc_name(cc), (int)len, line);
            resp->status = HTTP_STATUS_BAD_REQUEST;
        }
        tagged = false;
        return false;
    });
    // A "<body>" line that ends the body leaves no code to read.
    if (tagged)
        resp->status = HTTP_STATUS_BAD_REQUEST;
    return 0;
}

// ---- Swapcom --------------------------------------------------------------------------

int http_gendata_swapcom(vbuf_t *target, connectorchild_t *cc, QE *qe, const vbuf_t *source,
                         const vbuf_t *dest)
{
    connector_t *connector = cc->connector;
    http_url_start_query(target);
    int len = 0;
    const char *v = nullptr;
    if (!http_message_url(qe)) {
        v = connector_option_get2(connector, MGP_KEY_USERNAME, &len);
        if (v != nullptr)
            pair(target, "UserName", v, len);
        v = connector_option_get2(connector, MGP_KEY_PASSWORD, &len);
        if (v != nullptr)
            pair(target, "Password", v, len);
    }
    if (dest->len > 0)
        pair(target, "DA", dest->ptr, (int)dest->len);
    if (source->len > 0)
        pair(target, "SOA", source->ptr, (int)source->len);
    int charcode = connector_getcharcode(connector, qe);
    const bool udh = qe->udh != nullptr && udh_length(qe->udh) > 0;
    int flags = 0;
    int msgclass = qe_option_getint(qe, MGP_KEY_MSGCLASS, -1);
    // The flags are one sum of separate parts. Class 1 gives 4 + 8 = 12, and UCS-2 adds 16384 for
    // 16396. 8-bit content or a UDH adds 0x11000 once, even when both are present. Without a
    // class, UCS-2 with a UDH gives 0x15000, or 86016.
    if (msgclass >= 0)
        flags = 4 + msgclass * 8;
    if (charcode == CHARCODE_UCS2)
        flags += 0x4000;
    if (charcode == CHARCODE_8BIT || udh)
        flags += 0x11000;
    vbuf_append(target, "Flags=");
    vbuf_appendint(target, flags);
    vbuf_appendbyte(target, '&');
    if (udh) {
        vbuf_t hex;
        vbuf_init0(&hex);
        udh_generatehex(qe->udh, &hex);
        vbuf_append(target, "UDH=");
        vbuf_appendbuf(target, &hex);
        vbuf_appendbyte(target, '&');
        vbuf_freeptr(&hex);
    }
    int msglen = 0;
    // The raw option is only tested for content; what is sent is the text that
    // connector_formatmessage_out makes in the charset used for the flags. Content comes last and
    // has no & after it, so the final chop matters for an entry without text.
    const char *msg = qe_option_get2(qe, MGP_KEY_MESSAGE, &msglen);
    if (msg != nullptr && msglen > 0) {
        vbuf_t text;
        vbuf_init0(&text);
        connector_formatmessage_out(cc, qe, charcode, nullptr, &text);
        vbuf_append(target, "Content=");
        if (charcode == CHARCODE_8BIT)
            vbuf_appendhex2(target, text.ptr, (int)text.len);
        else
            vbuf_append_vbuf_urldata(target, &text);
        vbuf_freeptr(&text);
    }
    vbuf_chop_all(target, "&");
    return 0;
}

int http_parse_response_swapcom(connectorchild_t *cc, http_response_t *resp)
{
    // Returning true after a match keeps the search going, so the last Status= line decides.
    // Status=0 becomes 200 and Status=12 stays 12; an unreadable value gives 400. With no such
    // line resp->status is left as it was.
    each_line(&resp->data, [&](const char *line, size_t len) {
        if (len < 7 || strncmp(line, "Status=", 7) != 0)
            return true;
        int code = 0;
        if (read_code(line + 7, len - 7, &code)) {
            resp->status = code_status(code);
        } else {
            CCLOG(cc, XLOG_WARNING, "%s: %s unreadable `%.*s'\n", __func__, cc_name(cc),
                  (int)len, line);
            resp->status = HTTP_STATUS_BAD_REQUEST;
        }
        return true;
    });
    return 0;
}

// ---- Syniverse ------------------------------------------------------------------------

// The lookup line, searched anywhere in the body: status|text|id|n|n||MSC|MCC|MNC. The
// matcher anchors at the first byte, so the pattern skips what comes before the line.
static const char syniverse_pattern[] =
    "(?s).*?([0-9]+)\\|(?:[a-z ]+)\\|([0-9A-Z]+)\\|(?:[0-9]+)\\|(?:[0-9]+)\\|\\|([0-9]+)\\|([0-9]+)"
    "\\|([0-9]+)";

int http_parse_response_syniverse_hlr(connectorchild_t *cc, http_response_t *resp)
{
    if (resp->status != HTTP_STATUS_OK)
        return -1;
    regexp_matcher_t m;
    // matcher_destroy runs even after a failed initialisation, so the matcher starts zeroed.
    memset(&m, 0, sizeof m);
    // The order matches the groups of the pattern. For 0|ok|A7|1|1||4917|262|01 the fields become
    // 0, A7, 4917, 262 and 01. They are emptied first, so without a match id stays empty, which
    // http_handle_hlr_syniverse takes as no result; the return value is 0 either way.
    vbuf_t *fields[] = {&resp->hlrstatus, &resp->id, &resp->msc, &resp->mcc, &resp->mnc};
    for (vbuf_t *f : fields)
        vbuf_truncateat(f, f->ptr);
    if (matcher_init_regexp(&m, syniverse_pattern) == 0 &&
        matcher_match2(&m, vbuf_notnull(&resp->data), (int)resp->data.len) > 0) {
        for (int i = 0; i < 5; i++)
            vbuf_append(fields[i], matcher_result(&m, i + 1));
    }
    matcher_destroy(&m);
    CCLOG(cc, XLOG_DEBUG,
          "%s: %s parsed `%s' returned %d, into status: `%s' id: `%s' msc: `%s' hlrmcc: `%s' "
          "hlrmnc: `%s'\n",
          __func__, cc_name(cc), secret_mask(vbuf_notnull(&resp->data)).c_str(), resp->status,
          vbuf_notnull(&resp->hlrstatus), vbuf_notnull(&resp->id), vbuf_notnull(&resp->msc),
          vbuf_notnull(&resp->mcc), vbuf_notnull(&resp->mnc));
    return 0;
}

void http_handle_hlr_syniverse(connectorchild_t *cc, const http_response_t *resp)
{
    if (cc == nullptr || cc->connector == nullptr ||
        cc->connector->subprotocol != SUBPROTOCOL_SYNIVERSE_HLR || resp == nullptr)
        return;
    // An empty id means that the parser found no lookup line, so there is nothing a report could
    // refer to.
    if (resp->status != HTTP_STATUS_OK || resp->id.len == 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s no lookup result (status %d), no report\n", __func__,
              cc_name(cc), resp->status);
        return;
    }
    int lookup = resp->hlrstatus.len > 0 ? atoi(vbuf_notnull(&resp->hlrstatus)) : 0;
    mgp_status_t status = MGP_STATUS_UNKNOWN;
    const char *err = nullptr;
    // Maps the service's lookup code to a message status, with an error text for the failures. A
    // code of 31 gives FAILED with err 9, and 9 gives FAILED with err 1; codes not listed stay
    // UNKNOWN without an error.
    switch (lookup) {
    case 0: status = MGP_STATUS_DELIVERED; break;
    case 5: status = MGP_STATUS_REJECTED; break;
    case 3:
    case 31:
    case 241:
        status = MGP_STATUS_FAILED;
        err = "9";
        break;
    case 9:
        status = MGP_STATUS_FAILED;
        err = "1";
        break;
    default: break;
    }
    dlrinfo_t info;
    dlrinfo_init(&info);
    info.cc = cc;
    info.received_at = time(nullptr);
    info.status = status;
    if (err != nullptr)
        vbuf_append(&info.err, err);
    vbuf_appendbuf(&info.keyword, &resp->id);
    vbuf_appendbuf(&info.imsi, &resp->imsi);
    vbuf_appendbuf(&info.msc, &resp->msc);
    vbuf_appendbuf(&info.mcc, &resp->mcc);
    vbuf_appendbuf(&info.mnc, &resp->mnc);
    dlr_extract_and_send(cc, nullptr, nullptr, &info, nullptr);
    dlrinfo_destroy(&info);
}

// ---- Tyntec ---------------------------------------------------------------------------

int http_parse_response_tyntec(connectorchild_t *cc, http_response_t *resp)
{
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter for response status %d data `%s'\n", __func__,
          cc_name(cc), resp->status, secret_mask(vbuf_notnull(&resp->data)).c_str());
    return 0;
}

// ---- Keyword batches ------------------------------------------------------------------

time_t (*kq_clock)(void) = nullptr;

namespace {

mutex_t *kqlock = nullptr;
std::once_flag kqlock_once;
// The queues in creation order. Guarded by kqlock.
std::vector<keywordqueue_t *> qequeue;
std::atomic<long> arcor_counter{0};

// kq_clock, when set, replaces the clock for queue ages and batch timestamps. Otherwise the time
// is the one stored in ct, which does not advance until ct is updated.
time_t kq_now(connectorthread_t *ct)
{
    if (kq_clock != nullptr)
        return kq_clock();
    return ct->now.wallclock.tv_sec;
}

// Entries without a keyword get the empty string, so they share one queue per connector.
const char *keyword_of(const message_t *m)
{
    return m->qe != nullptr && qe_option_get(m->qe, MGP_KEY_KEYWORD) != nullptr
               ? qe_option_get(m->qe, MGP_KEY_KEYWORD)
               : "";
}

// Frees the message records only. kq_after_send must have detached their entries first, as it
// passes those on to connector_after_send.
void free_list(std::vector<message_t *> *list)
{
    for (message_t *m : *list)
        message_free(m);
    list->clear();
}

// Under kqlock: a queue that the send left empty goes, another waits for its next turn.
void kq_done(keywordqueue_t *q)
{
    // Ends the turn that kq_add or kq_extractold began. Messages added during the send keep the
    // queue alive, and clearing the flag lets another thread take it. An empty queue is removed
    // from qequeue and freed under the same lock, so no thread can find it in between; the caller
    // must not touch q afterwards.
    mutex_lock(kqlock);
    q->flags &= ~KQ_FLAG_BUSY;
    if (q->messages.empty()) {
        auto it = std::find(qequeue.begin(), qequeue.end(), q);
        if (it != qequeue.end())
            qequeue.erase(it);
        kq_free(q);
    }
    mutex_unlock(kqlock);
}

void batch_log(connectorchild_t *cc, int flags, size_t n, const std::string &text)
{
    logdata_t *data = logdata_create1(flags, (int)n);
    vbuf_append(&data->notebuf, text.c_str());
    connector_log(XLOG_INFO, CONNECTOR_EVENT_PACKET, cc, data);
}

// The local time of a batch: DD.MM.YYYY hh.mm.ss.
void append_timestamp(vbuf_t *buf, time_t now)
{
    // tm counts months from 0 and years from 1900, so tm_mon 0 prints as 01 and tm_year 100 as
    // 2000. localtime_r fills a local struct, so threads do not share a buffer.
    struct tm tm;
    localtime_r(&now, &tm);
    char text[80]; // room for any int the fields may hold
    snprintf(text, sizeof text, "%02d.%02d.%04d %02d.%02d.%02d", tm.tm_mday, tm.tm_mon + 1,
             tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    vbuf_append(buf, text);
}

// The text as XML character data: converted through UCS-2 so that every character is
// written once whatever its code, binary data byte by byte.
void append_text(vbuf_t *xml, const message_t *m)
{
    if (m->message.len == 0)
        return;
    switch (m->charcode) {
    case CHARCODE_GSM7:
    case CHARCODE_LATIN1:
    case CHARCODE_UCS2:
    case CHARCODE_UTF8: {
        vbuf_t ucs2;
        vbuf_init0(&ucs2);
        xstrcharset2(m->message.ptr, (int)m->message.len, m->charcode, CHARCODE_UCS2, &ucs2);
        vbuf_append_ucs2_cdata2(xml, ucs2.ptr, (int)ucs2.len);
        vbuf_freeptr(&ucs2);
        break;
    }
    default: vbuf_appendcdata2(xml, m->message.ptr, (int)m->message.len); break;
    }
}

void element(vbuf_t *xml, const char *name, const vbuf_t *value)
{
    vbuf_append(xml, "<");
    vbuf_append(xml, name);
    vbuf_append(xml, ">");
    vbuf_appendcdatabuf(xml, value);
    vbuf_append(xml, "</");
    vbuf_append(xml, name);
    vbuf_append(xml, ">");
}

void batch_document(vbuf_t *xml, const std::vector<message_t *> &list, time_t now)
{
    vbuf_append(xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><MESSAGES>");
    vbuf_t stamp;
    vbuf_init0(&stamp);
    append_timestamp(&stamp, now);
    for (const message_t *m : list) {
        vbuf_append(xml, "<SMS2HTTP_MSG>");
        element(xml, "TIMESTAMP", &stamp);
        element(xml, "RECEIVER", &m->destaddr);
        if (m->sourceaddr.len > 0)
            element(xml, "ORIGINATOR", &m->sourceaddr);
        // The origin comes from the entry, so the document has to be built while m->qe is still
        // attached, before kq_after_send.
        const char *origin = m->qe != nullptr ? qe_option_get(m->qe, MGP_KEY_ORIGIN) : nullptr;
        if (origin != nullptr) {
            vbuf_append(xml, "<SOURCE_PRV>");
            vbuf_appendcdata(xml, origin);
            vbuf_append(xml, "</SOURCE_PRV>");
        }
        vbuf_append(xml, "<SMS TYPE=\"ALPHANUM\">");
        append_text(xml, m);
        vbuf_append(xml, "</SMS></SMS2HTTP_MSG>");
    }
    vbuf_freeptr(&stamp);
    vbuf_append(xml, "</MESSAGES>");
}

// Sends the messages of q (flagged busy by the caller) as one request and settles them;
// q is released at the end.
void batch_send(connectorthread_t *ct, keywordqueue_t *q, cookiejar_t *jar)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    int forceclose = (ct->connector_flags[CONNECTOR_FLAGS] & CONNECTOR_FLAG_FORCECLOSE) != 0;
    ct_update(ct);
    if (ct_should_connect(ct) && connector_connectqe(ct, nullptr) != 0) {
        // The messages wait in their queue for the next pass.
        kq_done(q);
        return;
    }
    http_pace_send(connector);
    cookiejar_expire(jar);
    int op = (int)connector->smscop;
    // From here the list owns the messages. At most messages_per_request are taken: with a limit
    // of 10 and 12 queued, 2 stay for a later turn.
    std::vector<message_t *> list;
    kq_extractfirst(q, &list, connector->messages_per_request);
    // http_send_arcor reads list.front(), so an empty list must not get that far.
    if (list.empty()) {
        kq_done(q);
        return;
    }
    std::string keyword = q->keyword;
    time_t secs = 0;
    int msecs = 0;
    xgettime(&secs, &msecs);
    std::string requestid = kq_requestid(secs, msecs);
    batch_log(cc, LOGDATA_OK | LOGDATA_BEGIN, list.size(),
              "keyword=" + keyword + " requestid=" + requestid);
    int rc = http_send_arcor(ct, list, jar, requestid);
    int status = rc;
    if (rc != 0) {
        kq_after_send(ct, list, op, rc, nullptr, 0);
        forceclose = 1;
    } else {
        deadline_t deadline;
        deadline_init_usecs(connector->idletimeout, 0, &deadline);
        http_response_t *resp = nullptr;
        int readrc = http_read_response(cc, &deadline, &forceclose, &resp, jar);
        cookiejar_expire(jar);
        status = resp != nullptr ? resp->status : 0;
        if (resp != nullptr && resp->status == ZOV_READ_GONE) {
            // The connection broke under the batch: sent again on the next one, like a
            // request that could not be written.
            kq_after_send(ct, list, op, MGP_RETCODE_NO_SOCKET, nullptr, 0);
            forceclose = 1;
        } else if (readrc == 0 && resp != nullptr && http_status_accepted(resp->status)) {
            connector_readok(cc);
            kq_after_send(ct, list, op, resp->status, resp, AFTERSEND_FLAG_ALL_ACKED);
        } else {
            // kq_after_send prefers resp->status to the status it is given. A negative read
            // result, such as -1 for a time-out, is therefore turned into 400 first; a 500 from
            // the service passes on as 500. The status argument counts only when resp is null.
            if (resp != nullptr && (resp->status <= 0))
                resp->status = HTTP_STATUS_BAD_REQUEST;
            kq_after_send(ct, list, op, HTTP_STATUS_BAD_REQUEST, resp, 0);
            forceclose = 1;
        }
        batch_log(cc, LOGDATA_OK | LOGDATA_END, list.size(), "keyword=" + keyword);
        // The reply text that kq_after_send passes on points into resp, so resp is destroyed only
        // after the messages are settled.
        http_response_destroy(resp);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s job got status %d MGP status %d\n", __func__, cc_name(cc),
          status, rc);
    free_list(&list);
    ct_update(ct);
    cc->lastop = ct->now.monotonic.tv_sec;
    if (ct->cc_flags & CC_FLAG_BOUNCE) {
        CCLOG(cc, XLOG_INFO, "%s: %s bouncing\n", __func__, cc_name(cc));
        cc_clearflags(cc, CC_FLAG_BOUNCE);
        forceclose = 1;
    }
    // forceclose gathers the reasons to drop the connection: the connector's flag, what
    // http_read_response reports, a failed exchange and a bounce request.
    if (forceclose && connector_isconnected(cc))
        connector_disconnect(cc);
    kq_done(q);
    // The pause comes after kq_done, so the queue is open to other threads while this one waits.
    if (connector->msgdelay > 0)
        xpause(connector->msgdelay);
}

} // namespace

void kq_init(void)
{
    std::call_once(kqlock_once, [] { kqlock = mutex_create(); });
}

void kq_cleanup(void)
{
    // Frees busy queues as well and destroys the lock, so all threads that send batches must have
    // stopped.
    mutex_lock(kqlock);
    for (keywordqueue_t *q : qequeue)
        kq_free(q);
    qequeue.clear();
    mutex_unlock(kqlock);
    mutex_destroy(kqlock);
    kqlock = nullptr;
}

keywordqueue_t *kq_create(connector_t *connector, const char *keyword, time_t now)
{
    auto *q = new keywordqueue_t();
    q->flags = 0;
    q->first = now;
    q->keyword = xstrdup(keyword);
    q->connector = connector;
    xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s new queue for keyword `%s'\n", __func__,
         connector_name(connector), keyword);
    return q;
}

void kq_free(keywordqueue_t *q)
{
    if (q == nullptr)
        return;
    // Entries still queued are freed with their messages. A caller that wants to keep them, such
    // as http_batch_release, has to empty messages first. The queue is not taken out of qequeue
    // here; that is up to the caller.
    for (message_t *m : q->messages) {
        qe_free(m->qe);
        message_free(m);
    }
    kax_free(q->keyword);
    delete q;
}

keywordqueue_t *kq_findorcreate(connector_t *connector, const char *keyword, time_t now)
{
    // The caller holds kqlock, as kq_add does. A queue is identified by connector and keyword
    // together, so two connectors never share one for the same keyword.
    for (keywordqueue_t *q : qequeue) {
        if (q->connector == connector && strcmp(q->keyword, keyword) == 0) {
            xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s found queue for keyword `%s'\n",
                 __func__, connector_name(connector), keyword);
            return q;
        }
    }
    keywordqueue_t *q = kq_create(connector, keyword, now);
    qequeue.push_back(q);
    return q;
}

keywordqueue_t *kq_add(connector_t *connector, message_t *m, int maxsize, time_t now)
{
    // Copies: once the message is queued another thread may send and free it.
    std::string keyword = keyword_of(m);
    std::string id = m->id != nullptr ? m->id : "";
    mutex_lock(kqlock);
    keywordqueue_t *q = kq_findorcreate(connector, keyword.c_str(), now);
    // The age restarts only when the queue was empty. Messages left over from a partial batch keep
    // the older time and come due sooner.
    if (q->messages.empty())
        q->first = now;
    q->messages.push_back(m);
    keywordqueue_t *due = nullptr;
    // Hands the queue to one caller at a time. With maxsize 3, the third message sets the flag and
    // its thread must send; a fourth arriving during the send is queued, but its caller gets NULL.
    // The result has to go to batch_send, or the flag would stay set and the queue would be passed
    // over from then on.
    if ((int)q->messages.size() >= maxsize && !(q->flags & KQ_FLAG_BUSY)) {
        q->flags |= KQ_FLAG_BUSY;
        due = q;
    }
    mutex_unlock(kqlock);
    xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s qe %s keyword `%s'\n", __func__,
         connector_name(connector), id.c_str(), keyword.c_str());
    return due;
}

keywordqueue_t *kq_extractold(connector_t *connector, time_t now)
{
    keywordqueue_t *due = nullptr;
    mutex_lock(kqlock);
    // Every queue of the connector is looked at: an old queue behind a busy or young one
    // would otherwise wait until it filled up.
    for (keywordqueue_t *q : qequeue) {
        if (q->connector != connector || (q->flags & KQ_FLAG_BUSY) || q->messages.empty())
            continue;
        // The comparison is strict: a queue exactly KQ_MAX_AGE_SECS old is not yet due. One queue
        // is taken for each call, the first due one in creation order.
        if (q->first > 0 && q->first + KQ_MAX_AGE_SECS < now) {
            xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s keyword `%s' age %ld\n", __func__,
                 connector_name(connector), q->keyword, (long)(now - q->first));
            q->flags |= KQ_FLAG_BUSY;
            due = q;
            break;
        }
    }
    mutex_unlock(kqlock);
    return due;
}

void kq_extractfirst(keywordqueue_t *q, std::vector<message_t *> *list, int n)
{
    xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %d from keyword `%s'\n", __func__, n, q->keyword);
    // Takes messages from the front, so they go out in order of arrival, and fewer than n when the
    // queue runs short. The lock is needed even by the thread that set the busy flag, since kq_add
    // may append at the same time.
    mutex_lock(kqlock);
    for (int i = 0; i < n && !q->messages.empty(); i++) {
        list->push_back(q->messages.front());
        q->messages.pop_front();
    }
    mutex_unlock(kqlock);
}

std::string kq_requestid(time_t secs, int msecs)
{
    // The atomic counter makes ids differ even within one millisecond and thread. Seconds 1000, 5
    // ms, thread 77 and the third call give -1000-5-77-3.
    long count = ++arcor_counter;
    char text[96];
    snprintf(text, sizeof text, "-%ld-%d-%ld-%ld", (long)secs, msecs, (long)syscall(SYS_gettid),
             count);
    return text;
}

int http_send_arcor(connectorthread_t *ct, const std::vector<message_t *> &list,
                    cookiejar_t *jar, const std::string &requestid)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    CCLOG(cc, XLOG_DEBUG, "%s: %s\n", __func__, cc_name(cc));
    // The list must not be empty: the first message supplies Func, Unit and the keyword for the
    // whole batch.
    QE *first = list.front()->qe;
    http_request_t *req = http_request_create();
    req->cc = cc;
    // Always the connector's service: a batch carries messages of many senders.
    http_request_set_url(req, nullptr, connector);
    http_url_start_query(&req->url);
    int len = 0;
    const char *v = connector_option_get2(connector, MGP_KEY_ARCOR_MOD, &len);
    if (v != nullptr)
        pair(&req->url, "Mod", v, len);
    v = connector_option_get2(connector, MGP_KEY_USERNAME, &len);
    if (v != nullptr)
        pair(&req->url, "UserID", v, len);
    v = connector_option_get2(connector, MGP_KEY_PASSWORD, &len);
    if (v != nullptr)
        pair(&req->url, "Password", v, len);
    v = qe_option_get2(first, MGP_KEY_ARCOR_FUNC, &len);
    if (v != nullptr)
        pair(&req->url, "Func", v, len);
    v = qe_option_get2(first, MGP_KEY_ARCOR_UNIT, &len);
    if (v != nullptr)
        pair(&req->url, "Unit", v, len);
    // Each pair leaves a trailing &. If no option was set, a bare ? can remain, and the second
    // call drops it.
    vbuf_chop_all(&req->url, "&");
    vbuf_chop_all(&req->url, "?");

    req->nmethod = HTTP_METHOD_POST;
    req->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
    pair(&req->data, "RequestID", requestid.data(), (int)requestid.size());
    vbuf_t xml;
    vbuf_init0(&xml);
    batch_document(&xml, list, kq_now(ct));
    // pair url-encodes the XML, so an & or = inside the document cannot end the Content field.
    pair(&req->data, "Content", xml.ptr, (int)xml.len);
    vbuf_freeptr(&xml);
    int klen = 0;
    char *keyword = connector_getkeyword(connector, first, &klen);
    if (keyword != nullptr && klen > 0)
        pair(&req->data, "Keyword", keyword, klen);
    kax_free(keyword);
    vbuf_chop_all(&req->data, "&");

    // The batch goes to the connector's service: a URL of the first message is no login.
    http_request_set_auth(req, connector, http_message_url(first) ? nullptr : qe_rare(first)->url);
    http_pdudump(cc, req, 0, 0);
    int forceclose = (ct->connector_flags[CONNECTOR_FLAGS] & CONNECTOR_FLAG_FORCECLOSE) != 0;
    int rc = http_send_request(req, cc->FD, forceclose, jar) != 0 ? MGP_RETCODE_NO_SOCKET : 0;
    http_request_free(req);
    CCLOG(cc, XLOG_DEBUG, "%s: %s done ret %d\n", __func__, cc_name(cc), rc);
    return rc;
}

void kq_after_send(connectorthread_t *ct, const std::vector<message_t *> &list, int op,
                   int status, const http_response_t *resp, int flags)
{
    connectorchild_t *cc = ct->cc;
    const char *text = resp != nullptr ? vbuf_notnull(&resp->data) : nullptr;
    int s = resp != nullptr ? resp->status : status;
    for (message_t *m : list) {
        QE *qe = m->qe;
        // Each entry is detached before it is handed on, so the message record no longer refers to
        // it when free_list runs, and a second call would skip it.
        m->qe = nullptr;
        if (qe == nullptr)
            continue;
        if (ct->connector_flags[CONNECTOR_FLAGS] & CONNECTOR_FLAG_NODLR)
            dlr_update(cc, qe, qe_id_s(qe));
        connector_after_send(ct, qe, op, s, text, flags);
    }
}

int http_batch_due(connectorthread_t *ct, cookiejar_t *jar)
{
    connector_t *connector = ct->cc->connector;
    time_t now = kq_now(ct);
    keywordqueue_t *q = kq_extractold(connector, now);
    if (q == nullptr)
        return 0;
    CCLOG(ct->cc, XLOG_INFO, "%s: %s sending %ld seconds old queue for keyword `%s'\n",
          __func__, cc_name(ct->cc), (long)(now - q->first), q->keyword);
    batch_send(ct, q, jar);
    // The result tells only that a queue was taken. It is 1 even if batch_send could not connect
    // and left the messages waiting.
    return 1;
}

void http_batch_add(connectorthread_t *ct, QE *qe, cookiejar_t *jar)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    message_t *m = message_create();
    int status = 0;
    // An entry that cannot be unpacked joins no queue; it goes to connector_retry_or_terminate,
    // with status 5 when the unpack gave none.
    if (qe_unpack(ct, qe, m, &status) != 0) {
        message_free(m);
        connector_retry_or_terminate(cc, qe, connector->smscop, CONNECTOR_EVENT_SEND, 0,
                                     status != 0 ? status : 5, nullptr);
        return;
    }
    m->qe = qe;
    // After this call m and qe may already be in another thread's batch, so neither may be used
    // again. A returned queue is full and flagged busy, and this thread has to send it.
    keywordqueue_t *q = kq_add(connector, m, connector->messages_per_request, kq_now(ct));
    if (q != nullptr)
        batch_send(ct, q, jar);
}

void http_batch_release(connectorthread_t *ct)
{
    connector_t *connector = ct->cc->connector;
    std::vector<QE *> back;
    mutex_lock(kqlock);
    for (auto it = qequeue.begin(); it != qequeue.end();) {
        keywordqueue_t *q = *it;
        if (q->connector != connector || (q->flags & KQ_FLAG_BUSY)) {
            ++it;
            continue;
        }
        for (message_t *m : q->messages) {
            // Entries move to back before the records are freed, and messages is cleared before
            // kq_free, which would otherwise free the records a second time.
            back.push_back(m->qe);
            m->qe = nullptr;
            message_free(m);
        }
        q->messages.clear();
        kq_free(q);
        it = qequeue.erase(it);
    }
    mutex_unlock(kqlock);
    // The entries return to the connector after the lock is released, so this function does not
    // hold kqlock during connector_addqe.
    for (QE *qe : back)
        connector_addqe(connector, qe);
}
