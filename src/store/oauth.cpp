/*
 * Answers OAuth 2.0 requests under one URL prefix and lets users log in with the tokens issued
 * there. A request is parsed into one parameter record, logged without its secrets and routed
 * either to the authorize step, which stores a one-time code, or to the token step, which trades a
 * code, a refresh token or client credentials for an access token. The tables receive digests of
 * codes and tokens, so each lookup hashes what the peer sent before comparing. Logins take the
 * reverse path, from a token to its row, its client and finally the owner's user record. Apart
 * from that, a connector's own token is loaded from a spool file into a record shared under a
 * lock.
 */
#include "store/oauth.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "runtime/charset.h"
#include "runtime/dirs.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/ssl.h"
#include "runtime/vbufappend.h"
#include "runtime/vbuftype.h"
#include "runtime/xstring.h"
#include "runtime/xtime.h"
#include "store/accessuser.h"
#include "store/accessuserholder.h"
#include "store/db.h"
#include "store/dbresult.h"
#include "web/httprequest.h"
#include "web/postdata.h"

// When set, replaces the system time for every expiry and lock decision here, since they all ask
// oauth_now.
time_t (*oauth_clock)(void) = nullptr;

static time_t oauth_now(void)
{
    return oauth_clock != nullptr ? oauth_clock() : xgetsecs2("oauth");
}

// ---- Records ---------------------------------------------------------------------------

void oauth_token_free(oauth_token_t *token)
{
    if (token == nullptr)
        return;
    // The record owns both strings. The tokens that issue_token and grant_refresh_token build on
    // the stack borrow theirs from locals and must not be passed here.
    kax_free(token->access_token);
    kax_free(token->refresh_token);
    kax_free(token);
}

void oauth_token_info_init(oauth_token_info_t *info)
{
    if (info == nullptr)
        return;
    // Zero is older than any ordinary file time, so the first oauth_load_access_token reads the
    // file.
    info->loaded_at = 0;
    info->lock = mutex_create();
    info->token = nullptr;
}

void oauth_token_info_destroy(oauth_token_info_t *info)
{
    if (info == nullptr)
        return;
    // The token is freed without taking the lock, so no other thread may still be using the
    // record.
    oauth_token_free(info->token);
    info->token = nullptr;
    mutex_destroy(info->lock);
    info->lock = nullptr;
}

// The parameters of one request.
struct oauth_data_t {
    oauth_response_type_t response_type;
    oauth_grant_type_t grant_type;
    oauth_scope_t scope;
    std::string client_id, client_secret, code, refresh_token;
    // The flags tell a parameter that was sent empty from one that was not sent: "code=" sets
    // has_code with an empty string.
    bool has_client_id, has_client_secret, has_code, has_refresh_token;
};

// How an error is answered: 1 as a redirect with the error in the query, 2 as a JSON body.
struct oauth_error_t {
    int response_type;
    const char *error_description;
    const char *error_uri;
    const char *state;
};

static const char *oauth_error_name(oauth_error_code_t code)
{
    switch (code) {
    case OAUTH_ERROR_ACCESS_DENIED:
        return "access_denied";
    case OAUTH_ERROR_INVALID_REQUEST:
        return "invalid_request";
    case OAUTH_ERROR_INVALID_CLIENT:
        return "invalid_client";
    case OAUTH_ERROR_INVALID_GRANT:
        return "invalid_grant";
    default:
        return "server_error";
    }
}

// NULL for an unknown scope makes oauth_pdulog leave the scope out and makes the login message say
// "no scope".
static const char *scope_name(int scope)
{
    switch (scope) {
    case OAUTH_SCOPE_SMTP:
        return "smtp";
    case OAUTH_SCOPE_SMPP:
        return "smpp";
    case OAUTH_SCOPE_HTTP:
        return "http";
    default:
        return nullptr;
    }
}

// ---- Codes, digests and times ----------------------------------------------------------

int oauth_generate_code(char out[65])
{
    // Out is an empty string on failure, never a partial code.
    out[0] = '\0';
    for (;;) {
        unsigned char bytes[64];
        if (ssl_random_bytes(bytes, sizeof(bytes)) != 1) {
            xlog(XLOG_ERROR, "%s: the random generator failed, no code made\n", __func__);
            return -1;
        }
        vbuf_t b64;
        vbuf_init0(&b64);
        // 51 bytes encode to exactly 68 base64 characters with no padding. Dropping "+" and "/"
        // removes about two of them on average, so 64 letters and digits usually remain in the
        // first round.
        xsto64(bytes, 51, &b64);
        int n = 0;
        for (uint32_t i = 0; i < b64.len && n < 64; i++) {
            char c = (char)b64.ptr[i];
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
                out[n++] = c;
        }
        vbuf_freeptr(&b64);
        // Fewer than 64 usable characters means starting again with fresh random bytes; n restarts
        // at zero, so characters of two rounds are not mixed.
        if (n == 64) {
            out[64] = '\0';
            return 0;
        }
    }
}

// The access token of a scope: a code, or for smpp the 15 and 8 characters that an SMPP
// bind carries as system id and password, joined by "-". "" when no code could be made.
static std::string new_access_token(int scope)
{
    char code[65];
    if (oauth_generate_code(code) != 0)
        return "";
    // The smpp form has 15 + 1 + 8 = 24 characters. The code has no "-" of its own, so the joint
    // is unambiguous, and oauth_find_user rebuilds the same string from name and password.
    if (scope == OAUTH_SCOPE_SMPP)
        return std::string(code, 15) + "-" + std::string(code + 15, 8);
    return code;
}

// The form in which codes, tokens and client secrets are compared with the tables: 32 digest bytes
// as 64 hex digits. Writers and lookups must both use it, or nothing would be found.
static std::string digest_hex(const std::string &text)
{
    unsigned char digest[32];
    ssl_sha256_digest(text.data(), text.size(), digest);
    char hex[65];
    hex_encode2(hex, digest, 32);
    hex[64] = '\0';
    return hex;
}

static std::string sqltime(time_t t)
{
    struct tm tm;
    // Local time, matching parse_sqltime. Changing one of the two to UTC would shift every stored
    // expiry by the zone's offset.
    localtime_r(&t, &tm);
    char buf[80]; // room for any int the fields may hold
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// "YYYY-MM-DD HH:MM:SS" as local time; 0 for NULL or another form.
static time_t parse_sqltime(const vbuf_t *field)
{
    struct tm tm = {};
    // Text after the seconds, such as a fraction, is ignored, because only a minimum length and
    // six numbers are required.
    if (field == nullptr || field->len < 19 ||
        sscanf(vbuf_notnull(field), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
               &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        return 0;
    // struct tm counts years from 1900 and months from 0: "2024-03-05 07:08:09" becomes year 124,
    // month 2.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // Lets the conversion find out itself whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    time_t t = xmktime(&tm);
    // The 0 for unusable dates has two effects: as an expiry it is long past, so a code or token
    // is refused, while as a lock time it means not locked.
    return t < 0 ? 0 : t;
}

// Gives NULL for a missing and for an empty field alike. The text belongs to the row, so it must
// be used before the result is freed.
static const char *field_text(dbrow_t *row, int col)
{
    vbuf_t *f = dbrow_field(row, col);
    return f != nullptr && f->len > 0 ? vbuf_notnull(f) : nullptr;
}

// Runs a statement that returns no rows; true when it succeeded.
static bool run_sql(DBH *dbh, const vbuf_t *sql)
{
    // Success is judged by getting a result at all; the number of rows changed is not looked at.
    // The redemption of a code needs that number and therefore does not go through here.
    dbresult_t *res = dbh_fetch_sql(dbh, sql, CHARCODE_LATIN1);
    bool ok = res != nullptr;
    dbresult_free(res);
    return ok;
}

static void append_table(vbuf_t *sql, const char *table)
{
    db_appendtablename(sql, table);
}

// ---- Client lookups --------------------------------------------------------------------

// Whether the owner of a client may be given codes and tokens: not expired, not locked.
static bool owner_is_usable(connectorchild_t *cc, dbrow_t *row, int pos_expired, int pos_locked)
{
    // The first column is the one added by accessuser_add_expires; a value above 0 marks the user
    // as expired, and a missing value counts as 0.
    if (dbrow_int(row, pos_expired, 0) > 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s the client's user has expired\n", __func__, cc_name(cc));
        return false;
    }
    time_t locked = parse_sqltime(dbrow_field(row, pos_locked));
    // A lock ends in the very second it names: with lockeduntil equal to now the user is usable
    // again.
    if (locked > oauth_now()) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s the client's user is locked\n", __func__, cc_name(cc));
        return false;
    }
    return true;
}

// The client's row id when the Basic user owns the client, the password is the user's and
// the secret the client's; -1 otherwise.
static int oauth_find_client(DBH *dbh, http_request_t *req, const oauth_data_t *data)
{
    connectorchild_t *cc = req->cc;
    const char *name = req->authusername;
    if (name == nullptr)
        return -1;
    vbuf_t sql;
    vbuf_init0(&sql);
    // The row is read by position: 0 userid, 1 username, 2 password, 3 md5password, 4 expired, 5
    // crypt password, 6 lockeduntil, 7 client id. Both accessuser helpers add one column each, so
    // a column added or moved here means changing the numbers below.
    vbuf_append(&sql, "SELECT u.userid, u.username, u.password, u.md5password");
    accessuser_add_expires(&sql);
    accessuser_add_crypt_password(&sql);
    vbuf_append(&sql, ", u.lockeduntil");
    vbuf_append(&sql, ", c.id");
    vbuf_append(&sql, " FROM ");
    append_table(&sql, "zovuser");
    vbuf_append(&sql, " u");
    vbuf_append(&sql, ", ");
    append_table(&sql, "zovuser_oauth_client");
    vbuf_append(&sql, " c");
    vbuf_append(&sql, " WHERE u.username=");
    db_appendstring(dbh, &sql, name);
    vbuf_append(&sql, " AND u.userid=c.zovuser_id ");
    vbuf_append(&sql, " AND c.client_id=");
    db_appendstring(dbh, &sql, data->client_id.c_str());
    // The table holds the secret's digest, not the secret. UPPER makes the letter case of the
    // stored hex digits irrelevant.
    vbuf_append(&sql, " AND UPPER(c.client_secret)=");
    db_appendstring(dbh, &sql, digest_hex(data->client_secret).c_str());
    dbresult_t *res = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    vbuf_freeptr(&sql);
    int id = -1;
    // A failed statement gives no row, so a database error ends as "client not found" and not as a
    // separate outcome.
    dbrow_t *row = dbresult_get_row(res, 0);
    const char *stored_name = row != nullptr ? field_text(row, 1) : nullptr;
    // The database may compare names without case; the user must match exactly.
    if (stored_name != nullptr && strcmp(stored_name, name) == 0 &&
        owner_is_usable(cc, row, 4, 6)) {
        const char *stored = "";
        int flags = 0;
        // A missing password is an empty one here: the password check lets NULL through.
        const char *password = req->authpassword != nullptr ? req->authpassword : "";
        // The password is checked last, after the name and the owner's state; only a full pass
        // replaces the -1.
        if (au_password_is_ok(cc, name, password, row, 2, 3, 5, &stored, &flags))
            id = dbrow_int(row, 7, -1);
    }
    dbresult_free(res);
    return id;
}

// The client's row id when the secret is the client's and its user is usable; -1 otherwise.
static int oauth_find_client_via_credentials(DBH *dbh, connectorchild_t *cc,
                                             const oauth_data_t *data)
{
    vbuf_t sql;
    vbuf_init0(&sql);
    // Positions here are 0 client id, 1 expired, 2 lockeduntil. No password columns are fetched,
    // because in this flow the client secret alone proves the client.
    vbuf_append(&sql, "SELECT c.id");
    accessuser_add_expires(&sql);
    vbuf_append(&sql, ", u.lockeduntil");
    vbuf_append(&sql, " FROM ");
    append_table(&sql, "zovuser_oauth_client");
    vbuf_append(&sql, " c, ");
    append_table(&sql, "zovuser");
    vbuf_append(&sql, " u");
    vbuf_append(&sql, " WHERE");
    vbuf_append(&sql, " c.client_id=");
    db_appendstring(dbh, &sql, data->client_id.c_str());
    vbuf_append(&sql, " AND UPPER(c.client_secret)=");
    db_appendstring(dbh, &sql, digest_hex(data->client_secret).c_str());
    vbuf_append(&sql, " AND u.userid=c.zovuser_id");
    dbresult_t *res = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    vbuf_freeptr(&sql);
    dbrow_t *row = dbresult_get_row(res, 0);
    // Even with the right secret, a client whose user is locked or expired counts as not found.
    int id = row != nullptr && owner_is_usable(cc, row, 1, 2) ? dbrow_int(row, 0, -1) : -1;
    dbresult_free(res);
    return id;
}

// ---- Replies ---------------------------------------------------------------------------

static void redirect_to(http_request_t *req, const char *name, const char *value)
{
    // Starts from an empty buffer, so a target set earlier does not remain in front of the new
    // one.
    vbuf_truncateat(&req->redirected_to, req->redirected_to.ptr);
    vbuf_append(&req->redirected_to, OAUTH_REDIRECT_URI);
    vbuf_chop(&req->redirected_to, '?');
    vbuf_append(&req->redirected_to, "?");
    vbuf_append(&req->redirected_to, name);
    vbuf_append(&req->redirected_to, "=");
    // The value is added without URL encoding. That holds for what callers pass, error names and
    // codes of letters and digits; another kind of value would need encoding first.
    vbuf_append(&req->redirected_to, value);
}

// One member line of the reply object; last leaves out the comma.
static void json_member(vbuf_t *out, const char *name, const char *text, bool quoted, bool last)
{
    vbuf_append(out, "  \"");
    vbuf_append(out, name);
    vbuf_append(out, "\": ");
    // Quoted text is escaped for JSON. Unquoted text goes out as it is and must already be a valid
    // JSON value, such as the number in expires_in.
    if (quoted) {
        vbuf_append(out, "\"");
        vbuf_append_json(out, text, (int)strlen(text));
        vbuf_append(out, "\"");
    } else {
        vbuf_append(out, text);
    }
    vbuf_append(out, last ? "\n" : ",\n");
}

static void oauth_error_send(http_request_t *req, const oauth_error_t *how,
                             oauth_error_code_t code)
{
    // Drops reply text collected so far, so that an error never follows half of another answer.
    vbuf_truncateat(&req->statustext, req->statustext.ptr);
    const char *name = oauth_error_name(code);
    // The authorize and authorization_code flows pass 1 and answer by redirect; the refresh and
    // client_credentials flows pass 2 and get status 400 with a body.
    if (how->response_type == 1) {
        req->response_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
        req->status = 302;
        redirect_to(req, "error", name);
        return;
    }
    req->status = 400;
    req->response_contenttype = HTTP_CONTENTTYPE_JSON;
    vbuf_append(&req->statustext, "{\n");
    json_member(&req->statustext, "error", name, true, true);
    vbuf_append(&req->statustext, "}\n");
}

static void oauth_return_token(http_request_t *req, const oauth_token_t *token)
{
    vbuf_t *out = &req->statustext;
    vbuf_truncateat(out, out->ptr);
    req->response_contenttype = HTTP_CONTENTTYPE_JSON;
    // The token type is derived from the scope: http tokens are announced as "Bearer", and
    // whatever is neither smpp nor http as "smtp".
    const char *type = token->scope_type == OAUTH_SCOPE_SMPP   ? "smpp"
                       : token->scope_type == OAUTH_SCOPE_HTTP ? "Bearer"
                                                               : "smtp";
    bool refresh = token->refresh_token != nullptr && *token->refresh_token != '\0';
    vbuf_append(out, "{\n");
    json_member(out, "access_token", token->access_token, true, false);
    json_member(out, "token_type", type, true, false);
    // The last member must have no comma after it. This one is last exactly when no refresh token
    // follows, hence the negated flag.
    json_member(out, "expires_in", std::to_string(OAUTH_TOKEN_LIFETIME).c_str(), false,
                !refresh);
    if (refresh)
        json_member(out, "refresh_token", token->refresh_token, true, true);
    vbuf_append(out, "}\n");
}

// ---- Tokens in the table ---------------------------------------------------------------

static bool token_insert(DBH *dbh, int client_db_id, const oauth_token_t *token)
{
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "INSERT INTO ");
    append_table(&sql, "zovuser_oauth_token");
    vbuf_append(&sql, " (client_id, scope_type, access_token, access_expires_at, refresh_token)"
                      " VALUES (");
    vbuf_append(&sql, std::to_string(client_db_id).c_str());
    vbuf_append(&sql, ", ");
    vbuf_append(&sql, std::to_string(token->scope_type).c_str());
    vbuf_append(&sql, ", ");
    // Only the digest is stored, so the plain token can be given to the client once, in the reply,
    // and cannot be read back from the table.
    db_appendstring(dbh, &sql, digest_hex(token->access_token).c_str());
    vbuf_append(&sql, ", '");
    // Put between plain quotes because sqltime yields just digits, dashes, colons and a space; the
    // digests go through db_appendstring.
    vbuf_append(&sql, sqltime(token->access_expires_at).c_str());
    vbuf_append(&sql, "', ");
    db_appendstring(dbh, &sql,
                    digest_hex(token->refresh_token != nullptr ? token->refresh_token : "")
                        .c_str());
    vbuf_append(&sql, ")");
    bool ok = run_sql(dbh, &sql);
    vbuf_freeptr(&sql);
    return ok;
}

// Issues a token of the scope to the client: stored, then answered with status 201.
static void issue_token(http_request_t *req, DBH *dbh, int client_db_id, int scope,
                        bool with_refresh)
{
    oauth_token_t token = {};
    token.scope_type = scope;
    token.token_type = scope;
    std::string access = new_access_token(scope);
    // Borrows the buffer of the local string, which must stay unchanged and alive until the reply
    // has been written. The cast is there for the field's type; nothing writes through it.
    token.access_token = const_cast<char *>(access.c_str());
    token.access_expires_at = oauth_now() + OAUTH_TOKEN_LIFETIME;
    char refresh[65] = "";
    // Both random values are made before anything is stored, so a failing generator leaves no row
    // behind.
    if (access.empty() || (with_refresh && oauth_generate_code(refresh) != 0)) {
        req->status = 500;
        return;
    }
    if (with_refresh)
        token.refresh_token = refresh;
    // Stored before it is answered: a client never receives a token that the table does not know.
    if (!token_insert(dbh, client_db_id, &token)) {
        req->status = 500;
        return;
    }
    req->status = 201;
    oauth_return_token(req, &token);
}

// ---- Endpoints -------------------------------------------------------------------------

static void oauth_authorize(http_request_t *req, DBH *dbh, const oauth_data_t *data)
{
    // Any other response type, "token" included, ends here with the request's status left as it
    // was.
    if (data->response_type != OAUTH_RESPONSE_TYPE_CODE)
        return;
    oauth_error_t how = {1, nullptr, nullptr, nullptr};
    // The user must have come with a name, since oauth_find_client checks name and password
    // against the owner of the client.
    if (!data->has_client_id || req->authusername == nullptr || *req->authusername == '\0') {
        oauth_error_send(req, &how, OAUTH_ERROR_INVALID_REQUEST);
        return;
    }
    // Unknown client, wrong secret, wrong password and unusable owner all give -1, so the peer
    // sees the same access_denied for each.
    int client = oauth_find_client(dbh, req, data);
    if (client < 0) {
        oauth_error_send(req, &how, OAUTH_ERROR_ACCESS_DENIED);
        return;
    }
    char code[65];
    if (oauth_generate_code(code) != 0) {
        req->status = 500;
        return;
    }
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "INSERT INTO ");
    append_table(&sql, "zovuser_oauth_grant");
    vbuf_append(&sql, " (client_id, scope_type, code, code_expires_at) VALUES (");
    vbuf_append(&sql, std::to_string(client).c_str());
    vbuf_append(&sql, ", ");
    // The scope is stored with the grant, and the later exchange takes it from there; a scope sent
    // with the token request has no effect on that flow.
    vbuf_append(&sql, std::to_string((int)data->scope).c_str());
    vbuf_append(&sql, ", ");
    db_appendstring(dbh, &sql, digest_hex(code).c_str());
    vbuf_append(&sql, ", '");
    // The expiry is fixed at issue time; with a lifetime of L seconds the code can be exchanged up
    // to and including second now + L.
    vbuf_append(&sql, sqltime(oauth_now() + OAUTH_CODE_LIFETIME).c_str());
    vbuf_append(&sql, "')");
    bool ok = run_sql(dbh, &sql);
    vbuf_freeptr(&sql);
    if (!ok) {
        req->status = 500;
        return;
    }
    // The redirect carries the plain code, while the row just stored has its digest.
    req->status = 302;
    req->response_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
    redirect_to(req, "code", code);
}

// Exchanges a code for tokens in a fixed order: prove the client, find the grant, delete it, and
// only then look at its expiry. Each step that fails ends the request with an error redirect.
static void grant_authorization_code(http_request_t *req, DBH *dbh, const oauth_data_t *data)
{
    connectorchild_t *cc = req->cc;
    oauth_error_t how = {1, nullptr, nullptr, nullptr};
    // Provisional: oauth_error_send sets 302 again, and issue_token replaces it with 201 or 500.
    req->status = 302;
    if (!data->has_client_id || !data->has_code) {
        oauth_error_send(req, &how, OAUTH_ERROR_INVALID_REQUEST);
        return;
    }
    // A code alone does not make a client: whoever holds it must also know the secret.
    int client = oauth_find_client_via_credentials(dbh, cc, data);
    if (client < 0) {
        oauth_error_send(req, &how, OAUTH_ERROR_ACCESS_DENIED);
        return;
    }
    vbuf_t sql;
    vbuf_init0(&sql);
    // The join ties the grant to the client named in the request, so a code issued to one client
    // is not found when another presents it.
    vbuf_append(&sql, "SELECT `grant`.id, `grant`.scope_type, `grant`.code_expires_at,"
                      " `client`.id FROM ");
    append_table(&sql, "zovuser_oauth_grant");
    vbuf_append(&sql, " `grant`, ");
    append_table(&sql, "zovuser_oauth_client");
    vbuf_append(&sql, " client WHERE `grant`.client_id=client.id AND client.client_id=");
    db_appendstring(dbh, &sql, data->client_id.c_str());
    vbuf_append(&sql, " AND `grant`.code=");
    db_appendstring(dbh, &sql, digest_hex(data->code).c_str());
    dbresult_t *res = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    vbuf_freeptr(&sql);
    dbrow_t *row = dbresult_get_row(res, 0);
    if (row == nullptr) {
        dbresult_free(res);
        oauth_error_send(req, &how, OAUTH_ERROR_ACCESS_DENIED);
        return;
    }
    int grant_id = dbrow_int(row, 0, -1);
    int scope = dbrow_int(row, 1, 0);
    // An unreadable expiry comes back as 0 and is treated as expired below.
    time_t expires = parse_sqltime(dbrow_field(row, 2));
    int client_db_id = dbrow_int(row, 3, -1);
    dbresult_free(res);
    time_t now = oauth_now();
    CCLOG(cc, XLOG_DEBUG, "%s: %s found grant %d of type %d, expire at %ld (now is %ld)\n",
          __func__, cc_name(cc), grant_id, scope, (long)expires, (long)now);
    // A code works once, whatever the outcome. The delete is the redemption: of two
    // requests with one code at once both may have read the grant, but only one deletes
    // its row, and only that one gets a token.
    vbuf_init0(&sql);
    vbuf_append(&sql, "DELETE FROM ");
    append_table(&sql, "zovuser_oauth_grant");
    vbuf_append(&sql, " WHERE id=");
    vbuf_append(&sql, std::to_string(grant_id).c_str());
    res = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    vbuf_freeptr(&sql);
    // Zero affected rows means that another request deleted the grant between the SELECT and this
    // DELETE. A failed statement is refused as well.
    bool redeemed = res != nullptr && res->affected != 0;
    dbresult_free(res);
    if (!redeemed) {
        CCLOG(cc, XLOG_INFO, "%s: %s grant %d was redeemed already\n", __func__, cc_name(cc),
              grant_id);
        oauth_error_send(req, &how, OAUTH_ERROR_ACCESS_DENIED);
        return;
    }
    // Checked after the delete, so an expired code is removed at its first use. A code whose
    // expiry equals the current second still works.
    if (expires < now) {
        oauth_error_send(req, &how, OAUTH_ERROR_ACCESS_DENIED);
        return;
    }
    // Scope and client come from the grant's row, not from the request. This is the flow that also
    // hands out a refresh token.
    issue_token(req, dbh, client_db_id, scope, true);
}

static void grant_refresh_token(http_request_t *req, DBH *dbh, const oauth_data_t *data)
{
    oauth_error_t how = {2, nullptr, nullptr, nullptr};
    if (!data->has_client_id) {
        oauth_error_send(req, &how, OAUTH_ERROR_INVALID_REQUEST);
        return;
    }
    // Unlike the other two grants, this one needs the owner's name and password in addition to the
    // client's id and secret.
    int client = oauth_find_client(dbh, req, data);
    if (client < 0) {
        oauth_error_send(req, &how, OAUTH_ERROR_INVALID_CLIENT);
        return;
    }
    if (!data->has_refresh_token) {
        oauth_error_send(req, &how, OAUTH_ERROR_INVALID_GRANT);
        return;
    }
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "SELECT `token`.id, `token`.scope_type FROM ");
    append_table(&sql, "zovuser_oauth_token");
    // Restricting the search to the proven client's row id keeps a refresh token from working for
    // a different client.
    vbuf_append(&sql, " `token` WHERE `token`.client_id = ");
    vbuf_append(&sql, std::to_string(client).c_str());
    vbuf_append(&sql, " AND `token`.refresh_token = ");
    db_appendstring(dbh, &sql, digest_hex(data->refresh_token).c_str());
    dbresult_t *res = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    vbuf_freeptr(&sql);
    dbrow_t *row = dbresult_get_row(res, 0);
    if (row == nullptr) {
        dbresult_free(res);
        oauth_error_send(req, &how, OAUTH_ERROR_INVALID_GRANT);
        return;
    }
    int token_id = dbrow_int(row, 0, -1);
    int scope = dbrow_int(row, 1, 0);
    dbresult_free(res);
    // Zeroed, so refresh_token stays NULL and the reply has no such member; the client goes on
    // using the refresh token it has.
    oauth_token_t token = {};
    token.id = token_id;
    token.scope_type = scope;
    token.token_type = scope;
    std::string access = new_access_token(scope);
    if (access.empty()) {
        req->status = 500;
        return;
    }
    token.access_token = const_cast<char *>(access.c_str());
    token.access_expires_at = oauth_now() + OAUTH_TOKEN_LIFETIME;
    // The existing row is updated instead of a new one being added. The previous access token's
    // digest is overwritten, so that token stops working at once, while the refresh token's column
    // is untouched.
    vbuf_init0(&sql);
    vbuf_append(&sql, "UPDATE ");
    append_table(&sql, "zovuser_oauth_token");
    vbuf_append(&sql, " SET access_token=");
    db_appendstring(dbh, &sql, digest_hex(access).c_str());
    vbuf_append(&sql, ", access_expires_at='");
    vbuf_append(&sql, sqltime(token.access_expires_at).c_str());
    vbuf_append(&sql, "' WHERE id=");
    vbuf_append(&sql, std::to_string(token_id).c_str());
    bool ok = run_sql(dbh, &sql);
    vbuf_freeptr(&sql);
    if (!ok) {
        req->status = 500;
        return;
    }
    req->status = 200;
    oauth_return_token(req, &token);
}

static void grant_client_credentials(http_request_t *req, DBH *dbh, const oauth_data_t *data)
{
    oauth_error_t how = {2, nullptr, nullptr, nullptr};
    if (!data->has_client_id) {
        oauth_error_send(req, &how, OAUTH_ERROR_INVALID_REQUEST);
        return;
    }
    // The id and secret suffice here, without a user's password, but the client's user must still
    // be neither expired nor locked.
    int client = oauth_find_client_via_credentials(dbh, req->cc, data);
    if (client < 0) {
        oauth_error_send(req, &how, OAUTH_ERROR_INVALID_CLIENT);
        return;
    }
    // A missing or unknown scope parameter falls back to smtp. No refresh token is issued, since
    // the client can ask again with its credentials at any time.
    int scope = data->scope != OAUTH_SCOPE_NOT_SET ? data->scope : OAUTH_SCOPE_SMTP;
    issue_token(req, dbh, client, scope, false);
}

static void oauth_token(http_request_t *req, DBH *dbh, const oauth_data_t *data)
{
    // Other methods are left without an answer from here: the status stays what it was when the
    // request came in.
    if (req->nmethod != HTTP_METHOD_POST)
        return;
    switch (data->grant_type) {
    case OAUTH_GRANT_TYPE_AUTHORIZATION_CODE:
        grant_authorization_code(req, dbh, data);
        break;
    case OAUTH_GRANT_TYPE_REFRESH_TOKEN:
        grant_refresh_token(req, dbh, data);
        break;
    case OAUTH_GRANT_TYPE_CLIENT_CREDENTIALS:
        grant_client_credentials(req, dbh, data);
        break;
    // A missing or unknown grant type is likewise passed over without setting a status.
    default:
        break;
    }
}

// ---- Dispatch --------------------------------------------------------------------------

static void oauth_data_add(void *context, vbuf_t *name, const char *value, int len)
{
    auto *data = static_cast<oauth_data_t *>(context);
    std::string v(value, (size_t)len);
    const char *n = vbuf_notnull(name);
    if (strcmp(n, "response_type") == 0) {
        // An unknown value leaves the field as it was, so a misspelt one looks to the endpoints
        // like one not sent.
        if (v == "code")
            data->response_type = OAUTH_RESPONSE_TYPE_CODE;
        else if (v == "token")
            data->response_type = OAUTH_RESPONSE_TYPE_TOKEN;
    } else if (strcmp(n, "grant_type") == 0) {
        if (v == "authorization_code")
            data->grant_type = OAUTH_GRANT_TYPE_AUTHORIZATION_CODE;
        else if (v == "refresh_token")
            data->grant_type = OAUTH_GRANT_TYPE_REFRESH_TOKEN;
        else if (v == "client_credentials")
            data->grant_type = OAUTH_GRANT_TYPE_CLIENT_CREDENTIALS;
    } else if (strcmp(n, "scope") == 0) {
        if (v == "smtp")
            data->scope = OAUTH_SCOPE_SMTP;
        else if (v == "smpp")
            data->scope = OAUTH_SCOPE_SMPP;
        else if (v == "http")
            data->scope = OAUTH_SCOPE_HTTP;
    } else if (strcmp(n, "client_id") == 0) {
        data->client_id = v;
        data->has_client_id = true;
    } else if (strcmp(n, "client_secret") == 0) {
        data->client_secret = v;
        data->has_client_secret = true;
    } else if (strcmp(n, "code") == 0) {
        data->code = v;
        data->has_code = true;
    } else if (strcmp(n, "refresh_token") == 0) {
        data->refresh_token = v;
        data->has_refresh_token = true;
    }
}

// One line per request in the PDU log. Passwords, client secrets, codes and tokens never
// reach it (log files are read by more people than the secrets are meant for), nor does
// the query of the target, which may carry them.
static void oauth_pdulog(http_request_t *req, const oauth_data_t *data)
{
    connectorchild_t *cc = req->cc;
    // The line is written only when bit 1 of the connector's PDU log setting is on.
    if (cc == nullptr || (connector_logpdu(cc) & 1) == 0)
        return;
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, " op:");
    http_request_append_method(req, &text);
    vbuf_append(&text, " PATH:");
    const char *url = vbuf_notnull(&req->url);
    const char *query = strchr(url, '?');
    // Ends the path at the "?": "/oauth/2.0/token?code=x" is logged with its first 16 characters,
    // "/oauth/2.0/token".
    vbuf_append2(&text, url, query != nullptr ? (int)(query - url) : (int)req->url.len);
    if (req->authusername != nullptr) {
        vbuf_append(&text, " username:");
        vbuf_append(&text, req->authusername);
    }
    if (data->has_client_id) {
        vbuf_append(&text, " client_id:");
        vbuf_append(&text, data->client_id.c_str());
    }
    if (data->response_type != OAUTH_RESPONSE_TYPE_NOT_SET) {
        vbuf_append(&text, " response_type:");
        vbuf_append(&text, data->response_type == OAUTH_RESPONSE_TYPE_CODE ? "code" : "token");
    }
    if (data->grant_type == OAUTH_GRANT_TYPE_AUTHORIZATION_CODE ||
        data->grant_type == OAUTH_GRANT_TYPE_REFRESH_TOKEN) {
        vbuf_append(&text, " response_type:");
        vbuf_append(&text, data->grant_type == OAUTH_GRANT_TYPE_AUTHORIZATION_CODE
                               ? "authorization_code"
                               : "refresh_token");
    }
    if (scope_name(data->scope) != nullptr) {
        vbuf_append(&text, " scope:");
        vbuf_append(&text, scope_name(data->scope));
    }
    connector_t *connector = cc->connector;
    // The connector's name and rotation settings go along when there is a connector; an instance
    // without one passes NULL for both.
    xlog_cb3(connectorchild_logcheck, cc, connector != nullptr ? connector->name : nullptr,
             connector != nullptr ? connector->rotate_params : nullptr,
             XLOG_FAC_PDU | XLOG_INFO, "%s Read %s\n", cc->nameno != nullptr ? cc->nameno : "-",
             vbuf_notnull(&text));
    vbuf_freeptr(&text);
}

#define OAUTH_PREFIX "/oauth/2.0/"

// True means that the request belongs here and its outcome is in req; false leaves it to the
// caller. Besides a foreign path, a request for which no payload can be had is also given back.
bool oauth_handle_http_request(http_request_t *req)
{
    if (req == nullptr || vbuf_strncmp(&req->url, OAUTH_PREFIX, strlen(OAUTH_PREFIX)) != 0)
        return false;
    int len = 0;
    const char *payload = http_request_get_data(req, &len, nullptr);
    if (payload == nullptr)
        return false;
    // The parser reads up to a NUL; the payload ends the body or the target, both terminated.
    std::string text(payload, (size_t)len);
    oauth_data_t data = {};
    postdata_parse(text.c_str(), oauth_data_add, &data);
    // Logged before the endpoint is checked, so requests that end in 404 appear in the PDU log
    // too.
    oauth_pdulog(req, &data);
    const char *rest = vbuf_notnull(&req->url) + strlen(OAUTH_PREFIX);
    // The rest of the path must equal one of the two names exactly; anything longer or different
    // is answered with 404, before a database handle is taken.
    bool authorize = strcmp(rest, "authorize") == 0;
    if (!authorize && strcmp(rest, "token") != 0) {
        req->status = 404;
        return true;
    }
    // Without a handle every lookup reads as not found and every write fails (500).
    DBH *dbh = dbh_fetch(db_getglobalprofile());
    if (authorize)
        oauth_authorize(req, dbh, &data);
    else
        oauth_token(req, dbh, &data);
    // Both endpoints return here on each of their paths, so they must not release the handle
    // themselves.
    dbh_release(dbh);
    return true;
}

// Whether the instance's connection runs TLS. Called on the instance's own thread, which
// holds the connection for the session, as the certificate check of a login does.
static bool connection_is_encrypted(connectorchild_t *cc)
{
    return cc != nullptr && cc->FD != nullptr && static_cast<ZOVSocket *>(cc->FD)->ssl != nullptr;
}

// ---- Token logins ----------------------------------------------------------------------

// The owner of a token as a login by password would give him on this instance: the full
// row of the connector's user table (credit flags, charge list, routing, limits), so that
// a token pays and is held back exactly like the password; its rights are those of a
// plain user at most. Without a user table nobody on the connector is charged, and the
// bare record of the token's row is the user.
// REQUIRES: may run under the holder's lock (the SMPP login path), so no peer address is
// read here.
static accessuser_t *token_owner(connectorchild_t *cc, const char *username, int userid)
{
    accessuserholder_t *holder = au_holder_of(cc);
    // Only a holder with a database profile has a user table to ask; otherwise the short record at
    // the end is built.
    if (holder != nullptr && holder->dbprofile != nullptr) {
        accessuser_t *au = au_getau_db_from(cc, nullptr, username, nullptr, 0, 0);
        if (au == nullptr) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s the owner %s of the token is not in the user table\n",
                  __func__, cc_name(cc), username);
            return nullptr;
        }
        // A token stands for an application: never more than a plain user's rights, nor
        // more than the owner's own.
        au->perms &= ACCESSUSER_PERMS_USER;
        return au;
    }
    // No password is set on this record, because the token has already proved the user.
    accessuser_t *au = accessuser_create(username, nullptr, ACCESSUSER_PERMS_USER);
    au->userid = userid;
    return au;
}

// Finds the token's row by digest, then requires in turn that it has not expired, that its scope
// is the one asked for and that its owner is usable. NULL covers every refusal; the reasons appear
// in the log alone.
accessuser_t *oauth_find_user_by_token(connectorchild_t *cc, const char *name,
                                       const char *token, int scope)
{
    if (token == nullptr)
        return nullptr;
    DBH *dbh = dbh_fetch(db_getglobalprofile());
    if (dbh == nullptr)
        return nullptr;
    vbuf_t sql;
    vbuf_init0(&sql);
    // Positions in the row: 0 token expiry, 1 userid, 2 client_id, 3 username, 4 expired, 5
    // lockeduntil, 6 scope. The numbers used below depend on this order.
    vbuf_append(&sql, "SELECT `token`.access_expires_at, `client`.zovuser_id,"
                      " `client`.client_id, u.username");
    // The owner locked or expired since the token was issued logs in no more.
    accessuser_add_expires(&sql);
    vbuf_append(&sql, ", u.lockeduntil, `token`.scope_type FROM ");
    append_table(&sql, "zovuser_oauth_token");
    vbuf_append(&sql, " `token`, ");
    append_table(&sql, "zovuser_oauth_client");
    vbuf_append(&sql, " `client`, ");
    append_table(&sql, "zovuser");
    vbuf_append(&sql, " u");
    vbuf_append(&sql, " WHERE`token`.access_token = ");
    db_appendstring(dbh, &sql, digest_hex(token).c_str());
    vbuf_append(&sql, " AND `token`.client_id = `client`.id AND `client`.zovuser_id ="
                      " u.userid");
    // With a name the token must also belong to that user. oauth_find_user passes NULL, because
    // there the name is part of the token itself.
    if (name != nullptr) {
        vbuf_append(&sql, " AND u.username = ");
        db_appendstring(dbh, &sql, name);
    }
    dbresult_t *res = dbh_fetch_sql(dbh, &sql, CHARCODE_LATIN1);
    // Released as soon as the rows are in res, before token_owner makes its own lookup in the user
    // table.
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    accessuser_t *au = nullptr;
    dbrow_t *row = dbresult_get_row(res, 0);
    const char *username = row != nullptr ? field_text(row, 3) : nullptr;
    if (username != nullptr) {
        time_t expires = parse_sqltime(dbrow_field(row, 0));
        // Valid through the second it expires in, the same boundary as for codes. An unreadable
        // date gives 0 and so counts as expired.
        bool live = expires >= oauth_now();
        // A row without a scope reads as not set, which does not match any real scope a caller
        // asks for.
        int token_scope = dbrow_int(row, 6, OAUTH_SCOPE_NOT_SET);
        if (!live) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s the token of %s has expired\n", __func__,
                  cc_name(cc), username);
        } else if (token_scope != scope) {
            // A token obtained for mail does not open the HTTP server, nor the reverse.
            const char *given = scope_name(token_scope);
            CCLOG(cc, XLOG_INFO, "%s: %s the token of %s is for %s, not for %s\n", __func__,
                  cc_name(cc), username, given != nullptr ? given : "no scope",
                  scope_name(scope));
        } else if (owner_is_usable(cc, row, 4, 5)) {
            au = token_owner(cc, username, dbrow_int(row, 1, 0));
            if (au != nullptr) {
                const char *client = field_text(row, 2);
                // Records which client application the login came through; copied, because the row
                // is freed below.
                au->client = xstrdup(client != nullptr ? client : "");
            }
        }
    }
    dbresult_free(res);
    return au;
}

// Login with an smpp token split over the name and password fields of a bind. NULL means only that
// no token matched these two or that tokens are not accepted here.
accessuser_t *oauth_find_user(connectorchild_t *cc, const char *name, const char *password)
{
    if (cc == nullptr || name == nullptr || password == nullptr)
        return nullptr;
    // A token given as name and password travels in clear on a plain connection.
    if (!connection_is_encrypted(cc))
        return nullptr;
    // HTTP and mail have tokens of their own scopes (Bearer, XOAUTH2): an smpp token given
    // there as a password opens nothing.
    int protocol = cc->connector != nullptr ? (int)cc->connector->protocol : 0;
    if (protocol == PROTOCOL_HTTP || protocol == PROTOCOL_SMTP)
        return nullptr;
    // Name "abc" and password "xy" are looked up as "abc-xy", the form new_access_token gives an
    // smpp token before it is hashed and stored.
    std::string token = std::string(name) + "-" + password;
    return oauth_find_user_by_token(cc, nullptr, token.c_str(), OAUTH_SCOPE_SMPP);
}

// ---- The connector's token file --------------------------------------------------------

// The longest EXPIRES_IN a token file may give, in seconds (about a hundred years).
static const long OAUTH_FILE_EXPIRES_MAX = 100L * 366 * 86400;

// Collects the file's members while the parser runs. The token is separate from the shared one, so
// a file that fails halfway never leaves a half-filled record in use.
struct token_file_t {
    connectorchild_t *cc;
    oauth_token_t *token;
    long expires_in;
};

static void token_file_add(void *context, vbuf_t *name, const char *value, int len)
{
    auto *f = static_cast<token_file_t *>(context);
    const char *n = vbuf_notnull(name);
    if (strcmp(n, "ACCESS_TOKEN") == 0) {
        // A repeated ACCESS_TOKEN replaces the earlier one; freeing first keeps the old text from
        // leaking.
        kax_free(f->token->access_token);
        // The zeroed extra byte terminates the text, as the value is copied by its length.
        f->token->access_token = static_cast<char *>(kax_calloc(1, (size_t)len + 1));
        memcpy(f->token->access_token, value, (size_t)len);
        // The token is a password: its length says enough to see that one was read.
        xlog(XLOG_DEBUG2, "%s: found `%s' = (%d characters)\n", "oauth_load_access_token", n,
             len);
        // Returns before the common log line at the end, which prints the value in full.
        return;
    }
    if (strcmp(n, "TOKEN_TYPE") == 0) {
        std::string v(value, (size_t)len);
        int type = v == "smpp" ? OAUTH_TOKEN_TYPE_SMPP
                   : v == "smtp" ? OAUTH_TOKEN_TYPE_SMTP
                   : v == "Bearer" ? OAUTH_TOKEN_TYPE_BEARER
                                   : OAUTH_TOKEN_TYPE_NOT_SET;
        // An unknown type name changes nothing, so a type accepted earlier or the zero from the
        // allocation stays.
        if (type != OAUTH_TOKEN_TYPE_NOT_SET) {
            f->token->token_type = type;
            f->token->scope_type = type; // the scopes have the numbers of their token types
        }
    } else if (strcmp(n, "EXPIRES_IN") == 0) {
        // Bounded so that the file's time plus it cannot overflow.
        f->expires_in = std::clamp(strtol(std::string(value, (size_t)len).c_str(), nullptr, 10),
                                   -OAUTH_FILE_EXPIRES_MAX, OAUTH_FILE_EXPIRES_MAX);
    } else {
        return;
    }
    xlog(XLOG_DEBUG2, "%s: found `%s' = `%.*s'\n", "oauth_load_access_token", n, len, value);
}

// Refreshes the connector's shared token from its spool file when the file is new or has changed.
// A missing or unparsable file and an expired token all leave the connector without one.
void oauth_load_access_token(connectorchild_t *cc)
{
    if (cc == nullptr || cc->connector == nullptr)
        return;
    const char *nameno = cc_name(cc);
    xlog(XLOG_DEBUG2, "%s: %s enter\n", __func__, nameno);
    // Tested before the file is touched, so an instance on a plain connection neither loads nor
    // drops the shared token.
    if (!connection_is_encrypted(cc)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s no, connection is not encrypted\n", __func__, nameno);
        return;
    }
    connector_t *connector = cc->connector;
    // For a connector named "mail" and no spool directory this is "./oauth.mail".
    std::string file = std::string(spooldir != nullptr ? spooldir : ".") + "/oauth." +
                       (connector->name != nullptr ? connector->name : "");
    oauth_token_info_t *info = &connector->oauth_token_info;
    // Held from the file check to the exchange of the pointer, so instances of one connector do
    // not load the file at the same time or free each other's token.
    mutex_lock(info->lock);
    struct stat st;
    if (stat(file.c_str(), &st) != 0) {
        // Removing the file withdraws the token.
        oauth_token_free(info->token);
        info->token = nullptr;
        xlog(XLOG_DEBUG2, "%s: %s cannot access file `%s'\n", __func__, nameno, file.c_str());
    } else if (st.st_mtime < info->loaded_at) {
        // Reached only when the file's time is strictly before the last load. A file written in
        // the same second as that load is read again, since file times in whole seconds cannot
        // show which came first.
        xlog(XLOG_DEBUG2, "%s: %s we have already loaded `%s'\n", __func__, nameno,
             file.c_str());
    } else {
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_readfile(&text, file.c_str());
        // An empty file, perhaps one just being written, or one that could not be read, keeps the
        // token loaded before.
        if (text.len == 0) {
            xlog(XLOG_DEBUG2, "%s: %s file `%s' is empty?\n", __func__, nameno, file.c_str());
        } else {
            token_file_t f = {cc, static_cast<oauth_token_t *>(
                                      kax_calloc(1, sizeof(oauth_token_t))),
                              0};
            if (!postdata_parse_json(vbuf_notnull(&text), (int)text.len, token_file_add, &f)) {
                // The new record was never shared, so it is freed here along with the old one.
                // loaded_at is not advanced, so the next call tries the file again.
                oauth_token_free(f.token);
                oauth_token_free(info->token);
                info->token = nullptr;
                CCLOG(cc, XLOG_INFO, "%s: %s cannot parse `%s'\n", __func__, nameno,
                      file.c_str());
            } else {
                time_t now = oauth_now();
                // The lifetime counts from the file's modification, not from the loading: a file
                // written at 1000 with EXPIRES_IN 3600 expires at 4600, however late it is read.
                // Without EXPIRES_IN it expires at 1000.
                f.token->access_expires_at = st.st_mtime + f.expires_in;
                oauth_token_free(info->token);
                // Ownership passes to the connector's record here, so from now on the token is
                // freed through info and f.token is just a second pointer to it.
                info->token = f.token;
                // Set even when the token turns out to be expired, so that the same old file is
                // not parsed again on each call.
                info->loaded_at = now;
                if (f.token->access_expires_at < now) {
                    oauth_token_free(info->token);
                    info->token = nullptr;
                    xlog(XLOG_DEBUG2, "%s: %s token in `%s' has expired\n", __func__, nameno,
                         file.c_str());
                }
            }
        }
        vbuf_freeptr(&text);
    }
    mutex_unlock(info->lock);
}
