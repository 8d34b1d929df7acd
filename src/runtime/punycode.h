// Punycode (RFC 3492): the ASCII form of internationalised domain-name labels that the
// mail connectors exchange. Outputs are not NUL-terminated. Whole domain names go through
// the punycode_domain_* pair, which applies IDNA2008 with the UTS #46 mapping (libidn2).
#pragma once
#include <cstdint>

struct vbuf_t;

enum punycode_status {
    punycode_success = 0,
    punycode_bad_input = 1,  // a non-basic code point where only basic ones may be
    punycode_big_output = 2, // the output space ran out
    punycode_overflow = 3,   // a value would exceed 32 bits
};

typedef uint32_t punycode_uint;

// Encodes input_length code points. *output_length gives the room in bytes and receives
// the length written. case_flags (or NULL): non-zero asks for an upper-case letter for that
// code point (basic letters are adjusted, other ones marked in their last digit).
punycode_status punycode_encode(punycode_uint input_length, const punycode_uint input[],
                                const unsigned char case_flags[], punycode_uint *output_length,
                                char output[]);
// Decodes input_length ASCII bytes. *output_length gives the room in code points and
// receives the count; case_flags (or NULL, room as for output) receives the case marks.
// A code point that is a surrogate or lies beyond U+10FFFF is bad input: what decodes is
// always writable as UTF-8.
punycode_status punycode_decode(punycode_uint input_length, const char input[],
                                punycode_uint *output_length, punycode_uint output[],
                                unsigned char case_flags[]);
// A domain name in UTF-8 (or already ASCII) as its ASCII form: each label mapped by
// UTS #46 (case folded, normalised), checked by IDNA2008 and written as "xn--" and its
// Punycode when it is not ASCII. Appends to out and returns 0; -1 with *error (a static
// text, or NULL not wanted) when a label is invalid, nothing appended.
int punycode_domain_toascii(const char *domain, int len, vbuf_t *out, const char **error);
// The reverse: every A-label checked and written in UTF-8. -1 with *error for an A-label
// that does not decode to a valid label.
int punycode_domain_toutf8(const char *domain, int len, vbuf_t *out, const char **error);
