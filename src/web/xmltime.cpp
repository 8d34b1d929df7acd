// Dates and durations of MM7 and PAP documents.
#include "web/xmltime.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "runtime/log.h"
#include "runtime/regexp.h"
#include "web/mmstype.h"

// ---- XML durations ----

// One field designator of a duration: where its number goes and how it is checked.
struct duration_field_t {
    // Rank of the field from year (1) to seconds (6), compared to check the order.
    int fieldseen;
    const char *name;     // for "Set %s to"
    const char *invalid;  // for "Invalid %s field"; NULL: not ordered
};

// Indexed by field number; row 0 only fills the place of "no field".
static const duration_field_t duration_fields[] = {
    {0, nullptr, nullptr},       {1, "year", "YEAR"},    {2, "month", "MONTH"},
    {3, "day", "DAY"},           {4, "hour", nullptr},   {5, "minute", "MINUTE"},
    {6, "seconds", "SECOND"},
};

// The slots take plain counts, without the offsets struct tm has for dates: one year is tm_year 1,
// not 1901.
static int *duration_slot(struct tm *tm, int field)
{
    switch (field) {
    case 1: return &tm->tm_year;
    case 2: return &tm->tm_mon;
    case 3: return &tm->tm_mday;
    case 4: return &tm->tm_hour;
    case 5: return &tm->tm_min;
    default: return &tm->tm_sec;
    }
}

// Collects digits until a letter says which field they belong to, then stores them. "-P1DT2H"
// gives tm_mday -1 and tm_hour -2. The caller has cleared expdate and checked for the P; after -1
// the fields ahead of the error are already stored.
static int parse_duration(const char *buf, struct tm *expdate, int *usecs)
{
    static const char fn[] = "xml_parse_date";
    dateinfo_t di = {};
    int pos = 0;
    if (buf[pos] == '-') {
        di.negdefault = 1;
        pos++;
    }
    di.negvalue = di.negdefault;
    pos++;  // the "P"
    int tpos = -1;
    for (; buf[pos] != '\0'; pos++) {
        char c = buf[pos];
        if (c >= '0' && c <= '9') {
            int d = c - '0';
            if (di.decimalpart) {
                // Each digit weighs a tenth of the one before, in microseconds: ".25" is 200000 +
                // 50000.
                di.dvalue += d * di.divisor;
                di.divisor /= 10;
            } else if (di.value > (INT_MAX - d) / 10) {
                xlog(XLOG_DEBUG, "%s: Number too large at position %d in `%s'\n", fn, pos, buf);
                return -1;
            } else {
                di.value = di.value * 10 + d;
            }
            continue;
        }
        int field = 0;
        int badchar = 0;
        switch (c) {
        case '-':
            // A minus inside the duration reverses the leading sign for the next field only:
            // "-P-1D" gives +1 day.
            di.negvalue = !di.negdefault;
            continue;
        case '.':
            di.decimalpart = 1;
            di.divisor = 100000.0;
            di.dvalue = 0;
            continue;
        case 'Z':
            goto done;
        case 'T':
            // Takes the old state before setting it, so a first T passes and a second is refused.
            badchar = di.timepart;
            di.timepart = 1;
            tpos = pos;
            break;
        case 'P':
            badchar = 1;
            break;
        case 'Y':
            badchar = di.timepart;
            field = 1;
            break;
        case 'D':
            badchar = di.timepart;
            field = 3;
            break;
        case 'M':
            // M is the one letter with two meanings: minutes after the T, months before it.
            field = di.timepart ? 5 : 2;
            break;
        case 'H':
            badchar = !di.timepart;
            field = 4;
            break;
        case 'S':
            badchar = !di.timepart;
            field = 6;
            break;
        default:
            xlog(XLOG_DEBUG, "%s: Invalid char %c (0x%02x) at position %d in `%s'\n", fn, c,
                 (unsigned char)c, pos, buf);
            return -1;
        }
        if (badchar) {
            xlog(XLOG_DEBUG, "%s: Invalid char '%c' at position %d in `%s'\n", fn, c, pos, buf);
            return -1;
        }
        if (field == 0)
            continue;
        const duration_field_t &f = duration_fields[field];
        // Fields must run from large to small: in "P1D2M" the month (2) comes after the day (3)
        // and is refused.
        if (f.invalid && di.fieldseen > field) {
            xlog(XLOG_DEBUG, "%s: Invalid %s field at position %d in `%s'\n", fn, f.invalid, pos,
                 buf);
            return -1;
        }
        int v = di.negvalue ? -di.value : di.value;
        *duration_slot(expdate, field) = v;
        xlog(XLOG_DEBUG2, "%s: Set %s to %d\n", fn, f.name, v);
        if (field == 6 && di.decimalpart) {
            // The fraction belongs to the seconds, so it takes their sign.
            int us = (int)floor(di.dvalue);
            *usecs = di.negvalue ? -us : us;
            xlog(XLOG_DEBUG2, "%s: Set microseconds to %d\n", fn, *usecs);
        }
        // The number is cleared for the next field, and its sign falls back to that of the whole
        // duration.
        di.fieldseen = field;
        di.value = 0;
        di.decimalpart = 0;
        di.dvalue = 0;
        di.negvalue = di.negdefault;
    }
done:
    if (di.timepart && di.fieldseen < 4)
        xlog(XLOG_DEBUG, "%s: Invalid field designator 'T' at position %d in `%s' (ignored)\n", fn,
             tpos, buf);
    return 0;
}

time_t xml_parse_time2(const char *value, struct tm *tm, struct parseinfo_t *info)
{
    if (value == nullptr || info == nullptr)
        return -1;
    regexp_matcher_t *m = &info->date_matcher;
    if (matcher_match(m, value) < 7)
        return -1;
    // INT_MIN marks a missing year, which has no usable default; the other fields fall back to the
    // start of their range.
    int year = matcher_result_int(m, 1, INT_MIN);
    if (year == INT_MIN)
        return -1;
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = matcher_result_int(m, 2, 1) - 1;
    t.tm_mday = matcher_result_int(m, 3, 1);
    t.tm_hour = matcher_result_int(m, 4, 0);
    t.tm_min = matcher_result_int(m, 5, 0);
    t.tm_sec = matcher_result_int(m, 6, 0);
    // The fields count as UTC whatever the local zone and its daylight saving.
    time_t secs = timegm(&t);
    if (secs == (time_t)-1)
        return -1;
    long zone = matcher_result_int(m, 10, 0) * 3600L + matcher_result_int(m, 11, 0) * 60L;
    // Local time east of UTC is ahead of it, so a positive zone is subtracted: 12:00+02:00 is
    // 10:00 UTC.
    if (strcmp(matcher_result(m, 9), "-") == 0)
        secs += zone;
    else
        secs -= zone;
    if (tm != nullptr)
        localtime_r(&secs, tm);
    return secs;
}

time_t xml_parse_time(const char *value, struct parseinfo_t *info)
{
    struct tm scratch;
    return xml_parse_time2(value, &scratch, info);
}

int xml_parse_date(const char *buf, struct tm *expdate, int *relative, int *usecs,
                   struct parseinfo_t *parseinfo)
{
    // Set before the arguments are checked, so it is defined on failure too.
    if (relative)
        *relative = 0;
    if (buf == nullptr || *buf == '\0' || expdate == nullptr)
        return -1;
    // Skips the sign only to look for the P; parse_duration gets the text from its start and reads
    // the sign itself.
    const char *p = buf[0] == '-' ? buf + 1 : buf;
    if (*p == 'P') {
        memset(expdate, 0, sizeof *expdate);
        int scratch = 0;
        // Gives parse_duration a place to write, so it need not test for null.
        if (usecs == nullptr)
            usecs = &scratch;
        *usecs = 0;
        if (relative)
            *relative = 1;
        return parse_duration(buf, expdate, usecs);
    }
    if (usecs)
        *usecs = 0;
    return xml_parse_time2(buf, expdate, parseinfo) == (time_t)-1 ? -1 : 0;
}

static int month_days(int mon, long long year)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mon == 1) {
        // The year counts from 1900: 100 is 2000, divisible by 400, so February has 29 days, while
        // 0 is 1900 and has 28.
        long long y = year + 1900;
        return (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 29 : 28;
    }
    return days[mon];
}

static int clamp_int(long long v)
{
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

// Adds field by field and carries upwards. Years and months are settled first, because the length
// of the month decides how the days carry.
void xml_dateadd(const struct tm *base, const struct tm *diff, struct tm *result)
{
    if (base == nullptr || diff == nullptr || result == nullptr)
        return;
    // Durations come from peers and may hold any int, so sum in a wider type.
    long long months = (long long)base->tm_mon + diff->tm_mon;
    // November (10) plus three months is 13: one year more, and month 1, February.
    long long year = (long long)base->tm_year + diff->tm_year + months / 12;
    long long mon = months % 12;
    long long sec = (long long)base->tm_sec + diff->tm_sec;
    // Division rounds towards zero, so a negative sum stays in its field without a borrow: 10
    // seconds less 40 leaves -30.
    long long min = (long long)base->tm_min + diff->tm_min + sec / 60;
    sec %= 60;
    long long hour = (long long)base->tm_hour + diff->tm_hour + min / 60;
    min %= 60;
    long long day = (long long)base->tm_mday + diff->tm_mday + hour / 24;
    hour %= 24;
    // A negative month is left as it is; only a real month has a length. Whole
    // 400-year cycles (146097 days each) are taken in one step.
    if (mon >= 0 && day > 146097) {
        // The - 1 keeps the day at 1 or more: day 146098 is one cycle and day 1. It also bounds
        // the loop below to the months of 400 years.
        long long cycles = (day - 1) / 146097;
        day -= cycles * 146097;
        year += cycles * 400;
    }
    // Day 32 of January becomes day 1 of February; passing December starts a new year.
    while (mon >= 0 && day > month_days((int)mon, year)) {
        day -= month_days((int)mon, year);
        if (++mon == 12) {
            mon = 0;
            year++;
        }
    }

    // Filled aside and copied at the end, so result may be the same object as base or diff. The
    // zone fields come from base alone.
    struct tm r;
    memset(&r, 0, sizeof r);
    r.tm_gmtoff = base->tm_gmtoff;
    r.tm_zone = base->tm_zone;
    r.tm_isdst = base->tm_isdst;
    r.tm_year = clamp_int(year);
    r.tm_mon = (int)mon;
    r.tm_mday = clamp_int(day);
    r.tm_hour = (int)hour;
    r.tm_min = (int)min;
    r.tm_sec = (int)sec;
    *result = r;
}

