#include "smsc/cimd2text.h"

#include <array>
#include <cstring>
#include <vector>

#include "runtime/charset.h"
#include "runtime/vbufappend.h"
#include "runtime/vbuftype.h"

namespace {

const int GSM_ESC = 0x1B;

// The GSM codes written as "_" and two characters. Every code below 0x20 but $ (0x02),
// line feed and carriage return is among them, so GSM text never puts a control byte on
// the wire.
struct combination_t {
    unsigned char gsm;
    char two[3];
};

const combination_t combinations[] = {
    {0x00, "Oa"}, {0x01, "L-"}, {0x03, "Y-"}, {0x04, "e`"},  {0x05, "e'"}, {0x06, "u`"},
    {0x07, "i`"}, {0x08, "o`"}, {0x09, "C,"}, {0x0B, "O/"},  {0x0C, "o/"}, {0x0E, "A*"},
    {0x0F, "a*"}, {0x10, "gd"}, {0x11, "--"}, {0x12, "gf"},  {0x13, "gg"}, {0x14, "gl"},
    {0x15, "go"}, {0x16, "gp"}, {0x17, "gi"}, {0x18, "gs"},  {0x19, "gt"}, {0x1A, "gx"},
    {0x1B, "XX"}, {0x1C, "AE"}, {0x1D, "ae"}, {0x1E, "ss"},  {0x1F, "E'"}, {0x22, "qq"},
    {0x24, "ox"}, {0x40, "!!"}, {0x5B, "A\""}, {0x5C, "O\""}, {0x5D, "N~"}, {0x5E, "U\""},
    {0x5F, "so"}, {0x60, "??"}, {0x7B, "a\""}, {0x7C, "o\""}, {0x7D, "n~"}, {0x7E, "u\""},
    {0x7F, "a`"},
};

// The wire form of each GSM code.
struct wire_t {
    char s[4];
    unsigned char len;
};

std::array<wire_t, 128> make_wire_forms()
{
    std::array<wire_t, 128> t{};
    for (int g = 0; g < 128; g++) {
        // The rest of the alphabet is ASCII at the same code; $ is the one that moved.
        t[g].s[0] = g == 0x02 ? '$' : (char)g;
        t[g].len = 1;
    }
    for (const combination_t &c : combinations) {
        t[c.gsm] = {{'_', c.two[0], c.two[1], 0}, 3};
    }
    return t;
}

const std::array<wire_t, 128> &wire_forms()
{
    static const std::array<wire_t, 128> t = make_wire_forms();
    return t;
}

void put_gsm(int code, vbuf_t *out)
{
    const wire_t &w = wire_forms()[code];
    vbuf_append2(out, w.s, w.len);
}

// The GSM code of "_" a b, -1 when that is no combination.
int combination_code(unsigned char a, unsigned char b)
{
    for (const combination_t &c : combinations)
        if ((unsigned char)c.two[0] == a && (unsigned char)c.two[1] == b)
            return c.gsm;
    return -1;
}

// A character of received text without a GSM code is kept as minus its code point.
void push_char(std::vector<int> *units, int cp)
{
    if (cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp != 0x7F && (cp < 0x80 || cp >= 0xA0))) {
        // A no-break space has no GSM code of its own (the table's blank only stands in for
        // it): it is read as the Latin-1 character it is on the wire.
        int g = cp < 256 && cp != 0xA0 ? iso88591_to_gsm[cp] : -1;
        if (g == GSM_ESC) {
            units->push_back(GSM_ESC);
            units->push_back(iso88591_to_gsm2[cp]);
        } else if (g >= 0) {
            units->push_back(g);
        } else {
            units->push_back(-cp);
        }
    } else {
        units->push_back('?'); // a control byte is no text
    }
}

} // namespace

int cimd2_text_from_gsm(const void *gsm, int len, vbuf_t *out)
{
    const unsigned char *p = (const unsigned char *)gsm;
    vbuf_ensure(out, len > 0 ? (uint32_t)len : 0);
    for (int i = 0; i < len; i++) {
        if (p[i] >= 0x80)
            return -1;
        put_gsm(p[i], out);
    }
    return 0;
}

int cimd2_text_from_latin1(const void *text, int len, vbuf_t *out)
{
    const unsigned char *p = (const unsigned char *)text;
    vbuf_ensure(out, len > 0 ? (uint32_t)len : 0);
    for (int i = 0; i < len; i++) {
        int c = p[i] == '\t' ? ' ' : p[i];
        // A no-break space goes as its Latin-1 byte, not as a blank: read back it is the
        // character that was written.
        int g = c == 0xA0 ? -1 : iso88591_to_gsm[c];
        if (g == GSM_ESC) {
            put_gsm(GSM_ESC, out);
            put_gsm(iso88591_to_gsm2[c], out);
        } else if (g >= 0) {
            put_gsm(g, out);
        } else if ((c >= 0x20 && c < 0x7F) || c >= 0xA0) {
            vbuf_appendbyte(out, c);
        } else {
            return -1;
        }
    }
    return 0;
}

int cimd2_text_decode(const void *wire, int len, vbuf_t *out)
{
    const unsigned char *p = (const unsigned char *)wire;
    std::vector<int> units;
    units.reserve(len > 0 ? (size_t)len : 0);
    bool all_gsm = true;
    for (int i = 0; i < len; i++) {
        int code = p[i] == '_' && i + 2 < len ? combination_code(p[i + 1], p[i + 2]) : -1;
        if (code >= 0) {
            units.push_back(code);
            i += 2;
            continue;
        }
        size_t before = units.size();
        push_char(&units, p[i]);
        if (units[before] < 0)
            all_gsm = false;
    }
    if (all_gsm) {
        vbuf_ensure(out, (uint32_t)units.size());
        for (int u : units)
            vbuf_appendbyte(out, u);
        return CHARCODE_GSM7;
    }
    for (size_t i = 0; i < units.size(); i++) {
        int u = units[i];
        if (u < 0) {
            vbuf_append_utf8(out, (unsigned)-u);
        } else if (u == GSM_ESC) {
            // A code the extension table lacks reads as its default character (GSM 03.38);
            // an escape at the end is nothing.
            if (i + 1 < units.size() && units[i + 1] >= 0) {
                int ext = gsm_to_iso88591_2[units[++i]];
                vbuf_append_utf8(out, (unsigned)(ext >= 0 ? ext : gsm_to_unicode[units[i]]));
            }
        } else {
            vbuf_append_utf8(out, (unsigned)gsm_to_unicode[u]);
        }
    }
    return CHARCODE_UTF8;
}
