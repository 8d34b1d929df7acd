// The MM1 PDU encoder: whole PDUs from an entry, single header fields, and the
// Content-Type field and multipart entries of MMS bodies.
//
// Every field code is followed by a value: a value without an MM1 form (an MGP priority
// or status outside the tables, a delivery time already past) is written as the nearest
// value MM1 has, or the field is left out.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "connector/ccdlr.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/log.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "web/mms.h"
#include "web/wsp.h"

// Charset of the encoded strings written: ISO-8859-1.
#define MM1_CHARSET_LATIN1 4
// Expiry of a notification without a validity period: seven days.
#define MM1_NOTIFICATION_EXPIRY 604800

// The X-Mms-Priority byte of an MGP priority (0 normal, 1 high, 2 low); -1 for none.
static int mm1_priority_byte(int64_t priority)
{
    switch (priority) {
    case 0: return 0x81;
    case 1: return 0x82;
    case 2: return 0x80;
    default: return -1;
    }
}

// The X-Mms-Status byte of an MGP status. The statuses MM1 has no word for take the
// nearest: still on its way is deferred, withdrawn is rejected, anything else is
// unrecognised.
static int mm1_status_byte(int64_t status)
{
    switch (status) {
    case MGP_STATUS_EXPIRED: return 0x80;
    case MGP_STATUS_DELIVERED: return 0x81;
    case MGP_STATUS_REJECTED:
    case MGP_STATUS_DELETED:
    case MGP_STATUS_CANCELED: return 0x82;
    case MGP_STATUS_QUEUED:
    case MGP_STATUS_INPROCESS:
    case MGP_STATUS_RELAYED: return 0x83;
    default: return 0x84;
    }
}

// An encoded string: value length, charset, text; 0x01 0x81 without a text.
static void mm1_encoded_string(vbuf_t *out, const char *text, int len)
{
    if (text == nullptr) {
        vbuf_append2(out, "\x01\x81", 2);
        return;
    }
    vbuf_t value;
    vbuf_init0(&value);
    wap_encode_parameter_value_integer_value(&value, MM1_CHARSET_LATIN1);
    wap_encode_text_string(&value, text, len);
    xlog(XLOG_DEBUG2, "%s: charset %d, text %.*s\n", "mms_encode_tag", MM1_CHARSET_LATIN1, len,
         text);
    wap_encode_value_length(out, (uint64_t)vbuf_length(&value));
    vbuf_appendbuf(out, &value);
    vbuf_freeptr(&value);
}

void mms_encode_tag(vbuf_t *out, int code, const char *text, int len, int64_t number)
{
    static const char fn[] = "mms_encode_tag";
    if (text != nullptr && len < 0)
        len = (int)strlen(text);
    int byte = -1;
    switch (code) {
    case MMS_FN_PRIORITY:
        // A priority without an MM1 byte is sent as normal.
        byte = mm1_priority_byte(number);
        if (byte < 0)
            byte = 0x81;
        break;
    case MMS_FN_STATUS: byte = mm1_status_byte(number); break;
    case MMS_FN_DELIVERY_REPORT:
    case MMS_FN_READ_REPLY: byte = number != 0 ? 0x80 : 0x81; break;
    case MMS_FN_MESSAGE_CLASS:
    case MMS_FN_RESPONSE_STATUS: byte = (int)(number & 0xFF); break;
    case MMS_FN_MMS_VERSION: byte = 0x90; break;
    case MMS_FN_CONTENT_LOCATION:
    case MMS_FN_DATE:
    case MMS_FN_DELIVERY_TIME:
    case MMS_FN_EXPIRY:
    case MMS_FN_FROM:
    case MMS_FN_MESSAGE_ID:
    case MMS_FN_TRANSACTION_ID:
    case MMS_FN_MESSAGE_SIZE:
    case MMS_FN_SUBJECT:
    case MMS_FN_TO: break;
    default:
        // Without a value form the code alone would corrupt the PDU: nothing is written.
        xlog(XLOG_WARNING, "%s: Unknown tag %d!\n", fn, code);
        return;
    }
    vbuf_appendbyte(out, 0x80 | code);
    if (byte >= 0) {
        vbuf_appendbyte(out, byte);
        return;
    }
    switch (code) {
    case MMS_FN_CONTENT_LOCATION:
        wap_encode_parameter_value_text_value(out, text, text != nullptr ? len : 0);
        break;
    case MMS_FN_DATE:
    case MMS_FN_MESSAGE_SIZE:
        wap_encode_long_integer(out, number < 0 ? 0 : (uint64_t)number);
        break;
    case MMS_FN_DELIVERY_TIME:
    case MMS_FN_EXPIRY: {
        unsigned char buf[8];
        int n = wap_encode_multibyte(number < 0 ? 0 : (uint64_t)number, buf);
        wap_encode_value_length(out, (uint64_t)n + 2);
        vbuf_appendbyte(out, 0x81);
        vbuf_appendbyte(out, n);
        vbuf_append2(out, buf, n);
        break;
    }
    case MMS_FN_FROM:
        if (text != nullptr && len != 0) {
            vbuf_t value;
            vbuf_init0(&value);
            vbuf_appendbyte(&value, 0x80);
            mm1_encoded_string(&value, text, len);
            xlog(XLOG_DEBUG2, "%s: From %.*s, %d bytes encoded\n", fn, len, text,
                 vbuf_length(&value));
            wap_encode_value_length(out, (uint64_t)vbuf_length(&value));
            vbuf_appendbuf(out, &value);
            vbuf_freeptr(&value);
        } else {
            vbuf_append2(out, "\x01\x81", 2);
        }
        break;
    case MMS_FN_MESSAGE_ID:
    case MMS_FN_TRANSACTION_ID:
        if (code == MMS_FN_TRANSACTION_ID)
            xlog(XLOG_DEBUG, "%s: Transaction, ptr=%.*s, value=%ld\n", fn,
                 text != nullptr ? len : 6, text != nullptr ? text : "<null>", (long)number);
        wap_encode_text_string(out, text, text != nullptr ? len : 0);
        break;
    case MMS_FN_SUBJECT:
    case MMS_FN_TO: mm1_encoded_string(out, text, len); break;
    }
}

// The address with the "/TYPE=" suffix its type asks for.
static void mm1_address(vbuf_t *addr, const char *address, int len, int type)
{
    vbuf_append2(addr, address, len);
    bool email = memchr(address, '@', (size_t)len) != nullptr;
    if (type == MGP_ADDRTYPE_IPV4)
        vbuf_append(addr, "/TYPE=IPV4");
    else if (type == MGP_ADDRTYPE_IPV6)
        vbuf_append(addr, "/TYPE=IPV6");
    else if (type == MGP_ADDRTYPE_PN || (type == MGP_ADDRTYPE_NONE && !email))
        vbuf_append(addr, "/TYPE=PLMN");
}

// A From or To field for an address that may carry its suffix already.
static void mm1_append_address(vbuf_t *out, int code, const char *address, int len)
{
    int type = MGP_ADDRTYPE_NONE, bare = 0;
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append2(&text, address, len);
    mms_getaddrtype(vbuf_notnull(&text), &type, &bare);
    vbuf_t addr;
    vbuf_init0(&addr);
    mm1_address(&addr, vbuf_notnull(&text), bare, type);
    xlog(XLOG_DEBUG, "%s: %s address %s, type %d\n", "mms_encode",
         code == MMS_FN_FROM ? "from" : "to", vbuf_notnull(&addr), type);
    mms_encode_tag(out, code, vbuf_notnull(&addr), vbuf_length(&addr), 0);
    vbuf_freeptr(&addr);
    vbuf_freeptr(&text);
}

void mms_append_sourceaddr(vbuf_t *out, const char *address, int len, int type)
{
    vbuf_t addr;
    vbuf_init0(&addr);
    mm1_address(&addr, address, len, type);
    mms_encode_tag(out, MMS_FN_FROM, vbuf_notnull(&addr), vbuf_length(&addr), 0);
    vbuf_freeptr(&addr);
}

void mms_append_destaddr(vbuf_t *out, const char *address, int len, int type)
{
    vbuf_t addr;
    vbuf_init0(&addr);
    mm1_address(&addr, address, len, type);
    mms_encode_tag(out, MMS_FN_TO, vbuf_notnull(&addr), vbuf_length(&addr), 0);
    vbuf_freeptr(&addr);
}

// The well-known number of a media type, -1 when it has none.
static int mm1_media_number(const char *mediatype, bool nocase)
{
    if (mediatype == nullptr)
        return -1;
    for (int i = 0; i <= MMS_MEDIA_MAX; i++)
        if ((nocase ? strcasecmp(mediatype, mms_wellknown_media[i])
                    : strcmp(mediatype, mms_wellknown_media[i])) == 0)
            return i;
    return -1;
}

void mms_append_contenttype(vbuf_t *out, const char *mediatype, const char *related,
                            const char *start)
{
    static const char fn[] = "mms_append_contenttype";
    vbuf_appendbyte(out, 0x80 | MMS_FN_CONTENT_TYPE);
    int idx = mm1_media_number(mediatype, false);
    xlog(XLOG_DEBUG2, "%s: Media idx %d\n", fn, idx);
    if (idx != MMS_MEDIA_MULTIPART_RELATED) {
        if (idx >= 0)
            wap_encode_short_integer(out, idx);
        else
            wap_encode_text_string(out, mediatype != nullptr ? mediatype : "", -1);
        return;
    }
    int total = 1;
    if (related != nullptr)
        total += (int)strlen(related) + 2;
    if (start != nullptr)
        total += (int)strlen(start) + 4;
    xlog(XLOG_DEBUG2, "%s: Total len %d, start=%s, related=%s\n", fn, total,
         start != nullptr ? start : "<null>", related != nullptr ? related : "<null>");
    wap_encode_value_length(out, (uint64_t)total);
    wap_encode_short_integer(out, MMS_MEDIA_MULTIPART_RELATED);
    if (start != nullptr) {
        vbuf_appendbyte(out, 0x8A);
        vbuf_appendbyte(out, '<');
        vbuf_append(out, start);
        vbuf_appendbyte(out, '>');
        vbuf_appendbyte(out, 0);
    }
    if (related != nullptr) {
        vbuf_appendbyte(out, 0x89);
        vbuf_append(out, related);
        vbuf_appendbyte(out, 0);
    }
}

namespace {

// IANA MIBenum numbers of the charsets a text part of an MMS commonly names (WSP writes a
// charset as its number); the first name of a number is the one written back.
struct mib_name_t {
    int mib;
    const char *name;
};
const mib_name_t mib_names[] = {
    {3, "us-ascii"},      {4, "iso-8859-1"},   {4, "latin1"},        {5, "iso-8859-2"},
    {6, "iso-8859-3"},    {7, "iso-8859-4"},   {8, "iso-8859-5"},    {9, "iso-8859-6"},
    {10, "iso-8859-7"},   {11, "iso-8859-8"},  {12, "iso-8859-9"},   {13, "iso-8859-10"},
    {17, "shift_jis"},    {18, "euc-jp"},      {37, "iso-2022-kr"},  {38, "euc-kr"},
    {39, "iso-2022-jp"},  {106, "utf-8"},      {106, "utf8"},        {109, "iso-8859-13"},
    {110, "iso-8859-14"}, {111, "iso-8859-15"}, {112, "iso-8859-16"}, {113, "gbk"},
    {114, "gb18030"},     {1000, "iso-10646-ucs-2"}, {1013, "utf-16be"}, {1014, "utf-16le"},
    {1015, "utf-16"},     {1017, "utf-32"},    {2025, "gb2312"},     {2026, "big5"},
    {2084, "koi8-r"},     {2088, "koi8-u"},    {2250, "windows-1250"}, {2251, "windows-1251"},
    {2252, "windows-1252"}, {2253, "windows-1253"}, {2254, "windows-1254"},
    {2255, "windows-1255"}, {2256, "windows-1256"}, {2257, "windows-1257"},
    {2258, "windows-1258"},
};

} // namespace

int mms_charset_mib(const char *name)
{
    if (name == nullptr)
        return -1;
    for (const auto &m : mib_names)
        if (strcasecmp(name, m.name) == 0)
            return m.mib;
    return -1;
}

const char *mms_charset_name(int mib)
{
    for (const auto &m : mib_names)
        if (m.mib == mib)
            return m.name;
    return nullptr;
}

void mms_append_part(vbuf_t *out, const void *body, int bodylen, const char *contentid,
                     const char *mediatype, const char *charset, const char *id)
{
    xlog(XLOG_DEBUG2, "mms_append_part: Part has contentid %s\n",
         contentid != nullptr ? contentid : "<null>");
    int idx = mm1_media_number(mediatype, true);
    xlog(XLOG_DEBUG2, "mms_append_part: Part has contenttype %d (%s)\n", idx,
         mediatype != nullptr ? mediatype : "<null>");
    vbuf_t header;
    vbuf_init0(&header);
    if (charset != nullptr && *charset != '\0') {
        // The general form, so that the text is read in the charset it was written in: a
        // known charset as its number, any other by name (an untyped parameter).
        vbuf_t ct;
        vbuf_init0(&ct);
        if (idx >= 0)
            wap_encode_short_integer(&ct, idx);
        else
            wap_encode_text_string(&ct, mediatype != nullptr ? mediatype : "", -1);
        int mib = mms_charset_mib(charset);
        if (mib > 0) {
            vbuf_appendbyte(&ct, 0x81);
            if (mib < 128)
                wap_encode_short_integer(&ct, mib);
            else
                wap_encode_long_integer(&ct, (uint64_t)mib);
        } else {
            wap_encode_text_string(&ct, "charset", -1);
            wap_encode_text_string(&ct, charset, -1);
        }
        wap_encode_value_length(&header, (uint64_t)vbuf_length(&ct));
        vbuf_appendbuf(&header, &ct);
        vbuf_freeptr(&ct);
    } else if (idx == MMS_MEDIA_TEXT_PLAIN) {
        vbuf_append2(&header, "\x03\x83\x81\x83", 4); // text/plain; charset=us-ascii
    } else if (idx >= 0) {
        wap_encode_short_integer(&header, idx);
    } else {
        wap_encode_text_string(&header, mediatype != nullptr ? mediatype : "", -1);
    }
    if (id != nullptr && *id != '\0') {
        // The part's own Content-ID: the presentation refers to it ("cid:").
        size_t n = strlen(id);
        bool bracketed = n >= 2 && id[0] == '<' && id[n - 1] == '>';
        vbuf_appendbyte(&header, 0xC0);
        vbuf_appendbyte(&header, '"');
        if (!bracketed)
            vbuf_appendbyte(&header, '<');
        vbuf_append(&header, id);
        if (!bracketed)
            vbuf_appendbyte(&header, '>');
        vbuf_appendbyte(&header, 0);
    } else if (contentid != nullptr) {
        vbuf_appendbyte(&header, 0xC0);
        vbuf_append(&header, "\"<");
        vbuf_append(&header, contentid);
        vbuf_appendbyte(&header, '>');
        vbuf_appendbyte(&header, 0);
    }
    if (contentid != nullptr) {
        vbuf_appendbyte(&header, 0x8E);
        wap_encode_text_string(&header, contentid, -1);
    }
    if (bodylen < 0 || body == nullptr)
        bodylen = 0;
    wap_encode_uintvar_integer(out, (uint64_t)vbuf_length(&header));
    wap_encode_uintvar_integer(out, (uint64_t)bodylen);
    vbuf_appendbuf(out, &header);
    vbuf_append2(out, body, bodylen);
    vbuf_freeptr(&header);
}

void mms_init(vbuf_t *out, int type, const void *tid, int tidlen, const void *version,
              int versionlen)
{
    if (type == -1)
        type = MMS_M_SEND_REQ;
    vbuf_appendbyte(out, 0x80 | MMS_FN_MESSAGE_TYPE);
    vbuf_appendbyte(out, type);
    if (tid != nullptr)
        vbuf_append2(out, tid, tidlen);
    else if (type != MMS_M_RETRIEVE_CONF)
        mms_encode_tag(out, MMS_FN_TRANSACTION_ID, "0123456789", -1, 0);
    if (version != nullptr)
        vbuf_append2(out, version, versionlen);
    else
        vbuf_append2(out, "\x8D\x90", 2);
    mms_encode_tag(out, MMS_FN_DATE, nullptr, 0, xgetsecs2("mms_init"));
}

namespace {

bool type_in(int t, std::initializer_list<int> types)
{
    for (int x : types)
        if (t == x)
            return true;
    return false;
}

// The field code of a HEADER option's value; 0 for an empty one.
int header_code(const mgp_option_t *o, const unsigned char **v, int *len)
{
    *v = (const unsigned char *)mgp_option_get2(o, len);
    if (*v == nullptr || *len <= 0)
        return 0;
    return (*v)[0] & 0x7F;
}

} // namespace

void mms_encode(vbuf_t *out, connectorchild_t *cc, QE *qe, const mgp_option_t **tidp,
                const vbuf_t *source, const vbuf_t *dest)
{
    static const char fn[] = "mms_encode";
    if (tidp != nullptr)
        *tidp = nullptr;
    if (qe == nullptr)
        return;
    const char *nameno = cc != nullptr ? cc->nameno : "";
    const int start = vbuf_length(out);
    const int t = qe_option_getint(qe, MGP_KEY_MSGSUBTYPE, MMS_M_SEND_REQ);
    const mgp_oh_t *oh = qe->oh;
    const int n = mgp_oh_noptions(oh);
    vbuf_appendbyte(out, 0x80 | MMS_FN_MESSAGE_TYPE);
    vbuf_appendbyte(out, t);
    CCLOG(cc, XLOG_DEBUG, "%s: %s Found %d options for type %d\n", fn, nameno, n, t);

    const mgp_option_t *version = nullptr, *tid = nullptr;
    for (int i = 0; i < n; i++) {
        auto *o = mgp_oh_at(oh, i);
        if (o == nullptr || o->key != MGP_KEY_HEADER || mgp_option_isdeleted(o))
            continue;
        const unsigned char *v;
        int len;
        int code = header_code(o, &v, &len);
        if (code == MMS_FN_MMS_VERSION)
            version = o;
        else if (code == MMS_FN_TRANSACTION_ID)
            tid = o;
    }
    if (tid != nullptr) {
        int len = 0;
        const char *v = mgp_option_get2(tid, &len);
        CCLOG(cc, XLOG_DEBUG, "%s: %s Transaction-ID from the entry, %d bytes\n", fn, nameno, len);
        vbuf_append2(out, v, len);
        if (tidp != nullptr)
            *tidp = tid;
    } else {
        mms_encode_tag(out, MMS_FN_TRANSACTION_ID, qe_id_s(qe), -1, 0);
    }
    if (version != nullptr) {
        int len = 0;
        const char *v = mgp_option_get2(version, &len);
        vbuf_append2(out, v, len);
    } else {
        vbuf_append2(out, "\x8D\x90", 2);
    }

    const mgp_option_t *contenttype = nullptr;
    int64_t date = 0;
    int readreply = -1;
    bool extra = false;
    for (int i = 0; i < n; i++) {
        auto *o = mgp_oh_at(oh, i);
        if (o == nullptr || o->key <= 0 || mgp_option_isdeleted(o))
            continue;
        int olen = 0;
        const char *value = mgp_option_get2(o, &olen);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Found option %d (0x%02x) (len=%d)\n", fn, nameno, o->key,
              o->key, olen);
        switch (o->key) {
        case MGP_KEY_SUBJECT:
            mms_encode_tag(out, MMS_FN_SUBJECT, value != nullptr ? value : "", olen, 0);
            break;
        case MGP_KEY_HEADER: {
            const unsigned char *v;
            int len;
            int code = header_code(o, &v, &len);
            if (code == 0) {
                CCLOG(cc, XLOG_DEBUG, "%s: %s Found zero length option!\n", fn, nameno);
                break;
            }
            CCLOG(cc, XLOG_DEBUG2, "%s: %s Saving header option 0x%02x (olen=%d) at %d\n", fn,
                  nameno, v[0], len, vbuf_length(out));
            switch (code) {
            case MMS_FN_CONTENT_LOCATION:
            case MMS_FN_MESSAGE_ID:
            case MMS_FN_MESSAGE_SIZE:
            case MMS_FN_REPORT_ALLOWED:
            case MMS_FN_RESPONSE_STATUS:
            case MMS_FN_RESPONSE_TEXT:
            case MMS_FN_SENDER_VISIBILITY: vbuf_append2(out, v, len); break;
            case MMS_FN_MESSAGE_CLASS:
                if (len >= 2)
                    vbuf_append2(out, v, len);
                break;
            case MMS_FN_CONTENT_TYPE: contenttype = o; break;
            case MMS_FN_DATE:
                if (len >= 2 && v[1] <= 8 && v[1] + 2 <= len) {
                    date = 0;
                    for (int k = 0; k < v[1]; k++)
                        date = date << 8 | v[2 + k];
                }
                break;
            case MMS_FN_READ_REPLY:
                if (len >= 2)
                    readreply = v[1];
                break;
            default: break;
            }
            break;
        }
        case MGP_KEY_SENDERTS:
            if (value != nullptr)
                date = strtoll(value, nullptr, 0);
            break;
        case MGP_KEY_EXTRA_DESTADDR: extra = true; break;
        default: break;
        }
    }

    int priority = qe_option_getint(qe, MGP_KEY_PRIORITY, 0);
    if (priority != 0 && mm1_priority_byte(priority) >= 0)
        mms_encode_tag(out, MMS_FN_PRIORITY, nullptr, 0, priority);

    if (type_in(t, {0x80, 0x84})) {
        int dlr;
        if (cc != nullptr) {
            vbuf_t s, d;
            vbuf_init0(&s);
            vbuf_init0(&d);
            if (source != nullptr)
                vbuf_appendbuf(&s, source);
            if (dest != nullptr)
                vbuf_appendbuf(&d, dest);
            dlr = (int)connector_dlrvalue(cc, qe, &s, &d);
            vbuf_freeptr(&s);
            vbuf_freeptr(&d);
        } else {
            dlr = qe_option_getint(qe, MGP_KEY_DLR, 0);
        }
        if (dlr > 0)
            mms_encode_tag(out, MMS_FN_DELIVERY_REPORT, nullptr, 0, 1);
        if (readreply == 0x80)
            mms_encode_tag(out, MMS_FN_READ_REPLY, nullptr, 0, 1);
    }
    const time_t now = xgetsecs2(fn);
    if (type_in(t, {0x80, 0x84, 0x86}))
        mms_encode_tag(out, MMS_FN_DATE, nullptr, 0, date != 0 ? date : now);
    if (source != nullptr && vbuf_length(source) > 0)
        mm1_append_address(out, MMS_FN_FROM, vbuf_notnull(source), vbuf_length(source));

    int vp = qe_option_getint(qe, MGP_KEY_VP, 0);
    if (t == MMS_M_NOTIFICATION_IND && vp <= 0)
        mms_encode_tag(out, MMS_FN_EXPIRY, nullptr, 0, MM1_NOTIFICATION_EXPIRY);
    else if (vp > 0)
        mms_encode_tag(out, MMS_FN_EXPIRY, nullptr, 0, vp);

    if (t == MMS_M_SEND_REQ &&
        (cc == nullptr ||
         !(connector_getflags(cc->connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_USEDELTIME))) {
        time_t deltime = qe_option_gettime(qe, MGP_KEY_DELTIME, -1);
        // A time already past asks for delivery now, which is what no field says.
        if (deltime >= 0 && deltime > now)
            mms_encode_tag(out, MMS_FN_DELIVERY_TIME, nullptr, 0, (int64_t)(deltime - now));
    }

    if (type_in(t, {0x80, 0x84, 0x86})) {
        if (dest != nullptr && vbuf_length(dest) > 0)
            mm1_append_address(out, MMS_FN_TO, vbuf_notnull(dest), vbuf_length(dest));
        for (int i = 0; extra && i < n; i++) {
            auto *o = mgp_oh_at(oh, i);
            if (o == nullptr || o->key != MGP_KEY_EXTRA_DESTADDR || mgp_option_isdeleted(o))
                continue;
            int len = 0;
            const char *v = mgp_option_get2(o, &len);
            CCLOG(cc, XLOG_DEBUG2, "%s: %s extra recipient %.*s\n", fn, nameno, len, v);
            if (v != nullptr && len > 0)
                mm1_append_address(out, MMS_FN_TO, v, len);
        }
    }
    if (type_in(t, {0x81, 0x84, 0x86}))
        mms_encode_tag(out, MMS_FN_MESSAGE_ID, qe_id_s(qe), -1, 0);
    int mlen = 0;
    const char *message = qe_option_get2(qe, MGP_KEY_MESSAGE, &mlen);
    if (t == MMS_M_NOTIFICATION_IND) {
        // The length of a body the entry does not carry is unknown.
        mms_encode_tag(out, MMS_FN_MESSAGE_SIZE, nullptr, 0,
                       message != nullptr ? qe_option_getint(qe, MGP_KEY_MESSAGELEN, 255) : 255);
        mms_encode_tag(out, MMS_FN_MESSAGE_CLASS, nullptr, 0, 0x80);
    }
    if (type_in(t, {0x83, 0x86}))
        mms_encode_tag(out, MMS_FN_STATUS, nullptr, 0,
                       qe_option_getint(qe, MGP_KEY_STATUS, MGP_STATUS_UNKNOWN));
    if (type_in(t, {0x80, 0x84}) && message != nullptr) {
        if (contenttype != nullptr) {
            int len = 0;
            const char *v = mgp_option_get2(contenttype, &len);
            vbuf_append2(out, v, len);
        } else {
            vbuf_append2(out, "\x84\xA3", 2); // application/vnd.wap.multipart.mixed
        }
        CCLOG(cc, XLOG_DEBUG, "%s: %s Adding %d bytes\n", fn, nameno, mlen);
        vbuf_append2(out, message, mlen);
    }
    if (cc != nullptr)
        CCLOG(cc, XLOG_DEBUG, "%s: %s Encoded into %d bytes\n", fn, nameno,
              vbuf_length(out) - start);
    else
        xlog(XLOG_DEBUG, "%s: Encoded into %d bytes\n", fn, vbuf_length(out) - start);
}
