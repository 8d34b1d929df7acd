// Values with units: "30", "5m", "500M:5", "1h : 24". Shared by log rotation, pauses,
// time spans and store rotation so that every setting reads the same grammar.
#include <climits>
#include <cstdint>

#include "daemon/dynconf3.h"
#include "runtime/log.h"

// Parsing and scaling are separate here: dynconf_parse_rotate_values splits a text into a number,
// a unit letter and an optional second number, and the caller passes the letter to the time or the
// size table and multiplies. The parser accepts any letter as a unit, since it does not know which
// table will apply; the tables log one they do not know and count it as 1. A unit of 0 means that
// none was given.
int64_t dynconf_time_unit(char unit)
{
    switch (unit) {
    case 0: case 's': case 'S': return 1;
    case 'm': case 'M': return 60;
    case 'h': case 'H': return 3600;
    case 'd': case 'D': return 86400;
    case 'w': case 'W': return 604800;
    }
    xlog(XLOG_WARNING, "%s: unknown unit '%c'\n", "dynconf_time_unit", unit);
    return 1;
}

// Powers of 1024, so "500M" is 500 * 1048576 = 524288000. The largest factor here is the divisor
// in the parser's first_limit; a larger unit must change both.
int64_t dynconf_size_unit(char unit)
{
    switch (unit) {
    case 0: return 1;
    case 'k': case 'K': return 1024;
    case 'm': case 'M': return 1048576;
    case 'g': case 'G': return 1073741824;
    }
    xlog(XLOG_WARNING, "%s: unknown unit '%c'\n", "dynconf_size_unit", unit);
    return 1;
}

static bool is_blank(char c) { return c == ' ' || c == '\t'; }
static bool is_digit(char c) { return c >= '0' && c <= '9'; }
static bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Returns 0 and fills the outputs that are not NULL, or returns -1 and leaves them untouched.
// "500M:5" gives 500, 5, 'M' and a count of 2; "30" gives 30, 0, no unit and a count of 1. NULL or
// empty text is accepted as a single 0.
int dynconf_parse_rotate_values(const char *kw, const char *text, int64_t *vals, int *nvals,
                                char *unit)
{
    enum { BEFORE_FIRST, IN_FIRST, AFTER_FIRST, BEFORE_SECOND, IN_SECOND } state = BEFORE_FIRST;
    // The first number times the largest unit must fit 64 bits; the second is a count.
    const int64_t first_limit = INT64_MAX / 1073741824;
    int64_t v[2] = {0, 0};
    char u = 0;
    int n = 1;
    if (text == nullptr)
        text = "";
    const char *p = text;
    for (; *p != '\0'; p++) {
        char c = *p;
        switch (state) {
        case BEFORE_FIRST:
            if (is_digit(c)) {
                v[0] = c - '0';
                state = IN_FIRST;
            } else if (!is_blank(c)) {
                goto syntax;
            }
            break;
        case IN_FIRST:
            if (is_digit(c)) {
                v[0] = v[0] * 10 + (c - '0');
                // The limit is 8589934591, so checking after the multiplication is early enough:
                // ten times that is still far from overflowing 64 bits.
                if (v[0] > first_limit)
                    goto syntax;
            } else if (c == ':') {
                state = BEFORE_SECOND;
                n = 2;
            } else if (is_letter(c) || is_blank(c)) {
                // Zero is accepted alone or before a colon, but not with a unit or a blank after
                // it: "0:5" passes, "0m" does not.
                if (v[0] == 0)
                    goto syntax;
                if (is_letter(c))
                    u = c;
                // The unit must follow its number directly; after a blank only a colon is
                // accepted.
                state = AFTER_FIRST;
            } else {
                goto syntax;
            }
            break;
        case AFTER_FIRST:
            if (c == ':') {
                state = BEFORE_SECOND;
                n = 2;
            } else if (!is_blank(c)) {
                goto syntax;
            }
            break;
        case BEFORE_SECOND:
            if (is_digit(c)) {
                v[1] = c - '0';
                state = IN_SECOND;
            } else if (!is_blank(c)) {
                goto syntax;
            }
            break;
        case IN_SECOND:
            // Tested before multiplying, as v[1] may grow up to INT_MAX: after 214748364 a 7 still
            // fits, an 8 is refused.
            if (!is_digit(c) || v[1] > (INT_MAX - (c - '0')) / 10)
                goto syntax;
            v[1] = v[1] * 10 + (c - '0');
            break;
        }
    }
    if (vals != nullptr) {
        vals[0] = v[0];
        vals[1] = v[1];
    }
    if (nvals != nullptr)
        *nvals = n;
    if (unit != nullptr)
        *unit = u;
    return 0;
syntax:
    // The stars mark where parsing stopped, as p still points at the refused character: "5m3" is
    // logged as "5m***3".
    xlog(XLOG_WARNING, "%s: Syntax error in %s: %.*s***%s\n", "dynconf_parse_rotate_values",
         kw ? kw : "", (int)(p - text), text, p);
    return -1;
}
