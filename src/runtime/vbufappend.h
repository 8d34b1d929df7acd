// Appenders that write values to the end of a vbuf_t in a given text form: decimal and
// hexadecimal numbers, money amounts, dates and durations, hex dumps, URL form encoding,
// XML and JSON escaping, UTF-8, UTF-16 and GSM 7-bit characters, and small transforms.
// A NULL buffer is ignored (result 0); otherwise the result is the new length. Everything
// except vbuf_appendhex2 (a raw dump) respects the buffer's maxlen. For byte input a
// length below 0 means the string length; 16-bit input always needs its length.
#pragma once
#include <cstdint>
#include <ctime>

#include "message/amount.h"
#include "runtime/vbuftype.h"

// The number caches are built at compile time; these remain for the start-up and exit
// sequences that call them and do nothing.
void vbuf_init_cache(void);
void vbuf_cleanup(void);

// Numbers.
// val zero-padded to len characters, the minus sign counted; len -1 or 0: no padding;
// a len above 254 appends nothing.
int vbuf_appendint0(vbuf_t *vbuf, int64_t val, int len);
int vbuf_appendint(vbuf_t *vbuf, int64_t val);
int vbuf_appendint64(vbuf_t *vbuf, int64_t val);
// Upper-case hexadecimal, zero-padded to at least len digits (at most 64).
int vbuf_append_int_hex(vbuf_t *vbuf, uint64_t val, int len);
// The text amount_parseptr reads: "-1.5", "0.25", "3".
int vbuf_appendamount(vbuf_t *vbuf, const amount_t *amount);
int vbuf_append_s_i_s(vbuf_t *vbuf, const char *s1, int64_t i, const char *s2);
int vbuf_append_s_i_s_i_s(vbuf_t *vbuf, const char *s1, int64_t i, const char *s2, int64_t j,
                          const char *s3);

// Dates and durations.
// YYYY-MM-DD<sep>HH:MM:SS
int vbuf_appendtm(vbuf_t *vbuf, const struct tm *tm, char sep);
// vbuf_appendtm followed by Z or the offset from UTC as +HH:MM / -HH:MM.
int vbuf_appendtm_with_timezone(vbuf_t *vbuf, const struct tm *tm, char sep);
// "1 day, 2 hours, 3 minutes, 4 seconds"; parts of 0 are left out.
int vbuf_append_human_delta_time(vbuf_t *vbuf, int64_t seconds);

// Hexadecimal.
int vbuf_appendhex2(vbuf_t *vbuf, const void *bytes, int len);
int vbuf_appendhex(vbuf_t *vbuf, const char *text);
int vbuf_append_vbuf_hex(vbuf_t *vbuf, const vbuf_t *data);
// Replaces the content by the bytes of len hex characters; odd, negative or NULL input
// gives an empty buffer, and a NUL ends the text early.
int vbuf_init_from_hex(vbuf_t *vbuf, const char *hex, int len);

// URL form encoding: blank as "+", ASCII letters, digits and "_" kept, the rest %XX.
int vbuf_appendurldata2(vbuf_t *vbuf, const void *bytes, int len);
int vbuf_appendurldata(vbuf_t *vbuf, const char *text);
int vbuf_append_vbuf_urldata(vbuf_t *vbuf, const vbuf_t *data);

// XML character data; bytes are Latin-1.
int vbuf_appendcdata2(vbuf_t *vbuf, const void *bytes, int len);
int vbuf_appendcdata(vbuf_t *vbuf, const char *text);
int vbuf_appendcdatabuf(vbuf_t *vbuf, const vbuf_t *data);
int vbuf_append_ucs2_cdata2(vbuf_t *vbuf, const void *ucs2, int len);

// JSON string content, without the surrounding quotes; bytes are Latin-1. The basic
// plane beyond ASCII is written as \uXXXX, the planes above it as UTF-8.
int vbuf_append_json_from_ucs2_char(vbuf_t *vbuf, unsigned int ch);
int vbuf_append_json(vbuf_t *vbuf, const void *bytes, int len);
int vbuf_append_vbuf_json(vbuf_t *vbuf, const vbuf_t *data);
int vbuf_append_json_from_ucs2(vbuf_t *vbuf, const void *ucs2, int len);

// Single characters; a character without a form in the encoding appends nothing.
int vbuf_append_utf8(vbuf_t *vbuf, unsigned int ch);
int vbuf_append_utf16(vbuf_t *vbuf, unsigned int ch); // big-endian
int vbuf_append_gsm7(vbuf_t *vbuf, unsigned int ch);  // one GSM code per byte
// The GSM form of ch (one code per byte) into out: its length, 0 when it has none.
int gsm7_form(unsigned int ch, unsigned char out[2]);

// Text transforms.
// Each byte, preceded by escapechar when it is escapechar, a NUL or in badchars.
int vbuf_appendescaped2(vbuf_t *vbuf, const void *bytes, int len, char escapechar,
                        const char *badchars);
int vbuf_appendescaped(vbuf_t *vbuf, const char *text, char escapechar, const char *badchars);
// The source with every occurrence of needle replaced (left to right, no overlaps).
int vbuf_append_replacing(vbuf_t *vbuf, const void *source, int len, const char *needle,
                          const char *replacement);
int vbuf_appendbuf_replacing(vbuf_t *vbuf, const vbuf_t *source, const char *needle,
                             const char *replacement);
int vbuf_appendstripcr2(vbuf_t *vbuf, const void *bytes, int len);
int vbuf_append_lower(vbuf_t *vbuf, const void *bytes, int len);
// Deletes from the content every byte that occurs in set.
int vbuf_tr_d(vbuf_t *vbuf, const char *set);
