// String helpers and the hex, Base64 and quoted-printable codecs.
#include "runtime/xstring.h"
#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include "runtime/log.h"

static const char hexdigits[] = "0123456789ABCDEF";
static const char b64alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The standard space class, independent of the locale.
static bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hexvalue(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A pair that is not two hex digits decodes as 0.
static unsigned char hexpair(int hi, int lo)
{
    int h = hexvalue(hi), l = hexvalue(lo);
    if (h < 0 || l < 0)
        return 0;
    return (unsigned char)(h << 4 | l);
}

namespace {
// Collects output in a local block and hands it to the buffer in pieces, so an encoder
// costs few buffer calls and no single append length can overflow an int.
struct vbuf_appender_t {
    explicit vbuf_appender_t(vbuf_t *d) : dest(d) {}
    ~vbuf_appender_t() { flush(); }
    vbuf_appender_t(const vbuf_appender_t &) = delete;
    vbuf_appender_t &operator=(const vbuf_appender_t &) = delete;

    void put(int c)
    {
        if (n == sizeof(block))
            flush();
        block[n++] = (char)c;
    }
    void put(const char *s)
    {
        while (*s)
            put(*s++);
    }
    void flush()
    {
        if (n > 0)
            vbuf_append2(dest, block, n);
        n = 0;
    }

    vbuf_t *dest;
    char block[1024];
    int n = 0;
};

// Input that lies inside the buffer being appended to would move when the buffer grows:
// such input is read from a copy.
bool inside(const vbuf_t *dest, const void *p)
{
    const unsigned char *c = static_cast<const unsigned char *>(p);
    return dest->ptr != nullptr && c >= dest->ptr && c < dest->ptr + dest->size;
}

const unsigned char *stable_bytes(const vbuf_t *dest, const void *p, int len, std::string &copy)
{
    if (!inside(dest, p))
        return static_cast<const unsigned char *>(p);
    copy.assign(static_cast<const char *>(p), (size_t)len);
    return reinterpret_cast<const unsigned char *>(copy.data());
}

const unsigned char *stable_text(const vbuf_t *dest, const char *p, std::string &copy)
{
    if (inside(dest, p)) {
        copy = p;
        p = copy.c_str();
    }
    return reinterpret_cast<const unsigned char *>(p);
}
} // namespace

int hex_encode2(char *buf, const void *text, int len)
{
    if (buf == nullptr)
        return 0;
    // 2*len must still be an int result.
    if (text == nullptr || len <= 0 || len > (INT_MAX - 1) / 2) {
        buf[0] = 0;
        return 0;
    }
    const unsigned char *p = static_cast<const unsigned char *>(text);
    for (int i = 0; i < len; i++) {
        buf[2 * i] = hexdigits[p[i] >> 4];
        buf[2 * i + 1] = hexdigits[p[i] & 0x0f];
    }
    buf[2 * len] = 0;
    return 2 * len;
}

void hex_encode3(char *buf, const void *text, int len)
{
    if (buf == nullptr)
        return;
    char *o = buf;
    if (text != nullptr) {
        const unsigned char *p = static_cast<const unsigned char *>(text);
        for (int i = 0; i < len; i++) {
            if (i > 0)
                *o++ = ' ';
            *o++ = hexdigits[p[i] >> 4];
            *o++ = hexdigits[p[i] & 0x0f];
        }
    }
    *o = 0;
}

int hex_decode2(const char *in, void *out, int len)
{
    if (out == nullptr)
        return 0;
    if (len < 0)
        return -1;
    if (len % 2 != 0)
        return 0;
    unsigned char *o = static_cast<unsigned char *>(out);
    if (in == nullptr) {
        o[0] = 0;
        return 0;
    }
    // Reads stay ahead of writes, so in == out works. A NUL ends the text even when
    // the caller's length claims more; a pair cut by it gives nothing.
    int n = 0;
    for (int i = 0; i + 1 < len; i += 2) {
        if (in[i] == 0 || in[i + 1] == 0)
            break;
        o[n++] = hexpair((unsigned char)in[i], (unsigned char)in[i + 1]);
    }
    o[n] = 0;
    return n;
}

int hex_decode(const char *in, void *out)
{
    if (out == nullptr)
        return 0;
    if (in == nullptr) {
        static_cast<unsigned char *>(out)[0] = 0;
        return 0;
    }
    size_t len = strlen(in);
    if (len > INT_MAX)
        return -1;
    return hex_decode2(in, out, (int)len);
}

int valid_hexmessage(const char *message)
{
    if (message == nullptr)
        return 1;
    size_t n = 0;
    for (; message[n]; n++)
        if (hexvalue((unsigned char)message[n]) < 0)
            return 0;
    return n % 2 == 0 ? 1 : 0;
}

bool hex_decode_exact(std::string_view hex, std::string *out)
{
    out->clear();
    if (hex.size() % 2 != 0 || hex.size() > INT_MAX)
        return false;
    for (char c : hex)
        if (hexvalue((unsigned char)c) < 0)
            return false;
    out->resize(hex.size() / 2 + 1);
    out->resize((size_t)hex_decode2(hex.data(), out->data(), (int)hex.size()));
    return true;
}

bool utf8_to_latin1_exact(std::string_view text, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x80) {
            out->push_back((char)c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
                   ((unsigned char)text[i + 1] & 0xC0) == 0x80) {
            out->push_back((char)(((c & 0x03) << 6) | ((unsigned char)text[i + 1] & 0x3F)));
            i++;
        } else {
            out->clear();
            return false;
        }
    }
    return true;
}

char *xitox(unsigned int val, char *buf, int ndigits, int c)
{
    if (buf == nullptr)
        return buf;
    size_t width;
    if (ndigits > 0)
        width = (size_t)ndigits;
    else if (ndigits < 0)
        width = (size_t)(-(long long)ndigits);
    else
        width = strlen(buf);
    unsigned int v = val & 0xffff;
    char *p = buf + width;
    while (p > buf) {
        *--p = hexdigits[v & 0x0f];
        v >>= 4;
        if (v == 0)
            break;
    }
    while (p > buf)
        *--p = (char)c;
    if (ndigits > 0)
        buf[width] = 0;
    return buf;
}

void xsto64(const void *inbuf, int len, vbuf_t *outbuf)
{
    if (inbuf == nullptr || outbuf == nullptr || len <= 0)
        return;
    std::string copy;
    const unsigned char *p = stable_bytes(outbuf, inbuf, len, copy);
    vbuf_appender_t out(outbuf);
    int groups = 0;
    for (size_t i = 0; i < (size_t)len; i += 3) {
        size_t rem = (size_t)len - i;
        unsigned int b0 = p[i], b1 = rem > 1 ? p[i + 1] : 0, b2 = rem > 2 ? p[i + 2] : 0;
        out.put(b64alphabet[b0 >> 2]);
        out.put(b64alphabet[(b0 & 0x03) << 4 | b1 >> 4]);
        out.put(rem > 1 ? b64alphabet[(b1 & 0x0f) << 2 | b2 >> 6] : '=');
        out.put(rem > 2 ? b64alphabet[b2 & 0x3f] : '=');
        if (++groups == 18) {
            out.put("\r\n");
            groups = 0;
        }
    }
}

namespace {
// The value of each alphabet byte; every other byte is marked and skipped (RFC 2045 6.8:
// line breaks, and anything else outside the alphabet, are ignored wherever they stand,
// inside a group too).
#define B64_SKIP 0xffu
struct b64_table_t {
    unsigned char value[256];
    b64_table_t()
    {
        for (unsigned char &v : value)
            v = B64_SKIP;
        for (int i = 0; i < 64; i++)
            value[(unsigned char)b64alphabet[i]] = (unsigned char)i;
    }
};
} // namespace

int xsfrom64(const char *src, vbuf_t *dest)
{
    if (dest == nullptr)
        return 0;
    if (src == nullptr)
        return vbuf_length(dest);
    static const b64_table_t table;
    std::string copy;
    const unsigned char *p = stable_text(dest, src, copy);
    vbuf_appender_t out(dest);
    // A small decoder rather than OpenSSL's: that one refuses what RFC 2045 says to skip,
    // so the text would have to be copied and cleaned first.
    const unsigned char *t = table.value;
    unsigned int acc = 0;
    int k = 0;
    for (;;) {
        // Whole groups of four alphabet bytes, the usual case, at once. A byte is read only
        // after the one before it was found in the alphabet (so not the NUL).
        unsigned int a, b, c, d;
        while (k == 0 && (a = t[p[0]]) != B64_SKIP && (b = t[p[1]]) != B64_SKIP &&
               (c = t[p[2]]) != B64_SKIP && (d = t[p[3]]) != B64_SKIP) {
            unsigned int v = a << 18 | b << 12 | c << 6 | d;
            out.put((int)(v >> 16 & 0xff));
            out.put((int)(v >> 8 & 0xff));
            out.put((int)(v & 0xff));
            p += 4;
        }
        // "=" ends the data: what follows it is padding or a later, separate text.
        if (*p == 0 || *p == '=')
            break;
        unsigned int v = t[*p++];
        if (v == B64_SKIP)
            continue;
        acc = acc << 6 | v;
        if (++k == 4) {
            out.put((int)(acc >> 16 & 0xff));
            out.put((int)(acc >> 8 & 0xff));
            out.put((int)(acc & 0xff));
            acc = 0;
            k = 0;
        }
    }
    // A short last group gives its whole bytes; one character alone carries none.
    if (k >= 2)
        out.put((int)(acc >> (6 * k - 8) & 0xff));
    if (k == 3)
        out.put((int)(acc >> 2 & 0xff));
    out.flush();
    return vbuf_length(dest);
}

int xtoqp(const void *src, int len, vbuf_t *dest)
{
    if (dest == nullptr)
        return 0;
    if (src == nullptr || len <= 0)
        return vbuf_length(dest);
    std::string copy;
    const unsigned char *p = stable_bytes(dest, src, len, copy);
    vbuf_appender_t out(dest);
    int count = 0; // characters on the current output line
    int prev = -1; // previous input character; none at the start
    for (int i = 0; i < len; i++) {
        int c = p[i];
        // CR LF is one line end, taken whole: a soft break between its CR and its LF
        // would leave the CR in the text when decoded.
        bool crlf = c == '\r' && i + 1 < len && p[i + 1] == '\n';
        if (c == '\n' || crlf) {
            // Trailing white space before a line end would be lost in transport.
            if (prev == ' ' || prev == '\t')
                out.put("=\r\n");
            out.put("\r\n");
            if (crlf)
                i++;
            c = '\n';
            count = 0;
        } else if (c == 'F' && prev == '\n' && len - i >= 5 && memcmp(p + i, "From ", 5) == 0) {
            // Keeps mailbox formats from taking the line for a message separator.
            out.put("=46rom ");
            i += 4;
            c = ' ';
            count += 7;
        } else if ((c < 0x20 && c != '\t') || c == '=' || c > '~' || // a bare CR too
                   (c == '.' && count == 0)) {
            out.put('=');
            out.put(hexdigits[c >> 4]);
            out.put(hexdigits[c & 0x0f]);
            count += 3;
        } else {
            out.put(c);
            count++;
        }
        prev = c;
        if (count > 72) {
            out.put("=\r\n");
            count = 0;
            prev = '\n';
        }
    }
    if (count != 0)
        out.put('=');
    out.flush();
    return vbuf_length(dest);
}

int xfromqp(const char *src, vbuf_t *dest, int inheader)
{
    if (dest == nullptr)
        return 0;
    if (src == nullptr)
        return vbuf_length(dest);
    std::string copy;
    const unsigned char *p = stable_text(dest, src, copy);
    vbuf_appender_t out(dest);
    // Blanks are held back until something other than a line end follows them: white
    // space before a line end was added in transport (RFC 2045 6.7, rule 3).
    const unsigned char *blanks = nullptr;
    for (; *p != 0; p++) {
        int c = *p;
        if (c > ' ' && c != '=' && c != '_' && blanks == nullptr) {
            out.put(c); // the usual byte, taken as it is
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (blanks == nullptr)
                blanks = p;
            continue;
        }
        bool lineend = c == '\n' || (c == '\r' && p[1] == '\n');
        if (blanks != nullptr) {
            if (!lineend || inheader) {
                for (const unsigned char *b = blanks; b < p; b++)
                    out.put(*b);
            }
            blanks = nullptr;
        }
        if (c == '_' && inheader) {
            out.put(' ');
        } else if (c == '=') {
            // A soft line break: "=", perhaps white space that a transport added, a line
            // end. Each byte is looked at only after the one before was found not NUL.
            const unsigned char *q = p + 1;
            while (*q == ' ' || *q == '\t')
                q++;
            if (*q == '\n' || (*q == '\r' && q[1] == '\n')) {
                p = *q == '\r' ? q + 1 : q;
            } else if (*q == 0) {
                // "=" ending the text is a soft break too: encoders (ours among them) end
                // a text without a final line end so.
                p = q - 1;
            } else if (hexvalue(p[1]) >= 0 && hexvalue(p[2]) >= 0) {
                out.put(hexpair(p[1], p[2]));
                p += 2;
            } else {
                // Not an escape: kept as written, as RFC 2045 asks of a robust reader.
                out.put('=');
            }
        } else {
            out.put(c);
        }
    }
    for (const unsigned char *b = blanks; b != nullptr && b < p; b++)
        out.put(*b);
    out.flush();
    return vbuf_length(dest);
}

void xtrim(const char *src, char *dest)
{
    if (dest == nullptr)
        return;
    if (src == nullptr) {
        dest[0] = 0;
        return;
    }
    while (is_space((unsigned char)*src))
        src++;
    size_t n = strlen(src);
    while (n > 0 && is_space((unsigned char)src[n - 1]))
        n--;
    memmove(dest, src, n);
    dest[n] = 0;
}

void left_justify(char *string)
{
    if (string == nullptr || string[0] == 0)
        return;
    size_t start = 0;
    while (string[start] == ' ')
        start++;
    size_t n = strlen(string + start);
    while (n > 0 && string[start + n - 1] == ' ')
        n--;
    memmove(string, string + start, n);
    string[n] = 0;
}

const char *skip_space(const char *ptr)
{
    if (ptr == nullptr)
        return nullptr;
    while (is_space((unsigned char)*ptr))
        ptr++;
    return ptr;
}

void xstrclean(const char *msg, int start, int stop, int *newstart, int *newstop)
{
    if (start < 0)
        start = 0;
    if (stop < start)
        stop = start;
    if (msg != nullptr) {
        while (start < stop && is_space((unsigned char)msg[start]))
            start++;
        while (stop > start && is_space((unsigned char)msg[stop - 1]))
            stop--;
    }
    if (newstart != nullptr)
        *newstart = start;
    if (newstop != nullptr)
        *newstop = stop;
}

const char *xsgetword(const char *ptr, int c, char *bufptr)
{
    if (ptr == nullptr || bufptr == nullptr)
        return nullptr;
    // A NUL separator never "occurs": returning past the terminator would hand the
    // caller a pointer beyond the text.
    const char *sep = (char)c != 0 ? strchr(ptr, c) : nullptr;
    size_t n = sep != nullptr ? (size_t)(sep - ptr) : strlen(ptr);
    memmove(bufptr, ptr, n);
    bufptr[n] = 0;
    return sep != nullptr ? sep + 1 : nullptr;
}

static void map_case(const char *src, char *dest, int (*fn)(int))
{
    if (dest == nullptr)
        return;
    if (src == nullptr) {
        dest[0] = 0;
        return;
    }
    size_t i = 0;
    for (; src[i]; i++)
        dest[i] = (char)fn((unsigned char)src[i]);
    dest[i] = 0;
}

void xtolower(const char *src, char *dest)
{
    map_case(src, dest, [](int c) { return tolower(c); });
}

void xtoupper(const char *src, char *dest)
{
    map_case(src, dest, [](int c) { return toupper(c); });
}

const char *xgetnotnull(const char *src) { return src != nullptr ? src : ""; }

char *xstrndup(const char *ptr, int length)
{
    if (length < 0)
        length = 0;
    // Without a source the copy is all zero bytes rather than whatever the heap held.
    char *p = static_cast<char *>(kax_calloc((size_t)length + 1, 1));
    if (p != nullptr && ptr != nullptr)
        memcpy(p, ptr, (size_t)length);
    return p;
}

int xstr_containswildcard(const char *ptr)
{
    return ptr != nullptr && strpbrk(ptr, "*?[]") != nullptr ? 1 : 0;
}

int string_ends_with(const char *string, const char *suffix)
{
    if (string == nullptr || suffix == nullptr)
        return 0;
    size_t n = strlen(string), m = strlen(suffix);
    return m < n && memcmp(string + n - m, suffix, m) == 0 ? 1 : 0;
}

int string_equals(const char *str1, const char *str2, int len1)
{
    if (str1 == nullptr || str2 == nullptr || len1 < 0)
        return 0;
    return strlen(str2) == (size_t)len1 && memcmp(str1, str2, (size_t)len1) == 0 ? 1 : 0;
}

int string_compare(void *obj, const void *arg)
{
    if (obj == nullptr || arg == nullptr)
        return 0;
    return strcmp(static_cast<const char *>(obj), static_cast<const char *>(arg)) == 0 ? 1 : 0;
}

// Matches ch against the set whose text starts after "[". Returns 1 when it matches,
// 0 when not, -1 when the set has no closing "]"; *next receives the pattern after it.
static int wildcard_set(const char *p, unsigned char ch, const char **next)
{
    bool negate = false;
    if (*p == '!') {
        negate = true;
        p++;
    }
    bool member = false;
    // A "]" right at the start is a member, not the end of the set.
    for (bool first = true; first || *p != ']'; first = false) {
        if (*p == 0)
            return -1;
        signed char a = (signed char)*p;
        // p[2] is looked at only once p[1] is known to be "-", so it is in bounds.
        if (p[1] == '-' && p[2] != ']' && p[2] != 0 && a < (signed char)p[2]) {
            if ((signed char)ch >= a && (signed char)ch <= (signed char)p[2])
                member = true;
            p += 3;
        } else {
            if ((unsigned char)a == ch)
                member = true;
            p++;
        }
    }
    *next = p + 1;
    return member != negate ? 1 : 0;
}

// Iterative with one resume point, the latest "*": a later star can absorb anything an
// earlier one could, so no deeper backtracking is needed and a hostile pattern costs at
// most pattern length times text length steps, with no recursion.
static int wildcard_match(const char *p, const char *s)
{
    const char *star_p = nullptr, *star_s = nullptr;
    while (*s) {
        if (*p == '*') {
            while (*p == '*')
                p++;
            if (*p == 0)
                return 1; // a trailing star takes the rest of the text
            star_p = p;
            star_s = s;
            continue;
        }
        const char *np = p + 1;
        bool ok;
        if (*p == '?') {
            ok = true;
        } else if (*p == '[') {
            int r = wildcard_set(p + 1, (unsigned char)*s, &np);
            if (r < 0)
                return 0; // an unclosed set can never be passed, so nothing matches
            ok = r == 1;
        } else {
            ok = *p != 0 && *p == *s;
        }
        if (ok) {
            p = np;
            s++;
            continue;
        }
        if (star_p == nullptr)
            return 0;
        // Let the star take one more character; skip positions that cannot start a
        // match of a literal that follows it.
        s = ++star_s;
        if (*star_p != '?' && *star_p != '[')
            while (*s && *s != *star_p)
                s++;
        star_s = s;
        p = star_p;
    }
    while (*p == '*')
        p++;
    return *p == 0 ? 1 : 0;
}

int xstr_wildcardmatch(const char *pattern, const char *str)
{
    xlog(XLOG_DEBUG2, "xstr_wildcardmatch: pattern=%s str=%s\n", xgetnotnull(pattern),
         xgetnotnull(str));
    int ret = pattern != nullptr && str != nullptr ? wildcard_match(pattern, str) : 0;
    xlog(XLOG_DEBUG2, "xstr_wildcardmatch: ret=%d\n", ret);
    return ret;
}
