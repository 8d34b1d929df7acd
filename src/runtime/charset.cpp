#include "runtime/charset.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <strings.h>

#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/vbufappend.h"
#include "runtime/vbuftype.h"

// The tables are built at compile time, so they are ready before any static initialiser
// of another module runs, and they are never written afterwards.

namespace {

// The GSM 03.38 default alphabet.
constexpr std::array<int, 128> k_gsm_to_unicode = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC, // 0x00
    0x00F2, 0x00C7, 0x000A, 0x00D8, 0x00F8, 0x000D, 0x00C5, 0x00E5, // 0x08
    0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8, // 0x10
    0x03A3, 0x0398, 0x039E, GSM_ESCAPE_MARK, 0x00C6, 0x00E6, 0x00DF, 0x00C9, // 0x18
    0x0020, 0x0021, 0x0022, 0x0023, 0x00A4, 0x0025, 0x0026, 0x0027, // 0x20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, // 0x28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, // 0x30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, // 0x38
    0x00A1, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, // 0x40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, // 0x48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, // 0x50
    0x0058, 0x0059, 0x005A, 0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7, // 0x58
    0x00BF, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, // 0x60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, // 0x68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, // 0x70
    0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0, // 0x78
};

// The extension table; a second escape reads as a space. The form feed is in it: without
// it the reader of GSM text would end a text at its first form feed and lose the rest.
constexpr std::array<int, 128> make_gsm_to_iso88591_2()
{
    std::array<int, 128> t{};
    for (int &v : t)
        v = -1;
    t[0x0A] = 0x0C;
    t[0x14] = '^';
    t[0x1B] = ' ';
    t[0x28] = '{';
    t[0x29] = '}';
    t[0x2F] = '\\';
    t[0x3C] = '[';
    t[0x3D] = '~';
    t[0x3E] = ']';
    t[0x40] = '|';
    t[0x65] = 0x20AC;
    return t;
}

constexpr std::array<int, 128> k_gsm_to_iso88591_2 = make_gsm_to_iso88591_2();

// First codes: the inverse of the default alphabet below 256, the extension characters
// behind the escape, and the no-break space as a plain space.
constexpr std::array<int, 256> make_iso88591_to_gsm()
{
    std::array<int, 256> t{};
    for (int &v : t)
        v = -1;
    for (int g = 0; g < 128; g++) {
        int u = k_gsm_to_unicode[g];
        if (u >= 0 && u < 256)
            t[u] = g;
    }
    for (int g = 0; g < 128; g++) {
        int u = k_gsm_to_iso88591_2[g];
        if (u >= 0 && u < 256 && t[u] < 0)
            t[u] = 0x1B;
    }
    t[0xA0] = 0x20;
    return t;
}

constexpr std::array<int, 256> make_iso88591_to_gsm2()
{
    std::array<int, 256> t{};
    for (int &v : t)
        v = -1;
    std::array<int, 256> first = make_iso88591_to_gsm();
    for (int g = 0; g < 128; g++) {
        int u = k_gsm_to_iso88591_2[g];
        if (u >= 0 && u < 256 && first[u] == 0x1B)
            t[u] = g;
    }
    return t;
}

constexpr std::array<int, 256> make_sevenbit_to_gsm()
{
    std::array<int, 256> t = make_iso88591_to_gsm();
    for (int c = 0x80; c < 256; c++)
        t[c] = -1;
    return t;
}

} // namespace

extern const std::array<int, 128> gsm_to_unicode = k_gsm_to_unicode;
extern const std::array<int, 128> gsm_to_iso88591_2 = k_gsm_to_iso88591_2;
extern const std::array<int, 256> iso88591_to_gsm = make_iso88591_to_gsm();
extern const std::array<int, 256> iso88591_to_gsm2 = make_iso88591_to_gsm2();
extern const std::array<int, 256> sevenbit_to_gsm = make_sevenbit_to_gsm();

void conv_init(conv_t *conv, const void *input, int length)
{
    if (conv == nullptr)
        return;
    conv->swap = 2;
    conv->in = (const unsigned char *)input;
    conv->pos = 0;
    conv->len = input != nullptr && length > 0 ? length : 0;
}

int get_ucs2(conv_t *conv)
{
    if (conv == nullptr || conv->in == nullptr)
        return -1;
    int upper = -1, lower = -1;
    while (conv->pos >= 0 && conv->len - conv->pos >= 2) {
        const unsigned char *p = conv->in + conv->pos;
        conv->pos += 2;
        int unit = conv->swap == 1 ? (p[1] << 8 | p[0]) : (p[0] << 8 | p[1]);
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            // Halves may come in either order; a second half of one kind replaces the first.
            if (unit < 0xDC00)
                upper = unit & 0x3FF;
            else
                lower = unit & 0x3FF;
            if (upper >= 0 && lower >= 0)
                return 0x10000 + upper * 1024 + lower;
            continue;
        }
        if (conv->swap == 2) {
            if (unit == 0xFEFF) {
                conv->swap = 0;
                continue;
            }
            if (unit == 0xFFFE) {
                conv->swap = 1;
                continue;
            }
            conv->swap = 0; // no mark: big-endian
            return unit;
        }
        if (unit == 0xFEFF)
            continue;
        if (unit == 0xFFFE) {
            conv->swap = !conv->swap;
            continue;
        }
        return unit;
    }
    return -1;
}

void ucs2_foreach(const void *input, int length, ucs2_foreach_fn_t fn, void *object)
{
    if (input == nullptr || fn == nullptr)
        return;
    conv_t conv;
    conv_init(&conv, input, length);
    int ch;
    while ((ch = get_ucs2(&conv)) >= 0)
        fn(object, ch);
}

unsigned get_utf8(conv_t *conv)
{
    const unsigned bad = (unsigned)-1;
    if (conv == nullptr || conv->in == nullptr)
        return bad;
    for (;;) {
        if (conv->pos < 0 || conv->pos >= conv->len)
            return bad;
        const unsigned char *p = conv->in + conv->pos;
        int left = conv->len - conv->pos;
        if (left >= 4 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
            conv->pos += 3;
            continue;
        }
        unsigned c = p[0];
        if (c < 0x80) {
            conv->pos++;
            return c;
        }
        // C0 and C1 can only start overlong forms; F5 and above start values beyond
        // U+10FFFF or the 5- and 6-byte forms.
        int n;
        unsigned min;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            min = 0x10000;
        } else {
            return bad;
        }
        if (left <= n)
            return bad;
        unsigned v = c & (0x3Fu >> n);
        for (int k = 1; k <= n; k++) {
            if ((p[k] & 0xC0) != 0x80)
                return bad;
            v = v << 6 | (p[k] & 0x3Fu);
        }
        if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            return bad;
        conv->pos += n + 1;
        return v;
    }
}

namespace {

// Collects output bytes on the stack and hands them to the buffer in blocks, so a
// conversion costs a few appends rather than one per character.
struct out_stage_t {
    vbuf_t *vbuf;
    int n = 0;
    unsigned char buf[256];

    explicit out_stage_t(vbuf_t *v) : vbuf(v) {}
    ~out_stage_t() { flush(); }
    void put(int c)
    {
        if (n == (int)sizeof(buf))
            flush();
        buf[n++] = (unsigned char)c;
    }
    void flush()
    {
        if (n > 0)
            vbuf_append2(vbuf, buf, n);
        n = 0;
    }
};

// The input of a conversion may lie inside the buffer it appends to; appending may then
// move it, so such input is read from a copy.
const unsigned char *stable_input(const vbuf_t *out, const void *in, int len, std::string &copy)
{
    const unsigned char *p = (const unsigned char *)in;
    uintptr_t a = (uintptr_t)p, lo = (uintptr_t)(out ? out->ptr : nullptr);
    if (lo != 0 && len > 0 && a + (uintptr_t)len > lo && a < lo + out->size) {
        copy.assign((const char *)p, (size_t)len);
        return (const unsigned char *)copy.data();
    }
    return p;
}

// GSM code of a Greek capital of the default alphabet, -1 for any other code point.
int greek_gsm_code(unsigned cp)
{
    for (int g = 0x10; g <= 0x1A; g++)
        if (gsm_to_unicode[g] == (int)cp)
            return g;
    return -1;
}

// A character as GSM codes through the given first-code table, with the second code
// behind an escape; replacechar where the table has none.
void put_gsm(out_stage_t &st, const std::array<int, 256> &table, unsigned c, int replacechar)
{
    if (c > 255 || table[c] < 0) {
        st.put(replacechar);
        return;
    }
    st.put(table[c]);
    if (iso88591_to_gsm2[c] >= 0)
        st.put(iso88591_to_gsm2[c]);
}

// Hands each code point of UTF-8 (or else UCS-2) input to put, with a stage on out.
template <class Put>
void convert_codes(const void *in, int len, vbuf_t *out, bool utf8, Put put)
{
    if (in == nullptr || out == nullptr || len <= 0)
        return;
    std::string copy;
    conv_t conv;
    conv_init(&conv, stable_input(out, in, len, copy), len);
    out_stage_t st(out);
    for (;;) {
        unsigned ch = utf8 ? get_utf8(&conv) : (unsigned)get_ucs2(&conv);
        if (ch == (unsigned)-1)
            break;
        put(st, ch);
    }
}

// Latin-1 or 7-bit bytes to GSM codes through the given first-code table.
void bytes_to_gsm(const std::array<int, 256> &table, const void *xin, int len, vbuf_t *xout,
                  int replacechar)
{
    if (xin == nullptr || xout == nullptr || len <= 0)
        return;
    std::string copy;
    const unsigned char *in = stable_input(xout, xin, len, copy);
    out_stage_t st(xout);
    for (int k = 0; k < len; k++) {
        unsigned char c = in[k];
        if (c != '\r')
            put_gsm(st, table, c, replacechar);
    }
}

} // namespace

void conv_iso88591_to_gsm(const void *xin, int len, vbuf_t *xout, int replacechar)
{
    bytes_to_gsm(iso88591_to_gsm, xin, len, xout, replacechar);
}

void conv_7bit_to_gsm(const void *xin, int len, vbuf_t *xout, int replacechar)
{
    bytes_to_gsm(sevenbit_to_gsm, xin, len, xout, replacechar);
}

void conv_gsm_to_iso88591(const void *xin, int len, vbuf_t *xout, int replacechar)
{
    if (xin == nullptr || xout == nullptr || len <= 0)
        return;
    std::string copy;
    const unsigned char *in = stable_input(xout, xin, len, copy);
    out_stage_t st(xout);
    bool escape = false;
    for (int k = 0; k < len; k++) {
        unsigned char c = in[k];
        if (c >= 0x80)
            continue;
        int cp;
        if (escape) {
            cp = gsm_to_iso88591_2[c];
        } else if (c == 0x1B) {
            escape = true;
            continue;
        } else {
            cp = gsm_to_unicode[c];
        }
        if (cp < 0)
            continue;
        escape = false;
        st.put(cp > 255 ? replacechar : cp);
    }
}

void conv_ucs2_to_utf8(const void *in, int len, vbuf_t *out)
{
    convert_codes(in, len, out, false, [](out_stage_t &st, unsigned ch) {
        if (ch < 0x80) {
            st.put(ch);
        } else if (ch < 0x800) {
            st.put(0xC0 | ch >> 6);
            st.put(0x80 | (ch & 0x3F));
        } else if (ch < 0x10000) {
            st.put(0xE0 | ch >> 12);
            st.put(0x80 | (ch >> 6 & 0x3F));
            st.put(0x80 | (ch & 0x3F));
        } else {
            st.put(0xF0 | ch >> 18);
            st.put(0x80 | (ch >> 12 & 0x3F));
            st.put(0x80 | (ch >> 6 & 0x3F));
            st.put(0x80 | (ch & 0x3F));
        }
    });
}

void conv_ucs2_to_latin1(const void *in, int len, vbuf_t *out)
{
    bool written = false, skip = false;
    convert_codes(in, len, out, false, [&](out_stage_t &st, unsigned ch) {
        if (ch < 256) {
            st.put(ch);
            written = true;
            skip = false;
        } else {
            if (written && !skip)
                st.put(' ');
            skip = true;
        }
    });
}

void conv_latin1_to_ucs2(const void *in, int len, vbuf_t *out)
{
    if (in == nullptr || out == nullptr || len <= 0)
        return;
    std::string copy;
    const unsigned char *p = stable_input(out, in, len, copy);
    out_stage_t st(out);
    for (int k = 0; k < len; k++) {
        st.put(0);
        st.put(p[k]);
    }
}

void conv_utf8_to_ucs2(const void *in, int len, vbuf_t *out)
{
    convert_codes(in, len, out, true, [](out_stage_t &st, unsigned ch) {
        if (ch == 0xFEFF)
            return;
        if (ch >= 0x10000) {
            // A pair of halves: the low 16 bits alone would be a different character.
            unsigned v = ch - 0x10000;
            unsigned hi = 0xD800 + (v >> 10), lo = 0xDC00 + (v & 0x3FF);
            st.put((int)(hi >> 8));
            st.put((int)(hi & 0xFF));
            st.put((int)(lo >> 8));
            st.put((int)(lo & 0xFF));
        } else {
            st.put((int)(ch >> 8));
            st.put((int)(ch & 0xFF));
        }
    });
}

void conv_utf8_to_latin1(const void *in, int len, vbuf_t *out, int replacechar)
{
    convert_codes(in, len, out, true, [=](out_stage_t &st, unsigned ch) {
        st.put(ch < 256 ? (int)ch : replacechar);
    });
}

void conv_utf8_to_gsm(const void *in, int len, vbuf_t *out, int replacechar)
{
    convert_codes(in, len, out, true, [=](out_stage_t &st, unsigned ch) {
        put_gsm(st, iso88591_to_gsm, ch, replacechar);
    });
}

namespace {

void drop(vbuf_t **p) { vbuf_destroy_ptr(p); }

// One code point into every live candidate.
void recode_take(recode_output_t *o, unsigned cp)
{
    if (o->vbuf_utf8_p != nullptr)
        vbuf_append_utf8(o->vbuf_utf8_p, cp);
    if (o->vbuf_utf8_json_p != nullptr)
        vbuf_append_json_from_ucs2_char(o->vbuf_utf8_json_p, cp);
    if (o->vbuf_utf16_p != nullptr) {
        if (cp >= 0x110000)
            drop(&o->vbuf_utf16_p);
        else
            vbuf_append_utf16(o->vbuf_utf16_p, cp);
    }
    if (o->vbuf_latin1_p != nullptr) {
        if (cp < 256)
            vbuf_appendbyte(o->vbuf_latin1_p, (int)cp);
        else
            drop(&o->vbuf_latin1_p);
    }
    if (o->vbuf_stripped_latin1_p != nullptr) {
        if (cp < 256) {
            vbuf_appendbyte(o->vbuf_stripped_latin1_p, (int)cp);
            o->stripped_latin1_skip = 0;
        } else if (!o->stripped_latin1_skip) {
            vbuf_appendbyte(o->vbuf_stripped_latin1_p, ' ');
            o->stripped_latin1_skip = 1;
        }
    }
    if (o->vbuf_gsm_char != nullptr &&
        (o->vbuf_gsm_p != nullptr || o->vbuf_stripped_gsm7_p != nullptr)) {
        unsigned char g[2];
        int n = gsm7_form(cp, g);
        if (o->vbuf_gsm_p != nullptr) {
            if (n == 0)
                drop(&o->vbuf_gsm_p);
            else
                vbuf_append2(o->vbuf_gsm_p, g, n);
        }
        if (o->vbuf_stripped_gsm7_p != nullptr) {
            if (n > 0) {
                vbuf_append2(o->vbuf_stripped_gsm7_p, g, n);
                o->stripped_gsm7_skip = 0;
            } else if (!o->stripped_gsm7_skip) {
                vbuf_appendbyte(o->vbuf_stripped_gsm7_p, ' ');
                o->stripped_gsm7_skip = 1;
            }
        }
    }
}

} // namespace

namespace {

// Calls take(code point) for every character of msg read as src_charcode; GSM text stops
// at a code without a character.
template <typename F>
void read_codes(const void *msg, int len, int src_charcode, F &&take)
{
    if (msg == nullptr || len <= 0)
        return;
    const unsigned char *in = (const unsigned char *)msg;
    conv_t conv;
    switch (src_charcode) {
    case CHARCODE_UNKNOWN:
    case CHARCODE_8BIT:
    case CHARCODE_LATIN1:
        for (int k = 0; k < len; k++)
            take(in[k]);
        break;
    case CHARCODE_GSM7: {
        bool escape = false;
        for (int k = 0; k < len; k++) {
            unsigned char c = in[k];
            if (c >= 0x80) {
                xlog(XLOG_DEBUG2, "%s: read invalid gsm byte 0x%02x\n", "recode_read", c);
                escape = false;
                continue;
            }
            int cp;
            if (escape) {
                cp = gsm_to_iso88591_2[c];
                escape = false;
            } else if (c == 0x1B) {
                escape = true;
                continue;
            } else {
                cp = gsm_to_unicode[c];
            }
            if (cp < 0) {
                xlog(XLOG_DEBUG2, "%s: read invalid gsm char 0x%02x\n", "recode_read", c);
                return;
            }
            take((unsigned)cp);
        }
        break;
    }
    case CHARCODE_UCS2: {
        conv_init(&conv, msg, len);
        int ch;
        while ((ch = get_ucs2(&conv)) >= 0)
            take((unsigned)ch);
        break;
    }
    case CHARCODE_UTF8: {
        conv_init(&conv, msg, len);
        unsigned ch;
        while ((ch = get_utf8(&conv)) != (unsigned)-1)
            take(ch);
        break;
    }
    default:
        break;
    }
}

// The common case of recode: the text fits GSM or Latin-1, the first two choices. One
// pass finds out which, and only that form is written, rather than every candidate.
// -1 when neither is allowed or fits.
int recode_plain(const void *msg, int len, int src_charcode, vbuf_t *vbuf, int allowed)
{
    bool gsm = (allowed & MGP_ENCODING_GSM_DEFAULT) != 0;
    bool latin1 = (allowed & MGP_ENCODING_LATIN1) != 0;
    if (!gsm && !latin1)
        return -1;
    read_codes(msg, len, src_charcode, [&](unsigned cp) {
        unsigned char g[2];
        if (gsm && gsm7_form(cp, g) == 0)
            gsm = false;
        if (cp >= 256)
            latin1 = false;
    });
    if (!gsm && !latin1)
        return -1;
    // The input may lie inside vbuf: nothing is appended to vbuf until the reading is done.
    // A character takes at most two bytes, and there are no more characters than bytes.
    unsigned char area[1024];
    std::vector<unsigned char> big;
    size_t most = 2 * (size_t)(len > 0 ? len : 0);
    unsigned char *out = area;
    if (most > sizeof area) {
        big.resize(most);
        out = big.data();
    }
    size_t n = 0;
    read_codes(msg, len, src_charcode, [&](unsigned cp) {
        if (gsm)
            n += (size_t)gsm7_form(cp, out + n);
        else
            out[n++] = (unsigned char)cp;
    });
    vbuf_append2(vbuf, out, (int)n);
    return gsm ? CHARCODE_GSM7 : CHARCODE_LATIN1;
}

} // namespace

void recode_read(const void *msg, int len, int src_charcode, recode_output_t *output)
{
    xlog(XLOG_DEBUG2, "%s: parsing %d bytes with charcode %d (%s)\n", __func__, len,
         src_charcode, charset_name(src_charcode));
    if (output == nullptr)
        return;
    read_codes(msg, len, src_charcode, [&](unsigned cp) { recode_take(output, cp); });
}

int recode(const void *msg, int len, int src_charcode, vbuf_t *vbuf, int allowed_output_encodings)
{
    int allowed = allowed_output_encodings;
    int plain = recode_plain(msg, len, src_charcode, vbuf, allowed);
    if (plain >= 0)
        return plain;
    int size = len > 0 ? len : 0;
    recode_output_t o;
    memset(&o, 0, sizeof(o));
    if (allowed & MGP_ENCODING_GSM_DEFAULT) {
        o.vbuf_gsm_char = vbuf_create(0, 0);
        o.vbuf_gsm_p = vbuf_create(size, 0);
        o.vbuf_stripped_gsm7_p = vbuf_create(size, 0);
    }
    if (allowed & MGP_ENCODING_LATIN1) {
        o.vbuf_latin1_p = vbuf_create(size, 0);
        o.vbuf_stripped_latin1_p = vbuf_create(size, 0);
    }
    if (allowed & MGP_ENCODING_UTF8)
        o.vbuf_utf8_p = vbuf_create(size, 0);
    if (allowed & MGP_ENCODING_UTF8_JSON)
        o.vbuf_utf8_json_p = vbuf_create(size, 0);
    if (allowed & MGP_ENCODING_UTF16)
        o.vbuf_utf16_p = vbuf_create(size > INT_MAX / 2 ? INT_MAX : 2 * size, 0);

    // The input may lie inside vbuf: nothing is appended to vbuf until the reading is done.
    recode_read(msg, len, src_charcode, &o);

    const vbuf_t *chosen = nullptr;
    int result = 0;
    if (o.vbuf_gsm_p != nullptr) {
        chosen = o.vbuf_gsm_p;
        result = CHARCODE_GSM7;
    } else if (o.vbuf_latin1_p != nullptr) {
        chosen = o.vbuf_latin1_p;
        result = CHARCODE_LATIN1;
    } else if (o.vbuf_utf8_p != nullptr) {
        if (o.vbuf_utf16_p != nullptr && o.vbuf_utf16_p->len < o.vbuf_utf8_p->len) {
            chosen = o.vbuf_utf16_p;
            result = CHARCODE_UCS2;
        } else {
            chosen = o.vbuf_utf8_p;
            result = CHARCODE_UTF8;
        }
    } else if (o.vbuf_utf8_json_p != nullptr) {
        chosen = o.vbuf_utf8_json_p;
        result = CHARCODE_UTF8;
    } else if (o.vbuf_utf16_p != nullptr) {
        chosen = o.vbuf_utf16_p;
        result = CHARCODE_UCS2;
    } else if (o.vbuf_stripped_gsm7_p != nullptr) {
        chosen = o.vbuf_stripped_gsm7_p;
        result = CHARCODE_GSM7;
    } else if (o.vbuf_stripped_latin1_p != nullptr) {
        chosen = o.vbuf_stripped_latin1_p;
        result = CHARCODE_LATIN1;
    }
    if (chosen != nullptr)
        vbuf_appendbuf(vbuf, chosen);

    drop(&o.vbuf_gsm_char);
    drop(&o.vbuf_gsm_p);
    drop(&o.vbuf_stripped_gsm7_p);
    drop(&o.vbuf_latin1_p);
    drop(&o.vbuf_stripped_latin1_p);
    drop(&o.vbuf_utf8_p);
    drop(&o.vbuf_utf8_json_p);
    drop(&o.vbuf_utf16_p);
    return result;
}

void xstrcharset2(const void *orig, int len, int origset, int destset, vbuf_t *result)
{
    if (origset == destset) {
        if (orig != nullptr && len > 0)
            vbuf_append2(result, orig, len);
        return;
    }
    int allowed;
    switch (destset) {
    case CHARCODE_UNKNOWN: allowed = MGP_ENCODING_GSM_DEFAULT | MGP_ENCODING_LATIN1; break;
    case CHARCODE_GSM7: allowed = MGP_ENCODING_GSM_DEFAULT; break;
    case CHARCODE_LATIN1: allowed = MGP_ENCODING_LATIN1; break;
    case CHARCODE_UCS2: allowed = MGP_ENCODING_UTF16; break;
    case CHARCODE_UTF8: allowed = MGP_ENCODING_UTF8; break;
    case CHARCODE_8BIT:
    case CHARCODE_NUMERIC: allowed = MGP_ENCODING_RAW; break;
    default: allowed = 0; break;
    }
    recode(orig, len, origset, result, allowed);
}

vbuf_t *xstrcharset(const void *orig, int len, int origset, int destset)
{
    vbuf_t *result = vbuf_create(len, 0);
    xstrcharset2(orig, len, origset, destset, result);
    return result;
}

int xstrshrink(const void *msg, int msglen, char **newmsg, int *newlen, int desired_charcode,
               int *newcharcode)
{
    if (newmsg == nullptr)
        return -1;
    *newmsg = nullptr;
    if (msg == nullptr || msglen < 0 || msglen % 2 != 0)
        return -1;
    conv_t conv;
    conv_init(&conv, msg, msglen);
    int ch;
    while ((ch = get_ucs2(&conv)) >= 0) {
        bool fits;
        if (desired_charcode == CHARCODE_GSM7) {
            if (ch < 256) {
                if (iso88591_to_gsm[ch] < 0) {
                    xlog(XLOG_DEBUG2, "%s: IA5 doesn't contain the character at %d: %d\n",
                         __func__, conv.pos, ch);
                    return -1;
                }
                fits = true;
            } else {
                fits = ch == 0x20AC || greek_gsm_code((unsigned)ch) >= 0;
            }
        } else if (desired_charcode == CHARCODE_LATIN1) {
            fits = ch < 256 || ch == 0x20AC;
        } else {
            fits = ch < 256;
        }
        if (!fits)
            return -1;
    }

    vbuf_t out;
    vbuf_init3(&out, msglen / 2 + 1, 0);
    conv_init(&conv, msg, msglen);
    while ((ch = get_ucs2(&conv)) >= 0) {
        if (desired_charcode == CHARCODE_GSM7) {
            if (ch < 256) {
                vbuf_appendbyte(&out, iso88591_to_gsm[ch]);
                if (iso88591_to_gsm2[ch] >= 0)
                    vbuf_appendbyte(&out, iso88591_to_gsm2[ch]);
            } else if (ch == 0x20AC) {
                vbuf_append2(&out, "\x1b\x65", 2);
            } else {
                vbuf_appendbyte(&out, greek_gsm_code((unsigned)ch));
            }
        } else if (desired_charcode == CHARCODE_LATIN1 && ch == 0x20AC) {
            vbuf_appendbyte(&out, 0xA4);
        } else {
            vbuf_appendbyte(&out, ch);
        }
    }
    int n = (int)out.len;
    char *s = vbuf_steal(&out);
    vbuf_freeptr(&out);
    if (s == nullptr)
        return -1;
    *newmsg = s;
    if (newlen != nullptr)
        *newlen = n;
    if (newcharcode != nullptr)
        *newcharcode = desired_charcode;
    return 0;
}

const char *charset_name(int charcode)
{
    switch (charcode) {
    case CHARCODE_UNKNOWN: return "UNKNOWN";
    case CHARCODE_GSM7: return "GSM-7";
    case CHARCODE_8BIT: return "8BIT";
    case CHARCODE_LATIN1: return "ISO-8859-1";
    case CHARCODE_UCS2: return "UCS2";
    case CHARCODE_NUMERIC: return "NUMERIC";
    case CHARCODE_UTF8: return "UTF8";
    default: return "Unknown";
    }
}

int charcode_parse(const char *text)
{
    if (text == nullptr)
        return -1;
    char *end = nullptr;
    long v = strtol(text, &end, 0);
    if (*end == '\0')
        return (int)v;
    static const struct {
        const char *name;
        int code;
    } names[] = {
        {"IA5", CHARCODE_GSM7},       {"GSM7", CHARCODE_GSM7},     {"GSM-7", CHARCODE_GSM7},
        {"8BIT", CHARCODE_8BIT},      {"LATIN1", CHARCODE_LATIN1}, {"LATIN-1", CHARCODE_LATIN1},
        {"ISO-8859-1", CHARCODE_LATIN1}, {"UCS2", CHARCODE_UCS2},  {"UCS-2", CHARCODE_UCS2},
        {"UTF8", CHARCODE_UTF8},      {"UTF-8", CHARCODE_UTF8},
    };
    for (const auto &n : names)
        if (strcasecmp(text, n.name) == 0)
            return n.code;
    return -1;
}

// ---- Charsets named in mail (glibc iconv) ----------------------------------------------

namespace {
// Open conversions to UTF-8 of this thread, by charset name: opening one looks up and
// loads gconv modules, which costs more than converting a short text.
struct iconv_cache_t {
    std::vector<std::pair<std::string, iconv_t>> open;
    ~iconv_cache_t()
    {
        for (auto &e : open)
            iconv_close(e.second);
    }
    // (iconv_t)-1 when iconv does not know the name.
    iconv_t get(const char *charset)
    {
        for (auto &e : open) {
            if (strcasecmp(e.first.c_str(), charset) == 0) {
                iconv(e.second, nullptr, nullptr, nullptr, nullptr); // initial shift state
                return e.second;
            }
        }
        iconv_t cd = iconv_open("UTF-8", charset);
        if (cd == (iconv_t)-1)
            return cd;
        if (open.size() >= 8) {
            iconv_close(open.front().second);
            open.erase(open.begin());
        }
        open.emplace_back(charset, cd);
        return cd;
    }
};
thread_local iconv_cache_t iconv_cache;

const char replacement_utf8[] = "\xEF\xBF\xBD"; // U+FFFD

// A name as a mail writes it, or NULL when it cannot be a charset name: iconv reads
// "//" suffixes and paths in names, which a sender does not get to choose.
bool charset_name_ok(const char *charset)
{
    size_t n = strlen(charset);
    if (n == 0 || n > 64)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)charset[i];
        if (!(isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':' || c == '+'))
            return false;
    }
    return true;
}
} // namespace

bool utf8_valid(const void *in, int len)
{
    if (in == nullptr || len <= 0)
        return true;
    conv_t conv;
    conv_init(&conv, in, len);
    while (get_utf8(&conv) != (unsigned)-1)
        ;
    return conv.pos >= conv.len;
}

int conv_charset_to_utf8(const char *charset, const void *in, int len, vbuf_t *out)
{
    if (out == nullptr || in == nullptr || len <= 0)
        return 0;
    const char *p = (const char *)in;
    iconv_t cd = charset != nullptr && charset_name_ok(charset) ? iconv_cache.get(charset)
                                                                  : (iconv_t)-1;
    if (cd == (iconv_t)-1) {
        // Unknown: the ASCII bytes are what every mail charset shares; the others would be
        // guesses, and raw bytes are not UTF-8.
        for (int i = 0; i < len; i++) {
            if ((unsigned char)p[i] < 0x80)
                vbuf_appendbyte(out, p[i]);
            else
                vbuf_append2(out, replacement_utf8, 3);
        }
        return -1;
    }
    char block[4096];
    char *ip = const_cast<char *>(p);
    size_t il = (size_t)len;
    const uint32_t start = vbuf_length(out);
    while (il > 0) {
        char *op = block;
        size_t ol = sizeof(block);
        int err = iconv(cd, &ip, &il, &op, &ol) == (size_t)-1 ? errno : 0;
        vbuf_append2(out, block, (int)(op - block));
        if (err == EILSEQ || err == EINVAL) {
            // A byte that is no character here (or a sequence cut off by the end): a
            // replacement character for it, and on with the next byte.
            vbuf_append2(out, replacement_utf8, 3);
            ip++;
            il--;
        } else if (err != 0 && err != E2BIG) {
            break;
        }
    }
    // Back to the initial shift state (ISO-2022 charsets end in one).
    char *op = block;
    size_t ol = sizeof(block);
    iconv(cd, nullptr, nullptr, &op, &ol);
    vbuf_append2(out, block, (int)(op - block));
    // iconv writes what UCS-4 holds even above U+10FFFF (as 4- to 6-byte forms that are no
    // UTF-8): each byte of a sequence that is not UTF-8 becomes U+FFFD.
    const char *conv = (const char *)vbuf_notnull(out) + start;
    int convlen = (int)(vbuf_length(out) - start);
    if (!utf8_valid(conv, convlen)) {
        std::string fixed;
        conv_t c;
        conv_init(&c, conv, convlen);
        while (c.pos < c.len) {
            int before = c.pos;
            unsigned cp = get_utf8(&c);
            if (cp == (unsigned)-1) {
                fixed.append(replacement_utf8, 3);
                c.pos = before + 1;
                continue;
            }
            fixed.append(conv + before, (size_t)(c.pos - before));
        }
        vbuf_truncateat(out, (const unsigned char *)vbuf_notnull(out) + start);
        vbuf_append2(out, fixed.data(), (int)fixed.size());
    }
    return 0;
}
