/*
 * Turns the payload of an HTTP request into named parameters, and logs the request's user in on
 * the connection's instance. http_request_parse_postdata finds the payload and picks the form or
 * JSON reader, which hands each parameter to a callback; postdata_add is the callback that sorts
 * them by MGP keyword into a postdata_t. Such a set needs postdata_init before the first parameter
 * and postdata_destroy at the end. Authorisation does not depend on the parsing: http_authorize
 * takes credentials from its arguments or the request's headers and leaves its outcome in the
 * instance's user, the request's status and the returned name.
 */
#include "web/postdata.h"

#include <json-parser/json.h>

#include <cstring>
#include <string>

#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/connector.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "routing/connectoraddress.h"
#include "runtime/charset.h"
#include "runtime/mutex.h"
#include "runtime/url.h"
#include "runtime/vbufappend.h"
#include "runtime/xstring.h"
#include "store/accessuser.h"
#include "store/oauth.h"

const char *http_request_get_data(http_request_t *req, int *len, http_contenttype_t *type)
{
    *len = 0;
    if (req == nullptr)
        return nullptr;
    if (req->nmethod == HTTP_METHOD_POST && req->data.len > 0) {
        *len = (int)req->data.len;
        if (type != nullptr)
            *type = req->request_contenttype;
        return vbuf_notnull(&req->data);
    }
    // A POST with an empty body also gets past this test and falls back on the query of its
    // target.
    if (req->nmethod != HTTP_METHOD_POST && req->nmethod != HTTP_METHOD_GET)
        return nullptr;
    const char *url = vbuf_notnull(&req->url);
    const char *query = static_cast<const char *>(memchr(url, '?', req->url.len));
    if (query == nullptr)
        return nullptr;
    // For the target "/s?a=1" of 6 bytes the query starts at offset 3 and has 3 bytes. A "?" as
    // the last byte gives a non-NULL pointer with length 0, which counts as a payload without
    // parameters.
    query++;
    *len = (int)(url + req->url.len - query);
    return query;
}

// Decodes the buffer in place; a "%" without two characters after it ends the text there.
static void urldecode(vbuf_t *buf)
{
    if (buf->len == 0)
        return;
    // The decoded text replaces the encoded one from the start of the buffer, so the bytes left
    // over behind it have to be cut off.
    int n = unescape_url(reinterpret_cast<char *>(buf->ptr), (int)buf->len);
    vbuf_truncateat(buf, buf->ptr + n);
}

// Every run of text is first collected in value. A "=" moves it to name, while any other separator
// or the end delivers it under the current name. "a=1&2" therefore calls add twice, with a=1 and
// then a=2.
bool postdata_parse2(const char *text, int len, postdata_add_func_t add, void *context)
{
    if (text == nullptr)
        return false;
    // A NUL ends the text as its end does.
    const char *stop = static_cast<const char *>(memchr(text, '\0', (size_t)len));
    const char *end = stop != nullptr ? stop : text + len;
    vbuf_t name, value;
    vbuf_init0(&name);
    vbuf_init0(&value);
    for (const char *p = text;;) {
        // The run of value bytes up to the next separator goes in at once.
        const char *q = p;
        while (q < end && *q != '=' && *q != '&' && *q != '\r' && *q != '\n')
            q++;
        if (q > p)
            vbuf_append2(&value, p, (int)(q - p));
        // Decoding comes after the split, so an encoded "%26" or "%3D" ends up as data and does
        // not act as a separator.
        if (q < end && *q == '=') {
            urldecode(&value);
            vbuf_truncateat(&name, name.ptr);
            vbuf_appendbuf(&name, &value);
            vbuf_truncateat(&value, value.ptr);
        } else {
            // Consecutive separators, such as CR LF or "&&", arrive here with an empty value and
            // deliver nothing.
            if (value.len > 0 && name.len > 0) {
                urldecode(&value);
                // A value that decoded to nothing ("%" at the very end) is no value.
                if (value.len > 0 && add != nullptr)
                    add(context, &name, vbuf_notnull(&value), (int)value.len);
            }
            // Only the value is cleared. The name stays for a following value that has no "=" of
            // its own.
            vbuf_truncateat(&value, value.ptr);
            // The end is tested after the delivery, so the last pair needs no separator behind it.
            if (q >= end)
                break;
        }
        p = q + 1;
    }
    vbuf_freeptr(&name);
    vbuf_freeptr(&value);
    return true;
}

bool postdata_parse(const char *text, postdata_add_func_t add, void *context)
{
    return text != nullptr && postdata_parse2(text, (int)strlen(text), add, context);
}

bool postdata_parse_json(const char *text, int len, postdata_add_func_t add, void *context)
{
    if (add == nullptr)
        return true;
    if (text == nullptr || len < 0)
        return false;
    // Member names and string values point into this tree, so it is freed only after the last call
    // of add.
    json_value *top = json_parse(text, (size_t)len);
    if (top == nullptr)
        return false;
    if (top->type != json_object) {
        json_value_free(top);
        return false;
    }
    vbuf_t name, value;
    vbuf_init0(&name);
    vbuf_init0(&value);
    for (unsigned i = 0; i < top->u.object.length; i++) {
        const json_object_entry &member = top->u.object.values[i];
        const json_value *v = member.value;
        // Both buffers serve all members in turn and must be emptied first, or a member would
        // carry the text of the one before.
        vbuf_truncateat(&name, name.ptr);
        vbuf_truncateat(&value, value.ptr);
        vbuf_append2(&name, member.name, (int)member.name_length);
        // Upper-casing comes before the comparisons with MESSAGE and UDH, so a member written
        // "udh" gets the same treatment.
        vbuf_toupper(&name);
        if (v->type == json_integer) {
            std::string digits = std::to_string((long long)v->u.integer);
            vbuf_append2(&value, digits.data(), (int)digits.size());
        } else if (v->type == json_string) {
            if (vbuf_strcmp(&name, "MESSAGE") == 0) {
                vbuf_append2(&value, v->u.string.ptr, (int)v->u.string.length);
            } else {
                vbuf_t latin1;
                vbuf_init0(&latin1);
                conv_utf8_to_latin1(v->u.string.ptr, (int)v->u.string.length, &latin1, '?');
                if (vbuf_strcmp(&name, "UDH") == 0)
                    vbuf_appendhex2(&value, latin1.ptr, (int)latin1.len);
                else
                    vbuf_appendbuf(&value, &latin1);
                vbuf_freeptr(&latin1);
            }
        } else {
            continue;
        }
        // Unlike the form reader, this one also passes on empty strings; postdata_add drops them
        // itself.
        add(context, &name, vbuf_notnull(&value), (int)value.len);
    }
    vbuf_freeptr(&name);
    vbuf_freeptr(&value);
    json_value_free(top);
    return true;
}

// ---- Parameter sets ---------------------------------------------------------------------

pdentry_t *pdentry_create(const mgp_kwh_t *key, const char *keyname, const char *value, int len)
{
    auto *entry = static_cast<pdentry_t *>(kax_calloc(1, sizeof(pdentry_t)));
    entry->key = key;
    // The name is copied because the reader reuses its name buffer for the next parameter.
    entry->keyname = keyname != nullptr ? xstrdup(keyname) : nullptr;
    vbuf_init0(&entry->value);
    if (value != nullptr && len > 0)
        vbuf_append2(&entry->value, value, len);
    return entry;
}

void pdentry_free(pdentry_t *entry)
{
    if (entry == nullptr)
        return;
    kax_free(entry->keyname);
    vbuf_freeptr(&entry->value);
    kax_free(entry);
}

static void postdata_vbuf_free(void *element)
{
    vbuf_destroy(static_cast<vbuf_t *>(element));
}

static void postdata_entry_free(void *element)
{
    pdentry_free(static_cast<pdentry_t *>(element));
}

void postdata_init(postdata_t *pd)
{
    pd->msgtype = MGP_MSGTYPE_NORMAL;
    // Both lists get a free function for their elements, so destroying a list also releases what
    // was appended to it.
    pbuf_init(&pd->dests, 4, 4, postdata_vbuf_free);
    pbuf_init(&pd->entries, 8, 8, postdata_entry_free);
    // postdata_destroy walks the same list of buffers. A new buffer field has to be added in both
    // places.
    for (vbuf_t *b : {&pd->id, &pd->sourceaddr, &pd->username, &pd->password, &pd->message,
                      &pd->impersonated})
        vbuf_init0(b);
}

void postdata_destroy(postdata_t *pd)
{
    if (pd == nullptr)
        return;
    pbuf_destroy(&pd->dests);
    pbuf_destroy(&pd->entries);
    for (vbuf_t *b : {&pd->id, &pd->sourceaddr, &pd->username, &pd->password, &pd->message,
                      &pd->impersonated})
        vbuf_freeptr(b);
}

// Replaces the field with the value.
static void postdata_set(vbuf_t *field, const char *value, int len)
{
    // Emptying the field first makes the last value win when a parameter is repeated.
    vbuf_init(field);
    vbuf_append2(field, value, len);
}

void postdata_add(void *context, vbuf_t *name, const char *value, int len)
{
    auto *pd = static_cast<postdata_t *>(context);
    if (pd == nullptr || name == nullptr || name->len == 0 || value == nullptr || len <= 0)
        return;
    // The lookup gives NULL for an unknown name, which the switch turns into 0 and so sends to the
    // default case.
    const mgp_kwh_t *kwh = mgp_getkwh(vbuf_notnull(name));
    switch (kwh != nullptr ? kwh->key : 0) {
    case MGP_KEY_ID:
        postdata_set(&pd->id, value, len);
        return;
    case MGP_KEY_SOURCEADDR:
        // The conversion writes straight into the field, so it is emptied here as postdata_set
        // would do.
        vbuf_init(&pd->sourceaddr);
        conv_utf8_to_latin1(value, len, &pd->sourceaddr, '?');
        return;
    case MGP_KEY_DESTADDR:
        // A repeated DESTADDR adds a recipient where other fields would be overwritten.
        pbuf_append(&pd->dests, vbuf_createbuf2(value, len));
        return;
    case MGP_KEY_MESSAGE:
        postdata_set(&pd->message, value, len);
        return;
    case MGP_KEY_USERNAME:
        postdata_set(&pd->username, value, len);
        return;
    case MGP_KEY_PASSWORD:
        postdata_set(&pd->password, value, len);
        return;
    case MGP_KEY_MSGTYPE: {
        // strtol needs a terminating NUL, which the value does not promise, hence the copy. Text
        // that does not start with a number gives 0, and "12x" gives 12.
        std::string digits(value, (size_t)len);
        pd->msgtype = (int)strtol(digits.c_str(), nullptr, 10);
        return;
    }
    case MGP_KEY_IMPERSONATED:
        postdata_set(&pd->impersonated, value, len);
        return;
    default:
        break;
    }
    // An entry is identified either by its keyword or by a copy of its name, so readers of entries
    // must check key before they use keyname.
    pbuf_append(&pd->entries,
                pdentry_create(kwh, kwh != nullptr ? nullptr : vbuf_notnull(name), value, len));
}

bool http_request_parse_postdata(connectorchild_t *cc, http_request_t *req,
                                 postdata_add_func_t add, void *context)
{
    (void)cc;
    int len = 0;
    // A query payload leaves this default untouched, so only the body of a POST can select the
    // JSON reader.
    http_contenttype_t kind = HTTP_CONTENTTYPE_TEXT;
    const char *payload = http_request_get_data(req, &len, &kind);
    if (payload == nullptr)
        return false;
    if (kind == HTTP_CONTENTTYPE_JSON) {
        if (req->charset == CHARCODE_UTF8)
            return postdata_parse_json(payload, len, add, context);
        // The converted text has to stay alive while the reader runs, since it takes the place of
        // the payload.
        vbuf_t utf8;
        vbuf_init0(&utf8);
        xstrcharset2(payload, len, req->charset, CHARCODE_UTF8, &utf8);
        // Set before the reader runs, so that a callback which looks at the request already finds
        // the charset its values are derived from.
        req->charset = CHARCODE_UTF8;
        bool ok = postdata_parse_json(vbuf_notnull(&utf8), (int)utf8.len, add, context);
        vbuf_freeptr(&utf8);
        return ok;
    }
    return postdata_parse2(payload, len, add, context);
}

// ---- Authorisation ----------------------------------------------------------------------

// The thread's view took the instance's user before this request logged in: the pages
// that list "own" messages must see the user of this request, not of the previous one.
static void http_view_user(http_request_t *req)
{
    if (req->ct != nullptr)
        connector_get_username(req->cc, &req->ct->username);
}

// A token's user becomes the instance's user: 0, 10 for no such token, or the refusal of
// the user's checks. The credit column is checked as a password login checks it (16, with
// status 402).
static int http_authorize_bearer(connectorchild_t *cc, http_request_t *req, char **username,
                                 const char *column)
{
    // A token is a password too: guessed tokens slow their address like wrong passwords.
    if (access_login_wait(cc) != 0)
        return 10;
    accessuser_t *au = oauth_find_user_by_token(cc, nullptr, vbuf_notnull(&req->bearer),
                                                OAUTH_SCOPE_HTTP);
    if (au == nullptr) {
        access_login_failed(cc, nullptr, nullptr);
        return 10;
    }
    // The record is this login's own: it goes with its last session.
    au->flags |= ACCESSUSER_FLAG_TEMP;
    // A record refused here counts as a failed login for the address, whereas a lack of credit
    // further down does not.
    int rc = access_validate(cc, au);
    if (rc != 0) {
        access_login_failed(cc, nullptr, nullptr);
        accessuser_free(au);
        return rc;
    }
    if (column != nullptr) {
        rc = access_checkcredit_for_au(cc, au, 1, column);
        if (rc != 0) {
            // Nobody else holds the record: it goes with the refusal.
            accessuser_free(au);
            // Other refusals of the credit check leave the request's status as it was.
            if (rc == 16)
                req->status = 402;
            return rc;
        }
    }
    if (username != nullptr)
        *username = xstrdup(au->user);
    vbuf_init(&req->client);
    if (au->client != nullptr)
        vbuf_append(&req->client, au->client);
    // The logout has to come before connector_set_au, as afterwards it would end the new login.
    // Once set, the record belongs to the instance and is no longer freed here.
    connector_logout(cc);
    connector_set_au(cc, au);
    cc_login_done(cc);
    http_view_user(req);
    return 0;
}

int http_authorize(connectorchild_t *cc, http_request_t *req, const char *user,
                   const char *password, const char *impersonated, char **username,
                   const char *column)
{
    // Cleared first, so that every refusal returns no name and the fallback at the end can tell
    // whether one was found.
    if (username != nullptr)
        *username = nullptr;
    const int xauth = cc->connector != nullptr ? cc->connector->xauth : 0;
    // This test accepts any bit of XAUTH_BEARER, while the one for XAUTH_BASIC needs all bits of
    // its mask. The two forms are not interchangeable.
    if ((xauth & XAUTH_BEARER) && req->bearer.len > 0)
        return http_authorize_bearer(cc, req, username, column);
    if ((xauth & XAUTH_BASIC) == XAUTH_BASIC) {
        // The header's credentials replace the arguments even when they are empty, and the request
        // may then count as naming nobody.
        user = req->authusername;
        password = req->authpassword;
    }
    // Every request logs in on its own: a kept connection may carry another client's
    // requests next (a proxy that reuses connections), so an earlier login on it counts for
    // nothing. Only a login by the peer's address, which is the connection's own, is
    // taken again for a request that names nobody.
    int rc;
    // An impersonated user alone also counts as a name and rules out the login by address.
    bool named = (user != nullptr && *user) || (impersonated != nullptr && *impersonated);
    bool by_address = false;
    if (!named) {
        connector_logout(cc);
        by_address = access_autologin2(cc, ACCESSUSER_LOGIN_NOLOG) == 0;
    }
    // The address login is given no credit column, so credit is checked separately here. If that
    // login failed, the ordinary login runs with the empty names and supplies the result code.
    if (by_address)
        rc = access_checkcredit_for_pdus(cc, 1, column);
    else
        rc = accessuser_login2(cc, user, password, impersonated, ACCESSUSER_LOGIN_NOLOG, column);
    if (rc != 0) {
        if (xauth != 0)
            req->wwwprompt = 1;
        // Result 16 means no credit and becomes 402; every other refusal becomes 401.
        req->status = rc == 16 ? 402 : 401;
        return rc;
    }
    http_view_user(req);
    if (username == nullptr)
        return 0;
    if (by_address) {
        // The lock keeps cc->au and its name from changing between the test and the copy.
        mutex_lock(cc->userlock);
        *username = cc->au != nullptr && cc->au->user != nullptr ? xstrdup(cc->au->user) : nullptr;
        mutex_unlock(cc->userlock);
    }
    // Reached after a login by name, and also after an address login whose record has no user
    // name.
    if (*username == nullptr) {
        vbuf_t name;
        vbuf_init0(&name);
        connector_get_username(cc, &name);
        *username = xstrdup(vbuf_notnull(&name));
        vbuf_freeptr(&name);
    }
    return 0;
}
