// The MIME writer: a tree of parts written as one MIME entity into a header text and a
// body text. A connector instance selects the forms of MM7, PAP (with its PPG variant) and
// CMGPAP peers; without one the output is plain MIME.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/ssl.h"
#include "runtime/vbufappend.h"
#include "runtime/xstring.h"
#include "web/mime.h"
#include "web/mms.h"
#include "web/rfc822.h"

static const char *mime_notnull(const char *s) { return s != nullptr ? s : "(null)"; }

static bool mime_prefixcase(const char *s, const char *prefix)
{
    return s != nullptr && strncasecmp(s, prefix, strlen(prefix)) == 0;
}

static bool mime_equalcase(const char *s, const char *t)
{
    return s != nullptr && strcasecmp(s, t) == 0;
}

// Appends a value that goes between double quotes or ends a header line: a quote or a
// line break inside it would end the value or the header early, so those bytes are left
// out.
static void mime_appendsafe(vbuf_t *buf, const char *value)
{
    if (value == nullptr)
        return;
    const char *p = value;
    while (*p != 0) {
        size_t n = strcspn(p, "\"\r\n");
        vbuf_append2(buf, p, (int)n);
        p += n;
        if (*p != 0)
            p++;
    }
}

// The boundary of the current depth: the base boundary, "." and the depth.
static void mime_append_boundary(vbuf_t *buf, const mimeinfo_t *info)
{
    vbuf_appendbuf(buf, info->boundary);
    vbuf_appendbyte(buf, '.');
    vbuf_appendint(buf, info->level);
}

static void mime_addheader(vbuf_t *buf, const rfc822_headerfield_t *field)
{
    vbuf_appendbuf(buf, &field->key);
    vbuf_append(buf, ": ");
    vbuf_appendbuf(buf, &field->value);
    vbuf_append(buf, "\r\n");
}

// "Content-Id: <id>" and its line end; an id that already has its angle brackets keeps
// them without a second pair.
static void mime_addcontentid(vbuf_t *buf, const char *id)
{
    if (id == nullptr)
        return;
    size_t len = strlen(id);
    bool bracketed = len >= 2 && id[0] == '<' && id[len - 1] == '>';
    vbuf_append(buf, bracketed ? "Content-Id: " : "Content-Id: <");
    mime_appendsafe(buf, id);
    vbuf_append(buf, bracketed ? "\r\n" : ">\r\n");
}

// A parameter value as a quoted string (RFC 2045, RFC 5322 3.2.4): a backslash and a quote
// are escaped, so that a value ending in a backslash does not swallow the next parameter;
// line breaks, which would end the header, are left out.
static void mime_addparam(vbuf_t *buf, const char *name, const char *value)
{
    if (value == nullptr)
        return;
    vbuf_append(buf, name);
    vbuf_appendbyte(buf, '"');
    for (const char *p = value; *p != 0; p++) {
        if (*p == '\r' || *p == '\n')
            continue;
        if (*p == '"' || *p == '\\')
            vbuf_appendbyte(buf, '\\');
        vbuf_appendbyte(buf, (unsigned char)*p);
    }
    vbuf_appendbyte(buf, '"');
}

// Whether len bytes are text that 7bit carries as it is (RFC 2045 2.7): no NUL, nothing above
// 0x7F, CR only before LF, lines of at most 998 bytes.
static bool mime_is7bit(const char *data, int len)
{
    int line = 0;
    for (int i = 0; i < len; i++) {
        unsigned char c = (unsigned char)data[i];
        if (c == 0 || c >= 0x80 || (c == '\r' && (i + 1 >= len || data[i + 1] != '\n')))
            return false;
        line = c == '\n' ? 0 : line + 1;
        if (line > 998)
            return false;
    }
    return true;
}

// Header lines of a part that the writer writes itself: a copy of the part's own would
// come first and win on reading.
static bool mime_ownheader(const rfc822_headerfield_t *field)
{
    static const char *const own[] = {"content-type", "content-transfer-encoding", "content-id",
                                      "content-disposition", "content-location",
                                      "mime-version"};
    const char *name = vbuf_notnull(&field->key);
    for (const char *o : own)
        if (strcasecmp(name, o) == 0)
            return true;
    return false;
}

static const connector_t *mime_connector(const mimeinfo_t *info)
{
    return info->cc != nullptr ? info->cc->connector : nullptr;
}

// The transfer encoding of a leaf.
// A text in a declared charset keeps its bytes: 7bit when they are 7-bit text, else base64,
// which carries any bytes (UTF-16 too) unchanged.
static mime_encoding_t mime_choose_encoding(const connector_t *conn, const char *type, bool utf8,
                                            bool declared, bool sevenbit)
{
    int protocol = conn != nullptr ? conn->protocol : PROTOCOL_NONE;
    if (protocol == PROTOCOL_PAP && conn->subprotocol == SUBPROTOCOL_PPG)
        return ENCODING_NONE;
    if (protocol == PROTOCOL_CMGPAP)
        return mime_prefixcase(type, "image/") ? ENCODING_BINARY : ENCODING_NONE;
    if (type == nullptr)
        return ENCODING_BASE64;
    if (declared && !sevenbit)
        return ENCODING_BASE64;
    bool textual = mime_prefixcase(type, "text/") || mime_equalcase(type, "application/smil");
    if (protocol == PROTOCOL_MM7) {
        // 7bit only for 7-bit bytes: 8-bit text labelled 7bit is read as garbage.
        if (mime_equalcase(type, "text/plain"))
            return utf8 || !sevenbit ? ENCODING_QP : ENCODING_7BIT;
        if (textual)
            return ENCODING_BINARY;
    } else if (textual) {
        return ENCODING_QP;
    }
    if (mime_equalcase(type, "application/xml"))
        return ENCODING_QP;
    return ENCODING_BASE64;
}

// A buffer grows by its chunk; letting the chunk grow with the text keeps a document of
// many or large parts from being copied whole again and again as it grows.
static void mime_growable(vbuf_t *buf)
{
    if (buf != nullptr && buf->chunksize < buf->len)
        buf->chunksize = buf->len;
}

static void mime_encodechild(void *part, void *info)
{
    mime_encodepart((mimepart_t *)part, (mimeinfo_t *)info);
}

// A leaf from its Content-Type parameters on: the rest of its header and its content.
static void mime_encodeleaf(mimepart_t *part, mimeinfo_t *info, bool utf8, bool declared)
{
    const connector_t *conn = mime_connector(info);
    int protocol = conn != nullptr ? conn->protocol : PROTOCOL_NONE;
    bool ppg = protocol == PROTOCOL_PAP && conn->subprotocol == SUBPROTOCOL_PPG;
    const char *type = part->content_type;
    vbuf_t *out = info->vbuf;

    if (!ppg) {
        if (mime_prefixcase(type, "application/") && !mime_equalcase(type, "application/xml")) {
            vbuf_append(out, "\r\nContent-Disposition: attachment");
        } else if (protocol == PROTOCOL_CMGPAP) {
            vbuf_append(out, "\r\nContent-Disposition: inline");
            mime_addparam(out, "; filename=", part->name);
        }
    }
    const vbuf_t *content = part->body;
    vbuf_t converted;
    vbuf_init0(&converted);
    if (utf8 && content != nullptr) {
        xstrcharset2(vbuf_notnull(content), vbuf_length(content), CHARCODE_LATIN1, CHARCODE_UTF8,
                     &converted);
        content = &converted;
    }
    const char *data = vbuf_notnull(content);
    int datalen = vbuf_length(content);
    mime_encoding_t encoding =
        mime_choose_encoding(conn, type, utf8, declared, mime_is7bit(data, datalen));

    switch (encoding) {
    case ENCODING_QP: {
        vbuf_append(out, "\r\nContent-Transfer-Encoding: quoted-printable\r\n");
        mime_addcontentid(out, part->id);
        vbuf_append(out, "\r\n");
        uint32_t before = out->len;
        xtoqp(data, datalen, out);
        // The encoder's closing soft break would join the text to the delimiter's line end.
        while (out->len > before && out->ptr[out->len - 1] == '=') {
            out->len--;
            out->ptr[out->len] = 0;
        }
        break;
    }
    case ENCODING_BASE64:
        vbuf_append(out, "\r\nContent-Transfer-Encoding: base64\r\n");
        mime_addcontentid(out, part->id);
        vbuf_append(out, "\r\n");
        xsto64(data, datalen, out);
        break;
    case ENCODING_7BIT:
        vbuf_append(out, "\r\nContent-Transfer-Encoding: 7bit\r\n");
        mime_addcontentid(out, part->id);
        vbuf_append(out, "\r\n");
        vbuf_append2(out, data, datalen);
        break;
    case ENCODING_BINARY:
        vbuf_append(out, "\r\nContent-Transfer-Encoding: binary\r\n");
        mime_addcontentid(out, part->id);
        vbuf_append(out, "\r\n");
        vbuf_append2(out, data, datalen);
        break;
    case ENCODING_NONE:
        vbuf_append(out, "\r\n");
        mime_addcontentid(out, part->id);
        vbuf_append(out, "\r\n");
        vbuf_append2(out, data, datalen);
        break;
    }
    vbuf_freeptr(&converted);
}

void mime_encodepart(mimepart_t *part, mimeinfo_t *info)
{
    static const char fn[] = "mime_encodepart";
    if (part == nullptr || info == nullptr)
        return;
    const connector_t *conn = mime_connector(info);
    int protocol = conn != nullptr ? conn->protocol : PROTOCOL_NONE;
    bool mm7 = protocol == PROTOCOL_MM7;
    xlog(XLOG_DEBUG, "%s: Level=%d, found name=%s/%s, type=%s, subparts=%s, body=%s\n", fn,
         info->level, mime_notnull(part->id), mime_notnull(part->name),
         mime_notnull(part->content_type), part->parts != nullptr ? "yes" : "no",
         part->body != nullptr ? "yes" : "no");

    mime_growable(info->headers);
    mime_growable(info->vbuf);
    if (info->level > 0) {
        vbuf_append(info->headers, "\r\n--");
        mime_append_boundary(info->headers, info);
        vbuf_append(info->headers, "\r\n");
    }
    for (int i = 0; i < pbuf_size(part->headers); i++) {
        const rfc822_headerfield_t *field = (const rfc822_headerfield_t *)pbuf_getat(part->headers, i);
        if (field != nullptr && !mime_ownheader(field))
            mime_addheader(info->headers, field);
    }

    vbuf_t *hb = info->headers;
    bool utf8 = false;
    bool declared = part->parts == nullptr && part->charsetname != nullptr &&
                    part->charsetname[0] != 0 && mime_prefixcase(part->content_type, "text/");
    vbuf_append(hb, "Content-Type: ");
    if (part->parts != nullptr) {
        if (part->content_type != nullptr)
            vbuf_append(hb, part->content_type);
        else
            vbuf_append(hb, part->related_start != nullptr ? "multipart/related" : "multipart/mixed");
        vbuf_append(hb, "; boundary=\"");
        info->level++;
        mime_append_boundary(hb, info);
        vbuf_appendbyte(hb, '"');
    } else if (declared) {
        // A text in its own charset keeps it: no conversion, the label says what it is.
        vbuf_append(hb, part->content_type);
        mime_addparam(hb, "; charset=", part->charsetname);
    } else if (part->content_type != nullptr) {
        vbuf_append(hb, part->content_type);
        if (mm7 && (mime_equalcase(part->content_type, "text/xml") ||
                    (mime_equalcase(part->content_type, "text/plain") &&
                     conn->mms_charcode == CHARCODE_UTF8))) {
            vbuf_append(hb, "; charset=UTF-8");
            utf8 = true;
        }
    } else {
        vbuf_append(hb, "text/plain");
        if (conn != nullptr) {
            CCLOG(info->cc, XLOG_DEBUG2, "%s: %s Using charset %d for text/plain\n", fn,
                  info->cc->nameno, conn->mms_charcode);
            if (conn->mms_charcode == CHARCODE_UTF8) {
                vbuf_append(hb, "; charset=UTF-8");
                utf8 = true;
            }
        }
    }
    mime_addparam(hb, "; name=", part->name);
    mime_addparam(hb, "; type=", part->related_type);
    mime_addparam(hb, "; start=", part->related_start);

    if (mm7 && part->parts == nullptr && part->id == nullptr) {
        // MM7 refers to every part by its content id; one made up here stays on the part.
        // Made before the Content-Location line, which falls back to it.
        if (part->name != nullptr) {
            part->id = xstrdup(part->name);
        } else {
            char buf[32];
            snprintf(buf, sizeof(buf), "0x%" PRIxPTR, (uintptr_t)part);
            part->id = xstrdup(buf);
        }
    }
    if (mm7 && mime_equalcase(part->content_type, "text/plain")) {
        vbuf_append(hb, "\r\nContent-Location: ");
        mime_appendsafe(hb, part->name != nullptr ? part->name : part->id);
    }

    if (part->parts == nullptr) {
        mime_encodeleaf(part, info, utf8, declared);
        return;
    }
    if (info->level == 1) {
        vbuf_append(hb, "\r\n");
        info->headers = info->vbuf;
    } else if (mm7) {
        vbuf_append(hb, "\r\nContent-Transfer-Encoding: binary\r\n");
        mime_addcontentid(hb, part->id);
    } else {
        vbuf_append(hb, "\r\n");
    }
    pbuf_foreach(part->parts, mime_encodechild, info);
    vbuf_append(info->vbuf, "\r\n--");
    mime_append_boundary(info->vbuf, info);
    vbuf_append(info->vbuf, "--\r\n");
    info->level--;
}

void mms_set_boundary(vbuf_t *boundary, const char *defaultboundary)
{
    if (boundary == nullptr)
        return;
    vbuf_init(boundary);
    if (defaultboundary != nullptr && defaultboundary[0] != 0) {
        vbuf_append(boundary, defaultboundary);
        return;
    }
    char buf[64];
    snprintf(buf, sizeof(buf), "Vesk.%ld_%" PRIu64, (long)getpid(), ssl_random());
    vbuf_append(boundary, buf);
}

void mms_encodemime(vbuf_t *out, mms_t *mms, const char *defaultboundary)
{
    static const char fn[] = "mms_encodemime";
    if (out == nullptr || mms == nullptr)
        return;
    vbuf_t boundary;
    vbuf_init3(&boundary, 80, 0);
    mms_set_boundary(&boundary, defaultboundary);

    mimepart_t *smil = mime_findsmil(mms->body.parts);
    mimepart_t top;
    memset(&top, 0, sizeof(top));
    if (smil != nullptr) {
        top.related_type = xstrdup("application/smil");
        top.related_start = xstrdup(smil->name);
    }
    // The children are borrowed. A record without parts still gets a container (with no
    // children): a leaf's header could not be joined to its body with the empty line.
    pbuf_t noparts;
    pbuf_init(&noparts, 1, 1, PBUF_NOFREE);
    top.parts = mms->body.parts != nullptr ? mms->body.parts : &noparts;

    vbuf_t *headers = vbuf_create(1024, 1024);
    vbuf_t *body = vbuf_create(1024, 1024);
    mimeinfo_t info;
    info.level = 0;
    info.headers = headers;
    info.vbuf = body;
    info.boundary = &boundary;
    info.cc = nullptr;
    mime_encodepart(&top, &info);
    xlog(XLOG_DEBUG2, "%s: Found %d parts\n", fn, pbuf_size(top.parts));
    xlog(XLOG_DEBUG2, "%s: Got headers:\n%s\n", fn, vbuf_notnull(headers));
    xlog(XLOG_DEBUG2, "%s: Got data:\n%.1024s\n", fn, vbuf_notnull(body));

    vbuf_appendbuf(out, headers);
    vbuf_append(out, "\r\n");
    vbuf_appendbuf(out, body);

    vbuf_destroy(headers);
    vbuf_destroy(body);
    kax_free(top.related_type);
    kax_free(top.related_start);
    pbuf_destroy(&noparts);
    vbuf_freeptr(&boundary);
}
