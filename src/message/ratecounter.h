// Rate counters for connectors, connector instances and plug-ins: transactions counted per
// minute, with the average rate per second over the last 1, 5 or 15 minutes. The caller
// supplies the time in seconds, so the counter never reads a clock of its own. A count
// within the current minute takes no lock (it comes on every message); the roll to a new
// minute and the readings lock the counter's own mutex. Any thread may call in, and NULL
// counters are ignored.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>

struct mutex_t;

#define QSTATS_NMINUTES 15

struct qstats_t {
    std::atomic<int32_t> cur_ntrans;  // transactions in the current minute
    int32_t ntrans[QSTATS_NMINUTES];  // past minutes, [0] the one that ended last
    // start of the current minute; 0 before the first use; written under lock
    std::atomic<time_t> starttime;
    mutex_t *lock;                    // owned; guards the roll and ntrans
};

enum qstats_duration_t {
    DURATION_1MIN = 1,
    DURATION_5MIN = 5,
    DURATION_15MIN = 15,
};

// NULL when the counter or its mutex cannot be allocated.
qstats_t *qstats_create(void);
void qstats_free(qstats_t *q);
void qstats_inc(qstats_t *q, time_t now);
// A count that would leave the 32-bit range saturates instead.
void qstats_inc2(qstats_t *q, int n, time_t now);
// Rolls the minutes on to now without counting, for counters that see no traffic.
void qstats_check(qstats_t *q, time_t now);
// Transactions per second; 0.0 for a NULL counter or a duration other than the three above.
// Does not roll the minutes on.
double qstats_calc_average(qstats_t *q, qstats_duration_t duration, time_t now);
