// Delivery-status notifications (RFC 3464) received as mail: a multipart/report is not
// queued; each message/delivery-status part in it becomes a delivery report for the
// message whose envelope id it names.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/dlr.h"
#include "message/mgp.h"
#include "runtime/log.h"
#include "web/mime.h"
#include "web/rfc822.h"
#include "web/smtp.h"

// The first occurrence of what in the len bytes of body; NULL when none.
static const char *find(const char *body, size_t len, const char *what)
{
    return (const char *)memmem(body, len, what, strlen(what));
}

static const char *skip_space(const char *p, const char *end)
{
    while (p < end && isspace((unsigned char)*p))
        p++;
    return p;
}

static const char *word_end(const char *p, const char *end)
{
    while (p < end && !isspace((unsigned char)*p))
        p++;
    return p;
}

int smtp_dsn_status(const char *body, int len)
{
    const char *end = body + len;
    const char *a = find(body, (size_t)len, "Action:");
    if (a == nullptr)
        return MGP_STATUS_UNKNOWN;
    const char *p = skip_space(a + 7, end);
    const char *w = word_end(p, end);
    std::string action(p, (size_t)(w - p));
    // The gateway's own notifications add the exact status: "failed (5)".
    const char *q = skip_space(w, end);
    if (q < end && *q == '(') {
        char *stop = nullptr;
        std::string num(q + 1, (size_t)(word_end(q + 1, end) - (q + 1)));
        long v = strtol(num.c_str(), &stop, 10);
        if (stop != num.c_str() && *stop == ')' && v > 0 && v <= MGP_STATUS_UNKNOWN)
            return (int)v;
    }
    if (strcasecmp(action.c_str(), "delivered") == 0 || strcasecmp(action.c_str(), "expanded") == 0)
        return MGP_STATUS_DELIVERED;
    if (strcasecmp(action.c_str(), "relayed") == 0)
        return MGP_STATUS_RELAYED;
    if (strcasecmp(action.c_str(), "failed") == 0)
        return MGP_STATUS_FAILED;
    if (strcasecmp(action.c_str(), "delayed") == 0)
        return MGP_STATUS_INPROCESS;
    return MGP_STATUS_UNKNOWN;
}

static void report_part(mimepart_t *part, smtpsession_t *s)
{
    connectorchild_t *cc = s->cc;
    const char *body = vbuf_notnull(part->body);
    size_t len = part->body->len;
    const char *end = body + len;
    const char *e = find(body, len, "Original-Envelope-ID:");
    if (e == nullptr) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s could not find the original message id in:\n%s\n",
              "smtp_dsn_findstatus", cc_name(cc), body);
        return;
    }
    const char *p = skip_space(e + 21, end);
    if (end - p < 2 || strncmp(p, "QE", 2) != 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s message id doesn't start with QE: %.10s\n",
              "smtp_dsn_findstatus", cc_name(cc), p);
        return;
    }
    std::string envid(p, (size_t)(word_end(p, end) - p));
    const char *r = find(body, len, "Original-Recipient:");
    if (r == nullptr) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s could not find the original message id in:\n%s\n",
              "smtp_dsn_findstatus", cc_name(cc), body);
        return;
    }
    p = skip_space(r + 19, end);
    if (end - p >= 7 && strncasecmp(p, "rfc822;", 7) == 0)
        p += 7;
    std::string rcpt(p, (size_t)(word_end(p, end) - p));
    dlrinfo_t info;
    dlrinfo_init(&info);
    vbuf_append(&info.keyword, envid.c_str());
    info.status = (mgp_status_t)smtp_dsn_status(body, (int)len);
    CCLOG(cc, XLOG_DEBUG, "%s: %s report for %s to %s status %d\n", "smtp_dsn_findstatus",
          cc_name(cc), envid.c_str(), rcpt.c_str(), info.status);
    dlr_extract_and_send(cc, nullptr, rcpt.c_str(), &info, nullptr);
    dlrinfo_destroy(&info);
}

void smtp_dsn_findstatus(mimepart_t *part, smtpsession_t *s)
{
    if (part == nullptr)
        return;
    if (part->parts != nullptr) {
        for (int i = 0; i < pbuf_size(part->parts); i++)
            smtp_dsn_findstatus((mimepart_t *)pbuf_getat(part->parts, i), s);
        return;
    }
    if (part->content_type == nullptr || part->body == nullptr)
        return;
    CCLOG(s->cc, XLOG_DEBUG2, "%s: %s found part with type %s\n", __func__, cc_name(s->cc),
          part->content_type);
    if (strcasecmp(part->content_type, "message/delivery-status") == 0)
        report_part(part, s);
}

int smtp_checkdlr(smtpsession_t *s, mimemail_t *mail, vbuf_t *raw, int charcode)
{
    connectorchild_t *cc = s->cc;
    rfc822_headerfield_t *ct = rfc822_findheader(mail->headers, "Content-Type");
    CCLOG(cc, XLOG_DEBUG2, "%s: %s headers->size=%d\n", __func__, cc_name(cc),
          pbuf_size(mail->headers));
    CCLOG(cc, XLOG_DEBUG2, "%s: %s content-type %s, %d parts\n", __func__, cc_name(cc),
          ct != nullptr ? vbuf_notnull(&ct->value) : "none", pbuf_size(mail->parts));
    if (ct == nullptr)
        return 0;
    if (strncasecmp(vbuf_notnull(&ct->value), "multipart/report", 16) != 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s not a multipart/report\n", __func__, cc_name(cc));
        return 0;
    }
    mimemail_t *again = mime_parse2(raw, 2 * (int)raw->len, MGP_MSGTYPE_NORMAL, 0, 0, nullptr,
                                    charcode);
    // A report that cannot be read again is still a report: it is consumed, not queued.
    if (again != nullptr) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s redone parsing found %d parts\n", __func__, cc_name(cc),
              pbuf_size(again->parts));
        for (int i = 0; i < pbuf_size(again->parts); i++)
            smtp_dsn_findstatus((mimepart_t *)pbuf_getat(again->parts, i), s);
        mimemail_free_ptr(&again);
    } else {
        CCLOG(cc, XLOG_INFO, "%s: %s report mail could not be parsed again\n", __func__,
              cc_name(cc));
    }
    smtp_ok(cc);
    return 1;
}
