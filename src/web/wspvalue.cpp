// WSP binary value forms: the writers the MM1 codec and the WAP push code share, and the
// uintvar reader.
#include <cstring>

#include "runtime/vbuftype.h"
#include "web/wsp.h"

// Appends integers, lengths and strings to a buffer in the byte forms of WSP headers, and decodes
// the variable-length integer. A reader tells the forms apart by their first byte, so a short
// integer has its high bit set and carries 0 to 127, while 31 announces a length too big for one
// byte. The larger forms are built from the smaller ones, and no state is kept between calls: the
// order of the calls is the order of the bytes.
void wap_encode_short_integer(vbuf_t *out, int value)
{
    vbuf_appendbyte(out, (value | 0x80) & 0xFF);
}

void wap_encode_short_length(vbuf_t *out, int value)
{
    vbuf_appendbyte(out, value & 0x7F);
}

int wap_encode_multibyte(uint64_t value, unsigned char *buf)
{
    unsigned char tmp[8];
    int n = 0;
    do {
        tmp[n++] = (unsigned char)(value & 0xFF);
        value >>= 8;
    } while (value != 0);
    // tmp holds the low byte first, so it is reversed: 0x1234 is collected as 34 12 and stored as
    // 12 34. Zero still takes one byte.
    for (int i = 0; i < n; i++)
        buf[i] = tmp[n - 1 - i];
    return n;
}

void wap_encode_long_integer(vbuf_t *out, uint64_t value)
{
    unsigned char buf[8];
    int n = wap_encode_multibyte(value, buf);
    vbuf_appendbyte(out, n);
    vbuf_append2(out, buf, n);
}

void wap_encode_uintvar_integer(vbuf_t *out, uint64_t value)
{
    // Ten groups of seven bits are enough for 64 bits.
    unsigned char tmp[10];
    int n = 0;
    do {
        tmp[n++] = (unsigned char)(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    // The high bit marks every byte but the last: 300 is 2 * 128 + 44 and becomes 82 2C.
    for (int i = n - 1; i >= 0; i--)
        vbuf_appendbyte(out, tmp[i] | (i > 0 ? 0x80 : 0));
}

void wap_encode_value_length(vbuf_t *out, uint64_t value)
{
    if (value <= 30) {
        vbuf_appendbyte(out, (int)value);
        return;
    }
    vbuf_appendbyte(out, 0x1F);
    wap_encode_uintvar_integer(out, value);
}

static void wap_encode_prefixed(vbuf_t *out, const char *text, int len, int prefix)
{
    if (text != nullptr && len < 0)
        len = (int)strlen(text);
    if (text != nullptr && len > 0) {
        // A text starting with a byte from 0x80 up would be read as a short integer, so the prefix
        // goes in front.
        if ((unsigned char)text[0] >= 0x80)
            vbuf_appendbyte(out, prefix);
        vbuf_append2(out, text, len);
    }
    vbuf_appendbyte(out, 0);
}

void wap_encode_text_string(vbuf_t *out, const char *text, int len)
{
    wap_encode_prefixed(out, text, len, 0x7F);
}

void wap_encode_quoted_string(vbuf_t *out, const char *text, int len)
{
    wap_encode_prefixed(out, text, len, '"');
}

void wap_encode_parameter_value_empty(vbuf_t *out)
{
    vbuf_appendbyte(out, 0);
}

void wap_encode_parameter_value_text_value(vbuf_t *out, const char *text, int len)
{
    if (text == nullptr || len == 0 || (len < 0 && text[0] == 0)) {
        vbuf_appendbyte(out, 0);
        return;
    }
    wap_encode_quoted_string(out, text, len);
}

void wap_encode_parameter_value_integer_value(vbuf_t *out, uint64_t value)
{
    if (value < 128)
        wap_encode_short_integer(out, (int)value);
    else
        wap_encode_long_integer(out, value);
}

int64_t wap_decode_varint(const unsigned char **pp, const unsigned char *end)
{
    const unsigned char *p = *pp;
    uint64_t value = 0;
    for (int i = 0; i < WAP_UINTVAR_MAXBYTES; i++) {
        if (p >= end)
            return -1;
        unsigned char b = *p++;
        value = (value << 7) | (b & 0x7F);
        if ((b & 0x80) == 0) {
            // Values over 32 bits are refused. *pp moves only on success, so after -1 the caller's
            // cursor is where it was.
            if (value > 0xFFFFFFFFu)
                return -1;
            *pp = p;
            return (int64_t)value;
        }
    }
    return -1;
}
