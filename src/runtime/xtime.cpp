#include "runtime/xtime.h"

#include <sys/select.h>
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

// Set at start and on reloads, read by every thread without a lock.
static std::atomic<int> g_time_offset{0};

void set_time_offset(int offset)
{
    g_time_offset.store(offset, std::memory_order_relaxed);
}

time_t xgetsecs2(const char *funcname)
{
    (void)funcname;
    // The same clock as xgettime2: time() reads a coarser one that can still show the last
    // second just after the fine one turned, so a stamp made "now" would look a second ahead.
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return time(nullptr) + g_time_offset.load(std::memory_order_relaxed);
    return ts.tv_sec + g_time_offset.load(std::memory_order_relaxed);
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

static int64_t monotonic_usecs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

void xgettime_hold(struct timeval *tv)
{
    static const int64_t base = [] {
        time_t secs = 0;
        int usecs = 0;
        xgettime2(&secs, &usecs);
        return (int64_t)secs * 1000000 + usecs - monotonic_usecs();
    }();
    int64_t now = monotonic_usecs() + base;
    tv->tv_sec = (time_t)(now / 1000000);
    tv->tv_usec = (suseconds_t)(now % 1000000);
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

// mktime of a local time (tm_isdst -1), its minute remembered per thread: the dates of a
// burst of receipts share their minute, and mktime takes the C library's time-zone lock and
// converts several times for each call. Zones change their offset on a minute, so the
// seconds within one add to its start.
static time_t local_minute_secs(const struct tm *tm)
{
    struct minute_t {
        int year = 0, mon = 0, mday = 0, hour = 0, min = 0;
        time_t start = (time_t)-1;
    };
    static thread_local minute_t last;
    if (last.start == (time_t)-1 || last.min != tm->tm_min || last.hour != tm->tm_hour ||
        last.mday != tm->tm_mday || last.mon != tm->tm_mon || last.year != tm->tm_year) {
        struct tm start = *tm;
        start.tm_sec = 0;
        time_t secs = xmktime(&start);
        if (secs == (time_t)-1)
            return secs;
        last = {tm->tm_year, tm->tm_mon, tm->tm_mday, tm->tm_hour, tm->tm_min, secs};
    }
    return last.start + tm->tm_sec;
}

time_t calc_parsetime2(const char *ptr, int protocol, time_t now)
{
    static const char fn[] = "calc_parsetime2";
    if (ptr == nullptr)
        return 0;
    xlog(XLOG_DEBUG2, "%s: parse date `%s' for protocol %s\n", fn, ptr, protocol_name(protocol));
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
    // The clock's date only fills what the text leaves out.
    struct tm nowtm = {};
    if ((f[0] < 0 || f[1] < 0 || f[2] < 0) && localtime_r(&now, &nowtm) == nullptr)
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
    time_t secs = local_minute_secs(&tm);
    return secs == (time_t)-1 ? 0 : secs;
}

__attribute__((noinline)) time_t xmktime(struct tm *tm)
{
    return mktime(tm);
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
