// Small text routines shared by all programs: hexadecimal, Base64 and quoted-printable
// codecs, trimming and word splitting, fixed-width hex fields for protocol framing,
// NULL-safe string helpers, list predicates and shell-style wildcard matching.
// Routines that fill a caller's array are not told its size: the caller provides room
// for the whole result (2*len+1 for hex_encode2, 3*len (at least 1) for hex_encode3,
// len/2+1 for hex_decode2, strlen(src)+1 for xtrim, xtolower, xtoupper and xsgetword).
// Decoders never read past the length they are given nor past a terminating NUL.
#pragma once
#include <string>
#include <string_view>

#include "runtime/vbuftype.h"

// Hexadecimal: upper-case digits out, either case in.
int hex_encode2(char *buf, const void *text, int len);
void hex_encode3(char *buf, const void *text, int len);
// Decodes len hex characters (in place when in == out); a pair that is not two hex
// digits gives the byte 0. A NUL inside the len characters ends the input. Odd len: 0
// and nothing written; negative len: -1 and nothing written.
int hex_decode2(const char *in, void *out, int len);
int hex_decode(const char *in, void *out);
int valid_hexmessage(const char *message);
// Hex text of even length with hex digits only into bytes; false (out emptied) for anything
// else, where the decoders above would make 0 bytes of bad pairs.
bool hex_decode_exact(std::string_view hex, std::string *out);
// UTF-8 text whose characters all lie below U+0100 into one byte per character: bytes that
// were written as character references of their value come back this way from the XML and
// JSON parsers. False (out emptied) for a character beyond, or for anything not UTF-8 of
// such a character.
bool utf8_to_latin1_exact(std::string_view text, std::string *out);
// The value of one hex digit of either case, -1 for any other character.
int hexvalue(int c);
// Low 16 bits of val right-aligned in a field of ndigits characters padded with c.
// ndigits < 0: field of -ndigits without a NUL; 0: the field is the current text at buf.
char *xitox(unsigned int val, char *buf, int ndigits, int c);

// Base64 (standard alphabet, "=" padding, CR LF after every 72 characters).
void xsto64(const void *inbuf, int len, vbuf_t *outbuf);
int xsfrom64(const char *src, vbuf_t *dest);

// Quoted-printable for the mail code; both return the length of dest afterwards. The
// encoder writes every line end (LF or CR LF) as CR LF and encodes a CR without its LF.
int xtoqp(const void *src, int len, vbuf_t *dest);
int xfromqp(const char *src, vbuf_t *dest, int inheader);

// Trimming and words.
void xtrim(const char *src, char *dest);
void left_justify(char *string);
const char *skip_space(const char *ptr);
inline char *skip_space(char *ptr) { return const_cast<char *>(skip_space(static_cast<const char *>(ptr))); }
void xstrclean(const char *msg, int start, int stop, int *newstart, int *newstop);
const char *xsgetword(const char *ptr, int c, char *bufptr);
inline char *xsgetword(char *ptr, int c, char *bufptr)
{
    return const_cast<char *>(xsgetword(static_cast<const char *>(ptr), c, bufptr));
}
void xtolower(const char *src, char *dest);
void xtoupper(const char *src, char *dest);

// Small helpers.
const char *xgetnotnull(const char *src);
char *xstrndup(const char *ptr, int length);
int xstr_containswildcard(const char *ptr);
int string_ends_with(const char *string, const char *suffix);
int string_equals(const char *str1, const char *str2, int len1);
int string_compare(void *obj, const void *arg);

// Shell-style match of the whole of str: "*", "?", "[set]", "[!set]"; no escapes.
int xstr_wildcardmatch(const char *pattern, const char *str);
