/*
 * Appends values to a vbuf_t in the forms that protocols and text formats need: decimal and
 * hexadecimal numbers, dates, URL form data, XML, JSON, UTF-8, UTF-16 and GSM 7-bit. The text
 * encoders share one path: append_bytes or append_ucs2 secures the input against buffer growth,
 * reserves room, and feeds each character to a small encoder that writes into a stage_t, whose
 * blocks go to vbuf_append2. Short numbers come ready-made from a constant table. The raw hex dump
 * and the hex decoder write into the buffer's memory themselves, so they do their own size checks
 * and set the closing NUL.
 */
#include "runtime/vbufappend.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/charset.h"
#include "runtime/xstring.h"

namespace {

// Decimal strings for 0-99 and 0-999 and the hex pair of every byte: most protocol
// fields and every date part are numbers below 1000, appended without any formatting.
// Built by the compiler, so they are ready before any static initialiser runs and are
// only ever read.
struct number_cache_t {
    // The entries have no terminating NUL, so a user must pass the fixed length along with the
    // pointer. Index 42 holds "42" here and "042" in the three-digit table.
    char two[100][2];
    char three[1000][3];
    char hex[256][2];
};

// The one source of digits for the byte table, put_hex and vbuf_append_int_hex, so changing the
// case here changes the URL, XML, JSON and dump output together.
constexpr char k_hexdigits[] = "0123456789ABCDEF";

constexpr number_cache_t make_number_cache()
{
    // The braces matter: before C++20 a constexpr function may not declare a variable without
    // initialising it.
    number_cache_t c{};
    for (int v = 0; v < 100; v++) {
        c.two[v][0] = (char)('0' + v / 10);
        c.two[v][1] = (char)('0' + v % 10);
    }
    for (int v = 0; v < 1000; v++) {
        c.three[v][0] = (char)('0' + v / 100);
        // The middle digit drops the units first and then the hundreds: 472 / 10 is 47, and 47 %
        // 10 is 7.
        c.three[v][1] = (char)('0' + v / 10 % 10);
        c.three[v][2] = (char)('0' + v % 10);
    }
    for (int v = 0; v < 256; v++) {
        c.hex[v][0] = k_hexdigits[v >> 4];
        c.hex[v][1] = k_hexdigits[v & 15];
    }
    return c;
}

constexpr number_cache_t k_cache = make_number_cache();

// Collects output in a small local array and hands it to vbuf_append2 in blocks, so
// every byte goes through the maxlen rule without a call per byte.
struct stage_t {
    vbuf_t *vbuf;
    // Number of bytes waiting in buf, from 0 to 256. There is no destructor that writes them out,
    // so each user has to end with flush() or the tail is lost.
    int n = 0;
    unsigned char buf[256];

    explicit stage_t(vbuf_t *v) : vbuf(v) {}
    void put(unsigned char c)
    {
        // A full array is emptied only when another byte arrives, which keeps the index below 256
        // for the write that follows.
        if (n == (int)sizeof(buf))
            flush();
        buf[n++] = c;
    }
    void put(const char *s, int len)
    {
        // Going byte by byte lets a sequence such as "&quot;" straddle two blocks. The pieces
        // still reach the buffer in order.
        for (int k = 0; k < len; k++)
            put((unsigned char)s[k]);
    }
    void put_hexpair(unsigned char c) { put(k_cache.hex[c], 2); }
    int flush()
    {
        if (n > 0)
            vbuf_append2(vbuf, buf, n);
        n = 0;
        // The length is read back from the buffer and not counted here, because maxlen may have
        // let through less than was put.
        return (int)vbuf->len;
    }
};

int cur_len(const vbuf_t *vbuf) { return vbuf ? (int)vbuf->len : 0; }

// A byte length below 0 means the string length.
int input_len(const void *bytes, int len)
{
    // The cap keeps the result within int, with some headroom below INT_MAX. An explicit length is
    // taken as it is, so NUL bytes inside such input count as data.
    return len < 0 ? (int)strnlen((const char *)bytes, 0x7ffff000) : len;
}

// Input that lies inside the buffer's own data would move when the buffer grows: such
// input is read from a copy.
const unsigned char *stable_input(const vbuf_t *vbuf, const void *bytes, int n, std::string &copy)
{
    const unsigned char *p = (const unsigned char *)bytes;
    // The overlap test covers the whole allocation (size), not just the used part (len). The
    // returned pointer may refer to copy, so the caller must keep that string alive and unchanged
    // while it reads.
    if (vbuf->ptr != nullptr && p < vbuf->ptr + vbuf->size && p + n > vbuf->ptr) {
        copy.assign((const char *)p, (size_t)n);
        return (const unsigned char *)copy.data();
    }
    return p;
}

// Makes room once for an append of about n bytes (no more than maxlen lets through).
void reserve(vbuf_t *vbuf, int64_t n)
{
    if (vbuf->maxlen != 0) {
        // Signed 64-bit arithmetic is needed because the length can already exceed maxlen, for
        // instance after vbuf_appendhex2. The room is then negative and nothing is reserved. A
        // maxlen of 0 means no limit.
        int64_t room = (int64_t)vbuf->maxlen - vbuf->len;
        if (n > room)
            n = room;
    }
    // This is only an estimate made from the input size. Escaped output can be several times
    // longer, and the later appends have to find that extra room themselves.
    if (n > 0 && n < 0x7ffff000)
        vbuf_ensure(vbuf, (uint32_t)n);
}

void put_utf8(stage_t &st, unsigned int ch)
{
    if (ch < 0x80) {
        st.put((unsigned char)ch);
    } else if (ch < 0x800) {
        st.put((unsigned char)(0xC0 | ch >> 6));
        st.put((unsigned char)(0x80 | (ch & 0x3F)));
    } else if (ch < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits. 0x20AC splits into 2, 2 and 0x2C, which gives E2 82
        // AC.
        st.put((unsigned char)(0xE0 | ch >> 12));
        st.put((unsigned char)(0x80 | (ch >> 6 & 0x3F)));
        st.put((unsigned char)(0x80 | (ch & 0x3F)));
    } else if (ch <= 0x10FFFF) {
        st.put((unsigned char)(0xF0 | ch >> 18));
        st.put((unsigned char)(0x80 | (ch >> 12 & 0x3F)));
        st.put((unsigned char)(0x80 | (ch >> 6 & 0x3F)));
        st.put((unsigned char)(0x80 | (ch & 0x3F)));
    }
}

// Upper-case hexadecimal of ch without leading zeros.
void put_hex(stage_t &st, unsigned int ch)
{
    // Eight digits are enough for a 32-bit value. They are filled from the end, since the lowest
    // digit is found first.
    char buf[8];
    int pos = sizeof(buf);
    // The test comes after the first digit, so zero still yields "0".
    do {
        buf[--pos] = k_hexdigits[ch & 15];
        ch >>= 4;
    } while (ch != 0);
    st.put(buf + pos, (int)sizeof(buf) - pos);
}

// The characters an XML 1.0 document may hold, as text or as a character reference.
bool xml_char_allowed(unsigned int ch)
{
    return ch == 0x9 || ch == 0xA || ch == 0xD || (ch >= 0x20 && ch <= 0xD7FF) ||
           (ch >= 0xE000 && ch <= 0xFFFD) || (ch >= 0x10000 && ch <= 0x10FFFF);
}

void put_xml(stage_t &st, unsigned int ch)
{
    // Most control characters, lone surrogates, U+FFFE and U+FFFF cannot be written even as
    // references (a parser refuses the whole document): they become U+FFFD, the replacement
    // character, and the rest of the text still arrives.
    if (!xml_char_allowed(ch))
        ch = 0xFFFD;
    // Tab, line feed and carriage return are allowed characters but are written as references too,
    // so a parser's line-end or attribute normalisation does not alter them. A tab becomes
    // "&#x9;", and a forbidden 0x01 has become "&#xFFFD;" by this point.
    if (ch < 0x20 || ch >= 0x80) {
        st.put("&#x", 3);
        put_hex(st, ch);
        st.put(';');
        return;
    }
    switch (ch) {
    case '"': st.put("&quot;", 6); break;
    case '&': st.put("&amp;", 5); break;
    case '\'': st.put("&apos;", 6); break;
    case '<': st.put("&lt;", 4); break;
    case '>': st.put("&gt;", 4); break;
    default: st.put((unsigned char)ch); break;
    }
}

void put_json(stage_t &st, unsigned int ch)
{
    char esc = 0;
    switch (ch) {
    case '\b': esc = 'b'; break;
    case '\t': esc = 't'; break;
    case '\n': esc = 'n'; break;
    case '\f': esc = 'f'; break;
    case '\r': esc = 'r'; break;
    case '"':
    case '/':
    case '\\': esc = (char)ch; break;
    default: break;
    }
    if (esc != 0) {
        st.put('\\');
        st.put((unsigned char)esc);
    } else if (ch < 0x20 || (ch >= 0x80 && ch <= 0xFFFF)) {
        // The basic plane beyond ASCII is escaped, so such text comes out as pure ASCII.
        st.put("\\u", 2);
        st.put_hexpair((unsigned char)(ch >> 8));
        st.put_hexpair((unsigned char)ch);
    } else {
        put_utf8(st, ch);
    }
}

// The frame of the byte-wise appenders: NULL checks, a length below 0 meaning the
// string's, input that survives the buffer's growth and one reservation; then
// put(stage, byte) for every byte.
template <typename Put>
int append_bytes(vbuf_t *vbuf, const void *bytes, int len, Put put)
{
    if (vbuf == nullptr)
        return 0;
    if (bytes == nullptr)
        return (int)vbuf->len;
    int n = input_len(bytes, len);
    // Declared at this level so that it outlives the loop: the input pointer may refer to its
    // contents.
    std::string copy;
    // This has to come before reserve(), which may move the buffer and leave a pointer into the
    // old memory.
    const unsigned char *in = stable_input(vbuf, bytes, n, copy);
    reserve(vbuf, n);
    stage_t st(vbuf);
    for (const unsigned char *p = in, *end = in + n; p < end; p++)
        put(st, *p);
    return st.flush();
}

// The same for 16-bit text (len in bytes): put(stage, code point) for every code point.
template <typename Put>
int append_ucs2(vbuf_t *vbuf, const void *ucs2, int len, Put put)
{
    if (vbuf == nullptr)
        return 0;
    // Unlike in append_bytes, a negative length is not measured here but appends nothing: 16-bit
    // text contains zero bytes, so a byte-wise string length would be meaningless.
    if (ucs2 == nullptr || len <= 0)
        return (int)vbuf->len;
    std::string copy;
    const unsigned char *in = stable_input(vbuf, ucs2, len, copy);
    // Counts one output byte for each 16-bit unit, which is exact for plain ASCII text and low for
    // escaped text.
    reserve(vbuf, len / 2);
    conv_t conv;
    conv_init(&conv, in, len);
    stage_t st(vbuf);
    int ch;
    // A negative result ends the text, so the code point is tested as a signed int before it is
    // passed on as unsigned.
    while ((ch = get_ucs2(&conv)) >= 0)
        put(st, (unsigned int)ch);
    return st.flush();
}

} // namespace

// Nothing to build here or to release in vbuf_cleanup: the table is a compile-time constant, so
// the appenders do not depend on either call.
void vbuf_init_cache(void) {}

void vbuf_cleanup(void) {}

// ---- Numbers -------------------------------------------------------------------------

int vbuf_appendint0(vbuf_t *vbuf, int64_t val, int len)
{
    if (vbuf == nullptr)
        return 0;
    // len is a minimum width that includes the sign, and 0 or less asks for no padding. Wider
    // requests append nothing, which keeps the padded number inside the 256-byte array below.
    if (len > 254)
        return (int)vbuf->len;
    // The table serves only the cases where the width fits exactly. A value of 100 with width 2
    // passes through to the general code, which never cuts digits and writes "100".
    if (val >= 0 && val <= 999) {
        if (len == 2 && val <= 99)
            return vbuf_append2(vbuf, k_cache.two[val], 2);
        if (len == 3)
            return vbuf_append2(vbuf, k_cache.three[val], 3);
        if (len <= 0 || (len == 1 && val < 10)) {
            // The second character of the two-digit entry is the bare digit: 7 is stored as "07",
            // and this points at the "7".
            if (val < 10)
                return vbuf_append2(vbuf, &k_cache.two[val][1], 1);
            if (val < 100)
                return vbuf_append2(vbuf, k_cache.two[val], 2);
            return vbuf_append2(vbuf, k_cache.three[val], 3);
        }
    }
    char buf[256];
    int pos = sizeof(buf);
    // Negated in unsigned arithmetic so that INT64_MIN has a magnitude too.
    uint64_t mag = val < 0 ? 0 - (uint64_t)val : (uint64_t)val;
    do {
        buf[--pos] = (char)('0' + mag % 10);
        mag /= 10;
    } while (mag != 0);
    // The sign takes one place of the width, and the zeros go between it and the digits. For -5
    // with width 4, three places remain, so "005" is built and then becomes "-005".
    int width = len > 0 ? len - (val < 0 ? 1 : 0) : 0;
    while ((int)sizeof(buf) - pos < width)
        buf[--pos] = '0';
    if (val < 0)
        buf[--pos] = '-';
    return vbuf_append2(vbuf, buf + pos, (int)sizeof(buf) - pos);
}

int vbuf_appendint(vbuf_t *vbuf, int64_t val) { return vbuf_appendint0(vbuf, val, -1); }

int vbuf_appendint64(vbuf_t *vbuf, int64_t val) { return vbuf_appendint0(vbuf, val, -1); }

int vbuf_append_int_hex(vbuf_t *vbuf, uint64_t val, int len)
{
    if (vbuf == nullptr)
        return 0;
    // A 64-bit value needs at most 16 digits, so only the padding could overrun the array. The
    // width is therefore clamped to the array's size.
    if (len > 64)
        len = 64;
    char buf[64];
    int pos = sizeof(buf);
    do {
        buf[--pos] = k_hexdigits[val & 15];
        val >>= 4;
    } while (val != 0);
    while ((int)sizeof(buf) - pos < len)
        buf[--pos] = '0';
    return vbuf_append2(vbuf, buf + pos, (int)sizeof(buf) - pos);
}

int vbuf_appendamount(vbuf_t *vbuf, const amount_t *amount)
{
    if (vbuf == nullptr)
        return 0;
    if (amount == nullptr)
        return (int)vbuf->len;
    char buf[32];
    int n = 0;
    // The sign is written once, from either part, and both parts are then printed as magnitudes.
    // This keeps it when the whole part is zero: i = 0 with d = -250000000 gives "-0.25".
    if (amount->i < 0 || amount->d < 0)
        buf[n++] = '-';
    int64_t ipart = amount->i < 0 ? -(int64_t)amount->i : amount->i;
    n += snprintf(buf + n, sizeof(buf) - n, "%lld", (long long)ipart);
    if (amount->d != 0) {
        int64_t dpart = amount->d < 0 ? -(int64_t)amount->d : amount->d;
        // The fraction counts billionths, so it is padded to nine digits: d = 50000000 prints as
        // ".050000000" and is trimmed to ".05".
        n += snprintf(buf + n, sizeof(buf) - n, ".%09lld", (long long)dpart);
        // The loop needs no lower bound because d is not zero here, so it stops at a nonzero digit
        // before it reaches the point.
        while (buf[n - 1] == '0')
            n--;
    }
    return vbuf_append2(vbuf, buf, n);
}

int vbuf_append_s_i_s(vbuf_t *vbuf, const char *s1, int64_t i, const char *s2)
{
    if (vbuf == nullptr)
        return 0;
    vbuf_append(vbuf, s1);
    vbuf_appendint(vbuf, i);
    return vbuf_append(vbuf, s2);
}

int vbuf_append_s_i_s_i_s(vbuf_t *vbuf, const char *s1, int64_t i, const char *s2, int64_t j,
                          const char *s3)
{
    if (vbuf == nullptr)
        return 0;
    vbuf_append_s_i_s(vbuf, s1, i, s2);
    vbuf_appendint(vbuf, j);
    return vbuf_append(vbuf, s3);
}

// ---- Dates and durations -------------------------------------------------------------

int vbuf_appendtm(vbuf_t *vbuf, const struct tm *tm, char sep)
{
    if (vbuf == nullptr)
        return 0;
    if (tm == nullptr)
        return (int)vbuf->len;
    // struct tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 gives
    // "2024-01". Widening first keeps the addition from overflowing int.
    vbuf_appendint0(vbuf, (int64_t)tm->tm_year + 1900, 4);
    vbuf_appendbyte(vbuf, '-');
    vbuf_appendint0(vbuf, (int64_t)tm->tm_mon + 1, 2);
    vbuf_appendbyte(vbuf, '-');
    vbuf_appendint0(vbuf, tm->tm_mday, 2);
    vbuf_appendbyte(vbuf, sep);
    vbuf_appendint0(vbuf, tm->tm_hour, 2);
    vbuf_appendbyte(vbuf, ':');
    vbuf_appendint0(vbuf, tm->tm_min, 2);
    vbuf_appendbyte(vbuf, ':');
    return vbuf_appendint0(vbuf, tm->tm_sec, 2);
}

// Appends the local fields as they are, followed by their offset from UTC. Nothing is converted,
// so tm_gmtoff must belong to the same time as the other fields.
int vbuf_appendtm_with_timezone(vbuf_t *vbuf, const struct tm *tm, char sep)
{
    if (vbuf == nullptr)
        return 0;
    if (tm == nullptr)
        return (int)vbuf->len;
    vbuf_appendtm(vbuf, tm, sep);
    int64_t off = tm->tm_gmtoff;
    if (off == 0)
        return vbuf_appendbyte(vbuf, 'Z');
    // The sign is written before the offset is made positive, as it could not be told afterwards.
    // An offset of -12600 gives "-", then 3 hours and 30 minutes: "-03:30".
    vbuf_appendbyte(vbuf, off > 0 ? '+' : '-');
    if (off < 0)
        off = -off;
    vbuf_appendint0(vbuf, off / 3600, 2);
    vbuf_appendbyte(vbuf, ':');
    return vbuf_appendint0(vbuf, off % 3600 / 60, 2);
}

// Splits the time into days, hours, minutes and seconds and writes only the parts above zero.
// 93600 gives 1, 2, 0 and 0, so "1 day, 2 hours, " is written and then trimmed to "1 day, 2
// hours". Zero or negative input appends nothing, as no part is positive.
int vbuf_append_human_delta_time(vbuf_t *vbuf, int64_t seconds)
{
    if (vbuf == nullptr)
        return 0;
    // Remembers where the new text begins, as the limit for the trimming below.
    uint32_t start = vbuf->len;
    struct {
        int64_t n;
        const char *one, *many;
    } parts[] = {
        {seconds / 86400, " day, ", " days, "},
        {seconds / 3600 % 24, " hour, ", " hours, "},
        {seconds / 60 % 60, " minute, ", " minutes, "},
        {seconds % 60, " second", " seconds"},
    };
    for (const auto &p : parts) {
        if (p.n > 0)
            vbuf_append_s_i_s(vbuf, nullptr, p.n, p.n == 1 ? p.one : p.many);
    }
    // Drop the separator after the last part, but never text that was there before.
    while (vbuf->len > start && memchr(", ", vbuf->ptr[vbuf->len - 1], 2) != nullptr)
        vbuf->len--;
    // Trimming only lowers len, so the terminator has to be written again at the new end.
    if (vbuf->ptr != nullptr)
        vbuf->ptr[vbuf->len] = 0;
    return (int)vbuf->len;
}

// ---- Hexadecimal ---------------------------------------------------------------------

// A raw dump: written directly, past maxlen if need be.
int vbuf_appendhex2(vbuf_t *vbuf, const void *bytes, int len)
{
    if (vbuf == nullptr)
        return 0;
    if (bytes == nullptr)
        return (int)vbuf->len;
    int n = input_len(bytes, len);
    uint64_t need = 2 * (uint64_t)n;
    // Keeps the doubled length within what the int result and the 32-bit buffer fields can hold.
    // The product was formed in 64 bits so that this test sees its true value.
    if (n <= 0 || need >= 0x7ffff000)
        return (int)vbuf->len;
    std::string copy;
    const unsigned char *in = stable_input(vbuf, bytes, n, copy);
    vbuf_ensure(vbuf, (uint32_t)need);
    // The direct writes below bypass vbuf_append2, so the room is verified here, with one byte
    // more for the NUL.
    if ((uint64_t)vbuf->len + need + 1 > vbuf->size)
        return (int)vbuf->len; // the buffer refused to grow that far
    unsigned char *out = vbuf->ptr + vbuf->len;
    for (int k = 0; k < n; k++) {
        *out++ = (unsigned char)k_cache.hex[in[k]][0];
        *out++ = (unsigned char)k_cache.hex[in[k]][1];
    }
    vbuf->len += (uint32_t)need;
    vbuf->ptr[vbuf->len] = 0;
    return (int)vbuf->len;
}

int vbuf_appendhex(vbuf_t *vbuf, const char *text)
{
    if (text == nullptr)
        return 0;
    return vbuf_appendhex2(vbuf, text, -1);
}

// data may be vbuf itself: its length is taken before anything grows, and vbuf_appendhex2 then
// reads from a copy.
int vbuf_append_vbuf_hex(vbuf_t *vbuf, const vbuf_t *data)
{
    if (data == nullptr || data->ptr == nullptr)
        return cur_len(vbuf);
    return vbuf_appendhex2(vbuf, data->ptr, (int)data->len);
}

// Replaces the contents with the decoded bytes. The buffer must already be in a valid state,
// despite the name, because its ptr and size are read for the overlap test before vbuf_init runs.
int vbuf_init_from_hex(vbuf_t *vbuf, const char *hex, int len)
{
    if (vbuf == nullptr)
        return 0;
    if (hex == nullptr || len <= 0 || (len & 1)) {
        vbuf_init(vbuf);
        return (int)vbuf->len;
    }
    // The text may be shorter than the caller claims: never look past its NUL.
    int n = (int)strnlen(hex, (size_t)len);
    // Hex text held by this buffer itself is decoded from a copy, as emptying the
    // buffer first would clear it.
    std::string copy;
    hex = (const char *)stable_input(vbuf, hex, n, copy);
    vbuf_init(vbuf);
    // The claimed length was even, but an early NUL can leave an odd number of digits. The result
    // is then an empty buffer, not a partly decoded one.
    if (n & 1)
        return (int)vbuf->len;
    unsigned char *out = vbuf_ensuredptr(vbuf, n / 2);
    if (out == nullptr)
        return (int)vbuf->len;
    int got = hex_decode2(hex, out, n);
    // A negative result from the decoder is treated as no data, so the length below cannot wrap to
    // a huge unsigned number.
    if (got < 0)
        got = 0;
    // The decoder wrote straight into the buffer, so the maxlen rule is applied afterwards by
    // cutting the length.
    if (vbuf->maxlen != 0 && (uint32_t)got > vbuf->maxlen)
        got = (int)vbuf->maxlen;
    vbuf->len = (uint32_t)got;
    vbuf->ptr[got] = 0;
    return got;
}

// ---- URL form encoding ---------------------------------------------------------------

int vbuf_appendurldata2(vbuf_t *vbuf, const void *bytes, int len)
{
    return append_bytes(vbuf, bytes, len, [](stage_t &st, unsigned char c) {
        if (c == ' ') {
            st.put('+');
        } else if (c < 0x80 && (isalnum(c) || c == '_')) {
            // The test against 0x80 keeps a locale from letting accented letters through isalnum.
            // Other punctuation is encoded as well, so "a-b c" gives "a%2Db+c".
            st.put(c);
        } else {
            st.put('%');
            st.put_hexpair(c);
        }
    });
}

int vbuf_appendurldata(vbuf_t *vbuf, const char *text)
{
    return vbuf_appendurldata2(vbuf, text, -1);
}

int vbuf_append_vbuf_urldata(vbuf_t *vbuf, const vbuf_t *data)
{
    if (data == nullptr || data->ptr == nullptr)
        return cur_len(vbuf);
    return vbuf_appendurldata2(vbuf, data->ptr, (int)data->len);
}

// ---- XML character data --------------------------------------------------------------

int vbuf_appendcdata2(vbuf_t *vbuf, const void *bytes, int len)
{
    // Each byte is taken as a code point, so bytes from 0x80 up are read as Latin-1: 0xE9 gives
    // "&#xE9;". A UTF-8 sequence would come out as one reference per byte.
    return append_bytes(vbuf, bytes, len, [](stage_t &st, unsigned char c) { put_xml(st, c); });
}

int vbuf_appendcdata(vbuf_t *vbuf, const char *text) { return vbuf_appendcdata2(vbuf, text, -1); }

int vbuf_appendcdatabuf(vbuf_t *vbuf, const vbuf_t *data)
{
    if (data == nullptr || data->ptr == nullptr)
        return cur_len(vbuf);
    return vbuf_appendcdata2(vbuf, data->ptr, (int)data->len);
}

int vbuf_append_ucs2_cdata2(vbuf_t *vbuf, const void *ucs2, int len)
{
    return append_ucs2(vbuf, ucs2, len, [](stage_t &st, unsigned int ch) { put_xml(st, ch); });
}

// ---- JSON string content -------------------------------------------------------------

int vbuf_append_json_from_ucs2_char(vbuf_t *vbuf, unsigned int ch)
{
    if (vbuf == nullptr)
        return 0;
    // Even a single character goes through a stage, so that its escape, up to six bytes, reaches
    // the buffer as one append.
    stage_t st(vbuf);
    put_json(st, ch);
    return st.flush();
}

int vbuf_append_json(vbuf_t *vbuf, const void *bytes, int len)
{
    return append_bytes(vbuf, bytes, len, [](stage_t &st, unsigned char c) { put_json(st, c); });
}

int vbuf_append_vbuf_json(vbuf_t *vbuf, const vbuf_t *data)
{
    if (data == nullptr || data->ptr == nullptr)
        return cur_len(vbuf);
    return vbuf_append_json(vbuf, data->ptr, (int)data->len);
}

int vbuf_append_json_from_ucs2(vbuf_t *vbuf, const void *ucs2, int len)
{
    return append_ucs2(vbuf, ucs2, len, [](stage_t &st, unsigned int ch) { put_json(st, ch); });
}

// ---- Single characters ---------------------------------------------------------------

int vbuf_append_utf8(vbuf_t *vbuf, unsigned int ch)
{
    if (vbuf == nullptr)
        return 0;
    stage_t st(vbuf);
    put_utf8(st, ch);
    return st.flush();
}

// Writes big-endian UTF-16 without a byte order mark. Values above 0x10FFFF append nothing.
int vbuf_append_utf16(vbuf_t *vbuf, unsigned int ch)
{
    if (vbuf == nullptr)
        return 0;
    unsigned char out[4];
    int n = 0;
    if (ch <= 0xFFFF) {
        out[n++] = (unsigned char)(ch >> 8);
        out[n++] = (unsigned char)ch;
    } else if (ch <= 0x10FFFF) {
        // The 20 bits left after the subtraction are shared between two surrogates. For 0x1F600, v
        // is 0xF600, hi is 0xD83D and lo is 0xDE00, so the bytes are D8 3D DE 00.
        unsigned int v = ch - 0x10000;
        unsigned int hi = 0xD800 + (v >> 10), lo = 0xDC00 + (v & 0x3FF);
        out[n++] = (unsigned char)(hi >> 8);
        out[n++] = (unsigned char)hi;
        out[n++] = (unsigned char)(lo >> 8);
        out[n++] = (unsigned char)lo;
    }
    return n > 0 ? vbuf_append2(vbuf, out, n) : (int)vbuf->len;
}

// Returns how many bytes of out were filled: 0 when the character has no GSM form, 2 when it needs
// a second code. out is not touched when the result is 0, so callers must check the count before
// reading it.
int gsm7_form(unsigned int ch, unsigned char out[2])
{
    int n = 0;
    if (ch < 256) {
        // A negative table entry marks a missing code. The second table is consulted only when the
        // first has an entry.
        if (iso88591_to_gsm[ch] >= 0) {
            out[n++] = (unsigned char)iso88591_to_gsm[ch];
            if (iso88591_to_gsm2[ch] >= 0)
                out[n++] = (unsigned char)iso88591_to_gsm2[ch];
        }
    } else if (ch == 0x20AC) {
        // The euro sign lies outside Latin-1, so it cannot come from those tables. It is the
        // escape code followed by 0x65.
        out[n++] = 0x1B;
        out[n++] = 0x65;
    } else {
        // The Greek capitals are the only codes of the default alphabet above Latin-1.
        for (int g = 0x10; g <= 0x1A; g++) {
            if (gsm_to_unicode[g] == (int)ch) {
                out[n++] = (unsigned char)g;
                break;
            }
        }
    }
    return n;
}

int vbuf_append_gsm7(vbuf_t *vbuf, unsigned int ch)
{
    if (vbuf == nullptr)
        return 0;
    unsigned char out[2];
    int n = gsm7_form(ch, out);
    // A character without a GSM form is left out, with no substitute, and the length stays as it
    // was.
    return n > 0 ? vbuf_append2(vbuf, out, n) : (int)vbuf->len;
}

// ---- Text transforms -----------------------------------------------------------------

int vbuf_appendescaped2(vbuf_t *vbuf, const void *bytes, int len, char escapechar,
                        const char *badchars)
{
    return append_bytes(vbuf, bytes, len, [escapechar, badchars](stage_t &st, unsigned char c) {
        // NUL and the escape character itself are escaped whatever badchars says. With a backslash
        // and badchars "'", the text it's becomes it\'s.
        bool bad = c == 0 || c == (unsigned char)escapechar;
        if (!bad && badchars != nullptr)
            bad = strchr(badchars, c) != nullptr;
        if (bad)
            st.put((unsigned char)escapechar);
        st.put(c);
    });
}

int vbuf_appendescaped(vbuf_t *vbuf, const char *text, char escapechar, const char *badchars)
{
    return vbuf_appendescaped2(vbuf, text, -1, escapechar, badchars);
}

int vbuf_append_replacing(vbuf_t *vbuf, const void *source, int len, const char *needle,
                          const char *replacement)
{
    if (vbuf == nullptr)
        return 0;
    if (source == nullptr)
        return (int)vbuf->len;
    int n = input_len(source, len);
    // An empty needle would match at every position without moving pos forward, and the loop below
    // would never end. The source is appended unchanged instead.
    if (needle == nullptr || *needle == 0)
        return vbuf_append2(vbuf, source, n);
    std::string copy;
    const unsigned char *in = stable_input(vbuf, source, n, copy);
    reserve(vbuf, n);
    std::string_view src((const char *)in, (size_t)n);
    // Needle and replacement are read again after the buffer grew: keep copies of them.
    const std::string nd(needle), rep(replacement != nullptr ? replacement : "");
    size_t pos = 0, found;
    // Matches are taken from left to right without overlap, and the replacement is not searched
    // again. Replacing "aa" by "b" in "aaa" matches at 0, continues at 2 and gives "ba".
    while ((found = src.find(nd, pos)) != std::string_view::npos) {
        vbuf_append2(vbuf, src.data() + pos, (int)(found - pos));
        vbuf_append2(vbuf, rep.data(), (int)rep.size());
        pos = found + nd.size();
    }
    return vbuf_append2(vbuf, src.data() + pos, (int)(src.size() - pos));
}

int vbuf_appendbuf_replacing(vbuf_t *vbuf, const vbuf_t *source, const char *needle,
                             const char *replacement)
{
    if (source == nullptr)
        return cur_len(vbuf);
    const char *p = source->ptr != nullptr ? (const char *)source->ptr : "";
    return vbuf_append_replacing(vbuf, p, (int)source->len, needle, replacement);
}

int vbuf_appendstripcr2(vbuf_t *vbuf, const void *bytes, int len)
{
    return append_bytes(vbuf, bytes, len, [](stage_t &st, unsigned char c) {
        // Drops every carriage return, also one that is not followed by a line feed.
        if (c != '\r')
            st.put(c);
    });
}

int vbuf_append_lower(vbuf_t *vbuf, const void *bytes, int len)
{
    return append_bytes(vbuf, bytes, len,
                        [](stage_t &st, unsigned char c) { st.put((unsigned char)tolower(c)); });
}

// Deletes every byte found in set, in place, and returns the new length: "a-b-c" with the set "-"
// becomes "abc" and returns 3.
int vbuf_tr_d(vbuf_t *vbuf, const char *set)
{
    if (vbuf == nullptr || set == nullptr)
        return 0;
    if (vbuf->ptr == nullptr)
        return 0;
    size_t setlen = strlen(set);
    uint32_t out = 0;
    for (uint32_t k = 0; k < vbuf->len; k++) {
        unsigned char c = vbuf->ptr[k];
        // The write index never passes the read index, so no unread byte is overwritten. The
        // search is limited to setlen, so a NUL in the data does not match the set's terminator
        // and is kept.
        if (memchr(set, c, setlen) == nullptr)
            vbuf->ptr[out++] = c;
    }
    vbuf->len = out;
    vbuf->ptr[out] = 0;
    return (int)out;
}
