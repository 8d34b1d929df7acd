/*
 * Checks decimal amounts kept as two 32-bit numbers: whole units in i and billionths in d, both
 * carrying the sign. Text is parsed into this form, formatted back, and put through addition,
 * multiplication, negation and comparison. Most cases sit at a carry, a change of sign or the edge
 * of the 32-bit range, where an operation must return -1 instead of wrapping.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "message/amount.h"
#include "runtime/vbufappend.h"

namespace {

TEST(Amount, Parse)
{
    struct Case {
        const char *text;
        int rc;
        // For -1.5 both parts are negative, -1 and -500000000. For -0.5 the whole part is 0, so
        // the sign survives only in d.
        int32_t i, d;
    } cases[] = {
        {"12.5", 0, 12, 500000000},
        {"12", 0, 12, 0},
        {"12.", 0, 12, 0},
        {"12abc", 0, 12, 0},
        {"12.5 EUR", 0, 12, 500000000},
        {"-1.5", 0, -1, -500000000},
        {"-0.5", 0, 0, -500000000},
        {"  -0.25", 0, 0, -250000000},
        {"+3.1", 0, 3, 100000000},
        {"0.000000001", 0, 0, 1},
        {"1.123456789", 0, 1, 123456789},
        {"1.1234567890", -1, 0, 0},
        {"2147483647.999999999", 0, INT32_MAX, 999999999},
        {"-2147483648", 0, INT32_MIN, 0},
        // The integer part must fit the record, not just 64 bits.
        {"2147483648", -1, 0, 0},
        {"-2147483649.5", -1, 0, 0},
        {"99999999999999999999", -1, 0, 0},
        {"", 0, 0, 0},
        {"abc", 0, 0, 0},
        {nullptr, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // Starting from 7/7 proves that the parser writes both parts even when it returns -1 or
        // finds no number; the result is then 0/0.
        amount_t a{7, 7};
        EXPECT_EQ(amount_parseptr(&a, c.text), c.rc) << (c.text ? c.text : "(null)");
        EXPECT_EQ(a.i, c.i) << (c.text ? c.text : "(null)");
        EXPECT_EQ(a.d, c.d) << (c.text ? c.text : "(null)");
    }
    EXPECT_EQ(amount_parseptr(nullptr, "1"), -1);

    vbuf_t b;
    vbuf_init0(&b);
    vbuf_append(&b, "-7.25");
    amount_t a{};
    EXPECT_EQ(amount_parse(&a, &b), 0);
    EXPECT_EQ(a.i, -7);
    EXPECT_EQ(a.d, -250000000);
    EXPECT_EQ(amount_parse(nullptr, &b), -1);
    vbuf_freeptr(&b);
}

TEST(Amount, FormatsBackToTheSameValue)
{
    for (const char *text :
         {"0", "3", "12.5", "-1.5", "-0.5", "0.000000001", "-2147483648.999999999"}) {
        amount_t a{}, back{};
        ASSERT_EQ(amount_parseptr(&a, text), 0) << text;
        vbuf_t b;
        vbuf_init0(&b);
        vbuf_appendamount(&b, &a);
        // The text must match exactly: no trailing zeros after 12.5, no point after 3, and the
        // minus of -0.5 kept although its whole part is 0.
        EXPECT_STREQ((const char *)b.ptr, text);
        EXPECT_EQ(amount_parseptr(&back, (const char *)b.ptr), 0);
        EXPECT_EQ(amount_cmp(&back, a.i, a.d), 0) << text;
        vbuf_freeptr(&b);
    }
}

TEST(Amount, Add)
{
    // 1.6 + 0.5 carries into the whole part and gives 2.1. -1.5 + 1 gives -0.5, where the whole
    // part becomes 0 and the sign stays in d.
    struct Case {
        amount_t sum, add;
        int rc;
        amount_t want;
    } cases[] = {
        {{1, 600000000}, {0, 500000000}, 0, {2, 100000000}},
        {{-1, -500000000}, {1, 0}, 0, {0, -500000000}},
        {{0, -500000000}, {0, -600000000}, 0, {-1, -100000000}},
        {{1, 0}, {-3, -250000000}, 0, {-2, -250000000}},
        {{INT32_MAX, 0}, {0, 999999999}, 0, {INT32_MAX, 999999999}},
        // Beyond the 32-bit integer part: refused, the sum keeps its value.
        {{INT32_MAX, 500000000}, {0, 500000000}, -1, {INT32_MAX, 500000000}},
        {{INT32_MIN, 0}, {-1, 0}, -1, {INT32_MIN, 0}},
        {{INT32_MAX, 999999999}, {INT32_MAX, 999999999}, -1, {INT32_MAX, 999999999}},
    };
    for (const auto &c : cases) {
        amount_t sum = c.sum;
        EXPECT_EQ(amount_add(&sum, &c.add), c.rc) << c.sum.i << " + " << c.add.i;
        EXPECT_EQ(sum.i, c.want.i) << c.sum.i << " + " << c.add.i;
        EXPECT_EQ(sum.d, c.want.d) << c.sum.i << " + " << c.add.i;
    }
    amount_t s{1, 0};
    amount_add(&s, nullptr);
    amount_add(nullptr, &s);
    EXPECT_EQ(amount_cmp(&s, 1, 0), 0);
}

TEST(Amount, Multiply)
{
    // 0.999999999 x 2147483647 is 2147483647 - 2.147483647, so 2147483644.852516353: the fraction
    // needs 64-bit room on the way although the result fits.
    struct Case {
        amount_t a;
        int factor, rc;
        amount_t want;
    } cases[] = {
        {{2, 500000000}, 3, 0, {7, 500000000}},
        {{-1, -500000000}, 2, 0, {-3, 0}},
        {{0, 300000000}, -4, 0, {-1, -200000000}},
        {{5, 5}, 0, 0, {0, 0}},
        {{0, 999999999}, INT32_MAX, 0, {2147483644, 852516353}},
        {{INT32_MAX, 0}, 2, -1, {9, 9}},
        {{INT32_MIN, 0}, -1, -1, {9, 9}},
        {{INT32_MIN, -999999999}, INT32_MIN, -1, {9, 9}},
    };
    for (const auto &c : cases) {
        // On overflow the result keeps its 9/9, unlike the parser, which zeroes its target on
        // failure.
        amount_t r{9, 9};
        EXPECT_EQ(amount_multiply(&c.a, c.factor, &r), c.rc) << c.a.i << " x " << c.factor;
        EXPECT_EQ(r.i, c.want.i) << c.a.i << " x " << c.factor;
        EXPECT_EQ(r.d, c.want.d) << c.a.i << " x " << c.factor;
    }
    amount_t r{9, 9};
    amount_multiply(nullptr, 3, &r);
    EXPECT_EQ(amount_cmp(&r, 0, 0), 0);
    amount_t a{1, 0};
    amount_multiply(&a, 3, nullptr);
}

TEST(Amount, NegAndCompare)
{
    amount_t a{1, 500000000};
    EXPECT_EQ(amount_neg(&a), 0);
    EXPECT_EQ(a.i, -1);
    EXPECT_EQ(a.d, -500000000);
    // The negative of INT32_MIN is 2147483648, one more than the whole part can hold, so the call
    // fails and the amount stays as it was.
    amount_t m{INT32_MIN, 0};
    EXPECT_EQ(amount_neg(&m), -1);
    EXPECT_EQ(m.i, INT32_MIN);
    amount_neg(nullptr);

    // The whole parts decide first and the billionths only on a tie. Because d is signed, -1.5
    // sorts below -1.4 without special handling.
    struct Case {
        amount_t a;
        int32_t i, d;
        int want;
    } cases[] = {
        {{1, 5}, 1, 6, -1},
        {{2, 0}, 1, 999999999, 1},
        {{1, 5}, 1, 5, 0},
        {{-1, -500000000}, -1, -400000000, -1},
        {{-1, 0}, 0, -500000000, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(amount_cmp(&c.a, c.i, c.d), c.want) << c.a.i << "/" << c.a.d;
    EXPECT_EQ(amount_cmp(nullptr, 1, 1), 0);
}

} // namespace
