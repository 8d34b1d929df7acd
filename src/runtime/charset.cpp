#include "runtime/charset.h"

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

// The extension table, without the form feed at 0x0A; a second escape reads as a space.
constexpr std::array<int, 128> make_gsm_to_iso88591_2()
{
    std::array<int, 128> t{};
    for (int &v : t)
        v = -1;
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
