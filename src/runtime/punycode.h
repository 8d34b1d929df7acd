// Punycode (RFC 3492): the ASCII form of internationalised domain-name labels that the
// mail connectors exchange. Outputs are not NUL-terminated.
#pragma once
#include <cstdint>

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
punycode_status punycode_decode(punycode_uint input_length, const char input[],
                                punycode_uint *output_length, punycode_uint output[],
                                unsigned char case_flags[]);
