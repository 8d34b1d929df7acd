// The MM1 PDU decoder, the multipart body splitter and the rebuilding of an MMS record
// from the options of its entry.
//
// The bytes come from phones and MMS relays. Every reader takes the end of what it may
// read and answers -1 when its value is cut by it; the caller then refuses the PDU with
// 0x83 (format corrupt). Counts and lengths are read as unsigned 64-bit values before they
// are compared with what is left, so no sum of them can wrap.
#include <cinttypes>
#include <cstring>
#include <strings.h>
#include <string>

#include "connector/ccstate.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "web/mms.h"
#include "web/wsp.h"

namespace {

// Turns a binary MMS PDU into a record and, when an entry is given, into options on that entry.
// The small readers return the bytes they used, so a caller advances by adding the result.
// mm1_decodeto hands the fields one by one to decode_field, stops after the content type and keeps
// the rest as the body, which mms_parse_binarybody splits into parts. mms_createfromqe goes the
// other way: it decodes the raw fields that add_header saved and parses the saved message bytes.
typedef const unsigned char *ptr_t;

// Longest long integer: eight bytes fill the 64 bits it is read into.
const int MM1_LONGINT_MAXBYTES = 8;
// Bytes of the PDU written to the debug log.
const int MM1_LOGBYTES = 256;

// A value length or short value: the value and the bytes used, or -1.
int rd_valuelength(ptr_t p, ptr_t end, uint64_t *value)
{
    if (p >= end)
        return -1;
    // Up to 30 the byte is the length itself.
    if (*p <= 30) {
        *value = *p;
        return 1;
    }
    if (*p >= 0x80) {
        *value = *p & 0x7F;
        return 1;
    }
    // A first byte from 31 to 127 is taken as a prefix, and the length follows as a
    // variable-length integer: 1F 81 00 gives 128 with three bytes used.
    ptr_t q = p + 1;
    int64_t v = wap_decode_varint(&q, end);
    if (v < 0)
        return -1;
    *value = (uint64_t)v;
    return (int)(q - p);
}

// The region of a value that starts with its value length: *start and *stop, or -1 when
// the length runs past end. The bytes of the length prefix and the value together.
int rd_region(ptr_t p, ptr_t end, ptr_t *start, ptr_t *stop)
{
    uint64_t vl = 0;
    int n = rd_valuelength(p, end, &vl);
    // The length is compared with the bytes left after its prefix, before any pointer is formed
    // from it; adding first could point far outside the buffer.
    if (n < 0 || vl > (uint64_t)(end - p - n))
        return -1;
    *start = p + n;
    *stop = p + n + vl;
    return (int)(n + vl);
}

// A long integer: a length byte n (at most eight) and n bytes.
int rd_longint(ptr_t p, ptr_t end, uint64_t *value)
{
    if (p >= end)
        return -1;
    int n = *p;
    // A length of zero passes and gives the value 0 with one byte used; mms_createfromqe checks
    // for that case itself.
    if (n > MM1_LONGINT_MAXBYTES || n > end - p - 1)
        return -1;
    // The bytes are big-endian: 02 01 00 gives 256, and three bytes are used.
    uint64_t v = 0;
    for (int i = 1; i <= n; i++)
        v = v << 8 | p[i];
    *value = v;
    return n + 1;
}

// A text string ending in a NUL before end: the text without a leading quote (0x7F or a
// double quote) and without double quotes at its end.
int rd_text(ptr_t p, ptr_t end, std::string *out)
{
    ptr_t nul = p < end ? (ptr_t)memchr(p, 0, (size_t)(end - p)) : nullptr;
    if (nul == nullptr)
        return -1;
    ptr_t s = p;
    // One leading quote is dropped, but any number of trailing ones below. The bytes 22 61 62 22
    // 00 give "ab".
    if (s < nul && (*s == '"' || *s == 0x7F))
        s++;
    ptr_t e = nul;
    while (e > s && e[-1] == '"')
        e--;
    if (out != nullptr)
        out->assign((const char *)s, (size_t)(e - s));
    // Counts the dropped quotes and the NUL too, so that the caller lands on the byte after the
    // terminator; the example above returns 5.
    return (int)(nul - p + 1);
}

// An integer value: a short integer, or a long integer of up to eight bytes.
int rd_integer(ptr_t p, ptr_t end, uint64_t *value)
{
    if (p >= end)
        return -1;
    if (*p >= 0x80) {
        *value = *p & 0x7F;
        return 1;
    }
    // The first byte is now below 0x80 and serves as the length byte; rd_longint refuses it above
    // eight.
    return rd_longint(p, end, value);
}

// An encoded string: a plain text string, or a value length, the charset and a text that
// must end inside the value. The charset is not applied: the bytes are taken as they are.
int rd_encoded(ptr_t p, ptr_t end, std::string *out)
{
    if (p >= end)
        return -1;
    // A length prefix for the charset form is below 32 or has its high bit set, so a first byte
    // from 32 to 127 can only begin plain text.
    if (*p >= 32 && *p <= 127)
        return rd_text(p, end, out);
    ptr_t start, stop;
    int used = rd_region(p, end, &start, &stop);
    if (used < 0)
        return -1;
    if (start < stop && *start == 127)
        start++;
    // The charset is read only to find where the text starts.
    uint64_t charset = 0;
    int n = rd_integer(start, stop, &charset);
    if (n < 0)
        return -1;
    start += n;
    if (start == stop) { // 0x01 0x81: the empty string
        out->clear();
        return used;
    }
    if (rd_text(start, stop, out) < 0)
        return -1;
    // Returns the size of the whole region, not of the text, so bytes between the NUL and the end
    // of the region are skipped.
    return used;
}

// A time value: *secs stays unchanged for an unknown token.
int rd_time(ptr_t p, ptr_t end, time_t now, time_t *secs)
{
    ptr_t start, stop;
    int used = rd_region(p, end, &start, &stop);
    if (used < 0 || start >= stop)
        return -1;
    int token = *start++;
    // The region's length is known even when its token is not, so the field can be stepped over.
    if (token != 0x80 && token != 0x81)
        return used;
    uint64_t v = 0;
    if (rd_integer(start, stop, &v) < 0)
        return -1;
    // Token 0x80 carries absolute seconds, 0x81 an offset from now. An absolute value with its top
    // bit set would turn negative and becomes 0; an offset is capped at INT32_MAX. The bytes 04 81
    // 02 0E 10 give now + 3600, with five bytes used.
    if (token == 0x80)
        *secs = (int64_t)v < 0 ? 0 : (time_t)v;
    else
        *secs = now + (time_t)(v > (uint64_t)INT32_MAX ? INT32_MAX : v);
    return used;
}

// Frees the old string first, so a repeated field or parameter leaves the last value. The field
// must hold null or a string from the kax allocator.
void part_setstring(char **field, const std::string &value)
{
    kax_free(*field);
    *field = xstrdup(value.c_str());
}

// The charset parameter's MIBenum as the part's character code.
void part_setcharset(mimepart_t *part, uint64_t mib)
{
    switch (mib) {
    // 3 is US-ASCII, a subset of Latin-1 (4), so both get the same code.
    case 3:
    case 4: part->charset = CHARCODE_LATIN1; break;
    case 106: part->charset = CHARCODE_UTF8; break;
    case 1000: part->charset = CHARCODE_UCS2; break;
    // An unknown number leaves the part's charset as it was.
    default:
        xlog(XLOG_DEBUG, "%s: Got unknown MIBenum character encoding %ld\n", "mms_decode_contenttype",
             (long)mib);
    }
}

// The parameters of a content-type value up to stop; -1 when one is cut.
int rd_parameters(ptr_t p, ptr_t stop, mimepart_t *part)
{
    std::string text;
    while (p < stop) {
        // The first byte tells the forms apart: a printable one begins a parameter name, anything
        // else is taken as a numeric code.
        if (*p >= 0x20 && *p < 0x80) {
            // An untyped parameter: a token and a text or integer value. Only "charset" is
            // kept: the name of a charset without a number.
            std::string name;
            int n = rd_text(p, stop, &name);
            if (n < 0)
                return -1;
            p += n;
            if (p >= stop)
                return -1;
            // A NUL here is an empty text value; bytes from 1 to 0x1F and from 0x80 up begin an
            // integer.
            if (*p == 0 || (*p >= 0x20 && *p < 0x80)) {
                n = rd_text(p, stop, &text);
                if (n > 0 && strcasecmp(name.c_str(), "charset") == 0)
                    part_setstring(&part->charsetname, text);
            } else {
                // The integer is read only to learn how many bytes to pass over.
                uint64_t v = 0;
                n = rd_integer(p, stop, &v);
            }
            if (n < 0)
                return -1;
            p += n;
            continue;
        }
        int code = *p++ & 0x7F;
        int n = 0;
        switch (code) {
        case 0x01: {
            if (p >= stop)
                return -1;
            uint64_t mib = 0;
            // A byte up to 4 is the length of a multi-byte number, anything higher is a short
            // integer. So EA gives 0x6A = 106 with one byte used, and 02 03 E8 gives 1000 with
            // three.
            if (*p <= 4) {
                int len = *p;
                if (len > stop - p - 1)
                    return -1;
                for (int i = 1; i <= len; i++)
                    mib = mib << 8 | p[i];
                n = len + 1;
            } else {
                mib = *p & 0x7F;
                n = 1;
            }
            part_setcharset(part, mib);
            // The name is looked up apart from the code above, so a number that part_setcharset
            // does not know may still get a name.
            if (const char *name = mms_charset_name((int)mib))
                part_setstring(&part->charsetname, name);
            break;
        }
        // 0x05 is the name, 0x09 the type and 0x0A the start parameter; the last two describe a
        // multipart/related body.
        case 0x05:
        case 0x09:
        case 0x0A:
            n = rd_text(p, stop, &text);
            if (n < 0)
                return -1;
            part_setstring(code == 0x05 ? &part->name
                                        : code == 0x09 ? &part->related_type : &part->related_start,
                           text);
            break;
        default: // passed over alone
            break;
        }
        // p already stands behind the code byte, so n counts value bytes only.
        p += n;
    }
    return 0;
}

// A well-known media number as the part's type; false above the table.
bool set_media(mimepart_t *part, int number)
{
    // number can be as high as 127, and this check keeps it from indexing past the table.
    if (number > MMS_MEDIA_MAX)
        return false;
    kax_free(part->content_type);
    part->content_type = xstrdup(mms_wellknown_media[number]);
    return true;
}

// A content-type value into part: the bytes used, or -1 when it is cut or names an
// unknown well-known type.
int rd_contenttype(ptr_t p, ptr_t end, mimepart_t *part)
{
    if (p >= end)
        return -1;
    // The shortest form: one byte with the high bit set is a table number, and no parameters
    // follow.
    if (*p >= 0x80)
        return set_media(part, *p & 0x7F) ? 1 : -1;
    std::string text;
    // A printable first byte is the type spelled out, ending in a NUL; a failed read is passed on
    // as -1.
    if (*p >= 0x20) {
        int n = rd_text(p, end, &text);
        if (n > 0)
            part_setstring(&part->content_type, text);
        return n;
    }
    // What is left is the general form: a value length, then a number or a text, where a number
    // may be followed by parameters.
    ptr_t start, stop;
    int used = rd_region(p, end, &start, &stop);
    if (used < 0 || start >= stop)
        return -1;
    if (*start >= 0x80) {
        // On failure the part can already hold a type or some parameters; mms_parse_binarybody
        // then replaces the type.
        if (!set_media(part, *start & 0x7F) || rd_parameters(start + 1, stop, part) < 0)
            return -1;
        return used;
    }
    if (rd_text(start, stop, &text) < 0)
        return -1;
    part_setstring(&part->content_type, text);
    return used;
}

// Message types that accept each field, as bits of (type - 0x80).
#define T(x) (1u << ((x)-0x80))
// Also serves as a marker: field_accepted compares with it to find the fields that are valid even
// for a message type outside the table's range.
const unsigned ALL_TYPES = 0xFFFFFFFFu;
// Indexed by field code, so the rows must stay in the order of the codes. The first row stands for
// code 0, which mm1_decodeto skips, and Message-Type is refused there before the table is asked.
const unsigned field_types[MMS_FN_MAX + 1] = {
    0,
    T(0x80) | T(0x84),           // Bcc
    T(0x80) | T(0x84),           // Cc
    T(0x82),                     // Content-Location
    ALL_TYPES,                   // Content-Type
    T(0x80) | T(0x84) | T(0x86), // Date
    T(0x80) | T(0x84),           // Delivery-Report
    T(0x80),                     // Delivery-Time
    T(0x80) | T(0x82),           // Expiry
    T(0x80) | T(0x82) | T(0x84), // From
    T(0x80) | T(0x82) | T(0x84), // Message-Class
    T(0x81) | T(0x84) | T(0x86), // Message-ID
    0,                           // Message-Type
    ALL_TYPES,                   // MMS-Version
    T(0x82),                     // Message-Size
    T(0x80) | T(0x84),           // Priority
    T(0x80) | T(0x84),           // Read-Reply
    T(0x83) | T(0x85),           // Report-Allowed
    T(0x81),                     // Response-Status
    T(0x81),                     // Response-Text
    T(0x80),                     // Sender-Visibility
    T(0x83) | T(0x86),           // Status
    T(0x80) | T(0x82) | T(0x84), // Subject
    T(0x80) | T(0x84) | T(0x86), // To
    ALL_TYPES,                   // Transaction-ID
};
#undef T

bool field_accepted(int code, int type)
{
    // Outside 0x80 to 0x9F the shift below would be negative or exceed the 32 bits of a row.
    // Inside, type 0x82 tests bit 2, for example.
    if (type < 0x80 || type > 0x9F)
        return field_types[code] == ALL_TYPES;
    return (field_types[code] >> (type - 0x80)) & 1;
}

// What the field pass gathers for the checks after it.
struct decode_state_t {
    bool have_tid = false;
    // Ends the field loop: what follows the content type is the body.
    bool have_ct = false;
    // -1 means that the field did not arrive. This byte and the next are held back until all
    // fields are read, because a message class that comes later can cancel both.
    int dlrbyte = -1;
    int readreply = -1;
    // Read once per PDU, so that all its relative times count from the same moment.
    time_t now = 0;
};

// Requires status to be non-null, while text may be null. The reason is appended, so text already
// in the buffer stays.
void set_status(int *status, vbuf_t *text, int value, const char *reason)
{
    *status = value;
    if (text != nullptr && reason != nullptr)
        vbuf_append(text, reason);
}

// Saves the field as it came, code byte included, because mms_createfromqe picks the decoder by
// that first byte. len must therefore count the code byte as well.
void add_header(mms_t *mms, ptr_t field, int len)
{
    if (mms->qe != nullptr)
        qe_option_add2(mms->qe, MGP_KEY_HEADER, (const char *)field, len);
}

// One field at p (its code byte): the bytes used, -1 for a value cut by end or otherwise
// corrupt (status and text set), -2 for a failure without a format reason.
int decode_field(mms_t *mms, ptr_t p, ptr_t end, int code, bool apply, decode_state_t *st,
                 int *status, vbuf_t *text)
{
    static const char fn[] = "mms_decode";
    QE *qe = mms->qe;
    ptr_t v = p + 1;
    std::string s;
    // Starts as a failure, so a case that leaves the switch without reading a value is reported as
    // cut. When apply is false, the value is still read for its length but not stored.
    int n = -1;
    switch (code) {
    case MMS_FN_BCC:
    case MMS_FN_CC:
    case MMS_FN_TO:
        n = rd_encoded(v, end, &s);
        if (n >= 0 && apply)
            mms_add_name(code == MMS_FN_TO ? &mms->to : code == MMS_FN_CC ? &mms->cc : &mms->bcc,
                         s.data(), (int)s.size());
        break;
    case MMS_FN_SUBJECT:
        n = rd_encoded(v, end, &s);
        if (n >= 0 && apply && qe != nullptr)
            qe_option_replace2(qe, MGP_KEY_SUBJECT, s.data(), (int)s.size());
        break;
    case MMS_FN_CONTENT_LOCATION:
    case MMS_FN_MESSAGE_ID:
    case MMS_FN_RESPONSE_TEXT:
    case MMS_FN_TRANSACTION_ID:
        n = rd_text(v, end, &s);
        if (n >= 0 && apply) {
            char **field = code == MMS_FN_CONTENT_LOCATION ? &mms->contentlocation
                           : code == MMS_FN_MESSAGE_ID     ? &mms->messageid
                           : code == MMS_FN_RESPONSE_TEXT  ? &mms->resptext
                                                           : &mms->transactionid;
            part_setstring(field, s);
            if (code == MMS_FN_TRANSACTION_ID)
                st->have_tid = true;
            if (code != MMS_FN_MESSAGE_ID)
                add_header(mms, p, n + 1);
        }
        break;
    case MMS_FN_CONTENT_TYPE:
        n = rd_contenttype(v, end, &mms->body);
        if (n >= 0 && apply) {
            add_header(mms, p, n + 1);
            st->have_ct = true;
        }
        // Returns from here with its own reason; going on to the common check below would append a
        // second one.
        if (n < 0) {
            set_status(status, text, MMS_RESP_FORMAT_CORRUPT,
                       "Header Content-Type: cut by the end of the message or of unknown type");
            return -1;
        }
        break;
    case MMS_FN_DATE:
    case MMS_FN_MESSAGE_SIZE: {
        uint64_t value = 0;
        n = rd_longint(v, end, &value);
        if (n >= 0 && apply) {
            // A value with its top bit set does not fit the signed fields. The date falls to 0,
            // which mm1_decodeto treats as no date, while the size goes to the largest value.
            if (code == MMS_FN_DATE) {
                mms->date = (int64_t)value < 0 ? 0 : (time_t)value;
            } else {
                mms->messagesize = (int64_t)value < 0 ? INT64_MAX : (int64_t)value;
                add_header(mms, p, n + 1);
            }
        }
        break;
    }
    case MMS_FN_DELIVERY_TIME:
    case MMS_FN_EXPIRY: {
        // Starts at now because rd_time leaves it alone for an unknown token; an expiry of that
        // kind becomes 0 seconds.
        time_t t = st->now;
        n = rd_time(v, end, st->now, &t);
        if (n >= 0 && apply && qe != nullptr) {
            if (code == MMS_FN_DELIVERY_TIME) {
                add_header(mms, p, n + 1);
                qe_option_replacetime(qe, MGP_KEY_DELTIME, t);
            } else {
                // The expiry is stored as seconds from now, whichever form it came in: an absolute
                // time one hour ahead gives 3600, and one in the past gives a negative number. The
                // clamp keeps it within the 32-bit option.
                int64_t vp = (int64_t)t - (int64_t)st->now;
                qe_option_replaceint(qe, MGP_KEY_VP,
                                     (int32_t)(vp > INT32_MAX ? INT32_MAX
                                                              : vp < INT32_MIN ? INT32_MIN : vp));
            }
        }
        break;
    }
    case MMS_FN_FROM: {
        ptr_t start, stop;
        n = rd_region(v, end, &start, &stop);
        // The region itself may have been read well, so n has to be reset for an empty value to
        // count as corrupt.
        if (n < 0 || start >= stop) {
            n = -1;
            break;
        }
        // 0x80 announces an address. 0x81 asks the relay to insert the sender's, so it is accepted
        // and from stays unset.
        if (*start == 0x80) {
            if (rd_encoded(start + 1, stop, &s) < 0) {
                n = -1;
                break;
            }
            if (apply) {
                // The first sender wins; a second one is only logged.
                if (mms->from != nullptr)
                    xlog(XLOG_WARNING, "%s: Duplicate From: header for message type %d\n", fn,
                         mms->messagetype);
                else
                    mms->from = xstrdup(s.c_str());
            }
        } else if (*start != 0x81) {
            xlog(XLOG_WARNING, "%s: Unrecognized byte in the From header: 0x%02x\n", fn, *start);
            // -2 leaves *status alone, so the caller sees the unspecified error that mms_decode
            // set beforehand.
            return -2;
        }
        break;
    }
    case MMS_FN_DELIVERY_REPORT:
    case MMS_FN_MESSAGE_CLASS:
    case MMS_FN_MMS_VERSION:
    case MMS_FN_PRIORITY:
    case MMS_FN_READ_REPLY:
    case MMS_FN_REPORT_ALLOWED:
    case MMS_FN_RESPONSE_STATUS:
    case MMS_FN_SENDER_VISIBILITY:
    case MMS_FN_STATUS: {
        // These values are a single byte. When none is left, n is still -1 and the check below
        // reports it.
        if (v >= end)
            break;
        n = 1;
        if (!apply)
            break;
        int b = *v;
        switch (code) {
        case MMS_FN_DELIVERY_REPORT: st->dlrbyte = b; break;
        case MMS_FN_MESSAGE_CLASS: mms_setmessageclass(mms, b); break;
        case MMS_FN_MMS_VERSION: mms->mmsversion = b; break;
        case MMS_FN_PRIORITY: mms_setpriority(mms, b); break;
        case MMS_FN_READ_REPLY: st->readreply = b; break;
        case MMS_FN_REPORT_ALLOWED:
            mms->reportallowed = b == 0x80 ? 1 : 0;
            add_header(mms, p, 2);
            break;
        case MMS_FN_RESPONSE_STATUS: mms->respstatus = b; break;
        case MMS_FN_SENDER_VISIBILITY:
            mms->sendervisibility = b;
            add_header(mms, p, 2);
            break;
        case MMS_FN_STATUS: {
            mms->status = b;
            if (qe != nullptr) {
                // The old status goes first: a value without a mapping would otherwise leave the
                // previous one standing.
                qe_option_delete(qe, MGP_KEY_STATUS);
                int mgp = mms_status_to_mgp(b);
                if (mgp > 0)
                    qe_option_replaceint(qe, MGP_KEY_STATUS, mgp);
                xlog(XLOG_DEBUG, "%s: MMS Status 0x%02x mapped to MGP status %d\n", fn, b,
                     mgp > 0 ? mgp : MGP_STATUS_UNKNOWN);
            }
            break;
        }
        }
        break;
    }
    default:
        return -2;
    }
    if (n < 0) {
        set_status(status, text, MMS_RESP_FORMAT_CORRUPT, "Header ");
        if (text != nullptr) {
            vbuf_append(text, mms_getfield(code));
            vbuf_append(text, ": value cut by the end of the message or corrupt");
        }
        return -1;
    }
    if (apply)
        xlog(XLOG_DEBUG, "%s: %s (%d bytes)\n", fn, mms_getfield(code), n + 1);
    // Adds the code byte. The result is at least 1, so the field loop moves forward with every
    // field it reads.
    return n + 1;
}

} // namespace

// A relative time counts from the moment of this call, not from the arrival of the message.
int mms_decode_time(const unsigned char *bytes, int len, time_t *secs)
{
    if (bytes == nullptr || len <= 0)
        return -1;
    return rd_time(bytes, bytes + len, xgetsecs2("mms_decode_time"), secs);
}

int mm1_decodeto(mms_t *mms, QE *qe, const unsigned char *bytes, int len, int *status,
                 vbuf_t *statustext)
{
    static const char fn[] = "mms_decode";
    // A negative length or missing bytes become an empty message, which the length check below
    // then refuses.
    if (len < 0 || (bytes == nullptr && len > 0))
        len = 0;
    {
        vbuf_t hex;
        vbuf_init0(&hex);
        vbuf_appendhex2(&hex, bytes, len < MM1_LOGBYTES ? len : MM1_LOGBYTES);
        xlog(XLOG_DEBUG, "%s: parsing MM1 data %s%s\n", fn, vbuf_notnull(&hex),
             len > MM1_LOGBYTES ? "..." : "");
        vbuf_freeptr(&hex);
    }
    if (len < 2) {
        set_status(status, statustext, MMS_RESP_FORMAT_CORRUPT, "Message too short");
        return -1;
    }
    // Only the low seven bits are compared. The type has to come first because it decides which of
    // the later fields are accepted.
    if ((bytes[0] & 0x7F) != MMS_FN_MESSAGE_TYPE) {
        set_status(status, statustext, MMS_RESP_FORMAT_CORRUPT,
                   "Missing initial Message-Type header");
        return -1;
    }
    int type = bytes[1];
    mms->messagetype = type;
    if (qe != nullptr)
        qe_option_replaceint(qe, MGP_KEY_MSGSUBTYPE, type);
    decode_state_t st;
    st.now = xgetsecs2(fn);

    ptr_t end = bytes + len;
    int pos = 2;
    while (!st.have_ct && pos < len) {
        int code = bytes[pos] & 0x7F;
        // Without a known code the length of a value is unknown too, so the scan moves one byte at
        // a time until the low seven bits give a known field.
        if (code == 0 || code > MMS_FN_MAX) {
            pos++;
            continue;
        }
        if (code == MMS_FN_MESSAGE_TYPE) {
            xlog(XLOG_WARNING, "%s: Found MMS_FN_MESSAGE_TYPE at index %d\n", fn, pos);
            set_status(status, statustext, MMS_RESP_FORMAT_CORRUPT,
                       "Header Message-Type: must be the first field in the message");
            return -1;
        }
        bool accepted = field_accepted(code, type);
        if (!accepted)
            xlog(XLOG_WARNING, "%s: Found illegal %s: header at %d for message type %d\n", fn,
                 mms_getfield(code), pos, type);
        // A field that does not belong to this message type is decoded all the same, with apply
        // false, since only its decoder can tell where the next field begins.
        int used = decode_field(mms, bytes + pos, end, code, accepted, &st, status, statustext);
        if (used < 0)
            return -1;
        pos += used;
    }

    // Checked after the loop, as the field may stand anywhere before the content type. The two
    // types named here may come without it.
    if (type != MMS_M_RETRIEVE_CONF && type != MMS_M_DELIVERY_IND && !st.have_tid) {
        *status = MMS_RESP_FORMAT_CORRUPT;
        if (statustext != nullptr) {
            vbuf_append(statustext, "Header ");
            vbuf_append(statustext, "Transaction-ID:");
            vbuf_append(statustext, " missing for message type ");
            vbuf_appendint(statustext, type);
        }
        xlog(XLOG_DEBUG, "%s: Missing header %s for message type %d\n", fn, "Transaction-ID:",
             type);
        return -1;
    }
    // A missing or zero date is replaced by the time of decoding.
    if (qe != nullptr &&
        (type == MMS_M_SEND_REQ || type == MMS_M_RETRIEVE_CONF || type == MMS_M_DELIVERY_IND))
        qe_option_replacetime(qe, MGP_KEY_SENDERTS, mms->date > 0 ? mms->date : st.now);
    if (type == MMS_M_SEND_REQ || type == MMS_M_RETRIEVE_CONF) {
        // An automatic message asks for no reports, so both requests are dropped before they are
        // applied below.
        if (mms->messageclass == 0x83) {
            if (st.dlrbyte == 0x80)
                xlog(XLOG_DEBUG, "%s: MessageClass auto forces dlr from %d to 0\n", fn, 1);
            if (st.readreply == 0x80)
                xlog(XLOG_DEBUG, "%s: MessageClass auto forces readreply from %d to 0\n", fn, 1);
            st.dlrbyte = -1;
            st.readreply = -1;
        }
        // Only 0x80 means yes; another byte and a missing field (-1) both give 0.
        mms->dlr = st.dlrbyte == 0x80 ? 1 : 0;
        if (mms->dlr == 1 && qe != nullptr)
            qe_option_replaceint(qe, MGP_KEY_DLR, 1);
        // A field that did not arrive leaves the record's read-reply setting untouched.
        if (st.readreply >= 0)
            mms_setreadreply(mms, st.readreply);
    }
    xlog(XLOG_DEBUG, "mms_decode: Body at %d, len %d \n", pos, len - pos);
    // If no content type was found, the loop ran to the end of the data, and pos equals len: there
    // is no body.
    if (pos < len) {
        vbuf_destroy(mms->body.body);
        mms->body.body = vbuf_createbuf2(bytes + pos, len - pos);
        // Kept on the entry as well, because mms_createfromqe rebuilds the parts from this option.
        if (qe != nullptr)
            qe_option_replace2(qe, MGP_KEY_MESSAGE, (const char *)bytes + pos, len - pos);
    }
    *status = MMS_RESP_OK;
    return 0;
}

mms_t *mms_decode(QE *qe, const unsigned char *bytes, int len, int *status, vbuf_t *statustext)
{
    *status = MMS_RESP_ERROR_UNSPECIFIED;
    mms_t *mms = mms_create();
    // Set before decoding, since decode_field and add_header reach the entry through the record.
    mms->qe = qe;
    if (qe != nullptr)
        qe_option_replaceint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_MMS);
    if (mm1_decodeto(mms, qe, bytes, len, status, statustext) != 0) {
        // A failed decode must not be reported with the OK status.
        if (*status == MMS_RESP_OK)
            *status = MMS_RESP_ERROR_UNSPECIFIED;
        mms_destroy(mms);
        return nullptr;
    }
    *status = MMS_RESP_OK;
    return mms;
}

// Expects a part count, then for each part the header length, the data length, the header and the
// data. Parts from an earlier call are released first, so pointers to them do not survive.
void mms_parse_binarybody(mms_t *mms)
{
    static const char fn[] = "mms_parse_binarybody";
    if (mms == nullptr || mms->body.body == nullptr)
        return;
    ptr_t p = (ptr_t)vbuf_notnull(mms->body.body);
    const int len = vbuf_length(mms->body.body);
    ptr_t end = p + len;
    pbuf_free(mms->body.parts);
    // With this element function the list owns its parts and frees them along with itself.
    mms->body.parts = pbuf_create(8, 8, mimemail_freepart_element);
    int64_t nparts = wap_decode_varint(&p, end);
    // The list stays empty but not null, so mms_createfromqe will not try to parse the body again.
    if (nparts < 0)
        return;
    xlog(XLOG_DEBUG2, "%s: Reading %d parts\n", fn, (int)nparts);
    // The count comes from the message and is only an upper limit; the loop also ends with the
    // data, and no memory is set aside by it.
    for (int64_t i = 0; i < nparts && p < end; i++) {
        int64_t hlen = wap_decode_varint(&p, end);
        int64_t dlen = hlen >= 0 ? wap_decode_varint(&p, end) : -1;
        // Both are at most 2^32 - 1: their sum fits, and is compared with what is left.
        if (hlen < 0 || dlen < 0 || (uint64_t)hlen + (uint64_t)dlen > (uint64_t)(end - p)) {
            xlog(XLOG_WARNING,
                 "%s: Message corrupt. Invalid headerlen %" PRId64 " bodylen %" PRId64
                 " in message with len %d\n",
                 fn, hlen, dlen, len);
            // Without valid lengths the next part cannot be found, but the parts read so far are
            // kept.
            return;
        }
        ptr_t hend = p + hlen;
        mimepart_t *part = (mimepart_t *)kax_calloc(1, sizeof(mimepart_t));
        // Bounded by hend, so a damaged header cannot be read on into the part's data.
        int n = rd_contenttype(p, hend, part);
        if (n < 0) {
            // The lengths still frame the part: its data is kept as opaque bytes.
            kax_free(part->content_type);
            part->content_type = xstrdup("application/octet-stream");
            // Puts the header loop at its end, so nothing more is read from a header whose type
            // failed.
            n = (int)hlen;
        }
        ptr_t h = p + n;
        while (h < hend) {
            int code = *h & 0x7F;
            std::string text;
            int m = -1;
            // Only these two headers are read. The length of any other is not known here, so the
            // loop stops at it, and the part is kept with what it has.
            if (code == 0x0E || code == 0x40)
                m = rd_text(h + 1, hend, &text);
            if (m < 0) {
                xlog(XLOG_DEBUG2, "Unknown part header %d\n", code);
                break;
            }
            // Content-Location names the part, Content-ID is what a presentation refers to.
            if (code == 0x40) {
                // The id is stored with angle brackets either way: "abc" and "<abc>" both become
                // "<abc>". mime_addcontentid writes that form without adding a second pair.
                if (text.size() >= 2 && text.front() == '<' && text.back() == '>')
                    part_setstring(&part->id, text);
                else
                    part_setstring(&part->id, "<" + text + ">");
                // The id serves as the name only while there is none, so a name from the content
                // type stays. A Content-Location read later still replaces it.
                if (part->name == nullptr && text.size() > 2)
                    part_setstring(&part->name, text.front() == '<' ? text.substr(1, text.size() - 2) : text);
            } else {
                part_setstring(&part->name, text);
            }
            h += 1 + m;
        }
        // The data starts at hend by its framing, however far the header loop came.
        part->body = vbuf_createbuf2(hend, (int)dlen);
        pbuf_append(mms->body.parts, part);
        p = hend + dlen;
    }
}

// Fills the record attached to the entry, creating it when needed. Parts already there are kept,
// and the saved fields are read only for a record that has no entry yet.
void mms_createfromqe(QE *qe)
{
    static const char fn[] = "mms_createfromqe";
    if (qe == nullptr)
        return;
    qe_rare_t *rare = qe_rare_get(qe);
    if (rare->mms == nullptr)
        rare->mms = mms_create();
    mms_t *mms = rare->mms;
    if (mms->body.parts == nullptr) {
        int len = 0;
        const char *message = qe_option_get2(qe, MGP_KEY_MESSAGE, &len);
        if (message != nullptr) {
            vbuf_destroy(mms->body.body);
            mms->body.body = vbuf_createbuf2(message, len);
            mms_parse_binarybody(mms);
        }
    }
    // A record that already has its entry, as mms_decode leaves it, was filled before; reading the
    // options again would overwrite its fields.
    if (mms->qe != nullptr)
        return;
    mms->qe = qe;
    // -1 tells a missing time from a stored 0; only a missing one falls back to the start time.
    time_t date = qe_option_gettime(qe, MGP_KEY_SENDERTS, -1);
    if (date < 0)
        date = qe_option_gettime(qe, MGP_KEY_STARTSECS, 0);
    mms->date = date;
    for (int i = 0; i < mgp_oh_noptions(qe->oh); i++) {
        auto *o = mgp_oh_at(qe->oh, i);
        if (o == nullptr || o->key != MGP_KEY_HEADER || mgp_option_isdeleted(o))
            continue;
        int len = 0;
        ptr_t v = (ptr_t)mgp_option_get2(o, &len);
        if (v == nullptr || len <= 0)
            continue;
        // The value is a whole field as add_header saved it, so its first byte is the field code
        // and the value begins at v[1].
        int code = v[0] & 0x7F;
        xlog(XLOG_DEBUG2, "%s: %s, len %d\n", fn, mms_getfield(code), len);
        std::string text;
        switch (code) {
        case MMS_FN_DATE:
        case MMS_FN_MESSAGE_SIZE: {
            uint64_t value = 0;
            // A length byte of zero is a valid long integer but carries no number, so the date or
            // size found earlier is kept.
            if (len >= 2 && rd_longint(v + 1, v + len, &value) > 0 && v[1] > 0) {
                if (code == MMS_FN_DATE)
                    mms->date = (int64_t)value < 0 ? 0 : (time_t)value;
                else
                    mms->messagesize = (int64_t)value < 0 ? INT64_MAX : (int64_t)value;
            }
            break;
        }
        case MMS_FN_DELIVERY_TIME: {
            // An unknown time token leaves -1 here, and then the option is not touched.
            time_t t = -1;
            if (mms_decode_time(v + 1, len - 1, &t) > 0 && t >= 0)
                qe_option_replacetime(qe, MGP_KEY_DELTIME, t);
            break;
        }
        case MMS_FN_MESSAGE_CLASS:
        case MMS_FN_READ_REPLY:
        case MMS_FN_REPORT_ALLOWED:
        case MMS_FN_RESPONSE_STATUS:
        case MMS_FN_SENDER_VISIBILITY:
            // The code byte alone has no value to read.
            if (len < 2)
                break;
            if (code == MMS_FN_MESSAGE_CLASS)
                mms->messageclass = v[1];
            else if (code == MMS_FN_READ_REPLY)
                mms->readreply = v[1] == 0x80 ? 1 : 0;
            else if (code == MMS_FN_REPORT_ALLOWED)
                mms->reportallowed = v[1] == 0x80 ? 1 : 0;
            else if (code == MMS_FN_RESPONSE_STATUS)
                mms->respstatus = v[1];
            else
                mms->sendervisibility = v[1];
            xlog(XLOG_DEBUG2, "%s: %s 0x%02x\n", fn, mms_getfield(code), v[1]);
            break;
        case MMS_FN_MESSAGE_ID:
        case MMS_FN_RESPONSE_TEXT: {
            // The text up to its NUL or the end of the value.
            ptr_t s = v + 1, e = v + len;
            // The option's length bounds the text, so a missing NUL is accepted here, where
            // rd_text would refuse it.
            ptr_t nul = (ptr_t)memchr(s, 0, (size_t)(e - s));
            if (nul != nullptr)
                e = nul;
            if (s < e && *s == '"')
                s++;
            while (e > s && e[-1] == '"')
                e--;
            text.assign((const char *)s, (size_t)(e - s));
            // An empty message id is stored, while an empty response text leaves the earlier one
            // in place.
            if (code == MMS_FN_MESSAGE_ID)
                part_setstring(&mms->messageid, text);
            else if (!text.empty())
                part_setstring(&mms->resptext, text);
            xlog(XLOG_DEBUG2, "%s: %s %s\n", fn, mms_getfield(code), text.c_str());
            break;
        }
        default:
            break;
        }
    }
}
