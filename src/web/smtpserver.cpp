// The SMTP server session of an incoming connector: greeting, one command line at a time,
// STARTTLS, the authentication gate and the envelope. DATA is in smtpdata.cpp.
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector/ccaddress.h"
#include "connector/ccintake.h"
#include "connector/ccqueue.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/connector.h"
#include "connector/ccwindow.h"
#include "message/address.h"
#include "routing/connectoraddress.h"
#include "routing/sessionloop.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/profiling.h"
#include "runtime/punycode.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "store/accessuser.h"
#include "store/ipaccess.h"
#include "web/smtp.h"

// ---- Session record -----------------------------------------------------------------------

static void free_address(void *a) { address_free((address_t *)a); }

void smtpsession_init(smtpsession_t *s, connectorthread_t *ct)
{
    memset(s, 0, sizeof(*s));
    s->ct = ct;
    s->cc = ct != nullptr ? ct->cc : nullptr;
    pbuf_init(&s->recipients, 4, 4, free_address);
    vbuf_init0(&s->ret);
    vbuf_init0(&s->envid);
    vbuf_init0(&s->line);
    vbuf_init0(&s->replies);
}

void smtpsession_clear(smtpsession_t *s)
{
    address_free(s->from);
    s->from = nullptr;
    pbuf_clear(&s->recipients);
    vbuf_init(&s->ret);
    vbuf_init(&s->envid);
    s->reportonly = 0;
}

void smtpsession_destroy(smtpsession_t *s)
{
    if (s == nullptr)
        return;
    address_free(s->from);
    s->from = nullptr;
    pbuf_destroy(&s->recipients);
    vbuf_freeptr(&s->ret);
    vbuf_freeptr(&s->envid);
    vbuf_freeptr(&s->line);
    vbuf_freeptr(&s->replies);
}

// ---- Replies ------------------------------------------------------------------------------

#define REPLY(name, text)                                                                    \
    int name(connectorchild_t *cc) { return smtp_write(cc, text "\r\n", sizeof(text) + 1); }
REPLY(smtp_ok, "250 ok")
REPLY(smtp_reset_state, "250 Reset state")
REPLY(smtp_nohelp, "214 No help available")
REPLY(smtp_closing, "221 Closing connection")
REPLY(smtp_ready_tls, "220 Ready to start TLS")
REPLY(smtp_vrfy_reply, "252 We will probably sort it out...")
REPLY(smtp_busy, "452 server busy or out of storage")
REPLY(smtp_err_toomany, "452 Too many recipients")
REPLY(smtp_err_mailagain, "503 MAIL already received")
REPLY(smtp_err_needmail, "503 Need MAIL first")
REPLY(smtp_err_needrcpt, "503 Need RCPT first")
REPLY(smtp_err_needtls, "530 Must issue a STARTTLS command first")
REPLY(smtp_err_needauth, "530 Authentication required")
REPLY(smtp_err_syntax, "555 syntax error")
REPLY(smtp_err_domain, "553 invalid domain name")
REPLY(smtp_err_denied, "591 access denied")
REPLY(smtp_err_unrecognized, "502 Command unrecognized")
REPLY(smtp_err_linetoolong, "500 Line too long")
#undef REPLY

int smtp_err_credit(connectorchild_t *cc, int rc)
{
    // Too little credit may pass once the balance is topped up; the client keeps the mail.
    if (rc == 16)
        return smtp_write(cc, "452 Insufficient credit\r\n", -1);
    if (rc == 14)
        return smtp_write(cc, "451 Local error, try again later\r\n", -1);
    return smtp_write(cc, "550 Not permitted\r\n", -1);
}

static void local_hostname(char *buf, size_t size)
{
    if (gethostname(buf, size) != 0)
        snprintf(buf, size, "localhost");
    buf[size - 1] = '\0';
}

// The connection runs TLS: after STARTTLS, or opened with TLS by the runtime.
static bool conn_is_tls(connectorchild_t *cc)
{
    ZOVSocket *fb = fd_fb_get(cc->FD);
    bool tls = fb != nullptr && fb->ssl != nullptr;
    fd_fb_release(fb);
    return tls;
}

int smtp_hello(connectorchild_t *cc, const char *client, int last)
{
    char host[64];
    local_hostname(host, sizeof(host));
    vbuf_t line;
    vbuf_init0(&line);
    vbuf_append(&line, last ? "250 " : "250-");
    vbuf_append(&line, host);
    vbuf_append(&line, " Hello");
    if (client != nullptr && *client != '\0') {
        vbuf_appendbyte(&line, ' ');
        vbuf_append(&line, client);
    }
    vbuf_append(&line, "\r\n");
    int rc = smtp_write_vbuf(cc, &line);
    vbuf_freeptr(&line);
    if (rc != 0 || last)
        return rc;
    if (smtp_write(cc, "250-8BITMIME\r\n", -1) != 0)
        return -1;
    return smtp_write(cc, "250-SMTPUTF8\r\n", -1);
}

int smtp_offer_auth(connectorchild_t *cc)
{
    int x = cc->connector->xauth;
    vbuf_t line;
    vbuf_init0(&line);
    vbuf_append(&line, "250-AUTH");
    size_t base = line.len;
    if (x & XAUTH_PLAIN)
        vbuf_append(&line, " PLAIN");
    if (x & XAUTH_LOGIN)
        vbuf_append(&line, " LOGIN");
    if (x & XAUTH_CRAM_MD5)
        vbuf_append(&line, " CRAM-MD5");
    // Bearer tokens are secrets: offered only on an encrypted connection.
    if (conn_is_tls(cc)) {
        if (x & XAUTH_XOAUTH2)
            vbuf_append(&line, " XOAUTH2");
        if (x & XAUTH_OAUTHBEARER)
            vbuf_append(&line, " OAUTHBEARER");
    }
    int rc = 0;
    if (line.len > base) {
        for (size_t i = 0; i < line.len; i++)
            line.ptr[i] = (unsigned char)toupper(line.ptr[i]);
        vbuf_append(&line, "\r\n");
        rc = smtp_write_vbuf(cc, &line);
    }
    vbuf_freeptr(&line);
    return rc;
}

// ---- Addresses ----------------------------------------------------------------------------

int smtp_puny_decode(vbuf_t *address, const char **error)
{
    const char *at = (const char *)memchr(address->ptr, '@', address->len);
    if (at == nullptr)
        return 0;
    size_t domstart = (size_t)(at - (const char *)address->ptr) + 1;
    const char *dom = (const char *)address->ptr + domstart;
    int domlen = (int)(address->len - domstart);
    // Only a domain with an A-label changes; others (ASCII, or UTF-8 under SMTPUTF8) are
    // taken as written.
    bool alabel = false;
    for (int i = 0; i + 4 <= domlen && !alabel; i++)
        alabel = (i == 0 || dom[i - 1] == '.') && strncasecmp(dom + i, "xn--", 4) == 0;
    if (!alabel)
        return 0;
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_append2(&out, address->ptr, (int)domstart);
    int rc = punycode_domain_toutf8(dom, domlen, &out, error);
    if (rc == 0) {
        vbuf_init(address);
        vbuf_appendbuf(address, &out);
    }
    vbuf_freeptr(&out);
    return rc;
}

int smtp_addrparse(smtpsession_t *s, const char *arg, address_t *addr)
{
    const char *lt = strchr(arg, '<');
    if (lt == nullptr)
        return -1;
    const char *p = lt + 1;
    while (*p == ' ')
        p++;
    const char *gt = strchr(p, '>');
    if (gt == nullptr)
        return -1;
    const char *e = gt;
    while (e > p && e[-1] == ' ')
        e--;
    vbuf_init(&addr->formatted);
    vbuf_append2(&addr->formatted, p, (int)(e - p));
    const char *error = nullptr;
    if (smtp_puny_decode(&addr->formatted, &error) != 0) {
        CCLOG(s->cc, XLOG_INFO, "%s: %s refused address <%s>: not a valid domain name: %s\n",
              __func__, cc_name(s->cc), vbuf_notnull(&addr->formatted), error != nullptr ? error : "");
        return -2;
    }
    p = gt + 1;
    for (;;) {
        while (*p == ' ')
            p++;
        const char *eq = strchr(p, '=');
        if (eq == nullptr)
            break;
        size_t keylen = (size_t)(eq - p) + 1;
        const char *val = eq + 1;
        const char *vend = strchr(val, ' ');
        if (vend == nullptr)
            vend = val + strlen(val);
        int vlen = (int)(vend - val);
        if (keylen == 4 && strncmp(p, "RET=", 4) == 0) {
            vbuf_init(&s->ret);
            vbuf_append2(&s->ret, val, vlen);
        } else if (keylen == 6 && strncmp(p, "ENVID=", 6) == 0) {
            vbuf_init(&s->envid);
            vbuf_append2(&s->envid, val, vlen);
        } else if (keylen == 7 && strncmp(p, "NOTIFY=", 7) == 0) {
            addr->dlr = vlen <= 5 && strncmp(val, "NEVER", (size_t)vlen) == 0 ? 0 : 1;
        } else if (keylen == 6 && strncmp(p, "ORCPT=", 6) == 0) {
            vbuf_init(&addr->orig);
            vbuf_append2(&addr->orig, val, vlen);
        } else if (keylen == 5 && strncmp(p, "SIZE=", 5) == 0) {
            std::string num(val, (size_t)vlen);
            s->approx_size = (size_t)strtoull(num.c_str(), nullptr, 0);
        }
        p = vend;
    }
    return 0;
}

int smtp_islocal(connectorchild_t *cc, const char *address)
{
    const pbuf_t *domains = cc->connector->localdomains;
    if (domains == nullptr)
        return 0;
    const char *at = strchr(address, '@');
    if (at == nullptr)
        return 1;
    for (int i = 0; i < pbuf_size(domains); i++) {
        const char *d = (const char *)pbuf_getat(domains, i);
        // Domain names are case-insensitive (RFC 5321 2.4).
        if (d != nullptr && strcasecmp(d, at + 1) == 0)
            return 1;
    }
    return 0;
}

static bool is_loopback(const char *ip)
{
    if (ip == nullptr)
        return false;
    return strncmp(ip, "127.", 4) == 0 || strcmp(ip, "::1") == 0 ||
           strncmp(ip, "::ffff:127.", 11) == 0;
}

// The client's address, copied under the user lock.
static std::string remote_ip(connectorchild_t *cc)
{
    mutex_lock(cc->userlock);
    std::string ip = cc->remoteip != nullptr ? cc->remoteip : "";
    mutex_unlock(cc->userlock);
    return ip;
}

// ---- Commands -----------------------------------------------------------------------------

int smtp_handle_ehlo(smtpsession_t *s, const char *line)
{
    connectorchild_t *cc = s->cc;
    connector_t *c = cc->connector;
    const char *client = line + 5;
    if (smtp_hello(cc, client, 0) != 0)
        return -1;
    if ((s->ct->connector_flags[0] & CONNECTOR_FLAG_DSN) && smtp_write(cc, "250-DSN\r\n", -1) != 0)
        return -1;
    if (c->tls > 0 && !s->tls && smtp_write(cc, "250-STARTTLS\r\n", -1) != 0)
        return -1;
    if (c->maxmessagelength > 0) {
        char size[48];
        snprintf(size, sizeof(size), "250-SIZE %d\r\n", c->maxmessagelength);
        if (smtp_write(cc, size, -1) != 0)
            return -1;
    }
    if (c->xauth != 0 && smtp_offer_auth(cc) != 0)
        return -1;
    return smtp_ok(cc);
}

int smtp_handle_helo(smtpsession_t *s, const char *line)
{
    connectorchild_t *cc = s->cc;
    if (cc->connector->xauth == 0)
        return smtp_hello(cc, line + 5, 1);
    if (smtp_hello(cc, line + 5, 0) != 0 || smtp_offer_auth(cc) != 0)
        return -1;
    return smtp_ok(cc);
}

int smtp_handle_mail(smtpsession_t *s, const char *line)
{
    connectorchild_t *cc = s->cc;
    connector_t *c = cc->connector;
    if (connectors_totalqueuesizeexceeded(c, s->ct))
        return smtp_busy(cc);
    if (s->from != nullptr)
        return smtp_err_mailagain(cc);
    address_t *a = address_create();
    s->approx_size = 0;
    if (int bad = smtp_addrparse(s, line + 5, a); bad != 0) {
        address_free(a);
        return bad == -2 ? smtp_err_domain(cc) : smtp_err_syntax(cc);
    }
    // The announced size only refuses early; the text itself is measured as it comes.
    if (c->maxmessagelength > 0 && s->approx_size > (size_t)c->maxmessagelength) {
        address_free(a);
        return smtp_err_size(cc);
    }
    bool nullsender = false;
    if (a->formatted.len == 0) {
        const vbuf_t *dflt = c->addressinfo[0][0][0].address;
        if (dflt != nullptr && dflt->len > 0) {
            vbuf_appendbuf(&a->formatted, dflt);
        } else {
            a->dlr = 0;
            nullsender = true;
        }
    }
    s->reportonly = 0;
    s->fromlocal = smtp_islocal(cc, vbuf_notnull(&a->formatted));
    if (s->fromlocal) {
        std::string ip = remote_ip(cc);
        if (!ipaccess_isok(c->localips, ip.c_str())) {
            if (!nullsender) {
                CCLOG(cc, XLOG_INFO, "%s: %s local sender %s refused from %s\n", __func__,
                      cc_name(cc), vbuf_notnull(&a->formatted), ip.c_str());
                address_free(a);
                return smtp_err_denied(cc);
            }
            // A mail server sends its delivery notifications from <> (RFC 5321 4.5.5): one
            // that reports on a mail of ours is taken, anything else is refused at its end.
            s->fromlocal = 0;
            s->reportonly = 1;
        }
    }
    if (connector_formatsource(cc, &a->formatted, c->default_msgtype, nullptr) != 0) {
        address_free(a);
        return smtp_err_denied(cc);
    }
    s->from = a;
    return smtp_ok(cc);
}

int smtp_handle_rcpt(smtpsession_t *s, const char *line)
{
    connectorchild_t *cc = s->cc;
    connector_t *c = cc->connector;
    if (s->from == nullptr)
        return smtp_err_needmail(cc);
    if (pbuf_size(&s->recipients) >= SMTP_MAXRCPT)
        return smtp_err_toomany(cc);
    address_t *a = address_create();
    if (int bad = smtp_addrparse(s, line + 5, a); bad != 0) {
        address_free(a);
        return bad == -2 ? smtp_err_domain(cc) : smtp_err_syntax(cc);
    }
    if (c->localdomains != nullptr) {
        // Mail from outside may only go to local domains.
        if (!s->fromlocal && !smtp_islocal(cc, vbuf_notnull(&a->formatted))) {
            address_free(a);
            return smtp_err_denied(cc);
        }
    } else if (c->xauth == 0 && c->aah == nullptr && !is_loopback(remote_ip(cc).c_str())) {
        // Neither authentication, local domains nor an access list: no relay for anyone
        // but this host.
        CCLOG(cc, XLOG_INFO,
              "%s: %s recipient refused: no XAUTH, LOCALDOMAINS or ACCESS, client not local\n",
              __func__, cc_name(cc));
        address_free(a);
        return smtp_err_denied(cc);
    }
    if (connector_formatdest(cc, &a->formatted, c->default_msgtype) != 0) {
        address_free(a);
        return smtp_err_denied(cc);
    }
    // Each recipient is a message of its own: one that the sender's credit does not cover
    // is refused here, where the client learns which one it was. A delivery notification
    // costs nothing.
    if (!s->reportonly) {
        int credit = access_checkcredit_for_pdus(cc, pbuf_size(&s->recipients) + 1, nullptr);
        if (credit != 0) {
            CCLOG(cc, XLOG_INFO, "%s: %s recipient %s refused: no credit for %d messages (%d)\n",
                  __func__, cc_name(cc), vbuf_notnull(&a->formatted),
                  pbuf_size(&s->recipients) + 1, credit);
            address_free(a);
            return smtp_err_credit(cc, credit);
        }
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Add recipient %s\n", __func__, cc_name(cc), vbuf_notnull(&a->formatted));
    pbuf_append(&s->recipients, a);
    return smtp_ok(cc);
}

int smtp_handle_rset(smtpsession_t *s, const char *)
{
    smtpsession_clear(s);
    return smtp_reset_state(s->cc);
}

int smtp_handle_vrfy(smtpsession_t *s, const char *) { return smtp_vrfy_reply(s->cc); }
int smtp_handle_help(smtpsession_t *s, const char *) { return smtp_nohelp(s->cc); }
int smtp_handle_quit(smtpsession_t *s, const char *)
{
    smtp_closing(s->cc);
    return 1;
}

// STARTTLS. Whatever the client sent after the command was sent in the clear and may have
// been put there by someone in the middle: it is thrown away, and the session starts
// afresh over the encrypted connection (RFC 3207 4.2).
static void handle_starttls(smtpsession_t *s)
{
    connectorchild_t *cc = s->cc;
    smtp_ready_tls(cc);
    ZOVSocket *fb = fd_fb_get(cc->FD);
    if (fb != nullptr) {
        fb->n = fb->rinx = 0;
        fd_fb_release(fb);
    }
    vbuf_init(&s->line);
    s->linestate = 0;
    std::string ip = remote_ip(cc);
    if (fd_ssl_new(cc->FD, cc->connector->sslinfo, 0, ip.c_str(), nullptr,
                   (zov_func_stop_t)connector_shouldterminate, cc) != 1) {
        CCLOG(cc, XLOG_ERROR, "%s: %s TLS failed\n", __func__, cc_name(cc));
        cc_setflags(cc, CC_FLAG_ABORT);
    }
    s->tls = 1;
    smtpsession_clear(s);
    s->seenauth = 0;
    s->fromlocal = 0;
    s->approx_size = 0;
    connector_logout(cc);
}

// ---- Reading command lines ----------------------------------------------------------------

int smtp_getline(connectorchild_t *cc, vbuf_t *line, size_t cap, int *over,
                 const deadline_t *deadline)
{
    ZOVSocket *fb = fd_fb_get(cc->FD);
    if (fb == nullptr)
        return ZOV_READ_GONE;
    int rc;
    for (;;) {
        int done = 0;
        if (fb->rinx < fb->n) {
            size_t used = smtp_take_line(line, fb->rbuf + fb->rinx, (size_t)(fb->n - fb->rinx),
                                    cap, over, &done);
            fb->rinx += (int)used;
            if (fb->rinx == fb->n)
                fb->n = fb->rinx = 0;
            if (done) {
                rc = 1;
                break;
            }
        }
        unsigned char c;
        rc = xbreadt(fb, &c, 1, deadline);
        if (rc <= 0) {
            rc = rc == 0 ? ZOV_READ_GONE : rc;
            break;
        }
        smtp_take_line(line, &c, 1, cap, over, &done);
        if (done) {
            rc = 1;
            break;
        }
    }
    fd_fb_release(fb);
    return rc;
}

// ---- The session loop ---------------------------------------------------------------------

static time_t monotonic_secs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

static bool prefix(const char *line, const char *word)
{
    return strncasecmp(line, word, strlen(word)) == 0;
}

// Dispatches one command line: 1 ends the session.
static int dispatch(smtpsession_t *s, const char *line, int *profiled)
{
    connectorchild_t *cc = s->cc;
    connector_t *c = cc->connector;
    *profiled = 0;
    if (prefix(line, "EHLO ") || prefix(line, "HELO ")) {
        s->approx_size = 0;
        int rc = prefix(line, "EHLO ") ? smtp_handle_ehlo(s, line) : smtp_handle_helo(s, line);
        // Without authentication a greeting is all the login there is.
        if (rc == 0 && c->xauth == 0)
            cc_login_done(cc);
    } else if (prefix(line, "NOOP")) {
        smtp_ok(cc);
    } else if (prefix(line, "RSET")) {
        smtp_handle_rset(s, line);
    } else if (prefix(line, "HELP")) {
        smtp_handle_help(s, line);
    } else if (prefix(line, "QUIT")) {
        return smtp_handle_quit(s, line);
    } else if (prefix(line, "STARTTLS") && c->tls > 0 && !s->tls) {
        *profiled = 1;
        handle_starttls(s);
    } else if (c->tls == 2 && !s->tls) {
        smtp_err_needtls(cc);
    } else if (prefix(line, "AUTH ") && c->xauth != 0 && !s->seenauth) {
        *profiled = 1;
        if (smtp_handle_auth(s, line) == 0) {
            s->seenauth = 1;
            cc_login_done(cc);
        } else if (s->authfailures >= SMTP_AUTH_TRIES) {
            return 1; // answered 421
        }
    } else if (c->xauth != 0 && !s->seenauth) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s Not 'AUTH '\n", __func__, cc_name(cc));
        smtp_err_needauth(cc);
    } else if (prefix(line, "MAIL ")) {
        smtp_handle_mail(s, line);
    } else if (prefix(line, "RCPT ")) {
        smtp_handle_rcpt(s, line);
    } else if (prefix(line, "DATA")) {
        *profiled = 1;
        int fatal = 0;
        // The login holds for the session: the next mail is the same user's.
        smtp_handle_data(s, &fatal);
        smtpsession_clear(s);
        if (fatal)
            return 1;
    } else if (prefix(line, "VRFY")) {
        smtp_handle_vrfy(s, line);
    } else {
        smtp_err_unrecognized(cc);
    }
    return 0;
}

// ---- Answers kept back --------------------------------------------------------------------
// The answer to a mail leaves only once the saves of its messages are durable, and every
// answer in command order: the replies of a command go to the session's intake behind
// those before it (a client that pipelines, or sends its next mail before it reads the
// answer to the last, is answered in one write per read), and they are written before a
// read that may wait.

void smtp_hold_replies(smtpsession_t *s)
{
    if (s->intake == nullptr || s->replies.len == 0)
        return;
    intake_held_t h;
    vbuf_init0(&h.record);
    vbuf_appendbuf(&h.record, &s->replies);
    vbuf_init(&s->replies);
    connector_intake_hold(s->intake, &h);
}

void smtp_settle_before_wait(smtpsession_t *s)
{
    if (s->intake == nullptr)
        return;
    smtp_hold_replies(s);
    bool saves = false;
    for (const intake_held_t &h : s->intake->held)
        saves = saves || h.message;
    if (!saves && !connector_intake_passed()) {
        // Nothing to wait for: the replies go now, without asking whether more came.
        connector_intake_flush(s->ct, s->intake);
        return;
    }
    if (!s->intake->held.empty())
        connector_intake_pass(s->ct, s->intake, 0);
    connector_intake_before_read(s->ct);
}

void smtp_settle(smtpsession_t *s)
{
    if (s->intake == nullptr)
        return;
    smtp_hold_replies(s);
    connector_intake_flush(s->ct, s->intake);
}

// Whether the connection's buffer holds a whole line, which is read without waiting.
static bool line_buffered(connectorchild_t *cc)
{
    ZOVSocket *fb = fd_fb_get(cc->FD);
    bool whole = fb != nullptr && fb->rinx < fb->n &&
                 memchr(fb->rbuf + fb->rinx, '\n', (size_t)(fb->n - fb->rinx)) != nullptr;
    fd_fb_release(fb);
    return whole;
}

// Commands whose answer or state change comes after every answer kept back: they start
// the session or the envelope afresh or end it. AUTH and STARTTLS also write their replies
// at once (*direct): the client answers a challenge, or starts its handshake, only once it
// has read them.
static bool settles_first(const char *line, bool *direct)
{
    *direct = prefix(line, "AUTH ") || prefix(line, "STARTTLS");
    return *direct || prefix(line, "EHLO ") || prefix(line, "HELO ") || prefix(line, "RSET") ||
           prefix(line, "QUIT");
}

// Writes "<code> <host><text>\r\n", a reply that names this host.
static void smtp_write_host_reply(connectorchild_t *cc, const char *code, const char *host,
                                  const char *text)
{
    vbuf_t reply;
    vbuf_init0(&reply);
    vbuf_append(&reply, code);
    vbuf_append(&reply, " ");
    vbuf_append(&reply, host);
    vbuf_append(&reply, text);
    vbuf_append(&reply, "\r\n");
    smtp_write_vbuf(cc, &reply);
    vbuf_freeptr(&reply);
}

int smtp_server(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    char host[64];
    local_hostname(host, sizeof(host));
    ct->flags |= CT_FLAG_READER | CT_FLAG_WRITER;
    smtp_write_host_reply(cc, "220", host, " ESMTP");

    smtpsession_t s;
    smtpsession_init(&s, ct);
    intake_t intake;
    intake.answer = smtp_intake_answer;
    // This thread writes every other reply of the session itself.
    intake.direct = true;
    s.intake = &intake;
    vbuf_t proftext;
    vbuf_init0(&proftext);
    bool ending = false; // a refresh or a stop ends the session
    for (;;) {
        // Answers kept back go out before a read that may wait.
        if (!line_buffered(cc))
            smtp_settle_before_wait(&s);
        int dobreak = 0, docontinue = 0;
        ct_update_for_incoming(ct, &dobreak, &docontinue);
        if (dobreak) {
            ending = (ct->cc_flags & CC_FLAG_END_SESSION) != 0;
            break;
        }
        if (docontinue) {
            smtp_settle(&s);
            continue;
        }
        deadline_t deadline;
        deadline_init(10, &deadline);
        int over = 0;
        // A line that is not complete within one wait stays in s.line for the next.
        int rc = smtp_getline(cc, &s.line, SMTP_MAXLINE, &over, &deadline);
        if (rc == ZOV_READ_GONE)
            break;
        if (rc != 1 && !over)
            continue;
        if (over) {
            CCLOG(cc, XLOG_INFO, "%s: %s command line longer than %d bytes\n", __func__,
                  cc_name(cc), SMTP_MAXLINE);
            smtp_settle(&s);
            smtp_err_linetoolong(cc);
            break;
        }
        if (s.line.len == 0)
            continue;
        std::string line((const char *)s.line.ptr, s.line.len);
        vbuf_init(&s.line);
        if (strncasecmp(line.c_str(), "AUTH ", 5) == 0)
            smtp_pdudump_auth(cc, line.data(), (int)line.size(), 1);
        else
            smtp_pdudumpraw(cc, line.data(), (int)line.size(), 1);
        cc->lastop = monotonic_secs();
        profiling_t prof;
        const bool profiling = profiling_enabled != 0;
        if (profiling) {
            profiling_init(&prof);
            profiling_start(&prof);
        }
        bool direct = false;
        if (settles_first(line.c_str(), &direct))
            smtp_settle(&s);
        vbuf_t *outer = direct ? nullptr : smtp_replies_hold(&s.replies);
        int profiled = 0;
        int end = dispatch(&s, line.c_str(), &profiled);
        if (!direct)
            smtp_replies_hold(outer);
        smtp_hold_replies(&s);
        if (profiling) {
            if (profiled) {
                vbuf_init(&proftext);
                vbuf_append(&proftext, "incoming command ");
                // An AUTH line carries credentials: the profiling log gets its mechanism.
                std::string shown = line;
                if (prefix(line.c_str(), "AUTH ")) {
                    size_t sp = line.find(' ', 5);
                    if (sp != std::string::npos)
                        shown.resize(sp);
                }
                vbuf_append(&proftext, shown.c_str());
                vbuf_append(&proftext, " on ");
                vbuf_append(&proftext, cc_name(cc));
                profiling_complete(&prof, &proftext);
            }
            profiling_release(&prof);
        }
        if (end)
            break;
    }
    // What was taken is settled and answered, as far as the connection still takes it.
    smtp_settle(&s);
    if (ending) {
        // The client may come back later: a mail it was sending when the session ended
        // was not taken, and 421 tells it to try again rather than give up.
        smtp_write_host_reply(cc, "421", host,
                              " Service not available, closing transmission channel");
    }
    connector_intake_drain(ct);
    vbuf_freeptr(&proftext);
    smtpsession_destroy(&s);
    return 0;
}
