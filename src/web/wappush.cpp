// WSP push PDUs carrying a Service Indication or Service Loading in WBXML, written
// directly from a wapdata_t without the document compiler.
#include <cstring>

#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/vbufappend.h"
#include "web/wsp.h"

// WBXML global tokens.
#define WBXML_END 0x01
#define WBXML_STR_I 0x03
#define WBXML_OPAQUE 0xC3
// SI and SL tag and attribute tokens.
#define SI_TAG_SI_CONTENT 0x45
// A tag byte carries two flags, 0x80 for attributes and 0x40 for content. 0xC6 is therefore tag
// 0x06 with both, 0x45 is tag 0x05 with content alone, and 0x85 is tag 0x05 with attributes alone.
#define SI_TAG_INDICATION_ATTR_CONTENT 0xC6
#define SI_ATTR_HREF 0x0B
#define SI_ATTR_SI_ID 0x11
#define SI_ATTR_CREATED 0x0A
#define SI_ATTR_SI_EXPIRES 0x10
#define SL_TAG_SL_ATTR 0x85
#define SL_ATTR_HREF 0x08

wapdata_t *wapdata_create(void)
{
    wapdata_t *wap = (wapdata_t *)kax_calloc(1, sizeof(wapdata_t));
    // -1 means no action attribute. wap_builddata_push writes other values as a raw token byte, so
    // 0 would be sent, not skipped.
    wap->action = -1;
    wap->charset = 4;
    vbuf_init0(&wap->href);
    return wap;
}

wapdata_t *wapdata_create2(int charcode)
{
    wapdata_t *wap = wapdata_create();
    // 106 is the IANA number for UTF-8. Other codes keep the 4 set by wapdata_create; no text is
    // converted here.
    if (charcode == CHARCODE_UTF8)
        wap->charset = 106;
    return wap;
}

void wapdata_free(wapdata_t *wap)
{
    if (wap == nullptr)
        return;
    kax_free(wap->si_desc);
    kax_free(wap->si_created);
    kax_free(wap->si_expires);
    kax_free(wap->si_id);
    vbuf_freeptr(&wap->href);
    kax_free(wap);
}

// The length field counts what follows it. With number 46, two parameter bytes and no headers it
// is 2 + 0 + 0 + 1 + 1 = 4, and the PDU starts id, 06, 04, 03, AE, then the two parameters.
void wsp_buildheader_push(vbuf_t *out, int id, int ctnum, const char *ctname, int nparams,
                          const void *params, int nheaders, const void *headers)
{
    xlog(XLOG_DEBUG, "%s: id %d, contentType %d/%s, %d content params, %d headers\n",
         "wsp_buildheader_push", id, ctnum, ctname != nullptr ? ctname : "", nparams, nheaders);
    // A count without data becomes 0 before the lengths are computed, so that the lengths and the
    // bytes appended below agree.
    if (nparams < 0 || params == nullptr)
        nparams = 0;
    if (nheaders < 0 || headers == nullptr)
        nheaders = 0;
    int namelen = ctname != nullptr ? (int)strlen(ctname) : 0;
    vbuf_appendbyte(out, id & 0xFF);
    vbuf_appendbyte(out, 0x06);
    // The fixed 1 is the NUL after a name or, with namelen 0, the single byte of a numeric type.
    // The other 1 is the value-length byte written when parameters are present.
    wap_encode_uintvar_integer(out, (uint64_t)(nparams + nheaders + namelen + 1 +
                                               (nparams > 0 ? 1 : 0)));
    if (nparams > 0)
        vbuf_appendbyte(out, nparams + namelen + 1);
    if (ctname != nullptr)
        vbuf_append2(out, ctname, namelen + 1);
    else
        vbuf_appendbyte(out, (ctnum | 0x80) & 0xFF);
    if (nparams > 0)
        vbuf_append2(out, params, nparams);
    if (nheaders > 0)
        vbuf_append2(out, headers, nheaders);
}

// An inline string: the token, the bytes, a NUL.
static void wap_inline(vbuf_t *out, const char *text, int len)
{
    vbuf_appendbyte(out, WBXML_STR_I);
    vbuf_append2(out, text, len);
    vbuf_appendbyte(out, 0);
}

// The href attribute: the longest known scheme prefixes become tokens above base.
static void wap_href(vbuf_t *out, const vbuf_t *href, int base)
{
    static const struct {
        const char *prefix;
        int add;
    } prefixes[] = {{"https://www.", 4}, {"https://", 3}, {"http://www.", 2}, {"http://", 1}};
    const char *url = vbuf_notnull(href);
    int len = vbuf_length(href);
    bool matched = false;
    for (const auto &p : prefixes) {
        int plen = (int)strlen(p.prefix);
        if (len >= plen && strncmp(url, p.prefix, (size_t)plen) == 0) {
            vbuf_appendbyte(out, base + p.add);
            url += plen;
            len -= plen;
            matched = true;
        }
    }
    if (!matched)
        vbuf_appendbyte(out, base);
    wap_inline(out, url, len);
}

// Packs the digits two to a byte, high half first, and skips other characters. "12:34:00" becomes
// 12 34 00, loses its trailing zero byte and is written as C3 02 12 34. date must not be null.
void wap_encode_opaque_date(vbuf_t *out, const char *date)
{
    unsigned char data[32];
    int n = 0, high = -1;
    for (const char *p = date; *p != 0 && n < (int)sizeof data; p++) {
        if (*p < '0' || *p > '9')
            continue;
        if (high < 0) {
            high = *p - '0';
        } else {
            data[n++] = (unsigned char)(high << 4 | (*p - '0'));
            high = -1;
        }
    }
    while (n > 0 && data[n - 1] == 0)
        n--;
    vbuf_appendbyte(out, WBXML_OPAQUE);
    wap_encode_uintvar_integer(out, (uint64_t)n);
    vbuf_append2(out, data, n);
}

void wap_builddata_push(vbuf_t *out, int wbxmlversion, int publicid, const wapdata_t *wap)
{
    xlog(XLOG_DEBUG, "%s: at %d, wapversion %d publicid %d charset %d href %s\n",
         "wap_builddata_push", vbuf_length(out), wbxmlversion, publicid, wap->charset,
         vbuf_notnull(&wap->href));
    vbuf_appendbyte(out, wbxmlversion & 0xFF);
    vbuf_appendbyte(out, publicid & 0xFF);
    wap_encode_uintvar_integer(out, (uint64_t)(wap->charset > 0 ? wap->charset : 0));
    vbuf_appendbyte(out, 0); // no string table
    if (publicid == WAP_PUSHTYPE_SI) {
        vbuf_appendbyte(out, SI_TAG_SI_CONTENT);
        vbuf_appendbyte(out, SI_TAG_INDICATION_ATTR_CONTENT);
        wap_href(out, &wap->href, SI_ATTR_HREF);
        if (wap->si_id != nullptr) {
            vbuf_appendbyte(out, SI_ATTR_SI_ID);
            wap_inline(out, wap->si_id, (int)strlen(wap->si_id));
        }
        if (wap->action != -1)
            vbuf_appendbyte(out, wap->action);
        if (wap->si_created != nullptr) {
            vbuf_appendbyte(out, SI_ATTR_CREATED);
            wap_encode_opaque_date(out, wap->si_created);
        }
        if (wap->si_expires != nullptr) {
            vbuf_appendbyte(out, SI_ATTR_SI_EXPIRES);
            wap_encode_opaque_date(out, wap->si_expires);
        }
        // Ends the attribute list of indication; what follows until the next end token is its
        // content.
        vbuf_appendbyte(out, WBXML_END);
        if (wap->si_desc != nullptr)
            wap_inline(out, wap->si_desc, (int)strlen(wap->si_desc));
        vbuf_appendbyte(out, WBXML_END);
    } else if (publicid == WAP_PUSHTYPE_SL) {
        vbuf_appendbyte(out, SL_TAG_SL_ATTR);
        if (wap->action != -1)
            vbuf_appendbyte(out, wap->action);
        wap_href(out, &wap->href, SL_ATTR_HREF);
    }
    // Closes si. For SL it ends the attribute list, and no second end is needed because 0x85 has
    // no content flag.
    vbuf_appendbyte(out, WBXML_END);
}

// pushtype selects the content type, the version byte and the body layout. 39321 reuses the SI
// body under its own type and version; a type not listed keeps 0xFF and gets a body without
// elements.
void wap_composepush(vbuf_t *out, const wapdata_t *wap)
{
    static const unsigned char utf8_charset[2] = {0x81, 0xEA};
    int ct = 0xFF, version = 1, publicid = wap->pushtype;
    if (wap->pushtype == WAP_PUSHTYPE_SI) {
        ct = WSP_CT_APPL_SIC;
        version = 2;
    } else if (wap->pushtype == WAP_PUSHTYPE_SL) {
        ct = WSP_CT_APPL_SLC;
        version = 2;
    } else if (wap->pushtype == 39321) {
        ct = 0x3E;
        publicid = WAP_PUSHTYPE_SI;
        version = 4;
    }
    wsp_buildheader_push(out, wap->id, ct, nullptr, 2, utf8_charset, 0, nullptr);
    wap_builddata_push(out, version, publicid, wap);
}
