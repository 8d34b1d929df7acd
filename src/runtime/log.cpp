// The log server: level filter, line building and one destination per open log file.
// The rotation of those files lives in logrotate.cpp; the writer calls it under the locks
// that logqueue.h names.
#include "runtime/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "daemon/dynconf3.h"
#include "plugin/plugin.h"  // eei_client_t
#include "runtime/dirs.h"
#include "runtime/logqueue.h"
#include "runtime/logreopen.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/profiling.h"
#include "runtime/tcmap.h"
#include "runtime/vbuftype.h"
#include "runtime/version.h"
#include "runtime/xtime.h"

struct facility_info_t {
    const char *file;  // file name, or its prefix for named facilities
    bool named;
    bool tid;
    bool levelname;
};

static const facility_info_t facilities[16] = {
    {"general", false, true, true},    // 0x00
    {"connector.", true, false, true},  // 0x10
    {"eei.", true, true, false},        // 0x20
    {"general", false, true, true},    // 0x30 unused
    {"plugin.", true, false, true},     // 0x40
    {"pdu.", true, false, true},        // 0x50
    {"general", false, true, true},    // 0x60 delivery reports
    {"profiling", false, true, false},  // 0x70
    {"general", false, true, true},    // 0x80 address pools
    {"db.", true, true, false},         // 0x90
    {"service.", true, true, false},    // 0xA0
    {"corvane", false, true, true},     // 0xB0
    {"group.", true, true, false},      // 0xC0
    {"throttle.", true, true, false},   // 0xD0
    {"http.", true, true, false},       // 0xE0
    {"general", false, true, true},    // 0xF0 unused
};

static const char level_names[7][10] = {"FATAL    ", "CRITICAL ", "ERROR    ", "WARNING  ",
                                        "INFO     ", "DEBUG    ", "DEBUG2   "};

// ---- module state ----

mutex_t *logserver_lock;
std::atomic<TCMAP *> logserver_map{nullptr};

// Read without the lock by the filter, so a suppressed line costs one load.
static std::atomic<int> g_level{XLOG_INFO};
static std::atomic<int> g_connector_level{XLOG_INFO};
static std::atomic<int> g_dlr_level{XLOG_INFO};
static std::atomic<int> g_sat_level{XLOG_INFO};
static std::atomic<int> g_logyear{1};
static std::atomic<int> g_debugout{0};

// Written under the log lock; read without it by the lines that skip it.
static std::atomic<int> g_forceflush{1};
static std::atomic<int> g_lineflush{0};
// Under the log lock.
static pbuf_t *g_captured;
static char *g_logdir_setting;
static std::string g_logdir;  // resolved directory; empty until resolved
// Set when a destination began to fail; the next line through the log lock tells the
// general log.
static std::atomic<bool> g_fail_notes{false};

int logstdout = 0;
void (*log_clock)(time_t *secs, int *usecs) = nullptr;

int log_get_level(void) { return g_level.load(std::memory_order_relaxed); }

int log_get_connector_level(void) { return g_connector_level.load(std::memory_order_relaxed); }

int log_get_dlr_level(void) { return g_dlr_level.load(std::memory_order_relaxed); }

void log_set_level(int level) { g_level.store(level, std::memory_order_relaxed); }

static void log_now(time_t *secs, int *usecs)
{
    if (log_clock != nullptr)
        log_clock(secs, usecs);
    else
        xgettime2(secs, usecs);
}

static time_t log_now_secs(void)
{
    time_t secs = 0;
    int usecs = 0;
    log_now(&secs, &usecs);
    return secs;
}

static int clamp_int(int64_t v)
{
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

// ---- line building ----

static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes the stamp without NUL; returns its length (26 with LOGYEAR, 22 without).
static int format_stamp(char *out, time_t secs, int usecs, int logyear)
{
    // Consecutive lines of a thread mostly share their second.
    thread_local time_t c_secs = -1;
    thread_local int c_logyear = -1;
    thread_local char c_text[64];
    thread_local int c_len = 0;
    if (secs != c_secs || logyear != c_logyear) {
        struct tm tm;
        if (localtime_r(&secs, &tm) == nullptr)
            memset(&tm, 0, sizeof tm);
        int want = logyear ? 19 : 15;
        int n;
        if (logyear)
            n = snprintf(c_text, sizeof c_text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        else
            n = snprintf(c_text, sizeof c_text, "%s %2d %02d:%02d:%02d",
                         months[(unsigned)tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec);
        // The stamp has a fixed width; a year beyond 9999 is cut rather than overflow.
        c_len = n < 0 ? 0 : n > want ? want : n;
        c_secs = secs;
        c_logyear = logyear;
    }
    memcpy(out, c_text, c_len);
    char *p = out + c_len;
    *p++ = '.';
    unsigned u = usecs < 0 ? 0u : usecs > 999999 ? 999999u : (unsigned)usecs;
    for (int i = 5; i >= 0; i--) {
        p[i] = (char)('0' + u % 10);
        u /= 10;
    }
    return c_len + 7;
}

// "|", the thread handle's bytes in memory order as upper-case hex, "| ".
static int format_tid(char *out)
{
    thread_local char t[20];
    thread_local bool done = false;
    if (!done) {
        static const char hex[] = "0123456789ABCDEF";
        pthread_t self = pthread_self();
        unsigned char bytes[8] = {0};
        memcpy(bytes, &self, sizeof self < sizeof bytes ? sizeof self : sizeof bytes);
        t[0] = '|';
        for (int i = 0; i < 8; i++) {
            t[1 + 2 * i] = hex[bytes[i] >> 4];
            t[2 + 2 * i] = hex[bytes[i] & 15];
        }
        t[17] = '|';
        t[18] = ' ';
        done = true;
    }
    memcpy(out, t, 19);
    return 19;
}

static bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A finished line: prefix and message, with control bytes of the message escaped.
struct logline_t {
    char sbuf[1024];
    char *heap = nullptr;
    std::string escaped;
    const char *line = nullptr;
    size_t len = 0;
    const char *msg = nullptr;  // the message as formatted, without the prefix
    size_t msglen = 0;

    logline_t() = default;
    logline_t(const logline_t &) = delete;
    logline_t &operator=(const logline_t &) = delete;
    ~logline_t() { kax_free(heap); }
};

// The message's own trailing newline stays; any other control byte becomes visible.
static void logline_escape(logline_t *ll, const char *base, size_t prefixlen)
{
    const char *m = ll->msg;
    size_t body = ll->msglen;
    bool newline = body > 0 && m[body - 1] == '\n';
    if (newline)
        body--;
    size_t controls = 0;
    for (size_t i = 0; i < body; i++)
        controls += is_control((unsigned char)m[i]);
    if (controls == 0) {
        ll->line = base;
        ll->len = prefixlen + ll->msglen;
        return;
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string &out = ll->escaped;
    out.reserve(prefixlen + body + controls * 3 + 1);
    out.append(base, prefixlen);
    for (size_t i = 0; i < body; i++) {
        unsigned char c = (unsigned char)m[i];
        if (!is_control(c)) {
            out.push_back((char)c);
            continue;
        }
        out.push_back('\\');
        switch (c) {
        case '\n': out.push_back('n'); break;
        case '\r': out.push_back('r'); break;
        case '\t': out.push_back('t'); break;
        default:
            out.push_back('x');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    if (newline)
        out.push_back('\n');
    ll->line = out.data();
    ll->len = out.size();
}

// Builds stamp, thread id and level name as the facility wants them, then the message.
static bool logline_format(logline_t *ll, const facility_info_t *fi, int level, time_t secs,
                           int usecs, const char *fmt, va_list ap)
{
    char *p = ll->sbuf;
    size_t plen = (size_t)format_stamp(p, secs, usecs, g_logyear.load(std::memory_order_relaxed));
    p[plen++] = ' ';
    if (fi->tid)
        plen += (size_t)format_tid(p + plen);
    if (fi->levelname && level >= 0 && level <= XLOG_DEBUG2) {
        memcpy(p + plen, level_names[level], 9);
        plen += 9;
    }
    va_list aq;
    va_copy(aq, ap);
    int n = vsnprintf(p + plen, sizeof ll->sbuf - plen, fmt, aq);
    va_end(aq);
    if (n < 0)
        return false;
    char *base = ll->sbuf;
    if ((size_t)n >= sizeof ll->sbuf - plen) {
        ll->heap = static_cast<char *>(kax_malloc(plen + (size_t)n + 1));
        if (ll->heap == nullptr)
            return false;
        memcpy(ll->heap, ll->sbuf, plen);
        vsnprintf(ll->heap + plen, (size_t)n + 1, fmt, ap);
        base = ll->heap;
    }
    ll->msg = base + plen;
    ll->msglen = (size_t)n;
    logline_escape(ll, base, plen);
    return true;
}

__attribute__((format(printf, 5, 6))) static bool logline_printf(logline_t *ll,
                                                                 const facility_info_t *fi,
                                                                 int level, time_t secs,
                                                                 const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    bool ok = logline_format(ll, fi, level, secs, 0, fmt, ap);
    va_end(ap);
    return ok;
}

// ---- destinations ----

static const facility_info_t *facility_of(int facility)
{
    return &facilities[(facility >> 4) & 15];
}

// The facility whose destination a line goes to: delivery-report, address-pool and the
// unused values are general lines, and so is a named facility without a name.
static int facility_normalize(int facility, const void *name)
{
    facility &= XLOG_FAC_MASK;
    const facility_info_t *fi = facility_of(facility);
    if (strcmp(fi->file, "general") == 0)
        return XLOG_FAC_GENERAL;
    if (fi->named && name == nullptr)
        return XLOG_FAC_GENERAL;
    return facility;
}

void logqueue_close(logqueue_t *q)
{
    if (q->fp != nullptr)
        fclose(q->fp);
    if (q->fp2 != nullptr)
        fclose(q->fp2);
    q->fp = nullptr;
    q->fp2 = nullptr;
    q->size = -1;
    q->size2 = -1;
}

// Lines reach the file when the buffer fills (the write runs under the log lock) or at the
// once-a-second flush; a buffer of a few pages keeps the writes rare on a busy connector.
static const size_t LOG_STREAM_BUFSIZE = 32768;

static FILE *log_open_file(const char *path, off_t *size, char **buf)
{
    // Log lines carry addresses and message texts: owner and group read only, also for a
    // file an earlier run left wider. Only a plain file: a log linked to a device (a
    // terminal, /dev/null) must not change that device's mode for everyone.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    FILE *fp = nullptr;
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0137) != 0)
            fchmod(fd, st.st_mode & 0640);
        fp = fdopen(fd, "a");
        if (fp == nullptr)
            close(fd);
    }
    if (fp != nullptr) {
        if (*buf == nullptr)
            *buf = static_cast<char *>(kax_malloc(LOG_STREAM_BUFSIZE));
        if (*buf != nullptr)
            setvbuf(fp, *buf, _IOFBF, LOG_STREAM_BUFSIZE);
    }
    struct stat st;
    *size = fp != nullptr && fstat(fileno(fp), &st) == 0 ? st.st_size : -1;
    return fp;
}

// False when the line did not reach the file (a buffered line may fail only at a later
// flush, which reports it then).
static bool log_write_file(FILE *fp, off_t *size, const logline_t *ll, bool flush)
{
    bool ok = fwrite(ll->line, 1, ll->len, fp) == ll->len;
    if (ok && flush)
        ok = fflush(fp) == 0;
    if (*size >= 0)
        *size += (off_t)ll->len;
    return ok && !ferror(fp);
}

// REQUIRES: q->lock. path could not be written: the streams are closed, so the next line
// opens the file again by name (a file system with room again, a directory made again),
// and the first failure of the spell is kept for its note.
static void logqueue_failed(logqueue_t *q, int err, const char *path, time_t now)
{
    logqueue_close(q);
    if (q->fail_errno != 0)
        return;
    q->fail_errno = err != 0 ? err : EIO;
    q->fail_path = path;
    q->failed_at = now;
    q->fail_noted = false;
    if (q->facility != XLOG_FAC_GENERAL)
        g_fail_notes.store(true, std::memory_order_release);
}

// REQUIRES: q->lock, q->fp open after a spell of failures. The file's first line after
// the spell says that lines were lost and why; false when it could not be written either
// (the streams are closed then).
static bool logqueue_note_spell(logqueue_t *q, time_t now)
{
    if (q->fp == nullptr)
        return false;
    struct tm tm;
    char since[32] = "?";
    if (localtime_r(&q->failed_at, &tm) != nullptr)
        strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S", &tm);
    char reason[128];
    const char *why = strerror_r(q->fail_errno, reason, sizeof reason);
    logline_t ll;
    if (!logline_printf(&ll, facility_of(q->facility), XLOG_WARNING, now,
                        "%s: lines for `%s' were lost from %s until now: %s\n", "log_write",
                        q->fail_path != nullptr ? q->fail_path : "", since, why))
        return true;
    if (!log_write_file(q->fp, &q->size, &ll, true)) {
        logqueue_failed(q, errno, q->logfile, now);
        return false;
    }
    q->fail_errno = 0;
    q->fail_path = nullptr;
    return true;
}

// REQUIRES: q->lock and q's file (debug: its debug log) open. One line written, the note
// of a spell of failures before it.
static void logqueue_write(logqueue_t *q, bool debug, const logline_t *ll, bool flush, time_t now)
{
    if (q->fail_errno != 0 && !logqueue_note_spell(q, now))
        return;
    FILE *fp = debug ? q->fp2 : q->fp;
    if (fp == nullptr)
        return;
    errno = 0;
    if (!log_write_file(fp, debug ? &q->size2 : &q->size, ll, flush))
        logqueue_failed(q, errno, debug ? q->logfile2 : q->logfile, now);
}

// REQUIRES: q->lock. Hands the buffered lines to the files; a failure starts a spell.
static void logqueue_flush(logqueue_t *q, time_t now)
{
    if (q->fp != nullptr && (fflush(q->fp) != 0 || ferror(q->fp)))
        logqueue_failed(q, errno, q->logfile, now);
    if (q->fp2 != nullptr && (fflush(q->fp2) != 0 || ferror(q->fp2)))
        logqueue_failed(q, errno, q->logfile2, now);
}

// REQUIRES: logserver_lock. The files that began to fail since the last call, with their
// errno, each once: the general log tells of them.
static std::vector<std::pair<std::string, int>> logqueue_take_fail_notes(TCMAP *map)
{
    std::vector<std::pair<std::string, int>> notes;
    if (!g_fail_notes.exchange(false, std::memory_order_acq_rel))
        return notes;
    logqueue_foreach(map, [&notes](logqueue_t *q) {
        mutex_lock(q->lock);
        if (q->fail_errno != 0 && !q->fail_noted && q->facility != XLOG_FAC_GENERAL) {
            notes.emplace_back(q->fail_path != nullptr ? q->fail_path : "", q->fail_errno);
            q->fail_noted = true;
        }
        mutex_unlock(q->lock);
    });
    return notes;
}

// Outside the log lock: the general log is told of files that cannot be written.
static void log_fail_notes(const std::vector<std::pair<std::string, int>> &notes)
{
    for (const auto &n : notes) {
        char reason[128];
        xlog(XLOG_ERROR, "%s: can't write the log file `%s': %s; its lines are lost until it can be written again\n",
             "log_write", n.first.c_str(), strerror_r(n.second, reason, sizeof reason));
    }
}

static void logqueue_free(logqueue_t *q)
{
    if (q == nullptr)
        return;
    logqueue_close(q);
    kax_free(q->buf);
    kax_free(q->buf2);
    kax_free(q->arg);
    kax_free(q->logfile);
    kax_free(q->logfile2);
    mutex_destroy(q->lock);
    kax_free(q);
}

// The log directory, resolved at the first destination (under the log lock). Problems go
// to standard error: a log call here would take the log lock again.
static const char *log_getdir(void)
{
    static const char fn[] = "log_getfilename";
    if (!g_logdir.empty())
        return g_logdir.c_str();
    char *base = zovdir_init();
    if (base == nullptr || *base == '\0') {
        kax_free(base);
        return nullptr;
    }
    std::string dir = dir_resolve(base, g_logdir_setting, "log");
    kax_free(base);
    if (dir.size() > 4095)
        dir.resize(4095);
    int rc = dir_prepare(dir.c_str());
    if (rc == DIR_CANT_CREATE) {
        fprintf(stderr, "%s: Can't create log directory `%s'\n", fn, dir.c_str());
        return nullptr;
    }
    if (rc == DIR_NOT_WRITABLE) {
        fprintf(stderr, "%s: Can't create files in the log directory `%s'\n", fn, dir.c_str());
        return nullptr;
    }
    g_logdir = dir;
    return g_logdir.c_str();
}

// dir "/" file name; the directory is cut so that the path stays below 4096 bytes.
static char *log_makepath(const char *dir, const char *file, const char *name)
{
    std::string tail = std::string("/") + file + (name ? name : "");
    size_t dirlen = strlen(dir);
    size_t room = tail.size() < 4095 ? 4095 - tail.size() : 0;
    if (dirlen > room)
        dirlen = room;
    std::string path(dir, dirlen);
    path += tail;
    return xstrdup(path.c_str());
}

// Map key: the facility's four bytes, then the name's bytes for named facilities.
struct logkey_t {
    char sbuf[128];
    std::string big;
    const char *ptr;
    int len;

    logkey_t(int facility, const char *name, size_t namelen)
    {
        size_t total = sizeof(int) + namelen;
        char *k = sbuf;
        if (total > sizeof sbuf) {
            big.resize(total);
            k = big.data();
        }
        memcpy(k, &facility, sizeof(int));
        if (namelen > 0)
            memcpy(k + sizeof(int), name, namelen);
        ptr = k;
        len = (int)total;
    }
};

logqueue_t *logqueue_find(TCMAP *map, int facility, const char *name, size_t namelen)
{
    logkey_t key(facility, name, namelen);
    int vsiz = 0;
    const void *v = tcmapget(map, key.ptr, key.len, &vsiz);
    logqueue_t *q = nullptr;
    if (v != nullptr && vsiz == (int)sizeof q)
        memcpy(&q, v, sizeof q);
    return q;
}

// Under the log lock: the destination, created (with its file paths) when missing.
logqueue_t *logqueue_get(TCMAP *map, int facility, const char *name, size_t namelen)
{
    logqueue_t *q = logqueue_find(map, facility, name, namelen);
    if (q != nullptr)
        return q;
    q = static_cast<logqueue_t *>(kax_calloc(1, sizeof(logqueue_t)));
    if (q == nullptr)
        return nullptr;
    const facility_info_t *fi = facility_of(facility);
    q->facility = facility;
    q->lock = mutex_create();
    q->size = -1;
    q->size2 = -1;
    if (fi->named) {
        q->arg = static_cast<char *>(kax_malloc(namelen + 1));
        if (q->arg != nullptr) {
            memcpy(q->arg, name, namelen);
            q->arg[namelen] = '\0';
        }
    }
    const char *dir = log_getdir();
    if (dir != nullptr && (!fi->named || q->arg != nullptr)) {
        q->logfile = log_makepath(dir, fi->file, q->arg);
        if (facility == XLOG_FAC_GENERAL)
            q->logfile2 = log_makepath(dir, "debug", nullptr);
    }
    logkey_t key(facility, name, namelen);
    tcmapput(map, key.ptr, key.len, &q, (int)sizeof q);
    return q;
}

// Opens the files for a write; -1 drops the line.
static int logqueue_open(logqueue_t *q, int level, time_t now)
{
    // Reopening after a quiet spell recreates a file that was moved away or removed; so
    // does a clock that went back.
    if (now - q->opened_at > 5 || now < q->opened_at)
        logqueue_close(q);
    if (q->logfile == nullptr)
        return -1;
    if (q->fp == nullptr && (q->fp = log_open_file(q->logfile, &q->size, &q->buf)) == nullptr) {
        logqueue_failed(q, errno, q->logfile, now);
        return -1;
    }
    if (q->facility == XLOG_FAC_GENERAL) {
        if (level > XLOG_INFO)
            g_debugout.store(1, std::memory_order_relaxed);
        if (g_debugout.load(std::memory_order_relaxed)) {
            if (q->logfile2 == nullptr)
                return -1;
            if (q->fp2 == nullptr &&
                (q->fp2 = log_open_file(q->logfile2, &q->size2, &q->buf2)) == nullptr) {
                logqueue_failed(q, errno, q->logfile2, now);
                return -1;
            }
        }
    }
    q->opened_at = now;
    return 0;
}

// ---- writing ----

#define EMIT_OWN_TIMECHECK 0x1  // connector log line: the connector's own period check
#define EMIT_NO_CAPTURE 0x2

// Connector and PDU lines come from every connector thread for every message; were each to
// take the log lock, every connector would wait on every other one. A thread keeps the
// destinations it wrote to in a small cache, and a line goes through the log lock only
// when its destination's fast_* marks say that something may have to happen there (a
// period boundary, a changed setting, the first line).
//
// Bumped when the destinations' map is made or freed, so that no cache outlives it.
// REQUIRES (of logserver_free): no other thread logging any more.
static std::atomic<uint64_t> g_map_epoch{1};

struct log_cached_t {
    uint64_t epoch = 0;
    int facility = 0;
    std::string name;
    logqueue_t *q = nullptr;
};
static const int LOG_CACHE_SLOTS = 8;
static thread_local log_cached_t log_cache[LOG_CACHE_SLOTS];
static thread_local unsigned log_cache_next;

static logqueue_t *log_cache_find(int facility, const char *name, size_t namelen)
{
    uint64_t epoch = g_map_epoch.load(std::memory_order_acquire);
    for (log_cached_t &c : log_cache)
        if (c.q != nullptr && c.epoch == epoch && c.facility == facility &&
            c.name.size() == namelen && memcmp(c.name.data(), name, namelen) == 0)
            return c.q;
    return nullptr;
}

// REQUIRES: logserver_lock (the epoch cannot move under it).
static void log_cache_put(int facility, const char *name, size_t namelen, logqueue_t *q)
{
    uint64_t epoch = g_map_epoch.load(std::memory_order_acquire);
    for (log_cached_t &c : log_cache)
        if (c.q == q && c.epoch == epoch)
            return;
    log_cached_t &c = log_cache[log_cache_next++ % LOG_CACHE_SLOTS];
    c.epoch = epoch;
    c.facility = facility;
    c.name.assign(name, namelen);
    c.q = q;
}

static bool same_rotation(const rotate_params_t &a, const rotate_params_t *b)
{
    rotate_params_t none{};
    const rotate_params_t &o = b != nullptr ? *b : none;
    return a.secs == o.secs && a.size == o.size && a.count == o.count;
}

// A connector or PDU line written under the destination's lock alone; false when it must
// go through the log lock.
static bool log_emit_fast(int facility, const char *name, size_t namelen, int level,
                          const rotate_params_t *own, logline_t *ll, time_t now, int mode)
{
    if (logstdout || name == nullptr ||
        (facility != XLOG_FAC_CONNECTOR && facility != XLOG_FAC_PDU) ||
        (level <= XLOG_WARNING && !(mode & EMIT_NO_CAPTURE)))
        return false;
    logqueue_t *q = log_cache_find(facility, name, namelen);
    if (q == nullptr)
        return false;
    mutex_lock(q->lock);
    bool fast = q->fast_ok && q->fast_mode == mode &&
                q->fast_gen == logrotate_gen.load(std::memory_order_acquire) &&
                now < q->fast_until && same_rotation(q->fast_own, own);
    if (fast && logqueue_open(q, level, now) == 0) {
        logqueue_write(q, false, ll, g_lineflush.load() || g_forceflush.load(), now);
        if (q->fp != nullptr)
            logrotate_sizecheck_by(q, &q->fast_size, now);
    }
    mutex_unlock(q->lock);
    return fast;
}

static void log_emit(int facility, const char *name, size_t namelen, int level,
                     const rotate_params_t *own, logline_t *ll, time_t now, int mode)
{
    if (log_emit_fast(facility, name, namelen, level, own, ll, now, mode))
        return;
    bool version_line = false;
    mutex_lock(logserver_lock);
    TCMAP *map = logserver_map.load();
    if (map == nullptr) {
        mutex_unlock(logserver_lock);
        return;
    }
    logrotate_timecheck(map, now);
    if (logstdout) {
        fwrite(ll->line, 1, ll->len, stdout);
        fflush(stdout);
    }
    if (g_captured != nullptr && level <= XLOG_WARNING && !(mode & EMIT_NO_CAPTURE)) {
        char *copy = static_cast<char *>(kax_malloc(ll->msglen + 1));
        if (copy != nullptr) {
            memcpy(copy, ll->msg, ll->msglen);
            copy[ll->msglen] = '\0';
            pbuf_append(g_captured, copy);
        }
    }
    logqueue_t *q = logqueue_get(map, facility, name, namelen);
    if (q != nullptr) {
        bool connector_like = facility == XLOG_FAC_CONNECTOR || facility == XLOG_FAC_PDU;
        bool own_applies = connector_like && own != nullptr && (own->size > 0 || own->secs > 0);
        if (own_applies && own->secs > 0)
            q->timerotate = 0;
        if (mode & EMIT_OWN_TIMECHECK)
            logrotate_timecheck_own(q, own, now);
        mutex_lock(q->lock);
        if (logqueue_open(q, level, now) == 0) {
            bool flush = g_lineflush.load() || g_forceflush.load();
            if (facility == XLOG_FAC_GENERAL) {
                if (g_debugout.load(std::memory_order_relaxed) && q->fp2 != nullptr)
                    logqueue_write(q, true, ll, flush, now);
                if (level <= XLOG_INFO)
                    logqueue_write(q, false, ll, flush, now);
            } else {
                logqueue_write(q, false, ll, flush, now);
            }
            if (q->fp != nullptr && logrotate_sizecheck(q, own_applies ? own : nullptr, now) &&
                facility == XLOG_FAC_GENERAL)
                version_line = true;
        }
        // What lets the next lines of this destination skip the log lock.
        bool cache = connector_like && name != nullptr && !logstdout;
        q->fast_ok = cache;
        if (cache) {
            q->fast_mode = mode;
            q->fast_gen = logrotate_gen.load(std::memory_order_acquire);
            q->fast_until = logrotate_quiet_until(q, own, mode & EMIT_OWN_TIMECHECK);
            q->fast_own = own != nullptr ? *own : rotate_params_t{};
            q->fast_size = logrotate_size_params(own_applies ? own : nullptr);
        }
        mutex_unlock(q->lock);
        if (cache)
            log_cache_put(facility, name, namelen, q);
    }
    std::vector<std::pair<std::string, int>> notes = logqueue_take_fail_notes(map);
    mutex_unlock(logserver_lock);
    log_fail_notes(notes);
    // Every general log file starts with the version.
    if (version_line) {
        char version[VERSION_BUFSIZE];
        xlog(XLOG_INFO, "zovd running (version %s, %s)\n", version_get(version, ZOV_RELEASE),
             version_getos());
    }
}

// Callers log between a failed call and their look at errno (a connect in progress, a
// read that would block): a line leaves errno as it found it, whatever its write met.
struct errno_kept_t {
    int saved = errno;
    ~errno_kept_t() { errno = saved; }
};

static void log_vwrite(int facility, const char *name, size_t namelen, int level,
                       const rotate_params_t *own, const char *fmt, va_list ap)
{
    if (fmt == nullptr)
        return;
    errno_kept_t kept;
    facility = facility_normalize(facility, name);
    if (facility == XLOG_FAC_GENERAL || !facility_of(facility)->named) {
        name = nullptr;
        namelen = 0;
    }
    time_t secs = 0;
    int usecs = 0;
    log_now(&secs, &usecs);
    logline_t ll;
    if (!logline_format(&ll, facility_of(facility), level, secs, usecs, fmt, ap))
        return;
    log_emit(facility, name, namelen, level, own, &ll, secs, 0);
}

// The level filter: the flags to write with (delivery-report and address-pool lines
// become general lines), or -1 when the line is not written.
static int log_filter(int flags)
{
    int level = flags & XLOG_LEVEL_MASK;
    int facility = flags & XLOG_FAC_MASK;
    if (facility == XLOG_FAC_PROFILING && profiling_enabled)
        return flags;
    if (facility == XLOG_FAC_SAT || facility == XLOG_FAC_DLR) {
        std::atomic<int> &own = facility == XLOG_FAC_SAT ? g_sat_level : g_dlr_level;
        if (own.load(std::memory_order_relaxed) >= level)
            return level;
        flags = level;
    }
    return g_level.load(std::memory_order_relaxed) >= level ? flags : -1;
}

static bool log_running(void) { return logserver_map.load(std::memory_order_relaxed) != nullptr; }

// The checks of xlog and xlog_cb*, made before any argument is touched: a running log,
// the callback's say (when one is given) and the level filter, which may rewrite flags.
static bool log_admit(xlog_callback_t cb, void *obj, int *flags)
{
    if (!log_running())
        return false;
    if (cb != nullptr && cb(obj, *flags) != 1)
        return false;
    *flags = log_filter(*flags);
    return *flags >= 0;
}

static void log_vwrite_flags(int flags, const char *name, const rotate_params_t *own,
                             const char *fmt, va_list ap)
{
    log_vwrite(flags & XLOG_FAC_MASK, name, name ? strlen(name) : 0, flags & XLOG_LEVEL_MASK,
               own, fmt, ap);
}

void xlog(int flags, const char *fmt, ...)
{
    if (!log_admit(nullptr, nullptr, &flags))
        return;
    va_list ap;
    va_start(ap, fmt);
    log_vwrite_flags(flags, nullptr, nullptr, fmt, ap);
    va_end(ap);
}

void xlog_cb(xlog_callback_t cb, void *obj, rotate_params_t *rotate_params, int flags,
             const char *fmt, ...)
{
    (void)rotate_params;  // the unnamed destinations follow the global rotation
    if (!log_admit(cb, obj, &flags))
        return;
    va_list ap;
    va_start(ap, fmt);
    log_vwrite_flags(flags, nullptr, nullptr, fmt, ap);
    va_end(ap);
}

void xlog_cb2(xlog_callback_t cb, void *obj, const char *name, int flags, const char *fmt, ...)
{
    if (!log_admit(cb, obj, &flags))
        return;
    va_list ap;
    va_start(ap, fmt);
    log_vwrite_flags(flags, name, nullptr, fmt, ap);
    va_end(ap);
}

void xlog_cb3(xlog_callback_t cb, void *obj, const char *name, rotate_params_t *rotate_params,
              int flags, const char *fmt, ...)
{
    if (!log_admit(cb, obj, &flags))
        return;
    va_list ap;
    va_start(ap, fmt);
    log_vwrite_flags(flags, name, rotate_params, fmt, ap);
    va_end(ap);
}

void xlog_group(const vbuf_t *name, const char *fmt, ...)
{
    if (!log_running())
        return;
    va_list ap;
    va_start(ap, fmt);
    log_vwrite(XLOG_FAC_GROUP, name ? vbuf_notnull(name) : nullptr,
               (size_t)vbuf_length(name), XLOG_INFO, nullptr, fmt, ap);
    va_end(ap);
}

void xlog_eei(const eei_client_t *client, int level, const char *fmt, ...)
{
    if (!log_running() || client == nullptr || client->loglevel < level)
        return;
    va_list ap;
    va_start(ap, fmt);
    log_vwrite(XLOG_FAC_EEI, client->name ? vbuf_notnull(client->name) : nullptr,
               (size_t)vbuf_length(client->name), level, nullptr, fmt, ap);
    va_end(ap);
}

void xlog_throttle(const vbuf_t *name, int level, const char *fmt, ...)
{
    if (!log_running())
        return;
    va_list ap;
    va_start(ap, fmt);
    log_vwrite(XLOG_FAC_THROTTLE, name ? vbuf_notnull(name) : nullptr,
               (size_t)vbuf_length(name), level & XLOG_LEVEL_MASK, nullptr, fmt, ap);
    va_end(ap);
}

void xlog_http(const char *name, int level, const char *fmt, ...)
{
    if (!log_running())
        return;
    va_list ap;
    va_start(ap, fmt);
    log_vwrite(XLOG_FAC_HTTP, name, name ? strlen(name) : 0, level & XLOG_LEVEL_MASK, nullptr,
               fmt, ap);
    va_end(ap);
}

void xlogconnector(int flag, const char *name, rotate_params_t *rotate_params, const char *outstr,
                   time_t now)
{
    if (!log_running() || outstr == nullptr)
        return;
    errno_kept_t kept;
    int facility = facility_normalize(flag, name);
    if (facility == XLOG_FAC_GENERAL || !facility_of(facility)->named)
        name = nullptr;
    if (now == 0)
        now = log_now_secs();
    logline_t ll;
    ll.msg = outstr;
    ll.msglen = strlen(outstr);
    logline_escape(&ll, outstr, 0);
    log_emit(facility, name, name ? strlen(name) : 0, flag & XLOG_LEVEL_MASK, rotate_params, &ll,
             now, EMIT_OWN_TIMECHECK | EMIT_NO_CAPTURE);
}

int log_gettime(char *buf, time_t *now)
{
    time_t secs = 0;
    int usecs = 0;
    log_now(&secs, &usecs);
    if (now != nullptr)
        *now = secs;
    char tmp[64];
    int n = format_stamp(tmp, secs, usecs, g_logyear.load(std::memory_order_relaxed));
    if (buf != nullptr) {
        memcpy(buf, tmp, (size_t)n);
        buf[n] = '\0';
    }
    return n + 1;
}

// ---- life cycle and settings ----

void logserver_alloc(void)
{
    if (log_running())
        return;
    if (logserver_lock == nullptr)
        logserver_lock = mutex_create();
    kax_free(g_logdir_setting);
    const char *env = getenv("ZOVLOGDIR");
    g_logdir_setting = env ? xstrdup(env) : nullptr;
    g_logdir.clear();
    logrotate_reset(log_now_secs());
    g_forceflush = 1;
    g_map_epoch.fetch_add(1, std::memory_order_acq_rel);
    // Published last: until then every log call returns at once.
    logserver_map.store(tcmapnew());
}

void logserver_initvalues(dynconf3_t *conf)
{
    int64_t nolog = dynconf3_get_long_value(conf, CONF_NOLOGSERVER, 0);
    int64_t logyear = dynconf3_get_long_value(conf, CONF_LOGYEAR, 1);
    logserver_initvalues2(nolog > 0, logyear > 0);
}

void logserver_initvalues2(int nologserver, int logyear)
{
    mutex_lock(logserver_lock);
    logrotate_disable();
    g_lineflush = nologserver > 0;
    g_logyear.store(logyear > 0 ? 1 : 0);
    mutex_unlock(logserver_lock);
}

void log_setlevels(dynconf3_t *conf, int fromcmd, int first)
{
    if (fromcmd && first)
        return;
    int general = dynconf3_get_long_value(conf, CONF_DEBUG, 0) > 0
                      ? XLOG_DEBUG2
                      : clamp_int(dynconf3_get_long_value(conf, CONF_LOGLEVEL, XLOG_INFO));
    int connector =
        clamp_int(dynconf3_get_long_value(conf, CONF_GENERAL_CONNECTOR_LOGLEVEL, general));
    int dlr = clamp_int(dynconf3_get_long_value(conf, CONF_DLR_LOGLEVEL, general));
    int sat = clamp_int(dynconf3_get_long_value(conf, CONF_SAT_LOGLEVEL, general));
    log_setlevels2(general, connector, dlr, sat);
}

void log_setlevels2(int general, int connector, int dlr, int sat)
{
    mutex_lock(logserver_lock);
    g_level.store(general);
    g_connector_level.store(connector);
    g_dlr_level.store(dlr);
    g_sat_level.store(sat);
    bool debug = general > XLOG_INFO || connector > XLOG_INFO || dlr > XLOG_INFO || sat > XLOG_INFO;
    g_debugout.store(debug ? 1 : 0);
    mutex_unlock(logserver_lock);
    xlog(XLOG_DEBUG, "%s: loglevels %d/%d/%d/%d\n", "log_setlevels", general, connector, dlr, sat);
}

void log_enable_flushlogs(void)
{
    mutex_lock(logserver_lock);
    g_forceflush = 0;
    mutex_unlock(logserver_lock);
}

void logserver_flush(void)
{
    time_t now = log_clock != nullptr ? log_now_secs() : xgetsecs2("logserver_flush");
    xlog(XLOG_DEBUG, "%s: enter\n", "logserver_flush");
    if (!log_running())
        return;
    bool walk = false;
    std::vector<std::pair<std::string, int>> notes;
    mutex_lock(logserver_lock);
    TCMAP *map = logserver_map.load();
    if (map != nullptr) {
        logqueue_foreach(map, [now](logqueue_t *q) {
            mutex_lock(q->lock);
            logqueue_flush(q, now);
            mutex_unlock(q->lock);
        });
        logrotate_timecheck(map, now);
        walk = logrotate_walk_due();
        notes = logqueue_take_fail_notes(map);
    }
    mutex_unlock(logserver_lock);
    log_fail_notes(notes);
    if (walk)
        logrotate_walk();
}

void logserver_reopen(void)
{
    if (!log_running())
        return;
    time_t now = log_now_secs();
    std::vector<std::pair<std::string, int>> notes;
    mutex_lock(logserver_lock);
    TCMAP *map = logserver_map.load();
    if (map != nullptr) {
        // A removed log directory is made again, as a start would; what fails here shows
        // as files that cannot be opened, and their note.
        if (!g_logdir.empty())
            dir_prepare(g_logdir.c_str());
        logqueue_foreach(map, [now](logqueue_t *q) {
            mutex_lock(q->lock);
            logqueue_flush(q, now);
            logqueue_close(q);
            q->opened_at = 0;
            mutex_unlock(q->lock);
        });
        notes = logqueue_take_fail_notes(map);
    }
    mutex_unlock(logserver_lock);
    log_fail_notes(notes);
    xlog(XLOG_INFO, "%s: log files reopened\n", "logserver_reopen");
}

// REQUIRES: no other thread logging any more (connector lines write without the log lock).
void logserver_free(void)
{
    mutex_lock(logserver_lock);
    TCMAP *map = logserver_map.exchange(nullptr);
    g_map_epoch.fetch_add(1, std::memory_order_acq_rel);
    if (map != nullptr) {
        logqueue_foreach(map, [](logqueue_t *q) { logqueue_free(q); });
        tcmapdel(map);
    }
    mutex_unlock(logserver_lock);
    mutex_destroy(logserver_lock);
    logserver_lock = nullptr;
    free_char_ptr(&g_logdir_setting);
    g_logdir.clear();
}

int getloglevelfromstr(const char *str)
{
    if (str == nullptr)
        return -1;
    xlog(XLOG_DEBUG, "Parsing log level `%s'\n", str);
    static const struct {
        const char *name;
        int level;
    } names[] = {{"DEBUG2", XLOG_DEBUG2}, {"DEBUG", XLOG_DEBUG},     {"INFO", XLOG_INFO},
                 {"WARNING", XLOG_WARNING}, {"ERROR", XLOG_ERROR}, {"CRITICAL", XLOG_CRITICAL}};
    for (const auto &n : names)
        if (strcmp(str, n.name) == 0)
            return n.level;
    return XLOG_WARNING;
}

void log_capture(void)
{
    mutex_lock(logserver_lock);
    pbuf_free(g_captured);
    g_captured = pbuf_create(100, 100, nullptr);
    mutex_unlock(logserver_lock);
}

pbuf_t *log_get_captured(void)
{
    mutex_lock(logserver_lock);
    pbuf_t *captured = g_captured;
    g_captured = nullptr;
    mutex_unlock(logserver_lock);
    return captured;
}

void log_lock(const char *) { mutex_lock(logserver_lock); }

void log_unlock(const char *) { mutex_unlock(logserver_lock); }
