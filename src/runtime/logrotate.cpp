// Log rotation: moves a log file aside by size after a write, or by calendar period at
// the writer's period checks, and learns from the connectors, plug-ins, database profiles
// and groups which destinations the global time rotation moves.
#include "runtime/logrotate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "connector/ccstate.h"
#include "daemon/dynconf3.h"
#include "plugin/plugin.h"
#include "routing/connectorgroup.h"
#include "runtime/log.h"
#include "runtime/logqueue.h"
#include "runtime/mutex.h"
#include "runtime/pool.h"
#include "runtime/tcmap.h"
#include "runtime/vbuftype.h"
#include "runtime/xtime.h"
#include "store/db.h"

static const rotate_params_t default_rotation = {0, (off_t)1073741824, 10};

// Under the log lock.
static rotate_params_t g_rotate = default_rotation;
static rotate_params_t g_rotate_debug = default_rotation;
static time_t g_lastcheck;  // local seconds of the last period check
static long g_utcoffset;
// The walk over the objects whose logs the time rotation moves: needed once the set of
// objects may have changed, pending after a period boundary. It takes module locks, so
// it runs from logserver_flush without the log lock, never from a log call.
static int g_walk_needed;
static int g_walk_pending;
static std::string g_walk_stamp;
static time_t g_walk_mark;

std::atomic<uint64_t> logrotate_gen{1};

static void gen_bump(void) { logrotate_gen.fetch_add(1, std::memory_order_release); }

// ---- size and period ----

static bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

static std::string numbered(const char *path, long n)
{
    return std::string(path) + "." + std::to_string(n);
}

// Moves the file to ".1" (".0" with a count of 0) when it has grown beyond the limit,
// shifting the older files up and dropping the one numbered count. Returns 1 when it did.
static int rotate_file_by_size(logqueue_t *q, const char *path, off_t *tracked,
                               const rotate_params_t *rp)
{
    if (path == nullptr || rp == nullptr || rp->size <= 0)
        return 0;
    if (*tracked >= 0 && *tracked <= rp->size)
        return 0;
    // Over the limit by our count, or not counted: the file itself decides.
    struct stat st;
    if (stat(path, &st) != 0)
        return 0;
    if (st.st_size <= rp->size) {
        if (*tracked >= 0)
            *tracked = st.st_size;
        return 0;
    }
    logqueue_close(q);
    int count = rp->count < 0 ? 0 : rp->count;
    if (count == 0) {
        unlink(numbered(path, 0).c_str());
        rename(path, numbered(path, 0).c_str());
        return 1;
    }
    // The old files run from .1 without gaps; shifting stops at the first missing one,
    // which renames nothing onto an existing file and keeps a huge count cheap.
    long top = 0;
    while (top < count && file_exists(numbered(path, top + 1)))
        top++;
    if (top == count) {
        unlink(numbered(path, count).c_str());
        top = count - 1;
    }
    for (long n = top; n >= 1; n--)
        rename(numbered(path, n).c_str(), numbered(path, n + 1).c_str());
    rename(path, numbered(path, 1).c_str());
    return 1;
}

int logrotate_sizecheck_by(logqueue_t *q, const rotate_params_t *rp, time_t now)
{
    if (q->size_rotated_at >= now || q->fp == nullptr)
        return 0;
    int rotated = rotate_file_by_size(q, q->logfile, &q->size, rp);
    if (rotated)
        q->size_rotated_at = now;
    return rotated;
}

rotate_params_t logrotate_size_params(const rotate_params_t *own)
{
    return own != nullptr ? *own : g_rotate;
}

// Size rotation after a write, at most once a second per destination.
int logrotate_sizecheck(logqueue_t *q, const rotate_params_t *own, time_t now)
{
    if (q->size_rotated_at >= now)
        return 0;
    const rotate_params_t *rp = own != nullptr ? own : &g_rotate;
    // Only the files being written can have grown.
    bool debug = q->facility == XLOG_FAC_GENERAL && q->fp2 != nullptr;
    int rotated = q->fp != nullptr ? rotate_file_by_size(q, q->logfile, &q->size, rp) : 0;
    if (debug)
        rotated |= rotate_file_by_size(q, q->logfile2, &q->size2, &g_rotate_debug);
    if (rotated)
        q->size_rotated_at = now;
    return rotated;
}

static void logqueue_rotate_time(logqueue_t *q, const std::string &stamp, time_t mark)
{
    if (q == nullptr)
        return;
    mutex_lock(q->lock);
    q->rotated_at = mark;
    logqueue_close(q);
    if (q->logfile != nullptr)
        rename(q->logfile, (std::string(q->logfile) + "." + stamp).c_str());
    if (q->logfile2 != nullptr)
        rename(q->logfile2, (std::string(q->logfile2) + "." + stamp).c_str());
    q->opened_at = 0;
    mutex_unlock(q->lock);
}

static long utc_offset(time_t now)
{
    struct tm tm;
    return localtime_r(&now, &tm) != nullptr ? tm.tm_gmtoff : 0;
}

static time_t floordiv(time_t a, time_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// The stamp of the period that contains the local seconds l: YYYYMMDDhhmmss of its start,
// YYYYMMDD for periods of a day or longer.
static std::string period_stamp(time_t l, int period, long offset)
{
    time_t start = floordiv(l, period) * period - offset;
    vbuf_t v;
    vbuf_init0(&v);
    gettimestamp(&v, start);
    std::string s(vbuf_notnull(&v));
    vbuf_freeptr(&v);
    if (period >= 86400 && s.size() > 8)
        s.resize(8);
    return s;
}

void logrotate_reset(time_t now)
{
    g_utcoffset = utc_offset(now);
    g_lastcheck = now + g_utcoffset;
    g_rotate = default_rotation;
    g_rotate_debug = default_rotation;
    g_walk_needed = 1;
    g_walk_pending = 0;
    gen_bump();
}

void logrotate_disable(void)
{
    g_rotate = rotate_params_t{0, 0, 0};
    gen_bump();
}

// The global period check, under the log lock at every line and at every flush.
void logrotate_timecheck(TCMAP *map, time_t now)
{
    int period = g_rotate.secs;
    if (period <= 0)
        return;
    time_t local = now + g_utcoffset;
    if (floordiv(g_lastcheck, period) >= floordiv(local, period))
        return;
    std::string stamp = period_stamp(g_lastcheck, period, g_utcoffset);
    g_lastcheck = local;
    g_utcoffset = utc_offset(now);
    logqueue_rotate_time(logqueue_get(map, XLOG_FAC_GENERAL, nullptr, 0), stamp, g_lastcheck);
    logqueue_rotate_time(logqueue_get(map, XLOG_FAC_PROFILING, nullptr, 0), stamp, g_lastcheck);
    logqueue_rotate_time(logqueue_get(map, XLOG_FAC_CORVANE, nullptr, 0), stamp, g_lastcheck);
    logqueue_foreach(map, [&](logqueue_t *q) {
        if (q->timerotate)
            logqueue_rotate_time(q, stamp, g_lastcheck);
    });
    // Objects that the last walk did not know yet follow at the next flush.
    g_walk_pending = 1;
    g_walk_stamp = stamp;
    g_walk_mark = g_lastcheck;
    gen_bump();
}

// A connector's own period check, before its connector log line is written.
void logrotate_timecheck_own(logqueue_t *q, const rotate_params_t *own, time_t now)
{
    const rotate_params_t *rp = own != nullptr && own->secs > 0 ? own
                                : g_rotate.secs > 0         ? &g_rotate
                                                            : nullptr;
    if (rp == nullptr)
        return;
    time_t local = now + g_utcoffset;
    if (q->rotated_at == 0) {
        q->rotated_at = local;
        return;
    }
    if (floordiv(q->rotated_at, rp->secs) < floordiv(local, rp->secs)) {
        logqueue_rotate_time(q, period_stamp(q->rotated_at, rp->secs, g_utcoffset), local);
        // A daylight-saving change takes effect from the next period on, also when no
        // global period ever reads the offset again.
        g_utcoffset = utc_offset(now);
        gen_bump();
    }
}

time_t logrotate_quiet_until(const logqueue_t *q, const rotate_params_t *own, int own_check)
{
    time_t until = (time_t)LLONG_MAX;
    if (g_rotate.secs > 0)
        until = (floordiv(g_lastcheck, g_rotate.secs) + 1) * g_rotate.secs - g_utcoffset;
    if (!own_check)
        return until;
    const rotate_params_t *rp = own != nullptr && own->secs > 0 ? own
                                : g_rotate.secs > 0         ? &g_rotate
                                                            : nullptr;
    if (rp != nullptr) {
        if (q->rotated_at == 0)
            return 0;
        time_t mine = (floordiv(q->rotated_at, rp->secs) + 1) * rp->secs - g_utcoffset;
        if (mine < until)
            until = mine;
    }
    return until;
}

// ---- the walk ----

int logrotate_walk_due(void) { return g_rotate.secs > 0 && (g_walk_needed || g_walk_pending); }

struct walk_item_t {
    int facility;
    std::string name;
    bool timerotate;
};

struct walk_t {
    std::vector<walk_item_t> items;
    std::vector<const connector_t *> connectors;
};

// The "eei." logs of a connector's URL handlers, named after each handler's clients. Only
// idle clients are read, under the pool's own lock: fetching one could wait for a client
// in use, and the walk must never wait for another thread.
static void walk_urlhandlers(walk_t *w, const connector_t *c, bool timerotate)
{
    for (int i = 0; i < pbuf_size(c->urlhandlers); i++) {
        auto *handler = static_cast<http_pluginconfig_t *>(pbuf_getat(c->urlhandlers, i));
        pool_t *pool = handler != nullptr ? handler->eei_pool : nullptr;
        if (pool == nullptr)
            continue;
        mutex_lock(pool->lock);
        for (int k = 0; k < pbuf_size(&pool->available); k++) {
            auto *info = static_cast<plugin_eei_info_t *>(pbuf_getat(&pool->available, k));
            const vbuf_t *name = info != nullptr && info->client != nullptr
                                     ? info->client->name
                                     : nullptr;
            if (vbuf_length(name) > 0)
                w->items.push_back({XLOG_FAC_EEI,
                                    std::string(vbuf_notnull(name), (size_t)vbuf_length(name)),
                                    timerotate});
        }
        mutex_unlock(pool->lock);
    }
}

static void walk_connector(connectorchild_t *cc, void *arg)
{
    walk_t *w = static_cast<walk_t *>(arg);
    const connector_t *c = cc ? cc->connector : nullptr;
    if (c == nullptr || c->name == nullptr)
        return;
    for (const connector_t *seen : w->connectors)
        if (seen == c)
            return;
    w->connectors.push_back(c);
    bool own = c->rotate_params != nullptr && c->rotate_params->secs > 0;
    for (int fac : {XLOG_FAC_CONNECTOR, XLOG_FAC_PDU, XLOG_FAC_EEI})
        w->items.push_back({fac, c->name, !own});
    walk_urlhandlers(w, c, !own);
}

static void walk_plugin(http_pluginconfig_t *plugin, void *arg)
{
    walk_t *w = static_cast<walk_t *>(arg);
    if (plugin == nullptr || plugin->queue == nullptr || plugin->queue->name == nullptr)
        return;
    for (int fac : {XLOG_FAC_PLUGIN, XLOG_FAC_EEI, XLOG_FAC_HTTP})
        w->items.push_back({fac, plugin->queue->name, true});
}

static void walk_profile(dbprofile_t *profile, void *arg)
{
    if (profile != nullptr && profile->name != nullptr)
        static_cast<walk_t *>(arg)->items.push_back({XLOG_FAC_DB, profile->name, true});
}

static void walk_group(vbuf_t *name, pbuf_t *, void *arg)
{
    if (name != nullptr)
        static_cast<walk_t *>(arg)->items.push_back(
            {XLOG_FAC_GROUP, std::string(vbuf_notnull(name), (size_t)vbuf_length(name)), true});
}

// Learns which destinations the global time rotation moves, and moves those that a
// boundary passed since the last walk found unknown. Called without the log lock: the
// walks take the connectors', plug-ins', profiles' and groups' locks.
void logrotate_walk(void)
{
    walk_t w;
    connector_foreach(walk_connector, &w);
    plugin_foreach_ro(walk_plugin, &w);
    db_foreachprofile(walk_profile, &w);
    connectorgroup_foreach(walk_group, &w);

    mutex_lock(logserver_lock);
    TCMAP *map = logserver_map.load();
    if (map != nullptr) {
        int period = g_rotate.secs;
        for (const walk_item_t &it : w.items) {
            if (!it.timerotate) {
                logqueue_t *q = logqueue_find(map, it.facility, it.name.data(), it.name.size());
                if (q != nullptr)
                    q->timerotate = 0;
                continue;
            }
            logqueue_t *q = logqueue_get(map, it.facility, it.name.data(), it.name.size());
            if (q == nullptr)
                continue;
            q->timerotate = 1;
            if (g_walk_pending && period > 0 &&
                (q->rotated_at == 0 ||
                 floordiv(q->rotated_at, period) < floordiv(g_walk_mark, period)))
                logqueue_rotate_time(q, g_walk_stamp, g_walk_mark);
        }
        g_walk_pending = 0;
        g_walk_needed = 0;
        gen_bump();
    }
    mutex_unlock(logserver_lock);
}

// ---- settings ----

static int rotate_syntax(const char *parameter, const char *value)
{
    xlog(XLOG_WARNING, "%s: Syntax error in %s: %s***\n", "dynconf_parse_rotate_values",
         parameter ? parameter : "", value);
    return 0;
}

// The grammar is the configuration's value-with-unit parser; a rotation value must in
// addition say something (no empty text, no colon without a count) and a period must fit
// the parameters.
int log_parse_rotate_values(const char *parameter, const char *value, rotate_params_t *parsed)
{
    if (value == nullptr || parsed == nullptr)
        return 0;
    int64_t vals[2] = {0, 0};
    int numbers = 0;
    char unit = 0;
    if (dynconf_parse_rotate_values(parameter, value, vals, &numbers, &unit) != 0)
        return 0;
    const char *colon = strchr(value, ':');
    if (value[strspn(value, " \t")] == '\0' ||
        (colon != nullptr && colon[1 + strspn(colon + 1, " \t")] == '\0'))
        return rotate_syntax(parameter, value);
    rotate_params_t r = *parsed;
    if (numbers == 1) {
        int64_t secs = vals[0] * dynconf_time_unit(unit);
        if (secs > INT_MAX)
            return rotate_syntax(parameter, value);
        r.secs = (int)secs;
        r.size = 0;
        xlog(XLOG_DEBUG, "%s: rotatelogseconds = %d\n", "log_parse_rotate_values", r.secs);
    } else {
        r.size = (off_t)(vals[0] * dynconf_size_unit(unit));
        r.count = (int)vals[1];
        r.secs = 0;
        xlog(XLOG_DEBUG, "%s: rotatelogsize %lld rotatelogcount %d\n", "log_parse_rotate_values",
             (long long)r.size, r.count);
    }
    *parsed = r;
    return numbers;
}

void log_update_rotate_values(dynconf3_t *conf)
{
    vbuf_t *rotate = nullptr;
    vbuf_t *rotate_debug = nullptr;
    dynconf3_get_string_value(conf, CONF_ROTATELOGS, &rotate);
    dynconf3_get_string_value(conf, CONF_ROTATELOGS_DEBUG, &rotate_debug);
    log_update_rotate_values2(vbuf_notnull(rotate), vbuf_notnull(rotate_debug));
    vbuf_destroy(rotate);
    vbuf_destroy(rotate_debug);
}

void log_update_rotate_values2(const char *rotatelogs, const char *rotatelogs_debug)
{
    rotate_params_t r = default_rotation;
    if (rotatelogs != nullptr && *rotatelogs != '\0')
        log_parse_rotate_values("ROTATELOGS", rotatelogs, &r);
    rotate_params_t d = r;
    if (rotatelogs_debug != nullptr && *rotatelogs_debug != '\0')
        log_parse_rotate_values("ROTATELOGS_DEBUG", rotatelogs_debug, &d);
    mutex_lock(logserver_lock);
    g_rotate = r;
    g_rotate_debug = d;
    g_walk_needed = 1;  // the configuration may name other objects now
    gen_bump();
    mutex_unlock(logserver_lock);
}
