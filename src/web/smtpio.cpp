// What both SMTP connectors share: their protocol slots, lines written and traced, the
// client's reply reader with the extensions it records, and the retry rule of reply codes.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "connector/ccfailure.h"
#include "connector/ccrefresh.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "routing/connectoraddress.h"
#include "runtime/io.h"
#include "runtime/ioline.h"
#include "runtime/log.h"
#include "runtime/secret.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "web/smtp.h"

// Handles the wire side of an SMTP session: sends commands and replies, traces them in the PDU
// log, reads the other side's replies and turns reply codes into retry flags. Writes trace first
// and then go through one function, which sends to the socket or appends to a buffer this thread
// has put in place. The reader traces each line it accepts and records extensions from 250 lines
// in cc->authprotocols and cc->max_message_size. Setup installs the retry rule and the logout on a
// connector, and does nothing for a null one.
int smtp_func_setup(connector_t *connector)
{
    if (connector == nullptr)
        return 0;
    connector->func_update_retries = smtp_update_retries;
    connector->func_logout = smtp_logout;
    return 0;
}

// The two low bits of the mode are independent: 1 writes to the log, 2 to the database, and 3 does
// both. The length is passed along in both cases, so text needs no terminating zero.
void smtp_pdudumpraw(connectorchild_t *cc, const char *text, int len, int incoming)
{
    if (cc == nullptr || text == nullptr || len <= 0)
        return;
    int modes = connector_logpdu(cc);
    if (modes & 1) {
        connector_t *c = cc->connector;
        xlog_cb3(connectorchild_logcheck, cc, c != nullptr ? c->name : nullptr,
                 c != nullptr ? c->rotate_params : nullptr, XLOG_FAC_PDU | XLOG_INFO,
                 "%s %s %.*s\n", cc_name(cc), incoming ? "Read" : "Write", len, text);
    }
    if (modes & 2)
        connector_logpdu_db_buf(cc, incoming, -1, -1, nullptr, text, len);
}

void smtp_pdudump_auth(connectorchild_t *cc, const char *text, int len, int incoming)
{
    if (len <= 0)
        return;
    // The PDU log is read by operators who must not learn a password, a token or a
    // digest that can be attacked offline, whichever side sent it.
    std::string shown = SECRET_SHOWN;
    // Only the command and mechanism stay readable. "AUTH PLAIN abc" is cut at the space after
    // PLAIN and the rest masked, "AUTH LOGIN" is shown whole, and a line that is no AUTH command,
    // such as a bare challenge answer, is masked entirely.
    if (len > 5 && strncasecmp(text, "AUTH ", 5) == 0) {
        const char *mech = text + 5;
        const char *end = text + len;
        const char *sp = (const char *)memchr(mech, ' ', (size_t)(end - mech));
        shown = std::string(text, (size_t)((sp != nullptr ? sp : end) - text));
        if (sp != nullptr)
            shown += " " SECRET_SHOWN;
    }
    smtp_pdudumpraw(cc, shown.data(), (int)shown.size(), incoming);
}

// The session of this thread keeps its replies back (smtp_replies_hold).
static thread_local vbuf_t *replies_held = nullptr;

// Returns the buffer that was in force, so that a caller can put it back afterwards and holds can
// nest. Null sends later writes straight to the socket again. The buffer is borrowed and must
// outlive the hold.
vbuf_t *smtp_replies_hold(vbuf_t *buf)
{
    vbuf_t *prev = replies_held;
    replies_held = buf;
    return prev;
}

static int write_untraced(connectorchild_t *cc, const char *text, int len)
{
    if (replies_held != nullptr) {
        // A held write always reports success here, as the socket has not been touched yet.
        vbuf_append2(replies_held, text, len);
        return 0;
    }
    return fd_write(cc->FD, text, len) == 0 ? 0 : -1;
}

int smtp_write(connectorchild_t *cc, const char *text, int len)
{
    if (cc == nullptr || text == nullptr)
        return -1;
    // A negative length means text is zero-terminated and is measured here; zero length counts as
    // success with nothing sent.
    if (len < 0)
        len = (int)strlen(text);
    if (len == 0)
        return 0;
    // The last two bytes are taken to be CR LF and left out of the trace: "QUIT\r\n" is 6 bytes
    // and 4 are logged. Held output is traced too, at this moment and not when it is sent.
    if (len >= 3)
        smtp_pdudumpraw(cc, text, len - 2, 0);
    return write_untraced(cc, text, len);
}

int smtp_write_auth(connectorchild_t *cc, const vbuf_t *buf)
{
    if (cc == nullptr || buf == nullptr)
        return -1;
    int len = (int)buf->len;
    if (len == 0)
        return 0;
    // Only the trace is masked; the bytes sent below are the real ones.
    if (len >= 3)
        smtp_pdudump_auth(cc, (const char *)buf->ptr, len - 2, 0);
    return write_untraced(cc, (const char *)buf->ptr, len);
}

int smtp_write_vbuf(connectorchild_t *cc, const vbuf_t *buf)
{
    if (buf == nullptr)
        return -1;
    return smtp_write(cc, (const char *)buf->ptr, (int)buf->len);
}

// Flags build up in cc->retryflags over calls; level and command are only logged. A 421 sets RETRY
// and DOMAIN with a 300 second hold, while a 550 only clears RETRY.
void smtp_update_retries(connectorchild_t *cc, int level, int command, int status)
{
    if (cc == nullptr)
        return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s level %d command %d status %d\n", __func__, cc_name(cc),
          level, command, status);
    const bool mx = (connector_getflags(cc->connector, 0) & CONNECTOR_FLAG_MX) != 0;
    // The -1 that the reader leaves when no code arrived lands here too, so a lost reply stays
    // retryable.
    if (status < 400) {
        cc->retryflags |= RETRYFLAG_RETRY;
    } else if (status < 500) {
        cc->retryflags |= RETRYFLAG_RETRY | RETRYFLAG_DOMAIN;
        tv_assign(&cc->holddelay, 300, 0);
        // No STARTTLS where TLS is required: the next server of the domain may offer it.
        if (status == 454)
            cc->retryflags |= mx ? RETRYFLAG_DOMAIN : RETRYFLAG_COUNT;
    } else if (status <= 501) {
        // For 500 and 501 RETRY goes, but another flag is set: DOMAIN on an MX connector, COUNT on
        // others.
        cc->retryflags &= ~RETRYFLAG_RETRY;
        cc->retryflags |= mx ? RETRYFLAG_DOMAIN : RETRYFLAG_COUNT;
    } else if (status < 600) {
        cc->retryflags &= ~RETRYFLAG_RETRY;
    }
}

// Records what one 250 line of a reply announces.
static void note_extension(connectorchild_t *cc, const char *ext)
{
    if (strncmp(ext, "AUTH", 4) == 0) {
        // Skips the one character after AUTH, whatever it is, so "AUTH LOGIN" and "AUTH=LOGIN"
        // both give the list "LOGIN".
        const char *list = ext[4] != '\0' ? ext + 5 : "";
        int mask = connector_parse_auths(list, XAUTH_LOGIN);
        // The low eight bits hold the mechanisms; the mask keeps the parser's result off the
        // extension flags that share this field.
        cc->authprotocols |= mask & 0xff;
    } else if (strcmp(ext, "STARTTLS") == 0) {
        cc->authprotocols |= (int)SMTP_EXT_STARTTLS;
    } else if (strcmp(ext, "SMTPUTF8") == 0) {
        cc->authprotocols |= (int)SMTP_EXT_SMTPUTF8;
    } else if (strcmp(ext, "ENHANCEDSTATUSCODES") == 0) {
        cc->authprotocols |= (int)SMTP_EXT_ENHANCEDSTATUSCODES;
    } else if (strncmp(ext, "SIZE ", 5) == 0) {
        cc->max_message_size = strtoull(ext + 5, nullptr, 0);
    } else if (strcmp(ext, "DSN") == 0 &&
               (connector_getflags(cc->connector, 0) & CONNECTOR_FLAG_DSN)) {
        // Needs both the server's offer and the connector's own flag.
        cc->authprotocols |= (int)SMTP_EXT_DSN;
    }
}

// Returns 0 once a final line is read, otherwise a negative or read error code. Both code and text
// may be null. After a failure partway through a reply, code can still hold the value of an
// earlier line, so check the return value first.
int smtp_readcmdt(connectorchild_t *cc, int *code, vbuf_t *text, const deadline_t *deadline)
{
    if (code != nullptr)
        *code = -1;
    if (cc == nullptr)
        return ZOV_READ_GONE;
    vbuf_t line;
    vbuf_init0(&line);
    int rc = 0;
    for (int lines = 1;; lines++) {
        connector_checkrefresh(cc, 0);
        ZOVSocket *fb = fd_fb_get(cc->FD);
        rc = fb != nullptr ? vbuf_readline_max(&line, fb, SMTP_REPLY_MAXLINE, deadline)
                           : ZOV_READ_GONE;
        fd_fb_release(fb);
        if (rc == ZOV_READ_TOOLONG || (rc >= 0 && lines > SMTP_REPLY_MAXLINES)) {
            // Not an SMTP reply: whatever follows cannot be read as one either, so the
            // connection ends here instead of being read (and kept) for the whole deadline.
            CCLOG(cc, XLOG_INFO, "%s: %s %s, closing the connection\n", __func__, cc_name(cc),
                  rc == ZOV_READ_TOOLONG ? "reply line too long" : "reply of too many lines");
            fd_abort(cc->FD);
            cc_setflags(cc, CC_FLAG_ABORT);
            rc = ZOV_READ_TOOLONG;
            break;
        }
        if (rc < 0)
            break;
        smtp_pdudumpraw(cc, (const char *)line.ptr, (int)line.len, 1);
        // The code, its separator and the text pointer l + 4 need four bytes.
        if (line.len < 4) {
            rc = -1;
            break;
        }
        const char *l = (const char *)line.ptr;
        int c = 0;
        // Builds the number digit by digit, 2, 25, 250; a character that is no digit counts as 0.
        for (int i = 0; i < 3; i++)
            c = c * 10 + (l[i] >= '0' && l[i] <= '9' ? l[i] - '0' : 0);
        if (code != nullptr)
            *code = c;
        if (text != nullptr) {
            // Started afresh for each line, so a reply of several lines leaves only the text of
            // its last one.
            vbuf_init(text);
            vbuf_append(text, l + 4);
        }
        if (c == 250)
            note_extension(cc, l + 4);
        // A hyphen after the code, as in "250-SIZE 1000", announces another line; anything else
        // ends the reply.
        if (l[3] != '-') {
            rc = 0;
            break;
        }
    }
    vbuf_freeptr(&line);
    return rc;
}

int smtp_readcmd(connectorchild_t *cc, int *code, vbuf_t *text)
{
    // One deadline covers the whole reply, however many lines it has.
    deadline_t deadline;
    deadline_init(300, &deadline);
    return smtp_readcmdt(cc, code, text, &deadline);
}

int smtp_logout(connectorthread_t *ct)
{
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s\n", __func__, cc_name(cc));
    smtp_write(cc, "QUIT\r\n", -1);
    // The answer is read but not judged: logout reports 0 even when the server has already gone.
    smtp_readcmd(cc, nullptr, nullptr);
    return 0;
}
