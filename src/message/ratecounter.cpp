// Per-minute transaction counts with a fixed history, so counting never allocates.
#include "message/ratecounter.h"

#include <cmath>

#include "runtime/memory.h"
#include "runtime/mutex.h"

qstats_t *qstats_create(void)
{
    qstats_t *q = static_cast<qstats_t *>(kax_calloc(1, sizeof(qstats_t)));
    if (q == nullptr)
        return nullptr;
    q->lock = mutex_create();
    if (q->lock == nullptr) {
        kax_free(q);
        return nullptr;
    }
    return q;
}

void qstats_free(qstats_t *q)
{
    if (q == nullptr)
        return;
    mutex_destroy(q->lock);
    kax_free(q);
}

// Caller holds the lock. Minutes are not aligned to the clock: one ends at the first event
// more than 60 seconds after it began. After an idle stretch the last active minute still
// lands in ntrans[0] and the idle minutes before it are cleared.
static void qstats_roll(qstats_t *q, time_t now)
{
    if (q->starttime == 0)
        q->starttime = now;
    if (q->starttime + 60 >= now)
        return;
    time_t diff = (now - q->starttime - 60) / 60 + 1;
    int shift = diff >= QSTATS_NMINUTES ? QSTATS_NMINUTES : static_cast<int>(diff);
    for (int i = QSTATS_NMINUTES - 1; i >= shift; i--)
        q->ntrans[i] = q->ntrans[i - shift];
    for (int i = shift - 1; i >= 1; i--)
        q->ntrans[i] = 0;
    // A count that comes meanwhile lands in one minute or the other, never in neither.
    q->ntrans[0] = q->cur_ntrans.exchange(0);
    q->starttime = now;
}

static void qstats_add(qstats_t *q, int n)
{
    int32_t cur = q->cur_ntrans.load(std::memory_order_relaxed);
    for (;;) {
        int64_t sum = static_cast<int64_t>(cur) + n;
        if (sum > INT32_MAX)
            sum = INT32_MAX;
        else if (sum < INT32_MIN)
            sum = INT32_MIN;
        if (q->cur_ntrans.compare_exchange_weak(cur, static_cast<int32_t>(sum),
                                                std::memory_order_relaxed))
            return;
    }
}

void qstats_inc2(qstats_t *q, int n, time_t now)
{
    if (q == nullptr)
        return;
    time_t start = q->starttime.load();
    if (start != 0 && start + 60 >= now) {
        qstats_add(q, n);
        return;
    }
    mutex_lock(q->lock);
    qstats_roll(q, now);
    qstats_add(q, n);
    mutex_unlock(q->lock);
}

void qstats_inc(qstats_t *q, time_t now)
{
    qstats_inc2(q, 1, now);
}

void qstats_check(qstats_t *q, time_t now)
{
    if (q == nullptr)
        return;
    mutex_lock(q->lock);
    qstats_roll(q, now);
    mutex_unlock(q->lock);
}

double qstats_calc_average(qstats_t *q, qstats_duration_t duration, time_t now)
{
    if (q == nullptr)
        return 0.0;
    int d = static_cast<int>(duration);
    if (d != DURATION_1MIN && d != DURATION_5MIN && d != DURATION_15MIN)
        return 0.0;
    mutex_lock(q->lock);
    double t = static_cast<double>(now - q->starttime.load());
    if (t <= 0)
        t = 1;
    double cur = q->cur_ntrans.load() / t;
    double result = cur;
    if (d != DURATION_1MIN) {
        // Exponentially weighted from the oldest minute used up to the current one.
        double w = std::pow(10.0, -1.0 / d);
        double r = q->ntrans[d - 2] / 60.0;
        for (int k = d - 3; k >= 0; k--)
            r = w * r + (1 - w) * q->ntrans[k] / 60.0;
        result = w * r + (1 - w) * cur;
    }
    mutex_unlock(q->lock);
    return result;
}
