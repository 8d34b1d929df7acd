// DATA: the text of one mail read under its time and size limits, parsed as MIME, checked
// for a delivery-status report, and turned into one queue entry per recipient.
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "connector/ccaddress.h"
#include "connector/ccgate.h"
#include "connector/cccharset.h"
#include "connector/ccplugin.h"
#include "connector/ccqueue.h"
#include "connector/ccreceive.h"
#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/connector.h"
#include "connector/connectorqe.h"
#include "connector/connectorqueue.h"
#include "message/address.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/sessionloop.h"
#include "routing/throttle.h"
#include "runtime/charmap.h"
#include "runtime/charset.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/scope.h"
#include "runtime/seqno.h"
#include "runtime/vbufappend.h"
#include "runtime/version.h"
#include "runtime/xstring.h"
#include "runtime/xtime.h"
#include "store/accessuser.h"
#include "store/credits.h"
#include "web/mime.h"
#include "web/rfc822.h"
#include "web/smtp.h"

int smtp_data_begin(connectorchild_t *cc)
{
    return smtp_write(cc, "354 Enter mail \".\" ends\r\n", -1);
}

int smtp_err_size(connectorchild_t *cc) { return smtp_write(cc, "552 Invalid message size\r\n", -1); }

void smtp_data_answer(const std::string &ids, vbuf_t *out)
{
    bool any = false;
    for (size_t at = 0; at <= ids.size() && !any;) {
        size_t comma = ids.find(',', at);
        if (comma == std::string::npos)
            comma = ids.size();
        any = comma > at && ids[at] != '-';
        at = comma + 1;
    }
    if (!any) {
        vbuf_append(out, "554 no valid recipients\r\n");
        return;
    }
    vbuf_append(out, "250 Message accepted (id=");
    vbuf_append2(out, ids.data(), (int)ids.size());
    vbuf_append(out, ")\r\n");
}

int smtp_data_end(connectorchild_t *cc, pbuf_t *ids)
{
    std::string joined;
    for (int i = 0; i < pbuf_size(ids); i++) {
        if (i > 0)
            joined += ',';
        if (const char *id = (const char *)pbuf_getat(ids, i))
            joined += id;
    }
    vbuf_t line;
    vbuf_init0(&line);
    smtp_data_answer(joined, &line);
    int rc = smtp_write_vbuf(cc, &line);
    vbuf_freeptr(&line);
    return rc;
}

// The texts of a mail's recipients settled so far, while the intake answers the messages
// of its batch one by one on the reader's thread: the messages of one mail are held
// together and settled together.
static thread_local std::string settled_ids;

void smtp_intake_answer(connectorthread_t *ct, const intake_held_t *h, int code, vbuf_t *out)
{
    settled_ids += h->echo[0];
    if (code == 0) {
        settled_ids += h->qid.id_s;
    } else {
        settled_ids += '-';
        settled_ids += std::to_string(code < 0 ? 5 : code);
    }
    if (h->trn != 1)
        return;
    settled_ids += h->echo[1];
    size_t start = out->len;
    smtp_data_answer(settled_ids, out);
    settled_ids.clear();
    smtp_pdudumpraw(ct->cc, (const char *)out->ptr + start, (int)(out->len - start) - 2, 0);
}

// Holds the answer of a mail whose saves are staged in held: each message goes to the
// intake with the texts of the recipients before it (echo[0]), the last one also with
// those after it (echo[1]), so that the answer is made once all are settled.
static void hold_mail_answer(smtpsession_t *s, pbuf_t *ids, std::vector<intake_held_t> &held)
{
    // What was answered before the mail keeps its place.
    smtp_hold_replies(s);
    std::string before;
    size_t k = 0;
    for (int i = 0; i < pbuf_size(ids); i++) {
        const char *id = (const char *)pbuf_getat(ids, i);
        if (i > 0)
            before += ',';
        if (*id != '\0') {
            before += id;
            continue;
        }
        held[k].echo[0].swap(before);
        before.clear();
        held[k].trn = 0;
        k++;
    }
    held.back().trn = 1;
    held.back().echo[1] = before;
    for (intake_held_t &h : held)
        connector_intake_hold(s->intake, &h);
    held.clear();
}

// ---- Reading the text ---------------------------------------------------------------------

// read_text: the text ran too far past its limit without its end.
#define SMTP_DATA_ENDLESS (-3)

// Makes room for add more bytes in buf by doubling it, not in the buffer's small steps,
// which would copy a text of megabytes again for every few bytes, but never to more than
// max bytes in all.
static void grow_within(vbuf_t *buf, size_t add, size_t max)
{
    if ((size_t)buf->len + add < buf->size)
        return;
    size_t want = add > buf->len ? add : buf->len;
    if ((size_t)buf->len + want > max)
        want = max > (size_t)buf->len + add ? max - buf->len : add;
    vbuf_ensure(buf, (uint32_t)want);
}

// Adds the bytes of data up to and including the first LF to line: CR dropped, bytes past
// cap dropped with *over set. Returns the bytes taken; *done when LF was among them.
size_t smtp_take_line(vbuf_t *line, const unsigned char *data, size_t n, size_t cap,
                        int *over, int *done)
{
    const unsigned char *nl = (const unsigned char *)memchr(data, '\n', n);
    size_t take = nl != nullptr ? (size_t)(nl - data) + 1 : n;
    size_t end = nl != nullptr ? take - 1 : take;
    size_t start = 0;
    for (size_t i = 0; i <= end; i++) {
        if (i < end && data[i] != '\r')
            continue;
        size_t run = i - start;
        if ((size_t)line->len + run > cap) {
            run = line->len < cap ? cap - line->len : 0;
            *over = 1;
        }
        if (run > 0) {
            grow_within(line, run, cap);
            vbuf_append2(line, data + start, (int)run);
        }
        start = i + 1;
    }
    *done = nl != nullptr;
    return take;
}

// Reads one line of the text into line (emptied first), keeping at most cap bytes of it,
// and takes no more than *left bytes from the connection, counting them off. 1 for a line,
// 0 when *left ran out first, or the read failure. The answers kept back (the 354 among
// them) leave before a read that may wait.
static int data_getline(smtpsession_t *s, vbuf_t *line, size_t cap, int *over,
                        size_t *left, const deadline_t *deadline)
{
    connectorchild_t *cc = s->cc;
    vbuf_init(line);
    // A reference per line, as for command lines: an aborted connection stops the text.
    ZOVSocket *fb = fd_fb_get(cc->FD);
    if (fb == nullptr)
        return ZOV_READ_GONE;
    ZOV_CLEANUP(fd_release_ptr, &fb);
    for (;;) {
        if (*left == 0)
            return 0;
        int done = 0;
        if (fb->rinx < fb->n) {
            size_t avail = (size_t)(fb->n - fb->rinx);
            size_t used = smtp_take_line(line, fb->rbuf + fb->rinx, avail < *left ? avail : *left,
                                    cap, over, &done);
            fb->rinx += (int)used;
            *left -= used;
            if (fb->rinx == fb->n)
                fb->n = fb->rinx = 0;
        } else {
            smtp_settle_before_wait(s);
            // One byte, and the read fills the buffer with what else is there.
            unsigned char c;
            int rc = xbreadt(fb, &c, 1, deadline);
            if (rc <= 0)
                return rc == 0 ? ZOV_READ_GONE : rc;
            (*left)--;
            smtp_take_line(line, &c, 1, cap, over, &done);
        }
        if (done)
            return 1;
    }
}

// Reads the text up to the line ".". Returns 0 with the text, SMTP_DATA_ENDLESS when the
// text ran SMTP_DATA_DISCARD bytes past maxlen without its end, or -1 on a read failure.
// No more than maxlen bytes of it are held: past that the lines are read and dropped, so
// that the 552 comes at the end of the text, where the client reads it.
// Stuffing is framing (RFC 5321 4.5.2): a leading dot is always removed.
static int read_text(smtpsession_t *s, vbuf_t *text, size_t maxlen, int *toobig,
                     int *sawempty, long *bodybytes)
{
    connectorchild_t *cc = s->cc;
    deadline_t deadline;
    deadline_init(SMTP_DATA_SECS * 10, &deadline);
    size_t left = maxlen + SMTP_DATA_DISCARD;
    vbuf_t line;
    vbuf_init0(&line);
    bool first = true, inbody = false;
    int rc = 0;
    for (;;) {
        int over = 0;
        // A line that cannot fit the room left is not kept; 2 more bytes let "." through.
        size_t room = maxlen - (text->len < maxlen ? text->len : maxlen);
        rc = data_getline(s, &line, room + 2, &over, &left, &deadline);
        if (rc == 0) {
            rc = SMTP_DATA_ENDLESS;
            break;
        }
        if (rc != 1) {
            CCLOG(cc, XLOG_DEBUG, "smtp_handle_data: %s read error\n", cc_name(cc));
            rc = -1;
            break;
        }
        const char *l = (const char *)line.ptr;
        size_t len = line.len;
        if (!over && len == 1 && l[0] == '.') {
            rc = 0;
            break;
        }
        bool empty = len == 0 && !over;
        if (len > 0 && l[0] == '.') {
            l++;
            len--;
        }
        if (over || (size_t)text->len + len + 2 > maxlen) {
            *toobig = 1;
        } else {
            grow_within(text, len + 2, maxlen + 3);
            if (!first)
                vbuf_append2(text, "\r\n", 2);
            vbuf_append2(text, l, (int)len);
        }
        if (inbody)
            *bodybytes += (long)len;
        if (empty && !inbody) {
            inbody = true;
            *sawempty = 1;
        }
        first = false;
    }
    vbuf_freeptr(&line);
    return rc;
}

// ---- Building the entry -------------------------------------------------------------------

// Appends text that should be UTF-8 (the reader's subject, an address, the separator) as
// UTF-8: bytes that are not (a raw 8-bit header) are read as Latin-1.
static void append_utf8(vbuf_t *out, const char *text, int len)
{
    if (utf8_valid(text, len))
        vbuf_append2(out, text, len);
    else
        xstrcharset2(text, len, CHARCODE_LATIN1, CHARCODE_UTF8, out);
}

static void append_received_date(vbuf_t *out)
{
    time_t now = (time_t)xgetsecs2("smtp_handle_data");
    struct tm tm;
    localtime_r(&now, &tm);
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    long off = tm.tm_gmtoff / 60;
    char buf[96];
    snprintf(buf, sizeof(buf), "; %d %s %04d %02d:%02d:%02d %c%02ld%02ld", tm.tm_mday,
             months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
             off < 0 ? '-' : '+', (off < 0 ? -off : off) / 60, (off < 0 ? -off : off) % 60);
    vbuf_append(out, buf);
    if (tm.tm_zone != nullptr && *tm.tm_zone != '\0') {
        vbuf_append(out, " (");
        vbuf_append(out, tm.tm_zone);
        vbuf_append(out, ")");
    }
    vbuf_append(out, "\r\n");
}

// Drops the line ends at the end of a text in the character code code: the mail's last
// line end belongs to the mail, not to the message, and one more character can make an
// SMS of two parts. Bytes of an 8-bit message are data and stay.
static void trim_line_ends(vbuf_t *text, int code)
{
    if (text == nullptr || text->ptr == nullptr || code == CHARCODE_8BIT)
        return;
    const unsigned char *p = text->ptr;
    uint32_t len = text->len;
    if (code == CHARCODE_UCS2) {
        while (len >= 2 && p[len - 2] == 0 && (p[len - 1] == '\n' || p[len - 1] == '\r'))
            len -= 2;
    } else {
        while (len > 0 && (p[len - 1] == '\n' || p[len - 1] == '\r'))
            len--;
    }
    vbuf_truncateat(text, p + len);
}

// X-ZOV-Option-UDH: hexadecimal bytes, with or without their length byte. 0 or -1.
static int apply_udh(QE *qe, const char *hex, int hexlen, int cdma)
{
    if (hexlen <= 0 || hexlen % 2 != 0 || hexlen > 2 * SMTP_MAXUDH)
        return -1;
    for (int i = 0; i < hexlen; i++)
        if (!isxdigit((unsigned char)hex[i]))
            return -1;
    unsigned char raw[SMTP_MAXUDH + 2];
    unsigned char buf[SMTP_MAXUDH + 2];
    int n = hex_decode2(hex, raw, hexlen);
    int len;
    if (raw[0] == n - 1) {
        memcpy(buf, raw, (size_t)n);
        len = n;
    } else {
        buf[0] = (unsigned char)n;
        memcpy(buf + 1, raw, (size_t)n);
        len = n + 1;
    }
    int xlen = 0;
    return qe_update_udh(qe, buf, &xlen, len, cdma);
}

// The options the mail carries (X-ZOV-Option- headers, Message-ID, References). 0, or -1
// for a user data header that does not parse. *vp gets the mail's VP.
static int apply_mail_options(connectorthread_t *ct, QE *qe, mimemail_t *mail, int *vp)
{
    const int f0 = ct->connector_flags[0];
    for (int i = 0; i < mgp_oh_noptions(&mail->oh); i++) {
        mgp_option_t *o = mgp_oh_at(&mail->oh, i);
        if (o == nullptr || (o->flags & MGP_OPTION_DELETED))
            continue;
        const char *val = vbuf_notnull(&o->vbuf);
        int len = (int)o->vbuf.len;
        switch (o->key) {
        case MGP_KEY_SOURCEADDR:
        case MGP_KEY_SOURCEADDRTON:
        case MGP_KEY_SOURCEADDRNPI:
        case MGP_KEY_DESTADDR:
        case MGP_KEY_DESTADDRTON:
        case MGP_KEY_DESTADDRNPI:
        case MGP_KEY_CHARCODE:
            continue;
        case MGP_KEY_UDH:
            if (apply_udh(qe, val, len, (f0 & CONNECTOR_FLAG_CDMA) == CONNECTOR_FLAG_CDMA) != 0)
                return -1;
            continue;
        case MGP_KEY_VP:
            *vp = (int)strtol(val, nullptr, 0);
            continue;
        case MGP_KEY_ROUTE:
            qe_option_add2(qe, MGP_KEY_ROUTE, val, len);
            continue;
        case MGP_KEY_SMPPOPTION:
            qe_option_replace2(qe, MGP_KEY_SMPPOPTION, val, len);
            continue;
        default:
            break;
        }
        if (o->key > MGP_KEY_MAX) {
            if (len > 0)
                qe_option_add_int_custom(qe, o->key, val, len);
            continue;
        }
        mgp_kwh_t *kwh = mgp_getkwhfromkey(o->key);
        if (kwh == nullptr || mgp_issystemkwh(kwh))
            continue;
        qe_option_replace2(qe, o->key, val, len);
    }
    return 0;
}

// The text of a header field with its value.
void smtp_addheader(QE *qe, vbuf_t *out, const char *name, const char *value)
{
    vbuf_append(out, name);
    vbuf_append(out, ": ");
    if (strcasecmp(name, "From") == 0) {
        const char *full = qe_option_get(qe, MGP_KEY_SOURCEFULLNAME);
        const char *src = qe_option_get(qe, MGP_KEY_SOURCEADDR);
        if (full != nullptr && *full != '\0' && src != nullptr && *src != '\0') {
            vbuf_append(out, full);
            vbuf_append(out, " <");
            vbuf_append(out, src);
            vbuf_append(out, ">");
        } else if (src != nullptr && *src != '\0') {
            vbuf_append(out, src);
        } else {
            vbuf_append(out, value);
        }
    } else {
        vbuf_append(out, value);
    }
    vbuf_append(out, "\r\n");
}

void smtp_addbody(QE *qe, submitinfo_t *si)
{
    vbuf_t *msg = si->msg;
    vbuf_init(msg);
    vbuf_ensure(msg, (uint32_t)si->msglen + 256);
    if (si->received1->len > 0) {
        vbuf_appendbuf(msg, si->received1);
        vbuf_append(msg, qe_option_get(qe, MGP_KEY_DESTADDR) != nullptr
                             ? qe_option_get(qe, MGP_KEY_DESTADDR)
                             : "");
        vbuf_appendbuf(msg, si->received2);
    }
    if (si->msgtype == MGP_MSGTYPE_EMAIL) {
        for (int i = 0; i < pbuf_size(si->mail->headers); i++) {
            rfc822_headerfield_t *h = (rfc822_headerfield_t *)pbuf_getat(si->mail->headers, i);
            smtp_addheader(qe, msg, vbuf_notnull(&h->key), vbuf_notnull(&h->value));
        }
    }
    if (si->msgbody != nullptr)
        vbuf_append2(msg, si->msgbody, si->msglen);
    qe_option_replace_vbuf(qe, MGP_KEY_MESSAGE, msg);
}

// The PDUs one recipient's message of the mail goes out as.
static int mail_parts(connectorchild_t *cc, submitinfo_t *si)
{
    QE *probe = qe_duplicate(si->qe);
    smtp_addbody(probe, si);
    int parts = access_chargeable_parts(cc->connector, probe);
    if (si->msgtype != MGP_MSGTYPE_EMAIL && si->msgtype != MGP_MSGTYPE_MMS &&
        connector_count_parts(cc->connector, probe) == 0) {
        // Taken, as mail programs expect, but the sender of the mail cannot be told later
        // that its end was not sent: the log says it now.
        CCLOG(cc, XLOG_INFO,
              "%s: %s text of %d bytes (code %d) from %s is longer than %d parts of %d "
              "characters: it is cut when it is sent\n",
              __func__, cc_name(cc), si->msglen, qe_option_getint(probe, MGP_KEY_CHARCODE, 0),
              vbuf_notnull(&si->smtpsession->from->formatted), cc->connector->longmessage,
              cc->connector->messagelength);
    }
    qe_free(probe);
    return parts;
}

int smtp_handle_received(connectorchild_t *cc, QE *qe, submitinfo_t *si, connector_event_t *event)
{
    int rc = connector_setformattedaddresses(cc, qe, si->sourceaddr, si->destaddr);
    if (rc != 0) {
        qe_free(qe);
        return rc;
    }
    smtp_addbody(qe, si);
    pbuf_t list;
    pbuf_init(&list, 4, 4, PBUF_NOFREE);
    connector_event_t ev{};
    rc = connector_pre_split(cc, qe, si->sourceaddr, si->destaddr, &list,
                             event != nullptr ? event : &ev);
    int n = pbuf_size(&list);
    if (rc != 0) {
        bool listed = false;
        for (int i = 0; i < n; i++) {
            QE *e = (QE *)pbuf_getat(&list, i);
            listed = listed || e == qe;
            qe_free(e);
        }
        if (!listed)
            qe_free(qe);
        pbuf_destroy(&list);
        return rc;
    }
    int i = 0;
    for (; i < n; i++) {
        QE *e = (QE *)pbuf_getat(&list, i);
        rc = connector_plugin(cc, 1, e, nullptr);
        if (rc != 0) {
            qe_free(e);
            i++;
            break;
        }
        rc = smtp_take_entry(cc, e, si);
        if (rc != 0) {
            i++;
            break;
        }
    }
    for (; i < n; i++)
        qe_free((QE *)pbuf_getat(&list, i));
    pbuf_destroy(&list);
    return rc;
}

int smtp_take_entry(connectorchild_t *cc, QE *e, submitinfo_t *si)
{
    qeid_t id{};
    if (si->held == nullptr) {
        int rc = connector_handle_received(cc, e, &id, nullptr);
        if (rc == 0)
            pbuf_append(si->ids, xstrdup(id.id_s));
        return rc;
    }
    intake_held_t h;
    int rc = connector_handle_received_staged(cc, e, &id, nullptr, &h.staged);
    if (rc != 0)
        return rc;
    if (h.staged.qe == nullptr) {
        // Saved and queued already (a user who pays per message).
        pbuf_append(si->ids, xstrdup(id.id_s));
        return 0;
    }
    h.qid = id;
    si->held->push_back(std::move(h));
    pbuf_append(si->ids, xstrdup(""));
    return 0;
}

void smtp_submitone(void *recipient, void *arg)
{
    address_t *rcpt = (address_t *)recipient;
    submitinfo_t *si = (submitinfo_t *)arg;
    smtpsession_t *s = si->smtpsession;
    connectorchild_t *cc = s->cc;
    QE *qe;
    if (--si->left == 0) {
        qe = si->qe;
        si->qe = nullptr;
    } else {
        qe = qe_duplicate(si->qe);
    }
    if (si->mail->subject.len > 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s saving subject `%s'\n", __func__, cc_name(cc),
              vbuf_notnull(&si->mail->subject));
        qe_option_replace_vbuf(qe, MGP_KEY_SUBJECT, &si->mail->subject);
    }
    if (rcpt->dlr >= 0)
        qe_option_replaceint(qe, MGP_KEY_DLR, rcpt->dlr);
    if (rcpt->orig.len > 0)
        qe_option_replace_vbuf(qe, MGP_KEY_DLRADDRESS, &rcpt->orig);
    throttle_control_cc(cc);
    vbuf_init(si->sourceaddr);
    vbuf_appendbuf(si->sourceaddr, &s->from->formatted);
    vbuf_init(si->destaddr);
    vbuf_appendbuf(si->destaddr, &rcpt->formatted);
    int rc = si->msgtype == MGP_MSGTYPE_MMS ? smtp_handle_mms(cc, qe, si)
                                             : smtp_handle_received(cc, qe, si, nullptr);
    CCLOG(cc, XLOG_DEBUG, "%s: %s smtp_handle returned %d\n", __func__, cc_name(cc), rc);
    if (rc != 0) {
        char buf[24];
        snprintf(buf, sizeof(buf), "-%d", rc < 0 ? 5 : rc);
        pbuf_append(si->ids, xstrdup(buf));
    }
}

int smtp_handle_data(smtpsession_t *s, int *fatal)
{
    connectorchild_t *cc = s->cc;
    connector_t *c = cc->connector;
    connectorthread_t *ct = s->ct;
    *fatal = 0;
    if (s->from == nullptr) {
        smtp_err_needmail(cc);
        return -1;
    }
    if (pbuf_size(&s->recipients) == 0) {
        smtp_err_needrcpt(cc);
        return -1;
    }
    if (smtp_data_begin(cc) != 0)
        return -1;

    // The text grows as it comes: the client's SIZE= is no reason to reserve memory.
    vbuf_t text;
    vbuf_init0(&text);
    int toobig = 0, sawempty = 0;
    long bodybytes = 0;
    size_t maxlen = c->maxmessagelength > 0 ? (size_t)c->maxmessagelength : SMTP_DATA_MAX;
    int rc = read_text(s, &text, maxlen, &toobig, &sawempty, &bodybytes);
    if (rc == SMTP_DATA_ENDLESS) {
        // Reading on would take whatever the client sends: it hears the answer to its
        // text now and the session ends, since the rest of the text cannot be told from
        // commands.
        CCLOG(cc, XLOG_INFO, "%s: %s text ran past %zu bytes without its end, closing\n",
              __func__, cc_name(cc), maxlen);
        vbuf_freeptr(&text);
        smtp_err_size(cc);
        *fatal = 1;
        return -1;
    }
    if (rc != 0) {
        vbuf_freeptr(&text);
        *fatal = 1;
        return -1;
    }
    vbuf_append2(&text, "\r\n.", 3);
    smtp_pdudumpraw(cc, (const char *)text.ptr, (int)text.len, 1);
    text.len -= 3;
    text.ptr[text.len] = 0;
    const int f0 = ct->connector_flags[0];
    if (toobig) {
        vbuf_freeptr(&text);
        smtp_err_size(cc);
        return -1;
    }
    if ((f0 & CONNECTOR_FLAG_REJECT_EMPTY) && bodybytes == 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message to %s on the way in\n", __func__,
              cc_name(cc), vbuf_notnull(&s->from->formatted));
        vbuf_freeptr(&text);
        smtp_err_size(cc);
        return -1;
    }
    // A text without an empty line is read as Python's email package reads it: its header
    // block ends at the first line that is no header line, which begins the body.
    (void)sawempty;

    const int force = c->force_charcode == INT_MIN ? 0 : c->force_charcode;
    mimemail_t *mail = mime_parse2(&text, c->maxmessagelength, c->default_msgtype,
                                   (f0 & CONNECTOR_FLAG_USESUBJECT) != 0,
                                   (f0 & CONNECTOR_FLAG_USESENDER) != 0, c->separator, force);
    if (mail == nullptr) {
        CCLOG(cc, XLOG_INFO, "%s: %s fatal mime parse error.\n", __func__, cc_name(cc));
        vbuf_freeptr(&text);
        smtp_err_syntax(cc);
        return -1;
    }
    // The mail's options through the gate before anything reads them: a mail that asks for
    // what its sender may not (a type, an operation at the SMSC) is refused as a whole.
    if (connector_gate_options(cc, &mail->oh) != 0) {
        mimemail_free_ptr(&mail);
        vbuf_freeptr(&text);
        smtp_err_denied(cc);
        return -1;
    }
    if (smtp_checkdlr(s, mail, &text, force) == 1) {
        mimemail_free_ptr(&mail);
        vbuf_freeptr(&text);
        return 0;
    }
    if (s->reportonly) {
        CCLOG(cc, XLOG_INFO, "%s: %s mail from <> is no delivery report, refused\n", __func__,
              cc_name(cc));
        mimemail_free_ptr(&mail);
        vbuf_freeptr(&text);
        smtp_err_denied(cc);
        return -1;
    }

    // The ids of the mail's messages in one counter write, synced with their group's
    // sync rather than on its own before it; a failure leaves each to get its own.
    if (s->intake != nullptr)
        seqno_reserve(pbuf_size(&s->recipients));
    const char *mt = mgp_oh_get(&mail->oh, MGP_KEY_MSGTYPE);
    mgp_msgtype_t msgtype = mt != nullptr ? (mgp_msgtype_t)strtol(mt, nullptr, 0) : c->default_msgtype;
    if (msgtype == MGP_MSGTYPE_NORMAL && mail->textparts == 0 && mail->charset != CHARCODE_8BIT) {
        // HTML alone, attachments alone, a picture: there is no text to send, and Python's
        // email package finds none either (get_body). The sender hears it now, rather than
        // the recipient getting an empty message or a text made up from markup.
        CCLOG(cc, XLOG_INFO, "%s: %s mail from %s has no text part, refused\n", __func__,
              cc_name(cc), vbuf_notnull(&s->from->formatted));
        mimemail_free_ptr(&mail);
        vbuf_freeptr(&text);
        smtp_write(cc, "550 5.6.0 The mail has no text part: send the text as text/plain\r\n", -1);
        return -1;
    }
    QE *qe = connector_createqe(cc);
    if (msgtype != MGP_MSGTYPE_NORMAL)
        qe_option_replaceint(qe, MGP_KEY_MSGTYPE, msgtype);

    // Sender, subject and text are joined as Unicode and the code of the message is chosen
    // once for all of it: a subject in another script than the body keeps its letters.
    vbuf_t body;
    vbuf_init0(&body);
    int code = mail->charset;
    const char *sep = c->separator != nullptr ? c->separator : "";
    if (msgtype != MGP_MSGTYPE_EMAIL && msgtype != MGP_MSGTYPE_MMS && code != CHARCODE_8BIT) {
        vbuf_t utf8;
        vbuf_init0(&utf8);
        if (msgtype != MGP_MSGTYPE_DLR) {
            if (f0 & CONNECTOR_FLAG_USESENDER) {
                append_utf8(&utf8, vbuf_notnull(&s->from->formatted), (int)s->from->formatted.len);
                append_utf8(&utf8, sep, (int)strlen(sep));
            }
            if (f0 & CONNECTOR_FLAG_USESUBJECT) {
                append_utf8(&utf8, vbuf_notnull(&mail->subject), (int)mail->subject.len);
                append_utf8(&utf8, sep, (int)strlen(sep));
            }
        }
        vbuf_appendbuf(&utf8, &mail->text);
        trim_line_ends(&utf8, CHARCODE_UTF8);
        if (utf8.len > 0 || mail->textparts > 0)
            code = mime_encode_text(mail, vbuf_notnull(&utf8), (int)utf8.len, &body);
        vbuf_freeptr(&utf8);
    } else if (mail->body != nullptr) {
        if (msgtype != MGP_MSGTYPE_EMAIL && msgtype != MGP_MSGTYPE_MMS)
            trim_line_ends(mail->body, code);
        vbuf_appendbuf(&body, mail->body);
    }
    const char *cs = mgp_oh_get(&mail->oh, MGP_KEY_CHARCODE);
    int charcode = code != 0 ? code : cs != nullptr ? (int)strtol(cs, nullptr, 0) : force;
    if (charcode != 0) {
        qe_option_replaceint(qe, MGP_KEY_CHARCODE, charcode);
        qe_option_replaceint(qe, MGP_KEY_ORIGINAL_CHARCODE, charcode);
    }
    if ((f0 & CONNECTOR_FLAG_USEPRIORITY) && mail->priority != 0) {
        qe_option_addint(qe, MGP_KEY_PRIORITY, mail->priority);
        qe_option_replaceint(qe, MGP_KEY_QPRIORITY, 2);
        CCLOG(cc, XLOG_DEBUG, "%s: %s priority %d\n", __func__, cc_name(cc), mail->priority);
    }

    submitinfo_t si{};
    vbuf_t converted;
    vbuf_init0(&converted);
    if (msgtype == MGP_MSGTYPE_EMAIL) {
        // A relayed mail keeps its bytes.
        si.msglen = (int)body.len;
        si.msgbody = (char *)kax_malloc((size_t)si.msglen + 1);
        memcpy(si.msgbody, vbuf_notnull(&body), (size_t)si.msglen + 1);
    } else if (msgtype != MGP_MSGTYPE_MMS && body.len > 0) {
        int src = qe_option_getint(qe, MGP_KEY_CHARCODE, 0);
        int dst = charcode;
        if ((src == CHARCODE_GSM7 || src == CHARCODE_LATIN1) &&
            (c->default_charcode_text_in == CHARCODE_GSM7 ||
             c->default_charcode_text_in == CHARCODE_LATIN1))
            dst = c->default_charcode_text_in;
        int code = connector_formatmessage2(c, qe, src, dst, MGP_ENCODING_UTF8, MAPPINGTYPE_IN,
                                            vbuf_notnull(&body), (int)body.len, &converted);
        qe_option_replaceint(qe, MGP_KEY_CHARCODE, code);
        si.msglen = (int)converted.len;
        si.msgbody = (char *)vbuf_steal(&converted);
    }
    vbuf_freeptr(&body);

    const char *t;
    t = mgp_oh_get(&mail->oh, MGP_KEY_SOURCEADDRTON);
    connector_setaddrton(c, qe, 0, 0, t != nullptr ? (int)strtol(t, nullptr, 0) : -1);
    t = mgp_oh_get(&mail->oh, MGP_KEY_SOURCEADDRNPI);
    connector_setaddrnpi(c, qe, 0, 0, t != nullptr ? (int)strtol(t, nullptr, 0) : -1);
    t = mgp_oh_get(&mail->oh, MGP_KEY_DESTADDRTON);
    connector_setaddrton(c, qe, 1, 0, t != nullptr ? (int)strtol(t, nullptr, 0) : -1);
    t = mgp_oh_get(&mail->oh, MGP_KEY_DESTADDRNPI);
    connector_setaddrnpi(c, qe, 1, 0, t != nullptr ? (int)strtol(t, nullptr, 0) : -1);

    int vp = CONNECTOR_VP_NOT_SET;
    if (apply_mail_options(ct, qe, mail, &vp) != 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s X-ZOV-Option-UDH does not parse\n", __func__, cc_name(cc));
        qe_free(qe);
        kax_free(si.msgbody);
        mimemail_free_ptr(&mail);
        vbuf_freeptr(&text);
        smtp_err_syntax(cc);
        return -1;
    }
    connector_checkvp(cc, qe, vp);

    vbuf_t received1, received2, msg, sourceaddr, destaddr;
    vbuf_init0(&received1);
    vbuf_init0(&received2);
    vbuf_init0(&msg);
    vbuf_init0(&sourceaddr);
    vbuf_init0(&destaddr);
    if (msgtype == MGP_MSGTYPE_EMAIL && !(f0 & CONNECTOR_FLAG_SUPPRESS_ZOVHEADERS)) {
        mutex_lock(cc->userlock);
        std::string ip = cc->remoteip != nullptr ? cc->remoteip : "";
        mutex_unlock(cc->userlock);
        const char *domain = connector_option_get(c, MGP_KEY_DOMAIN);
        char version[VERSION_BUFSIZE];
        vbuf_append(&received1, "Received: from ");
        vbuf_append(&received1, ip.c_str());
        vbuf_append(&received1, " by ");
        vbuf_append(&received1, domain != nullptr && *domain != '\0' ? domain : "localhost");
        vbuf_append(&received1, " (ZOV ");
        vbuf_append(&received1, version_get(version, ZOV_RELEASE));
        vbuf_append(&received1, ") id ");
        vbuf_append(&received1, qe_option_get(qe, MGP_KEY_ID) != nullptr ? qe_option_get(qe, MGP_KEY_ID) : "");
        vbuf_append(&received1, "\r\n\tfor ");
        append_received_date(&received2);
    }
    vbuf_t user;
    vbuf_init0(&user);
    connector_get_username(cc, &user);
    if (user.len > 0) {
        qe_option_replace_vbuf(qe, MGP_KEY_USERNAME, &user);
        CCLOG(cc, XLOG_DEBUG, "%s: %s Verified user %s\n", __func__, cc_name(cc), vbuf_notnull(&user));
    }
    vbuf_freeptr(&user);
    if (s->ret.len > 0)
        qe_option_replace_vbuf(qe, MGP_KEY_SMTP_RET, &s->ret);
    if (s->envid.len > 0)
        qe_option_replace_vbuf(qe, MGP_KEY_MESSAGEIDIN, &s->envid);

    si.smtpsession = s;
    si.left = pbuf_size(&s->recipients);
    si.ids = pbuf_create(4, 4, kax_free);
    si.mail = mail;
    si.qe = qe;
    si.msgtype = msgtype;
    si.received1 = &received1;
    si.received2 = &received2;
    si.msg = &msg;
    si.sourceaddr = &sourceaddr;
    si.destaddr = &destaddr;
    // With the session's intake the saves of the mail's messages are staged and its
    // answer waits there until they are durable; the reader reads on meanwhile.
    std::vector<intake_held_t> held;
    si.held = s->intake != nullptr ? &held : nullptr;
    // The mail's messages are paid for in one step, all or none: after DATA one answer
    // stands for every recipient, so a mail that the credit covers only in part is refused
    // whole rather than taken for some recipients and silently not for the others.
    int credit = msgtype == MGP_MSGTYPE_HLR_LOOKUP
                     ? 0
                     : access_reserve_for_pdus(cc, mail_parts(cc, &si) *
                                                       pbuf_size(&s->recipients));
    if (credit != 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s mail to %d recipients refused: credit check gave %d\n",
              __func__, cc_name(cc), pbuf_size(&s->recipients), credit);
        qe_free(si.qe);
        si.qe = nullptr;
        smtp_err_credit(cc, credit);
    } else {
        for (int i = 0; i < pbuf_size(&s->recipients); i++)
            smtp_submitone(pbuf_getat(&s->recipients, i), &si);
        access_reserve_release(cc);
        if (held.empty())
            smtp_data_end(cc, si.ids);
        else
            hold_mail_answer(s, si.ids, held);
    }

    pbuf_free(si.ids);
    kax_free(si.msgbody);
    vbuf_freeptr(&received1);
    vbuf_freeptr(&received2);
    vbuf_freeptr(&msg);
    vbuf_freeptr(&sourceaddr);
    vbuf_freeptr(&destaddr);
    vbuf_freeptr(&converted);
    mimemail_free_ptr(&mail);
    vbuf_freeptr(&text);
    return 0;
}
