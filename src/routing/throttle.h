// Throttles: THROTTLE sections with their counters, and the global THROTTLE_IN and
// THROTTLE_OUT lists. Not built yet: nothing throttles.
#pragma once

#include <ctime>

#include "runtime/vbuftype.h"

struct QE;
struct dynconf3_t;
struct pbuf_t;
struct throttle_t;

// (Re)creates the throttles from the THROTTLE sections and replaces the global lists; 0.
int throttling_init(dynconf3_t *dc3);
// Trims the counters of every throttle; once per main-loop pass.
void throttling_trim(void);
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

// What throttling_check answers while no throttle is built: the slot's verdict, a pass
// when it is empty. Tests fill it.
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

// A throughput throttle of a connector: messages per second received (in) and sent (out),
// -1 for a direction without a limit. The caller's, freed with throttle_destroy.
throttle_t *throttle_create(int in, int out);
