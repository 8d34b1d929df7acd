// Throughput throttles: a ring of go times per direction. The n-th message before this one
// must be at least the period old when this one goes; the slot keeps the time the message
// will actually go, so a caller reserves its turn under the lock and sleeps without it.
#include <sys/time.h>

#include <string>

#include "connector/ccstate.h"
#include "connector/ccsettings.h"
#include "connector/connector.h"
#include "daemon/dynconf3.h"
#include "routing/throttle.h"
#include "runtime/memory.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/refobj.h"
#include "runtime/xtime.h"
#include "store/accessuser.h"

#define THROTTLE_NOT 0
#define THROTTLE_ACTIVE 1
#define THROTTLE_LOGGED 2

struct throttle1_t {
    int max;    // slots: the messages allowed per period
    int next;   // slot used next
    int period; // seconds
    struct timeval *times; // go time of each slot; tv_sec 0: empty
};

struct throttle_t {
    int throttle_count;  // messages delayed in the current run
    int throttle_state;  // THROTTLE_NOT, THROTTLE_ACTIVE, THROTTLE_LOGGED
    time_t throttle_start, throttle_last; // monotonic seconds of the current run
    throttle1_t *throttle_in, *throttle_out;
    mutex_t *lock;
    std::string typebuf; // log label, made on the first delay
};

// The monotonic clock: a step of the wall clock (NTP, an operator's date) must neither
// hold a connector or user for as long as the step back nor let a burst through forward.
static void clock_now(struct timeval *tv)
{
    get_timing_tv(tv);
}

throttle_clock_t throttle_clock = {clock_now, xpause};

void throttle_clock_reset(void)
{
    throttle_clock = {clock_now, xpause};
}

// Speed in messages per second; NULL for no limit.
static throttle1_t *throttle1_create(int speed)
{
    if (speed < 0 || speed >= 2000)
        return nullptr;
    throttle1_t *t1 = (throttle1_t *)kax_calloc(1, sizeof(throttle1_t));
    // Speed 0 still lets a message through now and then: one every two seconds.
    t1->max = speed == 0 ? 1 : speed;
    t1->period = speed == 0 ? 2 : 1;
    t1->times = (struct timeval *)kax_calloc((size_t)t1->max, sizeof(struct timeval));
    return t1;
}

static void throttle1_free_ptr(throttle1_t **t1)
{
    if (*t1 == nullptr)
        return;
    kax_free((*t1)->times);
    kax_free(*t1);
    *t1 = nullptr;
}

throttle_t *throttle_create(int in, int out)
{
    if (in == -1 && out == -1)
        return nullptr;
    throttle_t *t = new throttle_t();
    t->lock = mutex_create();
    t->throttle_in = throttle1_create(in);
    t->throttle_out = throttle1_create(out);
    return t;
}

static throttle1_t **direction(throttle_t *t, int type)
{
    return type == THROTTLETYPE_RECEIVE ? &t->throttle_in : &t->throttle_out;
}

static const char *type_name(int type)
{
    return type == THROTTLETYPE_RECEIVE ? "receive" : "send";
}

throttle_t *throttle_setspeed(throttle_t *throttle, int type, int speed)
{
    if (throttle == nullptr)
        throttle = throttle_create(-2, -2);
    if (speed >= 0) {
        mutex_lock(throttle->lock);
        throttle1_t **d = direction(throttle, type);
        throttle1_free_ptr(d);
        *d = throttle1_create(speed);
        mutex_unlock(throttle->lock);
    }
    return throttle;
}

throttle_t *throttle_update(throttle_t *throttle, int in, int out)
{
    if (throttle == nullptr)
        return throttle_create(in, out);
    mutex_lock(throttle->lock);
    for (int type : {THROTTLETYPE_RECEIVE, THROTTLETYPE_SEND}) {
        int speed = type == THROTTLETYPE_RECEIVE ? in : out;
        throttle1_t **d = direction(throttle, type);
        // An unchanged direction keeps its slots, so a reload does not reset the rate.
        if (*d == nullptr || (*d)->max != speed) {
            throttle1_free_ptr(d);
            *d = throttle1_create(speed);
        }
    }
    mutex_unlock(throttle->lock);
    return throttle;
}

int throttle_getspeed(const throttle_t *throttle, int type)
{
    if (throttle == nullptr)
        return -1;
    const throttle1_t *d = type == THROTTLETYPE_RECEIVE ? throttle->throttle_in : throttle->throttle_out;
    return d != nullptr ? d->max : -1;
}

void throttle_destroy(throttle_t *throttle)
{
    if (throttle == nullptr)
        return;
    if (throttle->throttle_state == THROTTLE_LOGGED)
        xlog(XLOG_INFO, "%s: sustained throttling reset (type=%s), active for %ld secs, %d messages\n",
             throttle->typebuf.c_str(), "destroyed",
             (long)(throttle->throttle_last - throttle->throttle_start + 1), throttle->throttle_count);
    throttle1_free_ptr(&throttle->throttle_in);
    throttle1_free_ptr(&throttle->throttle_out);
    mutex_destroy(throttle->lock);
    delete throttle;
}

static int64_t floordiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Milliseconds this message must wait; reserves its slot with the time it will go.
static int throttle1_pause_required(throttle1_t *t1, const struct timeval *now)
{
    int ix = t1->next;
    struct timeval *slot = &t1->times[ix];
    t1->next = (ix + 1) % t1->max;
    int64_t delay = 0;
    int64_t diff_us = 0;
    if (slot->tv_sec != 0) {
        diff_us = ((int64_t)now->tv_sec - slot->tv_sec) * 1000000 + (now->tv_usec - slot->tv_usec);
        if (diff_us < (int64_t)t1->period * 1000000)
            delay = (int64_t)t1->period * 1000 - floordiv(diff_us, 1000);
    }
    xlog(XLOG_DEBUG2,
         "%s: current ix %d next ix %d oldest %ld.%06ld now is %ld.%06ld => diff is %ld.%06ld "
         "period %d => delay %d\n",
         __func__, ix, t1->next, (long)slot->tv_sec, (long)slot->tv_usec, (long)now->tv_sec,
         (long)now->tv_usec, (long)floordiv(diff_us, 1000000),
         (long)(diff_us - floordiv(diff_us, 1000000) * 1000000), t1->period, (int)delay);
    int64_t go = (int64_t)now->tv_sec * 1000000 + now->tv_usec + delay * 1000;
    slot->tv_sec = (time_t)(go / 1000000);
    slot->tv_usec = (suseconds_t)(go % 1000000);
    return (int)delay;
}

// Reserves the turns of count messages and keeps the run statistics; the milliseconds to
// wait before all of them may go.
static int throttle_reserve(throttle_t *throttle, int type, const char *prefix,
                            const char *name, int count = 1)
{
    if (throttle == nullptr)
        return 0;
    mutex_lock(throttle->lock);
    throttle1_t *d = *direction(throttle, type);
    if (d == nullptr) {
        mutex_unlock(throttle->lock);
        return 0;
    }
    struct timeval now;
    throttle_clock.now(&now);
    // Each turn is a slot of its own, the later ones after the earlier: the last one's
    // delay is the wait for them all.
    int delay = 0;
    for (int i = 0; i < (count > 0 ? count : 1); i++) {
        int one = throttle1_pause_required(d, &now);
        if (one > delay)
            delay = one;
    }
    if (delay <= 0) {
        if (throttle->throttle_state == THROTTLE_LOGGED)
            xlog(XLOG_INFO,
                 "%s: sustained throttling reset (type=%s), active for %ld secs, %d messages\n",
                 throttle->typebuf.c_str(), type_name(type),
                 (long)(throttle->throttle_last - throttle->throttle_start + 1),
                 throttle->throttle_count);
        throttle->throttle_state = THROTTLE_NOT;
        mutex_unlock(throttle->lock);
        return 0;
    }
    if (throttle->typebuf.empty())
        throttle->typebuf = std::string(prefix) + (name != nullptr ? name : "");
    xlog(XLOG_DEBUG2, "%s: throttle %p type %d sleeps %d ms\n", throttle->typebuf.c_str(),
         (void *)throttle, type, delay);
    if (throttle->throttle_state == THROTTLE_NOT) {
        throttle->throttle_start = now.tv_sec;
        throttle->throttle_count = 0;
        throttle->throttle_state = THROTTLE_ACTIVE;
        xlog(XLOG_DEBUG2, "%s: throttle %p activated at %ld\n", throttle->typebuf.c_str(),
             (void *)throttle, (long)now.tv_sec);
    } else if (throttle->throttle_state == THROTTLE_ACTIVE) {
        int limit = (int)dynconf3_get_long_value(nullptr, CONF_THROTTLE_WARNING_LIMIT, 10);
        if (now.tv_sec - throttle->throttle_start >= limit) {
            xlog(XLOG_WARNING, "%s: sustained (>%d secs) throttling active (type=%s)\n",
                 throttle->typebuf.c_str(), limit, type_name(type));
            throttle->throttle_state = THROTTLE_LOGGED;
        }
    }
    throttle->throttle_count++;
    throttle->throttle_last = now.tv_sec;
    mutex_unlock(throttle->lock);
    return delay;
}

// Sleeps msecs, in short steps when cc is given so that a terminating instance or
// connector is not kept waiting. REQUIRES: no lock held.
static void throttle_wait(int msecs, connectorchild_t *cc)
{
    while (msecs > 0) {
        if (cc != nullptr && connector_shouldterminate(cc))
            return;
        int step = cc != nullptr && msecs > 100 ? 100 : msecs;
        throttle_clock.pause(step);
        msecs -= step;
    }
}

void throttle_control(throttle_t *throttle, int type, const char *name)
{
    if (throttle == nullptr)
        return;
    throttle_wait(throttle_reserve(throttle, type, "connector:", name), nullptr);
}

void throttle_control_cc(connectorchild_t *cc)
{
    throttle_control_cc_parts(cc, 1);
}

void throttle_control_cc_parts(connectorchild_t *cc, int parts)
{
    if (cc == nullptr)
        return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", __func__, cc->nameno);
    // The turn is taken under the user locks, the wait happens after releasing them: a
    // sleeping receiver must not stall logins, credit checks and reloads of the user.
    int wait = 0;
    mutex_lock(cc->userlock);
    accessuser_t *au = cc->au;
    if (au != nullptr && au->throttle != nullptr) {
        mutex_lock(au->lock);
        wait = throttle_reserve(au->throttle, THROTTLETYPE_RECEIVE, "user:", au->user, parts);
        mutex_unlock(au->lock);
    }
    mutex_unlock(cc->userlock);
    throttle_wait(wait, cc);
    connector_t *connector = cc->connector;
    if (connector != nullptr) {
        // The turn is taken on the throttle a reading may replace; the wait needs none.
        connector_settings_t *settings = nullptr;
        refobj_t *held = connector_settings_get(connector, &settings);
        wait = throttle_reserve(settings->throttle, THROTTLETYPE_RECEIVE, "connector:",
                                connector->name, parts);
        refobj_release(held);
        throttle_wait(wait, cc);
    }
}
