// Address, TLS and authentication of a connector, read into ctx->connector with its
// flaglock held.
#include "routing/connectoraddress.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "daemon/dynconf3.h"
#include "message/mgpkeys.h"
#include "routing/connectorparse.h"
#include "runtime/dirs.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/ssl.h"
#include "runtime/url.h"
#include "runtime/vbuftype.h"

// Turns one connector's configuration section into a usable target, TLS context and authentication
// mask. Data passes from the address step, which fills full_url and may raise a TLS request, to
// the TLS step, which builds sslinfo, then to the authentication step, which derives xauth partly
// from tls and sslinfo, and last to a consistency check that may set instances to 0. That order
// matters, because each step reads connector fields left by the earlier ones. The XAUTH text
// travels between functions in ctx->vbuf, and problems that matter only to a check run are
// reported through ctx->rc or a -1 result.
#define PBIT(p) (1u << (PROTOCOL_##p))

// MX delivery needs a protocol that can resolve a mail exchanger per message.
static const uint32_t mx_protocols = 0x35C;
// DLL belongs to this set so that its address takes the URL branch, but it is left out of the
// SUBADDRESS mask below and of the obsolete warning.
static const uint32_t web_protocols =
    PBIT(HTTP) | PBIT(DLL) | PBIT(MM1) | PBIT(EAIF) | PBIT(MM7) | PBIT(PAP) | PBIT(CMGPAP);
// The MMS relay server's protocols, where incoming.
static const uint32_t mms_protocols =
    PBIT(MM1) | PBIT(EAIF) | PBIT(MM7) | PBIT(PAP) | PBIT(CMGPAP);
// The web protocols whose SUBADDRESS still means something.
static const uint32_t subaddress_protocols = web_protocols & ~PBIT(DLL);

static bool has_protocol(const connector_t *c, uint32_t mask)
{
    // The range test comes first because shifting a 32-bit one by a negative count or by 32 or
    // more is undefined. A protocol outside 0 to 31 therefore matches no mask.
    return c->protocol >= 0 && c->protocol < 32 && (mask & (1u << c->protocol)) != 0;
}

// The field owns its text: the old copy is released and a fresh one stored. NULL clears the field,
// while an empty string is stored as an empty copy.
static void set_text(char **field, const char *text)
{
    // The old text goes before the new one is copied, so text must not point into the field being
    // replaced.
    kax_free(*field);
    *field = text != nullptr ? xstrdup(text) : nullptr;
}

// Host, path and credentials of a web address.
static void take_url_parts(connector_t *c, const url_t *url)
{
    // These are copies, so the url_t may be freed afterwards without harming the connector.
    set_text(&c->url, vbuf_notnull(&url->path));
    set_text(&c->urlhost, vbuf_notnull(&url->host));
    // An address without a user name adds no option, so a USERNAME taken from elsewhere is not
    // overwritten with an empty one. The password below follows the same rule.
    if (vbuf_length(&url->username) > 0)
        connector_option_add(c, MGP_KEY_USERNAME, vbuf_notnull(&url->username));
    if (vbuf_length(&url->password) > 0)
        connector_option_add(c, MGP_KEY_PASSWORD, vbuf_notnull(&url->password));
}

// Works by elimination: missing address, MX, socket path, then a parsed URL, with each special
// form returning early. *tls_request is only ever raised here, so the caller must initialise it.
int connector_setaddress(conf_section_t *section, creation_t *ctx, int *tls_request)
{
    static const char fn[] = "connector_setaddress";
    connector_t *c = ctx->connector;
    bool found = false;
    std::string address = connector_key_string(section, CONF_CONNECTOR_ADDRESS, &found);
    // A reading that no longer gives an address must not keep the old target.
    url_free_ptr(&c->full_url);
    if (!found) {
        // These three protocols can run without an ADDRESS; they leave with no full_url, which the
        // TLS step allows for.
        if (c->protocol == PROTOCOL_GSM || c->protocol == PROTOCOL_DLL ||
            c->protocol == PROTOCOL_ROUTE)
            return 0;
        CONNLOG(c, XLOG_ERROR, "%s: ADDRESS is missing, connectorname %s, exiting\n", fn, c->name);
        return -1;
    }

    // SMTP keeps SUBADDRESS as plain text. The outgoing web protocols parse it as a URL further
    // down, and the remaining protocols make no use of it here.
    bool has_sub = false;
    std::string subaddress = connector_key_string(section, CONF_CONNECTOR_SUBADDRESS, &has_sub);
    if (has_sub && c->protocol == PROTOCOL_SMTP)
        set_text(&c->subaddress, subaddress.c_str());

    // The comparison is exact, so "mx" in lower case is parsed as an ordinary address.
    if (address == "MX" || address == "#MX") {
        if (c->type == CONNECTOR_TYPE_IN) {
            CONNLOG(c, XLOG_WARNING,
                    "%s: %s only used for outgoing connectors, connectorname %s, ignoring...\n", fn,
                    "ADDRESS=MX", c->name);
            return -1;
        }
        // The mask 0x35C has bits 2, 3, 4, 6, 8 and 9 set, which makes six protocol numbers, as
        // many as the message names. Change both together.
        if (!has_protocol(c, mx_protocols)) {
            CONNLOG(c, XLOG_ERROR, "%s: %s %s can only be used with %s\n", fn, c->name,
                    "ADDRESS=MX", "SMTP, HTTP, CIMD2, UCP, SMPP and OIS");
            if (ctx->test)
                ctx->rc = -1;
            return -1;
        }
        // connector_setup_tls reads this flag to choose the idle timeout, one reason it has to run
        // after this function.
        c->flags |= CONNECTOR_FLAG_MX;
        // The real host is found per message, so this is a placeholder that gives the TLS step a
        // full_url to mark. Returning here also skips the port rules for 465 and 587.
        c->full_url = url_create("localhost:25");
        return 0;
    }

    if (c->protocol == PROTOCOL_EBE) {
        // A socket path; relative ones lie in the configuration directory.
        std::string path = address;
        // With a configuration directory of "/etc/x", the address "run/s" becomes "/etc/x/run/s",
        // while "/run/s" is kept as it is.
        if (path.empty() || path[0] != '/') {
            // The known directory is duplicated so that both branches yield a string this block
            // must free; freeing zovdir itself would break its other users.
            char *dir = zovdir != nullptr ? xstrdup(zovdir) : zovdir_init();
            path = std::string(dir != nullptr ? dir : "") + "/" + address;
            kax_free(dir);
        }
        set_text(&c->address, path.c_str());
        return 0;
    }

    url_t *url = url_create(address.c_str());
    if (url == nullptr) {
        CONNLOG(c, XLOG_ERROR, "%s: %s invalid address format `%s'\n", fn, c->name,
                url_log_text(address).c_str());
        return -1;
    }
    // The connector owns the URL from here on, so the error returns below must not free it. The
    // local pointer is only an alias.
    c->full_url = url;

    if (has_protocol(c, web_protocols)) {
        if (has_sub && c->protocol != PROTOCOL_DLL)
            CONNLOG(c, XLOG_WARNING, "%s: connector %s, SUBADDRESS is obsolete\n", fn, c->name);
        // The request stays raised even if a SUBADDRESS without TLS replaces the target below.
        if (url->ssl)
            *tls_request = 1;
        take_url_parts(c, url);
        // Only an outgoing connector lets SUBADDRESS replace its target; an incoming one keeps
        // what ADDRESS gave.
        if (has_sub && has_protocol(c, subaddress_protocols) && c->type == CONNECTOR_TYPE_OUT) {
            url_t *sub = url_create(subaddress.c_str());
            // The sub-address is parsed before the old URL is released, so on failure full_url
            // still holds the valid ADDRESS.
            if (sub == nullptr) {
                CONNLOG(c, XLOG_ERROR,
                        "%s: connector %s, Neither SUBADDRESS nor ADDRESS is a proper URL\n", fn,
                        c->name);
                return -1;
            }
            // This second call overwrites path and host from ADDRESS, but a sub-address without
            // credentials leaves the options added from ADDRESS in place.
            take_url_parts(c, sub);
            CONNLOG(c, XLOG_DEBUG2, "%s: %s using path `%s'\n", fn, c->name, c->url);
            if (sub->ssl)
                *tls_request = 1;
            // The sub-address names the target: host, path and credentials together.
            url_free(c->full_url);
            c->full_url = sub;
        }
        return 0;
    }

    // No default port is assumed for the remaining protocols: a bare host name is refused, unlike
    // in the web branch, which has already returned.
    if (vbuf_length(&url->port) == 0) {
        CONNLOG(c, XLOG_ERROR, "%s: connector %s has an ADDRESS without a port number\n", fn,
                c->name);
        return -1;
    }
    if (c->protocol == PROTOCOL_SMTP) {
        int port = atoi(vbuf_notnull(&url->port));
        // Port 465 means TLS from the first byte and 587 means an upgrade by STARTTLS. With any
        // other port, such as 25, TLS depends on the configuration keys alone.
        if (port == 465) {
            CONNLOG(c, XLOG_DEBUG, "%s: connector %s uses port 465, enabling TLS\n", fn, c->name);
            c->flags3 |= CONNECTOR_FLAG3_IMPLICIT_TLS;
            *tls_request = 1;
        } else if (port == 587) {
            CONNLOG(c, XLOG_DEBUG, "%s: connector %s uses port 587, enabling STARTTLS\n", fn,
                    c->name);
            // The value 1 is the same as TLS=ALLOW. An explicit TLS key is read later, so
            // TLS=FORCE still raises it to 2.
            c->tls = 1;
            c->flags3 |= CONNECTOR_FLAG3_STARTTLS;
            *tls_request = 1;
        }
    }
    return 0;
}

// Protocol names whose final S asks for TLS. An existing connector does not read its
// PROTOCOL again, so without this a reload would drop the TLS of an SMPPS listener.
static bool protocol_asks_tls(const std::string &name)
{
    // The whole name must match, in any case: "smpps" asks for TLS and "SMPP" does not.
    static const char *const names[] = {"HTTPS", "SMTPS", "CIMD2S", "SMSCIS", "SMPPS", "UCPS"};
    for (const char *n : names)
        if (strcasecmp(name.c_str(), n) == 0)
            return true;
    return false;
}

// Gathers every source that can ask for TLS into tls_request, then builds one context from the
// connector's own keys with the global settings as fallback. No key lowers a request once it is
// raised.
int connector_setup_tls(conf_section_t *section, creation_t *ctx, int tls_request)
{
    static const char fn[] = "connector_setup_tls";
    connector_t *c = ctx->connector;
    bool found = false;

    // The port flags are kept on the connector, so they raise the request again even when the
    // caller passes 0.
    if (c->flags3 & (CONNECTOR_FLAG3_IMPLICIT_TLS | CONNECTOR_FLAG3_STARTTLS))
        tls_request = 1;
    if (c->flags3 & CONNECTOR_FLAG3_STARTTLS)
        c->tls = 1;
    std::string protocol = connector_key_string(section, CONF_CONNECTOR_PROTOCOL, &found);
    if (found && protocol_asks_tls(protocol))
        tls_request = 1;

    if (connector_key_allowed(section, ctx, CONF_CONNECTOR_TLS, 0, PBIT(SMTP))) {
        std::string value = connector_key_string(section, CONF_CONNECTOR_TLS, &found);
        int tls = 0;
        // ALLOW and FORCE must be in upper case. "allow" falls through to the number parser, which
        // stops at its first letter and gives 0, and so does "2x" because text follows the digit.
        if (value == "ALLOW") {
            tls = 1;
        } else if (value == "FORCE") {
            tls = 2;
        } else {
            char *end = nullptr;
            long n = strtol(value.c_str(), &end, 10);
            // Only 1 and 2 are meaningful: a larger number must not wrap into one of them.
            tls = !value.empty() && *end == '\0' && (n == 1 || n == 2) ? (int)n : 0;
        }
        // TLS=0 is refused too: this key chooses between two kinds of TLS and cannot switch it
        // off.
        if (tls != 1 && tls != 2) {
            CONNLOG(c, XLOG_ERROR, "%s: %s TLS type `%s' invalid\n", fn, c->name, value.c_str());
            return -1;
        }
        c->tls = tls;
        tls_request = 1;
    }
    // SSL=0 reads like a missing key and does not cancel a request from the port, protocol or TLS
    // key.
    if (dynconf3_section_get_long_value(section, CONF_CONNECTOR_SSL, 0) > 0)
        tls_request = 1;

    bool has_keyfile = false;
    std::string keyfile = connector_key_string(section, CONF_CONNECTOR_SSL_KEYFILE, &has_keyfile);
    // An SSL_KEYFILE that is present but empty counts as not given, so it neither turns TLS on nor
    // blocks the global key file.
    has_keyfile = !keyfile.empty();
    bool has_password = false;
    std::string password = connector_key_string(section, CONF_CONNECTOR_SSL_PASSWORD, &has_password);
    // Unlike the key file, an SSL_PASSWORD given as empty is respected: it stays empty and reaches
    // ssl_init as NULL instead of taking the global password.
    if (!has_password)
        password = vbuf_notnull(ctx->ssl_password);
    bool has_cafile = false;
    std::string cafile = connector_key_string(section, CONF_CONNECTOR_SSL_CAFILE, &has_cafile);
    // The password is a secret: the log shows only whether one is set.
    CONNLOG(c, XLOG_DEBUG2, "%s: using keyfile `%s' and password `%s'\n", fn, keyfile.c_str(),
            password.empty() ? "" : "***");

    if (tls_request || has_keyfile) {
        // The global key file is consulted only inside this block, so setting it does not by
        // itself turn TLS on for a connector.
        if (!has_keyfile)
            keyfile = vbuf_notnull(ctx->ssl_keyfile);
        // A listener has to present a certificate; an outgoing connector may go on without a key
        // file.
        if (keyfile.empty() && c->type == CONNECTOR_TYPE_IN) {
            CONNLOG(c, XLOG_ERROR,
                    "%s: %s Can't use SSL or TLS on an incoming connector without SSL_KEYFILE\n",
                    fn, c->name);
            return -1;
        }
        int min_proto = (int)dynconf3_section_get_long_value(section, CONF_CONNECTOR_SSL_MIN_PROTO, 0);
        // Zero stands for "not set" at the section level and defers to the global minimum.
        if (min_proto == 0)
            min_proto = (int)dynconf3_get_long_value(ctx->dc3, CONF_SSL_MIN_PROTO, 0);
        sslinfo_t *info = ssl_init(keyfile.empty() ? nullptr : keyfile.c_str(),
                                   password.empty() ? nullptr : password.c_str(),
                                   cafile.empty() ? nullptr : cafile.c_str(), min_proto);
        // The old context is still attached here, so a bad reload returns without having destroyed
        // it.
        if (info == nullptr) {
            CONNLOG(c, XLOG_ERROR, "%s: SSL configuration was not ok, skipping %s\n", fn, c->name);
            return -1;
        }
        sslinfo_free(c->sslinfo);
        c->sslinfo = info;
        // A connector with a socket path or without an ADDRESS has no URL to mark.
        if (c->full_url != nullptr)
            c->full_url->ssl = 1;
    }

    // These limits are set on each run, so a value stored in the fields before this call is
    // overwritten.
    if (c->protocol == PROTOCOL_SMTP) {
        c->maxmessagelength = 30000;
        if (c->flags & CONNECTOR_FLAG_MX)
            c->idletimeout = 300;
    }
    return 0;
}

// Collects bits word by word: "LOGIN CRAM-MD5" gives 0x2 | 0x4 = 0x6, "basic" gives 0x100, and
// "login" gives 0 because the SMTP names are case-sensitive. Text of blanks only is not empty, so
// it gives 0 and not defmask, and connector_get_auth_value then treats it as refused.
int connector_parse_auths(const char *text, int defmask)
{
    if (text == nullptr || *text == '\0')
        return defmask;
    static const struct {
        const char *word;
        int bits;
        bool anycase;
    } words[] = {
        {"PLAIN", XAUTH_PLAIN, false},        {"LOGIN", XAUTH_LOGIN, false},
        {"CRAM-MD5", XAUTH_CRAM_MD5, false},  {"XOAUTH2", XAUTH_XOAUTH2, false},
        {"OAUTHBEARER", XAUTH_OAUTHBEARER, false}, {"BASIC", XAUTH_BASIC, true},
        {"BEARER", XAUTH_BEARER, true},
    };
    int mask = 0;
    const char *p = text;
    while (*p != '\0') {
        while (*p != '\0' && isspace((unsigned char)*p))
            p++;
        const char *start = p;
        while (*p != '\0' && !isspace((unsigned char)*p))
            p++;
        std::string word(start, (size_t)(p - start));
        // Trailing blanks leave an empty last word, which ends the scan.
        if (word.empty())
            break;
        for (const auto &w : words) {
            if (w.anycase ? strcasecmp(word.c_str(), w.word) == 0 : word == w.word) {
                mask |= w.bits;
                break;
            }
        }
    }
    return mask;
}

// The mask a protocol falls back to when credentials are set without XAUTH.
static int default_auth_mask(const connector_t *c)
{
    // Protocols that are neither SMTP nor web get 0, so credentials alone never switch on
    // authentication for them.
    if (c->protocol == PROTOCOL_SMTP)
        return XAUTH_ALL_SMTP;
    return has_protocol(c, web_protocols) ? XAUTH_BASIC : 0;
}

static bool nonempty(const char *s) { return s != nullptr && *s != '\0'; }

// Chooses a mask in three stages: implied by credentials over TLS when XAUTH is absent, parsed
// when it is present, and a protocol default if the result is still 0 while XAUTHUSERNAME or
// XAUTHPASSWORD is set. tls and sslinfo must be settled before the call.
int connector_get_auth_value(connector_t *c, const char *username, const char *password,
                             creation_t *ctx, int xauth_present)
{
    static const char fn[] = "connector_get_auth_value";
    int mask = 0;
    if (!xauth_present) {
        // User and password may come from different sources, for example USERNAME with
        // XAUTHPASSWORD.
        bool user = nonempty(username) || nonempty(c->authusername);
        bool pass = nonempty(password) || nonempty(c->authpassword);
        // Every mechanism is offered only over an encrypted link, since PLAIN and LOGIN send the
        // password in readable form. Without TLS the mask stays 0 here.
        if (c->protocol == PROTOCOL_SMTP && c->type == CONNECTOR_TYPE_OUT && user && pass &&
            (c->tls > 0 || c->sslinfo != nullptr)) {
            CONNLOG(c, XLOG_DEBUG,
                    "%s: No XAUTH given for connector %s, will any supported version as %s is "
                    "set.\n",
                    fn, c->name, c->tls > 0 ? "TLS" : "SSL");
            mask = XAUTH_ALL_SMTP;
        }
    } else {
        // This points into ctx->vbuf, so the buffer must not be refilled while text is in use.
        const char *text = vbuf_notnull(ctx->vbuf);
        CONNLOG(c, XLOG_DEBUG2, "%s: connector `%s' got xauth `%s'\n", fn, c->name, text);
        if (c->protocol == PROTOCOL_SMTP) {
            mask = connector_parse_auths(text, XAUTH_ALL_SMTP);
            CONNLOG(c, XLOG_DEBUG, "%s: %s Using xauth `%s'\n", fn, c->name, text);
            // An empty XAUTH never gets here, since it yields 255. Only text without a known word
            // does: a check run records the failure, a live run continues with a single mechanism.
            if (mask == 0) {
                CONNLOG(c, XLOG_ERROR, "%s: Invalid XAUTH=%s for connector %s, forcing CRAM-MD5\n",
                        fn, text, c->name);
                if (ctx->test)
                    ctx->rc = -1;
                else
                    mask = XAUTH_CRAM_MD5;
            }
        } else if (has_protocol(c, web_protocols)) {
            mask = connector_parse_auths(text, XAUTH_ALL_HTTP);
            if (mask == 0) {
                CONNLOG(c, XLOG_ERROR, "%s: Invalid XAUTH=%s for connector %s, forcing BASIC\n", fn,
                        text, c->name);
                if (ctx->test)
                    ctx->rc = -1;
                else
                    mask = XAUTH_BASIC;
            }
        } else {
            // This sets ctx->rc in live runs too, unlike the refusals above, which do so only in a
            // check run.
            CONNLOG(c, XLOG_ERROR, "%s: connector %s does not support xauth\n", fn, c->name);
            ctx->rc = -1;
        }
    }
    // Only the XAUTH credentials count here. Outgoing SMTP without TLS or XAUTH gets 255 with
    // XAUTHUSERNAME set, but 0 with USERNAME alone, which connector_check_auth then turns into
    // CRAM-MD5.
    if (mask == 0 && (nonempty(c->authusername) || nonempty(c->authpassword)))
        mask = default_auth_mask(c);
    return mask;
}

int connector_read_auth(conf_section_t *section, creation_t *ctx)
{
    static const char fn[] = "connector_read_auth";
    connector_t *c = ctx->connector;
    bool found = false;
    // The SMTP server checks LOGIN and CRAM-MD5 against the connector's own user too.
    const int dir = c->protocol == PROTOCOL_SMTP ? 0 : CONNECTOR_TYPE_OUT;
    // A direction of 0 covers both incoming and outgoing SMTP; the other protocols take these keys
    // only on outgoing connectors.
    if (connector_key_allowed(section, ctx, CONF_CONNECTOR_XAUTHUSERNAME, dir, 0)) {
        std::string user = connector_key_string(section, CONF_CONNECTOR_XAUTHUSERNAME, &found);
        // The name travels in user:password forms, where a colon would split it.
        if (user.find(':') != std::string::npos) {
            CONNLOG(c, XLOG_DEBUG, "%s: Invalid character in XAUTHUSERNAME %s, connector %s\n", fn,
                    user.c_str(), c->name);
            // Leaving here keeps the earlier authusername, authpassword and xauth unchanged.
            return -1;
        }
        set_text(&c->authusername, user.c_str());
    }
    if (connector_key_allowed(section, ctx, CONF_CONNECTOR_XAUTHPASSWORD, dir, 0)) {
        std::string pass = connector_key_string(section, CONF_CONNECTOR_XAUTHPASSWORD, &found);
        set_text(&c->authpassword, pass.c_str());
    }
    int present = 0;
    // The XAUTH text is handed over in ctx->vbuf, so nothing that writes to this buffer may come
    // between this call and the next.
    dynconf3_section_get_string_value_or_empty(section, CONF_CONNECTOR_XAUTH, &ctx->vbuf, &present);
    c->xauth = connector_get_auth_value(c, connector_option_get(c, MGP_KEY_USERNAME),
                                        connector_option_get(c, MGP_KEY_PASSWORD), ctx, present);
    return 0;
}

// USERS or USERDB (either form) given, or a user set already attached.
static bool connector_has_users(conf_section_t *section, const connector_t *c)
{
    static const conf_name_t keys[] = {CONF_CONNECTOR_USERS, CONF_CONNECTOR_USERDB,
                                       CONF_CONNECTOR_USERS_FORCE, CONF_CONNECTOR_USERDB_FORCE};
    if (c->auh != nullptr)
        return true;
    for (conf_name_t key : keys) {
        int found = 0;
        // Only the presence of the key matters, so the numeric value is discarded.
        dynconf3_section_get_long_value_or_empty(section, key, 0, &found);
        if (found)
            return true;
    }
    return false;
}

// Compares the final xauth with the available users or credentials. A combination that cannot work
// sets instances to 0 and still returns 0 in a live run, so one bad connector does not fail the
// section.
int connector_check_auth(conf_section_t *section, creation_t *ctx)
{
    static const char fn[] = "connector_check_auth";
    connector_t *c = ctx->connector;
    bool reported = false;
    if (c->type == CONNECTOR_TYPE_IN) {
        if (connector_has_users(section, c)) {
            // Only SMTP gets a mask filled in for it. Another protocol with USERS but no XAUTH
            // keeps 0 and, if it is an MMS protocol without an access list, is disabled below.
            if (c->protocol == PROTOCOL_SMTP && c->xauth == 0) {
                c->xauth = XAUTH_ALL_SMTP;
                CONNLOG(c, XLOG_WARNING,
                        "%s: Must use XAUTH for %s when USERS/USERDB present. Allowing all "
                        "supported protocols.\n",
                        fn, c->name);
                reported = true;
            }
        } else if (c->xauth != 0) {
            CONNLOG(c, XLOG_ERROR,
                    "%s: Must use USERS/USERDB for %s when XAUTH present. Connector disabled.\n",
                    fn, c->name);
            // Zero instances also keeps the MMS test below from reporting the same connector
            // twice.
            c->instances = 0;
            reported = true;
        }
        // An MMS entrance without a login or an address list takes submissions from
        // anyone who reaches the port; USERS alone do not ask for a login.
        if (has_protocol(c, mms_protocols) && c->xauth == 0 && c->aah == nullptr &&
            c->instances > 0) {
            CONNLOG(c, XLOG_ERROR,
                    "%s: Must use XAUTH (with USERS/USERDB) or ACCESS for %s connector %s, "
                    "else anyone may submit. Connector disabled.\n",
                    fn, connector_getprotocolstr(c->protocol), c->name);
            c->instances = 0;
            reported = true;
        }
    } else if (c->type == CONNECTOR_TYPE_OUT) {
        const char *username = connector_option_get(c, MGP_KEY_USERNAME);
        const char *password = connector_option_get(c, MGP_KEY_PASSWORD);
        if (c->xauth != 0) {
            // XAUTHUSERNAME takes precedence over the USERNAME option, so once it is set its own
            // password is required and a PASSWORD option cannot stand in for it.
            if (nonempty(c->authusername)) {
                if (!nonempty(c->authpassword)) {
                    CONNLOG(c, XLOG_ERROR,
                            "%s: Must use XAUTHPASSWORD for %s when XAUTHUSERNAME present. "
                            "Connector disabled.\n",
                            fn, c->name);
                    c->instances = 0;
                    reported = true;
                } else if (nonempty(password)) {
                    CONNLOG(c, XLOG_WARNING,
                            "%s: PASSWORD ignored for %s when XAUTHUSERNAME/XAUTHPASSWORD "
                            "present.\n",
                            fn, c->name);
                    reported = true;
                }
            } else if (!nonempty(username) && !nonempty(password)) {
                // This is reached only when both options are empty; either one alone is accepted.
                CONNLOG(c, XLOG_ERROR,
                        "%s: Must use USERNAME/PASSWORD or XAUTHUSERNAME/XAUTHPASSWORD for %s "
                        "when XAUTH present. Connector disabled.\n",
                        fn, c->name);
                c->instances = 0;
                reported = true;
            }
        } else if (c->protocol == PROTOCOL_SMTP && nonempty(username)) {
            // The mask is still 0 here when the password or TLS was lacking, so a mechanism that
            // does not send the password in readable form is chosen.
            c->xauth = XAUTH_CRAM_MD5;
            CONNLOG(c, XLOG_ERROR,
                    "%s: Must use XAUTH for %s when USERNAME present. Using default CRAM_MD5.\n",
                    fn, c->name);
            reported = true;
        } else if (c->protocol == PROTOCOL_CMGPAP) {
            CONNLOG(c, XLOG_ERROR, "%s: Must use XAUTH for CMGPAP connector %s. Connector disabled.\n",
                    fn, c->name);
            c->instances = 0;
            reported = true;
        }
    }
    // In a check run even the cases logged as warnings fail the section, so reported must be set
    // beside each message that should count.
    return reported && ctx->test ? -1 : 0;
}
