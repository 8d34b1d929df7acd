#include "runtime/periodic.h"
#include <cstring>
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/tcmap.h"
#include "runtime/xtime.h"

time_t (*periodic_clock)(void) = nullptr;

// Set at start-up before any thread reports.
static periodic_cclog_func_t g_cclog;

void periodic_set_cclog(periodic_cclog_func_t func) { g_cclog = func; }

#define PERIODIC_MIN_DELTA 5
#define PERIODIC_MAX_DELTA 86400

// Keyed by the text's bytes; values are periodic_entry_t copies. Both NULL outside
// periodic_init .. periodic_clear.
static TCMAP *g_entries;
static mutex_t *g_lock;

static time_t periodic_now(void)
{
    return periodic_clock ? periodic_clock() : get_timing_secs(nullptr);
}

enum periodic_mode { PERIODIC_OCCURRENCE, PERIODIC_DUE, PERIODIC_FORCE };

// Counts (for an occurrence) and writes the summary when it is due. Caller holds g_lock.
static void periodic_step(const char *text, periodic_entry_t *e, periodic_mode mode, time_t now)
{
    int d = e->delta;
    if (mode == PERIODIC_OCCURRENCE)
        e->count++;
    if (mode != PERIODIC_FORCE && now < e->after)
        return;
    if (e->count == 0) {
        // Quiet: shrink by a quarter at every pass; after stays, so the next pass shrinks again.
        e->delta = e->delta * 3 / 4;
        if (e->delta < PERIODIC_MIN_DELTA)
            e->delta = PERIODIC_MIN_DELTA;
        return;
    }
    // A single repeat is not worth a line.
    if (e->count > 1) {
        int minutes = d > 120;
        xlog(e->facility | XLOG_INFO, "%s, %d more time%s during the past %d %s\n", text,
             e->count, "s", minutes ? d / 60 : d, minutes ? "minutes" : "seconds");
    }
    e->count = 0;
    if (mode == PERIODIC_OCCURRENCE) {
        e->delta *= 2;
        if (e->delta > PERIODIC_MAX_DELTA)
            e->delta = PERIODIC_MAX_DELTA;
    }
    e->after = now + e->delta;
}

void periodic_init(void)
{
    if (g_entries != nullptr)
        return;
    g_lock = mutex_create();
    g_entries = tcmapnew();
}

void periodic_entry(connectorchild_t *cc, int level, const vbuf_t *text)
{
    if (text == nullptr || g_lock == nullptr)
        return;
    mutex_lock(g_lock);
    if (g_entries == nullptr) {
        mutex_unlock(g_lock);
        return;
    }
    const char *str = vbuf_notnull(text);
    int len = vbuf_length(text);
    periodic_entry_t e;
    int vsiz = 0;
    const void *found = tcmapget(g_entries, str, len, &vsiz);
    if (found != nullptr && vsiz == (int)sizeof(e)) {
        memcpy(&e, found, sizeof(e));
    } else {
        int facility = level & XLOG_FAC_MASK;
        if (facility != 0 || cc == nullptr || g_cclog == nullptr)
            xlog(facility | XLOG_DEBUG, "%s\n", str);
        else
            g_cclog(cc, str);
        e.count = 0;
        e.delta = PERIODIC_MIN_DELTA;
        e.facility = facility;
        e.after = 0;
    }
    periodic_step(str, &e, PERIODIC_OCCURRENCE, periodic_now());
    tcmapput(g_entries, str, len, &e, sizeof(e));
    mutex_unlock(g_lock);
}

// Runs the summary step over every entry; the values are rewritten in place.
static void periodic_pass(periodic_mode mode)
{
    time_t now = periodic_now();
    tcmapiterinit(g_entries);
    int ksiz;
    const char *key;
    while ((key = (const char *)tcmapiternext(g_entries, &ksiz)) != nullptr) {
        int vsiz;
        void *val = (void *)tcmapiterval(key, &vsiz);
        if (vsiz != (int)sizeof(periodic_entry_t))
            continue;
        periodic_entry_t e;
        memcpy(&e, val, sizeof(e));
        // Keys carry a terminating NUL, so they print as C strings.
        periodic_step(key, &e, mode, now);
        memcpy(val, &e, sizeof(e));
    }
}

void periodic_flush(void)
{
    if (g_lock == nullptr)
        return;
    mutex_lock(g_lock);
    if (g_entries != nullptr)
        periodic_pass(PERIODIC_DUE);
    mutex_unlock(g_lock);
}

void periodic_clear(void)
{
    if (g_lock == nullptr)
        return;
    mutex_lock(g_lock);
    if (g_entries != nullptr) {
        periodic_pass(PERIODIC_FORCE);
        tcmapdel(g_entries);
        g_entries = nullptr;
    }
    mutex_t *lock = g_lock;
    g_lock = nullptr;
    mutex_unlock(lock);
    mutex_destroy(lock);
}

// Progress counter of the start-up thread.
static const char *g_title;
static int g_counter;
static time_t g_lastline;
static bool g_wrote_line;  // the very first call writes at once

static void periodic_log_line(const char *title, const char *suffix, int counter)
{
    if (suffix != nullptr)
        xlog(XLOG_INFO, "%s%s, counter %d\n", title, suffix, counter);
    else
        xlog(XLOG_INFO, "%s, counter %d\n", title, counter);
}

void periodic_log(const char *title, const char *suffix)
{
    g_counter++;
    time_t now = periodic_now();
    if (title == nullptr || (g_title != nullptr && strcmp(title, g_title) != 0)) {
        if (g_title != nullptr) {
            // The suffix given here describes the new title, not the one being closed.
            periodic_log_line(g_title, nullptr, g_counter);
            g_lastline = now;
            g_wrote_line = true;
        }
        g_title = title;
        g_counter = 0;
        return;
    }
    g_title = title;
    if (!g_wrote_line || now - g_lastline > 4) {
        periodic_log_line(title, suffix, g_counter);
        g_lastline = now;
        g_wrote_line = true;
    }
}
