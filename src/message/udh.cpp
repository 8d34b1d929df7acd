/*
 * Converts user data headers between wire bytes and udh_t, in the GSM element layout and the
 * 4-byte CDMA port form. Parsing turns the elements it interprets into plain fields and puts the
 * others into the element array. Generating writes ports first, then concatenation, tables and the
 * kept elements, so a header that is parsed and written again may change its element order. The
 * hex and length functions run the same generator into a scratch buffer and so agree with it. A
 * parser that fails frees the udh_t it was given, so callers must go on with the returned pointer
 * only.
 */
#include "message/udh.h"

#include <cstring>

#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/vbufappend.h"

int udh_repeatable(int type)
{
    // Decides in udh_keep_field whether a second element is added or replaces the first. Two
    // elements of type 11 both stay; of two with type 22, which lies in the gap between the
    // ranges, the later one remains.
    return type == 1 || type == 7 || (type >= 10 && type <= 21) || (type >= 23 && type <= 25) ||
           type == 33;
}

udhfield_t *udhfield_create(int type, const void *bytes, int len)
{
    // Null bytes are accepted with length 0 only, which makes an element without data.
    if (len < 0 || (len > 0 && bytes == nullptr))
        return nullptr;
    udhfield_t *field = (udhfield_t *)kax_malloc(sizeof(udhfield_t));
    if (field == nullptr)
        return nullptr;
    field->type = type;
    vbuf_init3(&field->data, len, 0);
    vbuf_append2(&field->data, bytes, len);
    return field;
}

udhfield_t *udhfield_duplicate(const udhfield_t *field)
{
    if (field == nullptr)
        return nullptr;
    // Built anew from the bytes instead of assigning the struct: two elements sharing one data
    // pointer would both release it in udhfield_free.
    return udhfield_create(field->type, field->data.ptr, (int)field->data.len);
}

void udhfield_free(udhfield_t *field)
{
    if (field == nullptr)
        return;
    // The data goes first, as its pointer lies inside the struct that is freed next.
    vbuf_freeptr(&field->data);
    kax_free(field);
}

// The element array's free function, of exactly the type the array calls it through:
// calling udhfield_free through a pointer of another function type would be undefined.
static void udhfield_free_element(void *field) { udhfield_free((udhfield_t *)field); }

// No numbers, 16-bit ports, no tables, no elements; the flags stay. A header parsed again
// starts from here: a concatenation, port or table element that the peer did not send
// this time must not travel on from the last parse.
static void udh_reset(udh_t *udh)
{
    // Unset is -1 because 0 is a real value here: udh_generate writes a port element for destport
    // 0 and accepts 0 as a reference number.
    udh->concatref = -1;
    udh->concatmax = -1;
    udh->concatseq = -1;
    udh->port_tag = UDH_IEI_PORT16;
    udh->sourceport = -1;
    udh->destport = -1;
    udh->locking_table = 0;
    udh->shift_table = 0;
    pbuf_clear(&udh->fields);
}

udh_t *udh_create(int flags)
{
    udh_t *udh = (udh_t *)kax_malloc(sizeof(udh_t));
    if (udh == nullptr)
        return nullptr;
    // The array must be zeroed before udh_reset clears it, or pbuf_clear would work on stray
    // pointers.
    memset(udh, 0, sizeof(*udh));
    // Most headers hold no other element: the array gets its slots with the first one.
    udh->fields.chunksize = 8;
    udh->fields.func_free = udhfield_free_element;
    udh_reset(udh);
    udh->flags = flags;
    return udh;
}

void udh_free(udh_t *udh)
{
    if (udh == nullptr)
        return;
    pbuf_destroy(&udh->fields);
    kax_free(udh);
}

udh_t *udh_duplicate(const udh_t *udh)
{
    if (udh == nullptr)
        return nullptr;
    udh_t *copy = udh_create(udh->flags);
    if (copy == nullptr)
        return nullptr;
    copy->concatref = udh->concatref;
    copy->concatmax = udh->concatmax;
    copy->concatseq = udh->concatseq;
    copy->port_tag = udh->port_tag;
    copy->sourceport = udh->sourceport;
    copy->destport = udh->destport;
    copy->locking_table = udh->locking_table;
    copy->shift_table = udh->shift_table;
    // The array is not assigned as a whole: both headers own their elements, so each needs its own
    // copies.
    for (int i = 0; i < pbuf_size(&udh->fields); i++) {
        udhfield_t *field = udhfield_duplicate((const udhfield_t *)pbuf_getat(&udh->fields, i));
        if (field != nullptr)
            pbuf_append(&copy->fields, field);
    }
    return copy;
}

// A non-repeatable element takes the place of an earlier one of the same identifier.
static void udh_keep_field(udh_t *udh, int type, const unsigned char *data, int len)
{
    // Created before the search, so that a failed allocation leaves the earlier element in place.
    udhfield_t *field = udhfield_create(type, data, len);
    if (field == nullptr)
        return;
    if (!udh_repeatable(type)) {
        for (int i = 0; i < pbuf_size(&udh->fields); i++) {
            const udhfield_t *old = (const udhfield_t *)pbuf_getat(&udh->fields, i);
            if (old != nullptr && old->type == type) {
                // The new element takes the old slot, not the end: types 32, 40, 32 arriving in
                // this order leave the second 32 followed by 40.
                pbuf_putat(&udh->fields, i, field);
                return;
            }
        }
    }
    pbuf_append(&udh->fields, field);
}

static int udh_wanted_length(int type)
{
    // These fixed lengths are what makes d[0] to d[3] readable in udh_parse, which refuses another
    // length before it touches the data. A newly interpreted type needs its length here too; -1
    // leaves the length free.
    switch (type) {
    case UDH_IEI_CONCAT8:
        return 3;
    case UDH_IEI_CONCAT16:
    case UDH_IEI_PORT16:
        return 4;
    case UDH_IEI_PORT8:
        return 2;
    case UDH_IEI_SHIFT:
    case UDH_IEI_LOCKING:
        return 1;
    default:
        return -1;
    }
}

udh_t *udh_parse(udh_t *udh, const unsigned char *bytes, int *xlen, int maxlen)
{
    if (xlen != nullptr)
        *xlen = 0;
    if (bytes == nullptr || maxlen <= 0) {
        udh_free(udh);
        return nullptr;
    }
    xlog(XLOG_DEBUG, "%s: enter maxlen=%d\n", __func__, maxlen);
    int hlen = bytes[0];
    // The length byte does not count itself: the header needs hlen + 1 readable bytes.
    if (hlen + 1 > maxlen) {
        xlog(XLOG_INFO, "%s: Invalid UDH length len=%d maxlen=%d.\n", __func__, hlen, maxlen);
        udh_free(udh);
        return nullptr;
    }
    if (xlen != nullptr)
        *xlen = hlen + 1;
    if (udh == nullptr) {
        udh = udh_create(0);
        if (udh == nullptr)
            return nullptr;
    } else {
        udh_reset(udh);
    }

    // Example: 05 00 03 12 02 01 has hlen 5. The element at off 0 has type 0 and flen 3 with
    // exactly 3 bytes left, which gives reference 18, 2 parts, part 1. Then off is 5, equal to
    // hlen, and the header is accepted.
    const unsigned char *p = bytes + 1;
    int off = 0;
    int flen = 0;
    // An element needs at least its identifier and length byte, so off may be hlen - 2 at most;
    // this also keeps left from going negative. With hlen 0 the loop does not run and the result
    // is an empty header.
    while (off < hlen - 1) {
        int type = p[off];
        flen = p[off + 1];
        xlog(XLOG_DEBUG2, "%s: type=%d len=%d\n", __func__, type, flen);
        int left = hlen - off - 2;
        if (flen > left) {
            xlog(XLOG_DEBUG, "%s: Invalid field length %d for type %d with only %d bytes left\n",
                 __func__, flen, type, left);
            udh_free(udh);
            return nullptr;
        }
        int wanted = udh_wanted_length(type);
        if (wanted >= 0 && flen != wanted) {
            xlog(XLOG_DEBUG, "%s: Invalid field length %d for type %d, wanted %d\n", __func__,
                 flen, type, wanted);
            udh_free(udh);
            return nullptr;
        }
        const unsigned char *d = p + off + 2;
        switch (type) {
        case UDH_IEI_CONCAT8:
        case UDH_IEI_CONCAT16:
            // Both forms end in the same two bytes. Only the width of the reference differs, so d
            // is moved past it and the code below serves both.
            if (type == UDH_IEI_CONCAT8) {
                udh->concatref = d[0];
                d += 1;
            } else {
                udh->concatref = (d[0] << 8) | d[1];
                d += 2;
            }
            udh->concatmax = d[0];
            udh->concatseq = d[1];
            // Part 3 of 2 fails the whole header, not just this element.
            if (udh->concatseq > udh->concatmax) {
                xlog(XLOG_DEBUG, "%s: UDH has seq no %d which is larger than seq max %d\n",
                     __func__, udh->concatseq, udh->concatmax);
                udh_free(udh);
                return nullptr;
            }
            break;
        case UDH_IEI_PORT8:
            // The width is remembered so that udh_generate can choose the 8-bit form again. The
            // destination port comes first here, while the CDMA form starts with the source port.
            // If a header has several port elements, the last one counts.
            udh->port_tag = UDH_IEI_PORT8;
            udh->destport = d[0];
            udh->sourceport = d[1];
            break;
        case UDH_IEI_PORT16:
            udh->port_tag = UDH_IEI_PORT16;
            udh->destport = (d[0] << 8) | d[1];
            udh->sourceport = (d[2] << 8) | d[3];
            break;
        case UDH_IEI_SHIFT:
            udh->shift_table = d[0];
            break;
        case UDH_IEI_LOCKING:
            udh->locking_table = d[0];
            break;
        default:
            udh_keep_field(udh, type, d, flen);
            break;
        }
        off += 2 + flen;
    }
    // Catches a single stray byte at the end: with hlen 6 and one 5-byte element the loop stops at
    // off 5, since no identifier and length fit any more.
    if (off != hlen) {
        xlog(XLOG_INFO, "%s: Invalid length %d, len=%d (%d)\n", __func__, off, hlen, flen);
        udh_free(udh);
        return nullptr;
    }
    return udh;
}

namespace {
// The header being written; any element that would pass UDH_MAXLEN spoils it.
struct udh_writer {
    unsigned char out[UDH_MAXLEN];
    int len = 1; // the length byte comes first
    bool ok = true;

    void element(int type, const unsigned char *data, int n)
    {
        // The 2 stands for the identifier and length bytes. A lone element can thus hold 253 data
        // bytes: 1 + 2 + 253 = 256. Once ok is false it stays so, whatever is added later.
        if (type < 0 || type > 255 || n < 0 || len + 2 + n > UDH_MAXLEN) {
            ok = false;
            return;
        }
        out[len++] = (unsigned char)type;
        out[len++] = (unsigned char)n;
        // An element without data may have a null pointer, which memcpy must not get even for 0
        // bytes.
        if (n > 0)
            memcpy(out + len, data, (size_t)n);
        len += n;
    }
};
} // namespace

// Negative numbers fail as well, so a caller for which -1 means 0 has to replace it first.
static bool fits(int v, int max) { return v >= 0 && v <= max; }

int udh_generate(const udh_t *udh, vbuf_t *buf)
{
    vbuf_init(buf);
    if (udh == nullptr)
        return 0;
    udh_writer w;
    if (udh->destport >= 0) {
        int sp = udh->sourceport == -1 ? 0 : udh->sourceport;
        if (!fits(udh->destport, 0xffff) || !fits(sp, 0xffff)) {
            w.ok = false;
        } else if (udh->port_tag == UDH_IEI_PORT8 && udh->destport <= 0xff && sp <= 0xff) {
            // The 8-bit form needs both the tag and two small ports. With port_tag 4, destination
            // 300 and no source port, the 16-bit branch writes 01 2C 00 00 instead.
            unsigned char d[2] = {(unsigned char)udh->destport, (unsigned char)sp};
            w.element(UDH_IEI_PORT8, d, 2);
        } else {
            unsigned char d[4] = {(unsigned char)(udh->destport >> 8), (unsigned char)udh->destport,
                                  (unsigned char)(sp >> 8), (unsigned char)sp};
            w.element(UDH_IEI_PORT16, d, 4);
        }
    }
    // A single part goes out without the element, even with a reference set, unless the flag asks
    // for it.
    if (udh->concatref != -1 && (udh->concatmax > 1 || (udh->flags & UDH_FLAG_CONCAT_ALWAYS))) {
        if (!fits(udh->concatref, 0xffff) || !fits(udh->concatmax, 0xff) ||
            !fits(udh->concatseq, 0xff)) {
            w.ok = false;
        } else if (udh->concatref <= 0xff) {
            // The value picks the form, not the element the reference came from: reference 18 read
            // from a 16-bit element is written as the 8-bit one.
            unsigned char d[3] = {(unsigned char)udh->concatref, (unsigned char)udh->concatmax,
                                  (unsigned char)udh->concatseq};
            w.element(UDH_IEI_CONCAT8, d, 3);
        } else {
            unsigned char d[4] = {(unsigned char)(udh->concatref >> 8), (unsigned char)udh->concatref,
                                  (unsigned char)udh->concatmax, (unsigned char)udh->concatseq};
            w.element(UDH_IEI_CONCAT16, d, 4);
        }
    }
    // The tables parsed from a header are written back, or the text decodes with the
    // wrong alphabet downstream. Table 0 is no table.
    if (udh->shift_table != 0)
        w.element(UDH_IEI_SHIFT, &udh->shift_table, 1);
    if (udh->locking_table != 0)
        w.element(UDH_IEI_LOCKING, &udh->locking_table, 1);
    for (int i = 0; i < pbuf_size(&udh->fields); i++) {
        const udhfield_t *field = (const udhfield_t *)pbuf_getat(&udh->fields, i);
        if (field != nullptr)
            w.element(field->type, field->data.ptr, (int)field->data.len);
    }
    // One check is enough, as the writer remembers a refusal. Nothing has been appended to buf
    // yet, so it is still empty.
    if (!w.ok) {
        xlog(XLOG_INFO,
             "%s: header does not fit: concat %d/%d ref %d, ports %d/%d, %d elements\n",
             __func__, udh->concatseq, udh->concatmax, udh->concatref, udh->sourceport,
             udh->destport, pbuf_size(&udh->fields));
        return -1;
    }
    // A length of 1 means that no element was written; buf then stays empty instead of holding a
    // lone zero length byte.
    if (w.len > 1) {
        w.out[0] = (unsigned char)(w.len - 1);
        vbuf_append2(buf, w.out, w.len);
        // A buffer capped below the header would silently hold a cut header.
        if (buf != nullptr && (int)buf->len != w.len) {
            vbuf_init(buf);
            return -1;
        }
    }
    xlog(XLOG_DEBUG, "%s: sourceport %d destport %d => len=%d\n", __func__, udh->sourceport,
         udh->destport, w.len > 1 ? w.len : 0);
    return 0;
}

int udh_generatehex(const udh_t *udh, vbuf_t *buf)
{
    vbuf_t bytes;
    vbuf_init3(&bytes, UDH_MAXLEN, 0);
    int rc = udh_generate(udh, &bytes);
    vbuf_init(buf);
    if (rc == 0)
        vbuf_appendhex2(buf, bytes.ptr, (int)bytes.len);
    vbuf_freeptr(&bytes);
    if (rc != 0)
        return -1;
    // Counts hex digits, not bytes: a 6-byte header returns 12.
    return buf != nullptr ? (int)buf->len : 0;
}

int udh_length(const udh_t *udh)
{
    vbuf_t bytes;
    vbuf_init3(&bytes, UDH_MAXLEN, 0);
    int rc = udh_generate(udh, &bytes);
    // Read before vbuf_freeptr, after which bytes must not be relied on.
    int len = (int)bytes.len;
    vbuf_freeptr(&bytes);
    return rc == 0 ? len : -1;
}

udh_t *udh_parse_cdma(udh_t *udh, const unsigned char *bytes, int *xlen, int maxlen)
{
    if (xlen != nullptr)
        *xlen = 0;
    if (udh == nullptr || bytes == nullptr || maxlen <= 3) {
        udh_free(udh);
        return nullptr;
    }
    // The caller must have set concatseq already, for udh_create leaves it at -1. For another part
    // the header comes back unchanged and xlen stays 0, so no bytes are taken as ports.
    if (udh->concatseq == 1) {
        // The bytes 0B 84 23 F0 give source port 2948 and destination port 9200.
        udh->sourceport = (bytes[0] << 8) | bytes[1];
        udh->destport = (bytes[2] << 8) | bytes[3];
        if (xlen != nullptr)
            *xlen = 4;
    }
    return udh;
}

int udh_generate_cdma(udh_t *udh, vbuf_t *buf)
{
    vbuf_init(buf);
    // One set port is enough here, whereas udh_generate writes no port element without a
    // destination port.
    if (udh == nullptr || (udh->sourceport < 0 && udh->destport < 0))
        return 0;
    // An unset port is written as 0, as in the GSM form, not as 0xFFFF.
    int sp = udh->sourceport == -1 ? 0 : udh->sourceport;
    int dp = udh->destport == -1 ? 0 : udh->destport;
    if (!fits(sp, 0xffff) || !fits(dp, 0xffff)) {
        xlog(XLOG_INFO, "%s: ports %d/%d do not fit\n", __func__, udh->sourceport, udh->destport);
        return -1;
    }
    // The defaults are stored in the header, which is why udh is not const. A message without part
    // numbers becomes part 1 of 1 and so gets its ports written; a later part returns 0 with buf
    // empty.
    if (udh->concatmax == -1)
        udh->concatmax = 1;
    if (udh->concatseq == -1)
        udh->concatseq = 1;
    if (udh->concatseq == 1) {
        unsigned char d[4] = {(unsigned char)(sp >> 8), (unsigned char)sp, (unsigned char)(dp >> 8),
                              (unsigned char)dp};
        vbuf_append2(buf, d, 4);
        if (buf != nullptr && buf->len != 4) {
            vbuf_init(buf);
            return -1;
        }
    }
    xlog(XLOG_DEBUG, "%s: len=%d\n", __func__, buf != nullptr ? (int)buf->len : 0);
    return 0;
}
