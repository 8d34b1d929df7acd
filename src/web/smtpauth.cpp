// SMTP AUTH on both sides with PLAIN, LOGIN, CRAM-MD5, XOAUTH2 and OAUTHBEARER: the server
// checks a client against the connector's users, its own XAUTHUSERNAME or an OAuth token;
// the client logs the gateway in with the connector's credentials or its loaded token.
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstring>
#include <string>

#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "message/mgpkeys.h"
#include "routing/connectoraddress.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/md5.h"
#include "runtime/mutex.h"
#include "runtime/secretcmp.h"
#include "runtime/ssl.h"
#include "runtime/vbufappend.h"
#include "runtime/xstring.h"
#include "store/accessuser.h"
#include "store/oauth.h"
#include "routing/mgpserver.h"
#include "web/smtp.h"

// Server results (MGP result codes): zero, AUTH_CANCELLED and any other value each get a
// reply of their own.
#define AUTH_PARSE 2    // the command line does not parse
#define AUTH_INVALID 3  // wrong digest
#define AUTH_REFUSED 10 // missing data, read failure, unknown user
// The client answered a challenge with "*"; a number no login check gives, and the reply
// code it is answered with.
#define AUTH_CANCELLED 501

// ---- Shared pieces ------------------------------------------------------------------------

void smtp_base64_line(const void *data, int len, vbuf_t *out)
{
    vbuf_t tmp;
    vbuf_init0(&tmp);
    xsto64(data, len, &tmp);
    // One line on the wire: the encoder breaks its output every 72 characters.
    for (size_t i = 0; i < tmp.len; i++)
        if (tmp.ptr[i] != '\r' && tmp.ptr[i] != '\n')
            vbuf_appendbyte(out, tmp.ptr[i]);
    vbuf_freeptr(&tmp);
}

void smtp_cram_digest(const char *challenge, int clen, const char *password, char out[33])
{
    unsigned char digest[16];
    hmac_md5((const unsigned char *)challenge, clen, (const unsigned char *)password,
             (int)strlen(password), digest);
    static const char hexdigits[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = hexdigits[digest[i] >> 4];
        out[2 * i + 1] = hexdigits[digest[i] & 15];
    }
    out[32] = '\0';
}

// Equal texts, compared in a time that does not depend on where they differ.
static bool same_secret(const char *a, const char *b)
{
    return secret_streq(a, b) != 0;
}

static bool conn_is_tls(connectorchild_t *cc)
{
    ZOVSocket *fb = fd_fb_get(cc->FD);
    bool tls = fb != nullptr && fb->ssl != nullptr;
    fd_fb_release(fb);
    return tls;
}

// ---- Server -------------------------------------------------------------------------------

int smtp_parse_auth(const char *text)
{
    static const struct {
        const char *name;
        int mech;
    } mechs[] = {{"PLAIN", XAUTH_PLAIN},
                 {"LOGIN", XAUTH_LOGIN},
                 {"CRAM-MD5", XAUTH_CRAM_MD5},
                 {"XOAUTH2", XAUTH_XOAUTH2},
                 {"OAUTHBEARER", XAUTH_OAUTHBEARER}};
    if (text == nullptr)
        return 0;
    size_t n = strcspn(text, " \t");
    for (const auto &m : mechs)
        if (n == strlen(m.name) && strncasecmp(text, m.name, n) == 0)
            return m.mech;
    return 0;
}

int smtp_unsupported_protocol(connectorchild_t *cc, const char *line)
{
    const char *arg = strlen(line) > 5 ? line + 5 : "";
    CCLOG(cc, XLOG_WARNING, "%s: %s Unsupported auth protocol '%s'\n", __func__, cc_name(cc), arg);
    return smtp_write(cc, "504 Unsupported protocol\r\n", -1);
}

// One line of an exchange, read within 300 seconds and traced; 0, -1 when none came, or
// AUTH_CANCELLED for a lone "*": the client gives up the exchange, and the line is no
// user name or response to be checked.
static int read_auth_line(connectorchild_t *cc, vbuf_t *line)
{
    deadline_t deadline;
    deadline_init(3000, &deadline);
    vbuf_init(line);
    int over = 0;
    int rc = smtp_getline(cc, line, SMTP_MAXLINE, &over, &deadline);
    if (rc != 1 || over)
        return -1;
    smtp_pdudump_auth(cc, (const char *)line->ptr, (int)line->len, 1);
    if (line->len == 1 && line->ptr[0] == '*')
        return AUTH_CANCELLED;
    return 0;
}

int smtp_parse_auth_plain(const char *line, vbuf_t *user, vbuf_t *password)
{
    if (strncasecmp(line, "AUTH PLAIN ", 11) != 0)
        return 2;
    const char *resp = line + 11;
    while (*resp == ' ')
        resp++;
    if (*resp == '\0')
        return 2;
    vbuf_t dec;
    vbuf_init0(&dec);
    xsfrom64(resp, &dec);
    const char *p = (const char *)dec.ptr;
    const char *end = p + dec.len;
    const char *nul1 = dec.len > 0 ? (const char *)memchr(p, '\0', dec.len) : nullptr;
    const char *nul2 =
        nul1 != nullptr ? (const char *)memchr(nul1 + 1, '\0', (size_t)(end - nul1 - 1)) : nullptr;
    int rc = 2;
    if (nul2 != nullptr) {
        vbuf_init(user);
        vbuf_append2(user, nul1 + 1, (int)(nul2 - nul1 - 1));
        vbuf_init(password);
        vbuf_append2(password, nul2 + 1, (int)(end - nul2 - 1));
        rc = 0;
    }
    vbuf_freeptr(&dec);
    return rc;
}

static int auth_plain(connectorchild_t *cc, const char *line)
{
    vbuf_t user, password;
    vbuf_init0(&user);
    vbuf_init0(&password);
    int rc = smtp_parse_auth_plain(line, &user, &password) == 0
                 ? accessuser_login(cc, vbuf_notnull(&user), vbuf_notnull(&password))
                 : AUTH_REFUSED;
    vbuf_freeptr(&user);
    vbuf_freeptr(&password);
    return rc;
}

static int auth_login(connectorchild_t *cc)
{
    connector_t *c = cc->connector;
    vbuf_t line, user, password;
    vbuf_init0(&line);
    vbuf_init0(&user);
    vbuf_init0(&password);
    int rc = AUTH_REFUSED;
    int got;
    if (smtp_write(cc, "334 VXNlcm5hbWU6\r\n", -1) != 0)
        goto done;
    if ((got = read_auth_line(cc, &line)) != 0) {
        rc = got == AUTH_CANCELLED ? got : rc;
        goto done;
    }
    xsfrom64(vbuf_notnull(&line), &user);
    if (smtp_write(cc, "334 UGFzc3dvcmQ6\r\n", -1) != 0)
        goto done;
    if ((got = read_auth_line(cc, &line)) != 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s Read password, got n=%d\n", __func__, cc_name(cc), got);
        rc = got == AUTH_CANCELLED ? got : rc;
        goto done;
    }
    xsfrom64(vbuf_notnull(&line), &password);
    if (c->authusername != nullptr && *c->authusername != '\0') {
        // Refused here, before the access users are asked: a failure the login guard
        // counts all the same, or the connector's password could be guessed unslowed.
        if (strcmp(vbuf_notnull(&user), c->authusername) != 0 ||
            (c->authpassword != nullptr && *c->authpassword != '\0' &&
             !same_secret(vbuf_notnull(&password), c->authpassword))) {
            access_login_failed(cc, vbuf_notnull(&user), nullptr);
            goto done;
        }
    }
    rc = accessuser_login(cc, vbuf_notnull(&user), vbuf_notnull(&password));
done:
    vbuf_freeptr(&line);
    vbuf_freeptr(&user);
    vbuf_freeptr(&password);
    return rc;
}

static int auth_cram(connectorchild_t *cc)
{
    connector_t *c = cc->connector;
    char host[64];
    if (gethostname(host, sizeof(host)) != 0)
        snprintf(host, sizeof(host), "localhost");
    host[63] = '\0';
    struct timeval now;
    gettimeofday(&now, nullptr);
    char challenge[160];
    uint64_t nonce;
    // A challenge that could be foretold could be answered from a recorded exchange.
    if (ssl_random_bytes(&nonce, (int)sizeof nonce) != 1) {
        CCLOG(cc, XLOG_ERROR, "%s: %s no random bytes for a challenge\n", __func__, cc_name(cc));
        return AUTH_REFUSED;
    }
    snprintf(challenge, sizeof(challenge), "<%" PRIu64 ".%ld@%s>", nonce, (long)now.tv_usec,
             host);
    CCLOG(cc, XLOG_DEBUG, "%s: %s Offering '%s'\n", __func__, cc_name(cc), challenge);
    vbuf_t out, line, reply;
    vbuf_init0(&out);
    vbuf_init0(&line);
    vbuf_init0(&reply);
    accessuser_t *au = nullptr;
    int rc = AUTH_REFUSED;
    const char *stored = nullptr;
    const char *sp = nullptr;
    std::string user;
    char digest[33];
    bool counted = false;  // the failure went through the login guard already
    bool answered = false; // the client answered the challenge
    vbuf_append(&out, "334 ");
    smtp_base64_line(challenge, (int)strlen(challenge), &out);
    vbuf_append(&out, "\r\n");
    if (smtp_write_vbuf(cc, &out) != 0)
        goto done;
    if (int got = read_auth_line(cc, &line); got != 0) {
        rc = got == AUTH_CANCELLED ? got : rc;
        goto done;
    }
    xsfrom64(vbuf_notnull(&line), &reply);
    answered = true;
    sp = strchr(vbuf_notnull(&reply), ' ');
    // The user alone: the digest beside the challenge above can be attacked offline.
    CCLOG(cc, XLOG_DEBUG, "%s: %s Got reply for '%.*s'\n", __func__, cc_name(cc),
          sp != nullptr ? (int)(sp - vbuf_notnull(&reply)) : 0, vbuf_notnull(&reply));
    if (sp == nullptr) {
        rc = AUTH_INVALID;
        goto done;
    }
    user.assign(vbuf_notnull(&reply), (size_t)(sp - vbuf_notnull(&reply)));
    if (c->authusername != nullptr && *c->authusername != '\0' && user == c->authusername) {
        // The connector's own user has no record that would carry a lock: the guard's lock
        // of the name stands in for it.
        if (access_name_locked(cc, user.c_str()))
            goto done;
        stored = c->authpassword;
    } else {
        au = accessuser_getau(cc, user.c_str());
        // HMAC needs the password itself: a stored digest or crypt hash cannot answer.
        if (au != nullptr && !(au->flags & ACCESSUSER_FLAG_MD5) && au->crypt_password == nullptr)
            stored = au->password;
    }
    if (stored == nullptr || *stored == '\0')
        goto done;
    smtp_cram_digest(challenge, (int)strlen(challenge), stored, digest);
    if (!same_secret(digest, sp + 1)) {
        rc = AUTH_INVALID;
        goto done;
    }
    if (au == nullptr) {
        // The connector's own user has no access-user record: the session is authenticated
        // with the name alone, and the core sees no logged-in user.
        connector_logout(cc);
        connector_set_username(cc, user.c_str());
        access_login_succeeded(cc, user.c_str());
        rc = 0;
        goto done;
    }
    rc = access_validate(cc, au);
    if (rc == 0) {
        connector_logout(cc);
        connector_set_au(cc, au);
        access_login_succeeded(cc, user.c_str());
    } else {
        // Validation counted the user's failure; the address's back-off grows here.
        access_login_failed(cc, nullptr, nullptr);
        counted = true;
    }
done:
    // A wrong digest, an unknown user or a reply without one: failed logins like any other.
    if (rc != 0 && answered && !counted)
        access_login_failed(cc, user.c_str(), au);
    accessuser_release(cc, au);
    vbuf_freeptr(&out);
    vbuf_freeptr(&line);
    vbuf_freeptr(&reply);
    return rc;
}

int smtp_getvalidateduser(int mech, connectorchild_t *cc, const char *line)
{
    switch (mech) {
    case XAUTH_PLAIN: return auth_plain(cc, line);
    case XAUTH_LOGIN: return auth_login(cc);
    case XAUTH_CRAM_MD5: return auth_cram(cc);
    default: return AUTH_REFUSED;
    }
}

bool smtp_parse_oauth_response(connectorchild_t *cc, int mech, const char *resp, int len,
                               vbuf_t *user, vbuf_t *token)
{
    const char *p = resp;
    const char *end = resp + len;
    if (mech == XAUTH_OAUTHBEARER) {
        if (len < 2 || p[0] != 'n' || p[1] != ',') {
            // Not the response itself: it carries the client's token.
            CCLOG(cc, XLOG_INFO, "%s: %s does not see 'n,' at the start of the response\n",
                  __func__, cc_name(cc));
            return false;
        }
        p += 2;
    }
    vbuf_init(user);
    vbuf_init(token);
    bool have_user = false, have_token = false;
    for (;;) {
        const char *sep = (const char *)memchr(p, 0x01, (size_t)(end - p));
        if (sep == nullptr)
            return false; // a field without its 0x01
        size_t flen = (size_t)(sep - p);
        if (flen == 0) // the empty field ends the sequence
            return have_user && have_token && sep + 1 == end;
        std::string field(p, flen);
        if (mech == XAUTH_OAUTHBEARER && field.compare(0, 2, "a=") == 0) {
            // The GS2 header "a=user," runs up to the first 0x01.
            std::string name = field.substr(2);
            while (!name.empty() && name.back() == ',')
                name.pop_back();
            vbuf_init(user);
            vbuf_append2(user, name.data(), (int)name.size());
            have_user = !name.empty();
        } else if (mech == XAUTH_XOAUTH2 && field.compare(0, 5, "user=") == 0) {
            vbuf_init(user);
            vbuf_append2(user, field.data() + 5, (int)field.size() - 5);
            have_user = field.size() > 5;
        } else if (field.compare(0, 12, "auth=Bearer ") == 0) {
            vbuf_init(token);
            vbuf_append2(token, field.data() + 12, (int)field.size() - 12);
            have_token = field.size() > 12;
        }
        p = sep + 1;
    }
}

int smtp_handle_oauth(int mech, connectorchild_t *cc, const char *line)
{
    // "AUTH", the mechanism, then the initial response if any.
    const char *p = line;
    while (*p != '\0' && !isspace((unsigned char)*p))
        p++;
    if (*p == '\0')
        return AUTH_PARSE;
    while (isspace((unsigned char)*p))
        p++;
    if (*p == '\0')
        return AUTH_PARSE;
    while (*p != '\0' && !isspace((unsigned char)*p))
        p++;
    while (isspace((unsigned char)*p))
        p++;
    vbuf_t resp, decoded, user, token;
    vbuf_init0(&resp);
    vbuf_init0(&decoded);
    vbuf_init0(&user);
    vbuf_init0(&token);
    int rc = AUTH_REFUSED;
    accessuser_t *au = nullptr;
    bool validated = false; // access_validate counted the user's failure
    if (*p != '\0') {
        vbuf_append(&resp, p);
    } else if (smtp_write(cc, "334 Go ahead\r\n", -1) != 0) {
        goto done;
    } else if (int got = read_auth_line(cc, &resp); got != 0) {
        rc = got == AUTH_CANCELLED ? got : rc;
        goto done;
    }
    xsfrom64(vbuf_notnull(&resp), &decoded);
    if (decoded.len <= 18)
        goto done;
    if (!smtp_parse_oauth_response(cc, mech, (const char *)decoded.ptr, (int)decoded.len, &user,
                                   &token))
        goto done;
    au = oauth_find_user_by_token(cc, vbuf_notnull(&user), vbuf_notnull(&token),
                                  OAUTH_SCOPE_SMTP);
    if (au == nullptr)
        goto done;
    // The record is this login's own: it goes with its last session.
    au->flags |= ACCESSUSER_FLAG_TEMP;
    rc = access_validate(cc, au);
    validated = true;
    if (rc != 0) {
        accessuser_free(au);
        goto done;
    }
    connector_logout(cc);
    connector_set_au(cc, au);
    access_login_succeeded(cc, vbuf_notnull(&user));
done:
    // A token that is no token, or a response that is none: a failed login all the same.
    if (rc != 0 && rc != AUTH_CANCELLED && resp.len > 0)
        access_login_failed(cc, validated ? nullptr : vbuf_notnull(&user), nullptr);
    vbuf_freeptr(&resp);
    vbuf_freeptr(&decoded);
    vbuf_freeptr(&user);
    vbuf_freeptr(&token);
    return rc;
}

int smtp_handle_auth(smtpsession_t *s, const char *line)
{
    connectorchild_t *cc = s->cc;
    const char *arg = line + 5;
    while (*arg == ' ')
        arg++;
    int mech = smtp_parse_auth(arg);
    bool oauth = mech == XAUTH_XOAUTH2 || mech == XAUTH_OAUTHBEARER;
    // Bearer tokens are offered only under TLS, and only taken there: a token sent in the
    // clear is as good as given away.
    if (mech == 0 || !(cc->connector->xauth & mech) || (oauth && !conn_is_tls(cc))) {
        smtp_unsupported_protocol(cc, line);
        return MGP_RETCODE_UNSUPPORTED;
    }
    // The back-off that failures from this address earned is waited out before the
    // exchange, whatever the mechanism; a wait too long is a failure unheard.
    int rc = access_login_wait(cc) != 0 ? AUTH_REFUSED
             : oauth                    ? smtp_handle_oauth(mech, cc, line)
                                        : smtp_getvalidateduser(mech, cc, line);
    if (rc == AUTH_CANCELLED) {
        smtp_write(cc, "501 Authentication cancelled\r\n", -1);
        return rc;
    }
    if (rc != 0) {
        smtp_write(cc, "535 auth failure\r\n", -1);
        // A session has a few tries; then it ends, and the next costs a new connection
        // and the address's back-off.
        if (++s->authfailures >= SMTP_AUTH_TRIES) {
            CCLOG(cc, XLOG_INFO, "%s: %s %d failed AUTH, closing\n", __func__, cc_name(cc),
                  s->authfailures);
            smtp_write(cc, "421 Too many failed authentications, closing connection\r\n", -1);
        }
        return rc;
    }
    smtp_write(cc, "235 Go Ahead\r\n", -1);
    return 0;
}

// ---- Client -------------------------------------------------------------------------------

void smtp_get_username_password(connector_t *c, std::string *user, std::string *password)
{
    const char *u = c->authusername;
    if (u == nullptr || *u == '\0')
        u = connector_option_get(c, MGP_KEY_USERNAME);
    const char *p = c->authpassword;
    if (p == nullptr || *p == '\0')
        p = connector_option_get(c, MGP_KEY_PASSWORD);
    user->assign(u != nullptr ? u : "");
    password->assign(p != nullptr ? p : "");
}

int smtp_get_authtype(connectorchild_t *cc)
{
    int both = cc->authprotocols & cc->connector->xauth & 0x1f;
    static const int order[] = {XAUTH_PLAIN, XAUTH_LOGIN, XAUTH_CRAM_MD5, XAUTH_OAUTHBEARER,
                                XAUTH_XOAUTH2};
    for (int m : order)
        if (both & m)
            return m;
    return 0;
}

// Writes the buffer and reads the reply; the reply code, -1 when none came.
static int exchange(connectorchild_t *cc, const vbuf_t *out, vbuf_t *text)
{
    if (smtp_write_auth(cc, out) != 0)
        return -1;
    int code = -1;
    smtp_readcmd(cc, &code, text);
    return code;
}

static bool need_user(connectorchild_t *cc, const std::string &user)
{
    if (!user.empty())
        return true;
    CCLOG(cc, XLOG_ERROR, "%s: %s No username!\n", __func__, cc_name(cc));
    return false;
}

int smtp_auth_plain(connectorchild_t *cc)
{
    std::string user, password;
    smtp_get_username_password(cc->connector, &user, &password);
    if (!need_user(cc, user))
        return -1;
    std::string raw = user + '\0' + user + '\0' + password;
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_append(&out, "AUTH PLAIN ");
    smtp_base64_line(raw.data(), (int)raw.size(), &out);
    vbuf_append(&out, "\r\n");
    int code = exchange(cc, &out, nullptr);
    vbuf_freeptr(&out);
    return code == 235 ? 0 : -1;
}

int smtp_auth_login(connectorchild_t *cc)
{
    std::string user, password;
    smtp_get_username_password(cc->connector, &user, &password);
    if (!need_user(cc, user))
        return -1;
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_append(&out, "AUTH LOGIN\r\n");
    int code = exchange(cc, &out, nullptr);
    if (code == 334) {
        vbuf_init(&out);
        smtp_base64_line(user.data(), (int)user.size(), &out);
        vbuf_append(&out, "\r\n");
        code = exchange(cc, &out, nullptr);
    }
    if (code == 334) {
        vbuf_init(&out);
        smtp_base64_line(password.data(), (int)password.size(), &out);
        vbuf_append(&out, "\r\n");
        code = exchange(cc, &out, nullptr);
    }
    vbuf_freeptr(&out);
    return code == 235 ? 0 : -1;
}

int smtp_auth_cram(connectorchild_t *cc)
{
    std::string user, password;
    smtp_get_username_password(cc->connector, &user, &password);
    if (!need_user(cc, user))
        return -1;
    vbuf_t out, text, challenge;
    vbuf_init0(&out);
    vbuf_init0(&text);
    vbuf_init0(&challenge);
    vbuf_append(&out, "AUTH CRAM-MD5\r\n");
    int code = exchange(cc, &out, &text);
    if (code == 334) {
        xsfrom64(vbuf_notnull(&text), &challenge);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Got ticket `%s'\n", __func__, cc_name(cc),
              vbuf_notnull(&challenge));
        char digest[33];
        smtp_cram_digest((const char *)vbuf_notnull(&challenge), (int)challenge.len,
                         password.c_str(), digest);
        std::string answer = user + " " + digest;
        vbuf_init(&out);
        smtp_base64_line(answer.data(), (int)answer.size(), &out);
        vbuf_append(&out, "\r\n");
        code = exchange(cc, &out, nullptr);
    }
    vbuf_freeptr(&out);
    vbuf_freeptr(&text);
    vbuf_freeptr(&challenge);
    return code == 235 ? 0 : -1;
}

int smtp_oauth(connectorchild_t *cc, int mech)
{
    connector_t *c = cc->connector;
    std::string user, password;
    smtp_get_username_password(c, &user, &password);
    if (user.empty()) {
        CCLOG(cc, XLOG_INFO, "%s: %s missing username\n", __func__, cc_name(cc));
        return -1;
    }
    oauth_token_info_t *info = &c->oauth_token_info;
    mutex_lock(info->lock);
    int rc = -1;
    oauth_token_t *t = info->token;
    if (t == nullptr || t->access_token == nullptr) {
        CCLOG(cc, XLOG_INFO, "%s: %s no valid token\n", __func__, cc_name(cc));
    } else if (t->scope_type != OAUTH_SCOPE_SMTP) {
        CCLOG(cc, XLOG_INFO, "%s: %s the oauth token does not have the correct type\n", __func__,
              cc_name(cc));
    } else {
        std::string raw;
        vbuf_t out;
        vbuf_init0(&out);
        int code = 334;
        if (mech == XAUTH_XOAUTH2) {
            vbuf_append(&out, "AUTH XOAUTH2\r\n");
            code = exchange(cc, &out, nullptr);
            vbuf_init(&out);
            raw = "user=" + user + "\x01" + "auth=Bearer " + t->access_token + "\x01\x01";
        } else {
            mutex_lock(cc->userlock);
            std::string ip = cc->remoteip != nullptr ? cc->remoteip : "";
            std::string port = cc->remoteport != nullptr ? cc->remoteport : "";
            mutex_unlock(cc->userlock);
            raw = "n,a=" + user + ",\x01" + "host=" + ip + "\x01" + "port=" + port + "\x01" +
                  "auth=Bearer " + t->access_token + "\x01\x01";
            vbuf_append(&out, "AUTH OAUTHBEARER ");
        }
        if (code == 334) {
            smtp_base64_line(raw.data(), (int)raw.size(), &out);
            vbuf_append(&out, "\r\n");
            code = exchange(cc, &out, nullptr);
            rc = code == 235 ? 0 : -1;
        }
        vbuf_freeptr(&out);
    }
    mutex_unlock(info->lock);
    return rc;
}

int smtp_authenticate(connectorchild_t *cc)
{
    if (cc->connector->xauth == 0)
        return 0;
    int mech = smtp_get_authtype(cc);
    switch (mech) {
    case XAUTH_PLAIN: return smtp_auth_plain(cc);
    case XAUTH_LOGIN: return smtp_auth_login(cc);
    case XAUTH_CRAM_MD5: return smtp_auth_cram(cc);
    case XAUTH_XOAUTH2:
    case XAUTH_OAUTHBEARER: return smtp_oauth(cc, mech);
    default:
        CCLOG(cc, XLOG_ERROR,
              "%s: %s The contacted server does not support any of our supported AUTH methods.\n",
              __func__, cc_name(cc));
        return -1;
    }
}
