// The WAP push document compiler: an SI, SL, provisioning or browser-settings XML document
// parsed into a tree and compiled, through the code tables, into a WSP Push PDU with a
// WBXML body. Provisioning documents are signed with a MAC in their content type.
#include <cstring>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "runtime/log.h"
#include "runtime/memory.h"
#include "web/pap.h"
#include "web/wbxml.h"
#include "web/wsp.h"

// WBXML global tokens.
#define WBXML_SWITCH_PAGE 0x00
#define WBXML_END 0x01
// An inline string follows this token as raw bytes and runs to a NUL, so whoever writes the token
// must also write the closing zero.
#define WBXML_STR_I 0x03
#define WBXML_CHARSET_UTF8 0x6A
// Tag flags.
#define WBXML_TAG_ATTRS 0x80
// Both flags are or-ed into the tag byte: a tag 0x05 with attributes and content goes out as 0xC5.
// Each flag set promises one WBXML_END later, so flags and ENDs must stay in step.
#define WBXML_TAG_CONTENT 0x40
// Content-type parameters of the provisioning MAC.
#define WSP_PARAM_SEC 0x91
#define WSP_SEC_USERPIN 0x81
#define WSP_PARAM_MAC 0x92

namespace {

// The caller owns the node. With name and body both empty it is a text node; compile_node tells
// text from elements by the empty name alone.
node_t *node_create(void)
{
    node_t *node = new node_t;
    vbuf_init0(&node->name);
    vbuf_init0(&node->body);
    return node;
}

// Frees depth first and takes the attributes and children along, so a node may hang in one tree
// only. NULL is accepted, which lets wsp_free handle a record that never got a tree.
void node_free(node_t *node)
{
    if (node == nullptr)
        return;
    for (attribute_t *a : node->attributes) {
        vbuf_freeptr(&a->name);
        vbuf_freeptr(&a->value);
        delete a;
    }
    for (node_t *c : node->children)
        node_free(c);
    vbuf_freeptr(&node->name);
    vbuf_freeptr(&node->body);
    delete node;
}

// An empty string counts as blank too, since the loop then finds nothing to object to.
bool all_blank(const char *s)
{
    for (; *s != 0; s++)
        if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n')
            return false;
    return true;
}

const char *kind_name(xmlElementType type)
{
    switch (type) {
    case XML_CDATA_SECTION_NODE:
        return "cdata";
    case XML_ENTITY_REF_NODE:
        return "entity-ref";
    case XML_PI_NODE:
        return "pi";
    case XML_COMMENT_NODE:
        return "comment";
    default:
        return "node";
    }
}

// Copies the element and its subtree out of the libxml2 document, so the result holds no pointers
// into doc and outlives it. Recursion follows the nesting of the XML.
node_t *tree_build(xmlDoc *doc, const xmlNode *elem)
{
    node_t *node = node_create();
    vbuf_append(&node->name, (const char *)elem->name);
    for (const xmlAttr *a = elem->properties; a != nullptr; a = a->next) {
        attribute_t *attr = new attribute_t;
        vbuf_init0(&attr->name);
        vbuf_init0(&attr->value);
        vbuf_append(&attr->name, (const char *)a->name);
        // Returns a newly allocated string with entities substituted, or NULL when the attribute
        // has no value nodes; the copy is released here once its bytes are in the attribute, whose
        // value then stays empty in the NULL case.
        xmlChar *v = xmlNodeListGetString(doc, a->children, 1);
        if (v != nullptr)
            vbuf_append(&attr->value, (const char *)v);
        xmlFree(v);
        node->attributes.push_back(attr);
    }
    for (const xmlNode *c = elem->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            node->children.push_back(tree_build(doc, c));
        } else if (c->type == XML_TEXT_NODE) {
            const char *text = c->content != nullptr ? (const char *)c->content : "";
            // Indentation between elements would otherwise become inline strings and would give
            // the parent a content flag. Text with any other character is kept whole, its outer
            // blanks included.
            if (all_blank(text))
                continue;
            xlog(XLOG_DEBUG2, "%s: text %s\n", "wsp_parsexml", text);
            node_t *t = node_create();
            vbuf_append(&t->body, text);
            node->children.push_back(t);
        } else {
            // Other node kinds become a named node without body, attributes or children.
            // compile_node looks that name up like a tag name and drops the node when the table
            // has no such tag.
            node_t *t = node_create();
            vbuf_append(&t->name, kind_name(c->type));
            node->children.push_back(t);
        }
    }
    return node;
}

// The public id decides first; the content type name is the fallback, which serves documents
// without a DTD, such as browser settings. The result may be NULL.
const wbxml_symboltable_t *table_of(const wsp_t *wsp)
{
    const wbxml_symboltable_t *table = nullptr;
    if (vbuf_length(&wsp->publicid) > 0)
        table = wbxml_findtable(vbuf_notnull(&wsp->publicid));
    if (table == nullptr)
        table = wbxml_findtable(vbuf_notnull(&wsp->contenttype));
    return table;
}

// State of one compilation. Tags and attributes have separate code pages in WBXML, so the current
// page of each is tracked on its own and must change only together with a written SWITCH_PAGE.
// Neither the table nor out is owned.
struct compiler_t {
    const wbxml_symboltable_t *table;
    int tagspace;
    int attribspace;
    vbuf_t *out;
};

// The value from position from on: the longest value token at each position, the
// characters no token covers in inline strings.
void compile_value(compiler_t *c, const char *v, int len, int from)
{
    // True while an inline string has been started and still lacks its NUL. For "ab" followed by
    // text that a token covers, the output is 03 'a' 'b' 00 and then the token byte.
    bool open = false;
    for (int i = from; i < len;) {
        const wbxml_token_t *tok = wbxml_findtoken(c->table, v + i, len - i);
        if (tok != nullptr) {
            if (open)
                vbuf_appendbyte(c->out, 0);
            open = false;
            // Written on the current page, as receivers of these documents expect.
            vbuf_appendbyte(c->out, WBXML_TOKEN_BYTE(tok->token));
            i += (int)tok->name.size();
            continue;
        }
        if (!open)
            vbuf_appendbyte(c->out, WBXML_STR_I);
        open = true;
        vbuf_appendbyte(c->out, (unsigned char)v[i]);
        i++;
    }
    if (open)
        vbuf_appendbyte(c->out, 0);
}

// Picks the attribute start token that already covers the longest beginning of the value, then
// writes what remains. The best candidate on the current page and the best on another page are
// kept apart, so that a page switch is paid for only when it gains something.
void compile_attribute(compiler_t *c, const attribute_t *attr)
{
    const char *name = vbuf_notnull(&attr->name);
    const char *v = vbuf_notnull(&attr->value);
    int vlen = vbuf_length(&attr->value);
    const wbxml_attribute_token_t *cur = nullptr, *other = nullptr;
    // -1 means no entry of that name seen yet, 0 an entry taken without a matching prefix, and
    // more the length of the matched prefix.
    int curlen = -1, otherlen = -1;
    for (const wbxml_attribute_token_t &e : c->table->attributes) {
        if (e.name != name)
            continue;
        bool here = WBXML_TOKEN_PAGE(e.token) == c->attribspace;
        // Until an entry of the current page is taken, the first entry named so on either
        // page stands for the name alone.
        if (cur == nullptr) {
            if (here) {
                cur = &e;
                curlen = 0;
            } else if (other == nullptr) {
                other = &e;
                otherlen = 0;
            }
        }
        int plen = (int)e.prefix.size();
        if (plen == 0 || plen > vlen || memcmp(v, e.prefix.data(), (size_t)plen) != 0)
            continue;
        if (here && plen > curlen) {
            cur = &e;
            curlen = plen;
        } else if (!here && plen > otherlen) {
            other = &e;
            otherlen = plen;
        }
    }
    // A tie stays on the current page: 7 against 7 needs no switch, while 0 here against 7
    // elsewhere takes the other page. When both are still -1, cur is NULL and the attribute is
    // left out.
    const wbxml_attribute_token_t *e = curlen >= otherlen ? cur : other;
    if (e == nullptr)
        return;
    int page = WBXML_TOKEN_PAGE(e->token);
    if (page != c->attribspace) {
        xlog(XLOG_DEBUG2, "%s: Switching to attrib space %d for attrib %s=%s\n", "wbxml_compile",
             page, name, v);
        vbuf_appendbyte(c->out, WBXML_SWITCH_PAGE);
        vbuf_appendbyte(c->out, page);
        c->attribspace = page;
    }
    vbuf_appendbyte(c->out, WBXML_TOKEN_BYTE(e->token));
    // The start token stands for the prefix, so only the rest is written: with a matched prefix of
    // 11 characters and a value of 14, compile_value begins at position 11. A value equal to the
    // prefix needs nothing more.
    int u = (int)e->prefix.size();
    if (vlen == u)
        return;
    // The date encoder takes the value from its beginning, so this form applies only to an entry
    // without a prefix.
    if (u == 0 && (e->flags & WBXML_ATTR_OPAQUE) != 0) {
        wap_encode_opaque_date(c->out, v);
        return;
    }
    compile_value(c, v, vlen, u);
}

// Writes the node and its subtree in document order: page switch if needed, tag byte, attributes
// with their END, then content with its END. A node without attributes and children is the single
// tag byte.
void compile_node(compiler_t *c, const node_t *node)
{
    // Text content goes out as one inline string; value tokens are tried only in attribute values.
    if (vbuf_length(&node->name) == 0) {
        vbuf_appendbyte(c->out, WBXML_STR_I);
        vbuf_append2(c->out, vbuf_notnull(&node->body), vbuf_length(&node->body));
        vbuf_appendbyte(c->out, 0);
        return;
    }
    const char *name = vbuf_notnull(&node->name);
    const wbxml_token_t *tag = wbxml_findtagbyname(c->table, c->tagspace, name);
    if (tag == nullptr)
        return; // not of this document type: left out with its subtree
    int page = WBXML_TOKEN_PAGE(tag->token);
    if (page != c->tagspace) {
        xlog(XLOG_DEBUG2, "%s: Switching to tag space %d for tag %s\n", "wbxml_compile", page,
             name);
        vbuf_appendbyte(c->out, WBXML_SWITCH_PAGE);
        vbuf_appendbyte(c->out, page);
        c->tagspace = page;
    }
    // The flags come from the tree, not from what gets written: a child or attribute that the
    // table does not know is skipped, yet the flag and its END remain and still match.
    int byte = WBXML_TOKEN_BYTE(tag->token);
    if (!node->attributes.empty())
        byte |= WBXML_TAG_ATTRS;
    if (!node->children.empty())
        byte |= WBXML_TAG_CONTENT;
    vbuf_appendbyte(c->out, byte);
    if (!node->attributes.empty()) {
        for (const attribute_t *a : node->attributes)
            compile_attribute(c, a);
        vbuf_appendbyte(c->out, WBXML_END);
    }
    if (!node->children.empty()) {
        for (const node_t *child : node->children)
            compile_node(c, child);
        vbuf_appendbyte(c->out, WBXML_END);
    }
}

// Maps the content type number to the version byte that opens the document; in WBXML 0x01 means
// 1.1, 0x02 means 1.2 and 0x03 means 1.3. SI (46) and SL (48) both get 0x02.
int wbxml_version(int ct)
{
    if (ct <= 45)
        return 0x01;
    if (ct <= 52)
        return 0x02;
    if (ct <= 54)
        return 0x03;
    if (ct <= 63)
        return 0x04;
    return 0x05;
}

// The MAC over the WBXML document as the content-type parameters SEC=USERPIN and MAC.
void add_prov_mac(wsp_t *wsp, const vbuf_t *doc)
{
    // Sized for the largest digest OpenSSL offers; SHA-1 fills 20 bytes, which become 40 hex
    // digits below.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    const char *pin = WSP_PROV_USERPIN;
    HMAC(EVP_sha1(), pin, (int)strlen(pin), (const unsigned char *)vbuf_notnull(doc),
         (size_t)vbuf_length(doc), md, &mdlen);
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned int i = 0; i < mdlen; i++)
        snprintf(hex + 2 * i, 3, "%02X", md[i]);
    hex[2 * mdlen] = 0;
    xlog(XLOG_DEBUG, "%s: Got %d bytes mac %s\n", "wsp_compile", (int)mdlen, hex);
    vbuf_appendbyte(&wsp->contenttype_params, WSP_PARAM_SEC);
    vbuf_appendbyte(&wsp->contenttype_params, WSP_SEC_USERPIN);
    vbuf_appendbyte(&wsp->contenttype_params, WSP_PARAM_MAC);
    // The length takes in the closing NUL that ends a text value in WSP. With SHA-1 that is 41
    // bytes, and 44 for the parameters together.
    vbuf_append2(&wsp->contenttype_params, hex, (int)(2 * mdlen + 1));
}

} // namespace

// The zeroed memory matters: no tree, content type number 0 (the type is then sent by name) and
// public id token 0 (the table's own id is then used).
wsp_t *wsp_create(void)
{
    wsp_t *wsp = (wsp_t *)kax_calloc(1, sizeof(wsp_t));
    vbuf_init0(&wsp->contenttype);
    vbuf_init0(&wsp->contenttype_params);
    vbuf_init0(&wsp->headers);
    vbuf_init0(&wsp->publicid);
    return wsp;
}

void wsp_free(wsp_t *wsp)
{
    if (wsp == nullptr)
        return;
    vbuf_freeptr(&wsp->contenttype);
    vbuf_freeptr(&wsp->contenttype_params);
    vbuf_freeptr(&wsp->headers);
    vbuf_freeptr(&wsp->publicid);
    node_free(wsp->tree);
    kax_free(wsp);
}

// Clears the caller's pointer as well, so a second call on the same variable does nothing.
void wsp_free_ptr(wsp_t **wsp)
{
    if (wsp == nullptr)
        return;
    wsp_free(*wsp);
    *wsp = nullptr;
}

void wsp_node_free(node_t *node) { node_free(node); }

node_t *wsp_node_create(void) { return node_create(); }

const char *wsp_ct_name(int ct)
{
    switch (ct) {
    case WSP_CT_APPL_SIC:
        return "application/vnd.wap.sic";
    case WSP_CT_APPL_SLC:
        return "application/vnd.wap.slc";
    case WSP_CT_APPL_WAP_WBXML:
        return "application/vnd.wap.connectivity-wbxml";
    case WSP_CT_APPL_MMS:
        return "application/vnd.wap.mms-message";
    default:
        return "*/*";
    }
}

// Returns a record the caller frees with wsp_free, or NULL when the input is NULL, cannot be
// parsed or has no root element. The content type comes from the DTD's public id or, without one,
// from the name of the root element.
wsp_t *wsp_parsexml(const vbuf_t *xml)
{
    static const char fn[] = "wsp_parsexml";
    if (xml == nullptr)
        return nullptr;
    xmlDoc *doc = mms_xml_readdoc(vbuf_notnull(xml), vbuf_length(xml));
    if (doc == nullptr)
        return nullptr;
    wsp_t *wsp = wsp_create();
    const xmlDtd *dtd = doc->intSubset;
    if (dtd != nullptr && dtd->ExternalID != nullptr && dtd->ExternalID[0] != 0) {
        const char *id = (const char *)dtd->ExternalID;
        xlog(XLOG_DEBUG2, "%s: public id %s\n", fn, id);
        vbuf_append(&wsp->publicid, id);
        if (strcmp(id, "-//WAPFORUM//DTD PROV 1.0//EN") == 0)
            wsp->wellknown_contenttype = WSP_CT_APPL_WAP_WBXML;
        else if (strcmp(id, "-//WAPFORUM//DTD SI 1.0//EN") == 0)
            wsp->wellknown_contenttype = WSP_CT_APPL_SIC;
        else if (strcmp(id, "-//WAPFORUM//DTD SL 1.0//EN") == 0)
            wsp->wellknown_contenttype = WSP_CT_APPL_SLC;
        vbuf_append(&wsp->contenttype, wsp_ct_name(wsp->wellknown_contenttype));
        xlog(XLOG_DEBUG, "%s: DTD indicated content-type %s\n", fn,
             vbuf_notnull(&wsp->contenttype));
    }
    const xmlNode *root = xmlDocGetRootElement(doc);
    if (root == nullptr) {
        xmlFreeDoc(doc);
        wsp_free(wsp);
        return nullptr;
    }
    if (vbuf_length(&wsp->contenttype) == 0 &&
        xmlStrcmp(root->name, (const xmlChar *)"characteristics-list") == 0) {
        vbuf_append(&wsp->contenttype, WSP_CT_BROWSER_SETTINGS_NAME);
        wsp->wellknown_contenttype = WSP_CT_BROWSER_SETTINGS;
    }
    // The tree and the public id are copies, so the document can go right after this.
    wsp->tree = tree_build(doc, root);
    xmlFreeDoc(doc);
    return wsp;
}

// Appends the header (version, public id, charset, string table length) and then the compiled
// tree. Without a tree or a code table, out is left untouched.
void wbxml_compile(const wsp_t *wsp, vbuf_t *out)
{
    if (wsp == nullptr || out == nullptr || wsp->tree == nullptr)
        return;
    const wbxml_symboltable_t *table = table_of(wsp);
    if (table == nullptr)
        return;
    vbuf_appendbyte(out, wbxml_version(wsp->wellknown_contenttype));
    wap_encode_uintvar_integer(out, (uint64_t)(wsp->publicid_token != 0 ? wsp->publicid_token
                                                                       : table->publicid));
    // 0x6A is 106, the MIBenum of UTF-8. libxml2 keeps parsed text in UTF-8, so the strings of the
    // tree are copied without conversion.
    vbuf_appendbyte(out, WBXML_CHARSET_UTF8);
    vbuf_appendbyte(out, 0); // no string table
    // Both code pages start at 0, the state in which a WBXML reader begins.
    compiler_t c = {table, 0, 0, out};
    compile_node(&c, wsp->tree);
}

// Builds the document before the header, because the MAC covers the finished document bytes and
// itself travels in the header. The MAC parameters are appended to the record, which is why wsp is
// not const here.
void wsp_compile(wsp_t *wsp, vbuf_t *out)
{
    if (wsp == nullptr || out == nullptr || wsp->tree == nullptr)
        return;
    int ct = wsp->wellknown_contenttype;
    xlog(XLOG_DEBUG2, "%s: root %s, content type %d, public id %s\n", "wsp_compile",
         vbuf_notnull(&wsp->tree->name), ct, vbuf_notnull(&wsp->publicid));
    vbuf_t doc, head;
    vbuf_init0(&doc);
    vbuf_init0(&head);
    wbxml_compile(wsp, &doc);
    if (ct == WSP_CT_APPL_WAP_WBXML)
        add_prov_mac(wsp, &doc);

    int nparams = vbuf_length(&wsp->contenttype_params);
    vbuf_t media;
    vbuf_init0(&media);
    // Numbers 0 and 1 select the textual name, sent with its NUL. From 2 to 127 one byte is enough
    // (SI, 0x2E, becomes 0xAE); larger numbers need the long integer form.
    if (ct < 2)
        vbuf_append2(&media, vbuf_notnull(&wsp->contenttype), vbuf_length(&wsp->contenttype) + 1);
    else if (ct > 127)
        wap_encode_long_integer(&media, (uint64_t)ct);
    else
        wap_encode_short_integer(&media, ct);
    // With parameters the media type needs a length in front that spans both. One media byte and
    // the 44 MAC bytes make 45, which is above 30 and so is written as 1F 2D. A plain SI push has
    // the byte AE alone.
    if (nparams > 0 || ct == WSP_CT_BROWSER_SETTINGS || ct > 127) {
        wap_encode_value_length(&head, (uint64_t)(vbuf_length(&media) + nparams));
        vbuf_appendbuf(&head, &media);
        vbuf_appendbuf(&head, &wsp->contenttype_params);
    } else {
        vbuf_appendbuf(&head, &media);
    }
    vbuf_freeptr(&media);
    if (vbuf_length(&wsp->headers) > 0) {
        xlog(XLOG_DEBUG2, "%s: Adding %d bytes of headers\n", "wsp_compile",
             vbuf_length(&wsp->headers));
        vbuf_appendbuf(&head, &wsp->headers);
    }

    // Only the low byte of the transaction id fits the PDU. A plain SI push with id 1 starts 01 06
    // 01 AE, the third byte being the length of the content type and headers; the document follows
    // without a length of its own.
    vbuf_appendbyte(out, wsp->transactionid & 0xFF);
    vbuf_appendbyte(out, 0x06); // Push
    // A uintvar, so that content types and headers of more than 127 bytes are counted right.
    wap_encode_uintvar_integer(out, (uint64_t)vbuf_length(&head));
    vbuf_appendbuf(out, &head);
    vbuf_appendbuf(out, &doc);
    vbuf_freeptr(&head);
    vbuf_freeptr(&doc);
}
