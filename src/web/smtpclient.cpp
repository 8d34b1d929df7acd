// The SMTP client of outgoing mail connectors: the send loop of each instance, the login
// (greeting, EHLO or HELO, STARTTLS, AUTH) and one entry sent as MAIL, RCPT and DATA to
// the configured relay or, in mail-exchanger mode, to the exchanger of the recipient's
// domain.
//
// Addresses and ids come from other people's messages: an address that could end the
// command line or its angle brackets is refused, ENVID and ORCPT go out as xtext, and the
// mail text is always dot-stuffed with its line ends made CR LF, so that nothing in a
// message can end DATA early or become a command.
#include <strings.h>

#include <cstring>
#include <string>

#include "connector/ccaddress.h"
#include "connector/ccconnect.h"
#include "connector/cccurrent.h"
#include "connector/ccdlr.h"
#include "connector/ccfailure.h"
#include "connector/ccfetch.h"
#include "connector/ccplugin.h"
#include "connector/ccreceive.h"
#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "connector/connectorqe.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "routing/sessionloop.h"
#include "routing/throttle.h"
#include "runtime/charset.h"
#include "runtime/dns.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/profiling.h"
#include "runtime/punycode.h"
#include "runtime/refobj.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "store/oauth.h"
#include "web/smtp.h"

// ---- Addresses and parameters -------------------------------------------------------------

int smtp_addr_ok(const char *addr, int len)
{
    for (int i = 0; i < len; i++) {
        unsigned char c = (unsigned char)addr[i];
        if (c < 0x20 || c == 0x7f || c == '<' || c == '>')
            return 0;
    }
    return 1;
}

void smtp_append_xtext(vbuf_t *out, const char *value, int len)
{
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < len; i++) {
        unsigned char c = (unsigned char)value[i];
        if (c < 33 || c > 126 || c == '+' || c == '=') {
            vbuf_appendbyte(out, '+');
            vbuf_appendbyte(out, (unsigned char)hex[c >> 4]);
            vbuf_appendbyte(out, (unsigned char)hex[c & 15]);
        } else {
            vbuf_appendbyte(out, c);
        }
    }
}

static bool is_utf8(const char *text, int len)
{
    conv_t conv;
    conv_init(&conv, text, len);
    while (get_utf8(&conv) != (unsigned)-1) {
    }
    return conv.pos >= conv.len;
}

int smtp_encode_addr(connectorchild_t *cc, vbuf_t *address)
{
    // Addresses from SMS connectors are Latin-1 bytes ("b\xFCcher.example" from an SMPP
    // client); only text that is not UTF-8 already is read that way, so UTF-8 addresses
    // from mail and web connectors keep their characters.
    if (!is_utf8(vbuf_notnull(address), (int)address->len)) {
        vbuf_t utf8;
        vbuf_init0(&utf8);
        for (uint32_t i = 0; i < address->len; i++) {
            unsigned char c = (unsigned char)address->ptr[i];
            if (c < 0x80) {
                vbuf_appendbyte(&utf8, c);
            } else {
                vbuf_appendbyte(&utf8, (unsigned char)(0xC0 | c >> 6));
                vbuf_appendbyte(&utf8, (unsigned char)(0x80 | (c & 0x3F)));
            }
        }
        vbuf_init(address);
        vbuf_appendbuf(address, &utf8);
        vbuf_freeptr(&utf8);
    }
    const char *addr = vbuf_notnull(address);
    int len = (int)address->len;
    const char *at = (const char *)memchr(addr, '@', (size_t)len);
    int locallen = at != nullptr ? (int)(at - addr) : len;
    bool server_utf8 = (cc->authprotocols & (int)SMTP_EXT_SMTPUTF8) != 0;
    conv_t conv;
    conv_init(&conv, addr, locallen);
    for (;;) {
        unsigned cp = get_utf8(&conv);
        if (cp == (unsigned)-1) {
            if (conv.pos < conv.len)
                return 0; // not UTF-8
            break;
        }
        if (cp > 127) {
            if (!server_utf8) {
                mutex_lock(cc->userlock);
                CCLOG(cc, XLOG_INFO,
                      "Connector %s is connected to %s:%s which does not support SMTPUTF8, but "
                      "the address `%s' requires it.\n",
                      cc->connector->name, cc->remoteip != nullptr ? cc->remoteip : "",
                      cc->remoteport != nullptr ? cc->remoteport : "", addr);
                mutex_unlock(cc->userlock);
                return 0;
            }
            cc->authprotocols |= (int)SMTP_EXT_NEEDS_SMTPUTF8;
        }
    }
    if (at == nullptr)
        return 1;
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_append2(&out, addr, locallen + 1);
    const char *p = at + 1;
    const char *end = addr + len;
    int rc = 1;
    if (server_utf8 || (cc->authprotocols & (int)SMTP_EXT_NEEDS_SMTPUTF8)) {
        conv_init(&conv, p, (int)(end - p));
        for (;;) {
            unsigned cp = get_utf8(&conv);
            if (cp == (unsigned)-1) {
                if (conv.pos < conv.len)
                    rc = 0;
                break;
            }
            if (cp > 127)
                cc->authprotocols |= (int)SMTP_EXT_NEEDS_SMTPUTF8;
        }
        vbuf_append2(&out, p, (int)(end - p));
    } else {
        // The domain in its ASCII form: IDNA2008 with the UTS #46 mapping, so that the
        // A-label is the one the domain's owner registered whatever the case or form written.
        const char *error = nullptr;
        bool ascii = true;
        for (const char *q = p; q < end && ascii; q++)
            ascii = (unsigned char)*q < 0x80;
        if (ascii) {
            vbuf_append2(&out, p, (int)(end - p)); // taken as written, case and all
        } else if (punycode_domain_toascii(p, (int)(end - p), &out, &error) != 0) {
            CCLOG(cc, XLOG_INFO, "%s: domain of address `%s' is not a valid domain name: %s\n",
                  cc_name(cc), addr, error != nullptr ? error : "");
            rc = 0;
        }
    }
    if (rc == 1) {
        vbuf_init(address);
        vbuf_appendbuf(address, &out);
    }
    vbuf_freeptr(&out);
    return rc;
}

// ---- Commands -----------------------------------------------------------------------------

// Writes the command and reads its reply: the reply code, -1 when none came.
static int command(connectorchild_t *cc, const vbuf_t *line, vbuf_t *text = nullptr,
                   const deadline_t *deadline = nullptr)
{
    if (smtp_write_vbuf(cc, line) != 0)
        return -1;
    int code = -1;
    if (deadline != nullptr)
        smtp_readcmdt(cc, &code, text, deadline);
    else
        smtp_readcmd(cc, &code, text);
    return code;
}

static bool is_report(QE *qe) { return qe_option_getint(qe, MGP_KEY_MSGTYPE, 0) == MGP_MSGTYPE_DLR; }

int smtp_mail(connectorchild_t *cc, QE *qe, const char *source, const char *envid, size_t size,
              int *code)
{
    vbuf_t line;
    vbuf_init0(&line);
    vbuf_append(&line, "MAIL FROM:<");
    vbuf_append(&line, source);
    vbuf_append(&line, ">");
    if ((cc->authprotocols & (int)SMTP_EXT_DSN) && !is_report(qe)) {
        const char *ret = qe_option_get(qe, MGP_KEY_SMTP_RET);
        // Only the two values RFC 3461 knows go out: anything else could add parameters.
        vbuf_append(&line, ret != nullptr && strcasecmp(ret, "FULL") == 0 ? " RET=FULL"
                                                                             : " RET=HDRS");
        vbuf_append(&line, " ENVID=");
        if (envid == nullptr || *envid == '\0')
            envid = qe_option_get(qe, MGP_KEY_SCTS);
        if (envid == nullptr || *envid == '\0')
            envid = qe_option_get(qe, MGP_KEY_MESSAGEIDIN);
        std::string own;
        if (envid == nullptr || *envid == '\0') {
            own = std::string("QE") + qe_id_s(qe);
            envid = own.c_str();
        }
        smtp_append_xtext(&line, envid, (int)strlen(envid));
    }
    if ((cc->authprotocols & (int)SMTP_EXT_SMTPUTF8) &&
        (cc->authprotocols & (int)SMTP_EXT_NEEDS_SMTPUTF8))
        vbuf_append(&line, " SMTPUTF8");
    if (cc->max_message_size > 0) {
        vbuf_append(&line, " SIZE=");
        vbuf_appendint64(&line, (int64_t)size);
    }
    vbuf_append(&line, "\r\n");
    *code = command(cc, &line);
    vbuf_freeptr(&line);
    if (*code == 250) {
        connector_readok(cc);
        return 0;
    }
    CCLOG(cc, XLOG_INFO, "%s: %s last line returned cmd %d\n", __func__, cc_name(cc), *code);
    return -1;
}

int smtp_rcpt(connectorchild_t *cc, QE *qe, const char *dest, int dlr, int *code)
{
    *code = -1;
    if (dest == nullptr || *dest == '\0') {
        CCLOG(cc, XLOG_INFO, "%s: %s rcpt is null\n", __func__, cc_name(cc));
        return -1;
    }
    vbuf_t line;
    vbuf_init0(&line);
    vbuf_append(&line, "RCPT TO:<");
    vbuf_append(&line, dest);
    vbuf_append(&line, ">");
    if ((cc->authprotocols & (int)SMTP_EXT_DSN) && !is_report(qe)) {
        vbuf_append(&line, dlr == 0 ? " NOTIFY=NEVER" : " NOTIFY=SUCCESS,FAILURE");
        vbuf_append(&line, " ORCPT=");
        const char *orcpt = qe_option_get(qe, MGP_KEY_DLRADDRESS);
        if (orcpt == nullptr || *orcpt == '\0')
            orcpt = dest;
        // An address type ("rfc822;") of letters, digits and hyphens is kept; the address
        // after it is xtext.
        const char *semi = strchr(orcpt, ';');
        bool typed = semi != nullptr && semi > orcpt;
        for (const char *t = orcpt; typed && t < semi; t++)
            typed = isalnum((unsigned char)*t) || *t == '-';
        if (typed) {
            vbuf_append2(&line, orcpt, (int)(semi - orcpt) + 1);
            orcpt = semi + 1;
        } else {
            vbuf_append(&line, "rfc822;");
        }
        smtp_append_xtext(&line, orcpt, (int)strlen(orcpt));
    }
    vbuf_append(&line, "\r\n");
    *code = command(cc, &line);
    vbuf_freeptr(&line);
    if (*code == 250)
        return 0;
    CCLOG(cc, XLOG_INFO, "%s: %s return cmd %d\n", __func__, cc_name(cc), *code);
    return -1;
}

int smtp_rset(connectorchild_t *cc)
{
    int code = -1;
    if (smtp_write(cc, "RSET\r\n", -1) != 0)
        return -1;
    smtp_readcmd(cc, &code, nullptr);
    return code == 250 ? 0 : -1;
}

void smtp_set_remote_id(connectorchild_t *cc, QE *qe, const char *text)
{
    if (!(cc->authprotocols & (int)SMTP_EXT_ENHANCEDSTATUSCODES) || text == nullptr ||
        *text == '\0')
        return;
    std::string t = text;
    std::string id;
    bool known = true;
    if (t.rfind("2.6.0 Message queued as <", 0) == 0) {
        id = t.substr(25);
        if (!id.empty() && id.back() == '>')
            id.pop_back();
    } else if (t.rfind("2.0.0 Ok: queued as ", 0) == 0) {
        id = t.substr(20);
    } else if (t.rfind("2.0.0 OK  ", 0) == 0) {
        id = t.substr(10);
        id = id.substr(0, id.find(' '));
    } else {
        known = false;
    }
    if (!known) {
        CCLOG(cc, XLOG_INFO, "%s: %s qe %s gets remote id from `%s' with unknown format\n",
              __func__, cc_name(cc), qe_id_s(qe), text);
        return;
    }
    if (!id.empty())
        qe_option_add2(qe, MGP_KEY_SMSCID, id.data(), (int)id.size());
}

void smtp_dotstuff(const char *text, size_t len, vbuf_t *out)
{
    bool linestart = true;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == '\r' || c == '\n') {
            // CR LF, a lone LF and a lone CR all end a line as CR LF: a bare line end
            // that one server reads as a line and another does not must not carry a dot.
            vbuf_append2(out, "\r\n", 2);
            if (c == '\r' && i + 1 < len && text[i + 1] == '\n')
                i++;
            linestart = true;
            continue;
        }
        if (linestart && c == '.')
            vbuf_appendbyte(out, '.');
        vbuf_appendbyte(out, c);
        linestart = false;
    }
}

int smtp_data(connectorchild_t *cc, QE *qe, const vbuf_t *text, int *code)
{
    *code = -1;
    if (smtp_write(cc, "DATA\r\n", -1) != 0)
        return -1;
    smtp_readcmd(cc, code, nullptr);
    if (*code != 354) {
        CCLOG(cc, XLOG_ERROR, "%s: %s error %d\n", __func__, cc_name(cc), *code);
        return -1;
    }
    vbuf_t body;
    vbuf_init0(&body);
    vbuf_ensure(&body, (uint32_t)(text->len + text->len / 32 + 8));
    smtp_dotstuff(vbuf_notnull(text), text->len, &body);
    vbuf_append(&body, "\r\n.\r\n");
    int wrc = smtp_write_vbuf(cc, &body);
    vbuf_freeptr(&body);
    *code = -1;
    if (wrc != 0)
        return -1;
    deadline_t deadline;
    deadline_init(SMTP_DATA_SECS * 10, &deadline);
    vbuf_t reply;
    vbuf_init0(&reply);
    smtp_readcmdt(cc, code, &reply, &deadline);
    int rc = -1;
    if (*code == 250) {
        smtp_set_remote_id(cc, qe, vbuf_notnull(&reply));
        rc = 0;
    } else if (*code != 552 && *code != 554 && *code != 591) {
        CCLOG(cc, XLOG_WARNING, "%s: %s strange return code %d\n", __func__, cc_name(cc), *code);
    }
    vbuf_freeptr(&reply);
    return rc;
}

// ---- Login --------------------------------------------------------------------------------

int smtp_helo(connectorchild_t *cc, int *code, vbuf_t *domain)
{
    connector_t *c = cc->connector;
    const char *name = smtp_getmydomain(c);
    cc->authprotocols = 0;
    cc->max_message_size = 0;
    vbuf_t line;
    vbuf_init0(&line);
    vbuf_append(&line, "EHLO ");
    vbuf_append(&line, name);
    vbuf_append(&line, "\r\n");
    *code = command(cc, &line);
    int rc = 0;
    if (*code == 250) {
        if (domain != nullptr)
            vbuf_append(domain, name);
    } else if (c->xauth != 0 || c->tls > 0) {
        // HELO would give no extensions, and those are what AUTH and STARTTLS need.
        CCLOG(cc, XLOG_ERROR, "%s: %s ehlo failed, got %d\n", __func__, cc_name(cc), *code);
        rc = -1;
    } else {
        CCLOG(cc, XLOG_DEBUG, "%s: %s ehlo failed, got %d\n", __func__, cc_name(cc), *code);
        vbuf_init(&line);
        vbuf_append(&line, "HELO ");
        vbuf_append(&line, name);
        vbuf_append(&line, "\r\n");
        *code = command(cc, &line);
        if (*code == 250) {
            if (domain != nullptr)
                vbuf_append(domain, name);
        } else {
            CCLOG(cc, XLOG_ERROR, "%s: %s helo failed, got %d\n", __func__, cc_name(cc), *code);
            rc = -1;
        }
    }
    vbuf_freeptr(&line);
    return rc;
}

// The name of the host the connection was made to, which the server's certificate must
// carry: the host of ADDRESS that answered or, in mail-exchanger mode, the exchanger's name
// from the MX record (never its address: a certificate names the host).
static std::string connected_host(connectorchild_t *cc)
{
    mutex_lock(cc->userlock);
    std::string host = cc->remoteip != nullptr ? cc->remoteip : "";
    mutex_unlock(cc->userlock);
    return host;
}

int smtp_starttls(connectorchild_t *cc, int *errcode)
{
    connector_t *c = cc->connector;
    int code = -1;
    if (smtp_write(cc, "STARTTLS\r\n", -1) == 0)
        smtp_readcmd(cc, &code, nullptr);
    if (code != 220) {
        CCLOG(cc, XLOG_ERROR, "%s: %s starttls failed, got %d\n", __func__, cc_name(cc), code);
        *errcode = code;
        return -1;
    }
    // What the server sent after its 220 came in the clear, before the handshake: it may
    // have been put there by someone in the middle and is never read as a reply over TLS
    // (RFC 3207 6).
    ZOVSocket *fb = fd_fb_get(cc->FD);
    if (fb != nullptr) {
        fb->n = fb->rinx = 0;
        fd_fb_release(fb);
    }
    std::string host = connected_host(cc);
    if (fd_ssl_new(cc->FD, c->sslinfo, 1, host.c_str(), nullptr,
                   (zov_func_stop_t)connector_shouldterminate, cc) != 1) {
        CCLOG(cc, XLOG_ERROR, "%s: %s TLS failed\n", __func__, cc_name(cc));
        *errcode = 454;
        return -1;
    }
    return 0;
}

int smtp_login(connectorchild_t *cc, int *errcode)
{
    connector_t *c = cc->connector;
    *errcode = -1;
    ZOVSocket *fb = fd_fb_get(cc->FD);
    bool open = fb != nullptr && fb->fd >= 0;
    fd_fb_release(fb);
    if (!open)
        return -1;
    int code = -1;
    deadline_t deadline;
    deadline_init(300, &deadline);
    smtp_readcmdt(cc, &code, nullptr, &deadline);
    if (code != 220) {
        *errcode = code;
        return -1;
    }
    vbuf_t domain;
    vbuf_init0(&domain);
    int rc = smtp_helo(cc, &code, &domain);
    vbuf_freeptr(&domain);
    if (rc != 0) {
        *errcode = code;
        return -1;
    }
    if (c->tls > 0) {
        bool offered = (cc->authprotocols & (int)SMTP_EXT_STARTTLS) != 0;
        if (!offered && c->tls == 2) {
            CCLOG(cc, XLOG_ERROR, "%s: %s TLS not supported by remote server\n", __func__,
                  cc_name(cc));
            *errcode = 454;
            return -1;
        }
        // A STARTTLS that someone in the middle stripped must not cost the password: mail
        // may go in the clear, AUTH does not.
        if (!offered && c->xauth != 0) {
            CCLOG(cc, XLOG_ERROR,
                  "%s: %s TLS not supported by remote server, no AUTH without it\n", __func__,
                  cc_name(cc));
            *errcode = 454;
            return -1;
        }
        if (offered) {
            if (smtp_starttls(cc, errcode) != 0)
                return -1;
            oauth_load_access_token(cc);
            if (smtp_helo(cc, &code, nullptr) != 0) {
                *errcode = code;
                return -1;
            }
        }
    }
    if (smtp_authenticate(cc) != 0) {
        *errcode = 591;
        return -1;
    }
    cc_setstate(cc, KAXTHREADSTATE_BOUND);
    return 0;
}

// ---- One entry ----------------------------------------------------------------------------

// A command of the mail transaction that got no reply: the connection ended, or the server
// said nothing in time. As RFC 5321 3.8 asks, the transaction counts as answered 451, so
// the mail is tried again after the pause of a temporary refusal; counted as no reply, it
// would go again at every RETRYTIME to a server that may have taken it each time.
static int no_reply_is_451(connectorchild_t *cc, const char *command, int code)
{
    if (code >= 0)
        return code;
    CCLOG(cc, XLOG_INFO, "%s: %s no reply to %s, counted as 451\n", __func__, cc_name(cc),
          command);
    return 451;
}

int smtp_send(connectorchild_t *cc, QE *qe, int *errcode, std::string *errtext)
{
    connector_t *c = cc->connector;
    int flags0 = connector_getflags(c, 0);
    vbuf_t source, dest, text;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    vbuf_init0(&text);
    int rc = -1;
    int code = -1;
    int dlr = 0;
    std::string envid;
    const char *domainopt = connector_option_get(c, MGP_KEY_DOMAIN);
    int ga = connector_getaddresses(cc, qe, &source, &dest);
    *errcode = -1;
    if (ga == 8) {
        *errtext = "DEST ADDRESS";
        *errcode = 553;
        goto done;
    }
    if (ga == 9) {
        *errtext = "SOURCE ADDRESS";
        *errcode = 591;
        goto done;
    }
    if (ga != 0)
        goto done;
    cc->authprotocols &= ~(int)SMTP_EXT_NEEDS_SMTPUTF8;
    if (!smtp_addr_ok(vbuf_notnull(&dest), (int)dest.len) || !smtp_encode_addr(cc, &dest)) {
        *errtext = "The server cannot accept this destination address";
        *errcode = 553;
        goto done;
    }
    if (source.len > 0 && memchr(source.ptr, '@', source.len) == nullptr && domainopt != nullptr &&
        *domainopt != '\0') {
        vbuf_appendbyte(&source, '@');
        vbuf_append(&source, domainopt);
    }
    if (!smtp_addr_ok(vbuf_notnull(&source), (int)source.len) || !smtp_encode_addr(cc, &source)) {
        *errtext = "The server cannot accept this sender address";
        *errcode = 591;
        goto done;
    }
    CCLOG(cc, XLOG_INFO, "%s: %s `%s' -> `%s'\n", __func__, cc_name(cc), vbuf_notnull(&source),
          vbuf_notnull(&dest));
    if (!is_report(qe))
        dlr = (int)connector_dlrvalue(cc, qe, &source, &dest);
    rc = smtp_buildmail(cc, qe, vbuf_notnull(&source), vbuf_notnull(&dest), dlr, &text);
    if (rc == SMTP_MAIL_EMPTY && (flags0 & CONNECTOR_FLAG_REJECT_EMPTY)) {
        CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message %s on the way out\n", __func__,
              cc_name(cc), qe_id_s(qe));
        *errcode = 552;
        rc = -1;
        goto done;
    }
    if (rc == SMTP_MAIL_EMPTY)
        rc = 0;
    if (rc == SMTP_MAIL_FAILED) {
        *errtext = "MMS";
        *errcode = 554;
        rc = -1;
        goto done;
    }
    rc = -1;
    if (cc->max_message_size > 0 && text.len > cc->max_message_size) {
        *errtext = "SIZE";
        *errcode = 552;
        goto done;
    }
    if (c->subaddress != nullptr && *c->subaddress != '\0') {
        CCLOG(cc, XLOG_DEBUG, "%s: %s Replace destination with `%s'\n", __func__, cc_name(cc),
              c->subaddress);
        vbuf_init(&dest);
        vbuf_append(&dest, c->subaddress);
        if (!smtp_addr_ok(vbuf_notnull(&dest), (int)dest.len) || !smtp_encode_addr(cc, &dest)) {
            *errtext = "The server cannot accept this destination address";
            *errcode = 553;
            goto done;
        }
    }
    // A mail that asks for reports carries the gateway's own envelope id, the one its
    // notifications are matched by.
    if ((cc->authprotocols & (int)SMTP_EXT_DSN) && dlr != 0 && smtp_envid(cc, qe, &envid) != 0)
        envid.clear();
    if (smtp_mail(cc, qe, vbuf_notnull(&source), envid.c_str(), text.len, &code) != 0) {
        *errtext = "MAIL";
        *errcode = no_reply_is_451(cc, "MAIL", code);
        goto done;
    }
    if (smtp_rcpt(cc, qe, vbuf_notnull(&dest), dlr, &code) != 0) {
        *errtext = "RCPT";
        *errcode = dest.len > 0 ? no_reply_is_451(cc, "RCPT", code) : code;
        goto done;
    }
    if (c->simulate) {
        smtp_rset(cc);
        rc = 0;
        goto done;
    }
    if (smtp_data(cc, qe, &text, &code) != 0) {
        *errtext = "DATA";
        *errcode = no_reply_is_451(cc, "DATA", code);
        goto done;
    }
    rc = 0;
done:
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    vbuf_freeptr(&text);
    return rc;
}

// ---- The send loop ------------------------------------------------------------------------

// Connects for qe, lent to the instance so that a failed connect is charged to it. 0, or
// -1 when the connection failed and qe went back for another attempt.
static int connect_for(connectorthread_t *ct, QE *qe)
{
    connectorchild_t *cc = ct->cc;
    QE *before = cc_swap_qe(cc, qe);
    int rc = connector_connect_ct(ct);
    QE *back = cc_swap_qe(cc, before);
    if (rc != 0 && back != nullptr)
        retryornotbusy(back, cc);
    return rc;
}

static void pace_send(connector_t *connector)
{
    connector_settings_t *settings = nullptr;
    refobj_t *held = connector_settings_get(connector, &settings);
    if (settings != nullptr)
        throttle_control(settings->throttle, THROTTLETYPE_SEND, connector->name);
    refobj_release(held);
}

static void logout_and_disconnect(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    if (!connector_isconnected(cc))
        return;
    smtp_logout(ct);
    connector_disconnect(cc);
    ct_update2(ct, 1);
}

int smtp_serve(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    ct->flags |= CT_FLAG_READER | CT_FLAG_WRITER;
    profiling_t prof;
    profiling_init(&prof);
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s exit\n", __func__, cc_name(cc));
            break;
        }
        if (docontinue)
            continue;
        const bool mx = (ct->connector_flags[CONNECTOR_FLAGS] & CONNECTOR_FLAG_MX) != 0;
        domaininfo_t *domain = nullptr;
        QE *qe = ct_getqeorwait(ct, FETCH_FLAG_WAIT, mx ? &domain : nullptr);
        if (qe == nullptr)
            continue;
        if (mx) {
            if (domain != nullptr && domain != cc->domaininfo) {
                const char *from = cc->domaininfo != nullptr && cc->domaininfo->domainname != nullptr
                                       ? cc->domaininfo->domainname
                                       : "";
                CCLOG(cc, XLOG_INFO, "%s: %s switch domain from `%s' to `%s'\n", __func__,
                      cc_name(cc), from, domain->domainname != nullptr ? domain->domainname : "");
                if (connector_isconnected(cc)) {
                    logout_and_disconnect(ct); // ends the old domain's session
                } else if (cc->domaininfo != nullptr) {
                    dns_domainrelease(cc->domaininfo);
                }
                cc->domaininfo = domain;
            } else if (domain == nullptr && cc->domaininfo == nullptr) {
                connector_retry_or_terminate(cc, qe, MGP_SMSCOP_NONE, CONNECTOR_EVENT_SEND, 0,
                                             501, "Domain Missing");
                continue;
            }
        }
        CCLOG(cc, XLOG_DEBUG, "%s: %s read job %s, mx=%s, domain=%s\n", __func__, cc_name(cc),
              qe_id_s(qe), mx ? "yes" : "no",
              cc->domaininfo != nullptr && cc->domaininfo->domainname != nullptr
                  ? cc->domaininfo->domainname
                  : "");
        ct_update(ct);
        if (ct_should_connect(ct)) {
            if (connect_for(ct, qe) != 0)
                continue;
            int err = -1;
            if (smtp_login(cc, &err) != 0) {
                connector_connect_error(cc, qe, CONNECTOR_EVENT_LOGIN, 0, err);
                if (connector_isconnected(cc))
                    connector_disconnect(cc);
                continue;
            }
            ct_update(ct);
        }
        pace_send(c);
        if (connector_plugin_before_send2(cc, qe) != 0)
            continue;
        profiling_start(&prof);
        int err = -1;
        std::string errtext;
        int rc = smtp_send(cc, qe, &err, &errtext);
        if (profiling_enabled) {
            vbuf_t ptext;
            vbuf_init0(&ptext);
            vbuf_append(&ptext, "sending message ");
            vbuf_append(&ptext, qe_id_s(qe));
            vbuf_append(&ptext, " on ");
            vbuf_append(&ptext, cc_name(cc));
            profiling_complete(&prof, &ptext);
            vbuf_freeptr(&ptext);
        }
        if (rc != 0) {
            connector_after_send(ct, qe, SMTP_OP_SEND, err,
                                 errtext.empty() ? nullptr : errtext.c_str(), 0);
            if (smtp_rset(cc) != 0)
                cc_setflags(cc, CC_FLAG_ABORT);
        } else {
            connector_after_send(ct, qe, SMTP_OP_SEND, 0, nullptr, AFTERSEND_FLAG_ALL_ACKED);
        }
        ct_update(ct);
        if (ct->cc_flags & CC_FLAG_BOUNCE) {
            logout_and_disconnect(ct);
            CCLOG(cc, XLOG_INFO, "%s: %s bouncing\n", __func__, cc_name(cc));
            cc_clearflags(cc, CC_FLAG_BOUNCE);
        }
        cc->lastop = ct->now.monotonic.tv_sec;
        if (c->msgdelay > 0)
            xpause(c->msgdelay);
    }
    profiling_release(&prof);
    return 0;
}
