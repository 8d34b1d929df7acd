// Character codes and the GSM 03.38 tables. Message text is always held together with a
// character code that says how its bytes are read; the readers here turn 16-bit text
// into Unicode code points. Table entries are code points or GSM codes, -1 for none.
#pragma once
#include <array>
#include <cstdint>

// Character codes; also the values of a message's charcode option.
#define CHARCODE_UNKNOWN 0
#define CHARCODE_GSM7 1
#define CHARCODE_8BIT 2
#define CHARCODE_LATIN1 3
#define CHARCODE_UCS2 4
#define CHARCODE_NUMERIC 16
#define CHARCODE_UTF8 32

// Marks the escape code 0x1B in gsm_to_unicode: the next code is read in the extension table.
#define GSM_ESCAPE_MARK (-2)

// GSM default alphabet code to code point (0x09 read as the capital C cedilla).
extern const std::array<int, 128> gsm_to_unicode;
// Second code after the escape to code point (the extension table, form feed left out).
extern const std::array<int, 128> gsm_to_iso88591_2;
// Latin-1 code point to the first GSM code (0x1B for the eight extension characters).
extern const std::array<int, 256> iso88591_to_gsm;
// Latin-1 code point to the second GSM code of the extension characters.
extern const std::array<int, 256> iso88591_to_gsm2;
// 7-bit bytes to GSM codes: iso88591_to_gsm for 0x00-0x7F, nothing above.
extern const std::array<int, 256> sevenbit_to_gsm;

// Code-point reader over a byte range; the input is not owned.
struct conv_t {
    int swap; // byte order of 16-bit input: 2 not yet known, 0 big-endian, 1 little-endian
    const unsigned char *in;
    int pos; // next unread byte
    int len;
};

void conv_init(conv_t *conv, const void *input, int length);
// Next code point of 16-bit text (byte-order marks, surrogate pairs), -1 at the end.
int get_ucs2(conv_t *conv);

typedef void (*ucs2_foreach_fn_t)(void *object, int ch);
// Calls fn(object, code point) for every code point of 16-bit text.
void ucs2_foreach(const void *input, int length, ucs2_foreach_fn_t fn, void *object);
