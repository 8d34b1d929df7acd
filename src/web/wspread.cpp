// The WAP push reader: a WSP Push PDU with a WBXML body read back into a document tree,
// and the tree written as an XML document. The bytes come from outside, so every length,
// index and string is checked against the end of the input and nesting is limited; the
// dump escapes everything it writes, so that it is always well-formed XML.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "web/wbxml.h"
#include "web/wsp.h"

// Turns a binary push PDU into a wsp_t and writes its tree as XML text. wsp_parse reads the PDU
// header, sets the content type and hands the bytes after the headers to wbxml_parse, which picks
// a token table and lets read_element build the nodes by recursion. The readers share one cursor
// and move it past what they took, so their calls must follow the byte order of the input. The
// current tag and attribute pages in wsp_parseinfo_t are shared by the whole document in the same
// way. wsp_dump works from a finished tree and only appends to its output buffer.
#define WBXML_SWITCH_PAGE 0x00
#define WBXML_END 0x01
#define WBXML_ENTITY 0x02
#define WBXML_STR_I 0x03
#define WBXML_LITERAL 0x04
#define WBXML_OPAQUE 0xC3
// The two top bits of a tag byte are flags and the low six are the tag's code: 0xC5 is tag 5 with
// attributes and content, 0x45 is tag 5 with content only.
#define WBXML_TAG_ATTRS 0x80
#define WBXML_TAG_CONTENT 0x40
#define WSP_PDU_PUSH 0x06

namespace {

// The next byte to read and the first byte past the input. p never passes end, so end - p is the
// number of bytes left.
struct cursor_t {
    const unsigned char *p;
    const unsigned char *end;
};

// A NUL-terminated string at the cursor, which moves past its NUL; -1 when the NUL is
// missing before the end.
int read_cstring(cursor_t *c, vbuf_t *out)
{
    const unsigned char *nul =
        (const unsigned char *)memchr(c->p, 0, (size_t)(c->end - c->p));
    if (nul == nullptr)
        return -1;
    // Appended rather than assigned: a value or body sent in several pieces grows in document
    // order.
    vbuf_append2(out, c->p, (int)(nul - c->p));
    c->p = nul + 1;
    return 0;
}

// Opaque data, its length checked against the end; each byte as two digits (one per half).
int read_opaque(cursor_t *c, vbuf_t *out, bool as_digits)
{
    int64_t n = wap_decode_varint(&c->p, c->end);
    // The length is compared with the bytes left instead of being added to p, so a huge length
    // cannot form a pointer beyond the input.
    if (n < 0 || n > c->end - c->p)
        return -1;
    static const char digits[] = "0123456789ABCDEF";
    for (int64_t i = 0; i < n; i++) {
        unsigned char b = c->p[i];
        if (as_digits) {
            // The high half goes first: the bytes 0x20 0x05 become the text 2005.
            vbuf_appendbyte(out, digits[b >> 4]);
            vbuf_appendbyte(out, digits[b & 0x0F]);
        } else {
            vbuf_appendbyte(out, b);
        }
    }
    c->p += n;
    return 0;
}

int unsupported(int token)
{
    xlog(XLOG_WARNING, "%s: unsupported token %d\n", "wbxml_parse", token);
    return -1;
}

// A value token: the compiler writes them without switching pages, so one that the
// current attribute page lacks is taken from the page that has it.
const char *value_text(const wbxml_symboltable_t *table, int page, int byte)
{
    for (const wbxml_token_t &e : table->values)
        if (e.token == WBXML_TOKEN(page, byte))
            return e.name.c_str();
    // The first entry in table order with the same byte wins, whatever page it belongs to. This
    // runs only after the exact match failed, so the current page has priority.
    for (const wbxml_token_t &e : table->values)
        if (WBXML_TOKEN_BYTE(e.token) == byte)
            return e.name.c_str();
    return wbxml_findvalue(table, WBXML_TOKEN(page, byte));
}

// Reads attributes up to and including their END byte. A start token opens an attribute; the
// strings, opaque data and value tokens that follow are appended to its value. On -1 the
// attributes read so far stay on the node, which the caller frees.
int read_attributes(wsp_parseinfo_t *st, cursor_t *c, node_t *node)
{
    attribute_t *cur = nullptr;
    for (;;) {
        if (c->p >= c->end)
            return -1;
        int b = *c->p++;
        if (b == WBXML_END)
            return 0;
        if (b == WBXML_SWITCH_PAGE) {
            if (c->p >= c->end)
                return -1;
            // Kept in st and not in a local, so the page stays in force for the attributes of
            // later elements until the next switch.
            st->attribspace = *c->p++;
            continue;
        }
        if (b == WBXML_ENTITY || b == WBXML_LITERAL)
            return unsupported(b);
        // Bytes from 0x80 up are value tokens, lower ones start an attribute. OPAQUE (0xC3) has
        // the high bit too, so it is tested before the value table is asked.
        if (b == WBXML_STR_I || b == WBXML_OPAQUE || b >= 0x80) {
            // A value ahead of the first attribute start has nothing to belong to, so the document
            // is refused.
            if (cur == nullptr)
                return unsupported(b);
            if (b == WBXML_STR_I) {
                if (read_cstring(c, &cur->value) != 0)
                    return -1;
            } else if (b == WBXML_OPAQUE) {
                if (read_opaque(c, &cur->value, true) != 0)
                    return -1;
            } else {
                const char *text = value_text(st->table, st->attribspace, b);
                if (text == nullptr)
                    return unsupported(b);
                vbuf_append(&cur->value, text);
            }
            continue;
        }
        const wbxml_attribute_token_t *a = wbxml_findattrib(st->table, st->attribspace, b);
        if (a == nullptr)
            return unsupported(b);
        // A start token can stand for a name and the beginning of its value. The prefix is stored
        // first, and the pieces that follow complete it.
        cur = new attribute_t;
        vbuf_init0(&cur->name);
        vbuf_init0(&cur->value);
        vbuf_append2(&cur->name, a->name.data(), (int)a->name.size());
        vbuf_append2(&cur->value, a->prefix.data(), (int)a->prefix.size());
        // Attached at once, so that the attribute hangs on the node whatever fails later; cur only
        // points to it for the pieces still to come.
        node->attributes.push_back(cur);
    }
}

// Reads one element and its subtree, starting at the tag byte. The caller owns the node returned.
// Truncated input, an unknown tag, bad content or too deep nesting gives nullptr, and that result
// passes up through every open level, so one bad element fails the whole document.
node_t *read_element(wsp_parseinfo_t *st, cursor_t *c, int depth)
{
    // The root has depth 0. Each level of nesting takes a stack frame, and the input decides how
    // deep it goes, hence the limit before anything is read.
    if (depth >= WBXML_MAXDEPTH) {
        xlog(XLOG_WARNING, "%s: elements nested deeper than %d\n", "wbxml_parse",
             WBXML_MAXDEPTH);
        return nullptr;
    }
    if (c->p >= c->end)
        return nullptr;
    int b = *c->p++;
    const char *name = wbxml_findtagname(st->table, st->tagspace, b & 0x3F);
    if (name == nullptr)
        return nullptr;
    node_t *node = wsp_node_create();
    vbuf_append(&node->name, name);
    // Attributes precede the content in the stream, so they must be consumed before the content
    // loop looks at the next byte.
    if ((b & WBXML_TAG_ATTRS) != 0 && read_attributes(st, c, node) != 0) {
        wsp_node_free(node);
        return nullptr;
    }
    // Without the content flag no END follows. Going on to look for one would take bytes that
    // belong to the parent.
    if ((b & WBXML_TAG_CONTENT) == 0)
        return node;
    for (;;) {
        if (c->p >= c->end)
            break;
        // Only a look ahead: a byte that matches none of the tokens below is a child's tag, and
        // read_element must still find it at the cursor.
        int t = *c->p;
        if (t == WBXML_END) {
            c->p++;
            return node;
        }
        if (t == WBXML_STR_I) {
            c->p++;
            // All text of an element collects in body, whatever children stand between the pieces.
            if (read_cstring(c, &node->body) != 0)
                break;
        } else if (t == WBXML_OPAQUE) {
            c->p++;
            if (read_opaque(c, &node->body, false) != 0)
                break;
        } else if (t == WBXML_SWITCH_PAGE) {
            c->p++;
            if (c->p >= c->end)
                break;
            // A switch made inside a child still holds when its parent goes on reading, because
            // the page belongs to the document and not to the element.
            st->tagspace = *c->p++;
        } else {
            node_t *child = read_element(st, c, depth + 1);
            if (child == nullptr)
                break;
            node->children.push_back(child);
        }
    }
    // Reached by each break above, including the end of input before the element's END.
    wsp_node_free(node);
    return nullptr;
}

// ---- Dump ----

void put_utf8_replacement(vbuf_t *out) { vbuf_append(out, "\xEF\xBF\xBD"); }

// The length of the well-formed UTF-8 sequence of a character allowed in XML at s, or 0.
int xml_char_length(const unsigned char *s, const unsigned char *end)
{
    unsigned char b = s[0];
    if (b < 0x80)
        return (b >= 0x20 || b == '\t' || b == '\n' || b == '\r') ? 1 : 0;
    int n;
    uint32_t cp;
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and bytes from 0xF5 up would lie
    // beyond U+10FFFF, so neither is accepted as a first byte.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    // Tested before the following bytes are read; a sequence cut off by the end counts as
    // malformed.
    if (end - s < n)
        return 0;
    for (int i = 1; i < n; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        // Each following byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = cp << 6 | (s[i] & 0x3F);
    }
    // Two-byte forms need no test here, as first bytes from 0xC2 already give at least 0x80.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0; // overlong or beyond Unicode
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
        return 0; // not characters XML allows
    return n;
}

// Text as XML character data (in_attr: inside a double-quoted attribute value). Bytes
// that are not characters XML allows become U+FFFD.
void put_escaped(vbuf_t *out, const vbuf_t *text, bool in_attr)
{
    const unsigned char *s = (const unsigned char *)vbuf_notnull(text);
    const unsigned char *end = s + vbuf_length(text);
    while (s < end) {
        int n = xml_char_length(s, end);
        // A bad sequence costs one byte, not the length it claims, so a good character after it
        // survives: E2 41 gives U+FFFD and then A.
        if (n == 0) {
            put_utf8_replacement(out);
            s++;
            continue;
        }
        // The first byte of a longer sequence is at least 0xC2 and matches no case, so such
        // characters are copied whole by the default branch.
        switch (*s) {
        case '&':
            vbuf_append(out, "&amp;");
            break;
        case '<':
            vbuf_append(out, "&lt;");
            break;
        case '>':
            vbuf_append(out, "&gt;");
            break;
        case '"':
            vbuf_append(out, in_attr ? "&quot;" : "\"");
            break;
        case '\r':
            // XML readers turn a bare carriage return into a line feed, so it is written as a
            // reference in text as well as in attributes.
            vbuf_append(out, "&#13;");
            break;
        case '\t':
        case '\n':
            // Attribute values are normalised to blanks by readers; keep them as written.
            vbuf_append(out, in_attr ? (*s == '\t' ? "&#9;" : "&#10;") : (*s == '\t' ? "\t" : "\n"));
            break;
        default:
            vbuf_append2(out, s, n);
        }
        s += n;
    }
}

// A name as an XML name: characters other than ASCII letters, digits, '-', '.', '_' and
// ':' become '_', and one that cannot start a name gets '_' in front.
void put_name(vbuf_t *out, const vbuf_t *name)
{
    const unsigned char *s = (const unsigned char *)vbuf_notnull(name);
    int len = vbuf_length(name);
    // The length is tested first, so s[0] is read only when there is one. An empty name becomes
    // "_" and "1a" becomes "_1a".
    if (len == 0 || !(isalpha(s[0]) || s[0] == '_' || s[0] == ':'))
        vbuf_appendbyte(out, '_');
    for (int i = 0; i < len; i++) {
        unsigned char ch = s[i];
        bool ok = ch < 0x80 && (isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == ':');
        vbuf_appendbyte(out, ok ? ch : '_');
    }
}

// A public identifier literal may hold only these characters; others become '?'.
void put_pubid(vbuf_t *out, const vbuf_t *id)
{
    static const char allowed[] = " \r\n-'()+,./:=?;!*#@$_%";
    const unsigned char *s = (const unsigned char *)vbuf_notnull(id);
    for (int i = 0; i < vbuf_length(id); i++) {
        unsigned char ch = s[i];
        // strchr also finds the NUL that ends its string, so without the test for 0 a NUL byte
        // would pass as allowed.
        bool ok = ch < 0x80 && (isalnum(ch) || (ch != 0 && strchr(allowed, ch) != nullptr));
        vbuf_appendbyte(out, ok ? ch : '?');
    }
}

std::string str_of(const vbuf_t *b) { return std::string(vbuf_notnull(b), (size_t)vbuf_length(b)); }

// Writes start tag, body, children and end tag, recursing for the children. Both tags go through
// put_name, so they match even where characters were replaced.
void dump_node(vbuf_t *out, const node_t *node)
{
    if (vbuf_length(&node->name) == 0) {
        // A text node of a parsed XML document.
        put_escaped(out, &node->body, false);
        return;
    }
    vbuf_appendbyte(out, '<');
    put_name(out, &node->name);
    std::vector<std::string> written;
    for (const attribute_t *a : node->attributes) {
        // WBXML may repeat an attribute; XML may not, so only the first is written.
        vbuf_t name;
        vbuf_init0(&name);
        put_name(&name, &a->name);
        std::string n = str_of(&name);
        vbuf_freeptr(&name);
        // Names are compared as written, not as read: "a b" and "a_b" both come out as a_b and
        // would otherwise repeat an attribute.
        if (std::find(written.begin(), written.end(), n) != written.end())
            continue;
        written.push_back(n);
        vbuf_appendbyte(out, ' ');
        vbuf_append2(out, n.data(), (int)n.size());
        vbuf_append(out, "=\"");
        put_escaped(out, &a->value, true);
        vbuf_appendbyte(out, '"');
    }
    if (node->children.empty() && vbuf_length(&node->body) == 0) {
        vbuf_append(out, "/>\n");
        return;
    }
    vbuf_appendbyte(out, '>');
    // The line break is added only when there is no text, so that no blank is put in front of an
    // element's own text.
    if (vbuf_length(&node->body) > 0)
        put_escaped(out, &node->body, false);
    else
        vbuf_appendbyte(out, '\n');
    for (const node_t *child : node->children)
        dump_node(out, child);
    vbuf_append(out, "</");
    put_name(out, &node->name);
    vbuf_append(out, ">\n");
}

// Where the WAP Forum keeps the DTD of the document type.
void put_dtd_location(vbuf_t *out, const wsp_t *wsp)
{
    static const struct {
        const char *publicid;
        const char *dtd;
    } known[] = {
        {"-//WAPFORUM//DTD SI 1.0//EN", "si"},
        {"-//WAPFORUM//DTD SL 1.0//EN", "sl"},
        {"-//WAPFORUM//DTD PROV 1.0//EN", "prov"},
    };
    vbuf_append(out, "http://www.wapforum.org/DTD/");
    for (const auto &k : known) {
        if (vbuf_strcmp(&wsp->publicid, k.publicid) == 0) {
            vbuf_append(out, k.dtd);
            vbuf_append(out, ".dtd");
            return;
        }
    }
    // An unknown type is named after the root element. put_name lets no quote through, which would
    // end the literal early.
    put_name(out, &wsp->tree->name);
    vbuf_append(out, ".dtd");
}

} // namespace

// Reads the document header (version, public id, charset, string table), then the root element. st
// must come with wsp set and an empty stringtable, since indexes count from its start. *result
// stays -1 until a whole tree is stored; the charset and public id may already be set in wsp after
// a failure.
void wbxml_parse(wsp_parseinfo_t *st, const unsigned char *data, int len, int *result)
{
    *result = -1;
    // Five bytes is the least possible: one each for the version, public id, charset, table length
    // and root tag.
    if (data == nullptr || len < 5)
        return;
    cursor_t c = {data, data + len};
    c.p++; // version
    int64_t publicid = wap_decode_varint(&c.p, c.end);
    int64_t index = 0;
    // A public id of 0 means that the identifier is a string in the string table, and its index
    // follows.
    if (publicid == 0)
        index = wap_decode_varint(&c.p, c.end);
    int64_t charset = wap_decode_varint(&c.p, c.end);
    // A charset that failed to decode makes stlen -1, so the check below refuses both cases.
    int64_t stlen = charset < 0 ? -1 : wap_decode_varint(&c.p, c.end);
    if (publicid < 0 || index < 0 || stlen < 0 || stlen > c.end - c.p)
        return;
    st->charset = (int)charset;
    st->wsp->charset = (int)charset;
    vbuf_append2(&st->stringtable, c.p, (int)stlen);
    c.p += stlen;

    if (publicid == 0) {
        // The index must name a byte inside the table; with an empty table every index is refused.
        if (index >= stlen)
            return;
        const char *s = vbuf_notnull(&st->stringtable) + index;
        const void *nul = memchr(s, 0, (size_t)(stlen - index));
        // A string without a NUL runs to the end of the table and no further.
        int n = nul != nullptr ? (int)((const char *)nul - s) : (int)(stlen - index);
        vbuf_append2(&st->wsp->publicid, s, n);
    } else if (publicid != 1) {
        vbuf_append(&st->wsp->publicid, wap_publicid_find((int)publicid));
    }
    st->table = wbxml_findtable(vbuf_notnull(&st->wsp->publicid));
    if (st->table == nullptr)
        st->table = wbxml_findtable(vbuf_notnull(&st->wsp->contenttype));
    if (st->table == nullptr)
        return;
    st->tagspace = 0;
    st->attribspace = 0;
    node_t *root = read_element(st, &c, 0);
    if (root == nullptr)
        return;
    // The old tree is released only once the new one is complete. Bytes after the root element are
    // not looked at.
    wsp_node_free(st->wsp->tree);
    st->wsp->tree = root;
    *result = 0;
}

// Reads transaction id, PDU type, header length, content type, remaining headers and body, in that
// order. The caller owns the result; nullptr means input that is too short, of another PDU type or
// malformed.
wsp_t *wsp_parse(const vbuf_t *pdu)
{
    static const char fn[] = "wsp_parse";
    if (pdu == nullptr || vbuf_length(pdu) < 2)
        return nullptr;
    const unsigned char *data = (const unsigned char *)vbuf_notnull(pdu);
    cursor_t c = {data, data + vbuf_length(pdu)};
    wsp_t *wsp = wsp_create();
    wsp->transactionid = c.p[0];
    wsp->pdutype = c.p[1];
    c.p += 2;
    // Declared ahead of the first goto, because C++ forbids jumping past an initialisation into
    // its scope. The block around st further down serves the same end.
    bool numeric = false;
    int rc = -1;
    const unsigned char *hend = nullptr;
    int64_t hlen = -1;
    if (wsp->pdutype != WSP_PDU_PUSH)
        goto fail;
    hlen = wap_decode_varint(&c.p, c.end);
    // The length covers the content type and the other headers. It must be at least 1, as the
    // first byte is read next.
    if (hlen < 1 || hlen > c.end - c.p)
        goto fail;
    hend = c.p + hlen;
    // The first byte tells the form: from 0x80 up a code in the low seven bits (0xAE is 0x2E), up
    // to 0x1F a length with a type and parameters behind it, anything else plain text.
    if (*c.p >= 0x80) {
        wsp->wellknown_contenttype = *c.p++ & 0x7F;
        numeric = true;
    } else if (*c.p <= 0x1F) {
        int64_t vlen = *c.p++;
        // Lengths up to 30 are the byte itself; 31 announces a uintvar, which must end within the
        // headers.
        if (vlen == 0x1F)
            vlen = wap_decode_varint(&c.p, hend);
        if (vlen < 1 || vlen > hend - c.p)
            goto fail;
        cursor_t v = {c.p, c.p + vlen};
        if (*v.p >= 0x80) {
            wsp->wellknown_contenttype = *v.p++ & 0x7F;
            numeric = true;
        } else if (*v.p <= 0x1E) {
            // A count followed by that many bytes, high byte first: 02 03 0A gives 0x030A, or 778.
            int n = *v.p++;
            if (n < 1 || n > 4 || n > v.end - v.p)
                goto fail;
            int value = 0;
            for (int i = 0; i < n; i++)
                value = value << 8 | *v.p++;
            wsp->wellknown_contenttype = value;
            numeric = true;
        } else if (read_cstring(&v, &wsp->contenttype) != 0) {
            goto fail;
        }
        // Whatever the type left of its value is kept undecoded as the parameters.
        vbuf_append2(&wsp->contenttype_params, v.p, (int)(v.end - v.p));
        c.p = v.end;
    } else {
        // Bounded by hend, so the text's NUL must lie in the headers and cannot be found in the
        // body.
        cursor_t h = {c.p, hend};
        if (read_cstring(&h, &wsp->contenttype) != 0)
            goto fail;
        c.p = h.p;
    }
    // A code is turned into its name, so that wbxml_parse can look up a table by content type for
    // either form.
    if (numeric)
        vbuf_append(&wsp->contenttype, wsp_ct_name(wsp->wellknown_contenttype));
    vbuf_append2(&wsp->headers, c.p, (int)(hend - c.p));
    {
        wsp_parseinfo_t st = {};
        st.wsp = wsp;
        vbuf_init0(&st.stringtable);
        wbxml_parse(&st, hend, (int)(c.end - hend), &rc);
        vbuf_freeptr(&st.stringtable);
    }
    if (rc == 0)
        return wsp;
fail:
    // wbxml_parse has its own cursor, so for a failure in the body this offset is where the
    // content type ended.
    xlog(XLOG_DEBUG2, "%s: fail at %d\n", fn, (int)(c.p - data));
    wsp_free(wsp);
    return nullptr;
}

// Appends to out, and writes nothing when there is no tree. The DOCTYPE name passes through
// put_name like the root tag, since XML wants the two to be equal.
void wsp_dump(const wsp_t *wsp, vbuf_t *out)
{
    if (wsp == nullptr || out == nullptr || wsp->tree == nullptr)
        return;
    vbuf_append(out, "<?xml version=\"1.0\"?>\n<!DOCTYPE ");
    put_name(out, &wsp->tree->name);
    vbuf_append(out, " PUBLIC \"");
    put_pubid(out, &wsp->publicid);
    vbuf_append(out, "\"\n \"");
    put_dtd_location(out, wsp);
    vbuf_append(out, "\">\n");
    dump_node(out, wsp->tree);
}
