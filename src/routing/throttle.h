// Throttles. THROTTLE sections (throttling.cpp) judge single messages by the values of
// chosen options and keep their counters in a LevelDB database per section, so limits hold
// across restarts. Throughput throttles (throttle.cpp) cap the messages per second of a
// connector or a user and only ever hold the calling thread, never refuse.
#pragma once

#include <sys/time.h>

#include <ctime>

#include "runtime/vbuftype.h"

struct QE;
struct dynconf3_t;
struct pbuf_t;
struct throttle_t;

// (Re)creates the throttles from the THROTTLE sections and replaces the global lists; 0.
// A section that disappears from the configuration stays defined until restart.
int throttling_init(dynconf3_t *dc3);
// Trims the counters of every throttle; once per main-loop pass.
void throttling_trim(void);
// throttling_trim with the current time given (epoch seconds).
void throttling_trim_at(time_t now);
// Frees every section and closes their databases; the counters stay on disk. After it,
// throttling_init starts from nothing, as at a restart.
void throttling_shutdown(void);
// Frees a throttle with its lock and both directions; NULL is ignored.
void throttle_destroy(throttle_t *throttle);

// Verdicts of a throttle check.
#define THROTTLING_PASS 0
#define THROTTLING_REJECT 1
#define THROTTLING_DROP 2
#define THROTTLING_REROUTE 3

struct throttling_result_t {
    int delay; // seconds to hold a passing message; 0 none
    vbuf_t status_info_text;
    vbuf_t reroute_to; // connector of a reroute
};
void throttling_result_init(throttling_result_t *result);
void throttling_result_cleanup(throttling_result_t *result);
// The verdict of the named throttle (NULL: the global list of the direction) on the message.
int throttling_check(const char *name, QE *qe, int incoming, time_t now,
                     throttling_result_t *result);
// The first verdict that is not a pass among the named throttles; 0 for NULL.
int throttling_check_list(pbuf_t *names, QE *qe, int incoming, time_t now,
                          throttling_result_t *result);

// When set, throttling_check answers with this slot instead of the sections; tests of
// callers fill it to choose a verdict.
typedef int (*throttling_check_func_t)(const char *name, QE *qe, int incoming, time_t now,
                                       throttling_result_t *result);
struct throttling_ops_t {
    throttling_check_func_t check;
};
extern throttling_ops_t throttling_ops;

struct connectorchild_t;

// The receive throttles of a message on cc (global, the connector's, the logged-in user's):
// the first verdict that is not a pass, with *result filled; a pass or reroute is held for
// its delay first, and becomes a reject when the instance or connector is terminated.
int cc_throttle_in(connectorchild_t *cc, QE *qe, throttling_result_t *result);

// What the receive throttles do; tests fill it to stand in for the throttles.
struct throttle_dispatch_t {
    int (*throttle_in)(connectorchild_t *cc, QE *qe, throttling_result_t *result);
};
extern throttle_dispatch_t throttle_dispatch;
// Holds the calling thread as long as the receive throttles of the instance's logged-in user
// and of its connector require.
void throttle_control_cc(connectorchild_t *cc);
// The same for a message that goes out as parts short messages: each part is a turn.
void throttle_control_cc_parts(connectorchild_t *cc, int parts);

// Directions of a throughput throttle.
#define THROTTLETYPE_SEND 0
#define THROTTLETYPE_RECEIVE 1

// A throughput throttle of a connector or user: messages per second received (in) and sent
// (out), -1 for a direction without a limit; NULL when both are -1. The caller's, freed
// with throttle_destroy.
throttle_t *throttle_create(int in, int out);
// Creates the throttle when needed and replaces one direction when speed >= 0; returns it.
throttle_t *throttle_setspeed(throttle_t *throttle, int type, int speed);
// Rebuilds each direction whose speed changed (NULL: throttle_create); returns the throttle.
throttle_t *throttle_update(throttle_t *throttle, int in, int out);
// The speed of one direction, -1 when the throttle or the direction is missing.
int throttle_getspeed(const throttle_t *throttle, int type);
// Holds the calling thread as long as one direction of the throttle requires (label: the
// connector's name in the log). NULL: nothing.
void throttle_control(throttle_t *throttle, int type, const char *name);

// The clock and the pause of the throughput throttles; tests put a clock of their own
// here, whose pause moves it on instead of sleeping.
struct throttle_clock_t {
    void (*now)(struct timeval *tv); // monotonic clock with microseconds
    void (*pause)(int msecs);
};
extern throttle_clock_t throttle_clock;
// Puts back the real clock and pause.
void throttle_clock_reset(void);
