// Dates of MM7 and PAP documents: ISO 8601 dateTime texts read with the document's date
// matcher, durations ("P1DT2H") and adding a duration to a date.
#pragma once
#include <ctime>

// Owned by the multimedia code; holds the compiled dateTime matcher.
struct parseinfo_t;

// State of the ISO 8601 duration parser.
struct dateinfo_t {
    int timepart;     // 1 after "T"
    int decimalpart;  // 1 after "."
    int negvalue;     // sign of the field being read
    int negdefault;   // 1 when the duration starts with "-"
    int value;        // digits read so far
    int fieldseen;    // last designator: 0 none, 1 Y, 2 month M, 3 D, 4 H, 5 minute M, 6 S
    double divisor;   // weight of the next fraction digit, in microseconds
    double dvalue;    // fraction read so far, in microseconds
};

// XML dateTime read with the date matcher of info: seconds since the epoch, or -1 when
// the text does not match. tm receives the local broken-down time of the result, so that
// mktime(tm) gives it back.
time_t xml_parse_time2(const char *value, struct tm *tm, struct parseinfo_t *info);
time_t xml_parse_time(const char *value, struct parseinfo_t *info);
// XML dates: a duration ("P...", "-P...") is stored field by field in expdate with
// *relative = 1; an absolute dateTime gives *relative = 0.
int xml_parse_date(const char *buf, struct tm *expdate, int *relative, int *usecs,
                   struct parseinfo_t *parseinfo);
void xml_dateadd(const struct tm *base, const struct tm *diff, struct tm *result);
