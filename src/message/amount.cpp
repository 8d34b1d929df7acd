/*
 * Parses, negates, adds, multiplies and compares amounts whose two parts share one sign.
 * Arithmetic widens to 64 bits and ends in amount_store, which writes both parts or neither, so a
 * failure leaves the target alone. Parsing differs: it zeroes the target first, so refused text
 * leaves 0.
 */
#include "message/amount.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "runtime/vbuftype.h"

static const int64_t NANO = 1000000000;

// Stores a result computed in 64 bits, or refuses one that does not fit the record.
static int amount_store(amount_t *amount, int64_t i, int64_t d)
{
    if (i < INT32_MIN || i > INT32_MAX || d < INT32_MIN || d > INT32_MAX)
        return -1;
    amount->i = (int32_t)i;
    amount->d = (int32_t)d;
    return 0;
}

int amount_parseptr(amount_t *amount, const char *text)
{
    if (amount == nullptr)
        return -1;
    amount->i = 0;
    amount->d = 0;
    if (text == nullptr)
        return 0;
    char *end = nullptr;
    errno = 0;
    long long ival = strtoll(text, &end, 10);
    if (errno == ERANGE || ival < INT32_MIN || ival > INT32_MAX)
        return -1;
    if (*end != '.') {
        amount->i = (int32_t)ival;
        return 0;
    }
    const char *p = end + 1;
    int ndigits = 0;
    int64_t frac = 0;
    while (isdigit((unsigned char)p[ndigits])) {
        if (ndigits == 9)
            return -1;
        frac = frac * 10 + (p[ndigits] - '0');
        ndigits++;
    }
    // Scales to nine digits: the 5 of "12.5" becomes 500000000.
    for (int k = ndigits; k < 9; k++)
        frac *= 10;
    while (isspace((unsigned char)*text))
        text++;
    // "-0.5" has a zero integer part, so the sign must come from the text.
    if (ival < 0 || *text == '-')
        frac = -frac;
    amount->i = (int32_t)ival;
    amount->d = (int32_t)frac;
    return 0;
}

int amount_parse(amount_t *amount, const vbuf_t *buf)
{
    const char *text = nullptr;
    if (buf != nullptr)
        text = buf->ptr != nullptr ? (const char *)buf->ptr : "";
    return amount_parseptr(amount, text);
}

int amount_neg(amount_t *amount)
{
    if (amount == nullptr)
        return 0;
    return amount_store(amount, -(int64_t)amount->i, -(int64_t)amount->d);
}

int amount_add(amount_t *sum, const amount_t *amount)
{
    if (sum == nullptr || amount == nullptr)
        return 0;
    // Division truncates toward zero, so both parts keep the total's sign: -1.5 plus 0.7 is
    // -800000000, stored as (0, -800000000).
    int64_t total = (int64_t)sum->i * NANO + sum->d + (int64_t)amount->i * NANO + amount->d;
    return amount_store(sum, total / NANO, total % NANO);
}

int amount_multiply(const amount_t *amount, int factor, amount_t *result)
{
    if (result == nullptr)
        return 0;
    if (amount == nullptr || factor == 0) {
        result->i = 0;
        result->d = 0;
        return 0;
    }
    // Whole units move from the fraction to the integer part: 1.5 times 3 gives 1500000000, so
    // carry 1, and the result is (4, 500000000).
    int64_t frac = (int64_t)amount->d * factor;
    int64_t carry = frac / NANO;
    return amount_store(result, (int64_t)amount->i * factor + carry, frac % NANO);
}

int amount_cmp(const amount_t *amount, int32_t i, int32_t d)
{
    if (amount == nullptr)
        return 0;
    if (amount->i != i)
        return amount->i < i ? -1 : 1;
    // Signed fractions order negative amounts too: -1.5 is below -1.25 because -500000000 is below
    // -250000000.
    if (amount->d != d)
        return amount->d < d ? -1 : 1;
    return 0;
}
