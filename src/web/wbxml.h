// WAP push documents: the WBXML code tables (SI, SL, provisioning, browser settings), the
// compiler that turns an SI, SL, provisioning or browser-settings XML document into a WSP
// Push PDU with a WBXML body, and the reader that turns such a PDU back into a tree that
// can be dumped as XML.
//
// The code tables are built once by wsp_init (web/wsp.h) at start-up and freed by
// wsp_shutdown; between the two they are read-only and the lookups take no lock.
#pragma once
#include <string>
#include <vector>

#include "runtime/vbuftype.h"
#include "web/wsp.h"

// ---- Code tables ------------------------------------------------------------------------

// A token: the code page in bits 16 and up, the token byte in the low bits.
#define WBXML_TOKEN(page, byte) (((page) << 16) | (byte))
#define WBXML_TOKEN_PAGE(token) ((token) >> 16)
#define WBXML_TOKEN_BYTE(token) ((token)&0xFF)

// Attribute flag: without a prefix the value is written as opaque date data.
#define WBXML_ATTR_OPAQUE 0x1

struct wbxml_token_t {
    int token;
    std::string name; // a tag name, or an attribute value text
};

struct wbxml_attribute_token_t {
    int token;
    int flags;          // WBXML_ATTR_*
    std::string name;   // the attribute name
    std::string prefix; // the start of the value the token stands for; "" for the name alone
};

// One document type's table; lookups resolve ties by entry order, which is kept as built.
struct wbxml_symboltable_t {
    int publicid;     // WBXML public id written for the document
    const char *name; // key by which the table is found
    std::vector<wbxml_token_t> tagnames;
    std::vector<wbxml_attribute_token_t> attributes;
    std::vector<wbxml_token_t> values;
};

// The first table whose name equals name exactly; NULL when none (or name is NULL).
// The table is borrowed from the registry.
const wbxml_symboltable_t *wbxml_findtable(const char *name);
// The table name for public ids 5, 6 and 11; "unknown" for any other.
const char *wap_publicid_find(int publicid);
// The tag name for exactly that page and byte; NULL (with a warning) when none.
const char *wbxml_findtagname(const wbxml_symboltable_t *table, int page, int byte);
// The attribute start entry for exactly that page and byte; NULL (with a warning) when none.
const wbxml_attribute_token_t *wbxml_findattrib(const wbxml_symboltable_t *table, int page,
                                                int byte);
// The text of the value entry whose whole token (page bits included) equals token; NULL
// (with a warning) when none.
const char *wbxml_findvalue(const wbxml_symboltable_t *table, int token);
// Of the tag entries named name, the first of the given page, else the last in table
// order; NULL when the name is not in the table.
const wbxml_token_t *wbxml_findtagbyname(const wbxml_symboltable_t *table, int page,
                                         const char *name);
// Of the value entries whose text starts text[0..len), the longest; on equal lengths the
// later in table order. NULL when none.
const wbxml_token_t *wbxml_findtoken(const wbxml_symboltable_t *table, const char *text,
                                     int len);

// ---- Push documents ---------------------------------------------------------------------

// Content type numbers; 46 (WSP_CT_APPL_SIC) and 48 (WSP_CT_APPL_SLC) come from web/wsp.h.
enum wsp_ct_t {
    WSP_CT_ANY = 0,
    WSP_CT_BROWSER_SETTINGS = 1, // stands for application/x-wap-prov.browser-settings
    WSP_CT_TEXT_HTML = 2,
    WSP_CT_TEXT_PLAIN = 3,
    WSP_CT_MULTIPART_MIXED = 12,
    WSP_CT_IMAGE_GIF = 29,
    WSP_CT_IMAGE_JPG = 30,
    WSP_CT_IMAGE_TIFF = 31,
    WSP_CT_IMAGE_PNG = 32,
    WSP_CT_APPL_XML = 39,
    WSP_CT_TEXT_XML = 40,
    WSP_CT_TEXT_SI = 45,
    WSP_CT_TEXT_SL = 47,
    WSP_CT_APPL_MULTIPART_RELATED = 51,
    WSP_CT_APPL_WAP_WBXML = 54, // provisioning documents
    WSP_CT_APPL_MMS = 62,
};

#define WSP_CT_BROWSER_SETTINGS_NAME "application/x-wap-prov.browser-settings"

// The PIN that keys the MAC of provisioning documents; the phones must be given the same.
#define WSP_PROV_USERPIN "1234"

// Deepest element nesting the reader accepts.
#define WBXML_MAXDEPTH 64

struct attribute_t {
    vbuf_t name;
    vbuf_t value;
};

// One element, or a text (empty name, the text in body). The reader puts an element's
// text in its own body.
struct node_t {
    vbuf_t name;
    std::vector<attribute_t *> attributes; // owned, document order
    std::vector<node_t *> children;        // owned, document order
    vbuf_t body;
};

// One push document.
struct wsp_t {
    int transactionid;                  // low byte written first in the PDU
    int pdutype;                        // 6 (Push) as read
    int wellknown_contenttype;          // wsp_ct_t
    vbuf_t contenttype;                 // media name; also the fallback key for the table
    vbuf_t contenttype_params;          // parameter bytes written after the content type
    vbuf_t headers;                     // further header bytes
    vbuf_t publicid;                    // public identifier text: the key for the table
    int publicid_token;                 // WBXML public id to write; 0: the table's own
    int charset;                        // as read
    node_t *tree;                       // owned root element
};

// The reader's state over one WBXML document.
struct wsp_parseinfo_t {
    int charset;
    int tagspace;
    int attribspace;
    wsp_t *wsp;                        // borrowed
    const wbxml_symboltable_t *table;  // borrowed
    vbuf_t stringtable;
};

// A new, zeroed document; the caller frees it with wsp_free.
wsp_t *wsp_create(void);
void wsp_free(wsp_t *wsp); // NULL is ignored
void wsp_free_ptr(wsp_t **wsp);

// A new, empty node, and its release with its attributes and subtree (NULL is ignored).
node_t *wsp_node_create(void);
void wsp_node_free(node_t *node);
// The media name of a content type number ("*/*" for one without a name).
const char *wsp_ct_name(int ct);

// The XML text parsed into a new document (the caller's to free), read as peers'
// documents are: no network, no external DTD, no entity declarations, a size limit.
// NULL when it is not well-formed, refused, or has no root element.
wsp_t *wsp_parsexml(const vbuf_t *xml);
// Appends the WSP Push PDU of the document; nothing when either is NULL or there is no tree.
void wsp_compile(wsp_t *wsp, vbuf_t *out);
// Appends the WBXML document alone; nothing when no code table fits.
void wbxml_compile(const wsp_t *wsp, vbuf_t *out);

// A WSP Push PDU read into a new document (the caller's to free); NULL when it is not a
// push or does not read.
wsp_t *wsp_parse(const vbuf_t *pdu);
// Reads a WBXML document of len bytes into st->wsp; *result 0 on success, -1 on failure.
void wbxml_parse(wsp_parseinfo_t *st, const unsigned char *data, int len, int *result);
// Appends the tree as an XML document; nothing when either is NULL or there is no tree.
void wsp_dump(const wsp_t *wsp, vbuf_t *out);
