// Character codes, the GSM 03.38 tables and text conversion. Message text is always held
// together with a character code that says how its bytes are read. The readers turn 16-bit
// text and UTF-8 into Unicode code points; the single conversions append one code's text
// in another code; recode picks the first allowed output encoding that can carry a text.
// Table entries are code points or GSM codes, -1 for none. GSM text is unpacked: one code
// per byte. No conversion reports an error: a NULL input appends nothing, and invalid
// UTF-8 ends the text at the bad sequence.
#pragma once
#include <array>
#include <cstdint>

struct vbuf_t;

// Character codes; also the values of a message's charcode option.
#define CHARCODE_UNKNOWN 0
#define CHARCODE_GSM7 1
#define CHARCODE_8BIT 2
#define CHARCODE_LATIN1 3
#define CHARCODE_UCS2 4
#define CHARCODE_NUMERIC 16
#define CHARCODE_UTF8 32

// Output encodings a connector allows, one bit per form. recode serves GSM_DEFAULT, UTF8,
// UTF16, LATIN1 and UTF8_JSON; the others are carried for the connectors.
#define MGP_ENCODING_GSM_DEFAULT 1
#define MGP_ENCODING_GSM_PACKED 2
#define MGP_ENCODING_GSM_CIMD2 4
#define MGP_ENCODING_UTF8 8
#define MGP_ENCODING_UTF16 16
#define MGP_ENCODING_LATIN1 32
#define MGP_ENCODING_UTF8_JSON 64
#define MGP_ENCODING_RAW 128
#define MGP_ENCODING_HEX 256

// Marks the escape code 0x1B in gsm_to_unicode: the next code is read in the extension table.
#define GSM_ESCAPE_MARK (-2)

// GSM default alphabet code to code point (0x09 read as the capital C cedilla).
extern const std::array<int, 128> gsm_to_unicode;
// Second code after the escape to code point (the extension table).
extern const std::array<int, 128> gsm_to_iso88591_2;
// Latin-1 code point to the first GSM code (0x1B for the nine extension characters).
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

// Next code point of UTF-8 text, (unsigned)-1 at the end or at an invalid sequence: a stray
// continuation byte, a missing or wrong continuation byte, a sequence cut off by the end of
// the input, an overlong form, a 5- or 6-byte form, an encoded surrogate or a value above
// U+10FFFF. Refusing the alternative spellings keeps a filter on the decoded text from
// being slipped past. A byte-order mark followed by more text is skipped.
unsigned get_utf8(conv_t *conv);

// Single conversions; len counts input bytes, output is appended.
// Latin-1 (or 7-bit) to GSM codes; CR is dropped, characters without a code become replacechar.
void conv_iso88591_to_gsm(const void *xin, int len, vbuf_t *xout, int replacechar);
void conv_7bit_to_gsm(const void *xin, int len, vbuf_t *xout, int replacechar);
// GSM codes to Latin-1; Greek capitals and the euro become replacechar, unmapped codes are
// dropped (an escape stays in force over them).
void conv_gsm_to_iso88591(const void *xin, int len, vbuf_t *xout, int replacechar);
void conv_ucs2_to_utf8(const void *in, int len, vbuf_t *out);
// Each run of characters above 255 after written text becomes one space.
void conv_ucs2_to_latin1(const void *in, int len, vbuf_t *out);
void conv_latin1_to_ucs2(const void *in, int len, vbuf_t *out);
// Big-endian UTF-16 (surrogate pairs above U+FFFF); U+FEFF is dropped.
void conv_utf8_to_ucs2(const void *in, int len, vbuf_t *out);
void conv_utf8_to_latin1(const void *in, int len, vbuf_t *out, int replacechar);
void conv_utf8_to_gsm(const void *in, int len, vbuf_t *out, int replacechar);

// Whether len bytes are UTF-8 that get_utf8 reads to the end.
bool utf8_valid(const void *in, int len);
// Text in the charset a mail names (any name glibc iconv knows, case ignored) appended as
// UTF-8; a byte that is not a character there becomes U+FFFD. Returns 0, or -1 when the
// charset is unknown: then ASCII bytes are copied and each other byte becomes U+FFFD, so
// raw bytes of an unknown code never pass as UTF-8.
int conv_charset_to_utf8(const char *charset, const void *in, int len, vbuf_t *out);

// The candidates of one recode call; a candidate that cannot carry the text is freed and
// set to NULL. The buffers belong to the call.
struct recode_output_t {
    vbuf_t *vbuf_gsm_char; // scratch: the GSM form of one code point
    vbuf_t *vbuf_gsm_p;
    vbuf_t *vbuf_stripped_gsm7_p;
    int stripped_gsm7_skip; // 1 inside a run of code points without a GSM form
    vbuf_t *vbuf_latin1_p;
    vbuf_t *vbuf_stripped_latin1_p;
    int stripped_latin1_skip; // 1 inside a run of code points above 255
    vbuf_t *vbuf_utf8_p;
    vbuf_t *vbuf_utf8_json_p;
    vbuf_t *vbuf_utf16_p;
};

// Reads msg in src_charcode and hands every code point to the live candidates of output.
void recode_read(const void *msg, int len, int src_charcode, recode_output_t *output);
// Appends msg in the first fitting allowed encoding (MGP_ENCODING_* bits) to vbuf and
// returns the character code of what it appended: 1, 3, 4 or 32; 0 when no encoding that
// recode serves was allowed. Texts that fit nothing exactly fall back to GSM or Latin-1
// with a space for each run of characters they lack.
int recode(const void *msg, int len, int src_charcode, vbuf_t *vbuf, int allowed_output_encodings);

// Appends orig converted from origset to destset (equal codes copy). Targets 8BIT and
// NUMERIC from another code append nothing.
void xstrcharset2(const void *orig, int len, int origset, int destset, vbuf_t *result);
// The same into a new buffer that the caller frees.
vbuf_t *xstrcharset(const void *orig, int len, int origset, int destset);
// Downgrades UCS-2 text to desired_charcode (GSM 7-bit or Latin-1). On success (0) stores a
// new heap string, its length and the code reached; when the text cannot be carried (-1)
// *newmsg is NULL and the others are untouched.
int xstrshrink(const void *msg, int msglen, char **newmsg, int *newlen, int desired_charcode,
               int *newcharcode);

// Display name of a character code ("Unknown" for a value without one).
const char *charset_name(int charcode);
// A number (base prefixes as strtol base 0; "" is 0) or a name compared without case;
// -1 for anything else.
int charcode_parse(const char *text);
