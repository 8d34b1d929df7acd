#include "runtime/xtime.h"

#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/regexp.h"
#include "web/mmstype.h"

// Set at start and on reloads, read by every thread without a lock.
static std::atomic<int> g_time_offset{0};

static const char hexdigits[] = "0123456789ABCDEF";

void set_time_offset(int offset)
{
    g_time_offset.store(offset, std::memory_order_relaxed);
}

time_t xgetsecs2(const char *funcname)
{
    (void)funcname;
    return time(nullptr) + g_time_offset.load(std::memory_order_relaxed);
}

void xgettime2(time_t *secs, int *usecs)
{
    struct timespec ts;
    time_t s;
    int us;
    if (clock_gettime(CLOCK_REALTIME, &ts) == 0) {
        s = ts.tv_sec + g_time_offset.load(std::memory_order_relaxed);
        us = (int)(ts.tv_nsec / 1000);
    } else {
        s = xgetsecs2("xgettime2");
        us = 0;
    }
    if (secs)
        *secs = s;
    if (usecs)
        *usecs = us;
}

void xgettime(time_t *secs, int *msecs)
{
    int usecs;
    xgettime2(secs, &usecs);
    if (msecs)
        *msecs = usecs / 1000;
}

time_t get_timing_secs(struct timespec *ts)
{
    struct timespec now;
    if (ts == nullptr) {
        if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) == 0 ||
            clock_gettime(CLOCK_MONOTONIC, &now) == 0)
            return now.tv_sec;
        return time(nullptr);
    }
    if (clock_gettime(CLOCK_MONOTONIC, ts) == 0)
        return ts->tv_sec;
    ts->tv_sec = time(nullptr);
    ts->tv_nsec = 0;
    return ts->tv_sec;
}

void get_timing_tv(struct timeval *tv)
{
    if (tv == nullptr)
        return;
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    } else {
        gettimeofday(tv, nullptr);
    }
}

void xpause(int ms)
{
    if (ms <= 0)
        return;
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000L;
    // Linux leaves the remaining time in tv, so an interrupted wait resumes for the rest.
    while (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno == EINTR) {
    }
}

int gettimestamp(vbuf_t *vbuf, time_t tid)
{
    if (vbuf == nullptr)
        return -1;
    if (tid == 0)
        tid = xgetsecs2("gettimestamp");
    struct tm tm;
    if (localtime_r(&tid, &tm) == nullptr)
        return vbuf_length(vbuf);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return vbuf_append(vbuf, buf);
}

// ---- timeval helpers ----

void tv_assign2(struct timeval *tv, time_t secs, long usecs)
{
    if (tv == nullptr)
        return;
    tv->tv_sec = secs;
    tv->tv_usec = usecs;
}

void tv_assign(struct timeval *tv, time_t secs, long msecs)
{
    tv_assign2(tv, secs, msecs * 1000);
}

int tv_compare(const struct timeval *tv1, const struct timeval *tv2)
{
    if (tv1 == nullptr || tv2 == nullptr)
        return (tv1 != nullptr) - (tv2 != nullptr);
    if (tv1->tv_sec != tv2->tv_sec)
        return tv1->tv_sec < tv2->tv_sec ? -1 : 1;
    if (tv1->tv_usec != tv2->tv_usec)
        return tv1->tv_usec < tv2->tv_usec ? -1 : 1;
    return 0;
}

void tv_diff(const struct timeval *tv_from, const struct timeval *tv_to, struct timeval *diff)
{
    if (diff == nullptr)
        return;
    if (tv_from == nullptr && tv_to == nullptr) {
        diff->tv_sec = 0;
        diff->tv_usec = 0;
        return;
    }
    if (tv_from == nullptr) {
        *diff = *tv_to;
        return;
    }
    if (tv_to == nullptr) {
        diff->tv_sec = -tv_from->tv_sec;
        diff->tv_usec = -tv_from->tv_usec;
        return;
    }
    time_t sec = tv_to->tv_sec - tv_from->tv_sec;
    long usec = tv_to->tv_usec - tv_from->tv_usec;
    if (sec > 0 && usec < 0) {
        sec--;
        usec += 1000000;
    } else if (sec < 0 && usec > 0) {
        sec++;
        usec -= 1000000;
    }
    diff->tv_sec = sec;
    diff->tv_usec = usec;
}

void tv_add(struct timeval *tv, const struct timeval *extra)
{
    if (tv == nullptr || extra == nullptr)
        return;
    tv->tv_sec += extra->tv_sec;
    tv->tv_usec += extra->tv_usec;
    tv->tv_sec += tv->tv_usec / 1000000;
    tv->tv_usec %= 1000000;
}

int tv_parse(struct timeval *tv, const char *text)
{
    if (tv == nullptr || text == nullptr)
        return 0;
    // Read digit by digit: going through a double would turn 0.29 into 289999 us.
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    int neg = 0;
    if (*p == '-' || *p == '+') {
        neg = *p == '-';
        p++;
    }
    int digits = 0;
    int overflow = 0;
    time_t secs = 0;
    for (; *p >= '0' && *p <= '9'; p++, digits++) {
        int d = *p - '0';
        if (secs > (std::numeric_limits<time_t>::max() - d) / 10)
            overflow = 1;
        else
            secs = secs * 10 + d;
    }
    long usecs = 0;
    if (*p == '.') {
        p++;
        long weight = 100000;
        for (; *p >= '0' && *p <= '9'; p++, digits++) {
            usecs += (*p - '0') * weight;
            weight /= 10;
        }
    }
    if (digits == 0 || overflow) {
        xlog(XLOG_DEBUG, "%s: could not parse `%s'\n", "tv_parse", text);
        return 0;
    }
    if (neg && (secs != 0 || usecs != 0)) {
        xlog(XLOG_DEBUG, "%s: invalid timevalue `%s'\n", "tv_parse", text);
        return 0;
    }
    tv->tv_sec = secs;
    tv->tv_usec = usecs;
    return 1;
}

// ---- protocol date texts ----

static void append_2digits(std::string &out, int v)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%02d", v);
    out += buf;
}

int calc_prototime(vbuf_t *vbuf, time_t secs, int protocol, const char *tz, int flags)
{
    if (vbuf == nullptr)
        return -1;
    int relative = (flags & CALC_PROTOTIME_RELATIVE) != 0;
    // Date fields as printed: full year, month 1-12, day, hour, minute, second.
    int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
    long gmtoff = 0;
    if (!relative) {
        struct tm tm;
        if (localtime_r(&secs, &tm) != nullptr) {
            year = tm.tm_year + 1900;
            mon = tm.tm_mon + 1;
            day = tm.tm_mday;
            hour = tm.tm_hour;
            min = tm.tm_min;
            sec = tm.tm_sec;
            gmtoff = tm.tm_gmtoff;
        }
    }
    int yy = year % 100;
    std::string out;
    switch (protocol) {
    case PROTOCOL_UCP:
        for (int v : {day, mon, yy, hour, min})
            append_2digits(out, v);
        if (flags & CALC_PROTOTIME_SECONDS)
            append_2digits(out, sec);
        break;
    case PROTOCOL_CIMD2:
        for (int v : {yy, mon, day, hour, min, sec})
            append_2digits(out, v);
        break;
    case PROTOCOL_SMPP:
        if (relative) {
            long rest = (long)(secs & 0x7fffffff);
            static const long units[] = {32140800L, 2678400L, 86400L, 3600L, 60L, 1L};
            for (long unit : units) {
                append_2digits(out, (int)(rest / unit));
                rest %= unit;
            }
            out += "000R";
            break;
        }
        for (int v : {yy, mon, day, hour, min, sec})
            append_2digits(out, v);
        out += '0';
        if (tz) {
            out += tz;
        } else {
            append_2digits(out, (int)(labs(gmtoff) / 900));
            out += gmtoff < 0 ? '-' : '+';
        }
        break;
    case PROTOCOL_GSM:
        for (int v : {yy, mon, day, hour, min, sec}) {
            out += (char)('0' + v % 10);
            out += (char)('0' + v / 10 % 10);
        }
        out += tz ? tz : "00";
        break;
    default: {
        char buf[64];
        snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, mon, day, hour, min,
                 sec);
        out += buf;
        break;
    }
    }
    return vbuf_append2(vbuf, out.data(), (int)out.size());
}

// Names for the log only.
static const char *protocol_name(int protocol)
{
    static const char *const names[] = {
        "NONE", "MGP", "HTTP", "SMTP", "UCP", "CIMD", "CIMD2", "TAP", "SMPP", "OIS", "GSM",
        "EBE",  "cdr", "FAX",  "MM1",  "EAIF", "MM7", "PAP",  "CMG", "DLL", "ROUTE"};
    if (protocol < 0 || protocol >= (int)(sizeof names / sizeof names[0]))
        return "";
    return names[protocol];
}

// Reads the digit fields of text laid out as layout, anchored at its start (the text may
// go on): 'N' is one digit, '|' ends a field, any other character ends a field and must
// be present as it is. Returns the number of fields read, or -1 when the text differs.
static int read_digit_fields(const char *text, const char *layout, int *fields, int nfields)
{
    int n = 0;
    bool infield = false;
    const char *p = text;
    for (const char *l = layout;; l++) {
        if (*l == 'N') {
            if (*p < '0' || *p > '9')
                return -1;
            if (!infield) {
                if (n == nfields)
                    return -1;
                fields[n++] = 0;
                infield = true;
            }
            fields[n - 1] = fields[n - 1] * 10 + (*p++ - '0');
            continue;
        }
        infield = false;
        if (*l == '\0')
            return n;
        if (*l != '|' && *p++ != *l)
            return -1;
    }
}

time_t calc_parsetime2(const char *ptr, int protocol, time_t now)
{
    static const char fn[] = "calc_parsetime2";
    if (ptr == nullptr)
        return 0;
    xlog(XLOG_DEBUG2, "%s: parse date `%s' for protocol %s\n", fn, ptr, protocol_name(protocol));
    struct tm nowtm;
    if (localtime_r(&now, &nowtm) == nullptr)
        return 0;
    // Fields in the order year, month, day, hour, minute, second; -1 is an absent one.
    int f[6] = {-1, -1, -1, -1, -1, -1};
    int got;
    switch (protocol) {
    case PROTOCOL_CIMD2: // YYMMDDhhmmss
        got = read_digit_fields(ptr, "NN|NN|NN|NN|NN|NN", f, 6);
        break;
    case PROTOCOL_SMPP:
        if (strlen(ptr) == 14) { // YYYYMMDDhhmmss
            got = read_digit_fields(ptr, "NNNN|NN|NN|NN|NN|NN", f, 6);
        } else { // YYMMDDhhmm; seconds and zone of a full SMPP time are not read
            got = read_digit_fields(ptr, "NN|NN|NN|NN|NN", f, 5);
            if (got == 5)
                got = 6;
        }
        break;
    case PROTOCOL_UCP: { // DDMMYYhhmm with optional ss
        int u[6] = {-1, -1, -1, -1, -1, -1};
        got = read_digit_fields(ptr, "NN|NN|NN|NN|NN|NN", u, 6);
        if (got != 6) {
            u[5] = -1;
            got = read_digit_fields(ptr, "NN|NN|NN|NN|NN", u, 5) == 5 ? 6 : -1;
        }
        f[0] = u[2];
        f[1] = u[1];
        f[2] = u[0];
        for (int i = 3; i < 6; i++)
            f[i] = u[i];
        break;
    }
    default: // YYYY-MM-DD hh:mm:ss
        got = read_digit_fields(ptr, "NNNN-NN-NN NN:NN:NN", f, 6);
        break;
    }
    if (got != 6)
        return 0;
    int year = f[0] >= 0 ? f[0] : nowtm.tm_year + 1900;
    struct tm tm = {};
    // Two-digit years 00-69 mean 2000-2069, 70-99 mean 1970-1999.
    if (year >= 100)
        tm.tm_year = year - 1900;
    else
        tm.tm_year = year < 70 ? year + 100 : year;
    tm.tm_mon = (f[1] >= 0 ? f[1] : nowtm.tm_mon + 1) - 1;
    tm.tm_mday = f[2] >= 0 ? f[2] : nowtm.tm_mday;
    tm.tm_hour = f[3] >= 0 ? f[3] : 0;
    tm.tm_min = f[4] >= 0 ? f[4] : 0;
    tm.tm_sec = f[5] >= 0 ? f[5] : 0;
    xlog(XLOG_DEBUG2, "%s: got year %d month %d days %d hour %d min %d sec %d\n", fn,
         tm.tm_year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Daylight saving as it applies on that date, not as it applies now.
    tm.tm_isdst = -1;
    time_t secs = mktime(&tm);
    return secs == (time_t)-1 ? 0 : secs;
}

time_t calc_parsetime(const char *ptr, int protocol)
{
    return calc_parsetime2(ptr, protocol, xgetsecs2("calc_parsetime"));
}

// ---- validity periods ----

int gsm340_parsevp(int vp)
{
    if (vp < 0)
        return 0;
    if (vp <= 143)
        return (vp + 1) * 300;
    if (vp <= 167)
        return 43200 + (vp - 143) * 1800;
    if (vp <= 196)
        return (vp - 166) * 86400;
    if (vp <= 255)
        return (vp - 192) * 604800;
    return 0;
}

int gsm340_calcvp(long xsecs)
{
    long vp;
    if (xsecs < 43200)
        vp = xsecs / 300 - 1;
    else if (xsecs < 86400)
        vp = 119 + xsecs / 1800;
    else if (xsecs < 31 * 86400L)
        vp = 166 + xsecs / 86400;
    else
        vp = 192 + xsecs / 604800;
    if (vp < 0)
        vp = 0;
    if (vp > 255)
        vp = 255;
    return (int)vp;
}

// ---- XML durations ----

// One field designator of a duration: where its number goes and how it is checked.
struct duration_field_t {
    int fieldseen;
    const char *name;     // for "Set %s to"
    const char *invalid;  // for "Invalid %s field"; NULL: not ordered
};

static const duration_field_t duration_fields[] = {
    {0, nullptr, nullptr},       {1, "year", "YEAR"},    {2, "month", "MONTH"},
    {3, "day", "DAY"},           {4, "hour", nullptr},   {5, "minute", "MINUTE"},
    {6, "seconds", "SECOND"},
};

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
    if (relative)
        *relative = 0;
    if (buf == nullptr || *buf == '\0' || expdate == nullptr)
        return -1;
    const char *p = buf[0] == '-' ? buf + 1 : buf;
    if (*p == 'P') {
        memset(expdate, 0, sizeof *expdate);
        int scratch = 0;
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

void xml_dateadd(const struct tm *base, const struct tm *diff, struct tm *result)
{
    if (base == nullptr || diff == nullptr || result == nullptr)
        return;
    // Durations come from peers and may hold any int, so sum in a wider type.
    long long months = (long long)base->tm_mon + diff->tm_mon;
    long long year = (long long)base->tm_year + diff->tm_year + months / 12;
    long long mon = months % 12;
    long long sec = (long long)base->tm_sec + diff->tm_sec;
    long long min = (long long)base->tm_min + diff->tm_min + sec / 60;
    sec %= 60;
    long long hour = (long long)base->tm_hour + diff->tm_hour + min / 60;
    min %= 60;
    long long day = (long long)base->tm_mday + diff->tm_mday + hour / 24;
    hour %= 24;
    // A negative month is left as it is; only a real month has a length. Whole
    // 400-year cycles (146097 days each) are taken in one step.
    if (mon >= 0 && day > 146097) {
        long long cycles = (day - 1) / 146097;
        day -= cycles * 146097;
        year += cycles * 400;
    }
    while (mon >= 0 && day > month_days((int)mon, year)) {
        day -= month_days((int)mon, year);
        if (++mon == 12) {
            mon = 0;
            year++;
        }
    }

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

// ---- directories ----

char *zovdir_init(void)
{
    const char *dir = getenv("ZOVDIR");
    return xstrdup(dir ? dir : "/etc/zov");
}

char *spooldir_init(const char *spooldir_setting)
{
    static const char fn[] = "spooldir_init";
    char *base = zovdir_init();
    std::string path;
    if (spooldir_setting && *spooldir_setting) {
        xlog(XLOG_DEBUG, "%s: Got SPOOLDIR=`%s'\n", fn, spooldir_setting);
        if (spooldir_setting[0] == '/')
            path = spooldir_setting;
        else
            path = std::string(base ? base : "") + "/" + spooldir_setting;
    } else {
        path = std::string(base ? base : "") + "/spool";
    }
    kax_free(base);
    xlog(XLOG_DEBUG, "%s: Using spooldir `%s'\n", fn, path.c_str());

    struct stat st;
    if (stat(path.c_str(), &st) != 0 && mkdir(path.c_str(), 0700) != 0) {
        xlog(XLOG_ERROR, "%s: Can't create the spool directory `%s'\n", fn, path.c_str());
        return nullptr;
    }
    std::string probe = path + "/testXXXXXX";
    int fd = mkstemp(probe.data());
    if (fd < 0) {
        xlog(XLOG_ERROR, "%s: Can't create files in the directory `%s'\n", fn, path.c_str());
        return nullptr;
    }
    close(fd);
    unlink(probe.c_str());
    return xstrdup(path.c_str());
}

int kax_unlink(const char *name)
{
    if (name == nullptr)
        return -1;
    int rc = unlink(name);
    if (rc != 0 && errno == EISDIR)
        rc = rmdir(name);
    if (rc != 0 && errno != ENOENT)
        xlog(XLOG_DEBUG2, "%s: failed with errno %d trying to unlink `%s'\n", "kax_unlink", errno,
             name);
    return rc;
}

// ---- checksums and dumps ----

int calc_checksum(const void *buf, int len)
{
    if (buf == nullptr)
        return 0;
    const unsigned char *p = (const unsigned char *)buf;
    size_t n = len < 0 ? strlen((const char *)buf) : (size_t)len;
    unsigned sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += p[i];
    return (int)(sum & 0xff);
}

int append_checksum(vbuf_t *vbuf, int offset)
{
    if (vbuf == nullptr)
        return -1;
    int len = vbuf_length(vbuf);
    if (offset < 0 || offset > len)
        return -1;
    int sum = calc_checksum(vbuf->ptr + offset, len - offset);
    char hex[2] = {hexdigits[sum >> 4], hexdigits[sum & 0xf]};
    return vbuf_append2(vbuf, hex, 2);
}

void xpdudump(const char *text, const void *data, int len)
{
    if (log_get_level() <= XLOG_INFO || len <= 0 || data == nullptr)
        return;
    const unsigned char *p = (const unsigned char *)data;
    std::string hex;
    hex.reserve((size_t)len * 3);
    for (int i = 0; i < len; i++) {
        hex += hexdigits[p[i] >> 4];
        hex += hexdigits[p[i] & 0xf];
        hex += ' ';
    }
    if (text)
        xlog(XLOG_DEBUG, "%s: %s %s\n", "xpdudump", text, hex.c_str());
    else
        xlog(XLOG_DEBUG, "%s: %s\n", "xpdudump", hex.c_str());
}

// ---- other helpers ----

// Digits are not checked: a non-hex character yields some byte, never an overread.
static int unhex(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    return ((c & 0xdf) - 'A' + 10) & 0xf;
}

int unescape_url(char *url, int len)
{
    if (url == nullptr || len <= 0)
        return 0;
    int in = 0, out = 0;
    while (in < len) {
        char c = url[in];
        if (c == '+') {
            url[out++] = ' ';
            in++;
        } else if (c == '%') {
            if (len - in < 3)
                break;  // an escape cut off by the end of the data
            url[out++] = (char)(unhex((unsigned char)url[in + 1]) << 4 |
                                unhex((unsigned char)url[in + 2]));
            in += 3;
        } else {
            url[out++] = c;
            in++;
        }
    }
    // Only terminate inside the data: the caller's buffer may end at len.
    if (out < len)
        url[out] = '\0';
    return out;
}

void checkarg(const char *option, int curarg, int maxarg)
{
    if (curarg + 1 < maxarg)
        return;
    printf("Option %s requires an argument.\n", option ? option : "");
    fflush(stdout);
    exit(1);
}

void fail_invalidoption(const char *command, const char *ptr)
{
    printf("Invalid option %s\n", ptr ? ptr : "");
    printf("Run \"%s --help\" for more information on options.\n", command ? command : "");
    fflush(stdout);
}

int stty_getwinsize(int *rows, int *cols)
{
    struct winsize ws;
    memset(&ws, 0, sizeof ws);
    int rc = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws);
    if (rows)
        *rows = ws.ws_row;
    if (cols)
        *cols = ws.ws_col;
    return rc;
}
