/*
 * Turns one queue entry into the URL, body and headers of an outgoing request, in one of three
 * formats. Each builder first unpacks the entry into a message record that lives only for the
 * call, then writes the record's fields into req->url or req->data, sets the method and ends with
 * the PDU-log record, so the log shows the finished request. A failed unpack returns before
 * anything is logged, and the request may by then be partly filled. The small writers append to a
 * caller's buffer and keep no state.
 */
#include "web/httpformat.h"

#include <climits>
#include <cstring>
#include <strings.h>
#include <string>

#include "connector/ccplugin.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/message.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/secret.h"
#include "runtime/vbufappend.h"
#include "web/httpclient.h"
#include "web/httpio.h"
#include "web/httprequest.h"

namespace {

// A message record for one build, freed with the scope.
struct unpacked_t {
    message_t *m = message_create();
    ~unpacked_t() { message_free(m); }
};

void append_urlbuf(vbuf_t *buf, const vbuf_t *value)
{
    vbuf_append_vbuf_urldata(buf, value);
}

// keyword "=" url-encoded value separator, when the value is not empty.
void append_pair_if(vbuf_t *buf, const char *keyword, const void *value, int len,
                    const char *separator)
{
    if (value == nullptr || len <= 0)
        return;
    vbuf_append(buf, keyword);
    vbuf_appendbyte(buf, '=');
    vbuf_appendurldata2(buf, value, len);
    vbuf_append(buf, separator);
}

// The keyword of a key, or NULL when the key has none.
const char *keyword_of(int key)
{
    const mgp_kwh_t *kwh = mgp_getkwhfromkey(key);
    // An empty keyword counts as none, because a pair or member needs a name; callers fall back to
    // the key's number in hex.
    return kwh != nullptr && kwh->keyword != nullptr && *kwh->keyword != '\0' ? kwh->keyword
                                                                             : nullptr;
}

// Deleted options stay in the option list with a flag set, so a loop over mgp_oh_noptions has to
// pass each one through this test before writing it.
bool usable_option(const mgp_option_t *o)
{
    return o != nullptr && o->key > 0 && (o->flags & MGP_OPTION_DELETED) == 0;
}

// One further option as a pair. A custom option's name is chosen by whoever submitted the
// message, so it is encoded like its value: it cannot add parameters of its own.
void append_option_pair(vbuf_t *buf, const mgp_option_t *o, const char *separator)
{
    int len = 0;
    const char *text = mgp_option_get2(o, &len);
    if (text == nullptr)
        text = "";
    if (o->key == MGP_KEY_CUSTOM_OPTION) {
        if (len < 1)
            return;
        // The first byte of a custom option is the length of its name, then come the name and the
        // value. Bytes 3, foo, bar give len 7, n = 3 and foo=bar. The unsigned cast keeps lengths
        // above 127 positive, and the clamp holds n inside the data: a length byte of 200 with len
        // 7 becomes n = 6, which leaves an empty value.
        int n = (unsigned char)text[0];
        if (n > len - 1)
            n = len - 1;
        vbuf_appendurldata2(buf, text + 1, n);
        vbuf_appendbyte(buf, '=');
        vbuf_appendurldata2(buf, text + 1 + n, len - 1 - n);
        vbuf_append(buf, separator);
        return;
    }
    const char *kw = keyword_of(o->key);
    if (kw != nullptr) {
        vbuf_append(buf, kw);
    } else {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%x", (unsigned)o->key);
        vbuf_append(buf, hex);
    }
    vbuf_appendbyte(buf, '=');
    vbuf_appendurldata2(buf, text, len);
    vbuf_append(buf, separator);
}

int unpack(connectorthread_t *ct, QE *qe, message_t *m)
{
    int status = 0;
    // Callers take any non-zero result as failure and 0 as ready. A failed unpack that left status
    // at 0 therefore becomes 5, or the builder would go on with an incomplete record.
    if (qe_unpack(ct, qe, m, &status) != 0)
        return status != 0 ? status : 5;
    return 0;
}

// Picks what goes before the next JSON member by looking at the last byte written: directly after
// the opening brace a space, later a comma and a space. A member that is skipped writes nothing,
// prefix included, so no stray comma appears. A value that ends in a brace cannot mislead it,
// since its closing quote follows.
const char *pfx(const vbuf_t *body)
{
    return body->len > 0 && body->ptr[body->len - 1] == '{' ? " " : ", ";
}

} // namespace

// ---- Small writers ----------------------------------------------------------------------

void http_appendnondefault(vbuf_t *buf, const char *keyword, int64_t value, const char *separator,
                           int64_t defval)
{
    // The unset marker is dropped whatever defval is. With defval -1 a value of 0 is still
    // written, as in SOURCEADDRTON=0; with defval 0 it is left out, as for DLR.
    if (value == defval || value == HTTP_UNSET_INT)
        return;
    vbuf_append(buf, keyword);
    vbuf_appendbyte(buf, '=');
    vbuf_appendint64(buf, value);
    vbuf_append(buf, separator);
}

static void json_name(vbuf_t *buf, const char *prefix, const char *name)
{
    vbuf_append(buf, prefix);
    vbuf_appendbyte(buf, '"');
    vbuf_append(buf, name);
    vbuf_append(buf, "\": ");
}

void vbuf_append_json_string(vbuf_t *buf, const char *prefix, const char *name,
                             const void *value, int len)
{
    json_name(buf, prefix, name);
    vbuf_appendbyte(buf, '"');
    if (value != nullptr && len > 0)
        vbuf_append_json(buf, value, len);
    vbuf_appendbyte(buf, '"');
}

void vbuf_append_json_vbuf(vbuf_t *buf, const char *prefix, const char *name, const vbuf_t *value)
{
    if (value == nullptr || vbuf_length(value) == 0)
        return;
    vbuf_append_json_string(buf, prefix, name, value->ptr, (int)value->len);
}

void vbuf_append_json_vbuf_hex(vbuf_t *buf, const char *prefix, const char *name,
                               const vbuf_t *value)
{
    json_name(buf, prefix, name);
    vbuf_appendbyte(buf, '"');
    if (value != nullptr && value->len > 0)
        vbuf_appendhex2(buf, value->ptr, (int)value->len);
    vbuf_appendbyte(buf, '"');
}

void vbuf_append_json_vbuf_opaque(vbuf_t *buf, const char *prefix, const char *name,
                                  const vbuf_t *value)
{
    json_name(buf, prefix, name);
    vbuf_appendbyte(buf, '"');
    // Nothing is escaped here: a bare quote or line break in value would break the object.
    if (value != nullptr)
        vbuf_appendbuf(buf, value);
    vbuf_appendbyte(buf, '"');
}

void vbuf_append_json_int(vbuf_t *buf, const char *prefix, const char *name, int64_t value)
{
    json_name(buf, prefix, name);
    vbuf_appendint64(buf, value);
}

void vbuf_append_json_int_if_larger_than(vbuf_t *buf, const char *prefix, const char *name,
                                         int64_t value, int64_t bound)
{
    // The bound also removes unset fields, as HTTP_UNSET_INT lies below both bounds in use. With
    // bound -1, a port of 0 is written and -1 is not; with bound 0, a vp of 0 is left out too.
    if (value > bound)
        vbuf_append_json_int(buf, prefix, name, value);
}

// ---- "HTTP" and "HTTPS" -----------------------------------------------------------------

int http_gendata_mgp(vbuf_t *buf, const char *separator, int seplen, const connectorinfo_t *info,
                     const message_t *m)
{
    std::string sep(separator != nullptr ? separator : "", seplen > 0 ? (size_t)seplen : 0);
    const char *s = sep.c_str();
    if (info != nullptr) {
        append_pair_if(buf, "USERNAME", info->username.ptr, (int)info->username.len, s);
        append_pair_if(buf, "PASSWORD", info->password.ptr, (int)info->password.len, s);
    }
    vbuf_append(buf, "ID=");
    vbuf_appendurldata(buf, m->id != nullptr ? m->id : "");
    vbuf_append(buf, s);
    append_pair_if(buf, "SOURCEADDR", m->sourceaddr.ptr, (int)m->sourceaddr.len, s);
    append_pair_if(buf, "DESTADDR", m->destaddr.ptr, (int)m->destaddr.len, s);
    http_appendnondefault(buf, "SOURCEADDRTON", m->sourceaddr_ton, s, -1);
    http_appendnondefault(buf, "SOURCEADDRNPI", m->sourceaddr_npi, s, -1);
    http_appendnondefault(buf, "DESTADDRTON", m->destaddr_ton, s, -1);
    http_appendnondefault(buf, "DESTADDRNPI", m->destaddr_npi, s, -1);
    http_appendnondefault(buf, "DLR", m->dlr, s, 0);
    http_appendnondefault(buf, "PROTOCOLID", m->protocolid, s, 0);
    http_appendnondefault(buf, "VP", m->vp, s, 0);
    http_appendnondefault(buf, "DELTIME", (int64_t)m->deltime, s, -1);
    http_appendnondefault(buf, "MSGCLASS", m->msgclass, s, -1);
    http_appendnondefault(buf, "DCS", m->dcs, s, 0);
    http_appendnondefault(buf, "SOURCEPORT", m->sourceport, s, -1);
    http_appendnondefault(buf, "DESTPORT", m->destport, s, -1);
    http_appendnondefault(buf, "CONCATSMSREF", m->concatsmsref, s, -1);
    http_appendnondefault(buf, "CONCATSMSSEQ", m->concatsmsseq, s, -1);
    http_appendnondefault(buf, "CONCATSMSMAX", m->concatsmsmax, s, -1);
    // These pairs are written only for messages of type MGP_MSGTYPE_DLR. DLRID carries
    // messageid_in, while ID above is the id of this message itself, and a status of 0 is not
    // written.
    if (m->messagetype == MGP_MSGTYPE_DLR) {
        http_appendnondefault(buf, "MSGTYPE", MGP_MSGTYPE_DLR, s, -1);
        append_pair_if(buf, "DLRID", m->messageid_in.ptr, (int)m->messageid_in.len, s);
        http_appendnondefault(buf, "STATUS", m->status, s, 0);
    }
    for (int i = 0; i < mgp_oh_noptions(&m->oh); i++) {
        const auto *o = mgp_oh_at(&m->oh, i);
        if (usable_option(o))
            append_option_pair(buf, o, s);
    }
    http_appendnondefault(buf, "CHARCODE", m->charcode, s, 0);
    if (m->udh.len > 0) {
        vbuf_append(buf, "UDH=");
        vbuf_appendhex2(buf, m->udh.ptr, (int)m->udh.len);
        vbuf_append(buf, s);
    }
    if (m->message.len > 0) {
        vbuf_append(buf, "MESSAGE=");
        // 8-bit and UCS-2 content goes out as hex, two digits a byte, so the UCS-2 bytes 04 41
        // become 0441; text in other charsets is url-encoded. The UDH above is hex in every case.
        if (m->charcode == CHARCODE_8BIT || m->charcode == CHARCODE_UCS2)
            vbuf_appendhex2(buf, m->message.ptr, (int)m->message.len);
        else
            append_urlbuf(buf, &m->message);
        vbuf_append(buf, s);
    }
    // Every pair ends in the separator, so a query or form would end in &. With other separators
    // the last one is kept.
    if (sep == "&")
        vbuf_chop_all(buf, "&");
    return 0;
}

int http_gendata_mgp_all(int op, http_request_t *req, connectorthread_t *ct, QE *qe)
{
    connector_t *connector = ct->cc->connector;
    http_request_set_auth(req, connector, qe_rare(qe)->url);
    vbuf_t *target;
    // Operations 2 and 3 put the pairs into a form body, others into the query. Both ways share
    // http_gendata_mgp through target, and the query has to be opened before the first pair is
    // appended.
    if (op == 2 || op == 3) {
        req->nmethod = HTTP_METHOD_POST;
        req->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
        target = &req->data;
    } else {
        req->nmethod = HTTP_METHOD_GET;
        http_url_start_query(&req->url);
        target = &req->url;
    }
    unpacked_t u;
    int status = unpack(ct, qe, u.m);
    if (status != 0)
        return status;
    // Both buffers stay empty for a URL the message gave, and append_pair_if then writes neither
    // USERNAME nor PASSWORD, so these options of the connector are not put into a request to a
    // host the message chose.
    connectorinfo_t info{};
    vbuf_init0(&info.username);
    vbuf_init0(&info.password);
    if (!http_message_url(qe)) {
        int len = 0;
        const char *text = connector_option_get2(connector, MGP_KEY_USERNAME, &len);
        if (text != nullptr)
            vbuf_append2(&info.username, text, len);
        text = connector_option_get2(connector, MGP_KEY_PASSWORD, &len);
        if (text != nullptr)
            vbuf_append2(&info.password, text, len);
    }
    http_gendata_mgp(target, "&", 1, &info, u.m);
    vbuf_freeptr(&info.username);
    vbuf_freeptr(&info.password);
    http_pdudump(ct->cc, req, 0, 0);
    return 0;
}

// ---- "HTTP-JSON" ----------------------------------------------------------------------

int http_gendata_json(http_request_t *req, connectorthread_t *ct, QE *qe)
{
    connector_t *connector = ct->cc->connector;
    unpacked_t u;
    int status = unpack(ct, qe, u.m);
    if (status != 0)
        return status;
    const message_t *m = u.m;
    vbuf_t *b = &req->data;
    vbuf_appendbyte(b, '{');
    const char *id = m->id != nullptr ? m->id : "";
    vbuf_append_json_string(b, pfx(b), "id", id, (int)strlen(id));
    if (m->message.len > 0) {
        // The entry's own charcode option decides here, not m->charcode. 8-bit content is sent as
        // hex and marked with a charcode member, so the receiver can tell it from text.
        if (qe_option_getint(qe, MGP_KEY_CHARCODE, 0) == CHARCODE_8BIT) {
            vbuf_append_json_string(b, pfx(b), "charcode", "8bit", 4);
            vbuf_append_json_vbuf_hex(b, pfx(b), "message", &m->message);
        } else {
            // The connector's output encoding has already escaped the text for JSON.
            vbuf_append_json_vbuf_opaque(b, pfx(b), "message", &m->message);
        }
    }
    vbuf_append_json_vbuf(b, pfx(b), "udh", &m->udh);
    vbuf_append_json_vbuf(b, pfx(b), "sourceaddr", &m->sourceaddr);
    vbuf_append_json_int_if_larger_than(b, pfx(b), "sourceaddrton", m->sourceaddr_ton, 0);
    vbuf_append_json_int_if_larger_than(b, pfx(b), "sourceaddrnpi", m->sourceaddr_npi, 0);
    vbuf_append_json_vbuf(b, pfx(b), "destaddr", &m->destaddr);
    vbuf_append_json_int_if_larger_than(b, pfx(b), "destaddrton", m->destaddr_ton, 0);
    vbuf_append_json_int_if_larger_than(b, pfx(b), "destaddrnpi", m->destaddr_npi, 0);
    vbuf_append_json_int_if_larger_than(b, pfx(b), "msgclass", m->msgclass, -1);
    vbuf_append_json_int_if_larger_than(b, pfx(b), "vp", m->vp, 0);
    vbuf_append_json_int_if_larger_than(b, pfx(b), "dlr", m->dlr, 0);
    if (m->messagetype != MGP_MSGTYPE_NORMAL)
        vbuf_append_json_int(b, pfx(b), "msgtype", m->messagetype);
    if (m->messagetype == MGP_MSGTYPE_DLR) {
        vbuf_append_json_vbuf(b, pfx(b), "origid", &m->messageid_in);
        vbuf_append_json_int(b, pfx(b), "status", m->status);
    }
    vbuf_append_json_int_if_larger_than(b, pfx(b), "sourceport", m->sourceport, -1);
    vbuf_append_json_int_if_larger_than(b, pfx(b), "destport", m->destport, -1);
    vbuf_append_json_int_if_larger_than(b, pfx(b), "concatsmsref", m->concatsmsref, -1);
    vbuf_append_json_int_if_larger_than(b, pfx(b), "concatsmsseq", m->concatsmsseq, -1);
    vbuf_append_json_int_if_larger_than(b, pfx(b), "concatsmsmax", m->concatsmsmax, -1);
    for (int i = 0; i < mgp_oh_noptions(&m->oh); i++) {
        const auto *o = mgp_oh_at(&m->oh, i);
        if (!usable_option(o))
            continue;
        std::string name;
        const char *kw = keyword_of(o->key);
        if (kw != nullptr) {
            name = kw;
            // Upper case keeps option names apart from the lower-case members above, as JSON names
            // are case-sensitive. toupper is only defined for unsigned char values and EOF, hence
            // the cast.
            for (char &c : name)
                c = (char)toupper((unsigned char)c);
        } else {
            char hex[16];
            snprintf(hex, sizeof hex, "0X%X", (unsigned)o->key);
            name = hex;
        }
        int len = 0;
        const char *text = mgp_option_get2(o, &len);
        vbuf_append_json_string(b, pfx(b), name.c_str(), text, text != nullptr ? len : 0);
    }
    // Credentials enter the object only when xauth is 0 and the URL is not one the message gave.
    // Each is left out when empty.
    if (connector->xauth == 0 && !http_message_url(qe)) {
        int len = 0;
        const char *text = connector_option_get2(connector, MGP_KEY_USERNAME, &len);
        if (text != nullptr && len > 0)
            vbuf_append_json_string(b, pfx(b), "username", text, len);
        text = connector_option_get2(connector, MGP_KEY_PASSWORD, &len);
        if (text != nullptr && len > 0)
            vbuf_append_json_string(b, pfx(b), "password", text, len);
    }
    vbuf_append(b, " }");
    req->nmethod = HTTP_METHOD_POST;
    req->request_contenttype = HTTP_CONTENTTYPE_JSON;
    http_pdudump(ct->cc, req, 0, 0);
    return 0;
}

// ---- "HTTP-DYNAMIC" -------------------------------------------------------------------

namespace {

#define DYN_FLAG_UTF8 0x1
#define DYN_FLAG_HEX 0x2

// Flags accumulate, so {MESSAGE/utf8/hex} ends with both bits set, value 3. Names match without
// regard to case. An empty name, as in {ID/}, is ignored silently, an unknown one with a warning,
// and the field is then inserted without it.
void dyn_apply_encoding(connectorchild_t *cc, const std::string &name, int *flags)
{
    if (name.empty())
        return;
    if (strcasecmp(name.c_str(), "utf8") == 0)
        *flags |= DYN_FLAG_UTF8;
    else if (strcasecmp(name.c_str(), "hex") == 0)
        *flags |= DYN_FLAG_HEX;
    else
        CCLOG(cc, XLOG_WARNING, "%s: %s unknown encoding `%s'\n", "http_gendata_dynamic",
              cc_name(cc), name.c_str());
}

// Writes one field of the message in place of its placeholder. Field names must match exactly, in
// upper case; an unknown one is logged and adds nothing to the URL.
void dyn_insert(connectorchild_t *cc, vbuf_t *out, const std::string &name, int flags,
                const message_t *m)
{
    const void *value = nullptr;
    int len = 0;
    int charcode = CHARCODE_LATIN1;
    if (name == "ID") {
        value = m->id != nullptr ? m->id : "";
        len = (int)strlen((const char *)value);
    } else if (name == "MESSAGE") {
        value = m->message.ptr;
        len = (int)m->message.len;
        charcode = m->charcode;
    } else if (name == "SOURCEADDR") {
        value = m->sourceaddr.ptr;
        len = (int)m->sourceaddr.len;
    } else if (name == "DESTADDR") {
        value = m->destaddr.ptr;
        len = (int)m->destaddr.len;
    } else {
        CCLOG(cc, XLOG_WARNING, "%s: %s unknown field `%s'\n", "http_gendata_dynamic",
              cc_name(cc), name.c_str());
        return;
    }
    vbuf_t conv;
    vbuf_init0(&conv);
    // Conversion comes before the output form. The Latin-1 byte E9 becomes C3 A9 under utf8 and is
    // then url-encoded as %C3%A9, or written as the hex digits of the same two bytes. value now
    // points into conv, so conv may be freed only after the output.
    if ((flags & DYN_FLAG_UTF8) && len > 0) {
        xstrcharset2(value, len, charcode, CHARCODE_UTF8, &conv);
        value = conv.ptr;
        len = (int)conv.len;
    }
    if (len > 0) {
        if (flags & DYN_FLAG_HEX)
            vbuf_appendhex2(out, value, len);
        else
            vbuf_appendurldata2(out, value, len);
    }
    vbuf_freeptr(&conv);
}

} // namespace

int http_gendata_dynamic(http_request_t *req, connectorthread_t *ct, QE *qe)
{
    connectorchild_t *cc = ct->cc;
    // The entry's own operation overrides the connector's; it is used only in the default case of
    // the switch at the end.
    int op = qe_option_getint(qe, MGP_KEY_SMSCOP, (int)cc->connector->smscop);
    unpacked_t u;
    int status = unpack(ct, qe, u.m);
    if (status != 0)
        return status;
    // The template is read once, byte by byte. In t={MESSAGE/utf8}&to={DESTADDR} the text outside
    // braces is copied, a name is collected up to / or }, and each encoding up to the next / or }.
    // A backslash makes the next byte plain text, so \{ gives a literal brace; inside braces a
    // backslash has no such role. The result goes to a separate buffer because t still points into
    // req->url.
    enum { PLAIN, ESCAPED, NAME, ENCODING } state = PLAIN;
    std::string name, encoding;
    int flags = 0;
    vbuf_t out;
    vbuf_init0(&out);
    const unsigned char *t = req->url.ptr;
    for (uint32_t i = 0; t != nullptr && i < req->url.len; i++) {
        unsigned char c = t[i];
        switch (state) {
        case PLAIN:
            if (c == '\\') {
                state = ESCAPED;
            } else if (c == '{') {
                name.clear();
                encoding.clear();
                flags = 0;
                state = NAME;
            } else {
                vbuf_appendbyte(&out, c);
            }
            break;
        case ESCAPED:
            vbuf_appendbyte(&out, c);
            state = PLAIN;
            break;
        case NAME:
            if (c == '/') {
                encoding.clear();
                state = ENCODING;
            } else if (c == '}') {
                dyn_insert(cc, &out, name, flags, u.m);
                state = PLAIN;
            } else {
                name += (char)c;
            }
            break;
        case ENCODING:
            if (c == '/') {
                dyn_apply_encoding(cc, encoding, &flags);
                encoding.clear();
            } else if (c == '}') {
                dyn_apply_encoding(cc, encoding, &flags);
                dyn_insert(cc, &out, name, flags, u.m);
                state = PLAIN;
            } else {
                encoding += (char)c;
            }
            break;
        }
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s url `%s' => `%s'\n", __func__, cc_name(cc),
          secret_mask(vbuf_notnull(&req->url)).c_str(), secret_mask(vbuf_notnull(&out)).c_str());
    // The template is replaced only now that reading is finished. Inserted values are not scanned
    // again, so a brace in a message cannot act as a placeholder.
    vbuf_truncateat(&req->url, req->url.ptr);
    vbuf_appendbuf(&req->url, &out);
    vbuf_freeptr(&out);
    switch (cc->connector->subprotocol) {
    case SUBPROTOCOL_SYNIVERSE_HLR:
        // The lookup services take a plain GET; Syniverse without credentials, Tyntec with
        // the connector's own (never those of an entry's URL, and none to a URL a message
        // gave) and asking for JSON.
        req->nmethod = HTTP_METHOD_GET;
        break;
    case SUBPROTOCOL_TYNTEC_HLR:
        req->nmethod = HTTP_METHOD_GET;
        if (!http_message_url(qe))
            http_request_set_auth(req, cc->connector, nullptr);
        vbuf_append(&req->request_headers, "Accept: application/json\r\n");
        break;
    default:
        // Only here do the operation and the URL's own login count: 2 and 3 post, anything else is
        // a GET, and the filled URL carries the fields in both cases.
        req->nmethod = op == 2 || op == 3 ? HTTP_METHOD_POST : HTTP_METHOD_GET;
        http_request_set_auth(req, cc->connector, qe_rare(qe)->url);
        break;
    }
    http_pdudump(cc, req, 0, 0);
    return 0;
}
