/*
 * Measures how long an operation took and logs it if it was slow enough. A record must pass
 * through profiling_init, then profiling_start, before profiling_complete takes a second clock
 * reading and applies the global settings. profiling_complete_op only composes the description and
 * leaves the timing to profiling_complete.
 */
#include "runtime/profiling.h"
#include "runtime/log.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"

int profiling_enabled = 0;
double profiling_threshold = -1.0;

void profiling_init(profiling_t *data)
{
    // A record completed without a start must read as "not started", not as stack garbage.
    if (data != nullptr)
        data->start_ns = 0;
}

static int64_t monotonic_ns(void)
{
    struct timespec now;
    get_timing_secs(&now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

void profiling_release(profiling_t *) {}

void profiling_start(profiling_t *data)
{
    if (data != nullptr)
        data->start_ns = monotonic_ns();
}

void profiling_complete(profiling_t *data, const vbuf_t *op)
{
    if (data == nullptr || !profiling_enabled || data->start_ns == 0)
        return;
    // The start stays in the record, so completing it again measures from the same start.
    int64_t spent = monotonic_ns() - data->start_ns;
    if (spent < 0)
        spent = 0;
    long secs = (long)(spent / 1000000000);
    // Cut to whole microseconds: 1500000900 ns gives secs 1 and usecs 500000, logged as 1.500000s.
    long usecs = (long)(spent % 1000000000 / 1000);
    if (profiling_threshold > (double)secs + (double)usecs / 1e6)
        return;
    xlog(XLOG_FAC_PROFILING | XLOG_DEBUG, "spent %ld.%06lds on: %s\n", secs, usecs,
         vbuf_notnull(op));
}

void profiling_complete_op(profiling_t *data, const char *name, const char *label,
                           const vbuf_t *who, int64_t id, const char *where)
{
    // Spares building the text while profiling is off; when on, even operations below the
    // threshold pay for it.
    if (data == nullptr || !profiling_enabled)
        return;
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "operation ");
    vbuf_append(&text, name);
    if (who != nullptr && who->len > 0) {
        // No separator is added, so label must carry its own spaces, as in " from ".
        vbuf_append(&text, label);
        vbuf_appendbuf(&text, who);
    }
    if (id != 0) {
        vbuf_append(&text, " with message ");
        vbuf_appendint64(&text, id);
    }
    vbuf_append(&text, " on ");
    vbuf_append(&text, where);
    profiling_complete(data, &text);
    vbuf_freeptr(&text);
}
