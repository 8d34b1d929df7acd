// Exact fixed-point money amounts for credits and prices: a signed integer part and a
// signed fraction in units of 10^-9 that carries the sign of the amount, so 12.5 is
// (12, 500000000) and -1.5 is (-1, -500000000). Never floating point.
#pragma once
#include <cstdint>

struct vbuf_t;

struct amount_t {
    int32_t i; // integer part
    int32_t d; // fraction in 10^-9 units, magnitude below 10^9, sign of the amount
};

// Parses a decimal amount ("12.5", " -0.25"); text after the number is ignored. -1 for a
// NULL amount, an integer part outside 32 bits or ten or more fraction digits; a NULL
// text is 0 (success).
int amount_parseptr(amount_t *amount, const char *text);
int amount_parse(amount_t *amount, const vbuf_t *buf);

// The arithmetic is done on 64-bit counts of 10^-9. A result whose integer part does not
// fit in 32 bits is not stored: the target keeps its value and the result is -1.
int amount_neg(amount_t *amount);
int amount_add(amount_t *sum, const amount_t *amount);
int amount_multiply(const amount_t *amount, int factor, amount_t *result);

// -1, 0 or 1 as amount is below, equal to or above (i, d); 0 for a NULL amount.
int amount_cmp(const amount_t *amount, int32_t i, int32_t d);
