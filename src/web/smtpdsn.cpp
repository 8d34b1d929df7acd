// Delivery-status notifications (RFC 3464) received as mail: a multipart/report is not
// queued; each message/delivery-status part in it that names an envelope id the gateway
// gave out becomes a delivery report for that message.
//
// The envelope id of a mail that asks for reports is "QE", the message id, "." and a secret
// of SMTP_ENVID_SECRET random bytes in hexadecimal, kept as the key of the message's
// report record. Anyone who may send mail to a server connector can write a notification;
// only one that names the whole id, secret included, reaches a sender.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/dlr.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/log.h"
#include "runtime/ssl.h"
#include "runtime/xstring.h"
#include "web/mime.h"
#include "web/rfc822.h"
#include "web/smtp.h"

// ---- Envelope ids -------------------------------------------------------------------------

int smtp_envid_parse(const char *text, size_t len, std::string *id)
{
    const size_t secret = 2 * SMTP_ENVID_SECRET;
    if (len < 2 + 1 + 1 + secret || len > SMTP_ENVID_MAX || strncmp(text, "QE", 2) != 0)
        return -1;
    size_t dot = len - secret - 1;
    if (text[dot] != '.')
        return -1;
    for (size_t i = 2; i < dot; i++)
        if (!isdigit((unsigned char)text[i]))
            return -1;
    for (size_t i = dot + 1; i < len; i++)
        if (!isdigit((unsigned char)text[i]) && (text[i] < 'A' || text[i] > 'F'))
            return -1;
    if (id != nullptr)
        id->assign(text + 2, dot - 2);
    return 0;
}

int smtp_envid(connectorchild_t *cc, QE *qe, std::string *envid)
{
    dlr_t *dlr = dlr_extractbyqe(qe);
    if (dlr == nullptr)
        return -1;
    std::string kept = dlr->keyword != nullptr ? dlr->keyword : "";
    dlr_release(dlr);
    std::string id;
    // A mail sent again keeps its id: a notice for the first attempt may still come.
    if (smtp_envid_parse(kept.data(), kept.size(), &id) == 0 && id == qe_id_s(qe)) {
        *envid = kept;
        return 0;
    }
    unsigned char secret[SMTP_ENVID_SECRET];
    if (ssl_random_bytes(secret, (int)sizeof(secret)) != 1) {
        CCLOG(cc, XLOG_WARNING, "%s: %s no random bytes for the envelope id of %s\n", __func__,
              cc_name(cc), qe_id_s(qe));
        return -1;
    }
    char hex[2 * SMTP_ENVID_SECRET + 1];
    hex_encode2(hex, secret, (int)sizeof(secret));
    *envid = std::string("QE") + qe_id_s(qe) + "." + hex;
    // The record stands under the id before the mail goes out, on disk: a notice can come
    // back as soon as the server has the mail.
    dlr_update(cc, qe, envid->c_str());
    dlr_sync();
    return 0;
}

// 1 when envid is one the gateway gave out for a message whose report record still waits;
// *id gets the message id.
static int envid_known(const std::string &envid, std::string *id)
{
    if (smtp_envid_parse(envid.data(), envid.size(), id) != 0)
        return 0;
    dlr_t *dlr = dlr_extractbyid(id->c_str());
    if (dlr == nullptr)
        return 0;
    // Compared in full, whatever differs first: the time taken tells nothing of the secret.
    const char *kw = dlr->keyword != nullptr ? dlr->keyword : "";
    size_t n = strlen(kw);
    unsigned char diff = n == envid.size() ? 0 : 1;
    for (size_t i = 0; i < envid.size(); i++)
        diff |= (unsigned char)(envid[i] ^ (i < n ? kw[i] : 0));
    dlr_release(dlr);
    return diff == 0;
}

// ---- Notifications ------------------------------------------------------------------------

// The first field name at the start of a line of body (RFC 3464 field names, without
// regard to case); the position after its colon, or NULL.
static const char *find_field(const char *body, size_t len, const char *name)
{
    size_t n = strlen(name);
    for (size_t i = 0; i + n <= len; i++) {
        if ((i == 0 || body[i - 1] == '\n') && strncasecmp(body + i, name, n) == 0)
            return body + i + n;
    }
    return nullptr;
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
    const char *a = find_field(body, (size_t)len, "Action:");
    if (a == nullptr)
        return MGP_STATUS_UNKNOWN;
    const char *p = skip_space(a, end);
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

// Reports one delivery-status part; 1 when it named a mail of ours and was handed on.
// *refused is set when its report could not be saved: the mail is refused for now, so
// that the server sends it again.
static int report_part(mimepart_t *part, smtpsession_t *s, bool *refused)
{
    connectorchild_t *cc = s->cc;
    const char *body = vbuf_notnull(part->body);
    size_t len = part->body->len;
    const char *end = body + len;
    const char *e = find_field(body, len, "Original-Envelope-ID:");
    if (e == nullptr) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s could not find the original message id in:\n%s\n",
              "smtp_dsn_findstatus", cc_name(cc), body);
        return 0;
    }
    const char *p = skip_space(e, end);
    if (end - p < 2 || strncmp(p, "QE", 2) != 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s message id doesn't start with QE: %.10s\n",
              "smtp_dsn_findstatus", cc_name(cc), p);
        return 0;
    }
    std::string envid(p, (size_t)(word_end(p, end) - p));
    std::string id;
    if (!envid_known(envid, &id)) {
        CCLOG(cc, XLOG_INFO, "%s: %s notification for an envelope id not given out: %.24s\n",
              "smtp_dsn_findstatus", cc_name(cc), envid.c_str());
        return 0;
    }
    // The recipient as the mail named it, else as the server delivered to it.
    const char *r = find_field(body, len, "Original-Recipient:");
    if (r == nullptr)
        r = find_field(body, len, "Final-Recipient:");
    if (r == nullptr) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s could not find the original message id in:\n%s\n",
              "smtp_dsn_findstatus", cc_name(cc), body);
        return 0;
    }
    p = skip_space(r, end);
    if (end - p >= 7 && strncasecmp(p, "rfc822;", 7) == 0)
        p = skip_space(p + 7, end);
    std::string rcpt(p, (size_t)(word_end(p, end) - p));
    dlrinfo_t info;
    dlrinfo_init(&info);
    vbuf_append(&info.keyword, envid.c_str());
    // Found by the message's own id: no other record can be taken for it.
    vbuf_append(&info.part_id, id.c_str());
    info.status = (mgp_status_t)smtp_dsn_status(body, (int)len);
    CCLOG(cc, XLOG_DEBUG, "%s: %s report for %s to %s status %d\n", "smtp_dsn_findstatus",
          cc_name(cc), id.c_str(), rcpt.c_str(), info.status);
    int answer = 0;
    dlr_extract_and_send_answered(cc, nullptr, rcpt.c_str(), &info, nullptr, &answer);
    dlrinfo_destroy(&info);
    if (answer != 0) {
        CCLOG(cc, XLOG_WARNING, "%s: %s report for %s could not be saved, mail refused for now\n",
              "smtp_dsn_findstatus", cc_name(cc), id.c_str());
        *refused = true;
    }
    return 1;
}

static int findstatus(mimepart_t *part, smtpsession_t *s, bool *refused)
{
    if (part == nullptr)
        return 0;
    if (part->parts != nullptr) {
        int n = 0;
        for (int i = 0; i < pbuf_size(part->parts); i++)
            n += findstatus((mimepart_t *)pbuf_getat(part->parts, i), s, refused);
        return n;
    }
    if (part->content_type == nullptr || part->body == nullptr)
        return 0;
    CCLOG(s->cc, XLOG_DEBUG2, "%s: %s found part with type %s\n", __func__, cc_name(s->cc),
          part->content_type);
    if (strcasecmp(part->content_type, "message/delivery-status") == 0)
        return report_part(part, s, refused);
    return 0;
}

int smtp_dsn_findstatus(mimepart_t *part, smtpsession_t *s)
{
    bool refused = false;
    return findstatus(part, s, &refused);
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
    int reported = 0;
    bool refused = false;
    // A report that cannot be read again is still a report: it is consumed, not queued.
    if (again != nullptr) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s redone parsing found %d parts\n", __func__, cc_name(cc),
              pbuf_size(again->parts));
        for (int i = 0; i < pbuf_size(again->parts); i++)
            reported += findstatus((mimepart_t *)pbuf_getat(again->parts, i), s, &refused);
        mimemail_free_ptr(&again);
    } else {
        CCLOG(cc, XLOG_INFO, "%s: %s report mail could not be parsed again\n", __func__,
              cc_name(cc));
    }
    if (s->reportonly && reported == 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s report mail from <> names no mail of ours, refused\n",
              __func__, cc_name(cc));
        smtp_err_denied(cc);
        return 1;
    }
    // A 4xx, so that the server sends the notification again; a final report that was
    // saved is not taken twice, its record is gone.
    if (refused) {
        smtp_busy(cc);
        return 1;
    }
    smtp_ok(cc);
    return 1;
}
